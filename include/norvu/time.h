/* Calendar time: seconds since 1970-01-01 00:00:00 UTC and their broken-down form. */
#pragma once

#include <norvu/types.h>

typedef s64 time64_t;

struct tm {
	int tm_sec;	/* 0 to 59 */
	int tm_min;	/* 0 to 59 */
	int tm_hour;	/* 0 to 23 */
	int tm_mday;	/* 1 to 31 */
	int tm_mon;	/* 0 to 11 */
	long tm_year;	/* years since 1900 */
	int tm_wday;	/* 0 (Sunday) to 6 */
	int tm_yday;	/* 0 to 365 */
};

/* Breaks @totalsecs + @offset seconds since the epoch down into @result (proleptic Gregorian). */
void time64_to_tm(time64_t totalsecs, int offset, struct tm *result);

/* A point in time or a duration: seconds and nanoseconds. */
struct timespec64 {
	time64_t tv_sec;
	long tv_nsec;
};
