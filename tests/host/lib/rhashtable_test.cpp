/*
 * Resizable hash table: the hashes against known lookup3 values; set-up parameters; the
 * insertion, lookup and removal results; growth and shrinking by the worker; the forced
 * rehash of an overlong chain and -EBUSY while it is pending; the element limit; rhltable
 * lists; walkers across stops and resizes; destruction; a randomised model check against
 * std::unordered_multimap; and lookups and walks racing with resizes on several threads.
 */
#include <algorithm>
#include <atomic>
#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <thread>
#include <unordered_map>
#include <vector>

#include <gtest/gtest.h>

#include "host_support.h"

#include <norvu/cpumask.h>
#include <norvu/err.h>
#include <norvu/errno.h>
#include <norvu/jhash.h>
#include <norvu/mutex.h>
#include <norvu/rhashtable.h>
#include <norvu/slab.h>
#include <arch/page_types.h>

namespace {

struct obj {
	u32 key;
	u32 value;
	struct rhash_head node;
};

struct lobj {
	u64 key;
	u32 value;
	struct rhlist_head node;
};

const struct rhashtable_params obj_params = {
	.key_len = sizeof(u32),
	.key_offset = offsetof(struct obj, key),
	.head_offset = offsetof(struct obj, node),
};

const struct rhashtable_params shrink_params = {
	.key_len = sizeof(u32),
	.key_offset = offsetof(struct obj, key),
	.head_offset = offsetof(struct obj, node),
	.automatic_shrinking = true,
};

const struct rhashtable_params lobj_params = {
	.key_len = sizeof(u64),
	.key_offset = offsetof(struct lobj, key),
	.head_offset = offsetof(struct lobj, node),
};

/* Every key in one bucket, whatever the seed. */
u32 same_hash(const void *, u32, u32)
{
	return 0;
}

const struct rhashtable_params one_bucket_params = {
	.key_len = sizeof(u32),
	.key_offset = offsetof(struct obj, key),
	.head_offset = offsetof(struct obj, node),
	.hashfn = same_hash,
};

struct bucket_table *current_tbl(struct rhashtable *ht)
{
	return ht->tbl;
}

/* Objects owned by a test, freed at its end (after the table is gone). */
std::vector<std::unique_ptr<obj>> make_objs(u32 n, u32 first = 0)
{
	std::vector<std::unique_ptr<obj>> v;

	for (u32 i = 0; i < n; i++)
		v.push_back(std::unique_ptr<obj>(new obj{ first + i, first + i, {} }));
	return v;
}

/* ---------------------------------------------------------------------------------------- */

TEST(Jhash, KnownLookup3Values)
{
	const char *text = "Four score and seven years ago";

	EXPECT_EQ(jhash("", 0, 0), 0xdeadbeefu);
	EXPECT_EQ(jhash("", 0, 0xdeadbeef), 0xbd5b7ddeu);
	EXPECT_EQ(jhash(text, 30, 0), 0x17770551u);
	EXPECT_EQ(jhash(text, 30, 1), 0xcd628161u);
}

TEST(Jhash, WordHashEqualsByteHashOfTheSameBytes)
{
	std::mt19937 rng((unsigned)host::test_seed());

	for (u32 words = 0; words <= 13; words++) {
		std::vector<u32> k(words + 1);
		for (auto &w : k)
			w = rng();
		u32 seed = rng();
		EXPECT_EQ(jhash2(k.data(), words, seed), jhash(k.data(), words * 4, seed))
			<< words << " words";
		EXPECT_EQ(rhashtable_jhash2(k.data(), words, seed), jhash2(k.data(), words, seed));
	}
}

TEST(Jhash, EveryTailLengthChangesTheHash)
{
	unsigned char buf[40];

	for (unsigned i = 0; i < sizeof(buf); i++)
		buf[i] = (unsigned char)(i * 7 + 1);
	std::set<u32> hashes;
	for (u32 len = 0; len <= sizeof(buf); len++)
		hashes.insert(jhash(buf, len, 42));
	EXPECT_EQ(hashes.size(), sizeof(buf) + 1);
}

/* ---------------------------------------------------------------------------------------- */

struct init_case {
	u16 nelem_hint, key_len, min_size;
	unsigned int max_size;
	int result;
	unsigned int size, ht_key_len, min_size_after, max_size_after, max_elems;
	bool word_hash;
};

TEST(Rhashtable, InitParameters)
{
	const init_case cases[] = {
		{ 0, 6, 0, 0, 0, 64, 6, 4, 0, 1u << 31, false },
		{ 0, 8, 0, 0, 0, 64, 2, 4, 0, 1u << 31, true },
		{ 100, 4, 0, 0, 0, 256, 1, 4, 0, 1u << 31, true },
		{ 0, 4, 3, 0, 0, 64, 1, 4, 0, 1u << 31, true },
		{ 0, 4, 100, 0, 0, 128, 1, 128, 0, 1u << 31, true },
		{ 0, 4, 0, 1000, 0, 64, 1, 4, 512, 1024, true },
		{ 0, 4, 0, 1u << 30, 0, 64, 1, 4, 1u << 30, 1u << 31, true },
		{ 0, 4, 0, (1u << 30) - 1, 0, 64, 1, 4, 1u << 29, 1u << 30, true },
		{ 1, 3, 0, 0, 0, 4, 3, 4, 0, 1u << 31, false },
		{ 0, 0, 0, 0, -EINVAL, 0, 0, 0, 0, 0, false },
	};

	for (const auto &c : cases) {
		struct rhashtable ht;
		struct rhashtable_params p = {};

		p.nelem_hint = c.nelem_hint;
		p.key_len = c.key_len;
		p.min_size = c.min_size;
		p.max_size = c.max_size;
		SCOPED_TRACE(testing::Message() << "hint " << c.nelem_hint << " key_len " << c.key_len
						<< " min " << c.min_size << " max " << c.max_size);
		ASSERT_EQ(rhashtable_init(&ht, &p), c.result);
		if (c.result)
			continue;
		EXPECT_EQ(current_tbl(&ht)->size, c.size);
		EXPECT_EQ(current_tbl(&ht)->nest, 0u);
		EXPECT_EQ(ht.key_len, c.ht_key_len);
		EXPECT_EQ(ht.p.min_size, c.min_size_after);
		EXPECT_EQ(ht.p.max_size, c.max_size_after);
		EXPECT_EQ(ht.max_elems, c.max_elems);
		EXPECT_EQ(ht.p.hashfn == rhashtable_jhash2, c.word_hash);
		u32 k[2] = { 0x12345678, 0x9abcdef0 };
		EXPECT_EQ(ht.p.hashfn(k, ht.key_len, 7),
			  c.word_hash ? jhash2(k, ht.key_len, 7) : jhash(k, ht.key_len, 7));
		EXPECT_EQ(atomic_read(&ht.nelems), 0);
		rhashtable_destroy(&ht);
	}
}

int cmp_u32(struct rhashtable_compare_arg *arg, const void *o)
{
	return ((const struct obj *)o)->key != *(const u32 *)arg->key;
}

u32 hash_obj(const void *o, u32, u32 seed)
{
	return jhash_1word(((const struct obj *)o)->key, seed);
}

TEST(Rhashtable, InitRefusesObjectHashWithoutComparison)
{
	struct rhashtable ht;
	struct rhashtable_params p = {};

	p.head_offset = offsetof(struct obj, node);
	p.obj_hashfn = hash_obj;
	EXPECT_EQ(rhashtable_init(&ht, &p), -EINVAL);
	p.obj_cmpfn = cmp_u32;
	ASSERT_EQ(rhashtable_init(&ht, &p), 0);
	rhashtable_destroy(&ht);
}

u32 hash_u32_key(const void *key, u32, u32 seed)
{
	return jhash_1word(*(const u32 *)key, seed);
}

TEST(Rhashtable, ObjectHashWithKeyInsertion)
{
	const struct rhashtable_params p = {
		.head_offset = offsetof(struct obj, node),
		.hashfn = hash_u32_key,
		.obj_hashfn = hash_obj,
		.obj_cmpfn = cmp_u32,
	};
	struct rhashtable ht;
	auto objs = make_objs(50);

	ASSERT_EQ(rhashtable_init(&ht, &p), 0);
	for (auto &o : objs)
		ASSERT_EQ(rhashtable_lookup_insert_key(&ht, &o->key, &o->node, p), 0);
	obj dup = { 7, 0, {} };
	EXPECT_EQ(rhashtable_lookup_insert_key(&ht, &dup.key, &dup.node, p), -EEXIST);
	EXPECT_EQ(rhashtable_lookup_get_insert_key(&ht, &dup.key, &dup.node, p), objs[7].get());
	for (u32 k = 0; k < 50; k++)
		EXPECT_EQ(rhashtable_lookup_fast(&ht, &k, p), objs[k].get());
	u32 absent = 50;
	EXPECT_EQ(rhashtable_lookup_fast(&ht, &absent, p), nullptr);
	rhashtable_destroy(&ht);
}

TEST(Rhashtable, InsertLookupRemoveResults)
{
	struct rhashtable ht;
	auto objs = make_objs(10);

	ASSERT_EQ(rhashtable_init(&ht, &obj_params), 0);
	for (auto &o : objs)
		ASSERT_EQ(rhashtable_lookup_insert_fast(&ht, &o->node, obj_params), 0);
	EXPECT_EQ(atomic_read(&ht.nelems), 10);

	obj dup = { 3, 99, {} };
	EXPECT_EQ(rhashtable_lookup_insert_fast(&ht, &dup.node, obj_params), -EEXIST);
	EXPECT_EQ(rhashtable_lookup_get_insert_fast(&ht, &dup.node, obj_params), objs[3].get());
	EXPECT_EQ(atomic_read(&ht.nelems), 10);

	for (u32 k = 0; k < 10; k++) {
		obj *o = (obj *)rhashtable_lookup_fast(&ht, &k, obj_params);
		ASSERT_NE(o, nullptr);
		EXPECT_EQ(o->value, k);
	}
	u32 absent = 10;
	EXPECT_EQ(rhashtable_lookup_fast(&ht, &absent, obj_params), nullptr);

	EXPECT_EQ(rhashtable_remove_fast(&ht, &objs[4]->node, obj_params), 0);
	EXPECT_EQ(rhashtable_remove_fast(&ht, &objs[4]->node, obj_params), -ENOENT);
	EXPECT_EQ(rhashtable_remove_fast(&ht, &dup.node, obj_params), -ENOENT);
	u32 k4 = 4;
	EXPECT_EQ(rhashtable_lookup_fast(&ht, &k4, obj_params), nullptr);
	EXPECT_EQ(atomic_read(&ht.nelems), 9);

	/* Insertion without a key check lets the duplicate in. */
	EXPECT_EQ(rhashtable_insert_fast(&ht, &dup.node, obj_params), 0);
	EXPECT_EQ(atomic_read(&ht.nelems), 10);
	rhashtable_destroy(&ht);
}

TEST(Rhashtable, RemovalFromEveryPositionOfAChain)
{
	struct rhashtable ht;

	for (u32 victim = 0; victim < 5; victim++) {
		auto objs = make_objs(5);

		ASSERT_EQ(rhashtable_init(&ht, &one_bucket_params), 0);
		for (auto &o : objs)
			ASSERT_EQ(rhashtable_insert_fast(&ht, &o->node, one_bucket_params), 0);
		ASSERT_EQ(rhashtable_remove_fast(&ht, &objs[victim]->node, one_bucket_params), 0);
		for (u32 k = 0; k < 5; k++)
			EXPECT_EQ(rhashtable_lookup_fast(&ht, &k, one_bucket_params),
				  k == victim ? nullptr : objs[k].get());
		rhashtable_destroy(&ht);
	}
}

/* ---------------------------------------------------------------------------------------- */

TEST(Rhashtable, GrowsAbove75PercentOnly)
{
	for (u32 n : { 48u, 49u }) {
		struct rhashtable ht;
		auto objs = make_objs(n);

		ASSERT_EQ(rhashtable_init(&ht, &obj_params), 0);
		for (auto &o : objs)
			ASSERT_EQ(rhashtable_insert_fast(&ht, &o->node, obj_params), 0);
		host::flush_all_work();
		EXPECT_EQ(current_tbl(&ht)->size, n == 49 ? 128u : 64u) << n << " objects";
		EXPECT_EQ(current_tbl(&ht)->future_tbl, nullptr);
		for (u32 k = 0; k < n; k++)
			EXPECT_EQ(rhashtable_lookup_fast(&ht, &k, obj_params), objs[k].get());
		rhashtable_destroy(&ht);
	}
}

TEST(Rhashtable, ShrinksBelow30PercentToMinSize)
{
	for (u16 min_size : { (u16)0, (u16)32 }) {
		struct rhashtable ht;
		struct rhashtable_params p = shrink_params;
		auto objs = make_objs(40);

		p.min_size = min_size;
		ASSERT_EQ(rhashtable_init(&ht, &p), 0);
		for (auto &o : objs)
			ASSERT_EQ(rhashtable_insert_fast(&ht, &o->node, shrink_params), 0);
		host::flush_all_work();
		ASSERT_EQ(current_tbl(&ht)->size, 64u);
		/* The worker waits until all removals are done, so that it shrinks once. */
		mutex_lock(&ht.mutex);
		for (u32 k = 9; k < 40; k++)
			ASSERT_EQ(rhashtable_remove_fast(&ht, &objs[k]->node, shrink_params), 0);
		mutex_unlock(&ht.mutex);
		host::flush_all_work();
		EXPECT_EQ(current_tbl(&ht)->size, min_size ? 32u : 16u);
		for (u32 k = 0; k < 9; k++)
			EXPECT_EQ(rhashtable_lookup_fast(&ht, &k, shrink_params), objs[k].get());
		rhashtable_destroy(&ht);
	}
}

TEST(Rhashtable, NoShrinkWithoutAutomaticShrinking)
{
	struct rhashtable ht;
	auto objs = make_objs(49);

	ASSERT_EQ(rhashtable_init(&ht, &obj_params), 0);
	for (auto &o : objs)
		ASSERT_EQ(rhashtable_insert_fast(&ht, &o->node, obj_params), 0);
	host::flush_all_work();
	ASSERT_EQ(current_tbl(&ht)->size, 128u);
	for (u32 k = 1; k < 49; k++)
		ASSERT_EQ(rhashtable_remove_fast(&ht, &objs[k]->node, obj_params), 0);
	host::flush_all_work();
	EXPECT_EQ(current_tbl(&ht)->size, 128u);
	rhashtable_destroy(&ht);
}

TEST(Rhashtable, SeventeenthObjectInABucketForcesSameSizeRehash)
{
	struct rhashtable ht;
	auto objs = make_objs(17);

	ASSERT_EQ(rhashtable_init(&ht, &one_bucket_params), 0);
	struct bucket_table *first = current_tbl(&ht);
	u32 first_seed = first->hash_rnd;

	for (u32 i = 0; i < 16; i++)
		ASSERT_EQ(rhashtable_insert_fast(&ht, &objs[i]->node, one_bucket_params), 0);
	EXPECT_EQ(current_tbl(&ht), first);
	EXPECT_EQ(first->future_tbl, nullptr);

	mutex_lock(&ht.mutex);		/* keep the worker from finishing the rehash */
	ASSERT_EQ(rhashtable_insert_fast(&ht, &objs[16]->node, one_bucket_params), 0);
	struct bucket_table *next = first->future_tbl;
	ASSERT_NE(next, nullptr);
	EXPECT_EQ(next->size, 64u);
	mutex_unlock(&ht.mutex);

	host::flush_all_work();
	EXPECT_EQ(current_tbl(&ht)->size, 64u);
	EXPECT_NE(current_tbl(&ht), first);
	if (first_seed == current_tbl(&ht)->hash_rnd)
		ADD_FAILURE() << "the new array kept the seed (or drew the same one)";
	EXPECT_EQ(atomic_read(&ht.nelems), 17);
	for (u32 k = 0; k < 17; k++)
		EXPECT_EQ(rhashtable_lookup_fast(&ht, &k, one_bucket_params), objs[k].get());
	rhashtable_destroy(&ht);
}

TEST(Rhashtable, BusyWhileTheNewArrayChainIsFullAndItsResizePending)
{
	struct rhashtable ht;
	auto objs = make_objs(40);

	ASSERT_EQ(rhashtable_init(&ht, &one_bucket_params), 0);
	mutex_lock(&ht.mutex);
	/* 16 in the first array, 16 in the pending one; the next meets two full chains. */
	for (u32 i = 0; i < 32; i++)
		ASSERT_EQ(rhashtable_insert_fast(&ht, &objs[i]->node, one_bucket_params), 0) << i;
	EXPECT_EQ(rhashtable_insert_fast(&ht, &objs[32]->node, one_bucket_params), -EBUSY);
	EXPECT_EQ(rhashtable_lookup_insert_fast(&ht, &objs[33]->node, one_bucket_params), -EBUSY);
	EXPECT_EQ(atomic_read(&ht.nelems), 32);
	for (u32 k = 0; k < 34; k++)
		EXPECT_EQ(rhashtable_lookup_fast(&ht, &k, one_bucket_params),
			  k < 32 ? objs[k].get() : nullptr);
	mutex_unlock(&ht.mutex);
	host::flush_all_work();
	rhashtable_destroy(&ht);
}

TEST(Rhashtable, ElementLimitGivesE2BIG)
{
	struct rhashtable ht;
	struct rhashtable_params p = obj_params;
	auto objs = make_objs(1025);

	p.max_size = 1000;
	ASSERT_EQ(rhashtable_init(&ht, &p), 0);
	for (u32 i = 0; i < 1024; i++)
		ASSERT_EQ(rhashtable_insert_fast(&ht, &objs[i]->node, obj_params), 0) << i;
	EXPECT_EQ(rhashtable_insert_fast(&ht, &objs[1024]->node, obj_params), -E2BIG);
	EXPECT_EQ(rhashtable_lookup_insert_fast(&ht, &objs[1024]->node, obj_params), -E2BIG);
	host::flush_all_work();
	EXPECT_EQ(current_tbl(&ht)->size, 512u);
	EXPECT_EQ(atomic_read(&ht.nelems), 1024);
	for (u32 k = 0; k < 1024; k++)
		ASSERT_EQ(rhashtable_lookup_fast(&ht, &k, obj_params), objs[k].get());
	rhashtable_destroy(&ht);
}

/* ---------------------------------------------------------------------------------------- */

std::vector<u32> members(struct rhlist_head *list)
{
	std::vector<u32> v;
	struct rhlist_head *pos;

	rhl_for_each_rcu(pos, list)
		v.push_back(container_of(pos, struct lobj, node)->value);
	return v;
}

TEST(Rhltable, EqualKeysShareOneChainEntry)
{
	struct rhltable hlt;
	lobj a = { 5, 1, {} }, b = { 5, 2, {} }, c = { 5, 3, {} }, d = { 6, 4, {} };

	ASSERT_EQ(rhltable_init(&hlt, &lobj_params), 0);
	EXPECT_TRUE(hlt.ht.rhlist);
	ASSERT_EQ(rhltable_insert(&hlt, &a.node, lobj_params), 0);
	ASSERT_EQ(rhltable_insert(&hlt, &d.node, lobj_params), 0);
	EXPECT_EQ(atomic_read(&hlt.ht.nelems), 2);
	ASSERT_EQ(rhltable_insert(&hlt, &b.node, lobj_params), 0);
	ASSERT_EQ(rhltable_insert(&hlt, &c.node, lobj_params), 0);
	EXPECT_EQ(atomic_read(&hlt.ht.nelems), 2);

	u64 k5 = 5, k6 = 6, k7 = 7;
	rcu_read_lock();
	EXPECT_EQ(members(rhltable_lookup(&hlt, &k5, lobj_params)), (std::vector<u32>{ 3, 2, 1 }));
	EXPECT_EQ(members(rhltable_lookup(&hlt, &k6, lobj_params)), (std::vector<u32>{ 4 }));
	EXPECT_EQ(rhltable_lookup(&hlt, &k7, lobj_params), nullptr);
	rcu_read_unlock();

	/* A middle member, then the head, then the last. */
	EXPECT_EQ(rhltable_remove(&hlt, &b.node, lobj_params), 0);
	EXPECT_EQ(atomic_read(&hlt.ht.nelems), 2);
	rcu_read_lock();
	EXPECT_EQ(members(rhltable_lookup(&hlt, &k5, lobj_params)), (std::vector<u32>{ 3, 1 }));
	rcu_read_unlock();
	EXPECT_EQ(rhltable_remove(&hlt, &c.node, lobj_params), 0);
	rcu_read_lock();
	EXPECT_EQ(members(rhltable_lookup(&hlt, &k5, lobj_params)), (std::vector<u32>{ 1 }));
	rcu_read_unlock();
	EXPECT_EQ(rhltable_remove(&hlt, &c.node, lobj_params), -ENOENT);
	EXPECT_EQ(rhltable_remove(&hlt, &a.node, lobj_params), 0);
	EXPECT_EQ(atomic_read(&hlt.ht.nelems), 1);
	EXPECT_EQ(rhltable_lookup(&hlt, &k5, lobj_params), nullptr);
	rhltable_destroy(&hlt);
}

TEST(Rhltable, FreeAndDestroyVisitsEveryMember)
{
	struct rhltable hlt;
	std::vector<lobj *> all;
	std::mt19937 rng((unsigned)host::test_seed());

	ASSERT_EQ(rhltable_init(&hlt, &lobj_params), 0);
	for (u32 i = 0; i < 300; i++) {
		lobj *o = new lobj{ rng() % 40, i, {} };
		all.push_back(o);
		ASSERT_EQ(rhltable_insert(&hlt, &o->node, lobj_params), 0);
	}
	std::set<u64> keys;
	for (auto *o : all)
		keys.insert(o->key);
	EXPECT_EQ(atomic_read(&hlt.ht.nelems), (int)keys.size());

	std::multiset<u32> freed;
	rhltable_free_and_destroy(
		&hlt,
		[](void *ptr, void *arg) {
			auto *o = (lobj *)ptr;
			((std::multiset<u32> *)arg)->insert(o->value);
			delete o;
		},
		&freed);
	EXPECT_EQ(freed.size(), 300u);
	EXPECT_EQ(std::set<u32>(freed.begin(), freed.end()).size(), 300u);
}

TEST(Rhltable, ModelCheckAgainstUnorderedMultimap)
{
	unsigned long seed = host::test_seed();
	std::mt19937_64 rng(seed);
	struct rhltable hlt;
	std::unordered_multimap<u64, lobj *> model;
	std::vector<std::unique_ptr<lobj>> pool;

	ASSERT_EQ(rhltable_init(&hlt, &lobj_params), 0);
	for (int step = 0; step < 20000; step++) {
		unsigned op = rng() % 10;
		u64 key = rng() % 300;

		if (op < 5) {
			pool.push_back(std::unique_ptr<lobj>(new lobj{ key, (u32)pool.size(), {} }));
			ASSERT_EQ(rhltable_insert(&hlt, &pool.back()->node, lobj_params), 0);
			model.emplace(key, pool.back().get());
		} else if (op < 8) {
			auto range = model.equal_range(key);
			if (range.first == range.second)
				continue;
			size_t n = std::distance(range.first, range.second);
			auto it = std::next(range.first, (long)(rng() % n));
			ASSERT_EQ(rhltable_remove(&hlt, &it->second->node, lobj_params), 0);
			ASSERT_EQ(rhltable_remove(&hlt, &it->second->node, lobj_params), -ENOENT);
			model.erase(it);
		} else {
			std::multiset<u32> want, got;
			auto range = model.equal_range(key);
			for (auto it = range.first; it != range.second; ++it)
				want.insert(it->second->value);
			rcu_read_lock();
			for (u32 v : members(rhltable_lookup(&hlt, &key, lobj_params)))
				got.insert(v);
			rcu_read_unlock();
			ASSERT_EQ(got, want) << "step " << step << " key " << key;
		}
		if (step % 2000 == 0)
			host::flush_all_work();
	}
	std::set<u64> keys;
	for (auto &kv : model)
		keys.insert(kv.first);
	EXPECT_EQ(atomic_read(&hlt.ht.nelems), (int)keys.size());
	rhltable_destroy(&hlt);
}

TEST(Rhashtable, ModelCheckAgainstUnorderedMap)
{
	unsigned long seed = host::test_seed();
	std::mt19937_64 rng(seed);
	struct rhashtable ht;
	std::unordered_map<u32, obj *> model;
	std::vector<std::unique_ptr<obj>> pool;

	ASSERT_EQ(rhashtable_init(&ht, &shrink_params), 0);
	for (int phase = 0; phase < 4; phase++) {
		/* Alternate growing and shrinking phases, so that both resizes happen. */
		unsigned insert_percent = phase % 2 ? 25 : 75;
		u32 range = 4000;

		for (int step = 0; step < 15000; step++) {
			u32 key = (u32)(rng() % range);
			unsigned op = (unsigned)(rng() % 100);

			if (op < insert_percent) {
				pool.push_back(std::unique_ptr<obj>(new obj{ key, (u32)step, {} }));
				int err = rhashtable_lookup_insert_fast(&ht, &pool.back()->node,
									shrink_params);
				ASSERT_EQ(err, model.count(key) ? -EEXIST : 0) << "key " << key;
				if (!err)
					model[key] = pool.back().get();
			} else if (op < 95) {
				auto it = model.find(key);
				obj *o = it == model.end() ? nullptr : it->second;
				if (o) {
					ASSERT_EQ(rhashtable_remove_fast(&ht, &o->node, shrink_params), 0);
					model.erase(it);
				}
			} else {
				auto it = model.find(key);
				ASSERT_EQ(rhashtable_lookup_fast(&ht, &key, shrink_params),
					  it == model.end() ? nullptr : it->second);
			}
			if (step % 1000 == 0)
				host::flush_all_work();
		}
		host::flush_all_work();
		ASSERT_EQ(atomic_read(&ht.nelems), (int)model.size());
		for (auto &kv : model)
			ASSERT_EQ(rhashtable_lookup_fast(&ht, &kv.first, shrink_params), kv.second);

		/* A walk sees every object exactly once when nothing changes meanwhile. */
		struct rhashtable_iter iter;
		std::multiset<u32> seen;
		rhashtable_walk_enter(&ht, &iter);
		rhashtable_walk_start(&iter);
		for (obj *o; (o = (obj *)rhashtable_walk_next(&iter));) {
			ASSERT_FALSE(IS_ERR(o));
			seen.insert(o->key);
		}
		rhashtable_walk_stop(&iter);
		rhashtable_walk_exit(&iter);
		ASSERT_EQ(seen.size(), model.size());
		for (auto &kv : model)
			ASSERT_EQ(seen.count(kv.first), 1u);

		unsigned size = current_tbl(&ht)->size;
		EXPECT_LE(atomic_read(&ht.nelems), (int)(size / 4 * 3)) << "phase " << phase;
		EXPECT_TRUE(size <= 4 || atomic_read(&ht.nelems) >= (int)(size * 3 / 10))
			<< "phase " << phase << " size " << size;
	}
	rhashtable_destroy(&ht);
}

/* ---------------------------------------------------------------------------------------- */

TEST(RhashtableWalk, StopAndStartContinueAfterTheLastObject)
{
	struct rhashtable ht;
	auto objs = make_objs(6);
	struct rhashtable_iter iter;

	ASSERT_EQ(rhashtable_init(&ht, &one_bucket_params), 0);
	for (auto &o : objs)
		ASSERT_EQ(rhashtable_insert_fast(&ht, &o->node, one_bucket_params), 0);

	/* The chain order is newest first: 5 4 3 2 1 0. */
	rhashtable_walk_enter(&ht, &iter);
	ASSERT_EQ(rhashtable_walk_start_check(&iter), 0);
	EXPECT_EQ(((obj *)rhashtable_walk_next(&iter))->key, 5u);
	EXPECT_EQ(((obj *)rhashtable_walk_next(&iter))->key, 4u);
	rhashtable_walk_stop(&iter);

	ASSERT_EQ(rhashtable_walk_start_check(&iter), 0);
	EXPECT_EQ(((obj *)rhashtable_walk_peek(&iter))->key, 4u);
	EXPECT_EQ(((obj *)rhashtable_walk_next(&iter))->key, 3u);
	rhashtable_walk_stop(&iter);

	/* The last returned object goes away while stopped: continue at the same count. */
	ASSERT_EQ(rhashtable_remove_fast(&ht, &objs[3]->node, one_bucket_params), 0);
	ASSERT_EQ(rhashtable_walk_start_check(&iter), 0);
	EXPECT_EQ(((obj *)rhashtable_walk_next(&iter))->key, 1u);
	EXPECT_EQ(((obj *)rhashtable_walk_next(&iter))->key, 0u);
	EXPECT_EQ(rhashtable_walk_next(&iter), nullptr);
	EXPECT_TRUE(iter.end_of_table);
	EXPECT_EQ(rhashtable_walk_next(&iter), nullptr);
	rhashtable_walk_stop(&iter);
	rhashtable_walk_exit(&iter);
	rhashtable_destroy(&ht);
}

TEST(RhashtableWalk, PeekWithoutNextFindsTheFirstObject)
{
	struct rhashtable ht;
	auto objs = make_objs(3);
	struct rhashtable_iter iter;

	ASSERT_EQ(rhashtable_init(&ht, &one_bucket_params), 0);
	rhashtable_walk_enter(&ht, &iter);
	rhashtable_walk_start(&iter);
	EXPECT_EQ(rhashtable_walk_peek(&iter), nullptr);
	rhashtable_walk_stop(&iter);
	rhashtable_walk_exit(&iter);

	for (auto &o : objs)
		ASSERT_EQ(rhashtable_insert_fast(&ht, &o->node, one_bucket_params), 0);
	rhashtable_walk_enter(&ht, &iter);
	rhashtable_walk_start(&iter);
	EXPECT_EQ(((obj *)rhashtable_walk_peek(&iter))->key, 2u);
	EXPECT_EQ(((obj *)rhashtable_walk_peek(&iter))->key, 2u);
	EXPECT_EQ(((obj *)rhashtable_walk_next(&iter))->key, 1u);
	rhashtable_walk_stop(&iter);
	rhashtable_walk_exit(&iter);
	rhashtable_destroy(&ht);
}

TEST(RhashtableWalk, RhltableWalkCountsListMembers)
{
	struct rhltable hlt;
	lobj a = { 1, 10, {} }, b = { 1, 11, {} }, c = { 1, 12, {} }, d = { 2, 20, {} };
	struct rhashtable_iter iter;
	std::vector<u32> first, rest;

	ASSERT_EQ(rhltable_init(&hlt, &lobj_params), 0);
	for (lobj *o : { &a, &d, &b, &c })
		ASSERT_EQ(rhltable_insert(&hlt, &o->node, lobj_params), 0);

	rhltable_walk_enter(&hlt, &iter);
	ASSERT_EQ(rhashtable_walk_start_check(&iter), 0);
	lobj *o = (lobj *)rhashtable_walk_next(&iter);
	ASSERT_NE(o, nullptr);
	first.push_back(o->value);
	o = (lobj *)rhashtable_walk_next(&iter);
	ASSERT_NE(o, nullptr);
	first.push_back(o->value);
	rhashtable_walk_stop(&iter);
	ASSERT_EQ(rhashtable_walk_start_check(&iter), 0);
	while ((o = (lobj *)rhashtable_walk_next(&iter)))
		rest.push_back(o->value);
	rhashtable_walk_stop(&iter);
	rhashtable_walk_exit(&iter);

	std::multiset<u32> all(first.begin(), first.end());
	all.insert(rest.begin(), rest.end());
	EXPECT_EQ(all, (std::multiset<u32>{ 10, 11, 12, 20 }));
	rhltable_destroy(&hlt);
}

TEST(RhashtableWalk, RetiredArrayRestartsWithEAGAIN)
{
	struct rhashtable ht;
	auto objs = make_objs(100);
	struct rhashtable_iter iter;

	ASSERT_EQ(rhashtable_init(&ht, &obj_params), 0);
	for (u32 i = 0; i < 10; i++)
		ASSERT_EQ(rhashtable_insert_fast(&ht, &objs[i]->node, obj_params), 0);

	rhashtable_walk_enter(&ht, &iter);
	ASSERT_EQ(rhashtable_walk_start_check(&iter), 0);
	ASSERT_NE(rhashtable_walk_next(&iter), nullptr);
	rhashtable_walk_stop(&iter);

	for (u32 i = 10; i < 100; i++)
		ASSERT_EQ(rhashtable_insert_fast(&ht, &objs[i]->node, obj_params), 0);
	host::flush_all_work();
	ASSERT_EQ(current_tbl(&ht)->size, 256u);
	EXPECT_EQ(iter.walker.tbl, nullptr);

	EXPECT_EQ(rhashtable_walk_start_check(&iter), -EAGAIN);
	std::set<u32> seen;
	for (obj *o; (o = (obj *)rhashtable_walk_next(&iter));) {
		ASSERT_FALSE(IS_ERR(o));
		seen.insert(o->key);
	}
	EXPECT_EQ(seen.size(), 100u);
	rhashtable_walk_stop(&iter);
	rhashtable_walk_exit(&iter);
	rhashtable_destroy(&ht);
}

TEST(RhashtableWalk, CrossingIntoAPendingArrayGivesEAGAIN)
{
	struct rhashtable ht;
	auto objs = make_objs(17);
	struct rhashtable_iter iter;

	ASSERT_EQ(rhashtable_init(&ht, &one_bucket_params), 0);
	for (u32 i = 0; i < 16; i++)
		ASSERT_EQ(rhashtable_insert_fast(&ht, &objs[i]->node, one_bucket_params), 0);

	mutex_lock(&ht.mutex);
	ASSERT_EQ(rhashtable_insert_fast(&ht, &objs[16]->node, one_bucket_params), 0);
	ASSERT_NE(current_tbl(&ht)->future_tbl, nullptr);

	rhashtable_walk_enter(&ht, &iter);
	rhashtable_walk_start(&iter);
	std::set<u32> seen;
	void *p;
	while ((p = rhashtable_walk_next(&iter)) && !IS_ERR(p))
		seen.insert(((obj *)p)->key);
	EXPECT_EQ(PTR_ERR(p), -EAGAIN);
	EXPECT_EQ(seen.size(), 16u);
	while ((p = rhashtable_walk_next(&iter)) && !IS_ERR(p))
		seen.insert(((obj *)p)->key);
	EXPECT_EQ(p, nullptr);
	EXPECT_EQ(seen.size(), 17u);
	rhashtable_walk_stop(&iter);
	rhashtable_walk_exit(&iter);
	mutex_unlock(&ht.mutex);
	host::flush_all_work();
	rhashtable_destroy(&ht);
}

TEST(Rhashtable, FreeAndDestroyFreesEveryObjectOnce)
{
	struct rhashtable ht;
	std::set<u32> freed;

	ASSERT_EQ(rhashtable_init(&ht, &obj_params), 0);
	for (u32 i = 0; i < 500; i++)
		ASSERT_EQ(rhashtable_insert_fast(&ht, &(new obj{ i, i, {} })->node, obj_params), 0);
	rhashtable_free_and_destroy(
		&ht,
		[](void *ptr, void *arg) {
			auto *o = (obj *)ptr;
			EXPECT_TRUE(((std::set<u32> *)arg)->insert(o->key).second);
			delete o;
		},
		&freed);
	EXPECT_EQ(freed.size(), 500u);
}

TEST(BucketLocks, CountFollowsCpusAndMultiplier)
{
	spinlock_t *locks;
	unsigned int mask;

	ASSERT_EQ(__alloc_bucket_spinlocks(&locks, &mask, 1024, 0, GFP_KERNEL, "t", nullptr), 0);
	EXPECT_EQ(mask, 1023u);
	spin_lock(&locks[1023]);
	spin_unlock(&locks[1023]);
	free_bucket_spinlocks(locks);

	unsigned int cpus = std::min(num_possible_cpus(), 64u);
	ASSERT_EQ(__alloc_bucket_spinlocks(&locks, &mask, 1u << 20, 2, GFP_KERNEL, "t", nullptr), 0);
	EXPECT_EQ(mask, cpus * 2 - 1);
	free_bucket_spinlocks(locks);
	ASSERT_EQ(__alloc_bucket_spinlocks(&locks, &mask, 4, 8, GFP_KERNEL, "t", nullptr), 0);
	EXPECT_EQ(mask, 3u);
	free_bucket_spinlocks(locks);
}

/* ---------------------------------------------------------------------------------------- */
/* Nested bucket arrays (built by hand: the allocator only makes them when memory is short) */

/* A nested array of @size buckets, as the emergency allocation lays it out. */
struct bucket_table *make_nested_table(unsigned int size, u32 seed)
{
	struct bucket_table *tbl = (struct bucket_table *)kzalloc(
		sizeof(struct bucket_table) + sizeof(tbl->buckets[0]), GFP_KERNEL);
	unsigned int log = 31 - __builtin_clz(size);

