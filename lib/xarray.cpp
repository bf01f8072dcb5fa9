/*
 * The XArray: node cache, walks, stores and marks at the cursor level.
 *
 * Writers hold xa_lock and publish every new node, slot and parent pointer with a release
 * store after what it points to is complete; nodes that leave the tree get the retry marker in
 * the slots readers could still follow and go back to the node cache only after an RCU grace
 * period.  Allocation under the lock never sleeps: a store that runs out of memory leaves
 * -ENOMEM in the cursor, and the caller obtains one node through xas_nomem() or __xas_nomem()
 * (which may drop the lock) and repeats the store from an unwalked cursor.
 *
 * The locked public API is in xarray_api.cpp, searching and iteration in xarray_search.cpp.
 */
#include <norvu/xarray.h>
#include <norvu/bug.h>
#include <norvu/kernel.h>
#include <norvu/slab.h>
#include <norvu/string.h>

#include "xarray_internal.h"

/* The node cache (radix_tree_node_cachep) is set up in radix-tree.cpp. */

static struct xa_node *xa_node_alloc(const struct xa_state *xas, gfp_t gfp)
{
	if (xas->xa->xa_flags & XA_CHARGE_MEMCG)
		gfp |= __GFP_ACCOUNT;
	/* The cursor's list-LRU is not charged: no list-LRU exists yet. */
	return (struct xa_node *)kmem_cache_alloc(radix_tree_node_cachep, gfp);
}

/* Hand a node that has left the tree to RCU; readers still inside may finish. */
static void xa_node_free(struct xa_node *node)
{
	node->array = XA_NODE_FREED;
	call_rcu(&node->callback_head, radix_tree_node_rcu_free);
}

/* ---------------------------------------------------------------------------------------- */
/* Small helpers */

static inline unsigned int xa_lock_type(const struct xarray *xa)
{
	return xa->xa_flags & (XA_LOCK_IRQ | XA_LOCK_BH);
}

static inline void xas_lock_type(struct xa_state *xas, unsigned int lock_type)
{
	if (lock_type == XA_LOCK_IRQ)
		xas_lock_irq(xas);
	else if (lock_type == XA_LOCK_BH)
		xas_lock_bh(xas);
	else
		xas_lock(xas);
}

static inline void xas_unlock_type(struct xa_state *xas, unsigned int lock_type)
{
	if (lock_type == XA_LOCK_IRQ)
		xas_unlock_irq(xas);
	else if (lock_type == XA_LOCK_BH)
		xas_unlock_bh(xas);
	else
		xas_unlock(xas);
}

static inline void xa_mark_set(struct xarray *xa, xa_mark_t mark)
{
	if (!(xa->xa_flags & XA_ROOT_MARK(mark)))
		WRITE_ONCE(xa->xa_flags, xa->xa_flags | XA_ROOT_MARK(mark));
}

static inline unsigned long *node_marks(struct xa_node *node, xa_mark_t mark)
{
	return &node->marks[mark][0];
}

static inline bool node_get_mark(const struct xa_node *node, unsigned int offset, xa_mark_t mark)
{
	return (READ_ONCE(node->marks[mark][0]) >> offset) & 1;
}

/* Returns true if the mark was already set. */
static inline bool node_set_mark(struct xa_node *node, unsigned int offset, xa_mark_t mark)
{
	unsigned long *word = node_marks(node, mark);
	unsigned long bit = 1UL << offset;

	if (*word & bit)
		return true;
	WRITE_ONCE(*word, *word | bit);
	return false;
}

/* Returns true if the mark was set. */
static inline bool node_clear_mark(struct xa_node *node, unsigned int offset, xa_mark_t mark)
{
	unsigned long *word = node_marks(node, mark);
	unsigned long bit = 1UL << offset;

	if (!(*word & bit))
		return false;
	WRITE_ONCE(*word, *word & ~bit);
	return true;
}

