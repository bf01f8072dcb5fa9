/*
 * Per-CPU counters: a 64-bit total that many CPUs change often and read rarely or
 * approximately.  Each CPU accumulates changes in a private signed 32-bit delta and folds it
 * into the shared count, under the counter's lock, only when the delta reaches a batch.
 * percpu_counter_read() is the cheap approximate value (the shared count alone), within
 * batch x (number of CPUs) of the exact one; percpu_counter_sum() is the exact value.
 *
 * Counters synchronise internally and may be updated from interrupt context.  All live
 * counters are on a global list so that the delta of a CPU that goes away can be folded.
 */
#pragma once

#include <norvu/compiler.h>
#include <norvu/types.h>
#include <norvu/gfp.h>
#include <norvu/list.h>
#include <norvu/percpu.h>
#include <norvu/spinlock.h>

struct lock_class_key;

struct percpu_counter {
	raw_spinlock_t lock;
	s64 count;
	struct list_head list;		/* on percpu_counters */
	s32 __percpu *counters;		/* NULL: not initialised, or destroyed */
	/*
	 * Odd while a limited add decides under the lock; bumped again when it is done.  A
	 * limited add that decided without the lock checks that no locked one ran meanwhile.
	 */
	unsigned int limit_seq;
};

/* The default batch: max(32, 2 x online CPUs), recomputed as CPUs come and go. */
extern int percpu_counter_batch;

int __percpu_counter_init_many(struct percpu_counter *fbc, s64 amount, gfp_t gfp,
			       u32 nr_counters, struct lock_class_key *key);
void percpu_counter_destroy_many(struct percpu_counter *fbc, u32 nr_counters);
void percpu_counter_set(struct percpu_counter *fbc, s64 amount);
void percpu_counter_add_batch(struct percpu_counter *fbc, s64 amount, s32 batch);
s64 __percpu_counter_sum(struct percpu_counter *fbc);
int __percpu_counter_compare(struct percpu_counter *fbc, s64 rhs, s32 batch);
bool __percpu_counter_limited_add(struct percpu_counter *fbc, s64 limit, s64 amount,
				  s32 batch);
void percpu_counter_sync(struct percpu_counter *fbc);
int percpu_counter_cpu_dead(unsigned int cpu);
int compute_batch_value(unsigned int cpu);
void percpu_counter_startup(void);

static inline int percpu_counter_init_many(struct percpu_counter *fbc, s64 value, gfp_t gfp,
					   u32 nr_counters)
{
	return __percpu_counter_init_many(fbc, value, gfp, nr_counters, nullptr);
}

static inline int percpu_counter_init(struct percpu_counter *fbc, s64 value, gfp_t gfp)
{
	return percpu_counter_init_many(fbc, value, gfp, 1);
}

static inline void percpu_counter_destroy(struct percpu_counter *fbc)
{
	percpu_counter_destroy_many(fbc, 1);
}

static inline int percpu_counter_compare(struct percpu_counter *fbc, s64 rhs)
{
	return __percpu_counter_compare(fbc, rhs, percpu_counter_batch);
}

static inline void percpu_counter_add(struct percpu_counter *fbc, s64 amount)
{
	percpu_counter_add_batch(fbc, amount, percpu_counter_batch);
}

static inline bool percpu_counter_limited_add(struct percpu_counter *fbc, s64 limit,
					      s64 amount)
{
	return __percpu_counter_limited_add(fbc, limit, amount, percpu_counter_batch);
}

/* Add with a batch so large that the delta is folded only by a sum or a dying CPU. */
static inline void percpu_counter_add_local(struct percpu_counter *fbc, s64 amount)
{
	percpu_counter_add_batch(fbc, amount, 0x7fffffff);
}

static inline s64 percpu_counter_sum_positive(struct percpu_counter *fbc)
{
	s64 ret = __percpu_counter_sum(fbc);

	return ret < 0 ? 0 : ret;
}

static inline s64 percpu_counter_sum(struct percpu_counter *fbc)
{
	return __percpu_counter_sum(fbc);
}

static inline s64 percpu_counter_read(struct percpu_counter *fbc)
{
	return READ_ONCE(fbc->count);
}

/* The approximate value, never negative (it may be while deltas are unfolded). */
static inline s64 percpu_counter_read_positive(struct percpu_counter *fbc)
{
	s64 ret = READ_ONCE(fbc->count);

	return ret >= 0 ? ret : 0;
}

static inline bool percpu_counter_initialized(struct percpu_counter *fbc)
{
	return fbc->counters != nullptr;
}

static inline void percpu_counter_inc(struct percpu_counter *fbc)
{
	percpu_counter_add(fbc, 1);
}

static inline void percpu_counter_dec(struct percpu_counter *fbc)
{
	percpu_counter_add(fbc, -1);
}

static inline void percpu_counter_sub(struct percpu_counter *fbc, s64 amount)
{
	percpu_counter_add(fbc, -amount);
}
