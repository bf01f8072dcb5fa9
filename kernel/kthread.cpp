/*
 * Kernel threads.  The creator makes the task directly (there is no thread-making thread) and
 * waits until the new thread has gone to sleep in kthread(), so that the caller's first
 * wake_up_process() is never lost.  The thread's record (struct kthread) hangs off the task
 * (worker_private) and lives as long as the task structure, so kthread_stop() can read the
 * result after the thread is gone.
 *
 * A thread that is told it has been waited for (parked, exited) wakes its waiter inside an RCU
 * read-side section: the waiter may return and be gone the moment it sees the store, but its
 * task structure is freed only after a grace period.
 */
#include <norvu/kernel.h>
#include <norvu/bitops.h>
#include <norvu/bug.h>
#include <norvu/errno.h>
#include <norvu/kthread.h>
#include <norvu/preempt.h>
#include <norvu/rcupdate.h>
#include <norvu/sched.h>
#include <norvu/sched/task.h>
#include <norvu/slab.h>
#include <norvu/spinlock.h>
#include <norvu/sprintf.h>
#include <norvu/string.h>
#include <arch/bitops.h>

enum KTHREAD_BITS {
	KTHREAD_IS_PER_CPU = 0,
	KTHREAD_SHOULD_STOP,
	KTHREAD_SHOULD_PARK,
};

struct kthread {
	unsigned long flags;		/* KTHREAD_* bits */
	unsigned int cpu;
	long result;			/* what the thread ended with */
	int (*threadfn)(void *);
	void *data;
	int started;			/* threadfn was called */
	int exited;			/* the thread has ended */
	struct task_struct *exit_waiter;	/* a kthread_stop() caller */
	int parked;			/* the thread is about to sleep parked */
	struct task_struct *park_waiter;	/* a kthread_park() caller */
	char *full_name;		/* the name, when longer than comm holds */
};

/* Sets *@flag and wakes the task in *@waiter, if any (see the top of the file). */
static void kthread_signal(int *flag, struct task_struct **waiter)
{
	struct task_struct *w;

	/* Pairs with the waiter: it stores itself, then tests the flag. */
	__atomic_store_n(flag, 1, __ATOMIC_SEQ_CST);
	rcu_read_lock();
	w = __atomic_load_n(waiter, __ATOMIC_SEQ_CST);
	if (w)
		wake_up_process(w);
	rcu_read_unlock();
}

/* Sleeps until *@flag or *@or_flag is set, as the waiter of kthread_signal(). */
static void kthread_wait_for(int *flag, int *or_flag, struct task_struct **waiter)
{
	__atomic_store_n(waiter, current, __ATOMIC_SEQ_CST);
	for (;;) {
		set_current_state(TASK_UNINTERRUPTIBLE);
		if (__atomic_load_n(flag, __ATOMIC_SEQ_CST) ||
		    __atomic_load_n(or_flag, __ATOMIC_SEQ_CST))
			break;
		schedule();
	}
	__set_current_state(TASK_RUNNING);
}

/* What the creator hands the new thread; it lives on the creator's stack. */
struct kthread_create_info {
	int (*threadfn)(void *data);
	void *data;
	struct task_struct *creator;
	int asleep;			/* the thread is about to sleep: the creator may return */
};

struct kthread *to_kthread(struct task_struct *k)
{
	WARN_ON(!(k->flags & PF_KTHREAD));
	return (struct kthread *)k->worker_private;
}

/* The record of @p if it is a kernel thread that has one. */
static struct kthread *__to_kthread(struct task_struct *p)
{
	if (!(p->flags & PF_KTHREAD))
		return nullptr;
	return (struct kthread *)p->worker_private;
}

/* Process creation cleared worker_private: a copy of the parent's record is never ours. */
bool set_kthread_struct(struct task_struct *p)
{
	struct kthread *kthread;

	if (WARN_ON_ONCE(p->worker_private))
		return false;
	kthread = (struct kthread *)kzalloc(sizeof(*kthread), GFP_KERNEL);
	if (!kthread)
		return false;
	p->worker_private = kthread;
	return true;
}

void free_kthread_struct(struct task_struct *k)
{
	struct kthread *kthread = (struct kthread *)k->worker_private;

	if (!kthread)
		return;
	k->worker_private = nullptr;
	kfree(kthread->full_name);
	kfree(kthread);
}

bool kthread_should_stop(void)
{
	return test_bit(KTHREAD_SHOULD_STOP, &to_kthread(current)->flags);
}

