/*
 * The maple tree against std::map of ranges (first index -> last index and entry, looked up
 * with upper_bound): point lookups of random indices and in-order iteration over 10^5 ranges,
 * and storing them in bulk.  The tree walks under RCU per lookup and takes its lock per store,
 * as kernel callers do.
 */
#include <map>
#include <random>
#include <vector>

#include <benchmark/benchmark.h>

#include <norvu/maple_tree.h>
#include <norvu/rcupdate.h>
#include <norvu/slab.h>

namespace {

constexpr unsigned long RANGE_STRIDE = 16;	/* ranges [i * 16, i * 16 + 9], gaps between */

void *bench_entry(unsigned long i)
{
	return (void *)((i << 3) | 1);
}

struct Range {
	unsigned long last;
	void *entry;
};

std::vector<unsigned long> lookup_indices(size_t n)
{
	std::mt19937_64 rng(42);
	std::vector<unsigned long> v(4096);

	for (auto &i : v)
		i = rng() % (n * RANGE_STRIDE);
	return v;
}

void fill_tree(struct maple_tree *mt, size_t n, unsigned int flags = MT_TRACK_GAPS | MT_RCU_MODE)
{
	if (!maple_node_cache)
		maple_tree_init();
	mt_init_flags(mt, flags);
	for (unsigned long i = 0; i < n; i++)
		mtree_store_range(mt, i * RANGE_STRIDE, i * RANGE_STRIDE + 9, bench_entry(i),
				  GFP_KERNEL);
}

void fill_map(std::map<unsigned long, Range> &map, size_t n)
{
	for (unsigned long i = 0; i < n; i++)
		map[i * RANGE_STRIDE] = { i * RANGE_STRIDE + 9, bench_entry(i) };
}

void BM_maple_load(benchmark::State &state)
{
	struct maple_tree mt;
	auto idx = lookup_indices(state.range(0));
	unsigned long found = 0;

	fill_tree(&mt, state.range(0));
	for (auto _ : state) {
		for (unsigned long i : idx)
			found += mtree_load(&mt, i) != nullptr;
	}
	benchmark::DoNotOptimize(found);
	state.SetItemsProcessed(state.iterations() * idx.size());
	mtree_destroy(&mt);
	rcu_barrier();
}

void BM_map_lookup(benchmark::State &state)
{
	std::map<unsigned long, Range> map;
	auto idx = lookup_indices(state.range(0));
	unsigned long found = 0;

	fill_map(map, state.range(0));
	for (auto _ : state) {
		for (unsigned long i : idx) {
			auto it = map.upper_bound(i);
			void *entry = nullptr;

			if (it != map.begin()) {
				--it;
				if (it->second.last >= i)
					entry = it->second.entry;
			}
			found += entry != nullptr;
		}
	}
	benchmark::DoNotOptimize(found);
	state.SetItemsProcessed(state.iterations() * idx.size());
}

void BM_maple_iterate(benchmark::State &state)
{
	struct maple_tree mt;
	unsigned long sum = 0;

	fill_tree(&mt, state.range(0));
	for (auto _ : state) {
		MA_STATE(mas, &mt, 0, 0);
		void *entry;

		rcu_read_lock();
		mas_for_each(&mas, entry, ~0UL)
			sum += (unsigned long)entry;
		rcu_read_unlock();
	}
	benchmark::DoNotOptimize(sum);
	state.SetItemsProcessed(state.iterations() * state.range(0));
	mtree_destroy(&mt);
	rcu_barrier();
}

void BM_map_iterate(benchmark::State &state)
{
	std::map<unsigned long, Range> map;
	unsigned long sum = 0;

	fill_map(map, state.range(0));
	for (auto _ : state) {
		for (auto &[first, r] : map)
			sum += (unsigned long)r.entry;
	}
	benchmark::DoNotOptimize(sum);
	state.SetItemsProcessed(state.iterations() * state.range(0));
}

void BM_maple_bulk_store(benchmark::State &state)
{
	struct maple_tree mt;

	for (auto _ : state) {
		fill_tree(&mt, state.range(0));
		state.PauseTiming();
		mtree_destroy(&mt);
		rcu_barrier();
		state.ResumeTiming();
	}
	state.SetItemsProcessed(state.iterations() * state.range(0));
}

/* Without RCU mode leaves are changed in place: no node is freed per store. */
void BM_maple_bulk_store_norcu(benchmark::State &state)
{
	struct maple_tree mt;

	for (auto _ : state) {
		fill_tree(&mt, state.range(0), MT_TRACK_GAPS);
		state.PauseTiming();
		mtree_destroy(&mt);
		state.ResumeTiming();
	}
	state.SetItemsProcessed(state.iterations() * state.range(0));
}

void BM_map_bulk_store(benchmark::State &state)
{
	for (auto _ : state) {
		std::map<unsigned long, Range> map;

		fill_map(map, state.range(0));
		state.PauseTiming();
		map.clear();
		state.ResumeTiming();
	}
	state.SetItemsProcessed(state.iterations() * state.range(0));
}

} /* namespace */

BENCHMARK(BM_maple_load)->Arg(100000);
BENCHMARK(BM_map_lookup)->Arg(100000);
BENCHMARK(BM_maple_iterate)->Arg(100000);
BENCHMARK(BM_map_iterate)->Arg(100000);
BENCHMARK(BM_maple_bulk_store)->Arg(100000);
BENCHMARK(BM_maple_bulk_store_norcu)->Arg(100000);
BENCHMARK(BM_map_bulk_store)->Arg(100000);
