/*
 * The real-time class in its least form: no task of it exists yet, so its queue stays empty
 * and a request to queue one is a bug (new tasks all enter the fair class).
 */
#include "sched.h"

void enqueue_task_rt(struct rq *rq, struct task_struct *p, int flags)
{
	(void)rq;
	(void)p;
	(void)flags;
	WARN_ON_ONCE(1);
}

bool dequeue_task_rt(struct rq *rq, struct task_struct *p, int flags)
{
	(void)rq;
	(void)p;
	(void)flags;
	WARN_ON_ONCE(1);
	return true;
}

void yield_task_rt(struct rq *rq)
{
	(void)rq;
}

void wakeup_preempt_rt(struct rq *rq, struct task_struct *p, int flags)
{
	(void)rq;
	(void)p;
	(void)flags;
}

int balance_rt(struct rq *rq, struct task_struct *prev, struct rq_flags *rf)
{
	(void)rq;
	(void)prev;
	(void)rf;
	return 0;
}

struct task_struct *pick_task_rt(struct rq *rq)
{
	(void)rq;
	return nullptr;
}

void put_prev_task_rt(struct rq *rq, struct task_struct *p, struct task_struct *next)
{
	(void)rq;
	(void)p;
	(void)next;
}

void set_next_task_rt(struct rq *rq, struct task_struct *p, bool first)
{
	(void)rq;
	(void)p;
	(void)first;
}

int select_task_rq_rt(struct task_struct *p, int cpu, int flags)
{
	(void)p;
	(void)cpu;
	(void)flags;
	return task_cpu(p);
}

void task_woken_rt(struct rq *rq, struct task_struct *p)
{
	(void)rq;
	(void)p;
}

void rq_online_rt(struct rq *rq)
{
	(void)rq;
}

void rq_offline_rt(struct rq *rq)
{
	(void)rq;
}

void task_tick_rt(struct rq *rq, struct task_struct *p, int queued)
{
	(void)rq;
	(void)p;
	(void)queued;
}

void switched_from_rt(struct rq *rq, struct task_struct *p)
{
	(void)rq;
	(void)p;
}

void switched_to_rt(struct rq *rq, struct task_struct *p)
{
	(void)rq;
	(void)p;
}

void prio_changed_rt(struct rq *rq, struct task_struct *p, int oldprio)
{
	(void)rq;
	(void)p;
	(void)oldprio;
}

void update_curr_rt(struct rq *rq)
{
	(void)rq;
}

int task_is_throttled_rt(struct task_struct *p, int cpu)
{
	(void)p;
	(void)cpu;
	return 0;
}

struct rq *find_lock_lowest_rq(struct task_struct *task, struct rq *rq)
{
	(void)task;
	(void)rq;
	return nullptr;
}

unsigned int get_rr_interval_rt(struct rq *rq, struct task_struct *task)
{
	(void)rq;
	(void)task;
	return 0;
}
