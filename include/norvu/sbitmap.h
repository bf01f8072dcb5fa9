/*
 * Scalable bitmaps: allocation of small integers (tags) from many CPUs at once.  The bits are
 * spread over words that each sit in their own cache line, each CPU starts its search at its
 * own hint, and a freed bit is first recorded in the word's separate `cleared` mask, so that
 * freeing and allocating write different cache lines.  A bit is in use when it is set in
 * `word` and clear in `cleared`; `cleared` is folded into `word` lazily, under `swap_lock`.
 *
 * The tag queue (sbitmap_queue) adds waiting: a task that finds no free tag sleeps on one of
 * eight wait queues, and freed tags wake sleepers in batches of `wake_batch`.
 *
 * Allocation and freeing are lockless; nothing here sleeps except the waiting tasks.
 */
#pragma once

#include <norvu/compiler.h>
#include <norvu/types.h>
#include <norvu/atomic.h>
#include <norvu/bitops.h>
#include <norvu/gfp.h>
#include <norvu/percpu.h>
#include <norvu/preempt.h>
#include <norvu/slab.h>
#include <norvu/spinlock.h>
#include <norvu/wait.h>

struct seq_file;

/* Size of the cache line each word and its `cleared` mask get for themselves. */
#define SBITMAP_CACHELINE	64

struct sbitmap_word {
	/* Set bit: allocated (unless also set in cleared). */
	unsigned long word;
	/* Set bit: freed, not yet cleared in word.  Written by freers only. */
	alignas(SBITMAP_CACHELINE) unsigned long cleared;
	/* Serialises moving cleared into word; taken with interrupts disabled. */
	raw_spinlock_t swap_lock;
};
static_assert(__builtin_offsetof(struct sbitmap_word, cleared) == SBITMAP_CACHELINE);
static_assert(alignof(struct sbitmap_word) == SBITMAP_CACHELINE);

struct sbitmap {
	unsigned int depth;		/* usable bits */
	unsigned int shift;		/* log2 of the bits per word, at most 6 */
	unsigned int map_nr;		/* words in use: ceil(depth / 2^shift) */
	bool round_robin;		/* allocate strictly in rotation */
	struct sbitmap_word *map;	/* null when depth is 0 */
	unsigned int __percpu *alloc_hint;	/* each CPU's next starting bit; may be null */
};

#define SBQ_WAIT_QUEUES	8
#define SBQ_WAKE_BATCH	8

struct sbq_wait_state {
	wait_queue_head_t wait;
};

struct sbitmap_queue {
	struct sbitmap sb;
	unsigned int wake_batch;	/* frees that wake one batch of waiters */
	atomic_t wake_index;		/* the wait queue to try first */
	struct sbq_wait_state *ws;	/* SBQ_WAIT_QUEUES wait queues */
	atomic_t ws_active;		/* registered waiters */
	unsigned int min_shallow_depth;	/* smallest shallow depth callers use */
	atomic_t completion_cnt;	/* frees counted while somebody waits */
	atomic_t wakeup_cnt;		/* frees answered by batch wake-ups */
};

/* A waiter: registered with sbq while it waits (counted in sbq->ws_active). */
struct sbq_wait {
	struct sbitmap_queue *sbq;
	struct wait_queue_entry wait;
};

#define DEFINE_SBQ_WAIT(name)							\
	struct sbq_wait name = {						\
		.sbq = nullptr,							\
		.wait = {							\
			.flags = 0,						\
			.private_ = current,					\
			.func = autoremove_wake_function,			\
			.entry = LIST_HEAD_INIT((name).wait.entry),		\
		},								\
	}

int sbitmap_init_node(struct sbitmap *sb, unsigned int depth, int shift, gfp_t flags, int node,
		      bool round_robin, bool alloc_hint);
void sbitmap_resize(struct sbitmap *sb, unsigned int depth);
int sbitmap_get(struct sbitmap *sb);
int sbitmap_get_shallow(struct sbitmap *sb, unsigned long shallow_depth);
int sbitmap_find_bit(struct sbitmap *sb, unsigned int shallow_depth, unsigned int index,
		     unsigned int alloc_hint, bool wrap);
bool sbitmap_any_bit_set(const struct sbitmap *sb);
unsigned int __sbitmap_weight(const struct sbitmap *sb, bool set);
unsigned int sbitmap_weight(const struct sbitmap *sb);
void sbitmap_show(struct sbitmap *sb, struct seq_file *m);
void sbitmap_bitmap_show(struct sbitmap *sb, struct seq_file *m);

/* The word size chosen for a map of @depth bits: at least four words when depth >= 4. */
static inline unsigned int sbitmap_calculate_shift(unsigned int depth)
{
	unsigned int shift = 6;

	if (depth >= 4) {
		while ((4U << shift) > depth)
			shift--;
	}
	return shift;
}

static inline void sbitmap_free(struct sbitmap *sb)
{
	free_percpu(sb->alloc_hint);
	sb->alloc_hint = nullptr;
	kvfree(sb->map);
	sb->map = nullptr;
}

