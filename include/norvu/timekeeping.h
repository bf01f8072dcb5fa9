/*
 * Timekeeping: the system's monotonic clock.
 *
 * ktime_get() returns nanoseconds since an arbitrary point at start-up that never go backwards:
 * read from the current clock source once one is registered, from sched_clock() until then.
 * A change of clock source (or of its rate) continues from the last value returned.  The clock
 * is read under a raw spinlock: it is not for NMI context.
 */
#pragma once

#include <norvu/types.h>
#include <norvu/ktime.h>

/* Clock identifiers (the values of the system-call interface). */
typedef int clockid_t;
#define CLOCK_REALTIME			0
#define CLOCK_MONOTONIC			1
#define CLOCK_PROCESS_CPUTIME_ID	2
#define CLOCK_THREAD_CPUTIME_ID		3
#define CLOCK_MONOTONIC_RAW		4
#define CLOCK_REALTIME_COARSE		5
#define CLOCK_MONOTONIC_COARSE		6
#define CLOCK_BOOTTIME			7
#define CLOCK_REALTIME_ALARM		8
#define CLOCK_BOOTTIME_ALARM		9
#define CLOCK_TAI			11

ktime_t ktime_get(void);

static inline u64 ktime_get_ns(void)
{
	return (u64)ktime_get();
}

/* Monotonic time as seconds and nanoseconds. */
struct timespec64;
void ktime_get_ts64(struct timespec64 *ts);

/*
 * Brings the clock's base forward to the source's current count, so that a counter that
 * wraps (such as the 24-bit PM timer) is never read more than half a wrap apart.  The tick
 * calls it.
 */
void update_wall_time(void);

/* Nonzero while the system is suspended (time does not advance for the scheduler clock). */
extern int timekeeping_suspended;
