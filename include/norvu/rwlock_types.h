/*
 * Read-write spinlock types.  The queued rwlock is a count word and a queued spinlock that
 * orders its waiters:
 *
 *	cnts bits 0-7	wlocked: 0xff while a writer holds the lock
 *	cnts bit  8	a writer waits for the readers to drain
 *	cnts bits 9-31	readers, 0x200 each
 */
#pragma once

#include <norvu/spinlock_types.h>

typedef struct qrwlock {
	union {
		atomic_t cnts;
		struct {
			u8 wlocked;
			u8 __lstate[3];
		};
	};
	arch_spinlock_t wait_lock;
} arch_rwlock_t;

static_assert(sizeof(arch_rwlock_t) == 8);

#define _QW_WAITING	0x100		/* a writer is waiting */
#define _QW_LOCKED	0x0ff		/* a writer holds the lock */
#define _QW_WMASK	0x1ff		/* writer mask */
#define _QR_SHIFT	9		/* reader count shift */
#define _QR_BIAS	(1U << _QR_SHIFT)

#define __ARCH_RW_LOCK_UNLOCKED {						\
	{ .cnts = ATOMIC_INIT(0) },						\
	__ARCH_SPIN_LOCK_UNLOCKED,						\
}

typedef struct rwlock {
	arch_rwlock_t raw_lock;
} rwlock_t;

#define __RW_LOCK_UNLOCKED(lockname)	{ .raw_lock = __ARCH_RW_LOCK_UNLOCKED }
#define DEFINE_RWLOCK(x)		rwlock_t x = __RW_LOCK_UNLOCKED(x)
