/*
 * The I/O iterator: initialisers, the cursor (advance, revert, restore and the queries) and the
 * copies between kernel memory and whatever an iterator describes.
 *
 * Every copy is one walk of the iterator that cuts the request into pieces and hands each to a
 * step: a user step for ITER_UBUF and ITER_IOVEC, a kernel step for the kinds backed by kernel
 * memory.  A step returns how many bytes of its piece it did NOT move; the walk stops at the
 * first short step and the iterator ends just past the bytes moved.  Pieces of page-backed kinds
 * never cross a page, so that only one page is mapped at a time.
 */
#include <norvu/kernel.h>
#include <norvu/bug.h>
#include <norvu/string.h>
#include <norvu/slab.h>
#include <norvu/uio.h>
#include <norvu/uaccess.h>
#include <norvu/mm.h>
#include <norvu/highmem.h>
#include <norvu/bvec.h>
#include <norvu/folio_queue.h>
#include <norvu/xarray.h>
#include <norvu/rcupdate.h>
#include <norvu/vmalloc.h>
#include <norvu/compat.h>
#include <norvu/err.h>
#include <norvu/errno.h>

/* ---------------------------------------------------------------------------------------- */
/* The walk */

/*
 * A step takes (address of the piece in the iterator's memory, bytes moved so far, length of
 * the piece, the kernel-side buffer, a second private argument) and returns the bytes of the
 * piece it did not move.
 */

/* One user buffer: a single step. */
template <typename UStep>
static __always_inline size_t iterate_ubuf(struct iov_iter *iter, size_t len, void *priv,
					   void *priv2, UStep step)
{
	void __user *base = (char __user *)iter->ubuf + iter->iov_offset;
	size_t remain, progress;

	remain = step(base, 0, len, priv, priv2);
	progress = len - remain;
	iter->iov_offset += progress;
	iter->count -= progress;
	return progress;
}

/*
 * An array of segments (iovec or kvec, which share a layout): one step per non-empty segment.
 * After a short step, or when the request ends inside a segment, the cursor stays in it.
 */
template <typename Vec, typename Step>
static __always_inline size_t iterate_vec(struct iov_iter *iter, const Vec *&vec, size_t len,
					  void *priv, void *priv2, Step step)
{
	const Vec *p = vec;
	size_t progress = 0, skip = iter->iov_offset;

	do {
		size_t part = min(len, p->iov_len - skip);

		if (likely(part)) {
			size_t remain = step((char *)p->iov_base + skip, progress, part, priv,
					     priv2);
			size_t consumed = part - remain;

			progress += consumed;
			skip += consumed;
			len -= consumed;
			if (skip < p->iov_len)
				break;
		}
		p++;
		skip = 0;
	} while (len);

	iter->nr_segs -= p - vec;
	vec = p;
	iter->iov_offset = skip;
	iter->count -= progress;
	return progress;
}

/* Page fragments: pieces end at page boundaries, each page mapped for its step. */
template <typename Step>
static __always_inline size_t iterate_bvec(struct iov_iter *iter, size_t len, void *priv,
					   void *priv2, Step step)
{
	const struct bio_vec *p = iter->bvec;
	size_t progress = 0, skip = iter->iov_offset;

	do {
		size_t offset = p->bv_offset + skip;
		size_t part = min(len, min((size_t)p->bv_len - skip,
					   (size_t)(PAGE_SIZE - offset % PAGE_SIZE)));
		size_t remain = 0;

		if (likely(part)) {
			void *kaddr = kmap_local_page(p->bv_page + offset / PAGE_SIZE);

			remain = step((char *)kaddr + offset % PAGE_SIZE, progress, part, priv,
				      priv2);
			kunmap_local(kaddr);
		}
		size_t consumed = part - remain;

		len -= consumed;
		progress += consumed;
		skip += consumed;
		if (skip >= p->bv_len) {
			skip = 0;
			p++;
		}
		if (remain)
			break;
	} while (len);

	iter->nr_segs -= p - iter->bvec;
	iter->bvec = p;
	iter->iov_offset = skip;
	iter->count -= progress;
	return progress;
}

/*
 * The slot after the last one of a full segment: move on to the next segment if the queue has
 * grown since.  Returns false when there is nothing beyond.
 */
static inline bool folioq_step_slot(const struct folio_queue *&folioq, unsigned int &slot)
{
	if (slot < folioq_nr_slots(folioq))
		return true;
	if (!folioq->next)
		return false;
	folioq = folioq->next;
	slot = 0;
	return true;
}

/* A folio queue: pieces end at page boundaries; an empty slot ends the walk. */
template <typename Step>
static __always_inline size_t iterate_folioq(struct iov_iter *iter, size_t len, void *priv,
					     void *priv2, Step step)
{
	const struct folio_queue *folioq = iter->folioq;
	unsigned int slot = iter->folioq_slot;
	size_t progress = 0, skip = iter->iov_offset;

	if (!folioq_step_slot(folioq, slot))
		return 0;

	do {
		struct folio *folio = folioq_folio(folioq, slot);
		size_t fsize, remain = 0;

		if (!folio)
			break;

		fsize = folioq_folio_size(folioq, slot);
		if (skip < fsize) {
			size_t part = min(len, (size_t)(PAGE_SIZE - skip % PAGE_SIZE));
			void *base = kmap_local_folio(folio, skip);
			size_t consumed;

			remain = step(base, progress, part, priv, priv2);
			kunmap_local(base);
			consumed = part - remain;
			len -= consumed;
			progress += consumed;
			skip += consumed;
		}
		if (skip >= fsize) {
			skip = 0;
			slot++;
			if (!folioq_step_slot(folioq, slot))
				break;
		}
		if (remain)
			break;
	} while (len);

	iter->folioq_slot = slot;
	iter->folioq = folioq;
	iter->iov_offset = skip;
	iter->count -= progress;
	return progress;
}

/*
 * Folios in an XArray, indexed by page number.  The caller keeps them there for the duration:
 * the walk takes no references, only the RCU read lock.  Each folio's index says where it
 * lies; the folios must follow each other without a hole, and the walk ends at one rather than
 * copying from the wrong position.
 */
template <typename Step>
static __always_inline size_t iterate_xarray(struct iov_iter *iter, size_t len, void *priv,
					     void *priv2, Step step)
{
	void *entry;
	size_t progress = 0;
	loff_t start = iter->xarray_start + iter->iov_offset;
	pgoff_t index = start / PAGE_SIZE;
	XA_STATE(xas, iter->xarray, index);

	rcu_read_lock();
	xas_for_each(&xas, entry, ~0UL) {
		struct folio *folio = (struct folio *)entry;
		size_t offset, flen;
		loff_t pos = start + progress;

		if (xas_retry(&xas, entry))
			continue;
		if (WARN_ON(xa_is_value(entry)))
			break;
		if (WARN_ON(folio_test_hugetlb(folio)))
			break;
		/* A folio met again at a later index of its range has been copied already. */
		if ((loff_t)(folio->index * PAGE_SIZE + folio_size(folio)) <= pos)
			continue;
		if ((loff_t)(folio->index * PAGE_SIZE) > pos)
			break;

		offset = pos - folio->index * PAGE_SIZE;
		flen = min(folio_size(folio) - offset, len);

		while (flen) {
			void *base = kmap_local_folio(folio, offset);
			size_t part = min(flen, (size_t)(PAGE_SIZE - offset % PAGE_SIZE));
			size_t remain = step(base, progress, part, priv, priv2);
			size_t consumed = part - remain;

			kunmap_local(base);
			progress += consumed;
			len -= consumed;
			if (remain || len == 0)
				goto out;
			flen -= consumed;
			offset += consumed;
		}
	}
out:
	rcu_read_unlock();
	iter->iov_offset += progress;
	iter->count -= progress;
	return progress;
}