static inline bool node_any_mark(struct xa_node *node, xa_mark_t mark)
{
	return *node_marks(node, mark) != 0;
}

static inline void node_mark_all(struct xa_node *node, xa_mark_t mark)
{
	WRITE_ONCE(*node_marks(node, mark), ~0UL);
}

/* Slots as seen by the lock holder. */
static inline void *xa_entry_locked(const struct xarray *xa, const struct xa_node *node,
				    unsigned int offset)
{
	return node->slots[offset];
}

static inline struct xa_node *xa_parent_locked(const struct xarray *xa,
					       const struct xa_node *node)
{
	return node->parent;
}

static void xas_update(struct xa_state *xas, struct xa_node *node)
{
	if (xas->xa_update)
		xas->xa_update(node);
}

/* ---------------------------------------------------------------------------------------- */
/* Walking */

/*
 * Begin a walk, or re-read the slot the cursor is on.  An index the tree cannot reach gives
 * NULL with the cursor out of range.
 */
void *xas_start(struct xa_state *xas)
{
	void *entry;

	if (xas_valid(xas))
		return xas_reload(xas);
	if (xas_error(xas))
		return nullptr;

	entry = xa_head(xas->xa);
	if (!xa_is_node(entry)) {
		if (xas->xa_index)
			return set_bounds(xas);
	} else {
		if ((xas->xa_index >> xa_to_node(entry)->shift) > XA_SLOT_MASK)
			return set_bounds(xas);
	}

	xas->xa_node = nullptr;
	return entry;
}

void *xas_descend(struct xa_state *xas, struct xa_node *node)
{
	unsigned int offset = xa_node_offset(xas->xa_index, node);
	void *entry = xa_entry(xas->xa, node, offset);

	xas->xa_node = node;
	while (xa_is_sibling(entry)) {
		offset = (unsigned int)xa_to_sibling(entry);
		entry = xa_entry(xas->xa, node, offset);
		/* A multi-index entry is being split under us. */
		if (node->shift && xa_is_node(entry))
			entry = XA_RETRY_MARKER;
	}

	xas->xa_offset = (unsigned char)offset;
	return entry;
}

void *xas_load(struct xa_state *xas)
{
	void *entry = xas_start(xas);

	while (xa_is_node(entry)) {
		struct xa_node *node = xa_to_node(entry);

		if (xas->xa_shift > node->shift)
			break;
		entry = xas_descend(xas, node);
		if (node->shift == 0)
			break;
	}
	return entry;
}

void *xa_load(struct xarray *xa, unsigned long index)
{
	XA_STATE(xas, xa, index);
	void *entry;

	rcu_read_lock();
	do {
		entry = xa_zero_to_null(xas_load(&xas));
	} while (xas_retry(&xas, entry));
	rcu_read_unlock();

	return entry;
}

/* ---------------------------------------------------------------------------------------- */
/* Memory */

void xas_destroy(struct xa_state *xas)
{
	struct xa_node *next, *node = xas->xa_alloc;

	while (node) {
		next = node->parent;
		kmem_cache_free(radix_tree_node_cachep, node);
		xas->xa_alloc = node = next;
	}
}

/*
 * After an operation failed for lack of memory, with xa_lock NOT held: obtain one node with
 * @gfp and tell the caller to retry.  Any other outcome frees the preallocated nodes.
 */
bool xas_nomem(struct xa_state *xas, gfp_t gfp)
{
	if (xas->xa_node != XA_ERROR(-ENOMEM)) {
		xas_destroy(xas);
		return false;
	}
	xas->xa_alloc = xa_node_alloc(xas, gfp);
	if (!xas->xa_alloc)
		return false;
	xas->xa_alloc->parent = nullptr;
	xas->xa_node = XAS_NOT_WALKED;
	return true;
}

