/*
 * Maple tree stores: classification of a write, the in-place paths (exact fit, append, slot
 * store, node store), the rebuilds that change the tree's shape (split, rebalance, spanning
 * store), empty-area search and range allocation, and the mtree_ interface.
 *
 * A rebuild (mas_split, mas_rebalance, mas_spanning_rebalance) collects the entries of the
 * affected nodes of one level in a big node, cuts it into new nodes, and goes up one level
 * with the parent's entries around the new nodes, until one new node can replace an old one
 * whole.  mas_topiary_replace() then points the children of all new nodes at their new
 * parents, publishes the new top node with one pointer store, and retires every old node that
 * no new node adopted.  All nodes come from the reservation made before the store.
 */
#include "maple_tree_internal.h"

#include <norvu/errno.h>
#include <norvu/printk.h>

/* --- Write walk and classification -------------------------------------------------------- */

static void mas_wr_prealloc_setup(struct ma_wr_state *wr_mas)
{
	struct ma_state *mas = wr_mas->mas;

	wr_mas->vacant_height = 0;
	wr_mas->sufficient_height = 0;
	if (mas_is_active(mas)) {
		/* Reuse the leaf only when it holds the whole write. */
		if (!mte_is_leaf(mas->node) || mas->last > mas->max || mas->index < mas->min)
			goto reset;
		if (!wr_mas->entry && mas->last == mas->max)
			goto reset;
		mas->offset = 0;
		mas->depth = 0;
		goto set_content;
	}
	if (mas_is_start(mas))
		goto set_content;
reset:
	mas_reset(mas);
set_content:
	wr_mas->content = mas_start(mas);
}

static void mas_wr_node_walk(struct ma_wr_state *wr_mas)
{
	struct ma_state *mas = wr_mas->mas;
	unsigned char offset = mas->offset;

	mas->end = ma_data_end(wr_mas->node, wr_mas->type, wr_mas->pivots, mas->max);
	while (offset < mas->end && mas->index > wr_mas->pivots[offset])
		offset++;
	wr_mas->r_max = offset < mas->end ? wr_mas->pivots[offset] : mas->max;
	wr_mas->r_min = mas_safe_min(mas, wr_mas->pivots, offset);
	wr_mas->offset_end = mas->offset = offset;
}

static bool mas_is_span_wr(struct ma_wr_state *wr_mas)
{
	struct ma_state *mas = wr_mas->mas;
	unsigned long max = wr_mas->r_max, last = mas->last;

	if (last < max)
		return false;
	if (ma_is_leaf(wr_mas->type)) {
		max = mas->max;
		if (last < max)
			return false;
	}
	if (last == max && (wr_mas->entry || last == ULONG_MAX))
		return false;
	return true;
}

static void mas_wr_walk_descend(struct ma_wr_state *wr_mas)
{
	struct ma_state *mas = wr_mas->mas;

	wr_mas->type = mte_node_type(mas->node);
	wr_mas->node = mas_mn(mas);
	wr_mas->pivots = ma_pivots(wr_mas->node, wr_mas->type);
	wr_mas->slots = ma_slots(wr_mas->node, wr_mas->type);
	mas_wr_node_walk(wr_mas);
}

/* Walks to the leaf of the write; false when the write spans beyond a child. */
static bool mas_wr_walk(struct ma_wr_state *wr_mas)
{
	struct ma_state *mas = wr_mas->mas;

	for (;;) {
		mas_wr_walk_descend(wr_mas);
		if (mas_is_span_wr(wr_mas))
			return false;
		wr_mas->content = mt_slot(wr_mas->slots, mas->offset);
		if (ma_is_leaf(wr_mas->type))
			return true;
		if (mas->end < mt_slots[wr_mas->type] - 1)
			wr_mas->vacant_height = mas->depth + 1;
		if (ma_is_root(wr_mas->node)) {
			if (mas->end > 2)
				wr_mas->sufficient_height = 1;
		} else if (mas->end > mt_min_slots[wr_mas->type] + 1) {
			wr_mas->sufficient_height = mas->depth + 1;
		}
		mas->max = wr_mas->r_max;
		mas->min = wr_mas->r_min;
		mas->node = (struct maple_enode *)wr_mas->content;
		mas->offset = 0;
		mas->depth++;
	}
}

static void mas_wr_end_piv(struct ma_wr_state *wr_mas)
{
	struct ma_state *mas = wr_mas->mas;

	while (wr_mas->offset_end < mas->end &&
	       mas->last > wr_mas->pivots[wr_mas->offset_end])
		wr_mas->offset_end++;
	if (wr_mas->offset_end < mas->end)
		wr_mas->end_piv = wr_mas->pivots[wr_mas->offset_end];
	else
		wr_mas->end_piv = mas->max;
}

static void mas_wr_extend_null(struct ma_wr_state *wr_mas)
{
	struct ma_state *mas = wr_mas->mas;
	void __rcu **slots = wr_mas->slots;

	if (!mt_slot(slots, wr_mas->offset_end)) {
		mas->last = wr_mas->end_piv;
	} else if (mas->last == wr_mas->end_piv && mas->end != wr_mas->offset_end &&
		   !mt_slot(slots, wr_mas->offset_end + 1)) {
		wr_mas->offset_end++;
		if (wr_mas->offset_end == mas->end)
			mas->last = mas->max;
		else
			mas->last = wr_mas->pivots[wr_mas->offset_end];
		wr_mas->end_piv = mas->last;
	}

	if (!wr_mas->content) {
		mas->index = wr_mas->r_min;
	} else if (mas->index == wr_mas->r_min && mas->offset &&
		   !mt_slot(slots, mas->offset - 1)) {
		mas->offset--;
		wr_mas->r_min = mas->index = mas_safe_min(mas, wr_mas->pivots, mas->offset);
		wr_mas->r_max = wr_mas->pivots[mas->offset];
	}
}

static unsigned char mas_wr_new_end(struct ma_wr_state *wr_mas)
{
	struct ma_state *mas = wr_mas->mas;
	unsigned char new_end = mas->end + 2;

	new_end -= wr_mas->offset_end - mas->offset;
	if (wr_mas->r_min == mas->index)
		new_end--;
	if (wr_mas->end_piv == mas->last)
		new_end--;
	return new_end;
}

static enum store_type mas_wr_store_type(struct ma_wr_state *wr_mas)
{
	struct ma_state *mas = wr_mas->mas;
	unsigned char new_end;

	if (mas_is_none(mas) || mas_is_ptr(mas))
		return wr_store_root;
	if (!mas_wr_walk(wr_mas))
		return wr_spanning_store;

	mas_wr_end_piv(wr_mas);
	if (!wr_mas->entry)
		mas_wr_extend_null(wr_mas);
	/* NULL over the whole space empties the tree rather than keep a leaf of nothing. */
	if (unlikely(!mas->index && mas->last == ULONG_MAX && !wr_mas->entry))
		return wr_new_root;
	if (wr_mas->r_min == mas->index && wr_mas->r_max == mas->last)
		return wr_exact_fit;
	if (unlikely(!mas->index && mas->last == ULONG_MAX))
		return wr_new_root;

	new_end = mas_wr_new_end(wr_mas);
	if (new_end < mt_min_slots[wr_mas->type]) {
		if (!mte_is_root(mas->node))
			return wr_rebalance;
		return wr_node_store;
	}
	if (new_end >= mt_slots[wr_mas->type])
		return wr_split_store;
	if (!mt_in_rcu(mas->tree) && mas->offset == mas->end)
		return wr_append;
	if (new_end == mas->end &&
	    (!mt_in_rcu(mas->tree) || wr_mas->offset_end - mas->offset == 1))
		return wr_slot_store;
	return wr_node_store;
}

/* --- Node counts -------------------------------------------------------------------------- */

static void mas_prealloc_calc(struct ma_wr_state *wr_mas, void *entry)
{
	struct ma_state *mas = wr_mas->mas;
	unsigned int height = mt_height(mas->tree);
	unsigned int v = wr_mas->vacant_height, s = wr_mas->sufficient_height;
	unsigned int delta = height > v ? height - v : 0;
	unsigned long ret = 0;

	switch (mas->store_type) {
	case wr_invalid:
		WARN_ON_ONCE(1);
		ret = height * 3 + 1;
		break;
	case wr_new_root:
		ret = 1;
		break;
	case wr_store_root:
		if (mas->last || mas->index)
			ret = 1;
		else
			ret = xa_is_internal(entry) ? 1 : 0;
		break;
	case wr_spanning_store:
		ret = (s < v ? height - s : delta) * 3 + 1;
		break;
	case wr_split_store:
		ret = delta * 2 + 1;
		break;
	case wr_rebalance:
		ret = (s < v ? height - s : delta) * 2 + 1;
		break;
	case wr_node_store:
		ret = mt_in_rcu(mas->tree) ? 1 : 0;
		break;
	case wr_append:
	case wr_exact_fit:
	case wr_slot_store:
		ret = 0;
		break;
	}
	mas->node_request = ret;
}

