/*
 * Deferred wake-ups.  Code that decides under a spinlock which tasks to wake collects them on
 * a wake_q_head on its stack and wakes them with wake_up_q() after dropping the lock, so that
 * the woken tasks do not contend for the lock the waker still holds.
 *
 * A task is on at most one list at a time (its wake_q link is claimed with a compare-exchange);
 * a second wake_q_add() of a task already queued elsewhere does nothing, because the wake-up
 * that the other list performs later is as good.  Each queued task is pinned by a reference
 * until it has been woken.
 */
#pragma once

#include <norvu/compiler.h>
#include <norvu/sched.h>
#include <norvu/spinlock.h>

struct wake_q_head {
	struct wake_q_node *first;
	struct wake_q_node **lastp;
};

/* The end of every list: a task's link is NULL only while it is on no list. */
#define WAKE_Q_TAIL		((struct wake_q_node *)0x01)

#define WAKE_Q_HEAD_INITIALIZER(name)	{ WAKE_Q_TAIL, &(name).first }
#define DEFINE_WAKE_Q(name)		struct wake_q_head name = WAKE_Q_HEAD_INITIALIZER(name)

static inline void wake_q_init(struct wake_q_head *head)
{
	head->first = WAKE_Q_TAIL;
	head->lastp = &head->first;
}

static inline bool wake_q_empty(struct wake_q_head *head)
{
	return head->first == WAKE_Q_TAIL;
}

/* Queues @task, taking a reference of its own. */
void wake_q_add(struct wake_q_head *head, struct task_struct *task);
/* Queues @task with the reference the caller took (dropped here when already queued). */
void wake_q_add_safe(struct wake_q_head *head, struct task_struct *task);
/* Wakes every queued task (TASK_NORMAL) and drops the references; the list is empty after. */
void wake_up_q(struct wake_q_head *head);

/*
 * Drops @lock and wakes the tasks on @wake_q, with preemption disabled across both so that a
 * woken task cannot preempt the waker before it has woken them all.
 */
static inline void raw_spin_unlock_irqrestore_wake(raw_spinlock_t *lock, unsigned long flags,
						   struct wake_q_head *wake_q)
{
	preempt_disable();
	raw_spin_unlock_irqrestore(lock, flags);
	if (!wake_q_empty(wake_q))
		wake_up_q(wake_q);
	preempt_enable();
}

static inline void raw_spin_unlock_irq_wake(raw_spinlock_t *lock, struct wake_q_head *wake_q)
{
	preempt_disable();
	raw_spin_unlock_irq(lock);
	if (!wake_q_empty(wake_q))
		wake_up_q(wake_q);
	preempt_enable();
}
