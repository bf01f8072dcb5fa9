/*
 * Read-write semaphores.
 *
 * Readers add a bias to the count and own the lock when no writer, waiter or hand-off bit was
 * set; writers compare-exchange the writer bit into a zero count.  Contended writers spin on a
 * running writer owner (or for at most 25 µs on reader owners), then queue.  Waiters queue
 * FIFO on wait_list: wake-ups grant a reader at the head and every queued reader behind it (up
 * to 256, skipping writers) by raising the count for them before they run, while a writer at
 * the head is only woken and takes the lock itself.  A waiter that waited past its timeout
 * (4 jiffies), or a real-time writer, sets the hand-off bit: from then on the lock is kept for
 * the first waiter.
 */
#include <norvu/rwsem.h>
#include <norvu/bug.h>
#include <norvu/errno.h>
#include <norvu/jiffies.h>
#include <norvu/kernel.h>
#include <norvu/list.h>
#include <norvu/preempt.h>
#include <norvu/sched.h>
#include <norvu/spinlock.h>
#include <norvu/wake_q.h>
#include <arch/paravirt.h>
#include <arch/processor.h>

#if __has_include(<norvu/sched/clock.h>)
#include <norvu/sched/clock.h>
#define rwsem_clock()	sched_clock()
#else
#define rwsem_clock()	jiffies_to_nsecs(jiffies)
#endif

#include "lock_events.h"

#define RWSEM_WAIT_TIMEOUT	4		/* jiffies: 4 ms at HZ 1000 */
#define MAX_READERS_WAKEUP	0x100

enum rwsem_waiter_type {
	RWSEM_WAITING_FOR_WRITE,
	RWSEM_WAITING_FOR_READ,
};

struct rwsem_waiter {
	struct list_head list;
	struct task_struct *task;	/* readers: cleared by the waker when granted */
	enum rwsem_waiter_type type;
	unsigned long timeout;
	bool handoff_set;
};

enum rwsem_wake_type {
	RWSEM_WAKE_ANY,		/* wake the first waiter, writer or readers */
	RWSEM_WAKE_READERS,	/* wake readers only */
	RWSEM_WAKE_READ_OWNED,	/* the waker holds a read lock: grant without a trial */
};

enum owner_state {
	OWNER_NULL = 1 << 0,
	OWNER_WRITER = 1 << 1,
	OWNER_READER = 1 << 2,
	OWNER_NONSPINNABLE = 1 << 3,
};
#define OWNER_SPINNABLE		(OWNER_NULL | OWNER_WRITER | OWNER_READER)

void __init_rwsem(struct rw_semaphore *sem, const char *name, struct lock_class_key *key)
{
	atomic_long_set(&sem->count, 0);
	atomic_long_set(&sem->owner, 0);
	osq_lock_init(&sem->osq);
	raw_spin_lock_init(&sem->wait_lock);
	INIT_LIST_HEAD(&sem->wait_list);
}

/*
 * The owner word.
 */
static inline void rwsem_set_owner(struct rw_semaphore *sem)
{
	atomic_long_set(&sem->owner, (long)current);
}

static inline void rwsem_clear_owner(struct rw_semaphore *sem)
{
	atomic_long_set(&sem->owner, 0);
}

static inline bool rwsem_test_oflags(struct rw_semaphore *sem, long flags)
{
	return atomic_long_read(&sem->owner) & flags;
}

/* Reader owned by @owner, keeping the not-spinnable bit. */
static inline void __rwsem_set_reader_owned(struct rw_semaphore *sem, struct task_struct *owner)
{
	long val = (long)owner | RWSEM_READER_OWNED |
		   (atomic_long_read(&sem->owner) & RWSEM_NONSPINNABLE);

	atomic_long_set(&sem->owner, val);
}

static inline void rwsem_set_reader_owned(struct rw_semaphore *sem)
{
	__rwsem_set_reader_owned(sem, current);
}

bool is_rwsem_reader_owned(struct rw_semaphore *sem)
{
	long count = atomic_long_read(&sem->count);

	if (count & RWSEM_WRITER_MASK)
		return false;
	return rwsem_test_oflags(sem, RWSEM_READER_OWNED);
}

