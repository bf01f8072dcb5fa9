/*
 * Mutexes.
 *
 * Lock: compare-exchange the owner word from 0 to the current task.  When that fails, spin
 * while the owner runs on a CPU (one spinner at a time polls, the rest wait on the optimistic
 * spin queue), then join the FIFO wait list and sleep.  Every wake-up retries the lock; a first
 * waiter that still finds the lock taken sets the hand-off flag, and from then on the owner's
 * unlock gives the lock to it (pick-up flag with its task) instead of letting spinners race it.
 * The first waiter also spins between sleeps while the owner runs.
 *
 * Unlock: compare-exchange the current task to 0; with flags set, the slow path keeps the
 * flags, wakes the first waiter and, if it asked, hands the lock over.
 */
#include <norvu/mutex.h>
#include <norvu/bug.h>
#include <norvu/errno.h>
#include <norvu/list.h>
#include <norvu/preempt.h>
#include <norvu/sched.h>
#include <norvu/spinlock.h>
#include <norvu/wake_q.h>
#include <arch/paravirt.h>
#include <arch/processor.h>

#include "lock_events.h"

void __mutex_init(struct mutex *lock, const char *name, struct lock_class_key *key)
{
	atomic_long_set(&lock->owner, 0);
	raw_spin_lock_init(&lock->wait_lock);
	osq_lock_init(&lock->osq);
	INIT_LIST_HEAD(&lock->wait_list);
}

static inline struct task_struct *__owner_task(unsigned long owner)
{
	return (struct task_struct *)(owner & ~(unsigned long)MUTEX_FLAGS);
}

static inline unsigned long __owner_flags(unsigned long owner)
{
	return owner & MUTEX_FLAGS;
}

static inline struct task_struct *__mutex_owner(struct mutex *lock)
{
	return __owner_task((unsigned long)atomic_long_read(&lock->owner));
}

/*
 * The trylock of every path.  Returns NULL when the current task took the lock, else the owner
 * it saw.  With @handoff it sets the hand-off flag on a held lock (and still fails).
 */
static inline struct task_struct *__mutex_trylock_common(struct mutex *lock, bool handoff)
{
	unsigned long curr = (unsigned long)current;
	long owner = atomic_long_read(&lock->owner);

	for (;;) {
		unsigned long flags = __owner_flags(owner);
		unsigned long task = (unsigned long)owner & ~(unsigned long)MUTEX_FLAGS;

		if (task) {
			if (flags & MUTEX_FLAG_PICKUP) {
				/* Handed to somebody: only that task may take it. */
				if (task != curr)
					break;
				flags &= ~MUTEX_FLAG_PICKUP;
			} else if (handoff) {
				if (flags & MUTEX_FLAG_HANDOFF)
					break;
				flags |= MUTEX_FLAG_HANDOFF;
			} else {
				break;
			}
		} else {
			task = curr;
		}

		if (atomic_long_try_cmpxchg_acquire(&lock->owner, &owner, (long)(task | flags))) {
			if (task == curr)
				return nullptr;
			break;
		}
	}
	return __owner_task((unsigned long)owner);
}

static inline bool __mutex_trylock_or_handoff(struct mutex *lock, bool handoff)
{
	return !__mutex_trylock_common(lock, handoff);
}

static inline bool __mutex_trylock(struct mutex *lock)
{
	return !__mutex_trylock_common(lock, false);
}

static __always_inline bool __mutex_trylock_fast(struct mutex *lock)
{
	long zero = 0;

	return atomic_long_try_cmpxchg_acquire(&lock->owner, &zero, (long)current);
}

static __always_inline bool __mutex_unlock_fast(struct mutex *lock)
{
	long curr = (long)current;

	return atomic_long_try_cmpxchg_release(&lock->owner, &curr, 0L);
}

static inline void __mutex_set_flag(struct mutex *lock, unsigned long flag)
{
	atomic_long_or((long)flag, &lock->owner);
}

static inline bool __mutex_waiter_is_first(struct mutex *lock, struct mutex_waiter *waiter)
{
	return list_first_entry(&lock->wait_list, struct mutex_waiter, list) == waiter;
}

/* Appends @waiter; the first waiter sets the waiters flag.  wait_lock held. */
static void __mutex_add_waiter(struct mutex *lock, struct mutex_waiter *waiter)
{
	list_add_tail(&waiter->list, &lock->wait_list);
	if (__mutex_waiter_is_first(lock, waiter))
		__mutex_set_flag(lock, MUTEX_FLAG_WAITERS);
}

/* Removes @waiter; the last one clears all flags.  wait_lock held. */
static void __mutex_remove_waiter(struct mutex *lock, struct mutex_waiter *waiter)
{
	list_del(&waiter->list);
	if (likely(list_empty(&lock->wait_list)))
		atomic_long_andnot(MUTEX_FLAGS, &lock->owner);
}

