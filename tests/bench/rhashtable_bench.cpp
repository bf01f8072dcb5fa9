/*
 * The resizable hash table against std::unordered_map with 32-bit keys: lookups of present
 * keys (RCU read side per lookup, as kernel callers do) and inserting 2^16 keys into a table
 * that starts at its default size and grows through the deferred worker (the unordered_map
 * rehashes inline).  Objects are preallocated in both cases, so that allocation is not
 * measured.
 */
#include <memory>
#include <random>
#include <unordered_map>
#include <vector>

#include <benchmark/benchmark.h>

#include "host_support.h"

#include <norvu/rhashtable.h>

namespace {

struct bench_obj {
	u32 key;
	u32 value;
	struct rhash_head node;
};

const struct rhashtable_params bench_params = {
	.key_len = sizeof(u32),
	.key_offset = offsetof(struct bench_obj, key),
	.head_offset = offsetof(struct bench_obj, node),
	.automatic_shrinking = true,
};

constexpr u32 N = 1 << 16;

std::vector<u32> random_keys(u32 n)
{
	std::mt19937 rng(42);
	std::vector<u32> keys(n);
	for (u32 i = 0; i < n; i++)
		keys[i] = rng();
	return keys;
}

/* A table holding every key, grown to its final size before anything is timed. */
struct filled_table {
	std::vector<bench_obj> objs;
	struct rhashtable ht;

	explicit filled_table(const std::vector<u32> &keys) : objs(keys.size())
	{
		rhashtable_init(&ht, &bench_params);
		for (size_t i = 0; i < keys.size(); i++) {
			objs[i].key = keys[i];
			rhashtable_insert_fast(&ht, &objs[i].node, bench_params);
		}
		host::flush_all_work();
	}
	~filled_table() { rhashtable_destroy(&ht); }
	filled_table(const filled_table &) = delete;
	filled_table &operator=(const filled_table &) = delete;
};

void BM_rhashtable_lookup(benchmark::State &state)
{
	static auto keys = random_keys(N);
	filled_table t(keys);
	u32 i = 0;
	for (auto _ : state) {
		void *o = rhashtable_lookup_fast(&t.ht, &keys[i++ & (N - 1)], bench_params);
		benchmark::DoNotOptimize(o);
	}
}
BENCHMARK(BM_rhashtable_lookup);

/* The same inside one read-side section, as a caller holding rcu_read_lock() would look up. */
void BM_rhashtable_lookup_in_rcu(benchmark::State &state)
{
	static auto keys = random_keys(N);
	filled_table t(keys);
	u32 i = 0;
	rcu_read_lock();
	for (auto _ : state) {
		void *o = rhashtable_lookup(&t.ht, &keys[i++ & (N - 1)], bench_params);
		benchmark::DoNotOptimize(o);
	}
	rcu_read_unlock();
}
BENCHMARK(BM_rhashtable_lookup_in_rcu);

void BM_unordered_map_lookup(benchmark::State &state)
{
	static auto keys = random_keys(N);
	std::vector<bench_obj> objs(N);
	std::unordered_map<u32, bench_obj *> map;

	for (u32 i = 0; i < N; i++) {
		objs[i].key = keys[i];
		map.emplace(keys[i], &objs[i]);
	}
	u32 i = 0;
	for (auto _ : state) {
		auto it = map.find(keys[i++ & (N - 1)]);
		benchmark::DoNotOptimize(it);
	}
}
BENCHMARK(BM_unordered_map_lookup);

void BM_rhashtable_insert(benchmark::State &state)
{
	static auto keys = random_keys(N);
	std::vector<bench_obj> objs(N);

	for (u32 i = 0; i < N; i++)
		objs[i].key = keys[i];
	for (auto _ : state) {
		struct rhashtable ht;

		rhashtable_init(&ht, &bench_params);
		for (u32 i = 0; i < N; i++)
			rhashtable_insert_fast(&ht, &objs[i].node, bench_params);
		state.PauseTiming();
		rhashtable_destroy(&ht);
		state.ResumeTiming();
	}
	state.SetItemsProcessed(state.iterations() * N);
}
BENCHMARK(BM_rhashtable_insert)->Unit(benchmark::kMillisecond);

void BM_unordered_map_insert(benchmark::State &state)
{
	static auto keys = random_keys(N);
	std::vector<bench_obj> objs(N);

	for (u32 i = 0; i < N; i++)
		objs[i].key = keys[i];
	for (auto _ : state) {
		std::unordered_map<u32, bench_obj *> map;

		for (u32 i = 0; i < N; i++)
			map.emplace(keys[i], &objs[i]);
		state.PauseTiming();
		map.clear();
		state.ResumeTiming();
	}
	state.SetItemsProcessed(state.iterations() * N);
}
BENCHMARK(BM_unordered_map_insert)->Unit(benchmark::kMillisecond);

} /* namespace */
