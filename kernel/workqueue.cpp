/*
 * Work queues.
 *
 * One list of queued items serves every work queue (the queue is recorded in the item's data
 * word), with a list of delayed items waiting on their timers beside it and the list of items
 * being run.  All three are guarded by wq_lock, taken with interrupts disabled, so items may be
 * queued from any context.  Items are run by workqueue_run_pending(): on the host by its worker
 * thread, in the kernel image from the flush calls and wherever the kernel calls it.
 *
 * Queueing only links the item and kicks the worker; it never runs the function, since
 * callers hold locks the function may need.  A running item is already off the list with its
 * pending bit clear, so it may be queued again (and will run again) while it runs.
 */
#include <norvu/workqueue.h>
#include "workqueue_internal.h"
#include <norvu/bug.h>
#include <norvu/errno.h>
#include <norvu/jiffies.h>
#include <norvu/percpu.h>
#include <norvu/smp.h>
#include <norvu/slab.h>
#include <norvu/spinlock.h>
#include <norvu/sprintf.h>
#include <arch/processor.h>

#define WQ_NAME_LEN	32

struct workqueue_struct {
	unsigned int flags;
	int max_active;
	char name[WQ_NAME_LEN];
} __aligned(1 << WORK_STRUCT_FLAG_BITS);

static_assert(sizeof(struct workqueue_struct) == (1 << WORK_STRUCT_FLAG_BITS),
	      "kmalloc gives a power-of-two object its own alignment");

/* One execution of an item, on the list of running items while its function runs. */
struct work_execution {
	struct list_head node;
	struct work_struct *work;
	struct workqueue_struct *wq;
	int cpu;
};

static DEFINE_RAW_SPINLOCK(wq_lock);
static LIST_HEAD(queued_items);
static HLIST_HEAD(delayed_items);
static LIST_HEAD(running_items);

static struct workqueue_struct system_wq_storage = { 0, WQ_DFL_ACTIVE, "events" };
static struct workqueue_struct system_unbound_wq_storage = {
	WQ_UNBOUND, WQ_MAX_ACTIVE, "events_unbound" };
static struct workqueue_struct system_long_wq_storage = { 0, WQ_DFL_ACTIVE, "events_long" };
static struct workqueue_struct system_highpri_wq_storage = {
	WQ_HIGHPRI, WQ_DFL_ACTIVE, "events_highpri" };
static struct workqueue_struct system_freezable_wq_storage = {
	WQ_FREEZABLE, WQ_DFL_ACTIVE, "events_freezable" };
static struct workqueue_struct system_power_efficient_wq_storage = {
	WQ_POWER_EFFICIENT, WQ_DFL_ACTIVE, "events_power_efficient" };

struct workqueue_struct *system_wq = &system_wq_storage;
struct workqueue_struct *system_percpu_wq = &system_wq_storage;
struct workqueue_struct *system_unbound_wq = &system_unbound_wq_storage;
struct workqueue_struct *system_long_wq = &system_long_wq_storage;
struct workqueue_struct *system_highpri_wq = &system_highpri_wq_storage;
struct workqueue_struct *system_freezable_wq = &system_freezable_wq_storage;
struct workqueue_struct *system_power_efficient_wq = &system_power_efficient_wq_storage;

/* ---------------------------------------------------------------------------------------- */
/* The data word (wq_lock held for every change) */

static unsigned long work_data(struct work_struct *work)
{
	return (unsigned long)atomic_long_read(&work->data);
}

static void set_work_data(struct work_struct *work, unsigned long data)
{
	atomic_long_set(&work->data, (long)data);
}

static unsigned long offq_disable(struct work_struct *work)
{
	unsigned long data = work_data(work);

	if (data & WORK_STRUCT_PWQ)
		return 0;
	return (data & WORK_OFFQ_DISABLE_MASK) >> WORK_OFFQ_DISABLE_SHIFT;
}

static void set_offq(struct work_struct *work, unsigned long disable)
{
	set_work_data(work, WORK_STRUCT_NO_POOL | (disable << WORK_OFFQ_DISABLE_SHIFT));
}

static struct workqueue_struct *work_wq(struct work_struct *work)
{
	unsigned long data = work_data(work);

	if (!(data & WORK_STRUCT_PWQ))
		return NULL;
	return (struct workqueue_struct *)(data & WORK_STRUCT_WQ_DATA_MASK);
}

