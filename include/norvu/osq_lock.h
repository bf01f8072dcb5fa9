/*
 * The optimistic spin queue: tasks that want a sleeping lock and spin while its owner runs
 * queue here first, so that only the queue head polls the lock.  One node per CPU: spinning
 * happens only in task context with preemption disabled, so a CPU is in at most one queue.
 */
#pragma once

#include <norvu/atomic.h>

struct optimistic_spin_node {
	struct optimistic_spin_node *next, *prev;
	int locked;	/* 1 when the predecessor let us go */
	int cpu;	/* CPU number + 1 */
};

struct optimistic_spin_queue {
	atomic_t tail;	/* CPU number + 1 of the last spinner; 0 when empty */
};

#define OSQ_UNLOCKED_VAL	(0)
#define OSQ_LOCK_UNLOCKED	{ ATOMIC_INIT(OSQ_UNLOCKED_VAL) }

static inline void osq_lock_init(struct optimistic_spin_queue *lock)
{
	atomic_set(&lock->tail, OSQ_UNLOCKED_VAL);
}

/*
 * True when the caller reached the head of the queue (it may spin on the lock's owner now);
 * false when it gave up, because it must reschedule or its predecessor's virtual CPU was
 * preempted.  Only a caller that got true calls osq_unlock().
 */
bool osq_lock(struct optimistic_spin_queue *lock);
void osq_unlock(struct optimistic_spin_queue *lock);

static inline bool osq_is_locked(struct optimistic_spin_queue *lock)
{
	return atomic_read(&lock->tail) != OSQ_UNLOCKED_VAL;
}
