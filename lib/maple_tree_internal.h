/*
 * Maple tree internals shared by lib/maple_tree.cpp (nodes, reservation, walks, iteration,
 * gaps, duplication and destruction) and lib/maple_tree_write.cpp (stores, rebuilds, range
 * allocation and the mtree_ interface).
 */
#pragma once

#include <norvu/maple_tree.h>
#include <norvu/bug.h>
#include <norvu/slab.h>
#include <norvu/string.h>

inline constexpr unsigned char mt_slots[] = { MAPLE_NODE_SLOTS, MAPLE_RANGE64_SLOTS,
					      MAPLE_RANGE64_SLOTS, MAPLE_ARANGE64_SLOTS };
inline constexpr unsigned char mt_pivots[] = { 0, MAPLE_RANGE64_PIVOTS, MAPLE_RANGE64_PIVOTS,
					       MAPLE_ARANGE64_PIVOTS };
inline constexpr unsigned char mt_min_slots[] = { MAPLE_NODE_SLOTS / 2,
						  MAPLE_RANGE64_SLOTS / 2 - 2,
						  MAPLE_RANGE64_SLOTS / 2 - 2,
						  MAPLE_ARANGE64_SLOTS / 2 - 1 };

#define MAPLE_NODE_MASK		255UL
#define MAPLE_ENODE_TYPE_SHIFT	3
#define MAPLE_ENODE_TYPE_MASK	0xfUL
#define MAPLE_ENODE_NULL	0x4UL
#define MAPLE_ROOT_NODE		0x2UL
#define MAPLE_PARENT_RANGE64	0x6UL
#define MAPLE_PARENT_ROOT	0x1UL
#define MAPLE_PARENT_SLOT_SHIFT	3

static inline unsigned long mt_umin(unsigned long a, unsigned long b)
{
	return a < b ? a : b;
}

static inline unsigned long mt_umax(unsigned long a, unsigned long b)
{
	return a > b ? a : b;
}

/* Encoded node words. */
static inline struct maple_enode *mt_mk_node(const struct maple_node *node, enum maple_type type)
{
	return (struct maple_enode *)((unsigned long)node |
				      ((unsigned long)type << MAPLE_ENODE_TYPE_SHIFT) |
				      MAPLE_ENODE_NULL);
}

static inline struct maple_node *mte_to_node(const struct maple_enode *entry)
{
	return (struct maple_node *)((unsigned long)entry & ~MAPLE_NODE_MASK);
}

static inline enum maple_type mte_node_type(const struct maple_enode *entry)
{
	return (enum maple_type)(((unsigned long)entry >> MAPLE_ENODE_TYPE_SHIFT) &
				 MAPLE_ENODE_TYPE_MASK);
}

static inline bool ma_is_leaf(enum maple_type type)
{
	return type < maple_range_64;
}

static inline bool mte_is_leaf(const struct maple_enode *entry)
{
	return ma_is_leaf(mte_node_type(entry));
}

static inline void *mte_mk_root(const struct maple_enode *node)
{
	return (void *)((unsigned long)node | MAPLE_ROOT_NODE);
}

static inline struct maple_enode *mte_safe_root(const void *node)
{
	return (struct maple_enode *)((unsigned long)node & ~MAPLE_ROOT_NODE);
}

/* A slot value of an internal node that names a node (the destroy walks test this). */
static inline bool mt_is_node_word(const void *entry)
{
	return ((unsigned long)entry & ~MAPLE_NODE_MASK) &&
	       (((unsigned long)entry >> MAPLE_ENODE_TYPE_SHIFT) & MAPLE_ENODE_TYPE_MASK);
}

/* Node layout accessors. */
static inline unsigned long *ma_pivots(struct maple_node *node, enum maple_type type)
{
	switch (type) {
	case maple_arange_64:
		return node->ma64.pivot;
	case maple_range_64:
	case maple_leaf_64:
		return node->mr64.pivot;
	case maple_dense:
		return nullptr;
	}
	return nullptr;
}

