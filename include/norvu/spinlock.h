/*
 * Spinlocks.  The holder runs with preemption disabled and must not sleep; the _bh forms also
 * keep softirqs off, the _irq forms disable interrupts and enable them at unlock, the
 * _irqsave forms give back the interrupt state to restore at unlock.
 *
 * The lock is a test-and-test-and-set lock on one 32-bit word: waiters spin reading the word
 * and try to take it only when it is free.  Taking it is an acquire, releasing a release.
 */
#pragma once

#include <norvu/compiler.h>
#include <norvu/atomic.h>
#include <norvu/barrier.h>
#include <norvu/bottom_half.h>
#include <norvu/bug.h>
#include <norvu/cleanup.h>
#include <norvu/irqflags.h>
#include <norvu/preempt.h>
#include <norvu/spinlock_types.h>
#include <arch/processor.h>

static __always_inline bool arch_spin_is_locked(arch_spinlock_t *lock)
{
	return atomic_read(&lock->val) != 0;
}

static __always_inline bool arch_spin_trylock(arch_spinlock_t *lock)
{
	int free = 0;

	return atomic_read(&lock->val) == 0 && atomic_try_cmpxchg_acquire(&lock->val, &free, 1);
}

static __always_inline void arch_spin_lock(arch_spinlock_t *lock)
{
	while (!arch_spin_trylock(lock)) {
		while (atomic_read(&lock->val) != 0)
			cpu_relax();
	}
}

static __always_inline void arch_spin_unlock(arch_spinlock_t *lock)
{
	atomic_set_release(&lock->val, 0);
}

/* The raw spinlock operations. */
static __always_inline void raw_spin_lock_init(raw_spinlock_t *lock)
{
	atomic_set(&lock->raw_lock.val, 0);
}

static __always_inline void _raw_spin_lock(raw_spinlock_t *lock)
{
	preempt_disable();
	arch_spin_lock(&lock->raw_lock);
}

static __always_inline void _raw_spin_unlock(raw_spinlock_t *lock)
{
	arch_spin_unlock(&lock->raw_lock);
	preempt_enable();
}

static __always_inline int _raw_spin_trylock(raw_spinlock_t *lock)
{
	preempt_disable();
	if (arch_spin_trylock(&lock->raw_lock))
		return 1;
	preempt_enable();
	return 0;
}

static __always_inline void _raw_spin_lock_bh(raw_spinlock_t *lock)
{
	local_bh_disable();
	_raw_spin_lock(lock);
}

static __always_inline void _raw_spin_unlock_bh(raw_spinlock_t *lock)
{
	_raw_spin_unlock(lock);
	local_bh_enable();
}

static __always_inline void _raw_spin_lock_irq(raw_spinlock_t *lock)
{
	local_irq_disable();
	_raw_spin_lock(lock);
}

static __always_inline void _raw_spin_unlock_irq(raw_spinlock_t *lock)
{
	_raw_spin_unlock(lock);
	local_irq_enable();
}

static __always_inline unsigned long _raw_spin_lock_irqsave(raw_spinlock_t *lock)
{
	unsigned long flags = arch_local_irq_save();

	_raw_spin_lock(lock);
	return flags;
}

static __always_inline void _raw_spin_unlock_irqrestore(raw_spinlock_t *lock,
							unsigned long flags)
{
	_raw_spin_unlock(lock);
	local_irq_restore(flags);
}

#define raw_spin_lock(lock)		_raw_spin_lock(lock)
#define raw_spin_unlock(lock)		_raw_spin_unlock(lock)
#define raw_spin_trylock(lock)		_raw_spin_trylock(lock)
#define raw_spin_lock_bh(lock)		_raw_spin_lock_bh(lock)
#define raw_spin_unlock_bh(lock)	_raw_spin_unlock_bh(lock)
#define raw_spin_lock_irq(lock)		_raw_spin_lock_irq(lock)
#define raw_spin_unlock_irq(lock)	_raw_spin_unlock_irq(lock)
#define raw_spin_lock_irqsave(lock, flags)					\
	do { (flags) = _raw_spin_lock_irqsave(lock); } while (0)
#define raw_spin_unlock_irqrestore(lock, flags)				\
	_raw_spin_unlock_irqrestore(lock, flags)
#define raw_spin_is_locked(lock)	arch_spin_is_locked(&(lock)->raw_lock)

/* The spinlock_t operations. */
static __always_inline void spin_lock_init(spinlock_t *lock)
{
	raw_spin_lock_init(&lock->rlock);
}

static __always_inline void spin_lock(spinlock_t *lock)
{
	_raw_spin_lock(&lock->rlock);
}

static __always_inline void spin_unlock(spinlock_t *lock)
{
	_raw_spin_unlock(&lock->rlock);
}

static __always_inline int spin_trylock(spinlock_t *lock)
{
	return _raw_spin_trylock(&lock->rlock);
}

static __always_inline void spin_lock_bh(spinlock_t *lock)
{
	_raw_spin_lock_bh(&lock->rlock);
}

static __always_inline void spin_unlock_bh(spinlock_t *lock)
{
	_raw_spin_unlock_bh(&lock->rlock);
}

static __always_inline void spin_lock_irq(spinlock_t *lock)
{
	_raw_spin_lock_irq(&lock->rlock);
}

static __always_inline void spin_unlock_irq(spinlock_t *lock)
{
	_raw_spin_unlock_irq(&lock->rlock);
}

static __always_inline void spin_unlock_irqrestore(spinlock_t *lock, unsigned long flags)
{
	_raw_spin_unlock_irqrestore(&lock->rlock, flags);
}

static __always_inline bool spin_is_locked(spinlock_t *lock)
{
	return arch_spin_is_locked(&lock->rlock.raw_lock);
}

#define spin_lock_irqsave(lock, flags)						\
	do { (flags) = _raw_spin_lock_irqsave(&(lock)->rlock); } while (0)

/* The lock is held (by someone: the lock does not record its owner). */
#define assert_raw_spin_locked(lock)	BUG_ON(!raw_spin_is_locked(lock))
#define assert_spin_locked(lock)	BUG_ON(!spin_is_locked(lock))

/* Lock-dependency checking is not built; its assertions only check their argument's type. */
#define lockdep_assert_held(lock)	do { (void)(lock); } while (0)
#define lockdep_assert_not_held(lock)	do { (void)(lock); } while (0)
#define lockdep_is_held(lock)		((void)(lock), 1)

DEFINE_LOCK_GUARD_1(raw_spinlock, raw_spinlock_t, raw_spin_lock(lock), raw_spin_unlock(lock))
DEFINE_LOCK_GUARD_1(raw_spinlock_irq, raw_spinlock_t, raw_spin_lock_irq(lock),
		    raw_spin_unlock_irq(lock))
DEFINE_LOCK_GUARD_1(raw_spinlock_irqsave, raw_spinlock_t,
		    raw_spin_lock_irqsave(lock, flags),
		    raw_spin_unlock_irqrestore(lock, flags), unsigned long flags)
DEFINE_LOCK_GUARD_1(spinlock, spinlock_t, spin_lock(lock), spin_unlock(lock))
DEFINE_LOCK_GUARD_1(spinlock_bh, spinlock_t, spin_lock_bh(lock), spin_unlock_bh(lock))
DEFINE_LOCK_GUARD_1(spinlock_irq, spinlock_t, spin_lock_irq(lock), spin_unlock_irq(lock))
DEFINE_LOCK_GUARD_1(spinlock_irqsave, spinlock_t, spin_lock_irqsave(lock, flags),
		    spin_unlock_irqrestore(lock, flags), unsigned long flags)
