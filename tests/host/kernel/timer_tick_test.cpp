/*
 * What the tick runs, driven by hand on host threads (each thread is a CPU): expired timers of
 * the calling CPU only, callbacks that re-arm, timer_delete_sync() and hrtimer_cancel() waiting
 * for a callback that runs on another CPU, high-resolution expiry, restart and forwarding.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "host_support.h"
#include "host_time.h"

#include <norvu/hrtimer.h>
#include <norvu/irqflags.h>
#include <norvu/jiffies.h>
#include <norvu/smp.h>
#include <norvu/timer.h>

namespace {

using namespace std::chrono_literals;

/* The tick of the calling thread's CPU. */
void tick()
{
	unsigned long flags;

	local_irq_save(flags);
	run_local_timers();
	local_irq_restore(flags);
}

struct counted_timer {
	struct timer_list timer;
	std::atomic<int> fired{0};
	int rearm = 0;			/* re-arm this many times, one jiffy ahead */
	std::atomic<bool> entered{false};
	std::atomic<bool> release{true};
};

void counted_fn(struct timer_list *t)
{
	struct counted_timer *ct = timer_container_of(ct, t, timer);

	ct->entered = true;
	while (!ct->release.load())
		std::this_thread::yield();
	ct->fired++;
	if (ct->rearm > 0) {
		ct->rearm--;
		mod_timer(t, jiffies + 1);
	}
}

class TimerTick : public ::testing::Test {
protected:
	unsigned long long start = 100000;

	void SetUp() override
	{
		host::set_jiffies(start);
		host::set_ktime(1000000000);
	}

	void TearDown() override
	{
		host::release_jiffies();
		host::release_clocks();
	}
};

TEST_F(TimerTick, ExpiredTimersOfThisCpuRunFromItsTick)
{
	counted_timer a, b;

	timer_setup(&a.timer, counted_fn, 0);
	timer_setup(&b.timer, counted_fn, 0);
	EXPECT_EQ(mod_timer(&a.timer, start + 5), 0);
	EXPECT_EQ(mod_timer(&b.timer, start + 1), 0);
	EXPECT_EQ(mod_timer(&b.timer, start + 1), 1);

	tick();
	EXPECT_EQ(a.fired, 0);
	EXPECT_EQ(b.fired, 0);
	host::advance_jiffies(1);
	tick();
	EXPECT_EQ(b.fired, 1);
	EXPECT_FALSE(timer_pending(&b.timer));
	EXPECT_TRUE(timer_pending(&a.timer));
	host::advance_jiffies(3);
	tick();
	EXPECT_EQ(a.fired, 0);
	host::advance_jiffies(10);
	tick();
	tick();
	EXPECT_EQ(a.fired, 1);
	EXPECT_EQ(b.fired, 1);
}

TEST_F(TimerTick, AnotherCpusTimerWaitsForThatCpusTick)
{
	counted_timer a;

	timer_setup(&a.timer, counted_fn, 0);
	a.timer.expires = start;
	add_timer_on(&a.timer, (raw_smp_processor_id() + 1) % (int)nr_cpu_ids);
	tick();
	EXPECT_EQ(a.fired, 0);
	EXPECT_EQ(timer_delete(&a.timer), 1);

	/* Armed from another thread: that thread's CPU runs it. */
	std::thread([&] {
		mod_timer(&a.timer, start);
		tick();
	}).join();
	EXPECT_EQ(a.fired, 1);
}

TEST_F(TimerTick, ACallbackMayRearmItsTimer)
{
	counted_timer a;

	timer_setup(&a.timer, counted_fn, 0);
	a.rearm = 2;
	mod_timer(&a.timer, start);
	for (int i = 0; i < 5; i++) {
		tick();
		host::advance_jiffies(1);
	}
	EXPECT_EQ(a.fired, 3);
	EXPECT_FALSE(timer_pending(&a.timer));
}

