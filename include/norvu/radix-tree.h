/*
 * The radix tree: the older index-to-pointer API, on the XArray's nodes and entry encoding.
 *
 * A radix tree is an xarray whose flag word also carries the allocation flags for its nodes
 * (bits 4..24).  Beyond the XArray API it has a per-CPU reserve of nodes filled before a
 * spinlock is taken (radix_tree_preload()), tags (the XArray's three marks) and a chunk
 * iterator that hands out slot pointers.  No multi-index entries, no node-update callbacks.
 *
 * Writers are serialised by the caller; lookups, tag reads and iteration may run under RCU:
 * nodes are freed after a grace period, and a node leaving the top of the tree leaves the
 * retry marker behind for readers, who restart their walk.
 *
 * An IDR (<norvu/idr.h>) is a radix tree with XA_FREE_TRACKING in its flags, in which tag 0
 * marks free IDs.
 */
#pragma once

#include <norvu/compiler.h>
#include <norvu/types.h>
#include <norvu/bitops.h>
#include <norvu/gfp.h>
#include <norvu/percpu.h>
#include <norvu/preempt.h>
#include <norvu/rcupdate.h>
#include <norvu/xarray.h>

#define radix_tree_root		xarray
#define radix_tree_node		xa_node

#define RADIX_TREE_MAP_SHIFT	XA_SLOT_BITS
#define RADIX_TREE_MAP_SIZE	(1UL << RADIX_TREE_MAP_SHIFT)
#define RADIX_TREE_MAP_MASK	(RADIX_TREE_MAP_SIZE - 1)
#define RADIX_TREE_MAX_TAGS	XA_MARKS
#define RADIX_TREE_TAG_LONGS	1

/* Entries whose two low bits are 2 are nodes (and the retry marker, tested first). */
#define RADIX_TREE_ENTRY_MASK		3UL
#define RADIX_TREE_INTERNAL_NODE	2UL
#define RADIX_TREE_RETRY		XA_RETRY_MARKER

/* The flag word: node allocation flags, the IDR marker, the tag summaries. */
#define ROOT_IS_IDR		XA_FREE_TRACKING
#define ROOT_TAG_SHIFT		XA_ROOT_MARK_SHIFT
#define RADIX_TREE_GFP_MASK	((gfp_t)0x1fffff0)

static_assert(ROOT_TAG_SHIFT == 25);

static inline bool radix_tree_is_internal_node(const void *ptr)
{
	return ((unsigned long)ptr & RADIX_TREE_ENTRY_MASK) == RADIX_TREE_INTERNAL_NODE;
}

#define RADIX_TREE_INIT(name, mask)	XARRAY_INIT(name, mask)
#define RADIX_TREE(name, mask)		struct radix_tree_root name = RADIX_TREE_INIT(name, mask)
#define INIT_RADIX_TREE(root, mask)	xa_init_flags(root, mask)

static inline bool radix_tree_empty(const struct radix_tree_root *root)
{
	return root->xa_head == nullptr;
}

/* The per-CPU node reserve: nr nodes chained through their parent field. */
struct radix_tree_preload {
	unsigned int nr;
	struct xa_node *nodes;
};

#define RADIX_TREE_PRELOAD_SIZE	21	/* twice the 11 levels of a 64-bit index, less one */

DECLARE_PER_CPU(struct radix_tree_preload, radix_tree_preloads);

/*
 * The chunk iterator: the slots from index up to next_index (0 after the last chunk of the
 * index space) are those of node (NULL for the head).  For tagged iteration, bit k of tags
 * says whether the slot at index + k carries the tag.
 */
struct radix_tree_iter {
	unsigned long index;
	unsigned long next_index;
	unsigned long tags;
	struct xa_node *node;
};

#define RADIX_TREE_ITER_TAG_MASK	0x0f	/* the tag number */
#define RADIX_TREE_ITER_TAGGED		0x10	/* only tagged slots */
#define RADIX_TREE_ITER_CONTIG		0x20	/* stop at the first hole */

int radix_tree_insert(struct radix_tree_root *root, unsigned long index, void *item);
void *__radix_tree_lookup(const struct radix_tree_root *root, unsigned long index,
			  struct xa_node **nodep, void __rcu ***slotp);
void *radix_tree_lookup(const struct radix_tree_root *root, unsigned long index);
void __rcu **radix_tree_lookup_slot(const struct radix_tree_root *root, unsigned long index);
void __radix_tree_replace(struct radix_tree_root *root, struct xa_node *node,
			  void __rcu **slot, void *entry);
void radix_tree_iter_replace(struct radix_tree_root *root, const struct radix_tree_iter *iter,
			     void __rcu **slot, void *entry);
void radix_tree_replace_slot(struct radix_tree_root *root, void __rcu **slot, void *entry);
void radix_tree_iter_delete(struct radix_tree_root *root, struct radix_tree_iter *iter,
			    void __rcu **slot);
