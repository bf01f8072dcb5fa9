/*
 * The XArray: a sparse array of pointers indexed by an unsigned long.
 *
 * Readers walk it under rcu_read_lock() without taking any lock; writers hold xa_lock.  The
 * whole content hangs off xa_head: NULL (empty), a single entry for index 0, or a node entry
 * for the top node of a tree of 64-slot nodes.  Every slot holds one word whose two low bits
 * say what it is: a user pointer (00), a value entry (x1) or an internal entry (10): a sibling
 * of a multi-index entry, the retry or reserved marker, a node, or an error.
 *
 * The cursor (struct xa_state) is what every operation works through: it remembers where the
 * last walk stopped, carries errors and the node preallocated for the next store.  Functions
 * whose name starts with two underscores expect the caller to hold xa_lock; the others take it
 * themselves (plain spinlock form; arrays whose lock is taken with interrupts or softirqs
 * disabled use the _irq/_bh wrappers below).
 *
 * Nodes come from the "radix_tree_node" slab cache (shared with the radix tree and the IDR)
 * and go back to it only after an RCU grace period.
 */
#pragma once

#include <norvu/compiler.h>
#include <norvu/types.h>
#include <norvu/bug.h>
#include <norvu/errno.h>
#include <norvu/gfp.h>
#include <norvu/list.h>
#include <norvu/rcupdate.h>
#include <norvu/spinlock.h>

struct list_lru;
struct kmem_cache;

/* ---------------------------------------------------------------------------------------- */
/* Geometry */

#define XA_SLOT_BITS		6
#define XA_SLOTS		(1UL << XA_SLOT_BITS)		/* slots per node */
#define XA_SLOT_MASK		(XA_SLOTS - 1)
#define XA_MARKS		3				/* marks per entry */
#define XA_MAX_HEIGHT		11				/* levels to cover 64 index bits */

/* A walk that holds the lock yields the processor after this many entries. */
enum { XA_CHECK_SCHED = 4096 };

static_assert(XA_SLOTS == 64 && XA_SLOTS == 8 * sizeof(unsigned long),
	      "one mark word per node and mark");

/* ---------------------------------------------------------------------------------------- */
/* Entries */

/* A value entry: an integer from 0 to LONG_MAX kept in the array instead of a pointer. */
static inline void *xa_mk_value(unsigned long v)
{
	WARN_ON((long)v < 0);
	return (void *)((v << 1) | 1);
}

static inline unsigned long xa_to_value(const void *entry)
{
	return (unsigned long)entry >> 1;
}

static inline bool xa_is_value(const void *entry)
{
	return (unsigned long)entry & 1;
}

/* Internal entries: the array's own words, never user pointers. */
static inline void *xa_mk_internal(unsigned long v)
{
	return (void *)((v << 2) | 2);
}

static inline long xa_to_internal(const void *entry)
{
	return (long)entry >> 2;
}

static inline bool xa_is_internal(const void *entry)
{
	return ((unsigned long)entry & 3) == 2;
}

/* The retry marker: the slot was in a node that is being freed; walk again from the head. */
#define XA_RETRY_MARKER		xa_mk_internal(256)
/* The reserved marker: the index is occupied but reads as NULL. */
#define XA_RESERVED_MARKER	xa_mk_internal(257)

static inline bool xa_is_zero(const void *entry)
{
	return entry == XA_RESERVED_MARKER;
}

static inline bool xa_is_retry(const void *entry)
{
	return entry == XA_RETRY_MARKER;
}

/* Error entries: an internal entry carrying a negative errno (-4095 .. -1). */
#define XA_ERROR(errno)		((struct xa_node *)xa_mk_internal((unsigned long)(long)(errno)))

static inline bool xa_is_err(const void *entry)
{
	return xa_is_internal(entry) &&
	       (unsigned long)entry >= (unsigned long)xa_mk_internal((unsigned long)-4095L);
}

/* The errno carried by an error entry, or 0 for any other entry. */
static inline int xa_err(const void *entry)
{
	if (xa_is_err(entry))
		return (int)xa_to_internal(entry);
	return 0;
}

