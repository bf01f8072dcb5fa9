/* panic(): the machine cannot go on; the taint flags and what a warning may lead to. */
#include <norvu/kernel.h>
#include <norvu/bitops.h>
#include <norvu/debug_locks.h>
#include <norvu/panic.h>
#include <norvu/sprintf.h>
#include <arch/processor.h>

/* The in-kernel test image ends the run here instead of halting. */
extern void ktest_panic_exit(void) __weak;

void panic(const char *fmt, ...)
{
	static char buf[1024];
	va_list args;

	local_irq_disable();
	va_start(args, fmt);
	vscnprintf(buf, sizeof(buf), fmt, args);
	va_end(args);

	pr_emerg("Kernel panic - not syncing: %s\n", buf);
	pr_emerg("---[ end Kernel panic - not syncing: %s ]---\n", buf);

	if (ktest_panic_exit)
		ktest_panic_exit();
	stop_this_cpu_forever();
}

/* Set by "panic_on_warn": a warning stops the machine. */
int panic_on_warn;

static unsigned long tainted_mask;

void add_taint(unsigned int flag, enum lockdep_ok lockdep_ok)
{
	if (lockdep_ok == LOCKDEP_NOW_UNRELIABLE && __debug_locks_off())
		pr_warn("Disabling lock debugging due to kernel taint\n");
	set_bit(flag, &tainted_mask);
}

int test_taint(unsigned int flag)
{
	return test_bit(flag, &tainted_mask);
}

unsigned long get_taint(void)
{
	return READ_ONCE(tainted_mask);
}

void check_panic_on_warn(const char *origin)
{
	if (READ_ONCE(panic_on_warn))
		panic("%s: panic_on_warn set ...\n", origin);
}

/* No module can be loaded yet: the list is empty. */
void print_modules(void)
{
	printk(KERN_DEFAULT "Modules linked in:\n");
}
