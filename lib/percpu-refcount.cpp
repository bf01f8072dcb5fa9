/*
 * Per-CPU reference counts: initialisation, mode switches, kill, revival and exit.
 *
 * Every mode change of every ref runs under percpu_ref_switch_lock.  A switch to atomic mode
 * sets the atomic bit, takes a reference for itself and queues an RCU callback; after the
 * grace period no CPU can still be adding to the per-CPU counter, so the callback adds the
 * per-CPU sum to the atomic count (removing the bias in the same step), confirms the switch
 * and drops its reference.  A mode change of a ref whose switch is still in flight sleeps on
 * percpu_ref_switch_waitq until it has completed.
 *
 * The mode bits are changed with atomic operations: the RCU callback frees the per-CPU
 * counter of a ref that may not return to per-CPU mode while a concurrent kill may be setting
 * the dead bit, and neither may lose the other's change.
 */
#include <norvu/percpu-refcount.h>
#include <norvu/bits.h>
#include <norvu/bug.h>
#include <norvu/errno.h>
#include <norvu/kernel.h>
#include <norvu/printk.h>
#include <norvu/slab.h>
#include <norvu/spinlock.h>
#include <norvu/wait.h>

#define PERCPU_COUNT_BIAS	(1LU << (BITS_PER_LONG - 1))

static DEFINE_SPINLOCK(percpu_ref_switch_lock);
static DECLARE_WAIT_QUEUE_HEAD(percpu_ref_switch_waitq);

static unsigned long __percpu *percpu_count_ptr(struct percpu_ref *ref)
{
	return (unsigned long __percpu *)(READ_ONCE(ref->percpu_count_ptr) &
					  ~(unsigned long)__PERCPU_REF_ATOMIC_DEAD);
}

static void ref_bits_set(struct percpu_ref *ref, unsigned long bits)
{
	__atomic_fetch_or(&ref->percpu_count_ptr, bits, __ATOMIC_SEQ_CST);
}

static void ref_bits_clear(struct percpu_ref *ref, unsigned long bits)
{
	__atomic_fetch_and(&ref->percpu_count_ptr, ~bits, __ATOMIC_SEQ_CST);
}

int percpu_ref_init(struct percpu_ref *ref, percpu_ref_func_t *release, unsigned int flags,
		    gfp_t gfp)
{
	size_t align = max_t(size_t, 1 << __PERCPU_REF_FLAG_BITS, __alignof__(unsigned long));
	unsigned long start_count = 0;
	struct percpu_ref_data *data;

	ref->percpu_count_ptr = (unsigned long)__alloc_percpu_gfp(sizeof(unsigned long), align,
								  gfp);
	if (!ref->percpu_count_ptr)
		return -ENOMEM;

	data = (struct percpu_ref_data *)kzalloc(sizeof(*ref->data), gfp);
	if (!data) {
		free_percpu((void __percpu *)ref->percpu_count_ptr);
		ref->percpu_count_ptr = 0;
		return -ENOMEM;
	}

	data->force_atomic = flags & PERCPU_REF_INIT_ATOMIC;
	data->allow_reinit = flags & PERCPU_REF_ALLOW_REINIT;

	if (flags & (PERCPU_REF_INIT_ATOMIC | PERCPU_REF_INIT_DEAD)) {
		ref->percpu_count_ptr |= __PERCPU_REF_ATOMIC;
		data->allow_reinit = true;
	} else {
		start_count += PERCPU_COUNT_BIAS;
	}

	if (flags & PERCPU_REF_INIT_DEAD)
		ref->percpu_count_ptr |= __PERCPU_REF_DEAD;
	else
		start_count++;

	atomic_long_set(&data->count, (long)start_count);

	data->release = release;
	data->confirm_switch = nullptr;
	data->ref = ref;
	ref->data = data;
	return 0;
}

/*
 * Free the per-CPU counter, if the ref still has one, keeping the mode bits (atomic set; the
 * dead bit as it is).  After percpu_ref_exit() the field holds the last count, not an address:
 * with no data there is nothing to free.
 */
static void free_percpu_counter(struct percpu_ref *ref)
{
	unsigned long __percpu *percpu_count = percpu_count_ptr(ref);

	if (!percpu_count || !ref->data)
		return;
	free_percpu(percpu_count);
	__atomic_fetch_and(&ref->percpu_count_ptr, (unsigned long)__PERCPU_REF_ATOMIC_DEAD,
			   __ATOMIC_SEQ_CST);
	ref_bits_set(ref, __PERCPU_REF_ATOMIC);
}