/* The same with xa_lock held; a blocking allocation drops and retakes it. */
bool __xas_nomem(struct xa_state *xas, gfp_t gfp)
{
	unsigned int lock_type = xa_lock_type(xas->xa);

	if (xas->xa_node != XA_ERROR(-ENOMEM)) {
		xas_destroy(xas);
		return false;
	}
	if (gfpflags_allow_blocking(gfp)) {
		xas_unlock_type(xas, lock_type);
		xas->xa_alloc = xa_node_alloc(xas, gfp);
		xas_lock_type(xas, lock_type);
	} else {
		xas->xa_alloc = xa_node_alloc(xas, gfp);
	}
	if (!xas->xa_alloc)
		return false;
	xas->xa_alloc->parent = nullptr;
	xas->xa_node = XAS_NOT_WALKED;
	return true;
}

/*
 * A new node of @shift below the cursor's node (the parent to be) at xa_offset.  The node is
 * not yet reachable: the caller fills it and then publishes it.
 */
static struct xa_node *xas_alloc(struct xa_state *xas, unsigned int shift)
{
	struct xa_node *parent = xas->xa_node;
	struct xa_node *node = xas->xa_alloc;

	if (xas_invalid(xas))
		return nullptr;

	if (node) {
		xas->xa_alloc = node->parent;
	} else {
		node = xa_node_alloc(xas, GFP_NOWAIT);
		if (!node) {
			xas_set_err(xas, -ENOMEM);
			return nullptr;
		}
	}

	if (parent) {
		node->offset = xas->xa_offset;
		parent->count++;
		xas_update(xas, parent);
	} else {
		node->offset = 0;
	}
	node->shift = (unsigned char)shift;
	node->count = 0;
	node->nr_values = 0;
	node->parent = parent;
	node->array = xas->xa;
	return node;
}

/* ---------------------------------------------------------------------------------------- */
/* Marks */

bool xas_get_mark(const struct xa_state *xas, xa_mark_t mark)
{
	if (xas_invalid(xas))
		return false;
	if (!xas->xa_node)
		return xa_marked(xas->xa, mark);
	return node_get_mark(xas->xa_node, xas->xa_offset, mark);
}

void xas_set_mark(const struct xa_state *xas, xa_mark_t mark)
{
	struct xa_node *node = xas->xa_node;
	unsigned int offset = xas->xa_offset;

	if (xas_invalid(xas))
		return;

	while (node) {
		if (node_set_mark(node, offset, mark))
			return;
		offset = node->offset;
		node = xa_parent_locked(xas->xa, node);
	}

	xa_mark_set(xas->xa, mark);
}

void xas_clear_mark(const struct xa_state *xas, xa_mark_t mark)
{
	struct xa_node *node = xas->xa_node;
	unsigned int offset = xas->xa_offset;

	if (xas_invalid(xas))
		return;

	while (node) {
		if (!node_clear_mark(node, offset, mark))
			return;
		if (node_any_mark(node, mark))
			return;
		offset = node->offset;
		node = xa_parent_locked(xas->xa, node);
	}

	xa_mark_clear(xas->xa, mark);
}

/* The marks of an empty slot: free in an allocating array, nothing else. */
void xas_init_marks(const struct xa_state *xas)
{
	for (xa_mark_t mark = 0; mark <= XA_MARK_MAX; mark++) {
		if (xa_track_free(xas->xa) && mark == XA_MARK_FREE)
			xas_set_mark(xas, mark);
		else
			xas_clear_mark(xas, mark);
	}
}

/* Before a multi-index store: the marks of the sibling slots move onto the head slot. */
static void xas_squash_marks(const struct xa_state *xas)
{
	unsigned int first = xas->xa_offset + 1U;
	unsigned int limit = xas->xa_offset + xas->xa_sibs + 1U;
	unsigned long range;

	if (!xas->xa_sibs)
		return;
	range = (limit == XA_SLOTS ? ~0UL : (1UL << limit) - 1) & ~((1UL << first) - 1);
	for (xa_mark_t mark = 0; mark <= XA_MARK_MAX; mark++) {
		unsigned long *word = node_marks(xas->xa_node, mark);

		if (!(*word & range))
			continue;
		WRITE_ONCE(*word, (*word & ~range) | (1UL << xas->xa_offset));
	}
}

