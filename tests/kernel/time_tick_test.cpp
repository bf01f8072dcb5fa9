/*
 * The periodic tick and what it runs: the tick count rises once interrupts are on, timer-list
 * timers fire after their expiry and not after timer_delete(), high-resolution timers fire,
 * restart and cancel, hrtimer_forward() counts intervals, and ktime_get() never goes back.
 * Each test enables interrupts for a bounded wait, then restores them.
 */
#include <norvu/ktest.h>
#include <norvu/clockchips.h>
#include <norvu/hrtimer.h>
#include <norvu/irqflags.h>
#include <norvu/jiffies.h>
#include <norvu/ktime.h>
#include <norvu/sched/clock.h>
#include <norvu/preempt.h>
#include <norvu/smp.h>
#include <norvu/tick.h>
#include <norvu/timekeeping.h>
#include <norvu/time.h>
#include <norvu/timer.h>
#include <arch/processor.h>

/* Spins with interrupts on until @cond() holds or @max_ms of monotonic time pass. */
template <typename Cond> static bool wait_irqs_on(Cond cond, u64 max_ms)
{
	unsigned long flags;
	u64 end = ktime_get_ns() + max_ms * NSEC_PER_MSEC;
	bool ok;

	local_irq_save(flags);
	local_irq_enable();
	while (!(ok = cond()) && ktime_get_ns() < end)
		cpu_relax();
	local_irq_restore(flags);
	return ok;
}

static bool have_tick(void)
{
	return this_cpu_ptr(&tick_cpu_device)->evtdev != nullptr;
}

KTEST(time_tick, device_set_up)
{
	struct clock_event_device *dev = this_cpu_ptr(&tick_cpu_device)->evtdev;

	KASSERT_TRUE(dev != nullptr);
	KEXPECT_TRUE(dev->event_handler == tick_handle_periodic);
	KEXPECT_TRUE(clockevent_state_periodic(dev) || clockevent_state_oneshot(dev));
	KEXPECT_FALSE(dev->features & CLOCK_EVT_FEAT_DUMMY);
}

KTEST(time_tick, runs_once_interrupts_are_on)
{
	int cpu = smp_processor_id();
	unsigned long flags, before;
	u64 t0;

	KASSERT_TRUE(have_tick());

	/* Interrupts off: no tick. */
	local_irq_save(flags);
	before = tick_count(cpu);
	t0 = ktime_get_ns();
	while (ktime_get_ns() - t0 < 3 * NSEC_PER_MSEC)
		cpu_relax();
	KEXPECT_EQ(tick_count(cpu), before);
	local_irq_restore(flags);

	before = tick_count(cpu);
	KEXPECT_TRUE(wait_irqs_on([&] { return tick_count(cpu) >= before + 5; }, 2000));
	KEXPECT_GE(tick_count(cpu), before + 5);
}

static struct {
	struct timer_list timer;
	unsigned long fired_at;
	unsigned long ticks_at;
	int fired;
	bool in_irq;
} tt;

static void tt_fn(struct timer_list *t)
{
	(void)t;
	tt.fired_at = jiffies;
	tt.ticks_at = tick_count(smp_processor_id());
	tt.in_irq = in_hardirq();
	WRITE_ONCE(tt.fired, tt.fired + 1);
}

KTEST(time_tick, timer_fires_after_its_expiry)
{
	int cpu = smp_processor_id();
	unsigned long start, ticks;

	unsigned long flags;

	KASSERT_TRUE(have_tick());
	tt = {};
	timer_setup(&tt.timer, tt_fn, 0);
	/* Armed with interrupts off (the tests may run with them on). */
	local_irq_save(flags);
	start = jiffies;
	ticks = tick_count(cpu);
	KEXPECT_EQ(mod_timer(&tt.timer, start + 5), 0);
	KEXPECT_TRUE(timer_pending(&tt.timer));
	local_irq_restore(flags);

	KEXPECT_TRUE(wait_irqs_on([] { return READ_ONCE(tt.fired) != 0; }, 2000));
	KEXPECT_EQ(tt.fired, 1);
	KEXPECT_GE(tt.fired_at - start, 5ul);
	/* Run by the first tick that finds it due: within a few ticks of its expiry. */
	KEXPECT_LE(tt.fired_at - start, 5ul + 20);
	KEXPECT_GE(tt.ticks_at - ticks, 1ul);
	KEXPECT_LE(tt.ticks_at - ticks, 5ul + 20);
	KEXPECT_TRUE(tt.in_irq);
	KEXPECT_FALSE(timer_pending(&tt.timer));

	/* Fired once only. */
	wait_irqs_on([] { return false; }, 10);
	KEXPECT_EQ(tt.fired, 1);
	KEXPECT_EQ(timer_delete_sync(&tt.timer), 0);
}

