/*
 * The oops switches: debug_locks_off() turns lock debugging off exactly once (making the
 * console verbose unless silenced), and nested bust_spinlocks() calls wake the log reader only
 * when the outermost report ends.
 */
#include <string>

#include <gtest/gtest.h>

#include "host_support.h"

#include <norvu/debug_locks.h>
#include <norvu/kernel.h>
#include <norvu/printk.h>

/* The kernel log's hooks, observed here. */
static int klogd_wakeups;
static int unblanks;

void wake_up_klogd(void)
{
	klogd_wakeups++;
}

void console_unblank(void)
{
	unblanks++;
}

namespace {

TEST(DebugLocks, OffOnlyOnce)
{
	int saved_level = console_loglevel;

	ASSERT_EQ(debug_locks, 1);
	debug_locks_silent = 1;
	console_loglevel = 4;
	EXPECT_EQ(debug_locks_off(), 1);
	EXPECT_EQ(debug_locks, 0);
	EXPECT_EQ(console_loglevel, 4);	/* silenced: the console stays as it is */
	EXPECT_EQ(debug_locks_off(), 0);
	EXPECT_EQ(debug_locks_off(), 0);

	/* Turned on again (as a test may), the next caller that turns it off gets 1. */
	debug_locks = 1;
	debug_locks_silent = 0;
	EXPECT_EQ(debug_locks_off(), 1);
	EXPECT_EQ(console_loglevel, 15);
	EXPECT_EQ(debug_locks_off(), 0);
	console_loglevel = saved_level;
	debug_locks = 1;
}

TEST(DebugLocks, WarnOnTurnsOff)
{
	host::clear_log();
	EXPECT_EQ(DEBUG_LOCKS_WARN_ON(0), 0);
	EXPECT_EQ(debug_locks, 1);
	EXPECT_EQ(DEBUG_LOCKS_WARN_ON(1 + 1 == 2), 1);
	EXPECT_EQ(debug_locks, 0);
	EXPECT_NE(host::log().find("DEBUG_LOCKS_WARN_ON(1 + 1 == 2)"), std::string::npos);
	host::clear_log();
	EXPECT_EQ(DEBUG_LOCKS_WARN_ON(1), 1);	/* already off: no second report */
	EXPECT_EQ(host::log().find("DEBUG_LOCKS_WARN_ON"), std::string::npos);
	debug_locks = 1;
}

TEST(BustSpinlocks, NestedReports)
{
	klogd_wakeups = 0;
	unblanks = 0;
	ASSERT_EQ(oops_in_progress, 0);
	bust_spinlocks(1);
	bust_spinlocks(1);
	EXPECT_EQ(oops_in_progress, 2);
	bust_spinlocks(0);
	EXPECT_EQ(oops_in_progress, 1);
	EXPECT_EQ(klogd_wakeups, 0);
	EXPECT_EQ(unblanks, 1);
	bust_spinlocks(0);
	EXPECT_EQ(oops_in_progress, 0);
	EXPECT_EQ(klogd_wakeups, 1);
	EXPECT_EQ(unblanks, 2);
}

} /* namespace */
