/*
 * The kernel's heapsort against std::sort on the same random arrays of 1e3 and 1e5 elements:
 * 4-byte integers through a comparison function (as kernel callers pass one) and 16-byte
 * records with the built-in swap.  std::sort inlines its comparison; norvu_sort calls it
 * through a pointer, as sort() always does.
 */
#include <algorithm>
#include <cstdint>
#include <random>
#include <vector>

#include <benchmark/benchmark.h>

#include <norvu/sort.h>

namespace {

struct Rec16 {
	uint64_t key;
	uint64_t payload;
};

int cmp_u32(const void *a, const void *b)
{
	uint32_t x = *(const uint32_t *)a, y = *(const uint32_t *)b;

	return x < y ? -1 : x > y;
}

int cmp_rec(const void *a, const void *b)
{
	uint64_t x = ((const Rec16 *)a)->key, y = ((const Rec16 *)b)->key;

	return x < y ? -1 : x > y;
}

template <typename T> std::vector<T> random_input(size_t n)
{
	std::mt19937_64 rng(42);
	std::vector<T> v(n);

	for (auto &x : v) {
		if constexpr (sizeof(T) == 4)
			x = (T)rng();
		else
			x = T{ rng(), rng() };
	}
	return v;
}

/* Times @sort_fn on a fresh copy of the same random input each iteration. */
template <typename T, typename SortFn> void run_sort(benchmark::State &state, SortFn sort_fn)
{
	const auto input = random_input<T>((size_t)state.range(0));
	std::vector<T> v;

	for (auto _ : state) {
		state.PauseTiming();
		v = input;
		state.ResumeTiming();
		sort_fn(v);
		benchmark::DoNotOptimize(v.data());
	}
	state.SetItemsProcessed(state.iterations() * state.range(0));
}

void BM_norvu_sort_u32(benchmark::State &state)
{
	run_sort<uint32_t>(state, [](std::vector<uint32_t> &v) {
		norvu_sort(v.data(), v.size(), sizeof(v[0]), cmp_u32, nullptr);
	});
}

void BM_std_sort_u32(benchmark::State &state)
{
	run_sort<uint32_t>(state, [](std::vector<uint32_t> &v) { std::sort(v.begin(), v.end()); });
}

void BM_norvu_sort_rec16(benchmark::State &state)
{
	run_sort<Rec16>(state, [](std::vector<Rec16> &v) {
		norvu_sort(v.data(), v.size(), sizeof(v[0]), cmp_rec, nullptr);
	});
}

void BM_std_sort_rec16(benchmark::State &state)
{
	run_sort<Rec16>(state, [](std::vector<Rec16> &v) {
		std::sort(v.begin(), v.end(),
			  [](const Rec16 &a, const Rec16 &b) { return a.key < b.key; });
	});
}

BENCHMARK(BM_norvu_sort_u32)->Arg(1000)->Arg(100000);
BENCHMARK(BM_std_sort_u32)->Arg(1000)->Arg(100000);
BENCHMARK(BM_norvu_sort_rec16)->Arg(1000)->Arg(100000);
BENCHMARK(BM_std_sort_rec16)->Arg(1000)->Arg(100000);

} /* namespace */
