/*
 * Mutexes: sleeping locks for process context.  One owner at a time; only the owner unlocks;
 * the holder may sleep.
 *
 * The owner word holds the owning task's address with three flags in its low bits: waiters
 * (the wait list is not empty), hand-off (the first waiter asks for the lock to be handed to
 * it) and pick-up (the lock has been handed to the task named and only it may take it).
 * Without contention lock and unlock are one compare-exchange each.  Contenders first spin
 * while the owner runs (queued on the optimistic spin queue), then sleep in FIFO order; the
 * first waiter's hand-off request keeps spinners from starving it.
 */
#pragma once

#include <norvu/compiler.h>
#include <norvu/atomic.h>
#include <norvu/cleanup.h>
#include <norvu/list.h>
#include <norvu/lockdep.h>
#include <norvu/osq_lock.h>
#include <norvu/spinlock_types.h>

struct task_struct;
struct ww_acquire_ctx;

struct mutex {
	atomic_long_t owner;
	raw_spinlock_t wait_lock;
	struct optimistic_spin_queue osq;
	struct list_head wait_list;
};

/* A sleeping waiter, on its task's stack. */
struct mutex_waiter {
	struct list_head list;
	struct task_struct *task;
	struct ww_acquire_ctx *ww_ctx;
};

#define MUTEX_FLAG_WAITERS	0x01
#define MUTEX_FLAG_HANDOFF	0x02
#define MUTEX_FLAG_PICKUP	0x04
#define MUTEX_FLAGS		0x07

#define __MUTEX_INITIALIZER(lockname) {					\
	.owner = ATOMIC_LONG_INIT(0),						\
	.wait_lock = __RAW_SPIN_LOCK_UNLOCKED(lockname.wait_lock),		\
	.osq = OSQ_LOCK_UNLOCKED,						\
	.wait_list = LIST_HEAD_INIT(lockname.wait_list) }

#define DEFINE_MUTEX(mutexname)						\
	struct mutex mutexname = __MUTEX_INITIALIZER(mutexname)

void __mutex_init(struct mutex *lock, const char *name, struct lock_class_key *key);

#define mutex_init(mutex)							\
	do {									\
		static struct lock_class_key __key;				\
		__mutex_init((mutex), #mutex, &__key);				\
	} while (0)

void mutex_lock(struct mutex *lock);
int __must_check mutex_lock_interruptible(struct mutex *lock);
int __must_check mutex_lock_killable(struct mutex *lock);
void mutex_lock_io(struct mutex *lock);
int __must_check mutex_trylock(struct mutex *lock);	/* 1 when taken, 0 otherwise */
void mutex_unlock(struct mutex *lock);

#define mutex_lock_nested(lock, subclass)		mutex_lock(lock)
#define mutex_lock_interruptible_nested(lock, sub)	mutex_lock_interruptible(lock)
#define mutex_lock_killable_nested(lock, sub)		mutex_lock_killable(lock)

/* Decrements @cnt; returns 1 holding @lock when that made it 0, else 0 without the lock. */
int atomic_dec_and_mutex_lock(atomic_t *cnt, struct mutex *lock);

static inline bool mutex_is_locked(struct mutex *lock)
{
	return (atomic_long_read(&lock->owner) & ~(long)MUTEX_FLAGS) != 0;
}

/* The owner's task address (flags cleared), for diagnostics. */
static inline unsigned long mutex_get_owner(struct mutex *lock)
{
	return (unsigned long)atomic_long_read(&lock->owner) & ~(unsigned long)MUTEX_FLAGS;
}

DEFINE_LOCK_GUARD_1(mutex, struct mutex, mutex_lock(lock), mutex_unlock(lock))