/* The last reader gives up its owner hint when it releases. */
static inline void rwsem_clear_reader_owned(struct rw_semaphore *sem)
{
	long val = atomic_long_read(&sem->owner);

	while (((unsigned long)val & ~RWSEM_OWNER_FLAGS_MASK) == (unsigned long)current) {
		if (atomic_long_try_cmpxchg(&sem->owner, &val, val & RWSEM_OWNER_FLAGS_MASK))
			return;
	}
}

/* Marks a reader-owned lock not spinnable (once). */
static inline void rwsem_set_nonspinnable(struct rw_semaphore *sem)
{
	long owner = atomic_long_read(&sem->owner);

	do {
		if (!(owner & RWSEM_READER_OWNED))
			break;
		if (owner & RWSEM_NONSPINNABLE)
			break;
	} while (!atomic_long_try_cmpxchg(&sem->owner, &owner, owner | RWSEM_NONSPINNABLE));
}

static inline struct task_struct *rwsem_owner_flags(struct rw_semaphore *sem, unsigned long *pflags)
{
	unsigned long owner = (unsigned long)atomic_long_read(&sem->owner);

	*pflags = owner & RWSEM_OWNER_FLAGS_MASK;
	return (struct task_struct *)(owner & ~RWSEM_OWNER_FLAGS_MASK);
}

struct task_struct *rwsem_owner(struct rw_semaphore *sem)
{
	return (struct task_struct *)((unsigned long)atomic_long_read(&sem->owner) &
				      ~RWSEM_OWNER_FLAGS_MASK);
}

/* The first waiter's hand-off mark: set by others under wait_lock, read by it without. */
static inline bool handoff_set(struct rwsem_waiter *waiter)
{
	return __atomic_load_n(&waiter->handoff_set, __ATOMIC_RELAXED);
}

static inline void set_handoff(struct rwsem_waiter *waiter)
{
	__atomic_store_n(&waiter->handoff_set, true, __ATOMIC_RELAXED);
}

/*
 * Fast paths.
 */
static inline bool rwsem_read_trylock(struct rw_semaphore *sem, long *cntp)
{
	*cntp = atomic_long_add_return_acquire(RWSEM_READER_BIAS, &sem->count);

	if (WARN_ON_ONCE(*cntp < 0))
		rwsem_set_nonspinnable(sem);

	if (!(*cntp & RWSEM_READ_FAILED_MASK)) {
		rwsem_set_reader_owned(sem);
		return true;
	}
	return false;
}

static inline bool rwsem_write_trylock(struct rw_semaphore *sem)
{
	long tmp = 0;

	if (atomic_long_try_cmpxchg_acquire(&sem->count, &tmp, RWSEM_WRITER_LOCKED)) {
		rwsem_set_owner(sem);
		return true;
	}
	return false;
}

/*
 * Waking.
 */
#define rwsem_first_waiter(sem)	list_first_entry(&sem->wait_list, struct rwsem_waiter, list)

static inline void rwsem_add_waiter(struct rw_semaphore *sem, struct rwsem_waiter *waiter)
{
	list_add_tail(&waiter->list, &sem->wait_list);
}

/* Unlinks @waiter; true when others are left.  The last one clears waiters and hand-off. */
static inline bool rwsem_del_waiter(struct rw_semaphore *sem, struct rwsem_waiter *waiter)
{
	list_del(&waiter->list);
	if (likely(!list_empty(&sem->wait_list)))
		return true;
	atomic_long_andnot(RWSEM_FLAG_HANDOFF | RWSEM_FLAG_WAITERS, &sem->count);
	return false;
}

/*
 * Chooses the waiters to wake (wait_lock held, list not empty).  A writer at the head is only
 * woken; readers at the head are granted the lock (their biases added to the count) before
 * any of them can run.
 */
static void rwsem_mark_wake(struct rw_semaphore *sem, enum rwsem_wake_type wake_type,
			    struct wake_q_head *wake_q)
{
	struct rwsem_waiter *waiter, *tmp;
	long oldcount, woken = 0, adjustment = 0;
	LIST_HEAD(wlist);

	waiter = rwsem_first_waiter(sem);

	if (waiter->type == RWSEM_WAITING_FOR_WRITE) {
		if (wake_type == RWSEM_WAKE_ANY)
			wake_q_add(wake_q, waiter->task);
		return;
	}