bool kthread_should_park(void)
{
	return test_bit(KTHREAD_SHOULD_PARK, &to_kthread(current)->flags);
}

bool kthread_should_stop_or_park(void)
{
	struct kthread *kthread = __to_kthread(current);

	if (!kthread)
		return false;
	return kthread->flags & (BIT(KTHREAD_SHOULD_STOP) | BIT(KTHREAD_SHOULD_PARK));
}

void *kthread_data(struct task_struct *k)
{
	return to_kthread(k)->data;
}

static void __kthread_parkme(struct kthread *self)
{
	for (;;) {
		set_current_state(TASK_PARKED);
		if (!test_bit(KTHREAD_SHOULD_PARK, &self->flags))
			break;
		/* The kthread_park() caller runs again only once this CPU has left us. */
		preempt_disable();
		kthread_signal(&self->parked, &self->park_waiter);
		schedule_preempt_disabled();
		preempt_enable();
	}
	__set_current_state(TASK_RUNNING);
}

void kthread_parkme(void)
{
	__kthread_parkme(to_kthread(current));
}

/*
 * Asks @k to park and waits until it has: it sleeps in TASK_PARKED at its next
 * kthread_parkme() (or, not yet started, before its function), until kthread_unpark().  A
 * thread that ends instead also ends the wait.  -EBUSY when it was already asked to park.
 */
int kthread_park(struct task_struct *k)
{
	struct kthread *kthread = to_kthread(k);

	if (WARN_ON(k->flags & PF_EXITING))
		return -ENOSYS;
	if (WARN_ON_ONCE(test_bit(KTHREAD_SHOULD_PARK, &kthread->flags)))
		return -EBUSY;
	__atomic_store_n(&kthread->parked, 0, __ATOMIC_SEQ_CST);
	set_bit(KTHREAD_SHOULD_PARK, &kthread->flags);
	if (k != current) {
		wake_up_process(k);
		kthread_wait_for(&kthread->parked, &kthread->exited, &kthread->park_waiter);
		__atomic_store_n(&kthread->park_waiter, nullptr, __ATOMIC_SEQ_CST);
	}
	return 0;
}

void kthread_unpark(struct task_struct *k)
{
	struct kthread *kthread = to_kthread(k);

	if (!test_and_clear_bit(KTHREAD_SHOULD_PARK, &kthread->flags))
		return;
	wake_up_state(k, TASK_PARKED);
}

void kthread_exit_notify(struct task_struct *k, long code)
{
	struct kthread *kthread = __to_kthread(k);
	struct task_struct *waiter;

	if (!kthread)
		return;
	kthread->result = code;
	kthread_signal(&kthread->exited, &kthread->exit_waiter);
	/* A kthread_park() caller waits in vain for a thread that ends. */
	rcu_read_lock();
	waiter = __atomic_load_n(&kthread->park_waiter, __ATOMIC_SEQ_CST);
	if (waiter)
		wake_up_process(waiter);
	rcu_read_unlock();
}

void kthread_exit(long result)
{
	do_exit(result);
}

/* Every thread from kthread_create() starts here. */
static int kthread(void *_create)
{
	struct kthread_create_info *create = (struct kthread_create_info *)_create;
	struct task_struct *creator = create->creator;
	struct kthread *self = to_kthread(current);
	int ret;

	self->threadfn = create->threadfn;
	self->data = create->data;

	/* Sleep until the creator's caller wakes us; @create is gone once the creator runs. */
	__set_current_state(TASK_UNINTERRUPTIBLE);
	preempt_disable();
	/* The creator may return (and end) as soon as it sees the store. */
	rcu_read_lock();
	__atomic_store_n(&create->asleep, 1, __ATOMIC_SEQ_CST);
	wake_up_process(creator);
	rcu_read_unlock();
	schedule_preempt_disabled();
	preempt_enable();

	ret = -EINTR;
	if (!test_bit(KTHREAD_SHOULD_STOP, &self->flags)) {
		__kthread_parkme(self);
		WRITE_ONCE(self->started, 1);
		ret = self->threadfn(self->data);
	}
	kthread_exit(ret);
}

