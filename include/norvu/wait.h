/*
 * Wait queues: a list of waiting tasks (or of entries with a wake function of their own)
 * behind a spinlock.  A waiter queues an entry, sets its sleep state, tests its condition and
 * sleeps; __wake_up() calls the wake functions from the head of the list, stopping after the
 * given number of exclusive entries agreed to wake.
 */
#pragma once

#include <norvu/compiler.h>
#include <norvu/list.h>
#include <norvu/sched.h>
#include <norvu/spinlock.h>

struct wait_queue_entry;
typedef int (*wait_queue_func_t)(struct wait_queue_entry *wq_entry, unsigned int mode, int flags,
				 void *key);

/* wait_queue_entry flags */
#define WQ_FLAG_EXCLUSIVE	0x01
#define WQ_FLAG_WOKEN		0x02
#define WQ_FLAG_CUSTOM		0x04

struct wait_queue_entry {
	unsigned int flags;
	void *private_;		/* the waiting task, for the default wake functions */
	wait_queue_func_t func;
	struct list_head entry;
};
typedef struct wait_queue_entry wait_queue_entry_t;

struct wait_queue_head {
	spinlock_t lock;
	struct list_head head;
};
typedef struct wait_queue_head wait_queue_head_t;

struct lock_class_key;

int default_wake_function(struct wait_queue_entry *wq_entry, unsigned int mode, int flags,
			  void *key);
int autoremove_wake_function(struct wait_queue_entry *wq_entry, unsigned int mode, int flags,
			     void *key);

#define __WAIT_QUEUE_HEAD_INITIALIZER(name) {					\
	.lock = __SPIN_LOCK_UNLOCKED(name.lock),				\
	.head = LIST_HEAD_INIT(name.head) }

#define DECLARE_WAIT_QUEUE_HEAD(name)						\
	struct wait_queue_head name = __WAIT_QUEUE_HEAD_INITIALIZER(name)

void __init_waitqueue_head(struct wait_queue_head *wq_head, const char *name,
			   struct lock_class_key *key);

#define init_waitqueue_head(wq_head)	__init_waitqueue_head((wq_head), #wq_head, nullptr)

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

void init_wait_entry(struct wait_queue_entry *wq_entry, int flags);

#define DEFINE_WAIT_FUNC(name, function)					\
	struct wait_queue_entry name = {					\
		.flags = 0,							\
		.private_ = current,						\
		.func = function,						\
		.entry = LIST_HEAD_INIT((name).entry),				\
	}
#define DEFINE_WAIT(name)	DEFINE_WAIT_FUNC(name, autoremove_wake_function)

/* Whether anybody waits: the caller orders its condition change before this (smp_mb()). */
static inline int waitqueue_active(struct wait_queue_head *wq_head)
{
	return !list_empty(&wq_head->head);
}

void add_wait_queue(struct wait_queue_head *wq_head, struct wait_queue_entry *wq_entry);
void add_wait_queue_exclusive(struct wait_queue_head *wq_head,
			      struct wait_queue_entry *wq_entry);
void remove_wait_queue(struct wait_queue_head *wq_head, struct wait_queue_entry *wq_entry);

static inline void __add_wait_queue(struct wait_queue_head *wq_head,
				    struct wait_queue_entry *wq_entry)
{
	list_add(&wq_entry->entry, &wq_head->head);
}

static inline void __add_wait_queue_entry_tail(struct wait_queue_head *wq_head,
					       struct wait_queue_entry *wq_entry)
{
	list_add_tail(&wq_entry->entry, &wq_head->head);
}

static inline void __remove_wait_queue(struct wait_queue_head *wq_head,
				       struct wait_queue_entry *wq_entry)
{
	list_del(&wq_entry->entry);
}

