/*
 * The I/O iterator: one cursor through which reads, writes, sends, receives and device transfers
 * move data between a kernel buffer and the caller's memory, whatever that memory is: one user
 * buffer, an array of user or kernel segments, an array of page fragments, a queue of folios,
 * folios in an XArray, or nothing at all (a sink that counts and drops).
 *
 * The iterator only borrows the arrays it walks; their owner keeps them alive and unchanged
 * while it is used.  An iterator is used by one thread at a time.  Copies never fail with an
 * error: they return the number of bytes moved and advance the iterator by exactly that.
 */
#pragma once

#include <norvu/compiler.h>
#include <norvu/types.h>
#include <norvu/bug.h>
#include <norvu/gfp.h>
#include <norvu/mm.h>
#include <norvu/mm_types.h>
#include <norvu/uaccess.h>
#include <uapi/uio.h>

struct page;
struct folio;
struct bio_vec;
struct folio_queue;
struct xarray;

/* File positions; the same type as the C library's, so that host tests see one definition. */
typedef long loff_t;

/* A segment of kernel memory: the same layout as struct iovec. */
struct kvec {
	void *iov_base;
	size_t iov_len;
};

static_assert(sizeof(struct kvec) == sizeof(struct iovec));
static_assert(__builtin_offsetof(struct kvec, iov_base) ==
	      __builtin_offsetof(struct iovec, iov_base));
static_assert(__builtin_offsetof(struct kvec, iov_len) ==
	      __builtin_offsetof(struct iovec, iov_len));

enum iter_type : u8 {
	/* iter types */
	ITER_UBUF,
	ITER_IOVEC,
	ITER_BVEC,
	ITER_KVEC,
	ITER_FOLIOQ,
	ITER_XARRAY,
	ITER_DISCARD,
};

/* Directions: the iterator receives data (a read) or supplies it (a write). */
#define ITER_SOURCE	1	/* == WRITE */
#define ITER_DEST	0	/* == READ */
#define READ		0
#define WRITE		1

/*
 * The largest count of one read or write: the largest int rounded down to a page.  Reverting
 * more than this is a caller error.
 */
#define MAX_RW_COUNT	((size_t)(0x7fffffff & ~4095UL))
static_assert(MAX_RW_COUNT == 0x7ffff000);

/* A saved position, for iov_iter_restore(). */
struct iov_iter_state {
	size_t iov_offset;
	size_t count;
	unsigned long nr_segs;
};

struct iov_iter {
	u8 iter_type;
	bool nofault;
	bool data_source;
	size_t iov_offset;
	/*
	 * For ITER_UBUF the pair (ubuf, count) reads as one iovec: the base and the remaining
	 * length.  Every other kind uses the two words separately.
	 */
	union {
		struct iovec __ubuf_iovec;
		struct {
			union {
				/* use iter_iov() to get the current vec */
				const struct iovec *__iov;
				const struct kvec *kvec;
				const struct bio_vec *bvec;
				const struct folio_queue *folioq;
				struct xarray *xarray;
				void __user *ubuf;
			};
			size_t count;
		};
	};
	union {
		unsigned long nr_segs;
		u8 folioq_slot;
		loff_t xarray_start;
	};
};

static_assert(sizeof(struct iov_iter) == 40);
static_assert(__builtin_offsetof(struct iov_iter, iov_offset) == 8);
static_assert(__builtin_offsetof(struct iov_iter, __iov) == 16);
static_assert(__builtin_offsetof(struct iov_iter, count) == 24);
static_assert(__builtin_offsetof(struct iov_iter, __ubuf_iovec.iov_len) ==
	      __builtin_offsetof(struct iov_iter, count));
static_assert(__builtin_offsetof(struct iov_iter, nr_segs) == 32);

static inline const struct iovec *iter_iov(const struct iov_iter *iter)
{
	if (iter->iter_type == ITER_UBUF)
		return &iter->__ubuf_iovec;
	return iter->__iov;
}

#define iter_iov_addr(iter)	((char __user *)iter_iov(iter)->iov_base + (iter)->iov_offset)
#define iter_iov_len(iter)	(iter_iov(iter)->iov_len - (iter)->iov_offset)

static inline enum iter_type iov_iter_type(const struct iov_iter *i)
{
	return (enum iter_type)i->iter_type;
}

static inline void iov_iter_save_state(struct iov_iter *iter, struct iov_iter_state *state)
{
	state->iov_offset = iter->iov_offset;
	state->count = iter->count;
	state->nr_segs = iter->nr_segs;
}

