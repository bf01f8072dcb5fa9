/*
 * Boot memory blocks: adds, merges and removals, node and flag changes through isolation,
 * top-down and bottom-up allocation with alignment and limits, array doubling, the iterators,
 * the hand-over to the page allocator, memory limits, the debugfs view, and a randomised check
 * of every change against a page-granular model.
 */
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "host_memblock.h"
#include "host_support.h"

#include <norvu/debugfs.h>
#include <norvu/memblock.h>
#include <norvu/mm.h>
#include <norvu/slab.h>
#include <arch/e820.h>

extern u64 (*memtest_host_read)(const volatile u64 *p);

namespace {

struct R {
	uint64_t base, size;
	int nid;
	uint32_t flags;
	bool operator==(const R &o) const
	{
		return base == o.base && size == o.size && nid == o.nid && flags == o.flags;
	}
};

std::ostream &operator<<(std::ostream &os, const R &r)
{
	return os << "{" << std::hex << r.base << "+" << r.size << std::dec << " nid " << r.nid
		  << " flags " << r.flags << "}";
}

std::vector<R> regions(const struct memblock_type &t)
{
	std::vector<R> v;

	for (unsigned long i = 0; i < t.cnt; i++)
		v.push_back({ t.regions[i].base, t.regions[i].size, t.regions[i].nid,
			      (uint32_t)t.regions[i].flags });
	return v;
}

/* Sorted, disjoint, merged, with the right total: the invariants of every type. */
void check_invariants(const struct memblock_type &t)
{
	uint64_t total = 0;

	ASSERT_LE(t.cnt, t.max);
	if (t.cnt == 0) {
		EXPECT_EQ(t.regions[0].size, 0u);
		EXPECT_EQ(t.regions[0].base, 0u);
		EXPECT_EQ(t.regions[0].nid, MAX_NUMNODES);
		EXPECT_EQ(t.total_size, 0u);
		return;
	}
	for (unsigned long i = 0; i < t.cnt; i++) {
		const struct memblock_region &r = t.regions[i];

		EXPECT_GT(r.size, 0u) << t.name << " region " << i;
		total += r.size;
		if (i) {
			const struct memblock_region &p = t.regions[i - 1];

			EXPECT_LE(p.base + p.size, r.base) << t.name << " overlap at " << i;
			EXPECT_FALSE(p.base + p.size == r.base && p.nid == r.nid &&
				     p.flags == r.flags)
				<< t.name << " unmerged at " << i;
		}
	}
	EXPECT_EQ(t.total_size, total) << t.name;
}

void reset_type(struct memblock_type *t, struct memblock_region *init, int *in_slab,
		const char *name)
{
	if (*in_slab)
		kfree(t->regions);
	*in_slab = 0;
	memset(init, 0, sizeof(struct memblock_region) * INIT_MEMBLOCK_REGIONS);
	init[0].nid = MAX_NUMNODES;
	t->cnt = 0;
	t->max = INIT_MEMBLOCK_REGIONS;
	t->total_size = 0;
	t->regions = init;
	t->name = name;
}

void memblock_reset()
{
	reset_type(&memblock.memory, memblock_memory_init_regions, &memblock_memory_in_slab,
		   "memory");
	reset_type(&memblock.reserved, memblock_reserved_init_regions,
		   &memblock_reserved_in_slab, "reserved");
	memblock.bottom_up = false;
	memblock.current_limit = MEMBLOCK_ALLOC_ANYWHERE;
	memblock_debug = 0;
	memblock_can_resize = 0;
	system_has_some_mirror = false;
	kho_scratch_only = false;
	movable_node_enabled = false;
	mirrored_kernelcore = false;
	host::set_slab_available(false);
	host::boot_handover_reset();
	host::clear_log();
}

class Memblock : public ::testing::Test {
protected:
	void SetUp() override { memblock_reset(); }
	void TearDown() override
	{
		check_invariants(memblock.memory);
		check_invariants(memblock.reserved);
		memblock_reset();
		host::set_slab_available(true);
	}
};

constexpr uint64_t K = 1024, M = 1024 * K, G = 1024 * M;
constexpr int NONODE = MAX_NUMNODES;	/* memory whose node is not known yet */
constexpr int NOID = NUMA_NO_NODE;	/* reservations made without a node */

/* ---------------------------------------------------------------------------------------- */

struct AddStep {
	uint64_t base, size;
	int nid;
	uint32_t flags;
};

struct AddCase {
	const char *name;
	std::vector<AddStep> steps;
	std::vector<R> expect;
};

class MemblockAdd : public Memblock, public ::testing::WithParamInterface<AddCase> {};

TEST_P(MemblockAdd, Table)
{
	const AddCase &c = GetParam();

	for (const AddStep &s : c.steps)
		ASSERT_EQ(memblock_add_node(s.base, s.size, s.nid, (enum memblock_flags)s.flags),
			  0);
	EXPECT_EQ(regions(memblock.memory), c.expect);
}

INSTANTIATE_TEST_SUITE_P(
	Cases, MemblockAdd,
	::testing::Values(
		AddCase{ "single", { { 1 * M, 1 * M, 0, 0 } }, { { 1 * M, 1 * M, 0, 0 } } },
		AddCase{ "zero_size", { { 1 * M, 0, 0, 0 } }, {} },
		AddCase{ "adjacent_below_merges",
			 { { 2 * M, 1 * M, 0, 0 }, { 1 * M, 1 * M, 0, 0 } },
			 { { 1 * M, 2 * M, 0, 0 } } },
		AddCase{ "adjacent_above_merges",
			 { { 1 * M, 1 * M, 0, 0 }, { 2 * M, 1 * M, 0, 0 } },
			 { { 1 * M, 2 * M, 0, 0 } } },
		AddCase{ "adjacent_other_node_stays",
			 { { 1 * M, 1 * M, 0, 0 }, { 2 * M, 1 * M, 1, 0 } },
			 { { 1 * M, 1 * M, 0, 0 }, { 2 * M, 1 * M, 1, 0 } } },
		AddCase{ "adjacent_other_flags_stays",
			 { { 1 * M, 1 * M, 0, 0 }, { 2 * M, 1 * M, 0, MEMBLOCK_HOTPLUG } },
			 { { 1 * M, 1 * M, 0, 0 }, { 2 * M, 1 * M, 0, MEMBLOCK_HOTPLUG } } },
		AddCase{ "contained_is_noop",
			 { { 1 * M, 4 * M, 0, 0 }, { 2 * M, 1 * M, 0, 0 } },
			 { { 1 * M, 4 * M, 0, 0 } } },
		AddCase{ "overlap_three_fills_gaps_and_merges",
			 { { 1 * M, 1 * M, 0, 0 },
			   { 3 * M, 1 * M, 0, 0 },
			   { 5 * M, 1 * M, 0, 0 },
			   { 0, 8 * M, 0, 0 } },
			 { { 0, 8 * M, 0, 0 } } },
		AddCase{ "overlap_keeps_existing_node_in_overlap",
			 { { 2 * M, 2 * M, 1, 0 }, { 1 * M, 4 * M, 0, 0 } },
			 { { 1 * M, 1 * M, 0, 0 },
			   { 2 * M, 2 * M, 1, 0 },
			   { 4 * M, 1 * M, 0, 0 } } },
		AddCase{ "partial_overlap_extends",
			 { { 1 * M, 2 * M, 0, 0 }, { 2 * M, 2 * M, 0, 0 } },
			 { { 1 * M, 3 * M, 0, 0 } } },
		AddCase{ "top_of_address_space_is_cut",
			 { { ~0ULL - 4 * K + 1, 64 * K, 0, 0 } },
			 { { ~0ULL - 4 * K + 1, 4 * K - 1, 0, 0 } } },
		AddCase{ "unsorted_adds_sorted",
			 { { 8 * M, 1 * M, NONODE, 0 }, { 1 * M, 1 * M, NONODE, 0 },
			   { 4 * M, 1 * M, NONODE, 0 } },
			 { { 1 * M, 1 * M, NONODE, 0 }, { 4 * M, 1 * M, NONODE, 0 },
			   { 8 * M, 1 * M, NONODE, 0 } } }),
	[](const ::testing::TestParamInfo<AddCase> &info) { return std::string(info.param.name); });

TEST_F(Memblock, PlainAddHasNoNodeYet)
{
	ASSERT_EQ(memblock_add(16 * M, 16 * M), 0);
	EXPECT_EQ(regions(memblock.memory), (std::vector<R>{ { 16 * M, 16 * M, NONODE, 0 } }));
	EXPECT_EQ(memblock_phys_mem_size(), 16 * M);
	EXPECT_EQ(memblock_start_of_DRAM(), 16 * M);
	EXPECT_EQ(memblock_end_of_DRAM(), 32 * M);
}

TEST_F(Memblock, EndOfDramWithoutMemoryIsZero)
{
	EXPECT_EQ(memblock_end_of_DRAM(), 0u);
	EXPECT_EQ(memblock_start_of_DRAM(), 0u);
}

TEST_F(Memblock, RemoveSplitsAndLastRemovalRestoresRegionZero)
{
	ASSERT_EQ(memblock_add(0, 16 * M), 0);
	ASSERT_EQ(memblock_remove(4 * M, 4 * M), 0);
	EXPECT_EQ(regions(memblock.memory),
		  (std::vector<R>{ { 0, 4 * M, NONODE, 0 }, { 8 * M, 8 * M, NONODE, 0 } }));
	EXPECT_EQ(memblock.memory.total_size, 12 * M);

	/* A removal over a gap and both neighbours' edges. */
	ASSERT_EQ(memblock_remove(3 * M, 6 * M), 0);
	EXPECT_EQ(regions(memblock.memory),
		  (std::vector<R>{ { 0, 3 * M, NONODE, 0 }, { 9 * M, 7 * M, NONODE, 0 } }));

	ASSERT_EQ(memblock_remove(0, 32 * M), 0);
	EXPECT_EQ(memblock.memory.cnt, 0u);
	EXPECT_EQ(memblock.memory.regions[0].nid, MAX_NUMNODES);
	EXPECT_EQ(memblock.memory.regions[0].size, 0u);

	/* An empty type takes a new range as region 0 again. */
	ASSERT_EQ(memblock_add(5 * M, 1 * M), 0);
	EXPECT_EQ(regions(memblock.memory), (std::vector<R>{ { 5 * M, 1 * M, NONODE, 0 } }));
}

TEST_F(Memblock, ReserveAcrossMemoryBoundaries)
{
	ASSERT_EQ(memblock_add_node(0, 4 * M, 0, MEMBLOCK_NONE), 0);
	ASSERT_EQ(memblock_add_node(4 * M, 4 * M, 1, MEMBLOCK_NONE), 0);
	ASSERT_EQ(memblock_reserve(3 * M, 2 * M), 0);

	/* Reserved ranges do not follow memory's boundaries: one region, no node. */
	EXPECT_EQ(regions(memblock.reserved), (std::vector<R>{ { 3 * M, 2 * M, NOID, 0 } }));
	EXPECT_TRUE(memblock_is_reserved(3 * M));
	EXPECT_TRUE(memblock_is_reserved(5 * M - 1));
	EXPECT_FALSE(memblock_is_reserved(5 * M));
	EXPECT_TRUE(memblock_is_region_reserved(0, 3 * M + 1));
	EXPECT_FALSE(memblock_is_region_reserved(0, 3 * M));
	EXPECT_TRUE(memblock_is_region_memory(1 * M, 3 * M));
	EXPECT_FALSE(memblock_is_region_memory(3 * M, 2 * M));	/* two regions */
	EXPECT_EQ(memblock_reserved_size(), 2 * M);
	EXPECT_EQ(memblock_estimated_nr_free_pages(), (8 * M - 2 * M) / PAGE_SIZE);
	/* Reservations outside memory larger than memory itself: an estimate of 0, not a wrap. */
	ASSERT_EQ(memblock_reserve(1 * G, 16 * M), 0);
	EXPECT_EQ(memblock_estimated_nr_free_pages(), 0UL);
	ASSERT_EQ(memblock_phys_free(1 * G, 16 * M), 0);

	ASSERT_EQ(memblock_phys_free(3 * M + 4 * K, 4 * K), 0);
	EXPECT_EQ(regions(memblock.reserved),
		  (std::vector<R>{ { 3 * M, 4 * K, NUMA_NO_NODE, 0 },
				   { 3 * M + 8 * K, 2 * M - 8 * K, NUMA_NO_NODE, 0 } }));
}

TEST_F(Memblock, NodeAndFlagChangesIsolateAndMergeBack)
{
	ASSERT_EQ(memblock_add(0, 64 * M), 0);
	ASSERT_EQ(memblock_set_node(16 * M, 16 * M, &memblock.memory, 1), 0);
	EXPECT_EQ(regions(memblock.memory),
		  (std::vector<R>{ { 0, 16 * M, NONODE, 0 },
				   { 16 * M, 16 * M, 1, 0 },
				   { 32 * M, 32 * M, NONODE, 0 } }));

	ASSERT_EQ(memblock_mark_hotplug(20 * M, 20 * M), 0);
	EXPECT_EQ(regions(memblock.memory),
		  (std::vector<R>{ { 0, 16 * M, NONODE, 0 },
				   { 16 * M, 4 * M, 1, 0 },
				   { 20 * M, 12 * M, 1, MEMBLOCK_HOTPLUG },
				   { 32 * M, 8 * M, NONODE, MEMBLOCK_HOTPLUG },
				   { 40 * M, 24 * M, NONODE, 0 } }));

	ASSERT_EQ(memblock_clear_hotplug(0, PHYS_ADDR_MAX), 0);
	ASSERT_EQ(memblock_set_node(0, PHYS_ADDR_MAX, &memblock.memory, 0), 0);
	EXPECT_EQ(regions(memblock.memory), (std::vector<R>{ { 0, 64 * M, 0, 0 } }));

	/* Node lookups of frames. */
	unsigned long s = 0, e = 0;
	EXPECT_EQ(memblock_search_pfn_nid(5, &s, &e), 0);
	EXPECT_EQ(s, 0u);
	EXPECT_EQ(e, 64 * M / PAGE_SIZE);
	EXPECT_EQ(memblock_search_pfn_nid(64 * M / PAGE_SIZE, &s, &e), NUMA_NO_NODE);
}

TEST_F(Memblock, FlagsOfEveryKind)
{
	struct {
		int (*set)(phys_addr_t, phys_addr_t);
		int (*clear)(phys_addr_t, phys_addr_t);
		uint32_t flag;
	} kinds[] = {
		{ memblock_mark_hotplug, memblock_clear_hotplug, MEMBLOCK_HOTPLUG },
		{ memblock_mark_nomap, memblock_clear_nomap, MEMBLOCK_NOMAP },
		{ memblock_mark_kho_scratch, memblock_clear_kho_scratch, MEMBLOCK_KHO_SCRATCH },
	};

	ASSERT_EQ(memblock_add(0, 8 * M), 0);
	for (auto &k : kinds) {
		ASSERT_EQ(k.set(2 * M, 2 * M), 0);
		EXPECT_EQ(memblock.memory.cnt, 3u);
		EXPECT_EQ((uint32_t)memblock.memory.regions[1].flags, k.flag);
		ASSERT_EQ(k.clear(0, 8 * M), 0);
		EXPECT_EQ(regions(memblock.memory), (std::vector<R>{ { 0, 8 * M, NONODE, 0 } }));
	}

	/* nomap memory is memory, but not mapped memory. */
	ASSERT_EQ(memblock_mark_nomap(2 * M, 2 * M), 0);
	EXPECT_TRUE(memblock_is_memory(3 * M));
	EXPECT_FALSE(memblock_is_map_memory(3 * M));
	EXPECT_TRUE(memblock_is_map_memory(1 * M));
	EXPECT_FALSE(memblock_is_memory(9 * M));

	/* Mirror marking does nothing unless kernelcore=mirror asked for it. */
	ASSERT_EQ(memblock_mark_mirror(0, 1 * M), 0);
	EXPECT_FALSE(memblock_has_mirror());
	mirrored_kernelcore = true;
	ASSERT_EQ(memblock_mark_mirror(0, 1 * M), 0);
	EXPECT_TRUE(memblock_has_mirror());
	EXPECT_EQ((uint32_t)memblock.memory.regions[0].flags, (uint32_t)MEMBLOCK_MIRROR);

	ASSERT_EQ(memblock_reserve(5 * M, 1 * M), 0);
	ASSERT_EQ(memblock_reserved_mark_noinit(5 * M, 4 * K), 0);
	EXPECT_EQ((uint32_t)memblock.reserved.regions[0].flags, (uint32_t)MEMBLOCK_RSRV_NOINIT);
}

/* ---------------------------------------------------------------------------------------- */
/* Allocation                                                                               */
/* ---------------------------------------------------------------------------------------- */

struct AllocCase {
	const char *name;
	bool bottom_up;
	uint64_t size, align, start, end;
	uint64_t expect;
};

class MemblockAlloc : public Memblock, public ::testing::WithParamInterface<AllocCase> {};

/* Memory [0, 16M) and [32M, 48M); reserved [40M, 48M) and [1M, 2M). */
TEST_P(MemblockAlloc, Table)
{
	const AllocCase &c = GetParam();

	ASSERT_EQ(memblock_add(0, 16 * M), 0);
	ASSERT_EQ(memblock_add(32 * M, 16 * M), 0);
	ASSERT_EQ(memblock_reserve(40 * M, 8 * M), 0);
	ASSERT_EQ(memblock_reserve(1 * M, 1 * M), 0);
	memblock_set_bottom_up(c.bottom_up);

	phys_addr_t before = memblock_reserved_size();
	phys_addr_t got = memblock_phys_alloc_range(c.size, c.align, c.start, c.end);

	EXPECT_EQ(got, c.expect);
	if (got) {
		EXPECT_EQ(got % (c.align ? c.align : SMP_CACHE_BYTES), 0u);
		EXPECT_GE(got, (phys_addr_t)PAGE_SIZE);
		EXPECT_TRUE(memblock_is_reserved(got));
		EXPECT_TRUE(memblock_is_reserved(got + c.size - 1));
		EXPECT_EQ(memblock_reserved_size(), before + c.size);
		EXPECT_EQ(memblock_reserved_kern_size(PHYS_ADDR_MAX, NUMA_NO_NODE), c.size);
	} else {
		EXPECT_EQ(memblock_reserved_size(), before);
	}
}

INSTANTIATE_TEST_SUITE_P(
	Cases, MemblockAlloc,
	::testing::Values(
		AllocCase{ "top_down_highest", false, 4 * K, 4 * K, 0, 0, 40 * M - 4 * K },
		AllocCase{ "top_down_aligned", false, 4 * K, 1 * M, 0, 0, 39 * M },
		AllocCase{ "top_down_big_align", false, 4 * K, 16 * M, 0, 0, 32 * M },
		AllocCase{ "top_down_max_addr", false, 8 * K, 4 * K, 0, 20 * M, 16 * M - 8 * K },
		AllocCase{ "top_down_window", false, 4 * K, 4 * K, 1 * M, 2 * M + 4 * K, 2 * M },
		AllocCase{ "top_down_too_big", false, 17 * M, 4 * K, 0, 0, 0 },
		AllocCase{ "top_down_never_page_zero", false, 4 * K, 4 * K, 0, 4 * K, 0 },
		AllocCase{ "top_down_low_window", false, 4 * K, 4 * K, 0, 8 * K, 4 * K },
		AllocCase{ "bottom_up_lowest", true, 4 * K, 4 * K, 0, 0, 4 * K },
		AllocCase{ "bottom_up_aligned", true, 4 * K, 1 * M, 0, 0, 2 * M },
		AllocCase{ "bottom_up_min_addr", true, 1 * M, 4 * K, 15 * M + 4 * K, 0, 32 * M },
		AllocCase{ "bottom_up_fits_exactly", true, 14 * M, 4 * K, 0, 0, 2 * M },
		AllocCase{ "bottom_up_too_big", true, 15 * M, 4 * K, 0, 0, 0 },
		AllocCase{ "zero_align_is_cache_line", true, 100, 0, 0, 0, 4 * K },
		AllocCase{ "empty_window", false, 4 * K, 4 * K, 20 * M, 30 * M, 0 }),
	[](const ::testing::TestParamInfo<AllocCase> &info) {
		return std::string(info.param.name);
	});

TEST_F(Memblock, CurrentLimitCapsAllocations)
{
	ASSERT_EQ(memblock_add(0, 64 * M), 0);
	memblock_set_current_limit(8 * M);
	EXPECT_EQ(memblock_get_current_limit(), 8 * M);
	EXPECT_EQ(memblock_phys_alloc(4 * K, 4 * K), 8 * M - 4 * K);
	EXPECT_EQ(memblock_phys_alloc_try_nid(4 * K, 4 * K, NUMA_NO_NODE), 8 * M - 8 * K);
	/* MEMBLOCK_ALLOC_NOLEAKTRACE means the limit as well. */
	EXPECT_EQ(memblock_phys_alloc_range(4 * K, 4 * K, 0, MEMBLOCK_ALLOC_NOLEAKTRACE),
		  8 * M - 12 * K);
	/* An explicit end above the limit is taken as given by the physical form. */
	EXPECT_EQ(memblock_phys_alloc_range(4 * K, 4 * K, 0, 32 * M), 32 * M - 4 * K);
}

TEST_F(Memblock, NodeFallbackAndExactNode)
{
	ASSERT_EQ(memblock_add_node(0, 8 * M, 0, MEMBLOCK_NONE), 0);
	ASSERT_EQ(memblock_add_node(8 * M, 8 * M, 1, MEMBLOCK_NONE), 0);

	/* On its node, recorded with the node. */
	phys_addr_t a = memblock_phys_alloc_try_nid(1 * M, 1 * M, 0);
	EXPECT_EQ(a, 7 * M);
	EXPECT_EQ(regions(memblock.reserved),
		  (std::vector<R>{ { 7 * M, 1 * M, 0, MEMBLOCK_RSRV_KERN } }));

	/* Too big for node 0: another node, recorded without a node. */
	phys_addr_t b = memblock_phys_alloc_try_nid(7 * M, 1 * M, 0);
	EXPECT_EQ(b, 9 * M);
	EXPECT_EQ(memblock.reserved.regions[1].nid, NUMA_NO_NODE);
	EXPECT_EQ(memblock_reserved_kern_size(PHYS_ADDR_MAX, 0), 1 * M);
	EXPECT_EQ(memblock_reserved_kern_size(PHYS_ADDR_MAX, NUMA_NO_NODE), 8 * M);
	EXPECT_EQ(memblock_reserved_kern_size(8 * M + 512 * K, NUMA_NO_NODE), 1 * M);

	/* Exact: no fallback. */
	EXPECT_EQ(memblock_alloc_exact_nid_raw(7 * M, 1 * M, 0, MEMBLOCK_ALLOC_ACCESSIBLE, 0),
		  nullptr);
}

TEST_F(Memblock, MirrorFallsBackWithOneWarning)
{
	mirrored_kernelcore = true;
	ASSERT_EQ(memblock_add(0, 16 * M), 0);
	ASSERT_EQ(memblock_mark_mirror(0, 4 * M), 0);
	ASSERT_EQ(memblock_reserve(4 * K, 4 * M - 4 * K), 0);	/* all mirrored memory used */

	phys_addr_t a = memblock_phys_alloc(4 * K, 4 * K);
	EXPECT_EQ(a, 16 * M - 4 * K);
	std::string log = host::log();
	size_t first = log.find("Could not allocate 0x0000000000001000 bytes of mirrored memory");
	if (first == std::string::npos)	/* %pap not yet rendered as an address */
		first = log.find("bytes of mirrored memory");
	EXPECT_NE(first, std::string::npos) << log;
	EXPECT_EQ(log.find("mirrored memory", log.find('\n', first)), std::string::npos) << log;

	/* With mirrored memory free, it is used first. */
	ASSERT_EQ(memblock_phys_free(2 * M, 4 * K), 0);
	EXPECT_EQ(memblock_phys_alloc(4 * K, 4 * K), 2 * M);
}

TEST_F(Memblock, VirtualAllocationsZeroAndRetryWithoutLowerLimit)
{
	std::vector<unsigned char> buf(4 * M + PAGE_SIZE, 0xa5);
	uintptr_t va = ((uintptr_t)buf.data() + PAGE_SIZE - 1) & ~(uintptr_t)(PAGE_SIZE - 1);
	phys_addr_t pa = __pa(va);

	ASSERT_EQ(memblock_add(pa, 4 * M), 0);
	memblock_set_bottom_up(true);

	auto *p = (unsigned char *)memblock_alloc(64 * K, PAGE_SIZE);
	ASSERT_EQ((uintptr_t)p, va);
	for (size_t i = 0; i < 64 * K; i++)
		ASSERT_EQ(p[i], 0) << i;

	auto *raw = (unsigned char *)memblock_alloc_raw(4 * K, PAGE_SIZE);
	ASSERT_EQ((uintptr_t)raw, va + 64 * K);
	EXPECT_EQ(raw[0], 0xa5);	/* raw: not cleared */

	/* Nothing above min_addr: the whole range below max_addr is tried. */
	auto *q = (unsigned char *)memblock_alloc_from(4 * K, PAGE_SIZE, pa + 8 * M);
	EXPECT_EQ((uintptr_t)q, va + 68 * K);

	memblock_free(q, 4 * K);
	EXPECT_FALSE(memblock_is_reserved(pa + 68 * K));
	memblock_free(nullptr, 4 * K);

	EXPECT_EQ(memblock_alloc(8 * M, PAGE_SIZE), nullptr);
}

TEST_F(Memblock, AllocationAfterSlabIsServedBySlab)
{
	host::set_slab_available(true);
	ASSERT_EQ(memblock_add(0, 16 * M), 0);
	void *p = memblock_alloc(128, 8);
	ASSERT_NE(p, nullptr);
	EXPECT_EQ(((unsigned char *)p)[0], 0);
	EXPECT_EQ(memblock.reserved.cnt, 0u);
	kfree(p);
}

/* ---------------------------------------------------------------------------------------- */
/* Growing the arrays                                                                       */
/* ---------------------------------------------------------------------------------------- */

TEST_F(Memblock, DoublingThroughSlab)
{
	host::set_slab_available(true);
	memblock_allow_resize();
	for (uint64_t i = 0; i < 300; i++)
		ASSERT_EQ(memblock_add(i * 2 * M, 1 * M), 0);
	EXPECT_EQ(memblock.memory.cnt, 300u);
	EXPECT_EQ(memblock.memory.max, 512u);
	EXPECT_EQ(memblock_memory_in_slab, 1);
	EXPECT_EQ(memblock.memory.total_size, 300 * M);
	check_invariants(memblock.memory);

	/* Filling every hole merges everything back into one region. */
	ASSERT_EQ(memblock_add(0, 600 * M), 0);
	EXPECT_EQ(regions(memblock.memory), (std::vector<R>{ { 0, 600 * M, NONODE, 0 } }));
}

TEST_F(Memblock, DoublingFromBootMemoryAvoidsTheNewRange)
{
	std::vector<unsigned char> buf(8 * M + PAGE_SIZE);
	uintptr_t va = ((uintptr_t)buf.data() + PAGE_SIZE - 1) & ~(uintptr_t)(PAGE_SIZE - 1);
	phys_addr_t pa = __pa(va);

	ASSERT_EQ(memblock_add(pa, 8 * M), 0);
	memblock_allow_resize();
	memblock_set_bottom_up(true);

	/* 128 separate reservations fill the array; the 129th needs a bigger one. */
	for (uint64_t i = 0; i < 128; i++)
		ASSERT_EQ(memblock_reserve(pa + 4 * M + i * 8 * K, 4 * K), 0);
	EXPECT_EQ(memblock.reserved.max, 128u);
	phys_addr_t nb = pa + 64 * K;
	ASSERT_EQ(memblock_reserve(nb, 4 * K), 0);
	EXPECT_EQ(memblock.reserved.max, 256u);
	EXPECT_EQ(memblock_reserved_in_slab, 0);

	/* The new array is reserved, kernel-owned, in boot memory, and not over the new range. */
	phys_addr_t arr = __pa(memblock.reserved.regions);
	phys_addr_t arr_size = PAGE_ALIGN(256 * sizeof(struct memblock_region));
	EXPECT_TRUE(memblock_is_memory(arr));
	EXPECT_FALSE(memblock_addrs_overlap(arr, arr_size, nb, 4 * K));
	EXPECT_GE(arr, nb + 4 * K);	/* searched above the new range first */
	EXPECT_EQ(memblock_reserved_kern_size(PHYS_ADDR_MAX, NUMA_NO_NODE), arr_size);
	EXPECT_EQ(memblock.reserved.cnt, 130u);

	/* Grow again: the old array from boot memory goes back. */
	for (uint64_t i = 0; i < 130; i++)
		ASSERT_EQ(memblock_reserve(pa + 6 * M + i * 8 * K, 4 * K), 0);
	EXPECT_EQ(memblock.reserved.max, 512u);
	EXPECT_FALSE(memblock_is_reserved(arr));
	EXPECT_EQ(memblock_reserved_kern_size(PHYS_ADDR_MAX, NUMA_NO_NODE),
		  PAGE_ALIGN(512 * sizeof(struct memblock_region)));

	/* The arrays live in the buffer: check and drop them before it goes. */
	check_invariants(memblock.memory);
	check_invariants(memblock.reserved);
	memblock_reset();
}

/*
 * A reservation from address 0 over all free memory: there is room neither above it nor below
 * it, so the array cannot grow ("below 0" must not turn into "anywhere up to the limit").
 */
TEST_F(Memblock, DoublingNeverPutsTheArrayInsideARangeFromZero)
{
	std::vector<unsigned char> buf(8 * M + PAGE_SIZE);
	uintptr_t va = ((uintptr_t)buf.data() + PAGE_SIZE - 1) & ~(uintptr_t)(PAGE_SIZE - 1);
	phys_addr_t pa = __pa(va);

	ASSERT_EQ(memblock_add(pa, 8 * M), 0);
	memblock_allow_resize();
	for (uint64_t i = 0; i < 128; i++)
		ASSERT_EQ(memblock_reserve(pa + 4 * M + i * 8 * K, 4 * K), 0);
	auto before = regions(memblock.reserved);

	for (phys_addr_t start : { (phys_addr_t)0, (phys_addr_t)1 }) {
		int ret = memblock_reserve(start, pa + 8 * M - start);

		/* Had it grown, the new array would lie inside the range it was grown for. */
		EXPECT_EQ(ret, -ENOMEM) << "start " << start;
		EXPECT_EQ(memblock.reserved.regions, memblock_reserved_init_regions);
		EXPECT_EQ(regions(memblock.reserved), before);
	}
	EXPECT_NE(host::log().find("memblock: Failed to double reserved array from 128 to 256"),
		  std::string::npos) << host::log();
	check_invariants(memblock.memory);
	check_invariants(memblock.reserved);
	memblock_reset();
}

TEST_F(Memblock, DoublingFailureLeavesArraysAlone)
{
	/* Memory too small for a doubled array (two pages). */
	std::vector<unsigned char> buf(2 * PAGE_SIZE);
	uintptr_t va = ((uintptr_t)buf.data() + PAGE_SIZE - 1) & ~(uintptr_t)(PAGE_SIZE - 1);

	ASSERT_EQ(memblock_add(__pa(va), PAGE_SIZE), 0);
	memblock_allow_resize();
	for (uint64_t i = 0; i < 128; i++)
		ASSERT_EQ(memblock_reserve(1 * G + i * 8 * K, 4 * K), 0);
	auto before = regions(memblock.reserved);
	EXPECT_EQ(memblock_reserve(2 * G, 4 * K), -ENOMEM);
	EXPECT_EQ(regions(memblock.reserved), before);
	EXPECT_NE(host::log().find(
			  "memblock: Failed to double reserved array from 128 to 256 entries !"),
		  std::string::npos) << host::log();

	/* Isolation needs two spare slots: a split fails the same way. */
	EXPECT_EQ(memblock_phys_free(1 * G + 1 * K, 1 * K), -ENOMEM);
	EXPECT_EQ(regions(memblock.reserved), before);
}

TEST_F(Memblock, DoublingBeforeResizeIsAllowedStops)
{
	EXPECT_DEATH(
		{
			for (uint64_t i = 0; i < 129; i++)
				memblock_add(i * 2 * M, 1 * M);
		},
		"memblock: cannot resize memory array");
}

/* ---------------------------------------------------------------------------------------- */
/* Iterators                                                                                */
/* ---------------------------------------------------------------------------------------- */

using Ranges = std::vector<std::pair<uint64_t, uint64_t>>;

TEST_F(Memblock, FreeRangesAreMemoryMinusReserved)
{
	ASSERT_EQ(memblock_add_node(0, 8 * M, 0, MEMBLOCK_NONE), 0);
	ASSERT_EQ(memblock_add_node(8 * M, 8 * M, 1, MEMBLOCK_NONE), 0);
	ASSERT_EQ(memblock_add_node(32 * M, 8 * M, 1, MEMBLOCK_NONE), 0);
	ASSERT_EQ(memblock_reserve(0, 1 * M), 0);
	ASSERT_EQ(memblock_reserve(7 * M, 2 * M), 0);	/* across the node boundary */
	ASSERT_EQ(memblock_reserve(20 * M, 1 * M), 0);	/* in no memory */
	ASSERT_EQ(memblock_reserve(39 * M, 2 * M), 0);	/* past the end */

	Ranges fwd, rev, n1;
	phys_addr_t s, e;
	int nid;
	u64 i;

	for_each_free_mem_range(i, NUMA_NO_NODE, MEMBLOCK_NONE, &s, &e, &nid)
		fwd.push_back({ s, e });
	for_each_free_mem_range_reverse(i, NUMA_NO_NODE, MEMBLOCK_NONE, &s, &e, &nid)
		rev.insert(rev.begin(), { s, e });
	for_each_free_mem_range(i, 1, MEMBLOCK_NONE, &s, &e, &nid) {
		EXPECT_EQ(nid, 1);
		n1.push_back({ s, e });
	}

	Ranges expect = { { 1 * M, 7 * M }, { 9 * M, 16 * M }, { 32 * M, 39 * M } };
	EXPECT_EQ(fwd, expect);
	EXPECT_EQ(rev, expect);
	EXPECT_EQ(n1, (Ranges{ { 9 * M, 16 * M }, { 32 * M, 39 * M } }));

	/* Plain walks over one type. */
	Ranges mem, res;
	for_each_mem_range(i, &s, &e)
		mem.push_back({ s, e });
	EXPECT_EQ(mem, (Ranges{ { 0, 8 * M }, { 8 * M, 16 * M }, { 32 * M, 40 * M } }));
	for_each_reserved_mem_range(i, &s, &e)
		res.push_back({ s, e });
	EXPECT_EQ(res.size(), 4u);
	Ranges memrev;
	for_each_mem_range_rev(i, &s, &e)
		memrev.insert(memrev.begin(), { s, e });
	EXPECT_EQ(memrev, mem);
}

TEST_F(Memblock, IteratorFiltersByFlags)
{
	ASSERT_EQ(memblock_add(0, 4 * M), 0);
	ASSERT_EQ(memblock_add_node(4 * M, 4 * M, NONODE, MEMBLOCK_NOMAP), 0);
	ASSERT_EQ(memblock_add_node(8 * M, 4 * M, NONODE, MEMBLOCK_DRIVER_MANAGED), 0);
	ASSERT_EQ(memblock_add_node(12 * M, 4 * M, NONODE, MEMBLOCK_HOTPLUG), 0);

	auto walk = [](uint32_t flags) {
		Ranges v;
		phys_addr_t s, e;
		u64 i;

		for_each_free_mem_range(i, NUMA_NO_NODE, (enum memblock_flags)flags, &s, &e, NULL)
			v.push_back({ s, e });
		return v;
	};

	EXPECT_EQ(walk(MEMBLOCK_NONE), (Ranges{ { 0, 4 * M }, { 12 * M, 16 * M } }));
	EXPECT_EQ(walk(MEMBLOCK_NOMAP),
		  (Ranges{ { 0, 4 * M }, { 4 * M, 8 * M }, { 12 * M, 16 * M } }));
	EXPECT_EQ(walk(MEMBLOCK_DRIVER_MANAGED),
		  (Ranges{ { 0, 4 * M }, { 8 * M, 12 * M }, { 12 * M, 16 * M } }));
	movable_node_enabled = true;
	EXPECT_EQ(walk(MEMBLOCK_NONE), (Ranges{ { 0, 4 * M } }));
	EXPECT_EQ(walk(MEMBLOCK_HOTPLUG), (Ranges{ { 0, 4 * M }, { 12 * M, 16 * M } }));
	movable_node_enabled = false;
	ASSERT_EQ(memblock_mark_kho_scratch(1 * M, 1 * M), 0);
	EXPECT_EQ(walk(MEMBLOCK_KHO_SCRATCH), (Ranges{ { 1 * M, 2 * M } }));
}

TEST_F(Memblock, PfnRangesAreWholeFrames)
{
	/* Whole frames 1 and 2; then no whole frame at all; then frames 256..511. */
	ASSERT_EQ(memblock_add_node(100, 3 * PAGE_SIZE, 0, MEMBLOCK_NONE), 0);
	ASSERT_EQ(memblock_add_node(16 * K + 1, PAGE_SIZE, 0, MEMBLOCK_NONE), 0);
	ASSERT_EQ(memblock_add_node(1 * M, 1 * M, 1, MEMBLOCK_NONE), 0);

	std::vector<std::tuple<unsigned long, unsigned long, int>> all, n1;
	unsigned long s, e;
	int nid, i;

	for_each_mem_pfn_range(i, MAX_NUMNODES, &s, &e, &nid)
		all.push_back({ s, e, nid });
	for_each_mem_pfn_range(i, 1, &s, &e, &nid)
		n1.push_back({ s, e, nid });
	EXPECT_EQ(all, (std::vector<std::tuple<unsigned long, unsigned long, int>>{
			       { 1, 3, 0 }, { 256, 512, 1 } }));
	EXPECT_EQ(n1, (std::vector<std::tuple<unsigned long, unsigned long, int>>{
			      { 256, 512, 1 } }));

	/* Part of the last page of the address space holds no whole frame: rounding up the
	 * start must not wrap to frame 0. */
	ASSERT_EQ(memblock_add_node(PHYS_ADDR_MAX - 0xffe, 0x800, 2, MEMBLOCK_NONE), 0);
	all.clear();
	for_each_mem_pfn_range(i, MAX_NUMNODES, &s, &e, &nid)
		all.push_back({ s, e, nid });
	EXPECT_EQ(all, (std::vector<std::tuple<unsigned long, unsigned long, int>>{
			       { 1, 3, 0 }, { 256, 512, 1 } }));
	EXPECT_TRUE(memblock_validate_numa_coverage(0));
}

TEST_F(Memblock, NumaCoverage)
{
	ASSERT_EQ(memblock_add_node(0, 64 * M, 0, MEMBLOCK_NONE), 0);
	ASSERT_EQ(memblock_add(64 * M, 2 * M), 0);
	EXPECT_TRUE(memblock_validate_numa_coverage(2 * M));
	EXPECT_FALSE(memblock_validate_numa_coverage(1 * M));
	EXPECT_NE(host::log().find("NUMA: no nodes coverage for 2MB of 66MB RAM"),
		  std::string::npos) << host::log();
}

/* ---------------------------------------------------------------------------------------- */
/* Hand-over and limits                                                                     */
/* ---------------------------------------------------------------------------------------- */

TEST_F(Memblock, FreeAllHandsFreeFramesInAlignedBlocks)
{
	ASSERT_EQ(memblock_add_node(0, 8 * M, 0, MEMBLOCK_NONE), 0);
	ASSERT_EQ(memblock_add_node(8 * M, 8 * M, 1, MEMBLOCK_HOTPLUG), 0);
	ASSERT_EQ(memblock_add_node(16 * M, 1 * M, 1, MEMBLOCK_NOMAP), 0);
	ASSERT_EQ(memblock_reserve(1 * M + 100, 5000), 0);	/* partial frames at both ends */
	ASSERT_EQ(memblock_reserve(9 * M, 4 * K), 0);
	ASSERT_EQ(__memblock_reserve(10 * M, 4 * K, NUMA_NO_NODE, MEMBLOCK_RSRV_NOINIT), 0);
	host::set_early_pfn_nid(7);
	kho_scratch_only = true;

	long before = atomic_long_read(&_totalram_pages);
	memblock_free_all();

	EXPECT_FALSE(kho_scratch_only);
	for (unsigned long i = 0; i < memblock.memory.cnt; i++)
		EXPECT_FALSE(memblock.memory.regions[i].flags & MEMBLOCK_HOTPLUG);

	/* Every free frame exactly once, naturally aligned blocks of order <= 10. */
	std::vector<int> seen(17 * M / PAGE_SIZE, 0);
	unsigned long count = 0;
	for (auto &b : host::boot_pages_freed()) {
		EXPECT_LE(b.order, 10u);
		EXPECT_EQ(b.pfn % (1UL << b.order), 0u) << b.pfn;
		for (unsigned long p = b.pfn; p < b.pfn + (1UL << b.order); p++)
			seen[p]++;
		count += 1UL << b.order;
	}
	for (unsigned long p = 0; p < seen.size(); p++) {
		phys_addr_t a = p * PAGE_SIZE;
		bool is_free = a < 16 * M && !memblock_is_region_reserved(a, PAGE_SIZE);
		ASSERT_EQ(seen[p], is_free ? 1 : 0) << "frame " << p;
	}
	EXPECT_EQ(atomic_long_read(&_totalram_pages) - before, (long)count);
	EXPECT_EQ(count, 16 * M / PAGE_SIZE - 2 - 1 - 1);
	EXPECT_EQ(host::boot_pages_freed()[0].order, 8u);	/* frames 0..255 below 1M */

	/* Reserved descriptors: the nomap region, then every reserved region but the noinit one. */
	auto &rs = host::bootmem_reserved();
	ASSERT_EQ(rs.size(), 3u);
	EXPECT_EQ(rs[0].start, 16 * M);
	EXPECT_EQ(rs[0].nid, 1);
	EXPECT_EQ(rs[1].start, 1 * M + 100);
	EXPECT_EQ(rs[1].nid, 0);	/* the node of the memory it lies in */
	EXPECT_EQ(rs[2].start, 9 * M);
	EXPECT_EQ(rs[2].nid, 1);
}

TEST_F(Memblock, FreeAllFallsBackToFrameNodeForUnassignedMemory)
{
	ASSERT_EQ(memblock_add(0, 4 * M), 0);	/* node not assigned */
	ASSERT_EQ(memblock_reserve(1 * M, 4 * K), 0);
	host::set_early_pfn_nid(3);
	memblock_free_all();
	ASSERT_EQ(host::bootmem_reserved().size(), 1u);
	EXPECT_EQ(host::bootmem_reserved()[0].nid, 3);
}

TEST_F(Memblock, FreeLateCountsWholeFrames)
{
	long before = atomic_long_read(&_totalram_pages);
	memblock_free_late(4 * K + 1, 3 * PAGE_SIZE);
	auto &f = host::boot_pages_freed();
	ASSERT_EQ(f.size(), 2u);
	EXPECT_EQ(f[0].pfn, 2u);
	EXPECT_EQ(f[1].pfn, 3u);
	EXPECT_EQ(atomic_long_read(&_totalram_pages) - before, 2);
}

TEST_F(Memblock, EnforceMemoryLimit)
{
	ASSERT_EQ(memblock_add(0, 4 * M), 0);
	ASSERT_EQ(memblock_add(8 * M, 8 * M), 0);
	ASSERT_EQ(memblock_reserve(9 * M, 4 * M), 0);
	memblock_enforce_memory_limit(6 * M);
	EXPECT_EQ(regions(memblock.memory),
		  (std::vector<R>{ { 0, 4 * M, NONODE, 0 }, { 8 * M, 2 * M, NONODE, 0 } }));
	EXPECT_EQ(regions(memblock.reserved), (std::vector<R>{ { 9 * M, 1 * M, NOID, 0 } }));

	/* More than there is, or 0: nothing. */
	memblock_enforce_memory_limit(1 * G);
	memblock_enforce_memory_limit(0);
	EXPECT_EQ(memblock_phys_mem_size(), 6 * M);
}

TEST_F(Memblock, CapMemoryRangeKeepsNomapOutside)
{
	memblock_cap_memory_range(0, 1 * M);
	EXPECT_NE(host::log().find("memblock_cap_memory_range: No memory registered yet"),
		  std::string::npos);

	ASSERT_EQ(memblock_add(0, 4 * M), 0);
	ASSERT_EQ(memblock_add_node(4 * M, 4 * M, NONODE, MEMBLOCK_NOMAP), 0);
	ASSERT_EQ(memblock_add(8 * M, 8 * M), 0);
	ASSERT_EQ(memblock_reserve(1 * M, 14 * M), 0);
	memblock_cap_memory_range(2 * M, 8 * M);
	EXPECT_EQ(regions(memblock.memory),
		  (std::vector<R>{ { 2 * M, 2 * M, NONODE, 0 },
				   { 4 * M, 4 * M, NONODE, MEMBLOCK_NOMAP },
				   { 8 * M, 2 * M, NONODE, 0 } }));
	EXPECT_EQ(regions(memblock.reserved), (std::vector<R>{ { 2 * M, 8 * M, NOID, 0 } }));

	memblock_mem_limit_remove_map(3 * M);
	EXPECT_EQ(memblock_end_of_DRAM(), 8 * M);	/* nomap stays */
	EXPECT_EQ(memblock_start_of_DRAM(), 2 * M);
}

/* A range running past the top of the address space ends at the top: nothing above goes. */
TEST_F(Memblock, CapMemoryRangePastTheTop)
{
	ASSERT_EQ(memblock_add(0, 4 * M), 0);
	ASSERT_EQ(memblock_add(8 * M, 8 * M), 0);
	ASSERT_EQ(memblock_reserve(1 * M, 1 * M), 0);
	ASSERT_EQ(memblock_reserve(10 * M, 1 * M), 0);
	memblock_cap_memory_range(8 * M, PHYS_ADDR_MAX);
	EXPECT_EQ(regions(memblock.memory), (std::vector<R>{ { 8 * M, 8 * M, NONODE, 0 } }));
	EXPECT_EQ(regions(memblock.reserved), (std::vector<R>{ { 10 * M, 1 * M, NOID, 0 } }));
}

TEST_F(Memblock, TrimMemory)
{
	ASSERT_EQ(memblock_add(4 * K, 2 * M), 0);		/* -> [2M, 2M) empty: goes */
	ASSERT_EQ(memblock_add(4 * M + 4 * K, 4 * M), 0);	/* -> [6M, 8M) */
	ASSERT_EQ(memblock_add(16 * M, 2 * M), 0);		/* untouched */
	memblock_trim_memory(2 * M);
	EXPECT_EQ(regions(memblock.memory),
		  (std::vector<R>{ { 6 * M, 2 * M, NONODE, 0 }, { 16 * M, 2 * M, NONODE, 0 } }));
	EXPECT_EQ(memblock_phys_mem_size(), 4 * M);
}

TEST_F(Memblock, E820HandOver)
{
	struct e820_table saved = *e820_table;

	e820_table->nr_entries = 0;
	e820__range_add(0, 0x9fc00, E820_TYPE_RAM);			/* partial last page */
	e820__range_add(0x9fc00, 0x400, E820_TYPE_RESERVED);
	e820__range_add(0x100000, 0x7ff00000 - 0x100000 + 0x123, E820_TYPE_RAM);
	e820__range_add(0x80000000, 0x10000000, E820_TYPE_SOFT_RESERVED);
	e820__range_add(0x100000000ULL, 0x40000000, E820_TYPE_RAM);	/* above 4 GiB */
	e820__range_add(0xfffffffffffff000ULL, 0x2000, E820_TYPE_RAM);	/* wraps: ignored */
	e820__memblock_setup();

	EXPECT_EQ(memblock_can_resize, 1);
	EXPECT_EQ(regions(memblock.memory),
		  (std::vector<R>{ { 0, 0x9f000, NONODE, 0 },
				   { 0x100000, 0x7ff00000 - 0x100000, NONODE, 0 },
				   { 0x100000000ULL, 0x40000000, NONODE, 0 } }));
	EXPECT_EQ(regions(memblock.reserved),
		  (std::vector<R>{ { 0x80000000, 0x10000000, NUMA_NO_NODE, 0 } }));
	EXPECT_EQ(e820__end_of_ram_pfn(), 0x140000u);
	EXPECT_EQ(e820__end_of_low_ram_pfn(), 0x7ff00u);
	*e820_table = saved;
}

/* ---------------------------------------------------------------------------------------- */
/* Reports                                                                                  */
/* ---------------------------------------------------------------------------------------- */

TEST_F(Memblock, DebugfsLines)
{
	ASSERT_EQ(memblock_add_node(0x1000, 0x9f000, 0, MEMBLOCK_NONE), 0);
	ASSERT_EQ(memblock_add_node(0x100000, 0x100000, NONODE,
				    MEMBLOCK_HOTPLUG | MEMBLOCK_NOMAP), 0);
	ASSERT_EQ(memblock_add_node(0x400000, 0x1000, 2, (enum memblock_flags)0x120), 0);

	char buf[512];
	size_t n = memblock_format_type(&memblock.memory, buf, sizeof(buf));
	EXPECT_EQ(std::string(buf, n),
		  "   0: 0x0000000000001000..0x000000000009ffff    0 NONE\n"
		  "   1: 0x0000000000100000..0x00000000001fffff    x HOTPLUG|NOMAP\n"
		  "   2: 0x0000000000400000..0x0000000000400fff    2 RSV_KERN|UNKNOWN\n");

	/* Every unknown bit has its own name in the list. */
	ASSERT_EQ(memblock_add_node(0x500000, 0x1000, 3, (enum memblock_flags)0x80000301), 0);
	n = memblock_format_type(&memblock.memory, buf, sizeof(buf));
	EXPECT_NE(std::string(buf, n).find(
			  "   3: 0x0000000000500000..0x0000000000500fff    3 "
			  "HOTPLUG|UNKNOWN|UNKNOWN|UNKNOWN\n"),
		  std::string::npos) << buf;

	ASSERT_EQ(__memblock_reserve(0x2000, 0x1000, NUMA_NO_NODE,
				     MEMBLOCK_RSRV_KERN | MEMBLOCK_RSRV_NOINIT), 0);
	n = memblock_format_type(&memblock.reserved, buf, sizeof(buf));
	EXPECT_EQ(std::string(buf, n),
		  "   0: 0x0000000000002000..0x0000000000002fff    x RSV_NIT|RSV_KERN\n");
}

TEST_F(Memblock, DebugOptionAndMessages)
{
	memblock_parse_option((char *)"nodebug?");
	EXPECT_EQ(memblock_debug, 1);	/* contains "debug" */
	memblock_debug = 0;
	memblock_parse_option((char *)"quiet");
	memblock_parse_option(nullptr);
	EXPECT_EQ(memblock_debug, 0);

	memblock_dump_all();
	EXPECT_EQ(host::log(), "");

	memblock_debug = 1;
	ASSERT_EQ(memblock_add_node(0, 4 * M, 1, MEMBLOCK_NONE), 0);
	ASSERT_EQ(memblock_reserve(1 * M, 4 * K), 0);
	memblock_dump_all();
	std::string log = host::log();
	EXPECT_NE(log.find("memblock_add_node: ["), std::string::npos) << log;
	EXPECT_NE(log.find("] nid=1 flags=0 "), std::string::npos) << log;
	EXPECT_NE(log.find("__memblock_reserve: ["), std::string::npos) << log;
	EXPECT_NE(log.find("MEMBLOCK configuration:\n"), std::string::npos) << log;
	EXPECT_NE(log.find(" memory.cnt  = 0x1\n"), std::string::npos) << log;
	EXPECT_NE(log.find(" reserved.cnt  = 0x1\n"), std::string::npos) << log;
	EXPECT_NE(log.find(" bytes on node 1 flags: "), std::string::npos) << log;
	EXPECT_NE(log.find(" reserved["), std::string::npos) << log;

	/* Flag and node changes announce themselves too, the mirror mark even when ignored. */
	host::clear_log();
	ASSERT_EQ(memblock_mark_hotplug(1 * M, 1 * M), 0);
	ASSERT_EQ(memblock_clear_hotplug(1 * M, 1 * M), 0);
	ASSERT_EQ(memblock_mark_mirror(1 * M, 1 * M), 0);
	ASSERT_EQ(memblock_mark_nomap(1 * M, 1 * M), 0);
	ASSERT_EQ(memblock_clear_nomap(1 * M, 1 * M), 0);
	ASSERT_EQ(memblock_reserved_mark_noinit(1 * M, 4 * K), 0);
	ASSERT_EQ(memblock_mark_kho_scratch(1 * M, 1 * M), 0);
	ASSERT_EQ(memblock_clear_kho_scratch(1 * M, 1 * M), 0);
	ASSERT_EQ(memblock_set_node(0, 4 * M, &memblock.memory, 2), 0);
	log = host::log();
	for (const char *op : { "memblock_mark_hotplug", "memblock_clear_hotplug",
				"memblock_mark_mirror", "memblock_mark_nomap", "memblock_clear_nomap",
				"memblock_mark_kho_scratch",
				"memblock_clear_kho_scratch" }) {
		EXPECT_NE(log.find(std::string(op) +
				   ": [0x0000000000100000-0x00000000001fffff] "),
			  std::string::npos) << op << "\n" << log;
	}
	EXPECT_NE(log.find("memblock_reserved_mark_noinit: [0x0000000000100000-0x0000000000100fff] "),
		  std::string::npos) << log;
	EXPECT_NE(log.find("memblock_set_node: [0x0000000000000000-0x00000000003fffff] "),
		  std::string::npos) << log;
}

TEST_F(Memblock, DebugfsFiles)
{
	static bool created;

	if (!created)
		memblock_init_debugfs();
	created = true;
	ASSERT_EQ(memblock_add_node(0x1000, 0x1000, 0, MEMBLOCK_NONE), 0);
	ASSERT_EQ(memblock_reserve(0x1000, 0x10), 0);

	struct dentry *mem = debugfs_lookup_path("memblock/memory");
	struct dentry *res = debugfs_lookup_path("memblock/reserved");
	ASSERT_NE(mem, nullptr);
	ASSERT_NE(res, nullptr);
	EXPECT_EQ(debugfs_entry_mode(mem) & 0777, 0444);
	EXPECT_EQ(debugfs_entry_mode(res) & 0777, 0444);

	char buf[256];
	ASSERT_GT(debugfs_read_file(mem, buf, sizeof(buf)), 0);
	EXPECT_STREQ(buf, "   0: 0x0000000000001000..0x0000000000001fff    0 NONE\n");
	ASSERT_GT(debugfs_read_file(res, buf, sizeof(buf)), 0);
	EXPECT_STREQ(buf, "   0: 0x0000000000001000..0x000000000000100f    x NONE\n");

	/* A region with every flag bit set is one whole line, not a cut one. */
	ASSERT_EQ(memblock_add_node(0x4000, 0x1000, 1, (enum memblock_flags)~0U), 0);
	std::string want = "   1: 0x0000000000004000..0x0000000000004fff    1 "
			   "HOTPLUG|MIRROR|NOMAP|DRV_MNG|RSV_NIT|RSV_KERN|KHO_SCRATCH";
	for (int b = 7; b < 32; b++)
		want += "|UNKNOWN";
	want += "\n";
	char big[1024];
	ASSERT_GT(debugfs_read_file(mem, big, sizeof(big)), 0);
	EXPECT_EQ(std::string(big),
		  "   0: 0x0000000000001000..0x0000000000001fff    0 NONE\n" + want);
}

/* ---------------------------------------------------------------------------------------- */
/* The early memory test                                                                    */
/* ---------------------------------------------------------------------------------------- */

std::vector<uintptr_t> bad_words;

u64 faulty_read(const volatile u64 *p)
{
	for (uintptr_t b : bad_words)
		if ((uintptr_t)p == b)
			return *p ^ 0x10;
	return *p;
}

class Memtest : public Memblock {
protected:
	std::vector<unsigned char> buf = std::vector<unsigned char>(64 * K + PAGE_SIZE, 0xab);
	uintptr_t va = 0;
	phys_addr_t pa = 0;

