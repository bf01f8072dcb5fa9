/*
 * The maple tree: a B-tree of ranges over the index space 0..ULONG_MAX.  Every index maps to
 * exactly one entry (or NULL); neighbouring indices with the same entry form one range.
 *
 * Readers walk under rcu_read_lock() without the lock; writers hold the tree's lock (ma_lock,
 * or the user's own lock with MT_LOCK_EXTERNAL).  In RCU mode writers never change a node in a
 * way a reader could misread: they build new nodes, publish them with one pointer store, mark
 * the old ones dead and free them after a grace period.  Trees with MT_TRACK_GAPS record in
 * every internal node the largest empty range below each child, for range allocation.
 *
 * The mtree_ functions take the lock themselves; the mas_ functions work on a cursor
 * (struct ma_state) under the caller's lock.
 */
#pragma once

#include <norvu/compiler.h>
#include <norvu/types.h>
#include <norvu/kernel.h>
#include <norvu/gfp.h>
#include <norvu/rcupdate.h>
#include <norvu/spinlock.h>
#include <norvu/xarray.h>

#ifndef ULONG_MAX
#define ULONG_MAX		(~0UL)
#endif

/* Tree flags (maple_tree.ma_flags). */
#define MT_TRACK_GAPS		0x1U		/* internal nodes record gaps */
#define MT_RCU_MODE		0x2U		/* readers may walk without the lock */
#define MT_HEIGHT_FIELD		0x7cU		/* tree height, bits 2..6 */
#define MT_HEIGHT_SHIFT		2
#define MT_LOCK_KIND		0x300U		/* which lock protects the tree */
#define MT_LOCK_EXTERNAL	0x300U		/* a lock outside the tree */
#define MT_CYCLIC_WRAPPED	0x800U		/* cyclic allocation wrapped past ULONG_MAX */

#define MAPLE_HEIGHT_MAX	31
#define MAPLE_NODE_SLOTS	31		/* dense node */
#define MAPLE_RANGE64_SLOTS	16
#define MAPLE_ARANGE64_SLOTS	10
#define MAPLE_RANGE64_PIVOTS	15
#define MAPLE_ARANGE64_PIVOTS	9
#define MAPLE_NODE_SIZE		256
#define MAPLE_BIG_NODE_PIVOTS	33
#define MAPLE_BIG_NODE_SLOTS	34
#define MAPLE_BIG_NODE_GAPS	21

enum maple_type {
	maple_dense,
	maple_leaf_64,
	maple_range_64,
	maple_arange_64,
};

enum store_type {
	wr_invalid,
	wr_new_root,
	wr_store_root,
	wr_exact_fit,
	wr_spanning_store,
	wr_split_store,
	wr_rebalance,
	wr_append,
	wr_node_store,
	wr_slot_store,
};

enum maple_status {
	ma_active,
	ma_start,
	ma_root,
	ma_none,
	ma_pause,
	ma_overflow,
	ma_underflow,
	ma_error,
};

/* Encoded node words and parent words: pointers with type and slot bits in the low byte. */
struct maple_enode;
struct maple_pnode;

struct maple_metadata {
	unsigned char end;
	unsigned char gap;
};

struct maple_range_64 {
	struct maple_pnode *parent;
	unsigned long pivot[MAPLE_RANGE64_PIVOTS];
	union {
		void __rcu *slot[MAPLE_RANGE64_SLOTS];
		struct {
			void __rcu *pad[MAPLE_RANGE64_SLOTS - 1];
			struct maple_metadata meta;
		};
	};
};

struct maple_arange_64 {
	struct maple_pnode *parent;
	unsigned long pivot[MAPLE_ARANGE64_PIVOTS];
	void __rcu *slot[MAPLE_ARANGE64_SLOTS];
	unsigned long gap[MAPLE_ARANGE64_SLOTS];
	struct maple_metadata meta;
};

/* The view of a retired node while it waits on a list of nodes to destroy (struct ma_topiary). */
struct maple_topiary {
	struct maple_pnode *parent;
	struct maple_enode *next;
};

