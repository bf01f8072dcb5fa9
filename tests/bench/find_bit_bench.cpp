/*
 * Bit search over sparse and dense maps: walking every set bit with for_each_set_bit, the
 * n-th bit, and the population count, beside a std::vector<bool> walked bit by bit.
 */
#include <random>
#include <vector>

#include <benchmark/benchmark.h>

#include <norvu/bitmap.h>

namespace {

constexpr unsigned NBITS = 1 << 16;

/* A map with one bit in 2^shift set, at random. */
std::vector<unsigned long> random_map(unsigned shift)
{
	std::mt19937_64 rng(42);
	std::vector<unsigned long> map(BITS_TO_LONGS(NBITS));
	for (unsigned i = 0; i < NBITS; i++)
		if ((rng() & ((1UL << shift) - 1)) == 0)
			__set_bit(i, map.data());
	return map;
}

void BM_for_each_set_bit(benchmark::State &state)
{
	auto map = random_map((unsigned)state.range(0));
	for (auto _ : state) {
		unsigned long bit, sum = 0;
		for_each_set_bit(bit, map.data(), NBITS)
			sum += bit;
		benchmark::DoNotOptimize(sum);
	}
}
BENCHMARK(BM_for_each_set_bit)->Arg(0)->Arg(3)->Arg(8);

void BM_vector_bool_walk(benchmark::State &state)
{
	auto map = random_map((unsigned)state.range(0));
	std::vector<bool> v(NBITS);
	for (unsigned i = 0; i < NBITS; i++)
		v[i] = test_bit(i, map.data());
	for (auto _ : state) {
		unsigned long sum = 0;
		for (unsigned i = 0; i < NBITS; i++)
			if (v[i])
				sum += i;
		benchmark::DoNotOptimize(sum);
	}
}
BENCHMARK(BM_vector_bool_walk)->Arg(0)->Arg(3)->Arg(8);

void BM_find_nth_bit(benchmark::State &state)
{
	auto map = random_map(3);
	unsigned weight = bitmap_weight(map.data(), NBITS);
	unsigned long n = 0;
	for (auto _ : state) {
		benchmark::DoNotOptimize(find_nth_bit(map.data(), NBITS, n));
		n = (n + 7919) % weight;
	}
}
BENCHMARK(BM_find_nth_bit);

void BM_bitmap_weight(benchmark::State &state)
{
	auto map = random_map(1);
	for (auto _ : state)
		benchmark::DoNotOptimize(bitmap_weight(map.data(), NBITS));
}
BENCHMARK(BM_bitmap_weight);

} /* namespace */
