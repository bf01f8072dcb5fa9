/*
 * Backtraces of other CPUs collected by non-maskable interrupts (lib/nmi_backtrace.cpp).
 *
 * A request copies its CPU mask into the mask of CPUs that still owe a backtrace, prints the
 * requesting CPU's own stack directly, has the architecture send an NMI to the rest, and waits
 * up to 10 seconds for each to answer.  One request runs at a time; a second one while it
 * runs is dropped.
 */
#pragma once

#include <norvu/compiler.h>
#include <norvu/cpumask.h>

struct pt_regs;

/*
 * Asks the CPUs in @mask except @exclude_cpu (-1: none) for their backtraces through @raise,
 * which sends the NMI to a CPU mask, and waits for them.
 */
void nmi_trigger_cpumask_backtrace(const struct cpumask *mask, int exclude_cpu,
				   void (*raise)(struct cpumask *mask));

/*
 * From the NMI handler (@regs the interrupted registers) or directly (@regs null): prints this
 * CPU's backtrace if a request asked for it and returns true; false when the NMI was not a
 * backtrace request.
 */
bool nmi_cpu_backtrace(struct pt_regs *regs);

/* The architecture's request: NMIs through the interrupt controller. */
void arch_trigger_cpumask_backtrace(const struct cpumask *mask, int exclude_cpu);

static inline bool trigger_all_cpu_backtrace(void)
{
	arch_trigger_cpumask_backtrace(cpu_online_mask, -1);
	return true;
}

static inline bool trigger_allbutcpu_cpu_backtrace(int exclude_cpu)
{
	arch_trigger_cpumask_backtrace(cpu_online_mask, exclude_cpu);
	return true;
}

static inline bool trigger_cpumask_backtrace(struct cpumask *mask)
{
	arch_trigger_cpumask_backtrace(mask, -1);
	return true;
}

static inline bool trigger_single_cpu_backtrace(int cpu)
{
	arch_trigger_cpumask_backtrace(cpumask_of((unsigned int)cpu), -1);
	return true;
}
