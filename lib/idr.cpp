/*
 * The IDR (IDs mapped to pointers, on the radix tree with free-ID tracking) and the IDA (IDs
 * only, as bitmaps of 1024 IDs in an XArray).
 *
 * IDA slots: NULL (no ID of the chunk allocated), a value entry whose 63 value bits are IDs
 * 0..62 of the chunk (while nothing at offset 63 or above is allocated), or an ida_bitmap.
 * Mark 0 of a slot is set while the chunk has a free ID; only a full bitmap clears it.
 * Bitmaps are changed and freed under the array's lock: IDA data is never read locklessly.
 */
#include <norvu/idr.h>
#include <norvu/bitmap.h>
#include <norvu/bug.h>
#include <norvu/err.h>
#include <norvu/errno.h>
#include <norvu/find.h>
#include <norvu/kernel.h>
#include <norvu/slab.h>

#define INT_MAX		__INT_MAX__

/* ---------------------------------------------------------------------------------------- */
/* IDR */

void idr_preload(gfp_t gfp_mask)
{
	/* Keep the caller's idr_preload_end() balanced even when nothing could be reserved. */
	if (__radix_tree_preload(gfp_mask, IDR_PRELOAD_SIZE))
		preempt_disable();
}

int idr_alloc_u32(struct idr *idr, void *ptr, u32 *nextid, unsigned long max, gfp_t gfp)
{
	struct radix_tree_iter iter;
	void __rcu **slot;
	unsigned int base = idr->idr_base;
	unsigned int id = *nextid;

	if (WARN_ON_ONCE(!(idr->idr_rt.xa_flags & ROOT_IS_IDR)))
		idr->idr_rt.xa_flags |= IDR_RT_MARKER;

	/* Nothing at or below max is an ID of this IDR (and max - base would wrap). */
	if (max < base)
		return -ENOSPC;

	id = (id < base) ? 0 : id - base;
	radix_tree_iter_init(&iter, id);
	slot = idr_get_free(&idr->idr_rt, &iter, gfp, max - base);
	if (IS_ERR(slot))
		return (int)PTR_ERR(slot);

	*nextid = (u32)(iter.index + base);
	/* There is a memory barrier inside radix_tree_iter_replace(). */
	radix_tree_iter_replace(&idr->idr_rt, &iter, slot, ptr);
	radix_tree_iter_tag_clear(&idr->idr_rt, &iter, IDR_FREE);

	return 0;
}

int idr_alloc(struct idr *idr, void *ptr, int start, int end, gfp_t gfp)
{
	u32 id = (u32)start;
	int ret;

	if (WARN_ON_ONCE(start < 0))
		return -EINVAL;

	ret = idr_alloc_u32(idr, ptr, &id, end > 0 ? (unsigned long)(end - 1) : INT_MAX, gfp);
	if (ret)
		return ret;

	return (int)id;
}

int idr_alloc_cyclic(struct idr *idr, void *ptr, int start, int end, gfp_t gfp)
{
	u32 id = idr->idr_next;
	int err;
	unsigned long max = end > 0 ? (unsigned long)(end - 1) : INT_MAX;

	if ((int)id < start)
		id = (u32)start;

	err = idr_alloc_u32(idr, ptr, &id, max, gfp);
	if ((err == -ENOSPC) && (id > (u32)start)) {
		id = (u32)start;
		err = idr_alloc_u32(idr, ptr, &id, max, gfp);
	}
	if (err)
		return err;

	idr->idr_next = id + 1;
	return (int)id;
}

void *idr_remove(struct idr *idr, unsigned long id)
{
	return radix_tree_delete_item(&idr->idr_rt, id - idr->idr_base, nullptr);
}

void *idr_find(const struct idr *idr, unsigned long id)
{
	return radix_tree_lookup(&idr->idr_rt, id - idr->idr_base);
}

int idr_for_each(const struct idr *idr, int (*fn)(int id, void *p, void *data), void *data)
{
	struct radix_tree_iter iter;
	void __rcu **slot;
	unsigned long base = idr->idr_base;

	radix_tree_for_each_slot(slot, &idr->idr_rt, &iter, 0) {
		int ret;
		unsigned long id = iter.index + base;

		if (WARN_ON_ONCE(id > INT_MAX))
			break;
		ret = fn((int)id, rcu_dereference_raw(*slot), data);
		if (ret)
			return ret;
	}

	return 0;
}

void *idr_get_next_ul(struct idr *idr, unsigned long *nextid)
{
	struct radix_tree_iter iter;
	void __rcu **slot;
	void *entry = nullptr;
	unsigned long base = idr->idr_base;
	unsigned long id = *nextid;

	id = (id < base) ? 0 : id - base;
	radix_tree_for_each_slot(slot, &idr->idr_rt, &iter, id) {
		entry = rcu_dereference_raw(*slot);
		if (!entry)
			continue;
		if (!xa_is_internal(entry))
			break;
		if (slot != (void __rcu **)&idr->idr_rt.xa_head && !xa_is_retry(entry))
			break;
		slot = radix_tree_iter_retry(&iter);
	}
	if (!slot)
		return nullptr;

	*nextid = iter.index + base;
	return entry;
}

