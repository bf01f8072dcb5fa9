/*
 * Scatterlists: arrays of entries, each describing one physically contiguous piece of memory
 * (a page, an offset into it and a length that may run on into the following pages) and the
 * bus address a DMA mapping gives it.  Arrays are joined into one list by chain entries; the
 * last entry of a list carries the end mark.  An sg_table owns such a chained list.
 *
 * The two low bits of page_link are the marks: a chain entry holds the address of the next
 * array with bit 0 set, the last entry of the list has bit 1 set.  Page descriptors are at
 * least 4-byte aligned, so both bits are free.
 */
#pragma once

#include <norvu/compiler.h>
#include <norvu/types.h>
#include <norvu/bug.h>
#include <norvu/gfp.h>
#include <norvu/mm.h>
#include <norvu/uio.h>

typedef u64 dma_addr_t;

/* Byte offsets into a list; the same type as the C library's, so that host tests see one. */
typedef long off_t;

struct scatterlist {
	unsigned long page_link;
	unsigned int offset;
	unsigned int length;
	dma_addr_t dma_address;
	unsigned int dma_length;
	unsigned int dma_flags;
};

static_assert(sizeof(struct scatterlist) == 32);
static_assert(__builtin_offsetof(struct scatterlist, offset) == 8);
static_assert(__builtin_offsetof(struct scatterlist, length) == 12);
static_assert(__builtin_offsetof(struct scatterlist, dma_address) == 16);
static_assert(__builtin_offsetof(struct scatterlist, dma_length) == 24);
static_assert(__builtin_offsetof(struct scatterlist, dma_flags) == 28);

#define sg_dma_address(sg)	((sg)->dma_address)
#define sg_dma_len(sg)		((sg)->dma_length)

/* A chained list of entries: orig_nents data entries allocated, nents in use after mapping. */
struct sg_table {
	struct scatterlist *sgl;
	unsigned int nents;
	unsigned int orig_nents;
};

/* A table built by several appends: the last entry written and every entry allocated. */
struct sg_append_table {
	struct sg_table sgt;
	struct scatterlist *prv;
	unsigned int total_nents;
};

/* The marks in the low bits of page_link. */
#define SG_CHAIN		0x01UL
#define SG_END			0x02UL
#define SG_PAGE_LINK_MASK	(SG_CHAIN | SG_END)

static inline unsigned int __sg_flags(const struct scatterlist *sg)
{
	return sg->page_link & SG_PAGE_LINK_MASK;
}

static inline bool sg_is_chain(const struct scatterlist *sg)
{
	return __sg_flags(sg) & SG_CHAIN;
}

static inline bool sg_is_last(const struct scatterlist *sg)
{
	return __sg_flags(sg) & SG_END;
}

/* The array a chain entry links to. */
static inline struct scatterlist *sg_chain_ptr(const struct scatterlist *sg)
{
	return (struct scatterlist *)(sg->page_link & ~SG_PAGE_LINK_MASK);
}

static inline struct page *sg_page(const struct scatterlist *sg)
{
	return (struct page *)(sg->page_link & ~SG_PAGE_LINK_MASK);
}

/* Store @page in @sg, keeping the entry's marks. */
static inline void sg_assign_page(struct scatterlist *sg, struct page *page)
{
	unsigned long page_link = sg->page_link & SG_PAGE_LINK_MASK;

	/* The marks live in the low bits: a page address must leave them free. */
	BUG_ON((unsigned long)page & SG_PAGE_LINK_MASK);
	sg->page_link = page_link | (unsigned long)page;
}

static inline void sg_set_page(struct scatterlist *sg, struct page *page, unsigned int len,
			       unsigned int offset)
{
	sg_assign_page(sg, page);
	sg->offset = offset;
	sg->length = len;
}

static inline void sg_set_folio(struct scatterlist *sg, struct folio *folio, size_t len,
				size_t offset)
{
	WARN_ON_ONCE(len > ~0U);
	WARN_ON_ONCE(offset > ~0U);
	sg_assign_page(sg, &folio->page);
	sg->offset = offset;
	sg->length = len;
}

