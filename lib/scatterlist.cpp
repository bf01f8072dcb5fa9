/*
 * Scatterlists: tables allocated in page-sized chunks joined by chain entries, tables built
 * from page arrays with contiguous pages merged, the page and mapping iterators with the copies
 * built on them, lists that own their pages, and tables filled from an I/O iterator.
 */
#include <norvu/kernel.h>
#include <norvu/bug.h>
#include <norvu/err.h>
#include <norvu/errno.h>
#include <norvu/gfp.h>
#include <norvu/highmem.h>
#include <norvu/mm.h>
#include <norvu/preempt.h>
#include <norvu/printk.h>
#include <norvu/rcupdate.h>
#include <norvu/scatterlist.h>
#include <norvu/slab.h>
#include <norvu/string.h>
#include <norvu/uaccess.h>
#include <norvu/uio.h>
#include <norvu/bvec.h>
#include <norvu/folio_queue.h>
#include <norvu/vmalloc.h>
#include <norvu/xarray.h>

/* ---------------------------------------------------------------------------------------- */
/* Entries and walks */

/* sg_nents(): the data entries of the list from @sg to its end mark; 0 for NULL. */
int sg_nents(struct scatterlist *sg)
{
	int nents;

	for (nents = 0; sg; sg = sg_next(sg))
		nents++;
	return nents;
}

/*
 * sg_nents_for_len(): how many entries from @sg cover @len bytes: 0 for a length of 0,
 * -EINVAL when the list ends first.
 */
int sg_nents_for_len(struct scatterlist *sg, u64 len)
{
	int nents;
	u64 total;

	if (!len)
		return 0;

	for (nents = 0, total = 0; sg; sg = sg_next(sg)) {
		nents++;
		total += sg->length;
		if (total >= len)
			return nents;
	}
	return -EINVAL;
}

/*
 * sg_last(): the @nents-th data entry of the list, which must be its last.  A list that ends
 * before is as much a caller error as one that goes on.
 */
struct scatterlist *sg_last(struct scatterlist *sgl, unsigned int nents)
{
	struct scatterlist *sg = sgl;

	while (sg && nents > 1) {
		sg = sg_next(sg);
		nents--;
	}
	BUG_ON(!sg || !sg_is_last(sg));
	return sg;
}

/* sg_init_table(): @nents clear entries, the last one marked as the end. */
void sg_init_table(struct scatterlist *sgl, unsigned int nents)
{
	memset(sgl, 0, sizeof(*sgl) * nents);
	sg_init_marker(sgl, nents);
}

/* sg_init_one(): a one-entry list over @buflen bytes of a direct-mapped kernel buffer. */
void sg_init_one(struct scatterlist *sg, const void *buf, unsigned int buflen)
{
	sg_init_table(sg, 1);
	sg_set_buf(sg, buf, buflen);
}

/* ---------------------------------------------------------------------------------------- */
/* Tables */

/* A chunk of entries: a whole page for the largest chunk, kmalloc() for the others. */
struct scatterlist *sg_kmalloc(unsigned int nents, gfp_t gfp_mask)
{
	if (nents == SG_MAX_SINGLE_ALLOC)
		return (struct scatterlist *)__get_free_page(gfp_mask);
	return (struct scatterlist *)kmalloc_array(nents, sizeof(struct scatterlist), gfp_mask);
}

void sg_kfree(struct scatterlist *sg, unsigned int nents)
{
	if (nents == SG_MAX_SINGLE_ALLOC)
		free_page((unsigned long)sg);
	else
		kfree(sg);
}

/*
 * __sg_free_table(): free the chunks of @table, which holds @num_ents entries in chunks of
 * @max_ents (the first of @nents_first_chunk when that is not 0: the caller's own chunk, which
 * is not freed).  Every chunk but the last is full and links to the next with its last entry.
 */
void __sg_free_table(struct sg_table *table, unsigned int max_ents,
		     unsigned int nents_first_chunk, sg_free_fn *free_fn, unsigned int num_ents)
{
	struct scatterlist *sgl, *next;
	unsigned int curr_max_ents = nents_first_chunk ? nents_first_chunk : max_ents;

	if (unlikely(!table->sgl))
		return;

	sgl = table->sgl;
	while (num_ents) {
		unsigned int alloc_size = num_ents;
		unsigned int sg_size;

		if (alloc_size > curr_max_ents) {
			next = sg_chain_ptr(&sgl[curr_max_ents - 1]);
			alloc_size = curr_max_ents;
			sg_size = alloc_size - 1;
		} else {
			sg_size = alloc_size;
			next = nullptr;
		}

		num_ents -= sg_size;
		if (nents_first_chunk)
			nents_first_chunk = 0;
		else
			free_fn(sgl, alloc_size);
		sgl = next;
		curr_max_ents = max_ents;
	}

	table->sgl = nullptr;
}

