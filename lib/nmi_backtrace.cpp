/*
 * NMI backtraces: a request names CPUs in a mask; each answers from its NMI handler by printing
 * its registers and stack and clearing its bit, and the requester waits up to 10 seconds for
 * the mask to empty.  One request at a time (bit 0 of backtrace_flag); a second one while it
 * runs is dropped.  CPUs that never answer keep their bits until the next request.
 */
#include <norvu/nmi.h>
#include <norvu/bitops.h>
#include <norvu/cpumask.h>
#include <norvu/dump_stack.h>
#include <norvu/errno.h>
#include <norvu/init.h>
#include <norvu/kstrtox.h>
#include <norvu/preempt.h>
#include <norvu/printk.h>
#include <norvu/smp.h>
#include <arch/delay.h>
#include <arch/ptrace.h>
#include <arch/traps.h>

#include "printk_cpu_sync.h"

/* What other subsystems may provide. */
extern bool cpu_in_idle(unsigned long pc) __weak;
extern void touch_softlockup_watchdog(void) __weak;
extern void printk_trigger_flush(void) __weak;

/* The CPUs that still owe a backtrace. */
static struct cpumask backtrace_mask;

/* Bit 0: a request is in progress. */
static unsigned long backtrace_flag;

/*
 * Whether CPUs interrupted in the idle loop print their registers too, instead of a one-line
 * note: the module parameter "nmi_backtrace.backtrace_idle".
 */
static bool backtrace_idle;

static int __init backtrace_idle_setup(char *val)
{
	bool on = true;

	if (val && kstrtobool(val, &on))
		return -EINVAL;
	WRITE_ONCE(backtrace_idle, on);
	return 0;
}
early_param("nmi_backtrace.backtrace_idle", backtrace_idle_setup);

void nmi_trigger_cpumask_backtrace(const struct cpumask *mask, int exclude_cpu,
				   void (*raise)(struct cpumask *mask))
{
	int i, this_cpu = get_cpu();

	if (test_and_set_bit(0, &backtrace_flag)) {
		/* Another request is printing: this one would only repeat it. */
		put_cpu();
		return;
	}

	cpumask_copy(&backtrace_mask, mask);
	if (exclude_cpu != -1)
		cpumask_clear_cpu((unsigned int)exclude_cpu, &backtrace_mask);

	/* This CPU answers directly, without an NMI to itself. */
	if (cpumask_test_cpu((unsigned int)this_cpu, &backtrace_mask))
		nmi_cpu_backtrace(nullptr);

	if (!cpumask_empty(&backtrace_mask)) {
		pr_info("Sending NMI from CPU %d to CPUs %*pbl:\n", this_cpu,
			(int)nr_cpumask_bits, cpumask_bits(&backtrace_mask));
		raise(&backtrace_mask);
	}

	/* Up to 10 seconds for the others to answer. */
	for (i = 0; i < 10 * 1000; i++) {
		if (cpumask_empty(&backtrace_mask))
			break;
		mdelay(1);
		if (touch_softlockup_watchdog)
			touch_softlockup_watchdog();
	}

	/* The answers of other CPUs may still wait for a console. */
	if (printk_trigger_flush)
		printk_trigger_flush();

	clear_bit_unlock(0, &backtrace_flag);
	put_cpu();
}

bool nmi_cpu_backtrace(struct pt_regs *regs)
{
	int cpu = raw_smp_processor_id();
	unsigned long flags;

	if (!cpumask_test_cpu((unsigned int)cpu, &backtrace_mask))
		return false;

	/* Whole backtraces, not lines of several CPUs interleaved. */
	printk_cpu_sync_get_irqsave(flags);
	if (!READ_ONCE(backtrace_idle) && regs && cpu_in_idle &&
	    cpu_in_idle(instruction_pointer(regs))) {
		pr_warn("NMI backtrace for cpu %d skipped: idling at %pS\n", cpu,
			(void *)instruction_pointer(regs));
	} else {
		pr_warn("NMI backtrace for cpu %d\n", cpu);
		if (regs)
			show_regs(regs);
		else
			dump_stack();
	}
	printk_cpu_sync_put_irqrestore(flags);

	cpumask_clear_cpu((unsigned int)cpu, &backtrace_mask);
	return true;
}