/* A sink: nothing to touch, every byte counts as moved. */
static __always_inline size_t iterate_discard(struct iov_iter *iter, size_t len)
{
	iter->count -= len;
	return len;
}

/*
 * iterate_and_advance2(): walk @len bytes (at most what is left) of @iter, user memory through
 * @ustep and kernel memory through @step.  Returns the bytes moved; the iterator has advanced
 * by exactly that.
 */
template <typename UStep, typename Step>
static __always_inline size_t iterate_and_advance2(struct iov_iter *iter, size_t len,
						   void *priv, void *priv2, UStep ustep, Step step)
{
	if (unlikely(iter->count < len))
		len = iter->count;
	if (unlikely(!len))
		return 0;

	if (likely(iter_is_ubuf(iter)))
		return iterate_ubuf(iter, len, priv, priv2, ustep);
	if (likely(iter_is_iovec(iter))) {
		auto user = [&](void *base, size_t progress, size_t part, void *p1, void *p2) {
			return ustep((void __user *)base, progress, part, p1, p2);
		};

		return iterate_vec(iter, iter->__iov, len, priv, priv2, user);
	}
	if (iov_iter_is_bvec(iter))
		return iterate_bvec(iter, len, priv, priv2, step);
	if (iov_iter_is_kvec(iter))
		return iterate_vec(iter, iter->kvec, len, priv, priv2, step);
	if (iov_iter_is_folioq(iter))
		return iterate_folioq(iter, len, priv, priv2, step);
	if (iov_iter_is_xarray(iter))
		return iterate_xarray(iter, len, priv, priv2, step);
	return iterate_discard(iter, len);
}

template <typename UStep, typename Step>
static __always_inline size_t iterate_and_advance(struct iov_iter *iter, size_t len, void *priv,
						  UStep ustep, Step step)
{
	return iterate_and_advance2(iter, len, priv, nullptr, ustep, step);
}

/* ---------------------------------------------------------------------------------------- */
/* Initialisers */

/* The common start of an iterator over an array of @nr_segs segments. */
static void iov_iter_init_segments(struct iov_iter *i, unsigned int direction, u8 type,
				   unsigned long nr_segs, size_t count)
{
	WARN_ON(direction & ~(READ | WRITE));
	*i = (struct iov_iter){};
	i->iter_type = type;
	i->data_source = direction != 0;
	i->count = count;
	i->nr_segs = nr_segs;
}

void iov_iter_init(struct iov_iter *i, unsigned int direction, const struct iovec *iov,
		   unsigned long nr_segs, size_t count)
{
	iov_iter_init_segments(i, direction, ITER_IOVEC, nr_segs, count);
	i->__iov = iov;
}

void iov_iter_kvec(struct iov_iter *i, unsigned int direction, const struct kvec *kvec,
		   unsigned long nr_segs, size_t count)
{
	iov_iter_init_segments(i, direction, ITER_KVEC, nr_segs, count);
	i->kvec = kvec;
}

void iov_iter_bvec(struct iov_iter *i, unsigned int direction, const struct bio_vec *bvec,
		   unsigned long nr_segs, size_t count)
{
	iov_iter_init_segments(i, direction, ITER_BVEC, nr_segs, count);
	i->bvec = bvec;
}

/*
 * iov_iter_folio_queue(): an iterator over the folios of a queue, starting @offset bytes into
 * the folio in @first_slot of @folioq.  The queue may be extended while the iterator is in use.
 */
void iov_iter_folio_queue(struct iov_iter *i, unsigned int direction,
			  const struct folio_queue *folioq, unsigned int first_slot,
			  unsigned int offset, size_t count)
{
	BUG_ON(direction & ~1);
	*i = (struct iov_iter){};
	i->iter_type = ITER_FOLIOQ;
	i->data_source = direction & 1;
	i->folioq = folioq;
	i->folioq_slot = first_slot;
	i->iov_offset = offset;
	i->count = count;
}

/*
 * iov_iter_xarray(): an iterator over the folios of @xarray from byte @start on.  The folios
 * must stay in the array, and the array must not change over the range, while it is used.
 */
void iov_iter_xarray(struct iov_iter *i, unsigned int direction, struct xarray *xarray,
		     loff_t start, size_t count)
{
	BUG_ON(direction & ~1);
	*i = (struct iov_iter){};
	i->iter_type = ITER_XARRAY;
	i->data_source = direction & 1;
	i->xarray = xarray;
	i->xarray_start = start;
	i->count = count;
}

/* iov_iter_discard(): a destination that drops whatever is copied into it. */
void iov_iter_discard(struct iov_iter *i, unsigned int direction, size_t count)
{
	BUG_ON(direction != READ);
	*i = (struct iov_iter){};
	i->iter_type = ITER_DISCARD;
	i->data_source = false;
	i->count = count;
}

/* ---------------------------------------------------------------------------------------- */
/* Advance, revert, restore */

/*
 * Advance over an array of segments (iovec and kvec share a layout; bio_vec has its own):
 * @segs is the iterator's cursor into the array, @seg_len gives a segment's length.
 */
template <typename Seg, typename SegLen>
static void iov_iter_segments_advance(struct iov_iter *i, size_t size, const Seg *&segs,
				      SegLen seg_len)
{
	const Seg *seg, *end;

	if (!i->count)
		return;
	i->count -= size;

	size += i->iov_offset;	/* from the start of the current segment */
	for (seg = segs, end = seg + i->nr_segs; seg < end; seg++) {
		if (likely(size < seg_len(seg)))
			break;
		size -= seg_len(seg);
	}
	i->iov_offset = size;
	i->nr_segs -= seg - segs;
	segs = seg;
}

static void iov_iter_folioq_advance(struct iov_iter *i, size_t size)
{
	const struct folio_queue *folioq = i->folioq;
	unsigned int slot = i->folioq_slot;

	/* Nothing to consume, or nothing beyond a full last segment yet. */
	if (!i->count || !folioq_step_slot(folioq, slot))
		return;
	i->count -= size;

	size += i->iov_offset;	/* from the start of the current folio */
	do {
		size_t fsize = folioq_folio_size(folioq, slot);

		if (likely(size < fsize))
			break;
		size -= fsize;
		slot++;
		/* A full last segment leaves the slot past its end until the queue grows. */
		if (!folioq_step_slot(folioq, slot))
			break;
	} while (size);

	i->iov_offset = size;
	i->folioq_slot = slot;
	i->folioq = folioq;
}

/* iov_iter_advance(): consume @size bytes (at most what is left) without touching them. */
void iov_iter_advance(struct iov_iter *i, size_t size)
{
	if (unlikely(i->count < size))
		size = i->count;
	if (likely(iter_is_ubuf(i)) || unlikely(iov_iter_is_xarray(i))) {
		i->iov_offset += size;
		i->count -= size;
	} else if (likely(iter_is_iovec(i) || iov_iter_is_kvec(i))) {
		iov_iter_segments_advance(i, size, i->__iov,
					  [](const struct iovec *v) { return v->iov_len; });
	} else if (iov_iter_is_bvec(i)) {
		iov_iter_segments_advance(i, size, i->bvec,
					  [](const struct bio_vec *v) { return (size_t)v->bv_len; });
	} else if (iov_iter_is_folioq(i)) {
		iov_iter_folioq_advance(i, size);
	} else if (iov_iter_is_discard(i)) {
		i->count -= size;
	}
}