/* Siblings: the other slots of a multi-index entry, naming the slot that holds the entry. */
static inline void *xa_mk_sibling(unsigned int offset)
{
	return xa_mk_internal(offset);
}

static inline unsigned long xa_to_sibling(const void *entry)
{
	return (unsigned long)xa_to_internal(entry);
}

static inline bool xa_is_sibling(const void *entry)
{
	return xa_is_internal(entry) &&
	       (unsigned long)entry < (unsigned long)xa_mk_sibling(XA_SLOTS - 1);
}

/* Entries that only the cursor-level code may store: siblings and the retry marker. */
static inline bool xa_is_advanced(const void *entry)
{
	return xa_is_internal(entry) && (unsigned long)entry <= (unsigned long)XA_RETRY_MARKER;
}

static_assert(XA_SLOTS - 1 < 256, "sibling entries sit below the markers");

/* ---------------------------------------------------------------------------------------- */
/* The array */

typedef unsigned int xa_mark_t;
#define XA_MARK_0		((xa_mark_t)0U)
#define XA_MARK_1		((xa_mark_t)1U)
#define XA_MARK_2		((xa_mark_t)2U)
#define XA_MARK_MAX		XA_MARK_2
/* In an allocating array, mark 0 is kept on every free slot. */
#define XA_MARK_FREE		XA_MARK_0
/* Search filter meaning "every present entry" rather than one mark. */
#define XA_PRESENT		((xa_mark_t)8U)

enum xa_lock_type {
	XA_LOCK_IRQ = 1,	/* xa_lock is taken with interrupts disabled */
	XA_LOCK_BH = 2,		/* xa_lock is taken with softirqs disabled */
};

/* Bits of xa_flags above the two lock-type bits. */
#define XA_FREE_TRACKING	((gfp_t)4U)
#define XA_INDEX0_BUSY		((gfp_t)8U)
#define XA_CYCLE_WRAPPED	((gfp_t)16U)
#define XA_CHARGE_MEMCG		((gfp_t)32U)

/* The root level of the mark summary: bit 25 + m, the first bits above the gfp flags. */
#define XA_ROOT_MARK_SHIFT	25
#define XA_ROOT_MARK(mark)	((gfp_t)(1U << (XA_ROOT_MARK_SHIFT + (unsigned int)(mark))))
#define XA_ROOT_MARK_MASK	(XA_ROOT_MARK(0) | XA_ROOT_MARK(1) | XA_ROOT_MARK(2))

static_assert(XA_ROOT_MARK(0) > __GFP_NO_OBJ_EXT, "root marks sit above the allocation flags");

/* Allocating arrays: IDs from 0 (all free at first), or from 1 (index 0 never handed out). */
#define XA_ALLOC_FROM0		(XA_FREE_TRACKING | XA_ROOT_MARK(XA_MARK_FREE))
#define XA_ALLOC_FROM1		(XA_FREE_TRACKING | XA_INDEX0_BUSY)

static_assert(XA_ALLOC_FROM0 == 0x2000004 && XA_ALLOC_FROM1 == 0xc);

/*
 * The array header, embedded in its owner.
 *
 * xa_lock serialises every change of xa_head, xa_flags and the nodes below; readers use RCU.
 * The owner decides in which form the lock is taken (plain, _bh or _irq), and says so in
 * xa_flags for the code that has to drop and retake it (__xas_nomem).
 */
struct xarray {
	spinlock_t xa_lock;
	gfp_t xa_flags;
	void *xa_head;
};

#define XARRAY_INIT(name, flags) {						\
	.xa_lock = __SPIN_LOCK_UNLOCKED(name.xa_lock),				\
	.xa_flags = (flags),							\
	.xa_head = nullptr,							\
}

#define DEFINE_XARRAY_FLAGS(name, flags)	struct xarray name = XARRAY_INIT(name, flags)
#define DEFINE_XARRAY(name)			DEFINE_XARRAY_FLAGS(name, 0)
#define DEFINE_XARRAY_ALLOC(name)		DEFINE_XARRAY_FLAGS(name, XA_ALLOC_FROM0)
#define DEFINE_XARRAY_ALLOC1(name)		DEFINE_XARRAY_FLAGS(name, XA_ALLOC_FROM1)

