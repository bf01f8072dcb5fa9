/*
 * Scheduler statistics kept on the scheduling paths: run delay (time queued before running)
 * per task and per CPU, the event counts of the statistics switch, and the hooks of pressure
 * stall accounting on enqueue and dequeue.
 */
#pragma once

#include "sched.h"

#include <norvu/psi.h>

/* The statistics switch ("sched_schedstats"): off by default. */
extern bool sched_schedstats;

static inline bool schedstat_enabled(void)
{
	return READ_ONCE(sched_schedstats);
}

#define __schedstat_inc(var)		do { (var)++; } while (0)
#define schedstat_inc(var)		do { if (schedstat_enabled()) (var)++; } while (0)

/*
 * Pressure stalls follow tasks on and off run queues.  A restoring enqueue and a saving
 * dequeue change nothing; the running task's conditions change at the switch.
 */
static inline void psi_enqueue(struct task_struct *p, int flags)
{
	int clear = 0, set = 0;

	if (static_branch_likely(&psi_disabled))
		return;
	if (flags & ENQ_RESTORE)
		return;
	if (task_on_cpu(task_rq(p), p))
		return;

	if (p->se.sched_delayed) {
		/* A sleeping task moves to another CPU: its sleep conditions move with it. */
		WARN_ON_ONCE(!(flags & ENQ_MIGRATED));
		if (p->in_memstall)
			set |= TSK_MEMSTALL;
		if (p->in_iowait)
			set |= TSK_IOWAIT;
	} else if (flags & ENQ_MIGRATED) {
		set = TSK_RUNNING;
		if (p->in_memstall)
			set |= TSK_MEMSTALL | TSK_MEMSTALL_RUNNING;
	} else {
		if (p->in_iowait)
			clear |= TSK_IOWAIT;
		set = TSK_RUNNING;
		if (p->in_memstall)
			set |= TSK_MEMSTALL_RUNNING;
	}
	psi_task_change(p, clear, set);
}

static inline void psi_dequeue(struct task_struct *p, int flags)
{
	if (static_branch_likely(&psi_disabled))
		return;
	if (flags & DEQ_SAVE)
		return;
	/* A task going to sleep on its CPU is handled by the switch. */
	if ((flags & DEQ_SLEEP) && (p->psi_flags & TSK_ONCPU))
		return;
	psi_task_change(p, (int)p->psi_flags, 0);
}

/* A sleeping task that kept conditions while asleep is woken onto another CPU. */
static inline void psi_ttwu_dequeue(struct task_struct *p)
{
	if (static_branch_likely(&psi_disabled))
		return;
	if (unlikely(p->psi_flags)) {
		struct rq_flags rf;
		struct rq *rq = __task_rq_lock(p, &rf);

		psi_task_change(p, (int)p->psi_flags, 0);
		__task_rq_unlock(rq, p, &rf);
	}
}

/* The switch from @prev to @next: interrupt time first, then the tasks' conditions. */
static inline void psi_sched_switch(struct task_struct *prev, struct task_struct *next,
				    bool sleep)
{
	if (static_branch_likely(&psi_disabled))
		return;
	psi_task_switch(prev, next, sleep);
}

/* A task starts waiting on @rq: the run delay starts unless it is already running. */
static inline void sched_info_enqueue(struct rq *rq, struct task_struct *t)
{
	if (!t->sched_info.last_queued)
		t->sched_info.last_queued = rq_clock(rq);
}

/* The wait of @t ends: its run delay goes to the task and to the CPU. */
static inline void sched_info_end_delay(struct rq *rq, struct task_struct *t,
					unsigned long long delta)
{
	t->sched_info.last_queued = 0;
	t->sched_info.run_delay += delta;
	if (delta > t->sched_info.max_run_delay)
		t->sched_info.max_run_delay = delta;
	if (delta && (!t->sched_info.min_run_delay || delta < t->sched_info.min_run_delay))
		t->sched_info.min_run_delay = delta;
	rq->rq_sched_info.run_delay += delta;
}

static inline void sched_info_dequeue(struct rq *rq, struct task_struct *t)
{
	if (t->sched_info.last_queued)
		sched_info_end_delay(rq, t, rq_clock(rq) - t->sched_info.last_queued);
}

/* @t gets the CPU: its wait ends and its run starts. */
static inline void sched_info_arrive(struct rq *rq, struct task_struct *t)
{
	unsigned long long now, delta;

	/* Only a task that waited arrives: one still running from before keeps its arrival. */
	if (!t->sched_info.last_queued)
		return;
	now = rq_clock(rq);
	delta = now - t->sched_info.last_queued;
	sched_info_end_delay(rq, t, delta);
	t->sched_info.last_arrival = now;
	t->sched_info.pcount++;
	rq->rq_sched_info.pcount++;
}

/* @t leaves the CPU: its run time is counted, and a task still runnable starts waiting. */
static inline void sched_info_depart(struct rq *rq, struct task_struct *t)
{
	unsigned long long delta = rq_clock(rq) - t->sched_info.last_arrival;

	rq->rq_cpu_time += delta;
	if (task_state(t) == TASK_RUNNING)
		sched_info_enqueue(rq, t);
}

static inline void sched_info_switch(struct rq *rq, struct task_struct *prev,
				     struct task_struct *next)
{
	if (prev != rq->idle)
		sched_info_depart(rq, prev);
	if (next != rq->idle)
		sched_info_arrive(rq, next);
}
