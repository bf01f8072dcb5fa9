/*
 * Scalable bitmaps and the tag queue built on them: set-up and resizing, the per-word search
 * with per-CPU hints and shallow limits, batch allocation and freeing, the counted batch
 * wake-ups of waiters on eight wait queues, and the debugfs text of both.
 *
 * A bit is taken with an atomic test-and-set and given back through the word's `cleared`
 * mask, so that allocators and freers never write the same cache line; a search that finds
 * a word full folds `cleared` into `word` under `swap_lock` and retries.
 */
#include <norvu/sbitmap.h>
#include <norvu/bitmap.h>
#include <norvu/bug.h>
#include <norvu/errno.h>
#include <norvu/irqflags.h>
#include <norvu/kernel.h>
#include <norvu/random.h>
#include <norvu/seq_file.h>
#include <norvu/slab.h>
#include <norvu/smp.h>

namespace {

/* All bits of a word of @depth bits (1 to 64). */
inline unsigned long sbitmap_word_mask(unsigned int depth)
{
	return depth >= BITS_PER_LONG ? ~0UL : (1UL << depth) - 1;
}

int init_alloc_hint(struct sbitmap *sb, gfp_t flags)
{
	unsigned int depth = sb->depth;
	int i;

	sb->alloc_hint = alloc_percpu_gfp(unsigned int, flags);
	if (!sb->alloc_hint)
		return -ENOMEM;
	for_each_possible_cpu(i)
		*per_cpu_ptr(sb->alloc_hint, i) =
			depth && !sb->round_robin ? get_random_u32_below(depth) : 0;
	return 0;
}

inline unsigned int update_alloc_hint_before_get(struct sbitmap *sb, unsigned int depth)
{
	unsigned int *hintp = this_cpu_ptr(sb->alloc_hint);
	unsigned int hint = READ_ONCE(*hintp);

	if (unlikely(hint >= depth)) {
		hint = depth ? get_random_u32_below(depth) : 0;
		WRITE_ONCE(*hintp, hint);
	}
	return hint;
}

inline void update_alloc_hint_after_get(struct sbitmap *sb, unsigned int depth,
					unsigned int hint, int nr)
{
	unsigned int *hintp = this_cpu_ptr(sb->alloc_hint);

	if (nr == -1) {
		/* The map is full: a hint does not help. */
		WRITE_ONCE(*hintp, 0U);
	} else if ((unsigned int)nr == hint || unlikely(sb->round_robin)) {
		/* Only a hint that was used moves on. */
		hint = (unsigned int)nr + 1;
		if (hint >= depth - 1)
			hint = 0;
		WRITE_ONCE(*hintp, hint);
	}
}

/* Folds the freed bits of @map into its word. */
void sbitmap_deferred_clear_word(struct sbitmap_word *map)
{
	unsigned long flags, mask;

	raw_spin_lock_irqsave(&map->swap_lock, flags);
	if (map->cleared) {
		mask = xchg(&map->cleared, 0UL);
		__atomic_fetch_and(&map->word, ~mask, __ATOMIC_SEQ_CST);
	}
	raw_spin_unlock_irqrestore(&map->swap_lock, flags);
}

/*
 * After a failed search of @map (limit @depth from @alloc_hint): folds `cleared` into `word`
 * and returns true when that freed something, or, with nothing to fold, true only when some
 * bit of the searched range was freed meanwhile.  False: give up on this word.
 */
bool sbitmap_deferred_clear(struct sbitmap_word *map, unsigned int depth,
			    unsigned int alloc_hint, bool wrap)
{
	unsigned long flags, mask, word_mask;
	bool ret = true;

	raw_spin_lock_irqsave(&map->swap_lock, flags);
	if (!map->cleared) {
		if (depth == 0) {
			ret = false;
		} else {
			word_mask = sbitmap_word_mask(depth);
			/*
			 * A search that does not wrap looked only at the bits from the hint up;
			 * counting the bits below it as free would retry for ever.
			 */
			if (!wrap && alloc_hint)
				word_mask &= ~sbitmap_word_mask(min(alloc_hint, depth));
			ret = (READ_ONCE(map->word) & word_mask) != word_mask;
		}
	} else {
		mask = xchg(&map->cleared, 0UL);
		__atomic_fetch_and(&map->word, ~mask, __ATOMIC_SEQ_CST);
	}
	raw_spin_unlock_irqrestore(&map->swap_lock, flags);
	return ret;
}

/* Takes a clear bit below @depth of @word, from @hint, wrapping once when asked. */
int __sbitmap_get_word(unsigned long *word, unsigned int depth, unsigned int hint, bool wrap)
{
	unsigned int nr;

	/* A search from bit 0 has nothing to wrap to. */
	wrap = wrap && hint;
	for (;;) {
		nr = (unsigned int)find_next_zero_bit(word, depth, hint);
		if (unlikely(nr >= depth)) {
			if (hint && wrap) {
				hint = 0;
				continue;
			}
			return -1;
		}
		if (!test_and_set_bit_lock(nr, word))
			return (int)nr;
		hint = nr + 1;
		if (hint >= depth - 1)
			hint = 0;
	}
}

int sbitmap_find_bit_in_word(struct sbitmap_word *map, unsigned int depth,
			     unsigned int alloc_hint, bool wrap)
{
	int nr;

	do {
		nr = __sbitmap_get_word(&map->word, depth, alloc_hint, wrap);
		if (nr != -1)
			break;
	} while (sbitmap_deferred_clear(map, depth, alloc_hint, wrap));
	return nr;
}

/* Word @index's share of a shallow depth: the shares of all words add up to about it. */
unsigned int __map_depth_with_shallow(const struct sbitmap *sb, unsigned int index,
				      unsigned int shallow_depth)
{
	unsigned int word_depth = __map_depth(sb, index);
	u64 product, reminder;
	unsigned int d;

	if (shallow_depth >= sb->depth)
		return word_depth;
	/* In 64 bits: word_depth * shallow_depth overflows 32 bits for large maps. */
	product = (u64)word_depth * shallow_depth;
	d = (unsigned int)(product / sb->depth);
	reminder = product % sb->depth;
	if (reminder >= (u64)(index + 1) * word_depth)
		d++;
	return d;
}

int __sbitmap_get(struct sbitmap *sb, unsigned int alloc_hint)
{
	unsigned int index = SB_NR_TO_INDEX(sb, alloc_hint);

	/* Round robin continues within the word from the hint and does not wrap. */
	alloc_hint = sb->round_robin ? SB_NR_TO_BIT(sb, alloc_hint) : 0;
	return sbitmap_find_bit(sb, ~0U, index, alloc_hint, !sb->round_robin);
}

int __sbitmap_get_shallow(struct sbitmap *sb, unsigned int alloc_hint,
			  unsigned long shallow_depth)
{
	unsigned int index = SB_NR_TO_INDEX(sb, alloc_hint);

	alloc_hint = SB_NR_TO_BIT(sb, alloc_hint);
	return sbitmap_find_bit(sb, (unsigned int)min(shallow_depth, (unsigned long)~0U), index,
				alloc_hint, true);
}

void emit_byte(struct seq_file *m, unsigned int offset, u8 byte)
{
	if ((offset & 0xf) == 0) {
		if (offset != 0)
			seq_putc(m, '\n');
		seq_printf(m, "%08x:", offset);
	}
	if ((offset & 0x1) == 0)
		seq_putc(m, ' ');
	seq_printf(m, "%02x", byte);
}

unsigned int sbq_calc_wake_batch(struct sbitmap_queue *sbq, unsigned int depth)
{
	return clamp(min(depth, sbq->min_shallow_depth) / SBQ_WAIT_QUEUES, 1U,
		     (unsigned int)SBQ_WAKE_BATCH);
}

void sbitmap_queue_update_wake_batch(struct sbitmap_queue *sbq, unsigned int depth)
{
	unsigned int wake_batch = sbq_calc_wake_batch(sbq, depth);

	if (sbq->wake_batch != wake_batch)
		WRITE_ONCE(sbq->wake_batch, wake_batch);
}

void sbitmap_update_cpu_hint(struct sbitmap *sb, unsigned int cpu, unsigned int tag)
{
	if (likely(!sb->round_robin && tag < sb->depth))
		WRITE_ONCE(*per_cpu_ptr(sb->alloc_hint, cpu), tag);
}

/* Wakes up to @nr exclusive waiters, queue by queue from wake_index. */
void __sbitmap_queue_wake_up(struct sbitmap_queue *sbq, int nr)
{
	int i, wake_index, woken;

	if (!atomic_read(&sbq->ws_active))
		return;

	wake_index = atomic_read(&sbq->wake_index);
	for (i = 0; i < SBQ_WAIT_QUEUES; i++) {
		struct sbq_wait_state *ws = &sbq->ws[wake_index];

		/*
		 * Advance the index before looking at this queue: the next batch starts at the
		 * next queue even if this one is not emptied.
		 */
		wake_index = sbq_index_inc(wake_index);
		if (waitqueue_active(&ws->wait)) {
			/* __wake_up() returns the number of exclusive waiters woken. */
			woken = wake_up_nr(&ws->wait, nr);
			if (woken == nr)
				break;
			nr -= woken;
		}
	}
	if (wake_index != atomic_read(&sbq->wake_index))
		atomic_set(&sbq->wake_index, wake_index);
}

} /* namespace */