	/* No readers while the count has overflowed. */
	if (unlikely(atomic_long_read(&sem->count) < 0))
		return;

	if (wake_type != RWSEM_WAKE_READ_OWNED) {
		struct task_struct *owner;

		/* Grant the first reader by trial, so that a writer cannot slip in. */
		adjustment = RWSEM_READER_BIAS;
		oldcount = atomic_long_fetch_add(adjustment, &sem->count);
		if (unlikely(oldcount & RWSEM_WRITER_MASK)) {
			/* A writer stole the lock: ask for a hand-off if the reader waited enough. */
			if (time_after(jiffies, waiter->timeout)) {
				if (!(oldcount & RWSEM_FLAG_HANDOFF)) {
					adjustment -= RWSEM_FLAG_HANDOFF;
				}
				set_handoff(waiter);
			}
			atomic_long_add(-adjustment, &sem->count);
			return;
		}
		owner = waiter->task;
		__rwsem_set_reader_owned(sem, owner);
	}

	/* Every queued reader, up to MAX_READERS_WAKEUP, skipping writers. */
	list_for_each_entry_safe(waiter, tmp, &sem->wait_list, list) {
		if (waiter->type == RWSEM_WAITING_FOR_WRITE)
			continue;
		woken++;
		list_move_tail(&waiter->list, &wlist);
		if (unlikely(woken >= MAX_READERS_WAKEUP))
			break;
	}

	adjustment = woken * RWSEM_READER_BIAS - adjustment;

	oldcount = atomic_long_read(&sem->count);
	if (list_empty(&sem->wait_list)) {
		/* Nobody left: waiters and hand-off go. */
		adjustment -= RWSEM_FLAG_WAITERS;
		if (oldcount & RWSEM_FLAG_HANDOFF)
			adjustment -= RWSEM_FLAG_HANDOFF;
	} else if (woken) {
		/* The readers were granted: a pending hand-off is served. */
		if (oldcount & RWSEM_FLAG_HANDOFF)
			adjustment -= RWSEM_FLAG_HANDOFF;
	}

	if (adjustment)
		atomic_long_add(adjustment, &sem->count);

	/* Second pass: grant and queue the wake-ups. */
	list_for_each_entry_safe(waiter, tmp, &wlist, list) {
		struct task_struct *tsk = waiter->task;

		get_task_struct(tsk);
		/* The reader may return (and its waiter vanish) as soon as task reads NULL. */
		__atomic_store_n(&waiter->task, (struct task_struct *)nullptr, __ATOMIC_RELEASE);
		wake_q_add_safe(wake_q, tsk);
	}
}

/* Removes a waiter that gives up and wakes the next if it was first; drops wait_lock. */
static inline void rwsem_del_wake_waiter(struct rw_semaphore *sem, struct rwsem_waiter *waiter,
					 struct wake_q_head *wake_q)
{
	bool first = rwsem_first_waiter(sem) == waiter;

	if (rwsem_del_waiter(sem, waiter) && first)
		rwsem_mark_wake(sem, RWSEM_WAKE_ANY, wake_q);
	raw_spin_unlock_irq_wake(&sem->wait_lock, wake_q);
}

/*
 * A writer waiter's attempt (wait_lock held).  True when it took the lock; may set hand-off.
 */
static inline bool rwsem_try_write_lock(struct rw_semaphore *sem, struct rwsem_waiter *waiter)
{
	struct rwsem_waiter *first = rwsem_first_waiter(sem);
	long count, new_count;

	count = atomic_long_read(&sem->count);
	do {
		bool has_handoff = !!(count & RWSEM_FLAG_HANDOFF);

		if (has_handoff) {
			/* Set by the first waiter for itself: only it may take the lock. */
			if (handoff_set(first) && (waiter != first))
				return false;
		}

		new_count = count;

		if (count & RWSEM_LOCK_MASK) {
			if (has_handoff || (!rt_or_dl_task(waiter->task) &&
					    !time_after(jiffies, waiter->timeout)))
				return false;
			new_count |= RWSEM_FLAG_HANDOFF;
		} else {
			new_count |= RWSEM_WRITER_LOCKED;
			new_count &= ~RWSEM_FLAG_HANDOFF;
			if (list_is_singular(&sem->wait_list))
				new_count &= ~RWSEM_FLAG_WAITERS;
		}
	} while (!atomic_long_try_cmpxchg_acquire(&sem->count, &count, new_count));

	if (new_count & RWSEM_FLAG_HANDOFF) {
		set_handoff(first);
		return false;
	}

	list_del(&waiter->list);
	rwsem_set_owner(sem);
	return true;
}

