/*
 * The scheduler clock while start-up runs: sched_init() has started the per-CPU filtered
 * clock (the stable switch comes only at the end of start-up), which follows the ticks, never
 * goes backwards, and agrees with the local clock.
 */
#include <norvu/kernel.h>
#include <norvu/jiffies.h>
#include <norvu/jump_label.h>
#include <norvu/ktest.h>
#include <norvu/preempt.h>
#include <norvu/sched.h>
#include <norvu/sched/clock.h>
#include <norvu/smp.h>

KTEST(sched_clock, filtered_clock_runs_during_start_up)
{
	KEXPECT_EQ(static_key_count(&sched_clock_running.key), 1);
	KEXPECT_FALSE(sched_clock_stable());
}

KTEST(sched_clock, follows_the_ticks_and_never_goes_back)
{
	u64 start, prev, now;
	bool backwards = false;

	start = prev = local_clock();
	for (int i = 0; i < 200000; i++) {
		now = local_clock();
		if ((s64)(now - prev) < 0)
			backwards = true;
		prev = now;
	}
	KEXPECT_FALSE(backwards);

	/* Across sleeps the clock moves on with the ticks, not stuck one tick past its anchor. */
	schedule_timeout_uninterruptible(5);
	now = local_clock();
	KEXPECT_GE(now - start, (u64)(4 * NSEC_PER_MSEC));
	KEXPECT_LT(now - start, (u64)(10 * NSEC_PER_SEC));

	preempt_disable();
	prev = sched_clock_cpu(smp_processor_id());
	now = local_clock();
	preempt_enable();
	KEXPECT_GE((s64)(now - prev), (s64)0);
}
