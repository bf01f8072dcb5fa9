/*
 * The intrusive lists: list_head, hlist, the nulls-terminated and bit-locked hash lists, and
 * their RCU forms, one thread at a time.  Every case checks the order seen walking forwards
 * and that the back links agree with it.
 */
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <norvu/list.h>
#include <norvu/list_bl.h>
#include <norvu/list_nulls.h>
#include <norvu/rculist.h>
#include <norvu/rculist_bl.h>
#include <norvu/rculist_nulls.h>

namespace {

constexpr uintptr_t POISON1 = 0xdead000000000100UL;
constexpr uintptr_t POISON2 = 0xdead000000000122UL;

struct item {
	int v;
	struct list_head node;
};

/* The values in forward order; fails the test if the prev links disagree with next. */
std::vector<int> values(struct list_head *head)
{
	std::vector<int> out;
	struct list_head *prev = head;
	struct item *pos;

	list_for_each_entry(pos, head, node) {
		EXPECT_EQ(pos->node.prev, prev) << "prev link of " << pos->v;
		prev = &pos->node;
		out.push_back(pos->v);
		if (out.size() > 1000) {
			ADD_FAILURE() << "list does not end";
			break;
		}
	}
	EXPECT_EQ(head->prev, prev) << "prev link of the head";

	std::vector<int> back;
	list_for_each_entry_reverse(pos, head, node)
		back.insert(back.begin(), pos->v);
	EXPECT_EQ(back, out) << "backward walk";
	return out;
}

/* Lists A and B and eight items 0..7; A holds the first n items in order. */
struct fixture {
	struct list_head a, b;
	struct item it[8];
	struct item x{ 100, {} };

