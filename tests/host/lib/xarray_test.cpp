/*
 * The XArray: entry encoding, cursor walks, stores and erases with their node bookkeeping,
 * marks, ID allocation, range stores, searches, a randomised check against std::map with the
 * node invariants verified after every step, and RCU readers running beside a writer.
 */
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "host_support.h"

#include <norvu/errno.h>
#include <norvu/rcupdate.h>
#include <norvu/slab.h>
#include <norvu/xarray.h>

namespace {

constexpr unsigned long MAX = ~0UL;

/* A fake user pointer for a small tag: 8-byte aligned, never NULL, never dereferenced. */
void *P(unsigned long i)
{
	return (void *)(((i & 0xffffffffUL) + 1) << 3);
}

} /* namespace */

/* Requests beyond 256 MiB fail instead of aborting: how a test makes node allocation fail. */
extern "C" const char *__asan_default_options()
{
	return "allocator_may_return_null=1:max_allocation_size_mb=256";
}

namespace {

struct XarrayEnv : ::testing::Environment {
	void SetUp() override
	{
		if (!radix_tree_node_cachep)
			radix_tree_init();
	}
};

const auto *xarray_env = ::testing::AddGlobalTestEnvironment(new XarrayEnv);

/* ---------------------------------------------------------------------------------------- */
/* Invariants of a quiescent tree */

struct checker {
	const struct xarray *xa = nullptr;
	std::string err;
	unsigned long nodes = 0;

	void fail(const std::string &what, const struct xa_node *node, unsigned int slot)
	{
		if (err.empty()) {
			char buf[160];
			snprintf(buf, sizeof(buf), "%s (node %p shift %u, slot %u)", what.c_str(),
				 (const void *)node, node ? node->shift : 0, slot);
			err = buf;
		}
	}

	/* Returns a bitmask of the marks some entry below carries (bit m for mark m). */
	unsigned int walk(const struct xa_node *node, const struct xa_node *parent,
			  unsigned int offset, unsigned int shift)
	{
		unsigned int count = 0, values = 0, any = 0;

		nodes++;
		if (node->array != xa)
			fail("node array", node, 0);
		if (node->parent != parent)
			fail("node parent", node, 0);
		if (parent && node->offset != offset)
			fail("node offset", node, 0);
		if (node->shift != shift)
			fail("node shift", node, 0);
		for (unsigned int s = 0; s < XA_SLOTS; s++) {
			void *e = node->slots[s];
			void *head = e;

			if (xa_is_retry(e) || xa_is_err(e))
				fail("marker or error in a live slot", node, s);
			if (xa_is_sibling(e)) {
				unsigned long h = xa_to_sibling(e);

				if (h >= s || xa_is_sibling(node->slots[h]) || !node->slots[h])
					fail("sibling names a bad slot", node, s);
				head = node->slots[h];
			}
			if (e)
				count++;
			if (e && xa_is_value(head))
				values++;
			for (xa_mark_t m = 0; m <= XA_MARK_MAX; m++) {
				bool bit = (node->marks[m][0] >> s) & 1;

				if (!bit)
					continue;
				any |= 1U << m;
				if (xa_is_sibling(e))
					fail("mark on a sibling", node, s);
				if (!e && !(xa_track_free(xa) && m == XA_MARK_FREE))
					fail("mark on an empty slot", node, s);
			}
			if (xa_track_free(xa) && !((node->marks[XA_MARK_FREE][0] >> s) & 1) && !e)
				fail("free slot without the free mark", node, s);
			if (xa_track_free(xa) && !xa_is_node(e) && e &&
			    ((node->marks[XA_MARK_FREE][0] >> s) & 1))
				fail("occupied slot with the free mark", node, s);
			if (xa_is_node(e)) {
				if (!shift) {
					fail("node entry in a leaf", node, s);
					continue;
				}
				unsigned int below = walk(xa_to_node(e), node, s, shift - XA_SLOT_BITS);

				for (xa_mark_t m = 0; m <= XA_MARK_MAX; m++) {
					bool bit = (node->marks[m][0] >> s) & 1;

					if (bit != (bool)(below & (1U << m)))
						fail("inner mark does not summarise the child", node, s);
				}
			}
		}
		if (count != node->count)
			fail("count", node, 0);
		if (values != node->nr_values)
			fail("nr_values", node, 0);
		if (count == 0)
			fail("empty node left in the tree", node, 0);
		return any;
	}
};

::testing::AssertionResult tree_ok(const struct xarray *xa)
{
	checker c;
	c.xa = xa;
	void *head = xa->xa_head;

	if (xa_is_node(head)) {
		const struct xa_node *top = xa_to_node(head);
		unsigned int marks = c.walk(top, nullptr, 0, top->shift);

		for (xa_mark_t m = 0; m <= XA_MARK_MAX; m++) {
			if (xa_marked(xa, m) != (bool)(marks & (1U << m)))
				c.fail("root mark does not summarise the top node", top, m);
		}
		if (top->count == 1 && top->slots[0] &&
		    (xa_is_node(top->slots[0]) || top->shift == 0))
			c.fail("tree not shrunk", top, 0);
	} else if (xa_is_internal(head) && !xa_is_zero(head)) {
		c.fail("internal entry in the head", nullptr, 0);
	}
	if (!c.err.empty())
		return ::testing::AssertionFailure() << c.err;
	return ::testing::AssertionSuccess();
}

const struct xa_node *top_node(const struct xarray *xa)
{
	return xa_is_node(xa->xa_head) ? xa_to_node(xa->xa_head) : nullptr;
}

unsigned int height(const struct xarray *xa)
{
	const struct xa_node *top = top_node(xa);

	return top ? top->shift / XA_SLOT_BITS + 1 : 0;
}

/* Fixture: a fresh array per test, emptied and its freed nodes flushed afterwards. */
class Xarray : public ::testing::Test {
protected:
	struct xarray xa;

	void SetUp() override
	{
		xa_init(&xa);
		host::clear_log();
	}

	void TearDown() override
	{
		EXPECT_TRUE(tree_ok(&xa));
		xa_destroy(&xa);
		rcu_barrier();
	}
};

/* ---------------------------------------------------------------------------------------- */
/* Entry encoding */

TEST(XarrayEntry, EncodingsHaveTheirFixedValues)
{
	EXPECT_EQ((unsigned long)XA_RETRY_MARKER, 0x402UL);
	EXPECT_EQ((unsigned long)XA_RESERVED_MARKER, 0x406UL);
	EXPECT_EQ((long)XA_ERROR(-ENOMEM), -46L);
	EXPECT_EQ((long)XA_ERROR(-EBUSY), -62L);
	EXPECT_EQ((long)XA_ERROR(-EINVAL), -86L);
	EXPECT_EQ((unsigned long)xa_mk_sibling(0), 0x2UL);
	EXPECT_EQ((unsigned long)xa_mk_sibling(62), 0xfaUL);
	EXPECT_EQ(XA_ROOT_MARK(0), 0x2000000U);
	EXPECT_EQ(XA_ROOT_MARK(2), 0x8000000U);
	EXPECT_EQ(sizeof(struct xarray), 16U);
	EXPECT_EQ(sizeof(struct xa_limit), 8U);
}

TEST(XarrayEntry, ValuesSurviveEncoding)
{
	for (unsigned long v : { 0UL, 1UL, 2UL, 0x1234UL, 1UL << 40, (1UL << 62) + 5, MAX >> 1 }) {
		void *e = xa_mk_value(v);

		EXPECT_TRUE(xa_is_value(e)) << v;
		EXPECT_FALSE(xa_is_internal(e)) << v;
		EXPECT_EQ(xa_to_value(e), v);
	}
}

TEST(XarrayEntry, PredicatesClassifyEveryKind)
{
	static long dummy_node[100];
	void *node = xa_mk_node((struct xa_node *)dummy_node);
	struct {
		const char *name;
		void *e;
		bool value, internal, sibling, node, zero, retry, err, advanced;
	} cases[] = {
		{ "NULL", nullptr, false, false, false, false, false, false, false, false },
		{ "pointer", P(5), false, false, false, false, false, false, false, false },
		{ "value", xa_mk_value(9), true, false, false, false, false, false, false, false },
		{ "sibling 0", xa_mk_sibling(0), false, true, true, false, false, false, false, true },
		{ "sibling 62", xa_mk_sibling(62), false, true, true, false, false, false, false, true },
		{ "retry", XA_RETRY_MARKER, false, true, false, false, false, true, false, true },
		{ "reserved", XA_RESERVED_MARKER, false, true, false, false, true, false, false, false },
		{ "node", node, false, true, false, true, false, false, false, false },
		{ "-ENOMEM", XA_ERROR(-ENOMEM), false, true, false, false, false, false, true, false },
		{ "-4095", XA_ERROR(-4095), false, true, false, false, false, false, true, false },
		{ "-1", XA_ERROR(-1), false, true, false, false, false, false, true, false },
	};

	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		EXPECT_EQ(xa_is_value(c.e), c.value);
		EXPECT_EQ(xa_is_internal(c.e), c.internal);
		EXPECT_EQ(xa_is_sibling(c.e), c.sibling);
		/* Error entries are told apart with xa_is_err() before anything else. */
		if (!c.err) {
			EXPECT_EQ(xa_is_node(c.e), c.node);
		}
		EXPECT_EQ(xa_is_zero(c.e), c.zero);
		EXPECT_EQ(xa_is_retry(c.e), c.retry);
		EXPECT_EQ(xa_is_err(c.e), c.err);
		EXPECT_EQ(xa_is_advanced(c.e), c.advanced);
	}
	EXPECT_EQ(xa_err(XA_ERROR(-EBUSY)), -EBUSY);
	EXPECT_EQ(xa_err(XA_ERROR(-4095)), -4095);
	EXPECT_EQ(xa_err(P(1)), 0);
	EXPECT_EQ(xa_to_node(node), (struct xa_node *)dummy_node);
}