#define SB_NR_TO_INDEX(sb, bitnr)	((bitnr) >> (sb)->shift)
#define SB_NR_TO_BIT(sb, bitnr)		((bitnr) & ((1U << (sb)->shift) - 1U))

/* The bit count of word @index: 2^shift, less for the last word. */
static inline unsigned int __map_depth(const struct sbitmap *sb, unsigned int index)
{
	if (index == sb->map_nr - 1)
		return sb->depth - (index << sb->shift);
	return 1U << sb->shift;
}

static inline void sbitmap_set_bit(struct sbitmap *sb, unsigned int bitnr)
{
	set_bit(SB_NR_TO_BIT(sb, bitnr), &sb->map[SB_NR_TO_INDEX(sb, bitnr)].word);
}

static inline void sbitmap_clear_bit(struct sbitmap *sb, unsigned int bitnr)
{
	clear_bit(SB_NR_TO_BIT(sb, bitnr), &sb->map[SB_NR_TO_INDEX(sb, bitnr)].word);
}

/* Frees @bitnr through its word's cleared mask (folded into word later). */
static inline void sbitmap_deferred_clear_bit(struct sbitmap *sb, unsigned int bitnr)
{
	set_bit(SB_NR_TO_BIT(sb, bitnr), &sb->map[SB_NR_TO_INDEX(sb, bitnr)].cleared);
}

static inline int sbitmap_test_bit(struct sbitmap *sb, unsigned int bitnr)
{
	return test_bit(SB_NR_TO_BIT(sb, bitnr), &sb->map[SB_NR_TO_INDEX(sb, bitnr)].word);
}

int sbitmap_queue_init_node(struct sbitmap_queue *sbq, unsigned int depth, int shift,
			    bool round_robin, gfp_t flags, int node);
void sbitmap_queue_resize(struct sbitmap_queue *sbq, unsigned int depth);
int sbitmap_queue_get_shallow(struct sbitmap_queue *sbq, unsigned int shallow_depth);
unsigned long __sbitmap_queue_get_batch(struct sbitmap_queue *sbq, int nr_tags,
					unsigned int *offset);
void sbitmap_queue_clear(struct sbitmap_queue *sbq, unsigned int nr, unsigned int cpu);
void sbitmap_queue_clear_batch(struct sbitmap_queue *sbq, int offset, int *tags, int nr_tags);
void sbitmap_queue_wake_up(struct sbitmap_queue *sbq, int nr);
void sbitmap_queue_wake_all(struct sbitmap_queue *sbq);
void sbitmap_queue_min_shallow_depth(struct sbitmap_queue *sbq, unsigned int min_shallow_depth);
void sbitmap_queue_recalculate_wake_batch(struct sbitmap_queue *sbq, unsigned int users);
void sbitmap_queue_show(struct sbitmap_queue *sbq, struct seq_file *m);

void sbitmap_prepare_to_wait(struct sbitmap_queue *sbq, struct sbq_wait_state *ws,
			     struct sbq_wait *sbq_wait, int state);
void sbitmap_finish_wait(struct sbitmap_queue *sbq, struct sbq_wait_state *ws,
			 struct sbq_wait *sbq_wait);
void sbitmap_add_wait_queue(struct sbitmap_queue *sbq, struct sbq_wait_state *ws,
			    struct sbq_wait *sbq_wait);
void sbitmap_del_wait_queue(struct sbq_wait *sbq_wait);

/* Frees the wait queues, then the map's hints and words. */
static inline void sbitmap_queue_free(struct sbitmap_queue *sbq)
{
	kfree(sbq->ws);
	sbq->ws = nullptr;
	sbitmap_free(&sbq->sb);
}

static inline int __sbitmap_queue_get(struct sbitmap_queue *sbq)
{
	return sbitmap_get(&sbq->sb);
}

/* A free tag or -1; *@cpu = the CPU it was taken on (its hint is updated on free). */
static inline int sbitmap_queue_get(struct sbitmap_queue *sbq, unsigned int *cpu)
{
	int nr;

	*cpu = (unsigned int)get_cpu();
	nr = __sbitmap_queue_get(sbq);
	put_cpu();
	return nr;
}

static inline int sbq_index_inc(int index)
{
	return (index + 1) & (SBQ_WAIT_QUEUES - 1);
}

static inline void sbq_index_atomic_inc(atomic_t *index)
{
	int old = atomic_read(index);
	int new_index = sbq_index_inc(old);

	atomic_cmpxchg(index, old, new_index);
}

/* The wait queue at *@wait_index, which then moves on to the next queue. */
static inline struct sbq_wait_state *sbq_wait_ptr(struct sbitmap_queue *sbq, atomic_t *wait_index)
{
	struct sbq_wait_state *ws = &sbq->ws[atomic_read(wait_index)];

	sbq_index_atomic_inc(wait_index);
	return ws;
}
