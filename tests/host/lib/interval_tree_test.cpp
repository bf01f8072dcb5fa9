/*
 * Interval trees: a randomised model check of insert, remove, the overlap walks and the span
 * iterator against a brute-force list (at both ends of the index space), the edge cases of
 * touching and inclusive endpoints, and a second tree generated for another node layout.  The
 * seed is printed; NORVU_SEED sets it.
 */
#include <algorithm>
#include <climits>
#include <memory>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "host_support.h"

#include <norvu/interval_tree.h>
#include <norvu/interval_tree_generic.h>

namespace {

struct ival {
	unsigned long start, last;
	unsigned long seq;		/* order of insertion: equal starts keep it */
	struct interval_tree_node node;
};

/* Checks every stored subtree maximum and the cached leftmost; returns the node count. */
size_t check_subtree(const struct rb_node *rb, unsigned long *max_out)
{
	if (!rb)
		return 0;
	const struct interval_tree_node *n = rb_entry(rb, const struct interval_tree_node, rb);
	unsigned long max = n->last, child_max = 0;
	size_t count = 1;

	if (rb->rb_left) {
		count += check_subtree(rb->rb_left, &child_max);
		max = std::max(max, child_max);
	}
	if (rb->rb_right) {
		count += check_subtree(rb->rb_right, &child_max);
		max = std::max(max, child_max);
	}
	EXPECT_EQ(n->__subtree_last, max) << "[" << n->start << "," << n->last << "]";
	*max_out = n->__subtree_last;
	return count;
}

void check_tree(struct rb_root_cached *root, size_t expected)
{
	unsigned long max = 0;

	EXPECT_EQ(check_subtree(root->rb_root.rb_node, &max), expected);
	EXPECT_EQ(root->rb_leftmost, rb_first(&root->rb_root));
}

using span = std::tuple<int, unsigned long, unsigned long>;	/* is_hole, first, last */

std::string spans_text(const std::vector<span> &spans)
{
	std::string s;

	for (const auto &[hole, a, b] : spans)
		s += (hole ? "hole[" : "used[") + std::to_string(a) + "," + std::to_string(b) +
		     "] ";
	return s;
}

std::vector<span> walk_spans(struct rb_root_cached *root, unsigned long first, unsigned long last)
{
	struct interval_tree_span_iter it;
	std::vector<span> out;

	interval_tree_for_each_span(&it, root, first, last) {
		if (it.is_hole)
			out.emplace_back(1, it.start_hole, it.last_hole);
		else
			out.emplace_back(0, it.start_used, it.last_used);
		if (out.size() > 10000)
			break;
	}
	return out;
}

/*
 * The brute-force model: intervals in a list over a window of the index space starting at
 * base (relative offsets below size), so the window may end at ULONG_MAX.
 */
struct model {
	unsigned long base, size;
	std::vector<ival *> list;

	/* Overlaps of [a, b] in the tree's order: by start, then by insertion. */
	std::vector<ival *> overlaps(unsigned long a, unsigned long b) const
	{
		std::vector<ival *> out;

		for (ival *v : list)
			if (v->start <= b && a <= v->last)
				out.push_back(v);
		std::sort(out.begin(), out.end(), [](const ival *x, const ival *y) {
			return std::tie(x->start, x->seq) < std::tie(y->start, y->seq);
		});
		return out;
	}

