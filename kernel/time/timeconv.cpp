/*
 * Seconds since the epoch to calendar fields, for any 64-bit second count: days are turned
 * into a date by the era arithmetic of the proleptic Gregorian calendar (400-year eras of
 * 146097 days, years counted from March so that the leap day comes last).
 */
#include <norvu/time.h>

static constexpr s64 SECS_PER_DAY = 86400;

static s64 floor_div(s64 a, s64 b)
{
	s64 q = a / b;

	if ((a % b) && ((a < 0) != (b < 0)))
		q--;
	return q;
}

static bool is_leap(s64 year)
{
	return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

void time64_to_tm(time64_t totalsecs, int offset, struct tm *result)
{
	s64 secs = totalsecs + offset;
	s64 days = floor_div(secs, SECS_PER_DAY);
	s64 rem = secs - days * SECS_PER_DAY;

	result->tm_hour = (int)(rem / 3600);
	rem %= 3600;
	result->tm_min = (int)(rem / 60);
	result->tm_sec = (int)(rem % 60);

	/* 1970-01-01 was a Thursday. */
	result->tm_wday = (int)(((days % 7) + 11) % 7);

	/* Days since 0000-03-01, split into eras of 400 years. */
	s64 z = days + 719468;
	s64 era = floor_div(z, 146097);
	s64 doe = z - era * 146097;				/* 0 to 146096 */
	s64 yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;	/* 0 to 399 */
	s64 doy = doe - (365 * yoe + yoe / 4 - yoe / 100);	/* 0 to 365, from March 1 */
	s64 mp = (5 * doy + 2) / 153;				/* 0 = March */
	s64 year = yoe + era * 400 + (mp >= 10);
	int mon = (int)(mp < 10 ? mp + 2 : mp - 10);		/* 0 = January */

	result->tm_mday = (int)(doy - (153 * mp + 2) / 5 + 1);
	result->tm_mon = mon;
	result->tm_year = (long)(year - 1900);

	/* Day of the year from January 1. */
	static const int cum[12] = { 0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334 };
	result->tm_yday = cum[mon] + result->tm_mday - 1 + (mon >= 2 && is_leap(year));
}
