/*
 * Wait queues: a list of waiting tasks (or of entries with a wake function of their own)
 * behind a spinlock.  A waiter queues an entry, sets its sleep state, tests its condition and
 * sleeps; a waker makes the condition true and walks the queue from the front, calling each
 * entry's wake function, and stops after the given number of exclusive entries agreed to wake.
 *
 * The list is kept in three runs, front to back: priority entries in the order they were added
 * (an exclusive priority entry goes to the very front), non-exclusive entries newest first,
 * exclusive entries oldest first.  So priority waiters see every wake-up first, every
 * non-exclusive waiter is woken before any exclusive one, and exclusive waiters are served in
 * FIFO order.
 */
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <norvu/compiler.h>
#include <norvu/barrier.h>
#include <norvu/list.h>
#include <norvu/sched.h>
#include <norvu/spinlock.h>

struct wait_queue_entry;
typedef int (*wait_queue_func_t)(struct wait_queue_entry *wq_entry, unsigned int mode, int flags,
				 void *key);

/* wait_queue_entry flags */
#define WQ_ENTRY_EXCLUSIVE	0x01	/* a successful wake-up consumes exclusive budget */
#define WQ_ENTRY_WOKEN		0x02	/* woken by woken_wake_function(); wait_woken() clears */
#define WQ_ENTRY_CUSTOM		0x04	/* free for the owner of a custom wake function */
#define WQ_ENTRY_DONE		0x08	/* free for the owner of a custom wake function */
#define WQ_ENTRY_PRIORITY	0x10	/* kept in the leading run, ahead of ordinary entries */

struct wait_queue_entry {
	unsigned int flags;
	void *private_;		/* the waiting task, for the wake functions of this file */
	wait_queue_func_t func;
	struct list_head entry;	/* points to itself while the entry is on no queue */
};
typedef struct wait_queue_entry wait_queue_entry_t;

static_assert(offsetof(struct wait_queue_entry, private_) == 8 &&
	      offsetof(struct wait_queue_entry, func) == 16 &&
	      offsetof(struct wait_queue_entry, entry) == 24 &&
	      sizeof(struct wait_queue_entry) == 40);

struct wait_queue_head {
	spinlock_t lock;
	struct list_head head;
};
typedef struct wait_queue_head wait_queue_head_t;

struct lock_class_key;

/* ---------------------------------------------------------------------------------------- */
/* Initialisation */

#define __WAITQUEUE_INITIALIZER(name, tsk) {					\
	.flags = 0,								\
	.private_ = (tsk),							\
	.func = default_wake_function,						\
	.entry = LIST_HEAD_INIT((name).entry) }

#define DECLARE_WAITQUEUE(name, tsk)						\
	struct wait_queue_entry name = __WAITQUEUE_INITIALIZER(name, tsk)

#define __WAIT_QUEUE_HEAD_INITIALIZER(name) {					\
	.lock = __SPIN_LOCK_UNLOCKED(name.lock),				\
	.head = LIST_HEAD_INIT(name.head) }

#define DECLARE_WAIT_QUEUE_HEAD(name)						\
	struct wait_queue_head name = __WAIT_QUEUE_HEAD_INITIALIZER(name)
#define DECLARE_WAIT_QUEUE_HEAD_ONSTACK(name)	DECLARE_WAIT_QUEUE_HEAD(name)

/* Lock unlocked, list empty; @name and @key (lock debugging) are not used. */
void __init_waitqueue_head(struct wait_queue_head *wq_head, const char *name,
			   struct lock_class_key *key);

#define init_waitqueue_head(wq_head)	__init_waitqueue_head((wq_head), #wq_head, nullptr)

int default_wake_function(struct wait_queue_entry *wq_entry, unsigned int mode, int flags,
			  void *key);
int autoremove_wake_function(struct wait_queue_entry *wq_entry, unsigned int mode, int flags,
			     void *key);
int woken_wake_function(struct wait_queue_entry *wq_entry, unsigned int mode, int flags,
			void *key);

