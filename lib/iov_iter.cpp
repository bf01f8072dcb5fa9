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