/* ---------------------------------------------------------------------------------------- */
/* Growing and shrinking */

/* The highest index a store through the cursor touches. */
static unsigned long xas_max(const struct xa_state *xas)
{
	unsigned long max = xas->xa_index;

	if (xas->xa_shift || xas->xa_sibs) {
		unsigned long mask = ((xas->xa_sibs + 1UL) << xas->xa_shift) - 1;

		max |= mask;
		/*
		 * A range starting at 0 must not be held by a node one level too low; the whole
		 * index space (mask all ones) already needs the top level.
		 */
		if (mask == max && max + 1)
			max++;
	}
	return max;
}

/* Free nodes that became empty, from the cursor's node upward; then shrink the tree. */
static void xas_shrink(struct xa_state *xas);

static void xas_delete_node(struct xa_state *xas)
{
	struct xa_node *node = xas->xa_node;

	for (;;) {
		struct xa_node *parent;

		if (node->count)
			break;

		parent = xa_parent_locked(xas->xa, node);
		xas->xa_node = parent;
		xas->xa_offset = node->offset;
		xa_node_free(node);

		if (!parent) {
			WRITE_ONCE(xas->xa->xa_head, nullptr);
			xas->xa_node = XAS_OUT_OF_RANGE;
			return;
		}

		WRITE_ONCE(parent->slots[xas->xa_offset], nullptr);
		parent->count--;
		node = parent;
		xas_update(xas, node);
	}

	if (!node->parent)
		xas_shrink(xas);
}

/* While the top node has a single child at slot 0, make that child the head. */
static void xas_shrink(struct xa_state *xas)
{
	struct xarray *xa = xas->xa;
	struct xa_node *node = xas->xa_node;

	for (;;) {
		void *entry;

		if (node->count != 1)
			break;
		entry = xa_entry_locked(xa, node, 0);
		if (!entry)
			break;
		/* A multi-index entry cannot live in the head. */
		if (!xa_is_node(entry) && node->shift)
			break;
		if (xa_is_zero(entry) && xa_zero_busy(xa))
			entry = nullptr;
		xas->xa_node = XAS_OUT_OF_RANGE;

		WRITE_ONCE(xa->xa_head, entry);
		if (xa_track_free(xa) && !node_get_mark(node, 0, XA_MARK_FREE))
			xa_mark_clear(xa, XA_MARK_FREE);

		node->count = 0;
		node->nr_values = 0;
		if (!xa_is_node(entry))
			WRITE_ONCE(node->slots[0], XA_RETRY_MARKER);
		xas_update(xas, node);
		xa_node_free(node);
		if (!xa_is_node(entry))
			break;
		node = xa_to_node(entry);
		WRITE_ONCE(node->parent, nullptr);
	}
}

/*
 * Free the subtree under @top, which is already unreachable from the head: every slot a
 * reader could still follow becomes the retry marker.  Post-order, without recursion.
 */
void xas_free_nodes(struct xa_state *xas, struct xa_node *top)
{
	unsigned int offset = 0;
	struct xa_node *node = top;

	for (;;) {
		void *entry = xa_entry_locked(xas->xa, node, offset);

		if (node->shift && xa_is_node(entry)) {
			node = xa_to_node(entry);
			offset = 0;
			continue;
		}
		if (entry)
			WRITE_ONCE(node->slots[offset], XA_RETRY_MARKER);
		offset++;
		while (offset == XA_SLOTS) {
			struct xa_node *parent = xa_parent_locked(xas->xa, node);

			offset = node->offset + 1U;
			node->count = 0;
			node->nr_values = 0;
			xas_update(xas, node);
			xa_node_free(node);
			if (node == top)
				return;
			node = parent;
		}
	}
}