static inline bool iter_is_ubuf(const struct iov_iter *i)
{
	return iov_iter_type(i) == ITER_UBUF;
}

static inline bool iter_is_iovec(const struct iov_iter *i)
{
	return iov_iter_type(i) == ITER_IOVEC;
}

static inline bool iov_iter_is_kvec(const struct iov_iter *i)
{
	return iov_iter_type(i) == ITER_KVEC;
}

static inline bool iov_iter_is_bvec(const struct iov_iter *i)
{
	return iov_iter_type(i) == ITER_BVEC;
}

static inline bool iov_iter_is_discard(const struct iov_iter *i)
{
	return iov_iter_type(i) == ITER_DISCARD;
}

static inline bool iov_iter_is_folioq(const struct iov_iter *i)
{
	return iov_iter_type(i) == ITER_FOLIOQ;
}

static inline bool iov_iter_is_xarray(const struct iov_iter *i)
{
	return iov_iter_type(i) == ITER_XARRAY;
}

static inline unsigned char iov_iter_rw(const struct iov_iter *i)
{
	return i->data_source ? WRITE : READ;
}

/* Whether the memory behind the iterator is user memory. */
static inline bool user_backed_iter(const struct iov_iter *i)
{
	return iter_is_ubuf(i) || iter_is_iovec(i);
}

static inline size_t iov_iter_count(const struct iov_iter *i)
{
	return i->count;
}

/* Cap the iterator at @count bytes (it never grows here); iov_iter_reexpand() undoes it. */
static inline void iov_iter_truncate(struct iov_iter *i, u64 count)
{
	if (i->count > count)
		i->count = count;
}

/* Give back bytes taken by iov_iter_truncate(); the segments must still hold them. */
static inline void iov_iter_reexpand(struct iov_iter *i, size_t count)
{
	i->count = count;
}

/* Initialisers.  @direction is ITER_DEST (0) or ITER_SOURCE (1). */
void iov_iter_init(struct iov_iter *i, unsigned int direction, const struct iovec *iov,
		   unsigned long nr_segs, size_t count);
void iov_iter_kvec(struct iov_iter *i, unsigned int direction, const struct kvec *kvec,
		   unsigned long nr_segs, size_t count);
void iov_iter_bvec(struct iov_iter *i, unsigned int direction, const struct bio_vec *bvec,
		   unsigned long nr_segs, size_t count);
void iov_iter_discard(struct iov_iter *i, unsigned int direction, size_t count);
void iov_iter_folio_queue(struct iov_iter *i, unsigned int direction,
			  const struct folio_queue *folioq, unsigned int first_slot,
			  unsigned int offset, size_t count);
void iov_iter_xarray(struct iov_iter *i, unsigned int direction, struct xarray *xarray,
		     loff_t start, size_t count);

static inline void iov_iter_ubuf(struct iov_iter *i, unsigned int direction, void __user *buf,
				 size_t count)
{
	WARN_ON(direction & ~(READ | WRITE));
	*i = (struct iov_iter){};
	i->iter_type = ITER_UBUF;
	i->data_source = direction != 0;
	i->ubuf = buf;
	i->count = count;
	i->nr_segs = 1;
}

/* Cursor operations. */
void iov_iter_advance(struct iov_iter *i, size_t bytes);
void iov_iter_revert(struct iov_iter *i, size_t bytes);
void iov_iter_restore(struct iov_iter *i, struct iov_iter_state *state);
size_t iov_iter_single_seg_count(const struct iov_iter *i);
unsigned long iov_iter_alignment(const struct iov_iter *i);
unsigned long iov_iter_gap_alignment(const struct iov_iter *i);
int iov_iter_npages(const struct iov_iter *i, int maxpages);
const void *dup_iter(struct iov_iter *new_, struct iov_iter *old, gfp_t flags);

/* Copies: each returns the bytes moved and advances the iterator by them. */
size_t _copy_to_iter(const void *addr, size_t bytes, struct iov_iter *i);
size_t _copy_from_iter(void *addr, size_t bytes, struct iov_iter *i);
size_t _copy_from_iter_nocache(void *addr, size_t bytes, struct iov_iter *i);
size_t _copy_from_iter_flushcache(void *addr, size_t bytes, struct iov_iter *i);
size_t _copy_mc_to_iter(const void *addr, size_t bytes, struct iov_iter *i);
size_t iov_iter_zero(size_t bytes, struct iov_iter *i);

size_t copy_page_to_iter(struct page *page, size_t offset, size_t bytes, struct iov_iter *i);
size_t copy_page_to_iter_nofault(struct page *page, unsigned int offset, size_t bytes,
				 struct iov_iter *i);
