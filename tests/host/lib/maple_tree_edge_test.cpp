/*
 * Maple tree edge cases and error returns: root entries, cursor states at the ends of the
 * space, node layout after splits, argument errors, -EEXIST, -EBUSY, -ENOMEM with failing node
 * allocation, preallocation, duplication and destruction, and RCU readers beside a writer.
 */
#include <atomic>
#include <cstdio>
#include <initializer_list>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "host_support.h"

#include <norvu/errno.h>
#include <norvu/maple_tree.h>
#include <norvu/rcupdate.h>
#include <norvu/slab.h>

namespace {

constexpr unsigned long MAX = ~0UL;

void *E(unsigned long i)
{
	return (void *)(((i & 0xffffffUL) << 3) | 1);
}

void *const ZERO = xa_mk_internal(257);

struct Tree {
	struct maple_tree mt;

	explicit Tree(unsigned int flags = 0)
	{
		if (!maple_node_cache)
			maple_tree_init();
		mt_init_flags(&mt, flags);
	}
	~Tree()
	{
		mtree_destroy(&mt);
	}
	/* Stores E(i) over [i * 10, i * 10 + len - 1] for i below n. */
	void fill(unsigned long n, unsigned long len)
	{
		for (unsigned long i = 0; i < n; i++)
			ASSERT_EQ(mtree_store_range(&mt, i * 10, i * 10 + len - 1, E(i), GFP_KERNEL), 0)
				<< "entry " << i;
	}
	void valid()
	{
		host::clear_log();
		mtree_lock(&mt);
		int ret = mt_validate(&mt);
		mtree_unlock(&mt);
		EXPECT_EQ(ret, 0) << host::log();
	}
};

/* Fails every node allocation after budget more, for the scope of one test step. */
struct AllocBudget {
	explicit AllocBudget(long budget)
	{
		maple_node_alloc_budget = budget;
	}
	~AllocBudget()
	{
		maple_node_alloc_budget = -1;
	}
};

TEST(MapleEdge, EmptyTreeAndRootEntry)
{
	Tree t;
	MA_STATE(mas, &t.mt, 5, 5);

	EXPECT_TRUE(mtree_empty(&t.mt));
	EXPECT_EQ(mt_height(&t.mt), 0u);
	EXPECT_EQ(mas_walk(&mas), nullptr);
	EXPECT_EQ(mas.status, ma_none);
	EXPECT_EQ(mas.index, 0u);
	EXPECT_EQ(mas.last, MAX);

	/* An entry at index 0 alone stays in the root word. */
	ASSERT_EQ(mtree_store(&t.mt, 0, E(1), GFP_KERNEL), 0);
	EXPECT_EQ(t.mt.ma_root, E(1));
	EXPECT_EQ(mt_height(&t.mt), 0u);
	EXPECT_EQ(mtree_load(&t.mt, 0), E(1));
	EXPECT_EQ(mtree_load(&t.mt, 1), nullptr);

	mas_set(&mas, 5);
	EXPECT_EQ(mas_walk(&mas), nullptr);
	EXPECT_EQ(mas.index, 1u);
	EXPECT_EQ(mas.last, MAX);
	EXPECT_EQ(mas.status, ma_none);
	mas_set(&mas, 0);
	EXPECT_EQ(mas_walk(&mas), E(1));
	EXPECT_EQ(mas.last, 0u);

	EXPECT_EQ(mt_prev(&t.mt, 5, 0), E(1));
	EXPECT_EQ(mt_next(&t.mt, 0, MAX), nullptr);
	unsigned long index = 0;
	EXPECT_EQ(mt_find(&t.mt, &index, MAX), E(1));
	EXPECT_EQ(index, 1u);
	EXPECT_EQ(mt_find(&t.mt, &index, MAX), nullptr);

	/* Storing elsewhere makes a leaf root holding the old entry at [0, 0]. */
	ASSERT_EQ(mtree_store_range(&t.mt, 5, 10, E(2), GFP_KERNEL), 0);
	EXPECT_EQ(mt_height(&t.mt), 1u);
	EXPECT_EQ(mtree_load(&t.mt, 0), E(1));
	EXPECT_EQ(mtree_load(&t.mt, 4), nullptr);
	EXPECT_EQ(mtree_load(&t.mt, 10), E(2));
	t.valid();
}

TEST(MapleEdge, StoreIntoEmptyTreeMakesThreeRanges)
{
	Tree t;
	MA_STATE(mas, &t.mt, 0, 0);
	std::vector<std::pair<unsigned long, unsigned long>> seen;
	void *entry;

	ASSERT_EQ(mtree_store_range(&t.mt, 5, 10, E(1), GFP_KERNEL), 0);
	rcu_read_lock();
	entry = mas_walk(&mas);
	EXPECT_EQ(entry, nullptr);
	seen.push_back({ mas.index, mas.last });
	while (mas.last != MAX) {
		entry = mas_next_range(&mas, MAX);
		if (mas.status == ma_overflow)
			break;
		seen.push_back({ mas.index, mas.last });
	}
	rcu_read_unlock();
	ASSERT_EQ(seen.size(), 3u);
	EXPECT_EQ(seen[0], std::make_pair(0UL, 4UL));
	EXPECT_EQ(seen[1], std::make_pair(5UL, 10UL));
	EXPECT_EQ(seen[2], std::make_pair(11UL, MAX));
	(void)entry;
}

TEST(MapleEdge, WholeSpaceStores)
{
	Tree t;

	ASSERT_EQ(mtree_store_range(&t.mt, 3, 7, E(9), GFP_KERNEL), 0);
	ASSERT_EQ(mtree_store_range(&t.mt, 0, MAX, E(1), GFP_KERNEL), 0);
	EXPECT_EQ(mt_height(&t.mt), 1u);
	EXPECT_EQ(mtree_load(&t.mt, 12345), E(1));
	EXPECT_EQ(mtree_load(&t.mt, MAX), E(1));
	t.valid();
	ASSERT_EQ(mtree_store_range(&t.mt, 0, MAX, nullptr, GFP_KERNEL), 0);
	EXPECT_TRUE(mtree_empty(&t.mt));
	EXPECT_EQ(mt_height(&t.mt), 0u);
	t.valid();
}

TEST(MapleEdge, NullStoresMergeWithNeighbouringNullRanges)
{
	Tree t;
	MA_STATE(mas, &t.mt, 0, 0);

	ASSERT_EQ(mtree_store_range(&t.mt, 10, 19, E(1), GFP_KERNEL), 0);
	ASSERT_EQ(mtree_store_range(&t.mt, 20, 29, E(2), GFP_KERNEL), 0);
	/* NULL over [15, 25]: the NULL before 10 is not touched, nothing merges yet. */
	mtree_lock(&t.mt);
	mas_set_range(&mas, 10, 19);
	mas_store_gfp(&mas, nullptr, GFP_KERNEL);
	EXPECT_EQ(mas.index, 0u);	/* merged with [0, 9] */
	EXPECT_EQ(mas.last, 19u);
	mtree_unlock(&t.mt);
	mas_set(&mas, 3);
	rcu_read_lock();
	EXPECT_EQ(mas_walk(&mas), nullptr);
	EXPECT_EQ(mas.index, 0u);
	EXPECT_EQ(mas.last, 19u);
	rcu_read_unlock();
	t.valid();
}

TEST(MapleEdge, SeventeenRangesSplitTheLeaf)
{
	for (unsigned int flags : { 0U, MT_TRACK_GAPS }) {
		Tree t(flags);

		ASSERT_NO_FATAL_FAILURE(t.fill(17, 5));
		EXPECT_EQ(mt_height(&t.mt), 2u);
		void *root = t.mt.ma_root;
		unsigned long type = ((unsigned long)root >> 3) & 0xf;
		EXPECT_EQ(type, flags ? (unsigned long)maple_arange_64 : (unsigned long)maple_range_64);
		t.valid();
		for (unsigned long i = 0; i < 17; i++)
			EXPECT_EQ(mtree_load(&t.mt, i * 10 + 2), E(i));
	}
}

TEST(MapleEdge, InsertErrorsAndSuccess)
{
	Tree t;

	ASSERT_EQ(mtree_insert_range(&t.mt, 6, 9, E(1), GFP_KERNEL), 0);
	EXPECT_EQ(mtree_insert_range(&t.mt, 3, 7, E(2), GFP_KERNEL), -EEXIST);
	EXPECT_EQ(mtree_insert(&t.mt, 9, E(2), GFP_KERNEL), -EEXIST);
	EXPECT_EQ(mtree_load(&t.mt, 3), nullptr);
	EXPECT_EQ(mtree_store(&t.mt, 9, E(3), GFP_KERNEL), 0);
	EXPECT_EQ(mtree_load(&t.mt, 9), E(3));
	/* Overwriting the whole space with an insert is refused, too. */
	EXPECT_EQ(mtree_insert_range(&t.mt, 0, MAX, E(4), GFP_KERNEL), -EEXIST);
	EXPECT_EQ(mtree_load(&t.mt, 6), E(1));
	/* The zero entry reserves: loads see NULL, inserts see it taken. */
	ASSERT_EQ(mtree_store_range(&t.mt, 100, 110, ZERO, GFP_KERNEL), 0);
	EXPECT_EQ(mtree_load(&t.mt, 105), nullptr);
	EXPECT_EQ(mtree_insert(&t.mt, 105, E(5), GFP_KERNEL), -EEXIST);
	/* A root entry occupies index 0. */
	Tree r;
	ASSERT_EQ(mtree_insert(&r.mt, 0, E(1), GFP_KERNEL), 0);
	EXPECT_EQ(mtree_insert_range(&r.mt, 0, 5, E(2), GFP_KERNEL), -EEXIST);
	EXPECT_EQ(mtree_insert_range(&r.mt, 1, 5, E(2), GFP_KERNEL), 0);
	EXPECT_EQ(mtree_load(&r.mt, 0), E(1));
	t.valid();
	r.valid();
}

struct ArgCase {
	const char *what;
	unsigned long first, last;
	void *entry;
	int expect;
};

TEST(MapleEdge, ArgumentErrorsLeaveTheTreeAlone)
{
	static const ArgCase cases[] = {
		{ "first above last", 10, 9, E(1), -EINVAL },
		{ "retry value", 1, 1, xa_mk_internal(256), -EINVAL },
		{ "internal 0x402", 1, 1, (void *)0x402UL, -EINVAL },
		{ "lowest internal", 1, 1, xa_mk_internal(0), -EINVAL },
		{ "zero entry", 1, 1, ZERO, 0 },
		{ "plain entry", 1, 1, E(3), 0 },
	};

	for (const ArgCase &c : cases) {
		Tree t;

		EXPECT_EQ(mtree_store_range(&t.mt, c.first, c.last, c.entry, GFP_KERNEL), c.expect)
			<< c.what;
		EXPECT_EQ(mtree_insert_range(&t.mt, c.first + 100, c.last + 100, c.entry,
					     GFP_KERNEL), c.expect) << c.what;
		if (c.expect) {
			EXPECT_TRUE(mtree_empty(&t.mt)) << c.what;
		}
	}
}

TEST(MapleEdge, EraseRemovesTheWholeRange)
{
	Tree t;

	ASSERT_EQ(mtree_store_range(&t.mt, 100, 199, E(1), GFP_KERNEL), 0);
	ASSERT_EQ(mtree_store_range(&t.mt, 10, 19, E(2), GFP_KERNEL), 0);
	EXPECT_EQ(mtree_erase(&t.mt, 150), E(1));
	EXPECT_EQ(mtree_load(&t.mt, 100), nullptr);
	EXPECT_EQ(mtree_load(&t.mt, 199), nullptr);
	EXPECT_EQ(mtree_erase(&t.mt, 150), nullptr);
	EXPECT_EQ(mtree_erase(&t.mt, 12), E(2));
	EXPECT_TRUE(mtree_empty(&t.mt));
}

TEST(MapleEdge, CursorStatesAtTheEnds)
{
	Tree t;
	MA_STATE(mas, &t.mt, 0, 0);

	ASSERT_EQ(mtree_store_range(&t.mt, 0, 9, E(1), GFP_KERNEL), 0);
	ASSERT_EQ(mtree_store_range(&t.mt, 20, MAX, E(2), GFP_KERNEL), 0);
	rcu_read_lock();
	/* mas_next_range reports the NULL range between. */
	mas_set(&mas, 0);
	EXPECT_EQ(mas_walk(&mas), E(1));
	EXPECT_EQ(mas_next_range(&mas, MAX), nullptr);
	EXPECT_EQ(mas.index, 10u);
	EXPECT_EQ(mas.last, 19u);
	EXPECT_EQ(mas_next_range(&mas, MAX), E(2));
	EXPECT_EQ(mas.index, 20u);

	/* mas_next up to the current last overflows; mas_prev then goes back. */
	mas_set(&mas, 5);
	EXPECT_EQ(mas_walk(&mas), E(1));
	EXPECT_EQ(mas_next(&mas, 9), nullptr);
	EXPECT_EQ(mas.status, ma_overflow);
	mas_set(&mas, 25);
	EXPECT_EQ(mas_walk(&mas), E(2));
	EXPECT_EQ(mas_prev(&mas, 0), E(1));
	EXPECT_EQ(mas_prev(&mas, 0), nullptr);
	EXPECT_EQ(mas.status, ma_underflow);

	/* mas_find reports each entry once, then NULL, never overflowing. */
	mas_set(&mas, 0);
	EXPECT_EQ(mas_find(&mas, MAX), E(1));
	EXPECT_EQ(mas.status, ma_active);
	EXPECT_EQ(mas_find(&mas, MAX), E(2));
	EXPECT_EQ(mas_find(&mas, MAX), nullptr);

	/* Paused after [0, 9], the search resumes at 10. */
	mas_set(&mas, 0);
	EXPECT_EQ(mas_find(&mas, MAX), E(1));
	mas_pause(&mas);
	EXPECT_EQ(mas_find(&mas, MAX), E(2));
	EXPECT_EQ(mas.index, 20u);

	/* Backwards from a cursor paused at 0: underflow. */
	mas_set(&mas, 0);
	mas_pause(&mas);
	mas.index = mas.last = 0;
	EXPECT_EQ(mas_find_rev(&mas, 0), nullptr);
	EXPECT_EQ(mas.status, ma_underflow);
	rcu_read_unlock();

	/* mt_find to the end of the space wraps the index to 0. */
	unsigned long index = 30;
	EXPECT_EQ(mt_find(&t.mt, &index, MAX), E(2));
	EXPECT_EQ(index, 0u);
	EXPECT_EQ(mt_find_after(&t.mt, &index, MAX), nullptr);
	index = 50;
	EXPECT_EQ(mt_find(&t.mt, &index, 40), nullptr);
	EXPECT_EQ(index, 50u);
	EXPECT_EQ(mt_next(&t.mt, 25, MAX), nullptr);
	EXPECT_EQ(mt_prev(&t.mt, 25, 0), E(1));
}

TEST(MapleEdge, EmptyAreaSearch)
{
	Tree t(MT_TRACK_GAPS);
	MA_STATE(mas, &t.mt, 0, 0);
	/* A search in [min, max] for size free indices; on success [index, last] is found. */
	struct area_case {
		bool rev;
		unsigned long min, max, size;
		int ret;
		unsigned long index, last;
	};
	auto search = [&](std::initializer_list<area_case> cases) {
		mtree_lock(&t.mt);
		for (const area_case &c : cases) {
			SCOPED_TRACE(testing::Message() << (c.rev ? "rev " : "fwd ") << c.min << "-"
							<< c.max << " size " << c.size);
			mas_reset(&mas);
			int ret = c.rev ? mas_empty_area_rev(&mas, c.min, c.max, c.size) :
					  mas_empty_area(&mas, c.min, c.max, c.size);
			EXPECT_EQ(ret, c.ret);
			if (c.ret == -EBUSY) {
				EXPECT_TRUE(mas_is_err(&mas));
			}
			if (c.ret || ret)
				continue;
			EXPECT_EQ(mas.index, c.index);
			EXPECT_EQ(mas.last, c.last);
		}
		mtree_unlock(&t.mt);
	};

	search({
		{ false, 5, 100, 0, -EINVAL, 0, 0 },
		{ false, 100, 5, 1, -EINVAL, 0, 0 },
		{ false, 5, 10, 7, -EINVAL, 0, 0 },
		{ true, 5, 10, 7, -EINVAL, 0, 0 },
		{ false, 5, 100, 10, 0, 5, 14 },
		{ true, 5, 100, 10, 0, 91, 100 },
	});

	ASSERT_EQ(mtree_store_range(&t.mt, 0, 9, E(1), GFP_KERNEL), 0);
	ASSERT_EQ(mtree_store_range(&t.mt, 20, 29, E(2), GFP_KERNEL), 0);
	search({
		{ false, 0, 100, 10, 0, 10, 19 },
		{ false, 0, 100, 11, 0, 30, 40 },
		{ false, 0, 29, 11, -EBUSY, 0, 0 },
	});

	Tree plain;
	unsigned long start;
	EXPECT_EQ(mtree_alloc_range(&plain.mt, &start, E(1), 1, 0, 10, GFP_KERNEL), -EINVAL);
	EXPECT_EQ(mtree_alloc_rrange(&plain.mt, &start, E(1), 1, 0, 10, GFP_KERNEL), -EINVAL);
	unsigned long next = 0;
	EXPECT_EQ(mtree_alloc_cyclic(&plain.mt, &start, E(1), 0, 10, &next, GFP_KERNEL), -EINVAL);
	host::clear_log();
	EXPECT_EQ(mtree_alloc_range(&t.mt, &start, xa_mk_internal(3), 1, 0, 100, GFP_KERNEL),
		  -EINVAL);
	EXPECT_EQ(mtree_alloc_range(&t.mt, &start, E(3), 5, 0, 100, GFP_KERNEL), 0);
	EXPECT_EQ(start, 10u);
	EXPECT_EQ(mtree_alloc_rrange(&t.mt, &start, E(4), 5, 0, 100, GFP_KERNEL), 0);
	EXPECT_EQ(start, 96u);
	EXPECT_EQ(mtree_alloc_range(&t.mt, &start, E(5), 60, 0, 95, GFP_KERNEL), 0);
	EXPECT_EQ(start, 30u);
	EXPECT_EQ(mtree_alloc_range(&t.mt, &start, E(6), 7, 0, 95, GFP_KERNEL), -EBUSY);
	EXPECT_EQ(mtree_alloc_range(&t.mt, &start, E(6), 6, 0, 95, GFP_KERNEL), 0);
	EXPECT_EQ(start, 90u);
	t.valid();

	/* A root entry holds index 0. */
	Tree r(MT_TRACK_GAPS);
	ASSERT_EQ(mtree_store(&r.mt, 0, E(1), GFP_KERNEL), 0);
	EXPECT_EQ(mtree_alloc_range(&r.mt, &start, E(2), 3, 0, 10, GFP_KERNEL), 0);
	EXPECT_EQ(start, 1u);
}

TEST(MapleEdge, CyclicAllocationWraps)
{
	Tree t(MT_TRACK_GAPS);
	unsigned long start, next = 3;

	ASSERT_EQ(mtree_store(&t.mt, 3, E(3), GFP_KERNEL), 0);
	EXPECT_EQ(mtree_alloc_cyclic(&t.mt, &start, E(1), 1, 3, &next, GFP_KERNEL), 1);
	EXPECT_EQ(start, 1u);
	EXPECT_EQ(next, 2u);
	EXPECT_EQ(mtree_alloc_cyclic(&t.mt, &start, E(2), 1, 3, &next, GFP_KERNEL), 0);
	EXPECT_EQ(start, 2u);
	EXPECT_EQ(mtree_alloc_cyclic(&t.mt, &start, E(2), 1, 3, &next, GFP_KERNEL), -EBUSY);

	Tree w(MT_TRACK_GAPS);
	next = MAX;
	EXPECT_EQ(mtree_alloc_cyclic(&w.mt, &start, E(1), 0, MAX, &next, GFP_KERNEL), 0);
	EXPECT_EQ(start, MAX);
	EXPECT_EQ(next, 0u);
	EXPECT_TRUE(w.mt.ma_flags & MT_CYCLIC_WRAPPED);
	EXPECT_EQ(mtree_alloc_cyclic(&w.mt, &start, E(2), 0, MAX, &next, GFP_KERNEL), 1);
	EXPECT_EQ(start, 0u);
	EXPECT_FALSE(w.mt.ma_flags & MT_CYCLIC_WRAPPED);
	EXPECT_EQ(mtree_alloc_cyclic(&w.mt, &start, E(3), 0, MAX, &next, GFP_KERNEL), 0);
	EXPECT_EQ(start, 1u);
}

TEST(MapleEdge, AllocationFailureReturnsEnomemAndChangesNothing)
{
	for (unsigned int flags : { 0U, MT_TRACK_GAPS, MT_RCU_MODE, MT_TRACK_GAPS | MT_RCU_MODE }) {
		Tree t(flags);
		unsigned long start, next = 0;

		for (unsigned long i = 0; i < 200; i++)
			ASSERT_EQ(mtree_store_range(&t.mt, i * 4, i * 4 + 1, E(i), GFP_KERNEL), 0);
		{
			AllocBudget none(0);

			/* Spanning stores and new roots always take new nodes. */
			EXPECT_EQ(mtree_store_range(&t.mt, 2, 700, E(999), GFP_KERNEL), -ENOMEM);
			EXPECT_EQ(mtree_store_range(&t.mt, 0, MAX, E(997), GFP_NOWAIT), -ENOMEM);
			/* In RCU mode a leaf is rebuilt on a new node: inserts need one, too. */
			if (flags & MT_RCU_MODE) {
				EXPECT_EQ(mtree_insert_range(&t.mt, 1000, 1010, E(998), GFP_KERNEL),
					  -ENOMEM);
			}
			if ((flags & MT_TRACK_GAPS) && (flags & MT_RCU_MODE)) {
				EXPECT_EQ(mtree_alloc_range(&t.mt, &start, E(5), 3, 0, MAX, GFP_KERNEL),
					  -ENOMEM);
				EXPECT_EQ(mtree_alloc_cyclic(&t.mt, &start, E(5), 5000, 6000, &next,
							     GFP_KERNEL), -ENOMEM);
			}
		}
		for (unsigned long i = 0; i < 200; i++)
			ASSERT_EQ(mtree_load(&t.mt, i * 4 + 1), E(i));
		if (flags & MT_RCU_MODE) {
			EXPECT_EQ(mtree_load(&t.mt, 1005), nullptr);
		}
		t.valid();

		/* A partial reservation is not taken for success. */
		for (long budget = 1; budget < 8; budget++) {
			AllocBudget some(budget);
			int ret = mtree_store_range(&t.mt, 3, 500, E(996), GFP_KERNEL);

			EXPECT_TRUE(ret == 0 || ret == -ENOMEM) << ret;
			if (ret == 0)
				break;
		}
		t.valid();
	}
}

TEST(MapleEdge, PreallocateAndStore)
{
	Tree t;
	MA_STATE(mas, &t.mt, 0, 0);

	ASSERT_NO_FATAL_FAILURE(t.fill(100, 5));
	mtree_lock(&t.mt);
	/* Exact fit: nothing to reserve. */
	mas_set_range(&mas, 20, 24);
	ASSERT_EQ(mas_preallocate(&mas, E(7), GFP_KERNEL), 0);
	EXPECT_TRUE(mas.mas_flags & MAS_PREALLOCATED);
	EXPECT_EQ(mas.sheaf, nullptr);
	EXPECT_EQ(mas.alloc, nullptr);
	mas_store_prealloc(&mas, E(7));
	EXPECT_FALSE(mas.mas_flags & MAS_PREALLOCATED);
	EXPECT_EQ(mtree_load(&t.mt, 22), E(7));

	/* A spanning store reserves a batch; the store takes from it. */
	mas_set_range(&mas, 15, 555);
	ASSERT_EQ(mas_preallocate(&mas, E(8), GFP_KERNEL), 0);
	EXPECT_NE(mas.sheaf, nullptr);
	mas_store_prealloc(&mas, E(8));
	EXPECT_EQ(mas.sheaf, nullptr);

	/* Failure leaves nothing reserved and the cursor at the start. */
	mas_set_range(&mas, 600, 900);
	{
		AllocBudget none(0);

		EXPECT_EQ(mas_preallocate(&mas, nullptr, GFP_KERNEL), -ENOMEM);
	}
	EXPECT_EQ(mas.status, ma_start);
	EXPECT_EQ(mas.sheaf, nullptr);
	EXPECT_EQ(mas.alloc, nullptr);
	EXPECT_FALSE(mas.mas_flags & MAS_PREALLOCATED);

	/* mas_store under a preallocation, then an unused one released by mas_destroy. */
	mas_set_range(&mas, 700, 705);
	ASSERT_EQ(mas_preallocate(&mas, E(9), GFP_KERNEL), 0);
	mas_store(&mas, E(9));
	mas_destroy(&mas);
	mas_set_range(&mas, 300, 2000);
	ASSERT_EQ(mas_preallocate(&mas, nullptr, GFP_KERNEL), 0);
	mas_destroy(&mas);
	EXPECT_EQ(mas.sheaf, nullptr);
	mtree_unlock(&t.mt);

	EXPECT_EQ(mtree_load(&t.mt, 12), E(1));
	EXPECT_EQ(mtree_load(&t.mt, 300), E(8));
	EXPECT_EQ(mtree_load(&t.mt, 702), E(9));
	t.valid();
}

TEST(MapleEdge, DuplicationRules)
{
	Tree a(MT_TRACK_GAPS), b(MT_TRACK_GAPS), c(MT_RCU_MODE | MT_TRACK_GAPS), d(MT_TRACK_GAPS);

	/* Empty and root-entry trees copy their root word without nodes. */
	EXPECT_EQ(mtree_dup(&a.mt, &b.mt, GFP_KERNEL), 0);
	EXPECT_TRUE(mtree_empty(&b.mt));
	ASSERT_EQ(mtree_store(&a.mt, 0, E(1), GFP_KERNEL), 0);
	EXPECT_EQ(mtree_dup(&a.mt, &d.mt, GFP_KERNEL), 0);
	EXPECT_EQ(d.mt.ma_root, E(1));
	EXPECT_EQ(mtree_dup(&a.mt, &d.mt, GFP_KERNEL), -EINVAL);	/* not empty */
	EXPECT_EQ(mtree_dup(&a.mt, &c.mt, GFP_KERNEL), -EINVAL);	/* other flags */

	for (unsigned long i = 0; i < 3000; i++)
		ASSERT_EQ(mtree_store_range(&a.mt, i * 3, i * 3 + 1, E(i), GFP_KERNEL), 0);
	/* Failing at every allocation in turn leaves the copy empty (LeakSanitizer checks). */
	for (long budget = 0; budget < 40; budget += 3) {
		Tree e(MT_TRACK_GAPS);
		AllocBudget some(budget);

		EXPECT_EQ(mtree_dup(&a.mt, &e.mt, GFP_KERNEL), -ENOMEM) << budget;
		EXPECT_TRUE(mtree_empty(&e.mt));
	}
	Tree f(MT_TRACK_GAPS);
	ASSERT_EQ(mtree_dup(&a.mt, &f.mt, GFP_KERNEL), 0);
	EXPECT_EQ(mt_height(&f.mt), mt_height(&a.mt));
	f.valid();
	/* Independent afterwards. */
	ASSERT_EQ(mtree_store_range(&a.mt, 0, 5000, nullptr, GFP_KERNEL), 0);
	EXPECT_EQ(mtree_load(&f.mt, 3), E(1));
	EXPECT_EQ(mtree_load(&a.mt, 3), nullptr);
	a.valid();
	f.valid();
	mtree_destroy(&f.mt);
	EXPECT_EQ(mtree_store_range(&f.mt, 5, 6, E(2), GFP_KERNEL), 0);
	EXPECT_EQ(f.mt.ma_flags & ~MT_HEIGHT_FIELD, (unsigned int)MT_TRACK_GAPS);
}

TEST(MapleEdge, RcuDestroyKeepsNodesReadableUntilAGracePeriod)
{
	Tree t(MT_RCU_MODE);

	for (unsigned long i = 0; i < 500; i++)
		ASSERT_EQ(mtree_store_range(&t.mt, i * 2, i * 2, E(i), GFP_KERNEL), 0);
	rcu_read_lock();
	MA_STATE(mas, &t.mt, 100, 100);
	EXPECT_EQ(mas_walk(&mas), E(50));
	unsigned long before = host::rcu_grace_periods();
	mtree_destroy(&t.mt);
	/* The leaf the cursor is on is dead but still memory the reader may read. */
	auto *leaf = (struct maple_node *)((unsigned long)mas.node & ~0xffUL);
	EXPECT_EQ((unsigned long)leaf->parent & ~0xffUL, (unsigned long)leaf);
	rcu_read_unlock();
	rcu_barrier();
	EXPECT_GT(host::rcu_grace_periods(), before);
}

TEST(MapleEdge, RcuDestroyOfAFullTopNodeFreesEveryNode)
{
	/*
	 * A top node with all 16 slots in use keeps its last child where other nodes keep their
	 * metadata: the deferred free must find that child (ASan and LeakSanitizer check).
	 */
	unsigned int full = 0;

	for (unsigned long n = 100; n < 3000 && full < 3; n += 7) {
		Tree t(MT_RCU_MODE);

		for (unsigned long i = 0; i < n; i++)
			ASSERT_EQ(mtree_store_range(&t.mt, i * 4, i * 4 + 1, E(i), GFP_KERNEL), 0);
		auto *root = (struct maple_node *)((unsigned long)t.mt.ma_root & ~0xffUL);
		unsigned long piv = root->mr64.pivot[MAPLE_RANGE64_PIVOTS - 1];

		/* All 16 slots: pivot 14 set and below the root's max. */
		if (mt_height(&t.mt) < 2 || !piv || piv == MAX)
			continue;
		full++;
		unsigned long last_child = (unsigned long)root->mr64.slot[MAPLE_RANGE64_SLOTS - 1];
		rcu_read_lock();
		mtree_destroy(&t.mt);
		/* Until the grace period the dead top still names every child, the last one too. */
		EXPECT_EQ((unsigned long)root->mr64.slot[MAPLE_RANGE64_SLOTS - 1],
			  last_child & ~0xffUL);
		rcu_read_unlock();
		rcu_barrier();
		EXPECT_TRUE(mtree_empty(&t.mt));
	}
	EXPECT_GT(full, 0u);
}

TEST(MapleEdge, RcuReadersSeeOldOrNewEntries)
{
	Tree t(MT_RCU_MODE);
	std::atomic<bool> stop{ false };
	std::atomic<unsigned long> bad{ 0 }, reads{ 0 };
	std::atomic<bool> noted{ false };
	char what[200] = "";
	auto note = [&](const char *kind, unsigned long a, unsigned long b, void *e) {
		if (!noted.exchange(true))
			snprintf(what, sizeof(what), "%s %lu %lu %p", kind, a, b, e);
		bad++;
	};

	ASSERT_NO_FATAL_FAILURE(t.fill(1000, 10));
	std::vector<std::thread> readers;
	for (int r = 0; r < 3; r++) {
		readers.emplace_back([&, r] {
			std::mt19937_64 rng(r);

			while (!stop.load()) {
				unsigned long x = rng() % 10000;
				void *e = mtree_load(&t.mt, x);

				/* Index x only ever holds E(x / 10) or E(x / 10 + 5000). */
				if (e != E(x / 10) && e != E(x / 10 + 5000))
					note("load", x, 0, e);
				reads++;
			}
		});
	}
	/* An iterating reader: ranges in order, each entry one its index may hold. */
	readers.emplace_back([&] {
		while (!stop.load()) {
			MA_STATE(mas, &t.mt, 0, 0);
			unsigned long next = 0;
			bool paused = false;
			void *e;

			rcu_read_lock();
			mas_for_each(&mas, e, MAX) {
				unsigned long i = mas.index / 10;

				/*
				 * After a pause the search starts again at next, and the range
				 * holding next may have been merged with what came before it.
				 */
				if ((paused ? mas.last < next : mas.index < next) ||
				    (e != E(i) && e != E(i + 5000)))
					note(paused ? "range after pause" : "range", mas.index, next, e);
				paused = false;
				next = mas.last + 1;
				if (mas.index % 7 == 0) {
					mas_pause(&mas);
					paused = true;
				}
			}
			rcu_read_unlock();
			if (next != 10000)
				note("end", next, 0, nullptr);
			reads++;
		}
	});
	std::mt19937_64 rng(42);
	for (int step = 0; step < 20000; step++) {
		unsigned long i = rng() % 1000;
		void *e = rng() % 2 ? E(i) : E(i + 5000);

		if (rng() % 3 == 0) {
			/* Split the range and put it back together. */
			mtree_store_range(&t.mt, i * 10, i * 10 + 4, e, GFP_KERNEL);
			mtree_store_range(&t.mt, i * 10 + 5, i * 10 + 9, e, GFP_KERNEL);
		}
		mtree_store_range(&t.mt, i * 10, i * 10 + 9, e, GFP_KERNEL);
	}
	stop = true;
	for (auto &th : readers)
		th.join();
	EXPECT_EQ(bad.load(), 0u) << what;
	EXPECT_GT(reads.load(), 0u);
	t.valid();
}

} /* namespace */

