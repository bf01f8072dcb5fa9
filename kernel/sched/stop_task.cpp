/*
 * The stop class: the highest class, whose only member on each CPU is that CPU's stopper
 * thread.  A queued stop task is always picked first and nothing preempts it.
 */
#include "sched.h"

int select_task_rq_stop(struct task_struct *p, int cpu, int flags)
{
	(void)cpu;
	(void)flags;
	return task_cpu(p);
}

/* A queued stop task stops the balance walk of the classes below. */
int balance_stop(struct rq *rq, struct task_struct *prev, struct rq_flags *rf)
{
	(void)prev;
	(void)rf;
	return rq->stop && task_on_rq_queued(rq->stop);
}

void wakeup_preempt_stop(struct rq *rq, struct task_struct *p, int flags)
{
	/* Nothing preempts the stop task. */
	(void)rq;
	(void)p;
	(void)flags;
}

void set_next_task_stop(struct rq *rq, struct task_struct *stop, bool first)
{
	(void)first;
	stop->se.exec_start = rq_clock_task(rq);
}

struct task_struct *pick_task_stop(struct rq *rq)
{
	if (!rq->stop || !task_on_rq_queued(rq->stop))
		return nullptr;
	return rq->stop;
}

void enqueue_task_stop(struct rq *rq, struct task_struct *p, int flags)
{
	(void)p;
	(void)flags;
	/* Root domains (and their overload mark) come with load balancing. */
	add_nr_running(rq, 1);
	call_trace_sched_update_nr_running(rq, 1);
}

bool dequeue_task_stop(struct rq *rq, struct task_struct *p, int flags)
{
	(void)p;
	(void)flags;
	sub_nr_running(rq, 1);
	call_trace_sched_update_nr_running(rq, -1);
	return true;
}

void yield_task_stop(struct rq *rq)
{
	(void)rq;
	BUG(); /* the stop task should never yield, it's pointless. */
}

void put_prev_task_stop(struct rq *rq, struct task_struct *prev, struct task_struct *next)
{
	(void)prev;
	(void)next;
	update_curr_common(rq);
}

void task_tick_stop(struct rq *rq, struct task_struct *curr, int queued)
{
	(void)rq;
	(void)curr;
	(void)queued;
}

void switched_to_stop(struct rq *rq, struct task_struct *p)
{
	(void)rq;
	(void)p;
	BUG(); /* a task joins the stop class only as a CPU's stop task */
}

void prio_changed_stop(struct rq *rq, struct task_struct *p, int oldprio)
{
	(void)rq;
	(void)p;
	(void)oldprio;
	BUG();
}

void update_curr_stop(struct rq *rq)
{
	(void)rq;
}
