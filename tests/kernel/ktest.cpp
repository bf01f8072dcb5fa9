/*
 * The in-kernel test runner, linked into vmnorvu-test only.  start_kernel calls
 * ktest_run_all() once start-up is done; it runs the registered cases suite by suite and ends
 * QEMU through the isa-debug-exit device (port 0xf4), which makes QEMU exit with status
 * (code << 1) | 1: 33 when every case passed, 35 when one failed, 37 on a panic.
 */
#include <norvu/kernel.h>
#include <norvu/console.h>
#include <norvu/ktest.h>
#include <norvu/kstrtox.h>
#include <norvu/random.h>
#include <norvu/sprintf.h>
#include <norvu/string.h>
#include <arch/io.h>
#include <arch/processor.h>
#include <arch/setup.h>

#define QEMU_EXIT_PORT		0xf4
#define QEMU_EXIT_PASS		0x10
#define QEMU_EXIT_FAIL		0x11
#define QEMU_EXIT_PANIC		0x12

extern const struct ktest_case __start_ktest_cases[], __stop_ktest_cases[];

static __noreturn void qemu_exit(u8 code)
{
	outl(code, QEMU_EXIT_PORT);
	/* Without the exit device, stop here. */
	stop_this_cpu_forever();
}

void ktest_fail(struct ktest *test, const char *file, int line, const char *fmt, ...)
{
	char msg[256];
	va_list args;

	va_start(args, fmt);
	vscnprintf(msg, sizeof(msg), fmt, args);
	va_end(args);
	test->failures++;
	pr_err("    FAIL %s.%s: %s:%d: %s\n", test->suite, test->name, file, line, msg);
}

bool ktest_streq(struct ktest *test, const char *file, int line, const char *a, const char *b,
		 const char *sa, const char *sb)
{
	if (a && b && !strcmp(a, b))
		return true;
	ktest_fail(test, file, line, "expected %s == %s, got \"%s\" and \"%s\"", sa, sb, a, b);
	return false;
}

/* The value of "ktest.filter=" on the command line, or NULL. */
static const char *ktest_filter(char *buf, size_t size)
{
	static const char key[] = "ktest.filter=";
	const char *p = boot_command_line;

	while ((p = strstr(p, key))) {
		if (p == boot_command_line || p[-1] == ' ')
			break;
		p++;
	}
	if (!p)
		return nullptr;
	p += sizeof(key) - 1;
	size_t n = 0;
	while (p[n] && p[n] != ' ' && n < size - 1) {
		buf[n] = p[n];
		n++;
	}
	buf[n] = '\0';
	return buf;
}

static bool suite_seen_before(const struct ktest_case *c)
{
	for (const struct ktest_case *p = __start_ktest_cases; p < c; p++) {
		if (!strcmp(p->suite, c->suite))
			return true;
	}
	return false;
}

void ktest_run_all(void)
{
	char filter_buf[64];
	const char *filter = ktest_filter(filter_buf, sizeof(filter_buf));
	unsigned int total_passed = 0, total_failed = 0;

	pr_info("ktest: running the in-kernel tests\n");
	for (const struct ktest_case *s = __start_ktest_cases; s < __stop_ktest_cases; s++) {
		if (suite_seen_before(s) || (filter && strcmp(filter, s->suite)))
			continue;

		unsigned int passed = 0, failed = 0;
		for (const struct ktest_case *c = s; c < __stop_ktest_cases; c++) {
			if (strcmp(c->suite, s->suite))
				continue;
			struct ktest test = { c->suite, c->name, 0 };
			c->run(&test);
			if (test.failures)
				failed++;
			else
				passed++;
		}
		pr_info("%s: %u passed, %u failed\n", s->suite, passed, failed);
		total_passed += passed;
		total_failed += failed;
	}
	pr_info("total: %u passed, %u failed\n", total_passed, total_failed);
	qemu_exit(total_failed || !total_passed ? QEMU_EXIT_FAIL : QEMU_EXIT_PASS);
}

void ktest_panic_exit(void)
{
	qemu_exit(QEMU_EXIT_PANIC);
}

/* Console capture for cases that check what the kernel prints. */
static char ktest_captured[8192];
static size_t ktest_captured_len;

static void ktest_capture_write(struct console *co, const char *s, unsigned int count)
{
	size_t n = min((size_t)count, sizeof(ktest_captured) - 1 - ktest_captured_len);

	memcpy(ktest_captured + ktest_captured_len, s, n);
	ktest_captured_len += n;
	ktest_captured[ktest_captured_len] = '\0';
}

static struct console ktest_capture_console = {
	"ktestcap", ktest_capture_write, 0, 0, nullptr,
};

void ktest_capture_start(void)
{
	ktest_captured_len = 0;
	ktest_captured[0] = '\0';
	register_console(&ktest_capture_console);
}

void ktest_capture_stop(void)
{
	unregister_console(&ktest_capture_console);
}

bool ktest_captured_has(const char *text)
{
	return strstr(ktest_captured, text) != nullptr;
}

u32 ktest_seed(const char *suite)
{
	char key[64], buf[16];
	const char *p;
	unsigned int seed;
	size_t n = 0;

	snprintf(key, sizeof(key), "%s.seed=", suite);
	p = strstr(boot_command_line, key);
	if (p && (p == boot_command_line || p[-1] == ' ')) {
		p += strlen(key);
		while (p[n] && p[n] != ' ' && n < sizeof(buf) - 1) {
			buf[n] = p[n];
			n++;
		}
		buf[n] = '\0';
		if (kstrtouint(buf, 0, &seed))
			seed = get_random_u32();
	} else {
		seed = get_random_u32();
	}
	printk(KERN_INFO "%s: seed %u (%s.seed=%u repeats it)\n", suite, seed, suite, seed);
	return seed;
}