TEST(XarrayEntry, CursorInitialisersFollowTheOrder)
{
	struct xarray xa;

	xa_init(&xa);
	struct {
		unsigned long index;
		unsigned int order;
		unsigned long want_index;
		unsigned int shift, sibs;
	} cases[] = {
		{ 77, 0, 77, 0, 0 },	  { 77, 2, 76, 0, 3 },	   { 4095, 6, 4032, 6, 0 },
		{ 4095, 9, 3584, 6, 7 }, { 12345, 12, 12288, 12, 0 }, { 100, 5, 96, 0, 31 },
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.order);
		XA_STATE_ORDER(xas, &xa, c.index, c.order);
		EXPECT_EQ(xas.xa_index, c.want_index);
		EXPECT_EQ(xas.xa_shift, c.shift);
		EXPECT_EQ(xas.xa_sibs, c.sibs);
		EXPECT_EQ(xas.xa_node, XAS_NOT_WALKED);
		EXPECT_EQ(xas.xa_pad, 0);
		xas_set_order(&xas, c.index, c.order);
		EXPECT_EQ(xas.xa_index, c.want_index);
		EXPECT_EQ(xas.xa_sibs, c.sibs);
	}
	struct xa_state xas;
	xas_set_order(&xas, 12345, 64);
	EXPECT_EQ(xas.xa_index, 0UL);
	EXPECT_EQ(xas.xa_shift, 60);
	EXPECT_EQ(xas.xa_sibs, 15);
}

/* ---------------------------------------------------------------------------------------- */
/* Loads, stores, erases and the shape of the tree */

TEST_F(Xarray, EmptyArrayLoadsNullEverywhere)
{
	for (unsigned long i : { 0UL, 1UL, 63UL, 64UL, 1UL << 40, MAX })
		EXPECT_EQ(xa_load(&xa, i), nullptr) << i;
	EXPECT_TRUE(xa_empty(&xa));
	XA_STATE(xas, &xa, 0);
	EXPECT_EQ(xas_load(&xas), nullptr);
	EXPECT_EQ(xas.xa_node, nullptr);
	xas_set(&xas, MAX);
	EXPECT_EQ(xas_load(&xas), nullptr);
	EXPECT_EQ(xas.xa_node, XAS_OUT_OF_RANGE);
}

TEST_F(Xarray, IndexZeroLivesInTheHeadUntilIndexOneArrives)
{
	EXPECT_EQ(xa_store(&xa, 0, P(0), GFP_KERNEL), nullptr);
	EXPECT_EQ(xa.xa_head, P(0));
	EXPECT_EQ(xa_load(&xa, 0), P(0));

	XA_STATE(xas, &xa, 1);
	EXPECT_EQ(xas_load(&xas), nullptr);
	EXPECT_EQ(xas.xa_node, XAS_OUT_OF_RANGE);

	EXPECT_EQ(xa_store(&xa, 1, P(1), GFP_KERNEL), nullptr);
	ASSERT_TRUE(top_node(&xa));
	EXPECT_EQ(top_node(&xa)->shift, 0);
	EXPECT_EQ(top_node(&xa)->count, 2);
	EXPECT_EQ(xa_load(&xa, 0), P(0));
	EXPECT_EQ(xa_load(&xa, 1), P(1));
	EXPECT_TRUE(tree_ok(&xa));

	/* Erasing index 1 shrinks the tree back to a head entry. */
	EXPECT_EQ(xa_erase(&xa, 1), P(1));
	EXPECT_EQ(xa.xa_head, P(0));
	EXPECT_EQ(xa_erase(&xa, 0), P(0));
	EXPECT_TRUE(xa_empty(&xa));
}

TEST_F(Xarray, TreeHeightFollowsTheHighestIndex)
{
	struct {
		unsigned long index;
		unsigned int height;
	} cases[] = {
		{ 1, 1 }, { 63, 1 }, { 64, 2 }, { 4095, 2 }, { 4096, 3 }, { 1UL << 36, 7 },
		{ MAX, 11 },
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.index);
		EXPECT_EQ(xa_store(&xa, c.index, P(c.index), GFP_KERNEL), nullptr);
		EXPECT_EQ(height(&xa), c.height);
		EXPECT_EQ(xa_load(&xa, c.index), P(c.index));
		EXPECT_TRUE(tree_ok(&xa));
		EXPECT_EQ(xa_erase(&xa, c.index), P(c.index));
		EXPECT_TRUE(xa_empty(&xa));
	}
	EXPECT_EQ(xa_store(&xa, MAX, P(1), GFP_KERNEL), nullptr);
	EXPECT_EQ(top_node(&xa)->shift, 60);
}

TEST_F(Xarray, ErasingTheLastEntryFreesEveryNode)
{
	XA_STATE(xas, &xa, 1UL << 30);

	xa_lock(&xa);
	xas_store(&xas, P(7));
	EXPECT_EQ(height(&xa), 6U);
	xas_store(&xas, nullptr);
	EXPECT_EQ(xas.xa_node, XAS_OUT_OF_RANGE);
	xa_unlock(&xa);
	EXPECT_TRUE(xa_empty(&xa));
}

TEST_F(Xarray, StoreReturnsTheOldEntryAndValuesAreCounted)
{
	EXPECT_EQ(xa_store(&xa, 5, xa_mk_value(5), GFP_KERNEL), nullptr);
	EXPECT_EQ(xa_store(&xa, 6, xa_mk_value(6), GFP_KERNEL), nullptr);
	EXPECT_EQ(xa_store(&xa, 7, P(7), GFP_KERNEL), nullptr);
	EXPECT_EQ(top_node(&xa)->nr_values, 2);
	EXPECT_EQ(xa_store(&xa, 5, P(5), GFP_KERNEL), xa_mk_value(5));
	EXPECT_EQ(top_node(&xa)->nr_values, 1);
	EXPECT_EQ(xa_store(&xa, 7, xa_mk_value(70), GFP_KERNEL), P(7));
	EXPECT_EQ(top_node(&xa)->nr_values, 2);
	EXPECT_EQ(top_node(&xa)->count, 3);
	EXPECT_EQ(xa_store(&xa, 6, nullptr, GFP_KERNEL), xa_mk_value(6));
	EXPECT_EQ(top_node(&xa)->count, 2);
	EXPECT_EQ(xa_load(&xa, 7), xa_mk_value(70));
	EXPECT_EQ(xa_erase(&xa, 9), nullptr);
}

TEST_F(Xarray, AdvancedEntriesAreRefused)
{
	for (void *bad : { xa_mk_sibling(3), XA_RETRY_MARKER }) {
		EXPECT_EQ(xa_store(&xa, 3, bad, GFP_KERNEL), XA_ERROR(-EINVAL));
		EXPECT_EQ(xa_insert(&xa, 3, bad, GFP_KERNEL), -EINVAL);
		EXPECT_EQ(xa_cmpxchg(&xa, 3, nullptr, bad, GFP_KERNEL), XA_ERROR(-EINVAL));
	}
	EXPECT_TRUE(xa_empty(&xa));
	EXPECT_NE(host::log().find("WARNING"), std::string::npos);
}

TEST_F(Xarray, InsertOnlyFillsEmptyIndices)
{
	EXPECT_EQ(xa_insert(&xa, 10, P(10), GFP_KERNEL), 0);
	EXPECT_EQ(xa_insert(&xa, 10, P(11), GFP_KERNEL), -EBUSY);
	EXPECT_EQ(xa_load(&xa, 10), P(10));

	/* Inserting NULL reserves: the index reads as NULL but is occupied. */
	EXPECT_EQ(xa_insert(&xa, 20, nullptr, GFP_KERNEL), 0);
	EXPECT_EQ(xa_load(&xa, 20), nullptr);
	EXPECT_EQ(xa_insert(&xa, 20, P(20), GFP_KERNEL), -EBUSY);
	EXPECT_EQ(xa_erase(&xa, 20), nullptr);
	EXPECT_EQ(xa_insert(&xa, 20, P(20), GFP_KERNEL), 0);
}