static void mas_wr_preallocate(struct ma_wr_state *wr_mas, void *entry, gfp_t gfp)
{
	struct ma_state *mas = wr_mas->mas;

	mas_wr_prealloc_setup(wr_mas);
	mas->store_type = mas_wr_store_type(wr_mas);
	mas_prealloc_calc(wr_mas, entry);
	if (!mas->node_request)
		return;
	mas_alloc_nodes(mas, gfp);
}

int mas_preallocate(struct ma_state *mas, void *entry, gfp_t gfp)
{
	MA_WR_STATE(wr_mas, mas, entry);
	int ret;

	mas_wr_prealloc_setup(&wr_mas);
	mas->store_type = mas_wr_store_type(&wr_mas);
	mas_prealloc_calc(&wr_mas, entry);
	if (!mas->node_request) {
		mas->mas_flags |= MAS_PREALLOCATED;
		return 0;
	}
	mas->mas_flags &= ~MAS_PREALLOCATED;
	mas_alloc_nodes(mas, gfp);
	if (!mas_is_err(mas)) {
		mas->mas_flags |= MAS_PREALLOCATED;
		return 0;
	}
	ret = xa_err(mas->node);
	mas->node_request = 0;
	mas_destroy(mas);
	mas_reset(mas);
	return ret;
}

/* --- Root stores -------------------------------------------------------------------------- */

/* Points the cursor at @node, a new leaf about to become the root covering every index. */
static void mas_set_root_leaf(struct ma_state *mas, struct maple_node *node)
{
	node->parent = mt_mk_root_parent(mas->tree);
	mas->node = mt_mk_node(node, maple_leaf_64);
	mas->status = ma_active;
	mas->min = 0;
	mas->max = ULONG_MAX;
}

static void mas_root_expand(struct ma_state *mas, void *entry)
{
	void *contents = mas_root(mas);
	struct maple_node *node = mas_pop_node(mas);
	unsigned long *pivots = ma_pivots(node, maple_leaf_64);
	void __rcu **slots = ma_slots(node, maple_leaf_64);
	unsigned char slot = 0;

	mas_set_root_leaf(mas, node);
	if (mas->index) {
		if (contents) {
			slots[slot] = contents;
			if (likely(mas->index > 1))
				slot++;
		}
		pivots[slot++] = mas->index - 1;
	}
	slots[slot] = entry;
	mas->offset = slot;
	pivots[slot] = mas->last;
	if (mas->last != ULONG_MAX)
		pivots[++slot] = ULONG_MAX;
	mas->end = slot;
	mt_set_height(mas->tree, 1);
	ma_set_meta(node, maple_leaf_64, 0, slot);
	rcu_assign_pointer(mas->tree->ma_root, mte_mk_root(mas->node));
}

static void mas_store_root(struct ma_state *mas, void *entry)
{
	if (!entry) {
		if (!mas->index)
			rcu_assign_pointer(mas->tree->ma_root, nullptr);
	} else if (mas->last || mas->index || xa_is_internal(entry)) {
		mas_root_expand(mas, entry);
	} else {
		rcu_assign_pointer(mas->tree->ma_root, entry);
		mas->status = ma_start;
	}
}

static void mas_new_root(struct ma_state *mas, void *entry)
{
	void *old = mas_root(mas);
	struct maple_node *node;

	if (!entry) {
		mt_set_height(mas->tree, 0);
		rcu_assign_pointer(mas->tree->ma_root, nullptr);
		mas->status = ma_start;
		mas->node = nullptr;
		goto done;
	}
	node = mas_pop_node(mas);
	ma_pivots(node, maple_leaf_64)[0] = ULONG_MAX;
	ma_slots(node, maple_leaf_64)[0] = entry;
	ma_set_meta(node, maple_leaf_64, 0, 0);
	mas_set_root_leaf(mas, node);
	mas->offset = 0;
	mas->end = 0;
	mt_set_height(mas->tree, 1);
	rcu_assign_pointer(mas->tree->ma_root, mte_mk_root(mas->node));
done:
	if (xa_is_node(old))
		mte_destroy_walk(mte_safe_root(old), mas->tree);
}

/* --- In-place leaf paths ------------------------------------------------------------------ */

static void mas_wr_append(struct ma_wr_state *wr_mas, unsigned char new_end)
{
	struct ma_state *mas = wr_mas->mas;
	void __rcu **slots = wr_mas->slots;
	unsigned long *pivots = wr_mas->pivots;
	unsigned char end = mas->end;

	if (new_end < mt_pivots[wr_mas->type]) {
		pivots[new_end] = pivots[end];
		ma_set_meta(wr_mas->node, wr_mas->type, 0, new_end);
	}
	if (new_end == end + 1) {
		if (mas->last == wr_mas->r_max) {
			rcu_assign_pointer(slots[new_end], wr_mas->entry);
			pivots[end] = mas->index - 1;
			mas->offset = new_end;
		} else {
			rcu_assign_pointer(slots[new_end], wr_mas->content);
			pivots[end] = mas->last;
			rcu_assign_pointer(slots[end], wr_mas->entry);
		}
	} else {
		rcu_assign_pointer(slots[new_end], wr_mas->content);
		pivots[end + 1] = mas->last;
		rcu_assign_pointer(slots[end + 1], wr_mas->entry);
		pivots[end] = mas->index - 1;
		mas->offset = end + 1;
	}
	if (!wr_mas->content || !wr_mas->entry)
		mas_update_gap(mas);
	mas->end = new_end;
}

static void mas_wr_slot_store(struct ma_wr_state *wr_mas)
{
	struct ma_state *mas = wr_mas->mas;
	void __rcu **slots = wr_mas->slots;
	unsigned long *pivots = wr_mas->pivots;
	unsigned char offset = mas->offset;
	bool gap = false;

	gap |= !mt_slot(slots, offset);
	gap |= !mt_slot(slots, offset + 1);
	if (wr_mas->offset_end - offset == 1) {
		if (mas->index == wr_mas->r_min) {
			rcu_assign_pointer(slots[offset], wr_mas->entry);
			WRITE_ONCE(pivots[offset], mas->last);
		} else {
			rcu_assign_pointer(slots[offset + 1], wr_mas->entry);
			WRITE_ONCE(pivots[offset], mas->index - 1);
			mas->offset++;
		}
	} else {
		WARN_ON_ONCE(mt_in_rcu(mas->tree));
		gap |= !mt_slot(slots, offset + 2);
		rcu_assign_pointer(slots[offset + 1], wr_mas->entry);
		pivots[offset] = mas->index - 1;
		pivots[offset + 1] = mas->last;
		mas->offset++;
	}
	if (!wr_mas->entry || gap)
		mas_update_gap(mas);
}

/* Links node in where the cursor's old node was and retires the old one. */
static void mas_replace_node(struct ma_state *mas, struct maple_enode *old_enode)
{
	struct maple_node *node = mas_mn(mas);

	if (ma_is_root(node)) {
		rcu_assign_pointer(mas->tree->ma_root, mte_mk_root(mas->node));
	} else {
		struct maple_node *parent = ma_parent(node);
		void __rcu **slots = ma_slots(parent, mas_parent_type(mas, mas->node));

		rcu_assign_pointer(slots[mte_parent_slot(mas->node)], (void *)mas->node);
	}
	mte_set_node_dead(old_enode);
	ma_free_rcu(mte_to_node(old_enode));
}

