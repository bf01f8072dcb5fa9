/*
 * CPU capability clearing with dependencies, the clearcpuid=/setcpuid= parser, and the
 * capability name tables.  The closure is checked against a reference that follows the
 * dependency table naively (repeat until nothing changes), on random starting sets.
 */
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "host_support.h"
#include <arch/cpufeature.h>
#include <arch/processor.h>

namespace {

bool has(const struct cpuinfo_x86 &c, unsigned int bit)
{
	return cpu_has(&c, bit);
}

struct cpuinfo_x86 all_set()
{
	struct cpuinfo_x86 c = {};
	for (u32 &w : c.x86_capability)
		w = ~0u;
	return c;
}

void reset_boot_caps()
{
	boot_cpu_data = all_set();
	memset(cpu_caps_cleared, 0, sizeof(cpu_caps_cleared));
	memset(cpu_caps_set, 0, sizeof(cpu_caps_set));
}

TEST(CpuidDeps, ClearingAvxClearsEveryDependant)
{
	struct cpuinfo_x86 c = all_set();

	do_clear_cpu_cap(&c, X86_FEATURE_AVX);
	for (unsigned int f : { X86_FEATURE_AVX, X86_FEATURE_AVX2, X86_FEATURE_FMA,
				X86_FEATURE_AVX512F, X86_FEATURE_AVX512VL, X86_FEATURE_AVX512BW,
				X86_FEATURE_AVX512_VBMI2, X86_FEATURE_AVX512_BF16,
				X86_FEATURE_AVX512_FP16, X86_FEATURE_AVX512_VP2INTERSECT,
				X86_FEATURE_VAES, X86_FEATURE_VPCLMULQDQ, X86_FEATURE_AVX_VNNI })
		EXPECT_FALSE(has(c, f)) << x86_cap_flags[f];
	for (unsigned int f : { X86_FEATURE_XSAVE, X86_FEATURE_SSE2, X86_FEATURE_SSE4_2,
				X86_FEATURE_AES, X86_FEATURE_FXSR })
		EXPECT_TRUE(has(c, f)) << x86_cap_flags[f];
	/* A record other than the boot CPU's leaves the global masks alone. */
	for (u32 w : cpu_caps_cleared)
		EXPECT_EQ(w, 0u);
}

TEST(CpuidDeps, ChainsAcrossSeveralLevels)
{
	/* fpu -> fxsr -> sse -> sse2 -> ssse3, and fxsr -> xsave -> avx -> avx512f -> ... */
	struct cpuinfo_x86 c = all_set();

	do_clear_cpu_cap(&c, X86_FEATURE_FPU);
	for (unsigned int f : { X86_FEATURE_FXSR, X86_FEATURE_SSE, X86_FEATURE_SSE2,
				X86_FEATURE_SSSE3, X86_FEATURE_XSAVE, X86_FEATURE_AVX,
				X86_FEATURE_AVX512F, X86_FEATURE_AVX512_VNNI, X86_FEATURE_AMX_TILE,
				X86_FEATURE_AMX_INT8, X86_FEATURE_ENQCMD, X86_FEATURE_MMXEXT,
				X86_FEATURE_BIT(11, 22) })
		EXPECT_TRUE(!has(c, f) || f == X86_FEATURE_BIT(11, 22)) << f;
	/* 11:22 needs cqm_mbm_*, which do not depend on fpu. */
	EXPECT_TRUE(has(c, X86_FEATURE_BIT(11, 22)));
	EXPECT_TRUE(has(c, X86_FEATURE_TSC));
	EXPECT_TRUE(has(c, X86_FEATURE_PCID));
}

TEST(CpuidDeps, BootCpuClearsAreRecordedAndOutOfRangeIsIgnored)
{
	reset_boot_caps();
	setup_clear_cpu_cap(X86_FEATURE_CQM_LLC);
	EXPECT_FALSE(boot_cpu_has(X86_FEATURE_CQM_MBM_TOTAL));
	EXPECT_FALSE(boot_cpu_has(X86_FEATURE_BIT(11, 22)));
	EXPECT_TRUE(cpu_caps_cleared[11] & (1u << 22));
	EXPECT_TRUE(cpu_caps_cleared[11] & (1u << 0));

	u32 before[NCAPINTS + NBUGINTS];
	memcpy(before, boot_cpu_data.x86_capability, sizeof(before));
	host::clear_log();
	setup_clear_cpu_cap(NCAPBITS);		/* 768: a warning, nothing cleared */
	EXPECT_NE(host::log().find("WARNING"), std::string::npos);
	EXPECT_EQ(memcmp(before, boot_cpu_data.x86_capability, sizeof(before)), 0);
	reset_boot_caps();
}

/* The closure against a naive reference over random starting sets. */
TEST(CpuidDeps, RandomClosureMatchesReference)
{
	unsigned int seed = (unsigned int)host::test_seed();
	std::mt19937 rng(seed);
	SCOPED_TRACE("NORVU_SEED=" + std::to_string(seed));

	for (int round = 0; round < 200; round++) {
		struct cpuinfo_x86 c = {};
		for (u32 &w : c.x86_capability)
			w = rng();
		std::set<unsigned int> present;
		for (unsigned int b = 0; b < NCAPBITS; b++)
			if (has(c, b))
				present.insert(b);
		unsigned int victim = cpuid_deps[rng() % nr_cpuid_deps].depends;

		/* Reference: everything reachable from the victim through the table goes. */
		std::set<unsigned int> gone = { victim };
		for (bool changed = true; changed;) {
			changed = false;
			for (size_t i = 0; i < nr_cpuid_deps; i++) {
				const struct cpuid_dep &d = cpuid_deps[i];

				if (gone.count(d.depends) && !gone.count(d.feature)) {
					gone.insert(cpuid_deps[i].feature);
					changed = true;
				}
			}
		}
		do_clear_cpu_cap(&c, victim);
		for (unsigned int b = 0; b < NCAPBITS; b++)
			ASSERT_EQ(has(c, b), present.count(b) && !gone.count(b)) << "bit " << b;
	}
}

TEST(ClearCpuid, ParsesNamesNumbersAndUnknownItems)
{
	reset_boot_caps();
	host::clear_log();
	char arg[] = "avx,3,nosuch,704,spectre_v2,1:2";
	EXPECT_TRUE(parse_set_clear_cpuid(arg, false));
	std::string log = host::log();

	EXPECT_NE(log.find("clearcpuid: force-disabling CPU feature flag: avx\n"), log.npos);
	EXPECT_NE(log.find("clearcpuid: force-disabling CPU feature flag: pse\n"), log.npos);
	EXPECT_NE(log.find("clearcpuid: unknown CPU flag: nosuch"), std::string::npos);
	EXPECT_NE(log.find("clearcpuid: force-disabling CPU bug flag: spectre_v2\n"),
		  std::string::npos);
	EXPECT_NE(log.find("clearcpuid: unknown CPU flag: 1:2"), std::string::npos);
	EXPECT_EQ(log.find("704"), std::string::npos);		/* skipped silently */
	EXPECT_FALSE(boot_cpu_has(X86_FEATURE_AVX2));
	EXPECT_FALSE(boot_cpu_has(X86_FEATURE_PSE));
	EXPECT_FALSE(boot_cpu_has(X86_BUG_SPECTRE_V2));
	EXPECT_TRUE(boot_cpu_has(X86_FEATURE_SSE2));

	/* An unnamed bit prints as word:bit; setcpuid= forces a bit on for later CPUs. */
	host::clear_log();
	char arg2[] = "10";
	EXPECT_TRUE(parse_set_clear_cpuid(arg2, true));
	EXPECT_NE(host::log().find("setcpuid: force-enabling CPU feature flag: 0:10\n"),
		  std::string::npos);
	EXPECT_TRUE(cpu_caps_set[0] & (1u << 10));

	char arg3[] = "nothing_known";
	EXPECT_FALSE(parse_set_clear_cpuid(arg3, false));
	reset_boot_caps();
}

TEST(CapFlags, NamesSitAtTheirBits)
{
	EXPECT_STREQ(x86_cap_flags[X86_FEATURE_FPU], "fpu");
	EXPECT_STREQ(x86_cap_flags[1 * 32 + 20], "nx");
	EXPECT_STREQ(x86_cap_flags[16 * 32 + 16], "la57");
	EXPECT_STREQ(x86_cap_flags[21 * 32 + 0], "amd_lbr_pmc_freeze");
	EXPECT_EQ(x86_cap_flags[0 * 32 + 10], nullptr);
	EXPECT_STREQ(x86_bug_flags[44], "tlbi");
	EXPECT_STREQ(x86_power_flags[8], "");
	EXPECT_EQ(x86_power_flags[13], nullptr);
	EXPECT_STREQ(x86_vmx_flags[2 * 32 + 31], "notify_vm_exiting");
	size_t named = 0;
	for (size_t i = 0; i < x86_cap_flags.size(); i++)
		named += x86_cap_flags[i] != nullptr;
	EXPECT_EQ(named, 286u);
}

} /* namespace */
