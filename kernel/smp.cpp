/*
 * Processor numbers, per-CPU areas and cross-CPU function calls.
 *
 * Before the other processors are brought up there is one possible processor, the boot
 * processor, which uses the per-CPU section itself.  Cross-CPU calls keep their full meaning
 * (choose the online CPUs of a mask, filter them by a condition, run the function with
 * interrupts off, optionally wait); the calling CPU runs its own share directly.  Other CPUs'
 * shares need the function-call interrupt, which comes with the bring-up of the other
 * processors: until then no other CPU is online and there is nothing to send.
 */
#include <norvu/bug.h>
#include <norvu/cpumask.h>
#include <norvu/errno.h>
#include <norvu/irqflags.h>
#include <norvu/percpu.h>
#include <norvu/preempt.h>
#include <norvu/smp.h>

unsigned int nr_cpu_ids = 1;

unsigned long __per_cpu_offset[NR_CPUS];

DEFINE_PER_CPU(int, __preempt_count) = (int)INIT_PREEMPT_COUNT;

/* Runs @func on this CPU with interrupts off, as the function-call interrupt would. */
static void smp_call_local(smp_call_func_t func, void *info)
{
	unsigned long flags;

	local_irq_save(flags);
	func(info);
	local_irq_restore(flags);
}

void smp_call_function_many_cond(const struct cpumask *mask, smp_call_func_t func, void *info,
				 unsigned int scf_flags, smp_cond_func_t cond_func)
{
	int this_cpu = smp_processor_id();
	bool run_local = false;
	unsigned int cpu;

	/* The per-CPU share must not move while the call is set up. */
	WARN_ON_ONCE(!preempt_count() && !irqs_disabled());

	for_each_cpu_and(cpu, mask, cpu_online_mask) {
		if (cond_func && !cond_func((int)cpu, info))
			continue;
		if ((int)cpu == this_cpu) {
			run_local = (scf_flags & SCF_RUN_LOCAL) != 0;
			continue;
		}
		/*
		 * Another online CPU: its share goes through the function-call interrupt, which
		 * does not exist before the other processors are brought up.
		 */
		WARN_ONCE(1, "smp: no function-call interrupt for CPU %u\n", cpu);
	}

	if (run_local)
		smp_call_local(func, info);
	/* With only local work done synchronously, SCF_WAIT has nothing more to wait for. */
}

void smp_call_function_many(const struct cpumask *mask, smp_call_func_t func, void *info,
			    bool wait)
{
	smp_call_function_many_cond(mask, func, info, wait ? SCF_WAIT : 0, NULL);
}

int smp_call_function_single(int cpu, smp_call_func_t func, void *info, int wait)
{
	int err = 0;

	preempt_disable();
	if (cpu < 0 || (unsigned int)cpu >= nr_cpu_ids || !cpu_online((unsigned int)cpu))
		err = -ENXIO;
	else
		smp_call_function_many_cond(cpumask_of((unsigned int)cpu), func, info,
					    SCF_RUN_LOCAL | (wait ? SCF_WAIT : 0), NULL);
	preempt_enable();
	return err;
}

void on_each_cpu_cond_mask(smp_cond_func_t cond_func, smp_call_func_t func, void *info,
			   bool wait, const struct cpumask *mask)
{
	unsigned int scf_flags = SCF_RUN_LOCAL;

	if (wait)
		scf_flags |= SCF_WAIT;
	preempt_disable();
	smp_call_function_many_cond(mask, func, info, scf_flags, cond_func);
	preempt_enable();
}

void on_each_cpu(smp_call_func_t func, void *info, bool wait)
{
	on_each_cpu_cond_mask(NULL, func, info, wait, cpu_online_mask);
}

/*
 * The call-function vectors' work: the cross-CPU calls queued for this CPU.  Calls run on the
 * calling CPU while no other CPU is up, so the queue is always empty.
 */
void generic_smp_call_function_single_interrupt(void)
{
}
