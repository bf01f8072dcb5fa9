/*
 * Kernel threads.  The creator makes the task directly (there is no thread-making thread) and
 * waits until the new thread has gone to sleep in kthread(), so that the caller's first
 * wake_up_process() is never lost.  The thread's record (struct kthread) is found from the
 * task through a small hash table and lives as long as the task structure, so kthread_stop()
 * can read the result after the thread is gone.
 */
#include <norvu/kernel.h>
#include <norvu/bitops.h>
#include <norvu/bug.h>
#include <norvu/errno.h>
#include <norvu/kthread.h>
#include <norvu/preempt.h>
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
	char *full_name;		/* the name, when longer than comm holds */
	struct task_struct *task;
	struct hlist_node node;		/* in kthread_hash */
};

#define KTHREAD_HASH_BITS	6

static struct hlist_head kthread_hash[1 << KTHREAD_HASH_BITS];
static DEFINE_RAW_SPINLOCK(kthread_hash_lock);

static struct hlist_head *kthread_bucket(const struct task_struct *p)
{
	unsigned long v = (unsigned long)p;

	v ^= v >> 7;
	v ^= v >> 13;
	return &kthread_hash[v & ((1UL << KTHREAD_HASH_BITS) - 1)];
}

static struct kthread *kthread_lookup(const struct task_struct *p)
{
	struct kthread *kthread, *found = nullptr;
	unsigned long flags;

	raw_spin_lock_irqsave(&kthread_hash_lock, flags);
	hlist_for_each_entry(kthread, kthread_bucket(p), node) {
		if (kthread->task == p) {
			found = kthread;
			break;
		}
	}
	raw_spin_unlock_irqrestore(&kthread_hash_lock, flags);
	return found;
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
	return kthread_lookup(k);
}

/* The record of @p if it is a kernel thread that has one. */
static struct kthread *__to_kthread(struct task_struct *p)
{
	if (!(p->flags & PF_KTHREAD))
		return nullptr;
	return kthread_lookup(p);
}

bool set_kthread_struct(struct task_struct *p)
{
	struct kthread *kthread;
	unsigned long flags;

	if (WARN_ON_ONCE(__to_kthread(p)))
		return false;
	kthread = (struct kthread *)kzalloc(sizeof(*kthread), GFP_KERNEL);
	if (!kthread)
		return false;
	kthread->task = p;
	raw_spin_lock_irqsave(&kthread_hash_lock, flags);
	hlist_add_head(&kthread->node, kthread_bucket(p));
	raw_spin_unlock_irqrestore(&kthread_hash_lock, flags);
	return true;
}

void free_kthread_struct(struct task_struct *k)
{
	struct kthread *kthread = kthread_lookup(k);
	unsigned long flags;

	if (!kthread)
		return;
	raw_spin_lock_irqsave(&kthread_hash_lock, flags);
	hlist_del(&kthread->node);
	raw_spin_unlock_irqrestore(&kthread_hash_lock, flags);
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
		schedule();
	}
	__set_current_state(TASK_RUNNING);
}

void kthread_parkme(void)
{
	__kthread_parkme(to_kthread(current));
}

/*
 * Asks @k to park; it does so at its next kthread_parkme().  The least form does not wait for
 * it to get there.
 */
int kthread_park(struct task_struct *k)
{
	struct kthread *kthread = to_kthread(k);

	if (WARN_ON(k->flags & PF_EXITING))
		return -ENOSYS;
	set_bit(KTHREAD_SHOULD_PARK, &kthread->flags);
	if (k != current)
		wake_up_process(k);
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
	/* Pairs with kthread_stop(): one of the two sees the other's store. */
	__atomic_store_n(&kthread->exited, 1, __ATOMIC_SEQ_CST);
	waiter = __atomic_load_n(&kthread->exit_waiter, __ATOMIC_SEQ_CST);
	if (waiter)
		wake_up_process(waiter);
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
	__atomic_store_n(&create->asleep, 1, __ATOMIC_SEQ_CST);
	wake_up_process(creator);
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
	for (;;) {
		set_current_state(TASK_UNINTERRUPTIBLE);
		if (__atomic_load_n(&kthread->exited, __ATOMIC_SEQ_CST))
			break;
		schedule();
	}
	__set_current_state(TASK_RUNNING);
	ret = kthread->result;
	put_task_struct(k);
	return (int)ret;
}