struct maple_node {
	union {
		struct {
			struct maple_pnode *parent;
			void __rcu *slot[MAPLE_NODE_SLOTS];
		};
		/* The retired view, valid once the node is dead. */
		struct {
			void *pad;
			struct rcu_head rcu;
			struct maple_enode *piv_parent;
			unsigned char parent_slot;
			enum maple_type type;
			unsigned char slot_len;
			unsigned int ma_flags;
		};
		struct maple_range_64 mr64;
		struct maple_arange_64 ma64;
		struct maple_topiary mt;
	};
};

static_assert(sizeof(struct maple_node) == MAPLE_NODE_SIZE);
static_assert(sizeof(struct maple_range_64) == MAPLE_NODE_SIZE);
static_assert(sizeof(struct maple_arange_64) <= MAPLE_NODE_SIZE);
static_assert(__builtin_offsetof(struct maple_range_64, meta) == 8 + 15 * 8 + 15 * 8);
static_assert(__builtin_offsetof(struct maple_node, slot_len) <
	      __builtin_offsetof(struct maple_range_64, slot));

struct maple_tree;

/* A list of retired subtrees, linked through their top nodes' maple_topiary view. */
struct ma_topiary {
	struct maple_enode *head;
	struct maple_enode *tail;
	struct maple_tree *mtree;
};

struct maple_tree {
	spinlock_t ma_lock;
	unsigned int ma_flags;
	void __rcu *ma_root;
};

#define MTREE_INIT(name, __flags) {					\
	.ma_lock = __SPIN_LOCK_UNLOCKED((name).ma_lock),		\
	.ma_flags = (__flags),						\
	.ma_root = nullptr,						\
}

#define DEFINE_MTREE(name)	struct maple_tree name = MTREE_INIT(name, 0)

static inline void mt_init_flags(struct maple_tree *mt, unsigned int flags)
{
	mt->ma_flags = flags;
	spin_lock_init(&mt->ma_lock);
	rcu_assign_pointer(mt->ma_root, nullptr);
}

static inline void mt_init(struct maple_tree *mt)
{
	mt_init_flags(mt, 0);
}

static inline bool mt_in_rcu(const struct maple_tree *mt)
{
	return mt->ma_flags & MT_RCU_MODE;
}

static inline bool mt_is_alloc(const struct maple_tree *mt)
{
	return mt->ma_flags & MT_TRACK_GAPS;
}

static inline bool mt_external_lock(const struct maple_tree *mt)
{
	return (mt->ma_flags & MT_LOCK_KIND) == MT_LOCK_EXTERNAL;
}

static inline unsigned int mt_height(const struct maple_tree *mt)
{
	return (mt->ma_flags & MT_HEIGHT_FIELD) >> MT_HEIGHT_SHIFT;
}

static inline bool mtree_empty(const struct maple_tree *mt)
{
	return READ_ONCE(mt->ma_root) == nullptr;
}

static inline void mtree_lock(struct maple_tree *mt)
{
	spin_lock(&mt->ma_lock);
}

static inline void mtree_unlock(struct maple_tree *mt)
{
	spin_unlock(&mt->ma_lock);
}

void mt_set_in_rcu(struct maple_tree *mt);
void mt_clear_in_rcu(struct maple_tree *mt);

/*
 * A private batch of reserved nodes, taken without touching the node cache's shared state
 * while a store runs.
 */
struct maple_sheaf;

#define MAS_PREALLOCATED	0x1

/* The cursor of one operation. */
struct ma_state {
	struct maple_tree *tree;
	unsigned long index;
	unsigned long last;
	struct maple_enode *node;
	unsigned long min;
	unsigned long max;
	struct maple_sheaf *sheaf;
	struct maple_node *alloc;
	unsigned long node_request;
	enum maple_status status;
	unsigned char depth;
	unsigned char offset;
	unsigned char mas_flags;
	unsigned char end;
	enum store_type store_type;
};