KTEST(time_tick, deleted_timer_does_not_fire)
{
	unsigned long flags;

	KASSERT_TRUE(have_tick());
	tt = {};
	timer_setup(&tt.timer, tt_fn, 0);
	/* Armed and deleted with interrupts off (the tests may run with them on). */
	local_irq_save(flags);
	tt.timer.expires = jiffies + 5;
	add_timer(&tt.timer);
	KEXPECT_EQ(timer_delete(&tt.timer), 1);
	KEXPECT_EQ(timer_delete(&tt.timer), 0);
	KEXPECT_FALSE(timer_pending(&tt.timer));

	/* Re-armed and deleted synchronously. */
	mod_timer(&tt.timer, jiffies + 5);
	KEXPECT_EQ(timer_delete_sync(&tt.timer), 1);
	local_irq_restore(flags);

	wait_irqs_on([] { return READ_ONCE(tt.fired) != 0; }, 30);
	KEXPECT_EQ(tt.fired, 0);

	/* A shut-down timer cannot run again. */
	local_irq_save(flags);
	mod_timer(&tt.timer, jiffies);
	KEXPECT_EQ(timer_shutdown_sync(&tt.timer), 1);
	local_irq_restore(flags);
	KEXPECT_TRUE(tt.timer.function == nullptr);
	wait_irqs_on([] { return READ_ONCE(tt.fired) != 0; }, 5);
	KEXPECT_EQ(tt.fired, 0);
}

static struct {
	struct hrtimer timer;
	ktime_t fired_at;
	int fired;
	int restarts;
	bool in_irq;
} ht;

static enum hrtimer_restart ht_once(struct hrtimer *t)
{
	ht.fired_at = hrtimer_cb_get_time(t);
	ht.in_irq = in_hardirq();
	WRITE_ONCE(ht.fired, ht.fired + 1);
	return HRTIMER_NORESTART;
}

static enum hrtimer_restart ht_periodic(struct hrtimer *t)
{
	WRITE_ONCE(ht.fired, ht.fired + 1);
	if (ht.fired >= ht.restarts)
		return HRTIMER_NORESTART;
	hrtimer_forward_now(t, ms_to_ktime(1));
	return HRTIMER_RESTART;
}

KTEST(time_tick, hrtimer_relative_fires)
{
	ktime_t start;

	KASSERT_TRUE(have_tick());
	ht = {};
	hrtimer_setup(&ht.timer, ht_once, CLOCK_MONOTONIC, HRTIMER_MODE_REL_HARD);
	KEXPECT_FALSE(hrtimer_active(&ht.timer));
	unsigned long flags;

	local_irq_save(flags);
	start = ktime_get();
	hrtimer_start(&ht.timer, ms_to_ktime(2), HRTIMER_MODE_REL_HARD);
	KEXPECT_TRUE(hrtimer_active(&ht.timer));
	KEXPECT_TRUE(hrtimer_is_queued(&ht.timer));
	KEXPECT_GE(hrtimer_get_expires(&ht.timer) - start, ms_to_ktime(2));
	local_irq_restore(flags);

	KEXPECT_TRUE(wait_irqs_on([] { return READ_ONCE(ht.fired) != 0; }, 2000));
	KEXPECT_EQ(ht.fired, 1);
	KEXPECT_GE(ht.fired_at - start, ms_to_ktime(2));
	KEXPECT_TRUE(ht.in_irq);
	KEXPECT_FALSE(hrtimer_active(&ht.timer));
	KEXPECT_EQ(hrtimer_try_to_cancel(&ht.timer), 0);
}