static void mas_wr_node_store(struct ma_wr_state *wr_mas, unsigned char new_end)
{
	struct ma_state *mas = wr_mas->mas;
	enum maple_type type = wr_mas->type;
	bool in_rcu = mt_in_rcu(mas->tree);
	struct maple_node reuse, *newnode;
	unsigned long *dst_pivots;
	void __rcu **dst_slots;
	unsigned char copy_start, end = mas->end;

	if (in_rcu) {
		newnode = mas_pop_node(mas);
	} else {
		memset(&reuse, 0, sizeof(reuse));
		newnode = &reuse;
	}
	newnode->parent = mas_mn(mas)->parent;
	dst_pivots = ma_pivots(newnode, type);
	dst_slots = ma_slots(newnode, type);
	memcpy(dst_pivots, wr_mas->pivots, sizeof(unsigned long) * mas->offset);
	memcpy(dst_slots, wr_mas->slots, sizeof(void *) * mas->offset);

	if (wr_mas->r_min < mas->index) {
		dst_slots[mas->offset] = wr_mas->content;
		dst_pivots[mas->offset++] = mas->index - 1;
	}
	if (mas->offset < mt_pivots[type])
		dst_pivots[mas->offset] = mas->last;
	dst_slots[mas->offset] = wr_mas->entry;

	copy_start = wr_mas->offset_end + (mas->last == wr_mas->end_piv ? 1 : 0);
	if (copy_start <= end) {
		unsigned char dst_offset = mas->offset + 1;
		unsigned char copy_size = end - copy_start + 1;

		memcpy(dst_slots + dst_offset, wr_mas->slots + copy_start,
		       sizeof(void *) * copy_size);
		memcpy(dst_pivots + dst_offset, wr_mas->pivots + copy_start,
		       sizeof(unsigned long) * (copy_size - 1));
		if (new_end < mt_pivots[type])
			dst_pivots[new_end] = mas->max;
	}
	mas_leaf_set_meta(newnode, type, new_end);

	if (in_rcu) {
		struct maple_enode *old_enode = mas->node;

		mas->node = mt_mk_node(newnode, type);
		mas_replace_node(mas, old_enode);
	} else {
		memcpy(wr_mas->node, newnode, sizeof(struct maple_node));
	}
	mas_update_gap(mas);
	mas->end = new_end;
}

/* --- Rebuilds: splits, rebalances and spanning stores ------------------------------------- */

static unsigned char mt_node_end(struct maple_enode *enode, unsigned long max)
{
	struct maple_node *node = mte_to_node(enode);
	enum maple_type type = mte_node_type(enode);

	return ma_data_end(node, type, ma_pivots(node, type), max);
}

static unsigned long mt_node_pivot(struct maple_enode *enode, unsigned char offset,
				   unsigned long max)
{
	enum maple_type type = mte_node_type(enode);
	unsigned char end = mt_node_end(enode, max);

	if (offset >= end || offset >= mt_pivots[type])
		return max;
	return ma_pivots(mte_to_node(enode), type)[offset];
}

/* Walks the cursor from the root to the leaf holding its index, as a write walk does. */
static void mas_wr_walk_index(struct ma_state *mas)
{
	mas_reset(mas);
	mas_start(mas);
	for (;;) {
		struct maple_node *node = mas_mn(mas);
		enum maple_type type = mte_node_type(mas->node);
		unsigned long *pivots = ma_pivots(node, type);
		unsigned char end = ma_data_end(node, type, pivots, mas->max), off = 0;

		while (off < end && pivots[off] < mas->index)
			off++;
		mas->offset = off;
		mas->end = end;
		if (ma_is_leaf(type))
			return;
		mas_descend(mas);
		mas->depth++;
	}
}

/*
 * The big node.  While it is assembled b_end counts its entries.  Gaps are kept only on
 * levels of allocation-range nodes, which never gather more than MAPLE_BIG_NODE_GAPS entries,
 * so they never meet the slots they share storage with.
 */
static void mab_push(struct maple_big_node *bn, void *entry, unsigned long pivot,
		     unsigned long gap)
{
	unsigned int n = bn->b_end;

	/* Neighbouring NULL ranges of leaves become one. */
	if (ma_is_leaf(bn->type) && n && !entry && !bn->slot[n - 1]) {
		bn->pivot[n - 1] = pivot;
		return;
	}
	BUG_ON(n >= MAPLE_BIG_NODE_PIVOTS);
	bn->pivot[n] = pivot;
	bn->slot[n] = (struct maple_enode *)entry;
	if (bn->type == maple_arange_64) {
		BUG_ON(n >= MAPLE_BIG_NODE_GAPS);
		bn->gap[n] = gap;
	}
	bn->b_end = n + 1;
}

#define MAB_ALL		255

/* Appends entries start .. end (at most the data end) of the cursor's node. */
static void mas_mab_cp(struct ma_state *mas, int start, int end, struct maple_big_node *bn)
{
	struct maple_node *node = mas_mn(mas);
	enum maple_type type = mte_node_type(mas->node);
	void __rcu **slots = ma_slots(node, type);
	unsigned long *gaps = nullptr;
	int data_end = mt_node_end(mas->node, mas->max);

	if (!ma_is_leaf(type) && mt_is_alloc(mas->tree))
		gaps = ma_gaps(node, type);
	if (end > data_end)
		end = data_end;
	for (int i = start; i <= end; i++)
		mab_push(bn, mt_slot(slots, i), mt_node_pivot(mas->node, i, mas->max),
			 gaps ? gaps[i] : 0);
}

/* Opens room for shift entries at the front. */
static void mab_shift_right(struct maple_big_node *bn, unsigned char shift)
{
	unsigned int size = bn->b_end;

	BUG_ON(size + shift > MAPLE_BIG_NODE_PIVOTS);
	memmove(bn->pivot + shift, bn->pivot, size * sizeof(bn->pivot[0]));
	memmove(bn->slot + shift, bn->slot, size * sizeof(bn->slot[0]));
	if (bn->type == maple_arange_64) {
		BUG_ON(size + shift > MAPLE_BIG_NODE_GAPS);
		memmove(bn->gap + shift, bn->gap, size * sizeof(bn->gap[0]));
	}
}

/* Puts the entries of the cursor's node in front of the big node. */
static void mab_prepend(struct ma_state *mas, struct maple_big_node *bn)
{
	unsigned char count = mt_node_end(mas->node, mas->max) + 1, size = bn->b_end, front;

	mab_shift_right(bn, count);
	bn->b_end = 0;
	mas_mab_cp(mas, 0, count - 1, bn);
	front = bn->b_end;
	if (front < count) {
		/* NULL ranges merged on the way: close the hole (leaves only, no gaps). */
		memmove(bn->pivot + front, bn->pivot + count, size * sizeof(bn->pivot[0]));
		memmove(bn->slot + front, bn->slot + count, size * sizeof(bn->slot[0]));
	}
	bn->b_end = front + size;
	if (ma_is_leaf(bn->type) && front && size && !bn->slot[front - 1] && !bn->slot[front]) {
		bn->pivot[front - 1] = bn->pivot[front];
		memmove(bn->pivot + front, bn->pivot + front + 1,
			(bn->b_end - front - 1) * sizeof(bn->pivot[0]));
		memmove(bn->slot + front, bn->slot + front + 1,
			(bn->b_end - front - 1) * sizeof(bn->slot[0]));
		bn->b_end--;
	}
}

/* Appends a new child, described by its cursor, with its max and its largest gap. */
static void mab_set_b_end(struct maple_big_node *bn, struct ma_state *child)
{
	if (!child->node)
		return;
	mab_push(bn, child->node, child->max,
		 bn->type == maple_arange_64 ? mas_max_gap(child) : 0);
}

/* Copies entries start .. end of the big node into the cursor's empty node; sets its max. */
static void mab_mas_cp(struct maple_big_node *bn, unsigned char start, unsigned char end,
		       struct ma_state *mas)
{
	struct maple_node *node = mas_mn(mas);
	enum maple_type type = mte_node_type(mas->node);
	unsigned long *pivots = ma_pivots(node, type);
	void __rcu **slots = ma_slots(node, type);
	unsigned char count = end - start;

	BUG_ON(count >= mt_slots[type]);
	for (unsigned int i = start; i <= end; i++) {
		if (i - start < mt_pivots[type])
			pivots[i - start] = bn->pivot[i];
		slots[i - start] = bn->slot[i];
	}
	mas->max = bn->pivot[end];
	if (type == maple_arange_64) {
		unsigned long *gaps = ma_gaps(node, type);
		unsigned char off;

		for (unsigned int i = start; i <= end; i++)
			gaps[i - start] = bn->gap[i];
		ma_set_meta(node, type, 0, count);
		ma_max_gap(node, gaps, type, &off);
		ma_set_meta_gap(node, off);
	} else if (count < mt_slots[type] - 1) {
		ma_set_meta(node, type, 0, count);
	}
}

static unsigned char mab_no_null_split(struct maple_big_node *bn, unsigned char split,
				       unsigned char slot_count)
{
	unsigned char b_end = bn->b_end - 1;

	if (ma_is_leaf(bn->type) && !bn->slot[split]) {
		if (split < slot_count - 1 && b_end - split > mt_min_slots[bn->type])
			split++;
		else
			split--;
	}
	return split;
}