/* sg_free_append_table(): free a table built by appends (every entry allocated). */
void sg_free_append_table(struct sg_append_table *table)
{
	__sg_free_table(&table->sgt, SG_MAX_SINGLE_ALLOC, 0, sg_kfree, table->total_nents);
}

/* sg_free_table(): free a table from sg_alloc_table() or the page-array builders. */
void sg_free_table(struct sg_table *table)
{
	__sg_free_table(table, SG_MAX_SINGLE_ALLOC, 0, sg_kfree, table->orig_nents);
}

/*
 * __sg_alloc_table(): a table of @nents data entries in chunks of @max_ents, the first of
 * them the caller's @first_chunk of @nents_first_chunk entries when given.  On -ENOMEM the
 * chunks allocated so far stay in the table for __sg_free_table() to free: the counts are
 * left so that its walk sees each of them whole.
 */
int __sg_alloc_table(struct sg_table *table, unsigned int nents, unsigned int max_ents,
		     struct scatterlist *first_chunk, unsigned int nents_first_chunk,
		     gfp_t gfp_mask, sg_alloc_fn *alloc_fn)
{
	struct scatterlist *sg, *prv;
	unsigned int left;
	unsigned int curr_max_ents = nents_first_chunk ? nents_first_chunk : max_ents;
	unsigned int prv_max_ents = 0;

	memset(table, 0, sizeof(*table));

	if (nents == 0)
		return -EINVAL;

	left = nents;
	prv = nullptr;
	do {
		unsigned int sg_size, alloc_size = left;

		if (alloc_size > curr_max_ents) {
			alloc_size = curr_max_ents;
			sg_size = alloc_size - 1;	/* the last entry links on */
		} else {
			sg_size = alloc_size;
		}

		left -= sg_size;

		if (first_chunk) {
			sg = first_chunk;
			first_chunk = nullptr;
		} else {
			sg = alloc_fn(alloc_size, gfp_mask);
		}
		if (unlikely(!sg)) {
			/*
			 * The previous chunk's last entry is then an ordinary one: count it, so
			 * that the free walk sees that chunk full and ends there.
			 */
			if (prv)
				table->nents = ++table->orig_nents;
			return -ENOMEM;
		}

		sg_init_table(sg, alloc_size);
		table->nents = table->orig_nents += sg_size;

		if (prv)
			__sg_chain(prv + prv_max_ents - 1, sg);
		else
			table->sgl = sg;

		if (!left)
			sg_mark_end(&sg[sg_size - 1]);

		prv = sg;
		prv_max_ents = curr_max_ents;
		curr_max_ents = max_ents;
	} while (left);

	return 0;
}

/* sg_alloc_table(): a table of @nents entries; on failure nothing is left allocated. */
int sg_alloc_table(struct sg_table *table, unsigned int nents, gfp_t gfp_mask)
{
	int ret;

	ret = __sg_alloc_table(table, nents, SG_MAX_SINGLE_ALLOC, nullptr, 0, gfp_mask,
			       sg_kmalloc);
	if (unlikely(ret))
		sg_free_table(table);
	return ret;
}

/*
 * The entry after @cur for an append that still needs @needed_sges entries.  The last entry
 * of a chunk is kept for the link to the next chunk unless it is the very last one needed.
 */
static struct scatterlist *get_next_sg(struct sg_append_table *table, struct scatterlist *cur,
				       unsigned long needed_sges, gfp_t gfp_mask)
{
	struct scatterlist *new_sg, *next_sg = nullptr;
	unsigned int alloc_size;

	if (cur) {
		next_sg = sg_next(cur);
		/*
		 * A full chunk whose last entry was used for data: the appends promised fewer
		 * pages than they brought, or one came after the table was closed.
		 */
		if (WARN_ON_ONCE(!next_sg))
			return (struct scatterlist *)ERR_PTR(-EINVAL);
		if (!sg_is_last(next_sg) || needed_sges == 1)
			return next_sg;
	}

	alloc_size = min(needed_sges, (unsigned long)SG_MAX_SINGLE_ALLOC);
	new_sg = sg_kmalloc(alloc_size, gfp_mask);
	if (!new_sg)
		return (struct scatterlist *)ERR_PTR(-ENOMEM);
	sg_init_table(new_sg, alloc_size);
	if (cur) {
		table->total_nents += alloc_size - 1;
		__sg_chain(next_sg, new_sg);
	} else {
		table->sgt.sgl = new_sg;
		table->total_nents = alloc_size;
	}
	return new_sg;
}

