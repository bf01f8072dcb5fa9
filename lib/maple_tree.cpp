/*
 * The maple tree: node cache and reservation, walks and lookups, iteration, gap bookkeeping,
 * duplication, destruction and the consistency check.  Stores and range allocation are in
 * maple_tree_write.cpp.
 *
 * Readers never write to nodes.  After reading a slot they check that its node is not dead
 * (a dead node's parent word names the node itself); if it is, what they read may be stale
 * and they walk again from the root.
 */
#include "maple_tree_internal.h"

#include <norvu/errno.h>
#include <norvu/printk.h>

struct kmem_cache *maple_node_cache;

#ifdef NORVU_HOST
long maple_node_alloc_budget = -1;
#endif

/*
 * The reservation batch.  It stands for a slab sheaf: nodes are taken from it while the lock
 * is held, without any allocator call.
 */
struct maple_sheaf {
	unsigned int size;
	unsigned int capacity;
	void *objects[];
};

#define MAPLE_SHEAF_CAPACITY	32

void maple_tree_init(void)
{
	struct kmem_cache_args args = {};

	args.align = MAPLE_NODE_SIZE;
	args.sheaf_capacity = MAPLE_SHEAF_CAPACITY;
	maple_node_cache = __kmem_cache_create_args("maple_node", MAPLE_NODE_SIZE, &args,
						    SLAB_PANIC);
}

static struct maple_node *mt_alloc_one(gfp_t gfp)
{
#ifdef NORVU_HOST
	if (maple_node_alloc_budget == 0)
		return nullptr;
	if (maple_node_alloc_budget > 0)
		maple_node_alloc_budget--;
#endif
	return (struct maple_node *)kmem_cache_alloc(maple_node_cache, gfp);
}

static void mt_free_one(struct maple_node *node)
{
	kmem_cache_free(maple_node_cache, node);
}

static void mt_free_rcu_cb(struct rcu_head *head)
{
	mt_free_one(container_of(head, struct maple_node, rcu));
}

/* Frees a node that readers may still see, after a grace period. */
void ma_free_rcu(struct maple_node *node)
{
	WARN_ON_ONCE(!ma_dead_node(node));
	call_rcu(&node->rcu, mt_free_rcu_cb);
}

void mte_set_node_dead(struct maple_enode *enode)
{
	struct maple_node *node = mte_to_node(enode);

	smp_store_release(&node->parent, (struct maple_pnode *)node);
	smp_wmb();
}

void mt_set_in_rcu(struct maple_tree *mt)
{
	if (mt_external_lock(mt)) {
		mt->ma_flags |= MT_RCU_MODE;
		return;
	}
	mtree_lock(mt);
	mt->ma_flags |= MT_RCU_MODE;
	mtree_unlock(mt);
}

void mt_clear_in_rcu(struct maple_tree *mt)
{
	if (mt_external_lock(mt)) {
		mt->ma_flags &= ~MT_RCU_MODE;
		return;
	}
	mtree_lock(mt);
	mt->ma_flags &= ~MT_RCU_MODE;
	mtree_unlock(mt);
}

/* --- Reservation ------------------------------------------------------------------------ */

static bool mt_sheaf_fill(struct maple_sheaf *sheaf, unsigned int count, gfp_t gfp)
{
	while (sheaf->size < count) {
		struct maple_node *node = mt_alloc_one(gfp);

		if (!node)
			return false;
		sheaf->objects[sheaf->size++] = node;
	}
	return true;
}

static struct maple_sheaf *mt_sheaf_new(unsigned int count, gfp_t gfp)
{
	unsigned int capacity = max_t(unsigned int, count, MAPLE_SHEAF_CAPACITY);
	struct maple_sheaf *sheaf;

	sheaf = (struct maple_sheaf *)kmalloc(sizeof(*sheaf) + capacity * sizeof(void *),
					       gfp & ~__GFP_ZERO);
	if (!sheaf)
		return nullptr;
	sheaf->size = 0;
	sheaf->capacity = capacity;
	return sheaf;
}

static void mt_sheaf_return(struct maple_sheaf *sheaf)
{
	while (sheaf->size)
		mt_free_one((struct maple_node *)sheaf->objects[--sheaf->size]);
	kfree(sheaf);
}

/* Tops the batch up to count nodes, replacing it by a larger one when needed. */
static int mt_sheaf_refill(struct maple_sheaf **sheafp, unsigned int count, gfp_t gfp)
{
	struct maple_sheaf *sheaf = *sheafp;

	if (count > sheaf->capacity) {
		struct maple_sheaf *bigger = mt_sheaf_new(count, gfp);

		if (!bigger)
			return -ENOMEM;
		memcpy(bigger->objects, sheaf->objects, sheaf->size * sizeof(void *));
		bigger->size = sheaf->size;
		kfree(sheaf);
		*sheafp = sheaf = bigger;
	}
	return mt_sheaf_fill(sheaf, count, gfp) ? 0 : -ENOMEM;
}

void mas_alloc_nodes(struct ma_state *mas, gfp_t gfp)
{
	if (!mas->node_request)
		return;

	if (mas->node_request == 1 && !mas->sheaf) {
		if (!mas->alloc) {
			mas->alloc = mt_alloc_one(gfp);
			if (!mas->alloc)
				goto error;
		}
		mas->node_request = 0;
		return;
	}

	if (mas->alloc) {
		mt_free_one(mas->alloc);
		mas->alloc = nullptr;
	}
	if (mas->sheaf) {
		if (mas->sheaf->size >= mas->node_request)
			goto done;
		if (mt_sheaf_refill(&mas->sheaf, mas->node_request, gfp))
			goto error;
		goto done;
	}
	mas->sheaf = mt_sheaf_new(mas->node_request, gfp);
	if (!mas->sheaf)
		goto error;
	if (!mt_sheaf_fill(mas->sheaf, mas->node_request, gfp)) {
		mt_sheaf_return(mas->sheaf);
		mas->sheaf = nullptr;
		goto error;
	}
done:
	mas->node_request = 0;
	return;
error:
	mas_set_err(mas, -ENOMEM);
}

struct maple_node *mas_pop_node(struct ma_state *mas)
{
	struct maple_node *node;

	if (mas->alloc) {
		node = mas->alloc;
		mas->alloc = nullptr;
	} else if (mas->sheaf && mas->sheaf->size) {
		node = (struct maple_node *)mas->sheaf->objects[--mas->sheaf->size];
	} else {
		/* The reservation fell short: take one without sleeping rather than fail. */
		WARN_ON_ONCE(1);
		node = mt_alloc_one(GFP_NOWAIT | __GFP_NOWARN);
		BUG_ON(!node);
	}
	memset(node, 0, sizeof(*node));
	return node;
}

/* A node from the reservation, encoded with the big node's type. */
struct maple_enode *mas_new_ma_node(struct ma_state *mas, struct maple_big_node *bn)
{
	return mt_mk_node(mas_pop_node(mas), bn->type);
}