struct task_struct *kthread_create_on_node(int (*threadfn)(void *data), void *data, int node,
					   const char namefmt[], ...)
{
	struct kthread_create_info create = {};
	struct kernel_clone_args args = {};
	struct task_struct *task;
	char name[64];
	va_list ap;
	int len;

	(void)node;	/* one node */
	va_start(ap, namefmt);
	len = vsnprintf(name, sizeof(name), namefmt, ap);
	va_end(ap);

	create.threadfn = threadfn;
	create.data = data;
	create.creator = current;
	args.flags = CLONE_VM | CLONE_FS | CLONE_FILES | CLONE_UNTRACED;
	args.fn = kthread;
	args.fn_arg = &create;
	args.name = name;
	args.kthread = 1;

	task = copy_process(&args);
	if (IS_ERR(task))
		return task;
	/* A name longer than comm holds is kept whole for reports. */
	if (len >= TASK_COMM_LEN) {
		struct kthread *kthread = to_kthread(task);

		kthread->full_name = kstrdup(name, GFP_KERNEL);
	}
	wake_up_new_task(task);

	/* Wait until the thread is asleep: the first wake_up_process() then finds it so. */
	for (;;) {
		set_current_state(TASK_UNINTERRUPTIBLE);
		if (__atomic_load_n(&create.asleep, __ATOMIC_SEQ_CST))
			break;
		schedule();
	}
	__set_current_state(TASK_RUNNING);
	return task;
}

/* Sets @k's CPUs before it first runs. */
static void __kthread_bind_mask(struct task_struct *p, const struct cpumask *mask)
{
	unsigned long flags;

	/* A thread from kthread_create() sleeps in kthread() until its first wake-up. */
	WARN_ON_ONCE(task_state(p) != TASK_UNINTERRUPTIBLE);
	raw_spin_lock_irqsave(&p->pi_lock, flags);
	cpumask_copy(&p->cpus_mask, mask);
	p->cpus_ptr = &p->cpus_mask;
	p->nr_cpus_allowed = (int)cpumask_weight(mask);
	p->flags |= PF_NO_SETAFFINITY;
	raw_spin_unlock_irqrestore(&p->pi_lock, flags);
}

void kthread_bind_mask(struct task_struct *p, const struct cpumask *mask)
{
	__kthread_bind_mask(p, mask);
}

void kthread_bind(struct task_struct *p, unsigned int cpu)
{
	struct kthread *kthread = to_kthread(p);

	__kthread_bind_mask(p, cpumask_of(cpu));
	kthread->cpu = cpu;
}

void kthread_set_per_cpu(struct task_struct *k, int cpu)
{
	struct kthread *kthread = to_kthread(k);

	if (!kthread)
		return;
	WARN_ON_ONCE(!(k->flags & PF_NO_SETAFFINITY));
	if (cpu < 0) {
		clear_bit(KTHREAD_IS_PER_CPU, &kthread->flags);
		return;
	}
	kthread->cpu = (unsigned int)cpu;
	set_bit(KTHREAD_IS_PER_CPU, &kthread->flags);
}

bool kthread_is_per_cpu(struct task_struct *p)
{
	struct kthread *kthread = __to_kthread(p);

	if (!kthread)
		return false;
	return test_bit(KTHREAD_IS_PER_CPU, &kthread->flags);
}

/*
 * Tells @k to stop, wakes it (also out of parking), waits for it to end and returns what it
 * ended with: its function's result, or -EINTR when it was stopped before it ever ran.
 */
int kthread_stop(struct task_struct *k)
{
	struct kthread *kthread;
	long ret;

	get_task_struct(k);
	kthread = to_kthread(k);
	__atomic_store_n(&kthread->exit_waiter, current, __ATOMIC_SEQ_CST);
	set_bit(KTHREAD_SHOULD_STOP, &kthread->flags);
	kthread_unpark(k);
	wake_up_process(k);
	kthread_wait_for(&kthread->exited, &kthread->exited, &kthread->exit_waiter);
	ret = kthread->result;
	put_task_struct(k);
	return (int)ret;
}

/* ---- Kernel-thread workers ------------------------------------------------------------- */

void kthread_init_worker(struct kthread_worker *worker)
{
	worker->flags = 0;
	raw_spin_lock_init(&worker->lock);
	INIT_LIST_HEAD(&worker->work_list);
	worker->task = nullptr;
	worker->current_work = nullptr;
}