TEST_F(Xarray, CompareExchangeTable)
{
	struct {
		const char *name;
		void *before;	/* stored first (NULL: nothing) */
		bool reserve;	/* reserve the index instead */
		void *old, *entry;
		void *want_ret, *want_after;
	} cases[] = {
		{ "empty, old NULL", nullptr, false, nullptr, P(1), nullptr, P(1) },
		{ "empty, old mismatch", nullptr, false, P(9), P(1), nullptr, nullptr },
		{ "full, match", P(2), false, P(2), P(3), P(2), P(3) },
		{ "full, mismatch", P(2), false, P(4), P(3), P(2), P(2) },
		{ "full, to NULL", P(2), false, P(2), nullptr, P(2), nullptr },
		{ "reserved vs NULL", nullptr, true, nullptr, P(5), nullptr, nullptr },
		{ "reserved vs marker", nullptr, true, XA_RESERVED_MARKER, P(5), nullptr, P(5) },
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		unsigned long index = 100;

		if (c.before)
			xa_store(&xa, index, c.before, GFP_KERNEL);
		if (c.reserve) {
			ASSERT_EQ(xa_reserve(&xa, index, GFP_KERNEL), 0);
		}
		EXPECT_EQ(xa_cmpxchg(&xa, index, c.old, c.entry, GFP_KERNEL), c.want_ret);
		EXPECT_EQ(xa_load(&xa, index), c.want_after);
		EXPECT_TRUE(tree_ok(&xa));
		xa_erase(&xa, index);
		EXPECT_TRUE(xa_empty(&xa));
	}
}

TEST_F(Xarray, ReserveAndRelease)
{
	EXPECT_EQ(xa_reserve(&xa, 12, GFP_KERNEL), 0);
	EXPECT_FALSE(xa_empty(&xa));
	EXPECT_EQ(xa_load(&xa, 12), nullptr);
	unsigned long index = 0;
	EXPECT_EQ(xa_find(&xa, &index, MAX, XA_PRESENT), nullptr);
	xa_release(&xa, 12);
	EXPECT_TRUE(xa_empty(&xa));

	/* Release leaves a real entry alone. */
	xa_store(&xa, 13, P(13), GFP_KERNEL);
	xa_release(&xa, 13);
	EXPECT_EQ(xa_load(&xa, 13), P(13));
}

TEST_F(Xarray, SameEntryStoreCallsNoUpdate)
{
	static int calls;
	XA_STATE(xas, &xa, 70);

	calls = 0;
	xas_set_update(&xas, [](struct xa_node *) { calls++; });
	xa_lock(&xa);
	xas_store(&xas, P(70));
	int after_first = calls;
	EXPECT_GT(after_first, 0);
	xas_store(&xas, P(70));
	EXPECT_EQ(calls, after_first);
	xa_unlock(&xa);
}

/* ---------------------------------------------------------------------------------------- */
/* Multi-index entries and range stores */

TEST_F(Xarray, OrderTwoEntryFillsFourSlotsAndErasesAsOne)
{
	XA_STATE_ORDER(xas, &xa, 4, 2);

	xa_store(&xa, 1, P(1), GFP_KERNEL);
	xa_lock(&xa);
	xas_store(&xas, P(4));
	xa_unlock(&xa);
	const struct xa_node *leaf = top_node(&xa);
	ASSERT_TRUE(leaf);
	EXPECT_EQ(leaf->slots[4], P(4));
	for (int s = 5; s <= 7; s++)
		EXPECT_EQ(leaf->slots[s], xa_mk_sibling(4)) << s;
	EXPECT_EQ(leaf->count, 5);
	for (unsigned long i = 4; i <= 7; i++)
		EXPECT_EQ(xa_load(&xa, i), P(4)) << i;
	EXPECT_EQ(xa_load(&xa, 8), nullptr);
	EXPECT_TRUE(tree_ok(&xa));

	EXPECT_EQ(xa_erase(&xa, 6), P(4));
	for (unsigned long i = 4; i <= 7; i++)
		EXPECT_EQ(xa_load(&xa, i), nullptr) << i;
	EXPECT_EQ(top_node(&xa)->count, 1);
	EXPECT_EQ(xa_load(&xa, 1), P(1));
}

TEST_F(Xarray, SmallerStoreInsideALargerEntryReplacesItWhole)
{
	XA_STATE_ORDER(xas, &xa, 64, 6);

	xa_lock(&xa);
	xas_store(&xas, P(64));
	xa_unlock(&xa);
	EXPECT_EQ(xa_load(&xa, 100), P(64));
	EXPECT_EQ(xa_store(&xa, 70, P(70), GFP_KERNEL), P(64));
	EXPECT_EQ(xa_load(&xa, 64), P(70));
	EXPECT_EQ(xa_load(&xa, 127), P(70));
	EXPECT_TRUE(tree_ok(&xa));
}

TEST_F(Xarray, MarksOfSiblingsAreSquashedOntoTheHead)
{
	xa_store(&xa, 9, P(9), GFP_KERNEL);
	xa_store(&xa, 70, P(70), GFP_KERNEL);
	xa_set_mark(&xa, 9, XA_MARK_1);
	XA_STATE_ORDER(xas, &xa, 8, 2);
	xa_lock(&xa);
	xas_store(&xas, P(8));
	xa_unlock(&xa);
	EXPECT_TRUE(xa_get_mark(&xa, 8, XA_MARK_1));
	EXPECT_TRUE(xa_get_mark(&xa, 11, XA_MARK_1));
	EXPECT_TRUE(tree_ok(&xa));
}

TEST_F(Xarray, StoreRangeBuildsTheLargestBlocks)
{
	EXPECT_EQ(xa_store_range(&xa, 5, 12, P(5), GFP_KERNEL), nullptr);
	ASSERT_TRUE(top_node(&xa));
	const struct xa_node *leaf = top_node(&xa);
	EXPECT_EQ(leaf->shift, 0);
	EXPECT_EQ(leaf->slots[5], P(5));
	for (int s = 6; s <= 12; s++)
		EXPECT_EQ(leaf->slots[s], xa_mk_sibling(5)) << s;
	EXPECT_EQ(leaf->slots[13], nullptr);
	EXPECT_EQ(xa_load(&xa, 4), nullptr);
	EXPECT_EQ(xa_load(&xa, 12), P(5));
	EXPECT_TRUE(tree_ok(&xa));
	xa_destroy(&xa);

	EXPECT_EQ(xa_store_range(&xa, 60, 130, P(60), GFP_KERNEL), nullptr);
	const struct xa_node *top = top_node(&xa);
	ASSERT_TRUE(top);
	EXPECT_EQ(top->shift, 6);
	EXPECT_TRUE(xa_is_node(top->slots[0]));
	EXPECT_EQ(top->slots[1], P(60));	/* 64..127 as one slot */
	EXPECT_TRUE(xa_is_node(top->slots[2]));
	const struct xa_node *first = xa_to_node(top->slots[0]);
	EXPECT_EQ(first->slots[60], P(60));
	EXPECT_EQ(first->slots[63], xa_mk_sibling(60));
	const struct xa_node *third = xa_to_node(top->slots[2]);
	EXPECT_EQ(third->slots[0], P(60));
	EXPECT_EQ(third->slots[2], xa_mk_sibling(0));
	EXPECT_EQ(third->slots[3], nullptr);
	for (unsigned long i : { 59UL, 131UL })
		EXPECT_EQ(xa_load(&xa, i), nullptr) << i;
	for (unsigned long i : { 60UL, 63UL, 64UL, 127UL, 128UL, 130UL })
		EXPECT_EQ(xa_load(&xa, i), P(60)) << i;
	EXPECT_TRUE(tree_ok(&xa));

	/* Erasing the range with a NULL range store empties the array. */
	EXPECT_EQ(xa_store_range(&xa, 60, 130, nullptr, GFP_KERNEL), nullptr);
	EXPECT_TRUE(xa_empty(&xa));
}

TEST_F(Xarray, StoreRangeOverTheWholeIndexSpace)
{
	EXPECT_EQ(xa_store_range(&xa, 0, MAX, P(1), GFP_KERNEL), nullptr);
	const struct xa_node *top = top_node(&xa);
	ASSERT_TRUE(top);
	EXPECT_EQ(top->shift, 60);
	EXPECT_EQ(top->slots[0], P(1));
	for (int s = 1; s < 16; s++)
		EXPECT_EQ(top->slots[s], xa_mk_sibling(0)) << s;
	EXPECT_EQ(top->count, 16);
	for (unsigned long i : { 0UL, 1UL, 1UL << 40, MAX })
		EXPECT_EQ(xa_load(&xa, i), P(1)) << i;
	EXPECT_TRUE(tree_ok(&xa));
}

TEST_F(Xarray, StoreRangeEndingAtTheTopIndexTerminates)
{
	EXPECT_EQ(xa_store_range(&xa, MAX - 70, MAX, xa_mk_value(3), GFP_KERNEL), nullptr);
	EXPECT_EQ(xa_load(&xa, MAX - 71), nullptr);
	EXPECT_EQ(xa_load(&xa, MAX - 70), xa_mk_value(3));
	EXPECT_EQ(xa_load(&xa, MAX), xa_mk_value(3));
	EXPECT_TRUE(tree_ok(&xa));
}