/*
 * Whether page @a directly follows page @b in physical memory and may share an entry with
 * it.  Device pages, which would also need the same page map, do not exist here.
 */
static bool pages_are_mergeable(struct page *a, struct page *b)
{
	return page_to_pfn(a) == page_to_pfn(b) + 1;
}

/*
 * sg_alloc_append_table_from_pages(): append @n_pages pages, the data starting @offset bytes
 * into the first and @size bytes long, to @sgt_append, merging physically contiguous pages
 * into entries of at most @max_segment bytes.  @left_pages is the number of pages later
 * appends will bring (0 closes the table with the end mark).  0, -EINVAL or -ENOMEM; on
 * failure the chunks already linked stay for sg_free_append_table(), and the entries of this
 * call are not counted.
 */
int sg_alloc_append_table_from_pages(struct sg_append_table *sgt_append, struct page **pages,
				     unsigned int n_pages, unsigned int offset,
				     unsigned long size, unsigned int max_segment,
				     unsigned int left_pages, gfp_t gfp_mask)
{
	unsigned int chunks, cur_page, seg_len, i, prv_len = 0;
	unsigned int added_nents = 0;
	struct scatterlist *s = sgt_append->prv;

	/* Segments are whole pages long, or the merging below would run past max_segment. */
	max_segment = ALIGN_DOWN(max_segment, PAGE_SIZE);
	if (WARN_ON(max_segment < PAGE_SIZE))
		return -EINVAL;

	if (sgt_append->prv) {
		unsigned long next_pfn;
		phys_addr_t prv_end;

		if (WARN_ON(offset))
			return -EINVAL;

		/*
		 * Pages that continue the last entry extend it, by the bytes of the data they
		 * hold: what they take is no longer left for the entries below.  Only an entry
		 * that ends at a page boundary can be continued.
		 */
		prv_len = sgt_append->prv->length;
		prv_end = sg_phys(sgt_append->prv) + prv_len;
		next_pfn = prv_end / PAGE_SIZE;
		while (n_pages && size && prv_end % PAGE_SIZE == 0 &&
		       page_to_pfn(pages[0]) == next_pfn &&
		       sgt_append->prv->length + PAGE_SIZE <= max_segment) {
			unsigned long part = min(size, PAGE_SIZE);

			sgt_append->prv->length += part;
			size -= part;
			next_pfn++;
			pages++;
			n_pages--;
		}
		if (!n_pages)
			goto out;
	} else if (!n_pages) {
		/* Nothing to describe, and no entry to close the table with. */
		return -EINVAL;
	}

	/* The number of runs of contiguous pages, each at most max_segment long. */
	chunks = 1;
	seg_len = 0;
	for (i = 1; i < n_pages; i++) {
		seg_len += PAGE_SIZE;
		if (seg_len >= max_segment || !pages_are_mergeable(pages[i], pages[i - 1])) {
			chunks++;
			seg_len = 0;
		}
	}

	cur_page = 0;
	for (i = 0; i < chunks; i++) {
		unsigned int j;
		unsigned long chunk_size;

		/* The end of the current run. */
		seg_len = 0;
		for (j = cur_page + 1; j < n_pages; j++) {
			seg_len += PAGE_SIZE;
			if (seg_len >= max_segment ||
			    !pages_are_mergeable(pages[j], pages[j - 1]))
				break;
		}

		/* Tell how many entries may still come. */
		s = get_next_sg(sgt_append, s, chunks - i + left_pages, gfp_mask);
		if (IS_ERR(s)) {
			/* The last entry goes back to what it was before this call. */
			if (sgt_append->prv)
				sgt_append->prv->length = prv_len;
			return PTR_ERR(s);
		}
		chunk_size = ((unsigned long)(j - cur_page) << PAGE_SHIFT) - offset;
		sg_set_page(s, pages[cur_page], min(size, chunk_size), offset);
		added_nents++;
		size -= min(size, chunk_size);
		offset = 0;
		cur_page = j;
	}
	sgt_append->sgt.nents += added_nents;
	sgt_append->sgt.orig_nents = sgt_append->sgt.nents;
	sgt_append->prv = s;
out:
	if (!left_pages)
		sg_mark_end(s);
	return 0;
}

/*
 * sg_alloc_table_from_pages_segment(): a complete table over @n_pages pages in one call, with
 * contiguous pages merged into entries of at most @max_segment bytes.  0 or the error, with
 * nothing left allocated.
 */