	explicit fixture(int n)
	{
		INIT_LIST_HEAD(&a);
		INIT_LIST_HEAD(&b);
		for (int i = 0; i < 8; i++) {
			it[i].v = i;
			INIT_LIST_HEAD(&it[i].node);
		}
		for (int i = 0; i < n; i++)
			list_add_tail(&it[i].node, &a);
	}
	void fill_b(int from, int to)
	{
		for (int i = from; i < to; i++)
			list_add_tail(&it[i].node, &b);
	}
};

struct list_case {
	const char *name;
	int n;
	std::function<void(fixture &)> op;
	std::vector<int> a, b;
};

TEST(List, OperationsGiveTheExpectedOrder)
{
	const list_case cases[] = {
		{ "add is stack order", 0,
		  [](fixture &f) { for (int i = 0; i < 3; i++) list_add(&f.it[i].node, &f.a); },
		  { 2, 1, 0 }, {} },
		{ "add_tail is queue order", 3, [](fixture &) {}, { 0, 1, 2 }, {} },
		{ "del of the middle", 4, [](fixture &f) { list_del(&f.it[1].node); },
		  { 0, 2, 3 }, {} },
		{ "del_init of the only entry", 1, [](fixture &f) {
			list_del_init(&f.it[0].node);
			EXPECT_TRUE(list_empty(&f.it[0].node));
		  }, {}, {} },
		{ "move to the front", 4, [](fixture &f) { list_move(&f.it[2].node, &f.a); },
		  { 2, 0, 1, 3 }, {} },
		{ "move_tail to another list", 4, [](fixture &f) {
			f.fill_b(4, 6);
			list_move_tail(&f.it[0].node, &f.b);
		  }, { 1, 2, 3 }, { 4, 5, 0 } },
		{ "rotate_left", 4, [](fixture &f) { list_rotate_left(&f.a); },
		  { 1, 2, 3, 0 }, {} },
		{ "rotate_left of an empty list", 0, [](fixture &f) { list_rotate_left(&f.a); },
		  {}, {} },
		{ "rotate_left of one entry", 1, [](fixture &f) { list_rotate_left(&f.a); },
		  { 0 }, {} },
		{ "rotate_to_front", 5,
		  [](fixture &f) { list_rotate_to_front(&f.it[3].node, &f.a); },
		  { 3, 4, 0, 1, 2 }, {} },
		{ "rotate_to_front of the first", 3,
		  [](fixture &f) { list_rotate_to_front(&f.it[0].node, &f.a); }, { 0, 1, 2 }, {} },
		{ "cut_position in the middle", 5,
		  [](fixture &f) { list_cut_position(&f.b, &f.a, &f.it[1].node); },
		  { 2, 3, 4 }, { 0, 1 } },
		{ "cut_position at the last entry", 3,
		  [](fixture &f) { list_cut_position(&f.b, &f.a, &f.it[2].node); },
		  {}, { 0, 1, 2 } },
		{ "cut_position at the head moves nothing", 3,
		  [](fixture &f) { list_cut_position(&f.b, &f.a, &f.a); }, { 0, 1, 2 }, {} },
		{ "cut_position of a singular list", 1,
		  [](fixture &f) { list_cut_position(&f.b, &f.a, &f.it[0].node); }, {}, { 0 } },
		{ "cut_position from an empty list leaves the target alone", 0, [](fixture &f) {
			f.fill_b(4, 6);
			list_cut_position(&f.b, &f.a, &f.a);
		  }, {}, { 4, 5 } },
		{ "cut_before in the middle", 5,
		  [](fixture &f) { list_cut_before(&f.b, &f.a, &f.it[2].node); },
		  { 2, 3, 4 }, { 0, 1 } },
		{ "cut_before the first moves nothing", 3,
		  [](fixture &f) { list_cut_before(&f.b, &f.a, &f.it[0].node); }, { 0, 1, 2 }, {} },
		{ "cut_before the head moves everything", 3,
		  [](fixture &f) { list_cut_before(&f.b, &f.a, &f.a); }, {}, { 0, 1, 2 } },
		{ "splice in front", 2, [](fixture &f) {
			f.fill_b(4, 7);
			list_splice(&f.b, &f.a);
			INIT_LIST_HEAD(&f.b);	/* left stale */
		  }, { 4, 5, 6, 0, 1 }, {} },
		{ "splice_tail behind", 2, [](fixture &f) {
			f.fill_b(4, 7);
			list_splice_tail(&f.b, &f.a);
			INIT_LIST_HEAD(&f.b);
		  }, { 0, 1, 4, 5, 6 }, {} },
		{ "splice_init empties the source", 2, [](fixture &f) {
			f.fill_b(4, 6);
			list_splice_init(&f.b, &f.a);
		  }, { 4, 5, 0, 1 }, {} },
		{ "splice_tail_init empties the source", 2, [](fixture &f) {
			f.fill_b(4, 6);
			list_splice_tail_init(&f.b, &f.a);
		  }, { 0, 1, 4, 5 }, {} },
		{ "splice of an empty list", 2, [](fixture &f) {
			list_splice_init(&f.b, &f.a);
			list_splice_tail(&f.b, &f.a);
		  }, { 0, 1 }, {} },
		{ "splice into an empty list", 0, [](fixture &f) {
			f.fill_b(4, 6);
			list_splice_tail_init(&f.b, &f.a);
		  }, { 4, 5 }, {} },
		{ "replace", 3, [](fixture &f) { list_replace(&f.it[1].node, &f.x.node); },
		  { 0, 100, 2 }, {} },
		{ "replace_init", 3, [](fixture &f) {
			list_replace_init(&f.it[2].node, &f.x.node);
			EXPECT_TRUE(list_empty(&f.it[2].node));
		  }, { 0, 1, 100 }, {} },
		{ "swap of neighbours", 4,
		  [](fixture &f) { list_swap(&f.it[1].node, &f.it[2].node); },
		  { 0, 2, 1, 3 }, {} },
		{ "swap of neighbours, reversed", 4,
		  [](fixture &f) { list_swap(&f.it[2].node, &f.it[1].node); }, { 0, 2, 1, 3 }, {} },
		{ "swap of the ends", 4,
		  [](fixture &f) { list_swap(&f.it[0].node, &f.it[3].node); },
		  { 3, 1, 2, 0 }, {} },
		{ "swap across lists", 3, [](fixture &f) {
			f.fill_b(4, 6);
			list_swap(&f.it[1].node, &f.it[5].node);
		  }, { 0, 5, 2 }, { 4, 1 } },
	};

	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		fixture f(c.n);
		c.op(f);
		EXPECT_EQ(values(&f.a), c.a);
		EXPECT_EQ(values(&f.b), c.b);
	}
}

