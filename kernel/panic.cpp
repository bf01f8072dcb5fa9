/* panic(): the machine cannot go on. */
#include <norvu/kernel.h>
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