static inline void xa_init_flags(struct xarray *xa, gfp_t flags)
{
	spin_lock_init(&xa->xa_lock);
	xa->xa_flags = flags;
	xa->xa_head = nullptr;
}

static inline void xa_init(struct xarray *xa)
{
	xa_init_flags(xa, 0);
}

static inline bool xa_empty(const struct xarray *xa)
{
	return READ_ONCE(xa->xa_head) == nullptr;
}

/* Whether some entry of the array carries @mark. */
static inline bool xa_marked(const struct xarray *xa, xa_mark_t mark)
{
	return READ_ONCE(xa->xa_flags) & XA_ROOT_MARK(mark);
}

static inline bool xa_track_free(const struct xarray *xa)
{
	return xa->xa_flags & XA_FREE_TRACKING;
}

static inline bool xa_zero_busy(const struct xarray *xa)
{
	return xa->xa_flags & XA_INDEX0_BUSY;
}

#define xa_lock(xa)		spin_lock(&(xa)->xa_lock)
#define xa_unlock(xa)		spin_unlock(&(xa)->xa_lock)
#define xa_lock_bh(xa)		spin_lock_bh(&(xa)->xa_lock)
#define xa_unlock_bh(xa)	spin_unlock_bh(&(xa)->xa_lock)
#define xa_lock_irq(xa)		spin_lock_irq(&(xa)->xa_lock)
#define xa_unlock_irq(xa)	spin_unlock_irq(&(xa)->xa_lock)
#define xa_lock_irqsave(xa, flags)	spin_lock_irqsave(&(xa)->xa_lock, flags)
#define xa_unlock_irqrestore(xa, flags)	spin_unlock_irqrestore(&(xa)->xa_lock, flags)

/* ---------------------------------------------------------------------------------------- */
/* Nodes */

#define XA_NODE_FREED		((struct xarray *)1UL)

/*
 * One level of the tree.  A node of shift s resolves index bits [s, s + 5].  count and
 * nr_values change only under xa_lock; slots and parent are published to RCU readers with
 * release stores after what they point to is complete.
 */
struct xa_node {
	unsigned char shift;		/* index bits below this node's slots */
	unsigned char offset;		/* slot number in the parent */
	unsigned char count;		/* non-NULL slots, siblings included */
	unsigned char nr_values;	/* slots holding value entries */
	struct xa_node *parent;		/* NULL for the top node */
	struct xarray *array;		/* owner, or XA_NODE_FREED once handed to RCU */
	union {
		struct list_head private_list;	/* while live: the page cache's shadow list */
		struct callback_head callback_head;	/* while being freed */
	};
	void *slots[XA_SLOTS];
	union {
		unsigned long tags[XA_MARKS][1];
		unsigned long marks[XA_MARKS][1];
	};
};

static_assert(__builtin_offsetof(struct xa_node, parent) == 8);
static_assert(__builtin_offsetof(struct xa_node, slots) == 40);
static_assert(sizeof(struct xa_node) == 40 + 64 * 8 + 3 * 8);

static inline bool xa_is_node(const void *entry)
{
	return xa_is_internal(entry) && (unsigned long)entry > 4096;
}

static inline struct xa_node *xa_to_node(const void *entry)
{
	return (struct xa_node *)((unsigned long)entry - 2);
}

static inline void *xa_mk_node(const struct xa_node *node)
{
	return (void *)((unsigned long)node | 2);
}

/* Readers' accessors (RCU or lock). */
static inline void *xa_head(const struct xarray *xa)
{
	return READ_ONCE(xa->xa_head);
}

static inline void *xa_entry(const struct xarray *xa, const struct xa_node *node,
			     unsigned int offset)
{
	return READ_ONCE(node->slots[offset]);
}

static inline struct xa_node *xa_parent(const struct xarray *xa, const struct xa_node *node)
{
	return READ_ONCE(node->parent);
}

/* The node cache, shared with the radix tree and the IDR. */
extern struct kmem_cache *radix_tree_node_cachep;
void radix_tree_node_rcu_free(struct callback_head *head);
void radix_tree_init(void);

/* ---------------------------------------------------------------------------------------- */
/* The cursor */