/*
 * iov_iter_revert(): step back over @unroll bytes consumed before.  Callers only give back what
 * they took, so the walk never runs before the first segment.
 */
void iov_iter_revert(struct iov_iter *i, size_t unroll)
{
	if (!unroll)
		return;
	if (WARN_ON(unroll > MAX_RW_COUNT))
		return;
	i->count += unroll;
	if (unlikely(iov_iter_is_discard(i)))
		return;
	if (unroll <= i->iov_offset) {
		i->iov_offset -= unroll;
		return;
	}
	unroll -= i->iov_offset;
	if (iov_iter_is_xarray(i) || iter_is_ubuf(i)) {
		/*
		 * Nothing lies before the start: memory there was never validated or
		 * pinned for this iterator.
		 */
		BUG();
	} else if (iov_iter_is_bvec(i)) {
		const struct bio_vec *bvec = i->bvec;

		while (1) {
			size_t n = (--bvec)->bv_len;

			i->nr_segs++;
			if (unroll <= n) {
				i->bvec = bvec;
				i->iov_offset = n - unroll;
				return;
			}
			unroll -= n;
		}
	} else if (iov_iter_is_folioq(i)) {
		const struct folio_queue *folioq = i->folioq;
		unsigned int slot = i->folioq_slot;

		i->iov_offset = 0;
		while (1) {
			size_t fsize;

			if (slot == 0) {
				folioq = folioq->prev;
				slot = folioq_nr_slots(folioq);
			}
			slot--;

			fsize = folioq_folio_size(folioq, slot);
			if (unroll <= fsize) {
				i->iov_offset = fsize - unroll;
				break;
			}
			unroll -= fsize;
		}
		i->folioq_slot = slot;
		i->folioq = folioq;
	} else {
		/* iovec and kvec */
		const struct iovec *iov = i->__iov;

		while (1) {
			size_t n = (--iov)->iov_len;

			i->nr_segs++;
			if (unroll <= n) {
				i->__iov = iov;
				i->iov_offset = n - unroll;
				return;
			}
			unroll -= n;
		}
	}
}

/*
 * iov_iter_restore(): go back to a position saved by iov_iter_save_state() on the same
 * iterator.  Only the kinds whose position is (pointer, nr_segs, offset) can be restored.
 */
void iov_iter_restore(struct iov_iter *i, struct iov_iter_state *state)
{
	if (WARN_ON_ONCE(!iov_iter_is_bvec(i) && !iter_is_iovec(i) && !iter_is_ubuf(i) &&
			 !iov_iter_is_kvec(i)))
		return;
	i->iov_offset = state->iov_offset;
	i->count = state->count;
	if (iter_is_ubuf(i))
		return;
	/*
	 * The segment pointer moved forward by one element per segment passed: move it back by
	 * as many.  iovec and kvec share a layout; bio_vec does not.
	 */
	if (iov_iter_is_bvec(i))
		i->bvec -= state->nr_segs - i->nr_segs;
	else
		i->__iov -= state->nr_segs - i->nr_segs;
	i->nr_segs = state->nr_segs;
}

/* ---------------------------------------------------------------------------------------- */
/* Queries */

/* iov_iter_single_seg_count(): the bytes that can be moved before the current segment ends. */
size_t iov_iter_single_seg_count(const struct iov_iter *i)
{
	if (i->nr_segs > 1) {
		if (likely(iter_is_iovec(i) || iov_iter_is_kvec(i)))
			return min(i->count, i->__iov->iov_len - i->iov_offset);
		if (iov_iter_is_bvec(i))
			return min(i->count, (size_t)i->bvec->bv_len - i->iov_offset);
	}
	if (unlikely(iov_iter_is_folioq(i))) {
		const struct folio_queue *folioq = i->folioq;
		unsigned int slot = i->folioq_slot;

		if (!i->count || !folioq_step_slot(folioq, slot))
			return 0;
		return min(folioq_folio_size(folioq, slot), i->count);
	}
	return i->count;
}

static unsigned long iov_iter_alignment_iovec(const struct iov_iter *i)
{
	const struct iovec *iov = i->__iov;
	unsigned long res = 0;
	size_t size = i->count;
	size_t skip = i->iov_offset;
	unsigned long nr_segs = i->nr_segs;

	/* An exhausted iterator may point past its last segment. */
	if (!nr_segs)
		return 0;
	do {
		size_t len = iov->iov_len - skip;

		if (len) {
			res |= (unsigned long)iov->iov_base + skip;
			if (len > size)
				len = size;
			res |= len;
			size -= len;
		}
		iov++;
		skip = 0;
	} while (size && --nr_segs);
	return res;
}

static unsigned long iov_iter_alignment_bvec(const struct iov_iter *i)
{
	const struct bio_vec *bvec = i->bvec;
	unsigned int res = 0;
	size_t size = i->count;
	size_t skip = i->iov_offset;
	unsigned long nr_segs = i->nr_segs;

	if (!nr_segs)
		return 0;
	do {
		size_t len = bvec->bv_len - skip;

		res |= (unsigned int)(bvec->bv_offset + skip);
		if (len > size)
			len = size;
		res |= (unsigned int)len;
		bvec++;
		size -= len;
		skip = 0;
	} while (size && --nr_segs);
	return res;
}

/*
 * iov_iter_alignment(): the OR of the start addresses and lengths of every piece the remaining
 * bytes cover; test it against an alignment mask.
 */
unsigned long iov_iter_alignment(const struct iov_iter *i)
{
	if (likely(iter_is_ubuf(i))) {
		size_t size = i->count;

		if (size)
			return ((unsigned long)i->ubuf + i->iov_offset) | size;
		return 0;
	}

	/* iovec and kvec have identical layouts */
	if (likely(iter_is_iovec(i) || iov_iter_is_kvec(i)))
		return iov_iter_alignment_iovec(i);

	if (iov_iter_is_bvec(i))
		return iov_iter_alignment_bvec(i);

	/* Both of these are made of whole folios. */
	if (iov_iter_is_folioq(i))
		return i->iov_offset | i->count;
	if (iov_iter_is_xarray(i))
		return (i->xarray_start + i->iov_offset) | i->count;

	return 0;
}

/*
 * iov_iter_gap_alignment(): for a user iovec iterator, the OR over every pair of neighbouring
 * non-empty segments of the end of the first and the start of the second; test it against a
 * device's virtual-boundary mask.
 */
unsigned long iov_iter_gap_alignment(const struct iov_iter *i)
{
	unsigned long res = 0;
	unsigned long v = 0;
	size_t size = i->count;
	unsigned long k;

	if (iter_is_ubuf(i))
		return 0;

	if (WARN_ON(!iter_is_iovec(i)))
		return ~0U;

	for (k = 0; k < i->nr_segs; k++) {
		const struct iovec *iov = i->__iov + k;

		if (iov->iov_len) {
			unsigned long base = (unsigned long)iov->iov_base;

			if (v)	/* not the first one: this start | previous end */
				res |= base | v;
			v = base + iov->iov_len;
			if (size <= iov->iov_len)
				break;
			size -= iov->iov_len;
		}
	}
	return res;
}

static inline int npages_capped(size_t offset, size_t len, int maxpages)
{
	size_t npages = DIV_ROUND_UP(offset + len, PAGE_SIZE);

	return npages > (size_t)maxpages ? maxpages : (int)npages;
}

static int iov_npages(const struct iov_iter *i, int maxpages)
{
	size_t skip = i->iov_offset, size = i->count;
	const struct iovec *p;
	size_t npages = 0;

	for (p = i->__iov; size; skip = 0, p++) {
		size_t offs = offset_in_page((unsigned long)p->iov_base + skip);
		size_t len = min(p->iov_len - skip, size);

		if (len) {
			size -= len;
			npages += DIV_ROUND_UP(offs + len, PAGE_SIZE);
			if (unlikely(npages > (size_t)maxpages))
				return maxpages;
		}
	}
	return npages;
}

