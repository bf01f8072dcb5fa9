/*
 * The XArray against std::unordered_map: storing N entries and loading them back, for dense
 * indices (0 .. N-1) and sparse ones (random indices below 2^32, so most leaves hold a single
 * entry).  Both hold one word per index; the XArray takes its lock per store and walks under
 * RCU per load, as kernel callers do.
 */
#include <algorithm>
#include <numeric>
#include <random>
#include <unordered_map>
#include <vector>

#include <benchmark/benchmark.h>

#include <norvu/rcupdate.h>
#include <norvu/slab.h>
#include <norvu/xarray.h>

namespace {

void xarray_bench_init()
{
	if (!radix_tree_node_cachep)
		radix_tree_init();
}

std::vector<unsigned long> dense_indices(size_t n)
{
	std::vector<unsigned long> v(n);

	std::iota(v.begin(), v.end(), 0UL);
	return v;
}

std::vector<unsigned long> sparse_indices(size_t n)
{
	std::mt19937_64 rng(42);
	std::vector<unsigned long> v(n);

	for (auto &i : v)
		i = rng() & 0xffffffffUL;
	return v;
}

std::vector<unsigned long> shuffled(std::vector<unsigned long> v)
{
	std::shuffle(v.begin(), v.end(), std::mt19937(7));
	return v;
}

template <bool Dense>
void BM_xarray_store(benchmark::State &state)
{
	auto idx = Dense ? dense_indices(state.range(0)) : sparse_indices(state.range(0));
	struct xarray xa;

	xarray_bench_init();
	xa_init(&xa);
	for (auto _ : state) {
		for (unsigned long i : idx)
			xa_store(&xa, i, xa_mk_value(i & 0xffff), GFP_KERNEL);
		state.PauseTiming();
		xa_destroy(&xa);
		rcu_barrier();
		state.ResumeTiming();
	}
	state.SetItemsProcessed(state.iterations() * state.range(0));
}

template <bool Dense>
void BM_umap_store(benchmark::State &state)
{
	auto idx = Dense ? dense_indices(state.range(0)) : sparse_indices(state.range(0));
	std::unordered_map<unsigned long, void *> map;

	for (auto _ : state) {
		for (unsigned long i : idx)
			map[i] = xa_mk_value(i & 0xffff);
		state.PauseTiming();
		map.clear();
		state.ResumeTiming();
	}
	state.SetItemsProcessed(state.iterations() * state.range(0));
}

template <bool Dense>
void BM_xarray_load(benchmark::State &state)
{
	auto idx = Dense ? dense_indices(state.range(0)) : sparse_indices(state.range(0));
	auto order = shuffled(idx);
	struct xarray xa;

	xarray_bench_init();
	xa_init(&xa);
	for (unsigned long i : idx)
		xa_store(&xa, i, xa_mk_value(i & 0xffff), GFP_KERNEL);
	for (auto _ : state) {
		for (unsigned long i : order)
			benchmark::DoNotOptimize(xa_load(&xa, i));
	}
	state.SetItemsProcessed(state.iterations() * state.range(0));
	xa_destroy(&xa);
	rcu_barrier();
}

template <bool Dense>
void BM_umap_load(benchmark::State &state)
{
	auto idx = Dense ? dense_indices(state.range(0)) : sparse_indices(state.range(0));
	auto order = shuffled(idx);
	std::unordered_map<unsigned long, void *> map;

	for (unsigned long i : idx)
		map[i] = xa_mk_value(i & 0xffff);
	for (auto _ : state) {
		for (unsigned long i : order)
			benchmark::DoNotOptimize(map.find(i));
	}
	state.SetItemsProcessed(state.iterations() * state.range(0));
}

BENCHMARK(BM_xarray_store<true>)->Name("xarray_store_dense")->Arg(1 << 10)->Arg(1 << 16);
BENCHMARK(BM_umap_store<true>)->Name("unordered_map_store_dense")->Arg(1 << 10)->Arg(1 << 16);
BENCHMARK(BM_xarray_store<false>)->Name("xarray_store_sparse")->Arg(1 << 10)->Arg(1 << 16);
BENCHMARK(BM_umap_store<false>)->Name("unordered_map_store_sparse")->Arg(1 << 10)->Arg(1 << 16);
BENCHMARK(BM_xarray_load<true>)->Name("xarray_load_dense")->Arg(1 << 10)->Arg(1 << 16);
BENCHMARK(BM_umap_load<true>)->Name("unordered_map_load_dense")->Arg(1 << 10)->Arg(1 << 16);
BENCHMARK(BM_xarray_load<false>)->Name("xarray_load_sparse")->Arg(1 << 10)->Arg(1 << 16);
BENCHMARK(BM_umap_load<false>)->Name("unordered_map_load_sparse")->Arg(1 << 10)->Arg(1 << 16);

} /* namespace */