TEST_F(Xarray, StoreRangeRefusesBadArguments)
{
	EXPECT_EQ(xa_store_range(&xa, 10, 9, P(1), GFP_KERNEL), XA_ERROR(-EINVAL));
	EXPECT_EQ(host::log().find("WARNING"), std::string::npos);
	EXPECT_EQ(xa_store_range(&xa, 1, 9, XA_RESERVED_MARKER, GFP_KERNEL), XA_ERROR(-EINVAL));
	EXPECT_NE(host::log().find("WARNING"), std::string::npos);
	EXPECT_TRUE(xa_empty(&xa));
}

TEST_F(Xarray, CreateRangeMakesEveryLeaf)
{
	XA_STATE_ORDER(xas, &xa, 0, 9);	/* 512 indices: eight leaves */

	xa_lock(&xa);
	xas_create_range(&xas);
	EXPECT_EQ(xas_error(&xas), 0);
	EXPECT_EQ(xas.xa_index, 0UL);
	for (unsigned long i = 0; i < 512; i++) {
		xas_set(&xas, i);
		xas_store(&xas, P(i));
	}
	xa_unlock(&xa);
	const struct xa_node *top = top_node(&xa);
	ASSERT_TRUE(top);
	for (int s = 0; s < 8; s++)
		EXPECT_TRUE(xa_is_node(top->slots[s])) << s;
	EXPECT_TRUE(tree_ok(&xa));
}

/* ---------------------------------------------------------------------------------------- */
/* Marks */

TEST_F(Xarray, MarksPropagateUpAndClearWhenTheLastGoes)
{
	xa_store(&xa, 3, P(3), GFP_KERNEL);
	xa_store(&xa, 5000, P(5000), GFP_KERNEL);
	EXPECT_FALSE(xa_marked(&xa, XA_MARK_2));
	xa_set_mark(&xa, 5000, XA_MARK_2);
	xa_set_mark(&xa, 3, XA_MARK_2);
	EXPECT_TRUE(xa_marked(&xa, XA_MARK_2));
	EXPECT_TRUE(xa_get_mark(&xa, 5000, XA_MARK_2));
	EXPECT_FALSE(xa_get_mark(&xa, 5000, XA_MARK_1));
	EXPECT_FALSE(xa_get_mark(&xa, 5001, XA_MARK_2));
	EXPECT_TRUE(tree_ok(&xa));

	/* Marks are not set on empty indices. */
	xa_set_mark(&xa, 7, XA_MARK_2);
	EXPECT_FALSE(xa_get_mark(&xa, 7, XA_MARK_2));

	xa_clear_mark(&xa, 5000, XA_MARK_2);
	EXPECT_TRUE(xa_marked(&xa, XA_MARK_2));
	EXPECT_TRUE(tree_ok(&xa));
	/* Erasing clears the marks of the slot. */
	xa_erase(&xa, 3);
	EXPECT_FALSE(xa_marked(&xa, XA_MARK_2));
	xa_store(&xa, 3, P(3), GFP_KERNEL);
	EXPECT_FALSE(xa_get_mark(&xa, 3, XA_MARK_2));
	EXPECT_TRUE(tree_ok(&xa));
}

TEST_F(Xarray, MarksOfTheHeadEntryMoveIntoNewNodes)
{
	xa_store(&xa, 0, P(0), GFP_KERNEL);
	xa_set_mark(&xa, 0, XA_MARK_1);
	EXPECT_TRUE(xa_marked(&xa, XA_MARK_1));
	xa_store(&xa, 1000, P(1000), GFP_KERNEL);
	EXPECT_TRUE(xa_get_mark(&xa, 0, XA_MARK_1));
	EXPECT_FALSE(xa_get_mark(&xa, 1000, XA_MARK_1));
	EXPECT_TRUE(tree_ok(&xa));
	xa_erase(&xa, 1000);
	EXPECT_EQ(xa.xa_head, P(0));
	EXPECT_TRUE(xa_get_mark(&xa, 0, XA_MARK_1));
}

TEST_F(Xarray, SearchByMark)
{
	std::set<unsigned long> marked;

	for (unsigned long i = 0; i < 3000; i += 7) {
		xa_store(&xa, i, xa_mk_value(i), GFP_KERNEL);
		if (i % 3 == 0) {
			xa_set_mark(&xa, i, XA_MARK_0);
			marked.insert(i);
		}
	}
	std::vector<unsigned long> seen;
	unsigned long index;
	void *entry;
	xa_for_each_marked(&xa, index, entry, XA_MARK_0) {
		EXPECT_EQ(entry, xa_mk_value(index));
		seen.push_back(index);
	}
	EXPECT_EQ(seen, std::vector<unsigned long>(marked.begin(), marked.end()));

	/* The cursor-level iteration agrees. */
	XA_STATE(xas, &xa, 100);
	std::vector<unsigned long> seen2;
	rcu_read_lock();
	xas_for_each_marked(&xas, entry, 2000, XA_MARK_0)
		seen2.push_back(xas.xa_index);
	rcu_read_unlock();
	std::vector<unsigned long> want;
	for (unsigned long i : marked)
		if (i >= 100 && i <= 2000)
			want.push_back(i);
	EXPECT_EQ(seen2, want);
}

/* ---------------------------------------------------------------------------------------- */
/* Allocating arrays */

class XarrayAlloc : public Xarray {
protected:
	void SetUp() override
	{
		xa_init_flags(&xa, XA_ALLOC_FROM0);
		host::clear_log();
	}
};

TEST_F(XarrayAlloc, IdsAreTheLowestFreeInTheLimit)
{
	u32 id = 99;

	EXPECT_EQ(xa_alloc(&xa, &id, P(0), xa_limit_32b, GFP_KERNEL), 0);
	EXPECT_EQ(id, 0U);
	EXPECT_EQ(xa.xa_head, P(0));
	for (u32 want = 1; want < 200; want++) {
		ASSERT_EQ(xa_alloc(&xa, &id, P(want), xa_limit_32b, GFP_KERNEL), 0);
		ASSERT_EQ(id, want);
		ASSERT_TRUE(tree_ok(&xa));
	}
	xa_erase(&xa, 17);
	xa_erase(&xa, 150);
	EXPECT_EQ(xa_alloc(&xa, &id, P(1), xa_limit_32b, GFP_KERNEL), 0);
	EXPECT_EQ(id, 17U);
	EXPECT_EQ(xa_alloc(&xa, &id, P(1), XA_LIMIT(18, 1000), GFP_KERNEL), 0);
	EXPECT_EQ(id, 150U);
	EXPECT_EQ(xa_alloc(&xa, &id, P(1), XA_LIMIT(5000, 6000), GFP_KERNEL), 0);
	EXPECT_EQ(id, 5000U);
	EXPECT_TRUE(tree_ok(&xa));
}

TEST_F(XarrayAlloc, FullLimitIsBusyAndLeavesTheIdAlone)
{
	u32 id = 0;

	ASSERT_EQ(xa_alloc(&xa, &id, P(0), XA_LIMIT(7, 7), GFP_KERNEL), 0);
	EXPECT_EQ(id, 7U);
	id = 1234;
	EXPECT_EQ(xa_alloc(&xa, &id, P(0), XA_LIMIT(7, 7), GFP_KERNEL), -EBUSY);
	EXPECT_EQ(id, 1234U);

	for (u32 i = 0; i < 64; i++)
		xa_store(&xa, i, P(i), GFP_KERNEL);
	EXPECT_EQ(xa_alloc(&xa, &id, P(0), XA_LIMIT(0, 63), GFP_KERNEL), -EBUSY);
	EXPECT_EQ(xa_alloc(&xa, &id, P(0), XA_LIMIT(0, 64), GFP_KERNEL), 0);
	EXPECT_EQ(id, 64U);
}

TEST_F(XarrayAlloc, StoringNullKeepsTheIdAllocated)
{
	u32 id;

	ASSERT_EQ(xa_alloc(&xa, &id, P(0), xa_limit_32b, GFP_KERNEL), 0);
	ASSERT_EQ(xa_alloc(&xa, &id, P(1), xa_limit_32b, GFP_KERNEL), 0);
	EXPECT_EQ(xa_store(&xa, 0, nullptr, GFP_KERNEL), P(0));
	EXPECT_EQ(xa_load(&xa, 0), nullptr);
	EXPECT_EQ(xa_alloc(&xa, &id, P(2), xa_limit_32b, GFP_KERNEL), 0);
	EXPECT_EQ(id, 2U);
	EXPECT_EQ(xa_erase(&xa, 0), nullptr);
	EXPECT_EQ(xa_alloc(&xa, &id, P(3), xa_limit_32b, GFP_KERNEL), 0);
	EXPECT_EQ(id, 0U);
	/* A NULL allocation reserves the ID. */
	EXPECT_EQ(xa_alloc(&xa, &id, nullptr, xa_limit_32b, GFP_KERNEL), 0);
	EXPECT_EQ(id, 3U);
	EXPECT_EQ(xa_load(&xa, 3), nullptr);
	EXPECT_EQ(xa_alloc(&xa, &id, P(4), xa_limit_32b, GFP_KERNEL), 0);
	EXPECT_EQ(id, 4U);
	EXPECT_TRUE(tree_ok(&xa));
}

