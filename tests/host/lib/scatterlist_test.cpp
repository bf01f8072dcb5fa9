/*
 * Scatterlists: chained tables at the chunk boundaries, random chains and page-array tables
 * against a flat model, the page and mapping iterators, the copies with a skip, lists that own
 * their pages, and filling tables from every kind of I/O iterator.  Buffers are real page
 * frames.  NORVU_SEED=<n> replays a randomised run.
 */
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "host_memory.h"
#include "host_support.h"
#include "uio_test_support.h"

#include <norvu/bvec.h>
#include <norvu/errno.h>
#include <norvu/folio_queue.h>
#include <norvu/mm.h>
#include <norvu/scatterlist.h>
#include <norvu/slab.h>
#include <norvu/uio.h>
#include <norvu/xarray.h>

namespace {

using namespace uio_test;

/* The scatterlist pools, made once as start-up makes them. */
struct SgPoolEnv : ::testing::Environment {
	void SetUp() override
	{
		ASSERT_EQ(sg_pool_init(), 0);
	}
};

const auto *sg_pool_env = ::testing::AddGlobalTestEnvironment(new SgPoolEnv);

class SgTest : public UserMemoryTest {};

/* ---------------------------------------------------------------------------------------- */
/* Chained tables */

/* Chunk allocators that record what they hand out and take back, and can fail on demand. */
struct ChunkLog {
	std::vector<unsigned int> allocs, frees;
	int fail_at = -1;	/* index of the allocation that fails */
};

ChunkLog *chunk_log;

struct scatterlist *logged_alloc(unsigned int nents, gfp_t gfp)
{
	if ((int)chunk_log->allocs.size() == chunk_log->fail_at) {
		chunk_log->fail_at = -2;
		return nullptr;
	}
	chunk_log->allocs.push_back(nents);
	return (struct scatterlist *)kmalloc_array(nents, sizeof(struct scatterlist), gfp);
}

void logged_free(struct scatterlist *sgl, unsigned int nents)
{
	chunk_log->frees.push_back(nents);
	kfree(sgl);
}

/* The chunk sizes a table of @nents entries is made of, with @max per chunk. */
std::vector<unsigned int> expected_chunks(unsigned int nents, unsigned int max)
{
	std::vector<unsigned int> out;

	while (nents > max) {
		out.push_back(max);
		nents -= max - 1;
	}
	out.push_back(nents);
	return out;
}

TEST_F(SgTest, ChainedTablesAtTheChunkBoundaries)
{
	for (unsigned int nents : { 1u, 2u, 127u, 128u, 129u, 253u, 254u, 255u, 256u, 300u, 1000u }) {
		SCOPED_TRACE(nents);
		ChunkLog log;
		struct sg_table table;
		struct scatterlist *sg;
		unsigned int i, chains = 0;

		chunk_log = &log;
		ASSERT_EQ(__sg_alloc_table(&table, nents, SG_MAX_SINGLE_ALLOC, nullptr, 0,
					   GFP_KERNEL, logged_alloc), 0);
		EXPECT_EQ(log.allocs, expected_chunks(nents, SG_MAX_SINGLE_ALLOC));
		EXPECT_EQ(table.orig_nents, nents);
		EXPECT_EQ(table.nents, nents);
		EXPECT_EQ(sg_nents(table.sgl), (int)nents);

		/* Every data entry is reached once, the links are skipped, the last is marked. */
		struct scatterlist *last = nullptr;
		for_each_sgtable_sg(&table, sg, i) {
			EXPECT_FALSE(sg_is_chain(sg));
			EXPECT_EQ(sg_is_last(sg), i == nents - 1);
			last = sg;
		}
		EXPECT_EQ(sg_last(table.sgl, nents), last);
		for (struct scatterlist *chunk = table.sgl; chunk;) {
			struct scatterlist *link = &chunk[SG_MAX_SINGLE_ALLOC - 1];

			if (chains + 1 < log.allocs.size() && sg_is_chain(link)) {
				EXPECT_EQ(link->length, 0u);
				chunk = sg_chain_ptr(link);
				chains++;
			} else {
				chunk = nullptr;
			}
		}
		EXPECT_EQ(chains + 1, log.allocs.size());

		__sg_free_table(&table, SG_MAX_SINGLE_ALLOC, 0, logged_free, table.orig_nents);
		EXPECT_EQ(log.frees, log.allocs);
		EXPECT_EQ(table.sgl, nullptr);
	}
	chunk_log = nullptr;
}

TEST_F(SgTest, SgAllocTableUsesWholePagesForFullChunks)
{
	struct sg_table table;

	ASSERT_EQ(sg_alloc_table(&table, 300, GFP_KERNEL), 0);
	EXPECT_EQ(table.orig_nents, 300u);
	EXPECT_EQ(sg_nents(table.sgl), 300);
	/* Full chunks are page-aligned pages of their own. */
	EXPECT_EQ((uintptr_t)table.sgl % PG, 0u);
	EXPECT_TRUE(sg_is_chain(&table.sgl[127]));
	EXPECT_EQ((uintptr_t)sg_chain_ptr(&table.sgl[127]) % PG, 0u);
	sg_free_table(&table);
	EXPECT_EQ(table.sgl, nullptr);

	EXPECT_EQ(sg_alloc_table(&table, 0, GFP_KERNEL), -EINVAL);
	EXPECT_EQ(table.sgl, nullptr);
}

TEST_F(SgTest, FailedAllocationLeavesAFreeableTable)
{
	for (unsigned int nents : { 129u, 300u, 600u }) {
		for (int fail_at = 0; fail_at < (int)expected_chunks(nents, 128).size(); fail_at++) {
			SCOPED_TRACE(testing::Message() << nents << " fail at " << fail_at);
			ChunkLog log;
			struct sg_table table;

			log.fail_at = fail_at;
			chunk_log = &log;
			EXPECT_EQ(__sg_alloc_table(&table, nents, 128, nullptr, 0, GFP_KERNEL,
						   logged_alloc), -ENOMEM);
			__sg_free_table(&table, 128, 0, logged_free, table.orig_nents);
			EXPECT_EQ(log.frees, log.allocs);
			EXPECT_EQ(table.sgl, nullptr);
		}
	}
	chunk_log = nullptr;
}

TEST_F(SgTest, CallerFirstChunkIsUsedAndNeverFreed)
{
	struct scatterlist first[8];
	ChunkLog log;
	struct sg_table table;

	chunk_log = &log;
	ASSERT_EQ(__sg_alloc_table(&table, 20, 128, first, 8, GFP_KERNEL, logged_alloc), 0);
	EXPECT_EQ(table.sgl, first);
	EXPECT_EQ(log.allocs, std::vector<unsigned int>{ 13 });
	EXPECT_TRUE(sg_is_chain(&first[7]));
	EXPECT_EQ(sg_nents(table.sgl), 20);
	__sg_free_table(&table, 128, 8, logged_free, table.orig_nents);
	EXPECT_EQ(log.frees, std::vector<unsigned int>{ 13 });
	chunk_log = nullptr;
}

/* Random chains of random arrays against the flat list of their data entries. */
TEST_F(SgTest, RandomChainsAgreeWithTheFlatModel)
{
	std::mt19937 rng(test_seed());
	printf("seed %u (NORVU_SEED)\n", test_seed());

	for (int round = 0; round < 200; round++) {
		unsigned int narrays = 1 + rng() % 6;
		std::vector<std::vector<struct scatterlist>> arrays(narrays);
		std::vector<struct scatterlist *> model;
		std::vector<unsigned int> lengths;

		for (unsigned int a = 0; a < narrays; a++) {
			/* Every array but the last gives its last entry to the link. */
			unsigned int size = 1 + rng() % 9 + (a + 1 < narrays);

			arrays[a].resize(size);
			sg_init_table(arrays[a].data(), size);
		}
		for (unsigned int a = 0; a < narrays; a++) {
			unsigned int data = arrays[a].size() - (a + 1 < narrays);

			if (a + 1 < narrays)
				sg_chain(arrays[a].data(), arrays[a].size(), arrays[a + 1].data());
			for (unsigned int k = 0; k < data; k++) {
				unsigned int len = rng() % 3 ? rng() % 10000 : 0;

				arrays[a][k].length = len;
				model.push_back(&arrays[a][k]);
				lengths.push_back(len);
			}
		}
		/* Cut the list somewhere: the end mark ends every walk. */
		size_t cut = 1 + rng() % model.size();
		sg_mark_end(model[cut - 1]);
		model.resize(cut);
		lengths.resize(cut);

		struct scatterlist *sg = arrays[0].data();
		for (size_t k = 0; k < model.size(); k++, sg = sg_next(sg))
			ASSERT_EQ(sg, model[k]);
		EXPECT_EQ(sg, nullptr);
		EXPECT_EQ(sg_nents(arrays[0].data()), (int)model.size());
		EXPECT_EQ(sg_last(arrays[0].data(), model.size()), model.back());

		unsigned long long total = 0;
		for (unsigned int l : lengths)
			total += l;
		for (int q = 0; q < 20; q++) {
			unsigned long long len = rng() % (total + 2);
			int expect = -EINVAL;
			unsigned long long sum = 0;

			if (len == 0) {
				expect = 0;
			} else {
				for (size_t k = 0; k < lengths.size(); k++) {
					sum += lengths[k];
					if (sum >= len) {
						expect = k + 1;
						break;
					}
				}
			}
			ASSERT_EQ(sg_nents_for_len(arrays[0].data(), len), expect) << len;
		}
		EXPECT_EQ(sg_nents_for_len(arrays[0].data(), total + 1), -EINVAL);
	}
}

TEST_F(SgTest, NentsOfNothingAndEntryPrimitives)
{
	struct scatterlist sg[2];
	struct page *page = frames(0);

	EXPECT_EQ(sg_nents(nullptr), 0);
	EXPECT_EQ(sg_nents_for_len(nullptr, 1), -EINVAL);

	sg_init_table(sg, 2);
	EXPECT_FALSE(sg_is_last(&sg[0]));
	EXPECT_TRUE(sg_is_last(&sg[1]));
	sg_set_page(&sg[1], page, 100, 20);
	EXPECT_TRUE(sg_is_last(&sg[1]));	/* the marks survive setting the page */
	EXPECT_EQ(sg_page(&sg[1]), page);
	EXPECT_EQ(sg_virt(&sg[1]), frame_addr(page) + 20);
	EXPECT_EQ(sg_phys(&sg[1]), PFN_PHYS(page_to_pfn(page)) + 20);
	sg_unmark_end(&sg[1]);
	EXPECT_FALSE(sg_is_last(&sg[1]));
	sg_mark_end(&sg[0]);
	EXPECT_EQ(sg_nents(sg), 1);

	sg_init_one(sg, frame_addr(page) + 300, 50);
	EXPECT_EQ(sg_page(sg), page);
	EXPECT_EQ(sg->offset, 300u);
	EXPECT_EQ(sg->length, 50u);
	EXPECT_TRUE(sg_is_last(sg));
}

TEST_F(SgTest, PageAddressWithLowBitsStops)
{
	struct scatterlist sg;

	sg_init_table(&sg, 1);
	EXPECT_DEATH(sg_assign_page(&sg, (struct page *)0x1002), "Fatal exception");
}

TEST_F(SgTest, PooledTablesWithACallerFirstChunk)
{
	struct scatterlist first[8];
	struct sg_table table;

	/* Fits the first chunk: nothing allocated. */
	table.sgl = first;
	ASSERT_EQ(sg_alloc_table_chained(&table, 5, first, 8), 0);
	EXPECT_EQ(table.sgl, first);
	EXPECT_EQ(table.orig_nents, 5u);
	EXPECT_TRUE(sg_is_last(&first[4]));
	sg_free_table_chained(&table, 8);

	/* One more than fits: seven data entries and a link to a pooled chunk of two. */
	table.sgl = first;
	ASSERT_EQ(sg_alloc_table_chained(&table, 9, first, 8), 0);
	EXPECT_TRUE(sg_is_chain(&first[7]));
	EXPECT_EQ(sg_nents(table.sgl), 9);
	EXPECT_TRUE(sg_is_last(&sg_chain_ptr(&first[7])[1]));
	sg_free_table_chained(&table, 8);

	/* Large tables chain full pooled chunks; a first chunk of one entry counts as none. */
	for (int nents : { 1, 8, 128, 129, 1000 }) {
		SCOPED_TRACE(nents);
		table.sgl = first;
		ASSERT_EQ(sg_alloc_table_chained(&table, nents, first, 1), 0);
		EXPECT_EQ(table.sgl == first, nents == 1);
		EXPECT_EQ(sg_nents(table.sgl), nents);
		sg_free_table_chained(&table, 1);
		ASSERT_EQ(sg_alloc_table_chained(&table, nents, nullptr, 0), 0);
		EXPECT_EQ(sg_nents(table.sgl), nents);
		sg_free_table_chained(&table, 0);
	}
}

TEST_F(SgTest, PoolChunksHoldTheirWholeClass)
{
	struct Case {
		unsigned int nents, class_size;
	} cases[] = { { 1, 8 }, { 8, 8 }, { 9, 16 }, { 16, 16 }, { 17, 32 }, { 33, 64 },
		      { 64, 64 }, { 65, 128 }, { 128, 128 } };

	for (const Case &c : cases) {
		SCOPED_TRACE(c.nents);
		struct scatterlist *chunk = sg_pool_alloc(c.nents, GFP_ATOMIC);

		ASSERT_NE(chunk, nullptr);
		/* The whole class is usable (AddressSanitizer checks the object's bounds). */
		sg_init_table(chunk, c.class_size);
		sg_pool_free(chunk, c.nents);
	}
	EXPECT_DEATH(sg_pool_alloc(129, GFP_ATOMIC), "Fatal exception");
}

/* ---------------------------------------------------------------------------------------- */
/* Tables from page arrays */

struct Entry {
	struct page *page;
	unsigned int offset, length;