static int bvec_npages(const struct iov_iter *i, int maxpages)
{
	size_t skip = i->iov_offset, size = i->count;
	const struct bio_vec *p;
	size_t npages = 0;

	for (p = i->bvec; size; skip = 0, p++) {
		size_t offs = (p->bv_offset + skip) % PAGE_SIZE;
		size_t len = min((size_t)p->bv_len - skip, size);

		if (len) {
			size -= len;
			npages += DIV_ROUND_UP(offs + len, PAGE_SIZE);
			if (unlikely(npages > (size_t)maxpages))
				return maxpages;
		}
	}
	return npages;
}

/* iov_iter_npages(): the number of pages the remaining bytes touch, at most @maxpages. */
int iov_iter_npages(const struct iov_iter *i, int maxpages)
{
	if (unlikely(!i->count))
		return 0;
	if (likely(iter_is_ubuf(i)))
		return npages_capped(offset_in_page((unsigned long)i->ubuf + i->iov_offset),
				     i->count, maxpages);
	/* iovec and kvec have identical layouts */
	if (likely(iter_is_iovec(i) || iov_iter_is_kvec(i)))
		return iov_npages(i, maxpages);
	if (iov_iter_is_bvec(i))
		return bvec_npages(i, maxpages);
	if (iov_iter_is_folioq(i))
		return npages_capped(i->iov_offset % PAGE_SIZE, i->count, maxpages);
	if (iov_iter_is_xarray(i))
		return npages_capped((i->xarray_start + i->iov_offset) % PAGE_SIZE, i->count,
				     maxpages);
	return 0;
}

/*
 * dup_iter(): copy @old into @new_.  For the array kinds the remaining segments are duplicated
 * too and @new_ points at the copy, which is returned for the caller to free (NULL when out of
 * memory); every other kind returns NULL.
 */
const void *dup_iter(struct iov_iter *new_, struct iov_iter *old, gfp_t flags)
{
	*new_ = *old;
	if (iov_iter_is_bvec(new_))
		return new_->bvec = (const struct bio_vec *)kmemdup(
			new_->bvec, new_->nr_segs * sizeof(struct bio_vec), flags);
	if (iov_iter_is_kvec(new_) || iter_is_iovec(new_))
		/* iovec and kvec have identical layouts */
		return new_->__iov = (const struct iovec *)kmemdup(
			new_->__iov, new_->nr_segs * sizeof(struct iovec), flags);
	return nullptr;
}

/* ---------------------------------------------------------------------------------------- */
/* Steps */

static __always_inline size_t copy_to_user_iter(void __user *iter_to, size_t progress,
						size_t len, void *from, void *priv2)
{
	if (access_ok(iter_to, len))
		len = raw_copy_to_user(iter_to, (const char *)from + progress, len);
	return len;
}

static __always_inline size_t copy_to_user_iter_nofault(void __user *iter_to, size_t progress,
							size_t len, void *from, void *priv2)
{
	long res = copy_to_user_nofault(iter_to, (const char *)from + progress, len);

	/* All or nothing: a piece that would fault counts as not moved at all. */
	return res < 0 ? len : (size_t)res;
}

static __always_inline size_t copy_from_user_iter(void __user *iter_from, size_t progress,
						  size_t len, void *to, void *priv2)
{
	size_t res = len;

	if (access_ok(iter_from, len))
		res = raw_copy_from_user((char *)to + progress, iter_from, len);
	return res;
}

static __always_inline size_t memcpy_to_iter(void *iter_to, size_t progress, size_t len,
					     void *from, void *priv2)
{
	memcpy(iter_to, (const char *)from + progress, len);
	return 0;
}

static __always_inline size_t memcpy_from_iter(void *iter_from, size_t progress, size_t len,
					       void *to, void *priv2)
{
	memcpy((char *)to + progress, iter_from, len);
	return 0;
}

/* An address beyond the user limit is clamped to it, so that the copy faults there. */
static __always_inline size_t copy_from_user_iter_nocache(void __user *iter_from, size_t progress,
							  size_t len, void *to, void *priv2)
{
	const void __user *src = mask_user_address(iter_from);
	size_t res;

	__uaccess_begin();
	res = copy_to_nontemporal((char *)to + progress, (const void *)src, len);
	__uaccess_end();
	return res;
}

static __always_inline size_t copy_from_user_iter_flushcache(void __user *iter_from,
							     size_t progress, size_t len,
							     void *to, void *priv2)
{
	return copy_user_flushcache((char *)to + progress, mask_user_address(iter_from), len);
}

static __always_inline size_t memcpy_from_iter_flushcache(void *iter_from, size_t progress,
							  size_t len, void *to, void *priv2)
{
	__memcpy_flushcache((char *)to + progress, iter_from, len);
	return 0;
}

static __always_inline size_t copy_to_user_iter_mc(void __user *iter_to, size_t progress,
						   size_t len, void *from, void *priv2)
{
	if (access_ok(iter_to, len))
		len = copy_mc_to_user(iter_to, (const char *)from + progress, len);
	return len;
}

static __always_inline size_t memcpy_to_iter_mc(void *iter_to, size_t progress, size_t len,
						void *from, void *priv2)
{
	return copy_mc_to_kernel(iter_to, (const char *)from + progress, len);
}

static __always_inline size_t zero_to_user_iter(void __user *iter_to, size_t progress,
						size_t len, void *priv, void *priv2)
{
	return clear_user(iter_to, len);
}

static __always_inline size_t zero_to_iter(void *iter_to, size_t progress, size_t len,
					   void *priv, void *priv2)
{
	memset(iter_to, 0, len);
	return 0;
}

/* ---------------------------------------------------------------------------------------- */
/* Copies */

/*
 * _copy_to_iter(): copy @bytes from @addr into the destination @i.  Returns the bytes copied:
 * fewer than asked when @i runs out or user memory faults.
 */
size_t _copy_to_iter(const void *addr, size_t bytes, struct iov_iter *i)
{
	if (WARN_ON_ONCE(i->data_source))
		return 0;
	return iterate_and_advance(i, bytes, (void *)addr, copy_to_user_iter, memcpy_to_iter);
}

/*
 * _copy_mc_to_iter(): as _copy_to_iter(), for a source that may hold memory with uncorrected
 * errors: the copy stops at the first poisoned source line, and the short count lets the
 * caller report an I/O error or a short read.
 */
size_t _copy_mc_to_iter(const void *addr, size_t bytes, struct iov_iter *i)
{
	if (WARN_ON_ONCE(i->data_source))
		return 0;
	return iterate_and_advance(i, bytes, (void *)addr, copy_to_user_iter_mc,
				   memcpy_to_iter_mc);
}

static __always_inline size_t __copy_from_iter(void *addr, size_t bytes, struct iov_iter *i)
{
	return iterate_and_advance(i, bytes, addr, copy_from_user_iter, memcpy_from_iter);
}

/* _copy_from_iter(): copy @bytes out of the source @i to @addr; returns the bytes copied. */
size_t _copy_from_iter(void *addr, size_t bytes, struct iov_iter *i)
{
	if (WARN_ON_ONCE(!i->data_source))
		return 0;
	return __copy_from_iter(addr, bytes, i);
}

