/*
 * The string helpers as the kernel image runs them: user-string reads that fault (the image
 * maps no user memory, so every user address faults, and kernel addresses are clamped to the
 * user limit), the early-option parser, and restricted pointers.
 */
#include <norvu/ktest.h>
#include <norvu/errno.h>
#include <norvu/init.h>
#include <norvu/kstrtox.h>
#include <norvu/sprintf.h>
#include <norvu/string.h>
#include <norvu/uaccess.h>

KTEST(strings, user_string_reads_fault_cleanly)
{
	static const char kernel_string[] = "not user memory";
	const char *const addrs[] = { kernel_string, (const char *)0x1000,
				      (const char *)(USER_PTR_MAX - 3), (const char *)~0UL };
	char dst[32];

	for (const char *a : addrs) {
		memset(dst, 'x', sizeof(dst));
		KEXPECT_EQ(strncpy_from_user(dst, a, sizeof(dst)), (long)-EFAULT);
		KEXPECT_EQ(strncpy_from_user(dst, a, 3), (long)-EFAULT);
		KEXPECT_EQ(strncpy_from_user(dst, a, 0), 0L);
		KEXPECT_EQ(strnlen_user(a, 100), 0L);
		KEXPECT_EQ(strnlen_user(a, 1), 0L);
		KEXPECT_EQ(check_zeroed_user(a, 5), -EFAULT);
		KEXPECT_EQ(_copy_from_user(dst, a, 8), 8UL);
		KEXPECT_TRUE(memchr_inv(dst, 0, 8) == nullptr);	/* zero-filled */
		KEXPECT_EQ(dst[8], 'x');
	}
	/* The kernel's own bytes never arrive through a clamped address. */
	KEXPECT_TRUE(memchr(dst, 'n', sizeof(dst)) == nullptr);

	unsigned int v = 5;
	KEXPECT_EQ(kstrtouint_from_user(kernel_string, 4, 10, &v), -EFAULT);
	KEXPECT_EQ(v, 5u);
	KEXPECT_EQ(_copy_to_user((void *)kernel_string, "x", 1), 1UL);
	KEXPECT_EQ(kernel_string[0], 'n');
}

static char *probe_value;
static int probe_calls;

static int __init ktest_early_probe(char *val)
{
	probe_value = val;
	probe_calls++;
	return 0;
}
early_param("ktest_early_probe", ktest_early_probe);

KTEST(strings, early_options_reach_their_handlers)
{
	static char cmdline[] = "quiet ktest-early-probe=\"a b\" hash_x=1 -- ktest_early_probe=no";

	probe_calls = 0;
	parse_early_options(cmdline);
	KEXPECT_EQ(probe_calls, 1);
	KASSERT_TRUE(probe_value != nullptr);
	KEXPECT_STREQ(probe_value, "a b");

	static char bare[] = "  ktest_early_probe  ";
	parse_early_options(bare);
	KEXPECT_EQ(probe_calls, 2);
	KEXPECT_TRUE(probe_value == nullptr);

	/* The pointer-hashing options are registered as early options. */
	int found = 0;
	for (const struct obs_kernel_param *p = __setup_start; p < __setup_end; p++) {
		if (!strcmp(p->str, "hash_pointers") || !strcmp(p->str, "no_hash_pointers") ||
		    !strcmp(p->str, "debug_boot_weak_hash")) {
			KEXPECT_EQ(p->early, 1);
			found++;
		}
	}
	KEXPECT_EQ(found, 3);
}

KTEST(strings, restricted_pointers)
{
	char buf[32], raw[32];
	int saved = kptr_restrict;

	snprintf(raw, sizeof(raw), "%px", (void *)buf);
	kptr_restrict = 1;
	snprintf(buf, sizeof(buf), "%pK", (void *)buf);
	KEXPECT_STREQ(buf, raw);	/* the start-up credentials may read addresses */
	kptr_restrict = 2;
	snprintf(buf, sizeof(buf), "%pK", (void *)buf);
	KEXPECT_STREQ(buf, "0000000000000000");
	kptr_restrict = saved;
}
