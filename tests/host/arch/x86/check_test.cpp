/* The low-memory corruption check: when the periodic scan starts, and what a scan reports. */
#include <string>

#include <gtest/gtest.h>

#include "host_support.h"

#include <norvu/workqueue.h>
#include <arch/setup.h>

extern struct delayed_work bios_check_work;

namespace {

unsigned long area[64];

struct CorruptionCheck : ::testing::Test {
	void SetUp() override
	{
		for (unsigned long &w : area)
			w = 0;
		scan_areas[0] = { area, sizeof(area) };
		num_scan_areas = 1;
		memory_corruption_check = 1;
		corruption_check_period = 60;
		host::clear_log();
	}

	void TearDown() override
	{
		cancel_delayed_work_sync(&bios_check_work);
		num_scan_areas = 0;
	}
};

TEST_F(CorruptionCheck, StartsOnlyWithAreasAnEnabledCheckAndAPeriod)
{
	struct {
		int areas, enabled, period;
		bool starts;
	} const cases[] = {
		{ 1, 1, 60, true },
		{ 1, 1, 0, false },
		{ 0, 1, 60, false },
		{ 1, 0, 60, false },
		{ 1, -1, 5, true },	/* not decided yet counts as enabled */
	};

	for (const auto &c : cases) {
		num_scan_areas = c.areas;
		memory_corruption_check = c.enabled;
		corruption_check_period = c.period;
		host::clear_log();
		EXPECT_EQ(start_periodic_check_for_corruption(), 0);
		EXPECT_EQ(delayed_work_pending(&bios_check_work), c.starts) << c.period;
		if (c.starts)
			EXPECT_EQ(host::log(), "check: Scanning for low memory corruption every " +
					       std::to_string(c.period) + " seconds\n");
		else
			EXPECT_EQ(host::log(), "");
		cancel_delayed_work_sync(&bios_check_work);
	}
}

TEST_F(CorruptionCheck, ScanReportsAndClearsEveryNonZeroWord)
{
	check_for_bios_corruption();
	EXPECT_EQ(host::log(), "");

	area[3] = 0xdead;
	area[63] = 0x1;
	check_for_bios_corruption();
	std::string log = host::log();
	EXPECT_NE(log.find("check: Corrupted low memory at "), std::string::npos);
	EXPECT_NE(log.find(" = 0000dead\n"), std::string::npos);
	EXPECT_NE(log.find(" = 00000001\n"), std::string::npos);
	EXPECT_NE(log.find("check: Memory corruption detected in low memory\n"), std::string::npos);
	EXPECT_EQ(area[3], 0u);
	EXPECT_EQ(area[63], 0u);

	/* Turned off: nothing is scanned. */
	memory_corruption_check = 0;
	area[5] = 7;
	host::clear_log();
	check_for_bios_corruption();
	EXPECT_EQ(host::log(), "");
	EXPECT_EQ(area[5], 7u);
}

} /* namespace */