int sbitmap_init_node(struct sbitmap *sb, unsigned int depth, int shift, gfp_t flags, int node,
		      bool round_robin, bool alloc_hint)
{
	unsigned int bits_per_word;
	unsigned int i;

	if (shift < 0)
		shift = (int)sbitmap_calculate_shift(depth);
	/* At most one unsigned long per word. */
	if (shift > 6)
		return -EINVAL;
	bits_per_word = 1U << shift;

	sb->shift = (unsigned int)shift;
	sb->depth = depth;
	sb->map_nr = DIV_ROUND_UP(sb->depth, bits_per_word);
	sb->round_robin = round_robin;
	/* Null even without words, so that sbitmap_free() and the getters see no hints. */
	sb->alloc_hint = nullptr;

	if (depth == 0) {
		sb->map = nullptr;
		return 0;
	}

	if (alloc_hint && init_alloc_hint(sb, flags))
		return -ENOMEM;

	sb->map = (struct sbitmap_word *)__kvmalloc_node_noprof(
		(size_t)sb->map_nr * sizeof(*sb->map), alignof(struct sbitmap_word),
		flags | __GFP_ZERO, node);
	if (!sb->map) {
		free_percpu(sb->alloc_hint);
		sb->alloc_hint = nullptr;
		return -ENOMEM;
	}
	for (i = 0; i < sb->map_nr; i++)
		raw_spin_lock_init(&sb->map[i].swap_lock);
	return 0;
}