static inline void init_waitqueue_entry(struct wait_queue_entry *wq_entry,
					struct task_struct *p)
{
	wq_entry->flags = 0;
	wq_entry->private_ = p;
	wq_entry->func = default_wake_function;
	INIT_LIST_HEAD(&wq_entry->entry);
}

static inline void init_waitqueue_func_entry(struct wait_queue_entry *wq_entry,
					     wait_queue_func_t func)
{
	wq_entry->flags = 0;
	wq_entry->private_ = nullptr;
	wq_entry->func = func;
	INIT_LIST_HEAD(&wq_entry->entry);
}

/* @flags (0 or WQ_ENTRY_EXCLUSIVE) as given, the current task, autoremove_wake_function. */
void init_wait_entry(struct wait_queue_entry *wq_entry, int flags);

#define DEFINE_WAIT_FUNC(name, function)					\
	struct wait_queue_entry name = {					\
		.flags = 0,							\
		.private_ = current,						\
		.func = function,						\
		.entry = LIST_HEAD_INIT((name).entry),				\
	}
#define DEFINE_WAIT(name)	DEFINE_WAIT_FUNC(name, autoremove_wake_function)

#define init_wait(wait)								\
	do {									\
		(wait)->private_ = current;					\
		(wait)->func = autoremove_wake_function;			\
		INIT_LIST_HEAD(&(wait)->entry);					\
		(wait)->flags = 0;						\
	} while (0)

/* ---------------------------------------------------------------------------------------- */
/* Queue membership */

/*
 * Whether anybody waits.  Lock-free: a waker that tests it first must order its condition
 * change before the test with a full barrier (wq_has_sleeper() does), pairing with the barrier
 * of the sleeper's state store.
 */
static inline int waitqueue_active(struct wait_queue_head *wq_head)
{
	return !list_empty(&wq_head->head);
}

/* Exactly one waiter. */
static inline bool wq_has_single_sleeper(struct wait_queue_head *wq_head)
{
	return list_is_singular(&wq_head->head);
}

/* waitqueue_active() behind the full barrier that its lock-free use needs. */
static inline bool wq_has_sleeper(struct wait_queue_head *wq_head)
{
	smp_mb();
	return waitqueue_active(wq_head);
}

void add_wait_queue(struct wait_queue_head *wq_head, struct wait_queue_entry *wq_entry);
void add_wait_queue_exclusive(struct wait_queue_head *wq_head,
			      struct wait_queue_entry *wq_entry);
void add_wait_queue_priority(struct wait_queue_head *wq_head, struct wait_queue_entry *wq_entry);
/* 0, or -EBUSY (not queued, flags still set) when a priority entry is already first. */
int add_wait_queue_priority_exclusive(struct wait_queue_head *wq_head,
				      struct wait_queue_entry *wq_entry);
/* Unlinks and poisons the entry's links. */
void remove_wait_queue(struct wait_queue_head *wq_head, struct wait_queue_entry *wq_entry);

/* The unlocked forms: the caller holds wq_head->lock. */

/* Queues behind the leading run of priority entries. */
static inline void __add_wait_queue(struct wait_queue_head *wq_head,
				    struct wait_queue_entry *wq_entry)
{
	struct list_head *head = &wq_head->head;
	struct wait_queue_entry *wq;

	list_for_each_entry(wq, &wq_head->head, entry) {
		if (!(READ_ONCE(wq->flags) & WQ_ENTRY_PRIORITY))
			break;
		head = &wq->entry;
	}
	list_add(&wq_entry->entry, head);
}

static inline void __add_wait_queue_exclusive(struct wait_queue_head *wq_head,
					      struct wait_queue_entry *wq_entry)
{
	wq_entry->flags |= WQ_ENTRY_EXCLUSIVE;
	__add_wait_queue(wq_head, wq_entry);
}

static inline void __add_wait_queue_entry_tail(struct wait_queue_head *wq_head,
					       struct wait_queue_entry *wq_entry)
{
	list_add_tail(&wq_entry->entry, &wq_head->head);
}

static inline void __add_wait_queue_entry_tail_exclusive(struct wait_queue_head *wq_head,
							 struct wait_queue_entry *wq_entry)
{
	wq_entry->flags |= WQ_ENTRY_EXCLUSIVE;
	__add_wait_queue_entry_tail(wq_head, wq_entry);
}