void mas_destroy(struct ma_state *mas)
{
	mas->mas_flags &= ~MAS_PREALLOCATED;
	mas->node_request = 0;
	if (mas->sheaf) {
		mt_sheaf_return(mas->sheaf);
		mas->sheaf = nullptr;
	}
	if (mas->alloc) {
		mt_free_one(mas->alloc);
		mas->alloc = nullptr;
	}
}

bool mas_nomem(struct ma_state *mas, gfp_t gfp)
{
	if (!mas_is_err(mas) || xa_err(mas->node) != -ENOMEM)
		return false;

	/* A failure is only reported if this attempt fails too. */
	mas_reset(mas);
	if (gfpflags_allow_blocking(gfp) && !mt_external_lock(mas->tree)) {
		mtree_unlock(mas->tree);
		mas_alloc_nodes(mas, gfp);
		mtree_lock(mas->tree);
	} else {
		mas_alloc_nodes(mas, gfp);
	}
	if (mas_is_err(mas))
		return false;
	if (!mas->sheaf && !mas->alloc)
		return false;
	mas->status = ma_start;
	return true;
}

/* --- Walks -------------------------------------------------------------------------------- */

void *mas_start(struct ma_state *mas)
{
	void *root;

	if (!mas_is_start(mas))
		return nullptr;
retry:
	mas->min = 0;
	mas->max = ULONG_MAX;
	mas->depth = 0;
	root = mas_root(mas);
	if (xa_is_node(root)) {
		mas->node = mte_safe_root(root);
		mas->status = ma_active;
		mas->offset = 0;
		if (ma_dead_node(mas_mn(mas)))
			goto retry;
		return nullptr;
	}
	mas->node = nullptr;
	mas->offset = MAPLE_NODE_SLOTS;
	if (!root) {
		mas->status = ma_none;
		return nullptr;
	}
	mas->status = ma_root;
	if (mas->index > 0)
		return nullptr;
	return root;
}

static void *mtree_lookup_walk(struct ma_state *mas)
{
	struct maple_enode *next = mas->node;
	struct maple_node *node;
	enum maple_type type;
	unsigned long *pivots;
	unsigned char offset, end;
	void *entry;

	for (;;) {
		node = mte_to_node(next);
		type = mte_node_type(next);
		pivots = ma_pivots(node, type);
		end = mt_pivots[type];
		offset = 0;
		while (offset < end && pivots[offset] < mas->index)
			offset++;
		entry = mt_slot(ma_slots(node, type), offset);
		if (unlikely(ma_dead_node(node))) {
			mas_reset(mas);
			return nullptr;
		}
		if (ma_is_leaf(type))
			return entry;
		next = (struct maple_enode *)entry;
	}
}

static void *mtree_range_walk(struct ma_state *mas)
{
	struct maple_enode *next = mas->node, *last = nullptr;
	unsigned long min = mas->min, max = mas->max, prev_min = 0, prev_max = 0;
	struct maple_node *node;
	enum maple_type type;
	unsigned long *pivots;
	unsigned char offset, end;
	void *entry;

	for (;;) {
		last = next;
		node = mte_to_node(next);
		type = mte_node_type(next);
		pivots = ma_pivots(node, type);
		end = ma_data_end(node, type, pivots, max);
		prev_min = min;
		prev_max = max;
		if (pivots[0] >= mas->index) {
			offset = 0;
			max = pivots[0];
		} else {
			offset = 1;
			while (offset < end && pivots[offset] < mas->index)
				offset++;
			if (offset < end)
				max = pivots[offset];
			min = pivots[offset - 1] + 1;
		}
		entry = mt_slot(ma_slots(node, type), offset);
		if (unlikely(ma_dead_node(node))) {
			mas_reset(mas);
			return nullptr;
		}
		if (ma_is_leaf(type))
			break;
		next = (struct maple_enode *)entry;
	}
	mas->end = end;
	mas->offset = offset;
	mas->index = min;
	mas->last = max;
	mas->min = prev_min;
	mas->max = prev_max;
	mas->node = last;
	return entry;
}

void *mas_state_walk(struct ma_state *mas)
{
	void *entry = mas_start(mas);

	if (mas_is_none(mas) || mas_is_ptr(mas))
		return entry;
	return mtree_range_walk(mas);
}

void *mas_walk(struct ma_state *mas)
{
	void *entry;

	if (!mas_is_active(mas) && !mas_is_start(mas))
		mas->status = ma_start;
retry:
	entry = mas_state_walk(mas);
	if (mas_is_start(mas))
		goto retry;
	if (mas_is_none(mas)) {
		mas->index = 0;
		mas->last = ULONG_MAX;
		return nullptr;
	}
	if (mas_is_ptr(mas)) {
		if (!mas->index) {
			mas->last = 0;
			return entry;
		}
		mas->index = 1;
		mas->last = ULONG_MAX;
		mas->status = ma_none;
		return nullptr;
	}
	return entry;
}

void *mtree_load(struct maple_tree *mt, unsigned long index)
{
	MA_STATE(mas, mt, index, index);
	void *entry;

	rcu_read_lock();
retry:
	entry = mas_start(&mas);
	if (mas_is_none(&mas))
		goto unlock;
	if (mas_is_ptr(&mas)) {
		if (index)
			entry = nullptr;
		goto unlock;
	}
	entry = mtree_lookup_walk(&mas);
	if (!entry && mas_is_start(&mas))
		goto retry;
unlock:
	rcu_read_unlock();
	if (xa_is_zero(entry))
		return nullptr;
	return entry;
}

/* Walks again from the root to index after a dead node was seen. */
static void mas_rewalk(struct ma_state *mas, unsigned long index)
{
retry:
	mas_set(mas, index);
	mas_state_walk(mas);
	if (mas_is_start(mas))
		goto retry;
}

static bool mas_rewalk_if_dead(struct ma_state *mas, struct maple_node *node,
			       unsigned long index)
{
	if (unlikely(ma_dead_node(node))) {
		mas_rewalk(mas, index);
		return true;
	}
	return false;
}

/* Moves into the child at the cursor's offset, narrowing min and max to its range. */
void mas_descend(struct ma_state *mas)
{
	struct maple_node *node = mas_mn(mas);
	enum maple_type type = mte_node_type(mas->node);
	unsigned long *pivots = ma_pivots(node, type);

	if (mas->offset)
		mas->min = pivots[mas->offset - 1] + 1;
	mas->max = mas_safe_pivot(mas, pivots, mas->offset, type);
	mas->node = (struct maple_enode *)mt_slot(ma_slots(node, type), mas->offset);
}