int sg_alloc_table_from_pages_segment(struct sg_table *sgt, struct page **pages,
				      unsigned int n_pages, unsigned int offset,
				      unsigned long size, unsigned int max_segment,
				      gfp_t gfp_mask)
{
	struct sg_append_table append = {};
	int err;

	err = sg_alloc_append_table_from_pages(&append, pages, n_pages, offset, size,
					       max_segment, 0, gfp_mask);
	if (err) {
		sg_free_append_table(&append);
		return err;
	}
	*sgt = append.sgt;
	WARN_ON(append.total_nents != sgt->orig_nents);
	return 0;
}

/* ---------------------------------------------------------------------------------------- */
/* Lists that own their pages */

/*
 * sgl_alloc_order(): a list covering @length bytes, one block of 2^@order pages per entry,
 * with a spare entry at the end when @chainable (for the caller to link another list).  The
 * number of data entries goes to *@nent_p.  NULL when the size does not fit, or when out of
 * memory, with nothing left allocated.
 */
struct scatterlist *sgl_alloc_order(unsigned long long length, unsigned int order,
				    bool chainable, gfp_t gfp, unsigned int *nent_p)
{
	struct scatterlist *sgl, *sg;
	unsigned long long chunk_len = PAGE_SIZE << order;
	unsigned int nent, nalloc;

	/* The table and every length are 32 bits wide. */
	nent = (unsigned int)(DIV_ROUND_UP(length, chunk_len));
	if (length > (unsigned int)(nent << (PAGE_SHIFT + order)))
		return nullptr;
	/* An empty list has no entry to carry the end mark. */
	if (!nent)
		return nullptr;
	nalloc = nent;
	if (chainable) {
		if (nalloc + 1 < nalloc)
			return nullptr;
		nalloc++;
	}
	sgl = (struct scatterlist *)kmalloc_array(nalloc, sizeof(struct scatterlist),
						  gfp & ~GFP_DMA);
	if (!sgl)
		return nullptr;

	sg_init_table(sgl, nalloc);
	sg = sgl;
	while (length) {
		unsigned int elem_len = (unsigned int)min(length, chunk_len);
		struct page *page = alloc_pages(gfp, order);

		if (!page) {
			sgl_free_order(sgl, order);
			return nullptr;
		}

		sg_set_page(sg, page, elem_len, 0);
		length -= elem_len;
		sg = sg_next(sg);
	}
	if (nent_p)
		*nent_p = nent;
	return sgl;
}

struct scatterlist *sgl_alloc(unsigned long long length, gfp_t gfp, unsigned int *nent_p)
{
	return sgl_alloc_order(length, 0, false, gfp, nent_p);
}

/* sgl_free_n_order(): free the pages of the first @nents entries, then the array. */
void sgl_free_n_order(struct scatterlist *sgl, int nents, int order)
{
	struct scatterlist *sg;
	struct page *page;
	int i;

	for_each_sg(sgl, sg, nents, i) {
		if (!sg)
			break;
		page = sg_page(sg);
		if (page)
			__free_pages(page, order);
	}
	kfree(sgl);
}

void sgl_free_order(struct scatterlist *sgl, int order)
{
	sgl_free_n_order(sgl, 0x7fffffff, order);
}

void sgl_free(struct scatterlist *sgl)
{
	sgl_free_order(sgl, 0);
}

/* ---------------------------------------------------------------------------------------- */
/* The page iterator */

/* Pages an entry's data touches, counted from the page of page_link. */
static unsigned long sg_page_count(const struct scatterlist *sg)
{
	return DIV_ROUND_UP((unsigned long)sg->offset + sg->length, PAGE_SIZE);
}

static unsigned long sg_dma_page_count(const struct scatterlist *sg)
{
	return DIV_ROUND_UP((unsigned long)sg->offset + sg_dma_len(sg), PAGE_SIZE);
}

void __sg_page_iter_start(struct sg_page_iter *piter, struct scatterlist *sglist,
			  unsigned int nents, unsigned long pgoffset)
{
	piter->__pg_advance = 0;
	piter->__nents = nents;
	piter->sg = sglist;
	piter->sg_pgoffset = pgoffset;
}

template <typename PageCount>
static bool sg_page_iter_step(struct sg_page_iter *piter, PageCount page_count)
{
	if (!piter->__nents || !piter->sg)
		return false;

	piter->sg_pgoffset += piter->__pg_advance;
	piter->__pg_advance = 1;

	while (piter->sg_pgoffset >= page_count(piter->sg)) {
		piter->sg_pgoffset -= page_count(piter->sg);
		piter->sg = sg_next(piter->sg);
		if (!--piter->__nents || !piter->sg)
			return false;
	}
	return true;
}