/* _copy_from_iter_nocache(): as _copy_from_iter(), bypassing the cache for user memory. */
size_t _copy_from_iter_nocache(void *addr, size_t bytes, struct iov_iter *i)
{
	if (WARN_ON_ONCE(!i->data_source))
		return 0;
	return iterate_and_advance(i, bytes, addr, copy_from_user_iter_nocache, memcpy_from_iter);
}

/*
 * _copy_from_iter_flushcache(): as _copy_from_iter(), writing @addr around the cache and
 * flushing it, so that the data is durable in persistent memory once this returns.
 */
size_t _copy_from_iter_flushcache(void *addr, size_t bytes, struct iov_iter *i)
{
	if (WARN_ON_ONCE(!i->data_source))
		return 0;
	return iterate_and_advance(i, bytes, addr, copy_from_user_iter_flushcache,
				   memcpy_from_iter_flushcache);
}

/* iov_iter_zero(): store @bytes zeros into @i, whichever its direction. */
size_t iov_iter_zero(size_t bytes, struct iov_iter *i)
{
	return iterate_and_advance(i, bytes, nullptr, zero_to_user_iter, zero_to_iter);
}

/*
 * page_copy_sane(): whether @n bytes at @offset lie within @page, or, for a page of a compound
 * page, within the folio from that page on.
 */
static inline bool page_copy_sane(struct page *page, size_t offset, size_t n)
{
	struct page *head;
	size_t v = n + offset;

	/* The common case: a range inside one page (and no overflow). */
	if (n <= v && v <= PAGE_SIZE)
		return true;

	head = compound_head(page);
	v += (size_t)(page - head) << PAGE_SHIFT;

	if (WARN_ON(n > v || v > folio_size(page_folio(head))))
		return false;
	return true;
}

/*
 * The page-by-page loop of the page wrappers: one page mapped at a time, stopping when all is
 * copied or a copy moved nothing.
 */
template <typename Copy>
static __always_inline size_t copy_page_pieces(struct page *page, size_t offset, size_t bytes,
					       Copy copy)
{
	size_t res = 0;

	page += offset / PAGE_SIZE;	/* first page */
	offset %= PAGE_SIZE;
	while (1) {
		void *kaddr = kmap_local_page(page);
		size_t n = min(bytes, (size_t)PAGE_SIZE - offset);

		n = copy((char *)kaddr + offset, n);
		kunmap_local(kaddr);
		res += n;
		bytes -= n;
		if (!bytes || !n)
			break;
		offset += n;
		if (offset == PAGE_SIZE) {
			page++;
			offset = 0;
		}
	}
	return res;
}

/* copy_page_to_iter(): copy @bytes from @offset into @page (or its compound page) into @i. */
size_t copy_page_to_iter(struct page *page, size_t offset, size_t bytes, struct iov_iter *i)
{
	if (!page_copy_sane(page, offset, bytes))
		return 0;
	if (WARN_ON_ONCE(i->data_source))
		return 0;
	return copy_page_pieces(page, offset, bytes, [i](void *kaddr, size_t n) {
		return _copy_to_iter(kaddr, n, i);
	});
}

/*
 * copy_page_to_iter_nofault(): as copy_page_to_iter(), but user memory is written without
 * sleeping or faulting pages in: a piece that would fault is not copied at all.  For callers
 * that hold locks a page fault could need.
 */
size_t copy_page_to_iter_nofault(struct page *page, unsigned int offset, size_t bytes,
				 struct iov_iter *i)
{
	if (!page_copy_sane(page, offset, bytes))
		return 0;
	if (WARN_ON_ONCE(i->data_source))
		return 0;
	return copy_page_pieces(page, offset, bytes, [i](void *kaddr, size_t n) {
		return iterate_and_advance(i, n, kaddr, copy_to_user_iter_nofault,
					   memcpy_to_iter);
	});
}

/* copy_page_from_iter(): copy @bytes out of @i into @page (or its compound page) at @offset. */
size_t copy_page_from_iter(struct page *page, size_t offset, size_t bytes, struct iov_iter *i)
{
	if (!page_copy_sane(page, offset, bytes))
		return 0;
	return copy_page_pieces(page, offset, bytes, [i](void *kaddr, size_t n) {
		return _copy_from_iter(kaddr, n, i);
	});
}

/*
 * copy_folio_from_iter_atomic(): copy @bytes out of @i into @folio at @offset with page faults
 * disabled, so that it never sleeps.  User memory that is not present makes the copy short;
 * the caller faults it in with fault_in_iov_iter_readable() and tries again.
 */
size_t copy_folio_from_iter_atomic(struct folio *folio, size_t offset, size_t bytes,
				   struct iov_iter *i)
{
	size_t n, copied = 0;

	if (!page_copy_sane(&folio->page, offset, bytes))
		return 0;
	if (WARN_ON_ONCE(!i->data_source))
		return 0;

	do {
		char *to = (char *)kmap_local_folio(folio, offset);

		n = bytes - copied;
		pagefault_disable();
		n = __copy_from_iter(to, n, i);
		pagefault_enable();
		kunmap_local(to);
		copied += n;
		offset += n;
	} while (copied != bytes && n > 0);

	return copied;
}

/* ---------------------------------------------------------------------------------------- */
/* Faulting user memory in */

template <typename FaultIn>
static __always_inline size_t fault_in_iov_iter(const struct iov_iter *i, size_t size,
						FaultIn fault_in)
{
	if (iter_is_ubuf(i)) {
		size_t n = min(size, iov_iter_count(i));

		n -= fault_in((const char __user *)i->ubuf + i->iov_offset, n);
		return size - n;
	}
	if (iter_is_iovec(i)) {
		size_t count = min(size, iov_iter_count(i));
		const struct iovec *p;
		size_t skip;

		size -= count;
		for (p = i->__iov, skip = i->iov_offset; count; p++, skip = 0) {
			size_t len = min(count, p->iov_len - skip);
			size_t ret;

			if (unlikely(!len))
				continue;
			ret = fault_in((const char __user *)p->iov_base + skip, len);
			count -= len - ret;
			if (ret)
				break;
		}
		return count + size;
	}
	return 0;
}

/*
 * fault_in_iov_iter_readable(): fault in the first @size bytes (at most what is left) of a user
 * iterator for reading.  Returns the bytes of @size that could not be faulted in; 0 for every
 * other kind.
 */
size_t fault_in_iov_iter_readable(const struct iov_iter *i, size_t size)
{
	return fault_in_iov_iter(i, size, fault_in_readable);
}

/* fault_in_iov_iter_writeable(): the same for writing; the data is left as it is. */
size_t fault_in_iov_iter_writeable(const struct iov_iter *i, size_t size)
{
	return fault_in_iov_iter(i, size, fault_in_safe_writeable);
}

/* ---------------------------------------------------------------------------------------- */
/* Taking the pages behind an iterator */

/*
 * The page of a kernel address: vmalloc and module addresses through their page tables, the
 * direct map and the kernel image by translation.
 */
static struct page *kernel_addr_to_page(const void *addr)
{
	if (is_vmalloc_or_module_addr(addr))
		return vmalloc_to_page(addr);
	return virt_to_page(addr);
}

/*
 * Room for the pages of @size bytes starting @start bytes into the first page, at most
 * @maxpages: the caller's array, or a new one when *@res is NULL.  Returns the number of
 * usable slots; 0 when out of memory.
 */
static unsigned int want_pages_array(struct page ***res, size_t size, size_t start,
				     unsigned int maxpages)
{
	size_t count = DIV_ROUND_UP(size + start, PAGE_SIZE);

	if (count > maxpages)
		count = maxpages;
	WARN_ON(!count);	/* the callers make sure there is something to take */
	if (!*res) {
		*res = (struct page **)kvmalloc_array(count, sizeof(struct page *), GFP_KERNEL);
		if (!*res)
			return 0;
	}
	return count;
}

