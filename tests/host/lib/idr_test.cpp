/*
 * The radix tree, the IDR and the IDA: the edge cases of growth, shrinking, tags and chunk
 * iteration; the per-CPU node reserve; randomised model checks against std::map (radix tree
 * with tags, IDR) and std::set (IDA); ID limits (ranges, cyclic wrap, full ranges, the top of
 * the ID space) and the warnings for misuse.
 */
#include <algorithm>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "host_support.h"

#include <norvu/err.h>
#include <norvu/idr.h>
#include <norvu/percpu.h>
#include <norvu/radix-tree.h>
#include <norvu/rcupdate.h>
#include <norvu/slab.h>

namespace {

struct RadixEnv : ::testing::Environment {
	void SetUp() override
	{
		if (!radix_tree_node_cachep)
			radix_tree_init();
	}
};

const auto *radix_env = ::testing::AddGlobalTestEnvironment(new RadixEnv);

void *item(unsigned long i)
{
	return (void *)((i + 1) << 3);	/* a plain pointer: two low bits clear */
}

struct xa_node *top_node(const struct radix_tree_root *root)
{
	void *head = root->xa_head;
	return radix_tree_is_internal_node(head) ? (struct xa_node *)((unsigned long)head - 2) :
						   nullptr;
}

void destroy_tree(struct radix_tree_root *root)
{
	struct radix_tree_iter iter;
	void __rcu **slot;

	radix_tree_for_each_slot(slot, root, &iter, 0)
		radix_tree_iter_delete(root, &iter, slot);
	EXPECT_TRUE(radix_tree_empty(root));
}

TEST(RadixTree, IndexZeroLivesInTheHead)
{
	RADIX_TREE(root, GFP_KERNEL);
	struct radix_tree_iter iter;

	ASSERT_EQ(radix_tree_insert(&root, 0, item(0)), 0);
	EXPECT_EQ(root.xa_head, item(0));
	EXPECT_EQ(radix_tree_insert(&root, 0, item(1)), -EEXIST);
	radix_tree_iter_init(&iter, 0);
	void __rcu **slot = radix_tree_next_chunk(&root, &iter, 0);
	EXPECT_EQ(slot, (void __rcu **)&root.xa_head);
	EXPECT_EQ(iter.index, 0u);
	EXPECT_EQ(iter.next_index, 1u);
	EXPECT_EQ(iter.node, nullptr);
	EXPECT_EQ(radix_tree_next_chunk(&root, &iter, 0), nullptr);

	/* 64 after 0: a shift-6 top node holding two leaves. */
	ASSERT_EQ(radix_tree_insert(&root, 64, item(64)), 0);
	struct xa_node *top = top_node(&root);
	ASSERT_NE(top, nullptr);
	EXPECT_EQ(top->shift, 6);
	EXPECT_EQ(top->count, 2);
	EXPECT_TRUE(radix_tree_is_internal_node(top->slots[0]));
	EXPECT_TRUE(radix_tree_is_internal_node(top->slots[1]));
	EXPECT_EQ(radix_tree_lookup(&root, 0), item(0));
	EXPECT_EQ(radix_tree_lookup(&root, 64), item(64));
	EXPECT_EQ(radix_tree_lookup(&root, 65), nullptr);
	EXPECT_EQ(radix_tree_lookup(&root, 1UL << 40), nullptr);

	/* Deleting 64 shrinks back to the item in the head. */
	EXPECT_EQ(radix_tree_delete(&root, 64), item(64));
	EXPECT_EQ(root.xa_head, item(0));
	EXPECT_EQ(radix_tree_delete_item(&root, 0, item(5)), nullptr);	/* not the expected */
	EXPECT_EQ(radix_tree_delete(&root, 0), item(0));
	EXPECT_TRUE(radix_tree_empty(&root));
	rcu_barrier();
}

TEST(RadixTree, TagsFollowSetsClearsAndDeletes)
{
	RADIX_TREE(root, GFP_KERNEL);
	void *results[8];

	for (unsigned long i : { 3UL, 100UL, 5000UL })
		ASSERT_EQ(radix_tree_insert(&root, i, item(i)), 0);
	EXPECT_EQ(radix_tree_tag_set(&root, 3, 1), item(3));
	EXPECT_EQ(radix_tree_tag_set(&root, 100, 1), item(100));
	EXPECT_EQ(radix_tree_tag_set(&root, 5000, 1), item(5000));
	EXPECT_TRUE(radix_tree_tagged(&root, 1));
	EXPECT_FALSE(radix_tree_tagged(&root, 0));
	EXPECT_EQ(radix_tree_tag_get(&root, 100, 1), 1);
	EXPECT_EQ(radix_tree_tag_get(&root, 100, 0), 0);
	EXPECT_EQ(radix_tree_tag_get(&root, 101, 1), 0);

	/* Tagged gang lookup with max 2 over three tagged items: the first two. */
	EXPECT_EQ(radix_tree_gang_lookup_tag(&root, results, 0, 2, 1), 2u);
	EXPECT_EQ(results[0], item(3));
	EXPECT_EQ(results[1], item(100));
	EXPECT_EQ(radix_tree_gang_lookup_tag(&root, results, 4, 8, 1), 2u);
	EXPECT_EQ(results[0], item(100));
	EXPECT_EQ(results[1], item(5000));
	EXPECT_EQ(radix_tree_gang_lookup_tag(&root, results, 0, 0, 1), 0u);
	void __rcu **slots[4];
	EXPECT_EQ(radix_tree_gang_lookup_tag_slot(&root, slots, 0, 4, 1), 3u);
	EXPECT_EQ(*slots[2], item(5000));

	EXPECT_EQ(radix_tree_tag_clear(&root, 100, 1), item(100));
	EXPECT_EQ(radix_tree_tag_get(&root, 100, 1), 0);
	EXPECT_TRUE(radix_tree_tagged(&root, 1));
	EXPECT_EQ(radix_tree_tag_clear(&root, 3, 1), item(3));
	EXPECT_EQ(radix_tree_tag_clear(&root, 5000, 1), item(5000));
	EXPECT_FALSE(radix_tree_tagged(&root, 1));
	EXPECT_EQ(radix_tree_tag_clear(&root, 1UL << 50, 1), nullptr);

	/* A deleted item takes its tags along; the last delete clears the root tags. */
	radix_tree_tag_set(&root, 5000, 2);
	EXPECT_EQ(radix_tree_gang_lookup(&root, results, 0, 8), 3u);
	radix_tree_delete(&root, 3);
	radix_tree_delete(&root, 100);
	EXPECT_TRUE(radix_tree_tagged(&root, 2));
	radix_tree_delete(&root, 5000);
	EXPECT_TRUE(radix_tree_empty(&root));
	EXPECT_EQ(root.xa_flags & XA_ROOT_MARK_MASK, 0u);
	rcu_barrier();
}

TEST(RadixTree, ContiguousAndResumedIteration)
{
	RADIX_TREE(root, GFP_KERNEL);
	struct radix_tree_iter iter;
	void __rcu **slot;
	std::vector<unsigned long> seen;

	for (unsigned long i = 10; i < 20; i++)
		ASSERT_EQ(radix_tree_insert(&root, i, item(i)), 0);
	ASSERT_EQ(radix_tree_insert(&root, 30, item(30)), 0);

	/* Contiguous from 10: stops at the hole at 20. */
	for (slot = radix_tree_iter_init(&iter, 10);
	     slot || (slot = radix_tree_next_chunk(&root, &iter, RADIX_TREE_ITER_CONTIG));
	     slot = radix_tree_next_slot(slot, &iter, RADIX_TREE_ITER_CONTIG))
		seen.push_back(iter.index);
	EXPECT_EQ(seen.size(), 10u);
	EXPECT_EQ(seen.back(), 19u);

	/* Resuming after each slot visits everything once. */
	seen.clear();
	radix_tree_for_each_slot(slot, &root, &iter, 0) {
		seen.push_back(iter.index);
		slot = radix_tree_iter_resume(slot, &iter);
	}
	EXPECT_EQ(seen.size(), 11u);
	EXPECT_EQ(seen.back(), 30u);
	destroy_tree(&root);
	rcu_barrier();
}

TEST(RadixTree, PreloadFillsTheReserveOnce)
{
	int cpu;

	ASSERT_EQ(radix_tree_preload(GFP_KERNEL), 0);
	cpu = smp_processor_id();
	EXPECT_EQ(per_cpu(radix_tree_preloads, cpu).nr, (unsigned int)RADIX_TREE_PRELOAD_SIZE);
	struct xa_node *first = per_cpu(radix_tree_preloads, cpu).nodes;
	radix_tree_preload_end();
	ASSERT_EQ(radix_tree_preload(GFP_KERNEL), 0);
	EXPECT_EQ(per_cpu(radix_tree_preloads, cpu).nr, (unsigned int)RADIX_TREE_PRELOAD_SIZE);
	EXPECT_EQ(per_cpu(radix_tree_preloads, cpu).nodes, first);	/* nothing allocated */

	/* A non-blocking insert whose cache allocation fails would draw from the reserve;
	 * here the cache succeeds, so the reserve stays full. */
	RADIX_TREE(root, GFP_NOWAIT);
	ASSERT_EQ(radix_tree_insert(&root, 1000, item(1000)), 0);
	radix_tree_preload_end();
	EXPECT_EQ(radix_tree_maybe_preload(GFP_NOWAIT), 0);	/* nothing reserved */
	radix_tree_preload_end();
	EXPECT_EQ(preempt_count(), 0);

	EXPECT_EQ(radix_tree_cpu_dead((unsigned int)cpu), 0);
	EXPECT_EQ(per_cpu(radix_tree_preloads, cpu).nr, 0u);
	EXPECT_EQ(radix_tree_cpu_dead((unsigned int)cpu), 0);	/* empty: nothing to do */
	destroy_tree(&root);
	rcu_barrier();
}

TEST(RadixTree, RandomOperationsMatchAMapModel)
{
	std::mt19937_64 rng(host::test_seed());
	RADIX_TREE(root, GFP_KERNEL);
	std::map<unsigned long, std::array<bool, 3>> model;

	auto pick_index = [&]() -> unsigned long {
		switch (rng() % 4) {
		case 0:
			return rng() % 64;
		case 1:
			return rng() % 5000;
		case 2:
			return rng() % (1UL << 20);
		default:
			return rng();
		}
	};

	for (int step = 0; step < 20000; step++) {
		unsigned long index = pick_index();
		if (!model.empty() && rng() % 2) {
			auto it = model.lower_bound(index);
			if (it == model.end())
				it = model.begin();
			index = it->first;
		}
		bool present = model.count(index);
		switch (rng() % 6) {
		case 0:
		case 1:
			ASSERT_EQ(radix_tree_insert(&root, index, item(index)), present ? -EEXIST : 0);
			if (!present)
				model[index] = { false, false, false };
			break;
		case 2:
			ASSERT_EQ(radix_tree_delete(&root, index), present ? item(index) : nullptr);
			model.erase(index);
			break;
		case 3:
			if (present) {
				unsigned int tag = (unsigned int)(rng() % 3);
				radix_tree_tag_set(&root, index, tag);
				model[index][tag] = true;
			}
			break;
		case 4: {
			unsigned int tag = (unsigned int)(rng() % 3);
			ASSERT_EQ(radix_tree_tag_clear(&root, index, tag),
				  present ? item(index) : nullptr);
			if (present)
				model[index][tag] = false;
			break;
		}
		default:
			ASSERT_EQ(radix_tree_lookup(&root, index), present ? item(index) : nullptr);
			for (unsigned int tag = 0; tag < 3; tag++)
				ASSERT_EQ(radix_tree_tag_get(&root, index, tag),
					  present && model[index][tag]) << index << " " << tag;
		}

		if (step % 500 == 0) {
			/* Full walks: plain and per tag. */
			struct radix_tree_iter iter;
			void __rcu **slot;
			auto it = model.begin();
			radix_tree_for_each_slot(slot, &root, &iter, 0) {
				ASSERT_NE(it, model.end());
				ASSERT_EQ(iter.index, it->first);
				ASSERT_EQ(*slot, item(it->first));
				++it;
			}
			ASSERT_EQ(it, model.end());
			for (unsigned int tag = 0; tag < 3; tag++) {
				std::vector<unsigned long> expect, got;
				for (auto &[k, tags] : model)
					if (tags[tag])
						expect.push_back(k);
				radix_tree_for_each_tagged(slot, &root, &iter, 0, tag)
					got.push_back(iter.index);
				ASSERT_EQ(got, expect) << "tag " << tag;
				ASSERT_EQ(!!radix_tree_tagged(&root, tag), !expect.empty());
			}
		}
	}
	destroy_tree(&root);
	EXPECT_EQ(root.xa_flags & XA_ROOT_MARK_MASK, 0u);
	rcu_barrier();
}

/* ---------------------------------------------------------------------------------------- */
/* IDR */

TEST(Idr, AllocFindRemoveEdgeCases)
{
	DEFINE_IDR(idr);

	EXPECT_TRUE(idr_is_empty(&idr));
	EXPECT_EQ(idr_alloc(&idr, item(0), 0, 0, GFP_KERNEL), 0);
	EXPECT_EQ(idr_alloc(&idr, item(5), 5, 0, GFP_KERNEL), 5);
	EXPECT_EQ(idr_alloc(&idr, item(6), 5, 0, GFP_KERNEL), 6);
	EXPECT_EQ(idr_alloc(&idr, item(7), 5, 0, GFP_KERNEL), 7);
	EXPECT_EQ(idr_find(&idr, 6), item(6));
	EXPECT_EQ(idr_find(&idr, 8), nullptr);
	EXPECT_FALSE(idr_is_empty(&idr));

	/* A NULL pointer allocates its ID. */
	EXPECT_EQ(idr_alloc(&idr, nullptr, 1, 0, GFP_KERNEL), 1);
	EXPECT_EQ(idr_alloc(&idr, item(2), 1, 0, GFP_KERNEL), 2);
	EXPECT_EQ(idr_find(&idr, 1), nullptr);
	EXPECT_EQ(idr_replace(&idr, item(1), 1), nullptr);
	EXPECT_EQ(idr_find(&idr, 1), item(1));
	EXPECT_EQ(idr_replace(&idr, item(1), 3), (void *)ERR_PTR(-ENOENT));
	EXPECT_EQ(idr_replace(&idr, item(1), 1000), (void *)ERR_PTR(-ENOENT));
	EXPECT_EQ(idr_replace(&idr, nullptr, 1), item(1));
	EXPECT_EQ(idr_remove(&idr, 1), nullptr);
	EXPECT_EQ(idr_alloc(&idr, item(1), 1, 2, GFP_KERNEL), 1);	/* freed again */
	EXPECT_EQ(idr_alloc(&idr, item(1), 1, 2, GFP_KERNEL), -ENOSPC);

	/* Errors. */
	host::clear_log();
	EXPECT_EQ(idr_alloc(&idr, item(1), -1, 0, GFP_KERNEL), -EINVAL);
	EXPECT_NE(host::log().find("WARNING"), std::string::npos);
	EXPECT_EQ(idr_alloc(&idr, item(1), 100, 100, GFP_KERNEL), -ENOSPC);
	EXPECT_EQ(idr_remove(&idr, 12345), nullptr);

	/* idr_for_each and the get-next walk. */
	std::vector<int> ids;
	idr_for_each(&idr, [](int id, void *p, void *data) {
		EXPECT_EQ(p, item((unsigned long)id));
		((std::vector<int> *)data)->push_back(id);
		return 0;
	}, &ids);
	EXPECT_EQ(ids, (std::vector<int>{ 0, 1, 2, 5, 6, 7 }));
	EXPECT_EQ(idr_for_each(&idr, [](int id, void *p, void *data) { return id == 5 ? 42 : 0; },
			       nullptr), 42);
	int id = 3;
	EXPECT_EQ(idr_get_next(&idr, &id), item(5));
	EXPECT_EQ(id, 5);
	id = 8;
	EXPECT_EQ(idr_get_next(&idr, &id), nullptr);
	void *entry;
	ids.clear();
	idr_for_each_entry(&idr, entry, id)
		ids.push_back(id);
	EXPECT_EQ(ids.size(), 6u);

	idr_destroy(&idr);
	EXPECT_TRUE(idr_is_empty(&idr));
	rcu_barrier();
}

TEST(Idr, BaseOneAndAllocU32WithMax)
{
	struct idr idr;
	u32 id;

	idr_init_base(&idr, 1);
	EXPECT_EQ(idr_alloc(&idr, item(1), 0, 0, GFP_KERNEL), 1);
	EXPECT_NE(top_node(&idr.idr_rt), nullptr);	/* index 0 sits in a leaf */
	EXPECT_EQ(idr_find(&idr, 0), nullptr);
	EXPECT_EQ(idr_find(&idr, 1), item(1));

	/* max below base: nothing can be allocated. */
	id = 0;
	EXPECT_EQ(idr_alloc_u32(&idr, item(0), &id, 0, GFP_KERNEL), -ENOSPC);
	EXPECT_EQ(id, 0u);

	id = 10;
	EXPECT_EQ(idr_alloc_u32(&idr, item(10), &id, 10, GFP_KERNEL), 0);
	EXPECT_EQ(id, 10u);
	id = 10;
	EXPECT_EQ(idr_alloc_u32(&idr, item(11), &id, 10, GFP_KERNEL), -ENOSPC);
	EXPECT_EQ(id, 10u);
	id = 10;
	EXPECT_EQ(idr_alloc_u32(&idr, item(11), &id, 11, GFP_KERNEL), 0);
	EXPECT_EQ(id, 11u);

	/* The top of the ID space. */
	id = 0x7ffffffe;
	EXPECT_EQ(idr_alloc_u32(&idr, item(1), &id, 0x7fffffff, GFP_KERNEL), 0);
	EXPECT_EQ(id, 0x7ffffffeu);
	EXPECT_EQ(idr_alloc(&idr, item(2), 0x7ffffffe, 0, GFP_KERNEL), 0x7fffffff);
	EXPECT_EQ(idr_alloc(&idr, item(2), 0x7ffffffe, 0, GFP_KERNEL), -ENOSPC);
	EXPECT_EQ(idr_remove(&idr, 0x7ffffffe), item(1));
	EXPECT_EQ(idr_alloc(&idr, item(2), 0x7ffffff0, 0, GFP_KERNEL), 0x7ffffff0);
	idr_destroy(&idr);
	rcu_barrier();
}

TEST(Idr, CyclicAllocationWraps)
{
	DEFINE_IDR(idr);

	EXPECT_EQ(idr_alloc_cyclic(&idr, item(1), 1, 4, GFP_KERNEL), 1);
	EXPECT_EQ(idr_alloc_cyclic(&idr, item(2), 1, 4, GFP_KERNEL), 2);
	EXPECT_EQ(idr_alloc_cyclic(&idr, item(3), 1, 4, GFP_KERNEL), 3);
	EXPECT_EQ(idr_alloc_cyclic(&idr, item(4), 1, 4, GFP_KERNEL), -ENOSPC);
	EXPECT_EQ(idr_remove(&idr, 2), item(2));
	EXPECT_EQ(idr_alloc_cyclic(&idr, item(2), 1, 4, GFP_KERNEL), 2);
	EXPECT_EQ(idr_get_cursor(&idr), 3u);
	idr_destroy(&idr);
	rcu_barrier();
}

TEST(Idr, RemovingShrinksButIndexZeroStaysInALeaf)
{
	DEFINE_IDR(idr);

	EXPECT_EQ(idr_alloc(&idr, item(0), 0, 0, GFP_KERNEL), 0);
	EXPECT_EQ(idr_alloc(&idr, item(64), 64, 0, GFP_KERNEL), 64);
	EXPECT_EQ(top_node(&idr.idr_rt)->shift, 6);
	EXPECT_EQ(idr_remove(&idr, 64), item(64));
	struct xa_node *top = top_node(&idr.idr_rt);
	ASSERT_NE(top, nullptr);
	EXPECT_EQ(top->shift, 0);		/* the leaf holding ID 0 */
	EXPECT_EQ(idr_find(&idr, 0), item(0));
	EXPECT_EQ(idr_remove(&idr, 0), item(0));
	EXPECT_EQ(idr.idr_rt.xa_head, nullptr);
	EXPECT_TRUE(radix_tree_tagged(&idr.idr_rt, IDR_FREE));
	EXPECT_TRUE(idr_is_empty(&idr));
	rcu_barrier();
}

TEST(Idr, NotMarkedAsIdrWarnsAndProceeds)
{
	struct idr idr = {};
	u32 id = 0;

	host::clear_log();
	EXPECT_EQ(idr_alloc_u32(&idr, item(0), &id, 100, GFP_KERNEL), 0);
	EXPECT_NE(host::log().find("WARNING"), std::string::npos);
	EXPECT_EQ(idr.idr_rt.xa_flags & IDR_RT_MARKER, IDR_RT_MARKER);
	EXPECT_EQ(idr_find(&idr, 0), item(0));
	idr_destroy(&idr);
	rcu_barrier();
}

TEST(Idr, RandomOperationsMatchAModel)
{
	std::mt19937_64 rng(host::test_seed());
	DEFINE_IDR(idr);
	std::map<unsigned long, void *> model;

	for (int step = 0; step < 20000; step++) {
		unsigned int r = (unsigned int)(rng() % 10);
		int start = (int)(rng() % 3 == 0 ? rng() % 300000 : rng() % 3000);
		int end = rng() % 3 ? 0 : start + (int)(rng() % 200);

		if (r < 5) {
			void *p = rng() % 8 ? item(rng() % 1000) : nullptr;
			int expect = -ENOSPC;
			for (long i = start; end <= 0 || i < end; i++) {
				if (!model.count((unsigned long)i)) {
					expect = (int)i;
					break;
				}
			}
			idr_preload(GFP_KERNEL);
			int got = idr_alloc(&idr, p, start, end, GFP_NOWAIT);
			idr_preload_end();
			ASSERT_EQ(got, expect);
			if (got >= 0)
				model[(unsigned long)got] = p;
		} else if (r < 8 && !model.empty()) {
			auto it = model.lower_bound((unsigned long)start);
			if (it == model.end())
				it = model.begin();
			ASSERT_EQ(idr_remove(&idr, it->first), it->second);
			model.erase(it);
		} else {
			unsigned long id = (unsigned long)start;
			auto it = model.find(id);
			ASSERT_EQ(idr_find(&idr, id), it == model.end() ? nullptr : it->second);
			unsigned long next = id;
			void *p = idr_get_next_ul(&idr, &next);
			auto nit = model.lower_bound(id);
			while (nit != model.end() && !nit->second)
				++nit;
			if (nit == model.end()) {
				ASSERT_EQ(p, nullptr);
			} else {
				ASSERT_EQ(p, nit->second);
				ASSERT_EQ(next, nit->first);
			}
		}
		if (step % 1000 == 0) {
			for (auto &[k, v] : model)
				ASSERT_EQ(idr_find(&idr, k), v) << k;
		}
	}
	idr_destroy(&idr);
	rcu_barrier();
}

/* ---------------------------------------------------------------------------------------- */
/* IDA */

TEST(Ida, ValueEntryConvertsToABitmapAt63)
{
	DEFINE_IDA(ida);

	for (int i = 0; i < 63; i++)
		ASSERT_EQ(ida_alloc_range(&ida, 0, ~0U, GFP_KERNEL), i);
	EXPECT_TRUE(xa_is_value(xa_load(&ida.xa, 0)));
	ASSERT_EQ(ida_alloc(&ida, GFP_KERNEL), 63);
	EXPECT_FALSE(xa_is_value(xa_load(&ida.xa, 0)));
	for (int i = 64; i < 1030; i++)
		ASSERT_EQ(ida_alloc(&ida, GFP_KERNEL), i);
	EXPECT_EQ(ida_find_first(&ida), 0);
	for (int i = 0; i < 1030; i++)
		ida_free(&ida, (unsigned int)i);
	EXPECT_TRUE(ida_is_empty(&ida));
}

TEST(Ida, RangesAndTheTopOfTheIdSpace)
{
	DEFINE_IDA(ida);

	EXPECT_EQ(ida_alloc_range(&ida, 1024, 1024, GFP_KERNEL), 1024);
	EXPECT_EQ(ida_alloc_range(&ida, 1024, 1024, GFP_KERNEL), -ENOSPC);
	EXPECT_EQ(ida_alloc_range(&ida, 0x7fffffff, ~0U, GFP_KERNEL), 0x7fffffff);
	EXPECT_EQ(ida_alloc_range(&ida, 0x7fffffff, ~0U, GFP_KERNEL), -ENOSPC);
	EXPECT_EQ(ida_alloc_range(&ida, 0x80000000U, ~0U, GFP_KERNEL), -ENOSPC);
	EXPECT_EQ(ida_alloc_range(&ida, 0x7ffffffe, 0x7ffffffe, GFP_KERNEL), 0x7ffffffe);
	EXPECT_EQ(ida_alloc_range(&ida, 0x7ffffffe, ~0U, GFP_KERNEL), -ENOSPC);
	EXPECT_EQ(ida_alloc_range(&ida, 60, 62, GFP_KERNEL), 60);
	EXPECT_EQ(ida_alloc_range(&ida, 60, 62, GFP_KERNEL), 61);
	EXPECT_EQ(ida_alloc_range(&ida, 60, 62, GFP_KERNEL), 62);
	EXPECT_EQ(ida_alloc_range(&ida, 60, 62, GFP_KERNEL), -ENOSPC);
	EXPECT_EQ(ida_alloc_range(&ida, 60, 63, GFP_KERNEL), 63);
	EXPECT_TRUE(ida_exists(&ida, 0x7fffffff));
	EXPECT_FALSE(ida_exists(&ida, 5));
	ida_destroy(&ida);
	EXPECT_TRUE(ida_is_empty(&ida));
}

TEST(Ida, FreeingUnallocatedIdsWarnsAndChangesNothing)
{
	DEFINE_IDA(ida);

	EXPECT_EQ(ida_alloc(&ida, GFP_KERNEL), 0);
	for (unsigned int bad : { 1U, 70U, 5000U, 0U + 1024U }) {
		host::clear_log();
		ida_free(&ida, bad);
		std::string want = "ida_free called for id=" + std::to_string(bad) +
				   " which is not allocated.\n";
		EXPECT_NE(host::log().find(want), std::string::npos) << host::log();
	}
	host::clear_log();
	ida_free(&ida, 0x80000000U);		/* beyond the ID space: silent */
	EXPECT_EQ(host::log(), "");
	EXPECT_EQ(ida_find_first(&ida), 0);
	ida_free(&ida, 0);
	EXPECT_TRUE(ida_is_empty(&ida));	/* the last ID of a chunk empties its slot */
}

TEST(Ida, FindFirstRangeLooksBeyondTheFirstPresentChunk)
{
	DEFINE_IDA(ida);

	for (unsigned int id : { 1U, 2U, 1030U })
		ASSERT_EQ(ida_alloc_range(&ida, id, id, GFP_KERNEL), (int)id);
	EXPECT_EQ(ida_find_first_range(&ida, 0, ~0U), 1);
	EXPECT_EQ(ida_find_first_range(&ida, 5, ~0U), 1030);
	EXPECT_EQ(ida_find_first_range(&ida, 5, 1029), -ENOENT);
	EXPECT_EQ(ida_find_first_range(&ida, 1031, ~0U), -ENOENT);
	EXPECT_EQ(ida_find_first_range(&ida, 0x80000000U, ~0U), -EINVAL);
	ida_destroy(&ida);
	EXPECT_EQ(ida_find_first(&ida), -ENOENT);
}

TEST(Ida, RandomOperationsMatchASetModel)
{
	std::mt19937_64 rng(host::test_seed());
	DEFINE_IDA(ida);
	std::set<unsigned int> model;

	for (int step = 0; step < 30000; step++) {
		unsigned int min = (unsigned int)(rng() % 3 ? rng() % 4000 : rng() % 200000);
		unsigned int max = rng() % 4 ? ~0U : min + (unsigned int)(rng() % 100);

		if (rng() % 3) {
			int expect = -ENOSPC;
			for (unsigned long i = min; i <= std::min<unsigned long>(max, 0x7fffffff); i++) {
				if (!model.count((unsigned int)i)) {
					expect = (int)i;
					break;
				}
			}
			ASSERT_EQ(ida_alloc_range(&ida, min, max, GFP_KERNEL), expect);
			if (expect >= 0)
				model.insert((unsigned int)expect);
		} else if (!model.empty()) {
			auto it = model.lower_bound(min);
			if (it == model.end())
				it = model.begin();
			ida_free(&ida, *it);
			model.erase(it);
		}
		if (step % 100 == 0) {
			auto it = model.lower_bound(min);
			int expect = (it == model.end() || *it > max) ? -ENOENT : (int)*it;
			ASSERT_EQ(ida_find_first_range(&ida, min, max), expect);
		}
	}
	ida_destroy(&ida);
	EXPECT_TRUE(ida_is_empty(&ida));
}

} /* namespace */
