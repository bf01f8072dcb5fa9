/*
 * The queued read-write lock slow paths.  Waiters serialise on the lock's internal queued
 * spinlock, which makes them fair; a writer at the head announces itself with the waiting bit,
 * which sends new task-context readers to the queue behind it.  Readers in interrupt context
 * never queue: they wait only for a writer that holds the lock, so that an interrupt taken
 * while this CPU holds a read lock cannot deadlock behind a waiting writer.
 */
#include <norvu/spinlock.h>
#include <norvu/preempt.h>

#include "lock_events.h"

void queued_read_lock_slowpath(struct qrwlock *lock)
{
	if (unlikely(in_interrupt())) {
		/* Keep the reader bias and wait for the writer to leave. */
		while (__atomic_load_n(&lock->wlocked, __ATOMIC_ACQUIRE))
			cpu_relax();
		return;
	}
	atomic_sub(_QR_BIAS, &lock->cnts);

	trace_contention_begin(lock, LCB_F_SPIN | LCB_F_READ);

	arch_spin_lock(&lock->wait_lock);
	atomic_add(_QR_BIAS, &lock->cnts);

	/* Only a writer that holds the lock keeps us now; a waiting one is behind us. */
	while (__atomic_load_n(&lock->wlocked, __ATOMIC_ACQUIRE))
		cpu_relax();

	arch_spin_unlock(&lock->wait_lock);

	trace_contention_end(lock, 0);
}

void queued_write_lock_slowpath(struct qrwlock *lock)
{
	int cnts;

	trace_contention_begin(lock, LCB_F_SPIN | LCB_F_WRITE);

	arch_spin_lock(&lock->wait_lock);

	cnts = 0;
	if (!atomic_read(&lock->cnts) &&
	    atomic_try_cmpxchg_acquire(&lock->cnts, &cnts, _QW_LOCKED))
		goto unlock;

	/* New task-context readers queue behind us from now on. */
	atomic_or(_QW_WAITING, &lock->cnts);

	/* Wait until the readers have drained, then turn waiting into locked. */
	do {
		while ((cnts = atomic_read(&lock->cnts)) != _QW_WAITING)
			cpu_relax();
	} while (!atomic_try_cmpxchg_acquire(&lock->cnts, &cnts, _QW_LOCKED));
unlock:
	arch_spin_unlock(&lock->wait_lock);

	trace_contention_end(lock, 0);
}