typedef void (*xa_update_node_t)(struct xa_node *node);

/*
 * xa_node is NULL (on the head), a node, or one of the special values below: the walk is
 * past the end, must restart from the head, or failed with an error entry.
 */
struct xa_state {
	struct xarray *xa;
	unsigned long xa_index;
	unsigned char xa_shift;		/* multi-index: the order rounded down to a level */
	unsigned char xa_sibs;		/* multi-index: sibling slots after the head slot */
	unsigned char xa_offset;	/* slot of xa_index in xa_node */
	unsigned char xa_pad;
	struct xa_node *xa_node;
	struct xa_node *xa_alloc;	/* preallocated nodes, chained through parent */
	xa_update_node_t xa_update;	/* called after a node's slots or counts change */
	struct list_lru *xa_lru;	/* list-LRU new nodes are charged to */
};

#define XAS_OUT_OF_RANGE	((struct xa_node *)1UL)
#define XAS_NOT_WALKED		((struct xa_node *)3UL)

#define __XA_STATE(array, index, shift, sibs) {				\
	.xa = (array),								\
	.xa_index = (index),							\
	.xa_shift = (unsigned char)(shift),					\
	.xa_sibs = (unsigned char)(sibs),					\
	.xa_offset = 0,								\
	.xa_pad = 0,								\
	.xa_node = XAS_NOT_WALKED,						\
	.xa_alloc = nullptr,							\
	.xa_update = nullptr,							\
	.xa_lru = nullptr,							\
}

/* A cursor at @index. */
#define XA_STATE(name, array, index)						\
	struct xa_state name = __XA_STATE(array, index, 0, 0)

/* A cursor for the 2^@order indices around @index. */
#define XA_STATE_ORDER(name, array, index, order)				\
	struct xa_state name = __XA_STATE(array,				\
		((unsigned long)(index) >> (order)) << (order),			\
		(order) - ((order) % XA_SLOT_BITS),				\
		(1U << ((order) % XA_SLOT_BITS)) - 1)

#define xas_lock(xas)		xa_lock((xas)->xa)
#define xas_unlock(xas)		xa_unlock((xas)->xa)
#define xas_lock_bh(xas)	xa_lock_bh((xas)->xa)
#define xas_unlock_bh(xas)	xa_unlock_bh((xas)->xa)
#define xas_lock_irq(xas)	xa_lock_irq((xas)->xa)
#define xas_unlock_irq(xas)	xa_unlock_irq((xas)->xa)
#define xas_lock_irqsave(xas, flags)		xa_lock_irqsave((xas)->xa, flags)
#define xas_unlock_irqrestore(xas, flags)	xa_unlock_irqrestore((xas)->xa, flags)

/* The errno held by the cursor, or 0. */
static inline int xas_error(const struct xa_state *xas)
{
	return xa_err(xas->xa_node);
}

static inline void xas_set_err(struct xa_state *xas, long err)
{
	xas->xa_node = XA_ERROR(err);
}

/* Any special value: out of range, not walked, or an error. */
static inline bool xas_invalid(const struct xa_state *xas)
{
	return (unsigned long)xas->xa_node & 3;
}

/* On the head or on a node. */
static inline bool xas_valid(const struct xa_state *xas)
{
	return !xas_invalid(xas);
}

static inline bool xas_is_node(const struct xa_state *xas)
{
	return xas_valid(xas) && xas->xa_node;
}

/* NULL, out of range or not walked. */
static inline bool xas_top(const struct xa_node *node)
{
	return (unsigned long)node <= (unsigned long)XAS_NOT_WALKED;
}

/* NULL or any special value. */
static inline bool xas_not_node(const struct xa_node *node)
{
	return ((unsigned long)node & 3) || !node;
}

/* Not walked or failed: stepping does not move the index. */
static inline bool xas_frozen(const struct xa_node *node)
{
	return (unsigned long)node & 2;
}

/* Walk again from the head at the next operation. */
static inline void xas_reset(struct xa_state *xas)
{
	xas->xa_node = XAS_NOT_WALKED;
}

static inline void xas_set(struct xa_state *xas, unsigned long index)
{
	xas->xa_index = index;
	xas->xa_node = XAS_NOT_WALKED;
}

