/*
 * Provoked faults.  A fatal fault ends the kernel, so each runs in a boot of its own: the boot
 * option "ktest.fault=<name>" (with "ktest.filter=x86_faults") makes the case below provoke it,
 * and the boot scenario checks the report on the console and QEMU's exit status.  Without the
 * option the case only checks the table.
 */
#include <norvu/ktest.h>
#include <norvu/string.h>
#include <arch/bug.h>
#include <arch/cmdline.h>
#include <arch/page_types.h>
#include <arch/setup.h>
#include <arch/traps.h>

void startup_64_load_idt(const void *handler);

static noinline void provoke_divide_error(void)
{
	unsigned int eax = 1, edx = 0;

	/* A division the compiler cannot turn into something else. */
	__asm__ __volatile__("divl %2" : "+a"(eax), "+d"(edx) : "r"(0u));
}

static noinline void provoke_bug(void)
{
	ARCH_BUG();
}

static noinline void provoke_warn(void)
{
	ARCH_WARN_TRAP(TAINT_WARN);
}

/* Addresses the compiler cannot see through. */
static volatile unsigned long non_canonical = 0xdead000000000000UL;
static volatile unsigned long null_field = 0x10;
static volatile unsigned long unmapped = VMALLOC_START + (1UL << 30);
static volatile int recursion_limit = 1 << 30;

static noinline void provoke_general_protection(void)
{
	(void)*(volatile unsigned long *)non_canonical;
}

static noinline void provoke_null_dereference(void)
{
	(void)*(volatile unsigned long *)null_field;
}

static noinline void provoke_page_fault(void)
{
	/* The vmalloc area beyond the boot stack's mapping. */
	*(volatile unsigned long *)unmapped = 1;
}

/* Recursion with a sizeable frame until the boot stack runs into its guard page. */
static noinline int recurse(int depth)
{
	volatile char frame[256];

	if (depth >= recursion_limit)
		return 0;
	frame[0] = (char)depth;
	return recurse(depth + 1) + frame[0];
}

static noinline void provoke_stack_overflow(void)
{
	recurse(0);
}

/* An invalid opcode that is no BUG site, taken on the boot IDT: the early handler stops. */
static noinline void provoke_early_invalid_opcode(void)
{
	startup_64_load_idt(nullptr);
	__asm__ __volatile__(".byte 0x0f, 0xff");	/* UD0 */
}

struct provoked_fault {
	const char *name;
	void (*provoke)(void);
	bool survives;
};

static const struct provoked_fault faults[] = {
	{ "divide", provoke_divide_error, false },
	{ "bug", provoke_bug, false },
	{ "warn", provoke_warn, true },
	{ "gp", provoke_general_protection, false },
	{ "null", provoke_null_dereference, false },
	{ "pagefault", provoke_page_fault, false },
	{ "stack", provoke_stack_overflow, false },
	{ "early-ud", provoke_early_invalid_opcode, false },
};

static const struct provoked_fault *find_fault(const char *name)
{
	for (const struct provoked_fault &f : faults) {
		if (!strcmp(f.name, name))
			return &f;
	}
	return nullptr;
}

KTEST(x86_faults, provoke_on_request)
{
	char name[32];

	KEXPECT_TRUE(find_fault("no-such-fault") == nullptr);
	KEXPECT_TRUE(find_fault("warn") != nullptr);
	if (cmdline_find_option(boot_command_line, "ktest.fault", name, sizeof(name)) <= 0)
		return;

	const struct provoked_fault *f = find_fault(name);
	KASSERT_TRUE(f != nullptr);
	pr_info("ktest: provoking %s\n", f->name);
	f->provoke();
	/* Only the survivable ones come back here. */
	KEXPECT_TRUE(f->survives);
	pr_info("ktest: survived %s\n", f->name);
}
