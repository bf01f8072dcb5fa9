/*
 * Scheduler-clock bookkeeping: whether the architecture's clock is stable across CPUs and
 * whether interrupt time is accounted from it.  The clock itself is the architecture's.
 */
#include <norvu/sched/clock.h>
#include <norvu/compiler.h>
#include <norvu/jiffies.h>

static int __sched_clock_stable = 1;
static bool sched_clock_irqtime;
static bool sched_clock_ticks_stable;

int sched_clock_stable(void)
{
	return READ_ONCE(__sched_clock_stable);
}

void clear_sched_clock_stable(void)
{
	WRITE_ONCE(__sched_clock_stable, 0);
}

void sched_clock_tick_stable(void)
{
	WRITE_ONCE(sched_clock_ticks_stable, true);
}

void sched_clock_idle_sleep_event(void)
{
}

void sched_clock_idle_wakeup_event(void)
{
}

u64 local_clock(void)
{
	return sched_clock();
}

void enable_sched_clock_irqtime(void)
{
	WRITE_ONCE(sched_clock_irqtime, true);
}

void disable_sched_clock_irqtime(void)
{
	WRITE_ONCE(sched_clock_irqtime, false);
}

bool sched_clock_irqtime_enabled(void)
{
	return READ_ONCE(sched_clock_irqtime);
}

#ifndef NORVU_KERNEL
/* Host builds: no TSC conversion; the tick count (from the host's clock) in nanoseconds. */
u64 sched_clock(void)
{
	return (get_jiffies_64() - INITIAL_JIFFIES) * (NSEC_PER_SEC / HZ);
}
#endif