	void SetUp() override
	{
		Memblock::SetUp();
		va = ((uintptr_t)buf.data() + PAGE_SIZE - 1) & ~(uintptr_t)(PAGE_SIZE - 1);
		pa = __pa(va);
		early_memtest_bad_size = 0;
		early_memtest_done = false;
		bad_words.clear();
		memtest_host_read = faulty_read;
		ASSERT_EQ(memblock_add(pa, 64 * K), 0);
	}
	void TearDown() override
	{
		memtest_host_read = nullptr;
		memtest_parse_option((char *)"0");
		Memblock::TearDown();
	}
	static size_t count(const std::string &s, const std::string &what)
	{
		size_t n = 0;
		for (size_t at = s.find(what); at != std::string::npos; at = s.find(what, at + 1))
			n++;
		return n;
	}
};

TEST_F(Memtest, OffByDefault)
{
	early_memtest(pa, pa + 64 * K);
	EXPECT_FALSE(early_memtest_done);
	EXPECT_EQ(host::log(), "");
	EXPECT_EQ(buf[va - (uintptr_t)buf.data()], 0xab);
}

TEST_F(Memtest, AllPatternsLastFirstAndMemoryEndsZeroed)
{
	ASSERT_EQ(memtest_parse_option(nullptr), 0);
	ASSERT_EQ(memblock_reserve(pa + 60 * K, 4 * K), 0);
	early_memtest(pa, pa + 64 * K);

	std::string log = host::log();
	EXPECT_NE(log.find("early_memtest: # of tests: 17\n"), std::string::npos) << log;
	EXPECT_EQ(count(log, " pattern "), 17u);
	size_t first = log.find(" pattern 4e4f525655726c7a\n");
	size_t ones = log.find(" pattern ffffffffffffffff\n");
	size_t zero = log.find(" pattern 0000000000000000\n");
	EXPECT_NE(first, std::string::npos);
	EXPECT_LT(first, ones);
	EXPECT_LT(ones, zero);
	EXPECT_TRUE(early_memtest_done);
	EXPECT_EQ(memtest_bad_kb(), 0u);

	const unsigned char *p = (const unsigned char *)va;
	for (size_t i = 0; i < 60 * K; i++)
		ASSERT_EQ(p[i], 0) << i;
	for (size_t i = 60 * K; i < 64 * K; i++)	/* reserved: never touched */
		ASSERT_EQ(p[i], 0xab) << i;
}

TEST_F(Memtest, PassCountWrapsThePatterns)
{
	ASSERT_EQ(memtest_parse_option((char *)"20"), 0);
	early_memtest(pa, pa + 4 * K);
	std::string log = host::log();
	std::vector<std::string> order;
	for (size_t at = log.find(" pattern "); at != std::string::npos;
	     at = log.find(" pattern ", at + 1))
		order.push_back(log.substr(at + 9, 16));
	ASSERT_EQ(order.size(), 20u);
	EXPECT_EQ(order[0], "5555555555555555");
	EXPECT_EQ(order[1], "ffffffffffffffff");
	EXPECT_EQ(order[2], "0000000000000000");
	EXPECT_EQ(order[3], "4e4f525655726c7a");
	EXPECT_EQ(order[19], "0000000000000000");
	EXPECT_EQ(memtest_parse_option((char *)"x"), -EINVAL);
}

TEST_F(Memtest, BadWordsAreReservedAsRuns)
{
	struct {
		std::vector<uint64_t> bad;	/* offsets of failing words */
		std::vector<std::pair<uint64_t, uint64_t>> runs;
	} cases[] = {
		{ { 0 }, { { 0, 8 } } },
		{ { 4096 }, { { 4096, 4104 } } },
		{ { 8, 16, 24 }, { { 8, 32 } } },
		{ { 64, 80 }, { { 64, 72 }, { 80, 88 } } },
		{ { 64 * K - 8 }, { { 64 * K - 8, 64 * K } } },
	};

	memtest_parse_option((char *)"1");
	for (auto &c : cases) {
		memblock_phys_free(0, PHYS_ADDR_MAX);
		early_memtest_bad_size = 0;
		bad_words.clear();
		for (uint64_t o : c.bad)
			bad_words.push_back(va + o);
		host::clear_log();
		early_memtest(pa, pa + 64 * K);

		Ranges got;
		phys_addr_t s, e;
		u64 i;
		for_each_reserved_mem_range(i, &s, &e)
			got.push_back({ s - pa, e - pa });
		EXPECT_EQ(got, c.runs);
		uint64_t total = 0;
		for (auto &r : c.runs)
			total += r.second - r.first;
		EXPECT_EQ(early_memtest_bad_size, total);
		EXPECT_EQ(memtest_bad_kb(), 1u);
		EXPECT_EQ(count(host::log(), " bad mem addr "), c.runs.size()) << host::log();
		EXPECT_NE(host::log().find("  0000000000000000 bad mem addr "), std::string::npos);
	}
}

TEST_F(Memtest, PartialWordsAtRangeEdgesAreLeftAlone)
{
	memtest_parse_option((char *)"1");
	ASSERT_EQ(memblock_reserve(pa, 3), 0);
	ASSERT_EQ(memblock_reserve(pa + 4 * K - 3, 60 * K + 3), 0);
	early_memtest(pa, pa + 64 * K);
	const unsigned char *p = (const unsigned char *)va;
	for (int i = 0; i < 8; i++)
		EXPECT_EQ(p[i], 0xab) << i;		/* [3, 8): not a whole word */
	for (int i = 8; i < 4088; i++)
		ASSERT_EQ(p[i], 0) << i;
	for (int i = 4088; i < 4096; i++)
		EXPECT_EQ(p[i], 0xab) << i;

	/* A free range smaller than a word. */
	memblock_phys_free(pa + 4 * K - 3, 2);
	host::clear_log();
	early_memtest(pa + 4 * K - 3, pa + 4 * K - 1);
	EXPECT_EQ(p[4093], 0xab);
	EXPECT_EQ(count(host::log(), " pattern "), 1u);
}

TEST_F(Memtest, MeminfoKilobytes)
{
	early_memtest_bad_size = 0;
	EXPECT_EQ(memtest_bad_kb(), 0u);
	early_memtest_bad_size = 1023;
	EXPECT_EQ(memtest_bad_kb(), 1u);
	early_memtest_bad_size = 5 * K + 8;
	EXPECT_EQ(memtest_bad_kb(), 5u);
}

/* ---------------------------------------------------------------------------------------- */
/* Randomised model check                                                                   */
/* ---------------------------------------------------------------------------------------- */

/* One page-sized unit of the model: absent, or present with a node and flags. */
struct Unit {
	bool present = false;
	int nid = 0;
	uint32_t flags = 0;
	bool operator==(const Unit &o) const
	{
		return present == o.present && (!present || (nid == o.nid && flags == o.flags));
	}
};

constexpr unsigned long NUNITS = 512;
constexpr uint64_t UNIT = PAGE_SIZE;

std::vector<Unit> unitise(const struct memblock_type &t)
{
	std::vector<Unit> v(NUNITS);

	for (unsigned long i = 0; i < t.cnt; i++)
		for (uint64_t a = t.regions[i].base; a < t.regions[i].base + t.regions[i].size;
		     a += UNIT)
			v[a / UNIT] = { true, t.regions[i].nid, (uint32_t)t.regions[i].flags };
	return v;
}

/* Free ranges by the model: runs of memory units of one region kind, minus reserved. */
Ranges model_free(const std::vector<Unit> &mem, const std::vector<Unit> &res)
{
	Ranges v;

	for (unsigned long u = 0; u < NUNITS; u++) {
		if (!mem[u].present || res[u].present || (mem[u].flags & MEMBLOCK_NOMAP) ||
		    (mem[u].flags & MEMBLOCK_DRIVER_MANAGED))
			continue;
		bool join = !v.empty() && v.back().second == u * UNIT && u > 0 &&
			    mem[u] == mem[u - 1];
		if (join)
			v.back().second += UNIT;
		else
			v.push_back({ u * UNIT, (u + 1) * UNIT });
	}
	return v;
}

TEST_F(Memblock, RandomisedAgainstPageModel)
{
	unsigned long seed = host::test_seed();
	std::mt19937_64 rng(seed);
	std::vector<Unit> mem(NUNITS), res(NUNITS);
	const uint32_t flag_choices[] = { MEMBLOCK_HOTPLUG, MEMBLOCK_NOMAP, MEMBLOCK_MIRROR,
					  MEMBLOCK_DRIVER_MANAGED };

	memblock_allow_resize();
	host::set_slab_available(true);
	mirrored_kernelcore = true;

	for (int step = 0; step < 4000; step++) {
		uint64_t a = rng() % NUNITS, b = rng() % NUNITS;
		if (a > b)
			std::swap(a, b);
		b++;
		uint64_t base = a * UNIT, size = (b - a) * UNIT;
		int nid = (int)(rng() % 3);
		uint32_t flag = flag_choices[rng() % 4];
		int op = (int)(rng() % 9);

		SCOPED_TRACE("seed " + std::to_string(seed) + " step " + std::to_string(step) +
			     " op " + std::to_string(op));
		switch (op) {
		case 0: /* add: only the gaps take the new node and flags */
		case 1:
			ASSERT_EQ(memblock_add_node(base, size, nid, MEMBLOCK_NONE), 0);
			for (uint64_t u = a; u < b; u++)
				if (!mem[u].present)
					mem[u] = { true, nid, 0 };
			break;
		case 2:
			ASSERT_EQ(memblock_remove(base, size), 0);
			for (uint64_t u = a; u < b; u++)
				mem[u] = {};
			break;
		case 3:
			ASSERT_EQ(memblock_reserve(base, size), 0);
			for (uint64_t u = a; u < b; u++)
				if (!res[u].present)
					res[u] = { true, NUMA_NO_NODE, 0 };
			break;
		case 4:
			ASSERT_EQ(memblock_phys_free(base, size), 0);
			for (uint64_t u = a; u < b; u++)
				res[u] = {};
			break;
		case 5: {
			bool set = rng() & 1;
			int ret;

			if (flag == MEMBLOCK_HOTPLUG)
				ret = set ? memblock_mark_hotplug(base, size)
					  : memblock_clear_hotplug(base, size);
			else if (flag == MEMBLOCK_NOMAP)
				ret = set ? memblock_mark_nomap(base, size)
					  : memblock_clear_nomap(base, size);
			else if (flag == MEMBLOCK_MIRROR) {
				ret = memblock_mark_mirror(base, size);
				set = true;
			}
			else {
				ret = memblock_mark_kho_scratch(base, size);
				flag = MEMBLOCK_KHO_SCRATCH;
				set = true;
			}
			ASSERT_EQ(ret, 0);
			for (uint64_t u = a; u < b; u++)
				if (mem[u].present)
					mem[u].flags = set ? (mem[u].flags | flag)
							   : (mem[u].flags & ~flag);
			break;
		}
		case 6:
			ASSERT_EQ(memblock_set_node(base, size, &memblock.memory, nid), 0);
			for (uint64_t u = a; u < b; u++)
				if (mem[u].present)
					mem[u].nid = nid;
			break;
		case 7: {
			/* Allocation: the model picks the same range by its own free list. */
			uint64_t asz = (rng() % 4 + 1) * UNIT, align = UNIT << (rng() % 3);
			bool bottom_up = rng() & 1;
			Ranges fr = model_free(mem, res);
			uint64_t want = 0;

			system_has_some_mirror = false;
			memblock_set_bottom_up(bottom_up);
			if (bottom_up) {
				for (auto &r : fr) {
					uint64_t s = std::max<uint64_t>(r.first, PAGE_SIZE);
					uint64_t c = (s + align - 1) & ~(align - 1);
					if (c < r.second && r.second - c >= asz) {
						want = c;
						break;
					}
				}
			} else {
				for (auto it = fr.rbegin(); it != fr.rend(); ++it) {
					uint64_t s = std::max<uint64_t>(it->first, PAGE_SIZE);
					if (it->second < asz || it->second < s)
						continue;
					uint64_t c = (it->second - asz) & ~(align - 1);
					if (c >= s) {
						want = c;
						break;
					}
				}
			}
			host::clear_log();
			/* Boot-memory doubling would write to these made-up addresses. */
			if (memblock.reserved.cnt + 1 >= memblock.reserved.max)
				break;
			host::set_slab_available(false);
			phys_addr_t got = memblock_phys_alloc(asz, align);
			host::set_slab_available(true);
			ASSERT_EQ(got, want);
			if (got) {
				for (uint64_t u = got / UNIT; u < (got + asz) / UNIT; u++) {
					if (res[u].present)
						continue;
					res[u] = { true, NUMA_NO_NODE, MEMBLOCK_RSRV_KERN };
				}
			}
			break;
		}
		default: {
			/* Free-range walk and point queries. */
			Ranges got;
			phys_addr_t s, e;
			u64 i;

			for_each_free_mem_range(i, NUMA_NO_NODE, MEMBLOCK_NONE, &s, &e, NULL)
				got.push_back({ s, e });
			ASSERT_EQ(got, model_free(mem, res));
			for (int k = 0; k < 8; k++) {
				uint64_t u = rng() % NUNITS;
				ASSERT_EQ(memblock_is_memory(u * UNIT + 5), mem[u].present);
				ASSERT_EQ(memblock_is_reserved(u * UNIT), res[u].present);
			}
			break;
		}
		}
		ASSERT_NO_FATAL_FAILURE(check_invariants(memblock.memory));
		ASSERT_NO_FATAL_FAILURE(check_invariants(memblock.reserved));
		ASSERT_TRUE(unitise(memblock.memory) == mem);
		ASSERT_TRUE(unitise(memblock.reserved) == res);
	}
}

} /* namespace */