int mas_ascend(struct ma_state *mas)
{
	struct maple_enode *p_enode, *a_enode = mas->node;
	struct maple_node *a_node = mte_to_node(a_enode), *p_node;
	enum maple_type a_type;
	unsigned long min, max;
	bool set_min, set_max;
	struct maple_pnode *word;

	if (ma_is_root(a_node)) {
		mas->offset = 0;
		return 0;
	}
	word = READ_ONCE(a_node->parent);
	p_node = (struct maple_node *)((unsigned long)word & ~MAPLE_NODE_MASK);
	if (p_node == a_node)
		return 1;
	a_type = mas_parent_type(mas, a_enode);
	mas->offset = mte_parent_slot(a_enode);
	p_enode = mt_mk_node(p_node, a_type);
	if (READ_ONCE(a_node->parent) != word)
		return 1;
	mas->node = p_enode;
	if (ma_is_root(p_node)) {
		mas->min = 0;
		mas->max = ULONG_MAX;
		return 0;
	}

	set_min = !mas->offset;
	set_max = mas->max == ULONG_MAX;
	min = set_min ? mas->min : 0;
	max = ULONG_MAX;
	a_node = p_node;
	a_enode = p_enode;
	while (!(set_min && set_max)) {
		unsigned long *pivots;
		unsigned int slot;

		if (ma_is_root(a_node))
			break;
		p_node = ma_parent(a_node);
		if (p_node == a_node)
			return 1;
		slot = mte_parent_slot(a_enode);
		pivots = ma_pivots(p_node, a_type);
		if (!set_min && slot) {
			set_min = true;
			min = pivots[slot - 1] + 1;
		}
		if (!set_max && slot < mt_pivots[a_type]) {
			set_max = true;
			max = pivots[slot];
		}
		if (ma_dead_node(p_node))
			return 1;
		a_node = p_node;
		a_enode = mt_mk_node(p_node, a_type);
	}
	mas->min = min;
	mas->max = max;
	return 0;
}

/* --- Iteration ---------------------------------------------------------------------------- */

/* Moves to the next leaf; 1 when a node died on the way, status ma_overflow when none. */
static int mas_next_node(struct ma_state *mas, unsigned long max)
{
	struct ma_state save = *mas;
	struct maple_node *node;
	enum maple_type type;
	unsigned long *pivots, min;
	unsigned char offset, node_end;
	unsigned int level = 0;
	struct maple_enode *enode;
	void __rcu **slots;

	if (mas->max >= max)
		goto overflow;
	min = mas->max + 1;
	do {
		if (ma_is_root(mas_mn(mas)))
			goto overflow_restore;
		if (mas_ascend(mas))
			return 1;
		level++;
		node = mas_mn(mas);
		type = mte_node_type(mas->node);
		pivots = ma_pivots(node, type);
		node_end = ma_data_end(node, type, pivots, mas->max);
		if (ma_dead_node(node))
			return 1;
		offset = mas->offset;
	} while (offset == node_end);

	slots = ma_slots(node, type);
	offset++;
	mas->max = mas_safe_pivot(mas, pivots, offset, type);
	enode = (struct maple_enode *)mt_slot(slots, offset);
	if (ma_dead_node(node))
		return 1;
	while (--level) {
		node = mte_to_node(enode);
		type = mte_node_type(enode);
		pivots = ma_pivots(node, type);
		slots = ma_slots(node, type);
		mas->max = pivots[0];
		enode = (struct maple_enode *)mt_slot(slots, 0);
		if (ma_dead_node(node))
			return 1;
	}
	mas->node = enode;
	mas->min = min;
	mas->offset = 0;
	node = mte_to_node(enode);
	type = mte_node_type(enode);
	mas->end = ma_data_end(node, type, ma_pivots(node, type), mas->max);
	if (ma_dead_node(node))
		return 1;
	return 0;

overflow_restore:
	*mas = save;
overflow:
	mas->status = ma_overflow;
	return 0;
}

void *mas_next_slot(struct ma_state *mas, unsigned long max, bool empty)
{
	struct maple_node *node;
	enum maple_type type;
	unsigned long *pivots, pivot, save = mas->last;
	unsigned char data_end;
	void __rcu **slots;
	void *entry;

retry:
	node = mas_mn(mas);
	type = mte_node_type(mas->node);
	pivots = ma_pivots(node, type);
	data_end = ma_data_end(node, type, pivots, mas->max);
	if (mas_rewalk_if_dead(mas, node, save))
		goto retry;

	if (mas->max >= max) {
		pivot = mas->offset < data_end ? pivots[mas->offset] : mas->max;
		if (mas_rewalk_if_dead(mas, node, save))
			goto retry;
		if (pivot >= max)
			goto overflow;
	}

again:
	if (mas->offset < data_end) {
		mas->index = pivots[mas->offset] + 1;
		mas->offset++;
		mas->last = mas->offset < data_end ? pivots[mas->offset] : mas->max;
	} else {
		if (mas->last >= max)
			goto overflow;
		if (mas_next_node(mas, max)) {
			mas_rewalk(mas, save);
			goto retry;
		}
		if (mas->status == ma_overflow)
			return nullptr;
		node = mas_mn(mas);
		type = mte_node_type(mas->node);
		pivots = ma_pivots(node, type);
		data_end = mas->end;
		mas->offset = 0;
		mas->index = mas->min;
		mas->last = data_end ? pivots[0] : mas->max;
	}

	slots = ma_slots(node, type);
	entry = mt_slot(slots, mas->offset);
	if (mas_rewalk_if_dead(mas, node, save))
		goto retry;
	if (entry)
		return entry;
	if (!empty) {
		if (mas->last >= max)
			goto overflow;
		goto again;
	}
	return entry;

overflow:
	mas->status = ma_overflow;
	return nullptr;
}

/* Moves to the previous leaf; 1 when a node died on the way, ma_underflow when none. */
static int mas_prev_node(struct ma_state *mas, unsigned long min)
{
	struct ma_state save = *mas;
	struct maple_node *node;
	enum maple_type type;
	unsigned long *pivots, max;
	unsigned char offset;
	unsigned int level = 0;
	struct maple_enode *enode;
	void __rcu **slots;

	if (!mas->min || mas->min - 1 < min)
		goto underflow;
	max = mas->min - 1;
	do {
		if (ma_is_root(mas_mn(mas)))
			goto underflow_restore;
		if (mas_ascend(mas))
			return 1;
		level++;
		offset = mas->offset;
	} while (!offset);

	offset--;
	node = mas_mn(mas);
	type = mte_node_type(mas->node);
	pivots = ma_pivots(node, type);
	slots = ma_slots(node, type);
	mas->min = mas_safe_min(mas, pivots, offset);
	enode = (struct maple_enode *)mt_slot(slots, offset);
	if (ma_dead_node(node))
		return 1;
	while (--level) {
		unsigned char end;

		node = mte_to_node(enode);
		type = mte_node_type(enode);
		pivots = ma_pivots(node, type);
		slots = ma_slots(node, type);
		end = ma_data_end(node, type, pivots, max);
		mas->min = mas_safe_min(mas, pivots, end);
		enode = (struct maple_enode *)mt_slot(slots, end);
		if (ma_dead_node(node))
			return 1;
	}
	mas->node = enode;
	mas->max = max;
	node = mte_to_node(enode);
	type = mte_node_type(enode);
	mas->end = ma_data_end(node, type, ma_pivots(node, type), max);
	mas->offset = mas->end;
	if (ma_dead_node(node))
		return 1;
	return 0;

underflow_restore:
	*mas = save;
underflow:
	mas->status = ma_underflow;
	return 0;
}

