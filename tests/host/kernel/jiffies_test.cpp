/*
 * The tick count: wrap-safe comparisons across the 32- and 64-bit wraps, the conversions, and
 * the host clock that tests hold, move and release.
 */
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "host_support.h"

#include <norvu/jiffies.h>

namespace {

TEST(Jiffies, ComparisonsAcrossTheWrap)
{
	struct cmp {
		unsigned long a, b;
		bool after, after_eq;
	};
	const cmp cases[] = {
		{ 10, 5, true, true },
		{ 5, 10, false, false },
		{ 7, 7, false, true },
		{ 3, ~0UL - 2, true, true },		/* 6 ticks after, across the wrap */
		{ ~0UL - 2, 3, false, false },
		{ (1UL << 63) + 1, 0, false, false },	/* over half the range: "before" */
		{ (1UL << 63) - 1, 0, true, true },
	};

	for (const auto &c : cases) {
		EXPECT_EQ(time_after(c.a, c.b), c.after) << c.a << " " << c.b;
		EXPECT_EQ(time_before(c.b, c.a), c.after) << c.a << " " << c.b;
		EXPECT_EQ(time_after_eq(c.a, c.b), c.after_eq) << c.a << " " << c.b;
		EXPECT_EQ(time_before_eq(c.b, c.a), c.after_eq) << c.a << " " << c.b;
		EXPECT_EQ(time_after64((u64)c.a, (u64)c.b), c.after);
	}
	EXPECT_TRUE(time_in_range(5, 5, 9));
	EXPECT_TRUE(time_in_range(9, 5, 9));
	EXPECT_FALSE(time_in_range_open(9, 5, 9));
	EXPECT_TRUE(time_in_range(0, ~0UL, 2));
}

TEST(Jiffies, ConversionsAtOneTickPerMillisecond)
{
	EXPECT_EQ(HZ, 1000);
	EXPECT_EQ(msecs_to_jiffies(1500), 1500ul);
	EXPECT_EQ(msecs_to_jiffies((unsigned int)-1), (unsigned long)MAX_JIFFY_OFFSET);
	EXPECT_EQ(usecs_to_jiffies(1), 1ul);
	EXPECT_EQ(usecs_to_jiffies(1000), 1ul);
	EXPECT_EQ(usecs_to_jiffies(1001), 2ul);
	EXPECT_EQ(nsecs_to_jiffies(2999999), 2ul);
	EXPECT_EQ(jiffies_to_msecs(250), 250u);
	EXPECT_EQ(jiffies_to_usecs(3), 3000u);
	EXPECT_EQ(jiffies_to_nsecs(3), 3000000ull);
	EXPECT_EQ(secs_to_jiffies(5), 5000ul);
}

TEST(Jiffies, HostClockRunsAndCanBeHeld)
{
	unsigned long j0 = jiffies;

	std::this_thread::sleep_for(std::chrono::milliseconds(20));
	EXPECT_TRUE(time_after(jiffies, j0 + 10));

	host::set_jiffies(123456);
	EXPECT_EQ(jiffies, 123456ul);
	std::this_thread::sleep_for(std::chrono::milliseconds(5));
	EXPECT_EQ(get_jiffies_64(), 123456ull);
	host::advance_jiffies(44);
	EXPECT_EQ(jiffies, 123500ul);
	host::release_jiffies();
	std::this_thread::sleep_for(std::chrono::milliseconds(5));
	EXPECT_TRUE(time_after(jiffies, 123500ul));
	EXPECT_TRUE(time_before(jiffies, 123500ul + 60000));
}

TEST(Jiffies, StartsBeforeThe32BitWrap)
{
	EXPECT_EQ(INITIAL_JIFFIES, 0x100000000ul - 300000);
}

} /* namespace */