/* Describe the 2^@order indices around @index (order 64: the whole index space). */
static inline void xas_set_order(struct xa_state *xas, unsigned long index, unsigned int order)
{
	xas->xa_index = order < 64 ? (index >> order) << order : 0;
	xas->xa_shift = (unsigned char)(order - (order % XA_SLOT_BITS));
	xas->xa_sibs = (unsigned char)((1U << (order % XA_SLOT_BITS)) - 1);
	xas->xa_node = XAS_NOT_WALKED;
}

static inline void xas_set_update(struct xa_state *xas, xa_update_node_t update)
{
	xas->xa_update = update;
}

static inline void xas_set_lru(struct xa_state *xas, struct list_lru *lru)
{
	xas->xa_lru = lru;
}

static inline unsigned int xa_node_offset(unsigned long index, const struct xa_node *node)
{
	return (index >> node->shift) & XA_SLOT_MASK;
}

static inline void xas_set_offset(struct xa_state *xas)
{
	xas->xa_offset = (unsigned char)xa_node_offset(xas->xa_index, xas->xa_node);
}

/*
 * True if @entry must be skipped: the reserved marker, or the retry marker (then the cursor
 * walks again from the head at the next step).
 */
static inline bool xas_retry(struct xa_state *xas, const void *entry)
{
	if (xa_is_zero(entry))
		return true;
	if (!xa_is_retry(entry))
		return false;
	xas_reset(xas);
	return true;
}

/* Re-read the slot the cursor is on; a sibling leads to the slot of its entry. */
static inline void *xas_reload(struct xa_state *xas)
{
	struct xa_node *node = xas->xa_node;
	unsigned int offset;
	void *entry;

	if (!node)
		return xa_head(xas->xa);
	offset = xa_node_offset(xas->xa_index, node);
	entry = xa_entry(xas->xa, node, offset);
	if (!xa_is_sibling(entry))
		return entry;
	return xa_entry(xas->xa, node, (unsigned int)xa_to_sibling(entry));
}

/* Move to @index, which lies within the node the cursor is on. */
static inline void xas_advance(struct xa_state *xas, unsigned long index)
{
	unsigned char shift = xas_is_node(xas) ? xas->xa_node->shift : 0;

	xas->xa_index = index;
	xas->xa_offset = (unsigned char)((index >> shift) & XA_SLOT_MASK);
}

/* ---------------------------------------------------------------------------------------- */
/* Cursor operations */

void *xas_load(struct xa_state *xas);
void *xas_start(struct xa_state *xas);
void *xas_store(struct xa_state *xas, void *entry);
void xas_create_range(struct xa_state *xas);
bool xas_nomem(struct xa_state *xas, gfp_t gfp);
bool __xas_nomem(struct xa_state *xas, gfp_t gfp);
void xas_destroy(struct xa_state *xas);

bool xas_get_mark(const struct xa_state *xas, xa_mark_t mark);
void xas_set_mark(const struct xa_state *xas, xa_mark_t mark);
void xas_clear_mark(const struct xa_state *xas, xa_mark_t mark);
void xas_init_marks(const struct xa_state *xas);

void *xas_find(struct xa_state *xas, unsigned long max);
void *xas_find_marked(struct xa_state *xas, unsigned long max, xa_mark_t mark);
void *xas_find_conflict(struct xa_state *xas);
void *__xas_next(struct xa_state *xas);
void *__xas_prev(struct xa_state *xas);
void xas_pause(struct xa_state *xas);

/* The next present entry after the cursor, up to @max; steps inside a leaf without a call. */
static inline void *xas_next_entry(struct xa_state *xas, unsigned long max)
{
	struct xa_node *node = xas->xa_node;
	void *entry;

	if (unlikely(xas_not_node(node) || node->shift ||
		     xas->xa_offset != (xas->xa_index & XA_SLOT_MASK)))
		return xas_find(xas, max);

	do {
		if (unlikely(xas->xa_index >= max))
			return xas_find(xas, max);
		if (unlikely(xas->xa_offset == XA_SLOT_MASK))
			return xas_find(xas, max);
		entry = xa_entry(xas->xa, node, xas->xa_offset + 1U);
		if (unlikely(xa_is_internal(entry)))
			return xas_find(xas, max);
		xas->xa_offset++;
		xas->xa_index++;
	} while (!entry);

	return entry;
}