/*
 * Optimistic spinning of writers.
 */
static inline bool rwsem_try_write_lock_unqueued(struct rw_semaphore *sem)
{
	long count = atomic_long_read(&sem->count);

	while (!(count & (RWSEM_LOCK_MASK | RWSEM_FLAG_HANDOFF))) {
		if (atomic_long_try_cmpxchg_acquire(&sem->count, &count,
						    count | RWSEM_WRITER_LOCKED)) {
			rwsem_set_owner(sem);
			return true;
		}
	}
	return false;
}

static inline bool owner_on_cpu(struct task_struct *owner)
{
	return task_curr(owner) && !vcpu_is_preempted(task_cpu(owner));
}

static inline bool rwsem_can_spin_on_owner(struct rw_semaphore *sem)
{
	struct task_struct *owner;
	unsigned long flags;
	bool ret = true;

	if (need_resched())
		return false;

	preempt_disable();
	owner = rwsem_owner_flags(sem, &flags);
	/* A reader owner is not trusted: it may be gone already. */
	if ((flags & RWSEM_NONSPINNABLE) ||
	    (owner && !(flags & RWSEM_READER_OWNED) && !owner_on_cpu(owner)))
		ret = false;
	preempt_enable();
	return ret;
}

static inline enum owner_state rwsem_owner_state(struct task_struct *owner, unsigned long flags)
{
	if (flags & RWSEM_NONSPINNABLE)
		return OWNER_NONSPINNABLE;
	if (flags & RWSEM_READER_OWNED)
		return OWNER_READER;
	return owner ? OWNER_WRITER : OWNER_NULL;
}

static noinline enum owner_state rwsem_spin_on_owner(struct rw_semaphore *sem)
{
	struct task_struct *new_owner, *owner;
	unsigned long flags, new_flags;
	enum owner_state state;

	owner = rwsem_owner_flags(sem, &flags);
	state = rwsem_owner_state(owner, flags);
	if (state != OWNER_WRITER)
		return state;

	for (;;) {
		new_owner = rwsem_owner_flags(sem, &new_flags);
		if ((new_owner != owner) || (new_flags != flags)) {
			state = rwsem_owner_state(new_owner, new_flags);
			break;
		}
		if (need_resched() || !owner_on_cpu(owner)) {
			state = OWNER_NONSPINNABLE;
			break;
		}
		cpu_relax();
	}
	return state;
}

/* How long writers may spin on reader owners: 10 µs + 0.5 µs per reader, at most 25 µs. */
static inline u64 rwsem_rspin_threshold(struct rw_semaphore *sem)
{
	long count = atomic_long_read(&sem->count);
	int readers = count >> RWSEM_READER_SHIFT;
	u64 delta;

	if (readers > 30)
		readers = 30;
	delta = (20 + readers) * NSEC_PER_USEC / 2;

	return rwsem_clock() + delta;
}

static bool rwsem_optimistic_spin(struct rw_semaphore *sem)
{
	bool taken = false;
	int prev_owner_state = OWNER_NULL;
	int loop = 0;
	u64 rspin_threshold = 0;

	/* The spinner queue comes first. */
	if (!osq_lock(&sem->osq))
		goto done;

	for (;;) {
		enum owner_state owner_state;

		owner_state = rwsem_spin_on_owner(sem);
		if (!(owner_state & OWNER_SPINNABLE))
			break;

		taken = rwsem_try_write_lock_unqueued(sem);
		if (taken)
			break;

		/* Reader owners: spin for a bounded time only. */
		if (owner_state == OWNER_READER) {
			if (prev_owner_state != OWNER_READER) {
				if (rwsem_test_oflags(sem, RWSEM_NONSPINNABLE))
					break;
				rspin_threshold = rwsem_rspin_threshold(sem);
				loop = 0;
			} else if (!(++loop & 0xf) && (rwsem_clock() > rspin_threshold)) {
				rwsem_set_nonspinnable(sem);
				break;
			}
		}

		if (owner_state != OWNER_WRITER) {
			if (need_resched())
				break;
			/* A real-time task may not spin on an owner it cannot see running. */
			if (rt_or_dl_task(current) && (prev_owner_state != OWNER_WRITER))
				break;
		}
		prev_owner_state = owner_state;

		cpu_relax();
	}
	osq_unlock(&sem->osq);
done:
	return taken;
}