void rearm_now_fn(struct timer_list *t)
{
	struct counted_timer *ct = timer_container_of(ct, t, timer);

	ct->fired++;
	if (ct->rearm-- > 0)
		mod_timer(t, jiffies);
}

TEST_F(TimerTick, ARearmAlreadyDueWaitsForTheNextTick)
{
	counted_timer a;

	timer_setup(&a.timer, rearm_now_fn, 0);
	a.rearm = 3;
	mod_timer(&a.timer, start);
	tick();
	EXPECT_EQ(a.fired, 1);
	tick();
	EXPECT_EQ(a.fired, 2);
	tick();
	tick();
	tick();
	EXPECT_EQ(a.fired, 4);
	EXPECT_FALSE(timer_pending(&a.timer));
}

TEST_F(TimerTick, DeleteSyncWaitsForTheRunningCallback)
{
	counted_timer a;
	std::atomic<bool> deleted{false};
	int ret = -2;

	timer_setup(&a.timer, counted_fn, 0);
	a.release = false;
	a.rearm = 1;		/* it re-arms itself on the way out */
	std::thread cpu([&] {
		mod_timer(&a.timer, start);
		tick();
	});
	while (!a.entered)
		std::this_thread::yield();

	std::thread deleter([&] {
		ret = timer_delete_sync(&a.timer);
		deleted = true;
	});
	std::this_thread::sleep_for(30ms);
	EXPECT_FALSE(deleted);
	a.release = true;
	deleter.join();
	cpu.join();
	EXPECT_TRUE(deleted);
	EXPECT_EQ(a.fired, 1);
	/* The re-arm made by the callback was undone. */
	EXPECT_EQ(ret, 1);
	EXPECT_FALSE(timer_pending(&a.timer));
}

struct counted_hrtimer {
	struct hrtimer timer;
	std::atomic<int> fired{0};
	int restarts = 0;
	ktime_t interval = 0;
	std::atomic<bool> entered{false};
	std::atomic<bool> release{true};
};

enum hrtimer_restart counted_hrtimer_fn(struct hrtimer *t)
{
	struct counted_hrtimer *ct = container_of(t, struct counted_hrtimer, timer);

	ct->entered = true;
	while (!ct->release.load())
		std::this_thread::yield();
	ct->fired++;
	if (ct->restarts-- > 0) {
		hrtimer_forward_now(t, ct->interval);
		return HRTIMER_RESTART;
	}
	return HRTIMER_NORESTART;
}

TEST_F(TimerTick, HrtimerExpiresAtItsTime)
{
	counted_hrtimer h;
	ktime_t now = 1000000000;

	hrtimer_setup(&h.timer, counted_hrtimer_fn, CLOCK_MONOTONIC, HRTIMER_MODE_REL_HARD);
	hrtimer_start(&h.timer, ms_to_ktime(2), HRTIMER_MODE_REL_HARD);
	EXPECT_EQ(hrtimer_get_expires(&h.timer), now + ms_to_ktime(2));
	EXPECT_EQ(hrtimer_get_remaining(&h.timer), ms_to_ktime(2));

	host::set_ktime(now + ms_to_ktime(2) - 1);
	tick();
	EXPECT_EQ(h.fired, 0);
	EXPECT_TRUE(hrtimer_active(&h.timer));
	host::set_ktime(now + ms_to_ktime(2));
	tick();
	EXPECT_EQ(h.fired, 1);
	EXPECT_FALSE(hrtimer_active(&h.timer));

	/* A negative relative time is now; a huge one saturates. */
	hrtimer_start(&h.timer, -5, HRTIMER_MODE_REL);
	EXPECT_EQ(hrtimer_get_expires(&h.timer), now + ms_to_ktime(2));
	tick();
	EXPECT_EQ(h.fired, 2);
	hrtimer_start(&h.timer, KTIME_MAX - 1, HRTIMER_MODE_REL);
	EXPECT_EQ(hrtimer_get_expires(&h.timer), KTIME_MAX);
	EXPECT_EQ(hrtimer_cancel(&h.timer), 1);
}

