/*
 * Work queues: functions run later in process context.
 *
 * A work item (work_struct) is queued on a work queue and its function runs once on a worker;
 * queueing an item that is already pending does nothing and returns false.  A delayed work item
 * waits on its timer first.  Queueing never runs the function in the caller (callers hold
 * locks): the item goes on a list, and a worker takes it from there.
 *
 * The worker: the host build's worker thread runs queued items (and delayed ones once due).  In
 * the kernel image, until kernel threads exist, items run from the flush calls and from
 * workqueue_run_pending(), which the kernel calls where it can sleep.
 *
 * The data word of an item holds the flag bits below; while the item is queued it also holds
 * its work queue (aligned to 1 << WORK_STRUCT_FLAG_BITS), off queue the disable count and the
 * "no pool" value.
 */
#pragma once

#include <norvu/types.h>
#include <norvu/atomic.h>
#include <norvu/bitops.h>
#include <norvu/compiler.h>
#include <norvu/kernel.h>
#include <norvu/list.h>
#include <norvu/timer.h>

struct work_struct;
struct workqueue_struct;
typedef void (*work_func_t)(struct work_struct *work);

enum work_bits {
	WORK_STRUCT_PENDING_BIT		= 0,	/* queued or waiting on its delay */
	WORK_STRUCT_INACTIVE_BIT	= 1,
	WORK_STRUCT_PWQ_BIT		= 2,	/* data holds the work queue */
	WORK_STRUCT_LINKED_BIT		= 3,
	WORK_STRUCT_FLAG_BITS		= 8,

	/* Off queue: flags, then the disable count, then the pool. */
	WORK_OFFQ_FLAG_SHIFT		= 4,
	WORK_OFFQ_BH_BIT		= WORK_OFFQ_FLAG_SHIFT,
	WORK_OFFQ_FLAG_END		= WORK_OFFQ_FLAG_SHIFT + 1,
	WORK_OFFQ_DISABLE_SHIFT		= WORK_OFFQ_FLAG_END,
	WORK_OFFQ_DISABLE_BITS		= 16,
	WORK_OFFQ_POOL_SHIFT		= WORK_OFFQ_DISABLE_SHIFT + WORK_OFFQ_DISABLE_BITS,
	WORK_OFFQ_POOL_BITS		= 64 - WORK_OFFQ_POOL_SHIFT,
};

#define WORK_STRUCT_PENDING	(1UL << WORK_STRUCT_PENDING_BIT)
#define WORK_STRUCT_PWQ		(1UL << WORK_STRUCT_PWQ_BIT)
#define WORK_STRUCT_FLAG_MASK	((1UL << WORK_STRUCT_FLAG_BITS) - 1)
#define WORK_STRUCT_WQ_DATA_MASK (~WORK_STRUCT_FLAG_MASK)
#define WORK_OFFQ_DISABLE_MASK						\
	(((1UL << WORK_OFFQ_DISABLE_BITS) - 1) << WORK_OFFQ_DISABLE_SHIFT)
#define WORK_OFFQ_POOL_NONE	((1UL << WORK_OFFQ_POOL_BITS) - 1)
/* The data of an item that is not queued and was never run: no pool. */
#define WORK_STRUCT_NO_POOL	(WORK_OFFQ_POOL_NONE << WORK_OFFQ_POOL_SHIFT)

/* The "any CPU" number: the item may run anywhere. */
#define WORK_CPU_UNBOUND	8192

struct work_struct {
	atomic_long_t data;
	struct list_head entry;
	work_func_t func;
};

struct delayed_work {
	struct work_struct work;
	struct timer_list timer;
	/* The queue and CPU the item goes to when its timer fires. */
	struct workqueue_struct *wq;
	int cpu;
};

#define WORK_DATA_INIT()	{ .counter = (long)WORK_STRUCT_NO_POOL }

#define __WORK_INITIALIZER(n, f) {						\
		.data = WORK_DATA_INIT(),					\
		.entry = { &(n).entry, &(n).entry },				\
		.func = (f),							\
	}

void delayed_work_timer_fn(struct timer_list *t);

#define __DELAYED_WORK_INITIALIZER(n, f, tflags) {				\
		.work = __WORK_INITIALIZER((n).work, (f)),			\
		.timer = __TIMER_INITIALIZER(delayed_work_timer_fn, (tflags)),	\
		.wq = NULL,							\
		.cpu = 0,							\
	}

#define DECLARE_WORK(n, f)							\
	struct work_struct n = __WORK_INITIALIZER(n, f)
#define DECLARE_DELAYED_WORK(n, f)						\
	struct delayed_work n = __DELAYED_WORK_INITIALIZER(n, f, 0)
#define DECLARE_DEFERRABLE_WORK(n, f)						\
	struct delayed_work n = __DELAYED_WORK_INITIALIZER(n, f, TIMER_DEFERRABLE)

static inline void __init_work(struct work_struct *work, work_func_t func)
{
	atomic_long_set(&work->data, (long)WORK_STRUCT_NO_POOL);
	INIT_LIST_HEAD(&work->entry);
	work->func = func;
}

static inline void __init_delayed_work(struct delayed_work *dwork, work_func_t func,
				       unsigned int tflags)
{
	__init_work(&dwork->work, func);
	timer_setup(&dwork->timer, delayed_work_timer_fn, tflags);
	dwork->wq = NULL;
	dwork->cpu = 0;
}