/* An entry over @buflen bytes of a direct-mapped kernel buffer. */
static inline void sg_set_buf(struct scatterlist *sg, const void *buf, unsigned int buflen)
{
	sg_set_page(sg, virt_to_page(buf), buflen, offset_in_page(buf));
}

/* Turn @prv into a link to the array @sgl: no data, chain mark, no end mark. */
static inline void __sg_chain(struct scatterlist *chain_sg, struct scatterlist *sgl)
{
	chain_sg->offset = 0;
	chain_sg->length = 0;
	chain_sg->page_link = ((unsigned long)sgl | SG_CHAIN) & ~SG_END;
}

/* Chain the array @sgl after the array @prv of @prv_nents entries; its last entry is the link. */
static inline void sg_chain(struct scatterlist *prv, unsigned int prv_nents,
			    struct scatterlist *sgl)
{
	__sg_chain(&prv[prv_nents - 1], sgl);
}

static inline void sg_mark_end(struct scatterlist *sg)
{
	sg->page_link |= SG_END;
	sg->page_link &= ~SG_CHAIN;
}

static inline void sg_unmark_end(struct scatterlist *sg)
{
	sg->page_link &= ~SG_END;
}

/* Make entry @nents - 1 of the array @sgl the end of the list. */
static inline void sg_init_marker(struct scatterlist *sgl, unsigned int nents)
{
	sg_mark_end(&sgl[nents - 1]);
}

/* The physical address of the entry's data. */
static inline phys_addr_t sg_phys(const struct scatterlist *sg)
{
	return PFN_PHYS(page_to_pfn(sg_page(sg))) + sg->offset;
}

/* The kernel address of the entry's data (direct-mapped pages only). */
static inline void *sg_virt(const struct scatterlist *sg)
{
	return (char *)page_address(sg_page(sg)) + sg->offset;
}

/*
 * The entry after @sg: none after the end mark; otherwise the next array element, or, when
 * that is a chain entry, the first entry of the array it links to.
 */
static inline struct scatterlist *sg_next(struct scatterlist *sg)
{
	if (sg_is_last(sg))
		return nullptr;
	sg++;
	if (unlikely(sg_is_chain(sg)))
		sg = sg_chain_ptr(sg);
	return sg;
}

#define for_each_sg(sglist, sg, nr, __i)					\
	for (__i = 0, sg = (sglist); __i < (nr); __i++, sg = sg_next(sg))

/* Every data entry allocated for the table, and every entry in use after mapping. */
#define for_each_sgtable_sg(sgt, sg, i)						\
	for_each_sg((sgt)->sgl, sg, (sgt)->orig_nents, i)
#define for_each_sgtable_dma_sg(sgt, sg, i)					\
	for_each_sg((sgt)->sgl, sg, (sgt)->nents, i)

/* DMA marks set by the mapping layer. */
#define SG_DMA_BUS_ADDRESS	(1U << 0)	/* a PCI bus address of peer-to-peer memory */
#define SG_DMA_SWIOTLB		(1U << 1)	/* mapped through bounce buffers */

static inline bool sg_dma_is_bus_address(const struct scatterlist *sg)
{
	return sg->dma_flags & SG_DMA_BUS_ADDRESS;
}

static inline void sg_dma_mark_bus_address(struct scatterlist *sg)
{
	sg->dma_flags |= SG_DMA_BUS_ADDRESS;
}

static inline void sg_dma_unmark_bus_address(struct scatterlist *sg)
{
	sg->dma_flags &= ~SG_DMA_BUS_ADDRESS;
}

static inline bool sg_dma_is_swiotlb(const struct scatterlist *sg)
{
	return sg->dma_flags & SG_DMA_SWIOTLB;
}

static inline void sg_dma_mark_swiotlb(struct scatterlist *sg)
{
	sg->dma_flags |= SG_DMA_SWIOTLB;
}

/*
 * The largest chunk allocated at once: one page of entries.  In a chained table every chunk
 * but the last gives its final entry to the link.
 */
#define SG_MAX_SINGLE_ALLOC	(PAGE_SIZE / sizeof(struct scatterlist))
static_assert(SG_MAX_SINGLE_ALLOC == 128);

/* The chunk size of pooled tables, and the largest pool class. */
#define SG_CHUNK_SIZE		128

