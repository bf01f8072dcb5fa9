/*
 * Warning and BUG reports of a site.  A warning prints the cut line (or its own message
 * first), the site and the end-of-trace line, and the kernel carries on; a BUG prints the
 * site and stops the kernel.
 */
#include <norvu/kernel.h>
#include <norvu/bug.h>
#include <norvu/panic.h>
#include <norvu/printk.h>
#include <norvu/smp.h>

void __warn_printk(const char *fmt, ...)
{
	va_list args;

	printk(KERN_WARNING CUT_HERE);
	va_start(args, fmt);
	vprintk(fmt, args);
	va_end(args);
}

void __warn(const char *file, int line, void *caller, unsigned taint, struct pt_regs *regs,
	    struct warn_args *args)
{
	/* No task is running yet: the report names PID 0. */
	if (file)
		printk(KERN_WARNING "WARNING: CPU: %d PID: %d at %s:%d %pS\n",
		       raw_smp_processor_id(), 0, file, line, caller);
	else
		printk(KERN_WARNING "WARNING: CPU: %d PID: %d at %pS\n",
		       raw_smp_processor_id(), 0, caller);
	printk(KERN_WARNING "---[ end trace %016llx ]---\n", 0ULL);
}

void __bug_at(const char *file, unsigned int line)
{
	printk(KERN_DEFAULT CUT_HERE);
	printk(KERN_CRIT "kernel BUG at %s:%u!\n", file, line);
	panic("Fatal exception");
}