/* Gives the lock to @task (pick-up), or frees it keeping only the waiters flag. */
static void __mutex_handoff(struct mutex *lock, struct task_struct *task)
{
	long owner = atomic_long_read(&lock->owner);

	for (;;) {
		long new_owner = owner & MUTEX_FLAG_WAITERS;

		new_owner |= (long)task;
		if (task)
			new_owner |= MUTEX_FLAG_PICKUP;
		if (atomic_long_try_cmpxchg_release(&lock->owner, &owner, new_owner))
			break;
	}
}

/* What the current task is blocked on, for the hung-task detector and the scheduler. */
static inline void set_task_blocked_on(struct task_struct *p, struct mutex *m)
{
	struct mutex *blocked_on = task_field_read(p, blocked_on);

	WARN_ON_ONCE(blocked_on && blocked_on != m);
	task_field_write(p, blocked_on, m);
}

static inline void clear_task_blocked_on(struct task_struct *p, struct mutex *m)
{
	task_field_write(p, blocked_on, (struct mutex *)nullptr);
}

static inline void mutex_set_blocker(struct mutex *lock)
{
	struct task_struct *tsk = current;
	unsigned long addr = (unsigned long)lock;

	WARN_ON_ONCE(task_field_read(tsk, blocker));
	if (!(addr & BLOCKER_TYPE_MASK))
		task_field_write(tsk, blocker, addr | BLOCKER_TYPE_MUTEX);
}

static inline void clear_blocker(void)
{
	task_field_write(current, blocker, 0UL);
}

/*
 * Optimistic spinning.
 */
static inline bool owner_on_cpu(struct task_struct *owner)
{
	return task_curr(owner) && !vcpu_is_preempted(task_cpu(owner));
}

/* Spins while @owner holds the lock and runs; false when spinning should stop. */
static noinline bool mutex_spin_on_owner(struct mutex *lock, struct task_struct *owner,
					 struct mutex_waiter *waiter)
{
	/* Preemption is disabled: the owner's task structure stays valid meanwhile. */
	while (__mutex_owner(lock) == owner) {
		if (!owner_on_cpu(owner) || need_resched())
			return false;
		/* A waiter spins only while it is first. */
		if (waiter && !__mutex_waiter_is_first(lock, waiter))
			return false;
		cpu_relax();
	}
	return true;
}

/* Whether a task not yet waiting should spin at all. */
static inline bool mutex_can_spin_on_owner(struct mutex *lock)
{
	struct task_struct *owner;

	if (need_resched())
		return false;
	owner = __mutex_owner(lock);
	if (owner)
		return owner_on_cpu(owner);
	return true;
}

/*
 * Spins for the lock; true when taken.  Without @waiter the task queues on the spin queue
 * first; the first waiter (@waiter set) spins without it.
 */
static bool mutex_optimistic_spin(struct mutex *lock, struct mutex_waiter *waiter)
{
	if (!waiter) {
		if (!mutex_can_spin_on_owner(lock))
			goto fail;
		if (!osq_lock(&lock->osq))
			goto fail;
	}

	for (;;) {
		struct task_struct *owner = __mutex_trylock_common(lock, false);

		if (!owner)
			break;
		if (!mutex_spin_on_owner(lock, owner, waiter))
			goto fail_unlock;
		cpu_relax();
	}

	if (!waiter)
		osq_unlock(&lock->osq);
	return true;

fail_unlock:
	if (!waiter)
		osq_unlock(&lock->osq);
fail:
	/* Give the processor away now rather than right after taking the lock. */
	if (need_resched()) {
		__set_current_state(TASK_RUNNING);
		schedule_preempt_disabled();
	}
	return false;
}

/*
 * The lock slow path of every variant: @state is the sleep state (TASK_UNINTERRUPTIBLE,
 * TASK_INTERRUPTIBLE or TASK_KILLABLE).  Returns 0 holding the lock, or -EINTR.
 */
