/*
 * The scheduler clock: raw reads before start-up, the filtered per-CPU clock in unstable mode
 * (stalled and backwards raw clocks, the one-tick limit, remote coupling), the switches to and
 * from stable mode, and a random walk checked against the clock's bounds.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <random>
#include <string>

#include "host_support.h"
#include "host_time.h"

#include <norvu/sched/clock.h>
#include <norvu/atomic.h>
#include <norvu/cpumask.h>
#include <norvu/irqflags.h>
#include <norvu/smp.h>
#include <norvu/timekeeping.h>

namespace {

constexpr u64 TICK = 1000000;

void reset_sched_clock()
{
	int cpu;

	host::flush_all_work();
	atomic_set(&sched_clock_running.key.enabled, 0);
	static_branch_disable(&__sched_clock_stable);
	__sched_clock_stable_early = 1;
	__sched_clock_offset = 0;
	__gtod_offset = 0;
	for_each_possible_cpu(cpu)
		per_cpu(sched_clock_data, cpu) = {};
}

class SchedClock : public ::testing::Test {
protected:
	u64 raw = 0;
	s64 gtod = 0;

	void SetUp() override
	{
		reset_sched_clock();
		set_raw(50 * TICK);
		set_gtod(10 * TICK);
		host::clear_log();
	}

	void TearDown() override
	{
		reset_sched_clock();
		host::release_clocks();
	}

	void set_raw(u64 v)
	{
		raw = v;
		host::set_sched_clock(v);
	}

	void set_gtod(s64 v)
	{
		gtod = v;
		host::set_ktime(v);
	}

	/* Both clocks forward by @ns, as on a machine whose raw clock is synchronised. */
	void advance(u64 ns)
	{
		set_raw(raw + ns);
		set_gtod(gtod + (s64)ns);
	}

	static void tick()
	{
		unsigned long flags;

		local_irq_save(flags);
		sched_clock_tick();
		local_irq_restore(flags);
	}

	static int me() { return raw_smp_processor_id(); }

	static int other_cpu()
	{
		return (me() + 1) % (int)nr_cpu_ids;
	}

	static u64 now() { return sched_clock_cpu(me()); }
};

TEST_F(SchedClock, BeforeStartUpEveryReadIsTheRawClock)
{
	EXPECT_EQ(now(), raw);
	EXPECT_EQ(local_clock(), raw);
	set_raw(raw - 5000);		/* even backwards */
	EXPECT_EQ(now(), raw);
	EXPECT_EQ(sched_clock_cpu(other_cpu()), raw);
	EXPECT_FALSE(sched_clock_stable());
}

TEST_F(SchedClock, InitMakesTheFilteredClockContinueFromTheRawOne)
{
	sched_clock_init();
	EXPECT_EQ(static_key_count(&sched_clock_running.key), 1);
	EXPECT_EQ(__gtod_offset, raw - (u64)gtod);
	EXPECT_EQ(now(), raw);

	/* Between ticks it follows the raw clock. */
	set_raw(raw + 300000);
	EXPECT_EQ(now(), raw);
	EXPECT_EQ(local_clock(), raw);
	EXPECT_EQ(local_clock_noinstr(), raw);
	EXPECT_EQ(running_clock(), raw);
}

TEST_F(SchedClock, StalledOrBackwardsRawClockKeepsTheLastValue)
{
	sched_clock_init();
	set_raw(raw + 400000);
	const u64 last = now();

	EXPECT_EQ(now(), last);			/* stalled */
	static const s64 moves[] = { -1, -400000, -(s64)(30 * TICK), -(s64)raw };
	for (s64 move : moves) {
		SCOPED_TRACE(move);
		host::set_sched_clock(raw + (u64)move);
		EXPECT_EQ(now(), last);
		EXPECT_EQ(local_clock(), last);
	}
	host::set_sched_clock(raw);
	EXPECT_EQ(now(), last);
	set_raw(raw + 1000);
	EXPECT_EQ(now(), last + 1000);
}

