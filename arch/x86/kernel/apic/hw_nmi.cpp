/*
 * Backtrace requests of x86: the NMI that asks other CPUs for their backtraces.
 *
 * The NMI is sent through the local APIC, which comes with the bring-up of the other
 * processors.  Until then the calling CPU is the only one online and answers its own request
 * directly (before anything is raised); a CPU left in the mask cannot be reached, keeps its
 * bit, and the request gives up on it after its wait.
 */
#include <norvu/nmi.h>
#include <norvu/cpumask.h>
#include <norvu/printk.h>
#include <norvu/smp.h>

static void nmi_raise_cpu_backtrace(struct cpumask *mask)
{
	int this_cpu = raw_smp_processor_id();
	unsigned int cpu;

	for_each_cpu(cpu, mask) {
		if ((int)cpu == this_cpu)
			nmi_cpu_backtrace(nullptr);
		else
			pr_warn("nmi_backtrace: no NMI delivery to CPU %u yet\n", cpu);
	}
}

void arch_trigger_cpumask_backtrace(const struct cpumask *mask, int exclude_cpu)
{
	nmi_trigger_cpumask_backtrace(mask, exclude_cpu, nmi_raise_cpu_backtrace);
}
