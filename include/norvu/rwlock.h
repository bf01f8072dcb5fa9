/*
 * Read-write spinlocks: any number of readers or one writer; holders may not sleep.  Waiters
 * queue fairly on the lock's internal spinlock, and a waiting writer keeps new task-context
 * readers out; readers in interrupt context still get in while no writer holds the lock, so
 * that a reader interrupting a reader on the same CPU cannot deadlock.  Include
 * <norvu/spinlock.h>, which includes this file.
 */
#pragma once

#include <norvu/compiler.h>
#include <norvu/atomic.h>
#include <norvu/rwlock_types.h>

void queued_read_lock_slowpath(struct qrwlock *lock);
void queued_write_lock_slowpath(struct qrwlock *lock);

static __always_inline int queued_read_trylock(struct qrwlock *lock)
{
	int cnts = atomic_read(&lock->cnts);

	if (likely(!(cnts & _QW_WMASK))) {
		cnts = (int)atomic_add_return_acquire(_QR_BIAS, &lock->cnts);
		if (likely(!(cnts & _QW_WMASK)))
			return 1;
		atomic_sub(_QR_BIAS, &lock->cnts);
	}
	return 0;
}

static __always_inline int queued_write_trylock(struct qrwlock *lock)
{
	return queued_word_trylock(&lock->cnts, _QW_LOCKED);
}

static __always_inline void queued_read_lock(struct qrwlock *lock)
{
	int cnts = (int)atomic_add_return_acquire(_QR_BIAS, &lock->cnts);

	if (likely(!(cnts & _QW_WMASK)))
		return;
	queued_read_lock_slowpath(lock);
}

static __always_inline void queued_write_lock(struct qrwlock *lock)
{
	int cnts = 0;

	if (likely(atomic_try_cmpxchg_acquire(&lock->cnts, &cnts, _QW_LOCKED)))
		return;
	queued_write_lock_slowpath(lock);
}

static __always_inline void queued_read_unlock(struct qrwlock *lock)
{
	(void)atomic_sub_return_release(_QR_BIAS, &lock->cnts);
}

static __always_inline void queued_write_unlock(struct qrwlock *lock)
{
	__atomic_store_n(&lock->wlocked, (u8)0, __ATOMIC_RELEASE);
}

static __always_inline int queued_rwlock_is_contended(struct qrwlock *lock)
{
	return queued_spin_is_locked(&lock->wait_lock);
}

/* The out-of-line API. */
void __lockfunc _raw_read_lock(rwlock_t *lock);
void __lockfunc _raw_read_lock_bh(rwlock_t *lock);
void __lockfunc _raw_read_lock_irq(rwlock_t *lock);
unsigned long __lockfunc _raw_read_lock_irqsave(rwlock_t *lock);
int __lockfunc _raw_read_trylock(rwlock_t *lock);
void __lockfunc _raw_read_unlock(rwlock_t *lock);
void __lockfunc _raw_read_unlock_bh(rwlock_t *lock);
void __lockfunc _raw_read_unlock_irq(rwlock_t *lock);
void __lockfunc _raw_read_unlock_irqrestore(rwlock_t *lock, unsigned long flags);
void __lockfunc _raw_write_lock(rwlock_t *lock);
void __lockfunc _raw_write_lock_bh(rwlock_t *lock);
void __lockfunc _raw_write_lock_irq(rwlock_t *lock);
unsigned long __lockfunc _raw_write_lock_irqsave(rwlock_t *lock);
void __lockfunc _raw_write_lock_nested(rwlock_t *lock, int subclass);
int __lockfunc _raw_write_trylock(rwlock_t *lock);
void __lockfunc _raw_write_unlock(rwlock_t *lock);
void __lockfunc _raw_write_unlock_bh(rwlock_t *lock);
void __lockfunc _raw_write_unlock_irq(rwlock_t *lock);
void __lockfunc _raw_write_unlock_irqrestore(rwlock_t *lock, unsigned long flags);

static inline void rwlock_init(rwlock_t *lock)
{
	atomic_set(&lock->raw_lock.cnts, 0);
	atomic_set(&lock->raw_lock.wait_lock.val, 0);
}

#define read_lock(lock)			_raw_read_lock(lock)
#define read_lock_bh(lock)		_raw_read_lock_bh(lock)
#define read_lock_irq(lock)		_raw_read_lock_irq(lock)
#define read_lock_irqsave(lock, flags)						\
	do { (flags) = _raw_read_lock_irqsave(lock); } while (0)
#define read_trylock(lock)		_raw_read_trylock(lock)
#define read_unlock(lock)		_raw_read_unlock(lock)
#define read_unlock_bh(lock)		_raw_read_unlock_bh(lock)
#define read_unlock_irq(lock)		_raw_read_unlock_irq(lock)
#define read_unlock_irqrestore(lock, flags)	_raw_read_unlock_irqrestore(lock, flags)
#define write_lock(lock)		_raw_write_lock(lock)
#define write_lock_bh(lock)		_raw_write_lock_bh(lock)
#define write_lock_irq(lock)		_raw_write_lock_irq(lock)
#define write_lock_irqsave(lock, flags)						\
	do { (flags) = _raw_write_lock_irqsave(lock); } while (0)
#define write_lock_nested(lock, subclass)	_raw_write_lock_nested(lock, subclass)
#define write_trylock(lock)		_raw_write_trylock(lock)
#define write_unlock(lock)		_raw_write_unlock(lock)
#define write_unlock_bh(lock)		_raw_write_unlock_bh(lock)
#define write_unlock_irq(lock)		_raw_write_unlock_irq(lock)
#define write_unlock_irqrestore(lock, flags)	_raw_write_unlock_irqrestore(lock, flags)
#define rwlock_is_contended(lock)	queued_rwlock_is_contended(&(lock)->raw_lock)

DEFINE_LOCK_GUARD_1(read_lock, rwlock_t, read_lock(lock), read_unlock(lock))
DEFINE_LOCK_GUARD_1(read_lock_irqsave, rwlock_t, read_lock_irqsave(lock, flags),
		    read_unlock_irqrestore(lock, flags), unsigned long flags)
DEFINE_LOCK_GUARD_1(write_lock, rwlock_t, write_lock(lock), write_unlock(lock))
DEFINE_LOCK_GUARD_1(write_lock_irqsave, rwlock_t, write_lock_irqsave(lock, flags),
		    write_unlock_irqrestore(lock, flags), unsigned long flags)
