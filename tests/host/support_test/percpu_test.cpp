/* Processor numbers of host threads and per-CPU variables. */
#include <algorithm>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "host_support.h"

#include <norvu/percpu.h>
#include <norvu/preempt.h>
#include <norvu/smp.h>

namespace {

DEFINE_PER_CPU(long, hits);
DEFINE_PER_CPU(int, preset) = 7;
struct pair_of_ints {
	int a, b;
};
DEFINE_PER_CPU_ALIGNED(struct pair_of_ints, pairs);

TEST(PerCpu, ThreadsRunningAtOnceHaveDistinctStableIds)
{
	const int n = 16;
	std::mutex lock;
	std::set<int> ids;
	std::vector<std::thread> threads;
	std::atomic<int> arrived{0};

	for (int t = 0; t < n; t++)
		threads.emplace_back([&] {
			int id = smp_processor_id();
			EXPECT_GE(id, 0);
			EXPECT_LT(id, (int)nr_cpu_ids);
			/* All threads are alive at once here. */
			arrived++;
			while (arrived.load() < n)
				std::this_thread::yield();
			EXPECT_EQ(raw_smp_processor_id(), id);
			std::lock_guard<std::mutex> hold(lock);
			ids.insert(id);
		});
	for (auto &t : threads)
		t.join();
	EXPECT_EQ(ids.size(), (size_t)n);
	EXPECT_LE(nr_cpu_ids, (unsigned)NR_CPUS);
}

TEST(PerCpu, EachProcessorHasItsOwnCopy)
{
	int cpu;

	for_each_possible_cpu(cpu) {
		per_cpu(hits, cpu) = 0;
		EXPECT_EQ(per_cpu(preset, cpu), 7);	/* static initialisers reach every copy */
	}

	std::vector<std::thread> threads;
	std::vector<int> ids(8);
	std::atomic<int> arrived{0};
	for (int t = 0; t < 8; t++)
		threads.emplace_back([&, t] {
			ids[t] = get_cpu();
			for (int i = 0; i <= t; i++)
				this_cpu_inc(hits);
			this_cpu_ptr(&pairs)->a = t;
			put_cpu();
			arrived++;
			while (arrived.load() < 8)
				std::this_thread::yield();
		});
	for (auto &t : threads)
		t.join();

	long total = 0;
	for_each_possible_cpu(cpu)
		total += per_cpu(hits, cpu);
	EXPECT_EQ(total, 36);
	for (int t = 0; t < 8; t++) {
		EXPECT_EQ(per_cpu(hits, ids[t]), t + 1);
		EXPECT_EQ(per_cpu_ptr(&pairs, ids[t])->a, t);
	}
	EXPECT_EQ((uintptr_t)per_cpu_ptr(&pairs, 0) % 64, 0u);
	EXPECT_NE(per_cpu_ptr(&hits, 0), per_cpu_ptr(&hits, 1));
}

TEST(PerCpu, PreemptionCountNests)
{
	EXPECT_EQ(preempt_count(), 0);
	EXPECT_TRUE(in_task());
	preempt_disable();
	preempt_disable();
	EXPECT_EQ(preempt_count(), 2);
	EXPECT_TRUE(in_atomic());
	preempt_enable();
	preempt_enable();
	EXPECT_EQ(preempt_count(), 0);
	EXPECT_TRUE(preemptible());
}

} /* namespace */