/* Wakes queued waiters after this task joined the queue with @count, if they can go now. */
static inline void rwsem_cond_wake_waiter(struct rw_semaphore *sem, long count,
					  struct wake_q_head *wake_q)
{
	enum rwsem_wake_type wake_type;

	if (count & RWSEM_WRITER_MASK)
		return;

	if (count & RWSEM_READER_MASK) {
		wake_type = RWSEM_WAKE_READERS;
	} else {
		wake_type = RWSEM_WAKE_ANY;
		atomic_long_andnot(RWSEM_NONSPINNABLE, &sem->owner);
	}
	rwsem_mark_wake(sem, wake_type, wake_q);
}

static inline void rwsem_set_blocker(struct rw_semaphore *sem, unsigned long type)
{
	unsigned long addr = (unsigned long)sem;

	if (!(addr & BLOCKER_TYPE_MASK))
		task_field_write(current, blocker, addr | type);
}

static inline void rwsem_clear_blocker(void)
{
	task_field_write(current, blocker, 0UL);
}

/*
 * The reader slow path: @count is what the fast path's increment returned (this reader's
 * bias included).
 */
static int rwsem_down_read_slowpath(struct rw_semaphore *sem, long count, unsigned int state)
{
	long adjustment = -(long)RWSEM_READER_BIAS;
	long rcnt = (count >> RWSEM_READER_SHIFT);
	struct rwsem_waiter waiter;
	DEFINE_WAKE_Q(wake_q);

	/*
	 * Stealing the lock: not while readers own it and somebody waits (a stream of readers
	 * must not starve a queued writer).
	 */
	if ((atomic_long_read(&sem->owner) & RWSEM_READER_OWNED) && (rcnt > 1) &&
	    !(count & RWSEM_WRITER_LOCKED))
		goto queue;

	if (!(count & (RWSEM_WRITER_LOCKED | RWSEM_FLAG_HANDOFF))) {
		rwsem_set_reader_owned(sem);
		/* The first reader in brings the queued readers along. */
		if ((rcnt == 1) && (count & RWSEM_FLAG_WAITERS)) {
			raw_spin_lock_irq(&sem->wait_lock);
			if (!list_empty(&sem->wait_list))
				rwsem_mark_wake(sem, RWSEM_WAKE_READ_OWNED, &wake_q);
			raw_spin_unlock_irq_wake(&sem->wait_lock, &wake_q);
		}
		return 0;
	}

queue:
	waiter.task = current;
	waiter.type = RWSEM_WAITING_FOR_READ;
	waiter.timeout = jiffies + RWSEM_WAIT_TIMEOUT;
	waiter.handoff_set = false;

	raw_spin_lock_irq(&sem->wait_lock);
	if (list_empty(&sem->wait_list)) {
		/*
		 * Nobody queued: unless a writer holds the lock, our bias is in place and the
		 * lock is ours.
		 */
		/* Acquire: the writer we saw leave is ordered before our read side. */
		if (!(atomic_long_read_acquire(&sem->count) & RWSEM_WRITER_MASK)) {
			raw_spin_unlock_irq(&sem->wait_lock);
			rwsem_set_reader_owned(sem);
			return 0;
		}
		adjustment += RWSEM_FLAG_WAITERS;
	}
	rwsem_add_waiter(sem, &waiter);

	/* We do not hold the lock while we wait. */
	count = atomic_long_add_return(adjustment, &sem->count);

	rwsem_cond_wake_waiter(sem, count, &wake_q);
	raw_spin_unlock_irq(&sem->wait_lock);

	if (!wake_q_empty(&wake_q))
		wake_up_q(&wake_q);

	trace_contention_begin(sem, LCB_F_READ);
	set_current_state(state);

	if (state == TASK_UNINTERRUPTIBLE)
		rwsem_set_blocker(sem, BLOCKER_TYPE_RWSEM_READER);

	for (;;) {
		if (!__atomic_load_n(&waiter.task, __ATOMIC_ACQUIRE)) {
			/* Granted. */
			break;
		}
		if (signal_pending_state(state, current)) {
			raw_spin_lock_irq(&sem->wait_lock);
			if (waiter.task)
				goto out_nolock;
			raw_spin_unlock_irq(&sem->wait_lock);
			/* Granted meanwhile. */
			break;
		}
		schedule_preempt_disabled();
		set_current_state(state);
	}

	if (state == TASK_UNINTERRUPTIBLE)
		rwsem_clear_blocker();

	__set_current_state(TASK_RUNNING);
	trace_contention_end(sem, 0);
	return 0;

out_nolock:
	rwsem_del_wake_waiter(sem, &waiter, &wake_q);
	__set_current_state(TASK_RUNNING);
	if (state == TASK_UNINTERRUPTIBLE)
		rwsem_clear_blocker();
	trace_contention_end(sem, -EINTR);
	return -EINTR;
}