/* The write cursor of one store, around a ma_state. */
struct ma_wr_state {
	struct ma_state *mas;
	struct maple_node *node;
	unsigned long r_min;
	unsigned long r_max;
	enum maple_type type;
	unsigned char offset_end;
	unsigned long *pivots;
	unsigned long end_piv;
	void __rcu **slots;
	void *entry;
	void *content;
	unsigned char vacant_height;
	unsigned char sufficient_height;
};

/* Scratch space of splits and rebalances: the entries of up to two nodes and the new ones. */
struct maple_big_node {
	unsigned long pivot[MAPLE_BIG_NODE_PIVOTS];
	union {
		struct maple_enode *slot[MAPLE_BIG_NODE_SLOTS];
		struct {
			unsigned long padding[MAPLE_BIG_NODE_GAPS];
			unsigned long gap[MAPLE_BIG_NODE_GAPS];
		};
	};
	unsigned char b_end;
	enum maple_type type;
};

static_assert(MAPLE_BIG_NODE_GAPS * 2 >= MAPLE_BIG_NODE_SLOTS);

/*
 * The cursors of a rebuild: orig_l and orig_r on the old nodes of the current level, l, m and
 * r on the new nodes cut from the big node bn.
 */
struct maple_subtree_state {
	struct ma_state *orig_l;
	struct ma_state *orig_r;
	struct ma_state *l;
	struct ma_state *m;
	struct ma_state *r;
	struct maple_big_node *bn;
};

#define MA_STATE(name, __mt, __first, __last)				\
	struct ma_state name = {					\
		.tree = (__mt),						\
		.index = (__first),					\
		.last = (__last),					\
		.node = nullptr,					\
		.min = 0,						\
		.max = ULONG_MAX,					\
		.sheaf = nullptr,					\
		.alloc = nullptr,					\
		.node_request = 0,					\
		.status = ma_start,					\
		.depth = 0,						\
		.offset = 0,						\
		.mas_flags = 0,						\
		.end = 0,						\
		.store_type = wr_invalid,				\
	}

#define MA_WR_STATE(name, ma_state, wr_entry)				\
	struct ma_wr_state name = {					\
		.mas = (ma_state),					\
		.node = nullptr,					\
		.r_min = 0,						\
		.r_max = 0,						\
		.type = maple_dense,					\
		.offset_end = 0,					\
		.pivots = nullptr,					\
		.end_piv = 0,						\
		.slots = nullptr,					\
		.entry = (wr_entry),					\
		.content = nullptr,					\
		.vacant_height = 0,					\
		.sufficient_height = 0,					\
	}

static inline void mas_reset(struct ma_state *mas)
{
	mas->status = ma_start;
	mas->node = nullptr;
}

static inline void __mas_set_range(struct ma_state *mas, unsigned long start, unsigned long last)
{
	mas->index = start;
	mas->last = last;
}

static inline void mas_set_range(struct ma_state *mas, unsigned long start, unsigned long last)
{
	__mas_set_range(mas, start, last);
	mas_reset(mas);
}

static inline void mas_set(struct ma_state *mas, unsigned long index)
{
	mas_set_range(mas, index, index);
}

static inline bool mas_is_err(const struct ma_state *mas)
{
	return mas->status == ma_error;
}

static inline void mas_set_err(struct ma_state *mas, long err)
{
	mas->node = (struct maple_enode *)xa_mk_internal((unsigned long)err);
	mas->status = ma_error;
}

/* Node allocation (start-up) and the reservation of a cursor. */
void maple_tree_init(void);
extern struct kmem_cache *maple_node_cache;

int mas_preallocate(struct ma_state *mas, void *entry, gfp_t gfp);
bool mas_nomem(struct ma_state *mas, gfp_t gfp);
void mas_destroy(struct ma_state *mas);

/* Lookups and iteration (RCU read lock or the writer's lock held). */
void *mas_walk(struct ma_state *mas);
void *mas_find(struct ma_state *mas, unsigned long max);
void *mas_find_range(struct ma_state *mas, unsigned long max);
void *mas_find_rev(struct ma_state *mas, unsigned long min);
void *mas_find_range_rev(struct ma_state *mas, unsigned long min);
void *mas_next(struct ma_state *mas, unsigned long max);
void *mas_next_range(struct ma_state *mas, unsigned long max);
void *mas_prev(struct ma_state *mas, unsigned long min);
void *mas_prev_range(struct ma_state *mas, unsigned long min);
void mas_pause(struct ma_state *mas);

