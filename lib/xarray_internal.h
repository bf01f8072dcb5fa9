/* What the XArray's source files share and nobody else needs. */
#pragma once

#include <norvu/xarray.h>

static inline void *set_bounds(struct xa_state *xas)
{
	xas->xa_node = XAS_OUT_OF_RANGE;
	return nullptr;
}

/* The highest index a node can reach; a non-node head reaches index 0 only. */
static inline unsigned long max_index(const void *entry)
{
	if (!xa_is_node(entry))
		return 0;
	return (XA_SLOTS << xa_to_node(entry)->shift) - 1;
}

/* One level down from @node to the cursor's index; a sibling leads to its head slot. */
void *xas_descend(struct xa_state *xas, struct xa_node *node);

/* The head as seen by the lock holder. */
static inline void *xa_head_locked(const struct xarray *xa)
{
	return xa->xa_head;
}

static inline void xa_mark_clear(struct xarray *xa, xa_mark_t mark)
{
	if (xa->xa_flags & XA_ROOT_MARK(mark))
		WRITE_ONCE(xa->xa_flags, xa->xa_flags & ~XA_ROOT_MARK(mark));
}

static inline void *xa_zero_to_null(void *entry)
{
	return xa_is_zero(entry) ? nullptr : entry;
}

/* The cursor's error entry if it failed, else @curr. */
static inline void *xas_result(const struct xa_state *xas, void *curr)
{
	if (xas_error(xas))
		return xas->xa_node;
	return curr;
}

/*
 * Create the path down to the level of the cursor's range (xa_lock held).  Returns the entry
 * in the final slot, or NULL with an error in the cursor.  @allow_root: the entry may live in
 * the head.
 */
void *xas_create(struct xa_state *xas, bool allow_root);

/* Free the subtree under @top, already unreachable from the head (xa_lock held). */
void xas_free_nodes(struct xa_state *xas, struct xa_node *top);