TEST(List, PredicatesOnListsOfEachLength)
{
	for (int n = 0; n < 4; n++) {
		SCOPED_TRACE(n);
		fixture f(n);
		EXPECT_EQ(list_empty(&f.a), n == 0);
		EXPECT_EQ(list_empty_careful(&f.a), n == 0);
		EXPECT_EQ(list_is_singular(&f.a), n == 1);
		EXPECT_EQ(list_count_nodes(&f.a), (size_t)n);
		for (int i = 0; i < n; i++) {
			EXPECT_EQ(list_is_first(&f.it[i].node, &f.a), i == 0);
			EXPECT_EQ(list_is_last(&f.it[i].node, &f.a), i == n - 1);
			EXPECT_FALSE(list_is_head(&f.it[i].node, &f.a));
		}
		EXPECT_TRUE(list_is_head(&f.a, &f.a));
		struct item *first = list_first_entry_or_null(&f.a, struct item, node);
		if (n)
			EXPECT_EQ(first, &f.it[0]);
		else
			EXPECT_EQ(first, nullptr);
	}
}

TEST(List, EmptyCarefulSeesAHalfDoneRemoval)
{
	fixture f(1);
	/* The first half of list_del_init() on the only entry: next is back, prev not yet. */
	f.a.next = &f.a;
	EXPECT_TRUE(list_empty(&f.a));
	EXPECT_FALSE(list_empty_careful(&f.a));
}

TEST(List, DelPoisonsBothLinks)
{
	fixture f(3);
	list_del(&f.it[1].node);
	EXPECT_EQ((uintptr_t)f.it[1].node.next, POISON1);
	EXPECT_EQ((uintptr_t)f.it[1].node.prev, POISON2);
	EXPECT_EQ((uintptr_t)LIST_POISON1, POISON1);
	EXPECT_EQ((uintptr_t)LIST_POISON2, POISON2);
}

TEST(List, EntryWalksFromTheMiddleAndInReverse)
{
	fixture f(5);
	struct item *pos = &f.it[2], *n;
	std::vector<int> seen;

	list_for_each_entry_continue(pos, &f.a, node)
		seen.push_back(pos->v);
	EXPECT_EQ(seen, (std::vector<int>{ 3, 4 }));

	seen.clear();
	pos = &f.it[2];
	list_for_each_entry_from(pos, &f.a, node)
		seen.push_back(pos->v);
	EXPECT_EQ(seen, (std::vector<int>{ 2, 3, 4 }));

	seen.clear();
	pos = &f.it[2];
	list_for_each_entry_continue_reverse(pos, &f.a, node)
		seen.push_back(pos->v);
	EXPECT_EQ(seen, (std::vector<int>{ 1, 0 }));

	seen.clear();
	pos = &f.it[2];
	list_for_each_entry_from_reverse(pos, &f.a, node)
		seen.push_back(pos->v);
	EXPECT_EQ(seen, (std::vector<int>{ 2, 1, 0 }));

	/* A NULL cursor prepared from the head continues from the first entry. */
	seen.clear();
	pos = nullptr;
	pos = list_prepare_entry(pos, &f.a, node);
	list_for_each_entry_continue(pos, &f.a, node)
		seen.push_back(pos->v);
	EXPECT_EQ(seen, (std::vector<int>{ 0, 1, 2, 3, 4 }));

	EXPECT_EQ(list_next_entry_circular(&f.it[4], &f.a, node), &f.it[0]);
	EXPECT_EQ(list_prev_entry_circular(&f.it[0], &f.a, node), &f.it[4]);
	EXPECT_EQ(list_next_entry_circular(&f.it[1], &f.a, node), &f.it[2]);
	EXPECT_EQ(list_last_entry(&f.a, struct item, node), &f.it[4]);

	/* Node walks. */
	struct list_head *p, *q;
	int count = 0;
	list_for_each_prev(p, &f.a)
		EXPECT_EQ(list_entry(p, struct item, node)->v, 4 - count++);
	EXPECT_EQ(count, 5);

	/* The safe walks let the body delete the current entry. */
	seen.clear();
	list_for_each_entry_safe(pos, n, &f.a, node) {
		seen.push_back(pos->v);
		if (pos->v % 2 == 0)
			list_del(&pos->node);
	}
	EXPECT_EQ(seen, (std::vector<int>{ 0, 1, 2, 3, 4 }));
	EXPECT_EQ(values(&f.a), (std::vector<int>{ 1, 3 }));

	list_for_each_prev_safe(p, q, &f.a)
		list_del_init(p);
	EXPECT_TRUE(list_empty(&f.a));

	fixture g(4);
	seen.clear();
	list_for_each_entry_safe_reverse(pos, n, &g.a, node) {
		seen.push_back(pos->v);
		list_del(&pos->node);
	}
	EXPECT_EQ(seen, (std::vector<int>{ 3, 2, 1, 0 }));
	EXPECT_TRUE(list_empty(&g.a));

	fixture h(4);
	seen.clear();
	pos = &h.it[1];
	list_for_each_entry_safe_continue(pos, n, &h.a, node) {
		seen.push_back(pos->v);
		list_del(&pos->node);
	}
	EXPECT_EQ(seen, (std::vector<int>{ 2, 3 }));
	pos = &h.it[0];
	list_for_each_entry_safe_from(pos, n, &h.a, node)
		list_move_tail(&pos->node, &h.b);
	EXPECT_EQ(values(&h.b), (std::vector<int>{ 0, 1 }));
	list_for_each_safe(p, q, &h.b)
		list_del(p);
	EXPECT_TRUE(list_empty(&h.b));
}