static inline void __rcu **ma_slots(struct maple_node *node, enum maple_type type)
{
	switch (type) {
	case maple_arange_64:
		return node->ma64.slot;
	case maple_range_64:
	case maple_leaf_64:
		return node->mr64.slot;
	case maple_dense:
		return node->slot;
	}
	return nullptr;
}

static inline unsigned long *ma_gaps(struct maple_node *node, enum maple_type type)
{
	return type == maple_arange_64 ? node->ma64.gap : nullptr;
}

static inline struct maple_metadata *ma_meta(struct maple_node *node, enum maple_type type)
{
	return type == maple_arange_64 ? &node->ma64.meta : &node->mr64.meta;
}

static inline void ma_set_meta(struct maple_node *node, enum maple_type type,
			       unsigned char offset, unsigned char end)
{
	struct maple_metadata *meta = ma_meta(node, type);

	meta->gap = offset;
	meta->end = end;
}

static inline unsigned char ma_meta_end(struct maple_node *node, enum maple_type type)
{
	return ma_meta(node, type)->end;
}

static inline unsigned char ma_meta_gap(struct maple_node *node)
{
	return node->ma64.meta.gap;
}

static inline void ma_set_meta_gap(struct maple_node *node, unsigned char offset)
{
	node->ma64.meta.gap = offset;
}

/* Leaf metadata: only the end, written while slot 15 is free. */
static inline void mas_leaf_set_meta(struct maple_node *node, enum maple_type type,
				     unsigned char end)
{
	if (end < mt_slots[type] - 1)
		ma_set_meta(node, type, 0, end);
}

static inline void *mt_slot(void __rcu **slots, unsigned char offset)
{
	return rcu_dereference_raw(slots[offset]);
}

/* The last used slot of a node whose range ends at max. */
static inline unsigned char ma_data_end(struct maple_node *node, enum maple_type type,
					unsigned long *pivots, unsigned long max)
{
	unsigned char offset;

	if (!pivots)
		return 0;
	if (type == maple_arange_64)
		return ma_meta_end(node, type);
	offset = mt_pivots[type] - 1;
	if (likely(!pivots[offset]))
		return ma_meta_end(node, type);
	if (likely(pivots[offset] == max))
		return offset;
	return mt_pivots[type];
}

/* Parent words and the dead mark. */
static inline bool ma_is_root(struct maple_node *node)
{
	return (unsigned long)READ_ONCE(node->parent) & MAPLE_PARENT_ROOT;
}

static inline bool mte_is_root(const struct maple_enode *node)
{
	return ma_is_root(mte_to_node(node));
}

static inline bool ma_dead_node(struct maple_node *node)
{
	struct maple_node *parent;

	smp_rmb();
	parent = (struct maple_node *)((unsigned long)READ_ONCE(node->parent) & ~MAPLE_NODE_MASK);
	return parent == node;
}

static inline bool mte_dead_node(const struct maple_enode *enode)
{
	return ma_dead_node(mte_to_node(enode));
}

static inline struct maple_node *ma_parent(struct maple_node *node)
{
	return (struct maple_node *)((unsigned long)READ_ONCE(node->parent) & ~MAPLE_NODE_MASK);
}

/* The slot of a node in its parent; the 16-bit-slot form keeps it one bit lower. */
static inline unsigned int mte_parent_slot(const struct maple_enode *enode)
{
	unsigned long val = (unsigned long)READ_ONCE(mte_to_node(enode)->parent);

	if (val & 2)
		return (val & 0xfc) >> 3;
	return (val & 0xfc) >> 2;
}

/* The type of internal nodes (the parents) of a tree. */
static inline enum maple_type mt_parent_type(const struct maple_tree *mt)
{
	return mt_is_alloc(mt) ? maple_arange_64 : maple_range_64;
}

/*
 * The type of the parent of enode, from its parent word and the tree's flags.  A dead node's
 * word has no type bits; the caller finds out that the node died and yields maple_dense
 * here without a warning.
 */
static inline enum maple_type mas_parent_type(struct ma_state *mas, const struct maple_enode *enode)
{
	unsigned long val = (unsigned long)READ_ONCE(mte_to_node(enode)->parent) & MAPLE_NODE_MASK;

	if (WARN_ON_ONCE(val & MAPLE_PARENT_ROOT))
		return maple_dense;
	if ((val & 7) == MAPLE_PARENT_RANGE64)
		return mt_parent_type(mas->tree);
	/* The 16-bit-slot form is never written. */
	WARN_ON_ONCE(val);
	return maple_dense;
}