TEST_F(XarrayAlloc, FreeMarkCoversEmptySlotsOnly)
{
	xa_store(&xa, 0, P(0), GFP_KERNEL);
	xa_store(&xa, 1, P(1), GFP_KERNEL);
	const struct xa_node *leaf = top_node(&xa);
	ASSERT_TRUE(leaf);
	EXPECT_EQ(leaf->marks[XA_MARK_FREE][0], ~0UL << 2);
	EXPECT_TRUE(xa_get_mark(&xa, 40, XA_MARK_FREE));
	EXPECT_FALSE(xa_get_mark(&xa, 1, XA_MARK_FREE));
	EXPECT_FALSE(xa_get_mark(&xa, 64, XA_MARK_FREE));	/* beyond the tree */

	for (unsigned long i = 2; i < 64; i++)
		xa_store(&xa, i, P(i), GFP_KERNEL);
	EXPECT_EQ(leaf->marks[XA_MARK_FREE][0], 0UL);
	EXPECT_FALSE(xa_marked(&xa, XA_MARK_FREE));
	EXPECT_TRUE(tree_ok(&xa));

	/* The first free index is beyond the tree: the search says where. */
	XA_STATE(xas, &xa, 0);
	EXPECT_EQ(xas_find_marked(&xas, MAX, XA_MARK_FREE), nullptr);
	EXPECT_EQ(xas.xa_node, XAS_OUT_OF_RANGE);
	EXPECT_EQ(xas.xa_index, 64UL);
	xas_set(&xas, 0);
	EXPECT_EQ(xas_find_marked(&xas, 63, XA_MARK_FREE), nullptr);
	EXPECT_EQ(xas.xa_node, XAS_NOT_WALKED);
}

TEST_F(XarrayAlloc, DestroyResetsTheFreeMark)
{
	for (unsigned long i = 0; i < 100; i++)
		xa_store(&xa, i, P(i), GFP_KERNEL);
	xa_destroy(&xa);
	EXPECT_TRUE(xa_empty(&xa));
	EXPECT_TRUE(xa_marked(&xa, XA_MARK_FREE));
	EXPECT_FALSE(xa_marked(&xa, XA_MARK_1));

	xa_init_flags(&xa, XA_ALLOC_FROM1);
	for (unsigned long i = 1; i < 100; i++)
		xa_store(&xa, i, P(i), GFP_KERNEL);
	xa_destroy(&xa);
	EXPECT_FALSE(xa_marked(&xa, XA_MARK_FREE));
}

TEST_F(XarrayAlloc, AllocFromOneNeverHandsOutZero)
{
	u32 id = 0;

	xa_init_flags(&xa, XA_ALLOC_FROM1);
	EXPECT_EQ(xa_alloc(&xa, &id, P(1), xa_limit_32b, GFP_KERNEL), 0);
	EXPECT_EQ(id, 1U);
	EXPECT_EQ(xa_alloc(&xa, &id, P(2), xa_limit_32b, GFP_KERNEL), 0);
	EXPECT_EQ(id, 2U);
	EXPECT_EQ(xa_load(&xa, 0), nullptr);
	EXPECT_TRUE(tree_ok(&xa));
	xa_erase(&xa, 1);
	xa_erase(&xa, 2);
	/* The reserved index 0 is not kept in the head. */
	EXPECT_TRUE(xa_empty(&xa));
	EXPECT_EQ(xa_alloc(&xa, &id, P(1), xa_limit_32b, GFP_KERNEL), 0);
	EXPECT_EQ(id, 1U);
}

TEST_F(XarrayAlloc, CyclicAllocationWrapsAndSaysSo)
{
	u32 id = 0, next = 0;
	struct xa_limit limit = XA_LIMIT(1, 3);

	EXPECT_EQ(xa_alloc_cyclic(&xa, &id, P(1), limit, &next, GFP_KERNEL), 0);
	EXPECT_EQ(id, 1U);
	EXPECT_EQ(xa_alloc_cyclic(&xa, &id, P(2), limit, &next, GFP_KERNEL), 0);
	EXPECT_EQ(id, 2U);
	EXPECT_EQ(xa_alloc_cyclic(&xa, &id, P(3), limit, &next, GFP_KERNEL), 0);
	EXPECT_EQ(id, 3U);
	EXPECT_EQ(xa_alloc_cyclic(&xa, &id, P(4), limit, &next, GFP_KERNEL), -EBUSY);
	xa_erase(&xa, 1);
	EXPECT_EQ(xa_alloc_cyclic(&xa, &id, P(1), limit, &next, GFP_KERNEL), 1);
	EXPECT_EQ(id, 1U);
	EXPECT_EQ(next, 2U);
	xa_erase(&xa, 3);
	EXPECT_EQ(xa_alloc_cyclic(&xa, &id, P(3), limit, &next, GFP_KERNEL), 0);
	EXPECT_EQ(id, 3U);
}

TEST_F(XarrayAlloc, CyclicAllocationOfTheTopIdSetsTheWrappedFlag)
{
	u32 id = 0, next = 0xfffffffeU;

	EXPECT_EQ(xa_alloc_cyclic(&xa, &id, P(1), xa_limit_32b, &next, GFP_KERNEL), 0);
	EXPECT_EQ(id, 0xfffffffeU);
	EXPECT_FALSE(xa.xa_flags & XA_CYCLE_WRAPPED);
	EXPECT_EQ(xa_alloc_cyclic(&xa, &id, P(2), xa_limit_32b, &next, GFP_KERNEL), 0);
	EXPECT_EQ(id, 0xffffffffU);
	EXPECT_EQ(next, 0U);
	EXPECT_TRUE(xa.xa_flags & XA_CYCLE_WRAPPED);
	EXPECT_EQ(xa_alloc_cyclic(&xa, &id, P(3), XA_LIMIT(1, 0xffffffffU), &next, GFP_KERNEL), 1);
	EXPECT_EQ(id, 1U);
	EXPECT_FALSE(xa.xa_flags & XA_CYCLE_WRAPPED);
	EXPECT_EQ(xa_alloc_cyclic(&xa, &id, P(4), xa_limit_32b, &next, GFP_KERNEL), 0);
	EXPECT_EQ(id, 2U);
}

TEST_F(Xarray, AllocationNeedsAnAllocatingArray)
{
	u32 id = 5;

	EXPECT_EQ(xa_alloc(&xa, &id, P(1), xa_limit_32b, GFP_KERNEL), -EINVAL);
	EXPECT_EQ(id, 5U);
	EXPECT_NE(host::log().find("WARNING"), std::string::npos);
}

/* ---------------------------------------------------------------------------------------- */
/* Searching and cursor movement */

TEST_F(Xarray, FindFromTheHeadEntry)
{
	unsigned long index = 0;

	xa_store(&xa, 0, P(0), GFP_KERNEL);
	EXPECT_EQ(xa_find(&xa, &index, MAX, XA_PRESENT), P(0));
	EXPECT_EQ(index, 0UL);
	EXPECT_EQ(xa_find_after(&xa, &index, MAX, XA_PRESENT), nullptr);
	EXPECT_EQ(index, 0UL);
	index = MAX;
	EXPECT_EQ(xa_find_after(&xa, &index, MAX, XA_PRESENT), nullptr);
}

TEST_F(Xarray, FindWithMaxBelowTheStartFindsNothing)
{
	unsigned long index = 50;

	xa_store(&xa, 10, P(10), GFP_KERNEL);
	xa_store(&xa, 60, P(60), GFP_KERNEL);
	EXPECT_EQ(xa_find(&xa, &index, 40, XA_PRESENT), nullptr);
	EXPECT_EQ(index, 50UL);
	EXPECT_EQ(xa_find(&xa, &index, 59, XA_PRESENT), nullptr);
	EXPECT_EQ(xa_find(&xa, &index, 60, XA_PRESENT), P(60));
	EXPECT_EQ(index, 60UL);
}

TEST_F(Xarray, FindInsideAMultiIndexEntry)
{
	XA_STATE_ORDER(xas, &xa, 8, 3);

	xa_lock(&xa);
	xas_store(&xas, P(8));
	xa_unlock(&xa);
	xa_store(&xa, 16, P(16), GFP_KERNEL);
	xa_store(&xa, 3, P(3), GFP_KERNEL);

	unsigned long index = 10;
	EXPECT_EQ(xa_find(&xa, &index, MAX, XA_PRESENT), P(8));
	EXPECT_EQ(index, 10UL);
	index = 8;
	EXPECT_EQ(xa_find_after(&xa, &index, MAX, XA_PRESENT), P(16));
	EXPECT_EQ(index, 16UL);
	index = 3;
	EXPECT_EQ(xa_find_after(&xa, &index, MAX, XA_PRESENT), P(8));
	EXPECT_EQ(index, 8UL);

	std::vector<unsigned long> seen;
	void *entry;
	xa_for_each(&xa, index, entry)
		seen.push_back(index);
	EXPECT_EQ(seen, (std::vector<unsigned long>{ 3, 8, 16 }));
}