/* Links a pending item on the queue. */
static void insert_work(struct workqueue_struct *wq, struct work_struct *work)
{
	set_work_data(work, (unsigned long)wq | WORK_STRUCT_PWQ | WORK_STRUCT_PENDING);
	list_add_tail(&work->entry, &queued_items);
}

/*
 * Takes the pending state of an item that is queued or waiting on its delay, so that the
 * caller owns it; returns false when the item was not pending.  The item is left off queue
 * with its disable count.
 */
static bool grab_pending(struct work_struct *work, bool is_dwork)
{
	unsigned long disable = offq_disable(work);

	if (!(work_data(work) & WORK_STRUCT_PENDING))
		return false;
	if (is_dwork) {
		struct delayed_work *dwork = to_delayed_work(work);

		if (timer_pending(&dwork->timer))
			hlist_del_init(&dwork->timer.entry);
	}
	if (!list_empty(&work->entry))
		list_del_init(&work->entry);
	set_offq(work, disable);
	return true;
}

static bool work_running(struct work_struct *work)
{
	struct work_execution *ex;

	list_for_each_entry(ex, &running_items, node)
		if (ex->work == work)
			return true;
	return false;
}

/* Moves the delayed items whose time has come (all of them with @all) onto the queue. */
static void promote_delayed(bool all)
{
	struct delayed_work *dwork;
	struct hlist_node *next;
	unsigned long now = jiffies;

	hlist_for_each_entry_safe(dwork, next, &delayed_items, timer.entry) {
		if (all || time_after_eq(now, dwork->timer.expires)) {
			hlist_del_init(&dwork->timer.entry);
			insert_work(dwork->wq, &dwork->work);
		}
	}
}

/* ---------------------------------------------------------------------------------------- */
/* Queueing */

/*
 * Queues @work by @queue() unless it is already pending or disabled; returns whether it did.
 * A worker is kicked after the lock is dropped.
 */
template <typename Queue>
static bool queue_if_idle(struct work_struct *work, Queue queue)
{
	unsigned long flags;
	bool queued = false;

	raw_spin_lock_irqsave(&wq_lock, flags);
	if (!(work_data(work) & WORK_STRUCT_PENDING) && !offq_disable(work)) {
		queue();
		queued = true;
	}
	raw_spin_unlock_irqrestore(&wq_lock, flags);
	if (queued)
		workqueue_kick_worker();
	return queued;
}

bool queue_work_on(int cpu, struct workqueue_struct *wq, struct work_struct *work)
{
	return queue_if_idle(work, [&] { insert_work(wq, work); });
}

static void __queue_delayed_work(int cpu, struct workqueue_struct *wq,
				 struct delayed_work *dwork, unsigned long delay)
{
	dwork->wq = wq;
	dwork->cpu = cpu;
	if (!delay) {
		insert_work(wq, &dwork->work);
		return;
	}
	set_work_data(&dwork->work, WORK_STRUCT_NO_POOL | WORK_STRUCT_PENDING);
	dwork->timer.expires = jiffies + delay;
	hlist_add_head(&dwork->timer.entry, &delayed_items);
}

bool queue_delayed_work_on(int cpu, struct workqueue_struct *wq, struct delayed_work *dwork,
			   unsigned long delay)
{
	return queue_if_idle(&dwork->work, [&] { __queue_delayed_work(cpu, wq, dwork, delay); });
}

bool mod_delayed_work_on(int cpu, struct workqueue_struct *wq, struct delayed_work *dwork,
			 unsigned long delay)
{
	unsigned long flags;
	bool was_pending;

	raw_spin_lock_irqsave(&wq_lock, flags);
	was_pending = grab_pending(&dwork->work, true);
	if (!offq_disable(&dwork->work))
		__queue_delayed_work(cpu, wq, dwork, delay);
	raw_spin_unlock_irqrestore(&wq_lock, flags);
	workqueue_kick_worker();
	return was_pending;
}

/* The function of a delayed item's timer: the delay is over, queue the item. */
void delayed_work_timer_fn(struct timer_list *t)
{
	struct delayed_work *dwork = timer_container_of(dwork, t, timer);
	unsigned long flags;

	raw_spin_lock_irqsave(&wq_lock, flags);
	if (timer_pending(&dwork->timer))
		hlist_del_init(&dwork->timer.entry);
	insert_work(dwork->wq, &dwork->work);
	raw_spin_unlock_irqrestore(&wq_lock, flags);
	workqueue_kick_worker();
}