/* __sg_page_iter_next(): step to the next page of the list; false when the walk is over. */
bool __sg_page_iter_next(struct sg_page_iter *piter)
{
	return sg_page_iter_step(piter, sg_page_count);
}

/* __sg_page_iter_dma_next(): the same over the pages of the mapped (DMA) lengths. */
bool __sg_page_iter_dma_next(struct sg_dma_page_iter *dma_iter)
{
	return sg_page_iter_step(&dma_iter->base, sg_dma_page_count);
}

/* ---------------------------------------------------------------------------------------- */
/* The mapping iterator */

/*
 * sg_miter_start(): start a walk over @nents entries of @sgl.  @flags says which way the data
 * flows (SG_MITER_TO_SG or SG_MITER_FROM_SG) and how pieces are mapped.
 */
void sg_miter_start(struct sg_mapping_iter *miter, struct scatterlist *sgl, unsigned int nents,
		    unsigned int flags)
{
	memset(miter, 0, sizeof(struct sg_mapping_iter));

	__sg_page_iter_start(&miter->piter, sgl, nents, 0);
	WARN_ON(!(flags & (SG_MITER_TO_SG | SG_MITER_FROM_SG)));
	miter->__flags = flags;
}

/*
 * Make the iterator sit on a piece with bytes left, stepping to the next page when the
 * current one is used up.  A piece never crosses a page or the end of an entry's data.
 */
static bool sg_miter_get_next_page(struct sg_mapping_iter *miter)
{
	if (!miter->__remaining) {
		struct scatterlist *sg;
		unsigned long end;

		if (!__sg_page_iter_next(&miter->piter))
			return false;

		sg = miter->piter.sg;

		/* The first page of an entry starts at its offset, which may pass whole pages. */
		miter->__offset = miter->piter.sg_pgoffset ? 0 : sg->offset;
		miter->piter.sg_pgoffset += miter->__offset >> PAGE_SHIFT;
		miter->__offset &= PAGE_SIZE - 1;
		end = (unsigned long)sg->offset + sg->length;
		if (!sg->length) {
			/*
			 * An empty entry holds no data in any of the pages its offset spans: leave
			 * it whole, so that no page offset carries over into the next entry.
			 */
			miter->piter.sg_pgoffset = sg_page_count(sg) - 1;
			miter->__offset = 0;
			miter->__remaining = 0;
			return true;
		}
		miter->__remaining = end - ((unsigned long)miter->piter.sg_pgoffset << PAGE_SHIFT) -
				     miter->__offset;
		miter->__remaining = min((unsigned long)miter->__remaining,
					 PAGE_SIZE - miter->__offset);
	}

	return true;
}

/*
 * sg_miter_skip(): release the current piece and pass over @offset bytes without mapping
 * them.  False when the list ends first.
 */
bool sg_miter_skip(struct sg_mapping_iter *miter, off_t offset)
{
	sg_miter_stop(miter);

	while (offset) {
		off_t consumed;

		if (!sg_miter_get_next_page(miter))
			return false;

		consumed = min(offset, (off_t)miter->__remaining);
		miter->__offset += consumed;
		miter->__remaining -= consumed;
		offset -= consumed;
	}

	return true;
}

/*
 * sg_miter_next(): release the previous piece and map the next one: its page, kernel address
 * and length are in @miter.  False at the end of the list.
 */
bool sg_miter_next(struct sg_mapping_iter *miter)
{
	sg_miter_stop(miter);

	/* Bytes a user gave back are handed out again first. */
	if (!sg_miter_get_next_page(miter))
		return false;

	miter->page = sg_page_iter_page(&miter->piter);
	miter->consumed = miter->length = miter->__remaining;

	if (miter->__flags & SG_MITER_ATOMIC) {
		preempt_disable();
		pagefault_disable();
		miter->addr = (char *)kmap_local_page(miter->page) + miter->__offset;
	} else {
		/* A local mapping and a sleeping one are the same direct-map address here. */
		miter->addr = (char *)kmap_local_page(miter->page) + miter->__offset;
	}

	return true;
}

/*
 * sg_miter_stop(): release the current piece, if any, keeping the position: the bytes the
 * user took (consumed) are passed, the rest is handed out again by the next step.
 */
void sg_miter_stop(struct sg_mapping_iter *miter)
{
	/* Taking more than was handed out would run the walk past the piece: take it all. */
	if (WARN_ON(miter->consumed > miter->length))
		miter->consumed = miter->length;

	if (miter->addr) {
		miter->__offset += miter->consumed;
		miter->__remaining -= miter->consumed;

		/* Data written into the list needs no cache flush on this architecture. */

		kunmap_local(miter->addr);
		if (miter->__flags & SG_MITER_ATOMIC) {
			WARN_ON_ONCE(!pagefault_disabled());
			pagefault_enable();
			preempt_enable();
		}

		miter->page = nullptr;
		miter->addr = nullptr;
		miter->length = 0;
		miter->consumed = 0;
	}
}

