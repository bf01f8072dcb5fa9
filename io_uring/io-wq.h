/*
 * The I/O worker pools of asynchronous I/O rings: the hooks the scheduler calls for tasks that
 * are I/O workers (PF_IO_WORKER).
 */
#pragma once

struct task_struct;

/* I/O worker @task blocks in the scheduler, and runs again afterwards. */
void io_wq_worker_sleeping(struct task_struct *task);
void io_wq_worker_running(struct task_struct *task);