KTEST(time_tick, hrtimer_absolute_cancel_and_restart)
{
	KASSERT_TRUE(have_tick());
	ht = {};
	unsigned long flags;

	hrtimer_setup(&ht.timer, ht_once, CLOCK_MONOTONIC, HRTIMER_MODE_ABS_PINNED_HARD);
	local_irq_save(flags);
	hrtimer_start(&ht.timer, ktime_add_ns(ktime_get(), 5 * NSEC_PER_MSEC),
		      HRTIMER_MODE_ABS_PINNED_HARD);
	KEXPECT_EQ(hrtimer_try_to_cancel(&ht.timer), 1);
	KEXPECT_EQ(hrtimer_try_to_cancel(&ht.timer), 0);
	KEXPECT_FALSE(hrtimer_active(&ht.timer));
	hrtimer_start(&ht.timer, ms_to_ktime(1), HRTIMER_MODE_REL);
	KEXPECT_EQ(hrtimer_cancel(&ht.timer), 1);
	local_irq_restore(flags);
	wait_irqs_on([] { return READ_ONCE(ht.fired) != 0; }, 20);
	KEXPECT_EQ(ht.fired, 0);

	/* A callback that forwards and restarts runs once per interval until it stops. */
	ht.restarts = 4;
	hrtimer_setup(&ht.timer, ht_periodic, CLOCK_MONOTONIC, HRTIMER_MODE_REL_HARD);
	hrtimer_start(&ht.timer, ms_to_ktime(1), HRTIMER_MODE_REL_HARD);
	KEXPECT_TRUE(wait_irqs_on([] { return READ_ONCE(ht.fired) >= 4; }, 2000));
	wait_irqs_on([] { return false; }, 10);
	KEXPECT_EQ(ht.fired, 4);
	KEXPECT_FALSE(hrtimer_active(&ht.timer));
}

KTEST(time_tick, hrtimer_forward_counts_intervals)
{
	static const struct {
		ktime_t expires, now, interval;
		u64 overruns;
		ktime_t new_expires;
	} cases[] = {
		{ 1000, 500, 100, 0, 1000 },		/* now before the expiry */
		{ 1000, 1000, 100, 1, 1100 },		/* at the expiry */
		{ 1000, 1050, 100, 1, 1100 },
		{ 1000, 1100, 100, 2, 1200 },		/* lands on now: one more */
		{ 1000, 3500, 1000, 3, 4000 },
		{ 0, 999999, 1, 1000000, 1000000 },
	};
	struct hrtimer t;

	hrtimer_setup(&t, ht_once, CLOCK_MONOTONIC, HRTIMER_MODE_ABS);
	for (const auto &c : cases) {
		hrtimer_set_expires(&t, c.expires);
		KEXPECT_EQ(hrtimer_forward(&t, c.now, c.interval), c.overruns);
		KEXPECT_EQ(hrtimer_get_expires(&t), c.new_expires);
		KEXPECT_GT(hrtimer_get_expires(&t), c.overruns ? c.now : c.expires - 1);
	}
}

KTEST(time_tick, ktime_monotonic_and_sched_clock_ticks)
{
	ktime_t prev = ktime_get(), now;
	struct timespec64 ts;

	for (int i = 0; i < 10000; i++) {
		now = ktime_get();
		KASSERT_GE(now, prev);
		prev = now;
	}
	ktime_get_ts64(&ts);
	KEXPECT_LT(ts.tv_nsec, (long)NSEC_PER_SEC);
	KEXPECT_GE((ktime_t)ts.tv_sec * NSEC_PER_SEC + ts.tv_nsec, prev);

	/*
	 * The scheduler clock moves with the ticks and never back (between ticks an unstable
	 * clock may sit at its one-tick limit: wait for ticks, not for time).
	 */
	int cpu = smp_processor_id();
	unsigned long ticks = tick_count(cpu);
	u64 c0 = local_clock(), c1;
	KEXPECT_TRUE(wait_irqs_on([&] { return tick_count(cpu) >= ticks + 3; }, 2000));
	c1 = local_clock();
	KEXPECT_GT(c1, c0);
	KEXPECT_GE(sched_clock_cpu(smp_processor_id()), c1);
}