/* The first slot at or after the cursor's offset (after it when @advance) carrying @mark. */
static inline unsigned int xas_find_chunk(const struct xa_state *xas, bool advance,
					  xa_mark_t mark)
{
	unsigned long word = READ_ONCE(xas->xa_node->marks[mark][0]);
	unsigned int offset = xas->xa_offset;

	if (advance)
		offset++;
	if (offset < XA_SLOTS) {
		word &= ~0UL << offset;
		if (word)
			return (unsigned int)__builtin_ctzl(word);
	}
	return XA_SLOTS;
}

/* The next entry after the cursor carrying @mark, up to @max. */
static inline void *xas_next_marked(struct xa_state *xas, unsigned long max, xa_mark_t mark)
{
	struct xa_node *node = xas->xa_node;
	unsigned int offset;
	void *entry;

	if (unlikely(xas_not_node(node) || node->shift))
		return xas_find_marked(xas, max, mark);
	offset = xas_find_chunk(xas, true, mark);
	if (offset == XA_SLOTS)
		return xas_find_marked(xas, max, mark);
	xas->xa_offset = (unsigned char)offset;
	xas->xa_index = (xas->xa_index & ~XA_SLOT_MASK) + offset;
	if (xas->xa_index > max)
		return nullptr;
	entry = xa_entry(xas->xa, node, offset);
	if (!entry)
		return xas_find_marked(xas, max, mark);
	return entry;
}

/* Every present entry from the cursor's index up to @max (skip markers with xas_retry). */
#define xas_for_each(xas, entry, max)						\
	for (entry = xas_find(xas, max); entry; entry = xas_next_entry(xas, max))

#define xas_for_each_marked(xas, entry, max, mark)				\
	for (entry = xas_find_marked(xas, max, mark); entry;			\
	     entry = xas_next_marked(xas, max, mark))

/* Every entry inside the range the cursor is about to store over (lock held). */
#define xas_for_each_conflict(xas, entry)					\
	while ((entry = xas_find_conflict(xas)))

/* Step to the next or previous index and return its entry (NULL included). */
static inline void *xas_next(struct xa_state *xas)
{
	struct xa_node *node = xas->xa_node;

	if (unlikely(xas_not_node(node) || node->shift || xas->xa_offset == XA_SLOT_MASK))
		return __xas_next(xas);
	xas->xa_index++;
	xas->xa_offset++;
	return xa_entry(xas->xa, node, xas->xa_offset);
}

static inline void *xas_prev(struct xa_state *xas)
{
	struct xa_node *node = xas->xa_node;

	if (unlikely(xas_not_node(node) || node->shift || xas->xa_offset == 0))
		return __xas_prev(xas);
	xas->xa_index--;
	xas->xa_offset--;
	return xa_entry(xas->xa, node, xas->xa_offset);
}

/* ---------------------------------------------------------------------------------------- */
/* The public API */

/* An inclusive range of IDs for the allocating calls. */
struct xa_limit {
	u32 max;
	u32 min;
};

#define XA_LIMIT(_min, _max)	(xa_limit{ .max = (_max), .min = (_min) })
#define xa_limit_32b		XA_LIMIT(0, 0xffffffffU)
#define xa_limit_31b		XA_LIMIT(0, 0x7fffffffU)
#define xa_limit_16b		XA_LIMIT(0, 0xffffU)

void *xa_load(struct xarray *xa, unsigned long index);
void *xa_store(struct xarray *xa, unsigned long index, void *entry, gfp_t gfp);
void *__xa_store(struct xarray *xa, unsigned long index, void *entry, gfp_t gfp);
void *xa_erase(struct xarray *xa, unsigned long index);
void *__xa_erase(struct xarray *xa, unsigned long index);
int __xa_insert(struct xarray *xa, unsigned long index, void *entry, gfp_t gfp);
void *__xa_cmpxchg(struct xarray *xa, unsigned long index, void *old, void *entry,
		   gfp_t gfp);