void percpu_ref_exit(struct percpu_ref *ref)
{
	struct percpu_ref_data *data = ref->data;
	unsigned long flags;

	if (!data)
		return;

	if (percpu_count_ptr(ref)) {
		WARN_ON_ONCE(data->confirm_switch);
		free_percpu_counter(ref);
	}

	spin_lock_irqsave(&percpu_ref_switch_lock, flags);
	ref->percpu_count_ptr = __PERCPU_REF_ATOMIC_DEAD |
		((unsigned long)atomic_long_read(&ref->data->count) << __PERCPU_REF_FLAG_BITS);
	ref->data = nullptr;
	spin_unlock_irqrestore(&percpu_ref_switch_lock, flags);

	kfree(data);
}

/* How many underflows are still reported in full. */
static atomic_t underflows_to_report = ATOMIC_INIT(3);

static void percpu_ref_switch_to_atomic_rcu(struct rcu_head *rcu)
{
	struct percpu_ref_data *data = container_of(rcu, struct percpu_ref_data, rcu);
	struct percpu_ref *ref = data->ref;
	unsigned long __percpu *percpu_count = percpu_count_ptr(ref);
	unsigned long count = 0;
	int cpu;

	for_each_possible_cpu(cpu)
		count += *per_cpu_ptr(percpu_count, cpu);

	pr_debug("%s: global %lu percpu %lu\n", __func__,
		 (unsigned long)atomic_long_read(&data->count), count);

	/*
	 * The atomic count holds the bias plus the references taken in atomic mode; the
	 * per-CPU sum may wrap, but adding it and removing the bias in one step gives the true
	 * count.
	 */
	atomic_long_add((long)(count - PERCPU_COUNT_BIAS), &data->count);

	if (WARN_ONCE(atomic_long_read(&data->count) <= 0,
		      "percpu ref (%ps) <= 0 (%ld) after switching to atomic",
		      data->release, atomic_long_read(&data->count)) &&
	    atomic_dec_if_positive(&underflows_to_report) >= 0)
		pr_err("%s: %s(): percpu_ref underflow", "percpu_ref_switch_to_atomic_rcu",
		       "percpu_ref_switch_to_atomic_rcu");

	/*
	 * A ref that may not return to per-CPU mode gives up its counter now, before the
	 * switch is confirmed: once confirm_switch is clear, other mode changes may run.
	 */
	if (!data->allow_reinit)
		free_percpu_counter(ref);

	data->confirm_switch(ref);
	WRITE_ONCE(data->confirm_switch, nullptr);
	wake_up_all(&percpu_ref_switch_waitq);

	/* Drop the reference the switch took. */
	percpu_ref_put(ref);
}

void percpu_ref_noop_confirm_switch(struct percpu_ref *ref)
{
}

static void __percpu_ref_switch_to_atomic(struct percpu_ref *ref,
					  percpu_ref_func_t *confirm_switch)
{
	if (READ_ONCE(ref->percpu_count_ptr) & __PERCPU_REF_ATOMIC) {
		if (confirm_switch)
			confirm_switch(ref);
		return;
	}

	/* Switching from per-CPU to atomic. */
	ref_bits_set(ref, __PERCPU_REF_ATOMIC);

	/* Non-NULL confirm_switch marks the switch as in flight. */
	ref->data->confirm_switch = confirm_switch ? confirm_switch :
		percpu_ref_noop_confirm_switch;

	percpu_ref_get(ref);	/* put after the switch is confirmed */
	call_rcu(&ref->data->rcu, percpu_ref_switch_to_atomic_rcu);
}

static void __percpu_ref_switch_to_percpu(struct percpu_ref *ref)
{
	unsigned long __percpu *percpu_count = percpu_count_ptr(ref);
	int cpu;

	if (!(READ_ONCE(ref->percpu_count_ptr) & __PERCPU_REF_ATOMIC))
		return;

	/* Without allow_reinit (or after exit) the per-CPU counter is gone. */
	if (WARN_ON_ONCE(!ref->data->allow_reinit || !percpu_count))
		return;

	atomic_long_add((long)PERCPU_COUNT_BIAS, &ref->data->count);

	/*
	 * Restore the per-CPU counters only after the bias is in place, and clear the atomic
	 * bit after the counters are zero: a get or put that sees per-CPU mode finds them so.
	 */
	for_each_possible_cpu(cpu)
		*per_cpu_ptr(percpu_count, cpu) = 0;

	__atomic_fetch_and(&ref->percpu_count_ptr, ~(unsigned long)__PERCPU_REF_ATOMIC,
			   __ATOMIC_RELEASE);
}