void *idr_get_next(struct idr *idr, int *nextid)
{
	unsigned long id = (unsigned long)*nextid;
	void *entry = idr_get_next_ul(idr, &id);

	if (WARN_ON_ONCE(id > INT_MAX))
		return nullptr;
	*nextid = (int)id;
	return entry;
}

void *idr_replace(struct idr *idr, void *ptr, unsigned long id)
{
	struct xa_node *node = nullptr;
	void __rcu **slot = nullptr;
	void *entry;

	id -= idr->idr_base;

	entry = __radix_tree_lookup(&idr->idr_rt, id, &node, &slot);
	if (!slot || radix_tree_tag_get(&idr->idr_rt, id, IDR_FREE))
		return ERR_PTR(-ENOENT);

	__radix_tree_replace(&idr->idr_rt, node, slot, ptr);

	return entry;
}

/* Free the tree below top, children before parents, each node after a grace period. */
static void idr_free_nodes(struct xa_node *top)
{
	struct xa_node *node = top;
	unsigned int offset = 0;

	for (;;) {
		void *entry = rcu_dereference_raw(node->slots[offset]);

		if (node->shift && radix_tree_is_internal_node(entry)) {
			node = (struct xa_node *)((unsigned long)entry & ~RADIX_TREE_INTERNAL_NODE);
			offset = 0;
			continue;
		}
		offset++;
		while (offset == RADIX_TREE_MAP_SIZE) {
			struct xa_node *old = node;

			offset = node->offset + 1U;
			node = node->parent;
			WARN_ON_ONCE(!list_empty(&old->private_list));
			old->array = XA_NODE_FREED;
			call_rcu(&old->callback_head, radix_tree_node_rcu_free);
			if (old == top)
				return;
		}
	}
}

void idr_destroy(struct idr *idr)
{
	void *head = rcu_dereference_raw(idr->idr_rt.xa_head);

	if (radix_tree_is_internal_node(head))
		idr_free_nodes((struct xa_node *)((unsigned long)head & ~RADIX_TREE_INTERNAL_NODE));
	idr->idr_rt.xa_head = nullptr;
	idr->idr_rt.xa_flags |= (gfp_t)(1U << (ROOT_TAG_SHIFT + IDR_FREE));
}

/* ---------------------------------------------------------------------------------------- */
/* IDA */

int ida_alloc_range(struct ida *ida, unsigned int min, unsigned int max, gfp_t gfp)
{
	XA_STATE(xas, &ida->xa, min / IDA_BITMAP_BITS);
	unsigned int bit = min % IDA_BITMAP_BITS;
	unsigned long flags;
	struct ida_bitmap *bitmap, *alloc = nullptr;
	void *entry;

	if ((int)min < 0)
		return -ENOSPC;

	if ((int)max < 0)
		max = INT_MAX;

retry:
	xas_lock_irqsave(&xas, flags);
next:
	entry = xas_find_marked(&xas, max / IDA_BITMAP_BITS, XA_MARK_FREE);
	bitmap = (struct ida_bitmap *)entry;
	if (xas.xa_index > min / IDA_BITMAP_BITS)
		bit = 0;
	if (xas.xa_index * IDA_BITMAP_BITS + bit > max)
		goto nospc;

	if (xa_is_value(entry)) {
		unsigned long tmp = xa_to_value(entry);

		if (bit < IDA_VALUE_BITS) {
			bit = (unsigned int)find_next_zero_bit(&tmp, IDA_VALUE_BITS, bit);
			if (xas.xa_index * IDA_BITMAP_BITS + bit > max)
				goto nospc;
			if (bit < IDA_VALUE_BITS) {
				tmp |= 1UL << bit;
				xas_store(&xas, xa_mk_value(tmp));
				goto out;
			}
		}
		/* The ID needed is 63 or above: convert the chunk to a bitmap. */
		bitmap = alloc;
		if (!bitmap)
			bitmap = (struct ida_bitmap *)kzalloc(sizeof(*bitmap), GFP_NOWAIT);
		if (!bitmap)
			goto alloc;
		bitmap->bitmap[0] = tmp;
		xas_store(&xas, bitmap);
		if (xas_error(&xas)) {
			/* Keep it as the spare for the retry after xas_nomem(). */
			bitmap->bitmap[0] = 0;
			alloc = bitmap;
			goto out;
		}
	}

	if (bitmap) {
		bit = (unsigned int)find_next_zero_bit(bitmap->bitmap, IDA_BITMAP_BITS, bit);
		if (xas.xa_index * IDA_BITMAP_BITS + bit > max)
			goto nospc;
		if (bit == IDA_BITMAP_BITS)
			goto next;

		__set_bit(bit, bitmap->bitmap);
		if (bitmap_full(bitmap->bitmap, IDA_BITMAP_BITS))
			xas_clear_mark(&xas, XA_MARK_FREE);
	} else {
		if (bit < IDA_VALUE_BITS) {
			bitmap = (struct ida_bitmap *)xa_mk_value(1UL << bit);
		} else {
			bitmap = alloc;
			if (!bitmap)
				bitmap = (struct ida_bitmap *)kzalloc(sizeof(*bitmap), GFP_NOWAIT);
			if (!bitmap)
				goto alloc;
			__set_bit(bit, bitmap->bitmap);
		}
		xas_store(&xas, bitmap);
		if (xas_error(&xas) && !xa_is_value(bitmap)) {
			__clear_bit(bit, bitmap->bitmap);
			alloc = bitmap;
		}
	}
out:
	xas_unlock_irqrestore(&xas, flags);
	if (xas_nomem(&xas, gfp)) {
		xas.xa_index = min / IDA_BITMAP_BITS;
		bit = min % IDA_BITMAP_BITS;
		goto retry;
	}
	if (bitmap != alloc)
		kfree(alloc);
	if (xas_error(&xas))
		return xas_error(&xas);
	return (int)(xas.xa_index * IDA_BITMAP_BITS + bit);
alloc:
	xas_unlock_irqrestore(&xas, flags);
	alloc = (struct ida_bitmap *)kzalloc(sizeof(*bitmap), gfp);
	if (!alloc)
		return -ENOMEM;
	xas_set(&xas, min / IDA_BITMAP_BITS);
	bit = min % IDA_BITMAP_BITS;
	goto retry;
nospc:
	xas_unlock_irqrestore(&xas, flags);
	kfree(alloc);
	return -ENOSPC;
}