TEST_F(Xarray, ForEachVisitsSparseIndicesInOrder)
{
	std::vector<unsigned long> want = { 0, 1, 63, 64, 4095, 4096, 1UL << 33, MAX - 1, MAX };

	for (unsigned long i : want)
		xa_store(&xa, i, P(i & 0xffff), GFP_KERNEL);
	std::vector<unsigned long> seen;
	unsigned long index;
	void *entry;
	xa_for_each(&xa, index, entry) {
		EXPECT_EQ(entry, P(index & 0xffff));
		seen.push_back(index);
	}
	EXPECT_EQ(seen, want);

	seen.clear();
	xa_for_each_range(&xa, index, entry, 2, 1UL << 33)
		seen.push_back(index);
	EXPECT_EQ(seen, (std::vector<unsigned long>{ 63, 64, 4095, 4096, 1UL << 33 }));

	seen.clear();
	XA_STATE(xas, &xa, 5);
	rcu_read_lock();
	xas_for_each(&xas, entry, MAX) {
		if (xas_retry(&xas, entry))
			continue;
		seen.push_back(xas.xa_index);
	}
	rcu_read_unlock();
	EXPECT_EQ(seen, (std::vector<unsigned long>{ 63, 64, 4095, 4096, 1UL << 33, MAX - 1, MAX }));
}

TEST_F(Xarray, ExtractCopiesAtMostN)
{
	void *dst[16] = {};

	for (unsigned long i = 0; i < 10; i++)
		xa_store(&xa, i * 3, P(i), GFP_KERNEL);
	ASSERT_EQ(xa_reserve(&xa, 1, GFP_KERNEL), 0);
	EXPECT_EQ(xa_extract(&xa, dst, 0, MAX, 3, XA_PRESENT), 3U);
	EXPECT_EQ(dst[0], P(0));
	EXPECT_EQ(dst[1], P(1));	/* index 3: the reserved index 1 is not copied */
	EXPECT_EQ(dst[2], P(2));
	EXPECT_EQ(dst[3], nullptr);
	EXPECT_EQ(xa_extract(&xa, dst, 0, MAX, 0, XA_PRESENT), 0U);
	EXPECT_EQ(xa_extract(&xa, dst, 10, 20, 16, XA_PRESENT), 3U);	/* 12, 15, 18 */
	EXPECT_EQ(dst[0], P(4));

	xa_set_mark(&xa, 9, XA_MARK_2);
	xa_set_mark(&xa, 27, XA_MARK_2);
	EXPECT_EQ(xa_extract(&xa, dst, 0, MAX, 16, XA_MARK_2), 2U);
	EXPECT_EQ(dst[0], P(3));
	EXPECT_EQ(dst[1], P(9));
}

TEST_F(Xarray, NextAndPrevStepOneIndex)
{
	for (unsigned long i : { 62UL, 63UL, 64UL, 200UL })
		xa_store(&xa, i, P(i), GFP_KERNEL);

	XA_STATE(xas, &xa, 61);
	rcu_read_lock();
	EXPECT_EQ(xas_load(&xas), nullptr);
	EXPECT_EQ(xas_next(&xas), P(62));
	EXPECT_EQ(xas_next(&xas), P(63));
	EXPECT_EQ(xas_next(&xas), P(64));	/* crosses into the next leaf */
	EXPECT_EQ(xas.xa_index, 64UL);
	EXPECT_EQ(xas_next(&xas), nullptr);
	EXPECT_EQ(xas_prev(&xas), P(64));
	EXPECT_EQ(xas_prev(&xas), P(63));
	EXPECT_EQ(xas_prev(&xas), P(62));
	EXPECT_EQ(xas.xa_index, 62UL);

	/* An unwalked cursor loads its own index first; MAX is beyond this tree. */
	xas_set(&xas, MAX);
	EXPECT_EQ(xas_next(&xas), nullptr);
	EXPECT_EQ(xas.xa_index, MAX);
	EXPECT_EQ(xas.xa_node, XAS_OUT_OF_RANGE);
	rcu_read_unlock();
}

TEST_F(Xarray, NextFromTheTopIndexIsOutOfRange)
{
	xa_store(&xa, MAX, P(1), GFP_KERNEL);
	XA_STATE(xas, &xa, MAX);
	rcu_read_lock();
	EXPECT_EQ(xas_load(&xas), P(1));
	EXPECT_EQ(__xas_next(&xas), nullptr);
	EXPECT_EQ(xas.xa_node, XAS_OUT_OF_RANGE);
	rcu_read_unlock();
}

TEST_F(Xarray, PauseResumesAfterTheWholeEntry)
{
	XA_STATE_ORDER(store, &xa, 8, 3);
	xa_lock(&xa);
	xas_store(&store, P(8));
	xa_unlock(&xa);
	xa_store(&xa, 40, P(40), GFP_KERNEL);

	XA_STATE(xas, &xa, 0);
	void *entry;
	std::vector<unsigned long> seen;
	rcu_read_lock();
	xas_for_each(&xas, entry, MAX) {
		seen.push_back(xas.xa_index);
		xas_pause(&xas);
		EXPECT_EQ(xas.xa_node, XAS_NOT_WALKED);
	}
	rcu_read_unlock();
	EXPECT_EQ(seen, (std::vector<unsigned long>{ 8, 40 }));

	/* Pausing on the top index wraps to the end. */
	xa_store(&xa, MAX, P(1), GFP_KERNEL);
	xas_set(&xas, MAX);
	rcu_read_lock();
	EXPECT_EQ(xas_load(&xas), P(1));
	xas_pause(&xas);
	EXPECT_EQ(xas.xa_node, XAS_OUT_OF_RANGE);
	EXPECT_EQ(xas_find(&xas, MAX), nullptr);
	rcu_read_unlock();
}

TEST_F(Xarray, FindConflictListsEntriesInTheRange)
{
	for (unsigned long i : { 3UL, 65UL, 100UL, 127UL, 128UL })
		xa_store(&xa, i, P(i), GFP_KERNEL);

	XA_STATE_ORDER(xas, &xa, 64, 6);
	std::vector<void *> seen;
	void *entry;
	xa_lock(&xa);
	xas_for_each_conflict(&xas, entry)
		seen.push_back(entry);
	xa_unlock(&xa);
	EXPECT_EQ(seen, (std::vector<void *>{ P(65), P(100), P(127) }));

	/* A larger entry covering the range is itself the conflict. */
	xa_store_range(&xa, 256, 511, P(256), GFP_KERNEL);
	XA_STATE_ORDER(small, &xa, 260, 2);
	seen.clear();
	xa_lock(&xa);
	xas_for_each_conflict(&small, entry)
		seen.push_back(entry);
	xa_unlock(&xa);
	EXPECT_EQ(seen, (std::vector<void *>{ P(256) }));
}

TEST_F(Xarray, DeleteNodeRemovesTheSubtree)
{
	for (unsigned long i = 64; i < 128; i += 5)
		xa_store(&xa, i, P(i), GFP_KERNEL);
	xa_store(&xa, 3, P(3), GFP_KERNEL);
	XA_STATE(xas, &xa, 64);
	xa_lock(&xa);
	xas_load(&xas);
	struct xa_node *leaf = xas.xa_node;
	ASSERT_TRUE(leaf);
	EXPECT_EQ(leaf->shift, 0);
	xa_delete_node(leaf, nullptr);
	xa_unlock(&xa);
	EXPECT_EQ(xa_load(&xa, 64), nullptr);
	EXPECT_EQ(xa_load(&xa, 3), P(3));
	EXPECT_EQ(height(&xa), 1U);	/* the tree shrank onto the leaf of index 3 */
	EXPECT_TRUE(tree_ok(&xa));
}

TEST_F(Xarray, ZeroBusyArrayShrinksItsReservedIndexZeroAway)
{
	xa_init_flags(&xa, XA_ALLOC_FROM1);
	xa_store(&xa, 5, P(5), GFP_KERNEL);
	ASSERT_TRUE(top_node(&xa));
	EXPECT_EQ(top_node(&xa)->slots[0], XA_RESERVED_MARKER);
	xa_erase(&xa, 5);
	EXPECT_TRUE(xa_empty(&xa));
}

/* ---------------------------------------------------------------------------------------- */
/* Memory shortage */