void *mas_prev_slot(struct ma_state *mas, unsigned long min, bool empty)
{
	struct maple_node *node;
	enum maple_type type;
	unsigned long *pivots, pivot, save = mas->index;
	void __rcu **slots;
	void *entry;

retry:
	node = mas_mn(mas);
	type = mte_node_type(mas->node);
	pivots = ma_pivots(node, type);
	if (mas->min <= min) {
		pivot = mas_safe_min(mas, pivots, mas->offset);
		if (mas_rewalk_if_dead(mas, node, save))
			goto retry;
		if (pivot <= min)
			goto underflow;
	}

again:
	if (mas->offset) {
		mas->offset--;
		mas->last = mas->index - 1;
		mas->index = mas_safe_min(mas, pivots, mas->offset);
	} else {
		if (mas->index <= min)
			goto underflow;
		if (mas_prev_node(mas, min)) {
			mas_rewalk(mas, save);
			goto retry;
		}
		if (mas->status == ma_underflow)
			return nullptr;
		node = mas_mn(mas);
		type = mte_node_type(mas->node);
		pivots = ma_pivots(node, type);
		mas->last = mas->max;
		mas->index = mas_safe_min(mas, pivots, mas->offset);
	}

	slots = ma_slots(node, type);
	entry = mt_slot(slots, mas->offset);
	if (mas_rewalk_if_dead(mas, node, save))
		goto retry;
	if (entry)
		return entry;
	if (!empty) {
		if (mas->index <= min)
			goto underflow;
		goto again;
	}
	return entry;

underflow:
	mas->status = ma_underflow;
	return nullptr;
}

static void mas_may_activate(struct ma_state *mas)
{
	if (!mas->node || mas->index > mas->max || mas->index < mas->min)
		mas->status = ma_start;
	else
		mas->status = ma_active;
}

static bool mas_next_setup(struct ma_state *mas, unsigned long max, void **entry)
{
	bool was_none = mas_is_none(mas);

	if (unlikely(mas->last >= max)) {
		mas->status = ma_overflow;
		return true;
	}

	switch (mas->status) {
	case ma_active:
		return false;
	case ma_none:
	case ma_pause:
		mas->status = ma_start;
		__fallthrough;
	case ma_start:
		mas_walk(mas);
		break;
	case ma_overflow:
		mas_may_activate(mas);
		if (mas_is_start(mas))
			mas_walk(mas);
		break;
	case ma_underflow:
		mas_may_activate(mas);
		*entry = mas_walk(mas);
		if (*entry)
			return true;
		break;
	case ma_root:
		break;
	case ma_error:
		return true;
	}

	if (mas_is_active(mas))
		return false;
	if (mas_is_ptr(mas)) {
		if (was_none && mas->index == 0) {
			mas->index = mas->last = 0;
			return true;
		}
		mas->index = 1;
		mas->last = ULONG_MAX;
		mas->status = ma_none;
		return true;
	}
	return true;
}

void *mas_next(struct ma_state *mas, unsigned long max)
{
	void *entry = nullptr;

	if (mas_next_setup(mas, max, &entry))
		return entry;
	return mas_next_slot(mas, max, false);
}

void *mas_next_range(struct ma_state *mas, unsigned long max)
{
	void *entry = nullptr;

	if (mas_next_setup(mas, max, &entry))
		return entry;
	return mas_next_slot(mas, max, true);
}

static bool mas_prev_setup(struct ma_state *mas, unsigned long min, void **entry)
{
	if (unlikely(mas->index <= min)) {
		mas->status = ma_underflow;
		return true;
	}

	switch (mas->status) {
	case ma_active:
		return false;
	case ma_start:
		break;
	case ma_none:
	case ma_pause:
		mas->status = ma_start;
		break;
	case ma_underflow:
		mas_may_activate(mas);
		if (!mas_is_start(mas))
			return false;
		break;
	case ma_overflow:
		mas_may_activate(mas);
		*entry = mas_walk(mas);
		if (*entry)
			return true;
		goto walked;
	case ma_root:
		mas->index = mas->last = 0;
		*entry = mas_root(mas);
		return true;
	case ma_error:
		return true;
	}

	mas_walk(mas);
walked:
	if (mas_is_ptr(mas)) {
		mas->status = ma_none;
		return true;
	}
	if (mas_is_none(mas)) {
		if (mas->index) {
			mas->index = mas->last = 0;
			mas->status = ma_root;
			*entry = mas_root(mas);
		}
		return true;
	}
	return false;
}

void *mas_prev(struct ma_state *mas, unsigned long min)
{
	void *entry = nullptr;

	if (mas_prev_setup(mas, min, &entry))
		return entry;
	return mas_prev_slot(mas, min, false);
}

void *mas_prev_range(struct ma_state *mas, unsigned long min)
{
	void *entry = nullptr;

	if (mas_prev_setup(mas, min, &entry))
		return entry;
	return mas_prev_slot(mas, min, true);
}

void mas_pause(struct ma_state *mas)
{
	mas->status = ma_pause;
	mas->node = nullptr;
}

static bool mas_find_setup(struct ma_state *mas, unsigned long max, void **entry)
{
	switch (mas->status) {
	case ma_active:
		if (mas->last < max)
			return false;
		return true;
	case ma_start:
		break;
	case ma_pause:
		if (unlikely(mas->last >= max))
			return true;
		mas->index = ++mas->last;
		mas->status = ma_start;
		break;
	case ma_none:
		if (unlikely(mas->last >= max))
			return true;
		mas->index = mas->last;
		mas->status = ma_start;
		break;
	case ma_underflow:
		if (unlikely(mas->index >= max)) {
			mas->status = ma_overflow;
			return true;
		}
		mas_may_activate(mas);
		*entry = mas_walk(mas);
		if (*entry)
			return true;
		break;
	case ma_overflow:
		if (unlikely(mas->last >= max))
			return true;
		mas_may_activate(mas);
		*entry = mas_walk(mas);
		if (*entry)
			return true;
		break;
	case ma_root:
		break;
	case ma_error:
		return true;
	}

	if (mas_is_start(mas)) {
		if (mas->index > max)
			return true;
		*entry = mas_walk(mas);
		if (*entry)
			return true;
	}
	if (unlikely(mas_is_ptr(mas))) {
		mas->status = ma_none;
		mas->index = 1;
		mas->last = ULONG_MAX;
		return true;
	}
	if (mas_is_none(mas))
		return true;
	if (mas->index == max)
		return true;
	return false;
}

