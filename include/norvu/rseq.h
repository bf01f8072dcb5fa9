/*
 * Restartable sequences: events that must abort a sequence a task is running in user space.
 * The handling on return to user space comes with the rseq system call; the scheduler marks
 * the events.
 */
#pragma once

#include <norvu/sched.h>
#include <norvu/bitops.h>

/* Bits of task_struct.rseq_event_mask. */
#define RSEQ_EVENT_PREEMPT_BIT		0
#define RSEQ_EVENT_SIGNAL_BIT		1
#define RSEQ_EVENT_MIGRATE_BIT		2

/* A task with an rseq area handles the events on its way back to user space. */
static inline void rseq_set_notify_resume(struct task_struct *t)
{
	if (t->rseq)
		set_tsk_thread_flag(t, TIF_NOTIFY_RESUME);
}

/* @t is being switched out while it may run a sequence. */
static inline void rseq_preempt(struct task_struct *t)
{
	__set_bit(RSEQ_EVENT_PREEMPT_BIT, &t->rseq_event_mask);
	rseq_set_notify_resume(t);
}

/* @t moves to another CPU. */
static inline void rseq_migrate(struct task_struct *t)
{
	__set_bit(RSEQ_EVENT_MIGRATE_BIT, &t->rseq_event_mask);
	rseq_set_notify_resume(t);
}