/* ---------------------------------------------------------------------------------------- */
/* Running */

/* The innermost item this CPU (host thread) is running, or null; wq_lock held. */
static struct work_execution *this_execution(void)
{
	struct work_execution *ex, *found = NULL;
	int cpu = raw_smp_processor_id();

	list_for_each_entry(ex, &running_items, node)
		if (ex->cpu == cpu)
			found = ex;
	return found;
}

struct work_struct *current_work(void)
{
	struct work_execution *ex;
	unsigned long flags;

	raw_spin_lock_irqsave(&wq_lock, flags);
	ex = this_execution();
	raw_spin_unlock_irqrestore(&wq_lock, flags);
	return ex ? ex->work : NULL;
}

/* Runs the first queued item (of @wq, or of any queue when null); false when there is none. */
static bool run_one(struct workqueue_struct *wq)
{
	struct work_execution ex;
	struct work_struct *work = NULL, *w;
	work_func_t func;
	unsigned long flags;

	raw_spin_lock_irqsave(&wq_lock, flags);
	promote_delayed(false);
	list_for_each_entry(w, &queued_items, entry) {
		if (!wq || work_wq(w) == wq) {
			work = w;
			break;
		}
	}
	if (!work) {
		raw_spin_unlock_irqrestore(&wq_lock, flags);
		return false;
	}
	ex.work = work;
	ex.wq = work_wq(work);
	ex.cpu = raw_smp_processor_id();
	list_del_init(&work->entry);
	list_add_tail(&ex.node, &running_items);
	func = work->func;
	set_offq(work, 0);
	raw_spin_unlock_irqrestore(&wq_lock, flags);

	func(work);

	raw_spin_lock_irqsave(&wq_lock, flags);
	list_del(&ex.node);
	raw_spin_unlock_irqrestore(&wq_lock, flags);
	workqueue_kick_worker();
	return true;
}

unsigned int workqueue_run_pending(void)
{
	unsigned int ran = 0;

	while (run_one(NULL))
		ran++;
	return ran;
}

bool workqueue_busy(void)
{
	unsigned long flags;
	bool busy;

	raw_spin_lock_irqsave(&wq_lock, flags);
	busy = !list_empty(&queued_items) || !hlist_empty(&delayed_items) ||
	       !list_empty(&running_items);
	raw_spin_unlock_irqrestore(&wq_lock, flags);
	return busy;
}

/* Waits for the worker, or when there is none (or this is it) runs an item of @wq here. */
static void make_progress(struct workqueue_struct *wq)
{
	if (workqueue_wait_worker())
		return;
	if (!run_one(wq))
		cpu_relax();
}

/* ---------------------------------------------------------------------------------------- */
/* Flushing and cancelling */

/* Whether @work is queued (not waiting on a delay) or running. */
static bool work_busy_here(struct work_struct *work)
{
	unsigned long flags;
	bool busy;

	raw_spin_lock_irqsave(&wq_lock, flags);
	busy = !list_empty(&work->entry) || work_running(work);
	raw_spin_unlock_irqrestore(&wq_lock, flags);
	return busy;
}

bool flush_work(struct work_struct *work)
{
	bool waited = false;

	if (WARN_ON_ONCE(current_work() == work))
		return false;
	while (work_busy_here(work)) {
		waited = true;
		make_progress(NULL);
	}
	return waited;
}

bool flush_delayed_work(struct delayed_work *dwork)
{
	unsigned long flags;

	raw_spin_lock_irqsave(&wq_lock, flags);
	if (timer_pending(&dwork->timer)) {
		hlist_del_init(&dwork->timer.entry);
		insert_work(dwork->wq, &dwork->work);
	}
	raw_spin_unlock_irqrestore(&wq_lock, flags);
	return flush_work(&dwork->work);
}

static bool wq_busy(struct workqueue_struct *wq)
{
	struct work_execution *ex;
	struct work_struct *w;
	unsigned long flags;
	bool busy = false;

	raw_spin_lock_irqsave(&wq_lock, flags);
	list_for_each_entry(w, &queued_items, entry)
		if (work_wq(w) == wq)
			busy = true;
	list_for_each_entry(ex, &running_items, node)
		if (ex->wq == wq && ex->cpu != raw_smp_processor_id())
			busy = true;
	raw_spin_unlock_irqrestore(&wq_lock, flags);
	return busy;
}

