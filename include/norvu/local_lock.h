/*
 * Per-CPU locks: a lock that exists once per CPU and is only ever taken by its own CPU.  Taking
 * it disables preemption (or interrupts, in the _irqsave forms) and marks it held, so code
 * interrupted on the same CPU can see that the lock is busy and back off with the try form
 * instead of deadlocking.  The argument is the address of this CPU's instance.
 */
#pragma once

#include <norvu/compiler.h>
#include <norvu/types.h>
#include <norvu/irqflags.h>
#include <norvu/preempt.h>
#include <norvu/bug.h>

typedef struct {
	u8 acquired;		/* 1 while held */
} local_trylock_t;

typedef local_trylock_t local_lock_t;

#define INIT_LOCAL_TRYLOCK(lock)	((lock) = (local_trylock_t){ 0 })

static inline void local_trylock_acquire(local_trylock_t *l)
{
	WARN_ON_ONCE(READ_ONCE(l->acquired));
	WRITE_ONCE(l->acquired, 1);
}

static inline void local_trylock_release(local_trylock_t *l)
{
	WARN_ON_ONCE(!READ_ONCE(l->acquired));
	WRITE_ONCE(l->acquired, 0);
}

static inline bool local_trylock_is_locked(const local_trylock_t *l)
{
	return READ_ONCE(l->acquired);
}

#define local_lock(l)								\
	do {									\
		preempt_disable();						\
		local_trylock_acquire(l);					\
	} while (0)

#define local_unlock(l)								\
	do {									\
		local_trylock_release(l);					\
		preempt_enable();						\
	} while (0)

#define local_lock_irqsave(l, flags)						\
	do {									\
		local_irq_save(flags);						\
		local_trylock_acquire(l);					\
	} while (0)

#define local_unlock_irqrestore(l, flags)					\
	do {									\
		local_trylock_release(l);					\
		local_irq_restore(flags);					\
	} while (0)

/* Takes the lock unless this CPU already holds it; true when taken. */
#define local_trylock_irqsave(l, flags) ({					\
	bool __taken = false;							\
	local_irq_save(flags);							\
	if (!READ_ONCE((l)->acquired)) {					\
		WRITE_ONCE((l)->acquired, 1);					\
		__taken = true;							\
	} else {								\
		local_irq_restore(flags);					\
	}									\
	__taken;								\
})
