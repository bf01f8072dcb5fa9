/*
 * The idle class and the idle loop.  Each CPU's idle task is the last choice of every pick:
 * it is never queued, it runs when nothing else can, and it gives the processor up as soon as
 * a reschedule is requested.
 */
#include "sched.h"
#include "stats.h"

#include <norvu/sched.h>
#include <norvu/sched/task.h>
#include <norvu/irqflags.h>
#include <norvu/preempt.h>
#include <norvu/printk.h>
#include <norvu/rcupdate.h>
#include <norvu/dump_stack.h>
#include <arch/processor.h>

/* ---- the idle class ----------------------------------------------------------------------- */

int select_task_rq_idle(struct task_struct *p, int cpu, int flags)
{
	(void)cpu;
	(void)flags;
	return task_cpu(p);
}

int balance_idle(struct rq *rq, struct task_struct *prev, struct rq_flags *rf)
{
	(void)rq;
	(void)prev;
	(void)rf;
	/* The balance walk stops above the idle class. */
	WARN_ON_ONCE(1);
	return 1;
}

/* Anything that wakes preempts the idle task. */
void wakeup_preempt_idle(struct rq *rq, struct task_struct *p, int flags)
{
	(void)p;
	(void)flags;
	resched_curr(rq);
}

/* Deadline servers that would be charged the idle time come with the deadline class. */
void put_prev_task_idle(struct rq *rq, struct task_struct *prev, struct task_struct *next)
{
	(void)next;
	prev->se.exec_start = rq_clock_task(rq);
}

/* The load-tracking clock stands still while the CPU idles. */
void set_next_task_idle(struct rq *rq, struct task_struct *next, bool first)
{
	(void)first;
	schedstat_inc(rq->sched_goidle);
	next->se.exec_start = rq_clock_task(rq);
	rq->clock_pelt = rq_clock_task(rq);
	rq->clock_idle = rq->clock;
	rq->clock_pelt_idle = rq->clock_pelt - rq->lost_idle_time;
}

struct task_struct *pick_task_idle(struct rq *rq)
{
	return rq->idle;
}

/* The idle task is never queued: a dequeue is a bug. */
bool dequeue_task_idle(struct rq *rq, struct task_struct *p, int flags)
{
	(void)p;
	(void)flags;
	raw_spin_rq_unlock_irq(rq);
	pr_err("bad: scheduling from the idle thread!\n");
	dump_stack();
	raw_spin_rq_lock_irq(rq);
	return true;
}

void task_tick_idle(struct rq *rq, struct task_struct *curr, int queued)
{
	(void)rq;
	(void)curr;
	(void)queued;
}

void switched_to_idle(struct rq *rq, struct task_struct *p)
{
	(void)rq;
	(void)p;
	BUG();
}

void prio_changed_idle(struct rq *rq, struct task_struct *p, int oldprio)
{
	(void)rq;
	(void)p;
	(void)oldprio;
	BUG();
}

void update_curr_idle(struct rq *rq)
{
	(void)rq;
}

/* ---- the idle loop ------------------------------------------------------------------------ */

/*
 * One pass of the idle loop: halt until a reschedule is requested, then let the scheduler run.
 * The idle task does not poll, so a request from another CPU comes with an interrupt.
 */
static void do_idle(void)
{
	arch_cpu_idle_enter();
	while (!need_resched()) {
		/* Idle is a quiescent state: RCU callbacks queued so far may run. */
		rcu_idle_enter();
		local_irq_disable();
		/* A request made after this test is an interrupt that ends the halt. */
		if (need_resched()) {
			local_irq_enable();
			break;
		}
		arch_cpu_idle();
	}
	arch_cpu_idle_exit();
	/* The request may have come without the interrupt that folds it into the count. */
	set_preempt_need_resched();
	/* Calls and wake-ups queued for this CPU run before the pick that may take them. */
	flush_smp_call_function_queue();
	schedule_idle();
}

void cpu_startup_entry(int state)
{
	(void)state;
	/* The idle loop runs with its own preemption disable, as the schedule loop expects. */
	if (!preempt_count())
		preempt_disable();
	current->flags |= PF_IDLE;
	for (;;)
		do_idle();
}