/*
 * The first byte of a user iterator that lies in a non-empty segment; *@size is cut to what
 * remains of that segment, so that one call never crosses a segment.
 */
static unsigned long first_iovec_segment(const struct iov_iter *i, size_t *size)
{
	size_t skip;
	unsigned long k;

	if (iter_is_ubuf(i))
		return (unsigned long)i->ubuf + i->iov_offset;

	for (k = 0, skip = i->iov_offset; k < i->nr_segs; k++, skip = 0) {
		const struct iovec *iov = iter_iov(i) + k;
		size_t len = iov->iov_len - skip;

		if (unlikely(!len))
			continue;
		if (*size > len)
			*size = len;
		return (unsigned long)iov->iov_base + skip;
	}
	BUG();	/* count promised bytes that no segment holds */
}

/* The user-memory half of get-pages and extraction: referenced or pinned pages. */
static ssize_t iov_iter_user_pages(struct iov_iter *i, struct page ***pages, size_t maxsize,
				   unsigned int maxpages, unsigned int gup_flags, size_t *start,
				   bool pin)
{
	unsigned long addr;
	unsigned int n;
	int res;

	if (iov_iter_rw(i) != WRITE)
		gup_flags |= FOLL_WRITE;
	if (i->nofault)
		gup_flags |= FOLL_NOFAULT;

	addr = first_iovec_segment(i, &maxsize);
	*start = addr % PAGE_SIZE;
	addr &= PAGE_MASK;
	n = want_pages_array(pages, maxsize, *start, maxpages);
	if (!n)
		return -ENOMEM;
	if (pin)
		res = pin_user_pages_fast(addr, n, gup_flags, *pages);
	else
		res = get_user_pages_fast(addr, n, gup_flags, *pages);
	if (unlikely(res <= 0))
		return res;
	maxsize = min(maxsize, (size_t)res * PAGE_SIZE - *start);
	iov_iter_advance(i, maxsize);
	return maxsize;
}

/*
 * The first non-empty element of a bvec iterator from its position: its first page, the
 * offset into that page, and *@size cut to what remains of the element.
 */
static struct page *first_bvec_segment(struct iov_iter *i, size_t *size, size_t *start)
{
	size_t skip = i->iov_offset, len;

	/* Empty elements hold nothing to take. */
	while (i->nr_segs > 1 && skip >= i->bvec->bv_len) {
		i->bvec++;
		i->nr_segs--;
		i->iov_offset = skip = 0;
	}
	len = i->bvec->bv_len - skip;
	if (*size > len)
		*size = len;
	skip += i->bvec->bv_offset;
	*start = skip % PAGE_SIZE;
	return i->bvec->bv_page + skip / PAGE_SIZE;
}

/*
 * The pages of a folio queue from the iterator's position, without references (extraction) or
 * with one on each (get-pages).  The walk stops at the end of the queue as it stands.
 */
static ssize_t iter_folioq_get_pages(struct iov_iter *iter, struct page ***ppages,
				     size_t maxsize, unsigned int maxpages, size_t *start,
				     bool take_refs)
{
	const struct folio_queue *folioq = iter->folioq;
	unsigned int slot = iter->folioq_slot;
	size_t extracted = 0, count = iter->count, iov_offset = iter->iov_offset;
	struct page **pages;

	if (slot >= folioq_nr_slots(folioq)) {
		if (!folioq->next)
			return 0;
		folioq = folioq->next;
		slot = 0;
		if (WARN_ON(iov_offset != 0))
			return -EIO;
	}

	maxpages = want_pages_array(ppages, maxsize, iov_offset % PAGE_SIZE, maxpages);
	if (!maxpages)
		return -ENOMEM;
	*start = iov_offset % PAGE_SIZE;
	pages = *ppages;

	for (;;) {
		struct folio *folio = folioq_folio(folioq, slot);
		size_t offset = iov_offset, fsize;

		if (!folio)
			break;
		fsize = folioq_folio_size(folioq, slot);
		if (offset < fsize) {
			size_t part = min(PAGE_SIZE - offset % PAGE_SIZE,
					  min(maxsize - extracted, fsize - offset));

			count -= part;
			iov_offset += part;
			extracted += part;
			*pages = folio_page(folio, offset / PAGE_SIZE);
			if (take_refs)
				get_page(*pages);
			pages++;
			maxpages--;
		}
		if (maxpages == 0 || extracted >= maxsize)
			break;
		if (iov_offset >= fsize) {
			iov_offset = 0;
			slot++;
			if (!folioq_step_slot(folioq, slot))
				break;
		}
	}

	iter->count = count;
	iter->iov_offset = iov_offset;
	iter->folioq = folioq;
	iter->folioq_slot = slot;
	return extracted;
}

/*
 * Up to @nr_pages pages of the folios in @xa from @index on, stopping at the first hole.  A
 * folio that moved while being looked at is found again.  Returns the pages stored.
 */
static unsigned int iter_xarray_populate_pages(struct page **pages, struct xarray *xa,
					       pgoff_t index, unsigned int nr_pages,
					       bool take_refs)
{
	XA_STATE(xas, xa, index);
	unsigned int ret = 0;
	void *entry;

	rcu_read_lock();
	entry = xas_load(&xas);
	while (entry && ret < nr_pages) {
		struct folio *folio = (struct folio *)entry;

		if (xa_is_retry(entry) || entry != xas_reload(&xas)) {
			/* Moved, split or being replaced: look the index up again. */
			xas_reset(&xas);
			entry = xas_load(&xas);
			continue;
		}
		if (xa_is_zero(entry))
			break;
		if (WARN_ON(xa_is_value(entry)) || WARN_ON(folio_test_hugetlb(folio)))
			break;
		pages[ret] = folio_page(folio, xas.xa_index & (folio_nr_pages(folio) - 1));
		if (take_refs)
			get_page(pages[ret]);
		ret++;
		entry = xas_next(&xas);
	}
	rcu_read_unlock();
	return ret;
}

static ssize_t iter_xarray_get_pages(struct iov_iter *i, struct page ***pages, size_t maxsize,
				     unsigned int maxpages, size_t *start, bool take_refs)
{
	loff_t pos = i->xarray_start + i->iov_offset;
	unsigned int count, nr;

	*start = pos % PAGE_SIZE;
	count = want_pages_array(pages, maxsize, *start, maxpages);
	if (!count)
		return -ENOMEM;

	nr = iter_xarray_populate_pages(*pages, i->xarray, pos / PAGE_SIZE, count, take_refs);
	if (nr == 0)
		return 0;

	maxsize = min((size_t)nr * PAGE_SIZE - *start, maxsize);
	i->iov_offset += maxsize;
	i->count -= maxsize;
	return maxsize;
}

static ssize_t __iov_iter_get_pages_alloc(struct iov_iter *i, struct page ***pages,
					  size_t maxsize, unsigned int maxpages, size_t *start)
{
	if (maxsize > i->count)
		maxsize = i->count;
	if (!maxsize)
		return 0;
	if (maxsize > MAX_RW_COUNT)
		maxsize = MAX_RW_COUNT;

	if (likely(user_backed_iter(i)))
		return iov_iter_user_pages(i, pages, maxsize, maxpages, 0, start, false);
	if (iov_iter_is_bvec(i)) {
		struct page **p, *page;
		unsigned int n, k;

		page = first_bvec_segment(i, &maxsize, start);
		n = want_pages_array(pages, maxsize, *start, maxpages);
		if (!n)
			return -ENOMEM;
		p = *pages;
		for (k = 0; k < n; k++) {
			struct folio *folio = page_folio(page + k);

			p[k] = page + k;
			/* Slab memory is not reference-counted by page. */
			if (!folio_test_slab(folio))
				get_page(p[k]);
		}
		maxsize = min(maxsize, (size_t)n * PAGE_SIZE - *start);
		i->count -= maxsize;
		i->iov_offset += maxsize;
		if (i->iov_offset == i->bvec->bv_len) {
			i->iov_offset = 0;
			i->bvec++;
			i->nr_segs--;
		}
		return maxsize;
	}
	if (iov_iter_is_folioq(i))
		return iter_folioq_get_pages(i, pages, maxsize, maxpages, start, true);
	if (iov_iter_is_xarray(i))
		return iter_xarray_get_pages(i, pages, maxsize, maxpages, start, true);
	return -EFAULT;
}