namespace {

/* The consistency check is what the randomised test leans on: it must see broken rules. */
TEST(MapleEdge, ValidateCatchesBrokenRules)
{
	Tree t(MT_TRACK_GAPS);

	ASSERT_NO_FATAL_FAILURE(t.fill(40, 5));
	ASSERT_EQ(mt_height(&t.mt), 2u);
	t.valid();

	auto *root = (struct maple_node *)((unsigned long)t.mt.ma_root & ~0xffUL);
	unsigned long saved = root->ma64.gap[1];

	root->ma64.gap[1] = saved + 1;
	mtree_lock(&t.mt);
	EXPECT_EQ(mt_validate(&t.mt), -EINVAL);
	root->ma64.gap[1] = saved;
	EXPECT_EQ(mt_validate(&t.mt), 0);

	auto *leaf = (struct maple_node *)((unsigned long)root->ma64.slot[0] & ~0xffUL);
	std::swap(leaf->mr64.pivot[1], leaf->mr64.pivot[2]);
	EXPECT_EQ(mt_validate(&t.mt), -EINVAL);
	std::swap(leaf->mr64.pivot[1], leaf->mr64.pivot[2]);

	struct maple_pnode *parent = leaf->parent;
	leaf->parent = (struct maple_pnode *)((unsigned long)parent ^ (1UL << 3));
	EXPECT_EQ(mt_validate(&t.mt), -EINVAL);
	leaf->parent = parent;

	unsigned char end = leaf->mr64.meta.end;
	leaf->mr64.meta.end = end - 1;
	EXPECT_EQ(mt_validate(&t.mt), -EINVAL);
	leaf->mr64.meta.end = end;
	EXPECT_EQ(mt_validate(&t.mt), 0);
	mtree_unlock(&t.mt);
	host::clear_log();
}

} /* namespace */