/* The writer slow path. */
static int rwsem_down_write_slowpath(struct rw_semaphore *sem, unsigned int state)
{
	struct rwsem_waiter waiter;
	DEFINE_WAKE_Q(wake_q);

	/* Spin first, while that can help. */
	if (rwsem_can_spin_on_owner(sem) && rwsem_optimistic_spin(sem))
		return 0;

	waiter.task = current;
	waiter.type = RWSEM_WAITING_FOR_WRITE;
	waiter.timeout = jiffies + RWSEM_WAIT_TIMEOUT;
	waiter.handoff_set = false;

	raw_spin_lock_irq(&sem->wait_lock);
	rwsem_add_waiter(sem, &waiter);

	if (rwsem_first_waiter(sem) != &waiter) {
		rwsem_cond_wake_waiter(sem, atomic_long_read(&sem->count), &wake_q);
		if (!wake_q_empty(&wake_q)) {
			/* Wake the readers before we sleep, without holding wait_lock. */
			raw_spin_unlock_irq(&sem->wait_lock);
			wake_up_q(&wake_q);
			raw_spin_lock_irq(&sem->wait_lock);
		}
	} else {
		atomic_long_or(RWSEM_FLAG_WAITERS, &sem->count);
	}

	set_current_state(state);
	trace_contention_begin(sem, LCB_F_WRITE);

	if (state == TASK_UNINTERRUPTIBLE)
		rwsem_set_blocker(sem, BLOCKER_TYPE_RWSEM_WRITER);

	for (;;) {
		if (rwsem_try_write_lock(sem, &waiter))
			break;

		raw_spin_unlock_irq(&sem->wait_lock);

		if (signal_pending_state(state, current))
			goto out_nolock;

		/*
		 * The hand-off was set for us: the lock comes to us next, so spin on the owner
		 * while it runs and retry at once when it lets go.
		 */
		if (handoff_set(&waiter)) {
			enum owner_state owner_state;

			owner_state = rwsem_spin_on_owner(sem);
			if (owner_state == OWNER_NULL)
				goto trylock_again;
		}

		schedule_preempt_disabled();
		set_current_state(state);
trylock_again:
		raw_spin_lock_irq(&sem->wait_lock);
	}

	if (state == TASK_UNINTERRUPTIBLE)
		rwsem_clear_blocker();
	__set_current_state(TASK_RUNNING);
	raw_spin_unlock_irq(&sem->wait_lock);
	trace_contention_end(sem, 0);
	return 0;

out_nolock:
	__set_current_state(TASK_RUNNING);
	raw_spin_lock_irq(&sem->wait_lock);
	rwsem_del_wake_waiter(sem, &waiter, &wake_q);
	if (state == TASK_UNINTERRUPTIBLE)
		rwsem_clear_blocker();
	trace_contention_end(sem, -EINTR);
	return -EINTR;
}

/* Wakes waiters after a release that left the lock free with waiters queued. */
static void rwsem_wake(struct rw_semaphore *sem)
{
	unsigned long flags;
	DEFINE_WAKE_Q(wake_q);

	raw_spin_lock_irqsave(&sem->wait_lock, flags);
	if (!list_empty(&sem->wait_list))
		rwsem_mark_wake(sem, RWSEM_WAKE_ANY, &wake_q);
	raw_spin_unlock_irqrestore_wake(&sem->wait_lock, flags, &wake_q);
}