/*
 * iov_iter_get_pages2(): take a reference on the pages behind up to @maxsize bytes of @i, at
 * most @maxpages of them, into the caller's @pages.  Returns the bytes they cover, the first
 * starting *@start bytes into pages[0]; the iterator advances by as much.
 */
ssize_t iov_iter_get_pages2(struct iov_iter *i, struct page **pages, size_t maxsize,
			    unsigned int maxpages, size_t *start)
{
	if (!maxpages)
		return 0;
	BUG_ON(!pages);

	return __iov_iter_get_pages_alloc(i, &pages, maxsize, maxpages, start);
}

/*
 * iov_iter_get_pages_alloc2(): as iov_iter_get_pages2() into an array allocated here, which
 * the caller frees with kvfree(); when nothing is taken the array is freed and *@pages is NULL.
 */
ssize_t iov_iter_get_pages_alloc2(struct iov_iter *i, struct page ***pages, size_t maxsize,
				  size_t *start)
{
	ssize_t len;

	*pages = nullptr;

	len = __iov_iter_get_pages_alloc(i, pages, maxsize, ~0U, start);
	if (len <= 0) {
		kvfree(*pages);
		*pages = nullptr;
	}
	return len;
}

/* Extraction from a kvec iterator: the pages of kernel memory, no references. */
static ssize_t iov_iter_extract_kvec_pages(struct iov_iter *i, struct page ***pages,
					   size_t maxsize, unsigned int maxpages,
					   size_t *offset0)
{
	const char *kaddr;
	struct page **p;
	size_t skip = i->iov_offset, offset, size, len;
	unsigned int k;

	for (;;) {
		if (i->nr_segs == 0)
			return 0;
		size = i->kvec->iov_len;
		if (skip < size)
			break;
		i->iov_offset = 0;
		i->nr_segs--;
		i->kvec++;
		skip = 0;
	}
	/* One call stays inside one segment. */
	size = min(maxsize, size - skip);

	kaddr = (const char *)i->kvec->iov_base + skip;
	offset = (unsigned long)kaddr % PAGE_SIZE;
	*offset0 = offset;

	maxpages = want_pages_array(pages, size, offset, maxpages);
	if (!maxpages)
		return -ENOMEM;
	p = *pages;

	kaddr -= offset;
	len = offset + size;
	for (k = 0; k < maxpages; k++) {
		size_t seg = min(len, (size_t)PAGE_SIZE);

		p[k] = kernel_addr_to_page(kaddr);
		len -= seg;
		kaddr += PAGE_SIZE;
	}

	size = min(size, (size_t)maxpages * PAGE_SIZE - offset);
	iov_iter_advance(i, size);
	return size;
}

/*
 * Extraction from a bvec iterator: a run of whole pages that follow each other in the byte
 * stream without a gap (only the first may start inside its page, only the last end inside
 * its page), no references.
 */
static ssize_t iov_iter_extract_bvec_pages(struct iov_iter *i, struct page ***pages,
					   size_t maxsize, unsigned int maxpages,
					   size_t *offset0)
{
	const struct bio_vec *bv;
	size_t skip = i->iov_offset, size = 0, left = maxsize;
	unsigned long idx = 0;
	unsigned int k = 0;

	if (i->nr_segs == 0)
		return 0;
	if (i->iov_offset == i->bvec->bv_len) {
		i->iov_offset = 0;
		i->nr_segs--;
		i->bvec++;
		skip = 0;
	}

	maxpages = want_pages_array(pages, maxsize, skip, maxpages);
	if (!maxpages)
		return -ENOMEM;

	while (left && idx < i->nr_segs && k < maxpages) {
		size_t off, poff, len;

		bv = &i->bvec[idx];
		if (skip >= bv->bv_len) {	/* an empty element */
			idx++;
			skip = 0;
			continue;
		}
		off = bv->bv_offset + skip;
		poff = off % PAGE_SIZE;
		len = min(left, min((size_t)bv->bv_len - skip, PAGE_SIZE - poff));

		/* A later piece that does not start a page leaves a gap: stop before it. */
		if (k && poff)
			break;
		if (!k)
			*offset0 = poff;
		(*pages)[k++] = bv->bv_page + off / PAGE_SIZE;
		size += len;
		left -= len;
		if (poff + len != PAGE_SIZE)
			break;
		skip += len;
		if (skip == bv->bv_len) {
			idx++;
			skip = 0;
		}
	}

	iov_iter_advance(i, size);
	return size;
}

/*
 * iov_iter_extract_pages(): the pages behind up to @maxsize bytes of @i, at most @maxpages,
 * into *@pages (allocated here for the caller to kvfree() when NULL).  User memory is pinned
 * (see iov_iter_extract_will_pin()); kernel memory gets no reference, its owner keeps it
 * alive.  Returns the bytes covered, the first *@offset0 bytes into the first page; the
 * iterator advances by as much.
 */
/* User memory is pinned, with the flags the extraction asks for. */
static ssize_t iov_iter_extract_user_pages(struct iov_iter *i, struct page ***pages,
					   size_t maxsize, unsigned int maxpages,
					   iov_iter_extraction_t extraction_flags, size_t *offset0)
{
	unsigned int gup_flags = 0;

	if (extraction_flags & ITER_ALLOW_P2PDMA)
		gup_flags |= FOLL_PCI_P2PDMA;
	return iov_iter_user_pages(i, pages, maxsize, maxpages, gup_flags, offset0, true);
}

/* Folio queues and XArrays: the get-pages walks, without taking references. */
static ssize_t iov_iter_extract_folioq_pages(struct iov_iter *i, struct page ***pages,
					     size_t maxsize, unsigned int maxpages, size_t *offset0)
{
	return iter_folioq_get_pages(i, pages, maxsize, maxpages, offset0, false);
}

static ssize_t iov_iter_extract_xarray_pages(struct iov_iter *i, struct page ***pages,
					     size_t maxsize, unsigned int maxpages, size_t *offset0)
{
	return iter_xarray_get_pages(i, pages, maxsize, maxpages, offset0, false);
}

ssize_t iov_iter_extract_pages(struct iov_iter *i, struct page ***pages, size_t maxsize,
			       unsigned int maxpages, iov_iter_extraction_t extraction_flags,
			       size_t *offset0)
{
	maxsize = min(min(maxsize, i->count), MAX_RW_COUNT);
	if (!maxsize || !maxpages)
		return 0;

	if (likely(user_backed_iter(i)))
		return iov_iter_extract_user_pages(i, pages, maxsize, maxpages, extraction_flags,
						   offset0);
	if (iov_iter_is_kvec(i))
		return iov_iter_extract_kvec_pages(i, pages, maxsize, maxpages, offset0);
	if (iov_iter_is_bvec(i))
		return iov_iter_extract_bvec_pages(i, pages, maxsize, maxpages, offset0);
	if (iov_iter_is_folioq(i))
		return iov_iter_extract_folioq_pages(i, pages, maxsize, maxpages, offset0);
	if (iov_iter_is_xarray(i))
		return iov_iter_extract_xarray_pages(i, pages, maxsize, maxpages, offset0);
	return -EFAULT;
}

