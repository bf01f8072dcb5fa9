/*
 * Rate limiting: sequences of calls at chosen tick values checking each answer, the held-back
 * count and the exact report line; switching the limiter off and on; report-on-release; the
 * one-time warning for negative settings; the contended path; and many threads sharing one
 * window.
 */
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "host_support.h"

#include <norvu/jiffies.h>
#include <norvu/net.h>
#include <norvu/ratelimit.h>
#include <norvu/spinlock.h>

namespace {

constexpr u64 T0 = 1000000;

/* One call: move the clock by @advance first, then expect @result, @missed and the log. */
struct step {
	u64 advance;
	int result;
	int missed;
	const char *log;
};

class Ratelimit : public testing::Test {
protected:
	void SetUp() override
	{
		host::set_jiffies(T0);
		host::clear_log();
	}
	void TearDown() override
	{
		host::release_jiffies();
	}

	void run(struct ratelimit_state *rs, const std::vector<step> &steps)
	{
		int i = 0;

		for (const auto &s : steps) {
			host::advance_jiffies(s.advance);
			host::clear_log();
			EXPECT_EQ(___ratelimit(rs, "noisy_func"), s.result) << "call " << i;
			EXPECT_EQ(atomic_read(&rs->missed), s.missed) << "call " << i;
			EXPECT_EQ(host::log(), s.log) << "call " << i;
			i++;
		}
	}
};

TEST_F(Ratelimit, IntervalZeroNeverLimitsAndLeavesTheStateAlone)
{
	DEFINE_RATELIMIT_STATE(rs, 0, 0);

	for (int i = 0; i < 100; i++)
		EXPECT_EQ(___ratelimit(&rs, "f"), 1);
	EXPECT_EQ(rs.flags, 0u);
	EXPECT_EQ(rs.begin, 0ul);
	EXPECT_EQ(atomic_read(&rs.missed), 0);
	EXPECT_EQ(atomic_read(&rs.rs_n_left), 0);
	EXPECT_EQ(host::log(), "");
}

TEST_F(Ratelimit, BurstPerWindowAndTheSuppressedReport)
{
	DEFINE_RATELIMIT_STATE(rs, 5000, 10);
	std::vector<step> steps;

	for (int i = 0; i < 10; i++)
		steps.push_back({ 0, 1, 0, "" });
	steps.push_back({ 0, 0, 1, "" });
	/* Exactly begin + interval: still the old window. */
	steps.push_back({ 5000, 0, 2, "" });
	/* One tick later: a new window, and the report of the two held back. */
	steps.push_back({ 1, 1, 0, "noisy_func: 2 callbacks suppressed\n" });
	for (int i = 0; i < 9; i++)
		steps.push_back({ 0, 1, 0, "" });
	steps.push_back({ 0, 0, 1, "" });
	/* A window with no suppression reports nothing. */
	steps.push_back({ 6000, 1, 0, "noisy_func: 1 callbacks suppressed\n" });
	steps.push_back({ 6000, 1, 0, "" });
	run(&rs, steps);
	EXPECT_TRUE(rs.flags & RATELIMIT_WINDOW_ARMED);
}

/* The kernel's shared states start with the defaults and limit their callers together. */
TEST_F(Ratelimit, SharedPrintkAndNetworkingStates)
{
	for (struct ratelimit_state *rs : { &printk_ratelimit_state, &net_ratelimit_state }) {
		EXPECT_EQ(rs->interval, 5000);
		EXPECT_EQ(rs->burst, 10);
	}
	int printk_passed = 0, net_passed = 0;
	for (int i = 0; i < 25; i++) {
		printk_passed += printk_ratelimit();
		net_passed += net_ratelimit();
	}
	EXPECT_EQ(printk_passed, 10);
	EXPECT_EQ(net_passed, 10);
}

TEST_F(Ratelimit, DefaultsAreTenPerFiveSeconds)
{
	struct ratelimit_state rs;

	ratelimit_default_init(&rs);
	EXPECT_EQ(rs.interval, 5000);
	EXPECT_EQ(rs.burst, 10);
	EXPECT_EQ(rs.flags, 0u);
	int passed = 0;
	for (int i = 0; i < 25; i++)
		passed += __ratelimit(&rs);
	EXPECT_EQ(passed, 10);
	EXPECT_EQ(ratelimit_state_get_miss(&rs), 15);
}

TEST_F(Ratelimit, ReportOnReleaseNeverPrintsFromTheDecision)
{
	DEFINE_RATELIMIT_STATE(rs, 100, 2);
	std::vector<step> steps = {
		{ 0, 1, 0, "" }, { 0, 1, 0, "" }, { 0, 0, 1, "" }, { 0, 0, 2, "" },
		{ 101, 1, 2, "" }, { 0, 1, 2, "" }, { 0, 0, 3, "" },
	};

	ratelimit_set_flags(&rs, RATELIMIT_REPORT_ON_RELEASE);
	run(&rs, steps);
	host::clear_log();
	ratelimit_state_report_release(&rs, "reader");
	EXPECT_EQ(host::log(), "reader: 3 output lines suppressed due to ratelimiting\n");
	EXPECT_EQ(ratelimit_state_get_miss(&rs), 0);
	host::clear_log();
	ratelimit_state_report_release(&rs, "reader");
	EXPECT_EQ(host::log(), "");
}

TEST_F(Ratelimit, BurstZeroDisarmsAndReenablingStartsAFullWindow)
{
	DEFINE_RATELIMIT_STATE(rs, 1000, 3);

	EXPECT_EQ(___ratelimit(&rs, "f"), 1);
	EXPECT_EQ(___ratelimit(&rs, "f"), 1);
	EXPECT_TRUE(rs.flags & RATELIMIT_WINDOW_ARMED);

	WRITE_ONCE(rs.burst, 0);
	EXPECT_EQ(___ratelimit(&rs, "f"), 0);
	EXPECT_EQ(___ratelimit(&rs, "f"), 0);
	EXPECT_EQ(ratelimit_state_get_miss(&rs), 2);
	EXPECT_FALSE(rs.flags & RATELIMIT_WINDOW_ARMED);

	/* Later, but within what would have been the old window: a fresh, full burst. */
	host::advance_jiffies(10);
	WRITE_ONCE(rs.burst, 3);
	host::clear_log();
	EXPECT_EQ(___ratelimit(&rs, "f"), 1);
	EXPECT_EQ(rs.begin, (unsigned long)(T0 + 10));
	EXPECT_EQ(___ratelimit(&rs, "f"), 1);
	EXPECT_EQ(___ratelimit(&rs, "f"), 1);
	EXPECT_EQ(___ratelimit(&rs, "f"), 0);
	EXPECT_EQ(host::log(), "");
}

TEST_F(Ratelimit, NegativeSettingsWarnOnceForTheWholeSystem)
{
	struct cfg {
		int interval, burst, result;
	};
	const cfg cases[] = {
		{ -1, 10, 1 },	/* negative interval, positive burst: everything passes */
		{ 100, -1, 0 },	/* negative burst: everything is held back */
		{ -5, -5, 0 },
		{ 0, -1, 1 },	/* interval 0 never limits */
		{ 5, 0, 0 },	/* burst 0: always held back, without a warning */
	};
	bool warned = false;

	for (const auto &c : cases) {
		struct ratelimit_state rs;

		ratelimit_state_init(&rs, c.interval, c.burst);
		for (int i = 0; i < 3; i++) {
			host::clear_log();
			EXPECT_EQ(___ratelimit(&rs, "f"), c.result) << c.interval << "/" << c.burst;
			std::string log = host::log();
			bool negative = c.interval < 0 || c.burst < 0;
			char text[160];
			snprintf(text, sizeof(text),
				 "Negative interval (%d) or burst (%d): Uninitialized ratelimit_state structure?\n",
				 c.interval, c.burst);
			if (negative && !warned && log.find(text) != std::string::npos) {
				warned = true;
				continue;
			}
			EXPECT_EQ(log.find("Negative interval"), std::string::npos) << log;
		}
		EXPECT_EQ(ratelimit_state_get_miss(&rs), c.result ? 0 : 3);
	}
	/* No other test of this binary sets negative values: the first call here warned. */
	EXPECT_TRUE(warned);
}

TEST_F(Ratelimit, ContendedLockDecidesFromTheAllowanceAlone)
{
	DEFINE_RATELIMIT_STATE(rs, 1000, 2);

	/* Not armed yet: the contended path lets nothing through. */
	raw_spin_lock(&rs.lock);
	EXPECT_EQ(___ratelimit(&rs, "f"), 0);
	raw_spin_unlock(&rs.lock);
	EXPECT_EQ(ratelimit_state_get_miss(&rs), 1);

	EXPECT_EQ(___ratelimit(&rs, "f"), 1);	/* arms: one of two used */
	raw_spin_lock(&rs.lock);
	EXPECT_EQ(___ratelimit(&rs, "f"), 1);
	EXPECT_EQ(___ratelimit(&rs, "f"), 0);
	/* Even after the window expired, the contended path neither refills nor reports. */
	host::advance_jiffies(5000);
	host::clear_log();
	EXPECT_EQ(___ratelimit(&rs, "f"), 0);
	EXPECT_EQ(host::log(), "");
	raw_spin_unlock(&rs.lock);
	EXPECT_EQ(ratelimit_state_get_miss(&rs), 3);
	EXPECT_EQ(___ratelimit(&rs, "f"), 1);
	EXPECT_EQ(host::log(), "f: 3 callbacks suppressed\n");
}

TEST_F(Ratelimit, ThreadsShareOneWindowExactly)
{
	DEFINE_RATELIMIT_STATE(rs, 1000, 37);
	std::atomic<int> passed{ 0 };
	std::vector<std::thread> threads;
	constexpr int THREADS = 8, CALLS = 500;

	for (int t = 0; t < THREADS; t++)
		threads.emplace_back([&] {
			for (int i = 0; i < CALLS; i++)
				passed += ___ratelimit(&rs, "f");
		});
	for (auto &t : threads)
		t.join();
	/* Contended callers may be held back falsely, but never let through beyond the burst. */
	EXPECT_LE(passed.load(), 37);
	EXPECT_GE(passed.load(), 1);
	EXPECT_EQ(passed.load() + ratelimit_state_get_miss(&rs), THREADS * CALLS);
}

} /* namespace */
