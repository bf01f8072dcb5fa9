/*
 * The XArray: moving the cursor, searching for present and marked entries, conflicts of a
 * multi-index store, pausing a walk, and the RCU-side search calls of the public API.
 *
 * Everything here works under xa_lock or inside an RCU read-side section (xas_find_conflict()
 * needs the lock).  Under RCU a search may return an entry that is being removed, or the retry
 * marker of a node being freed; callers skip markers with xas_retry(), which also restarts the
 * walk from the head when needed.  No search allocates memory.
 */
#include <norvu/xarray.h>
#include <norvu/kernel.h>

#include "xarray_internal.h"

/* Move the index to slot @offset of the cursor's node. */
static inline void xas_move_index(struct xa_state *xas, unsigned long offset)
{
	unsigned int shift = xas->xa_node->shift;

	xas->xa_index &= ~XA_SLOT_MASK << shift;
	xas->xa_index += offset << shift;
}

static inline void xas_next_offset(struct xa_state *xas)
{
	xas->xa_offset++;
	xas_move_index(xas, xas->xa_offset);
}

/*
 * After the caller is done with the current entry: the next step walks again from the head,
 * starting after the whole entry just returned.
 */
void xas_pause(struct xa_state *xas)
{
	struct xa_node *node = xas->xa_node;

	if (xas_invalid(xas))
		return;

	xas->xa_node = XAS_NOT_WALKED;
	if (node) {
		unsigned long offset = xas->xa_offset;

		while (++offset < XA_SLOTS) {
			if (!xa_is_sibling(xa_entry(xas->xa, node, (unsigned int)offset)))
				break;
		}
		xas->xa_index &= ~0UL << node->shift;
		xas->xa_index += (offset - xas->xa_offset) << node->shift;
		if (xas->xa_index == 0)
			xas->xa_node = XAS_OUT_OF_RANGE;
	} else {
		xas->xa_index++;
	}
}

void *__xas_prev(struct xa_state *xas)
{
	void *entry;

	if (!xas_frozen(xas->xa_node)) {
		/* Stepping below index 0 leaves the index space. */
		if (!xas->xa_index--)
			return set_bounds(xas);
	}
	if (!xas->xa_node)
		return set_bounds(xas);
	if (xas_not_node(xas->xa_node))
		return xas_load(xas);

	if (xas->xa_offset != xa_node_offset(xas->xa_index, xas->xa_node))
		xas->xa_offset--;

	while (xas->xa_offset == 255) {
		xas->xa_offset = (unsigned char)(xas->xa_node->offset - 1);
		xas->xa_node = xa_parent(xas->xa, xas->xa_node);
		if (!xas->xa_node)
			return set_bounds(xas);
	}

	for (;;) {
		entry = xa_entry(xas->xa, xas->xa_node, xas->xa_offset);
		if (!xa_is_node(entry))
			return entry;
		xas->xa_node = xa_to_node(entry);
		xas_set_offset(xas);
	}
}

void *__xas_next(struct xa_state *xas)
{
	void *entry;

	if (!xas_frozen(xas->xa_node)) {
		/*
		 * Stepping past the top index leaves the index space; the top node of a full
		 * tree has slots beyond index 2^64 - 1 that must not be entered.
		 */
		if (!++xas->xa_index)
			return set_bounds(xas);
	}
	if (!xas->xa_node)
		return set_bounds(xas);
	if (xas_not_node(xas->xa_node))
		return xas_load(xas);

	if (xas->xa_offset != xa_node_offset(xas->xa_index, xas->xa_node))
		xas->xa_offset++;

	while (xas->xa_offset == XA_SLOTS) {
		xas->xa_offset = (unsigned char)(xas->xa_node->offset + 1);
		xas->xa_node = xa_parent(xas->xa, xas->xa_node);
		if (!xas->xa_node)
			return set_bounds(xas);
	}

	for (;;) {
		entry = xa_entry(xas->xa, xas->xa_node, xas->xa_offset);
		if (!xa_is_node(entry))
			return entry;
		xas->xa_node = xa_to_node(entry);
		xas_set_offset(xas);
	}
}

/*
 * The next present entry at or after the cursor, up to @max.  Markers are returned too.
 * At the end the cursor is out of range (past the tree) or stays on a node with the index
 * beyond @max.
 */