TEST_F(Xarray, NoMemoryRetryWithTheLockDropped)
{
	/* A cursor that already failed does nothing until it is reset. */
	XA_STATE(xas, &xa, 5000);
	xas_set_err(&xas, -ENOMEM);
	xa_lock(&xa);
	EXPECT_EQ(xas_store(&xas, P(1)), nullptr);
	xa_unlock(&xa);
	EXPECT_TRUE(xa_empty(&xa));
	EXPECT_EQ(xas_error(&xas), -ENOMEM);

	/* xas_nomem() obtains a node and asks for a retry, which then succeeds. */
	EXPECT_TRUE(xas_nomem(&xas, GFP_KERNEL));
	EXPECT_EQ(xas.xa_node, XAS_NOT_WALKED);
	ASSERT_TRUE(xas.xa_alloc);
	xa_lock(&xa);
	EXPECT_EQ(xas_store(&xas, P(1)), nullptr);
	xa_unlock(&xa);
	EXPECT_EQ(xas.xa_alloc, nullptr);	/* the preallocated node was used */
	EXPECT_FALSE(xas_nomem(&xas, GFP_KERNEL));
	EXPECT_EQ(xa_load(&xa, 5000), P(1));

	/* Any other error: no retry, preallocated nodes are freed. */
	XA_STATE(other, &xa, 1);
	xas_set_err(&other, -ENOMEM);
	EXPECT_TRUE(xas_nomem(&other, GFP_KERNEL));
	xas_set_err(&other, -EBUSY);
	EXPECT_FALSE(xas_nomem(&other, GFP_KERNEL));
	EXPECT_EQ(other.xa_alloc, nullptr);
}

/*
 * Node allocation that fails: the node cache is swapped for one whose objects are too large
 * to allocate (requests above 256 MiB fail in this binary instead of aborting).  Freed nodes
 * are flushed first so that none goes back to the wrong cache.
 */
class failing_node_cache {
	struct kmem_cache *saved;
	struct kmem_cache *failing;

public:
	failing_node_cache()
	{
		rcu_barrier();
		saved = radix_tree_node_cachep;
		failing = kmem_cache_create("xarray_test_nomem", 512U << 20, 0, 0, nullptr);
		radix_tree_node_cachep = failing;
	}
	~failing_node_cache()
	{
		radix_tree_node_cachep = saved;
		kmem_cache_destroy(failing);
	}
};

TEST_F(Xarray, FailedAllocationReportsNoMemoryAndTheRetrySucceeds)
{
	xa_store(&xa, 1, P(1), GFP_KERNEL);	/* one leaf */
	XA_STATE(xas, &xa, 5000);
	{
		failing_node_cache fail;

		xa_lock(&xa);
		EXPECT_EQ(xas_store(&xas, P(5000)), nullptr);
		xa_unlock(&xa);
		EXPECT_EQ(xas_error(&xas), -ENOMEM);
		/* Memory is really exhausted: no retry. */
		EXPECT_FALSE(xas_nomem(&xas, GFP_KERNEL));
		EXPECT_EQ(xas_error(&xas), -ENOMEM);
	}
	EXPECT_TRUE(tree_ok(&xa));
	/* With memory back, one node in hand and the retry succeeds. */
	EXPECT_TRUE(xas_nomem(&xas, GFP_KERNEL));
	xa_lock(&xa);
	EXPECT_EQ(xas_store(&xas, P(5000)), nullptr);
	xa_unlock(&xa);
	EXPECT_EQ(xas_error(&xas), 0);
	EXPECT_FALSE(xas_nomem(&xas, GFP_KERNEL));
	EXPECT_EQ(xa_load(&xa, 5000), P(5000));
	EXPECT_EQ(xa_load(&xa, 1), P(1));
	EXPECT_TRUE(tree_ok(&xa));
}

TEST_F(Xarray, EveryCallReportsNoMemory)
{
	xa_store(&xa, 1, P(1), GFP_KERNEL);
	{
		failing_node_cache fail;

		EXPECT_EQ(xa_store(&xa, 100, P(100), GFP_KERNEL), XA_ERROR(-ENOMEM));
		EXPECT_EQ(xa_insert(&xa, 100, P(100), GFP_KERNEL), -ENOMEM);
		EXPECT_EQ(xa_cmpxchg(&xa, 100, nullptr, P(100), GFP_KERNEL), XA_ERROR(-ENOMEM));
		EXPECT_EQ(xa_reserve(&xa, 100, GFP_KERNEL), -ENOMEM);
		EXPECT_EQ(xa_store_range(&xa, 64, 200, P(64), GFP_KERNEL), XA_ERROR(-ENOMEM));
		/* What needs no node still works. */
		EXPECT_EQ(xa_store(&xa, 2, P(2), GFP_KERNEL), nullptr);
		EXPECT_EQ(xa_erase(&xa, 2), P(2));
	}
	EXPECT_EQ(xa_load(&xa, 100), nullptr);
	EXPECT_EQ(xa_load(&xa, 1), P(1));
	EXPECT_TRUE(tree_ok(&xa));

	struct xarray ids;
	u32 id = 77;
	xa_init_flags(&ids, XA_ALLOC_FROM0);
	for (u32 i = 0; i < 64; i++)
		ASSERT_EQ(xa_alloc(&ids, &id, P(i), xa_limit_32b, GFP_KERNEL), 0);
	{
		failing_node_cache fail;

		EXPECT_EQ(xa_alloc(&ids, &id, P(64), xa_limit_32b, GFP_KERNEL), -ENOMEM);
	}
	EXPECT_EQ(xa_load(&ids, 64), nullptr);
	EXPECT_EQ(xa_alloc(&ids, &id, P(64), xa_limit_32b, GFP_KERNEL), 0);
	EXPECT_EQ(id, 64U);
	EXPECT_TRUE(tree_ok(&ids));
	xa_destroy(&ids);
}

TEST_F(Xarray, LevelsAddedBeforeAFailureStayAndTheRetryCompletes)
{
	XA_STATE(xas, &xa, 1UL << 20);

	xa_store(&xa, 1, P(1), GFP_KERNEL);
	xas_set_err(&xas, -ENOMEM);
	ASSERT_TRUE(xas_nomem(&xas, GFP_KERNEL));	/* one node in hand */
	{
		failing_node_cache fail;

		xa_lock(&xa);
		xas_store(&xas, P(2));
		xa_unlock(&xa);
		EXPECT_EQ(xas_error(&xas), -ENOMEM);
	}
	EXPECT_EQ(height(&xa), 2U);	/* the level added before the failure stays */
	EXPECT_EQ(xa_load(&xa, 1UL << 20), nullptr);
	EXPECT_EQ(xa_load(&xa, 1), P(1));
	/* The retry completes the path; erasing both entries reclaims every node. */
	while (xas_nomem(&xas, GFP_KERNEL)) {
		xa_lock(&xa);
		xas_store(&xas, P(2));
		xa_unlock(&xa);
	}
	EXPECT_EQ(xas_error(&xas), 0);
	EXPECT_EQ(xa_load(&xa, 1UL << 20), P(2));
	EXPECT_TRUE(tree_ok(&xa));
	xa_erase(&xa, 1UL << 20);
	xa_erase(&xa, 1);
	EXPECT_TRUE(xa_empty(&xa));
}

TEST_F(Xarray, LockedNoMemoryRetakesTheLockInTheArraysForm)
{
	for (gfp_t lock_type : { 0U, (gfp_t)XA_LOCK_IRQ, (gfp_t)XA_LOCK_BH }) {
		SCOPED_TRACE(lock_type);
		xa_init_flags(&xa, lock_type);
		XA_STATE(xas, &xa, 300);

		if (lock_type == XA_LOCK_IRQ)
			xa_lock_irq(&xa);
		else if (lock_type == XA_LOCK_BH)
			xa_lock_bh(&xa);
		else
			xa_lock(&xa);
		xas_set_err(&xas, -ENOMEM);
		/* A sleeping allocation drops the lock around itself and takes it back. */
		EXPECT_TRUE(__xas_nomem(&xas, GFP_KERNEL));
		EXPECT_TRUE(spin_is_locked(&xa.xa_lock));
		EXPECT_EQ(xas_store(&xas, P(300)), nullptr);
		EXPECT_FALSE(__xas_nomem(&xas, GFP_NOWAIT));
		if (lock_type == XA_LOCK_IRQ)
			xa_unlock_irq(&xa);
		else if (lock_type == XA_LOCK_BH)
			xa_unlock_bh(&xa);
		else
			xa_unlock(&xa);
		EXPECT_EQ(xa_load(&xa, 300), P(300));
		xa_destroy(&xa);
	}
}