/* Wait (dropping the lock) until no switch of this ref is in flight. */
static void wait_for_switch_locked(struct percpu_ref *ref, unsigned long *flags)
{
	while (READ_ONCE(ref->data->confirm_switch)) {
		spin_unlock_irqrestore(&percpu_ref_switch_lock, *flags);
		wait_event(percpu_ref_switch_waitq, !READ_ONCE(ref->data->confirm_switch));
		spin_lock_irqsave(&percpu_ref_switch_lock, *flags);
	}
}

static void __percpu_ref_switch_mode(struct percpu_ref *ref, percpu_ref_func_t *confirm_switch,
				     unsigned long *flags)
{
	struct percpu_ref_data *data = ref->data;

	wait_for_switch_locked(ref, flags);

	if (data->force_atomic || percpu_ref_is_dying(ref))
		__percpu_ref_switch_to_atomic(ref, confirm_switch);
	else
		__percpu_ref_switch_to_percpu(ref);
}

void percpu_ref_switch_to_atomic(struct percpu_ref *ref, percpu_ref_func_t *confirm_switch)
{
	unsigned long flags;

	spin_lock_irqsave(&percpu_ref_switch_lock, flags);
	ref->data->force_atomic = true;
	__percpu_ref_switch_mode(ref, confirm_switch, &flags);
	spin_unlock_irqrestore(&percpu_ref_switch_lock, flags);
}

void percpu_ref_switch_to_atomic_sync(struct percpu_ref *ref)
{
	percpu_ref_switch_to_atomic(ref, nullptr);
	wait_event(percpu_ref_switch_waitq, !READ_ONCE(ref->data->confirm_switch));
}

void percpu_ref_switch_to_percpu(struct percpu_ref *ref)
{
	unsigned long flags;

	spin_lock_irqsave(&percpu_ref_switch_lock, flags);
	ref->data->force_atomic = false;
	__percpu_ref_switch_mode(ref, nullptr, &flags);
	spin_unlock_irqrestore(&percpu_ref_switch_lock, flags);
}

void percpu_ref_kill_and_confirm(struct percpu_ref *ref, percpu_ref_func_t *confirm_kill)
{
	unsigned long flags;

	spin_lock_irqsave(&percpu_ref_switch_lock, flags);

	WARN_ONCE(percpu_ref_is_dying(ref), "%s called more than once on %ps!",
		  "percpu_ref_kill_and_confirm", ref->data->release);

	ref_bits_set(ref, __PERCPU_REF_DEAD);
	__percpu_ref_switch_mode(ref, confirm_kill, &flags);
	percpu_ref_put(ref);

	spin_unlock_irqrestore(&percpu_ref_switch_lock, flags);
}

bool percpu_ref_is_zero(struct percpu_ref *ref)
{
	unsigned long __percpu *percpu_count;
	unsigned long count, flags;

	if (__ref_is_percpu(ref, &percpu_count))
		return false;

	/* The lock keeps the data from being freed under us. */
	spin_lock_irqsave(&percpu_ref_switch_lock, flags);
	if (ref->data)
		count = (unsigned long)atomic_long_read(&ref->data->count);
	else
		count = ref->percpu_count_ptr >> __PERCPU_REF_FLAG_BITS;
	spin_unlock_irqrestore(&percpu_ref_switch_lock, flags);

	return count == 0;
}

void percpu_ref_reinit(struct percpu_ref *ref)
{
	WARN_ON_ONCE(!percpu_ref_is_zero(ref));

	percpu_ref_resurrect(ref);
}

void percpu_ref_resurrect(struct percpu_ref *ref)
{
	unsigned long __percpu *percpu_count;
	unsigned long flags;

	spin_lock_irqsave(&percpu_ref_switch_lock, flags);

	WARN_ON_ONCE(!percpu_ref_is_dying(ref));
	WARN_ON_ONCE(__ref_is_percpu(ref, &percpu_count));

	ref_bits_clear(ref, __PERCPU_REF_DEAD);
	percpu_ref_get(ref);
	__percpu_ref_switch_mode(ref, nullptr, &flags);

	spin_unlock_irqrestore(&percpu_ref_switch_lock, flags);
}