void *xas_find(struct xa_state *xas, unsigned long max)
{
	void *entry;

	if (xas_error(xas) || xas->xa_node == XAS_OUT_OF_RANGE)
		return nullptr;
	if (xas->xa_index > max)
		return set_bounds(xas);

	if (!xas->xa_node) {
		/* On the head: index 0 was returned already. */
		xas->xa_index = 1;
		return set_bounds(xas);
	} else if (xas->xa_node == XAS_NOT_WALKED) {
		entry = xas_load(xas);
		if (entry || xas_not_node(xas->xa_node))
			return entry;
	} else if (!xas->xa_node->shift && xas->xa_offset != (xas->xa_index & XA_SLOT_MASK)) {
		/* The caller moved the index within the leaf. */
		xas->xa_offset = (unsigned char)(((xas->xa_index - 1) & XA_SLOT_MASK) + 1);
	}

	xas_next_offset(xas);

	while (xas->xa_node && xas->xa_index <= max) {
		if (unlikely(xas->xa_offset == XA_SLOTS)) {
			xas->xa_offset = (unsigned char)(xas->xa_node->offset + 1);
			xas->xa_node = xa_parent(xas->xa, xas->xa_node);
			continue;
		}

		entry = xa_entry(xas->xa, xas->xa_node, xas->xa_offset);
		if (xa_is_node(entry)) {
			xas->xa_node = xa_to_node(entry);
			xas->xa_offset = 0;
			continue;
		}
		if (entry && !xa_is_sibling(entry))
			return entry;

		xas_next_offset(xas);
	}

	if (!xas->xa_node)
		xas->xa_node = XAS_OUT_OF_RANGE;
	return nullptr;
}

/*
 * The next entry at or after the cursor that carries @mark, up to @max.  In an allocating
 * array a search for the free mark stops on empty slots too (returning NULL with the cursor
 * on the slot).  At the end the cursor is XAS_NOT_WALKED when the search passed @max, or
 * XAS_OUT_OF_RANGE with the index of the first slot beyond the tree.
 */
void *xas_find_marked(struct xa_state *xas, unsigned long max, xa_mark_t mark)
{
	bool advance = true;
	unsigned int offset;
	void *entry;

	if (xas_error(xas))
		return nullptr;
	if (xas->xa_index > max)
		goto max;

	if (!xas->xa_node) {
		xas->xa_index = 1;
		goto out;
	} else if (xas_top(xas->xa_node)) {
		advance = false;
		entry = xa_head(xas->xa);
		xas->xa_node = nullptr;
		if (xas->xa_index > max_index(entry))
			goto out;
		if (!xa_is_node(entry)) {
			if (xa_marked(xas->xa, mark))
				return entry;
			xas->xa_index = 1;
			goto out;
		}
		xas->xa_node = xa_to_node(entry);
		xas->xa_offset = (unsigned char)(xas->xa_index >> xas->xa_node->shift);
	}

	while (xas->xa_index <= max) {
		if (unlikely(xas->xa_offset == XA_SLOTS)) {
			xas->xa_offset = (unsigned char)(xas->xa_node->offset + 1);
			xas->xa_node = xa_parent(xas->xa, xas->xa_node);
			if (!xas->xa_node)
				break;
			advance = false;
			continue;
		}

		if (!advance) {
			entry = xa_entry(xas->xa, xas->xa_node, xas->xa_offset);
			if (xa_is_sibling(entry)) {
				xas->xa_offset = (unsigned char)xa_to_sibling(entry);
				xas_move_index(xas, xas->xa_offset);
			}
		}

		offset = xas_find_chunk(xas, advance, mark);
		if (offset > xas->xa_offset) {
			advance = false;
			xas_move_index(xas, offset);
			/* Also catches an index that wrapped past the top. */
			if ((xas->xa_index - 1) >= max)
				goto max;
			xas->xa_offset = (unsigned char)offset;
			if (offset == XA_SLOTS)
				continue;
		}

		entry = xa_entry(xas->xa, xas->xa_node, xas->xa_offset);
		if (!entry && !(xa_track_free(xas->xa) && mark == XA_MARK_FREE)) {
			/* A mark being cleared under an RCU reader: step past the slot. */
			advance = true;
			continue;
		}
		if (xa_is_sibling(entry)) {
			advance = true;
			continue;
		}
		if (!xa_is_node(entry))
			return entry;
		xas->xa_node = xa_to_node(entry);
		xas_set_offset(xas);
	}

out:
	if (xas->xa_index > max)
		goto max;
	return set_bounds(xas);
max:
	xas->xa_node = XAS_NOT_WALKED;
	return nullptr;
}

/*
 * One entry per call that lies inside the range the cursor is about to store over (a larger
 * entry covering the range counts); NULL when none is left, with the cursor back on the first
 * slot of the range.  xa_lock held.
 */
