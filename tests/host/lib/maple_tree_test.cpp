/*
 * The maple tree against a reference model: long seeded random sequences of stores, range
 * stores, inserts, erases, range allocations, duplication and destruction, with forward and
 * backward iteration (paused and not), and the tree's own consistency check after every step.
 */
#include <algorithm>
#include <cstdio>
#include <map>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "host_support.h"

#include <norvu/errno.h>
#include <norvu/maple_tree.h>
#include <norvu/rcupdate.h>
#include <norvu/slab.h>

namespace {

constexpr unsigned long MAX = ~0UL;

/* An entry for a tag: odd, so never an internal value and never NULL. */
void *E(unsigned long i)
{
	return (void *)(((i & 0xffffffUL) << 3) | 1);
}

struct MapleEnv : ::testing::Environment {
	void SetUp() override
	{
		if (!maple_node_cache)
			maple_tree_init();
	}
};

const auto *maple_env = ::testing::AddGlobalTestEnvironment(new MapleEnv);

/* The reference: non-NULL ranges keyed by their first index. */
struct Model {
	struct Range {
		unsigned long last;
		void *entry;
	};
	std::map<unsigned long, Range> ranges;

	void store(unsigned long first, unsigned long last, void *entry)
	{
		auto it = ranges.upper_bound(first);
		if (it != ranges.begin()) {
			auto prev = std::prev(it);
			if (prev->second.last >= first) {
				Range r = prev->second;

				if (prev->first < first)
					prev->second.last = first - 1;
				else
					ranges.erase(prev);
				if (r.last > last)
					ranges[last + 1] = { r.last, r.entry };
			}
		}
		for (it = ranges.lower_bound(first); it != ranges.end() && it->first <= last;) {
			Range r = it->second;
			unsigned long start = it->first;

			it = ranges.erase(it);
			if (r.last > last) {
				ranges[last + 1] = { r.last, r.entry };
				break;
			}
			(void)start;
		}
		if (entry)
			ranges[first] = { last, entry };
	}

	/* The range holding index, or end(). */
	std::map<unsigned long, Range>::const_iterator find(unsigned long index) const
	{
		auto it = ranges.upper_bound(index);
		if (it == ranges.begin())
			return ranges.end();
		--it;
		return it->second.last >= index ? it : ranges.end();
	}

	void *load(unsigned long index) const
	{
		auto it = find(index);
		return it == ranges.end() ? nullptr : it->second.entry;
	}

	bool occupied(unsigned long first, unsigned long last) const
	{
		auto it = ranges.upper_bound(last);
		if (it == ranges.begin())
			return false;
		--it;
		return it->second.last >= first;
	}

