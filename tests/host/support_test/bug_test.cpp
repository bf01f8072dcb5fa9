/* WARN and BUG: what they return, print and do. */
#include <string>

#include <gtest/gtest.h>

#include "host_support.h"

#include <norvu/bug.h>

namespace {

int warn_once_site(int v)
{
	return WARN_ON_ONCE(v > 2);
}

TEST(Bug, WarnOnReturnsItsConditionAndReportsOnlyWhenTrue)
{
	host::clear_log();
	EXPECT_FALSE(WARN_ON(0));
	EXPECT_EQ(host::log(), "");

	EXPECT_TRUE(WARN_ON(2 + 2 == 4));
	std::string log = host::log();
	EXPECT_EQ(log.find("------------[ cut here ]------------\n"), 0u);
	EXPECT_NE(log.find("WARNING: CPU: "), std::string::npos);
	EXPECT_NE(log.find("bug_test.cpp:"), std::string::npos);
	EXPECT_NE(log.find("---[ end trace "), std::string::npos);
}

TEST(Bug, WarnPrintsItsMessageAfterTheCutLine)
{
	host::clear_log();
	int x = 7;
	EXPECT_TRUE(WARN(x == 7, "x is %d\n", x));
	std::string log = host::log();
	EXPECT_EQ(log.find("------------[ cut here ]------------\nx is 7\nWARNING: "), 0u) << log;
	/* The message printer has printed the cut line: it appears once. */
	EXPECT_EQ(log.find("cut here", 20), std::string::npos);
	EXPECT_FALSE(WARN(x == 8, "never\n"));
}

TEST(Bug, OnceFormsReportOnceAndReturnTheConditionAlways)
{
	host::clear_log();
	EXPECT_FALSE(warn_once_site(1));
	EXPECT_TRUE(warn_once_site(3));
	size_t len = host::log().size();
	EXPECT_GT(len, 0u);
	EXPECT_TRUE(warn_once_site(4));
	EXPECT_EQ(host::log().size(), len);

	host::clear_log();
	for (int i = 0; i < 3; i++)
		EXPECT_TRUE(WARN_ONCE(true, "once %d\n", i));
	EXPECT_NE(host::log().find("once 0\n"), std::string::npos);
	EXPECT_EQ(host::log().find("once 1\n"), std::string::npos);
}

TEST(BugDeathTest, BugStops)
{
	GTEST_FLAG_SET(death_test_style, "threadsafe");
	EXPECT_DEATH(BUG(), "Kernel panic - not syncing: Fatal exception");
	EXPECT_DEATH(BUG_ON(1 + 1 == 2), "Fatal exception");
	BUG_ON(0);
}

} /* namespace */