	tbl->buckets[0] = (struct rhash_lock_head *)kzalloc(PAGE_SIZE, GFP_KERNEL);
	tbl->size = size;
	tbl->nest = (log - 1) % 9 + 1;
	tbl->hash_rnd = seed;
	tbl->rcu.func = (rcu_callback_t)~0UL;
	INIT_LIST_HEAD(&tbl->walkers);
	tbl->future_tbl = NULL;
	return tbl;
}

TEST(RhashtableNested, AddressingAllocatesPagesOnDemand)
{
	for (unsigned int size : { 1024u, 1u << 19 }) {
		struct rhashtable ht;
		struct bucket_table *tbl = make_nested_table(size, 1);
		std::mt19937 rng((unsigned)host::test_seed());
		std::map<unsigned int, struct rhash_lock_head **> words;

		ASSERT_EQ(rhashtable_init(&ht, &obj_params), 0);
		kvfree(ht.tbl);
		ht.tbl = tbl;

		/* Missing pages read as one static empty word, and as null for the _var form. */
		EXPECT_EQ(__rht_bucket_nested(tbl, 5), nullptr);
		EXPECT_EQ(rht_bucket_nested(tbl, 5), rht_bucket_nested(tbl, size - 1));
		EXPECT_EQ(*rht_bucket_nested(tbl, 5), nullptr);

		for (int i = 0; i < 2000; i++) {
			unsigned int h = rng() & (size - 1);
			struct rhash_lock_head **w = rht_bucket_nested_insert(&ht, tbl, h);
			ASSERT_NE(w, nullptr);
			EXPECT_EQ(*w, nullptr);
			EXPECT_EQ(__rht_bucket_nested(tbl, h), w);
			EXPECT_EQ(rht_bucket_nested(tbl, h), w);
			EXPECT_EQ(rht_bucket_insert(&ht, tbl, h), w);
			words[h] = w;
		}
		std::set<struct rhash_lock_head **> distinct;
		for (auto &kv : words)
			distinct.insert(kv.second);
		EXPECT_EQ(distinct.size(), words.size()) << "two buckets share a word";
		rhashtable_destroy(&ht);	/* frees every page */
	}
}

TEST(RhashtableNested, TableWorksNestedAndTheWorkerFlattensIt)
{
	constexpr unsigned int SIZE = 1u << 19;
	struct rhashtable ht;
	auto objs = make_objs(700);

	ASSERT_EQ(rhashtable_init(&ht, &obj_params), 0);
	kvfree(ht.tbl);
	ht.tbl = make_nested_table(SIZE, 77);

	for (auto &o : objs)
		ASSERT_EQ(rhashtable_lookup_insert_fast(&ht, &o->node, obj_params), 0);
	EXPECT_EQ(rhashtable_lookup_insert_fast(&ht, &objs[3]->node, obj_params), -EEXIST);
	for (u32 k = 0; k < 700; k++)
		ASSERT_EQ(rhashtable_lookup_fast(&ht, &k, obj_params), objs[k].get());
	for (u32 k = 0; k < 700; k += 7)
		ASSERT_EQ(rhashtable_remove_fast(&ht, &objs[k]->node, obj_params), 0);
	u32 k0 = 0;
	EXPECT_EQ(rhashtable_lookup_fast(&ht, &k0, obj_params), nullptr);

	struct rhashtable_iter iter;
	std::set<u32> seen;
	rhashtable_walk_enter(&ht, &iter);
	rhashtable_walk_start(&iter);
	for (obj *o; (o = (obj *)rhashtable_walk_next(&iter));)
		seen.insert(o->key);
	rhashtable_walk_stop(&iter);
	rhashtable_walk_exit(&iter);
	EXPECT_EQ(seen.size(), 600u);
	EXPECT_EQ(current_tbl(&ht)->nest, (19u - 1) % 9 + 1);

	/* The worker replaces the nested array by a flat one of the same size. */
	schedule_work(&ht.run_work);
	host::flush_all_work();
	EXPECT_EQ(current_tbl(&ht)->nest, 0u);
	EXPECT_EQ(current_tbl(&ht)->size, SIZE);
	for (u32 k = 0; k < 700; k++)
		ASSERT_EQ(rhashtable_lookup_fast(&ht, &k, obj_params), k % 7 ? objs[k].get() : nullptr);
	EXPECT_EQ(atomic_read(&ht.nelems), 600);
	rhashtable_destroy(&ht);
}

/* ---------------------------------------------------------------------------------------- */

TEST(RhashtableConcurrency, LookupsAndWalksDuringResizes)
{
	unsigned long seed = host::test_seed();
	struct rhashtable ht;
	constexpr u32 STABLE = 2000, CHURN = 20000;
	auto stable = make_objs(STABLE, 0);
	auto churn = make_objs(CHURN, 1000000);
	std::atomic<bool> stop{ false };
	std::atomic<long> lookups{ 0 }, walks{ 0 }, failures{ 0 }, walk_failures{ 0 };

	ASSERT_EQ(rhashtable_init(&ht, &shrink_params), 0);
	for (auto &o : stable)
		ASSERT_EQ(rhashtable_insert_fast(&ht, &o->node, shrink_params), 0);

	std::vector<std::thread> readers;
	for (int t = 0; t < 3; t++) {
		readers.emplace_back([&, t] {
			std::mt19937 rng((unsigned)(seed + t));
			while (!stop.load()) {
				u32 k = rng() % STABLE;
				obj *o = (obj *)rhashtable_lookup_fast(&ht, &k, shrink_params);
				if (o != stable[k].get())
					failures++;
				lookups++;
			}
		});
	}
	readers.emplace_back([&] {
		while (!stop.load()) {
			struct rhashtable_iter iter;
			std::set<u32> seen;

			rhashtable_walk_enter(&ht, &iter);
			rhashtable_walk_start(&iter);
			for (;;) {
				void *p = rhashtable_walk_next(&iter);
				if (!p)
					break;
				/* Crossing into a newer array: objects may come again. */
				if (IS_ERR(p))
					continue;
				if (((obj *)p)->key < STABLE)
					seen.insert(((obj *)p)->key);
			}
			rhashtable_walk_stop(&iter);
			rhashtable_walk_exit(&iter);
			if (seen.size() != STABLE)
				walk_failures++;
			walks++;
		}
	});

	/* The writer grows the table with the churn objects and shrinks it again, twice. */
	for (int round = 0; round < 2; round++) {
		for (auto &o : churn)
			ASSERT_EQ(rhashtable_insert_fast(&ht, &o->node, shrink_params), 0);
		for (auto &o : churn)
			ASSERT_EQ(rhashtable_remove_fast(&ht, &o->node, shrink_params), 0);
	}
	host::flush_all_work();
	stop = true;
	for (auto &t : readers)
		t.join();

	EXPECT_EQ(failures.load(), 0) << lookups.load() << " lookups, seed " << seed;
	EXPECT_EQ(walk_failures.load(), 0) << walks.load() << " walks, seed " << seed;
	EXPECT_GT(lookups.load(), 0);
	EXPECT_EQ(atomic_read(&ht.nelems), (int)STABLE);
	EXPECT_EQ(current_tbl(&ht)->size, 4096u);
	for (u32 k = 0; k < STABLE; k++)
		ASSERT_EQ(rhashtable_lookup_fast(&ht, &k, shrink_params), stable[k].get());
	rhashtable_destroy(&ht);
}

TEST(RhashtableConcurrency, ParallelWritersOnDisjointKeys)
{
	struct rhashtable ht;
	constexpr u32 PER = 5000;
	constexpr int THREADS = 4;
	auto objs = make_objs(PER * THREADS);

	ASSERT_EQ(rhashtable_init(&ht, &shrink_params), 0);
	std::vector<std::thread> writers;
	std::atomic<int> errors{ 0 };
	for (int t = 0; t < THREADS; t++) {
		writers.emplace_back([&, t] {
			for (u32 i = t * PER; i < (t + 1) * PER; i++)
				if (rhashtable_lookup_insert_fast(&ht, &objs[i]->node, shrink_params))
					errors++;
			for (u32 i = t * PER; i < (t + 1) * PER; i += 2)
				if (rhashtable_remove_fast(&ht, &objs[i]->node, shrink_params))
					errors++;
		});
	}
	for (auto &t : writers)
		t.join();
	host::flush_all_work();
	EXPECT_EQ(errors.load(), 0);
	EXPECT_EQ(atomic_read(&ht.nelems), (int)(PER * THREADS / 2));
	for (u32 k = 0; k < PER * THREADS; k++)
		ASSERT_EQ(rhashtable_lookup_fast(&ht, &k, shrink_params),
			  k % 2 ? objs[k].get() : nullptr);
	rhashtable_destroy(&ht);
}

} /* namespace */