/*
 * The walk of the copies: @buflen bytes of the list after @skip, handed to @step piece by
 * piece with the bytes done so far.  Returns the bytes done.
 */
template <typename Step>
static size_t sg_buffer_walk(struct scatterlist *sgl, unsigned int nents, size_t buflen,
			     off_t skip, unsigned int flags, Step step)
{
	struct sg_mapping_iter miter;
	size_t offset = 0;

	sg_miter_start(&miter, sgl, nents, SG_MITER_LOCAL | flags);

	if (!sg_miter_skip(&miter, skip))
		return 0;

	while (offset < buflen && sg_miter_next(&miter)) {
		size_t len = min(miter.length, buflen - offset);

		step(miter.addr, offset, len);
		offset += len;
	}

	sg_miter_stop(&miter);
	return offset;
}

/*
 * sg_copy_buffer(): copy between the linear @buf of @buflen bytes and the list, from @skip
 * bytes into the list on; into @buf when @to_buffer.  Returns the bytes copied.
 */
size_t sg_copy_buffer(struct scatterlist *sgl, unsigned int nents, void *buf, size_t buflen,
		      off_t skip, bool to_buffer)
{
	char *b = (char *)buf;

	if (to_buffer)
		return sg_buffer_walk(sgl, nents, buflen, skip, SG_MITER_FROM_SG,
				      [b](void *addr, size_t done, size_t len) {
					      memcpy(b + done, addr, len);
				      });
	return sg_buffer_walk(sgl, nents, buflen, skip, SG_MITER_TO_SG,
			      [b](void *addr, size_t done, size_t len) {
				      memcpy(addr, b + done, len);
			      });
}

size_t sg_copy_from_buffer(struct scatterlist *sgl, unsigned int nents, const void *buf,
			   size_t buflen)
{
	return sg_copy_buffer(sgl, nents, (void *)buf, buflen, 0, false);
}

size_t sg_copy_to_buffer(struct scatterlist *sgl, unsigned int nents, void *buf, size_t buflen)
{
	return sg_copy_buffer(sgl, nents, buf, buflen, 0, true);
}

size_t sg_pcopy_from_buffer(struct scatterlist *sgl, unsigned int nents, const void *buf,
			    size_t buflen, off_t skip)
{
	return sg_copy_buffer(sgl, nents, (void *)buf, buflen, skip, false);
}

size_t sg_pcopy_to_buffer(struct scatterlist *sgl, unsigned int nents, void *buf, size_t buflen,
			  off_t skip)
{
	return sg_copy_buffer(sgl, nents, buf, buflen, skip, true);
}

/* sg_zero_buffer(): zero @buflen bytes of the list after @skip; returns the bytes zeroed. */
size_t sg_zero_buffer(struct scatterlist *sgl, unsigned int nents, size_t buflen, off_t skip)
{
	return sg_buffer_walk(sgl, nents, buflen, skip, SG_MITER_TO_SG,
			      [](void *addr, size_t done, size_t len) { memset(addr, 0, len); });
}

/* ---------------------------------------------------------------------------------------- */
/* Filling a table from an I/O iterator */

/* The page of a kernel address, whether mapped page by page or in the direct map. */
static struct page *kernel_addr_to_page(const void *addr)
{
	if (is_vmalloc_or_module_addr(addr))
		return vmalloc_to_page(addr);
	return virt_to_page(addr);
}

/*
 * User memory: pinned pages, one entry per page.  The page pointers that pinning needs are
 * kept in the tail of the entries still to fill (entries are written from the front while
 * pointers are consumed from the back).  Entries of that tail left unwritten are put back as
 * they were found: clear, with the table's end mark where it was.  A pass that gets nothing
 * undoes the whole call: its entries are unpinned and removed, the iterator goes back.
 */