static inline void __remove_wait_queue(struct wait_queue_head *wq_head,
				       struct wait_queue_entry *wq_entry)
{
	list_del(&wq_entry->entry);
}

/* ---------------------------------------------------------------------------------------- */
/* Waking */

/* Returns the number of exclusive entries woken (with @nr_exclusive 0: all entries woken). */
int __wake_up(struct wait_queue_head *wq_head, unsigned int mode, int nr_exclusive, void *key);
void __wake_up_on_current_cpu(struct wait_queue_head *wq_head, unsigned int mode, void *key);
/* The waker is about to sleep; a null @wq_head is accepted. */
void __wake_up_sync_key(struct wait_queue_head *wq_head, unsigned int mode, void *key);
void __wake_up_sync(struct wait_queue_head *wq_head, unsigned int mode);
/* The same with wq_head->lock already held by the caller. */
void __wake_up_locked(struct wait_queue_head *wq_head, unsigned int mode, int nr);
void __wake_up_locked_key(struct wait_queue_head *wq_head, unsigned int mode, void *key);
void __wake_up_locked_sync_key(struct wait_queue_head *wq_head, unsigned int mode, void *key);
/* Wakes the poll waiters of an object about to be freed, with the poll-free key. */
void __wake_up_pollfree(struct wait_queue_head *wq_head);

/* A poll event mask as a wake-up key. */
#define __wait_poll_key(m)		((void *)(uintptr_t)(m))

#define wake_up(x)			__wake_up(x, TASK_NORMAL, 1, nullptr)
#define wake_up_nr(x, nr)		__wake_up(x, TASK_NORMAL, nr, nullptr)
#define wake_up_all(x)			__wake_up(x, TASK_NORMAL, 0, nullptr)
#define wake_up_locked(x)		__wake_up_locked((x), TASK_NORMAL, 1)
#define wake_up_all_locked(x)		__wake_up_locked((x), TASK_NORMAL, 0)
#define wake_up_sync(x)			__wake_up_sync(x, TASK_NORMAL)

#define wake_up_interruptible(x)	__wake_up(x, TASK_INTERRUPTIBLE, 1, nullptr)
#define wake_up_interruptible_nr(x, nr)	__wake_up(x, TASK_INTERRUPTIBLE, nr, nullptr)
#define wake_up_interruptible_all(x)	__wake_up(x, TASK_INTERRUPTIBLE, 0, nullptr)
#define wake_up_interruptible_sync(x)	__wake_up_sync((x), TASK_INTERRUPTIBLE)

#define wake_up_poll(x, m)							\
	__wake_up(x, TASK_NORMAL, 1, __wait_poll_key(m))
#define wake_up_poll_on_current_cpu(x, m)					\
	__wake_up_on_current_cpu(x, TASK_NORMAL, __wait_poll_key(m))
#define wake_up_locked_poll(x, m)						\
	__wake_up_locked_key((x), TASK_NORMAL, __wait_poll_key(m))
#define wake_up_interruptible_poll(x, m)					\
	__wake_up(x, TASK_INTERRUPTIBLE, 1, __wait_poll_key(m))
#define wake_up_interruptible_sync_poll(x, m)					\
	__wake_up_sync_key((x), TASK_INTERRUPTIBLE, __wait_poll_key(m))
#define wake_up_interruptible_sync_poll_locked(x, m)				\
	__wake_up_locked_sync_key((x), TASK_INTERRUPTIBLE, __wait_poll_key(m))

/*
 * For an object about to be freed while poll waiters may still be linked: every waiter must
 * unlink itself on seeing the poll-free key.  The lock-free test is safe when the caller holds
 * the RCU read lock and the object is freed after a grace period.
 */
static inline void wake_up_pollfree(struct wait_queue_head *wq_head)
{
	if (waitqueue_active(wq_head))
		__wake_up_pollfree(wq_head);
}

/* ---------------------------------------------------------------------------------------- */
/* Sleeping */