/* ---------------------------------------------------------------------------------------- */

struct hitem {
	int v;
	struct hlist_node node;
};

std::vector<int> hvalues(struct hlist_head *head)
{
	std::vector<int> out;
	struct hlist_node **pprev = &head->first;
	struct hitem *pos;

	hlist_for_each_entry(pos, head, node) {
		EXPECT_EQ(pos->node.pprev, pprev) << "pprev of " << pos->v;
		pprev = &pos->node.next;
		out.push_back(pos->v);
	}
	return out;
}

struct hfixture {
	struct hlist_head h = HLIST_HEAD_INIT, h2 = HLIST_HEAD_INIT;
	struct hitem it[6];

	hfixture()
	{
		for (int i = 0; i < 6; i++) {
			it[i].v = i;
			INIT_HLIST_NODE(&it[i].node);
		}
	}
};

TEST(Hlist, AddRemoveAndWalk)
{
	hfixture f;
	EXPECT_TRUE(hlist_empty(&f.h));
	EXPECT_TRUE(hlist_unhashed(&f.it[0].node));
	EXPECT_TRUE(hlist_unhashed_lockless(&f.it[0].node));

	hlist_add_head(&f.it[0].node, &f.h);
	EXPECT_TRUE(hlist_is_singular_node(&f.it[0].node, &f.h));
	hlist_add_head(&f.it[1].node, &f.h);
	EXPECT_FALSE(hlist_is_singular_node(&f.it[1].node, &f.h));
	hlist_add_behind(&f.it[2].node, &f.it[1].node);
	hlist_add_before(&f.it[3].node, &f.it[1].node);
	hlist_add_behind(&f.it[4].node, &f.it[0].node);
	EXPECT_EQ(hvalues(&f.h), (std::vector<int>{ 3, 1, 2, 0, 4 }));
	EXPECT_EQ(hlist_count_nodes(&f.h), 5u);
	EXPECT_FALSE(hlist_unhashed(&f.it[4].node));

	hlist_del(&f.it[3].node);
	EXPECT_EQ((uintptr_t)f.it[3].node.next, POISON1);
	EXPECT_EQ((uintptr_t)f.it[3].node.pprev, POISON2);
	hlist_del_init(&f.it[4].node);
	EXPECT_TRUE(hlist_unhashed(&f.it[4].node));
	hlist_del_init(&f.it[4].node);	/* unhashed: nothing happens */
	EXPECT_EQ(hvalues(&f.h), (std::vector<int>{ 1, 2, 0 }));

	struct hitem *pos;
	struct hlist_node *n;
	hlist_for_each_entry_safe(pos, n, &f.h, node)
		if (pos->v == 2)
			hlist_del_init(&pos->node);
	EXPECT_EQ(hvalues(&f.h), (std::vector<int>{ 1, 0 }));

	std::vector<int> seen;
	pos = &f.it[1];
	hlist_for_each_entry_continue(pos, node)
		seen.push_back(pos->v);
	pos = &f.it[1];
	hlist_for_each_entry_from(pos, node)
		seen.push_back(pos->v);
	EXPECT_EQ(seen, (std::vector<int>{ 0, 1, 0 }));
}

