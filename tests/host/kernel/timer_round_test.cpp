/* Rounding expiry times to whole seconds, with the per-processor skew. */
#include <gtest/gtest.h>

#include "host_support.h"

#include <norvu/jiffies.h>
#include <norvu/timer.h>

namespace {

class RoundJiffies : public testing::Test {
protected:
	void SetUp() override { host::set_jiffies(10000); }
	void TearDown() override { host::release_jiffies(); }
};

TEST_F(RoundJiffies, AbsoluteTimes)
{
	static const struct {
		unsigned long j;
		int cpu;
		unsigned long down, up;
	} cases[] = {
		{ 12100, 0, 12000, 13000 },	/* just past a second: down, or up when forced */
		{ 12249, 0, 12000, 13000 },
		{ 12250, 0, 13000, 13000 },	/* a quarter second past: up */
		{ 12000, 0, 12000, 13000 },	/* already whole: stays, or the next second */
		{ 10100, 0, 10100, 11000 },	/* rounding down would be in the past: unchanged */
		{ 12100, 2, 11994, 12994 },	/* processor 2's second starts 6 jiffies early */
		{ 12995, 2, 12994, 13994 },	/* a jiffy past processor 2's second */
	};

	for (auto &c : cases) {
		EXPECT_EQ(__round_jiffies(c.j, c.cpu), c.down) << c.j << " cpu " << c.cpu;
		EXPECT_EQ(__round_jiffies_up(c.j, c.cpu), c.up) << c.j << " cpu " << c.cpu;
	}
}

TEST_F(RoundJiffies, RelativeDelays)
{
	EXPECT_EQ(__round_jiffies_relative(1100, 0), 1000u);
	EXPECT_EQ(__round_jiffies_relative(1300, 0), 2000u);
	EXPECT_EQ(__round_jiffies_relative(50, 0), 50u);	/* would round to now: unchanged */
	EXPECT_EQ(__round_jiffies_up_relative(1, 0), 1000u);
	EXPECT_EQ(__round_jiffies_up_relative(1, 1), 997u);
	host::set_jiffies(10400);
	/* The result always ends on a whole second of the processor. */
	EXPECT_EQ((10400 + __round_jiffies_relative(5000, 0)) % 1000, 0u);
	EXPECT_EQ((10400 + __round_jiffies_up_relative(1, 3) + 9) % 1000, 0u);
}

} /* namespace */