void *xa_store_range(struct xarray *xa, unsigned long first, unsigned long last, void *entry,
		     gfp_t gfp);
int __xa_alloc(struct xarray *xa, u32 *id, void *entry, struct xa_limit limit, gfp_t gfp);
int __xa_alloc_cyclic(struct xarray *xa, u32 *id, void *entry, struct xa_limit limit,
		      u32 *next, gfp_t gfp);
bool xa_get_mark(struct xarray *xa, unsigned long index, xa_mark_t mark);
void xa_set_mark(struct xarray *xa, unsigned long index, xa_mark_t mark);
void xa_clear_mark(struct xarray *xa, unsigned long index, xa_mark_t mark);
void __xa_set_mark(struct xarray *xa, unsigned long index, xa_mark_t mark);
void __xa_clear_mark(struct xarray *xa, unsigned long index, xa_mark_t mark);
void xa_destroy(struct xarray *xa);
void xa_delete_node(struct xa_node *node, xa_update_node_t update);

void *xa_find(struct xarray *xa, unsigned long *indexp, unsigned long max, xa_mark_t filter);
void *xa_find_after(struct xarray *xa, unsigned long *indexp, unsigned long max,
		    xa_mark_t filter);
unsigned int xa_extract(struct xarray *xa, void **dst, unsigned long start, unsigned long max,
			unsigned int n, xa_mark_t filter);

/* Every present entry with an index in [start, last], in index order. */
#define xa_for_each_range(xa, index, entry, start, last)			\
	for (index = (start), entry = xa_find(xa, &index, last, XA_PRESENT);	\
	     entry; entry = xa_find_after(xa, &index, last, XA_PRESENT))

#define xa_for_each_start(xa, index, entry, start)				\
	xa_for_each_range(xa, index, entry, start, ~0UL)

#define xa_for_each(xa, index, entry)						\
	xa_for_each_start(xa, index, entry, 0)

#define xa_for_each_marked(xa, index, entry, filter)				\
	for (index = 0, entry = xa_find(xa, &index, ~0UL, filter); entry;	\
	     entry = xa_find_after(xa, &index, ~0UL, filter))

/*
 * The locking wrappers: take xa_lock in the form the array's owner uses, call the
 * double-underscore function, release it.
 */
#define __XA_LOCKED(lock, unlock, call) ({					\
	lock;									\
	auto __xa_ret = (call);							\
	unlock;									\
	__xa_ret;								\
})

static inline void *xa_store_bh(struct xarray *xa, unsigned long index, void *entry, gfp_t gfp)
{
	return __XA_LOCKED(xa_lock_bh(xa), xa_unlock_bh(xa), __xa_store(xa, index, entry, gfp));
}

static inline void *xa_store_irq(struct xarray *xa, unsigned long index, void *entry, gfp_t gfp)
{
	return __XA_LOCKED(xa_lock_irq(xa), xa_unlock_irq(xa), __xa_store(xa, index, entry, gfp));
}

static inline void *xa_erase_bh(struct xarray *xa, unsigned long index)
{
	return __XA_LOCKED(xa_lock_bh(xa), xa_unlock_bh(xa), __xa_erase(xa, index));
}

static inline void *xa_erase_irq(struct xarray *xa, unsigned long index)
{
	return __XA_LOCKED(xa_lock_irq(xa), xa_unlock_irq(xa), __xa_erase(xa, index));
}

static inline void *xa_cmpxchg(struct xarray *xa, unsigned long index, void *old, void *entry,
			       gfp_t gfp)
{
	return __XA_LOCKED(xa_lock(xa), xa_unlock(xa), __xa_cmpxchg(xa, index, old, entry, gfp));
}

static inline void *xa_cmpxchg_bh(struct xarray *xa, unsigned long index, void *old,
				  void *entry, gfp_t gfp)
{
	return __XA_LOCKED(xa_lock_bh(xa), xa_unlock_bh(xa),
			   __xa_cmpxchg(xa, index, old, entry, gfp));
}