void *xas_find_conflict(struct xa_state *xas)
{
	void *curr;

	if (xas_error(xas))
		return nullptr;
	if (!xas->xa_node)
		return nullptr;

	if (xas_top(xas->xa_node)) {
		curr = xas_start(xas);
		if (!curr)
			return nullptr;
		while (xa_is_node(curr)) {
			struct xa_node *node = xa_to_node(curr);

			curr = xas_descend(xas, node);
		}
		if (curr)
			return curr;
	}

	if (xas->xa_node->shift > xas->xa_shift)
		return nullptr;

	for (;;) {
		if (xas->xa_node->shift == xas->xa_shift) {
			if ((xas->xa_offset & xas->xa_sibs) == xas->xa_sibs)
				break;
		} else if (xas->xa_offset == XA_SLOT_MASK) {
			xas->xa_offset = xas->xa_node->offset;
			xas->xa_node = xas->xa_node->parent;
			if (!xas->xa_node)
				break;
			continue;
		}
		curr = xas->xa_node->slots[++xas->xa_offset];
		if (xa_is_sibling(curr))
			continue;
		while (xa_is_node(curr)) {
			xas->xa_node = xa_to_node(curr);
			xas->xa_offset = 0;
			curr = xas->xa_node->slots[0];
		}
		if (curr)
			return curr;
	}
	xas->xa_offset = (unsigned char)(xas->xa_offset - xas->xa_sibs);
	return nullptr;
}

static inline void *xas_find_filtered(struct xa_state *xas, unsigned long max, xa_mark_t filter)
{
	if (filter <= XA_MARK_MAX)
		return xas_find_marked(xas, max, filter);
	return xas_find(xas, max);
}

void *xa_find(struct xarray *xa, unsigned long *indexp, unsigned long max, xa_mark_t filter)
{
	XA_STATE(xas, xa, *indexp);
	void *entry;

	rcu_read_lock();
	do {
		entry = xas_find_filtered(&xas, max, filter);
	} while (xas_retry(&xas, entry));
	rcu_read_unlock();

	if (entry)
		*indexp = xas.xa_index;
	return entry;
}

/* The cursor's slot begins before its index: it is part of an entry already returned. */
static bool xas_sibling(const struct xa_state *xas)
{
	struct xa_node *node = xas->xa_node;
	unsigned long mask;

	if (!node)
		return false;
	mask = (XA_SLOTS << node->shift) - 1;
	return (xas->xa_index & mask) > ((unsigned long)xas->xa_offset << node->shift);
}

void *xa_find_after(struct xarray *xa, unsigned long *indexp, unsigned long max,
		    xa_mark_t filter)
{
	XA_STATE(xas, xa, *indexp + 1);
	void *entry;

	if (xas.xa_index == 0)
		return nullptr;

	rcu_read_lock();
	for (;;) {
		entry = xas_find_filtered(&xas, max, filter);
		if (xas_invalid(&xas))
			break;
		if (xas_sibling(&xas))
			continue;
		if (!xas_retry(&xas, entry))
			break;
	}
	rcu_read_unlock();

	if (entry)
		*indexp = xas.xa_index;
	return entry;
}

static unsigned int xas_extract_present(struct xa_state *xas, void **dst, unsigned long max,
					unsigned int n)
{
	unsigned int i = 0;
	void *entry;

	rcu_read_lock();
	xas_for_each(xas, entry, max) {
		if (xas_retry(xas, entry))
			continue;
		dst[i++] = entry;
		if (i == n)
			break;
	}
	rcu_read_unlock();

	return i;
}

static unsigned int xas_extract_marked(struct xa_state *xas, void **dst, unsigned long max,
				       unsigned int n, xa_mark_t mark)
{
	unsigned int i = 0;
	void *entry;

	rcu_read_lock();
	xas_for_each_marked(xas, entry, max, mark) {
		if (xas_retry(xas, entry))
			continue;
		dst[i++] = entry;
		if (i == n)
			break;
	}
	rcu_read_unlock();

	return i;
}

/* Copy at most @n entries with indices in [start, max] into @dst; returns the count. */
unsigned int xa_extract(struct xarray *xa, void **dst, unsigned long start, unsigned long max,
			unsigned int n, xa_mark_t filter)
{
	XA_STATE(xas, xa, start);

	if (!n)
		return 0;
	if (filter <= XA_MARK_MAX)
		return xas_extract_marked(&xas, dst, max, n, filter);
	return xas_extract_present(&xas, dst, max, n);
}