/* Points enode at slot of parent; only range and allocation-range nodes can be parents. */
static inline void mas_set_parent(struct ma_state *mas, struct maple_enode *enode,
				  const struct maple_enode *parent, unsigned char slot)
{
	enum maple_type ptype = mte_node_type(parent);

	if (WARN_ON_ONCE(ptype != maple_range_64 && ptype != maple_arange_64))
		return;
	if (WARN_ON_ONCE(ptype != mt_parent_type(mas->tree)))
		return;
	WRITE_ONCE(mte_to_node(enode)->parent,
		   (struct maple_pnode *)((unsigned long)mte_to_node(parent) |
					  ((unsigned long)slot << MAPLE_PARENT_SLOT_SHIFT) |
					  MAPLE_PARENT_RANGE64));
}

static inline struct maple_pnode *mt_mk_root_parent(struct maple_tree *mt)
{
	return (struct maple_pnode *)((unsigned long)mt | MAPLE_PARENT_ROOT);
}

/* Cursor helpers. */
static inline bool mas_is_active(const struct ma_state *mas)
{
	return mas->status == ma_active;
}

static inline bool mas_is_start(const struct ma_state *mas)
{
	return mas->status == ma_start;
}

static inline bool mas_is_none(const struct ma_state *mas)
{
	return mas->status == ma_none;
}

static inline bool mas_is_ptr(const struct ma_state *mas)
{
	return mas->status == ma_root;
}

static inline struct maple_node *mas_mn(const struct ma_state *mas)
{
	return mte_to_node(mas->node);
}

static inline void *mas_root(struct ma_state *mas)
{
	return rcu_dereference_raw(mas->tree->ma_root);
}

static inline void mt_set_height(struct maple_tree *mt, unsigned int height)
{
	mt->ma_flags = (mt->ma_flags & ~MT_HEIGHT_FIELD) | (height << MT_HEIGHT_SHIFT);
}

static inline unsigned long mas_safe_pivot(const struct ma_state *mas, unsigned long *pivots,
					   unsigned char offset, enum maple_type type)
{
	if (offset >= mt_pivots[type])
		return mas->max;
	return pivots[offset];
}

static inline unsigned long mas_safe_min(const struct ma_state *mas, unsigned long *pivots,
					 unsigned char offset)
{
	if (offset)
		return pivots[offset - 1] + 1;
	return mas->min;
}

static inline unsigned long mas_data_end(struct ma_state *mas)
{
	struct maple_node *node = mas_mn(mas);
	enum maple_type type = mte_node_type(mas->node);

	if (ma_dead_node(node))
		return 0;
	return ma_data_end(node, type, ma_pivots(node, type), mas->max);
}

/* Shared between the files. */
void *mas_start(struct ma_state *mas);
void *mas_state_walk(struct ma_state *mas);
void mas_alloc_nodes(struct ma_state *mas, gfp_t gfp);
struct maple_node *mas_pop_node(struct ma_state *mas);
struct maple_enode *mas_new_ma_node(struct ma_state *mas, struct maple_big_node *bn);
void mas_update_gap(struct ma_state *mas);
unsigned long mas_leaf_max_gap(struct ma_state *mas);
unsigned long mas_max_gap(struct ma_state *mas);
unsigned long ma_max_gap(struct maple_node *node, unsigned long *gaps, enum maple_type type,
			 unsigned char *off);
void mte_set_node_dead(struct maple_enode *enode);
void ma_free_rcu(struct maple_node *node);
void mt_destroy_walk(struct maple_enode *enode, bool free_now);
void mte_destroy_walk(struct maple_enode *enode, struct maple_tree *mt);
void *mas_next_slot(struct ma_state *mas, unsigned long max, bool empty);
void *mas_prev_slot(struct ma_state *mas, unsigned long min, bool empty);
int mas_ascend(struct ma_state *mas);
void mas_descend(struct ma_state *mas);