TEST_F(Xarray, IrqAndBhWrappersTakeTheLockAroundTheCall)
{
	xa_init_flags(&xa, XA_LOCK_IRQ);
	EXPECT_EQ(xa_store_irq(&xa, 1, P(1), GFP_KERNEL), nullptr);
	EXPECT_EQ(xa_insert_irq(&xa, 1, P(2), GFP_KERNEL), -EBUSY);
	EXPECT_EQ(xa_cmpxchg_irq(&xa, 1, P(1), P(3), GFP_KERNEL), P(1));
	EXPECT_EQ(xa_erase_irq(&xa, 1), P(3));
	EXPECT_FALSE(spin_is_locked(&xa.xa_lock));
	xa_init_flags(&xa, XA_LOCK_BH | XA_ALLOC_FROM1);
	u32 id = 0, next = 0;
	EXPECT_EQ(xa_alloc_bh(&xa, &id, P(1), xa_limit_16b, GFP_KERNEL), 0);
	EXPECT_EQ(id, 1U);
	EXPECT_EQ(xa_alloc_cyclic_bh(&xa, &id, P(2), xa_limit_16b, &next, GFP_KERNEL), 0);
	EXPECT_EQ(id, 2U);
	EXPECT_EQ(xa_reserve_bh(&xa, 9, GFP_KERNEL), 0);
	EXPECT_EQ(xa_store_bh(&xa, 9, P(9), GFP_KERNEL), nullptr);
	EXPECT_EQ(xa_erase_bh(&xa, 9), P(9));
	EXPECT_FALSE(spin_is_locked(&xa.xa_lock));
}

/* ---------------------------------------------------------------------------------------- */
/* Randomised check against std::map */

struct model_entry {
	void *entry;
	unsigned int marks;
};

void run_model(struct xarray *xa, bool allocating, unsigned long seed, unsigned long span,
	       int steps)
{
	std::mt19937_64 rng(seed);
	std::map<unsigned long, model_entry> model;
	auto pick = [&]() -> unsigned long {
		switch (rng() % 4) {
		case 0:
			return rng() % 64;
		case 1:
			return rng() % span;
		case 2:
			return MAX - rng() % 70;
		default:
			return rng() >> (rng() % 64);
		}
	};
	auto new_entry = [&](unsigned long i) -> void * {
		return (rng() & 1) ? xa_mk_value(rng() >> 2) : P(i ^ (rng() & 0xff0));
	};

	for (int step = 0; step < steps; step++) {
		unsigned long i = pick();
		unsigned int op = rng() % 12;
		SCOPED_TRACE(testing::Message() << "seed " << seed << " step " << step << " op "
						<< op << " index " << i);
		auto it = model.find(i);
		void *cur = it == model.end() ? nullptr : it->second.entry;

		switch (op) {
		case 0: case 1: case 2: {
			void *e = new_entry(i);

			ASSERT_EQ(xa_store(xa, i, e, GFP_KERNEL), cur);
			model[i] = { e, it == model.end() ? 0U : it->second.marks };
			break;
		}
		case 3: case 4:
			ASSERT_EQ(xa_erase(xa, i), cur);
			model.erase(i);
			break;
		case 5: {
			void *e = new_entry(i);
			int ret = xa_insert(xa, i, e, GFP_KERNEL);

			ASSERT_EQ(ret, cur ? -EBUSY : 0);
			if (!cur)
				model[i] = { e, 0 };
			break;
		}
		case 6: {
			void *old = (rng() & 1) ? cur : P(12345);
			void *e = (rng() % 4) ? new_entry(i) : nullptr;

			ASSERT_EQ(xa_cmpxchg(xa, i, old, e, GFP_KERNEL), cur);
			if (old == cur) {
				if (e)
					model[i] = { e, it == model.end() ? 0U : it->second.marks };
				else
					model.erase(i);
			}
			break;
		}
		case 7: {
			xa_mark_t m = allocating ? 1 + rng() % 2 : rng() % 3;

			if (rng() & 1) {
				xa_set_mark(xa, i, m);
				if (cur)
					model[i].marks |= 1U << m;
			} else {
				xa_clear_mark(xa, i, m);
				if (cur)
					model[i].marks &= ~(1U << m);
			}
			break;
		}
		case 8: {
			/* Lookups, marks included. */
			ASSERT_EQ(xa_load(xa, i), cur);
			for (xa_mark_t m = allocating ? 1 : 0; m <= XA_MARK_MAX; m++)
				ASSERT_EQ(xa_get_mark(xa, i, m),
					  cur && (model[i].marks & (1U << m))) << "mark " << m;
			if (!cur)
				model.erase(i);
			break;
		}
		case 9: {
			/* The next entry after i, present or marked. */
			xa_mark_t filter = (rng() & 1) ? XA_PRESENT : (allocating ? 1 + rng() % 2 : rng() % 3);
			unsigned long index = i;
			void *e = xa_find(xa, &index, MAX, filter);
			auto m = model.lower_bound(i);

			while (m != model.end() && filter != XA_PRESENT &&
			       !(m->second.marks & (1U << filter)))
				++m;
			if (m == model.end()) {
				ASSERT_EQ(e, nullptr);
				ASSERT_EQ(index, i);
			} else {
				ASSERT_EQ(e, m->second.entry);
				ASSERT_EQ(index, m->first);
			}
			break;
		}
		case 10: {
			if (!allocating)
				break;
			u32 id;
			unsigned long lo = rng() % 200, hi = lo + rng() % 100;
			int ret = xa_alloc(xa, &id, P(lo), XA_LIMIT((u32)lo, (u32)hi), GFP_KERNEL);
			unsigned long want = lo;

			while (want <= hi && model.count(want))
				want++;
			if (want > hi) {
				ASSERT_EQ(ret, -EBUSY);
			} else {
				ASSERT_EQ(ret, 0);
				ASSERT_EQ(id, want);
				model[want] = { P(lo), 0 };
			}
			break;
		}
		default: {
			/* Full iteration agrees with the model. */
			if (rng() % 8)
				break;
			auto m = model.begin();
			unsigned long index;
			void *e;
			xa_for_each(xa, index, e) {
				ASSERT_NE(m, model.end());
				ASSERT_EQ(index, m->first);
				ASSERT_EQ(e, m->second.entry);
				++m;
			}
			ASSERT_EQ(m, model.end());
			break;
		}
		}
		if (step % 16 == 0 || model.size() < 8) {
			ASSERT_TRUE(tree_ok(xa));
		}
	}
	ASSERT_TRUE(tree_ok(xa));

	/* Empty it entry by entry: the tree must vanish. */
	for (const auto &[index, me] : model) {
		ASSERT_EQ(xa_erase(xa, index), me.entry);
		if (index % 8 == 0) {
			ASSERT_TRUE(tree_ok(xa));
		}
	}
	ASSERT_TRUE(xa_empty(xa));
}

TEST_F(Xarray, RandomisedAgainstMapSparse)
{
	run_model(&xa, false, host::test_seed(), 1UL << 20, 6000);
}

TEST_F(Xarray, RandomisedAgainstMapDense)
{
	run_model(&xa, false, host::test_seed() + 1, 300, 6000);
}

TEST_F(XarrayAlloc, RandomisedAgainstMapAllocating)
{
	run_model(&xa, true, host::test_seed() + 2, 400, 6000);
}

/* ---------------------------------------------------------------------------------------- */
/* RCU readers beside a writer */

struct item {
	unsigned long index;
	struct rcu_head rcu;
};

TEST_F(Xarray, RcuReadersNeverSeeFreedMemory)
{
	constexpr unsigned long SPAN = 5000;
	constexpr int READERS = 4;
	std::atomic<bool> stop{ false };
	std::atomic<unsigned long> reads{ 0 }, bad{ 0 };
	std::vector<std::thread> readers;

	for (int r = 0; r < READERS; r++) {
		readers.emplace_back([&, r] {
			std::mt19937_64 rng(r);
			while (!stop.load(std::memory_order_relaxed)) {
				unsigned long i = rng() % SPAN;
				rcu_read_lock();
				auto *it = (struct item *)xa_load(&xa, i);
				if (it && it->index != i)
					bad++;
				/* A walk across many leaves, some of them dying. */
				XA_STATE(xas, &xa, i);
				void *entry;
				int n = 0;
				xas_for_each(&xas, entry, i + 300) {
					if (xas_retry(&xas, entry))
						continue;
					if (((struct item *)entry)->index != xas.xa_index)
						bad++;
					if (++n == 50)
						break;
				}
				rcu_read_unlock();
				reads++;
			}
		});
	}

	std::mt19937_64 rng(99);
	for (int step = 0; step < 60000; step++) {
		unsigned long i = (step % 7 == 0) ? rng() % 64 : rng() % SPAN;
		struct item *old;

		if (rng() % 3) {
			auto *it = (struct item *)kmalloc(sizeof(struct item), GFP_KERNEL);
			it->index = i;
			old = (struct item *)xa_store(&xa, i, it, GFP_KERNEL);
		} else {
			old = (struct item *)xa_erase(&xa, i);
		}
		if (old)
			kfree_rcu(old, rcu);
	}
	stop = true;
	for (auto &t : readers)
		t.join();

	EXPECT_EQ(bad.load(), 0UL);
	EXPECT_GT(reads.load(), 0UL);
	EXPECT_TRUE(tree_ok(&xa));
	unsigned long index;
	void *entry;
	xa_for_each(&xa, index, entry)
		kfree(entry);
}

} /* namespace */