void ida_free(struct ida *ida, unsigned int id)
{
	XA_STATE(xas, &ida->xa, id / IDA_BITMAP_BITS);
	unsigned int bit = id % IDA_BITMAP_BITS;
	struct ida_bitmap *bitmap;
	unsigned long flags;
	void *entry;

	if ((int)id < 0)
		return;

	xas_lock_irqsave(&xas, flags);
	entry = xas_load(&xas);

	if (xa_is_value(entry)) {
		unsigned long v = xa_to_value(entry);

		if (bit >= IDA_VALUE_BITS)
			goto err;
		if (!(v & (1UL << bit)))
			goto err;
		v &= ~(1UL << bit);
		if (!v)
			goto delete_slot;
		xas_store(&xas, xa_mk_value(v));
	} else {
		bitmap = (struct ida_bitmap *)entry;
		if (!bitmap || !test_bit(bit, bitmap->bitmap))
			goto err;
		__clear_bit(bit, bitmap->bitmap);
		xas_set_mark(&xas, XA_MARK_FREE);
		if (bitmap_empty(bitmap->bitmap, IDA_BITMAP_BITS)) {
			kfree(bitmap);
delete_slot:
			xas_store(&xas, nullptr);
		}
	}
	xas_unlock_irqrestore(&xas, flags);
	return;
err:
	xas_unlock_irqrestore(&xas, flags);
	WARN(1, "ida_free called for id=%d which is not allocated.\n", id);
}

/*
 * The lowest allocated ID in [min, max].  A chunk may hold IDs only below min, so the search
 * goes on through the following present chunks until one has an ID in range.
 */
int ida_find_first_range(struct ida *ida, unsigned int min, unsigned int max)
{
	unsigned long index = min / IDA_BITMAP_BITS;
	unsigned int offset = min % IDA_BITMAP_BITS;
	unsigned long *addr, size, bit;
	unsigned long tmp = 0;
	unsigned long flags;
	void *entry;
	int ret = -ENOENT;

	if ((int)min < 0)
		return -EINVAL;
	if ((int)max < 0)
		max = INT_MAX;

	xa_lock_irqsave(&ida->xa, flags);

	for (entry = xa_find(&ida->xa, &index, max / IDA_BITMAP_BITS, XA_PRESENT); entry;
	     entry = xa_find_after(&ida->xa, &index, max / IDA_BITMAP_BITS, XA_PRESENT)) {
		if (index > min / IDA_BITMAP_BITS)
			offset = 0;
		if (index * IDA_BITMAP_BITS + offset > max)
			break;

		if (xa_is_value(entry)) {
			tmp = xa_to_value(entry);
			addr = &tmp;
			size = IDA_VALUE_BITS;
		} else {
			addr = ((struct ida_bitmap *)entry)->bitmap;
			size = IDA_BITMAP_BITS;
		}

		bit = find_next_bit(addr, size, offset);
		if (bit == size)
			continue;
		if (index * IDA_BITMAP_BITS + bit <= max)
			ret = (int)(index * IDA_BITMAP_BITS + bit);
		break;
	}

	xa_unlock_irqrestore(&ida->xa, flags);
	return ret;
}

void ida_destroy(struct ida *ida)
{
	XA_STATE(xas, &ida->xa, 0);
	struct ida_bitmap *bitmap;
	unsigned long flags;
	void *entry;

	xas_lock_irqsave(&xas, flags);
	xas_for_each(&xas, entry, ~0UL) {
		bitmap = (struct ida_bitmap *)entry;
		if (!xa_is_value(bitmap))
			kfree(bitmap);
		xas_store(&xas, nullptr);
	}
	xas_unlock_irqrestore(&xas, flags);
}