	bool operator==(const Entry &o) const
	{
		return page == o.page && offset == o.offset && length == o.length;
	}
};

std::ostream &operator<<(std::ostream &os, const Entry &e)
{
	return os << "{" << (const void *)e.page << "," << e.offset << "," << e.length << "}";
}

std::vector<Entry> entries_of(struct scatterlist *sgl, unsigned int nents)
{
	std::vector<Entry> out;
	struct scatterlist *sg;
	unsigned int i;

	for_each_sg(sgl, sg, nents, i)
		out.push_back({ sg_page(sg), sg->offset, sg->length });
	return out;
}

/* The entries a page array should give: runs of contiguous pages cut at max_segment. */
std::vector<Entry> model_from_pages(const std::vector<struct page *> &pages, unsigned int offset,
				   unsigned long size, unsigned int max_segment)
{
	std::vector<Entry> out;
	unsigned long seg_max = max_segment / PG * PG;
	size_t k = 0;

	while (k < pages.size()) {
		size_t j = k + 1;

		while (j < pages.size() && pages[j] == pages[j - 1] + 1 && (j - k) * PG < seg_max)
			j++;
		unsigned long chunk = (j - k) * PG - offset;
		out.push_back({ pages[k], offset, (unsigned int)std::min(size, chunk) });
		size -= std::min(size, chunk);
		offset = 0;
		k = j;
	}
	return out;
}

TEST_F(SgTest, FromPagesMergesContiguousPages)
{
	struct page *p = frames(3);
	struct sg_table sgt;

	/* Frames n, n + 1 and n + 3: two entries. */
	std::vector<struct page *> pages = { p, p + 1, p + 3 };
	ASSERT_EQ(sg_alloc_table_from_pages(&sgt, pages.data(), 3, 100, 12000, GFP_KERNEL), 0);
	EXPECT_EQ(entries_of(sgt.sgl, sgt.orig_nents),
		  (std::vector<Entry>{ { p, 100, 8092 }, { p + 3, 0, 3908 } }));
	EXPECT_TRUE(sg_is_last(&sgt.sgl[1]));
	EXPECT_EQ(sgt.nents, 2u);
	sg_free_table(&sgt);

	/* Four contiguous pages cut at 8192 bytes. */
	pages = { p, p + 1, p + 2, p + 3 };
	ASSERT_EQ(sg_alloc_table_from_pages_segment(&sgt, pages.data(), 4, 0, 4 * PG, 8192,
						    GFP_KERNEL), 0);
	EXPECT_EQ(entries_of(sgt.sgl, sgt.orig_nents),
		  (std::vector<Entry>{ { p, 0, 8192 }, { p + 2, 0, 8192 } }));
	sg_free_table(&sgt);

	EXPECT_FALSE(warned());
	EXPECT_EQ(sg_alloc_table_from_pages_segment(&sgt, pages.data(), 4, 0, 4 * PG, 4095,
						    GFP_KERNEL), -EINVAL);
	EXPECT_TRUE(warned());

	/* No page at all: nothing to describe. */
	EXPECT_EQ(sg_alloc_table_from_pages(&sgt, pages.data(), 0, 0, 0, GFP_KERNEL), -EINVAL);
}

TEST_F(SgTest, RandomPageArraysAgreeWithTheModel)
{
	std::mt19937 rng(test_seed() + 1);
	struct page *pool = frames(9);	/* 512 contiguous frames */

	for (int round = 0; round < 300; round++) {
		unsigned int n = 1 + rng() % 400;
		std::vector<struct page *> pages;
		unsigned int at = rng() % 512;

		for (unsigned int k = 0; k < n; k++) {
			if (rng() % 4 == 0)
				at = rng() % 512;
			pages.push_back(pool + at);
			at = (at + 1) % 512;
		}
		unsigned int offset = rng() % PG;
		unsigned long size = n * PG - offset - (n > 1 ? rng() % PG : 0);
		unsigned int max_segment = rng() % 2 ? ~0u : PG * (1 + rng() % 6) + rng() % PG;
		struct sg_table sgt;

		ASSERT_EQ(sg_alloc_table_from_pages_segment(&sgt, pages.data(), n, offset, size,
							    max_segment, GFP_KERNEL), 0);
		auto model = model_from_pages(pages, offset, size, max_segment);
		ASSERT_EQ(sgt.orig_nents, model.size());
		ASSERT_EQ(entries_of(sgt.sgl, sgt.orig_nents), model);
		ASSERT_EQ(sg_nents(sgt.sgl), (int)model.size());
		sg_free_table(&sgt);
	}
	EXPECT_FALSE(warned());
}

TEST_F(SgTest, AppendsExtendTheLastEntryAndCloseTheTable)
{
	struct page *p = frames(4);
	struct sg_append_table app = {};
	std::vector<struct page *> a = { p, p + 1 }, b = { p + 2, p + 3, p + 8 }, c = { p + 12 };

	ASSERT_EQ(sg_alloc_append_table_from_pages(&app, a.data(), 2, 0, 2 * PG, ~0u, 4,
						   GFP_KERNEL), 0);
	EXPECT_EQ(app.sgt.nents, 1u);
	EXPECT_FALSE(sg_is_last(app.prv));
	/* p + 2 continues the last entry: it grows instead of a new entry. */
	ASSERT_EQ(sg_alloc_append_table_from_pages(&app, b.data(), 3, 0, 3 * PG, ~0u, 1,
						   GFP_KERNEL), 0);
	EXPECT_EQ(entries_of(app.sgt.sgl, app.sgt.nents),
		  (std::vector<Entry>{ { p, 0, 4 * PG }, { p + 8, 0, PG } }));
	/* An offset is only allowed in the first append. */
	EXPECT_EQ(sg_alloc_append_table_from_pages(&app, c.data(), 1, 8, PG, ~0u, 0, GFP_KERNEL),
		  -EINVAL);
	EXPECT_TRUE(warned());
	ASSERT_EQ(sg_alloc_append_table_from_pages(&app, c.data(), 1, 0, PG, ~0u, 0, GFP_KERNEL),
		  0);
	EXPECT_EQ(app.sgt.nents, 3u);
	EXPECT_EQ(app.sgt.orig_nents, 3u);
	EXPECT_TRUE(sg_is_last(app.prv));
	EXPECT_EQ(sg_nents(app.sgt.sgl), 3);
	sg_free_append_table(&app);
	EXPECT_EQ(app.sgt.sgl, nullptr);

	/* Merged pages use up the size: the entries after them stop where the data stops. */
	std::vector<struct page *> d = { p + 1, p + 2, p + 5 };
	app = {};
	ASSERT_EQ(sg_alloc_append_table_from_pages(&app, a.data(), 1, 0, PG, ~0u, 3, GFP_KERNEL),
		  0);
	ASSERT_EQ(sg_alloc_append_table_from_pages(&app, d.data(), 3, 0, 2 * PG + 2048, ~0u, 0,
						   GFP_KERNEL), 0);
	EXPECT_EQ(entries_of(app.sgt.sgl, app.sgt.nents),
		  (std::vector<Entry>{ { p, 0, 3 * PG }, { p + 5, 0, 2048 } }));
	sg_free_append_table(&app);

	/* An entry that ends inside its page is not continued by the next page. */
	app = {};
	ASSERT_EQ(sg_alloc_append_table_from_pages(&app, a.data(), 1, 0, 100, ~0u, 1, GFP_KERNEL),
		  0);
	ASSERT_EQ(sg_alloc_append_table_from_pages(&app, d.data(), 1, 0, PG, ~0u, 0, GFP_KERNEL),
		  0);
	EXPECT_EQ(entries_of(app.sgt.sgl, app.sgt.nents),
		  (std::vector<Entry>{ { p, 0, 100 }, { p + 1, 0, PG } }));
	sg_free_append_table(&app);
}

TEST_F(SgTest, LongAppendsChainPageChunks)
{
	struct page *pool = frames(9);
	struct sg_append_table app = {};
	std::vector<Entry> model;
	unsigned int left = 600;

	/* Every other page: no merging, one entry per page, 600 entries over five chunks. */
	while (left) {
		unsigned int n = std::min(left, 97u);
		std::vector<struct page *> pages;

		for (unsigned int k = 0; k < n; k++) {
			unsigned int idx = (600 - left + k) * 2 % 512 + (600 - left + k) * 2 / 512;

			pages.push_back(pool + idx);
			model.push_back({ pool + idx, 0, (unsigned int)PG });
		}
		left -= n;
		ASSERT_EQ(sg_alloc_append_table_from_pages(&app, pages.data(), n, 0, n * PG, ~0u,
							   left, GFP_KERNEL), 0);
	}
	EXPECT_EQ(app.sgt.nents, 600u);
	EXPECT_EQ(sg_nents(app.sgt.sgl), 600);
	EXPECT_EQ(entries_of(app.sgt.sgl, 600), model);
	EXPECT_GE(app.total_nents, 600u);
	sg_free_append_table(&app);
}

/* ---------------------------------------------------------------------------------------- */
/* Lists that own their pages */

TEST_F(SgTest, SglAllocSizesAndChainableSpare)
{
	unsigned int nent = 0;
	struct scatterlist *sgl = sgl_alloc(10000, GFP_KERNEL, &nent);

	ASSERT_NE(sgl, nullptr);
	EXPECT_EQ(nent, 3u);
	EXPECT_EQ(entries_of(sgl, 3).size(), 3u);
	EXPECT_EQ(sgl[0].length, 4096u);
	EXPECT_EQ(sgl[1].length, 4096u);
	EXPECT_EQ(sgl[2].length, 1808u);
	EXPECT_TRUE(sg_is_last(&sgl[2]));
	/* The pages are real: write through them. */
	memset(sg_virt(&sgl[2]), 0x5a, 1808);
	sgl_free(sgl);

	sgl = sgl_alloc_order(10000, 1, true, GFP_KERNEL, &nent);
	ASSERT_NE(sgl, nullptr);
	EXPECT_EQ(nent, 2u);
	EXPECT_EQ(sgl[0].length, 8192u);
	EXPECT_EQ(sgl[1].length, 1808u);
	EXPECT_FALSE(sg_is_last(&sgl[1]));
	EXPECT_TRUE(sg_is_last(&sgl[2]));
	EXPECT_EQ(sg_page(&sgl[2]), nullptr);
	sgl_free_order(sgl, 1);

	EXPECT_EQ(sgl_alloc(1ULL << 32, GFP_KERNEL, &nent), nullptr);
	EXPECT_EQ(sgl_alloc(0, GFP_KERNEL, &nent), nullptr);
}

/* ---------------------------------------------------------------------------------------- */
/* Page and mapping iterators, copies */

TEST_F(SgTest, PageIteratorCountsPagesFromTheEntryPage)
{
	struct page *p = frames(3);
	struct scatterlist sg[3];
	struct sg_page_iter piter;
	std::vector<struct page *> seen;

	sg_init_table(sg, 3);
	sg_set_page(&sg[0], p, 3000, 5000);	/* second page only */
	sg_set_page(&sg[1], p + 2, 200, 4000);	/* pages 2 and 3 */
	sg_set_page(&sg[2], p + 4, 0, 0);	/* no page at all */
	for_each_sg_page(sg, &piter, 3, 0)
		seen.push_back(sg_page_iter_page(&piter));
	EXPECT_EQ(seen, (std::vector<struct page *>{ p, p + 1, p + 2, p + 3 }));

	/* A start page offset and an entry limit. */
	seen.clear();
	for_each_sg_page(sg, &piter, 1, 1)
		seen.push_back(sg_page_iter_page(&piter));
	EXPECT_EQ(seen, (std::vector<struct page *>{ p + 1 }));

	/* The DMA walk counts the mapped lengths. */
	struct sg_dma_page_iter diter;
	std::vector<dma_addr_t> dma;

	sg[0].dma_address = 0x100000;
	sg[0].dma_length = 9000;
	sg[1].dma_address = 0x200000;
	sg[1].dma_length = 0;
	sg[0].offset = 0;
	sg_mark_end(&sg[1]);
	for_each_sg_dma_page(sg, &diter, 2, 0)
		dma.push_back(sg_page_iter_dma_address(&diter));
	EXPECT_EQ(dma, (std::vector<dma_addr_t>{ 0x100000, 0x101000, 0x102000, 0x200000 }));
}

TEST_F(SgTest, MappingIteratorPiecesStayInsideAPageAndAnEntry)
{
	struct page *p = frames(2);
	struct scatterlist sg[2];
	struct sg_mapping_iter miter;

	sg_init_table(sg, 2);
	sg_set_page(&sg[0], p, 3000, 5000);
	sg_set_page(&sg[1], p + 2, 200, 4000);

	sg_miter_start(&miter, sg, 2, SG_MITER_FROM_SG);
	ASSERT_TRUE(sg_miter_next(&miter));
	EXPECT_EQ(miter.page, p + 1);
	EXPECT_EQ(miter.length, 3000u);
	EXPECT_EQ(miter.addr, frame_addr(p + 1) + 904);
	ASSERT_TRUE(sg_miter_next(&miter));
	EXPECT_EQ(miter.page, p + 2);
	EXPECT_EQ(miter.length, 96u);
	EXPECT_EQ(miter.addr, frame_addr(p + 2) + 4000);
	ASSERT_TRUE(sg_miter_next(&miter));
	EXPECT_EQ(miter.page, p + 3);
	EXPECT_EQ(miter.length, 104u);
	EXPECT_FALSE(sg_miter_next(&miter));
	EXPECT_EQ(miter.addr, nullptr);
	sg_miter_stop(&miter);
	EXPECT_FALSE(warned());
}

TEST_F(SgTest, MappingIteratorGivesBackWhatWasNotConsumed)
{
	struct page *p = frames(1);
	struct scatterlist sg;
	struct sg_mapping_iter miter;

	sg_init_table(&sg, 1);
	sg_set_page(&sg, p, 2 * PG, 0);
	sg_miter_start(&miter, &sg, 1, SG_MITER_TO_SG | SG_MITER_ATOMIC);
	ASSERT_TRUE(sg_miter_next(&miter));
	EXPECT_EQ(miter.length, PG);
	EXPECT_EQ(host::pagefault_disable_depth(), 1);
	miter.consumed = 10;
	ASSERT_TRUE(sg_miter_next(&miter));
	EXPECT_EQ(miter.page, p);
	EXPECT_EQ(miter.length, PG - 10);
	EXPECT_EQ(miter.addr, frame_addr(p) + 10);
	ASSERT_TRUE(sg_miter_next(&miter));
	EXPECT_EQ(miter.page, p + 1);

	/* Taking more than was handed out warns and takes the piece. */
	miter.consumed = PG + 1;
	EXPECT_FALSE(sg_miter_next(&miter));
	EXPECT_TRUE(warned());
	sg_miter_stop(&miter);
	EXPECT_EQ(host::pagefault_disable_depth(), 0);

	/* Skipping maps nothing; skipping past the end fails. */
	sg_miter_start(&miter, &sg, 1, SG_MITER_FROM_SG);
	EXPECT_TRUE(sg_miter_skip(&miter, 0));
	EXPECT_TRUE(sg_miter_skip(&miter, PG + 5));
	EXPECT_EQ(miter.addr, nullptr);
	ASSERT_TRUE(sg_miter_next(&miter));
	EXPECT_EQ(miter.addr, frame_addr(p + 1) + 5);
	EXPECT_FALSE(sg_miter_skip(&miter, PG));
	sg_miter_stop(&miter);

	host::clear_log();
	sg_miter_start(&miter, &sg, 1, 0);
	EXPECT_TRUE(warned());
}

/* A random list over random frames, and the flat bytes it describes. */
struct RandomList {
	std::vector<struct scatterlist> sg;
	std::vector<char *> bytes;	/* the address of each byte of the list, in order */
};

RandomList random_list(std::mt19937 &rng, const std::vector<struct page *> &blocks)
{
	RandomList l;
	unsigned int n = 1 + rng() % 12;

	l.sg.resize(n);
	sg_init_table(l.sg.data(), n);
	for (unsigned int k = 0; k < n; k++) {
		struct page *block = blocks[k];	/* order 2: four pages */
		unsigned int offset = rng() % (3 * PG);
		unsigned int len = rng() % 5 ? rng() % (4 * PG - offset) : 0;

		sg_set_page(&l.sg[k], block, len, offset);
		for (unsigned int b = 0; b < len; b++)
			l.bytes.push_back(frame_addr(block) + offset + b);
	}
	return l;
}

TEST_F(SgTest, CopiesWithSkipAgreeWithTheFlatModel)
{
	std::mt19937 rng(test_seed() + 2);
	std::vector<struct page *> blocks;

	for (int k = 0; k < 12; k++)
		blocks.push_back(frames(2));

	for (int round = 0; round < 120; round++) {
		RandomList l = random_list(rng, blocks);
		size_t total = l.bytes.size();
		size_t skip = rng() % (total + 10);
		size_t buflen = rng() % (total + 10);
		std::vector<char> buf(buflen), back(buflen);
		size_t expect = skip >= total ? 0 : std::min(buflen, total - skip);
		unsigned int nents = l.sg.size();

		for (size_t b = 0; b < total; b++)
			*l.bytes[b] = (char)(b * 31 + round);
		for (size_t b = 0; b < buflen; b++)
			buf[b] = (char)(b * 7 + 3);

		ASSERT_EQ(sg_pcopy_to_buffer(l.sg.data(), nents, back.data(), buflen, skip), expect);
		for (size_t b = 0; b < expect; b++)
			ASSERT_EQ(back[b], *l.bytes[skip + b]);

		ASSERT_EQ(sg_pcopy_from_buffer(l.sg.data(), nents, buf.data(), buflen, skip), expect);
		for (size_t b = 0; b < total; b++) {
			char want = b >= skip && b < skip + expect ? buf[b - skip] : (char)(b * 31 + round);

			ASSERT_EQ(*l.bytes[b], want) << b;
		}

		ASSERT_EQ(sg_zero_buffer(l.sg.data(), nents, buflen, skip), expect);
		for (size_t b = skip; b < skip + expect; b++)
			ASSERT_EQ(*l.bytes[b], 0);
	}
	EXPECT_FALSE(warned());
}

TEST_F(SgTest, CopyEdgeCases)
{
	struct page *p = frames(1);
	struct scatterlist sg[2];
	char buf[3 * PG];

	sg_init_table(sg, 2);
	sg_set_page(&sg[0], p, 1000, 100);
	sg_set_page(&sg[1], p + 1, 500, 7);
	memset(frame_addr(p), 'a', 2 * PG);
	/* A buffer larger than the list: the whole list. */
	EXPECT_EQ(sg_copy_to_buffer(sg, 2, buf, sizeof(buf)), 1500u);
	EXPECT_EQ(buf[1499], 'a');
	/* A skip beyond the end: nothing. */
	EXPECT_EQ(sg_pcopy_to_buffer(sg, 2, buf, sizeof(buf), 1500), 0u);
	EXPECT_EQ(sg_pcopy_to_buffer(sg, 2, buf, sizeof(buf), 1501), 0u);
	/* The entry count limits the walk. */
	EXPECT_EQ(sg_copy_from_buffer(sg, 1, buf, sizeof(buf)), 1000u);
	EXPECT_FALSE(warned());
}

/* ---------------------------------------------------------------------------------------- */
/* Tables from I/O iterators */

/* A table of @n free entries, cleared, its last entry marked. */
struct Table {
	std::vector<struct scatterlist> ents;
	struct sg_table sgt;

