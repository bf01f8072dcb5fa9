/*
 * Spinlocks.  The holder runs with preemption disabled and must not sleep; the _bh forms also
 * keep softirqs off, the _irq forms disable interrupts and enable them at unlock, the
 * _irqsave forms give back the interrupt state to restore at unlock.
 *
 * The lock is a queued spinlock (see <norvu/spinlock_types.h>): an uncontended lock is one
 * compare-exchange 0 -> 1; a second contender waits on the pending bit; further contenders
 * queue on per-CPU nodes, each spinning on its own node (kernel/locking/qspinlock.cpp).
 * Acquisition and release go through the lock slots of the paravirtual operations table, so
 * that a hypervisor guest can make long waits halt.
 *
 * The lock and unlock entry points (_raw_spin_*, _raw_read_*, _raw_write_*) are out-of-line
 * functions in one text range, so that in_lock_functions() can tell code addresses inside them.
 */
#pragma once

#include <norvu/compiler.h>
#include <norvu/atomic.h>
#include <norvu/barrier.h>
#include <norvu/bottom_half.h>
#include <norvu/bug.h>
#include <norvu/cleanup.h>
#include <norvu/irqflags.h>
#include <norvu/lockdep.h>
#include <norvu/preempt.h>
#include <norvu/spinlock_types.h>
#include <norvu/rwlock_types.h>
#include <arch/paravirt.h>
#include <arch/processor.h>

/* The text range of the lock functions. */
#ifdef NORVU_HOST
#define LOCK_TEXT_SECTION	"norvu_lock_text"
#else
#define LOCK_TEXT_SECTION	".spinlock.text"
#endif
#define __lockfunc		noinline __section(LOCK_TEXT_SECTION)

int in_lock_functions(unsigned long addr);

/* The queued spinlock word operations. */
static __always_inline int queued_spin_is_locked(struct qspinlock *lock)
{
	return atomic_read(&lock->val) != 0;
}

static __always_inline int queued_spin_value_unlocked(struct qspinlock lock)
{
	return !lock.val.counter;
}

static __always_inline int queued_spin_is_contended(struct qspinlock *lock)
{
	return atomic_read(&lock->val) & ~_Q_LOCKED_MASK;
}

/*
 * Takes a free lock word (0) to @locked with acquire ordering.  A plain read comes first, so
 * that trying a held lock does not pull its cache line in exclusive.
 */
static __always_inline int queued_word_trylock(atomic_t *word, int locked)
{
	int val = atomic_read(word);

	if (unlikely(val))
		return 0;
	return likely(atomic_try_cmpxchg_acquire(word, &val, locked));
}

static __always_inline int queued_spin_trylock(struct qspinlock *lock)
{
	return queued_word_trylock(&lock->val, _Q_LOCKED_VAL);
}

static __always_inline void queued_spin_lock(struct qspinlock *lock)
{
	int val = 0;

	if (likely(atomic_try_cmpxchg_acquire(&lock->val, &val, _Q_LOCKED_VAL)))
		return;
	pv_ops.lock.queued_spin_lock_slowpath(lock, val);
}

static __always_inline void queued_spin_unlock(struct qspinlock *lock)
{
	pv_ops.lock.queued_spin_unlock(lock);
}

#define arch_spin_is_locked(l)		queued_spin_is_locked(l)
#define arch_spin_is_contended(l)	queued_spin_is_contended(l)
#define arch_spin_value_unlocked(l)	queued_spin_value_unlocked(l)
#define arch_spin_lock(l)		queued_spin_lock(l)
#define arch_spin_trylock(l)		queued_spin_trylock(l)
#define arch_spin_unlock(l)		queued_spin_unlock(l)

/* The out-of-line lock API. */
void __lockfunc _raw_spin_lock(raw_spinlock_t *lock);
void __lockfunc _raw_spin_lock_bh(raw_spinlock_t *lock);
void __lockfunc _raw_spin_lock_irq(raw_spinlock_t *lock);
unsigned long __lockfunc _raw_spin_lock_irqsave(raw_spinlock_t *lock);
int __lockfunc _raw_spin_trylock(raw_spinlock_t *lock);
int __lockfunc _raw_spin_trylock_bh(raw_spinlock_t *lock);
void __lockfunc _raw_spin_unlock(raw_spinlock_t *lock);
void __lockfunc _raw_spin_unlock_bh(raw_spinlock_t *lock);
void __lockfunc _raw_spin_unlock_irq(raw_spinlock_t *lock);
void __lockfunc _raw_spin_unlock_irqrestore(raw_spinlock_t *lock, unsigned long flags);

/* The raw spinlock operations. */
static __always_inline void raw_spin_lock_init(raw_spinlock_t *lock)
{
	atomic_set(&lock->raw_lock.val, 0);
}

#define raw_spin_lock(lock)		_raw_spin_lock(lock)
#define raw_spin_lock_nested(lock, sub)	_raw_spin_lock(lock)
#define raw_spin_unlock(lock)		_raw_spin_unlock(lock)
#define raw_spin_trylock(lock)		_raw_spin_trylock(lock)
#define raw_spin_lock_bh(lock)		_raw_spin_lock_bh(lock)
#define raw_spin_unlock_bh(lock)	_raw_spin_unlock_bh(lock)
#define raw_spin_trylock_bh(lock)	_raw_spin_trylock_bh(lock)
#define raw_spin_lock_irq(lock)		_raw_spin_lock_irq(lock)
#define raw_spin_unlock_irq(lock)	_raw_spin_unlock_irq(lock)
#define raw_spin_lock_irqsave(lock, flags)					\
	do { (flags) = _raw_spin_lock_irqsave(lock); } while (0)
#define raw_spin_unlock_irqrestore(lock, flags)				\
	_raw_spin_unlock_irqrestore(lock, flags)
#define raw_spin_is_locked(lock)	arch_spin_is_locked(&(lock)->raw_lock)
#define raw_spin_is_contended(lock)	arch_spin_is_contended(&(lock)->raw_lock)

/* Orders what precedes a spin lock against what follows it (the acquire is not enough). */
#define smp_mb__after_spinlock()	smp_mb()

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

static __always_inline int spin_trylock_bh(spinlock_t *lock)
{
	return _raw_spin_trylock_bh(&lock->rlock);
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

static __always_inline bool spin_is_contended(spinlock_t *lock)
{
	return arch_spin_is_contended(&lock->rlock.raw_lock);
}

#define spin_lock_nested(lock, subclass)	spin_lock(lock)
#define spin_lock_irqsave(lock, flags)						\
	do { (flags) = _raw_spin_lock_irqsave(&(lock)->rlock); } while (0)
#define spin_lock_irqsave_nested(lock, flags, subclass)			\
	spin_lock_irqsave(lock, flags)

/* The lock is held (by someone: the lock does not record its owner). */
#define assert_raw_spin_locked(lock)	BUG_ON(!raw_spin_is_locked(lock))
#define assert_spin_locked(lock)	BUG_ON(!spin_is_locked(lock))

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

#include <norvu/rwlock.h>