void *radix_tree_delete_item(struct radix_tree_root *root, unsigned long index, void *item);
void *radix_tree_delete(struct radix_tree_root *root, unsigned long index);
unsigned int radix_tree_gang_lookup(const struct radix_tree_root *root, void **results,
				    unsigned long first_index, unsigned int max_items);
int radix_tree_preload(gfp_t gfp_mask);
int radix_tree_maybe_preload(gfp_t gfp_mask);
void radix_tree_init(void);
void *radix_tree_tag_set(struct radix_tree_root *root, unsigned long index, unsigned int tag);
void *radix_tree_tag_clear(struct radix_tree_root *root, unsigned long index,
			   unsigned int tag);
int radix_tree_tag_get(const struct radix_tree_root *root, unsigned long index,
		       unsigned int tag);
void radix_tree_iter_tag_clear(struct radix_tree_root *root, const struct radix_tree_iter *iter,
			       unsigned int tag);
unsigned int radix_tree_gang_lookup_tag(const struct radix_tree_root *root, void **results,
					unsigned long first_index, unsigned int max_items,
					unsigned int tag);
unsigned int radix_tree_gang_lookup_tag_slot(const struct radix_tree_root *root,
					     void __rcu ***results, unsigned long first_index,
					     unsigned int max_items, unsigned int tag);
int radix_tree_tagged(const struct radix_tree_root *root, unsigned int tag);
void __rcu **radix_tree_next_chunk(const struct radix_tree_root *root,
				   struct radix_tree_iter *iter, unsigned int flags);
int radix_tree_cpu_dead(unsigned int cpu);

/* Fill the reserve to nr nodes (idr_preload() asks for fewer than radix_tree_preload()). */
int __radix_tree_preload(gfp_t gfp_mask, unsigned int nr);
/* The IDR's free-slot search: the first free ID in [iter->next_index, max]. */
void __rcu **idr_get_free(struct radix_tree_root *root, struct radix_tree_iter *iter,
			  gfp_t gfp, unsigned long max);

/* Ends a preloaded section: the reserve may be taken by others again. */
static inline void radix_tree_preload_end(void)
{
	preempt_enable();
}

/* Start an iteration at start: the first call of radix_tree_next_chunk() finds the chunk. */
static __always_inline void __rcu **radix_tree_iter_init(struct radix_tree_iter *iter,
							 unsigned long start)
{
	iter->index = 0;
	iter->next_index = start;
	return nullptr;
}

/* Restart the current chunk (after finding the retry marker in a slot). */
static inline __must_check void __rcu **radix_tree_iter_retry(struct radix_tree_iter *iter)
{
	iter->next_index = iter->index;
	iter->tags = 0;
	return nullptr;
}

/* Before dropping the lock inside a loop: the next chunk lookup starts after this index. */
void __rcu **radix_tree_iter_resume(void __rcu **slot, struct radix_tree_iter *iter);

static __always_inline long radix_tree_chunk_size(const struct radix_tree_iter *iter)
{
	return (long)(iter->next_index - iter->index);
}

/* The next slot of the current chunk, or NULL when the chunk is exhausted. */
static __always_inline void __rcu **radix_tree_next_slot(void __rcu **slot,
							 struct radix_tree_iter *iter,
							 unsigned int flags)
{
	if (flags & RADIX_TREE_ITER_TAGGED) {
		iter->tags >>= 1;
		if (unlikely(!iter->tags))
			return nullptr;
		if (likely(iter->tags & 1UL)) {
			iter->index++;
			return slot + 1;
		}
		if (!(flags & RADIX_TREE_ITER_CONTIG)) {
			unsigned int offset = (unsigned int)__builtin_ctzl(iter->tags);

			iter->tags >>= offset++;
			iter->index += offset;
			return slot + offset;
		}
	} else {
		long count = radix_tree_chunk_size(iter);

		while (--count > 0) {
			slot++;
			iter->index++;
			if (likely(*slot))
				return slot;
			if (flags & RADIX_TREE_ITER_CONTIG) {
				/* Forbid switching to the next chunk. */
				iter->next_index = 0;
				break;
			}
		}
	}
	return nullptr;
}

/* Every non-NULL slot from start. */
#define radix_tree_for_each_slot(slot, root, iter, start)			\
	for (slot = radix_tree_iter_init(iter, start);				\
	     slot || (slot = radix_tree_next_chunk(root, iter, 0));		\
	     slot = radix_tree_next_slot(slot, iter, 0))

/* Every slot carrying tag from start. */
#define radix_tree_for_each_tagged(slot, root, iter, start, tag)		\
	for (slot = radix_tree_iter_init(iter, start);				\
	     slot || (slot = radix_tree_next_chunk(root, iter,			\
				  RADIX_TREE_ITER_TAGGED | (tag)));		\
	     slot = radix_tree_next_slot(slot, iter, RADIX_TREE_ITER_TAGGED | (tag)))