/*
 * Add levels above the head until it reaches the end of the cursor's range.  Returns the
 * shift the head level must have, plus one level, or -ENOMEM.
 */
static int xas_expand(struct xa_state *xas, void *head)
{
	struct xarray *xa = xas->xa;
	struct xa_node *node = nullptr;
	unsigned int shift = 0;
	unsigned long max = xas_max(xas);

	if (!head) {
		if (max == 0)
			return 0;
		while ((max >> shift) >= XA_SLOTS)
			shift += XA_SLOT_BITS;
		return (int)(shift + XA_SLOT_BITS);
	} else if (xa_is_node(head)) {
		node = xa_to_node(head);
		shift = node->shift + XA_SLOT_BITS;
	}
	xas->xa_node = nullptr;

	while (max > max_index(head)) {
		node = xas_alloc(xas, shift);
		if (!node)
			return -ENOMEM;

		node->count = 1;
		if (xa_is_value(head))
			node->nr_values = 1;
		node->slots[0] = head;

		/* The summary of the whole array now describes slot 0. */
		for (xa_mark_t mark = 0; mark <= XA_MARK_MAX; mark++) {
			if (xa_track_free(xa) && mark == XA_MARK_FREE) {
				node_mark_all(node, XA_MARK_FREE);
				if (!xa_marked(xa, XA_MARK_FREE)) {
					node_clear_mark(node, 0, XA_MARK_FREE);
					xa_mark_set(xa, XA_MARK_FREE);
				}
			} else if (xa_marked(xa, mark)) {
				node_set_mark(node, 0, mark);
			}
		}

		/* Fully initialised: now it may be seen. */
		if (xa_is_node(head)) {
			xa_to_node(head)->offset = 0;
			rcu_assign_pointer(xa_to_node(head)->parent, node);
		}
		head = xa_mk_node(node);
		rcu_assign_pointer(xa->xa_head, head);
		xas_update(xas, node);

		shift += XA_SLOT_BITS;
	}

	xas->xa_node = node;
	return (int)shift;
}

/*
 * Create the path down to the level of the cursor's range.  Returns the entry found in the
 * final slot (NULL on a new path, or an existing entry at a higher level that stopped the
 * descent), or NULL with an error in the cursor.  @allow_root: the entry may live in the head.
 */
void *xas_create(struct xa_state *xas, bool allow_root)
{
	struct xarray *xa = xas->xa;
	struct xa_node *node = xas->xa_node;
	unsigned int order = xas->xa_shift;
	void **slot;
	void *entry;
	int shift;

	if (xas_top(node)) {
		entry = xa_head_locked(xa);
		xas->xa_node = nullptr;
		if (!entry && xa_zero_busy(xa))
			entry = XA_RESERVED_MARKER;
		shift = xas_expand(xas, entry);
		if (shift < 0)
			return nullptr;
		if (!shift && !allow_root)
			shift = XA_SLOT_BITS;
		entry = xa_head_locked(xa);
		slot = &xa->xa_head;
	} else if (xas_error(xas)) {
		return nullptr;
	} else if (node) {
		unsigned int offset = xas->xa_offset;

		shift = node->shift;
		entry = xa_entry_locked(xa, node, offset);
		slot = &node->slots[offset];
	} else {
		shift = 0;
		entry = xa_head_locked(xa);
		slot = &xa->xa_head;
	}

	while (shift > (int)order) {
		shift -= XA_SLOT_BITS;
		if (!entry) {
			node = xas_alloc(xas, (unsigned int)shift);
			if (!node)
				break;
			if (xa_track_free(xa))
				node_mark_all(node, XA_MARK_FREE);
			rcu_assign_pointer(*slot, xa_mk_node(node));
		} else if (xa_is_node(entry)) {
			node = xa_to_node(entry);
		} else {
			break;
		}
		entry = xas_descend(xas, node);
		slot = &node->slots[xas->xa_offset];
	}

	return entry;
}