/* ---------------------------------------------------------------------------------------- */

/* Allocation failures: the specified errors, and a table that keeps working. */
class RhashtableNoMemory : public testing::Test {
protected:
	void TearDown() override { host::fail_next_allocations(0); }
};

TEST_F(RhashtableNoMemory, InitFallsBackToTheSmallestArray)
{
	struct rhashtable ht;
	struct rhashtable_params p = obj_params;
	auto objs = make_objs(3);

	p.nelem_hint = 1000;
	host::fail_next_allocations(1000);
	ASSERT_EQ(rhashtable_init(&ht, &p), 0);
	host::fail_next_allocations(0);
	EXPECT_GE(host::failed_allocations(), 1);
	EXPECT_EQ(current_tbl(&ht)->size, 4u);
	for (auto &o : objs)
		ASSERT_EQ(rhashtable_insert_fast(&ht, &o->node, p), 0);
	for (u32 k = 0; k < 3; k++)
		EXPECT_EQ(rhashtable_lookup_fast(&ht, &k, p), objs[k].get());
	rhashtable_destroy(&ht);
}

TEST_F(RhashtableNoMemory, ForcedRehashWithoutMemoryFailsTheInsertOnly)
{
	struct rhashtable ht;
	auto objs = make_objs(17);

	ASSERT_EQ(rhashtable_init(&ht, &one_bucket_params), 0);
	for (u32 i = 0; i < 16; i++)
		ASSERT_EQ(rhashtable_insert_fast(&ht, &objs[i]->node, one_bucket_params), 0);

	/* The emergency array cannot be had in atomic context: -ENOMEM, nothing inserted. */
	mutex_lock(&ht.mutex);		/* keep the worker out until the insert has failed */
	host::fail_next_allocations(1);
	EXPECT_EQ(rhashtable_insert_fast(&ht, &objs[16]->node, one_bucket_params), -ENOMEM);
	host::fail_next_allocations(0);
	mutex_unlock(&ht.mutex);
	u32 k16 = 16;
	EXPECT_EQ(rhashtable_lookup_fast(&ht, &k16, one_bucket_params), nullptr);
	EXPECT_EQ(atomic_read(&ht.nelems), 16);
	for (u32 k = 0; k < 16; k++)
		EXPECT_EQ(rhashtable_lookup_fast(&ht, &k, one_bucket_params), objs[k].get());

	/* With memory back the same insertion succeeds. */
	host::flush_all_work();
	ASSERT_EQ(rhashtable_insert_fast(&ht, &objs[16]->node, one_bucket_params), 0);
	host::flush_all_work();
	for (u32 k = 0; k < 17; k++)
		EXPECT_EQ(rhashtable_lookup_fast(&ht, &k, one_bucket_params), objs[k].get());
	rhashtable_destroy(&ht);
}

TEST_F(RhashtableNoMemory, NestedBucketPageWithoutMemoryFailsTheInsert)
{
	struct rhashtable ht;
	auto objs = make_objs(2);

	ASSERT_EQ(rhashtable_init(&ht, &obj_params), 0);
	kvfree(ht.tbl);
	ht.tbl = make_nested_table(1u << 19, 5);

	host::fail_next_allocations(1);
	EXPECT_EQ(rhashtable_insert_fast(&ht, &objs[0]->node, obj_params), -ENOMEM);
	u32 k0 = 0;
	EXPECT_EQ(rhashtable_lookup_fast(&ht, &k0, obj_params), nullptr);
	EXPECT_EQ(atomic_read(&ht.nelems), 0);
	for (auto &o : objs)
		ASSERT_EQ(rhashtable_insert_fast(&ht, &o->node, obj_params), 0);
	EXPECT_EQ(rhashtable_lookup_fast(&ht, &k0, obj_params), objs[0].get());
	rhashtable_destroy(&ht);
}