TEST(Hlist, FakeNodesAreNotUnhashed)
{
	hfixture f;
	EXPECT_FALSE(hlist_fake(&f.it[0].node));
	hlist_add_fake(&f.it[0].node);
	EXPECT_TRUE(hlist_fake(&f.it[0].node));
	EXPECT_FALSE(hlist_unhashed(&f.it[0].node));
	hlist_del_init(&f.it[0].node);	/* harmless on a fake node */
	EXPECT_TRUE(hlist_unhashed(&f.it[0].node));
}

TEST(Hlist, MoveAndSpliceWholeChains)
{
	hfixture f;
	for (int i = 2; i >= 0; i--)
		hlist_add_head(&f.it[i].node, &f.h);
	hlist_move_list(&f.h, &f.h2);
	EXPECT_TRUE(hlist_empty(&f.h));
	EXPECT_EQ(hvalues(&f.h2), (std::vector<int>{ 0, 1, 2 }));

	hlist_add_head(&f.it[4].node, &f.h);
	hlist_add_head(&f.it[3].node, &f.h);
	hlist_splice_init(&f.h, &f.it[4].node, &f.h2);
	EXPECT_TRUE(hlist_empty(&f.h));
	EXPECT_EQ(hvalues(&f.h2), (std::vector<int>{ 3, 4, 0, 1, 2 }));

	/* Into an empty head. */
	hlist_splice_init(&f.h2, &f.it[2].node, &f.h);
	EXPECT_TRUE(hlist_empty(&f.h2));
	EXPECT_EQ(hvalues(&f.h), (std::vector<int>{ 3, 4, 0, 1, 2 }));
}

/* ---------------------------------------------------------------------------------------- */

TEST(RcuList, AddAndDeleteKeepReadersOnTrack)
{
	fixture f(0);
	list_add_rcu(&f.it[1].node, &f.a);
	list_add_rcu(&f.it[0].node, &f.a);
	list_add_tail_rcu(&f.it[2].node, &f.a);
	EXPECT_EQ(values(&f.a), (std::vector<int>{ 0, 1, 2 }));

	/* A reader standing on the removed entry still gets to the rest of the list. */
	list_del_rcu(&f.it[1].node);
	EXPECT_EQ(f.it[1].node.next, &f.it[2].node);
	EXPECT_EQ((uintptr_t)f.it[1].node.prev, POISON2);
	EXPECT_EQ(values(&f.a), (std::vector<int>{ 0, 2 }));

	list_replace_rcu(&f.it[2].node, &f.x.node);
	EXPECT_EQ(f.it[2].node.next, &f.a);
	EXPECT_EQ((uintptr_t)f.it[2].node.prev, POISON2);
	EXPECT_EQ(values(&f.a), (std::vector<int>{ 0, 100 }));

	struct item *pos;
	std::vector<int> seen;
	list_for_each_entry_rcu(pos, &f.a, node)
		seen.push_back(pos->v);
	EXPECT_EQ(seen, (std::vector<int>{ 0, 100 }));
	EXPECT_EQ(list_first_or_null_rcu(&f.a, struct item, node), &f.it[0]);
	EXPECT_EQ(list_next_or_null_rcu(&f.a, &f.it[0].node, struct item, node), &f.x);
	EXPECT_EQ(list_next_or_null_rcu(&f.a, &f.x.node, struct item, node), nullptr);
	EXPECT_EQ(list_first_or_null_rcu(&f.b, struct item, node), nullptr);

	seen.clear();
	pos = &f.it[0];
	list_for_each_entry_continue_rcu(pos, &f.a, node)
		seen.push_back(pos->v);
	pos = &f.it[0];
	list_for_each_entry_from_rcu(pos, &f.a, node)
		seen.push_back(pos->v);
	EXPECT_EQ(seen, (std::vector<int>{ 100, 0, 100 }));
}