namespace {

/* A full leaf whose sibling has room shares with it instead of splitting into a new leaf. */
TEST(MapleEdge, FullLeafPushesIntoItsSibling)
{
	Tree t(MT_TRACK_GAPS);
	auto children = [&] {
		auto *root = (struct maple_node *)((unsigned long)t.mt.ma_root & ~0xffUL);

		return (unsigned int)root->ma64.meta.end + 1;
	};

	for (unsigned long i = 0; mt_height(&t.mt) < 2; i++)
		ASSERT_EQ(mtree_store(&t.mt, i, E(i), GFP_KERNEL), 0);
	ASSERT_EQ(children(), 2u);
	for (unsigned long i = 16; i < 26; i++)
		ASSERT_EQ(mtree_store(&t.mt, i, E(i), GFP_KERNEL), 0);
	EXPECT_EQ(children(), 2u);
	EXPECT_EQ(mt_height(&t.mt), 2u);
	t.valid();
	for (unsigned long i = 0; i < 26; i++)
		EXPECT_EQ(mtree_load(&t.mt, i), E(i));
}

} /* namespace */

namespace {

/* A held batch is topped up, not replaced, and serves single-node requests too. */
TEST(MapleEdge, ReservationReusesTheHeldBatch)
{
	Tree t(MT_RCU_MODE);
	MA_STATE(mas, &t.mt, 0, 0);

	ASSERT_NO_FATAL_FAILURE(t.fill(400, 5));
	mtree_lock(&t.mt);
	mas_set_range(&mas, 15, 95);
	ASSERT_EQ(mas_preallocate(&mas, E(1), GFP_KERNEL), 0);
	struct maple_sheaf *batch = mas.sheaf;
	ASSERT_NE(batch, nullptr);
	mas_set_range(&mas, 15, 3995);
	ASSERT_EQ(mas_preallocate(&mas, E(1), GFP_KERNEL), 0);
	EXPECT_EQ(mas.sheaf, batch);
	/* One node for a leaf rebuilt in RCU mode: taken from the batch. */
	mas_set_range(&mas, 21, 22);
	ASSERT_EQ(mas_preallocate(&mas, E(2), GFP_KERNEL), 0);
	EXPECT_EQ(mas.sheaf, batch);
	EXPECT_EQ(mas.alloc, nullptr);
	mas_store_prealloc(&mas, E(2));
	EXPECT_EQ(mas.sheaf, nullptr);

	/* A single node alone is held as one node; a larger request frees it for a batch. */
	mas_set_range(&mas, 31, 32);
	ASSERT_EQ(mas_preallocate(&mas, E(3), GFP_KERNEL), 0);
	EXPECT_NE(mas.alloc, nullptr);
	EXPECT_EQ(mas.sheaf, nullptr);
	mas_set_range(&mas, 15, 3995);
	ASSERT_EQ(mas_preallocate(&mas, E(1), GFP_KERNEL), 0);
	EXPECT_EQ(mas.alloc, nullptr);
	EXPECT_NE(mas.sheaf, nullptr);
	mas_destroy(&mas);
	mtree_unlock(&t.mt);
	EXPECT_EQ(mtree_load(&t.mt, 22), E(2));
	t.valid();
}

} /* namespace */