/* ---------------------------------------------------------------------------------------- */
/* Importing user buffers and I/O vectors */

/*
 * Read @nr_segs elements of a user I/O vector laid out as UIov, whose lengths read as the
 * signed SLen and whose bases as UBase, made native pointers by to_ptr.  0, -EFAULT, or
 * -EINVAL for a negative length.
 */
template <typename UIov, typename SLen, typename UBase, typename ToPtr>
static int __copy_iovec_from_user(struct iovec *iov, const UIov __user *uiov,
				  unsigned long nr_segs, ToPtr to_ptr)
{
	size_t bytes;
	unsigned long k;

	if (__builtin_mul_overflow(nr_segs, sizeof(*uiov), &bytes) || !access_ok(uiov, bytes))
		return -EFAULT;

	for (k = 0; k < nr_segs; k++) {
		UBase buf;
		SLen len;

		if (raw_copy_from_user(&len, &uiov[k].iov_len, sizeof(len)))
			return -EFAULT;
		if (len < 0)
			return -EINVAL;
		if (raw_copy_from_user(&buf, &uiov[k].iov_base, sizeof(buf)))
			return -EFAULT;
		iov[k].iov_base = to_ptr(buf);
		iov[k].iov_len = len;
	}
	return 0;
}

/*
 * copy_compat_iovec_from_user(): read @nr_segs elements of a 32-bit program's I/O vector at
 * @uvec into the native @iov.  0, -EFAULT, or -EINVAL for a negative length.
 */
int copy_compat_iovec_from_user(struct iovec *iov, const struct iovec __user *uvec,
				unsigned long nr_segs)
{
	return __copy_iovec_from_user<struct compat_iovec, compat_ssize_t, compat_uptr_t>(
		iov, (const struct compat_iovec __user *)uvec, nr_segs,
		[](compat_uptr_t buf) { return compat_ptr(buf); });
}

/*
 * copy_iovec_from_user(): read @nr_segs elements of the I/O vector at @uiov into @iov.  0,
 * -EFAULT, or -EINVAL for a length that is negative as a signed size.
 */
int copy_iovec_from_user(struct iovec *iov, const struct iovec __user *uiov,
			 unsigned long nr_segs)
{
	return __copy_iovec_from_user<struct iovec, ssize_t, void __user *>(
		iov, uiov, nr_segs, [](void __user *buf) { return buf; });
}

/*
 * iovec_from_user(): the kernel copy of a user I/O vector of @nr_segs elements: @fast_iov when
 * it fits the caller's @fast_segs entries, else a new array.  An error pointer on failure,
 * with nothing left allocated.
 */
struct iovec *iovec_from_user(const struct iovec __user *uvec, unsigned long nr_segs,
			      unsigned long fast_segs, struct iovec *fast_iov, bool compat)
{
	struct iovec *iov = fast_iov;
	int ret;

	/* No user access at all for an empty vector. */
	if (nr_segs == 0)
		return iov;
	if (nr_segs > UIO_MAXIOV)
		return (struct iovec *)ERR_PTR(-EINVAL);
	if (nr_segs > fast_segs) {
		iov = (struct iovec *)kmalloc_array(nr_segs, sizeof(struct iovec), GFP_KERNEL);
		if (!iov)
			return (struct iovec *)ERR_PTR(-ENOMEM);
	}

	if (unlikely(compat))
		ret = copy_compat_iovec_from_user(iov, uvec, nr_segs);
	else
		ret = copy_iovec_from_user(iov, uvec, nr_segs);
	if (ret) {
		if (iov != fast_iov)
			kfree(iov);
		return (struct iovec *)ERR_PTR(ret);
	}
	return iov;
}

/* One buffer: the cheaper ITER_UBUF iterator, whatever the vector looked like. */
static ssize_t __import_iovec_ubuf(int type, const struct iovec __user *uvec,
				   unsigned int fast_segs, struct iovec **iovp,
				   struct iov_iter *i, bool compat)
{
	struct iovec local, *iov = fast_segs && *iovp ? *iovp : &local;
	ssize_t ret;

	*iovp = nullptr;
	/* A caller without an array of its own still gets its one buffer imported. */
	if (compat)
		ret = copy_compat_iovec_from_user(iov, uvec, 1);
	else
		ret = copy_iovec_from_user(iov, uvec, 1);
	if (unlikely(ret))
		return ret;

	ret = import_ubuf(type, iov->iov_base, iov->iov_len, i);
	if (unlikely(ret))
		return ret;
	return i->count;
}

/*
 * __import_iovec(): turn the user I/O vector @uvec of @nr_segs elements into the iterator @i.
 * *@iovp is the caller's array of @fast_segs entries on entry; on return it is the array the
 * caller must kfree() (NULL when the caller's own was used, and on error).  Every buffer is
 * checked against the user address limit here, and the total is cut to MAX_RW_COUNT.  Returns
 * the total byte count, or a negative error.
 */
ssize_t __import_iovec(int type, const struct iovec __user *uvec, unsigned int nr_segs,
		       unsigned int fast_segs, struct iovec **iovp, struct iov_iter *i,
		       bool compat)
{
	ssize_t total_len = 0;
	unsigned long seg;
	struct iovec *iov;

	if (nr_segs == 1)
		return __import_iovec_ubuf(type, uvec, fast_segs, iovp, i, compat);

	iov = iovec_from_user(uvec, nr_segs, fast_segs, *iovp, compat);
	if (IS_ERR(iov)) {
		*iovp = nullptr;
		return PTR_ERR(iov);
	}

	/*
	 * Checking the ranges here once lets the copies trust them.  The total of one read or
	 * write is capped: what lies beyond is cut off, in the kernel copy only.
	 */
	for (seg = 0; seg < nr_segs; seg++) {
		ssize_t len = (ssize_t)iov[seg].iov_len;

		if (!access_ok(iov[seg].iov_base, len)) {
			if (iov != *iovp)
				kfree(iov);
			*iovp = nullptr;
			return -EFAULT;
		}

		if (len > (ssize_t)MAX_RW_COUNT - total_len) {
			len = MAX_RW_COUNT - total_len;
			iov[seg].iov_len = len;
		}
		total_len += len;
	}

	iov_iter_init(i, type, iov, nr_segs, total_len);
	if (iov == *iovp)
		*iovp = nullptr;
	else
		*iovp = iov;
	return total_len;
}

/*
 * import_iovec(): as __import_iovec(), reading the vector in the layout of the calling
 * program (32-bit elements while it runs a 32-bit system call).
 */
ssize_t import_iovec(int type, const struct iovec __user *uvec, unsigned int nr_segs,
		     unsigned int fast_segs, struct iovec **iovp, struct iov_iter *i)
{
	return __import_iovec(type, uvec, nr_segs, fast_segs, iovp, i, in_compat_syscall());
}

/*
 * import_ubuf(): the iterator over the one user buffer [@buf, @buf + @len), @len cut to
 * MAX_RW_COUNT.  -EFAULT, with @i untouched, when the buffer is not in user space.
 */
int import_ubuf(int rw, void __user *buf, size_t len, struct iov_iter *i)
{
	if (len > MAX_RW_COUNT)
		len = MAX_RW_COUNT;
	if (unlikely(!access_ok(buf, len)))
		return -EFAULT;

	iov_iter_ubuf(i, rw, buf, len);
	return 0;
}