void sbitmap_resize(struct sbitmap *sb, unsigned int depth)
{
	unsigned int bits_per_word = 1U << sb->shift;
	unsigned int i;

	for (i = 0; i < sb->map_nr; i++)
		sbitmap_deferred_clear_word(&sb->map[i]);

	sb->depth = depth;
	sb->map_nr = DIV_ROUND_UP(sb->depth, bits_per_word);
}

int sbitmap_find_bit(struct sbitmap *sb, unsigned int shallow_depth, unsigned int index,
		     unsigned int alloc_hint, bool wrap)
{
	unsigned int i;
	int nr = -1;

	for (i = 0; i < sb->map_nr; i++) {
		unsigned int depth = __map_depth_with_shallow(sb, index, shallow_depth);

		if (depth)
			nr = sbitmap_find_bit_in_word(&sb->map[index], depth, alloc_hint, wrap);
		if (nr != -1) {
			nr += (int)(index << sb->shift);
			break;
		}
		/* The next word is searched from its start. */
		alloc_hint = 0;
		if (++index >= sb->map_nr)
			index = 0;
	}
	return nr;
}

int sbitmap_get(struct sbitmap *sb)
{
	unsigned int hint, depth;
	int nr;

	if (WARN_ON_ONCE(unlikely(!sb->alloc_hint)))
		return -1;

	depth = READ_ONCE(sb->depth);
	hint = update_alloc_hint_before_get(sb, depth);
	nr = __sbitmap_get(sb, hint);
	update_alloc_hint_after_get(sb, depth, hint, nr);
	return nr;
}

int sbitmap_get_shallow(struct sbitmap *sb, unsigned long shallow_depth)
{
	unsigned int hint, depth;
	int nr;

	if (WARN_ON_ONCE(unlikely(!sb->alloc_hint)))
		return -1;

	depth = READ_ONCE(sb->depth);
	hint = update_alloc_hint_before_get(sb, depth);
	nr = __sbitmap_get_shallow(sb, hint, shallow_depth);
	update_alloc_hint_after_get(sb, depth, hint, nr);
	return nr;
}

