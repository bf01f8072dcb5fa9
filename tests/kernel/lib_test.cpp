/* The library as the kernel image runs it: freestanding string functions and formatting. */
#include <norvu/ktest.h>
#include <norvu/errno.h>
#include <norvu/sprintf.h>
#include <norvu/string.h>

KTEST(lib, memmove_handles_overlap_both_ways)
{
	char buf[16] = "abcdefgh";
	memmove(buf + 2, buf, 6);
	KEXPECT_STREQ(buf, "ababcdef");
	memmove(buf, buf + 2, 6);
	KEXPECT_EQ(memcmp(buf, "abcdefef", 8), 0);
}

KTEST(lib, strscpy_truncates_and_reports)
{
	char buf[4];
	KEXPECT_EQ(strscpy(buf, "hel", sizeof(buf)), 3);
	KEXPECT_EQ(strscpy(buf, "hello", sizeof(buf)), -E2BIG);
	KEXPECT_STREQ(buf, "hel");
	KEXPECT_EQ(strscpy(buf, "x", 0), -E2BIG);
}

KTEST(lib, snprintf_formats_like_the_log)
{
	char buf[64];
	KEXPECT_EQ(snprintf(buf, sizeof(buf), "[mem %#018llx]", 0x9fc00ull), 24);
	KEXPECT_STREQ(buf, "[mem 0x000000000009fc00]");
	KEXPECT_EQ(snprintf(buf, 5, "%d", -123456), 7);
	KEXPECT_STREQ(buf, "-123");
}
