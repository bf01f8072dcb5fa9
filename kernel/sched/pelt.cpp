/*
 * Per-entity load tracking of the run queue's non-task time.  The interrupt average is kept
 * with the rest of load tracking; until then the time fed in is dropped and no average
 * changes (the return value says whether one did).
 */
#include "sched.h"

int update_irq_load_avg(struct rq *rq, u64 running)
{
	(void)rq;
	(void)running;
	return 0;
}
