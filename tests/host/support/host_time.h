/*
 * The host's clocks for the scheduler clock and the timekeeper.  sched_clock() runs with the
 * tick count (jiffies, in nanoseconds) and ktime_get() with sched_clock(), unless a test holds
 * them at values of its choice: set_sched_clock() and set_ktime() hold a clock at a value
 * (which may go backwards, to test callers), release_clocks() lets both run again.
 */
#pragma once

namespace host {

void set_sched_clock(unsigned long long ns);
void set_ktime(long long ns);
void release_clocks();

} /* namespace host */
