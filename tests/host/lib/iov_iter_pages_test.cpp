/*
 * I/O iterator page extraction and the import of user I/O vectors: pinning against getting
 * per kind, partial pages at both ends, the page and byte clamps, unsupported kinds, and the
 * limits and errors of importing vectors, with user memory in real page frames.
 */
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "host_memory.h"
#include "host_support.h"
#include "uio_test_support.h"

#include <norvu/bvec.h>
#include <norvu/compat.h>
#include <norvu/err.h>
#include <norvu/errno.h>
#include <norvu/folio_queue.h>
#include <norvu/mm.h>
#include <norvu/slab.h>
#include <norvu/uio.h>
#include <norvu/xarray.h>

namespace {

using namespace uio_test;

int refs(struct page *page)
{
	return atomic_read(&page_folio(page)->_refcount);
}

class IterPagesTest : public UserMemoryTest {
protected:
	/* Drop the references (or pins) of @n pages. */
	static void release(struct page **pages, ssize_t n, bool pinned)
	{
		for (ssize_t k = 0; k < n; k++) {
			if (pinned)
				unpin_user_page(pages[k]);
			else
				atomic_dec(&page_folio(pages[k])->_refcount);
		}
	}
};

/* ---------------------------------------------------------------------------------------- */
/* Get-pages */

TEST_F(IterPagesTest, GetPagesOfAUserBufferTakesReferences)
{
	struct page *p = frames(2);
	struct page *pages[8];
	struct iov_iter it;
	size_t start = 0;
	int before = refs(p);

	iov_iter_ubuf(&it, ITER_DEST, frame_addr(p) + 0x10, 8192);
	EXPECT_EQ(iov_iter_get_pages2(&it, pages, 8192, 0, &start), 0);
	EXPECT_EQ(iov_iter_count(&it), 8192u);

	ASSERT_EQ(iov_iter_get_pages2(&it, pages, 100000, 8, &start), 8192);
	EXPECT_EQ(start, 0x10u);
	EXPECT_EQ(pages[0], p);
	EXPECT_EQ(pages[1], p + 1);
	EXPECT_EQ(pages[2], p + 2);
	EXPECT_EQ(refs(p), before + 3);	/* one folio: every page's reference goes to it */
	EXPECT_EQ(host::pin_count(p), 0);
	EXPECT_EQ(iov_iter_count(&it), 0u);
	release(pages, 3, false);

	/* maxpages cuts the bytes at a page boundary. */
	iov_iter_ubuf(&it, ITER_DEST, frame_addr(p) + 0x10, 8192);
	ASSERT_EQ(iov_iter_get_pages2(&it, pages, 8192, 2, &start), 8192 - 0x10);
	EXPECT_EQ(iov_iter_count(&it), 0x10u);
	release(pages, 2, false);
	/* maxsize cuts the bytes inside a page. */
	ASSERT_EQ(iov_iter_get_pages2(&it, pages, 5, 8, &start), 5);
	EXPECT_EQ(start, 0u);
	EXPECT_EQ(pages[0], p + 2);
	release(pages, 1, false);
	EXPECT_EQ(refs(p), before);
}

TEST_F(IterPagesTest, GetPagesNeverCrossesAnIovecSegment)
{
	struct page *p = frames(2);
	struct iovec iov[3] = { { frame_addr(p), 50 }, { frame_addr(p) + 2 * PG, 100 },
				{ frame_addr(p) + 3 * PG, 100 } };
	struct page **pages = nullptr;
	struct iov_iter it;
	size_t start;

	iov_iter_init(&it, ITER_SOURCE, iov, 3, 250);
	iov_iter_advance(&it, 50);
	ASSERT_EQ(iov_iter_get_pages_alloc2(&it, &pages, 1000, &start), 100);
	ASSERT_NE(pages, nullptr);
	EXPECT_EQ(pages[0], p + 2);
	EXPECT_EQ(start, 0u);
	EXPECT_EQ(iov_iter_count(&it), 100u);
	EXPECT_EQ(it.__iov, &iov[2]);
	release(pages, 1, false);
	kvfree(pages);

	/* Nothing left: no array. */
	iov_iter_advance(&it, 100);
	pages = (struct page **)0x1;
	EXPECT_EQ(iov_iter_get_pages_alloc2(&it, &pages, 1000, &start), 0);
	EXPECT_EQ(pages, nullptr);
}

TEST_F(IterPagesTest, GetPagesOfBvecFolioQueueAndXarrayTakeReferences)
{
	struct page *p = frames(1), *q = frames(0);
	struct page *pages[4];
	struct iov_iter it;
	size_t start;
	int bp = refs(p), bq = refs(q);

	{
		struct bio_vec bv[2];

		bvec_set_page(&bv[0], p, 5000, 100);
		bvec_set_page(&bv[1], q, 10, 0);
		iov_iter_bvec(&it, ITER_SOURCE, bv, 2, 5010);
		/* One element per call. */
		ASSERT_EQ(iov_iter_get_pages2(&it, pages, 9000, 4, &start), 5000);
		EXPECT_EQ(start, 100u);
		EXPECT_EQ(pages[0], p);
		EXPECT_EQ(pages[1], p + 1);
		EXPECT_EQ(it.bvec, &bv[1]);
		EXPECT_EQ(it.iov_offset, 0u);
		ASSERT_EQ(iov_iter_get_pages2(&it, pages + 2, 9000, 2, &start), 10);
		EXPECT_EQ(pages[2], q);
		EXPECT_EQ(refs(p), bp + 2);
		EXPECT_EQ(refs(q), bq + 1);
		release(pages, 3, false);

		/* Empty elements hold no page. */
		struct bio_vec holes[3];

		bvec_set_page(&holes[0], p, 0, 0);
		bvec_set_page(&holes[1], p, 0, 100);
		bvec_set_page(&holes[2], q, 10, 20);
		iov_iter_bvec(&it, ITER_SOURCE, holes, 3, 10);
		ASSERT_EQ(iov_iter_get_pages2(&it, pages, 100, 4, &start), 10);
		EXPECT_EQ(pages[0], q);
		EXPECT_EQ(start, 20u);
		release(pages, 1, false);
	}
	{
		struct folio_queue fq;

		folioq_init(&fq);
		folioq_append(&fq, page_folio(p));
		folioq_append(&fq, page_folio(q));
		iov_iter_folio_queue(&it, ITER_SOURCE, &fq, 0, 0, 3 * PG);
		iov_iter_advance(&it, PG + 7);
		ASSERT_EQ(iov_iter_get_pages2(&it, pages, 3 * PG, 4, &start), 2 * PG - 7);
		EXPECT_EQ(start, 7u);
		EXPECT_EQ(pages[0], p + 1);
		EXPECT_EQ(pages[1], q);
		EXPECT_EQ(iov_iter_count(&it), 0u);
		release(pages, 2, false);
	}
	{
		DEFINE_XARRAY(xa);

		ASSERT_EQ(xa_err(xa_store_range(&xa, 4, 5, page_folio(p), GFP_KERNEL)), 0);
		ASSERT_EQ(xa_err(xa_store(&xa, 6, page_folio(q), GFP_KERNEL)), 0);
		iov_iter_xarray(&it, ITER_DEST, &xa, 4 * PG + 10, 3 * PG - 10);
		ASSERT_EQ(iov_iter_get_pages2(&it, pages, 3 * PG, 4, &start), 3 * PG - 10);
		EXPECT_EQ(start, 10u);
		EXPECT_EQ(pages[0], p);
		EXPECT_EQ(pages[1], p + 1);
		EXPECT_EQ(pages[2], q);
		release(pages, 3, false);

		iov_iter_xarray(&it, ITER_DEST, &xa, 9 * PG, PG);
		EXPECT_EQ(iov_iter_get_pages2(&it, pages, PG, 4, &start), 0);
		EXPECT_EQ(iov_iter_count(&it), PG);
		xa_destroy(&xa);
	}
	EXPECT_EQ(refs(p), bp);
	EXPECT_EQ(refs(q), bq);
}

TEST_F(IterPagesTest, UnsupportedKindsFault)
{
	struct page *p = frames(0);
	struct kvec kv = { frame_addr(p), 100 };
	struct page *pages[2], **alloc = nullptr;
	struct iov_iter it;
	size_t start;

	iov_iter_kvec(&it, ITER_SOURCE, &kv, 1, 100);
	EXPECT_EQ(iov_iter_get_pages2(&it, pages, 100, 2, &start), -EFAULT);
	iov_iter_discard(&it, ITER_DEST, 100);
	EXPECT_EQ(iov_iter_get_pages2(&it, pages, 100, 2, &start), -EFAULT);
	EXPECT_EQ(iov_iter_get_pages_alloc2(&it, &alloc, 100, &start), -EFAULT);
	EXPECT_EQ(alloc, nullptr);
	EXPECT_EQ(iov_iter_extract_pages(&it, &alloc, 100, 2, 0, &start), -EFAULT);
	EXPECT_EQ(iov_iter_count(&it), 100u);
}

/* ---------------------------------------------------------------------------------------- */
/* Extraction */

TEST_F(IterPagesTest, ExtractPinsUserMemoryAndHonoursNofault)
{
	struct page *p = frames(2);
	struct page *pages[4], **pp = pages;
	struct iov_iter it;
	size_t off;
	int before = refs(p);

	iov_iter_ubuf(&it, ITER_DEST, frame_addr(p) + 100, 3 * PG);
	EXPECT_TRUE(iov_iter_extract_will_pin(&it));
	ASSERT_EQ(iov_iter_extract_pages(&it, &pp, 3 * PG, 4, 0, &off), 3 * PG);
	EXPECT_EQ(off, 100u);
	EXPECT_EQ(host::pin_count(p), 1);
	EXPECT_EQ(host::pin_count(p + 3), 1);
	unpin_user_pages(pages, 4);
	EXPECT_EQ(refs(p), before);

	/* A page that must be faulted in: refused under nofault, taken otherwise. */
	host::user_page_out(frame_addr(p) + PG, PG);
	iov_iter_ubuf(&it, ITER_DEST, frame_addr(p), 2 * PG);
	it.nofault = true;
	ASSERT_EQ(iov_iter_extract_pages(&it, &pp, 2 * PG, 4, 0, &off), (ssize_t)PG);
	unpin_user_page(pages[0]);
	ASSERT_EQ(iov_iter_extract_pages(&it, &pp, PG, 4, 0, &off), -EFAULT);
	EXPECT_EQ(iov_iter_count(&it), PG);
	it.nofault = false;
	ASSERT_EQ(iov_iter_extract_pages(&it, &pp, PG, 4, 0, &off), (ssize_t)PG);
	EXPECT_EQ(pages[0], p + 1);
	unpin_user_page(pages[0]);

	/* Memory above the user limit. */
	iov_iter_ubuf(&it, ITER_DEST, (void __user *)(TASK_SIZE_MAX + PG), PG);
	EXPECT_EQ(iov_iter_extract_pages(&it, &pp, PG, 4, 0, &off), -EFAULT);
}

TEST_F(IterPagesTest, ExtractKernelMemoryTakesNothing)
{
	struct page *p = frames(2);
	struct page *pages[4], **pp = pages;
	struct iov_iter it;
	size_t off;
	int before = refs(p);

	{
		/* kvec: the first non-empty segment only, from the direct map. */
		struct kvec kv[3] = { { frame_addr(p), 0 }, { frame_addr(p) + 300, 5000 },
				      { frame_addr(p) + 3 * PG, 10 } };

		iov_iter_kvec(&it, ITER_SOURCE, kv, 3, 5010);
		EXPECT_FALSE(iov_iter_extract_will_pin(&it));
		ASSERT_EQ(iov_iter_extract_pages(&it, &pp, 9000, 4, 0, &off), 5000);
		EXPECT_EQ(off, 300u);
		EXPECT_EQ(pages[0], p);
		EXPECT_EQ(pages[1], p + 1);
		ASSERT_EQ(iov_iter_extract_pages(&it, &pp, 9000, 4, 0, &off), 10);
		EXPECT_EQ(pages[0], p + 3);
		EXPECT_EQ(iov_iter_extract_pages(&it, &pp, 9000, 4, 0, &off), 0);
	}
	{
		/* bvec: contiguous runs in the byte stream, one page per slot. */
		struct bio_vec bv[2];

		bvec_set_page(&bv[0], p, 3584, 512);
		bvec_set_page(&bv[1], p + 2, 4096, 0);
		iov_iter_bvec(&it, ITER_SOURCE, bv, 2, 7680);
		ASSERT_EQ(iov_iter_extract_pages(&it, &pp, 7680, 4, 0, &off), 7680);
		EXPECT_EQ(off, 512u);
		EXPECT_EQ(pages[0], p);
		EXPECT_EQ(pages[1], p + 2);

		/* A second element that does not start a page ends the run. */
		bvec_set_page(&bv[1], p + 2, 4000, 8);
		iov_iter_bvec(&it, ITER_SOURCE, bv, 2, 7584);
		ASSERT_EQ(iov_iter_extract_pages(&it, &pp, 7584, 4, 0, &off), 3584);
		EXPECT_EQ(it.bvec, &bv[1]);
		ASSERT_EQ(iov_iter_extract_pages(&it, &pp, 7584, 4, 0, &off), 4000);
		EXPECT_EQ(off, 8u);

		/* maxpages and maxsize. */
		bvec_set_page(&bv[0], p, 4 * PG, 0);
		iov_iter_bvec(&it, ITER_SOURCE, bv, 1, 4 * PG);
		ASSERT_EQ(iov_iter_extract_pages(&it, &pp, 4 * PG, 2, 0, &off), 2 * PG);
		ASSERT_EQ(iov_iter_extract_pages(&it, &pp, 100, 4, 0, &off), 100);
		EXPECT_EQ(pages[0], p + 2);
		EXPECT_EQ(iov_iter_count(&it), 2 * PG - 100);
	}
	{
		struct page **alloc = nullptr;
		struct folio_queue fq;

		folioq_init(&fq);
		folioq_append(&fq, page_folio(p));
		iov_iter_folio_queue(&it, ITER_DEST, &fq, 0, 0, 4 * PG);
		iov_iter_advance(&it, 10);
		ASSERT_EQ(iov_iter_extract_pages(&it, &alloc, 9 * PG, 9, 0, &off), 4 * PG - 10);
		EXPECT_EQ(off, 10u);
		EXPECT_EQ(alloc[3], p + 3);
		kvfree(alloc);
	}
	{
		/* XArray: the page of the folio at each index, up to the first hole. */
		DEFINE_XARRAY(xa);

		ASSERT_EQ(xa_err(xa_store_range(&xa, 8, 11, page_folio(p), GFP_KERNEL)), 0);
		iov_iter_xarray(&it, ITER_SOURCE, &xa, 9 * PG + 5, 5 * PG);
		ASSERT_EQ(iov_iter_extract_pages(&it, &pp, 5 * PG, 4, 0, &off), 3 * PG - 5);
		EXPECT_EQ(off, 5u);
		EXPECT_EQ(pages[0], p + 1);
		EXPECT_EQ(pages[2], p + 3);
		EXPECT_EQ(iov_iter_count(&it), 2 * PG + 5);
		EXPECT_EQ(iov_iter_extract_pages(&it, &pp, 5 * PG, 4, 0, &off), 0);
		EXPECT_EQ(iov_iter_count(&it), 2 * PG + 5);
		xa_destroy(&xa);
	}
	EXPECT_EQ(refs(p), before);
	EXPECT_EQ(host::pins_outstanding(), pins_before_);
}

TEST_F(IterPagesTest, FolioQueueAtTheEndOfAFullSegment)
{
	struct page *p = frames(0);
	struct folio_queue a, b;
	struct page *pages[2], **pp = pages;
	struct iov_iter it;
	size_t off;

	folioq_init(&a);
	folioq_init(&b);
	for (unsigned int k = 0; k < folioq_nr_slots(&a); k++)
		folioq_append(&a, page_folio(p));
	iov_iter_folio_queue(&it, ITER_SOURCE, &a, folioq_nr_slots(&a), 0, PG);
	/* Nothing beyond yet. */
	EXPECT_EQ(iov_iter_extract_pages(&it, &pp, PG, 2, 0, &off), 0);
	a.next = &b;
	b.prev = &a;
	folioq_append(&b, page_folio(p));
	ASSERT_EQ(iov_iter_extract_pages(&it, &pp, PG, 2, 0, &off), (ssize_t)PG);
	EXPECT_EQ(it.folioq, &b);

	/* An offset left at the end of a full segment is a caller error. */
	iov_iter_folio_queue(&it, ITER_SOURCE, &a, folioq_nr_slots(&a), 5, PG);
	EXPECT_EQ(iov_iter_extract_pages(&it, &pp, PG, 2, 0, &off), -EIO);
	EXPECT_TRUE(warned());
}

/* ---------------------------------------------------------------------------------------- */
/* Import */

/* A user I/O vector placed in user memory (a frame), so that its pages can be made to fault. */
class ImportTest : public IterPagesTest {
protected:
	struct iovec *uvec(const std::vector<struct iovec> &v)
	{
		struct page *p = frames(3);
		struct iovec *u = (struct iovec *)frame_addr(p);