	std::vector<span> spans(unsigned long a, unsigned long b) const
	{
		std::vector<bool> covered(size, false);
		std::vector<span> out;

		for (ival *v : list)
			for (unsigned long i = v->start - base; ; i++) {
				covered[i] = true;
				if (i == v->last - base)
					break;
			}
		for (unsigned long i = a - base;; i++) {
			int hole = !covered[i];

			if (!out.empty() && std::get<0>(out.back()) == hole)
				std::get<2>(out.back()) = base + i;
			else
				out.emplace_back(hole, base + i, base + i);
			if (i == b - base)
				break;
		}
		return out;
	}
};

std::vector<ival *> walk_overlaps(struct rb_root_cached *root, unsigned long a, unsigned long b)
{
	std::vector<ival *> out;

	for (struct interval_tree_node *n = interval_tree_iter_first(root, a, b); n;
	     n = interval_tree_iter_next(n, a, b))
		out.push_back(container_of(n, ival, node));
	return out;
}

void model_check(std::mt19937_64 &rng, unsigned long base, unsigned long size)
{
	struct rb_root_cached root = RB_ROOT_CACHED;
	std::vector<std::unique_ptr<ival>> store;
	model m{ base, size, {} };
	unsigned long seq = 0;

	auto rand_index = [&]() { return base + rng() % size; };

	for (int step = 0; step < 1500; step++) {
		unsigned op = rng() % 10;

		if (op < 5 || m.list.empty()) {
			/* Mostly short intervals, some long ones, some single indexes. */
			unsigned long a = rand_index(), len = rng() % 4 ? rng() % 24 : rng() % size;
			unsigned long b = std::min(a - base + len, size - 1) + base;
			auto v = std::make_unique<ival>();

			v->start = v->node.start = a;
			v->last = v->node.last = b;
			v->seq = seq++;
			interval_tree_insert(&v->node, &root);
			m.list.push_back(v.get());
			store.push_back(std::move(v));
		} else if (op < 8) {
			size_t k = rng() % m.list.size();

			interval_tree_remove(&m.list[k]->node, &root);
			m.list.erase(m.list.begin() + (long)k);
		} else {
			/* Queries, spans and advances on the current tree. */
			for (int q = 0; q < 4; q++) {
				unsigned long a = rand_index(), b = rand_index();

				if (a > b)
					std::swap(a, b);
				EXPECT_EQ(walk_overlaps(&root, a, b), m.overlaps(a, b))
					<< "[" << a << "," << b << "]";
				EXPECT_EQ(walk_spans(&root, a, b), m.spans(a, b))
					<< "[" << a << "," << b << "]";

				/*
				 * Advance somewhere at or after the current span's start: what
				 * follows must be the spans of [new_index, b].
				 */
				struct interval_tree_span_iter it;

				interval_tree_span_iter_first(&it, &root, a, b);
				for (int s = rng() % 4; s > 0 && it.is_hole != -1; s--)
					interval_tree_span_iter_next(&it);
				if (it.is_hole == -1)
					continue;
				unsigned long from = it.start_hole, to = it.last_hole;
				unsigned long new_index;
				switch (rng() % 4) {
				case 0: new_index = from + rng() % (to - from + 1); break;
				case 1: new_index = to + 1; break;
				case 2: new_index = to + 1 + rng() % 40; break;
				default: new_index = from; break;
				}
				if (new_index < from)		/* wrapped past ULONG_MAX */
					continue;
				bool past = new_index > b;

				interval_tree_span_iter_advance(&it, &root, new_index);
				std::vector<span> got;
				for (; it.is_hole != -1; interval_tree_span_iter_next(&it)) {
					if (it.is_hole)
						got.emplace_back(1, it.start_hole, it.last_hole);
					else
						got.emplace_back(0, it.start_used, it.last_used);
				}
				std::vector<span> want = past ? std::vector<span>{} :
							 m.spans(new_index, b);
				EXPECT_EQ(got, want) << "advance [" << a << "," << b << "] to "
						     << new_index << ": " << spans_text(got);
			}
		}
		if (step % 50 == 0)
			check_tree(&root, m.list.size());
		if (::testing::Test::HasFailure())
			return;
	}

	/* Empty the tree again, checking after every removal. */
	while (!m.list.empty()) {
		interval_tree_remove(&m.list.back()->node, &root);
		m.list.pop_back();
		check_tree(&root, m.list.size());
	}
	EXPECT_EQ(root.rb_root.rb_node, nullptr);
	EXPECT_EQ(root.rb_leftmost, nullptr);
}

TEST(IntervalTree, RandomisedModelCheckAgainstAList)
{
	std::mt19937_64 rng(host::test_seed());

	for (int round = 0; round < 3 && !HasFailure(); round++)
		model_check(rng, 0, 600);
}

TEST(IntervalTree, RandomisedModelCheckAtTheTopOfTheIndexSpace)
{
	std::mt19937_64 rng(host::test_seed());

	for (int round = 0; round < 3 && !HasFailure(); round++)
		model_check(rng, ULONG_MAX - 599, 600);
}

struct fixture {
	struct rb_root_cached root = RB_ROOT_CACHED;
	std::vector<std::unique_ptr<struct interval_tree_node>> nodes;