/* Pooled tables whose first chunk is part of the caller's request. */
#define SG_MAX_SEGMENTS		2048

/* Chunk allocators of __sg_alloc_table() and __sg_free_table(). */
typedef struct scatterlist *(sg_alloc_fn)(unsigned int nents, gfp_t gfp_mask);
typedef void (sg_free_fn)(struct scatterlist *sgl, unsigned int nents);

void sg_init_table(struct scatterlist *sgl, unsigned int nents);
void sg_init_one(struct scatterlist *sg, const void *buf, unsigned int buflen);
int sg_nents(struct scatterlist *sg);
int sg_nents_for_len(struct scatterlist *sg, u64 len);
struct scatterlist *sg_last(struct scatterlist *sgl, unsigned int nents);

struct scatterlist *sg_kmalloc(unsigned int nents, gfp_t gfp_mask);
void sg_kfree(struct scatterlist *sg, unsigned int nents);

int __sg_alloc_table(struct sg_table *table, unsigned int nents, unsigned int max_ents,
		     struct scatterlist *first_chunk, unsigned int nents_first_chunk,
		     gfp_t gfp_mask, sg_alloc_fn *alloc_fn);
int sg_alloc_table(struct sg_table *table, unsigned int nents, gfp_t gfp_mask);
void __sg_free_table(struct sg_table *table, unsigned int max_ents,
		     unsigned int nents_first_chunk, sg_free_fn *free_fn, unsigned int num_ents);
void sg_free_table(struct sg_table *table);
void sg_free_append_table(struct sg_append_table *table);

int sg_alloc_append_table_from_pages(struct sg_append_table *sgt_append, struct page **pages,
				     unsigned int n_pages, unsigned int offset,
				     unsigned long size, unsigned int max_segment,
				     unsigned int left_pages, gfp_t gfp_mask);
int sg_alloc_table_from_pages_segment(struct sg_table *sgt, struct page **pages,
				      unsigned int n_pages, unsigned int offset,
				      unsigned long size, unsigned int max_segment,
				      gfp_t gfp_mask);

/* A table over @n_pages pages, contiguous ones merged without limit. */
static inline int sg_alloc_table_from_pages(struct sg_table *sgt, struct page **pages,
					    unsigned int n_pages, unsigned int offset,
					    unsigned long size, gfp_t gfp_mask)
{
	return sg_alloc_table_from_pages_segment(sgt, pages, n_pages, offset, size, ~0U,
						 gfp_mask);
}

/* Pooled tables, for request set-up in atomic context (lib/sg_pool.cpp). */
int sg_alloc_table_chained(struct sg_table *table, int nents, struct scatterlist *first_chunk,
			   unsigned int nents_first_chunk);
void sg_free_table_chained(struct sg_table *table, unsigned int nents_first_chunk);
struct scatterlist *sg_pool_alloc(unsigned int nents, gfp_t gfp_mask);
void sg_pool_free(struct scatterlist *sgl, unsigned int nents);
/* Start-up: the pools "sgpool-8" to "sgpool-128"; 0 or -ENOMEM. */
int sg_pool_init(void);

/* Lists that own their pages: one block of 2^order pages per entry. */
struct scatterlist *sgl_alloc_order(unsigned long long length, unsigned int order,
				    bool chainable, gfp_t gfp, unsigned int *nent_p);
struct scatterlist *sgl_alloc(unsigned long long length, gfp_t gfp, unsigned int *nent_p);
void sgl_free_n_order(struct scatterlist *sgl, int nents, int order);
void sgl_free_order(struct scatterlist *sgl, int order);
void sgl_free(struct scatterlist *sgl);

/* ---------------------------------------------------------------------------------------- */
/* Walking a list a page at a time */

struct sg_page_iter {
	struct scatterlist *sg;		/* the current entry */
	unsigned int sg_pgoffset;	/* page index within it, from the page of page_link */
	/* private */
	unsigned int __nents;		/* entries left, the current one included */
	int __pg_advance;		/* pages to advance on the next step */
};

/* The same walk over the DMA side: pages counted over dma_length. */
struct sg_dma_page_iter {
	struct sg_page_iter base;
};