/* The splice empties the source, then waits, and only then links the entries in. */
fixture *splice_fixture;
int splice_syncs;

void splice_sync(void)
{
	splice_syncs++;
	EXPECT_TRUE(list_empty(&splice_fixture->b));
	EXPECT_EQ(values(&splice_fixture->a), (std::vector<int>{ 0, 1 }));
}

TEST(RcuList, SpliceEmptiesTheSourceBeforeTheGracePeriod)
{
	fixture f(2);
	splice_fixture = &f;
	splice_syncs = 0;

	f.fill_b(4, 6);
	list_splice_init_rcu(&f.b, &f.a, splice_sync);
	EXPECT_EQ(values(&f.a), (std::vector<int>{ 4, 5, 0, 1 }));
	EXPECT_TRUE(list_empty(&f.b));

	list_cut_position(&f.b, &f.a, &f.it[5].node);
	list_splice_tail_init_rcu(&f.b, &f.a, splice_sync);
	EXPECT_EQ(values(&f.a), (std::vector<int>{ 0, 1, 4, 5 }));
	EXPECT_EQ(splice_syncs, 2);

	/* An empty source does nothing, not even wait. */
	list_splice_init_rcu(&f.b, &f.a, splice_sync);
	EXPECT_EQ(splice_syncs, 2);
}

TEST(RcuHlist, PublishingAndRemoval)
{
	hfixture f;
	hlist_add_head_rcu(&f.it[1].node, &f.h);
	hlist_add_head_rcu(&f.it[0].node, &f.h);
	hlist_add_tail_rcu(&f.it[3].node, &f.h);
	hlist_add_before_rcu(&f.it[2].node, &f.it[3].node);
	hlist_add_behind_rcu(&f.it[4].node, &f.it[3].node);
	hlist_add_tail_rcu(&f.it[5].node, &f.h2);	/* onto an empty head */
	EXPECT_EQ(hvalues(&f.h), (std::vector<int>{ 0, 1, 2, 3, 4 }));
	EXPECT_EQ(hvalues(&f.h2), (std::vector<int>{ 5 }));

	hlist_del_rcu(&f.it[2].node);
	EXPECT_EQ(f.it[2].node.next, &f.it[3].node);
	EXPECT_EQ((uintptr_t)f.it[2].node.pprev, POISON2);

	hlist_del_init_rcu(&f.it[0].node);
	EXPECT_EQ(f.it[0].node.next, &f.it[1].node);
	EXPECT_TRUE(hlist_unhashed(&f.it[0].node));

	hlist_del_rcu(&f.it[5].node);
	hlist_replace_rcu(&f.it[4].node, &f.it[5].node);
	EXPECT_EQ((uintptr_t)f.it[4].node.pprev, POISON2);
	EXPECT_EQ(hvalues(&f.h), (std::vector<int>{ 1, 3, 5 }));

	struct hitem *pos;
	std::vector<int> seen;
	hlist_for_each_entry_rcu(pos, &f.h, node)
		seen.push_back(pos->v);
	pos = &f.it[1];
	hlist_for_each_entry_continue_rcu(pos, node)
		seen.push_back(pos->v);
	pos = &f.it[3];
	hlist_for_each_entry_from_rcu(pos, node)
		seen.push_back(pos->v);
	EXPECT_EQ(seen, (std::vector<int>{ 1, 3, 5, 3, 5, 3, 5 }));
}

/* ---------------------------------------------------------------------------------------- */

struct nitem {
	int key;
	struct hlist_nulls_node node;
};