void prepare_to_wait(struct wait_queue_head *wq_head, struct wait_queue_entry *wq_entry,
		     int state);
/* True when the entry was queued now onto an empty queue. */
bool prepare_to_wait_exclusive(struct wait_queue_head *wq_head,
			       struct wait_queue_entry *wq_entry, int state);
/*
 * Queues @wq_entry (once) and sets the task state; returns -ERESTARTSYS instead, with the
 * entry taken off the queue and the state left alone, when a signal that @state admits is
 * pending.
 */
long prepare_to_wait_event(struct wait_queue_head *wq_head, struct wait_queue_entry *wq_entry,
			   int state);
void finish_wait(struct wait_queue_head *wq_head, struct wait_queue_entry *wq_entry);

/* For entries that stay queued across sleeps (woken_wake_function): returns the time left. */
long wait_woken(struct wait_queue_entry *wq_entry, unsigned int mode, long timeout);

/*
 * One interruptible wait step for a caller holding the head lock (plain, or with interrupts
 * disabled for the _irq form): 0 after a sleep, -ERESTARTSYS, lock held, on a pending signal.
 */
int do_wait_intr(struct wait_queue_head *wq, struct wait_queue_entry *wait);
int do_wait_intr_irq(struct wait_queue_head *wq, struct wait_queue_entry *wait);

/* ---------------------------------------------------------------------------------------- */
/* The wait_event*() family */

/* A sleep state that a signal can end: the loop then returns at once. */
#define ___wait_is_interruptible(state)						\
	(!__builtin_constant_p(state) ||					\
	 ((state) & (TASK_INTERRUPTIBLE | TASK_WAKEKILL)) != 0)

/*
 * The wait loop behind wait_event*(): sleeps in @state until @condition holds; @cmd is the
 * sleep (schedule() or a timed form updating __ret).  Evaluates to @ret or what @cmd left in
 * __ret when the condition came true, or -ERESTARTSYS on a signal (the entry already off the
 * queue, so there is no finish_wait()).
 */
#define ___wait_event(wq_head, condition, state, exclusive, ret, cmd) ({	\
	__label__ __out;							\
	struct wait_queue_entry __wq_entry;					\
	long __ret = ret;	/* explicit shadow */				\
										\
	init_wait_entry(&__wq_entry, (exclusive) ? WQ_ENTRY_EXCLUSIVE : 0);	\
	for (;;) {								\
		long __int = prepare_to_wait_event(&(wq_head), &__wq_entry, state); \
										\
		if (condition)							\
			break;							\
		if (___wait_is_interruptible(state) && __int) {			\
			__ret = __int;						\
			goto __out;						\
		}								\
		cmd;								\
	}									\
	finish_wait(&(wq_head), &__wq_entry);					\
__out:	__ret;									\
})

/*
 * The condition of the timed forms: true when @condition holds (the result then at least 1)
 * or the time ran out.
 */
#define ___wait_cond_timeout(condition) ({					\
	bool __cond = (condition);						\
	if (__cond && !__ret)							\
		__ret = 1;							\
	__cond || !__ret;							\
})

#define __wait_event(wq_head, condition)					\
	(void)___wait_event(wq_head, condition, TASK_UNINTERRUPTIBLE, 0, 0, schedule())

/* Sleeps uninterruptibly until @condition holds. */
#define wait_event(wq_head, condition)						\
do {										\
	might_sleep();								\
	if (condition)								\
		break;								\
	__wait_event(wq_head, condition);					\
} while (0)

/* The same, accounted as waiting for I/O. */
#define io_wait_event(wq_head, condition)					\
do {										\
	might_sleep();								\
	if (condition)								\
		break;								\
	(void)___wait_event(wq_head, condition, TASK_UNINTERRUPTIBLE, 0, 0,	\
			    io_schedule());					\
} while (0)

/* Sleeps until @condition holds, running @cmd1 before and @cmd2 after each sleep. */
#define wait_event_cmd(wq_head, condition, cmd1, cmd2)				\
do {										\
	if (condition)								\
		break;								\
	(void)___wait_event(wq_head, condition, TASK_UNINTERRUPTIBLE, 0, 0,	\
			    cmd1; schedule(); cmd2);				\
} while (0)

