/*
 * I/O worker pools.  No ring can be set up yet, so no task is an I/O worker; the hooks are
 * where a pool will learn that one of its workers blocks (and may start another) or runs.
 */
#include "io-wq.h"

void io_wq_worker_sleeping(struct task_struct *task)
{
	(void)task;
}

void io_wq_worker_running(struct task_struct *task)
{
	(void)task;
}
