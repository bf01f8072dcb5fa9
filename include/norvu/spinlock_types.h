/*
 * Spinlock types.  raw_spinlock_t is the lock itself; spinlock_t, what ordinary code uses,
 * wraps it.  The lock word is 32 bits, zero when the lock is free.
 */
#pragma once

#include <norvu/atomic.h>

typedef struct arch_spinlock {
	atomic_t val;
} arch_spinlock_t;

static_assert(sizeof(arch_spinlock_t) == 4);

#define __ARCH_SPIN_LOCK_UNLOCKED	{ ATOMIC_INIT(0) }

typedef struct raw_spinlock {
	arch_spinlock_t raw_lock;
} raw_spinlock_t;

typedef struct spinlock {
	struct raw_spinlock rlock;
} spinlock_t;

#define __RAW_SPIN_LOCK_UNLOCKED(name)	{ __ARCH_SPIN_LOCK_UNLOCKED }
#define __SPIN_LOCK_UNLOCKED(name)	{ __RAW_SPIN_LOCK_UNLOCKED(name) }

#define DEFINE_RAW_SPINLOCK(x)	raw_spinlock_t x = __RAW_SPIN_LOCK_UNLOCKED(x)
#define DEFINE_SPINLOCK(x)	spinlock_t x = __SPIN_LOCK_UNLOCKED(x)