#define wait_event_exclusive_cmd(wq_head, condition, cmd1, cmd2)		\
do {										\
	if (condition)								\
		break;								\
	(void)___wait_event(wq_head, condition, TASK_UNINTERRUPTIBLE, 1, 0,	\
			    cmd1; schedule(); cmd2);				\
} while (0)

/* Evaluates to 0 when the condition came true, -ERESTARTSYS on a signal. */
#define __wait_event_state(wq_head, condition, state, exclusive)		\
	___wait_event(wq_head, condition, state, exclusive, 0, schedule())

#define __wait_event_interruptible_checked(wq_head, condition, state, exclusive) ({ \
	int __r = 0;								\
	might_sleep();								\
	if (!(condition))							\
		__r = (int)__wait_event_state(wq_head, condition, state, exclusive); \
	__r;									\
})

#define wait_event_interruptible(wq_head, condition)				\
	__wait_event_interruptible_checked(wq_head, condition, TASK_INTERRUPTIBLE, 0)
#define wait_event_interruptible_exclusive(wq_head, condition)			\
	__wait_event_interruptible_checked(wq_head, condition, TASK_INTERRUPTIBLE, 1)
#define wait_event_killable(wq_head, condition)					\
	__wait_event_interruptible_checked(wq_head, condition, TASK_KILLABLE, 0)
#define wait_event_killable_exclusive(wq_head, condition)			\
	__wait_event_interruptible_checked(wq_head, condition, TASK_KILLABLE, 1)
/* Sleeps in any @state; a signal ends the wait when @state admits it. */
#define wait_event_state(wq_head, condition, state)				\
	__wait_event_interruptible_checked(wq_head, condition, state, 0)

/* Sleeps without being counted in the load and without signals. */
#define wait_event_idle(wq_head, condition)					\
do {										\
	might_sleep();								\
	if (!(condition))							\
		(void)___wait_event(wq_head, condition, TASK_IDLE, 0, 0, schedule()); \
} while (0)

#define wait_event_idle_exclusive(wq_head, condition)				\
do {										\
	might_sleep();								\
	if (!(condition))							\
		(void)___wait_event(wq_head, condition, TASK_IDLE, 1, 0, schedule()); \
} while (0)

/*
 * The timed forms: 0 when @timeout jiffies passed with the condition false, else the jiffies
 * left (at least 1); the interruptible and killable ones -ERESTARTSYS on a signal.
 */
#define __wait_event_timeout_state(wq_head, condition, state, exclusive, timeout) ({ \
	long __r = (timeout);							\
	might_sleep();								\
	if (!___wait_cond_timeout_outer(condition, __r))			\
		__r = ___wait_event(wq_head, ___wait_cond_timeout(condition),	\
				    state, exclusive, timeout,			\
				    __ret = schedule_timeout(__ret));		\
	__r;									\
})

/* The condition test before the loop: as ___wait_cond_timeout() with the result in @r. */
#define ___wait_cond_timeout_outer(condition, r) ({				\
	bool __c = (condition);							\
	if (__c && !(r))							\
		(r) = 1;							\
	__c || !(r);								\
})

#define wait_event_timeout(wq_head, condition, timeout)				\
	__wait_event_timeout_state(wq_head, condition, TASK_UNINTERRUPTIBLE, 0, timeout)
#define wait_event_interruptible_timeout(wq_head, condition, timeout)		\
	__wait_event_timeout_state(wq_head, condition, TASK_INTERRUPTIBLE, 0, timeout)
#define wait_event_killable_timeout(wq_head, condition, timeout)		\
	__wait_event_timeout_state(wq_head, condition, TASK_KILLABLE, 0, timeout)
#define wait_event_idle_timeout(wq_head, condition, timeout)			\
	__wait_event_timeout_state(wq_head, condition, TASK_IDLE, 0, timeout)
#define wait_event_idle_exclusive_timeout(wq_head, condition, timeout)		\
	__wait_event_timeout_state(wq_head, condition, TASK_IDLE, 1, timeout)