void *mas_find(struct ma_state *mas, unsigned long max)
{
	void *entry = nullptr;

	if (mas_find_setup(mas, max, &entry))
		return entry;
	entry = mas_next_slot(mas, max, false);
	/* Reaching max is not an overflow for a search. */
	mas->status = ma_active;
	return entry;
}

void *mas_find_range(struct ma_state *mas, unsigned long max)
{
	void *entry = nullptr;

	if (mas_find_setup(mas, max, &entry))
		return entry;
	return mas_next_slot(mas, max, true);
}

static bool mas_find_rev_setup(struct ma_state *mas, unsigned long min, void **entry)
{
	switch (mas->status) {
	case ma_active:
		break;
	case ma_start:
		break;
	case ma_pause:
		if (unlikely(mas->index <= min)) {
			mas->status = ma_underflow;
			return true;
		}
		mas->last = --mas->index;
		mas->status = ma_start;
		break;
	case ma_none:
		if (mas->index <= min)
			return true;
		mas->last = mas->index;
		mas->status = ma_start;
		break;
	case ma_overflow:
		if (unlikely(mas->index <= min)) {
			mas->status = ma_underflow;
			return true;
		}
		mas->status = ma_active;
		break;
	case ma_underflow:
		if (unlikely(mas->index <= min))
			return true;
		mas->status = ma_active;
		break;
	case ma_root:
		mas->status = ma_none;
		return true;
	case ma_error:
		return true;
	}

	if (mas_is_start(mas)) {
		if (mas->index < min)
			return true;
		*entry = mas_walk(mas);
		if (*entry)
			return true;
	}
	if (unlikely(mas_is_ptr(mas))) {
		mas->status = ma_none;
		return true;
	}
	if (unlikely(mas_is_none(mas))) {
		mas->index = mas->last = 0;
		mas->status = ma_root;
		*entry = mas_root(mas);
		return true;
	}
	if (mas->index < min)
		return true;
	return false;
}

void *mas_find_rev(struct ma_state *mas, unsigned long min)
{
	void *entry = nullptr;

	if (mas_find_rev_setup(mas, min, &entry))
		return entry;
	return mas_prev_slot(mas, min, false);
}

void *mas_find_range_rev(struct ma_state *mas, unsigned long min)
{
	void *entry = nullptr;

	if (mas_find_rev_setup(mas, min, &entry))
		return entry;
	return mas_prev_slot(mas, min, true);
}

void *mt_find(struct maple_tree *mt, unsigned long *index, unsigned long max)
{
	MA_STATE(mas, mt, *index, *index);
	void *entry;

	if (*index > max)
		return nullptr;
	rcu_read_lock();
retry:
	entry = mas_state_walk(&mas);
	if (mas_is_start(&mas))
		goto retry;
	if (unlikely(xa_is_zero(entry)))
		entry = nullptr;
	if (entry)
		goto unlock;
	while (mas_is_active(&mas) && mas.last < max) {
		entry = mas_next_slot(&mas, max, false);
		if (likely(entry && !xa_is_zero(entry)))
			break;
	}
	if (unlikely(xa_is_zero(entry)))
		entry = nullptr;
unlock:
	rcu_read_unlock();
	if (likely(entry))
		*index = mas.last + 1;
	return entry;
}

void *mt_find_after(struct maple_tree *mt, unsigned long *index, unsigned long max)
{
	if (!*index)
		return nullptr;
	return mt_find(mt, index, max);
}

void *mt_next(struct maple_tree *mt, unsigned long index, unsigned long max)
{
	MA_STATE(mas, mt, index, index);
	void *entry = nullptr;

	rcu_read_lock();
	if (index < max) {
		mas_walk(&mas);
		if (mas_is_active(&mas))
			entry = mas_next_slot(&mas, max, false);
	}
	rcu_read_unlock();
	return entry;
}

void *mt_prev(struct maple_tree *mt, unsigned long index, unsigned long min)
{
	MA_STATE(mas, mt, index, index);
	void *entry = nullptr;

	rcu_read_lock();
	if (min < index) {
		mas_walk(&mas);
		if (mas_is_active(&mas))
			entry = mas_prev_slot(&mas, min, false);
		else if (mas_is_none(&mas) && mas.index)
			entry = mas_root(&mas);
	}
	rcu_read_unlock();
	return entry;
}

/* --- Gaps --------------------------------------------------------------------------------- */

/*
 * The largest NULL range of the cursor's leaf.  Two NULL slots are never neighbours, so a
 * NULL slot lets the scan skip the next one.  The last slot ends at the leaf's max whether or
 * not its pivot is stored, and may be NULL in any leaf, so it is checked first: when its gap
 * is larger than everything before it could be, it is the answer.
 */
unsigned long mas_leaf_max_gap(struct ma_state *mas)
{
	struct maple_node *node = mas_mn(mas);
	unsigned long *pivots = ma_pivots(node, maple_leaf_64), max_gap = 0, gap;
	void __rcu **slots = ma_slots(node, maple_leaf_64);
	unsigned char end = ma_data_end(node, maple_leaf_64, pivots, mas->max), last, i;

	if (!mt_slot(slots, 0)) {
		max_gap = (end ? pivots[0] : mas->max) - mas->min + 1;
		if (!max_gap)		/* the whole index space */
			return ULONG_MAX;
		i = 2;
	} else {
		i = 1;
	}
	if (!end)
		return max_gap;
	last = end - 1;
	if (!mt_slot(slots, end)) {
		gap = mas->max - pivots[last];
		if (gap > max_gap)
			max_gap = gap;
		if (max_gap > pivots[last] - mas->min)
			return max_gap;
	}
	for (; i <= last; i++) {
		if (mt_slot(slots, i))
			continue;
		gap = pivots[i] - pivots[i - 1];
		if (gap > max_gap)
			max_gap = gap;
		i++;
	}
	return max_gap;
}

unsigned long ma_max_gap(struct maple_node *node, unsigned long *gaps, enum maple_type type,
			 unsigned char *off)
{
	unsigned char offset = ma_meta_end(node, type), i = offset;
	unsigned long max_gap = 0;

	do {
		if (gaps[i] > max_gap) {
			max_gap = gaps[i];
			offset = i;
		}
	} while (i--);
	*off = offset;
	return max_gap;
}

unsigned long mas_max_gap(struct ma_state *mas)
{
	struct maple_node *node = mas_mn(mas);
	enum maple_type type = mte_node_type(mas->node);

	if (ma_is_leaf(type))
		return mas_leaf_max_gap(mas);
	return ma_gaps(node, type)[ma_meta_gap(node)];
}