void __sg_page_iter_start(struct sg_page_iter *piter, struct scatterlist *sglist,
			  unsigned int nents, unsigned long pgoffset);
bool __sg_page_iter_next(struct sg_page_iter *piter);
bool __sg_page_iter_dma_next(struct sg_dma_page_iter *dma_iter);

/* The page the iterator is at. */
static inline struct page *sg_page_iter_page(struct sg_page_iter *piter)
{
	return nth_page(sg_page(piter->sg), piter->sg_pgoffset);
}

/* The bus address of the page the DMA iterator is at. */
static inline dma_addr_t sg_page_iter_dma_address(struct sg_dma_page_iter *dma_iter)
{
	return sg_dma_address(dma_iter->base.sg) +
	       ((dma_addr_t)dma_iter->base.sg_pgoffset << PAGE_SHIFT);
}

#define for_each_sg_page(sglist, piter, nents, pgoffset)			\
	for (__sg_page_iter_start((piter), (sglist), (nents), (pgoffset));	\
	     __sg_page_iter_next(piter);)

#define for_each_sg_dma_page(sglist, dma_iter, dma_nents, pgoffset)		\
	for (__sg_page_iter_start(&(dma_iter)->base, sglist, dma_nents,	\
				  pgoffset);					\
	     __sg_page_iter_dma_next(dma_iter);)

#define for_each_sgtable_page(sgt, piter, pgoffset)				\
	for_each_sg_page((sgt)->sgl, piter, (sgt)->orig_nents, pgoffset)
#define for_each_sgtable_dma_page(sgt, dma_iter, pgoffset)			\
	for_each_sg_dma_page((sgt)->sgl, dma_iter, (sgt)->nents, pgoffset)

/* ---------------------------------------------------------------------------------------- */
/* The mapping iterator: one page-bounded piece mapped at a time */

#define SG_MITER_ATOMIC		(1 << 0)	/* page faults and preemption off while mapped */
#define SG_MITER_TO_SG		(1 << 1)	/* data flows into the list */
#define SG_MITER_FROM_SG	(1 << 2)	/* data flows out of the list */
#define SG_MITER_LOCAL		(1 << 3)	/* local mapping, released in reverse order */

struct sg_mapping_iter {
	/* the following three fields can be accessed directly */
	struct page *page;		/* page of the current piece */
	void *addr;			/* its kernel address, or NULL when nothing is mapped */
	size_t length;			/* bytes in the piece */
	size_t consumed;		/* bytes of the piece taken; lower it to give some back */
	struct sg_page_iter piter;

	/* these are internal states, keep away */
	unsigned int __offset;		/* offset of the next byte within the current page */
	unsigned int __remaining;	/* bytes left in the current page */
	unsigned int __flags;
};

void sg_miter_start(struct sg_mapping_iter *miter, struct scatterlist *sgl, unsigned int nents,
		    unsigned int flags);
bool sg_miter_skip(struct sg_mapping_iter *miter, off_t offset);
bool sg_miter_next(struct sg_mapping_iter *miter);
void sg_miter_stop(struct sg_mapping_iter *miter);

size_t sg_copy_buffer(struct scatterlist *sgl, unsigned int nents, void *buf, size_t buflen,
		      off_t skip, bool to_buffer);
size_t sg_copy_from_buffer(struct scatterlist *sgl, unsigned int nents, const void *buf,
			   size_t buflen);
size_t sg_copy_to_buffer(struct scatterlist *sgl, unsigned int nents, void *buf, size_t buflen);
size_t sg_pcopy_from_buffer(struct scatterlist *sgl, unsigned int nents, const void *buf,
			    size_t buflen, off_t skip);
size_t sg_pcopy_to_buffer(struct scatterlist *sgl, unsigned int nents, void *buf, size_t buflen,
			  off_t skip);
size_t sg_zero_buffer(struct scatterlist *sgl, unsigned int nents, size_t buflen, off_t skip);

/* ---------------------------------------------------------------------------------------- */
/* Filling a table from an I/O iterator */

ssize_t extract_iter_to_sg(struct iov_iter *iter, size_t len, struct sg_table *sgtable,
			   unsigned int sg_max, iov_iter_extraction_t extraction_flags);