/* Looks up @key in bucket @slot, restarting when the walk ends on another bucket's marker. */
nitem *nulls_lookup(struct hlist_nulls_head *buckets, unsigned long slot, int key, int *restarts,
		    const std::function<void(nitem *)> &on_visit = nullptr)
{
	struct hlist_nulls_node *pos;
	nitem *obj;

begin:
	hlist_nulls_for_each_entry_rcu(obj, pos, &buckets[slot], node) {
		if (on_visit)
			on_visit(obj);
		if (obj->key == key)
			return obj;
	}
	if (get_nulls_value(pos) != slot) {
		(*restarts)++;
		goto begin;
	}
	return nullptr;
}

TEST(NullsList, MarkersCarryTheBucketAndAreNeverWritten)
{
	struct hlist_nulls_head b[2];
	nitem it[3] = { { 10, {} }, { 11, {} }, { 12, {} } };

	INIT_HLIST_NULLS_HEAD(&b[0], 0);
	INIT_HLIST_NULLS_HEAD(&b[1], 1);
	EXPECT_TRUE(hlist_nulls_empty(&b[1]));
	EXPECT_TRUE(is_a_nulls(b[1].first));
	EXPECT_EQ(get_nulls_value(b[1].first), 1u);
	EXPECT_EQ((uintptr_t)b[1].first, NULLS_MARKER(1));

	hlist_nulls_add_head_rcu(&it[0].node, &b[1]);
	hlist_nulls_add_tail_rcu(&it[1].node, &b[1]);
	hlist_nulls_add_head(&it[2].node, &b[0]);
	EXPECT_FALSE(hlist_nulls_empty(&b[1]));
	EXPECT_EQ(it[0].node.next, &it[1].node);
	EXPECT_EQ((uintptr_t)it[1].node.next, NULLS_MARKER(1));
	EXPECT_EQ(it[1].node.pprev, &it[0].node.next);
	EXPECT_EQ((uintptr_t)it[2].node.next, NULLS_MARKER(0));

	int restarts = 0;
	EXPECT_EQ(nulls_lookup(b, 1, 11, &restarts), &it[1]);
	EXPECT_EQ(nulls_lookup(b, 1, 12, &restarts), nullptr);
	EXPECT_EQ(restarts, 0);

	/* Removing the last nodes leaves the exact markers behind. */
	hlist_nulls_del_rcu(&it[1].node);
	EXPECT_EQ((uintptr_t)it[1].node.next, NULLS_MARKER(1));
	EXPECT_EQ((uintptr_t)it[1].node.pprev, POISON2);
	hlist_nulls_del_init_rcu(&it[0].node);
	EXPECT_TRUE(hlist_nulls_unhashed(&it[0].node));
	EXPECT_TRUE(hlist_nulls_unhashed_lockless(&it[0].node));
	hlist_nulls_del(&it[2].node);
	EXPECT_EQ((uintptr_t)b[1].first, NULLS_MARKER(1));
	EXPECT_EQ((uintptr_t)b[0].first, NULLS_MARKER(0));
	/* The plain removal keeps next too: a lock-less reader may stand on the node. */
	EXPECT_EQ((uintptr_t)it[2].node.next, NULLS_MARKER(0));
	EXPECT_EQ((uintptr_t)it[2].node.pprev, POISON2);
}

