/*
 * Pressure-stall accounting.  Until the groups and their averages are kept, a task's pressure
 * flags follow it through enqueue, dequeue and switches, interrupt time is charged once per
 * CPU, and a memory-stall window only records that the processor is inside one, so that
 * nesting is handled as it will be.
 */
#include "sched.h"

#include <norvu/percpu.h>
#include <norvu/psi.h>
#include <norvu/sched/clock.h>

DEFINE_STATIC_KEY_FALSE(psi_disabled);

/* Whether the current processor's task is inside a memory-stall window. */
static DEFINE_PER_CPU(int, psi_in_memstall);

static void psi_flags_change(struct task_struct *task, int clear, int set)
{
	task->psi_flags &= ~(unsigned int)clear;
	task->psi_flags |= (unsigned int)set;
}

void psi_task_change(struct task_struct *task, int clear, int set)
{
	if (!task->pid)
		return;
	psi_flags_change(task, clear, set);
}

void psi_task_switch(struct task_struct *prev, struct task_struct *next, bool sleep)
{
	if (next->pid)
		psi_flags_change(next, 0, TSK_ONCPU);

	if (prev->pid) {
		int clear = TSK_ONCPU, set = 0;

		if (sleep) {
			clear |= TSK_RUNNING;
			if (prev->in_memstall)
				clear |= TSK_MEMSTALL_RUNNING;
			if (prev->in_iowait)
				set |= TSK_IOWAIT;
		}
		psi_flags_change(prev, clear, set);
	}
}

void psi_account_irqtime(struct rq *rq, struct task_struct *curr, struct task_struct *prev)
{
	s64 delta;
	u64 irq;

	(void)prev;
	if (static_branch_likely(&psi_disabled) || !sched_clock_irqtime_enabled())
		return;
	if (!curr->pid)
		return;

	irq = irq_time_read(cpu_of(rq));
	delta = (s64)(irq - rq->psi_irq_time);
	if (delta < 0)
		return;
	rq->psi_irq_time = irq;
	/* The groups' full interrupt stall time is charged here once groups are kept. */
}

void psi_memstall_enter(unsigned long *flags)
{
	*flags = (unsigned long)this_cpu_read(psi_in_memstall);
	if (*flags)
		return;
	this_cpu_write(psi_in_memstall, 1);
}

void psi_memstall_leave(unsigned long *flags)
{
	if (*flags)
		return;
	this_cpu_write(psi_in_memstall, 0);
}
