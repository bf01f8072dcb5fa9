/*
 * The deadline class in its least form: no task of it exists yet, so its queue stays empty
 * and a request to queue one is a bug (a fork from a deadline task fails).
 */
#include "sched.h"

void enqueue_task_dl(struct rq *rq, struct task_struct *p, int flags)
{
	(void)rq;
	(void)p;
	(void)flags;
	WARN_ON_ONCE(1);
}

bool dequeue_task_dl(struct rq *rq, struct task_struct *p, int flags)
{
	(void)rq;
	(void)p;
	(void)flags;
	WARN_ON_ONCE(1);
	return true;
}

void yield_task_dl(struct rq *rq)
{
	(void)rq;
}

void wakeup_preempt_dl(struct rq *rq, struct task_struct *p, int flags)
{
	(void)rq;
	(void)p;
	(void)flags;
}

int balance_dl(struct rq *rq, struct task_struct *prev, struct rq_flags *rf)
{
	(void)rq;
	(void)prev;
	(void)rf;
	return 0;
}

struct task_struct *pick_task_dl(struct rq *rq)
{
	(void)rq;
	return nullptr;
}

void put_prev_task_dl(struct rq *rq, struct task_struct *p, struct task_struct *next)
{
	(void)rq;
	(void)p;
	(void)next;
}

void set_next_task_dl(struct rq *rq, struct task_struct *p, bool first)
{
	(void)rq;
	(void)p;
	(void)first;
}

int select_task_rq_dl(struct task_struct *p, int cpu, int flags)
{
	(void)p;
	(void)cpu;
	(void)flags;
	return task_cpu(p);
}

void task_woken_dl(struct rq *rq, struct task_struct *p)
{
	(void)rq;
	(void)p;
}

void rq_online_dl(struct rq *rq)
{
	(void)rq;
}

void rq_offline_dl(struct rq *rq)
{
	(void)rq;
}

void task_tick_dl(struct rq *rq, struct task_struct *p, int queued)
{
	(void)rq;
	(void)p;
	(void)queued;
}

void switched_from_dl(struct rq *rq, struct task_struct *p)
{
	(void)rq;
	(void)p;
}

void switched_to_dl(struct rq *rq, struct task_struct *p)
{
	(void)rq;
	(void)p;
}

void prio_changed_dl(struct rq *rq, struct task_struct *p, int oldprio)
{
	(void)rq;
	(void)p;
	(void)oldprio;
}

void update_curr_dl(struct rq *rq)
{
	(void)rq;
}

int task_is_throttled_dl(struct task_struct *p, int cpu)
{
	(void)p;
	(void)cpu;
	return 0;
}

struct rq *find_lock_later_rq(struct task_struct *task, struct rq *rq)
{
	(void)task;
	(void)rq;
	return nullptr;
}

void migrate_task_rq_dl(struct task_struct *p, int new_cpu)
{
	(void)p;
	(void)new_cpu;
}

void set_cpus_allowed_dl(struct task_struct *p, struct affinity_context *ctx)
{
	(void)p;
	(void)ctx;
}

void task_fork_dl(struct task_struct *p)
{
	(void)p;
}

/* A server is active from its start until it is stopped. */
bool dl_server_active(struct sched_dl_entity *dl_se)
{
	return dl_se->dl_server_active;
}

/*
 * Charge run time of the served class to its server.  A server with no run time configured is
 * disabled; until servers are queued by the deadline class the charge only consumes the budget.
 */
void dl_server_update(struct sched_dl_entity *dl_se, s64 delta_exec)
{
	if (!dl_se->dl_runtime)
		return;
	dl_se->runtime -= delta_exec;
}