bool sbitmap_any_bit_set(const struct sbitmap *sb)
{
	unsigned int i;

	for (i = 0; i < sb->map_nr; i++) {
		if (READ_ONCE(sb->map[i].word) & ~READ_ONCE(sb->map[i].cleared))
			return true;
	}
	return false;
}

unsigned int __sbitmap_weight(const struct sbitmap *sb, bool set)
{
	unsigned int i, weight = 0;

	for (i = 0; i < sb->map_nr; i++) {
		const struct sbitmap_word *word = &sb->map[i];
		unsigned long bits = set ? READ_ONCE(word->word) : READ_ONCE(word->cleared);

		weight += bitmap_weight(&bits, __map_depth(sb, i));
	}
	return weight;
}

static unsigned int sbitmap_cleared(const struct sbitmap *sb)
{
	return __sbitmap_weight(sb, false);
}

unsigned int sbitmap_weight(const struct sbitmap *sb)
{
	return __sbitmap_weight(sb, true) - sbitmap_cleared(sb);
}

void sbitmap_show(struct sbitmap *sb, struct seq_file *m)
{
	seq_printf(m, "depth=%u\n", sb->depth);
	seq_printf(m, "busy=%u\n", sbitmap_weight(sb));
	seq_printf(m, "cleared=%u\n", sbitmap_cleared(sb));
	seq_printf(m, "bits_per_word=%u\n", 1U << sb->shift);
	seq_printf(m, "map_nr=%u\n", sb->map_nr);
}

void sbitmap_bitmap_show(struct sbitmap *sb, struct seq_file *m)
{
	unsigned int byte_bits = 0;
	unsigned int offset = 0;
	unsigned int i;
	u8 byte = 0;

	for (i = 0; i < sb->map_nr; i++) {
		unsigned long word = READ_ONCE(sb->map[i].word);
		unsigned long cleared = READ_ONCE(sb->map[i].cleared);
		unsigned int word_bits = __map_depth(sb, i);

		word &= ~cleared;
		while (word_bits > 0) {
			unsigned int bits = min(8 - byte_bits, word_bits);

			byte |= (u8)((word & ((1UL << bits) - 1)) << byte_bits);
			byte_bits += bits;
			if (byte_bits == 8) {
				emit_byte(m, offset, byte);
				byte = 0;
				byte_bits = 0;
				offset++;
			}
			word >>= bits;
			word_bits -= bits;
		}
	}
	if (byte_bits) {
		emit_byte(m, offset, byte);
		offset++;
	}
	if (offset)
		seq_putc(m, '\n');
}

int sbitmap_queue_init_node(struct sbitmap_queue *sbq, unsigned int depth, int shift,
			    bool round_robin, gfp_t flags, int node)
{
	int ret;
	int i;

	ret = sbitmap_init_node(&sbq->sb, depth, shift, flags, node, round_robin, true);
	if (ret)
		return ret;

	sbq->min_shallow_depth = ~0U;
	sbq->wake_batch = sbq_calc_wake_batch(sbq, depth);
	atomic_set(&sbq->wake_index, 0);
	atomic_set(&sbq->ws_active, 0);
	atomic_set(&sbq->completion_cnt, 0);
	atomic_set(&sbq->wakeup_cnt, 0);

	sbq->ws = (struct sbq_wait_state *)kzalloc_node(SBQ_WAIT_QUEUES * sizeof(*sbq->ws), flags,
							node);
	if (!sbq->ws) {
		sbitmap_free(&sbq->sb);
		return -ENOMEM;
	}
	for (i = 0; i < SBQ_WAIT_QUEUES; i++)
		init_waitqueue_head(&sbq->ws[i].wait);
	return 0;
}

void sbitmap_queue_recalculate_wake_batch(struct sbitmap_queue *sbq, unsigned int users)
{
	unsigned int depth;

	/* No users shares the queue like one. */
	if (!users)
		users = 1;
	depth = sbq->sb.depth / users + (sbq->sb.depth % users != 0);
	WRITE_ONCE(sbq->wake_batch,
		   clamp(depth / SBQ_WAIT_QUEUES, 1U, (unsigned int)SBQ_WAKE_BATCH));
}

