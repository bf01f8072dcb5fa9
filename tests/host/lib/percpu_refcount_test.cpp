/*
 * Per-CPU reference counts on host threads (each a processor) and the host RCU: per-CPU
 * counting, kill with its confirmation after a grace period, release exactly once on zero,
 * tryget_live after kill, switching to atomic mode and back, dead initialisation and reinit,
 * exit, the misuse warnings, and a kill racing with many getters and putters.
 */
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "host_support.h"

#include <norvu/kernel.h>
#include <norvu/percpu-refcount.h>
#include <norvu/percpu.h>
#include <norvu/rcupdate.h>

namespace {

struct Obj {
	struct percpu_ref ref;
	std::atomic<int> released{ 0 };
	std::atomic<int> confirmed{ 0 };
};

Obj *obj_of(struct percpu_ref *ref)
{
	return container_of(ref, struct Obj, ref);
}

void release(struct percpu_ref *ref)
{
	obj_of(ref)->released++;
}

void confirm(struct percpu_ref *ref)
{
	obj_of(ref)->confirmed++;
}

const unsigned long BIAS = 1UL << 63;

unsigned long percpu_value(struct percpu_ref *ref, int cpu)
{
	return *per_cpu_ptr((unsigned long __percpu *)(ref->percpu_count_ptr & ~3UL), cpu);
}

/* Run fn on a thread of its own: another processor. */
template <typename F> void on_other_cpu(F fn)
{
	std::thread t(fn);
	t.join();
}

TEST(PercpuRef, PerCpuGetsAndPutsLeaveTheAtomicCountAlone)
{
	Obj o;
	int cpu_a = -1, cpu_b = -1;

	ASSERT_EQ(percpu_ref_init(&o.ref, release, 0, GFP_KERNEL), 0);
	EXPECT_EQ((unsigned long)atomic_long_read(&o.ref.data->count), BIAS + 1);
	EXPECT_EQ(o.ref.percpu_count_ptr & 3, 0u);

	/* Two gets on one processor and two puts on another (both threads alive at once). */
	std::atomic<int> step{ 0 };
	std::thread a([&] {
		cpu_a = smp_processor_id();
		percpu_ref_get(&o.ref);
		percpu_ref_get(&o.ref);
		step = 1;
		while (step != 2)
			std::this_thread::yield();
	});
	while (step != 1)
		std::this_thread::yield();
	on_other_cpu([&] {
		cpu_b = smp_processor_id();
		percpu_ref_put(&o.ref);
		percpu_ref_put(&o.ref);
	});
	EXPECT_NE(cpu_a, cpu_b);
	EXPECT_EQ(percpu_value(&o.ref, cpu_a), 2u);
	EXPECT_EQ(percpu_value(&o.ref, cpu_b), (unsigned long)-2);
	step = 2;
	a.join();
	EXPECT_EQ((unsigned long)atomic_long_read(&o.ref.data->count), BIAS + 1);
	EXPECT_FALSE(percpu_ref_is_zero(&o.ref));
	EXPECT_FALSE(percpu_ref_is_dying(&o.ref));

	percpu_ref_kill(&o.ref);
	rcu_barrier();
	EXPECT_EQ(o.released, 1);
	EXPECT_TRUE(percpu_ref_is_zero(&o.ref));
	percpu_ref_exit(&o.ref);
}

TEST(PercpuRef, KillConfirmsAfterAGracePeriodAndReleasesOnTheLastPut)
{
	Obj o;

	ASSERT_EQ(percpu_ref_init(&o.ref, release, 0, GFP_KERNEL), 0);
	for (int i = 0; i < 3; i++)
		percpu_ref_get(&o.ref);

	percpu_ref_kill_and_confirm(&o.ref, confirm);
	EXPECT_TRUE(percpu_ref_is_dying(&o.ref));
	EXPECT_FALSE(percpu_ref_tryget_live(&o.ref));
	rcu_barrier();
	EXPECT_EQ(o.confirmed, 1);
	EXPECT_EQ(o.released, 0);
	EXPECT_EQ(atomic_long_read(&o.ref.data->count), 3);

	/* tryget still works on a dead ref while references remain. */
	EXPECT_TRUE(percpu_ref_tryget(&o.ref));
	percpu_ref_put(&o.ref);
	for (int i = 0; i < 3; i++) {
		EXPECT_EQ(o.released, 0);
		percpu_ref_put(&o.ref);
	}
	EXPECT_EQ(o.released, 1);
	EXPECT_EQ(o.confirmed, 1);
	EXPECT_TRUE(percpu_ref_is_zero(&o.ref));
	EXPECT_FALSE(percpu_ref_tryget(&o.ref));
	EXPECT_FALSE(percpu_ref_tryget_live(&o.ref));
	/* Without ALLOW_REINIT the per-CPU counter went with the switch. */
	EXPECT_EQ(o.ref.percpu_count_ptr, 3u);

	percpu_ref_exit(&o.ref);
	EXPECT_EQ(o.ref.data, nullptr);
	EXPECT_TRUE(percpu_ref_is_zero(&o.ref));
}

TEST(PercpuRef, SwitchToAtomicAndBack)
{
	Obj o;

	ASSERT_EQ(percpu_ref_init(&o.ref, release, PERCPU_REF_ALLOW_REINIT, GFP_KERNEL), 0);
	percpu_ref_get(&o.ref);
	percpu_ref_switch_to_atomic_sync(&o.ref);
	EXPECT_EQ(o.ref.percpu_count_ptr & 3, (unsigned long)__PERCPU_REF_ATOMIC);
	/* The confirming callback drops the switch's own reference after waking us. */
	rcu_barrier();
	EXPECT_EQ(atomic_long_read(&o.ref.data->count), 2);
	EXPECT_EQ(o.ref.data->confirm_switch, nullptr);

	/* Atomic mode again: confirmed at once. */
	percpu_ref_switch_to_atomic(&o.ref, confirm);
	EXPECT_EQ(o.confirmed, 1);

	percpu_ref_switch_to_percpu(&o.ref);
	EXPECT_EQ(o.ref.percpu_count_ptr & 3, 0u);
	EXPECT_EQ((unsigned long)atomic_long_read(&o.ref.data->count), BIAS + 2);
	percpu_ref_put(&o.ref);
	percpu_ref_kill(&o.ref);
	rcu_barrier();
	EXPECT_EQ(o.released, 1);
	/* The counter stays allocated: a dead ref can come back in per-CPU mode. */
	EXPECT_GT(o.ref.percpu_count_ptr, 3u);
	percpu_ref_reinit(&o.ref);
	EXPECT_EQ(o.ref.percpu_count_ptr & 3, 0u);
	EXPECT_FALSE(percpu_ref_is_zero(&o.ref));
	percpu_ref_kill(&o.ref);
	rcu_barrier();
	EXPECT_EQ(o.released, 2);
	percpu_ref_exit(&o.ref);
}

/* Switching a live ref to atomic mode without ALLOW_REINIT frees its counter, not its life. */
TEST(PercpuRef, LiveAtomicRefWithoutReinitStaysAlive)
{
	Obj o;

	ASSERT_EQ(percpu_ref_init(&o.ref, release, 0, GFP_KERNEL), 0);
	percpu_ref_switch_to_atomic_sync(&o.ref);
	EXPECT_FALSE(percpu_ref_is_dying(&o.ref));
	EXPECT_TRUE(percpu_ref_tryget_live(&o.ref));
	percpu_ref_put(&o.ref);
	host::clear_log();
	percpu_ref_kill(&o.ref);		/* the first kill: no warning */
	EXPECT_EQ(host::log().find("called more than once"), std::string::npos);
	EXPECT_EQ(o.released, 1);
	percpu_ref_exit(&o.ref);
}

TEST(PercpuRef, BackToPerCpuNeedsAllowReinit)
{
	Obj o;

	ASSERT_EQ(percpu_ref_init(&o.ref, release, 0, GFP_KERNEL), 0);
	percpu_ref_switch_to_atomic_sync(&o.ref);
	host::clear_log();
	percpu_ref_switch_to_percpu(&o.ref);
	EXPECT_NE(host::log().find("WARNING"), std::string::npos);
	EXPECT_EQ(o.ref.percpu_count_ptr, (unsigned long)__PERCPU_REF_ATOMIC);
	EXPECT_EQ(atomic_long_read(&o.ref.data->count), 1);

	/* Resurrecting a live ref is misuse: it warns, and the reference it takes counts. */
	host::clear_log();
	percpu_ref_resurrect(&o.ref);
	EXPECT_NE(host::log().find("WARNING"), std::string::npos);
	EXPECT_EQ(atomic_long_read(&o.ref.data->count), 2);
	percpu_ref_put(&o.ref);
	percpu_ref_kill(&o.ref);
	EXPECT_EQ(o.released, 1);
	percpu_ref_exit(&o.ref);
}

TEST(PercpuRef, InitDeadThenReinit)
{
	Obj o;

	ASSERT_EQ(percpu_ref_init(&o.ref, release, PERCPU_REF_INIT_DEAD, GFP_KERNEL), 0);
	EXPECT_EQ(atomic_long_read(&o.ref.data->count), 0);
	EXPECT_EQ(o.ref.percpu_count_ptr & 3, 3u);
	EXPECT_TRUE(o.ref.data->allow_reinit);
	EXPECT_TRUE(percpu_ref_is_zero(&o.ref));
	percpu_ref_reinit(&o.ref);
	EXPECT_EQ(o.ref.percpu_count_ptr & 3, 0u);
	EXPECT_EQ((unsigned long)atomic_long_read(&o.ref.data->count), BIAS + 1);
	percpu_ref_kill(&o.ref);
	rcu_barrier();
	EXPECT_EQ(o.released, 1);
	percpu_ref_exit(&o.ref);

	Obj b;
	ASSERT_EQ(percpu_ref_init(&b.ref, release, PERCPU_REF_INIT_ATOMIC, GFP_KERNEL), 0);
	EXPECT_EQ(atomic_long_read(&b.ref.data->count), 1);
	EXPECT_EQ(b.ref.percpu_count_ptr & 3, 1u);
	percpu_ref_put(&b.ref);
	EXPECT_EQ(b.released, 1);
	percpu_ref_exit(&b.ref);
}

TEST(PercpuRef, KillingTwiceWarnsAndDropsASecondReference)
{
	Obj o;

	ASSERT_EQ(percpu_ref_init(&o.ref, release, 0, GFP_KERNEL), 0);
	percpu_ref_get(&o.ref);
	percpu_ref_kill(&o.ref);
	host::clear_log();
	percpu_ref_kill(&o.ref);
	EXPECT_NE(host::log().find("percpu_ref_kill_and_confirm called more than once on"),
		  std::string::npos) << host::log();
	rcu_barrier();
	EXPECT_EQ(o.released, 1);
	percpu_ref_exit(&o.ref);
}

TEST(PercpuRef, ExitKeepsTheLastCount)
{
	Obj o;

	ASSERT_EQ(percpu_ref_init(&o.ref, release, PERCPU_REF_INIT_ATOMIC, GFP_KERNEL), 0);
	percpu_ref_get(&o.ref);
	percpu_ref_exit(&o.ref);
	EXPECT_EQ(o.ref.percpu_count_ptr, 3u | (2u << 2));
	EXPECT_FALSE(percpu_ref_is_zero(&o.ref));
	percpu_ref_exit(&o.ref);		/* again: nothing to free */
	EXPECT_EQ(o.ref.percpu_count_ptr, 3u | (2u << 2));
}

TEST(PercpuRef, KillRacingWithGettersReleasesOnce)
{
	for (int round = 0; round < 5; round++) {
		Obj o;
		std::atomic<bool> stop{ false };
		std::atomic<long> live_gets{ 0 };

		ASSERT_EQ(percpu_ref_init(&o.ref, release, 0, GFP_KERNEL), 0);
		std::vector<std::thread> threads;
		for (int t = 0; t < 6; t++) {
			threads.emplace_back([&] {
				while (!stop) {
					if (percpu_ref_tryget_live(&o.ref)) {
						live_gets++;
						percpu_ref_get_many(&o.ref, 3);
						percpu_ref_put_many(&o.ref, 2);
						percpu_ref_put(&o.ref);
						percpu_ref_put(&o.ref);
					}
				}
			});
		}
		while (live_gets < 1000)
			std::this_thread::yield();
		percpu_ref_kill_and_confirm(&o.ref, confirm);
		synchronize_rcu();
		stop = true;
		for (auto &t : threads)
			t.join();
		rcu_barrier();
		EXPECT_EQ(o.confirmed, 1);
		EXPECT_EQ(o.released, 1);
		EXPECT_TRUE(percpu_ref_is_zero(&o.ref));
		percpu_ref_exit(&o.ref);
	}
}

} /* namespace */
