/*
 * The load average: every CPU folds its count of active tasks (runnable plus uninterruptible)
 * into one global count at its tick, once per sampling period of 5 seconds and a tick.
 */
#pragma once

#include <norvu/atomic.h>
#include <norvu/jiffies.h>
#include <norvu/types.h>

struct rq;

/* The sampling period: 5 seconds and one tick, so that the sample does not beat with HZ. */
#define LOAD_FREQ	(5 * HZ + 1)

/* The global count of active tasks as folded so far (transiently negative: read as 0). */
extern atomic_long_t calc_load_tasks;
/* The start of the next sampling window (jiffies). */
extern unsigned long calc_load_update;

/* The change of @this_rq's active count since its last fold, not counting @adjust tasks. */
long calc_load_fold_active(struct rq *this_rq, long adjust);
/* The tick's fold of this CPU's contribution, once per sampling period. */
void calc_global_load_tick(struct rq *this_rq);