	/* Lowest (or highest) free run of size inside [min, max]; false when none. */
	bool free_area(unsigned long min, unsigned long max, unsigned long size, bool fwd,
		       unsigned long *start) const
	{
		std::vector<std::pair<unsigned long, unsigned long>> gaps;
		unsigned long next = 0;
		bool wrapped = false;

		for (auto &[first, r] : ranges) {
			if (first > next)
				gaps.push_back({ next, first - 1 });
			if (r.last == MAX) {
				wrapped = true;
				break;
			}
			next = r.last + 1;
		}
		if (!wrapped)
			gaps.push_back({ next, MAX });
		auto fits = [&](std::pair<unsigned long, unsigned long> g, unsigned long *s) {
			unsigned long lo = std::max(g.first, min), hi = std::min(g.second, max);

			if (lo > hi || hi - lo < size - 1)
				return false;
			*s = fwd ? lo : hi - size + 1;
			return true;
		};
		if (fwd) {
			for (auto &g : gaps)
				if (fits(g, start))
					return true;
		} else {
			for (auto it = gaps.rbegin(); it != gaps.rend(); ++it)
				if (fits(*it, start))
					return true;
		}
		return false;
	}
};

std::string check_tree(struct maple_tree *mt, const Model &m)
{
	/* A warning (a reservation that fell short, say) fails the step that printed it. */
	if (host::log().find("WARNING") != std::string::npos)
		return "warning: " + host::log();
	host::clear_log();
	mtree_lock(mt);
	int ret = mt_validate(mt);
	mtree_unlock(mt);
	if (ret)
		return "validate: " + host::log();

	/* Forward: every non-NULL range, in order, with its exact bounds. */
	MA_STATE(mas, mt, 0, 0);
	auto it = m.ranges.begin();
	void *entry;

	rcu_read_lock();
	mas_for_each(&mas, entry, MAX) {
		if (it == m.ranges.end()) {
			rcu_read_unlock();
			return "extra range at " + std::to_string(mas.index);
		}
		if (mas.index != it->first || mas.last != it->second.last ||
		    entry != it->second.entry) {
			char buf[200];

			snprintf(buf, sizeof(buf), "range [%lx, %lx] %p, expected [%lx, %lx] %p",
				 mas.index, mas.last, entry, it->first, it->second.last,
				 it->second.entry);
			rcu_read_unlock();
			return buf;
		}
		++it;
	}
	rcu_read_unlock();
	if (it != m.ranges.end())
		return "missing range at " + std::to_string(it->first);
	return "";
}

/*
 * Range iteration both ways: the ranges tile the whole space, and the non-NULL ones are the
 * model's.
 */
std::string check_ranges(struct maple_tree *mt, const Model &m)
{
	if (mtree_empty(mt) || xa_is_node(mt->ma_root) == false)
		return "";

	std::vector<std::pair<unsigned long, unsigned long>> fwd, rev;
	MA_STATE(mas, mt, 0, 0);
	void *entry;

	rcu_read_lock();
	entry = mas_walk(&mas);
	for (;;) {
		if (mas.status == ma_overflow)
			break;
		if (entry) {
			auto it = m.find(mas.index);

			if (it == m.ranges.end() || it->first != mas.index ||
			    it->second.last != mas.last || it->second.entry != entry) {
				rcu_read_unlock();
				return "next_range: unexpected range at " + std::to_string(mas.index);
			}
			fwd.push_back({ mas.index, mas.last });
		} else if (m.occupied(mas.index, mas.last)) {
			rcu_read_unlock();
			return "next_range: NULL range over an entry at " + std::to_string(mas.index);
		}
		if (mas.last == MAX)
			break;
		unsigned long next = mas.last + 1;

		entry = mas_next_range(&mas, MAX);
		if (mas.index != next) {
			rcu_read_unlock();
			return "next_range: gap before " + std::to_string(mas.index);
		}
	}
	mas_set(&mas, MAX);
	entry = mas_walk(&mas);
	for (;;) {
		if (entry)
			rev.push_back({ mas.index, mas.last });
		if (mas.index == 0)
			break;
		unsigned long prev = mas.index - 1;

		entry = mas_prev_range(&mas, 0);
		if (mas.last != prev) {
			rcu_read_unlock();
			return "prev_range: gap after " + std::to_string(mas.last);
		}
	}
	rcu_read_unlock();
	std::reverse(rev.begin(), rev.end());
	if (fwd != rev || fwd.size() != m.ranges.size())
		return "range iteration: forward and backward differ";
	return "";
}

void *zero_entry()
{
	return xa_mk_internal(257);
}

struct ModelParam {
	unsigned int flags;
	const char *name;
};

class MapleModel : public ::testing::TestWithParam<ModelParam> {};

/* Indices concentrated in a window, with visits to the far ends of the space. */
unsigned long pick_index(std::mt19937_64 &rng, unsigned long window = 3000)
{
	switch (rng() % 16) {
	case 0:
		return MAX - rng() % 64;
	case 1:
		return rng() % 64;
	case 2:
		return rng();
	default:
		return rng() % window;
	}
}

TEST_P(MapleModel, RandomOperationsMatchTheModel)
{
	unsigned long seed = host::test_seed();
	std::mt19937_64 rng(seed);
	struct maple_tree tree, *mt = &tree;
	Model m;
	unsigned long cyclic_next = 0;
	bool gaps = GetParam().flags & MT_TRACK_GAPS;
	unsigned int max_height = 0;
	size_t max_ranges = 0;

	mt_init_flags(mt, GetParam().flags);
	for (int step = 0; step < 30000; step++) {
		/* Phases: mixed in a small window, growth in a wide one, then shrinking. */
		unsigned int phase = (step / 5000) % 3, op = rng() % 100;
		unsigned long window = phase ? 60000 : 3000;
		unsigned long a = pick_index(rng, window), len = rng() % 8 ? rng() % 40 : rng() % 2000;

		if (phase == 1 && op >= 52 && op < 68 && rng() % 8)
			op = rng() % 52;
		if (phase == 2 && op < 30 && rng() % 2)
			len = rng() % 20000;
		unsigned long b = a + len < a ? MAX : a + len;
		void *entry = E(step + 1);
		std::string what;

		if (op < 30) {
			if (rng() % 5 == 0)
				entry = nullptr;
			else if (rng() % 40 == 0)
				entry = zero_entry();
			what = "store_range";
			if (rng() % 3) {
				ASSERT_EQ(mtree_store_range(mt, a, b, entry, GFP_KERNEL), 0);
			} else {
				/* How the address-space code stores: reserve, then store. */
				MA_STATE(mas, mt, a, b);

				what = "preallocate and store";
				mtree_lock(mt);
				ASSERT_EQ(mas_preallocate(&mas, entry, GFP_KERNEL), 0);
				mas_store_prealloc(&mas, entry);
				mtree_unlock(mt);
				ASSERT_EQ(mas.sheaf, nullptr);
				ASSERT_EQ(mas.alloc, nullptr);
			}
			m.store(a, b, entry);
		} else if (op < 40) {
			what = "store";
			ASSERT_EQ(mtree_store(mt, a, entry, GFP_KERNEL), 0);
			m.store(a, a, entry);
		} else if (op < 52) {
			int expect = m.occupied(a, b) ? -EEXIST : 0;

			what = "insert_range";
			ASSERT_EQ(mtree_insert_range(mt, a, b, entry, GFP_KERNEL), expect)
				<< "seed " << seed << " step " << step << " [" << a << ", " << b << "]";
			if (!expect)
				m.store(a, b, entry);
		} else if (op < 68) {
			auto r = m.find(a);
			void *expect = r == m.ranges.end() ? nullptr : r->second.entry;

			if (rng() % 2 && !m.ranges.empty()) {
				auto pick = m.ranges.upper_bound(rng() % window);
				if (pick != m.ranges.end()) {
					a = pick->first + rng() % (pick->second.last - pick->first + 1);
					r = m.find(a);
					expect = r->second.entry;
				}
			}
			what = "erase";
			ASSERT_EQ(mtree_erase(mt, a), expect) << "seed " << seed << " step " << step;
			if (r != m.ranges.end())
				m.store(r->first, r->second.last, nullptr);
		} else if (op < 76 && gaps) {
			unsigned long lo = rng() % 2500, hi = lo + rng() % 3000, start = 0, size;
			bool fwd = rng() % 2;
			int expect;

			size = rng() % 4 ? 1 + rng() % 20 : 1 + rng() % 400;
			if (hi - lo < size - 1)
				hi = lo + size - 1;
			unsigned long want = 0;
			expect = m.free_area(lo, hi, size, fwd, &want) ? 0 : -EBUSY;
			what = fwd ? "alloc_range" : "alloc_rrange";
			int ret = fwd ? mtree_alloc_range(mt, &start, entry, size, lo, hi, GFP_KERNEL) :
					mtree_alloc_rrange(mt, &start, entry, size, lo, hi, GFP_KERNEL);
			ASSERT_EQ(ret, expect) << "seed " << seed << " step " << step << " " << what
					       << " [" << lo << ", " << hi << "] size " << size;
			if (!ret) {
				ASSERT_EQ(start, want) << "seed " << seed << " step " << step << " "
						       << what;
				m.store(start, start + size - 1, entry);
			}
		} else if (op < 80 && gaps) {
			unsigned long lo = rng() % 2000, hi = lo + rng() % 200, start = 0, want = 0;
			unsigned long from = std::max(lo, cyclic_next);
			int expect;

			if (m.free_area(from, hi, 1, true, &want) && from <= hi)
				expect = 0;
			else if (from > lo && m.free_area(lo, hi, 1, true, &want))
				expect = 1;
			else
				expect = -EBUSY;
			if (expect >= 0 && (mt->ma_flags & MT_CYCLIC_WRAPPED))
				expect = 1;
			what = "alloc_cyclic";
			ASSERT_EQ(mtree_alloc_cyclic(mt, &start, entry, lo, hi, &cyclic_next,
						     GFP_KERNEL), expect)
				<< "seed " << seed << " step " << step;
			if (expect >= 0) {
				ASSERT_EQ(start, want);
				m.store(start, start, entry);
			}
		} else if (op < 82 && rng() % 4 == 0) {
			/* Duplicate, drop the original, go on with the copy. */
			struct maple_tree copy;

			what = "dup";
			mt_init_flags(&copy, mt->ma_flags & ~MT_HEIGHT_FIELD);
			ASSERT_EQ(mtree_dup(mt, &copy, GFP_KERNEL), 0);
			ASSERT_EQ(check_tree(&copy, m), "") << "seed " << seed << " step " << step;
			mtree_destroy(mt);
			ASSERT_TRUE(mtree_empty(mt));
			ASSERT_EQ(mt_height(mt), 0u);
			mt_init_flags(mt, copy.ma_flags & ~MT_HEIGHT_FIELD);
			ASSERT_EQ(mtree_dup(&copy, mt, GFP_KERNEL), 0);
			mtree_destroy(&copy);
		} else if (op < 83 && step % 50 == 0) {
			what = "destroy";
			mtree_destroy(mt);
			m.ranges.clear();
		} else if (op < 90) {
			/* Loads at range edges and inside. */
			what = "load";
			for (int i = 0; i < 8; i++) {
				unsigned long x = pick_index(rng);
				void *want = m.load(x);

				if (want == zero_entry())
					want = nullptr;
				ASSERT_EQ(mtree_load(mt, x), want) << "seed " << seed << " step " << step
								   << " index " << x;
			}
		} else if (op < 95) {
			/* Backward iteration, pausing now and then, against the model. */
			MA_STATE(mas, mt, MAX, MAX);
			auto it = m.ranges.rbegin();
			void *e;

			what = "iterate backward";
			rcu_read_lock();
			while ((e = mas_find_rev(&mas, 0)) != nullptr) {
				ASSERT_NE(it, m.ranges.rend()) << "seed " << seed << " step " << step;
				ASSERT_EQ(mas.index, it->first) << "seed " << seed << " step " << step;
				ASSERT_EQ(mas.last, it->second.last);
				ASSERT_EQ(e, it->second.entry);
				++it;
				if (rng() % 4 == 0)
					mas_pause(&mas);
			}
			rcu_read_unlock();
			ASSERT_EQ(it, m.ranges.rend()) << "seed " << seed << " step " << step;
		} else {
			/* mas_next / mas_prev stepping from a random point, with pauses. */
			MA_STATE(mas, mt, a, a);
			void *e;

			what = "step";
			rcu_read_lock();
			e = mas_walk(&mas);
			auto r = m.find(a);
			ASSERT_EQ(e, r == m.ranges.end() ? nullptr : r->second.entry)
				<< "seed " << seed << " step " << step;
			auto it = m.ranges.upper_bound(a);
			for (int i = 0; i < 10; i++) {
				if (rng() % 3 == 0)
					mas_pause(&mas);
				e = mas_next(&mas, MAX);
				if (it == m.ranges.end()) {
					ASSERT_EQ(e, nullptr) << "seed " << seed << " step " << step;
					break;
				}
				ASSERT_EQ(e, it->second.entry) << "seed " << seed << " step " << step;
				ASSERT_EQ(mas.index, it->first);
				++it;
			}
			rcu_read_unlock();
		}
		ASSERT_EQ(check_tree(mt, m), "")
			<< "seed " << seed << " step " << step << " after " << what;
		if (step % 16 == 0) {
			ASSERT_EQ(check_ranges(mt, m), "")
				<< "seed " << seed << " step " << step << " after " << what;
		}
		max_height = std::max(max_height, mt_height(mt));
		max_ranges = std::max(max_ranges, m.ranges.size());
	}
	printf("height up to %u, up to %zu ranges\n", max_height, max_ranges);
	/* The sequence must have grown the tree past two levels to mean anything. */
	EXPECT_GE(max_height, 3u);
	mtree_destroy(mt);
	rcu_barrier();
}

INSTANTIATE_TEST_SUITE_P(Flags, MapleModel,
			 ::testing::Values(ModelParam{ 0, "plain" },
					   ModelParam{ MT_TRACK_GAPS, "gaps" },
					   ModelParam{ MT_RCU_MODE, "rcu" },
					   ModelParam{ MT_TRACK_GAPS | MT_RCU_MODE, "gaps_rcu" }),
			 [](const auto &info) { return std::string(info.param.name); });

/* Dense sequential workloads: long appends, then erasing every other and everything. */
TEST(MapleTree, SequentialAppendThenEraseShrinksTheTree)
{
	struct maple_tree tree;
	Model m;

	mt_init_flags(&tree, MT_TRACK_GAPS);
	for (unsigned long i = 0; i < 5000; i++) {
		ASSERT_EQ(mtree_store_range(&tree, i * 10, i * 10 + 5, E(i), GFP_KERNEL), 0);
		m.store(i * 10, i * 10 + 5, E(i));
	}
	ASSERT_EQ(check_tree(&tree, m), "");
	EXPECT_GE(mt_height(&tree), 3u);
	for (unsigned long i = 0; i < 5000; i += 2) {
		ASSERT_EQ(mtree_erase(&tree, i * 10 + 3), E(i));
		m.store(i * 10, i * 10 + 5, nullptr);
	}
	ASSERT_EQ(check_tree(&tree, m), "");
	for (unsigned long i = 4999; i < 5000; i -= 2) {
		ASSERT_EQ(mtree_erase(&tree, i * 10), E(i));
		m.store(i * 10, i * 10 + 5, nullptr);
		if (i % 97 == 1) {
			ASSERT_EQ(check_tree(&tree, m), "") << i;
		}
	}
	EXPECT_TRUE(mtree_empty(&tree));
	EXPECT_EQ(mt_height(&tree), 0u);
	mtree_destroy(&tree);
}

} /* namespace */
