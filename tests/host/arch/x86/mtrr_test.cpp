/* Write-combining requests without programmed MTRRs: the "nothing done" handle and its checks. */
#include <string>

#include <gtest/gtest.h>

#include "host_support.h"

#include <arch/mtrr.h>

namespace {

TEST(Mtrr, WriteCombiningNeedsNothingAndBadHandlesWarn)
{
	EXPECT_EQ(arch_phys_wc_add(0xfd000000UL, 0x100000UL), 0);
	host::clear_log();
	arch_phys_wc_del(0);
	arch_phys_wc_del(-5);
	arch_phys_wc_del(MTRR_TO_PHYS_WC_OFFSET + 2);
	EXPECT_EQ(host::log(), "");
	arch_phys_wc_del(7);
	EXPECT_NE(host::log().find("WARNING"), std::string::npos);
}

} /* namespace */