static int __mutex_lock_common(struct mutex *lock, unsigned int state)
{
	DEFINE_WAKE_Q(wake_q);
	struct mutex_waiter waiter;
	unsigned long flags;
	int ret;

	preempt_disable();

	trace_contention_begin(lock, LCB_F_MUTEX | LCB_F_SPIN);
	if (__mutex_trylock(lock) || mutex_optimistic_spin(lock, nullptr)) {
		trace_contention_end(lock, 0);
		preempt_enable();
		return 0;
	}

	raw_spin_lock_irqsave(&lock->wait_lock, flags);
	/* The lock may have been released meanwhile. */
	if (__mutex_trylock(lock))
		goto skip_wait;

	waiter.task = current;
	waiter.ww_ctx = nullptr;
	mutex_set_blocker(lock);
	__mutex_add_waiter(lock, &waiter);

	set_task_blocked_on(current, lock);
	set_current_state(state);
	trace_contention_begin(lock, LCB_F_MUTEX);
	for (;;) {
		bool first;

		/* Also picks up a hand-off that reached us before the signal check. */
		if (__mutex_trylock(lock))
			goto acquired;

		if (signal_pending_state(state, current)) {
			ret = -EINTR;
			goto err;
		}

		raw_spin_unlock_irqrestore_wake(&lock->wait_lock, flags, &wake_q);
		schedule_preempt_disabled();

		first = __mutex_waiter_is_first(lock, &waiter);

		/* The waker cleared blocked_on; set it again before the next sleep. */
		raw_spin_lock_irqsave(&lock->wait_lock, flags);
		set_task_blocked_on(current, lock);
		set_current_state(state);
		raw_spin_unlock_irqrestore(&lock->wait_lock, flags);

		/* The first waiter asks for the lock to be handed over. */
		if (__mutex_trylock_or_handoff(lock, first))
			break;

		if (first) {
			trace_contention_begin(lock, LCB_F_MUTEX | LCB_F_SPIN);
			/* The spin may call the scheduler: not blocked while spinning. */
			clear_task_blocked_on(current, lock);
			if (mutex_optimistic_spin(lock, &waiter))
				break;
			set_task_blocked_on(current, lock);
			trace_contention_begin(lock, LCB_F_MUTEX);
		}

		raw_spin_lock_irqsave(&lock->wait_lock, flags);
	}
	raw_spin_lock_irqsave(&lock->wait_lock, flags);
acquired:
	clear_task_blocked_on(current, lock);
	__set_current_state(TASK_RUNNING);
	__mutex_remove_waiter(lock, &waiter);
	clear_blocker();

skip_wait:
	trace_contention_end(lock, 0);
	raw_spin_unlock_irqrestore_wake(&lock->wait_lock, flags, &wake_q);
	preempt_enable();
	return 0;

err:
	clear_task_blocked_on(current, lock);
	__set_current_state(TASK_RUNNING);
	__mutex_remove_waiter(lock, &waiter);
	clear_blocker();
	trace_contention_end(lock, ret);
	raw_spin_unlock_irqrestore_wake(&lock->wait_lock, flags, &wake_q);
	preempt_enable();
	return ret;
}

static noinline void __mutex_lock_slowpath(struct mutex *lock)
{
	__mutex_lock_common(lock, TASK_UNINTERRUPTIBLE);
}

static noinline int __mutex_lock_interruptible_slowpath(struct mutex *lock)
{
	return __mutex_lock_common(lock, TASK_INTERRUPTIBLE);
}

static noinline int __mutex_lock_killable_slowpath(struct mutex *lock)
{
	return __mutex_lock_common(lock, TASK_KILLABLE);
}

void mutex_lock(struct mutex *lock)
{
	might_sleep();
	if (!__mutex_trylock_fast(lock))
		__mutex_lock_slowpath(lock);
}

int mutex_lock_interruptible(struct mutex *lock)
{
	might_sleep();
	if (__mutex_trylock_fast(lock))
		return 0;
	return __mutex_lock_interruptible_slowpath(lock);
}

int mutex_lock_killable(struct mutex *lock)
{
	might_sleep();
	if (__mutex_trylock_fast(lock))
		return 0;
	return __mutex_lock_killable_slowpath(lock);
}

void mutex_lock_io(struct mutex *lock)
{
	int token = io_schedule_prepare();

	mutex_lock(lock);
	io_schedule_finish(token);
}

int mutex_trylock(struct mutex *lock)
{
	return __mutex_trylock(lock);
}

static noinline void __mutex_unlock_slowpath(struct mutex *lock)
{
	struct task_struct *next = nullptr;
	DEFINE_WAKE_Q(wake_q);
	unsigned long flags;
	long owner;

	/*
	 * Release the lock before (potentially) taking the spinlock, so that spinners can take
	 * it meanwhile, unless the first waiter asked for a hand-off.
	 */
	owner = atomic_long_read(&lock->owner);
	for (;;) {
		WARN_ON_ONCE(__owner_task((unsigned long)owner) != current);
		if (owner & MUTEX_FLAG_HANDOFF)
			break;
		if (atomic_long_try_cmpxchg_release(&lock->owner, &owner,
						    (long)__owner_flags((unsigned long)owner))) {
			if (owner & MUTEX_FLAG_WAITERS)
				break;
			return;
		}
	}

	raw_spin_lock_irqsave(&lock->wait_lock, flags);
	if (!list_empty(&lock->wait_list)) {
		struct mutex_waiter *waiter =
			list_first_entry(&lock->wait_list, struct mutex_waiter, list);

		next = waiter->task;
		clear_task_blocked_on(next, lock);
		wake_q_add(&wake_q, next);
	}

	if (owner & MUTEX_FLAG_HANDOFF)
		__mutex_handoff(lock, next);

	raw_spin_unlock_irqrestore_wake(&lock->wait_lock, flags, &wake_q);
}

void mutex_unlock(struct mutex *lock)
{
	if (__mutex_unlock_fast(lock))
		return;
	__mutex_unlock_slowpath(lock);
}

int atomic_dec_and_mutex_lock(atomic_t *cnt, struct mutex *lock)
{
	/* Not the last reference: decrement without the lock. */
	if (atomic_add_unless(cnt, -1, 1))
		return 0;
	mutex_lock(lock);
	if (!atomic_dec_and_test(cnt)) {
		/* Somebody took a reference meanwhile. */
		mutex_unlock(lock);
		return 0;
	}
	return 1;
}