TEST_F(TimerTick, HrtimerRestartsByForwarding)
{
	counted_hrtimer h;
	ktime_t now = 1000000000;

	h.restarts = 2;
	h.interval = ms_to_ktime(1);
	hrtimer_setup(&h.timer, counted_hrtimer_fn, CLOCK_MONOTONIC, HRTIMER_MODE_ABS);
	hrtimer_start(&h.timer, now, HRTIMER_MODE_ABS_PINNED);
	tick();
	EXPECT_EQ(h.fired, 1);
	EXPECT_TRUE(hrtimer_is_queued(&h.timer));
	EXPECT_EQ(hrtimer_get_expires(&h.timer), now + ms_to_ktime(1));
	/* Three intervals late: forwarded past now in one step. */
	host::set_ktime(now + ms_to_ktime(3) + 10);
	tick();
	EXPECT_EQ(h.fired, 2);
	EXPECT_EQ(hrtimer_get_expires(&h.timer), now + ms_to_ktime(4));
	host::set_ktime(now + ms_to_ktime(4));
	tick();
	EXPECT_EQ(h.fired, 3);
	EXPECT_FALSE(hrtimer_active(&h.timer));
}

TEST_F(TimerTick, HrtimerCancelWaitsForTheRunningCallback)
{
	counted_hrtimer h;
	std::atomic<bool> cancelled{false};

	hrtimer_setup(&h.timer, counted_hrtimer_fn, CLOCK_MONOTONIC, HRTIMER_MODE_REL_HARD);
	h.release = false;
	h.restarts = 1;
	h.interval = ms_to_ktime(1);
	std::thread cpu([&] {
		hrtimer_start(&h.timer, 0, HRTIMER_MODE_REL_HARD);
		tick();
	});
	while (!h.entered)
		std::this_thread::yield();

	EXPECT_EQ(hrtimer_try_to_cancel(&h.timer), -1);
	EXPECT_TRUE(hrtimer_active(&h.timer));
	EXPECT_TRUE(hrtimer_callback_running(&h.timer));
	std::thread canceller([&] {
		EXPECT_EQ(hrtimer_cancel(&h.timer), 1);	/* the restart it made */
		cancelled = true;
	});
	std::this_thread::sleep_for(30ms);
	EXPECT_FALSE(cancelled);
	h.release = true;
	canceller.join();
	cpu.join();
	EXPECT_EQ(h.fired, 1);
	EXPECT_FALSE(hrtimer_active(&h.timer));
}

TEST_F(TimerTick, HrtimerForwardCountsIntervals)
{
	static const struct {
		ktime_t expires, now, interval;
		u64 overruns;
		ktime_t new_expires;
	} cases[] = {
		{ 1000, 500, 100, 0, 1000 },
		{ 1000, 1000, 100, 1, 1100 },
		{ 1000, 1099, 100, 1, 1100 },
		{ 1000, 1100, 100, 2, 1200 },
		{ 1000, 3500, 1000, 3, 4000 },
		{ 1000, 1500, 0, 501, 1501 },	/* below the resolution: one resolution step */
		{ KTIME_MAX - 10, KTIME_MAX - 5, 100, 1, KTIME_MAX },
	};
	struct hrtimer t;

	hrtimer_setup(&t, counted_hrtimer_fn, CLOCK_MONOTONIC, HRTIMER_MODE_ABS);
	for (const auto &c : cases) {
		SCOPED_TRACE(c.now);
		hrtimer_set_expires(&t, c.expires);
		EXPECT_EQ(hrtimer_forward(&t, c.now, c.interval), c.overruns);
		EXPECT_EQ(hrtimer_get_expires(&t), c.new_expires);
	}
}

} /* namespace */
