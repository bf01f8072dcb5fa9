/*
 * Start-up helpers that need no machine: sanitising the boot-parameters page, the early
 * command-line lookups, the register-name table, and the Internet checksum.
 */
#include <cstring>
#include <random>
#include <string>

#include <gtest/gtest.h>

#include "host_support.h"

#include <arch/bootparam_utils.h>
#include <arch/checksum.h>
#include <arch/cmdline.h>
#include <arch/ptrace.h>
#include <norvu/errno.h>

namespace {

TEST(SanitizeBootParams, ZeroSentinelLeavesThePageAlone)
{
	static struct boot_params bp, copy;
	memset(&bp, 0xa5, sizeof(bp));
	bp.sentinel = 0;
	copy = bp;
	sanitize_boot_params(&bp);
	EXPECT_EQ(memcmp(&bp, &copy, sizeof(bp)), 0);
}

TEST(SanitizeBootParams, NonZeroSentinelKeepsOnlyTheKnownFields)
{
	static struct boot_params bp;
	memset(&bp, 0xa5, sizeof(bp));
	bp.sentinel = 0xff;
	sanitize_boot_params(&bp);

	/* Cleared: */
	EXPECT_EQ(bp.acpi_rsdp_addr, 0u);
	EXPECT_EQ(bp.ext_ramdisk_image, 0u);
	EXPECT_EQ(bp.ext_ramdisk_size, 0u);
	EXPECT_EQ(bp.ext_cmd_line_ptr, 0u);
	EXPECT_EQ(bp.kbd_status, 0);
	EXPECT_EQ(bp.sentinel, 0);
	for (unsigned char b : bp.edid_info.dummy)
		EXPECT_EQ(b, 0);
	/* Kept: */
	EXPECT_EQ(bp.tboot_addr, 0xa5a5a5a5a5a5a5a5u);
	EXPECT_EQ(bp.e820_entries, 0xa5);
	EXPECT_EQ(bp.e820_table[127].type, 0xa5a5a5a5u);
	EXPECT_EQ(bp.hdr.version, 0xa5a5);
	EXPECT_EQ(bp.hdr.kernel_info_offset, 0xa5a5a5a5u);
	EXPECT_EQ(bp.cc_blob_address, 0xa5a5a5a5u);
	EXPECT_EQ(bp.secure_boot, 0xa5);
	EXPECT_EQ(bp.eddbuf[5].params[73], 0xa5);
	EXPECT_EQ(bp.efi_info.efi_memmap_hi, 0xa5a5a5a5u);
	/* Every byte is either kept (0xa5) or cleared. */
	size_t kept = 0;
	for (size_t i = 0; i < sizeof(bp); i++) {
		unsigned char b = ((unsigned char *)&bp)[i];
		ASSERT_TRUE(b == 0 || b == 0xa5) << i;
		kept += b == 0xa5;
	}
	/* The kept fields add up to 3459 bytes. */
	EXPECT_EQ(kept, 3459u);
}

TEST(Cmdline, FindsOptionsAndValues)
{
	char buf[16];
	const char *cl = "console=ttyS0 quiet clearcpuid=avx,pse noquiet=1 clearcpuid=sse";

	EXPECT_EQ(cmdline_find_option_bool(cl, "quiet"), 1);
	EXPECT_EQ(cmdline_find_option_bool(cl, "console"), 0);	/* only with a value */
	EXPECT_EQ(cmdline_find_option_bool(cl, "qui"), 0);
	/* The last occurrence wins. */
	EXPECT_EQ(cmdline_find_option(cl, "clearcpuid", buf, sizeof(buf)), 3);
	EXPECT_STREQ(buf, "sse");
	EXPECT_EQ(cmdline_find_option(cl, "console", buf, 4), 5);
	EXPECT_STREQ(buf, "tty");	/* cut to the buffer */
	EXPECT_EQ(cmdline_find_option(cl, "missing", buf, sizeof(buf)), -1);
	EXPECT_EQ(cmdline_find_option("", "x", buf, sizeof(buf)), -1);
	EXPECT_EQ(cmdline_find_option("a= b", "a", buf, sizeof(buf)), 0);
	EXPECT_STREQ(buf, "");
}

TEST(PtRegs, NamesAndEncodingNumbers)
{
	EXPECT_EQ(regs_query_register_offset("r15"), 0);
	EXPECT_EQ(regs_query_register_offset("bp"), 32);
	EXPECT_EQ(regs_query_register_offset("orig_ax"), 120);
	EXPECT_EQ(regs_query_register_offset("ss"), 160);
	EXPECT_EQ(regs_query_register_offset("rax"), -EINVAL);
	EXPECT_EQ(regs_query_register_offset(""), -EINVAL);
	const int expected[] = { PTREGS_AX, PTREGS_CX, PTREGS_DX, PTREGS_BX, PTREGS_SP, PTREGS_BP,
				 PTREGS_SI, PTREGS_DI, PTREGS_R8, PTREGS_R9, PTREGS_R10, PTREGS_R11,
				 PTREGS_R12, PTREGS_R13, PTREGS_R14, PTREGS_R15 };
	for (int i = 0; i < 16; i++)
		EXPECT_EQ(pt_regs_offset(nullptr, i), expected[i]);
	EXPECT_LT(pt_regs_offset(nullptr, -1), 0);
	EXPECT_LT(pt_regs_offset(nullptr, 16), 0);
}

/* The ones' complement sum the slow way: 16-bit little-endian words, odd tail as low byte. */
uint32_t reference_sum(const unsigned char *p, int len)
{
	uint64_t s = 0;
	for (int i = 0; i + 1 < len; i += 2)
		s += p[i] | (p[i + 1] << 8);
	if (len & 1)
		s += p[len - 1];
	while (s >> 16)
		s = (s & 0xffff) + (s >> 16);
	return (uint32_t)s;
}

uint32_t fold16(uint32_t s)
{
	while (s >> 16)
		s = (s & 0xffff) + (s >> 16);
	return s;
}

TEST(Checksum, MatchesReferenceForEveryLengthAndAlignment)
{
	unsigned int seed = (unsigned int)host::test_seed();
	std::mt19937 rng(seed);
	SCOPED_TRACE("NORVU_SEED=" + std::to_string(seed));
	unsigned char buf[300];

	for (unsigned char &b : buf)
		b = (unsigned char)rng();
	for (int off = 0; off < 8; off++) {
		for (int len = 0; len < 260; len++) {
			uint32_t got = fold16(csum_partial(buf + off, len, 0));
			uint32_t want = reference_sum(buf + off, len);
			/* 0 and 0xffff are the same number in ones' complement. */
			if (want == 0xffff && got == 0)
				got = 0xffff;
			ASSERT_EQ(got, want) << "off " << off << " len " << len;
		}
	}
	/* A running sum carries over. */
	EXPECT_EQ(fold16(csum_partial(buf, 100, csum_partial(buf + 100, 100, 0))),
		  fold16(reference_sum(buf, 100) + reference_sum(buf + 100, 100)));
}

TEST(Checksum, KnownIpHeader)
{
	/* An IPv4 header whose checksum field (bytes 10-11) holds the right value: sums to 0. */
	const unsigned char iph[20] = { 0x45, 0x00, 0x00, 0x73, 0x00, 0x00, 0x40, 0x00,
					0x40, 0x11, 0xb8, 0x61, 0xc0, 0xa8, 0x00, 0x01,
					0xc0, 0xa8, 0x00, 0xc7 };
	EXPECT_EQ(ip_fast_csum(iph, 5), 0);
	unsigned char copy[20];
	memcpy(copy, iph, sizeof(copy));
	copy[10] = copy[11] = 0;
	__sum16 c = ip_compute_csum(copy, 20);
	EXPECT_EQ(c, 0x61b8);	/* stored as b8 61 in network order */
	unsigned char dst[20];
	EXPECT_EQ(fold16(csum_partial_copy_nocheck(iph, dst, 20)) , 0xffffu);
	EXPECT_EQ(memcmp(dst, iph, 20), 0);
}

} /* namespace */