void flush_workqueue(struct workqueue_struct *wq)
{
	while (wq_busy(wq))
		make_progress(wq);
}

void drain_workqueue(struct workqueue_struct *wq)
{
	flush_workqueue(wq);
}

static bool __cancel_work(struct work_struct *work, bool is_dwork, bool sync, int disable)
{
	unsigned long flags;
	bool was_pending;

	raw_spin_lock_irqsave(&wq_lock, flags);
	was_pending = grab_pending(work, is_dwork);
	if (disable) {
		unsigned long count = offq_disable(work);

		WARN_ON_ONCE(count == (1UL << WORK_OFFQ_DISABLE_BITS) - 1);
		set_offq(work, count + 1);
	}
	raw_spin_unlock_irqrestore(&wq_lock, flags);

	if (sync && current_work() != work) {
		while (work_busy_here(work))
			make_progress(NULL);
	}
	return was_pending;
}

bool cancel_work(struct work_struct *work)
{
	return __cancel_work(work, false, false, 0);
}

bool cancel_work_sync(struct work_struct *work)
{
	return __cancel_work(work, false, true, 0);
}

bool cancel_delayed_work(struct delayed_work *dwork)
{
	return __cancel_work(&dwork->work, true, false, 0);
}

bool cancel_delayed_work_sync(struct delayed_work *dwork)
{
	return __cancel_work(&dwork->work, true, true, 0);
}

bool disable_work(struct work_struct *work)
{
	return __cancel_work(work, false, false, 1);
}

bool disable_work_sync(struct work_struct *work)
{
	return __cancel_work(work, false, true, 1);
}

bool disable_delayed_work(struct delayed_work *dwork)
{
	return __cancel_work(&dwork->work, true, false, 1);
}

bool disable_delayed_work_sync(struct delayed_work *dwork)
{
	return __cancel_work(&dwork->work, true, true, 1);
}

/* Undoes one disable; returns true when the item may be queued again. */
bool enable_work(struct work_struct *work)
{
	unsigned long flags, count;

	raw_spin_lock_irqsave(&wq_lock, flags);
	count = offq_disable(work);
	if (!WARN_ON_ONCE(!count))
		set_offq(work, --count);
	raw_spin_unlock_irqrestore(&wq_lock, flags);
	return !count;
}

bool enable_delayed_work(struct delayed_work *dwork)
{
	return enable_work(&dwork->work);
}

/* ---------------------------------------------------------------------------------------- */
/* Work queues */

struct workqueue_struct *alloc_workqueue(const char *fmt, unsigned int flags, int max_active, ...)
{
	struct workqueue_struct *wq;
	va_list args;

	wq = (struct workqueue_struct *)kzalloc(sizeof(*wq), GFP_KERNEL);
	if (!wq)
		return NULL;
	va_start(args, max_active);
	vsnprintf(wq->name, sizeof(wq->name), fmt, args);
	va_end(args);
	wq->flags = flags;
	wq->max_active = max_active ? max_active : WQ_DFL_ACTIVE;
	return wq;
}

void destroy_workqueue(struct workqueue_struct *wq)
{
	drain_workqueue(wq);
	kfree(wq);
}

#ifndef NORVU_HOST
/* No worker threads yet: whoever waits for work runs it. */
void workqueue_kick_worker(void)
{
}

bool workqueue_wait_worker(void)
{
	return false;
}
#endif

int schedule_on_each_cpu(work_func_t func)
{
	struct work_struct __percpu *works = alloc_percpu(struct work_struct);
	int cpu;

	if (!works)
		return -ENOMEM;
	for_each_online_cpu(cpu) {
		struct work_struct *work = per_cpu_ptr(works, cpu);

		INIT_WORK(work, func);
		schedule_work_on(cpu, work);
	}
	for_each_online_cpu(cpu)
		flush_work(per_cpu_ptr(works, cpu));
	free_percpu(works);
	return 0;
}

/*
 * The tick found a worker running.  Work items that hog the CPU are told apart here once
 * per-CPU worker pools run the items; until then no task is a worker.
 */
void wq_worker_tick(struct task_struct *task)
{
	(void)task;
}

/*
 * A worker blocks or runs again: its pool's count of running workers follows, so that another
 * worker can take over while it sleeps.  No task is a worker until per-CPU pools run the items.
 */
void wq_worker_sleeping(struct task_struct *task)
{
	(void)task;
}

void wq_worker_running(struct task_struct *task)
{
	(void)task;
}