/* Whether the big node needs three nodes (cutting at split would leave too much, or a NULL). */
static bool mab_middle_node(struct maple_big_node *bn, unsigned char split,
			    unsigned char slot_count)
{
	unsigned char b_end = bn->b_end - 1;

	if (b_end >= 2 * slot_count)
		return true;
	return ma_is_leaf(bn->type) && !bn->slot[split] && b_end >= 2 * slot_count - 1;
}

/* Where to cut: returns the number of nodes (1 to 3) and their last offsets. */
static unsigned int mab_calc_split(struct maple_big_node *bn, unsigned char cuts[3])
{
	unsigned char slot_count = mt_slots[bn->type];
	unsigned char b_end = bn->b_end - 1, split;

	if (bn->b_end <= slot_count) {
		cuts[0] = b_end;
		return 1;
	}
	split = b_end / 2;
	if (mab_middle_node(bn, split, slot_count)) {
		unsigned char mid;

		split = b_end / 3;
		mid = 2 * split;
		split = mab_no_null_split(bn, split, slot_count);
		mid = mab_no_null_split(bn, mid, slot_count);
		if (mid <= split)
			mid = split + 1;
		cuts[0] = split;
		cuts[1] = mid;
		cuts[2] = b_end;
		return 3;
	}
	cuts[0] = mab_no_null_split(bn, split, slot_count);
	cuts[1] = b_end;
	return 2;
}

/*
 * The next and previous sibling of the cursor's node, under the same parent.  The cursor
 * moves there; false when there is none.
 */
static bool mas_next_sibling(struct ma_state *mas)
{
	struct ma_state parent = *mas;

	if (mte_is_root(mas->node))
		return false;
	mas_ascend(&parent);
	if (parent.offset >= mas_data_end(&parent))
		return false;
	parent.offset++;
	*mas = parent;
	mas_descend(mas);
	return true;
}

static bool mas_prev_sibling(struct ma_state *mas)
{
	struct ma_state parent = *mas;

	if (mte_is_root(mas->node))
		return false;
	mas_ascend(&parent);
	if (!parent.offset)
		return false;
	parent.offset--;
	*mas = parent;
	mas_descend(mas);
	return true;
}

/*
 * A node that overflows first tries to share with a sibling that has room, so that splits
 * stop at the parent and both nodes keep free slots.  On success the big node holds both
 * nodes' entries, the old cursor on that side names the sibling, and cuts[0] is where to cut.
 */
static bool mas_push_data(struct maple_subtree_state *mast, unsigned char cuts[3])
{
	struct maple_big_node *bn = mast->bn;
	enum maple_type type = bn->type;
	unsigned char slots = mt_slots[type];
	unsigned int limit = 2 * slots - 2 - (ma_is_leaf(type) ? 1 : 0) -
			     (mast->orig_r->max == ULONG_MAX ? 1 : 0);
	struct ma_state sib = *mast->orig_l;

	if (mas_prev_sibling(&sib) && bn->b_end + mas_data_end(&sib) < limit) {
		*mast->orig_l = sib;
		mab_prepend(mast->orig_l, bn);
		cuts[0] = mab_no_null_split(bn, slots - 2, slots);
		goto done;
	}
	sib = *mast->orig_r;
	if (mas_next_sibling(&sib) && bn->b_end + mas_data_end(&sib) < limit) {
		*mast->orig_r = sib;
		mas_mab_cp(mast->orig_r, 0, MAB_ALL, bn);
		cuts[0] = mab_no_null_split(bn, bn->b_end - 1 - (slots - 1), slots);
		goto done;
	}
	return false;
done:
	cuts[1] = bn->b_end - 1;
	return true;
}

/*
 * Takes the new nodes of one level from the reservation, with the big node's type, for the
 * cursors l, (m,) r, and decides the cuts unless a push into a sibling already did: returns
 * the number of nodes.
 */
static unsigned int mas_mab_to_node(struct ma_state *mas, struct maple_subtree_state *mast,
				    unsigned char cuts[3], bool pushed)
{
	struct ma_state *parts[3] = { mast->l, mast->m, mast->r };
	unsigned int count = pushed ? 2 : mab_calc_split(mast->bn, cuts);

	for (unsigned int i = 0; i < 3; i++) {
		memset(parts[i], 0, sizeof(*parts[i]));
		parts[i]->tree = mas->tree;
		parts[i]->status = ma_none;
	}
	/* Two nodes are the left and the right one; a single node is the left one. */
	if (count == 2)
		parts[1] = mast->r;
	for (unsigned int i = 0; i < count; i++) {
		parts[i]->node = mas_new_ma_node(mas, mast->bn);
		parts[i]->status = ma_active;
	}
	return count;
}

/*
 * Copies the big node into the new nodes, cut after the offsets in cuts; the first starts at
 * min.  The new nodes of the level below (below[]) learn which of them holds them, at which
 * slot: publication finds the new subtree by those parent words.
 */
static void mast_split_data(struct maple_subtree_state *mast, const unsigned char *cuts,
			    unsigned int count, unsigned long min, struct maple_enode **below)
{
	struct ma_state *parts[3] = { mast->l, count == 2 ? mast->r : mast->m, mast->r };
	unsigned char start = 0;

	for (unsigned int i = 0; i < count; i++) {
		struct ma_state *part = parts[i];

		part->min = i ? parts[i - 1]->max + 1 : min;
		mab_mas_cp(mast->bn, start, cuts[i], part);
		if (!ma_is_leaf(mast->bn->type)) {
			for (unsigned char s = start; s <= cuts[i]; s++) {
				struct maple_enode *child = mast->bn->slot[s];

				for (unsigned int b = 0; b < 3; b++) {
					if (below[b] && child == below[b])
						mas_set_parent(part, child, part->node, s - start);
				}
			}
		}
		start = cuts[i] + 1;
	}
}

/* Old nodes one level of a rebuild can leave behind: the edges of the write and neighbours. */
#define MAPLE_TOPIARY_LEVEL	8

/*
 * Points every child of the new internal node enode at it, and collects those that are new
 * themselves (their parent words already name enode) into next[].
 */
static unsigned int mas_adopt_children(struct ma_state *mas, struct maple_enode *enode,
				       struct maple_enode **next, unsigned int n)
{
	struct maple_node *node = mte_to_node(enode);
	enum maple_type type = mte_node_type(enode);
	void __rcu **slots = ma_slots(node, type);
	unsigned char end = ma_meta_end(node, type);

	/* Without the node's max at hand, the slot contents tell its end. */
	if (type != maple_arange_64) {
		end = 0;
		while (end + 1 < mt_slots[type] && mt_is_node_word(slots[end + 1]))
			end++;
	}
	for (unsigned char i = 0; i <= end; i++) {
		struct maple_enode *child = (struct maple_enode *)slots[i];

		if (ma_parent(mte_to_node(child)) == node) {
			BUG_ON(n >= MAPLE_TOPIARY_LEVEL);
			next[n++] = child;
		}
		mas_set_parent(mas, child, enode, i);
	}
	return n;
}

/* Queues the subtree below enode for destruction; it is marked dead at once. */
static void mat_add(struct ma_topiary *mat, struct maple_enode *enode)
{
	mte_set_node_dead(enode);
	mte_to_node(enode)->mt.next = nullptr;
	if (!mat->tail) {
		mat->head = mat->tail = enode;
		return;
	}
	mte_to_node(mat->tail)->mt.next = enode;
	mat->tail = enode;
}

static void mas_mat_destroy(struct ma_topiary *mat)
{
	while (mat->head) {
		struct maple_enode *next = mte_to_node(mat->head)->mt.next;

		mte_destroy_walk(mat->head, mat->mtree);
		mat->head = next;
	}
}

static void mt_retire_node(struct maple_tree *mt, struct maple_enode *enode)
{
	mte_set_node_dead(enode);
	/* Without RCU mode the caller keeps readers out: nothing can still see the node. */
	if (mt_in_rcu(mt))
		ma_free_rcu(mte_to_node(enode));
	else
		kmem_cache_free(maple_node_cache, mte_to_node(enode));
}

/*
 * Puts the new subtree at the cursor (covering the cursor's [min, max], as old_enode did) in
 * the tree and retires the old one.  The children of the new nodes learn their parents
 * first: a reader that climbs from a shared child then continues in the new nodes, never in
 * retired ones.  Then one pointer store publishes the new top.  Below the old top, every old
 * node that no new node adopted goes: those on the edges of the written range [index, last]
 * level by level, those entirely inside it as whole subtrees.
 */