size_t copy_page_from_iter(struct page *page, size_t offset, size_t bytes, struct iov_iter *i);
size_t copy_folio_from_iter_atomic(struct folio *folio, size_t offset, size_t bytes,
				   struct iov_iter *i);

/* ---------------------------------------------------------------------------------------- */
/* Taking the pages behind an iterator */

/* Taking user pages: get_user_pages_fast() and pin_user_pages_fast() are in <norvu/mm.h>. */

/* Extraction flags. */
typedef unsigned int iov_iter_extraction_t;
#define ITER_ALLOW_P2PDMA	((iov_iter_extraction_t)0x01)	/* peer-to-peer PCI memory is fine */

ssize_t iov_iter_get_pages2(struct iov_iter *i, struct page **pages, size_t maxsize,
			    unsigned int maxpages, size_t *start);
ssize_t iov_iter_get_pages_alloc2(struct iov_iter *i, struct page ***pages, size_t maxsize,
				  size_t *start);
ssize_t iov_iter_extract_pages(struct iov_iter *i, struct page ***pages, size_t maxsize,
			       unsigned int maxpages, iov_iter_extraction_t extraction_flags,
			       size_t *offset0);

/*
 * Whether the pages iov_iter_extract_pages() gives for @iter are pinned, and must be released
 * with unpin_user_page(): true for user memory.  Kernel memory is described without any
 * reference; its owner keeps it alive.
 */
static inline bool iov_iter_extract_will_pin(const struct iov_iter *iter)
{
	return user_backed_iter(iter);
}

/* ---------------------------------------------------------------------------------------- */
/* Importing user buffers and I/O vectors */

int import_ubuf(int rw, void __user *buf, size_t len, struct iov_iter *i);
ssize_t import_iovec(int type, const struct iovec __user *uvec, unsigned int nr_segs,
		     unsigned int fast_segs, struct iovec **iovp, struct iov_iter *i);
ssize_t __import_iovec(int type, const struct iovec __user *uvec, unsigned int nr_segs,
		       unsigned int fast_segs, struct iovec **iovp, struct iov_iter *i,
		       bool compat);
struct iovec *iovec_from_user(const struct iovec __user *uvector, unsigned long nr_segs,
			      unsigned long fast_segs, struct iovec *fast_iov, bool compat);
int copy_iovec_from_user(struct iovec *iov, const struct iovec __user *uiov,
			 unsigned long nr_segs);
int copy_compat_iovec_from_user(struct iovec *iov, const struct iovec __user *uvec,
				unsigned long nr_segs);

size_t fault_in_iov_iter_readable(const struct iov_iter *i, size_t bytes);
size_t fault_in_iov_iter_writeable(const struct iov_iter *i, size_t bytes);

static __always_inline __must_check size_t copy_to_iter(const void *addr, size_t bytes,
							 struct iov_iter *i)
{
	return _copy_to_iter(addr, bytes, i);
}

static __always_inline __must_check size_t copy_from_iter(void *addr, size_t bytes,
							   struct iov_iter *i)
{
	return _copy_from_iter(addr, bytes, i);
}

/* All or nothing: on a short copy the iterator is put back where it was. */
static __always_inline __must_check bool copy_to_iter_full(const void *addr, size_t bytes,
							    struct iov_iter *i)
{
	size_t copied = copy_to_iter(addr, bytes, i);

	if (likely(copied == bytes))
		return true;
	iov_iter_revert(i, copied);
	return false;
}

static __always_inline __must_check bool copy_from_iter_full(void *addr, size_t bytes,
							      struct iov_iter *i)
{
	size_t copied = copy_from_iter(addr, bytes, i);

	if (likely(copied == bytes))
		return true;
	iov_iter_revert(i, copied);
	return false;
}

static __always_inline __must_check size_t copy_from_iter_nocache(void *addr, size_t bytes,
								  struct iov_iter *i)
{
	return _copy_from_iter_nocache(addr, bytes, i);
}

static __always_inline __must_check size_t copy_mc_to_iter(const void *addr, size_t bytes,
							    struct iov_iter *i)
{
	return _copy_mc_to_iter(addr, bytes, i);
}

static inline size_t copy_folio_to_iter(struct folio *folio, size_t offset, size_t bytes,
					struct iov_iter *i)
{
	return copy_page_to_iter(&folio->page, offset, bytes, i);
}

static inline size_t copy_folio_from_iter(struct folio *folio, size_t offset, size_t bytes,
					  struct iov_iter *i)
{
	return copy_page_from_iter(&folio->page, offset, bytes, i);
}
