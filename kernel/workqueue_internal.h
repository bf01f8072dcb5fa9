/*
 * The work-queue hooks the scheduler calls for tasks that are work-queue workers (PF_WQ_WORKER).
 */
#pragma once

struct task_struct;

/* The scheduler tick found worker @task running. */
void wq_worker_tick(struct task_struct *task);

/* Worker @task blocks in the scheduler, and runs again afterwards. */
void wq_worker_sleeping(struct task_struct *task);
void wq_worker_running(struct task_struct *task);