	explicit Table(unsigned int n) : ents(n)
	{
		sg_init_table(ents.data(), n);
		sgt.sgl = ents.data();
		sgt.nents = sgt.orig_nents = 0;
	}
	std::vector<Entry> got() const
	{
		std::vector<Entry> out;

		for (unsigned int k = 0; k < sgt.nents; k++)
			out.push_back({ sg_page(&ents[k]), ents[k].offset, ents[k].length });
		return out;
	}
	void unpin()
	{
		for (unsigned int k = 0; k < sgt.nents; k++)
			unpin_user_page(sg_page(&ents[k]));
	}
};

TEST_F(SgTest, ExtractUserBufferPinsOnePagePerEntry)
{
	struct page *p = frames(2);
	char *buf = frame_addr(p) + 0x10;
	struct iov_iter it;

	for (unsigned int sg_max : { 3u, 2u, 8u }) {
		SCOPED_TRACE(sg_max);
		Table t(8);

		iov_iter_ubuf(&it, ITER_SOURCE, buf, 8192);
		ssize_t expect = sg_max == 2 ? 8176 : 8192;

		EXPECT_EQ(extract_iter_to_sg(&it, 8192, &t.sgt, sg_max, 0), expect);
		std::vector<Entry> want = { { p, 0x10, 4080 }, { p + 1, 0, 4096 } };
		if (sg_max > 2)
			want.push_back({ p + 2, 0, 16 });
		EXPECT_EQ(t.got(), want);
		EXPECT_EQ(iov_iter_count(&it), 8192u - expect);
		EXPECT_EQ(host::pin_count(p), 1);
		/* The borrowed tail is clean again, the end mark where it was. */
		for (unsigned int k = t.sgt.nents; k < 8; k++) {
			EXPECT_EQ(sg_page(&t.ents[k]), nullptr);
			EXPECT_EQ(t.ents[k].length, 0u);
		}
		EXPECT_TRUE(sg_is_last(&t.ents[7]));
		EXPECT_EQ(sg_nents(t.ents.data()), 8);
		t.unpin();
	}
}

TEST_F(SgTest, ExtractUserFailureUnpinsEverythingAdded)
{
	struct page *p = frames(2);
	struct iovec iov[2] = { { frame_addr(p), PG }, { frame_addr(p) + 2 * PG, 2 * PG } };
	struct iov_iter it;
	Table t(16);

	/* The second segment faults: the pass that gets nothing undoes the first one. */
	host::user_poison(frame_addr(p) + 2 * PG, PG);
	iov_iter_init(&it, ITER_DEST, iov, 2, 3 * PG);
	EXPECT_EQ(extract_iter_to_sg(&it, 3 * PG, &t.sgt, 16, 0), -EFAULT);
	EXPECT_EQ(t.sgt.nents, 0u);
	EXPECT_EQ(host::pin_count(p), 0);
	EXPECT_EQ(sg_nents(t.ents.data()), 16);
	/* Nothing was consumed: the iterator is back at the start. */
	EXPECT_EQ(iov_iter_count(&it), 3 * PG);
	EXPECT_EQ(it.__iov, &iov[0]);
	EXPECT_EQ(it.iov_offset, 0u);

	/* Asking for more than the iterator holds is no failure. */
	iov_iter_init(&it, ITER_DEST, iov, 1, PG);
	EXPECT_EQ(extract_iter_to_sg(&it, 3 * PG, &t.sgt, 16, 0), (ssize_t)PG);
	EXPECT_EQ(t.sgt.nents, 1u);
	t.unpin();
	t.sgt.nents = 0;

	/* Memory that has no pages to take. */
	char *heap = (char *)aligned_alloc(PG, PG);
	iov_iter_ubuf(&it, ITER_DEST, heap, 100);
	EXPECT_EQ(extract_iter_to_sg(&it, 100, &t.sgt, 16, 0), -EFAULT);
	EXPECT_EQ(iov_iter_count(&it), 100u);
	free(heap);
}

TEST_F(SgTest, ExtractKernelKindsTakeNoReferences)
{
	struct page *p = frames(2);
	int refs = atomic_read(&page_folio(p)->_refcount);
	struct iov_iter it;

	{
		/* A kvec segment of 10000 bytes at page offset 100. */
		struct kvec kv = { frame_addr(p) + 100, 10000 };
		Table t(8);

		iov_iter_kvec(&it, ITER_SOURCE, &kv, 1, 10000);
		EXPECT_EQ(extract_iter_to_sg(&it, 10000, &t.sgt, 8, 0), 10000);
		EXPECT_EQ(t.got(), (std::vector<Entry>{ { p, 100, 3996 }, { p + 1, 0, 4096 },
							 { p + 2, 0, 1908 } }));
		EXPECT_EQ(iov_iter_count(&it), 0u);

		/* Out of entries inside a segment: only what went into entries counts. */
		Table u(2);
		iov_iter_kvec(&it, ITER_SOURCE, &kv, 1, 10000);
		EXPECT_EQ(extract_iter_to_sg(&it, 10000, &u.sgt, 2, 0), 8092);
		EXPECT_EQ(iov_iter_count(&it), 10000u - 8092);
	}
	{
		struct bio_vec bv[2];
		Table t(4);

		bvec_set_page(&bv[0], p, 6000, 300);
		bvec_set_page(&bv[1], p + 3, 100, 0);
		iov_iter_bvec(&it, ITER_DEST, bv, 2, 6100);
		iov_iter_advance(&it, 10);
		EXPECT_EQ(extract_iter_to_sg(&it, 5000, &t.sgt, 4, 0), 5000);
		EXPECT_EQ(t.got(), (std::vector<Entry>{ { p, 310, 5000 } }));
		EXPECT_EQ(extract_iter_to_sg(&it, 5000, &t.sgt, 4, 0), 1090);
		EXPECT_EQ(t.got(), (std::vector<Entry>{ { p, 310, 5000 }, { p, 5310, 990 },
							 { p + 3, 0, 100 } }));
	}
	EXPECT_EQ(atomic_read(&page_folio(p)->_refcount), refs);
}

TEST_F(SgTest, ExtractFolioQueueAndXarray)
{
	struct folio *f0 = page_folio(frames(0)), *f1 = page_folio(frames(1));
	struct folio *f2 = page_folio(frames(0));
	struct iov_iter it;

	{
		struct folio_queue fq;
		Table t(4);

		folioq_init(&fq);
		folioq_append(&fq, f0);
		folioq_append(&fq, f1);
		iov_iter_folio_queue(&it, ITER_SOURCE, &fq, 0, 0, 3 * PG);
		iov_iter_advance(&it, 1000);
		EXPECT_EQ(extract_iter_to_sg(&it, 5000, &t.sgt, 4, 0), 5000);
		EXPECT_EQ(t.got(), (std::vector<Entry>{ { &f0->page, 1000, 3096 },
							 { &f1->page, 0, 1904 } }));
		EXPECT_EQ(it.folioq_slot, 1);
		EXPECT_EQ(it.iov_offset, 1904u);
		EXPECT_EQ(iov_iter_count(&it), 3 * PG - 6000);
	}
	{
		DEFINE_XARRAY(xa);
		Table t(4);

		f0->index = 5;
		f2->index = 6;
		ASSERT_EQ(xa_err(xa_store(&xa, 5, f0, GFP_KERNEL)), 0);
		ASSERT_EQ(xa_err(xa_store(&xa, 6, f2, GFP_KERNEL)), 0);
		iov_iter_xarray(&it, ITER_SOURCE, &xa, 5 * PG + 100, 2 * PG - 100);
		EXPECT_EQ(extract_iter_to_sg(&it, 8092, &t.sgt, 4, 0), 8092);
		EXPECT_EQ(t.got(), (std::vector<Entry>{ { &f0->page, 100, 3996 },
							 { &f2->page, 0, 4096 } }));

		/* A range with no folio. */
		Table u(4);
		iov_iter_xarray(&it, ITER_SOURCE, &xa, 9 * PG, PG);
		EXPECT_EQ(extract_iter_to_sg(&it, PG, &u.sgt, 4, 0), 0);
		EXPECT_EQ(u.sgt.nents, 0u);
		xa_destroy(&xa);
	}
}

/*
 * Random iterators of the array kinds over frames, drained into tables a random number of
 * entries and bytes at a time: the bytes the entries describe, read back through the mapping
 * iterator, are the iterator's bytes in order.
 */
TEST_F(SgTest, ExtractedTablesDescribeTheIteratorBytes)
{
	std::mt19937 rng(test_seed() + 3);
	struct page *area = frames(6);	/* 64 frames */
	char *base = frame_addr(area);

	for (size_t k = 0; k < 64 * PG; k++)
		base[k] = (char)(k * 7 + (k >> 12));

	for (int round = 0; round < 150; round++) {
		unsigned int kind = rng() % 4, nseg = 1 + rng() % 6;
		std::vector<struct iovec> segs;
		std::vector<struct bio_vec> bvecs;
		std::vector<char> flat;
		struct iov_iter it;

		for (unsigned int k = 0; k < nseg; k++) {
			size_t start = rng() % (56 * PG), len = rng() % 3 ? rng() % (3 * PG) : 0;

			segs.push_back({ base + start, len });
			flat.insert(flat.end(), base + start, base + start + len);
		}
		if (kind == 0) {
			segs.resize(1);
			flat.resize(segs[0].iov_len);
			iov_iter_ubuf(&it, ITER_SOURCE, segs[0].iov_base, segs[0].iov_len);
		} else if (kind == 1) {
			iov_iter_init(&it, ITER_SOURCE, segs.data(), nseg, flat.size());
		} else if (kind == 2) {
			iov_iter_kvec(&it, ITER_SOURCE, (const struct kvec *)segs.data(), nseg,
				      flat.size());
		} else {
			for (const auto &sv : segs) {
				size_t off = (char *)sv.iov_base - base;
				struct bio_vec bv;

				bvec_set_page(&bv, area + off / PG, sv.iov_len, off % PG);
				bvecs.push_back(bv);
			}
			iov_iter_bvec(&it, ITER_SOURCE, bvecs.data(), nseg, flat.size());
		}
		size_t skip = flat.empty() ? 0 : rng() % flat.size();
		iov_iter_advance(&it, skip);

		std::vector<char> got;
		int stuck = 0;
		while (iov_iter_count(&it) && stuck < 3) {
			unsigned int sg_max = 1 + rng() % 8;
			size_t maxsize = 1 + rng() % (4 * PG);
			size_t before = iov_iter_count(&it);
			Table t(sg_max + rng() % 3);
			ssize_t n = extract_iter_to_sg(&it, maxsize, &t.sgt, sg_max, 0);

			ASSERT_GE(n, 0);
			ASSERT_LE((size_t)n, maxsize);
			ASSERT_LE(t.sgt.nents, sg_max);
			ASSERT_EQ(before - iov_iter_count(&it), (size_t)n);
			stuck = n ? 0 : stuck + 1;

			std::vector<char> part(n);
			ASSERT_EQ(sg_copy_to_buffer(t.ents.data(), t.sgt.nents, part.data(), n),
				  (size_t)n);
			got.insert(got.end(), part.begin(), part.end());
			if (kind < 2)
				t.unpin();
		}
		ASSERT_EQ(iov_iter_count(&it), 0u) << "round " << round;
		ASSERT_EQ(got, std::vector<char>(flat.begin() + skip, flat.end())) << "round " << round;
	}
	EXPECT_FALSE(warned());
}

TEST_F(SgTest, ExtractNothingAndUnsupportedKinds)
{
	struct page *p = frames(0);
	struct kvec kv = { frame_addr(p), 100 };
	struct iov_iter it;
	Table t(4);

	iov_iter_kvec(&it, ITER_SOURCE, &kv, 1, 100);
	EXPECT_EQ(extract_iter_to_sg(&it, 0, &t.sgt, 4, 0), 0);
	EXPECT_EQ(iov_iter_count(&it), 100u);
	EXPECT_EQ(t.sgt.nents, 0u);

	iov_iter_discard(&it, ITER_DEST, 100);
	EXPECT_EQ(extract_iter_to_sg(&it, 100, &t.sgt, 4, 0), -EIO);
	EXPECT_NE(host::log().find("extract_iter_to_sg(6) unsupported"), std::string::npos);
	EXPECT_TRUE(warned());
	host::clear_log();
	EXPECT_EQ(extract_iter_to_sg(&it, 100, &t.sgt, 4, 0), -EIO);
	EXPECT_FALSE(warned());	/* the warning is given once */
	EXPECT_NE(host::log().find("unsupported"), std::string::npos);
}

} /* namespace */