#define INIT_WORK(_work, _func)		__init_work((_work), (_func))
#define INIT_WORK_ONSTACK(_work, _func)	__init_work((_work), (_func))
#define INIT_DELAYED_WORK(_work, _func)	__init_delayed_work((_work), (_func), 0)
#define INIT_DEFERRABLE_WORK(_work, _func)					\
	__init_delayed_work((_work), (_func), TIMER_DEFERRABLE)

static inline unsigned long *work_data_bits(struct work_struct *work)
{
	return (unsigned long *)&work->data.counter;
}

/* Whether the item is queued or waiting on its delay. */
#define work_pending(work)	test_bit(WORK_STRUCT_PENDING_BIT, work_data_bits(work))
#define delayed_work_pending(w)	work_pending(&(w)->work)

static inline struct delayed_work *to_delayed_work(struct work_struct *work)
{
	return container_of(work, struct delayed_work, work);
}

/* Work-queue flags (alloc_workqueue()). */
enum wq_flags {
	WQ_BH			= 1 << 0,
	WQ_UNBOUND		= 1 << 1,
	WQ_FREEZABLE		= 1 << 2,
	WQ_MEM_RECLAIM		= 1 << 3,
	WQ_HIGHPRI		= 1 << 4,
	WQ_CPU_INTENSIVE	= 1 << 5,
	WQ_SYSFS		= 1 << 6,
	WQ_POWER_EFFICIENT	= 1 << 7,
	WQ_PERCPU		= 1 << 8,
	__WQ_ORDERED		= 1 << 17,

	WQ_MAX_ACTIVE		= 2048,
	WQ_DFL_ACTIVE		= WQ_MAX_ACTIVE / 2,
};

/* The system work queues. */
extern struct workqueue_struct *system_wq;
extern struct workqueue_struct *system_percpu_wq;
extern struct workqueue_struct *system_unbound_wq;
extern struct workqueue_struct *system_long_wq;
extern struct workqueue_struct *system_highpri_wq;
extern struct workqueue_struct *system_freezable_wq;
extern struct workqueue_struct *system_power_efficient_wq;

struct workqueue_struct *alloc_workqueue(const char *fmt, unsigned int flags, int max_active, ...)
	__printf(1, 4);
#define alloc_ordered_workqueue(fmt, flags, args...)				\
	alloc_workqueue(fmt, __WQ_ORDERED | (flags), 1, ##args)
void destroy_workqueue(struct workqueue_struct *wq);
void flush_workqueue(struct workqueue_struct *wq);
void drain_workqueue(struct workqueue_struct *wq);

bool queue_work_on(int cpu, struct workqueue_struct *wq, struct work_struct *work);
bool queue_delayed_work_on(int cpu, struct workqueue_struct *wq, struct delayed_work *dwork,
			   unsigned long delay);
bool mod_delayed_work_on(int cpu, struct workqueue_struct *wq, struct delayed_work *dwork,
			 unsigned long delay);

bool flush_work(struct work_struct *work);
/* Runs @func as a work item on every online processor and waits for all; 0 or -ENOMEM. */
int schedule_on_each_cpu(work_func_t func);
bool flush_delayed_work(struct delayed_work *dwork);
bool cancel_work(struct work_struct *work);
bool cancel_work_sync(struct work_struct *work);
bool cancel_delayed_work(struct delayed_work *dwork);
bool cancel_delayed_work_sync(struct delayed_work *dwork);
bool disable_work(struct work_struct *work);
bool disable_work_sync(struct work_struct *work);
bool enable_work(struct work_struct *work);
bool disable_delayed_work(struct delayed_work *dwork);
bool disable_delayed_work_sync(struct delayed_work *dwork);
bool enable_delayed_work(struct delayed_work *dwork);

/* The item the calling worker is running, or null. */
struct work_struct *current_work(void);

static inline bool queue_work(struct workqueue_struct *wq, struct work_struct *work)
{
	return queue_work_on(WORK_CPU_UNBOUND, wq, work);
}

static inline bool queue_delayed_work(struct workqueue_struct *wq, struct delayed_work *dwork,
				      unsigned long delay)
{
	return queue_delayed_work_on(WORK_CPU_UNBOUND, wq, dwork, delay);
}

static inline bool mod_delayed_work(struct workqueue_struct *wq, struct delayed_work *dwork,
				    unsigned long delay)
{
	return mod_delayed_work_on(WORK_CPU_UNBOUND, wq, dwork, delay);
}

static inline bool schedule_work(struct work_struct *work)
{
	return queue_work(system_percpu_wq, work);
}

static inline bool schedule_work_on(int cpu, struct work_struct *work)
{
	return queue_work_on(cpu, system_percpu_wq, work);
}

static inline bool schedule_delayed_work(struct delayed_work *dwork, unsigned long delay)
{
	return queue_delayed_work(system_percpu_wq, dwork, delay);
}

static inline bool schedule_delayed_work_on(int cpu, struct delayed_work *dwork,
					    unsigned long delay)
{
	return queue_delayed_work_on(cpu, system_percpu_wq, dwork, delay);
}

/*
 * Runs the queued work items that are due (delayed ones whose delay has passed), including
 * those they queue in turn; returns how many ran.  Must be called where sleeping is allowed.
 */
unsigned int workqueue_run_pending(void);

/* Whether any item is queued, waiting on its delay, or running. */
bool workqueue_busy(void);

/*
 * Supplied by the platform's worker: workqueue_kick_worker() tells the worker that items are
 * queued (any context, never blocks); workqueue_wait_worker() waits a little for the worker to
 * make progress and returns true, or returns false when the caller must run items itself (no
 * worker, or the caller is the worker).
 */
void workqueue_kick_worker(void);
bool workqueue_wait_worker(void);