static ssize_t extract_user_to_sg(struct iov_iter *iter, ssize_t maxsize,
				  struct sg_table *sgtable, unsigned int sg_max,
				  iov_iter_extraction_t extraction_flags)
{
	struct scatterlist *first = sgtable->sgl + sgtable->nents, *sg = first;
	struct scatterlist *const limit = first + sg_max;
	/* The entries that share bytes with the pointer slots. */
	struct scatterlist *const tail = first + sg_max * 3 / 4;
	struct scatterlist *end_mark = nullptr, *s;
	struct page **pages;
	unsigned int npages;
	ssize_t ret = 0, res;
	size_t len, off;

	for (s = tail; s < limit; s++)
		if (sg_is_last(s))
			end_mark = s;

	pages = (struct page **)limit - sg_max;

	do {
		res = iov_iter_extract_pages(iter, &pages, maxsize, sg_max, extraction_flags,
					     &off);
		if (res <= 0)
			goto failed;

		len = res;
		maxsize -= len;
		ret += len;
		npages = DIV_ROUND_UP(off + len, PAGE_SIZE);
		sg_max -= npages;

		for (; npages > 0; npages--) {
			struct page *page = *pages;
			size_t seg = min(PAGE_SIZE - off, len);

			*pages++ = nullptr;
			sg_set_page(sg, page, seg, off);
			sgtable->nents++;
			sg++;
			len -= seg;
			off = 0;
		}
	} while (maxsize > 0 && sg_max > 0 && iov_iter_count(iter));

	res = ret;
	goto out;

failed:
	while (sgtable->nents > sgtable->orig_nents)
		unpin_user_page(sg_page(&sgtable->sgl[--sgtable->nents]));
	sg = sgtable->sgl + sgtable->nents;
	/* The bytes of the passes undone are handed back: none was consumed. */
	iov_iter_revert(iter, ret);
out:
	/* Put the borrowed tail back: clear what is not an entry now, restore the end mark. */
	for (s = max(sg, tail); s < limit; s++)
		memset(s, 0, sizeof(*s));
	if (end_mark)
		end_mark->page_link |= SG_END;
	return res;
}

/* bvec: one entry per element, which may span several pages. */
static ssize_t extract_bvec_to_sg(struct iov_iter *iter, ssize_t maxsize,
				  struct sg_table *sgtable, unsigned int sg_max)
{
	const struct bio_vec *bv = iter->bvec;
	struct scatterlist *sg = sgtable->sgl + sgtable->nents;
	unsigned long start = iter->iov_offset;
	unsigned long i;
	ssize_t ret = 0;

	for (i = 0; i < iter->nr_segs && sg_max; i++) {
		size_t off, len;

		len = bv[i].bv_len;
		if (start >= len) {
			start -= len;
			continue;
		}

		len = min((size_t)maxsize, len - start);
		off = bv[i].bv_offset + start;

		sg_set_page(sg, bv[i].bv_page, len, off);
		sgtable->nents++;
		sg++;
		sg_max--;

		ret += len;
		maxsize -= len;
		if (maxsize <= 0 || sg_max == 0)
			break;
		start = 0;
	}

	if (ret > 0)
		iov_iter_advance(iter, ret);
	return ret;
}

/* kvec: one entry per page piece of each segment. */
static ssize_t extract_kvec_to_sg(struct iov_iter *iter, ssize_t maxsize,
				  struct sg_table *sgtable, unsigned int sg_max)
{
	const struct kvec *kv = iter->kvec;
	struct scatterlist *sg = sgtable->sgl + sgtable->nents;
	unsigned long start = iter->iov_offset;
	unsigned long i;
	ssize_t ret = 0;

	for (i = 0; i < iter->nr_segs && sg_max; i++) {
		unsigned long kaddr;
		size_t off, len;

		len = kv[i].iov_len;
		if (start >= len) {
			start -= len;
			continue;
		}

		kaddr = (unsigned long)kv[i].iov_base + start;
		off = kaddr & ~PAGE_MASK;
		len = min((size_t)maxsize, len - start);
		kaddr &= PAGE_MASK;

		do {
			size_t seg = min(len, PAGE_SIZE - off);

			sg_set_page(sg, kernel_addr_to_page((const void *)kaddr), seg, off);
			sgtable->nents++;
			sg++;
			sg_max--;

			/* Only bytes put into entries count. */
			ret += seg;
			maxsize -= seg;
			len -= seg;
			kaddr += PAGE_SIZE;
			off = 0;
		} while (len > 0 && sg_max > 0);

		if (maxsize <= 0 || sg_max == 0)
			break;
		start = 0;
	}

	if (ret > 0)
		iov_iter_advance(iter, ret);
	return ret;
}

/* Folio queue: one entry per folio, up to the end of the queue as it stands. */
static ssize_t extract_folioq_to_sg(struct iov_iter *iter, ssize_t maxsize,
				    struct sg_table *sgtable, unsigned int sg_max)
{
	const struct folio_queue *folioq = iter->folioq;
	struct scatterlist *sg = sgtable->sgl + sgtable->nents;
	unsigned int slot = iter->folioq_slot;
	ssize_t ret = 0;
	size_t offset = iter->iov_offset;