TEST_F(SchedClock, WithoutTicksTheClockStopsOneTickPastItsAnchor)
{
	sched_clock_init();
	tick();
	const struct sched_clock_data *scd = this_cpu_ptr(&sched_clock_data);
	const u64 limit = scd->tick_gtod + __gtod_offset + TICK;

	set_raw(raw + 10ULL * 1000 * TICK);	/* ten seconds without a tick */
	set_gtod(gtod + 10LL * 1000 * (s64)TICK);
	EXPECT_EQ(now(), limit);
	EXPECT_EQ(now(), limit);

	/* The next tick anchors it again, at the global time. */
	tick();
	EXPECT_EQ(now(), (u64)gtod + __gtod_offset);
	set_raw(raw + 250);
	EXPECT_EQ(now(), (u64)gtod + __gtod_offset + 250);
}

TEST_F(SchedClock, ATickNeverPutsTheClockBack)
{
	sched_clock_init();
	set_raw(raw + 900000);
	const u64 before = now();

	/* The global clock ran slower: the anchor is behind the value already returned. */
	set_gtod(gtod + 100000);
	tick();
	EXPECT_EQ(now(), before);
	EXPECT_GE(this_cpu_ptr(&sched_clock_data)->clock, before);
}

TEST_F(SchedClock, RemoteReadMovesTheClockThatIsBehindForward)
{
	sched_clock_init();
	tick();
	const int cpu = other_cpu();
	struct sched_clock_data *remote = per_cpu_ptr(&sched_clock_data, cpu);

	set_raw(raw + 500000);
	const u64 mine = now();

	/* The remote clock is behind: it moves up to ours. */
	*remote = { raw - 500000, (u64)gtod, mine - 200000 };
	EXPECT_EQ(sched_clock_cpu(cpu), mine);
	EXPECT_EQ(remote->clock, mine);
	EXPECT_EQ(now(), mine);

	/* The remote clock is ahead: ours moves up to it, and it stays. */
	remote->clock = mine + 300000;
	EXPECT_EQ(sched_clock_cpu(cpu), mine + 300000);
	EXPECT_EQ(this_cpu_ptr(&sched_clock_data)->clock, mine + 300000);
	EXPECT_EQ(remote->clock, mine + 300000);
	EXPECT_EQ(now(), mine + 300000);
}

TEST_F(SchedClock, LateStartUpMarksTheClockStableContinuously)
{
	sched_clock_init();
	set_raw(raw + 700000);
	set_gtod(gtod + 700000);
	tick();
	const u64 before = now();

	EXPECT_EQ(sched_clock_init_late(), 0);
	EXPECT_TRUE(sched_clock_stable());
	EXPECT_EQ(static_key_count(&sched_clock_running.key), 2);
	EXPECT_EQ(now(), before);
	EXPECT_EQ(now(), raw + __sched_clock_offset);
	EXPECT_NE(host::log().find("sched_clock: Marking stable ("), std::string::npos);

	/* Stable: the raw clock plus the offset, whichever CPU is asked, without a tick limit. */
	set_raw(raw + 20 * TICK);
	EXPECT_EQ(now(), before + 20 * TICK);
	EXPECT_EQ(sched_clock_cpu(other_cpu()), before + 20 * TICK);
	EXPECT_EQ(local_clock_noinstr(), before + 20 * TICK);
}

TEST_F(SchedClock, EarlyInstabilityKeepsTheClockUnstableAndQueuesNoWork)
{
	sched_clock_init();
	clear_sched_clock_stable();
	EXPECT_EQ(__sched_clock_stable_early, 0);
	host::flush_all_work();

	EXPECT_EQ(sched_clock_init_late(), 0);
	host::flush_all_work();
	EXPECT_FALSE(sched_clock_stable());
	EXPECT_EQ(host::log().find("Marking"), std::string::npos);
	EXPECT_EQ(host::log().find("TSC found unstable"), std::string::npos);

	/* Still the filtered clock: limited to one tick past its anchor. */
	tick();
	set_raw(raw + 5 * TICK);
	EXPECT_EQ(now(), this_cpu_ptr(&sched_clock_data)->tick_gtod + __gtod_offset + TICK);
}