/*
 * Empty entries whose offsets reach past whole pages hold nothing: copying across them must
 * continue at the next entry's own offset.
 */
TEST_F(SgTest, EmptyEntriesWithPageOffsetsCarryNothingOver)
{
	struct page *a = frames(2), *b = frames(2), *c = frames(2), *d = frames(2);
	struct scatterlist sg[4];
	char out[64];

	sg_init_table(sg, 4);
	sg_set_page(&sg[0], a, 10, 3453);
	sg_set_page(&sg[1], b, 0, 5742);
	sg_set_page(&sg[2], c, 0, 4096);
	sg_set_page(&sg[3], d, 40, 8815);
	for (int k = 0; k < 10; k++)
		frame_addr(a)[3453 + k] = (char)('a' + k);
	for (int k = 0; k < 40; k++)
		frame_addr(d)[8815 + k] = (char)('A' + k);

	ASSERT_EQ(sg_pcopy_to_buffer(sg, 4, out, sizeof(out), 0), 50u);
	EXPECT_EQ(std::string(out, 10), "abcdefghij");
	for (int k = 0; k < 40; k++)
		ASSERT_EQ(out[10 + k], (char)('A' + k)) << k;
	/* Skipping into the last entry lands on its bytes, not on its first page. */
	ASSERT_EQ(sg_pcopy_to_buffer(sg, 4, out, 5, 12), 5u);
	EXPECT_EQ(std::string(out, 5), "CDEFG");
}