void sbitmap_queue_resize(struct sbitmap_queue *sbq, unsigned int depth)
{
	sbitmap_queue_update_wake_batch(sbq, depth);
	sbitmap_resize(&sbq->sb, depth);
}

int sbitmap_queue_get_shallow(struct sbitmap_queue *sbq, unsigned int shallow_depth)
{
	WARN_ON_ONCE(shallow_depth < sbq->min_shallow_depth);
	return sbitmap_get_shallow(&sbq->sb, shallow_depth);
}

unsigned long __sbitmap_queue_get_batch(struct sbitmap_queue *sbq, int nr_tags,
					unsigned int *offset)
{
	struct sbitmap *sb = &sbq->sb;
	unsigned int hint, depth, index, i;

	/* A queue created with depth 0 has no words and no hints to start from. */
	if (unlikely(sb->round_robin) || nr_tags <= 0 || unlikely(!sb->alloc_hint))
		return 0;

	depth = READ_ONCE(sb->depth);
	hint = update_alloc_hint_before_get(sb, depth);
	index = SB_NR_TO_INDEX(sb, hint);

	for (i = 0; i < sb->map_nr; i++) {
		struct sbitmap_word *map = &sb->map[index];
		unsigned int map_depth = __map_depth(sb, index);
		unsigned long full = sbitmap_word_mask(map_depth);
		unsigned long get_mask, val;
		unsigned int nr;

		sbitmap_deferred_clear_word(map);
		val = READ_ONCE(map->word);
		if ((val & full) == full)
			goto next;
		nr = (unsigned int)find_first_zero_bit(&val, map_depth);
		if (nr + (unsigned int)nr_tags <= map_depth) {
			get_mask = sbitmap_word_mask((unsigned int)nr_tags) << nr;
			while (!try_cmpxchg(&map->word, &val, val | get_mask))
				;
			get_mask = (get_mask & ~val) >> nr;
			if (get_mask) {
				*offset = nr + (index << sb->shift);
				unsigned int last = *offset + (unsigned int)nr_tags - 1;

				update_alloc_hint_after_get(sb, depth, hint, (int)last);
				return get_mask;
			}
		}
next:
		if (++index >= sb->map_nr)
			index = 0;
	}
	return 0;
}

void sbitmap_queue_wake_up(struct sbitmap_queue *sbq, int nr)
{
	unsigned int wake_batch = READ_ONCE(sbq->wake_batch);
	int wakeups;

	if (!atomic_read(&sbq->ws_active))
		return;

	atomic_add(nr, &sbq->completion_cnt);
	wakeups = atomic_read(&sbq->wakeup_cnt);

	/* For every wake_batch frees, exactly one freer wins and wakes a batch. */
	do {
		if ((unsigned int)(atomic_read(&sbq->completion_cnt) - wakeups) < wake_batch)
			return;
	} while (!atomic_try_cmpxchg(&sbq->wakeup_cnt, &wakeups, wakeups + (int)wake_batch));

	__sbitmap_queue_wake_up(sbq, (int)wake_batch);
}

void sbitmap_queue_clear(struct sbitmap_queue *sbq, unsigned int nr, unsigned int cpu)
{
	/*
	 * Everything the tag's user did with it is ordered before the tag can be taken again;
	 * the barrier after pairs with set_current_state() of a waiter, so that it either sees
	 * the free tag or is seen by the wake-up.
	 */
	smp_mb__before_atomic();
	sbitmap_deferred_clear_bit(&sbq->sb, nr);
	smp_mb__after_atomic();

	sbitmap_queue_wake_up(sbq, 1);
	sbitmap_update_cpu_hint(&sbq->sb, cpu, nr);
}

void sbitmap_queue_clear_batch(struct sbitmap_queue *sbq, int offset, int *tags, int nr_tags)
{
	struct sbitmap *sb = &sbq->sb;
	unsigned long *addr = nullptr;
	unsigned long mask = 0;
	int i;

	/* An empty batch frees nothing and has no last tag for the hint. */
	if (nr_tags <= 0)
		return;

	smp_mb__before_atomic();
	for (i = 0; i < nr_tags; i++) {
		const unsigned int tag = (unsigned int)(tags[i] - offset);
		/* A batch is cleared in the words directly, not through cleared. */
		unsigned long *this_addr = &sb->map[SB_NR_TO_INDEX(sb, tag)].word;

		if (!addr) {
			addr = this_addr;
		} else if (addr != this_addr) {
			__atomic_fetch_and(addr, ~mask, __ATOMIC_SEQ_CST);
			mask = 0;
			addr = this_addr;
		}
		mask |= 1UL << SB_NR_TO_BIT(sb, tag);
	}
	if (mask)
		__atomic_fetch_and(addr, ~mask, __ATOMIC_SEQ_CST);
	smp_mb__after_atomic();

	sbitmap_queue_wake_up(sbq, nr_tags);
	sbitmap_update_cpu_hint(sb, raw_smp_processor_id(),
				(unsigned int)(tags[nr_tags - 1] - offset));
}

