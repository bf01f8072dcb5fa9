/* Processor hot-plug states: registration, invoking the start-up callbacks, roll-back. */
#include <vector>

#include <gtest/gtest.h>

#include <norvu/cpuhotplug.h>
#include <norvu/errno.h>
#include <norvu/smp.h>

namespace {

std::vector<unsigned int> started, stopped;
unsigned int fail_on = ~0U;

int record_startup(unsigned int cpu)
{
	if (cpu == fail_on)
		return -ENOMEM;
	started.push_back(cpu);
	return 0;
}

int record_teardown(unsigned int cpu)
{
	stopped.push_back(cpu);
	return 0;
}

class CpuHotplug : public ::testing::Test {
protected:
	void SetUp() override
	{
		started.clear();
		stopped.clear();
		fail_on = ~0U;
	}

	void TearDown() override
	{
		cpuhp_remove_state_nocalls(CPUHP_RADIX_DEAD);
	}
};

TEST_F(CpuHotplug, RegistrationRunsStartupOnEveryOnlineCpuWhenAsked)
{
	EXPECT_EQ(cpuhp_setup_state(CPUHP_RADIX_DEAD, "lib/radix:dead", record_startup,
				    record_teardown), 0);
	EXPECT_EQ(started.size(), nr_cpu_ids);
	EXPECT_TRUE(stopped.empty());
}

TEST_F(CpuHotplug, NocallsRegistrationCallsNothingAndTakesTheState)
{
	EXPECT_EQ(__cpuhp_setup_state(CPUHP_RADIX_DEAD, "lib/radix:dead", false, nullptr,
				      record_teardown, false), 0);
	EXPECT_TRUE(started.empty());
	EXPECT_EQ(cpuhp_setup_state_nocalls(CPUHP_RADIX_DEAD, "again", nullptr, nullptr), -EBUSY);
	__cpuhp_remove_state(CPUHP_RADIX_DEAD, true);
	EXPECT_EQ(stopped.size(), nr_cpu_ids);
	EXPECT_EQ(cpuhp_setup_state_nocalls(CPUHP_RADIX_DEAD, "again", nullptr, nullptr), 0);
}

TEST_F(CpuHotplug, BadArgumentsAreRefused)
{
	EXPECT_EQ(cpuhp_setup_state_nocalls(CPUHP_OFFLINE, "x", nullptr, nullptr), -EINVAL);
	EXPECT_EQ(cpuhp_setup_state_nocalls(CPUHP_INVALID, "x", nullptr, nullptr), -EINVAL);
	EXPECT_EQ(cpuhp_setup_state_nocalls(CPUHP_NR_STATES, "x", nullptr, nullptr), -EINVAL);
	EXPECT_EQ(cpuhp_setup_state_nocalls(CPUHP_RADIX_DEAD, nullptr, nullptr, nullptr), -EINVAL);
}

TEST_F(CpuHotplug, FailedStartupRollsBackAndLeavesTheStateFree)
{
	fail_on = 2;
	EXPECT_EQ(cpuhp_setup_state(CPUHP_RADIX_DEAD, "lib/radix:dead", record_startup,
				    record_teardown), -ENOMEM);
	EXPECT_EQ(started, (std::vector<unsigned int>{ 0, 1 }));
	EXPECT_EQ(stopped, (std::vector<unsigned int>{ 1, 0 }));
	EXPECT_EQ(cpuhp_setup_state_nocalls(CPUHP_RADIX_DEAD, "free", nullptr, nullptr), 0);
}

} /* namespace */