/* Stores (writer's lock held). */
void *mas_store(struct ma_state *mas, void *entry);
int mas_store_gfp(struct ma_state *mas, void *entry, gfp_t gfp);
void mas_store_prealloc(struct ma_state *mas, void *entry);
void *mas_insert(struct ma_state *mas, void *entry);
void *mas_erase(struct ma_state *mas);

/* Gaps and range allocation (trees with MT_TRACK_GAPS). */
int mas_empty_area(struct ma_state *mas, unsigned long min, unsigned long max,
		   unsigned long size);
int mas_empty_area_rev(struct ma_state *mas, unsigned long min, unsigned long max,
		       unsigned long size);
int mas_alloc_cyclic(struct ma_state *mas, unsigned long *startp, void *entry,
		     unsigned long range_lo, unsigned long range_hi, unsigned long *next,
		     gfp_t gfp);

/* The simple interface: each call takes the lock or the RCU read lock itself. */
void *mtree_load(struct maple_tree *mt, unsigned long index);
int mtree_store_range(struct maple_tree *mt, unsigned long first, unsigned long last,
		      void *entry, gfp_t gfp);
int mtree_store(struct maple_tree *mt, unsigned long index, void *entry, gfp_t gfp);
int mtree_insert_range(struct maple_tree *mt, unsigned long first, unsigned long last,
		       void *entry, gfp_t gfp);
int mtree_insert(struct maple_tree *mt, unsigned long index, void *entry, gfp_t gfp);
void *mtree_erase(struct maple_tree *mt, unsigned long index);
int mtree_alloc_range(struct maple_tree *mt, unsigned long *startp, void *entry,
		      unsigned long size, unsigned long min, unsigned long max, gfp_t gfp);
int mtree_alloc_rrange(struct maple_tree *mt, unsigned long *startp, void *entry,
		       unsigned long size, unsigned long min, unsigned long max, gfp_t gfp);
int mtree_alloc_cyclic(struct maple_tree *mt, unsigned long *startp, void *entry,
		       unsigned long range_lo, unsigned long range_hi, unsigned long *next,
		       gfp_t gfp);
int __mt_dup(struct maple_tree *mt, struct maple_tree *new_mt, gfp_t gfp);
int mtree_dup(struct maple_tree *mt, struct maple_tree *new_mt, gfp_t gfp);
void __mt_destroy(struct maple_tree *mt);
void mtree_destroy(struct maple_tree *mt);

void *mt_find(struct maple_tree *mt, unsigned long *index, unsigned long max);
void *mt_find_after(struct maple_tree *mt, unsigned long *index, unsigned long max);
void *mt_next(struct maple_tree *mt, unsigned long index, unsigned long max);
void *mt_prev(struct maple_tree *mt, unsigned long index, unsigned long min);

/*
 * Checks every rule the tree keeps (ordered pivots, node fill, metadata, parent words, gaps)
 * and returns 0, or -EINVAL after printing the first broken rule.  Caller holds the lock.
 */
int mt_validate(struct maple_tree *mt);

#define mt_for_each(__tree, __entry, __index, __max)			\
	for (__entry = mt_find(__tree, &(__index), __max);		\
	     __entry; __entry = mt_find_after(__tree, &(__index), __max))

#define mas_for_each(__mas, __entry, __max)				\
	while (((__entry) = mas_find((__mas), (__max))) != nullptr)

#define mas_for_each_rev(__mas, __entry, __min)				\
	while (((__entry) = mas_find_rev((__mas), (__min))) != nullptr)

#ifdef NORVU_HOST
/*
 * Host tests: how many more node allocations may succeed before every further one fails
 * (negative: no limit).
 */
extern long maple_node_alloc_budget;
#endif