		memcpy(u, v.data(), v.size() * sizeof(v[0]));
		return u;
	}
	char *buf()
	{
		if (!buf_)
			buf_ = frame_addr(frames(2));
		return buf_;
	}
	char *buf_ = nullptr;
};

TEST_F(ImportTest, OneBufferBecomesAUserBuffer)
{
	struct iovec fast[UIO_FASTIOV], *iov = fast;
	struct iov_iter it;

	ASSERT_EQ(import_iovec(ITER_DEST, uvec({ { buf(), 10 } }), 1, UIO_FASTIOV, &iov, &it), 10);
	EXPECT_TRUE(iter_is_ubuf(&it));
	EXPECT_EQ(iov_iter_count(&it), 10u);
	EXPECT_EQ(iov, nullptr);

	/* A caller without an array of its own. */
	iov = nullptr;
	ASSERT_EQ(import_iovec(ITER_DEST, uvec({ { buf(), 10 } }), 1, 0, &iov, &it), 10);
	EXPECT_EQ(iov, nullptr);

	EXPECT_EQ(import_ubuf(ITER_SOURCE, buf(), 0xFFFFFFFFFFFFul, &it), 0);
	EXPECT_EQ(iov_iter_count(&it), MAX_RW_COUNT);
	it.count = 77;
	EXPECT_EQ(import_ubuf(ITER_SOURCE, (void __user *)(TASK_SIZE_MAX - 10), 100, &it), -EFAULT);
	EXPECT_EQ(iov_iter_count(&it), 77u);
	EXPECT_EQ(import_ubuf(ITER_SOURCE, (void __user *)~0ul, 2, &it), -EFAULT);
}

TEST_F(ImportTest, FastArrayOrAllocation)
{
	struct iovec fast[UIO_FASTIOV], *iov;
	std::vector<struct iovec> v;
	struct iov_iter it;

	for (int k = 0; k < 9; k++)
		v.push_back({ buf() + 100 * k, (size_t)k + 1 });
	iov = fast;
	ASSERT_EQ(import_iovec(ITER_SOURCE, uvec({ v.begin(), v.begin() + 8 }), 8, UIO_FASTIOV,
			       &iov, &it), 36);
	EXPECT_EQ(iov, nullptr);
	EXPECT_EQ(it.__iov, fast);
	EXPECT_EQ(it.nr_segs, 8u);
	EXPECT_TRUE(iter_is_iovec(&it));

	iov = fast;
	ASSERT_EQ(import_iovec(ITER_SOURCE, uvec(v), 9, UIO_FASTIOV, &iov, &it), 45);
	ASSERT_NE(iov, nullptr);
	EXPECT_NE(iov, fast);
	EXPECT_EQ(it.__iov, iov);
	EXPECT_EQ(iov[8].iov_len, 9u);
	kfree(iov);

	/* No segment at all: an empty iterator over the caller's array. */
	iov = fast;
	ASSERT_EQ(import_iovec(ITER_SOURCE, nullptr, 0, UIO_FASTIOV, &iov, &it), 0);
	EXPECT_EQ(iov, nullptr);
	EXPECT_EQ(iov_iter_count(&it), 0u);
}

TEST_F(ImportTest, SegmentLimits)
{
	struct iovec fast[UIO_FASTIOV], *iov;
	std::vector<struct iovec> v(UIO_MAXIOV + 1, { nullptr, 0 });
	struct iov_iter it;

	v[0] = { buf(), 3 };
	iov = fast;
	ASSERT_EQ(import_iovec(ITER_SOURCE, uvec(v), UIO_MAXIOV, UIO_FASTIOV, &iov, &it), 3);
	EXPECT_EQ(it.nr_segs, (unsigned long)UIO_MAXIOV);
	kfree(iov);

	/* One more is refused before user memory is read. */
	struct iovec *u = uvec(v);
	host::user_poison(u, (UIO_MAXIOV + 1) * sizeof(struct iovec));
	iov = fast;
	EXPECT_EQ(import_iovec(ITER_SOURCE, u, UIO_MAXIOV + 1, UIO_FASTIOV, &iov, &it), -EINVAL);
	EXPECT_EQ(iov, nullptr);
	EXPECT_EQ(iovec_from_user(u, UIO_MAXIOV + 1, UIO_FASTIOV, fast, false),
		  ERR_PTR(-EINVAL));
}

TEST_F(ImportTest, TotalIsCutAtTheLargestReadOrWrite)
{
	struct iovec fast[UIO_FASTIOV], *iov = fast;
	struct iov_iter it;

	ASSERT_EQ(import_iovec(ITER_SOURCE, uvec({ { buf(), MAX_RW_COUNT },
						   { buf(), MAX_RW_COUNT },
						   { buf(), 5 } }),
			       3, UIO_FASTIOV, &iov, &it), (ssize_t)MAX_RW_COUNT);
	EXPECT_EQ(fast[0].iov_len, MAX_RW_COUNT);
	EXPECT_EQ(fast[1].iov_len, 0u);
	EXPECT_EQ(fast[2].iov_len, 0u);
	EXPECT_EQ(iov_iter_count(&it), MAX_RW_COUNT);

	iov = fast;
	ASSERT_EQ(import_iovec(ITER_SOURCE, uvec({ { buf(), 0x7ffff000 - 10 }, { buf(), 30 } }),
			       2, UIO_FASTIOV, &iov, &it), (ssize_t)MAX_RW_COUNT);
	EXPECT_EQ(fast[1].iov_len, 10u);
}

TEST_F(ImportTest, BadVectorsAreRefusedAndNothingIsLeftAllocated)
{
	struct iovec fast[UIO_FASTIOV], *iov;
	struct iov_iter it;
	std::vector<struct iovec> many(20, { nullptr, 1 });

	for (auto &e : many)
		e.iov_base = buf();

	struct Case {
		const char *what;
		std::vector<struct iovec> v;
		ssize_t err;
	} cases[] = {
		{ "negative length", { { buf(), 1 }, { buf(), 0x8000000000000000ul } }, -EINVAL },
		{ "kernel base", { { buf(), 1 }, { (void *)0xffff888000001000ul, 8 } }, -EFAULT },
		{ "range past the limit", { { buf(), 1 }, { (void *)(TASK_SIZE_MAX - 4), 8 } },
		  -EFAULT },
		{ "wrapping range", { { (void *)~0ul, 2 }, { buf(), 1 } }, -EFAULT },
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.what);
		auto v = c.v;

		/* The same error from the fast array and from an allocated one. */
		iov = fast;
		EXPECT_EQ(import_iovec(ITER_SOURCE, uvec(v), v.size(), UIO_FASTIOV, &iov, &it),
			  c.err);
		EXPECT_EQ(iov, nullptr);
		v.insert(v.end(), many.begin(), many.end());
		iov = fast;
		EXPECT_EQ(import_iovec(ITER_SOURCE, uvec(v), v.size(), UIO_FASTIOV, &iov, &it),
			  c.err);
		EXPECT_EQ(iov, nullptr);
	}

