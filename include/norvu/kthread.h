/*
 * Kernel threads: tasks that run a kernel function and never enter user mode.
 *
 * kthread_create() makes a thread that sleeps until the first wake_up_process(); kthread_run()
 * also wakes it.  A thread meant to be stopped loops until kthread_should_stop(); kthread_stop()
 * asks it to, wakes it, waits for it to end, and returns its function's result (-EINTR when it
 * never ran).  Parking (kthread_park()/kthread_parkme()) holds a thread in TASK_PARKED until
 * kthread_unpark().
 */
#pragma once

#include <norvu/compiler.h>
#include <norvu/cpumask.h>
#include <norvu/err.h>
#include <norvu/list.h>
#include <norvu/sched.h>
#include <norvu/spinlock.h>

struct kthread;

__printf(4, 5)
struct task_struct *kthread_create_on_node(int (*threadfn)(void *data), void *data, int node,
					   const char namefmt[], ...);

#define kthread_create(threadfn, data, namefmt, arg...)				\
	kthread_create_on_node(threadfn, data, -1, namefmt, ##arg)

/* Makes a thread and wakes it: the task, or an error pointer. */
#define kthread_run(threadfn, data, namefmt, ...)				\
({										\
	struct task_struct *__k =						\
		kthread_create(threadfn, data, namefmt, ##__VA_ARGS__);		\
	if (!IS_ERR(__k))							\
		wake_up_process(__k);						\
	__k;									\
})

int kthread_stop(struct task_struct *k);
bool kthread_should_stop(void);
bool kthread_should_park(void);
bool kthread_should_stop_or_park(void);
int kthread_park(struct task_struct *k);
void kthread_unpark(struct task_struct *k);
void kthread_parkme(void);
__noreturn void kthread_exit(long result);

/* Binds a not yet woken thread to @cpu (or @mask); user space cannot change it. */
void kthread_bind(struct task_struct *k, unsigned int cpu);
void kthread_bind_mask(struct task_struct *k, const struct cpumask *mask);
/* A thread bound to one CPU that must not leave it (per-CPU threads). */
void kthread_set_per_cpu(struct task_struct *k, int cpu);
bool kthread_is_per_cpu(struct task_struct *k);
/* The data handed to kthread_create(). */
void *kthread_data(struct task_struct *k);

/*
 * Kernel-thread workers: a thread running kthread_worker_fn() executes the work items queued on
 * its worker, one at a time, in order.  A work item is queued at most once at a time.
 */
struct kthread_work;
typedef void (*kthread_work_func_t)(struct kthread_work *work);

struct kthread_worker {
	unsigned int flags;
	raw_spinlock_t lock;
	struct list_head work_list;
	struct task_struct *task;		/* the thread running kthread_worker_fn() */
	struct kthread_work *current_work;	/* the item running now */
};

struct kthread_work {
	struct list_head node;		/* on work_list while queued */
	kthread_work_func_t func;
	struct kthread_worker *worker;	/* the last worker it was queued on */
	int canceling;			/* kthread_cancel_work_sync() callers at work */
};

void kthread_init_worker(struct kthread_worker *worker);

static inline void kthread_init_work(struct kthread_work *work, kthread_work_func_t fn)
{
	INIT_LIST_HEAD(&work->node);
	work->func = fn;
	work->worker = nullptr;
	work->canceling = 0;
}

/* The function of a worker's thread (kthread_run(kthread_worker_fn, worker, ...)). */
int kthread_worker_fn(void *worker_ptr);
/* Queues @work on @worker: false when it is already queued (or being cancelled). */
bool kthread_queue_work(struct kthread_worker *worker, struct kthread_work *work);
/* Waits until @work, queued or running, has finished. */
void kthread_flush_work(struct kthread_work *work);
/* Waits until every item queued on @worker so far has run. */
void kthread_flush_worker(struct kthread_worker *worker);
/* Takes @work off its queue or waits for it to finish running: whether it was queued. */
bool kthread_cancel_work_sync(struct kthread_work *work);

/* Process creation's part: every kernel thread has a record, freed with its task. */
bool set_kthread_struct(struct task_struct *p);
void free_kthread_struct(struct task_struct *k);
struct kthread *to_kthread(struct task_struct *k);
/* The exit path: records @code and wakes a kthread_stop() waiter. */
void kthread_exit_notify(struct task_struct *k, long code);
