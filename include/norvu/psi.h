/*
 * Pressure-stall information: the task conditions the scheduler reports on its paths, and
 * windows in which a task is stalled waiting for memory.
 *
 * The per-group stall times and averages are not kept yet: the reports keep each task's
 * pressure flags and each CPU's charged interrupt time, so that nesting and the conditions a
 * task carries between CPUs are already right.
 */
#pragma once

#include <norvu/jump_label.h>
#include <norvu/types.h>

struct task_struct;
struct rq;

/* Counts of tasks per condition; a task's psi_flags has one bit per count, then on-CPU. */
enum psi_task_count {
	NR_IOWAIT,
	NR_MEMSTALL,
	NR_RUNNING,
	NR_MEMSTALL_RUNNING,
	NR_PSI_TASK_COUNTS = 4,
};

#define TSK_IOWAIT		(1 << NR_IOWAIT)
#define TSK_MEMSTALL		(1 << NR_MEMSTALL)
#define TSK_RUNNING		(1 << NR_RUNNING)
#define TSK_MEMSTALL_RUNNING	(1 << NR_MEMSTALL_RUNNING)
#define TSK_ONCPU		(1 << NR_PSI_TASK_COUNTS)

/* On when pressure accounting is off ("psi=0"). */
DECLARE_STATIC_KEY_FALSE(psi_disabled);

void psi_task_change(struct task_struct *task, int clear, int set);
void psi_task_switch(struct task_struct *prev, struct task_struct *next, bool sleep);
void psi_account_irqtime(struct rq *rq, struct task_struct *curr, struct task_struct *prev);

void psi_memstall_enter(unsigned long *flags);
void psi_memstall_leave(unsigned long *flags);