int kthread_worker_fn(void *worker_ptr)
{
	struct kthread_worker *worker = (struct kthread_worker *)worker_ptr;
	struct kthread_work *work;

	WARN_ON(worker->task && worker->task != current);
	worker->task = current;
	for (;;) {
		set_current_state(TASK_INTERRUPTIBLE);
		if (kthread_should_stop()) {
			__set_current_state(TASK_RUNNING);
			raw_spin_lock_irq(&worker->lock);
			worker->task = nullptr;
			raw_spin_unlock_irq(&worker->lock);
			return 0;
		}
		work = nullptr;
		raw_spin_lock_irq(&worker->lock);
		if (!list_empty(&worker->work_list)) {
			work = list_first_entry(&worker->work_list, struct kthread_work, node);
			list_del_init(&work->node);
		}
		worker->current_work = work;
		raw_spin_unlock_irq(&worker->lock);

		if (work) {
			__set_current_state(TASK_RUNNING);
			work->func(work);
		} else {
			schedule();
		}
	}
}

/* Queued already, or a cancel is at work: the item cannot be queued now. */
static bool queuing_blocked(struct kthread_work *work)
{
	return !list_empty(&work->node) || work->canceling;
}

static void kthread_insert_work(struct kthread_worker *worker, struct kthread_work *work,
				struct list_head *pos)
{
	list_add_tail(&work->node, pos);
	work->worker = worker;
	if (!worker->current_work && worker->task)
		wake_up_process(worker->task);
}

bool kthread_queue_work(struct kthread_worker *worker, struct kthread_work *work)
{
	unsigned long flags;
	bool ret = false;

	raw_spin_lock_irqsave(&worker->lock, flags);
	/* An item belongs to one worker at a time. */
	WARN_ON_ONCE(work->worker && work->worker != worker && !list_empty(&work->node));
	if (!queuing_blocked(work)) {
		kthread_insert_work(worker, work, &worker->work_list);
		ret = true;
	}
	raw_spin_unlock_irqrestore(&worker->lock, flags);
	return ret;
}

/* A flush marker: runs after the item it follows and tells the flusher. */
struct kthread_flush_work {
	struct kthread_work work;
	int done;
	struct task_struct *waiter;
};

static void kthread_flush_work_fn(struct kthread_work *work)
{
	struct kthread_flush_work *fwork = container_of(work, struct kthread_flush_work, work);
	/* The marker lives on the flusher's stack: read it all before the flusher may return. */
	struct task_struct *waiter = fwork->waiter;

	rcu_read_lock();
	__atomic_store_n(&fwork->done, 1, __ATOMIC_SEQ_CST);
	wake_up_process(waiter);
	rcu_read_unlock();
}

static void kthread_wait_flush(struct kthread_flush_work *fwork)
{
	for (;;) {
		set_current_state(TASK_UNINTERRUPTIBLE);
		if (__atomic_load_n(&fwork->done, __ATOMIC_SEQ_CST))
			break;
		schedule();
	}
	__set_current_state(TASK_RUNNING);
}

void kthread_flush_work(struct kthread_work *work)
{
	struct kthread_flush_work fwork = {};
	struct kthread_worker *worker = work->worker;
	bool noop = false;

	if (!worker)
		return;
	kthread_init_work(&fwork.work, kthread_flush_work_fn);
	fwork.waiter = current;
	raw_spin_lock_irq(&worker->lock);
	if (!list_empty(&work->node))
		kthread_insert_work(worker, &fwork.work, work->node.next);
	else if (worker->current_work == work)
		kthread_insert_work(worker, &fwork.work, worker->work_list.next);
	else
		noop = true;
	raw_spin_unlock_irq(&worker->lock);
	if (!noop)
		kthread_wait_flush(&fwork);
}

void kthread_flush_worker(struct kthread_worker *worker)
{
	struct kthread_flush_work fwork = {};

	kthread_init_work(&fwork.work, kthread_flush_work_fn);
	fwork.waiter = current;
	kthread_queue_work(worker, &fwork.work);
	kthread_wait_flush(&fwork);
}

bool kthread_cancel_work_sync(struct kthread_work *work)
{
	struct kthread_worker *worker = work->worker;
	bool ret = false;

	if (!worker)
		return false;
	raw_spin_lock_irq(&worker->lock);
	WARN_ON_ONCE(work->worker != worker);
	work->canceling++;
	if (!list_empty(&work->node)) {
		list_del_init(&work->node);
		ret = true;
	}
	if (worker->current_work == work) {
		/* Running: wait for it to finish; the count keeps anyone from queueing it again. */
		raw_spin_unlock_irq(&worker->lock);
		kthread_flush_work(work);
		raw_spin_lock_irq(&worker->lock);
	}
	work->canceling--;
	raw_spin_unlock_irq(&worker->lock);
	return ret;
}
