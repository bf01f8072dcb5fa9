/*
 * Counting semaphores.  Everything happens under the semaphore's spinlock with interrupts
 * disabled, so that up() works from interrupt handlers.  A sleeper is handed its unit directly
 * by up() (the count does not go up), in FIFO order; it re-checks the hand-over only after it
 * has retaken the lock, so a waiter that gives up on a signal or a timeout cannot lose a unit.
 */
#include <norvu/semaphore.h>
#include <norvu/bug.h>
#include <norvu/errno.h>
#include <norvu/poison.h>
#include <norvu/sched.h>
#include <norvu/spinlock.h>
#include <norvu/wake_q.h>

#include "lock_events.h"

struct semaphore_waiter {
	struct list_head list;
	struct task_struct *task;
	bool up;
};

/* last_holder is written under the lock and read without it by the hung-task detector. */
static inline void sem_set_last_holder(struct semaphore *sem)
{
	__atomic_store_n(&sem->last_holder, (unsigned long)current, __ATOMIC_RELAXED);
}

unsigned long sem_last_holder(struct semaphore *sem)
{
	return __atomic_load_n(&sem->last_holder, __ATOMIC_RELAXED);
}

/* The hung-task record: a nested tracked wait is reported and not recorded. */
static inline void sem_set_blocker(struct semaphore *sem)
{
	unsigned long addr = (unsigned long)sem;

	if (WARN_ON_ONCE(task_field_read(current, blocker)))
		return;
	if (!(addr & BLOCKER_TYPE_MASK))
		task_field_write(current, blocker, addr | BLOCKER_TYPE_SEM);
}

static inline void sem_clear_blocker(struct semaphore *sem)
{
	unsigned long addr = (unsigned long)sem;

	if (task_field_read(current, blocker) == (addr | BLOCKER_TYPE_SEM))
		task_field_write(current, blocker, 0UL);
}

/* The sleeping part of every down form; sem->lock held, interrupts disabled. */
static inline int ___down_common(struct semaphore *sem, unsigned int state, long timeout)
{
	struct semaphore_waiter waiter;

	list_add_tail(&waiter.list, &sem->wait_list);
	waiter.task = current;
	waiter.up = false;

	for (;;) {
		if (signal_pending_state(state, current))
			goto interrupted;
		if (unlikely(timeout <= 0))
			goto timed_out;
		__set_current_state(state);
		raw_spin_unlock_irq(&sem->lock);
		timeout = schedule_timeout(timeout);
		raw_spin_lock_irq(&sem->lock);
		if (waiter.up) {
			sem_set_last_holder(sem);
			return 0;
		}
	}

timed_out:
	list_del(&waiter.list);
	return -ETIME;

interrupted:
	list_del(&waiter.list);
	return -EINTR;
}

static inline int __down_common(struct semaphore *sem, unsigned int state, long timeout)
{
	int ret;

	sem_set_blocker(sem);
	trace_contention_begin(sem, 0);
	ret = ___down_common(sem, state, timeout);
	trace_contention_end(sem, ret);
	sem_clear_blocker(sem);
	return ret;
}

/* The fast path of the down forms: a free unit, or the slow path. */
static int __down_state(struct semaphore *sem, unsigned int state, long timeout)
{
	unsigned long flags;
	int ret = 0;

	might_sleep();
	raw_spin_lock_irqsave(&sem->lock, flags);
	if (likely(sem->count > 0)) {
		sem->count--;
		sem_set_last_holder(sem);
	} else {
		ret = __down_common(sem, state, timeout);
	}
	raw_spin_unlock_irqrestore(&sem->lock, flags);
	return ret;
}

void down(struct semaphore *sem)
{
	__down_state(sem, TASK_UNINTERRUPTIBLE, MAX_SCHEDULE_TIMEOUT);
}

int down_interruptible(struct semaphore *sem)
{
	return __down_state(sem, TASK_INTERRUPTIBLE, MAX_SCHEDULE_TIMEOUT);
}

int down_killable(struct semaphore *sem)
{
	return __down_state(sem, TASK_KILLABLE, MAX_SCHEDULE_TIMEOUT);
}

int down_timeout(struct semaphore *sem, long timeout)
{
	return __down_state(sem, TASK_UNINTERRUPTIBLE, timeout);
}

int down_trylock(struct semaphore *sem)
{
	unsigned long flags;
	int count;

	raw_spin_lock_irqsave(&sem->lock, flags);
	count = (int)sem->count - 1;
	if (likely(count >= 0)) {
		sem->count = count;
		sem_set_last_holder(sem);
	}
	raw_spin_unlock_irqrestore(&sem->lock, flags);
	return count < 0;
}

void up(struct semaphore *sem)
{
	unsigned long flags;
	DEFINE_WAKE_Q(wake_q);

	raw_spin_lock_irqsave(&sem->lock, flags);
	if (sem_last_holder(sem) == (unsigned long)current)
		__atomic_store_n(&sem->last_holder, 0UL, __ATOMIC_RELAXED);

	if (likely(list_empty(&sem->wait_list))) {
		sem->count++;
	} else {
		/* The unit passes directly to the oldest sleeper. */
		struct semaphore_waiter *waiter =
			list_first_entry(&sem->wait_list, struct semaphore_waiter, list);

		list_del(&waiter->list);
		waiter->up = true;
		wake_q_add(&wake_q, waiter->task);
	}
	raw_spin_unlock_irqrestore(&sem->lock, flags);

	if (!wake_q_empty(&wake_q))
		wake_up_q(&wake_q);
}