TEST_F(SchedClock, InstabilityAfterStartUpSwitchesWithoutGoingBack)
{
	sched_clock_init();
	tick();
	sched_clock_init_late();
	ASSERT_TRUE(sched_clock_stable());

	/* The raw clock gains 4 ms on the global one: the reason it is found unstable. */
	set_raw(raw + 5 * TICK);
	set_gtod(gtod + 1 * (s64)TICK);
	const u64 before = now();

	clear_sched_clock_stable();
	host::flush_all_work();
	EXPECT_FALSE(sched_clock_stable());
	const std::string log = host::log();
	EXPECT_NE(log.find("TSC found unstable after boot, most likely due to broken BIOS. "
			   "Use 'tsc=unstable'."), std::string::npos);
	EXPECT_NE(log.find("sched_clock: Marking unstable ("), std::string::npos);

	EXPECT_EQ(now(), before);
	/* Every CPU starts from the same record. */
	EXPECT_EQ(per_cpu(sched_clock_data, other_cpu()).clock, before);
	EXPECT_GE(sched_clock_cpu(other_cpu()), before);

	/* A second report finds the clock unstable already: no work. */
	host::clear_log();
	clear_sched_clock_stable();
	host::flush_all_work();
	EXPECT_EQ(host::log().find("TSC found unstable"), std::string::npos);
}

TEST_F(SchedClock, TickStableKeepsTheUnstableOffsetCurrent)
{
	sched_clock_init();
	tick();
	sched_clock_init_late();
	set_raw(raw + 3 * TICK);
	set_gtod(gtod + 1 * (s64)TICK);

	sched_clock_tick_stable();
	EXPECT_EQ(__gtod_offset, raw + __sched_clock_offset - (u64)gtod);
	/* Stable mode ignores the tick itself and the idle events. */
	const struct sched_clock_data before = *this_cpu_ptr(&sched_clock_data);
	tick();
	sched_clock_idle_wakeup_event();
	EXPECT_EQ(this_cpu_ptr(&sched_clock_data)->tick_raw, before.tick_raw);
}

TEST_F(SchedClock, IdleEventsBringTheClockUpToDate)
{
	sched_clock_init();
	advance(3 * TICK);
	sched_clock_idle_wakeup_event();
	EXPECT_EQ(this_cpu_ptr(&sched_clock_data)->tick_gtod, (u64)gtod);
	EXPECT_EQ(this_cpu_ptr(&sched_clock_data)->tick_raw, raw);

	set_raw(raw + 1234);
	sched_clock_idle_sleep_event();
	EXPECT_EQ(this_cpu_ptr(&sched_clock_data)->clock, raw);

	/* Not while timekeeping is suspended. */
	timekeeping_suspended = 1;
	advance(TICK);
	sched_clock_idle_wakeup_event();
	timekeeping_suspended = 0;
	EXPECT_NE(this_cpu_ptr(&sched_clock_data)->tick_raw, raw);
}

/*
 * A random walk of both clocks (the raw one sometimes backwards), ticks, local and remote
 * reads: each CPU's clock never goes back, and a local read is never more than one tick past
 * the anchor or the last value.
 */
TEST_F(SchedClock, RandomWalkStaysWithinBounds)
{
	const unsigned long seed = host::test_seed();
	std::mt19937_64 rng(seed);
	const int cpu = other_cpu();
	struct sched_clock_data *remote = per_cpu_ptr(&sched_clock_data, cpu);

	sched_clock_init();
	tick();
	*remote = *this_cpu_ptr(&sched_clock_data);
	u64 last = now(), last_remote = remote->clock;

	for (int i = 0; i < 20000; i++) {
		SCOPED_TRACE(i);
		switch (rng() % 6) {
		case 0:
			set_raw(raw + rng() % (3 * TICK));
			break;
		case 1:
			set_raw(raw - rng() % TICK);
			break;
		case 2:
			set_gtod(gtod + (s64)(rng() % (2 * TICK)));
			break;
		case 3:
			tick();
			break;
		case 4: {
			u64 v = sched_clock_cpu(cpu);

			ASSERT_GE((s64)(v - last_remote), 0) << "seed " << seed;
			ASSERT_GE((s64)(v - last), 0) << "seed " << seed;
			last_remote = v;
			last = this_cpu_ptr(&sched_clock_data)->clock;
			break;
		}
		default: {
			const struct sched_clock_data *scd = this_cpu_ptr(&sched_clock_data);
			u64 prev = scd->clock;
			u64 v = now();
			u64 anchor = scd->tick_gtod + __gtod_offset;
			u64 bound = (s64)(prev - (anchor + TICK)) > 0 ? prev : anchor + TICK;

			ASSERT_GE((s64)(v - last), 0) << "seed " << seed;
			ASSERT_LE((s64)(v - bound), 0) << "seed " << seed;
			last = v;
			break;
		}
		}
	}
}

} /* namespace */