static void mas_parent_gap(struct maple_node *child, unsigned char offset, unsigned long new_gap)
{
	struct maple_node *pnode = ma_parent(child);
	unsigned long *pgaps, meta_gap;
	unsigned char meta_offset;

	for (;;) {
		pgaps = ma_gaps(pnode, maple_arange_64);
		meta_offset = ma_meta_gap(pnode);
		meta_gap = pgaps[meta_offset];
		pgaps[offset] = new_gap;
		if (meta_gap == new_gap)
			return;
		if (offset != meta_offset) {
			if (meta_gap > new_gap)
				return;
			ma_set_meta_gap(pnode, offset);
		} else if (new_gap < meta_gap) {
			new_gap = ma_max_gap(pnode, pgaps, maple_arange_64, &meta_offset);
			ma_set_meta_gap(pnode, meta_offset);
		}
		if (ma_is_root(pnode))
			return;
		offset = mte_parent_slot(mt_mk_node(pnode, maple_arange_64));
		pnode = ma_parent(pnode);
	}
}

void mas_update_gap(struct ma_state *mas)
{
	struct maple_node *node, *pnode;
	unsigned char pslot;
	unsigned long max_gap;

	if (!mt_is_alloc(mas->tree))
		return;
	node = mas_mn(mas);
	if (ma_is_root(node))
		return;
	max_gap = mas_max_gap(mas);
	pslot = mte_parent_slot(mas->node);
	pnode = ma_parent(node);
	if (ma_gaps(pnode, maple_arange_64)[pslot] != max_gap)
		mas_parent_gap(node, pslot, max_gap);
}

/* --- Destruction -------------------------------------------------------------------------- */

/*
 * A dying subtree is walked without a stack: each node records in its retired view its type,
 * its parent in the subtree (piv_parent; the top names itself) and its slot there, and the
 * children of an internal node become plain node addresses, slot_len of them, so that they
 * can be freed in bulk now or by the RCU callback later.
 */

static void mt_free_bulk(unsigned char count, void __rcu **slots)
{
	kmem_cache_free_bulk(maple_node_cache, count, (void **)slots);
}

/*
 * Descends from *enode along the first child of each level (the second when the first is
 * already dead), marking each internal node dead and recording where it hangs.  *enode is
 * left on the lowest internal node, whose slots are returned.
 */
static void __rcu **mte_destroy_descend(struct maple_enode **enode, struct maple_enode *prev,
					unsigned char offset)
{
	struct maple_enode *next = *enode;
	unsigned char next_offset = 0;
	struct maple_node *node;
	enum maple_type type;
	void __rcu **slots;

	do {
		*enode = next;
		node = mte_to_node(*enode);
		type = mte_node_type(*enode);
		slots = ma_slots(node, type);
		next = (struct maple_enode *)mt_slot(slots, next_offset);
		if (mte_dead_node(next))
			next = (struct maple_enode *)mt_slot(slots, ++next_offset);
		mte_set_node_dead(*enode);
		node->type = type;
		node->piv_parent = prev;
		node->parent_slot = offset;
		offset = next_offset;
		next_offset = 0;
		prev = *enode;
	} while (!mte_is_leaf(next));
	return slots;
}

/* Marks the children of enode dead and turns its slots into plain node addresses. */
static unsigned char mte_dead_leaves(struct maple_enode *enode, void __rcu **slots)
{
	unsigned char offset;

	for (offset = 0; offset < mt_slots[mte_node_type(enode)]; offset++) {
		struct maple_enode *entry = (struct maple_enode *)mt_slot(slots, offset);
		struct maple_node *node;

		if (!mt_is_node_word(entry))
			break;
		node = mte_to_node(entry);
		mte_set_node_dead(entry);
		node->type = mte_node_type(entry);
		rcu_assign_pointer(slots[offset], (void *)node);
	}
	return offset;
}

/*
 * Clears the metadata of a prepared top node, so that a stale end byte is never read as a
 * child.  The children are plain addresses by now, without type bits, so the count of
 * converted slots tells whether the last slot of a range node holds a child.
 */
static void mt_clear_meta(struct maple_node *node, enum maple_type type)
{
	switch (type) {
	case maple_arange_64:
		ma_set_meta(node, type, 0, 0);
		return;
	case maple_range_64:
		if (node->slot_len < MAPLE_RANGE64_SLOTS)
			ma_set_meta(node, type, 0, 0);
		return;
	default:
		return;
	}
}

void mt_destroy_walk(struct maple_enode *enode, bool free_now)
{
	struct maple_node *node = mte_to_node(enode);
	struct maple_enode *start;
	void __rcu **slots;

	if (mte_is_leaf(enode)) {
		mte_set_node_dead(enode);
		node->type = mte_node_type(enode);
		goto free_top;
	}

	start = enode;
	slots = mte_destroy_descend(&enode, start, 0);
	node = mte_to_node(enode);
	do {
		struct maple_enode *parent, *next;
		enum maple_type type;
		unsigned char offset;

		node->slot_len = mte_dead_leaves(enode, slots);
		if (free_now)
			mt_free_bulk(node->slot_len, slots);
		offset = node->parent_slot + 1;
		enode = node->piv_parent;
		if (mte_to_node(enode) == node)
			goto free_top;

		type = mte_node_type(enode);
		slots = ma_slots(mte_to_node(enode), type);
		if (offset < mt_slots[type]) {
			next = (struct maple_enode *)mt_slot(slots, offset);
			if (mt_is_node_word(next)) {
				parent = enode;
				enode = next;
				slots = mte_destroy_descend(&enode, parent, offset);
			}
		}
		node = mte_to_node(enode);
	} while (start != enode);

	node->slot_len = mte_dead_leaves(enode, slots);
	if (free_now)
		mt_free_bulk(node->slot_len, slots);
free_top:
	if (free_now)
		mt_free_one(node);
	else
		mt_clear_meta(node, node->type);
}

/*
 * Follows the converted slots from enode, starting at offset, down to the lowest internal
 * node, and returns it.
 */
static struct maple_node *mte_dead_walk(struct maple_enode **enode, unsigned char offset)
{
	struct maple_node *node, *next = mte_to_node(*enode);

	do {
		*enode = mt_mk_node(next, next->type);
		node = next;
		next = (struct maple_node *)mt_slot(ma_slots(node, node->type), offset);
		offset = 0;
	} while (!ma_is_leaf(next->type));
	return node;
}

/* RCU callback: frees a subtree that mt_destroy_walk() prepared without freeing. */
static void mt_free_walk(struct rcu_head *head)
{
	struct maple_node *node = container_of(head, struct maple_node, rcu), *start;
	struct maple_enode *enode;

	if (ma_is_leaf(node->type))
		goto free_top;

	start = node;
	enode = mt_mk_node(node, node->type);
	node = mte_dead_walk(&enode, 0);
	while (start != node) {
		struct maple_node *parent;
		unsigned char offset;

		mt_free_bulk(node->slot_len, ma_slots(node, node->type));
		offset = node->parent_slot + 1;
		enode = node->piv_parent;
		parent = mte_to_node(enode);
		if (offset < parent->slot_len)
			node = mte_dead_walk(&enode, offset);
		else
			node = parent;
	}
	mt_free_bulk(node->slot_len, ma_slots(node, node->type));
free_top:
	mt_free_one(node);
}