	struct interval_tree_node *add(unsigned long a, unsigned long b)
	{
		auto n = std::make_unique<struct interval_tree_node>();

		n->start = a;
		n->last = b;
		interval_tree_insert(n.get(), &root);
		nodes.push_back(std::move(n));
		return nodes.back().get();
	}
};

TEST(IntervalTree, SpansOfTheDocumentedCases)
{
	static const struct {
		std::vector<std::pair<unsigned long, unsigned long>> intervals;
		unsigned long first, last;
		std::vector<span> spans;
	} cases[] = {
		/* Touching intervals merge into one used span. */
		{ { { 0, 4 }, { 5, 9 } }, 0, 20, { { 0, 0, 9 }, { 1, 10, 20 } } },
		{ { { 2, 3 }, { 10, 12 } }, 0, 11,
		  { { 1, 0, 1 }, { 0, 2, 3 }, { 1, 4, 9 }, { 0, 10, 11 } } },
		{ {}, 5, 9, { { 1, 5, 9 } } },
		/* last is inclusive: [0,4] and [6,9] leave exactly 5 uncovered. */
		{ { { 0, 4 }, { 6, 9 } }, 0, 9, { { 0, 0, 4 }, { 1, 5, 5 }, { 0, 6, 9 } } },
		/* A long interval hides those inside it; the run ends at the largest last. */
		{ { { 0, 100 }, { 5, 6 }, { 101, 101 } }, 50, 200,
		  { { 0, 50, 101 }, { 1, 102, 200 } } },
		/* Overlapping runs, the one ending last found out of start order. */
		{ { { 10, 50 }, { 11, 12 }, { 30, 60 }, { 62, 70 } }, 0, 80,
		  { { 1, 0, 9 }, { 0, 10, 60 }, { 1, 61, 61 }, { 0, 62, 70 }, { 1, 71, 80 } } },
		/* Single-index query. */
		{ { { 3, 3 } }, 3, 3, { { 0, 3, 3 } } },
		{ { { 3, 3 } }, 4, 4, { { 1, 4, 4 } } },
		/* The very top of the index space. */
		{ { { ULONG_MAX - 1, ULONG_MAX } }, ULONG_MAX - 3, ULONG_MAX,
		  { { 1, ULONG_MAX - 3, ULONG_MAX - 2 }, { 0, ULONG_MAX - 1, ULONG_MAX } } },
		{ { { 0, ULONG_MAX } }, 0, ULONG_MAX, { { 0, 0, ULONG_MAX } } },
	};

	for (const auto &c : cases) {
		fixture f;

		for (const auto &[a, b] : c.intervals)
			f.add(a, b);
		std::vector<span> got = walk_spans(&f.root, c.first, c.last);
		EXPECT_EQ(got, c.spans) << "[" << c.first << "," << c.last << "]: "
					<< spans_text(got);
	}
}

TEST(IntervalTree, OverlapsAtTouchingEndpoints)
{
	fixture f;
	struct interval_tree_node *a = f.add(10, 20), *b = f.add(21, 30), *c = f.add(20, 20);

	/* Queries that just touch an interval's first or last index find it. */
	EXPECT_EQ(interval_tree_iter_first(&f.root, 0, 10), a);
	EXPECT_EQ(interval_tree_iter_first(&f.root, 30, 40), b);
	EXPECT_EQ(interval_tree_iter_first(&f.root, 31, 40), nullptr);
	EXPECT_EQ(interval_tree_iter_first(&f.root, 0, 9), nullptr);

	/* [20,21] touches all three, in start order. */
	EXPECT_EQ(interval_tree_iter_first(&f.root, 20, 21), a);
	EXPECT_EQ(interval_tree_iter_next(a, 20, 21), c);
	EXPECT_EQ(interval_tree_iter_next(c, 20, 21), b);
	EXPECT_EQ(interval_tree_iter_next(b, 20, 21), nullptr);
}

TEST(IntervalTree, ContainedIntervalAndEarlyRejection)
{
	fixture f;
	struct interval_tree_node *big = f.add(0, 100);

	f.add(5, 6);
	EXPECT_EQ(interval_tree_iter_first(&f.root, 50, 60), big);
	EXPECT_EQ(interval_tree_iter_next(big, 50, 60), nullptr);

	/* The root's subtree maximum is 100: nothing can overlap [101,200]. */
	EXPECT_EQ(rb_entry(f.root.rb_root.rb_node, struct interval_tree_node, rb)->__subtree_last,
		  100UL);
	EXPECT_EQ(interval_tree_iter_first(&f.root, 101, 200), nullptr);

	/* Nothing starts early enough for a query below the leftmost start. */
	fixture g;
	g.add(50, 60);
	g.add(70, 80);
	EXPECT_EQ(interval_tree_iter_first(&g.root, 0, 49), nullptr);
	EXPECT_EQ(interval_tree_iter_first(&g.root, 0, 50), g.nodes[0].get());

	struct rb_root_cached empty = RB_ROOT_CACHED;
	EXPECT_EQ(interval_tree_iter_first(&empty, 0, ULONG_MAX), nullptr);
}

TEST(IntervalTree, EqualStartsKeepTheirInsertionOrder)
{
	fixture f;
	std::vector<struct interval_tree_node *> want;

	for (int i = 0; i < 20; i++)
		want.push_back(f.add(7, 7 + (unsigned long)(i % 5)));

	std::vector<struct interval_tree_node *> got;
	for (struct interval_tree_node *n = interval_tree_iter_first(&f.root, 0, 100); n;
	     n = interval_tree_iter_next(n, 0, 100))
		got.push_back(n);
	EXPECT_EQ(got, want);
}

TEST(IntervalTree, RemovingTheLargestEndLowersEveryAncestor)
{
	fixture f;

	for (unsigned long i = 0; i < 64; i++)
		f.add(i * 10, i * 10 + 5);
	struct interval_tree_node *longest = f.add(300, 10000);

	EXPECT_EQ(rb_entry(f.root.rb_root.rb_node, struct interval_tree_node, rb)->__subtree_last,
		  10000UL);
	interval_tree_remove(longest, &f.root);
	check_tree(&f.root, 64);
	for (struct rb_node *p = rb_parent(&f.nodes[30]->rb); p; p = rb_parent(p)) {
		EXPECT_LE(rb_entry(p, struct interval_tree_node, rb)->__subtree_last, 635UL);
	}
	EXPECT_EQ(rb_entry(f.root.rb_root.rb_node, struct interval_tree_node, rb)->__subtree_last,
		  635UL);
}

TEST(IntervalTree, AdvanceShortensEndsOrSteps)
{
	fixture f;
	struct interval_tree_span_iter it;

	f.add(10, 19);
	f.add(30, 39);

	/* Inside the leading hole: the hole now starts there. */
	interval_tree_span_iter_first(&it, &f.root, 0, 50);
	ASSERT_EQ(it.is_hole, 1);
	interval_tree_span_iter_advance(&it, &f.root, 4);
	EXPECT_EQ(it.is_hole, 1);
	EXPECT_EQ(it.start_hole, 4UL);
	EXPECT_EQ(it.last_hole, 9UL);
	EXPECT_EQ(it.first_index, 4UL);

	/* Right after the hole: the used span. */
	interval_tree_span_iter_advance(&it, &f.root, 10);
	EXPECT_EQ(it.is_hole, 0);
	EXPECT_EQ(it.start_used, 10UL);
	EXPECT_EQ(it.last_used, 19UL);

	/* Over a gap into the next used span: a restart from there. */
	interval_tree_span_iter_advance(&it, &f.root, 33);
	EXPECT_EQ(it.is_hole, 0);
	EXPECT_EQ(it.start_used, 33UL);
	EXPECT_EQ(it.last_used, 39UL);
	interval_tree_span_iter_next(&it);
	EXPECT_EQ(it.is_hole, 1);
	EXPECT_EQ(it.start_hole, 40UL);
	EXPECT_EQ(it.last_hole, 50UL);

	/* Past the end: done, and done stays done. */
	interval_tree_span_iter_advance(&it, &f.root, 51);
	EXPECT_EQ(it.is_hole, -1);
	interval_tree_span_iter_advance(&it, &f.root, 20);
	EXPECT_EQ(it.is_hole, -1);
}

/*
 * The generator on another layout: the tree linkage nested in a sub-structure, and the
 * interval computed from a first page and a page count, as address-space mappings keep it.
 */
struct mapping {
	unsigned long pgoff, pages;
	struct {
		struct rb_node rb;
		unsigned long rb_subtree_last;
	} shared;
};

unsigned long mapping_start(const struct mapping *m)
{
	return m->pgoff;
}

unsigned long mapping_last(const struct mapping *m)
{
	return m->pgoff + m->pages - 1;
}

INTERVAL_TREE_DEFINE(struct mapping, shared.rb, unsigned long, shared.rb_subtree_last,
		     mapping_start, mapping_last, static, mapping_tree)

TEST(IntervalTree, GeneratedForANestedComputedLayout)
{
	std::mt19937_64 rng(host::test_seed());
	struct rb_root_cached root = RB_ROOT_CACHED;
	std::vector<std::unique_ptr<struct mapping>> maps;

	for (int i = 0; i < 200; i++) {
		auto m = std::make_unique<struct mapping>();

		m->pgoff = rng() % 1000;
		m->pages = 1 + rng() % 50;
		mapping_tree_insert(m.get(), &root);
		maps.push_back(std::move(m));
	}
	for (int i = 0; i < 60; i++) {
		size_t k = rng() % maps.size();

		mapping_tree_remove(maps[k].get(), &root);
		maps.erase(maps.begin() + (long)k);
	}

	for (int q = 0; q < 200; q++) {
		unsigned long a = rng() % 1100, b = a + rng() % 100;
		std::vector<struct mapping *> want, got;

		for (auto &m : maps)
			if (mapping_start(m.get()) <= b && a <= mapping_last(m.get()))
				want.push_back(m.get());
		for (struct mapping *m = mapping_tree_iter_first(&root, a, b); m;
		     m = mapping_tree_iter_next(m, a, b)) {
			if (!got.empty()) {
				EXPECT_LE(got.back()->pgoff, m->pgoff);
			}
			got.push_back(m);
		}
		std::sort(want.begin(), want.end());
		std::sort(got.begin(), got.end());
		EXPECT_EQ(got, want) << "[" << a << "," << b << "]";
	}

	/* The generated callbacks keep each subtree's maximum. */
	for (auto &m : maps) {
		struct mapping copy = *m;

		EXPECT_TRUE(mapping_tree_augment_compute_max(&copy, true))
			<< "stale maximum at pgoff " << m->pgoff;
	}
}

} /* namespace */
