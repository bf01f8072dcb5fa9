/*
 * Mutexes: sleeping locks for process context.  One owner at a time; only the owner unlocks;
 * the holder may sleep.
 *
 * Until the scheduler stands there is nobody to hand the processor to, so a contended
 * mutex_lock() waits by spinning on the lock word; the interface is the final one.
 */
#pragma once

#include <norvu/compiler.h>
#include <norvu/atomic.h>
#include <norvu/cleanup.h>

/* One per mutex_init() site: the class of the locks initialised there. */
struct lock_class_key {
	char unused;
};

struct mutex {
	atomic_t locked;	/* 0 free, 1 held */
	const char *name;
};

#define __MUTEX_INITIALIZER(lockname)	{ ATOMIC_INIT(0), #lockname }
#define DEFINE_MUTEX(mutexname)						\
	struct mutex mutexname = __MUTEX_INITIALIZER(mutexname)

void __mutex_init(struct mutex *lock, const char *name, struct lock_class_key *key);

#define mutex_init(mutex)							\
	do {									\
		static struct lock_class_key __key;				\
		__mutex_init((mutex), #mutex, &__key);				\
	} while (0)

void mutex_lock(struct mutex *lock);
int __must_check mutex_trylock(struct mutex *lock);	/* 1 when taken, 0 when held */
void mutex_unlock(struct mutex *lock);

static inline bool mutex_is_locked(struct mutex *lock)
{
	return atomic_read(&lock->locked) != 0;
}

DEFINE_LOCK_GUARD_1(mutex, struct mutex, mutex_lock(lock), mutex_unlock(lock))