static void mas_topiary_replace(struct ma_state *mas, struct maple_enode *old_enode,
				unsigned char new_height)
{
	struct maple_tree *mt = mas->tree;
	struct ma_topiary destroy = { nullptr, nullptr, mt };
	struct maple_enode *level[MAPLE_TOPIARY_LEVEL], *next[MAPLE_TOPIARY_LEVEL];
	unsigned long lmin[MAPLE_TOPIARY_LEVEL], lmax[MAPLE_TOPIARY_LEVEL];
	unsigned long nmin[MAPLE_TOPIARY_LEVEL], nmax[MAPLE_TOPIARY_LEVEL];
	unsigned int n = 1;

	/* The new subtree level by level: its new nodes are named as parents by new children. */
	level[0] = mas->node;
	while (n && !mte_is_leaf(level[0])) {
		unsigned int m = 0;

		for (unsigned int i = 0; i < n; i++)
			m = mas_adopt_children(mas, level[i], next, m);
		memcpy(level, next, m * sizeof(level[0]));
		n = m;
	}
	n = 1;

	if (mte_is_root(mas->node)) {
		WARN_ON_ONCE(new_height > MAPLE_HEIGHT_MAX);
		mt_set_height(mt, new_height);
		rcu_assign_pointer(mt->ma_root, mte_mk_root(mas->node));
	} else {
		struct maple_node *parent = ma_parent(mas_mn(mas));
		void __rcu **slots = ma_slots(parent, mas_parent_type(mas, mas->node));

		rcu_assign_pointer(slots[mte_parent_slot(mas->node)], (void *)mas->node);
	}

	if (mte_is_leaf(old_enode)) {
		mt_retire_node(mt, old_enode);
		return;
	}
	level[0] = old_enode;
	lmin[0] = mas->min;
	lmax[0] = mas->max;
	while (n) {
		unsigned int m = 0;

		for (unsigned int i = 0; i < n; i++) {
			struct maple_node *node = mte_to_node(level[i]);
			enum maple_type type = mte_node_type(level[i]);
			unsigned long *pivots = ma_pivots(node, type), start = lmin[i];
			void __rcu **slots = ma_slots(node, type);
			unsigned char end;

			if (ma_is_leaf(type))
				continue;
			end = ma_data_end(node, type, pivots, lmax[i]);
			for (unsigned char off = 0; off <= end; off++) {
				struct maple_enode *child;
				unsigned long cmax = off < end ? pivots[off] : lmax[i];

				child = (struct maple_enode *)mt_slot(slots, off);
				if (ma_parent(mte_to_node(child)) == node &&
				    !mte_dead_node(child)) {
					if (start >= mas->index && cmax <= mas->last) {
						mat_add(&destroy, child);
					} else {
						BUG_ON(m >= MAPLE_TOPIARY_LEVEL);
						next[m] = child;
						nmin[m] = start;
						nmax[m++] = cmax;
					}
				}
				start = cmax + 1;
			}
		}
		for (unsigned int i = 0; i < n; i++)
			mt_retire_node(mt, level[i]);
		for (unsigned int i = 0; i < m; i++) {
			level[i] = next[i];
			lmin[i] = nmin[i];
			lmax[i] = nmax[i];
		}
		n = m;
	}
	mas_mat_destroy(&destroy);
}

/*
 * Replaces old_enode by the new subtree at the cursor, brings the gaps above it up to date
 * and leaves the cursor on the written range [index, last].
 */
static void mas_wmb_replace(struct ma_state *mas, struct maple_enode *old_enode,
			    unsigned char new_height)
{
	unsigned long index = mas->index, last = mas->last;

	mas_topiary_replace(mas, old_enode, new_height);
	mas_update_gap(mas);
	mas_set_range(mas, index, last);
	mas_walk(mas);
}

/* Moves both old cursors one level up, onto the parents of the old nodes. */
static void mast_ascend(struct maple_subtree_state *mast)
{
	mas_ascend(mast->orig_l);
	mas_ascend(mast->orig_r);
}

/* The entries of the old left parent before the old left child go first in the big node. */
static void mast_combine_cp_left(struct maple_subtree_state *mast)
{
	mas_mab_cp(mast->orig_l, 0, mast->orig_l->offset - 1, mast->bn);
}

/* The entries of the old right parent after the old right child close the big node. */
static void mast_combine_cp_right(struct maple_subtree_state *mast)
{
	mas_mab_cp(mast->orig_r, mast->orig_r->offset + 1, MAB_ALL, mast->bn);
}

/*
 * Builds the big node of the level above: the old parents' entries around the new nodes l,
 * (m,) r; above the root, only the new nodes.
 */
static void mast_fill_bnode(struct maple_subtree_state *mast)
{
	bool root = mte_is_root(mast->orig_l->node);

	mast->bn->b_end = 0;
	mast->bn->type = mt_parent_type(mast->orig_l->tree);
	if (!root) {
		mast_ascend(mast);
		mast_combine_cp_left(mast);
	}
	mab_set_b_end(mast->bn, mast->l);
	mab_set_b_end(mast->bn, mast->m);
	mab_set_b_end(mast->bn, mast->r);
	if (!root)
		mast_combine_cp_right(mast);
}

/* Appends the entries of the right neighbour the old right cursor now names. */
static void mast_rebalance_next(struct maple_subtree_state *mast)
{
	mas_mab_cp(mast->orig_r, 0, MAB_ALL, mast->bn);
}

/* Puts the entries of the left neighbour the old left cursor now names in front. */
static void mast_rebalance_prev(struct maple_subtree_state *mast)
{
	mab_prepend(mast->orig_l, mast->bn);
}

/*
 * Pulls a neighbour into a big node that would be too small: climbing both old cursors
 * together, the first ancestor level where the right one has a next slot or the left one a
 * previous slot gives the neighbour, found by descending as far again.  False when the level
 * covers the whole tree.
 */
static bool mast_spanning_rebalance(struct maple_subtree_state *mast)
{
	struct ma_state l = *mast->orig_l, r = *mast->orig_r;
	unsigned int up = 0;

	while (!mte_is_root(r.node) && !mte_is_root(l.node)) {
		mas_ascend(&l);
		mas_ascend(&r);
		up++;
		if (r.offset < mas_data_end(&r)) {
			r.offset++;
			while (up--) {
				mas_descend(&r);
				r.offset = 0;
			}
			*mast->orig_r = r;
			mast_rebalance_next(mast);
			return true;
		}
		if (l.offset) {
			l.offset--;
			while (up--) {
				mas_descend(&l);
				l.offset = mas_data_end(&l);
			}
			*mast->orig_l = l;
			mast_rebalance_prev(mast);
			return true;
		}
	}
	return false;
}

/* The new node top takes old_top's place; the rebuild is over. */
static void mas_rebuild_finish(struct ma_state *mas, struct ma_state *top,
			       struct maple_enode *old_top, unsigned int new_height)
{
	mas->node = top->node;
	mas->min = top->min;
	mas->max = top->max;
	mas->status = ma_active;
	mas_wmb_replace(mas, old_top, new_height);
}

/* Builds the one node the big node fits in, below[] being its new children. */
static void mast_one_node(struct ma_state *mas, struct maple_subtree_state *mast,
			  unsigned long min, struct maple_enode **below)
{
	unsigned char cuts[3] = { (unsigned char)(mast->bn->b_end - 1), 0, 0 };

	mas_mab_to_node(mas, mast, cuts, false);
	mast_split_data(mast, cuts, 1, min, below);
}

/*
 * Replaces the old nodes between the old cursors (leaves at first) by the entries of the big
 * node, rebuilding upwards level by level until one new node can take an old one's place
 * whole, and swaps the new subtree in.  The cursor's index and last are the written range;
 * count bounds the levels built.
 */