/*
 * The entry points.  Each runs with preemption disabled from its first atomic operation to
 * its end.
 */
static __always_inline int __down_read_common(struct rw_semaphore *sem, unsigned int state)
{
	int ret = 0;
	long count;

	preempt_disable();
	if (!rwsem_read_trylock(sem, &count))
		ret = rwsem_down_read_slowpath(sem, count, state);
	preempt_enable();
	return ret;
}

void down_read(struct rw_semaphore *sem)
{
	might_sleep();
	__down_read_common(sem, TASK_UNINTERRUPTIBLE);
}

int down_read_interruptible(struct rw_semaphore *sem)
{
	might_sleep();
	return __down_read_common(sem, TASK_INTERRUPTIBLE);
}

int down_read_killable(struct rw_semaphore *sem)
{
	might_sleep();
	return __down_read_common(sem, TASK_KILLABLE);
}

int down_read_trylock(struct rw_semaphore *sem)
{
	int ret = 0;
	long tmp;

	preempt_disable();
	tmp = atomic_long_read(&sem->count);
	while (!(tmp & RWSEM_READ_FAILED_MASK)) {
		if (atomic_long_try_cmpxchg_acquire(&sem->count, &tmp, tmp + RWSEM_READER_BIAS)) {
			rwsem_set_reader_owned(sem);
			ret = 1;
			break;
		}
	}
	preempt_enable();
	return ret;
}

static __always_inline int __down_write_common(struct rw_semaphore *sem, unsigned int state)
{
	int ret = 0;

	preempt_disable();
	if (unlikely(!rwsem_write_trylock(sem)))
		ret = rwsem_down_write_slowpath(sem, state);
	preempt_enable();
	return ret;
}

void down_write(struct rw_semaphore *sem)
{
	might_sleep();
	__down_write_common(sem, TASK_UNINTERRUPTIBLE);
}

int down_write_killable(struct rw_semaphore *sem)
{
	might_sleep();
	return __down_write_common(sem, TASK_KILLABLE);
}

int down_write_trylock(struct rw_semaphore *sem)
{
	int ret;

	preempt_disable();
	ret = rwsem_write_trylock(sem);
	preempt_enable();
	return ret;
}

void up_read(struct rw_semaphore *sem)
{
	long tmp;

	preempt_disable();
	rwsem_clear_reader_owned(sem);
	tmp = atomic_long_add_return_release(-(long)RWSEM_READER_BIAS, &sem->count);
	if (unlikely((tmp & (RWSEM_LOCK_MASK | RWSEM_FLAG_WAITERS)) == RWSEM_FLAG_WAITERS)) {
		atomic_long_andnot(RWSEM_NONSPINNABLE, &sem->owner);
		rwsem_wake(sem);
	}
	preempt_enable();
}

void up_write(struct rw_semaphore *sem)
{
	long tmp;

	WARN_ON_ONCE(rwsem_owner(sem) != current);
	preempt_disable();
	rwsem_clear_owner(sem);
	tmp = atomic_long_fetch_add_release(-(long)RWSEM_WRITER_LOCKED, &sem->count);
	if (unlikely(tmp & RWSEM_FLAG_WAITERS))
		rwsem_wake(sem);
	preempt_enable();
}

void downgrade_write(struct rw_semaphore *sem)
{
	DEFINE_WAKE_Q(wake_q);
	long tmp;

	WARN_ON_ONCE(rwsem_owner(sem) != current);
	preempt_disable();
	tmp = atomic_long_fetch_add_release(-(long)RWSEM_WRITER_LOCKED + RWSEM_READER_BIAS,
					    &sem->count);
	rwsem_set_reader_owned(sem);
	if (tmp & RWSEM_FLAG_WAITERS) {
		unsigned long flags;

		raw_spin_lock_irqsave(&sem->wait_lock, flags);
		if (!list_empty(&sem->wait_list))
			rwsem_mark_wake(sem, RWSEM_WAKE_READ_OWNED, &wake_q);
		raw_spin_unlock_irqrestore_wake(&sem->wait_lock, flags, &wake_q);
	}
	preempt_enable();
}
