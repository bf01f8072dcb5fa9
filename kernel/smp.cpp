/*
 * Processor numbers, per-CPU areas and cross-CPU function calls.
 *
 * Before the other processors are brought up there is one possible processor, the boot
 * processor, which uses the per-CPU section itself.  Cross-CPU calls keep their full meaning
 * (choose the online CPUs of a mask, filter them by a condition, run the function with
 * interrupts off, optionally wait); the calling CPU runs its own share directly.  Other CPUs'
 * shares need the function-call interrupt, which comes with the bring-up of the other
 * processors: until then no other CPU is online and there is nothing to send.
 *
 * The call-single queue carries asynchronous single calls and the scheduler's remote
 * wake-ups; it is drained by the call-function-single interrupt and by the idle loop.
 */
#include <norvu/bug.h>
#include <norvu/cpumask.h>
#include <norvu/errno.h>
#include <norvu/irqflags.h>
#include <norvu/kernel.h>
#include <norvu/llist.h>
#include <norvu/lockdep.h>
#include <norvu/percpu.h>
#include <norvu/preempt.h>
#include <norvu/smp.h>
#include <norvu/smp_types.h>
#include <norvu/trace/sched.h>
#include <arch/apic.h>
#include <arch/irq_vectors.h>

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

/* ---- the call-single queue ------------------------------------------------------------ */

static DEFINE_PER_CPU(struct llist_head, call_single_queue);

/* Frees @csd for reuse; the release orders the call's reads of the record before it. */
static void csd_unlock(call_single_data_t *csd)
{
	WARN_ON_ONCE(!(csd->node.u_flags & CSD_FLAG_LOCK));
	__atomic_store_n(&csd->node.u_flags, csd->node.u_flags & ~CSD_FLAG_LOCK,
			 __ATOMIC_RELEASE);
}

static void arch_send_call_function_single_ipi(int cpu)
{
	__apic_send_IPI(cpu, CALL_FUNCTION_SINGLE_VECTOR);
}

static void send_call_function_single_ipi(int cpu)
{
	if (call_function_single_prep_ipi(cpu)) {
		trace_ipi_send_cpu((unsigned int)cpu, (unsigned long)__builtin_return_address(0),
				   (void *)generic_smp_call_function_single_interrupt);
		arch_send_call_function_single_ipi(cpu);
	}
}

void __smp_call_single_queue(int cpu, struct llist_node *node)
{
	/*
	 * Only the push that finds the queue empty interrupts the target: an earlier push
	 * already did, and the target takes the whole list at once.
	 */
	if (llist_add(node, &per_cpu(call_single_queue, cpu)))
		send_call_function_single_ipi(cpu);
}

static int generic_exec_single(int cpu, call_single_data_t *csd)
{
	if (cpu == smp_processor_id()) {
		smp_call_func_t func = csd->func;
		void *info = csd->info;
		unsigned long flags;

		/* The record is free before the call: the function may queue it again. */
		local_irq_save(flags);
		csd_unlock(csd);
		func(info);
		local_irq_restore(flags);
		return 0;
	}
	if ((unsigned int)cpu >= nr_cpu_ids || !cpu_online((unsigned int)cpu)) {
		csd_unlock(csd);
		return -ENXIO;
	}
	__smp_call_single_queue(cpu, &csd->node.llist);
	return 0;
}

int smp_call_function_single_async(int cpu, call_single_data_t *csd)
{
	int err;

	preempt_disable();
	if (__atomic_load_n(&csd->node.u_flags, __ATOMIC_ACQUIRE) & CSD_FLAG_LOCK) {
		err = -EBUSY;
		goto out;
	}
	csd->node.u_flags = CSD_FLAG_LOCK;
	smp_wmb();
	err = generic_exec_single(cpu, csd);
out:
	preempt_enable();
	return err;
}

/*
 * Runs the records queued for this CPU, interrupts off, in the order they were queued: the
 * calls first, then all wake-ups at once (the scheduler takes its run-queue lock once).
 */
static void __flush_smp_call_function_queue(void)
{
	struct llist_node *entry, *prev, *node, *next;
	call_single_data_t *csd;

	lockdep_assert_irqs_disabled();
	entry = llist_del_all(this_cpu_ptr(&call_single_queue));
	if (!entry)
		return;
	entry = llist_reverse_order(entry);

	prev = nullptr;
	for (node = entry; node; node = next) {
		unsigned int type;

		next = node->next;
		csd = container_of(node, call_single_data_t, node.llist);
		type = csd->node.u_flags & CSD_FLAG_TYPE_MASK;
		if (type == CSD_TYPE_TTWU) {
			prev = node;
			continue;
		}
		/* Unlink the call: what stays on the list is the wake-ups. */
		if (prev)
			prev->next = next;
		else
			entry = next;

		if (type == CSD_TYPE_SYNC) {
			csd->func(csd->info);
			csd_unlock(csd);
		} else {
			smp_call_func_t func = csd->func;
			void *info = csd->info;

			csd_unlock(csd);
			func(info);
		}
	}

	if (entry)
		sched_ttwu_pending(entry);
}

void flush_smp_call_function_queue(void)
{
	unsigned long flags;

	if (llist_empty(this_cpu_ptr(&call_single_queue)))
		return;
	local_irq_save(flags);
	__flush_smp_call_function_queue();
	local_irq_restore(flags);
}

void generic_smp_call_function_single_interrupt(void)
{
	__flush_smp_call_function_queue();
}
