/*
 * Per-CPU counters: folding at the batch, exact sums after many threads (processors) added
 * concurrently, the comparison that sums only when the approximate value cannot decide, the
 * limited add, set, sync, destruction of an uninitialised counter, the dead-CPU fold and the
 * default batch.
 */
#include <atomic>
#include <random>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "host_support.h"

#include <norvu/cpumask.h>
#include <norvu/percpu.h>
#include <norvu/percpu_counter.h>

namespace {

s32 &delta(struct percpu_counter *fbc, int cpu)
{
	return *per_cpu_ptr(fbc->counters, cpu);
}

TEST(PercpuCounter, FoldsWhenTheDeltaReachesTheBatch)
{
	struct percpu_counter fbc;

	ASSERT_EQ(percpu_counter_init(&fbc, 100, GFP_KERNEL), 0);
	int cpu = smp_processor_id();
	for (int i = 0; i < 31; i++)
		percpu_counter_add_batch(&fbc, 1, 32);
	EXPECT_EQ(percpu_counter_read(&fbc), 100);
	EXPECT_EQ(delta(&fbc, cpu), 31);
	EXPECT_EQ(percpu_counter_sum(&fbc), 131);
	percpu_counter_add_batch(&fbc, 1, 32);
	EXPECT_EQ(percpu_counter_read(&fbc), 132);
	EXPECT_EQ(delta(&fbc, cpu), 0);

	percpu_counter_add_batch(&fbc, -40, 32);	/* |-40| >= 32: folds at once */
	EXPECT_EQ(percpu_counter_read(&fbc), 92);
	EXPECT_EQ(delta(&fbc, cpu), 0);

	percpu_counter_add_batch(&fbc, 5, 32);
	percpu_counter_sync(&fbc);
	EXPECT_EQ(percpu_counter_read(&fbc), 97);
	EXPECT_EQ(delta(&fbc, cpu), 0);

	percpu_counter_add_batch(&fbc, 7, 32);
	percpu_counter_set(&fbc, -5);
	EXPECT_EQ(delta(&fbc, cpu), 0);
	EXPECT_EQ(percpu_counter_sum(&fbc), -5);
	EXPECT_EQ(percpu_counter_read_positive(&fbc), 0);
	EXPECT_EQ(percpu_counter_sum_positive(&fbc), 0);
	percpu_counter_destroy(&fbc);
	EXPECT_FALSE(percpu_counter_initialized(&fbc));
	percpu_counter_destroy(&fbc);		/* already destroyed: nothing */
}

TEST(PercpuCounter, ManyThreadsSumExactly)
{
	const int nthreads = 16, per_thread = 20000;
	struct percpu_counter fbc[2];
	unsigned long seed = host::test_seed();
	std::atomic<long> expect[2] = { 0, 0 };

	ASSERT_EQ(percpu_counter_init_many(fbc, 0, GFP_KERNEL, 2), 0);
	EXPECT_EQ(fbc[1].counters, fbc[0].counters + 1);	/* one allocation */
	std::vector<std::thread> threads;
	for (int t = 0; t < nthreads; t++) {
		threads.emplace_back([&, t] {
			std::mt19937_64 rng(seed + t);
			long mine[2] = { 0, 0 };
			for (int i = 0; i < per_thread; i++) {
				int which = (int)(rng() % 2);
				s64 amount = (s64)(rng() % 21) - 10;
				if (rng() % 100 == 0)
					amount *= 1000;
				percpu_counter_add_batch(&fbc[which], amount, which ? 8 : 64);
				mine[which] += amount;
				if (i % 1000 == 0)
					(void)percpu_counter_sum(&fbc[which]);
			}
			expect[0] += mine[0];
			expect[1] += mine[1];
		});
	}
	for (auto &t : threads)
		t.join();
	EXPECT_EQ(percpu_counter_sum(&fbc[0]), expect[0].load());
	EXPECT_EQ(percpu_counter_sum(&fbc[1]), expect[1].load());
	/* The approximate value is within batch per CPU of the exact one. */
	EXPECT_LE(std::abs(percpu_counter_read(&fbc[0]) - expect[0].load()), 64L * nthreads);
	EXPECT_EQ(__percpu_counter_compare(&fbc[0], expect[0].load(), 64), 0);
	EXPECT_EQ(__percpu_counter_compare(&fbc[0], expect[0].load() - 1, 64), 1);
	EXPECT_EQ(__percpu_counter_compare(&fbc[0], expect[0].load() + 1, 64), -1);
	percpu_counter_destroy_many(fbc, 2);
}

TEST(PercpuCounter, CompareSumsOnlyWhenItMatters)
{
	struct percpu_counter fbc;

	ASSERT_EQ(percpu_counter_init(&fbc, 0, GFP_KERNEL), 0);
	percpu_counter_set(&fbc, 1000);
	delta(&fbc, 5) = -2000;			/* exact value -1000 */

	/* slack = 1 x 64 CPUs: the approximate 1000 is far above 0 and decides. */
	EXPECT_EQ(__percpu_counter_compare(&fbc, 0, 1), 1);
	/* slack = 100 x 64: it cannot decide; the exact sum does. */
	EXPECT_EQ(__percpu_counter_compare(&fbc, 0, 100), -1);
	EXPECT_EQ(__percpu_counter_compare(&fbc, -1000, 100), 0);

	/*
	 * A batch so large that batch x CPUs does not fit 32 bits: the slack must not wrap, or
	 * the approximate value would wrongly decide.
	 */
	EXPECT_EQ(__percpu_counter_compare(&fbc, 0, 1 << 30), -1);
	percpu_counter_destroy(&fbc);
}

TEST(PercpuCounter, LimitedAdd)
{
	struct percpu_counter fbc;

	ASSERT_EQ(percpu_counter_init(&fbc, 0, GFP_KERNEL), 0);
	EXPECT_TRUE(__percpu_counter_limited_add(&fbc, 0, 0, 32));
	EXPECT_TRUE(__percpu_counter_limited_add(&fbc, 100, 60, 32));
	EXPECT_FALSE(__percpu_counter_limited_add(&fbc, 100, 41, 32));
	EXPECT_EQ(percpu_counter_sum(&fbc), 60);
	EXPECT_TRUE(__percpu_counter_limited_add(&fbc, 100, 40, 32));
	EXPECT_EQ(percpu_counter_sum(&fbc), 100);
	EXPECT_FALSE(__percpu_counter_limited_add(&fbc, 100, 1, 32));
	EXPECT_EQ(percpu_counter_sum(&fbc), 100);

	/* Negative amounts never take the exact total below the limit, with many threads. */
	percpu_counter_set(&fbc, 5000);
	std::atomic<long> taken{ 0 };
	std::vector<std::thread> threads;
	for (int t = 0; t < 8; t++) {
		threads.emplace_back([&] {
			for (int i = 0; i < 2000; i++) {
				if (__percpu_counter_limited_add(&fbc, 0, -3, 16))
					taken += 3;
			}
		});
	}
	for (auto &t : threads)
		t.join();
	EXPECT_GE(percpu_counter_sum(&fbc), 0);
	EXPECT_EQ(percpu_counter_sum(&fbc), 5000 - taken.load());
	EXPECT_LT(percpu_counter_sum(&fbc), 3);
	percpu_counter_destroy(&fbc);
}

TEST(PercpuCounter, DestroyingAnUninitialisedCounterDoesNothing)
{
	struct percpu_counter fbc = {};

	percpu_counter_destroy(&fbc);
	EXPECT_EQ(fbc.counters, nullptr);
}

TEST(PercpuCounter, DeadCpuIsFoldedAndNoLongerSummed)
{
	struct percpu_counter fbc;
	struct cpumask saved;

	cpumask_copy(&saved, cpu_online_mask);
	ASSERT_EQ(percpu_counter_init(&fbc, 10, GFP_KERNEL), 0);
	delta(&fbc, 7) = 25;
	EXPECT_EQ(percpu_counter_sum(&fbc), 35);

	set_cpu_online(7, false);
	EXPECT_EQ(percpu_counter_cpu_dead(7), 0);
	EXPECT_EQ(delta(&fbc, 7), 0);
	EXPECT_EQ(percpu_counter_read(&fbc), 35);
	delta(&fbc, 7) = 1000;			/* an offline CPU's delta is not visited */
	EXPECT_EQ(percpu_counter_sum(&fbc), 35);
	delta(&fbc, 7) = 0;
	init_cpu_online(&saved);
	percpu_counter_destroy(&fbc);
}

TEST(PercpuCounter, DefaultBatchGrowsWithOnlineCpus)
{
	struct cpumask saved, m = {};

	cpumask_copy(&saved, cpu_online_mask);
	for (unsigned int c = 0; c < 4; c++)
		cpumask_set_cpu(c, &m);
	init_cpu_online(&m);
	EXPECT_EQ(compute_batch_value(0), 0);
	EXPECT_EQ(percpu_counter_batch, 32);
	for (unsigned int c = 4; c < 20; c++)
		cpumask_set_cpu(c, &m);
	init_cpu_online(&m);
	compute_batch_value(0);
	EXPECT_EQ(percpu_counter_batch, 40);
	init_cpu_online(&saved);
	compute_batch_value(0);
	EXPECT_EQ(percpu_counter_batch, 2 * (int)nr_cpu_ids);
}

} /* namespace */
