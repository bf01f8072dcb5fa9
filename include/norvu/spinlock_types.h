/*
 * Spinlock types.  The lock is a queued spinlock: one 32-bit word, zero when free, seen as
 *
 *	bits  0- 7	locked byte: 0 free, 1 held (3: held, unlock through the slow path)
 *	bits  8-15	pending byte: one waiter spins on the word itself (only bit 8 is used)
 *	bits 16-17	tail index: which of the tail CPU's four queue nodes ends the queue
 *	bits 18-31	tail CPU + 1 (0: no queue)
 *
 * raw_spinlock_t is the lock itself; spinlock_t, what ordinary code uses, wraps it.  Both are
 * exactly the one word: there is no lock-debugging state.  rwlock_t is in <norvu/rwlock_types.h>.
 */
#pragma once

#include <norvu/atomic.h>
#include <norvu/types.h>

typedef struct qspinlock {
	union {
		atomic_t val;
		struct {
			u8 locked;
			u8 pending;
		};
		struct {
			u16 locked_pending;
			u16 tail;
		};
	};
} arch_spinlock_t;

static_assert(sizeof(arch_spinlock_t) == 4);

#define _Q_SET_MASK(type)	(((1U << _Q_ ## type ## _BITS) - 1) << _Q_ ## type ## _OFFSET)
#define _Q_LOCKED_OFFSET	0
#define _Q_LOCKED_BITS		8
#define _Q_LOCKED_MASK		_Q_SET_MASK(LOCKED)
#define _Q_PENDING_OFFSET	(_Q_LOCKED_OFFSET + _Q_LOCKED_BITS)
#define _Q_PENDING_BITS		8
#define _Q_PENDING_MASK		_Q_SET_MASK(PENDING)
#define _Q_TAIL_IDX_OFFSET	(_Q_PENDING_OFFSET + _Q_PENDING_BITS)
#define _Q_TAIL_IDX_BITS	2
#define _Q_TAIL_IDX_MASK	_Q_SET_MASK(TAIL_IDX)
#define _Q_TAIL_CPU_OFFSET	(_Q_TAIL_IDX_OFFSET + _Q_TAIL_IDX_BITS)
#define _Q_TAIL_CPU_BITS	(32 - _Q_TAIL_CPU_OFFSET)
#define _Q_TAIL_CPU_MASK	_Q_SET_MASK(TAIL_CPU)
#define _Q_TAIL_OFFSET		_Q_TAIL_IDX_OFFSET
#define _Q_TAIL_MASK		(_Q_TAIL_IDX_MASK | _Q_TAIL_CPU_MASK)
#define _Q_LOCKED_PENDING_MASK	(_Q_LOCKED_MASK | _Q_PENDING_MASK)

#define _Q_LOCKED_VAL		(1U << _Q_LOCKED_OFFSET)
#define _Q_PENDING_VAL		(1U << _Q_PENDING_OFFSET)
#define _Q_SLOW_VAL		(3U << _Q_LOCKED_OFFSET)

static_assert(_Q_LOCKED_PENDING_MASK == 0x0000ffff && _Q_TAIL_MASK == 0xffff0000);
static_assert(_Q_PENDING_VAL == 0x100 && _Q_TAIL_CPU_OFFSET == 18);
static_assert(_Q_TAIL_CPU_BITS == 14, "8192 CPUs + 1 fit the tail CPU field");

#define __ARCH_SPIN_LOCK_UNLOCKED	{ { .val = ATOMIC_INIT(0) } }

typedef struct raw_spinlock {
	arch_spinlock_t raw_lock;
} raw_spinlock_t;

typedef struct spinlock {
	union {
		struct raw_spinlock rlock;
	};
} spinlock_t;

static_assert(sizeof(raw_spinlock_t) == 4 && sizeof(spinlock_t) == 4);

#define __RAW_SPIN_LOCK_UNLOCKED(name)	{ .raw_lock = __ARCH_SPIN_LOCK_UNLOCKED }
#define __SPIN_LOCK_UNLOCKED(name)	{ { .rlock = __RAW_SPIN_LOCK_UNLOCKED(name) } }

#define DEFINE_RAW_SPINLOCK(x)	raw_spinlock_t x = __RAW_SPIN_LOCK_UNLOCKED(x)
#define DEFINE_SPINLOCK(x)	spinlock_t x = __SPIN_LOCK_UNLOCKED(x)