/*
 * The forms for a condition guarded by @lock, held by the caller with spin_lock_irq(): the
 * lock is dropped around each sleep and held again when the macro ends.
 */
#define __wait_event_lock_irq(wq_head, condition, lock, state, cmd)		\
	___wait_event(wq_head, condition, state, 0, 0,				\
		      spin_unlock_irq(&(lock)); cmd; schedule(); spin_lock_irq(&(lock)))

#define wait_event_lock_irq_cmd(wq_head, condition, lock, cmd)			\
do {										\
	if (condition)								\
		break;								\
	(void)__wait_event_lock_irq(wq_head, condition, lock, TASK_UNINTERRUPTIBLE, cmd); \
} while (0)

#define wait_event_lock_irq(wq_head, condition, lock)				\
	wait_event_lock_irq_cmd(wq_head, condition, lock, )

#define wait_event_interruptible_lock_irq_cmd(wq_head, condition, lock, cmd) ({	\
	int __r = 0;								\
	if (!(condition))							\
		__r = (int)__wait_event_lock_irq(wq_head, condition, lock,	\
						 TASK_INTERRUPTIBLE, cmd);	\
	__r;									\
})

#define wait_event_interruptible_lock_irq(wq_head, condition, lock)		\
	wait_event_interruptible_lock_irq_cmd(wq_head, condition, lock, )

#define __wait_event_lock_irq_timeout(wq_head, condition, lock, timeout, state)	\
	___wait_event(wq_head, ___wait_cond_timeout(condition), state, 0, timeout, \
		      spin_unlock_irq(&(lock));					\
		      __ret = schedule_timeout(__ret);				\
		      spin_lock_irq(&(lock)))

#define wait_event_lock_irq_timeout(wq_head, condition, lock, timeout) ({	\
	long __r = (timeout);							\
	if (!___wait_cond_timeout_outer(condition, __r))			\
		__r = __wait_event_lock_irq_timeout(wq_head, condition, lock,	\
						    timeout, TASK_UNINTERRUPTIBLE); \
	__r;									\
})

#define wait_event_interruptible_lock_irq_timeout(wq_head, condition, lock, timeout) ({ \
	long __r = (timeout);							\
	if (!___wait_cond_timeout_outer(condition, __r))			\
		__r = __wait_event_lock_irq_timeout(wq_head, condition, lock,	\
						    timeout, TASK_INTERRUPTIBLE); \
	__r;									\
})

/*
 * The forms for a caller that holds wq_head.lock itself (spin_lock(), or spin_lock_irq() for
 * the _irq forms): 0 when the condition came true, -ERESTARTSYS on a signal; the lock is held
 * when the macro ends.
 */
#define __wait_event_interruptible_locked(wq_head, condition, exclusive, fn) ({	\
	int __ret;								\
	DEFINE_WAIT(__wait);							\
	if (exclusive)								\
		__wait.flags |= WQ_ENTRY_EXCLUSIVE;				\
	do {									\
		__ret = fn(&(wq_head), &__wait);				\
		if (__ret)							\
			break;							\
	} while (!(condition));							\
	if (!list_empty(&__wait.entry))						\
		list_del_init(&__wait.entry);					\
	__set_current_state(TASK_RUNNING);					\
	__ret;									\
})

#define wait_event_interruptible_locked(wq_head, condition)			\
	((condition) ? 0 : __wait_event_interruptible_locked(wq_head, condition, 0, do_wait_intr))
#define wait_event_interruptible_locked_irq(wq_head, condition)			\
	((condition) ? 0 : __wait_event_interruptible_locked(wq_head, condition, 0,	\
							     do_wait_intr_irq))
#define wait_event_interruptible_exclusive_locked(wq_head, condition)		\
	((condition) ? 0 : __wait_event_interruptible_locked(wq_head, condition, 1, do_wait_intr))
#define wait_event_interruptible_exclusive_locked_irq(wq_head, condition)	\
	((condition) ? 0 : __wait_event_interruptible_locked(wq_head, condition, 1,	\
							     do_wait_intr_irq))
