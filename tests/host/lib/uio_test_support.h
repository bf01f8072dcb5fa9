/*
 * What the I/O iterator and scatterlist tests share: the page size, the run's seed, the XArray
 * node cache made once as start-up makes it, whether a warning was printed, and a fixture that
 * hands out real page frames and checks on teardown that user memory is reset, every pin taken
 * was dropped and page faults are enabled again.
 */
#ifndef TESTS_HOST_LIB_UIO_TEST_SUPPORT_H
#define TESTS_HOST_LIB_UIO_TEST_SUPPORT_H

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "host_memory.h"
#include "host_support.h"

#include <norvu/mm.h>
#include <norvu/xarray.h>

namespace uio_test {

constexpr size_t PG = 4096;

inline unsigned int test_seed()
{
	/* One seed for the whole run: NORVU_SEED repeats every randomised test at once. */
	static const unsigned int seed = (unsigned int)host::test_seed();
	return seed;
}

struct XarrayEnv : ::testing::Environment {
	void SetUp() override
	{
		if (!radix_tree_node_cachep)
			radix_tree_init();
	}
};

inline const auto *xarray_env = ::testing::AddGlobalTestEnvironment(new XarrayEnv);

inline bool warned()
{
	return host::log().find("WARNING") != std::string::npos;
}

inline char *frame_addr(struct page *page)
{
	return (char *)page_address(page);
}

class UserMemoryTest : public ::testing::Test {
protected:
	void SetUp() override
	{
		host::clear_log();
		host::user_memory_reset();
		pins_before_ = host::pins_outstanding();
	}
	void TearDown() override
	{
		for (struct page *p : frames_)
			host::free_frames(p);
		host::user_memory_reset();
		EXPECT_EQ(host::pins_outstanding(), pins_before_);
		EXPECT_EQ(host::pagefault_disable_depth(), 0);
	}
	/* 2^order zeroed contiguous frames, freed at the end of the test. */
	struct page *frames(unsigned int order)
	{
		struct page *p = host::alloc_frames(order);

		EXPECT_NE(p, nullptr);
		frames_.push_back(p);
		return p;
	}

	std::vector<struct page *> frames_;
	long pins_before_ = 0;
};

} /* namespace uio_test */

#endif /* TESTS_HOST_LIB_UIO_TEST_SUPPORT_H */
