/* The host support layer itself, and how host binaries keep kernel and C-library names apart. */
#include <cstdio>
#include <cstring>

#include <gtest/gtest.h>

#include "host_support.h"

#include <norvu/kernel.h>
#include <norvu/sprintf.h>
#include <norvu/string.h>

TEST(HostLog, PrintkReachesTheCaptureConsoleWithoutItsLevel)
{
	host::clear_log();
	printk(KERN_ERR "error %d\n", 3);
	pr_info("info %s\n", "line");
	EXPECT_EQ(host::log(), "error 3\ninfo line\n");
}

TEST(HostLog, DebugMessagesStayBelowTheConsoleLevel)
{
	host::clear_log();
	printk(KERN_DEBUG "not shown\n");
	printk(KERN_NOTICE "shown\n");
	EXPECT_EQ(host::log(), "shown\n");
}

TEST(HostLog, ContinuationKeepsTheText)
{
	host::clear_log();
	printk(KERN_INFO "a");
	pr_cont("b\n");
	EXPECT_EQ(host::log(), "ab\n");
}

TEST(HostPanic, PanicReportsAndStops)
{
	EXPECT_DEATH(panic("bad %s %d", "state", 7), "Kernel panic - not syncing: bad state 7");
}

TEST(HostNames, KernelAndLibraryFunctionsAreDistinct)
{
	/* The kernel's functions carry the prefix; the plain names are the C library's. */
	EXPECT_NE((void *)&norvu_memcpy, (void *)&memcpy);
	EXPECT_NE((void *)&norvu_snprintf, (void *)&snprintf);
	EXPECT_NE((void *)&norvu_strlen, (void *)&strlen);

	/* They differ where the two formats differ: the kernel prints "0x0" for "%#x" of 0. */
	char ours[16], theirs[16];
	norvu_snprintf(ours, sizeof(ours), "%#x", 0);
	snprintf(theirs, sizeof(theirs), "%#x", 0);
	EXPECT_STREQ(ours, "0x0");
	EXPECT_STREQ(theirs, "0");
}