void mte_destroy_walk(struct maple_enode *enode, struct maple_tree *mt)
{
	if (mt_in_rcu(mt)) {
		mt_destroy_walk(enode, false);
		call_rcu(&mte_to_node(enode)->rcu, mt_free_walk);
	} else {
		mt_destroy_walk(enode, true);
	}
}

void __mt_destroy(struct maple_tree *mt)
{
	void *root = rcu_dereference_raw(mt->ma_root);

	rcu_assign_pointer(mt->ma_root, nullptr);
	if (xa_is_node(root))
		mte_destroy_walk(mte_safe_root(root), mt);
	mt->ma_flags &= ~MT_HEIGHT_FIELD;
}

void mtree_destroy(struct maple_tree *mt)
{
	mtree_lock(mt);
	__mt_destroy(mt);
	mtree_unlock(mt);
}

/* --- Duplication -------------------------------------------------------------------------- */

/*
 * Two cursors walk the old and the new tree in step, depth first.  Each new node is a whole
 * copy of the old one; the children of an internal node are allocated together, from one
 * reservation in the old cursor, before the walk goes down into them.
 */

/* Copies the cursor's node into the copy cursor's node, hung below parent. */
static void mas_copy_node(struct ma_state *mas, struct ma_state *new_mas,
			  struct maple_node *parent)
{
	struct maple_node *node = mas_mn(mas), *new_node = mas_mn(new_mas);
	unsigned long val = (unsigned long)node->parent & MAPLE_NODE_MASK;

	memcpy(new_node, node, sizeof(*new_node));
	new_node->parent = (struct maple_pnode *)((unsigned long)parent | val);
}

/* Gives the copy of an internal node fresh children, with the old children's type bits. */
static void mas_dup_alloc(struct ma_state *mas, struct ma_state *new_mas, gfp_t gfp)
{
	enum maple_type type = mte_node_type(mas->node);
	void __rcu **slots = ma_slots(mas_mn(mas), type);
	void __rcu **new_slots = ma_slots(mas_mn(new_mas), type);
	unsigned char count = mas_data_end(mas) + 1;

	mas->node_request = count;
	mas_alloc_nodes(mas, gfp);
	if (unlikely(mas_is_err(mas)))
		return;
	for (unsigned char i = 0; i < count; i++) {
		unsigned long val = (unsigned long)mt_slot(slots, i) & MAPLE_NODE_MASK;

		new_slots[i] = (void *)((unsigned long)mas_pop_node(mas) | val);
	}
}

/*
 * Frees a partly built copy from the copy cursor's position up: the subtrees left of the
 * path are complete copies, the nodes right of it were allocated but never filled, and the
 * node the copy stopped at still holds the old tree's children.
 */
static void mas_dup_free(struct ma_state *mas)
{
	if (mas_is_none(mas))
		return;
	while (!mte_is_root(mas->node)) {
		void __rcu **slots;
		unsigned char count;

		mas_ascend(mas);
		if (mas->offset) {
			mas->offset--;
			do {
				mas_descend(mas);
				mas->offset = mas_data_end(mas);
			} while (!mte_is_leaf(mas->node));
			mas_ascend(mas);
		}
		slots = ma_slots(mas_mn(mas), mte_node_type(mas->node));
		count = mas_data_end(mas) + 1;
		for (unsigned char i = 0; i < count; i++)
			slots[i] = (void *)((unsigned long)slots[i] & ~MAPLE_NODE_MASK);
		mt_free_bulk(count, slots);
	}
	mt_free_one(mas_mn(mas));
}

static void mas_dup_build(struct ma_state *mas, struct ma_state *new_mas, gfp_t gfp)
{
	struct maple_tree *mt = mas->tree, *new_mt = new_mas->tree;
	struct maple_node *node, *parent = nullptr;
	void *root;

	if (rcu_dereference_raw(new_mt->ma_root) ||
	    (new_mt->ma_flags & ~MT_HEIGHT_FIELD) != (mt->ma_flags & ~MT_HEIGHT_FIELD)) {
		mas_set_err(mas, -EINVAL);
		return;
	}
	root = mas_start(mas);
	if (mas_is_ptr(mas) || mas_is_none(mas)) {
		root = mas_root(mas);
		goto set_new_tree;
	}

	node = mt_alloc_one(gfp);
	if (!node) {
		new_mas->status = ma_none;
		mas_set_err(mas, -ENOMEM);
		return;
	}
	new_mas->node = mt_mk_node(node, mte_node_type(mas->node));
	new_mas->status = ma_active;
	new_mas->min = 0;
	new_mas->max = ULONG_MAX;
	root = mte_mk_root(new_mas->node);
	for (;;) {
		mas_copy_node(mas, new_mas, parent);
		if (!mte_is_leaf(mas->node)) {
			mas_dup_alloc(mas, new_mas, gfp);
			if (unlikely(mas_is_err(mas)))
				return;
			mas->offset = 0;
			new_mas->offset = 0;
		} else {
			if (mas->max == ULONG_MAX)
				break;
			/* Up to the nearest node with a next subtree. */
			do {
				mas_ascend(mas);
				mas_ascend(new_mas);
			} while (mas->offset == mas_data_end(mas));
			mas->offset++;
			new_mas->offset++;
		}
		mas_descend(mas);
		parent = mas_mn(new_mas);
		mas_descend(new_mas);
		mas->offset = 0;
		new_mas->offset = 0;
	}
	mte_to_node(mte_safe_root(root))->parent = mt_mk_root_parent(new_mt);
set_new_tree:
	new_mt->ma_flags = mt->ma_flags;
	rcu_assign_pointer(new_mt->ma_root, root);
}

/* The result of a copy; a copy that ran out of memory frees what it had built. */
static int mas_dup_result(struct ma_state *mas, struct ma_state *new_mas)
{
	int ret;

	if (likely(!mas_is_err(mas)))
		return 0;
	ret = xa_err(mas->node);
	if (ret == -ENOMEM)
		mas_dup_free(new_mas);
	return ret;
}

int __mt_dup(struct maple_tree *mt, struct maple_tree *new_mt, gfp_t gfp)
{
	MA_STATE(mas, mt, 0, 0);
	MA_STATE(new_mas, new_mt, 0, 0);
	int ret;

	mas_dup_build(&mas, &new_mas, gfp);
	ret = mas_dup_result(&mas, &new_mas);
	mas_destroy(&mas);
	return ret;
}