/*
 * Make sure every node needed to store each index of the cursor's range individually exists.
 * On failure the cursor holds the error and its index, shift and sibs are as they were.
 */
void xas_create_range(struct xa_state *xas)
{
	unsigned long index = xas->xa_index;
	unsigned char shift = xas->xa_shift;
	unsigned char sibs = xas->xa_sibs;

	xas->xa_index |= ((sibs + 1UL) << shift) - 1;
	if (xas_is_node(xas) && xas->xa_node->shift == xas->xa_shift)
		xas->xa_offset |= sibs;
	xas->xa_shift = 0;
	xas->xa_sibs = 0;

	for (;;) {
		xas_create(xas, true);
		if (xas_error(xas))
			goto restore;
		if (xas->xa_index <= (index | XA_SLOT_MASK))
			goto success;
		xas->xa_index -= XA_SLOTS;

		for (;;) {
			struct xa_node *node = xas->xa_node;

			if (node->shift >= shift)
				break;
			xas->xa_node = xa_parent_locked(xas->xa, node);
			xas->xa_offset = (unsigned char)(node->offset - 1);
			if (node->offset != 0)
				break;
		}
	}

restore:
	xas->xa_shift = shift;
	xas->xa_sibs = sibs;
	xas->xa_index = index;
	return;
success:
	xas->xa_index = index;
	if (xas->xa_node)
		xas_set_offset(xas);
}

static void update_node(struct xa_state *xas, struct xa_node *node, int count, int values)
{
	if (!node || (!count && !values))
		return;

	node->count = (unsigned char)(node->count + count);
	node->nr_values = (unsigned char)(node->nr_values + values);
	BUG_ON(node->count > XA_SLOTS || node->nr_values > XA_SLOTS);
	xas_update(xas, node);
	if (count < 0)
		xas_delete_node(xas);
}

/*
 * Store @entry (NULL erases) over the range the cursor describes, creating nodes as needed.
 * Returns what was there before; for a range over several old entries, the last one met.
 */
void *xas_store(struct xa_state *xas, void *entry)
{
	struct xa_node *node;
	void **slot = &xas->xa->xa_head;
	unsigned int offset, max;
	int count = 0;
	int values = 0;
	void *first, *next;
	bool value = xa_is_value(entry);

	if (entry) {
		bool allow_root = !xa_is_node(entry) && !xa_is_zero(entry);

		first = xas_create(xas, allow_root);
	} else {
		first = xas_load(xas);
	}

	if (xas_invalid(xas))
		return first;
	node = xas->xa_node;
	/* The walk stopped at a larger entry: replace it as a whole. */
	if (node && xas->xa_shift < node->shift)
		xas->xa_sibs = 0;
	if (first == entry && !xas->xa_sibs)
		return first;

	next = first;
	offset = xas->xa_offset;
	max = xas->xa_offset + xas->xa_sibs;
	if (node) {
		slot = &node->slots[offset];
		if (xas->xa_sibs)
			xas_squash_marks(xas);
	}
	if (!entry)
		xas_init_marks(xas);

	for (;;) {
		rcu_assign_pointer(*slot, entry);
		if (xa_is_node(next) && (!node || node->shift))
			xas_free_nodes(xas, xa_to_node(next));
		if (!node)
			break;
		count += !next - !entry;
		values += (int)value - (int)xa_is_value(first);
		if (entry) {
			if (offset == max)
				break;
			if (!xa_is_sibling(entry))
				entry = xa_mk_sibling(xas->xa_offset);
		} else {
			if (offset == XA_SLOT_MASK)
				break;
		}
		next = xa_entry_locked(xas->xa, node, ++offset);
		if (!xa_is_sibling(next)) {
			if (!entry && offset > max)
				break;
			first = next;
		}
		slot++;
	}

	update_node(xas, node, count, values);
	return first;
}
