/*
 * The kernel's memory and string functions against the host C library's at a few sizes, side
 * by side: memcpy, memset, memcmp (equal buffers, so the whole length is compared) and strlen.
 * Built for the host, the block moves are plain word loops (the image uses the string
 * instructions), so these numbers show the portable code.
 */
#include <cstring>
#include <vector>

#include <benchmark/benchmark.h>

#include <norvu/string.h>

namespace {

using memcpy_fn = void *(*)(void *, const void *, size_t);
using memset_fn = void *(*)(void *, int, size_t);
using memcmp_fn = int (*)(const void *, const void *, size_t);
using strlen_fn = size_t (*)(const char *);

void BM_memcpy(benchmark::State &state, memcpy_fn fn)
{
	size_t n = (size_t)state.range(0);
	std::vector<char> src(n + 1, 'a'), dst(n + 1);

	for (auto _ : state) {
		benchmark::DoNotOptimize(fn(dst.data(), src.data(), n));
		benchmark::ClobberMemory();
	}
	state.SetBytesProcessed((int64_t)(state.iterations() * n));
}

void BM_memset(benchmark::State &state, memset_fn fn)
{
	size_t n = (size_t)state.range(0);
	std::vector<char> dst(n + 1);

	for (auto _ : state) {
		benchmark::DoNotOptimize(fn(dst.data(), 0x5a, n));
		benchmark::ClobberMemory();
	}
	state.SetBytesProcessed((int64_t)(state.iterations() * n));
}

void BM_memcmp(benchmark::State &state, memcmp_fn fn)
{
	size_t n = (size_t)state.range(0);
	std::vector<char> a(n + 1, 'q'), b(n + 1, 'q');

	for (auto _ : state) {
		benchmark::DoNotOptimize(fn(a.data(), b.data(), n));
		benchmark::ClobberMemory();
	}
	state.SetBytesProcessed((int64_t)(state.iterations() * n));
}

void BM_strlen(benchmark::State &state, strlen_fn fn)
{
	size_t n = (size_t)state.range(0);
	std::vector<char> s(n + 1, 'x');

	s[n] = '\0';
	for (auto _ : state) {
		benchmark::DoNotOptimize(fn(s.data()));
		benchmark::ClobberMemory();
	}
	state.SetBytesProcessed((int64_t)(state.iterations() * n));
}

#define SIZES	->Arg(8)->Arg(64)->Arg(512)->Arg(4096)->Arg(65536)

BENCHMARK_CAPTURE(BM_memcpy, norvu, norvu_memcpy) SIZES;
BENCHMARK_CAPTURE(BM_memcpy, host, (memcpy_fn)memcpy) SIZES;
BENCHMARK_CAPTURE(BM_memset, norvu, norvu_memset) SIZES;
BENCHMARK_CAPTURE(BM_memset, host, (memset_fn)memset) SIZES;
BENCHMARK_CAPTURE(BM_memcmp, norvu, norvu_memcmp) SIZES;
BENCHMARK_CAPTURE(BM_memcmp, host, (memcmp_fn)memcmp) SIZES;
BENCHMARK_CAPTURE(BM_strlen, norvu, norvu_strlen) SIZES;
BENCHMARK_CAPTURE(BM_strlen, host, (strlen_fn)strlen) SIZES;

} /* namespace */