	BUG_ON(!folioq);

	if (slot >= folioq_nr_slots(folioq)) {
		folioq = folioq->next;
		if (WARN_ON_ONCE(!folioq))
			return 0;
		slot = 0;
	}

	do {
		struct folio *folio = folioq_folio(folioq, slot);
		size_t fsize;

		if (!folio)
			break;
		fsize = folioq_folio_size(folioq, slot);
		if (offset < fsize) {
			size_t part = min((size_t)(maxsize - ret), fsize - offset);

			sg_set_page(sg, folio_page(folio, 0), part, offset);
			sgtable->nents++;
			sg++;
			sg_max--;
			offset += part;
			ret += part;
		}

		if (offset >= fsize) {
			offset = 0;
			slot++;
			if (slot >= folioq_nr_slots(folioq)) {
				if (!folioq->next) {
					WARN_ON_ONCE((size_t)ret < iter->count);
					break;
				}
				folioq = folioq->next;
				slot = 0;
			}
		}
	} while (sg_max > 0 && ret < maxsize);

	iter->folioq = folioq;
	iter->folioq_slot = slot;
	iter->iov_offset = offset;
	iter->count -= ret;
	return ret;
}

/*
 * XArray: one entry per folio from the iterator's position.  The folios must follow each
 * other without a hole: the walk ends at one rather than describe the wrong bytes.
 */
static ssize_t extract_xarray_to_sg(struct iov_iter *iter, ssize_t maxsize,
				    struct sg_table *sgtable, unsigned int sg_max)
{
	struct scatterlist *sg = sgtable->sgl + sgtable->nents;
	loff_t start = iter->xarray_start + iter->iov_offset;
	pgoff_t index = start / PAGE_SIZE;
	ssize_t ret = 0;
	void *entry;
	XA_STATE(xas, iter->xarray, index);

	if (!sg_max)
		return 0;

	rcu_read_lock();
	xas_for_each(&xas, entry, ~0UL) {
		struct folio *folio = (struct folio *)entry;
		loff_t pos = start + ret;
		size_t offset, len;

		if (xas_retry(&xas, entry))
			continue;
		if (WARN_ON(xa_is_value(entry)))
			break;
		if (WARN_ON(folio_test_hugetlb(folio)))
			break;
		/* A folio met again at a later index of its range has been described. */
		if ((loff_t)(folio->index * PAGE_SIZE + folio_size(folio)) <= pos)
			continue;
		if ((loff_t)(folio->index * PAGE_SIZE) > pos)
			break;

		offset = pos - folio->index * PAGE_SIZE;
		len = min((size_t)maxsize, folio_size(folio) - offset);

		sg_set_page(sg, folio_page(folio, 0), len, offset);
		sgtable->nents++;
		sg++;
		sg_max--;

		maxsize -= len;
		ret += len;
		if (maxsize <= 0 || sg_max == 0)
			break;
	}
	rcu_read_unlock();

	if (ret > 0)
		iov_iter_advance(iter, ret);
	return ret;
}

/*
 * extract_iter_to_sg(): append entries describing up to @maxsize bytes of @iter to @sgtable,
 * at most @sg_max of them, from entry nents on (the array must have room for them, with no
 * chain entry among them).  User memory is pinned (the caller unpins it); kernel memory is
 * described without references.  Returns the bytes described, or a negative error; the
 * iterator advances by as much.
 */
ssize_t extract_iter_to_sg(struct iov_iter *iter, size_t maxsize, struct sg_table *sgtable,
			   unsigned int sg_max, iov_iter_extraction_t extraction_flags)
{
	if (maxsize == 0)
		return 0;
	if (maxsize > (size_t)MAX_RW_COUNT)
		maxsize = MAX_RW_COUNT;

	switch (iov_iter_type(iter)) {
	case ITER_UBUF:
	case ITER_IOVEC:
		return extract_user_to_sg(iter, maxsize, sgtable, sg_max, extraction_flags);
	case ITER_BVEC:
		return extract_bvec_to_sg(iter, maxsize, sgtable, sg_max);
	case ITER_KVEC:
		return extract_kvec_to_sg(iter, maxsize, sgtable, sg_max);
	case ITER_FOLIOQ:
		return extract_folioq_to_sg(iter, maxsize, sgtable, sg_max);
	case ITER_XARRAY:
		return extract_xarray_to_sg(iter, maxsize, sgtable, sg_max);
	default:
		pr_err("%s(%u) unsupported\n", __func__, iov_iter_type(iter));
		WARN_ON_ONCE(1);
		return -EIO;
	}
}
