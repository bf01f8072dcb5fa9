/*
 * The per-CPU vector matrix against a model: several processors online (host threads), the
 * CPU with the most available vectors chosen (the first of equals), its lowest free vector
 * taken, managed reservations and global reservations counted.  The seed is printed;
 * NORVU_SEED=<n> repeats a run.
 */
#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "host_support.h"

#include <norvu/cpumask.h>
#include <norvu/errno.h>
#include <norvu/irq.h>
#include <norvu/smp.h>

namespace {

constexpr unsigned int kStart = 0x20, kEnd = 0xeb;

/* Brings @n processors online in @m, each from its own live thread; their numbers. */
std::vector<unsigned int> online_cpus(struct irq_matrix *m, unsigned int n)
{
	std::vector<unsigned int> cpus(n);
	std::atomic<unsigned int> arrived{0};
	std::vector<std::thread> threads;
	std::mutex vector_lock;	/* the kernel brings maps online under its vector lock */

	for (unsigned int i = 0; i < n; i++) {
		threads.emplace_back([&, i] {
			cpus[i] = (unsigned int)smp_processor_id();
			{
				std::lock_guard<std::mutex> hold(vector_lock);
				irq_matrix_online(m);
			}
			arrived++;
			while (arrived.load() < n)
				std::this_thread::yield();
		});
	}
	for (auto &t : threads)
		t.join();
	return cpus;
}

struct ModelCpu {
	std::set<unsigned int> alloc;		/* allocated, ordinary or managed */
	std::set<unsigned int> managed;		/* reserved for managed interrupts */
	bool online = false;

	unsigned int available() const
	{
		unsigned int used = (unsigned int)managed.size();

		for (unsigned int b : alloc)
			used += managed.count(b) ? 0 : 1;
		return (kEnd - kStart) - used;
	}

	unsigned int lowest_free() const
	{
		for (unsigned int b = kStart; b < kEnd; b++)
			if (!alloc.count(b) && !managed.count(b))
				return b;
		return kEnd;
	}
};

TEST(IrqMatrix, BestCpuFirstOfEquals)
{
	struct irq_matrix *m = irq_alloc_matrix(NR_VECTORS, kStart, kEnd);
	ASSERT_NE(m, nullptr);
	auto cpus = online_cpus(m, 2);
	unsigned int lo = std::min(cpus[0], cpus[1]), hi = std::max(cpus[0], cpus[1]);
	struct cpumask mask;
	unsigned int cpu;

	cpumask_clear(&mask);
	cpumask_set_cpu(lo, &mask);
	cpumask_set_cpu(hi, &mask);
	EXPECT_EQ(irq_matrix_alloc(m, &mask, false, &cpu), (int)kStart);
	EXPECT_EQ(cpu, lo);			/* equal: the first */
	EXPECT_EQ(irq_matrix_alloc(m, &mask, false, &cpu), (int)kStart);
	EXPECT_EQ(cpu, hi);			/* more available */
	EXPECT_EQ(irq_matrix_alloc(m, &mask, false, &cpu), (int)kStart + 1);
	EXPECT_EQ(cpu, lo);

	/* A CPU that is not online is never chosen. */
	cpumask_clear(&mask);
	cpumask_set_cpu(host::NR_HOST_CPUS - 1, &mask);
	EXPECT_EQ(irq_matrix_alloc(m, &mask, false, &cpu), -ENOSPC);
	irq_free_matrix(m);
}

TEST(IrqMatrix, RandomModel)
{
	unsigned long seed = host::test_seed();
	std::mt19937_64 rng(seed);
	struct irq_matrix *m = irq_alloc_matrix(NR_VECTORS, kStart, kEnd);
	ASSERT_NE(m, nullptr);
	auto cpus = online_cpus(m, 4);
	std::sort(cpus.begin(), cpus.end());
	std::map<unsigned int, ModelCpu> model;

	for (unsigned int c : cpus)
		model[c].online = true;

	for (int step = 0; step < 3000; step++) {
		SCOPED_TRACE(step);
		unsigned int op = rng() % 8;
		unsigned int c = cpus[rng() % cpus.size()];
		ModelCpu &mc = model[c];
		unsigned int cpu;

		if (op < 4) {
			/* Allocate on a random subset of the online CPUs. */
			struct cpumask mask;
			cpumask_clear(&mask);
			for (unsigned int x : cpus)
				if (rng() & 1)
					cpumask_set_cpu(x, &mask);
			/* Ascending CPU order: the first with strictly more available wins. */
			unsigned int best = ~0u, avail = 0;
			for (unsigned int x : cpus) {
				if (cpumask_test_cpu(x, &mask) && model[x].available() > avail) {
					best = x;
					avail = model[x].available();
				}
			}
			int bit = irq_matrix_alloc(m, &mask, false, &cpu);
			if (cpumask_empty(&mask)) {
				ASSERT_EQ(bit, -EINVAL);
			} else if (best == ~0u) {
				ASSERT_EQ(bit, -ENOSPC);
			} else {
				ASSERT_EQ(cpu, best);
				ASSERT_EQ(bit, (int)model[best].lowest_free());
				model[best].alloc.insert((unsigned int)bit);
			}
		} else if (op < 6) {
			/* Free an ordinary allocation. */
			std::vector<unsigned int> plain;
			for (unsigned int b : mc.alloc)
				if (!mc.managed.count(b))
					plain.push_back(b);
			if (plain.empty())
				continue;
			unsigned int b = plain[rng() % plain.size()];
			irq_matrix_free(m, c, b, false);
			mc.alloc.erase(b);
		} else if (op == 6) {
			/* Reserve a managed vector on one CPU. */
			int ret = irq_matrix_reserve_managed(m, cpumask_of(c));
			unsigned int b = mc.lowest_free();
			if (b == kEnd) {
				ASSERT_EQ(ret, -ENOSPC);
			} else {
				ASSERT_EQ(ret, 0);
				mc.managed.insert(b);
			}
		} else {
			/* Give back an unallocated managed reservation. */
			std::vector<unsigned int> free_managed;
			for (unsigned int b : mc.managed)
				if (!mc.alloc.count(b))
					free_managed.push_back(b);
			if (free_managed.empty())
				continue;
			irq_matrix_remove_managed(m, cpumask_of(c));
			mc.managed.erase(*std::min_element(free_managed.begin(), free_managed.end()));
		}

		unsigned int total = 0;
		for (unsigned int x : cpus) {
			total += model[x].available();
			ASSERT_EQ(irq_matrix_cpu_managed(m, x), model[x].managed.size());
		}
		ASSERT_EQ(irq_matrix_available(m, false), total);
	}
	for (unsigned int x : cpus)
		for (unsigned int b = kStart; b < kEnd; b++)
			ASSERT_EQ(irq_matrix_bit_used(m, x, b),
				  model[x].alloc.count(b) || model[x].managed.count(b));
	irq_free_matrix(m);
}

}	// namespace
