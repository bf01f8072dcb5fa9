/*
 * Per-CPU counters.
 *
 * An add changes this CPU's delta with a CPU-local compare-exchange (atomic against interrupt
 * handlers on the same CPU, which may update it too) and takes the counter's lock only when
 * the delta would reach the batch: then the delta and the amount go into count together.
 * Sums and folds read other CPUs' deltas while those CPUs may be adding without the lock, so
 * a sum is exact only up to changes that race with it.
 *
 * Lock order: percpu_counters_lock, then a counter's lock; both with interrupts disabled.
 */
#include <norvu/percpu_counter.h>
#include <norvu/bug.h>
#include <norvu/cpuhotplug.h>
#include <norvu/cpumask.h>
#include <norvu/errno.h>
#include <norvu/kernel.h>
#include <norvu/percpu.h>

static LIST_HEAD(percpu_counters);
static DEFINE_SPINLOCK(percpu_counters_lock);

int percpu_counter_batch = 32;

static inline s32 *this_delta(struct percpu_counter *fbc)
{
	return this_cpu_ptr(fbc->counters);
}

static inline s64 abs64(s64 v)
{
	return v < 0 ? -v : v;
}

/*
 * The most the approximate value can be away from the exact one: batch per online CPU.
 * Computed in 64 bits: a 32-bit product wraps for large batches and would let the
 * approximate value decide comparisons it cannot.
 */
static inline s64 counter_slack(s32 batch)
{
	return (s64)batch * (s64)num_online_cpus();
}

void percpu_counter_set(struct percpu_counter *fbc, s64 amount)
{
	unsigned long flags;
	int cpu;

	raw_spin_lock_irqsave(&fbc->lock, flags);
	for_each_possible_cpu(cpu) {
		s32 *pcount = per_cpu_ptr(fbc->counters, cpu);

		WRITE_ONCE(*pcount, 0);
	}
	WRITE_ONCE(fbc->count, amount);
	raw_spin_unlock_irqrestore(&fbc->lock, flags);
}

void percpu_counter_add_batch(struct percpu_counter *fbc, s64 amount, s32 batch)
{
	unsigned long flags;
	s32 *delta;
	s64 count;

	preempt_disable();
	delta = this_delta(fbc);
	count = READ_ONCE(*delta);
	for (;;) {
		if (abs64(count + amount) >= batch)
			break;
		s32 old = (s32)count;
		/* Only this CPU's interrupt handlers can change the delta under us. */
		if (try_cmpxchg(delta, &old, (s32)(count + amount))) {
			preempt_enable();
			return;
		}
		count = old;
	}

	raw_spin_lock_irqsave(&fbc->lock, flags);
	/* Read again: an interrupt may have folded or changed it. */
	count = READ_ONCE(*delta);
	WRITE_ONCE(fbc->count, fbc->count + count + amount);
	WRITE_ONCE(*delta, (s32)(READ_ONCE(*delta) - count));
	raw_spin_unlock_irqrestore(&fbc->lock, flags);
	preempt_enable();
}

/* Fold this CPU's delta into count. */
void percpu_counter_sync(struct percpu_counter *fbc)
{
	unsigned long flags;
	s32 *delta;
	s64 count;

	raw_spin_lock_irqsave(&fbc->lock, flags);
	delta = this_delta(fbc);
	count = READ_ONCE(*delta);
	WRITE_ONCE(fbc->count, fbc->count + count);
	WRITE_ONCE(*delta, (s32)(READ_ONCE(*delta) - count));
	raw_spin_unlock_irqrestore(&fbc->lock, flags);
}

/* count plus the deltas of the online and dying CPUs (the others' were folded), lock held. */
static s64 sum_deltas_locked(struct percpu_counter *fbc, s64 start)
{
	unsigned int cpu;

	for_each_cpu_or(cpu, cpu_online_mask, cpu_dying_mask)
		start += READ_ONCE(*per_cpu_ptr(fbc->counters, cpu));
	return start;
}

s64 __percpu_counter_sum(struct percpu_counter *fbc)
{
	unsigned long flags;
	s64 ret;

	raw_spin_lock_irqsave(&fbc->lock, flags);
	ret = sum_deltas_locked(fbc, fbc->count);
	raw_spin_unlock_irqrestore(&fbc->lock, flags);
	return ret;
}

int __percpu_counter_init_many(struct percpu_counter *fbc, s64 amount, gfp_t gfp,
			       u32 nr_counters, struct lock_class_key *key)
{
	unsigned long flags;
	s32 __percpu *counters;
	u32 i;

	counters = (s32 __percpu *)__alloc_percpu_gfp(nr_counters * sizeof(*counters),
						      __alignof__(*counters), gfp);
	if (!counters) {
		fbc[0].counters = nullptr;
		return -ENOMEM;
	}

	for (i = 0; i < nr_counters; i++) {
		raw_spin_lock_init(&fbc[i].lock);
		INIT_LIST_HEAD(&fbc[i].list);
		fbc[i].count = amount;
		fbc[i].counters = &counters[i];
		fbc[i].limit_seq = 0;
	}

	spin_lock_irqsave(&percpu_counters_lock, flags);
	for (i = 0; i < nr_counters; i++)
		list_add(&fbc[i].list, &percpu_counters);
	spin_unlock_irqrestore(&percpu_counters_lock, flags);
	return 0;
}

