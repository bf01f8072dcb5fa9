/*
 * The load average's per-CPU side: each CPU's tick folds the change of its active-task count
 * into calc_load_tasks once per sampling period.  The averages themselves are computed from
 * that count by the global recomputation of each period.
 */
#include "sched.h"

#include <norvu/sched/loadavg.h>

atomic_long_t calc_load_tasks;
unsigned long calc_load_update = INITIAL_JIFFIES + LOAD_FREQ;

long calc_load_fold_active(struct rq *this_rq, long adjust)
{
	long nr_active, delta = 0;

	/* nr_uninterruptible wraps per CPU; only the sum over CPUs means anything. */
	nr_active = (long)((u64)this_rq->nr_running - (u64)adjust +
			   (u64)this_rq->nr_uninterruptible);
	if (nr_active != this_rq->calc_load_active) {
		delta = nr_active - this_rq->calc_load_active;
		this_rq->calc_load_active = nr_active;
	}
	return delta;
}

void calc_global_load_tick(struct rq *this_rq)
{
	long delta;

	if (time_before(jiffies, this_rq->calc_load_update))
		return;
	delta = calc_load_fold_active(this_rq, 0);
	if (delta)
		atomic_long_add(delta, &calc_load_tasks);
	this_rq->calc_load_update += LOAD_FREQ;
}