void sbitmap_queue_wake_all(struct sbitmap_queue *sbq)
{
	int i, wake_index;

	/* Pairs with the barrier in the waiters' set_current_state(). */
	smp_mb();
	wake_index = atomic_read(&sbq->wake_index);
	for (i = 0; i < SBQ_WAIT_QUEUES; i++) {
		struct sbq_wait_state *ws = &sbq->ws[wake_index];

		if (waitqueue_active(&ws->wait))
			wake_up(&ws->wait);
		wake_index = sbq_index_inc(wake_index);
	}
}

void sbitmap_queue_min_shallow_depth(struct sbitmap_queue *sbq, unsigned int min_shallow_depth)
{
	sbq->min_shallow_depth = min_shallow_depth;
	sbitmap_queue_update_wake_batch(sbq, sbq->sb.depth);
}

void sbitmap_queue_show(struct sbitmap_queue *sbq, struct seq_file *m)
{
	bool first = true;
	int i;

	sbitmap_show(&sbq->sb, m);

	seq_puts(m, "alloc_hint={");
	/* A queue of depth 0 has no hints. */
	if (sbq->sb.alloc_hint) {
		for_each_possible_cpu(i) {
			if (!first)
				seq_puts(m, ", ");
			first = false;
			seq_printf(m, "%u", READ_ONCE(*per_cpu_ptr(sbq->sb.alloc_hint, i)));
		}
	}
	seq_puts(m, "}\n");

	seq_printf(m, "wake_batch=%u\n", sbq->wake_batch);
	seq_printf(m, "wake_index=%d\n", atomic_read(&sbq->wake_index));
	seq_printf(m, "ws_active=%d\n", atomic_read(&sbq->ws_active));

	seq_puts(m, "ws={\n");
	for (i = 0; i < SBQ_WAIT_QUEUES; i++) {
		struct sbq_wait_state *ws = &sbq->ws[i];

		seq_printf(m, "\t{.wait=%s},\n",
			   waitqueue_active(&ws->wait) ? "active" : "inactive");
	}
	seq_puts(m, "}\n");

	seq_printf(m, "round_robin=%d\n", sbq->sb.round_robin);
	seq_printf(m, "min_shallow_depth=%u\n", sbq->min_shallow_depth);
}

void sbitmap_add_wait_queue(struct sbitmap_queue *sbq, struct sbq_wait_state *ws,
			    struct sbq_wait *sbq_wait)
{
	if (!sbq_wait->sbq) {
		sbq_wait->sbq = sbq;
		atomic_inc(&sbq->ws_active);
		add_wait_queue(&ws->wait, &sbq_wait->wait);
	}
}

void sbitmap_del_wait_queue(struct sbq_wait *sbq_wait)
{
	list_del_init(&sbq_wait->wait.entry);
	if (sbq_wait->sbq) {
		atomic_dec(&sbq_wait->sbq->ws_active);
		sbq_wait->sbq = nullptr;
	}
}

void sbitmap_prepare_to_wait(struct sbitmap_queue *sbq, struct sbq_wait_state *ws,
			     struct sbq_wait *sbq_wait, int state)
{
	if (!sbq_wait->sbq) {
		atomic_inc(&sbq->ws_active);
		sbq_wait->sbq = sbq;
	}
	prepare_to_wait_exclusive(&ws->wait, &sbq_wait->wait, state);
}

void sbitmap_finish_wait(struct sbitmap_queue *sbq, struct sbq_wait_state *ws,
			 struct sbq_wait *sbq_wait)
{
	finish_wait(&ws->wait, &sbq_wait->wait);
	if (sbq_wait->sbq) {
		atomic_dec(&sbq->ws_active);
		sbq_wait->sbq = nullptr;
	}
}