void percpu_counter_destroy_many(struct percpu_counter *fbc, u32 nr_counters)
{
	unsigned long flags;
	u32 i;

	if (WARN_ON_ONCE(!fbc))
		return;

	if (!fbc[0].counters)
		return;

	spin_lock_irqsave(&percpu_counters_lock, flags);
	for (i = 0; i < nr_counters; i++)
		list_del(&fbc[i].list);
	spin_unlock_irqrestore(&percpu_counters_lock, flags);

	free_percpu(fbc[0].counters);

	for (i = 0; i < nr_counters; i++)
		fbc[i].counters = nullptr;
}

/*
 * Compare the counter with rhs: -1, 0 or 1.  The approximate value decides when it is further
 * from rhs than it can be from the exact value; otherwise the exact sum does.
 */
int __percpu_counter_compare(struct percpu_counter *fbc, s64 rhs, s32 batch)
{
	s64 count;

	count = percpu_counter_read(fbc);
	if (abs64(count - rhs) > counter_slack(batch)) {
		if (count > rhs)
			return 1;
		return -1;
	}
	count = percpu_counter_sum(fbc);
	if (count > rhs)
		return 1;
	if (count < rhs)
		return -1;
	return 0;
}

/*
 * Add amount unless that takes the exact total past limit (above it for a positive amount,
 * below it for a negative one).  Counter, limit and amount must be far from the ends of the
 * s64 range.
 */
bool __percpu_counter_limited_add(struct percpu_counter *fbc, s64 limit, s64 amount,
				  s32 batch)
{
	s64 count, unknown;
	unsigned long flags;
	bool good = false;
	s32 *delta;

	if (amount == 0)
		return true;

	local_irq_save(flags);
	preempt_disable();
	delta = this_delta(fbc);
	unknown = counter_slack(batch);
	count = READ_ONCE(*delta);

	/*
	 * Skip the lock when the approximate value decides.  The shared count read here may be
	 * overtaken by locked limited adds of other CPUs before our delta is stored; each of
	 * those summed the deltas exactly, so it either saw ours (the sequence did not move
	 * before our re-check) or we see its sequence move, take the delta back and decide
	 * under the lock.  Taking it back only undoes an amount nobody relied on.
	 */
	unsigned int seq = smp_load_acquire(&fbc->limit_seq);

	if (!(seq & 1) && abs64(count + amount) <= batch &&
	    ((amount > 0 && READ_ONCE(fbc->count) + unknown <= limit) ||
	     (amount < 0 && READ_ONCE(fbc->count) - unknown >= limit))) {
		WRITE_ONCE(*delta, (s32)(count + amount));
		smp_mb();
		if (READ_ONCE(fbc->limit_seq) == seq) {
			preempt_enable();
			local_irq_restore(flags);
			return true;
		}
		WRITE_ONCE(*delta, (s32)count);
	}

	raw_spin_lock(&fbc->lock);
	WRITE_ONCE(fbc->limit_seq, fbc->limit_seq + 1);
	smp_mb();
	count = fbc->count + amount;

	/* Can the approximate value still decide? */
	if (amount > 0) {
		if (count - unknown > limit)
			goto out;
		if (count + unknown <= limit)
			good = true;
	} else {
		if (count + unknown < limit)
			goto out;
		if (count - unknown >= limit)
			good = true;
	}

	if (!good) {
		count = sum_deltas_locked(fbc, count);
		if (amount > 0) {
			if (count > limit)
				goto out;
		} else {
			if (count < limit)
				goto out;
		}
		good = true;
	}

	count = READ_ONCE(*delta);
	WRITE_ONCE(fbc->count, fbc->count + count + amount);
	WRITE_ONCE(*delta, (s32)(READ_ONCE(*delta) - count));
out:
	smp_store_release(&fbc->limit_seq, fbc->limit_seq + 1);
	raw_spin_unlock(&fbc->lock);
	preempt_enable();
	local_irq_restore(flags);
	return good;
}

int compute_batch_value(unsigned int cpu)
{
	int nr = (int)num_online_cpus();

	percpu_counter_batch = max(32, nr * 2);
	return 0;
}

/* Fold the delta of a CPU that went away into every counter. */
int percpu_counter_cpu_dead(unsigned int cpu)
{
	struct percpu_counter *fbc;
	unsigned long flags;

	compute_batch_value(cpu);

	spin_lock_irqsave(&percpu_counters_lock, flags);
	list_for_each_entry(fbc, &percpu_counters, list) {
		s32 *pcount;

		raw_spin_lock(&fbc->lock);
		pcount = per_cpu_ptr(fbc->counters, cpu);
		fbc->count += *pcount;
		*pcount = 0;
		raw_spin_unlock(&fbc->lock);
	}
	spin_unlock_irqrestore(&percpu_counters_lock, flags);
	return 0;
}

void percpu_counter_startup(void)
{
	int ret;

	ret = cpuhp_setup_state(CPUHP_AP_ONLINE_DYN, "lib/percpu_cnt:online",
				compute_batch_value, nullptr);
	WARN_ON(ret < 0);
	ret = cpuhp_setup_state_nocalls(CPUHP_PERCPU_CNT_DEAD, "lib/percpu_cnt:dead", nullptr,
					percpu_counter_cpu_dead);
	WARN_ON(ret < 0);
}