static void mas_spanning_rebalance(struct ma_state *mas, struct maple_subtree_state *mast,
				   unsigned char count)
{
	struct maple_big_node *bn = mast->bn;
	struct maple_enode *below[3] = { nullptr, nullptr, nullptr };
	struct maple_enode *old_root = mte_safe_root(mas_root(mas));
	unsigned int level = 0;

	for (;;) {
		bool covers_all = !mast->orig_l->min && mast->orig_r->max == ULONG_MAX;
		bool same = mast->orig_l->node == mast->orig_r->node;
		unsigned char cuts[3];
		unsigned int k;

		WARN_ON_ONCE(level > count);
		bn->type = mte_node_type(mast->orig_l->node);
		if (!covers_all && bn->b_end <= mt_min_slots[bn->type] &&
		    mast_spanning_rebalance(mast))
			continue;

		if (covers_all && bn->b_end == 1 && !ma_is_leaf(bn->type)) {
			/* The only child, a new node, becomes the root. */
			struct ma_state top = *mast->l;

			top.node = bn->slot[0];
			top.min = 0;
			top.max = ULONG_MAX;
			mas_mn(&top)->parent = mt_mk_root_parent(mas->tree);
			mas_rebuild_finish(mas, &top, old_root, level);
			return;
		}
		if (!covers_all && same && bn->b_end <= mt_slots[bn->type]) {
			/* One node replaces the old one under the same parent. */
			mast_one_node(mas, mast, mast->orig_l->min, below);
			mas_mn(mast->l)->parent = mte_to_node(mast->orig_l->node)->parent;
			mas_rebuild_finish(mas, mast->l, mast->orig_l->node, mt_height(mas->tree));
			return;
		}

		k = mas_mab_to_node(mas, mast, cuts,
				    !covers_all && same && bn->b_end > mt_slots[bn->type] &&
				    mas_push_data(mast, cuts));
		mast_split_data(mast, cuts, k, mast->orig_l->min, below);
		if (covers_all && k == 1) {
			mas_mn(mast->l)->parent = mt_mk_root_parent(mas->tree);
			mas_rebuild_finish(mas, mast->l, old_root, level + 1);
			return;
		}
		below[0] = mast->l->node;
		below[1] = mast->m->node;
		below[2] = mast->r->node;
		if (covers_all) {
			/* A new root above the new nodes. */
			bn->b_end = 0;
			bn->type = mt_parent_type(mas->tree);
			mab_set_b_end(bn, mast->l);
			mab_set_b_end(bn, mast->m);
			mab_set_b_end(bn, mast->r);
			mast_one_node(mas, mast, 0, below);
			mas_mn(mast->l)->parent = mt_mk_root_parent(mas->tree);
			mas_rebuild_finish(mas, mast->l, old_root, level + 2);
			return;
		}
		mast_fill_bnode(mast);
		level++;
	}
}

/*
 * Splits the old node whose entries overflow the big node, going up while parents overflow.
 * A node first shares with a sibling that has room.  The last level fits one node, which
 * takes the old node's place or becomes a new root above the old one.
 */
static void mas_split_final_node(struct ma_state *mas, struct maple_subtree_state *mast,
				 struct maple_enode **below, bool new_root)
{
	struct maple_enode *old = mast->orig_l->node;

	mast_one_node(mas, mast, new_root ? 0 : mast->orig_l->min, below);
	if (new_root) {
		mas_mn(mast->l)->parent = mt_mk_root_parent(mas->tree);
		mas_rebuild_finish(mas, mast->l, old, mt_height(mas->tree) + 1);
	} else {
		mas_mn(mast->l)->parent = mte_to_node(old)->parent;
		mas_rebuild_finish(mas, mast->l, old, mt_height(mas->tree));
	}
}

static void mas_split(struct ma_state *mas, struct maple_subtree_state *mast)
{
	struct maple_big_node *bn = mast->bn;
	struct maple_enode *below[3] = { nullptr, nullptr, nullptr };
	bool new_root = false;

	bn->type = maple_leaf_64;
	while (bn->b_end > mt_slots[bn->type]) {
		unsigned char cuts[3];
		bool root = mte_is_root(mast->orig_l->node);
		unsigned int k;

		k = mas_mab_to_node(mas, mast, cuts, !root && mas_push_data(mast, cuts));
		mast_split_data(mast, cuts, k, mast->orig_l->min, below);
		below[0] = mast->l->node;
		below[1] = mast->m->node;
		below[2] = mast->r->node;
		mast_fill_bnode(mast);
		new_root = root;
	}
	mas_split_final_node(mas, mast, below, new_root);
}

/*
 * Assembles the left leaf with the write of entry over [index, last] in the big node: its
 * entries before index, the new range, and the right leaf's entries after last.
 */
static void mas_store_b_node(struct ma_state *mas, struct maple_subtree_state *mast, void *entry)
{
	struct ma_state *l = mast->orig_l, *r = mast->orig_r;
	struct maple_big_node *bn = mast->bn;
	unsigned long index = mas->index, last = mas->last, start = l->min;
	void __rcu **slots = ma_slots(mas_mn(l), maple_leaf_64);
	unsigned char lend = mas_data_end(l), rend = mas_data_end(r);

	bn->b_end = 0;
	bn->type = maple_leaf_64;
	for (unsigned char i = 0; i <= lend; i++) {
		unsigned long piv = mt_node_pivot(l->node, i, l->max);

		if (piv >= index) {
			if (start < index)
				mab_push(bn, mt_slot(slots, i), index - 1, 0);
			break;
		}
		mab_push(bn, mt_slot(slots, i), piv, 0);
		start = piv + 1;
	}
	mab_push(bn, entry, last, 0);
	if (last >= r->max)
		return;
	slots = ma_slots(mas_mn(r), maple_leaf_64);
	for (unsigned char i = 0; i <= rend; i++) {
		unsigned long piv = mt_node_pivot(r->node, i, r->max);

		if (piv > last)
			mab_push(bn, mt_slot(slots, i), piv, 0);
	}
}

/*
 * A NULL store takes in the NULL ranges around it: on the left the slot it starts in, or the
 * one before when it starts at a slot boundary; on the right the slot it ends in.  The cursor
 * gets the widened range.
 */
static void mas_extend_spanning_null(struct ma_state *mas, struct ma_state *l,
				     struct ma_state *r)
{
	void __rcu **slots = ma_slots(mas_mn(l), maple_leaf_64);
	unsigned char off = l->offset;
	unsigned long smin = off ? mt_node_pivot(l->node, off - 1, l->max) + 1 : l->min;

	if (!mt_slot(slots, off))
		mas->index = smin;
	else if (mas->index == smin && off && !mt_slot(slots, off - 1))
		mas->index = off > 1 ? mt_node_pivot(l->node, off - 2, l->max) + 1 : l->min;
	if (mas->last != ULONG_MAX) {
		slots = ma_slots(mas_mn(r), maple_leaf_64);
		off = r->offset;
		if (!mt_slot(slots, off))
			mas->last = mt_node_pivot(r->node, off, r->max);
	}
}

/* A leaf that would fall below its minimum takes in a sibling before the rebuild. */
static void mas_rebalance(struct ma_state *mas, struct maple_subtree_state *mast)
{
	struct ma_state sib = *mast->orig_r;

	if (mas_next_sibling(&sib)) {
		*mast->orig_r = sib;
		mast_rebalance_next(mast);
	} else {
		sib = *mast->orig_l;
		if (mas_prev_sibling(&sib)) {
			*mast->orig_l = sib;
			mast_rebalance_prev(mast);
		}
	}
	mas_spanning_rebalance(mas, mast, mt_height(mas->tree));
}

static void mas_commit_b_node(struct ma_wr_state *wr_mas, struct maple_subtree_state *mast)
{
	struct ma_state *mas = wr_mas->mas;

	switch (mas->store_type) {
	case wr_split_store:
		mas_split(mas, mast);
		break;
	case wr_rebalance:
		mas_rebalance(mas, mast);
		break;
	default:
		WARN_ON_ONCE(1);
		break;
	}
}