	/* The array itself faults, or is not in user space. */
	struct iovec *u = uvec(many);
	host::user_poison((char *)u + PG, PG);	/* elements 256 on */
	iov = fast;
	EXPECT_EQ(import_iovec(ITER_SOURCE, u, 300, UIO_FASTIOV, &iov, &it), -EFAULT);
	EXPECT_EQ(iov, nullptr);
	iov = fast;
	EXPECT_EQ(import_iovec(ITER_SOURCE, (struct iovec *)0xffff888000000000ul, 2, UIO_FASTIOV,
			       &iov, &it), -EFAULT);
	iov = fast;
	EXPECT_EQ(import_iovec(ITER_SOURCE, (struct iovec *)(TASK_SIZE_MAX - 8), 1, UIO_FASTIOV,
			       &iov, &it), -EFAULT);
	EXPECT_EQ(iov, nullptr);
	/* LeakSanitizer reports any array the failures above left behind. */
}

TEST_F(ImportTest, CompatVectors)
{
	struct iovec fast[UIO_FASTIOV], *iov = fast;
	struct iov_iter it;
	struct page *p = frames(0);
	struct compat_iovec *cv = (struct compat_iovec *)frame_addr(p);
	/* 32-bit user addresses: low memory is user memory on the host too. */
	uintptr_t base = 0x10000;

	cv[0] = { (compat_uptr_t)base, 7 };
	cv[1] = { (compat_uptr_t)(base + 100), 9 };
	ASSERT_EQ(__import_iovec(ITER_DEST, (const struct iovec *)cv, 2, UIO_FASTIOV, &iov, &it,
				 true), 16);
	EXPECT_EQ(fast[1].iov_base, (void *)(base + 100));
	EXPECT_EQ(fast[1].iov_len, 9u);

	cv[1].iov_len = 0xFFFFFFFF;
	iov = fast;
	EXPECT_EQ(__import_iovec(ITER_DEST, (const struct iovec *)cv, 2, UIO_FASTIOV, &iov, &it,
				 true), -EINVAL);
	iov = fast;
	EXPECT_EQ(__import_iovec(ITER_DEST, (const struct iovec *)&cv[1], 1, UIO_FASTIOV, &iov,
				 &it, true), -EINVAL);
	EXPECT_FALSE(in_compat_syscall());
}

} /* namespace */
