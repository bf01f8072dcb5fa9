/* Dynamic per-CPU allocation: layout in every unit, zeroing, alignment, freeing, limits. */
#include <cstdint>
#include <cstring>
#include <map>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "host_support.h"

#include <norvu/percpu.h>
#include <norvu/smp.h>

namespace {

DEFINE_PER_CPU(long, static_word);

char *cpu_copy(void __percpu *ptr, int cpu)
{
	return (char *)per_cpu_ptr((char __percpu *)ptr, cpu);
}

TEST(PerCpuAlloc, EveryCpuHasItsOwnZeroedCopy)
{
	long __percpu *p = alloc_percpu(long);
	int cpu;

	ASSERT_NE(p, nullptr);
	for_each_possible_cpu(cpu) {
		EXPECT_EQ(*per_cpu_ptr(p, cpu), 0) << cpu;
		*per_cpu_ptr(p, cpu) = cpu * 3 + 1;
	}
	for_each_possible_cpu(cpu)
		EXPECT_EQ(*per_cpu_ptr(p, cpu), cpu * 3 + 1);
	/* The copies lie as far apart as the static variables' copies. */
	EXPECT_EQ((char *)per_cpu_ptr(p, 1) - (char *)per_cpu_ptr(p, 0),
		  (char *)&per_cpu(static_word, 1) - (char *)&per_cpu(static_word, 0));
	free_percpu(p);

	/* Memory given back and handed out again is zeroed again. */
	long __percpu *q = alloc_percpu(long);
	ASSERT_NE(q, nullptr);
	for_each_possible_cpu(cpu)
		EXPECT_EQ(*per_cpu_ptr(q, cpu), 0);
	free_percpu(q);
}

TEST(PerCpuAlloc, AlignmentIsHonouredInEveryUnit)
{
	for (size_t align : {4, 8, 64, 512, 4096}) {
		void __percpu *pad = __alloc_percpu(4, 4);
		void __percpu *p = __alloc_percpu(24, align);

		ASSERT_NE(p, nullptr) << align;
		for (int cpu = 0; cpu < (int)nr_cpu_ids; cpu += 7)
			EXPECT_EQ((uintptr_t)cpu_copy(p, cpu) % align, 0u) << align << " cpu " << cpu;
		free_percpu(p);
		free_percpu(pad);
	}
}

TEST(PerCpuAlloc, IllegalRequestsWarnAndFail)
{
	struct {
		size_t size, align;
	} cases[] = { { 0, 4 }, { PCPU_MIN_UNIT_SIZE + 1, 4 }, { 8, 8192 }, { 8, 12 } };

	for (auto &c : cases) {
		host::clear_log();
		EXPECT_EQ(__alloc_percpu(c.size, c.align), nullptr) << c.size << "/" << c.align;
		EXPECT_NE(host::log().find("for percpu allocation"), std::string::npos) << host::log();
	}
	/* Sizes round up to whole 4-byte units; the largest allocation is allowed. */
	host::clear_log();
	EXPECT_EQ(__alloc_percpu_gfp(0, 4, GFP_KERNEL | __GFP_NOWARN), nullptr);
	EXPECT_EQ(host::log().find("illegal size"), std::string::npos);
	void __percpu *big = __alloc_percpu(PCPU_MIN_UNIT_SIZE, 4);
	EXPECT_NE(big, nullptr);
	free_percpu(big);
}

TEST(PerCpuAlloc, FreeingAnAreaLeavesItsNeighboursIntact)
{
	/* Three adjacent areas: freeing the middle one must not merge the others' bounds. */
	void __percpu *a = __alloc_percpu(16, 4);
	void __percpu *b = __alloc_percpu(16, 4);
	void __percpu *c = __alloc_percpu(16, 4);

	ASSERT_TRUE(a && b && c);
	free_percpu(b);
	free_percpu(a);
	/* a's space (16 bytes) fits again exactly, and c is still held. */
	void __percpu *d = __alloc_percpu(32, 4);
	ASSERT_NE(d, nullptr);
	EXPECT_NE(d, c);
	EXPECT_TRUE((char *)d + 32 <= (char *)c || (char *)d >= (char *)c + 16);
	free_percpu(c);
	free_percpu(d);
}

TEST(PerCpuAlloc, ExhaustionFailsWithTheMessageAndRecovers)
{
	std::vector<void __percpu *> held;
	void __percpu *p;

	host::clear_log();
	while ((p = __alloc_percpu(PCPU_MIN_UNIT_SIZE, 4)))
		held.push_back(p);
	EXPECT_FALSE(held.empty());
	EXPECT_NE(host::log().find("percpu: allocation failed, size=32768 align=4 atomic=0"),
		  std::string::npos)
		<< host::log();
	for (void __percpu *q : held)
		free_percpu(q);
	p = __alloc_percpu(PCPU_MIN_UNIT_SIZE, 4);
	EXPECT_NE(p, nullptr);
	free_percpu(p);
	free_percpu(nullptr);
}

TEST(PerCpuAlloc, RandomAllocationsNeverOverlap)
{
	std::mt19937_64 rng(host::test_seed());
	std::map<uintptr_t, size_t> live;	/* unit-0 address -> size */

	for (int step = 0; step < 4000; step++) {
		if (live.empty() || rng() % 3) {
			size_t size = 4 + rng() % 300;
			size_t align = size_t(4) << (rng() % 5);
			void __percpu *p = __alloc_percpu_gfp(size, align, GFP_KERNEL | __GFP_NOWARN);

			if (!p)
				continue;
			uintptr_t at = (uintptr_t)cpu_copy(p, 0);
			ASSERT_EQ(at % align, 0u);
			auto next = live.lower_bound(at);
			if (next != live.end()) {
				ASSERT_LE(at + size, next->first) << "seed " << host::test_seed();
			}
			if (next != live.begin()) {
				auto prev = std::prev(next);
				ASSERT_LE(prev->first + prev->second, at)
					<< "seed " << host::test_seed();
			}
			for (size_t i = 0; i < size; i++) {
				ASSERT_EQ(cpu_copy(p, 5)[i], 0);
			}
			memset(cpu_copy(p, 5), 0xa5, size);
			live[at] = size;
		} else {
			auto it = live.begin();
			std::advance(it, rng() % live.size());
			free_percpu((void __percpu *)(it->first - per_cpu_offset(0)));
			live.erase(it);
		}
	}
	for (auto &[at, size] : live)
		free_percpu((void __percpu *)(at - per_cpu_offset(0)));
}

TEST(PerCpuAlloc, StaticAddressesAreRecognised)
{
	unsigned long can = 0;

	EXPECT_TRUE(__is_kernel_percpu_address((unsigned long)&per_cpu(static_word, 3), &can));
	EXPECT_EQ(can, (unsigned long)&per_cpu(static_word, 0));
	EXPECT_FALSE(is_kernel_percpu_address((unsigned long)&can));
	EXPECT_GT(pcpu_nr_pages(), 0u);
}

} /* namespace */
