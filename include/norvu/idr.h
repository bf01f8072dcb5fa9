/*
 * ID allocators.
 *
 * The IDR maps small integer IDs to pointers and hands out the lowest free ID (or the next one
 * cyclically).  It is a radix tree whose tag 0 marks free IDs; an ID is allocated exactly while
 * its slot's tag is clear, whatever pointer (NULL included) the slot holds.  IDs are base plus
 * the tree index.  The caller provides the locking: its own lock around changes, that lock or
 * RCU around lookups and walks.  idr_preload() fills the per-CPU node reserve before the
 * caller takes a spinlock.
 *
 * The IDA only hands out IDs.  It keeps them as bitmaps of 1024 IDs in an XArray, with a value
 * entry instead of a bitmap while all IDs of a chunk are below 63, and takes its own lock
 * (with interrupts disabled).
 *
 * IDs of both are limited to 0 .. 2^31 - 1.
 */
#pragma once

#include <norvu/compiler.h>
#include <norvu/types.h>
#include <norvu/gfp.h>
#include <norvu/preempt.h>
#include <norvu/radix-tree.h>
#include <norvu/xarray.h>

struct idr {
	struct radix_tree_root idr_rt;
	unsigned int idr_base;
	unsigned int idr_next;
};

/* Free tracking, with the root's free tag (all IDs free). */
#define IDR_FREE		0
#define IDR_RT_MARKER		(ROOT_IS_IDR | (gfp_t)(1U << (ROOT_TAG_SHIFT + IDR_FREE)))

static_assert(IDR_RT_MARKER == XA_ALLOC_FROM0);

#define IDR_INIT_BASE(name, base) {						\
	.idr_rt = RADIX_TREE_INIT(name, IDR_RT_MARKER),				\
	.idr_base = (base),							\
	.idr_next = 0,								\
}
#define IDR_INIT(name)		IDR_INIT_BASE(name, 0)
#define DEFINE_IDR(name)	struct idr name = IDR_INIT(name)

/* Nodes an IDR preload reserves: twice the 6 levels of a 31-bit ID, less one. */
#define IDR_PRELOAD_SIZE	11

#define IDR_MAX_ID		0x7fffffffU

static inline void idr_init_base(struct idr *idr, int base)
{
	INIT_RADIX_TREE(&idr->idr_rt, IDR_RT_MARKER);
	idr->idr_base = (unsigned int)base;
	idr->idr_next = 0;
}

static inline void idr_init(struct idr *idr)
{
	idr_init_base(idr, 0);
}

static inline bool idr_is_empty(const struct idr *idr)
{
	return radix_tree_empty(&idr->idr_rt) && radix_tree_tagged(&idr->idr_rt, IDR_FREE);
}

/* Where the next cyclic allocation starts. */
static inline unsigned int idr_get_cursor(const struct idr *idr)
{
	return READ_ONCE(idr->idr_next);
}

static inline void idr_set_cursor(struct idr *idr, unsigned int val)
{
	WRITE_ONCE(idr->idr_next, val);
}

void idr_preload(gfp_t gfp_mask);

/* Ends idr_preload(): preemption is enabled again. */
static inline void idr_preload_end(void)
{
	preempt_enable();
}

int idr_alloc(struct idr *idr, void *ptr, int start, int end, gfp_t gfp);
int __must_check idr_alloc_u32(struct idr *idr, void *ptr, u32 *nextid, unsigned long max,
			       gfp_t gfp);
int idr_alloc_cyclic(struct idr *idr, void *ptr, int start, int end, gfp_t gfp);
void *idr_remove(struct idr *idr, unsigned long id);
void *idr_find(const struct idr *idr, unsigned long id);
int idr_for_each(const struct idr *idr, int (*fn)(int id, void *p, void *data), void *data);
void *idr_get_next(struct idr *idr, int *nextid);
void *idr_get_next_ul(struct idr *idr, unsigned long *nextid);
void *idr_replace(struct idr *idr, void *ptr, unsigned long id);
void idr_destroy(struct idr *idr);

/* Every present pointer with its ID, in ID order. */
#define idr_for_each_entry(idr, entry, id)					\
	for (id = 0; ((entry) = idr_get_next(idr, &(id))) != nullptr; id += 1U)
#define idr_for_each_entry_ul(idr, entry, tmp, id)				\
	for (tmp = 0, id = 0;							\
	     ((entry) = tmp <= id ? idr_get_next_ul(idr, &(id)) : nullptr) != nullptr; \
	     tmp = id, ++id)

/* The IDA. */
#define IDA_CHUNK_SIZE		128		/* bytes per bitmap */
#define IDA_BITMAP_LONGS	(IDA_CHUNK_SIZE / sizeof(long))
#define IDA_BITMAP_BITS		(IDA_BITMAP_LONGS * sizeof(long) * 8)
#define IDA_CHUNK_BITS		IDA_BITMAP_BITS
#define IDA_VALUE_BITS		(BITS_PER_LONG - 1)

struct ida_bitmap {
	unsigned long bitmap[IDA_BITMAP_LONGS];
};

static_assert(sizeof(struct ida_bitmap) == 128 && IDA_BITMAP_BITS == 1024);

struct ida {
	struct xarray xa;
};

#define IDA_INIT_FLAGS		(XA_LOCK_IRQ | XA_ALLOC_FROM0)

static_assert(IDA_INIT_FLAGS == 0x2000005);

#define IDA_INIT(name)		{ .xa = XARRAY_INIT(name, IDA_INIT_FLAGS) }
#define DEFINE_IDA(name)	struct ida name = IDA_INIT(name)

int ida_alloc_range(struct ida *ida, unsigned int min, unsigned int max, gfp_t gfp);
void ida_free(struct ida *ida, unsigned int id);
void ida_destroy(struct ida *ida);
int ida_find_first_range(struct ida *ida, unsigned int min, unsigned int max);

static inline int ida_alloc(struct ida *ida, gfp_t gfp)
{
	return ida_alloc_range(ida, 0, ~0U, gfp);
}

static inline int ida_alloc_min(struct ida *ida, unsigned int min, gfp_t gfp)
{
	return ida_alloc_range(ida, min, ~0U, gfp);
}

static inline int ida_alloc_max(struct ida *ida, unsigned int max, gfp_t gfp)
{
	return ida_alloc_range(ida, 0, max, gfp);
}

static inline void ida_init(struct ida *ida)
{
	xa_init_flags(&ida->xa, IDA_INIT_FLAGS);
}

static inline bool ida_is_empty(const struct ida *ida)
{
	return xa_empty(&ida->xa);
}

static inline bool ida_exists(struct ida *ida, unsigned int id)
{
	return ida_find_first_range(ida, id, id) == (int)id;
}

static inline int ida_find_first(struct ida *ida)
{
	return ida_find_first_range(ida, 0, ~0U);
}