int mtree_dup(struct maple_tree *mt, struct maple_tree *new_mt, gfp_t gfp)
{
	MA_STATE(mas, mt, 0, 0);
	MA_STATE(new_mas, new_mt, 0, 0);
	int ret;

	mtree_lock(new_mt);
	mtree_lock(mt);
	mas_dup_build(&mas, &new_mas, gfp);
	mtree_unlock(mt);
	ret = mas_dup_result(&mas, &new_mas);
	mtree_unlock(new_mt);
	mas_destroy(&mas);
	return ret;
}

/* --- Consistency check -------------------------------------------------------------------- */

struct mt_check {
	struct maple_tree *mt;
	unsigned int leaf_depth;
	bool leaf_seen;
	unsigned long next_min;
};

#define mt_fail(mt, fmt, ...) ({						\
	pr_err("maple_tree %px: " fmt "\n", (mt), ##__VA_ARGS__);		\
	-EINVAL;								\
})
#define mt_check_fail(fmt, ...)	mt_fail(check->mt, fmt, ##__VA_ARGS__)

static int mt_check_node(struct mt_check *check, struct maple_enode *enode, unsigned long min,
			 unsigned long max, unsigned int depth, unsigned long *max_gap)
{
	struct maple_node *node = mte_to_node(enode);
	enum maple_type type = mte_node_type(enode);
	unsigned long *pivots = ma_pivots(node, type), start = min, largest = 0;
	void __rcu **slots = ma_slots(node, type);
	unsigned char end, i;
	bool is_root = depth == 0;

	if (type != maple_leaf_64 && type != mt_parent_type(check->mt))
		return mt_check_fail("node %px has type %d", node, type);
	if (ma_dead_node(node))
		return mt_check_fail("dead node %px in the tree", node);
	end = ma_data_end(node, type, pivots, max);
	if (type == maple_arange_64 ? end >= MAPLE_ARANGE64_SLOTS : end >= MAPLE_RANGE64_SLOTS)
		return mt_check_fail("node %px end %u", node, end);
	if (!is_root && end < mt_min_slots[type])
		return mt_check_fail("node %px [%lu, %lu] holds %u entries", node, min, max,
				     end + 1);
	if (end < mt_slots[type] - 1 && ma_meta_end(node, type) != end)
		return mt_check_fail("node %px metadata end %u, end %u", node,
				     ma_meta_end(node, type), end);
	if (!ma_is_leaf(type) && is_root && end == 0)
		return mt_check_fail("internal root %px with one child", node);

	for (i = 0; i <= end; i++) {
		unsigned long piv = i < mt_pivots[type] ? pivots[i] : max;
		void *entry = mt_slot(slots, i);

		if (i == end && i < mt_pivots[type] && piv != max)
			return mt_check_fail("node %px last pivot %lu, max %lu", node, piv, max);
		if (i == end)
			piv = max;
		if (piv < start || piv > max)
			return mt_check_fail("node %px slot %u pivot %lu outside [%lu, %lu]", node,
					     i, piv, start, max);
		if (ma_is_leaf(type)) {
			if (!entry && i && !mt_slot(slots, i - 1))
				return mt_check_fail("node %px NULL slots %u and %u", node, i - 1,
						     i);
			if (!entry) {
				unsigned long gap = piv - start + 1;

				if (!gap)
					gap = ULONG_MAX;
				largest = mt_umax(largest, gap);
			}
		} else {
			struct maple_enode *child = (struct maple_enode *)entry;
			struct maple_node *cnode;
			unsigned long cgap = 0;
			int ret;

			if (!mt_is_node_word(child))
				return mt_check_fail("node %px slot %u holds %px", node, i, child);
			cnode = mte_to_node(child);
			if (ma_parent(cnode) != node || mte_parent_slot(child) != i ||
			    ((unsigned long)cnode->parent & 7) != MAPLE_PARENT_RANGE64)
				return mt_check_fail("node %px parent word %px, expected %px slot %u",
						     cnode, cnode->parent, node, i);
			ret = mt_check_node(check, child, start, piv, depth + 1, &cgap);
			if (ret)
				return ret;
			if (type == maple_arange_64) {
				if (ma_gaps(node, type)[i] != cgap)
					return mt_check_fail("node %px gap %u is %lu, below %lu",
							     node, i, ma_gaps(node, type)[i], cgap);
				largest = mt_umax(largest, cgap);
			}
		}
		start = piv + 1;
	}
	for (i = end + 1; i < mt_slots[type]; i++) {
		if (type != maple_arange_64 && i == mt_slots[type] - 1)
			break;
		if (mt_slot(slots, i))
			return mt_check_fail("node %px slot %u beyond end %u in use", node, i, end);
		if (i < mt_pivots[type] && pivots[i])
			return mt_check_fail("node %px pivot %u beyond end %u set", node, i, end);
	}
	if (type == maple_arange_64) {
		unsigned long *gaps = ma_gaps(node, type);

		if (gaps[ma_meta_gap(node)] != largest || ma_meta_gap(node) > end)
			return mt_check_fail("node %px metadata gap %u (%lu), largest %lu", node,
					     ma_meta_gap(node), gaps[ma_meta_gap(node)], largest);
	}
	if (ma_is_leaf(type)) {
		if (!check->leaf_seen) {
			check->leaf_seen = true;
			check->leaf_depth = depth;
		} else if (check->leaf_depth != depth) {
			return mt_check_fail("leaf %px at depth %u, others at %u", node, depth,
					     check->leaf_depth);
		}
		if (min != check->next_min)
			return mt_check_fail("leaf %px starts at %lu, expected %lu", node, min,
					     check->next_min);
		check->next_min = max + 1;
	}
	*max_gap = largest;
	return 0;
}

int mt_validate(struct maple_tree *mt)
{
	struct mt_check check = { mt, 0, false, 0 };
	void *root = rcu_dereference_raw(mt->ma_root);
	struct maple_enode *enode;
	unsigned long gap;
	int ret;

	if (!xa_is_node(root)) {
		if (mt_height(mt))
			return mt_fail(mt, "height %u without nodes", mt_height(mt));
		if (xa_is_internal(root))
			return mt_fail(mt, "internal root %px", root);
		return 0;
	}
	enode = mte_safe_root(root);
	if ((unsigned long)mte_to_node(enode)->parent != ((unsigned long)mt | MAPLE_PARENT_ROOT))
		return mt_fail(mt, "root parent word %px", mte_to_node(enode)->parent);
	ret = mt_check_node(&check, enode, 0, ULONG_MAX, 0, &gap);
	if (ret)
		return ret;
	if (check.leaf_depth + 1 != mt_height(mt))
		return mt_fail(mt, "height %u, leaves at depth %u", mt_height(mt), check.leaf_depth);
	if (check.next_min != 0)
		return mt_fail(mt, "leaves end at %lu", check.next_min - 1);
	return 0;
}
