/*
 * The tick counter.  jiffies counts ticks of HZ per second (1000: one tick is one millisecond)
 * since boot, starting INITIAL_JIFFIES ticks before its 32-bit wrap so that wrap bugs show
 * early.  It is compared only with the wrap-safe time_after()/time_before() family.
 *
 * Until the timer interrupt counts ticks, get_jiffies_64() derives the count from a running
 * clock (the TSC in the kernel, the host's monotonic clock in host builds); `jiffies` reads it
 * the same way, so that callers need not change when the tick takes over.
 */
#pragma once

#include <norvu/types.h>
#include <norvu/compiler.h>
#include <norvu/kernel.h>
#include <arch/delay.h>		/* HZ */

#ifndef HZ
#define HZ			1000
#endif
static_assert(HZ == 1000, "one jiffy is one millisecond");

#define MSEC_PER_SEC		1000L
#define USEC_PER_MSEC		1000L
#define NSEC_PER_USEC		1000L
#define NSEC_PER_MSEC		1000000L
#define USEC_PER_SEC		1000000L
#define NSEC_PER_SEC		1000000000L

/* Five minutes before the 32-bit wrap of the tick count. */
#define INITIAL_JIFFIES		((unsigned long)(unsigned int)(-300 * HZ))

/* The 64-bit tick count. */
u64 get_jiffies_64(void);

#define jiffies_64		get_jiffies_64()
#define jiffies			((unsigned long)get_jiffies_64())

/* Wrap-safe comparisons: a is after b when the signed difference b - a is negative. */
#define time_after(a, b)						\
	((long)((unsigned long)(b) - (unsigned long)(a)) < 0)
#define time_before(a, b)	time_after(b, a)
#define time_after_eq(a, b)						\
	((long)((unsigned long)(a) - (unsigned long)(b)) >= 0)
#define time_before_eq(a, b)	time_after_eq(b, a)
#define time_in_range(a, b, c)	(time_after_eq(a, b) && time_before_eq(a, c))
#define time_in_range_open(a, b, c) (time_after_eq(a, b) && time_before(a, c))

#define time_after64(a, b)	((s64)((u64)(b) - (u64)(a)) < 0)
#define time_before64(a, b)	time_after64(b, a)
#define time_after_eq64(a, b)	((s64)((u64)(a) - (u64)(b)) >= 0)
#define time_before_eq64(a, b)	time_after_eq64(b, a)
#define time_in_range64(a, b, c) (time_after_eq64(a, b) && time_before_eq64(a, c))

#define time_is_before_jiffies(a)	time_after(jiffies, a)
#define time_is_after_jiffies(a)	time_before(jiffies, a)
#define time_is_before_eq_jiffies(a)	time_after_eq(jiffies, a)
#define time_is_after_eq_jiffies(a)	time_before_eq(jiffies, a)
#define time_is_before_jiffies64(a)	time_after64(get_jiffies_64(), a)
#define time_is_after_jiffies64(a)	time_before64(get_jiffies_64(), a)

/* The largest offset a timer may be set to: half the counter's range, minus one. */
#define MAX_JIFFY_OFFSET	((__LONG_MAX__ >> 1) - 1)

/* Conversions; one jiffy is one millisecond.  Negative inputs mean "as long as possible". */
static inline unsigned int jiffies_to_msecs(const unsigned long j)
{
	return (unsigned int)j;
}

static inline unsigned int jiffies_to_usecs(const unsigned long j)
{
	return (unsigned int)(j * USEC_PER_MSEC);
}

static inline u64 jiffies_to_nsecs(const unsigned long j)
{
	return (u64)j * NSEC_PER_MSEC;
}

static inline u64 jiffies64_to_msecs(const u64 j)
{
	return j;
}

static inline u64 jiffies64_to_nsecs(const u64 j)
{
	return j * NSEC_PER_MSEC;
}

static inline unsigned long msecs_to_jiffies(const unsigned int m)
{
	if ((int)m < 0)
		return MAX_JIFFY_OFFSET;
	return m;
}

static inline unsigned long usecs_to_jiffies(const unsigned int u)
{
	if (u > jiffies_to_usecs(MAX_JIFFY_OFFSET))
		return MAX_JIFFY_OFFSET;
	return (u + USEC_PER_MSEC - 1) / USEC_PER_MSEC;
}

static inline unsigned long nsecs_to_jiffies(u64 n)
{
	return (unsigned long)(n / NSEC_PER_MSEC);
}

static inline u64 nsecs_to_jiffies64(u64 n)
{
	return n / NSEC_PER_MSEC;
}

static inline unsigned long secs_to_jiffies(unsigned long s)
{
	return s * HZ;
}