/* Returns the number of exclusive entries left unwoken of @nr_exclusive (0: all used). */
int __wake_up(struct wait_queue_head *wq_head, unsigned int mode, int nr_exclusive, void *key);
/* The same with wq_head->lock already held by the caller. */
void __wake_up_locked_key(struct wait_queue_head *wq_head, unsigned int mode, void *key);
void __wake_up_locked(struct wait_queue_head *wq_head, unsigned int mode, int nr);

#define wake_up(x)			__wake_up(x, TASK_NORMAL, 1, nullptr)
#define wake_up_nr(x, nr)		__wake_up(x, TASK_NORMAL, nr, nullptr)
#define wake_up_all(x)			__wake_up(x, TASK_NORMAL, 0, nullptr)
#define wake_up_locked(x)		__wake_up_locked((x), TASK_NORMAL, 1)
#define wake_up_all_locked(x)		__wake_up_locked((x), TASK_NORMAL, 0)
#define wake_up_interruptible(x)	__wake_up(x, TASK_INTERRUPTIBLE, 1, nullptr)
#define wake_up_interruptible_all(x)	__wake_up(x, TASK_INTERRUPTIBLE, 0, nullptr)

/*
 * Queues @wq_entry (once) and sets the task state; returns -ERESTARTSYS instead, with the
 * entry taken off the queue, when a signal that @state admits is pending.
 */
long prepare_to_wait_event(struct wait_queue_head *wq_head, struct wait_queue_entry *wq_entry,
			   int state);
void prepare_to_wait(struct wait_queue_head *wq_head, struct wait_queue_entry *wq_entry,
		     int state);
void prepare_to_wait_exclusive(struct wait_queue_head *wq_head,
			       struct wait_queue_entry *wq_entry, int state);
void finish_wait(struct wait_queue_head *wq_head, struct wait_queue_entry *wq_entry);

#define ___wait_is_interruptible(state)						\
	((state) == TASK_INTERRUPTIBLE || (state) == TASK_KILLABLE)

/*
 * The wait loop behind wait_event*(): sleeps in @state until @condition holds; @cmd is the
 * sleep (schedule() or a timed form updating __ret).  Evaluates to 0 when the condition came
 * true, -ERESTARTSYS on a signal, or what @cmd left in __ret.
 */
#define ___wait_event(wq_head, condition, state, exclusive, ret, cmd) ({	\
	__label__ __out;							\
	struct wait_queue_entry __wq_entry;					\
	long __ret = ret;							\
										\
	init_wait_entry(&__wq_entry, exclusive ? WQ_FLAG_EXCLUSIVE : 0);	\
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

#define wait_event(wq_head, condition)						\
do {										\
	might_sleep();								\
	if (condition)								\
		break;								\
	(void)___wait_event(wq_head, condition, TASK_UNINTERRUPTIBLE, 0, 0, schedule()); \
} while (0)

#define wait_event_interruptible(wq_head, condition) ({			\
	int __r = 0;								\
	might_sleep();								\
	if (!(condition))							\
		__r = ___wait_event(wq_head, condition, TASK_INTERRUPTIBLE, 0, 0, \
				    schedule());				\
	__r;									\
})

#define wait_event_killable(wq_head, condition) ({				\
	int __r = 0;								\
	might_sleep();								\
	if (!(condition))							\
		__r = ___wait_event(wq_head, condition, TASK_KILLABLE, 0, 0,	\
				    schedule());				\
	__r;									\
})

/* Evaluates to 0 when @timeout jiffies passed with the condition false, else at least 1. */
#define wait_event_timeout(wq_head, condition, timeout) ({			\
	long __r = timeout;							\
	might_sleep();								\
	if (!(condition)) {							\
		__r = ___wait_event(wq_head,					\
			((condition) ? ({ if (!__ret) __ret = 1; 1; }) : !__ret),	\
			TASK_UNINTERRUPTIBLE, 0, timeout,			\
			__ret = schedule_timeout(__ret));			\
	}									\
	__r;									\
})