#define MAST_STATE(name, l_mas, r_mas, bn)				\
	struct ma_state name##_l = { }, name##_m = { }, name##_r = { };	\
	struct maple_subtree_state name = { l_mas, r_mas, &name##_l, &name##_m, &name##_r, bn }

static void mas_wr_spanning_store(struct ma_wr_state *wr_mas)
{
	struct ma_state *mas = wr_mas->mas;
	MA_STATE(l_mas, mas->tree, mas->index, mas->index);
	MA_STATE(r_mas, mas->tree, mas->last, mas->last);
	struct maple_big_node bn;
	MAST_STATE(mast, &l_mas, &r_mas, &bn);

	if (!mas->index && mas->last == ULONG_MAX) {
		mas_new_root(mas, wr_mas->entry);
		return;
	}
	mas_wr_walk_index(&l_mas);
	if (mas->last != ULONG_MAX)
		r_mas.index = r_mas.last = mas->last + 1;
	mas_wr_walk_index(&r_mas);
	r_mas.index = r_mas.last = mas->last;
	if (!wr_mas->entry) {
		mas_extend_spanning_null(mas, &l_mas, &r_mas);
		if (!mas->index && mas->last == ULONG_MAX) {
			mas_new_root(mas, nullptr);
			return;
		}
	}
	mas_store_b_node(mas, &mast, wr_mas->entry);
	mas_spanning_rebalance(mas, &mast, mt_height(mas->tree) + 1);
}

static void mas_wr_bnode(struct ma_wr_state *wr_mas)
{
	struct ma_state *mas = wr_mas->mas;
	MA_STATE(l_mas, mas->tree, mas->index, mas->index);
	struct ma_state r_mas;
	struct maple_big_node bn;
	MAST_STATE(mast, &l_mas, &r_mas, &bn);

	mas_wr_walk_index(&l_mas);
	r_mas = l_mas;
	mas_store_b_node(mas, &mast, wr_mas->entry);
	mas_commit_b_node(wr_mas, &mast);
}

static void mas_wr_store_entry(struct ma_wr_state *wr_mas)
{
	struct ma_state *mas = wr_mas->mas;

	switch (mas->store_type) {
	case wr_exact_fit:
		rcu_assign_pointer(wr_mas->slots[mas->offset], wr_mas->entry);
		if (!!wr_mas->entry ^ !!wr_mas->content)
			mas_update_gap(mas);
		break;
	case wr_append:
		mas_wr_append(wr_mas, mas_wr_new_end(wr_mas));
		break;
	case wr_slot_store:
		mas_wr_slot_store(wr_mas);
		break;
	case wr_node_store:
		mas_wr_node_store(wr_mas, mas_wr_new_end(wr_mas));
		break;
	case wr_spanning_store:
		mas_wr_spanning_store(wr_mas);
		break;
	case wr_split_store:
	case wr_rebalance:
		mas_wr_bnode(wr_mas);
		break;
	case wr_new_root:
		mas_new_root(mas, wr_mas->entry);
		break;
	case wr_store_root:
		mas_store_root(mas, wr_mas->entry);
		break;
	case wr_invalid:
		WARN_ON_ONCE(1);
		break;
	}
}

/* --- Store entry points ------------------------------------------------------------------- */

void *mas_store(struct ma_state *mas, void *entry)
{
	MA_WR_STATE(wr_mas, mas, entry);

	if (mas->mas_flags & MAS_PREALLOCATED) {
		mas_wr_prealloc_setup(&wr_mas);
		mas->store_type = mas_wr_store_type(&wr_mas);
		mas_wr_store_entry(&wr_mas);
		return wr_mas.content;
	}
	mas_wr_prealloc_setup(&wr_mas);
	mas->store_type = mas_wr_store_type(&wr_mas);
	mas_prealloc_calc(&wr_mas, entry);
	if (mas->node_request) {
		mas_alloc_nodes(mas, GFP_NOWAIT);
		if (mas_is_err(mas))
			return nullptr;
	}
	mas_wr_store_entry(&wr_mas);
	mas_destroy(mas);
	return wr_mas.content;
}

int mas_store_gfp(struct ma_state *mas, void *entry, gfp_t gfp)
{
	unsigned long index = mas->index, last = mas->last;
	MA_WR_STATE(wr_mas, mas, entry);
	int ret = 0;

retry:
	mas_wr_preallocate(&wr_mas, entry, GFP_NOWAIT);
	if (unlikely(mas_nomem(mas, gfp))) {
		if (!entry)
			__mas_set_range(mas, index, last);
		goto retry;
	}
	if (mas_is_err(mas)) {
		ret = xa_err(mas->node);
		goto out;
	}
	mas_wr_store_entry(&wr_mas);
out:
	mas_destroy(mas);
	return ret;
}

void mas_store_prealloc(struct ma_state *mas, void *entry)
{
	MA_WR_STATE(wr_mas, mas, entry);

	/* Classify again: the cursor and the tree are as mas_preallocate() left them. */
	mas_wr_prealloc_setup(&wr_mas);
	mas->store_type = mas_wr_store_type(&wr_mas);
	mas_wr_store_entry(&wr_mas);
	mas_destroy(mas);
}

void *mas_insert(struct ma_state *mas, void *entry)
{
	MA_WR_STATE(wr_mas, mas, entry);

	wr_mas.content = mas_start(mas);
	if (wr_mas.content)
		goto exists;
	mas_wr_preallocate(&wr_mas, entry, GFP_NOWAIT);
	if (mas_is_err(mas))
		return wr_mas.content;
	if (mas->store_type == wr_spanning_store)
		goto exists;
	/* Overwriting the whole space is a store over whatever the leaf holds, too. */
	if (mas->store_type != wr_store_root) {
		if (wr_mas.content || mas->last > wr_mas.r_max)
			goto exists;
	}
	mas_wr_store_entry(&wr_mas);
	return wr_mas.content;
exists:
	mas_set_err(mas, -EEXIST);
	return wr_mas.content;
}

void *mas_erase(struct ma_state *mas)
{
	unsigned long index = mas->index;
	MA_WR_STATE(wr_mas, mas, nullptr);
	void *entry;

retry:
	mas_reset(mas);
	entry = mas_state_walk(mas);
	if (!entry)
		goto out;
	if (mas_is_ptr(mas))
		mas->index = mas->last = 0;
	/* Reset so that a NULL store at a leaf end is seen as spanning. */
	mas_reset(mas);
	mas_wr_preallocate(&wr_mas, nullptr, GFP_NOWAIT);
	if (mas_nomem(mas, GFP_KERNEL)) {
		mas->index = mas->last = index;
		goto retry;
	}
	if (mas_is_err(mas))
		goto out;
	mas_wr_store_entry(&wr_mas);
out:
	mas_destroy(mas);
	return entry;
}

/* --- Empty-area search -------------------------------------------------------------------- */

static int mas_sparse_area(struct ma_state *mas, unsigned long min, unsigned long max,
			   unsigned long size, bool fwd)
{
	if (!mas_is_none(mas) && min == 0) {
		min++;
		if (min > max || max - min + 1 < size)
			return -EBUSY;
	}
	if (fwd) {
		mas->index = min;
		mas->last = min + size - 1;
	} else {
		mas->last = max;
		mas->index = max - size + 1;
	}
	return 0;
}

/* The child or leaf range of offset in the cursor's node. */
static void mas_slot_range(struct ma_state *mas, unsigned char offset, unsigned long *s,
			   unsigned long *e)
{
	struct maple_node *node = mas_mn(mas);
	enum maple_type type = mte_node_type(mas->node);
	unsigned long *pivots = ma_pivots(node, type);

	*s = mas_safe_min(mas, pivots, offset);
	*e = offset < mas->end && offset < mt_pivots[type] ? pivots[offset] : mas->max;
}

/* Moves to the next slot of the nearest ancestor that has one; false at the root. */
static bool mas_skip_node(struct ma_state *mas)
{
	for (;;) {
		if (mte_is_root(mas->node))
			return false;
		mas_ascend(mas);
		mas->end = mas_data_end(mas);
		if (mas->offset < mas->end) {
			mas->offset++;
			return true;
		}
	}
}

/* Moves to the previous slot of the nearest ancestor that has one; false at the root. */
static bool mas_rewind_node(struct ma_state *mas)
{
	for (;;) {
		if (mte_is_root(mas->node))
			return false;
		mas_ascend(mas);
		mas->end = mas_data_end(mas);
		if (mas->offset) {
			mas->offset--;
			return true;
		}
	}
}

/*
 * Searches forwards from the cursor's slot for the first range of size free indices inside
 * the window [index, last], descending only into children whose gap is large enough.  On
 * success the cursor is on the leaf slot that holds the range; otherwise it is in ma_error
 * (-EBUSY).
 */
static void mas_awalk(struct ma_state *mas, unsigned long size)
{
	unsigned long min = mas->index, max = mas->last, s, e, gap;

	mas->end = mas_data_end(mas);
	for (;;) {
		struct maple_node *node = mas_mn(mas);
		enum maple_type type = mte_node_type(mas->node);
		bool leaf = ma_is_leaf(type), descended = false;

		for (; mas->offset <= mas->end; mas->offset++) {
			mas_slot_range(mas, mas->offset, &s, &e);
			if (e < min)
				continue;
			if (s > max)
				goto busy;
			if (leaf)
				gap = mt_slot(ma_slots(node, type), mas->offset) ? 0 :
				      mt_umin(e, max) - mt_umax(min, s) + 1;
			else
				gap = ma_gaps(node, type)[mas->offset];
			if (gap >= size) {
				if (leaf)
					return;
				mas_descend(mas);
				mas->end = mas_data_end(mas);
				mas->offset = 0;
				descended = true;
				break;
			}
			if (e >= max)
				goto busy;
		}
		if (!descended && !mas_skip_node(mas))
			goto busy;
	}
busy:
	mas_set_err(mas, -EBUSY);
}

int mas_empty_area(struct ma_state *mas, unsigned long min, unsigned long max,
		   unsigned long size)
{
	unsigned long s, e;

	if (!size || min > max || max - min < size - 1)
		return -EINVAL;
	if (mas_is_start(mas)) {
		mas_start(mas);
	} else if (mas_is_err(mas)) {
		return -EBUSY;
	} else if (mas_is_active(mas)) {
		if (mas->offset >= 2) {
			mas->offset -= 2;
		} else if (!mas_skip_node(mas)) {
			mas_set_err(mas, -EBUSY);
			return -EBUSY;
		}
	}
	if (mas_is_none(mas) || mas_is_ptr(mas))
		return mas_sparse_area(mas, min, max, size, true);

	mas->index = min;
	mas->last = max;
	mas_awalk(mas, size);
	if (mas_is_err(mas))
		return xa_err(mas->node);
	mas_slot_range(mas, mas->offset, &s, &e);
	mas->index = mt_umax(min, s);
	mas->last = mas->index + size - 1;
	return 0;
}

/*
 * Searches backwards from the cursor's slot for the highest range of size free indices inside
 * the window [index, last].  On success the cursor is on the leaf slot whose range ends the
 * free range; otherwise it is in ma_error (-EBUSY).
 */
static void mas_rev_awalk(struct ma_state *mas, unsigned long size)
{
	unsigned long min = mas->index, max = mas->last, s, e, gap, room;

	mas->end = mas_data_end(mas);
	for (;;) {
		struct maple_node *node = mas_mn(mas);
		enum maple_type type = mte_node_type(mas->node);
		bool leaf = ma_is_leaf(type), descended = false;

		for (;;) {
			mas_slot_range(mas, mas->offset, &s, &e);
			if (s <= max) {
				if (e < min)
					goto busy;
				room = mt_umin(e, max) - mt_umax(min, s) + 1;
				if (leaf)
					gap = mt_slot(ma_slots(node, type), mas->offset) ? 0 : room;
				else
					gap = ma_gaps(node, type)[mas->offset];
				if (gap >= size && room >= size) {
					if (leaf)
						return;
					mas_descend(mas);
					mas->end = mas_data_end(mas);
					mas->offset = mas->end;
					descended = true;
					break;
				}
				if (s <= min)
					goto busy;
			}
			if (!mas->offset)
				break;
			mas->offset--;
		}
		if (!descended && !mas_rewind_node(mas))
			goto busy;
	}
busy:
	mas_set_err(mas, -EBUSY);
}

int mas_empty_area_rev(struct ma_state *mas, unsigned long min, unsigned long max,
		       unsigned long size)
{
	unsigned long s, e;

	if (!size || min > max || max - min < size - 1)
		return -EINVAL;
	if (mas_is_start(mas)) {
		mas_start(mas);
		if (mas_is_active(mas))
			mas->offset = mas_data_end(mas);
	} else if (mas_is_err(mas)) {
		return -EBUSY;
	} else if (mas_is_active(mas)) {
		if (mas->offset >= 2) {
			mas->offset -= 2;
		} else if (!mas_rewind_node(mas)) {
			mas_set_err(mas, -EBUSY);
			return -EBUSY;
		}
	}
	if (mas_is_none(mas) || mas_is_ptr(mas))
		return mas_sparse_area(mas, min, max, size, false);

	mas->index = min;
	mas->last = max;
	mas_rev_awalk(mas, size);
	if (mas_is_err(mas))
		return xa_err(mas->node);
	mas_slot_range(mas, mas->offset, &s, &e);
	mas->last = mt_umin(e, max);
	mas->index = mas->last - size + 1;
	return 0;
}

/* --- Range allocation and the mtree_ interface -------------------------------------------- */

static bool mt_reserved_entry(void *entry)
{
	return xa_is_internal(entry) && (unsigned long)entry < 4096;
}

static int mtree_alloc_dir(struct maple_tree *mt, unsigned long *startp, void *entry,
			   unsigned long size, unsigned long min, unsigned long max, gfp_t gfp,
			   bool fwd)
{
	MA_STATE(mas, mt, 0, 0);
	int ret = 0;

	if (!mt_is_alloc(mt))
		return -EINVAL;
	if (WARN_ON_ONCE(mt_reserved_entry(entry)))
		return -EINVAL;
	mtree_lock(mt);
retry:
	ret = fwd ? mas_empty_area(&mas, min, max, size) :
		    mas_empty_area_rev(&mas, min, max, size);
	if (ret)
		goto unlock;
	mas_insert(&mas, entry);
	if (mas_nomem(&mas, gfp)) {
		mas_reset(&mas);
		goto retry;
	}
	if (mas_is_err(&mas))
		ret = xa_err(mas.node);
	else
		*startp = mas.index;
unlock:
	mtree_unlock(mt);
	mas_destroy(&mas);
	return ret;
}

int mtree_alloc_range(struct maple_tree *mt, unsigned long *startp, void *entry,
		      unsigned long size, unsigned long min, unsigned long max, gfp_t gfp)
{
	return mtree_alloc_dir(mt, startp, entry, size, min, max, gfp, true);
}

int mtree_alloc_rrange(struct maple_tree *mt, unsigned long *startp, void *entry,
		       unsigned long size, unsigned long min, unsigned long max, gfp_t gfp)
{
	return mtree_alloc_dir(mt, startp, entry, size, min, max, gfp, false);
}

int mas_alloc_cyclic(struct ma_state *mas, unsigned long *startp, void *entry,
		     unsigned long range_lo, unsigned long range_hi, unsigned long *next,
		     gfp_t gfp)
{
	unsigned long min = range_lo;
	int ret = 0;

	min = max(min, *next);
retry:
	ret = mas_empty_area(mas, min, range_hi, 1);
	if (ret < 0 && min > range_lo) {
		mas_reset(mas);
		ret = mas_empty_area(mas, range_lo, range_hi, 1);
		if (ret == 0)
			ret = 1;
	}
	if (ret < 0)
		goto out;
	mas_insert(mas, entry);
	if (mas_nomem(mas, gfp)) {
		mas_reset(mas);
		min = max(range_lo, *next);
		goto retry;
	}
	if (mas_is_err(mas)) {
		ret = xa_err(mas->node);
		goto out;
	}
	if (mas->tree->ma_flags & MT_CYCLIC_WRAPPED) {
		if (ret == 0)
			mas->tree->ma_flags &= ~MT_CYCLIC_WRAPPED;
		ret = 1;
	}
	*startp = mas->index;
	*next = *startp + 1;
	if (*next == 0)
		mas->tree->ma_flags |= MT_CYCLIC_WRAPPED;
out:
	mas_destroy(mas);
	return ret;
}

int mtree_alloc_cyclic(struct maple_tree *mt, unsigned long *startp, void *entry,
		       unsigned long range_lo, unsigned long range_hi, unsigned long *next,
		       gfp_t gfp)
{
	MA_STATE(mas, mt, 0, 0);
	int ret;

	if (!mt_is_alloc(mt))
		return -EINVAL;
	if (WARN_ON_ONCE(mt_reserved_entry(entry)))
		return -EINVAL;
	mtree_lock(mt);
	ret = mas_alloc_cyclic(&mas, startp, entry, range_lo, range_hi, next, gfp);
	mtree_unlock(mt);
	return ret;
}

int mtree_store_range(struct maple_tree *mt, unsigned long first, unsigned long last,
		      void *entry, gfp_t gfp)
{
	MA_STATE(mas, mt, first, last);
	int ret;

	if (WARN_ON_ONCE(xa_is_advanced(entry)))
		return -EINVAL;
	if (first > last)
		return -EINVAL;
	mtree_lock(mt);
	ret = mas_store_gfp(&mas, entry, gfp);
	mtree_unlock(mt);
	return ret;
}

int mtree_store(struct maple_tree *mt, unsigned long index, void *entry, gfp_t gfp)
{
	return mtree_store_range(mt, index, index, entry, gfp);
}

int mtree_insert_range(struct maple_tree *mt, unsigned long first, unsigned long last,
		       void *entry, gfp_t gfp)
{
	MA_STATE(mas, mt, first, last);
	int ret = 0;

	if (WARN_ON_ONCE(xa_is_advanced(entry)))
		return -EINVAL;
	if (first > last)
		return -EINVAL;
	mtree_lock(mt);
retry:
	mas_insert(&mas, entry);
	if (mas_nomem(&mas, gfp))
		goto retry;
	mtree_unlock(mt);
	if (mas_is_err(&mas))
		ret = xa_err(mas.node);
	mas_destroy(&mas);
	return ret;
}

int mtree_insert(struct maple_tree *mt, unsigned long index, void *entry, gfp_t gfp)
{
	return mtree_insert_range(mt, index, index, entry, gfp);
}

void *mtree_erase(struct maple_tree *mt, unsigned long index)
{
	MA_STATE(mas, mt, index, index);
	void *entry;

	mtree_lock(mt);
	entry = mas_erase(&mas);
	mtree_unlock(mt);
	return entry;
}