TEST(NullsList, AReaderCarriedToAnotherBucketRestarts)
{
	struct hlist_nulls_head b[2];
	nitem it[3] = { { 1, {} }, { 2, {} }, { 3, {} } };

	INIT_HLIST_NULLS_HEAD(&b[0], 0);
	INIT_HLIST_NULLS_HEAD(&b[1], 1);
	hlist_nulls_add_head_rcu(&it[1].node, &b[0]);
	hlist_nulls_add_head_rcu(&it[0].node, &b[0]);
	hlist_nulls_add_head_rcu(&it[2].node, &b[1]);

	/*
	 * While the reader stands on node 1 of bucket 0, the node is freed and reused at once for
	 * bucket 1: the reader follows it there, ends on bucket 1's marker and starts again.
	 */
	int restarts = 0;
	bool moved = false;
	nitem *found = nulls_lookup(b, 0, 2, &restarts, [&](nitem *obj) {
		if (obj == &it[0] && !moved) {
			moved = true;
			hlist_nulls_del_rcu(&it[0].node);
			it[0].key = 9;
			hlist_nulls_add_head_rcu(&it[0].node, &b[1]);
			/* The reuse links it in front of node 3, away from node 2. */
		}
	});
	EXPECT_TRUE(moved);
	EXPECT_EQ(found, &it[1]);
	EXPECT_EQ(restarts, 1);

	struct hlist_nulls_node *pos;
	nitem *obj;
	std::vector<int> keys;
	hlist_nulls_for_each_entry(obj, pos, &b[1], node)
		keys.push_back(obj->key);
	EXPECT_EQ(keys, (std::vector<int>{ 9, 3 }));
	EXPECT_EQ(get_nulls_value(pos), 1u);

	/* The safe walk may unlink every node. */
	hlist_nulls_for_each_entry_safe(obj, pos, &b[1], node)
		hlist_nulls_del_init_rcu(&obj->node);
	EXPECT_TRUE(hlist_nulls_empty(&b[1]));
}

/* ---------------------------------------------------------------------------------------- */

struct blitem {
	int v;
	struct hlist_bl_node node;
};

TEST(BitLockedList, TheLockBitSurvivesEveryChange)
{
	struct hlist_bl_head h;
	blitem it[3] = { { 0, {} }, { 1, {} }, { 2, {} } };

	INIT_HLIST_BL_HEAD(&h);
	for (auto &i : it)
		INIT_HLIST_BL_NODE(&i.node);
	EXPECT_TRUE(hlist_bl_empty(&h));
	EXPECT_FALSE(hlist_bl_is_locked(&h));

	hlist_bl_lock(&h);
	EXPECT_TRUE(hlist_bl_is_locked(&h));
	EXPECT_TRUE(hlist_bl_empty(&h));	/* the lock bit alone is not a node */
	hlist_bl_add_head(&it[2].node, &h);
	hlist_bl_add_head_rcu(&it[1].node, &h);
	hlist_bl_add_head(&it[0].node, &h);
	EXPECT_EQ((uintptr_t)h.first, (uintptr_t)&it[0].node | 1);
	EXPECT_EQ(hlist_bl_first(&h), &it[0].node);
	EXPECT_EQ(hlist_bl_first_rcu(&h), &it[0].node);

	/* Unlinking the first node keeps the head locked. */
	hlist_bl_del(&it[0].node);
	EXPECT_EQ((uintptr_t)h.first, (uintptr_t)&it[1].node | 1);
	EXPECT_EQ((uintptr_t)it[0].node.next, POISON1);
	EXPECT_EQ((uintptr_t)it[0].node.pprev, POISON2);
	EXPECT_EQ(it[1].node.pprev, &h.first);

	hlist_bl_del_rcu(&it[2].node);
	EXPECT_EQ(it[2].node.next, nullptr);
	EXPECT_EQ((uintptr_t)it[2].node.pprev, POISON2);
	hlist_bl_unlock(&h);
	EXPECT_FALSE(hlist_bl_is_locked(&h));
	EXPECT_EQ(h.first, &it[1].node);

	std::vector<int> seen;
	blitem *pos;
	struct hlist_bl_node *p, *n;
	hlist_bl_for_each_entry(pos, p, &h, node)
		seen.push_back(pos->v);
	hlist_bl_for_each_entry_rcu(pos, p, &h, node)
		seen.push_back(pos->v);
	EXPECT_EQ(seen, (std::vector<int>{ 1, 1 }));

	hlist_bl_lock(&h);
	hlist_bl_set_first(&h, nullptr);
	EXPECT_EQ((uintptr_t)h.first, 1u);
	hlist_bl_set_first_rcu(&h, &it[1].node);
	hlist_bl_for_each_entry_safe(pos, p, n, &h, node)
		hlist_bl_del_init(&pos->node);
	EXPECT_TRUE(hlist_bl_unhashed(&it[1].node));
	EXPECT_TRUE(hlist_bl_empty(&h));
	hlist_bl_unlock(&h);
	EXPECT_EQ(h.first, nullptr);
}

} /* namespace */