static inline void *xa_cmpxchg_irq(struct xarray *xa, unsigned long index, void *old,
				   void *entry, gfp_t gfp)
{
	return __XA_LOCKED(xa_lock_irq(xa), xa_unlock_irq(xa),
			   __xa_cmpxchg(xa, index, old, entry, gfp));
}

/* Store @entry at @index unless the index is occupied (-EBUSY; reserved counts as occupied). */
static inline int __must_check xa_insert(struct xarray *xa, unsigned long index, void *entry,
					 gfp_t gfp)
{
	return __XA_LOCKED(xa_lock(xa), xa_unlock(xa), __xa_insert(xa, index, entry, gfp));
}

static inline int __must_check xa_insert_bh(struct xarray *xa, unsigned long index, void *entry,
					    gfp_t gfp)
{
	return __XA_LOCKED(xa_lock_bh(xa), xa_unlock_bh(xa), __xa_insert(xa, index, entry, gfp));
}

static inline int __must_check xa_insert_irq(struct xarray *xa, unsigned long index,
					     void *entry, gfp_t gfp)
{
	return __XA_LOCKED(xa_lock_irq(xa), xa_unlock_irq(xa),
			   __xa_insert(xa, index, entry, gfp));
}

static inline int __must_check xa_alloc(struct xarray *xa, u32 *id, void *entry,
					struct xa_limit limit, gfp_t gfp)
{
	return __XA_LOCKED(xa_lock(xa), xa_unlock(xa), __xa_alloc(xa, id, entry, limit, gfp));
}

static inline int __must_check xa_alloc_bh(struct xarray *xa, u32 *id, void *entry,
					   struct xa_limit limit, gfp_t gfp)
{
	return __XA_LOCKED(xa_lock_bh(xa), xa_unlock_bh(xa),
			   __xa_alloc(xa, id, entry, limit, gfp));
}

static inline int __must_check xa_alloc_irq(struct xarray *xa, u32 *id, void *entry,
					    struct xa_limit limit, gfp_t gfp)
{
	return __XA_LOCKED(xa_lock_irq(xa), xa_unlock_irq(xa),
			   __xa_alloc(xa, id, entry, limit, gfp));
}

/* 0, or 1 when the allocation wrapped; a negative errno on failure. */
static inline int xa_alloc_cyclic(struct xarray *xa, u32 *id, void *entry, struct xa_limit limit,
				  u32 *next, gfp_t gfp)
{
	return __XA_LOCKED(xa_lock(xa), xa_unlock(xa),
			   __xa_alloc_cyclic(xa, id, entry, limit, next, gfp));
}

static inline int xa_alloc_cyclic_bh(struct xarray *xa, u32 *id, void *entry,
				     struct xa_limit limit, u32 *next, gfp_t gfp)
{
	return __XA_LOCKED(xa_lock_bh(xa), xa_unlock_bh(xa),
			   __xa_alloc_cyclic(xa, id, entry, limit, next, gfp));
}

static inline int xa_alloc_cyclic_irq(struct xarray *xa, u32 *id, void *entry,
				      struct xa_limit limit, u32 *next, gfp_t gfp)
{
	return __XA_LOCKED(xa_lock_irq(xa), xa_unlock_irq(xa),
			   __xa_alloc_cyclic(xa, id, entry, limit, next, gfp));
}

/* Reserve @index (it reads as NULL but is occupied) if it is empty; release it again. */
static inline int __must_check xa_reserve(struct xarray *xa, unsigned long index, gfp_t gfp)
{
	return xa_err(xa_cmpxchg(xa, index, nullptr, XA_RESERVED_MARKER, gfp));
}

static inline int __must_check xa_reserve_bh(struct xarray *xa, unsigned long index, gfp_t gfp)
{
	return xa_err(xa_cmpxchg_bh(xa, index, nullptr, XA_RESERVED_MARKER, gfp));
}

static inline int __must_check xa_reserve_irq(struct xarray *xa, unsigned long index, gfp_t gfp)
{
	return xa_err(xa_cmpxchg_irq(xa, index, nullptr, XA_RESERVED_MARKER, gfp));
}

static inline void xa_release(struct xarray *xa, unsigned long index)
{
	xa_cmpxchg(xa, index, XA_RESERVED_MARKER, nullptr, 0);
}
