/*
 * The format engine against the host's snprintf, side by side, on the kinds of lines the kernel
 * log is made of: each format runs once through each engine per iteration of its benchmark.
 */
#include <cstdio>
#include <cstdint>

#include <benchmark/benchmark.h>

#include <norvu/sprintf.h>

namespace {

using snprintf_fn = int (*)(char *, size_t, const char *, ...);

/* A mix of log lines: timestamps, memory ranges, device names, counters, short words. */
int log_lines(snprintf_fn fn, char *buf, size_t size, unsigned long i)
{
	int n = 0;

	n += fn(buf, size, "[%5lu.%06lu] %s: %d\n", i / 1000000, i % 1000000, "e820", -22);
	n += fn(buf, size, "BIOS-e820: [mem %#018llx-%#018llx] %s\n",
		(unsigned long long)i << 12, ((unsigned long long)i << 12) + 0xfff, "usable");
	n += fn(buf, size, "%s %s: %u bytes at %#lx (%d%%)\n", "virtio-pci", "0000:00:03.0",
		(unsigned int)i, 0xfee00000UL + i, (int)(i % 100));
	n += fn(buf, size, "pid %d (%s) exited with code %#x after %llu ns\n", (int)i,
		"kworker/0:1", 0x100, (unsigned long long)i * 987654321ULL);
	n += fn(buf, size, "%-16s %8lu kB\n", "MemFree:", i * 4);
	n += fn(buf, size, "CPU%u: %s stepping %02x microcode %#x\n", (unsigned int)(i & 63),
		"Family 6 Model 85", (unsigned int)(i & 0xf), 0x2006e05U);
	n += fn(buf, size, "%s\n", "Freeing unused kernel image (initmem) memory");
	return n;
}

void BM_log_lines(benchmark::State &state, snprintf_fn fn)
{
	char buf[256];
	unsigned long i = 123456789;

	for (auto _ : state) {
		benchmark::DoNotOptimize(log_lines(fn, buf, sizeof(buf), i++));
		benchmark::ClobberMemory();
	}
	state.SetItemsProcessed(state.iterations() * 7);
}

/* Numbers alone: where the decimal and hex conversions dominate. */
int numbers(snprintf_fn fn, char *buf, size_t size, unsigned long long i)
{
	return fn(buf, size, "%llu %lld %d %u %x %lx %08x", i * 0x9e3779b97f4a7c15ULL,
		  -(long long)i, (int)i, (unsigned int)(i * 7), (unsigned int)i,
		  (unsigned long)i * 3, (unsigned int)i);
}

void BM_numbers(benchmark::State &state, snprintf_fn fn)
{
	char buf[256];
	unsigned long long i = 987654321;

	for (auto _ : state) {
		benchmark::DoNotOptimize(numbers(fn, buf, sizeof(buf), i++));
		benchmark::ClobberMemory();
	}
	state.SetItemsProcessed(state.iterations());
}

/* Measuring only (NULL, 0), as kasprintf() does first. */
void BM_measure(benchmark::State &state, snprintf_fn fn)
{
	unsigned long i = 42;

	for (auto _ : state)
		benchmark::DoNotOptimize(log_lines(fn, nullptr, 0, i++));
	state.SetItemsProcessed(state.iterations() * 7);
}

/* Truncation: lines longer than the buffer. */
void BM_truncated(benchmark::State &state, snprintf_fn fn)
{
	char buf[24];
	unsigned long i = 7;

	for (auto _ : state) {
		benchmark::DoNotOptimize(log_lines(fn, buf, sizeof(buf), i++));
		benchmark::ClobberMemory();
	}
	state.SetItemsProcessed(state.iterations() * 7);
}

BENCHMARK_CAPTURE(BM_log_lines, norvu, norvu_snprintf);
BENCHMARK_CAPTURE(BM_log_lines, host, (snprintf_fn)snprintf);
BENCHMARK_CAPTURE(BM_numbers, norvu, norvu_snprintf);
BENCHMARK_CAPTURE(BM_numbers, host, (snprintf_fn)snprintf);
BENCHMARK_CAPTURE(BM_measure, norvu, norvu_snprintf);
BENCHMARK_CAPTURE(BM_measure, host, (snprintf_fn)snprintf);
BENCHMARK_CAPTURE(BM_truncated, norvu, norvu_snprintf);
BENCHMARK_CAPTURE(BM_truncated, host, (snprintf_fn)snprintf);

} /* namespace */
