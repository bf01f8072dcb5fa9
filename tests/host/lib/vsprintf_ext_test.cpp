/*
 * The %p extensions that print what a pointer points to or names (symbols, resources,
 * addresses, buffers, bitmaps, dentries, devices, flags, clocks, dates, firmware nodes, codes,
 * nested formats), their error texts for unusable pointers, output truncated at every length,
 * and binary printf: a record replayed gives exactly what vsnprintf() gives.
 */
#include <arpa/inet.h>
#include <cstdarg>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "host_support.h"

#include <norvu/blkdev.h>
#include <norvu/clk.h>
#include <norvu/dcache.h>
#include <norvu/errno.h>
#include <norvu/path.h>
#include <norvu/err.h>
#include <norvu/fs.h>
#include <norvu/gfp.h>
#include <norvu/ioport.h>
#include <norvu/kallsyms.h>
#include <norvu/property.h>
#include <norvu/range.h>
#include <norvu/rtc.h>
#include <norvu/sprintf.h>

#include "../../../lib/vsprintf.h"

namespace {

/* Not format-checked: the compiler does not know the extensions (%.5ps is fine here). */
std::string fmt(const char *f, ...)
{
	char buf[512];
	va_list ap;

	va_start(ap, f);
	int n = norvu_vsnprintf(buf, sizeof(buf), f, ap);
	va_end(ap);
	EXPECT_EQ(n, (int)strlen(buf)) << f;
	return std::string(buf);
}

struct Case {
	std::string got;
	const char *want;
};

void check(const std::vector<Case> &cases)
{
	for (size_t i = 0; i < cases.size(); i++)
		EXPECT_EQ(cases[i].got, cases[i].want) << "case " << i;
}

void *P(unsigned long v)
{
	return (void *)v;
}

TEST(PointerExtensions, Symbols)
{
	check({
		{ fmt("%pS", P(0x2010)), "second_func+0x10/0x100" },
		{ fmt("%pS", P(0x2000)), "second_func+0x0/0x100" },
		{ fmt("%pSR", P(0x1003)), "first_func+0x3/0x40" },
		{ fmt("%pSb", P(0x3001)), "third_func+0x1/0x10" },
		{ fmt("%pSRb", P(0x3001)), "third_func+0x1/0x10" },
		{ fmt("%ps", P(0x20ff)), "second_func" },
		/* A return address just past a function's end still names the caller. */
		{ fmt("%pB", P(0x2100)), "second_func+0x100/0x100" },
		{ fmt("%pBb", P(0x1001)), "first_func+0x1/0x40" },
		{ fmt("%pS", P(0x2100)), "0x2100" },
		{ fmt("%pS", P(0x500)), "0x500" },
		{ fmt("%ps", P(0)), "0x0" },
		{ fmt("%pS", P(0xffffffff81000000)), "0xffffffff81000000" },
		{ fmt("[%14ps]", P(0x3000)), "[    third_func]" },
		{ fmt("[%-12ps]", P(0x3000)), "[third_func  ]" },
		{ fmt("%.5ps", P(0x3000)), "third" },
	});
	unsigned long size = 0, off = 0;
	EXPECT_EQ(kallsyms_lookup_size_offset(0x2042, &size, &off), 1);
	EXPECT_EQ(size, 0x100u);
	EXPECT_EQ(off, 0x42u);
	EXPECT_EQ(kallsyms_lookup_size_offset(0xfff, &size, &off), 0);
	EXPECT_EQ(kallsyms_lookup_size_offset(0x3010, &size, &off), 0);
}

TEST(PointerExtensions, Resources)
{
	struct resource io = { 0x3f8, 0x3ff, "serial", IORESOURCE_IO };
	struct resource mem1 = { 0xfee00000, 0xfee00000, nullptr, IORESOURCE_MEM };
	struct resource unset = { 0, 0xfffff, nullptr,
				  IORESOURCE_MEM | IORESOURCE_UNSET | IORESOURCE_MEM_64 |
					  IORESOURCE_PREFETCH };
	struct resource all = { 0x100000000, 0x1ffffffff, nullptr,
				IORESOURCE_MEM | IORESOURCE_MEM_64 | IORESOURCE_PREFETCH |
					IORESOURCE_WINDOW | IORESOURCE_DISABLED };
	struct resource irq = { 9, 9, nullptr, IORESOURCE_IRQ };
	struct resource dma = { 1, 3, nullptr, IORESOURCE_DMA };
	struct resource bus = { 0, 0xff, nullptr, IORESOURCE_BUS | IORESOURCE_WINDOW };
	struct resource none = { 0x10, 0x1f, nullptr, 0x40 };
	struct range r = { 0, 0xfff };
	struct range r1 = { 0x10, 0x10 };

	check({
		{ fmt("%pR", &io), "[io  0x03f8-0x03ff]" },
		{ fmt("%pr", &io), "[io  0x03f8-0x03ff flags 0x100]" },
		{ fmt("%pR", &mem1), "[mem 0xfee00000]" },
		{ fmt("%pR", &unset), "[mem size 0x00100000 64bit pref]" },
		{ fmt("%pr", &unset), "[mem 0x00000000-0x000fffff flags 0x20102200]" },
		{ fmt("%pR", &all),
		  "[mem 0x100000000-0x1ffffffff 64bit pref window disabled]" },
		{ fmt("%pR", &irq), "[irq 9]" },
		{ fmt("%pR", &dma), "[dma 1-3]" },
		{ fmt("%pR", &bus), "[bus 00-ff window]" },
		/* No known type: raw, whatever the letter. */
		{ fmt("%pR", &none), "[??? 0x00000010-0x0000001f flags 0x40]" },
		{ fmt("%pra", &r), "[range 0x0000000000000000-0x0000000000000fff]" },
		{ fmt("%pra", &r1), "[range 0x0000000000000010]" },
		{ fmt("%25pR", &irq), "                  [irq 9]" },
		{ fmt("%.6pR", &io), "[io  0" },
	});
}

TEST(PointerExtensions, AddressesAndBuffers)
{
	phys_addr_t pa = 0x1000;
	dma_addr_t da = 0xfedcba9876543210ULL;
	u8 bytes[100];

	for (int i = 0; i < 100; i++)
		bytes[i] = (u8)(i + 1);
	std::string all64;
	for (int i = 0; i < 64; i++) {
		char t[4];
		snprintf(t, sizeof(t), "%02x", i + 1);
		all64 += (i ? " " : "") + std::string(t);
	}

	check({
		{ fmt("%pa", &pa), "0x0000000000001000" },
		{ fmt("%pap", &pa), "0x0000000000001000" },
		{ fmt("%pad", &da), "0xfedcba9876543210" },
		{ fmt("%20pa", &pa), "0x0000000000001000" },
		{ fmt("%*ph", 3, bytes), "01 02 03" },
		{ fmt("%*phC", 3, bytes), "01:02:03" },
		{ fmt("%*phD", 3, bytes), "01-02-03" },
		{ fmt("%*phN", 3, bytes), "010203" },
		{ fmt("%ph", bytes), "01" },
		{ fmt("%*ph", 0, bytes), "" },
		{ fmt("%*ph", 0, (void *)nullptr), "" },
		{ fmt("%*ph", 100, bytes), all64.c_str() },
	});
}

TEST(PointerExtensions, MacAddresses)
{
	const u8 mac[6] = { 0x00, 0x11, 0x22, 0x33, 0x44, 0xab };

	check({
		{ fmt("%pM", mac), "00:11:22:33:44:ab" },
		{ fmt("%pMR", mac), "ab:44:33:22:11:00" },
		{ fmt("%pMF", mac), "00-11-22-33-44-ab" },
		{ fmt("%pm", mac), "0011223344ab" },
		{ fmt("%pmR", mac), "ab4433221100" },
		{ fmt("[%20pM]", mac), "[   00:11:22:33:44:ab]" },
	});
}

/* Socket addresses in their wire layout: family, port (big-endian), ... */
std::vector<u8> sin(u8 a, u8 b, u8 c, u8 d, u16 port)
{
	std::vector<u8> s(16, 0);
	s[0] = 2;
	s[2] = (u8)(port >> 8);
	s[3] = (u8)port;
	s[4] = a;
	s[5] = b;
	s[6] = c;
	s[7] = d;
	return s;
}

std::vector<u8> sin6(const u8 addr[16], u16 port, u32 flow, u32 scope)
{
	std::vector<u8> s(28, 0);
	s[0] = 10;
	s[2] = (u8)(port >> 8);
	s[3] = (u8)port;
	s[4] = (u8)(flow >> 24);
	s[5] = (u8)(flow >> 16);
	s[6] = (u8)(flow >> 8);
	s[7] = (u8)flow;
	memcpy(&s[8], addr, 16);
	memcpy(&s[24], &scope, 4);
	return s;
}

TEST(PointerExtensions, IpAddresses)
{
	const u8 v4[4] = { 192, 0, 2, 1 };
	const u32 host_order = 0xC0000201;
	const u8 doc[16] = { 0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1 };
	const u8 zero[16] = {};
	const u8 mapped[16] = { 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 192, 0, 2, 1 };
	const u8 isatap[16] = { 0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0x5e, 0xfe, 10, 0, 0, 1 };
	/* 1:0:0:2:0:0:3:4: two runs of two, the first is compressed. */
	const u8 two_runs[16] = { 0, 1, 0, 0, 0, 0, 0, 2, 0, 0, 0, 0, 0, 3, 0, 4 };
	/* 1:0:2:3:4:5:6:7: a single zero group is not compressed. */
	const u8 single[16] = { 0, 1, 0, 0, 0, 2, 0, 3, 0, 4, 0, 5, 0, 6, 0, 7 };
	const u8 tail[16] = { 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0 };
	auto s4 = sin(192, 0, 2, 1, 80);
	auto s6 = sin6(doc, 443, 0xf0003039, 7);
	std::vector<u8> unix_sa(16, 0);
	unix_sa[0] = 1;

	check({
		{ fmt("%pI4", v4), "192.0.2.1" },
		{ fmt("%pi4", v4), "192.000.002.001" },
		{ fmt("%pI4h", &host_order), "192.0.2.1" },
		{ fmt("%pI4l", &host_order), "192.0.2.1" },
		{ fmt("%pI4n", v4), "192.0.2.1" },
		{ fmt("%pI4b", v4), "192.0.2.1" },
		{ fmt("[%12pI4]", v4), "[   192.0.2.1]" },
		{ fmt("%pI6", doc), "2001:0db8:0000:0000:0000:0000:0000:0001" },
		{ fmt("%pi6", doc), "20010db8000000000000000000000001" },
		{ fmt("%pI6c", doc), "2001:db8::1" },
		{ fmt("%pi6c", doc), "20010db8000000000000000000000001" },
		{ fmt("%pI6c", zero), "::" },
		{ fmt("%pI6c", mapped), "::ffff:192.0.2.1" },
		{ fmt("%pI6c", isatap), "fe80::5efe:10.0.0.1" },
		{ fmt("%pI6c", two_runs), "1::2:0:0:3:4" },
		{ fmt("%pI6c", single), "1:0:2:3:4:5:6:7" },
		{ fmt("%pI6c", tail), "1::" },
		{ fmt("%pIS", s4.data()), "192.0.2.1" },
		{ fmt("%pISp", s4.data()), "192.0.2.1:80" },
		{ fmt("%piSp", s4.data()), "192.000.002.001:80" },
		{ fmt("%pIS", s6.data()), "2001:0db8:0000:0000:0000:0000:0000:0001" },
		{ fmt("%pISc", s6.data()), "2001:db8::1" },
		{ fmt("%pISpc", s6.data()), "[2001:db8::1]:443" },
		{ fmt("%pISpfsc", s6.data()), "[2001:db8::1]:443/12345%7" },
		{ fmt("%pISf", s6.data()), "[2001:0db8:0000:0000:0000:0000:0000:0001]/12345" },
		{ fmt("%pIS", unix_sa.data()), "(einval)" },
		{ fmt("%pI5", v4), "(%pI?)" },
		{ fmt("%pi", v4), "(%pi?)" },
		{ fmt("%pI", v4), "(%pI?)" },
	});
	/* A wide port cannot run over the local text. */
	std::string wide = fmt("%40pISp", s4.data());
	EXPECT_EQ(wide.size(), 40u);
	EXPECT_EQ(wide.find("192.0.2.1:"), wide.size() - 22);
}

TEST(PointerExtensions, Uuids)
{
	u8 u[16];
	for (int i = 0; i < 16; i++)
		u[i] = (u8)(i | (i & 1 ? 0xa0 : 0));
	check({
		{ fmt("%pUb", u), "00a102a3-04a5-06a7-08a9-0aab0cad0eaf" },
		{ fmt("%pU", u), "00a102a3-04a5-06a7-08a9-0aab0cad0eaf" },
		{ fmt("%pUB", u), "00A102A3-04A5-06A7-08A9-0AAB0CAD0EAF" },
		{ fmt("%pUl", u), "a302a100-a504-a706-08a9-0aab0cad0eaf" },
		{ fmt("%pUL", u), "A302A100-A504-A706-08A9-0AAB0CAD0EAF" },
	});
	u8 seq[16];
	for (int i = 0; i < 16; i++)
		seq[i] = (u8)i;
	EXPECT_EQ(fmt("%pUb", seq), "00010203-0405-0607-0809-0a0b0c0d0e0f");
	EXPECT_EQ(fmt("%pUl", seq), "03020100-0504-0706-0809-0a0b0c0d0e0f");
}

TEST(PointerExtensions, Bitmaps)
{
	unsigned long bits[2] = { 0x10f, 0 };
	unsigned long high[2] = { 0, 0x80 };	/* bit 71 */
	unsigned long b39 = 1UL << 39;
	unsigned long full = ~0UL;
	unsigned long runs = 0xb0000000000000f1UL;
	unsigned long no_bits = 0;

	check({
		{ fmt("%*pbl", 16, bits), "0-3,8" },
		{ fmt("%*pb", 16, bits), "010f" },
		{ fmt("%*pb", 40, &b39), "80,00000000" },
		{ fmt("%*pbl", 40, &b39), "39" },
		{ fmt("%*pb", 0, bits), "" },
		{ fmt("%*pbl", 0, bits), "" },
		{ fmt("%pb", bits), "" },
		/* A negative width is a left-justified one: still the bit count. */
		{ fmt("%*pb", -5, bits), "0f" },
		{ fmt("%*pb", 5, bits), "0f" },
		{ fmt("%*pb", 72, high), "80,00000000,00000000" },
		{ fmt("%*pbl", 72, high), "71" },
		{ fmt("%*pbl", 64, &full), "0-63" },
		{ fmt("%*pbl", 10, &full), "0-9" },
		{ fmt("%*pb", 64, &full), "ffffffff,ffffffff" },
		{ fmt("%*pbl", 64, &runs), "0,4-7,60-61,63" },
		{ fmt("%*pbl", 16, &no_bits), "" },
	});
}

TEST(PointerExtensions, EscapedBuffersPrintNothingForNoBytes)
{
	const char text[] = "a\tb";

	EXPECT_EQ(fmt("[%*pE]", 0, text), "[]");
	EXPECT_EQ(fmt("[%*pE]", 0, (void *)nullptr), "[]");
	EXPECT_EQ(fmt("[%*pE]", 3, (void *)nullptr), "[(null)]");
	EXPECT_EQ(fmt("[%pEp]", text), "[a]");
}

/* A small tree: / -> usr -> lib -> file.so, each its own parent at the root. */
struct Tree {
	struct dentry root, usr, lib, file;

	Tree()
	{
		root = { &root, QSTR_INIT("/", 1) };
		usr = { &root, QSTR_INIT("usr", 3) };
		lib = { &usr, QSTR_INIT("lib", 3) };
		file = { &lib, QSTR_INIT("file.so", 7) };
	}
};

TEST(PointerExtensions, Dentries)
{
	Tree t;
	struct dentry orphan = { nullptr, QSTR_INIT("orphan", 6) };
	struct dentry bad = { (struct dentry *)ERR_PTR(-2), QSTR_INIT("bad", 3) };
	struct file f = {};

	f.f_path.dentry = &t.file;

	check({
		{ fmt("%pd", &t.file), "file.so" },
		{ fmt("%pd2", &t.file), "lib/file.so" },
		{ fmt("%pd3", &t.file), "usr/lib/file.so" },
		{ fmt("%pd4", &t.file), "/usr/lib/file.so" },
		{ fmt("%pd3", &t.lib), "/usr/lib" },
		{ fmt("%pd4", &t.usr), "/usr" },
		{ fmt("%pd", &t.root), "/" },
		{ fmt("%pd4", &t.root), "/" },
		{ fmt("%pd5", &t.file), "file.so" },
		{ fmt("%.2pd", &t.file), "fi" },
		{ fmt("%.6pd2", &t.file), "lib/fi" },
		{ fmt("[%10pd]", &t.lib), "[       lib]" },
		{ fmt("[%-10pd2]", &t.lib), "[usr/lib   ]" },
		{ fmt("%pd2", &orphan), "(null)" },
		{ fmt("%pd2", &bad), "(efault)" },
		{ fmt("%pd", (void *)nullptr), "(null)" },
		{ fmt("%pD", &f), "file.so" },
		{ fmt("%pD4", &f), "/usr/lib/file.so" },
		{ fmt("%pD", (void *)nullptr), "(null)" },
	});
}

TEST(PointerExtensions, BlockDevices)
{
	struct gendisk sda = { "sda" }, mmc = { "mmcblk0" }, nvme = { "nvme0n1" };
	struct block_device whole = { &sda, 0 }, part3 = { &sda, 3 | 0x100 };
	struct block_device mmc1 = { &mmc, 1 }, nvme2 = { &nvme, 2 };
	struct block_device nodisk = { nullptr, 1 };

	check({
		{ fmt("%pg", &whole), "sda" },
		{ fmt("%pg", &part3), "sda3" },
		{ fmt("%pg", &mmc1), "mmcblk0p1" },
		{ fmt("%pg", &nvme2), "nvme0n1p2" },
		{ fmt("%pg", (void *)nullptr), "(null)" },
		{ fmt("%pg", &nodisk), "(null)" },
	});
}

/* A disk name that fills its whole field has no terminator: the overflow check stops. */
TEST(PointerExtensionsDeathTest, UnterminatedDiskNameStops)
{
	static struct gendisk full;
	static struct block_device bdev = { &full, 0 };

	memset(full.disk_name, 'x', sizeof(full.disk_name));
	EXPECT_DEATH(fmt("%pg", &bdev), "Kernel panic");
}

TEST(PointerExtensions, Flags)
{
	u32 gfp_kernel = 0xcc0, gfp_dma = 0xcc1, unknown = 0x80000000, zero = 0;
	u32 atomic_zero = GFP_ATOMIC | __GFP_ZERO, thp = 0x1c24ca;
	unsigned long rw = 0x3, vm_mixed = 0x10000000073UL, vm_zero = 0;
	unsigned long page = 0x17ffffc0000020UL, page_none = 0x17ffffc0000000UL;
	unsigned long page_many = 0x83UL | (5UL << 54) | (1UL << 51) | (0x1234UL << 30);

	check({
		{ fmt("%pGg", &gfp_kernel), "GFP_KERNEL" },
		{ fmt("%pGg", &gfp_dma), "GFP_KERNEL|GFP_DMA" },
		{ fmt("%pGg", &unknown), "0x80000000" },
		{ fmt("%pGg", &zero), "" },
		{ fmt("%pGg", &atomic_zero), "GFP_ATOMIC|__GFP_ZERO" },
		{ fmt("%pGg", &thp), "GFP_TRANSHUGE" },
		{ fmt("%pGv", &rw), "read|write" },
		{ fmt("%pGv", &vm_mixed), "read|write|mayread|maywrite|mayexec|droppable" },
		{ fmt("%pGv", &vm_zero), "" },
		{ fmt("%pGp", &page), "0x17ffffc0000020(lru|node=0|zone=2|lastcpupid=0x1fffff)" },
		{ fmt("%pGp", &page_none), "0x17ffffc0000000(node=0|zone=2|lastcpupid=0x1fffff)" },
		{ fmt("%pGp", &page_many),
		  "0x148048d00000083(locked|waiters|writeback|node=5|zone=1|lastcpupid=0x1234)" },
		{ fmt("%pGx", &rw), "(%pG?)" },
		{ fmt("%pGg", (void *)nullptr), "(null)" },
	});
}

TEST(PointerExtensions, Clocks)
{
	struct clk_core core = { "osc24M" };
	struct clk c = { &core };
	struct clk_core nameless = { nullptr };
	struct clk c2 = { &nameless };

	check({
		{ fmt("%pC", &c), "osc24M" },
		{ fmt("%pCn", &c), "osc24M" },
		{ fmt("[%8pC]", &c), "[  osc24M]" },
		{ fmt("%pC", &c2), "(null)" },
		{ fmt("%pC", (void *)nullptr), "(null)" },
	});
	EXPECT_EQ(__clk_get_name(nullptr), nullptr);
}

TEST(PointerExtensions, Times)
{
	struct rtc_time tm = { 9, 8, 7, 5, 2, 124, 0, 0, 0 };
	long long epoch = 0, leap = 951825600 /* 2000-02-29 12:00:00 */;
	long long neg = -1, far = 253402300799 /* 9999-12-31 23:59:59 */;

	check({
		{ fmt("%ptR", &tm), "2024-03-05T07:08:09" },
		{ fmt("%ptRs", &tm), "2024-03-05 07:08:09" },
		{ fmt("%ptRd", &tm), "2024-03-05" },
		{ fmt("%ptRt", &tm), "07:08:09" },
		{ fmt("%ptRr", &tm), "0124-02-05T07:08:09" },
		{ fmt("%ptRdr", &tm), "0124-02-05" },
		{ fmt("%ptRrs", &tm), "0124-02-05 07:08:09" },
		{ fmt("%30ptR", &tm), "2024-03-05T07:08:09" },
		{ fmt("%ptT", &epoch), "1970-01-01T00:00:00" },
		{ fmt("%ptT", &leap), "2000-02-29T12:00:00" },
		{ fmt("%ptT", &neg), "1969-12-31T23:59:59" },
		{ fmt("%ptTs", &far), "9999-12-31 23:59:59" },
		{ fmt("%ptX", &tm), "(%pt?)" },
		{ fmt("%ptR", (void *)nullptr), "(null)" },
	});
}

TEST(TimeConversion, AgreesWithDayCounting)
{
	/* Walk day by day from 1800 to 2200, counting the calendar by hand. */
	static const int mdays[12] = { 31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31 };
	long long days = -62091;	/* 1800-01-01 */

	for (int year = 1800; year < 2200; year++) {
		bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;

		for (int mon = 0; mon < 12; mon++) {
			int n = mdays[mon] + (mon == 1 && leap);

			for (int d = 1; d <= n; d++, days++) {
				long long t = days * 86400 + 3723;
				char want[32];

				snprintf(want, sizeof(want), "%04d-%02d-%02dT01:02:03", year,
					 mon + 1, d);
				ASSERT_EQ(fmt("%ptT", &t), want);
			}
		}
	}
	EXPECT_EQ(days, 84006);		/* 2200-01-01 */
}

/* Firmware nodes: a chain with names and prefixes and counted references. */
struct TestNode {
	struct fwnode_handle fw;
	const char *name;
	const char *prefix;
	TestNode *parent;
	int refs;
};

TestNode *to_node(const struct fwnode_handle *fw)
{
	return (TestNode *)((const char *)fw - offsetof(TestNode, fw));
}

const struct fwnode_operations test_node_ops = {
	.get = [](struct fwnode_handle *fw) { to_node(fw)->refs++; return fw; },
	.put = [](struct fwnode_handle *fw) { to_node(fw)->refs--; },
	.get_name = [](const struct fwnode_handle *fw) { return to_node(fw)->name; },
	.get_name_prefix = [](const struct fwnode_handle *fw) { return to_node(fw)->prefix; },
	.get_parent = [](const struct fwnode_handle *fw) -> struct fwnode_handle * {
		TestNode *p = to_node(fw)->parent;
		if (!p)
			return nullptr;
		p->refs++;
		return &p->fw;
	},
};

TEST(PointerExtensions, FirmwareNodes)
{
	TestNode root = { { nullptr, &test_node_ops }, "", "", nullptr, 0 };
	TestNode bus = { { nullptr, &test_node_ops }, "soc", "/", &root, 0 };
	TestNode dev = { { nullptr, &test_node_ops }, "uart@1000", "/", &bus, 0 };

	check({
		{ fmt("%pfwf", &dev.fw), "/soc/uart@1000" },
		{ fmt("%pfw", &dev.fw), "/soc/uart@1000" },
		{ fmt("%pfwP", &dev.fw), "uart@1000" },
		{ fmt("[%12pfwP]", &dev.fw), "[   uart@1000]" },
		{ fmt("[%.4pfwP]", &dev.fw), "[uart]" },
		{ fmt("[%16pfwf]", &dev.fw), "[  /soc/uart@1000]" },
		{ fmt("%pfwf", &root.fw), "" },
		{ fmt("%pf", &dev.fw), "(%pf?)" },
		{ fmt("%pfx", &dev.fw), "(%pf?)" },
		{ fmt("%pfwf", (void *)nullptr), "(null)" },
	});
	/* Every reference taken on the way was dropped. */
	EXPECT_EQ(root.refs, 0);
	EXPECT_EQ(bus.refs, 0);
	EXPECT_EQ(dev.refs, 0);
	EXPECT_EQ(fwnode_count_parents(&dev.fw), 2u);
	struct fwnode_handle *up = fwnode_get_nth_parent(&dev.fw, 1);
	EXPECT_EQ(up, &bus.fw);
	EXPECT_EQ(bus.refs, 1);
	fwnode_handle_put(up);
	EXPECT_EQ(fwnode_get_nth_parent(&dev.fw, 3), nullptr);
	EXPECT_EQ(root.refs + bus.refs + dev.refs, 0);
}

TEST(PointerExtensions, FourCharacterCodes)
{
	const u8 yuyv[4] = { 'Y', 'U', 'Y', 'V' };
	u32 yuyv_be = 0xD6595559;
	u32 ctrl = 0x41420043;		/* "C", 0, "B", "A" in memory */
	u8 unaligned[5] = { 0, 'Y', 'U', 'Y', 'V' };

	check({
		{ fmt("%p4cc", yuyv), "YUYV little-endian (0x56595559)" },
		{ fmt("%p4cc", &yuyv_be), "YUYV big-endian (0xd6595559)" },
		{ fmt("%p4ch", yuyv), "VYUY (0x56595559)" },
		{ fmt("%p4chR", yuyv), "YUYV (0x59555956)" },
		{ fmt("%p4cl", yuyv), "VYUY (0x56595559)" },
		{ fmt("%p4cb", yuyv), "YUYV (0x59555956)" },
		{ fmt("%p4ch", &ctrl), "AB.C (0x41420043)" },
		{ fmt("%p4cc", unaligned + 1), "YUYV little-endian (0x56595559)" },
		{ fmt("%p4cx", yuyv), "(%p4?)" },
		{ fmt("%p4", yuyv), "(%p4?)" },
		{ fmt("%p4d", (void *)nullptr), "(%p4?)" },
		{ fmt("%p4cc", (void *)nullptr), "(null)" },
	});
}

TEST(PointerExtensions, NetdevFeatures)
{
	u64 features = 0x10;

	check({
		{ fmt("%pNF", &features), "0x0000000000000010" },
		{ fmt("%pNx", &features), "(%pN?)" },
		{ fmt("%pNF", (void *)nullptr), "(null)" },
	});
}

std::string nested(const char *outer, const char *inner, ...)
{
	va_list ap;
	struct va_format vaf;

	va_start(ap, inner);
	vaf.fmt = inner;
	vaf.va = &ap;
	std::string s = fmt(outer, &vaf);
	va_end(ap);
	return s;
}

int nested_into(char *buf, size_t size, const char *outer, const char *inner, ...)
{
	va_list ap;
	struct va_format vaf;

	va_start(ap, inner);
	vaf.fmt = inner;
	vaf.va = &ap;
	int n = norvu_snprintf(buf, size, outer, &vaf);
	va_end(ap);
	return n;
}

TEST(PointerExtensions, NestedFormats)
{
	check({
		{ nested("<%pV>", "%d", 5), "<5>" },
		{ nested("a%pV|b", "%s-%s", "x", "y"), "ax-y|b" },
		/* Letters after %pV belong to the conversion. */
		{ nested("a%pVb", "%s", "x"), "ax" },
		{ nested("[%20pV]", "%d", 5), "[5]" },
		{ nested("%pV", "%pV", (void *)nullptr), "(null)" },
	});
	EXPECT_EQ(fmt("%pV", (void *)nullptr), "(null)");

	/* Truncated: the nested text is cut, the length is the whole. */
	char buf[6];
	EXPECT_EQ(nested_into(buf, sizeof(buf), "<%pV>", "hello %s", "world"), 13);
	EXPECT_STREQ(buf, "<hell");
}

TEST(PointerExtensions, DeviceTreeIsAbsent)
{
	int x;
	check({
		{ fmt("%pOF", &x), "(%pOF?)" },
		{ fmt("%pOFf", (void *)nullptr), "(%pOF?)" },
		{ fmt("%pOn", &x), "(%pO?)" },
		{ fmt("%pO", &x), "(%pO?)" },
	});
}

/* Every extension that reads through its pointer refuses NULL, small and error values. */
TEST(PointerExtensions, ErrorStringsForBadPointers)
{
	const char *const formats[] = {
		"%pR", "%pr", "%pra", "%pa", "%pad", "%ph", "%pM", "%pm", "%pI4", "%pI6c", "%pISp",
		"%pU", "%pE", "%*pb", "%*pbl", "%pd", "%pd2", "%pD", "%pg", "%pGg", "%pGp",
		"%pGv", "%pC", "%ptR", "%ptT", "%pfwf", "%pfwP", "%p4cc", "%pNF", "%pV",
	};
	struct {
		void *ptr;
		const char *text;
	} bad[] = {
		{ nullptr, "(null)" },
		{ P(1), "(efault)" },
		{ P(4095), "(efault)" },
		{ (void *)ERR_PTR(-22), "(efault)" },
		{ P(~0UL), "(efault)" },
	};

	for (const char *f : formats) {
		bool width_arg = strchr(f, '*') != nullptr;
		for (const auto &b : bad) {
			char buf[64];
			int n = width_arg ? norvu_snprintf(buf, sizeof(buf), f, 3, b.ptr)
					  : norvu_snprintf(buf, sizeof(buf), f, b.ptr);
			EXPECT_STREQ(buf, b.text) << f;
			EXPECT_EQ(n, (int)strlen(b.text)) << f;
		}
	}
	/* The error text honours width and precision, with precision 16 by default. */
	EXPECT_EQ(fmt("[%10pR]", (void *)nullptr), "[    (null)]");
	EXPECT_EQ(fmt("[%-10pM]", P(8)), "[(efault)  ]");
	EXPECT_EQ(fmt("[%.3pd]", (void *)nullptr), "[(nu]");
	/* Symbols print any value. */
	EXPECT_EQ(fmt("%pS", (void *)nullptr), "0x0");
	EXPECT_EQ(fmt("%pS", (void *)ERR_PTR(-22)), "0xffffffffffffffea");
}

/* Every format gives the same text, cut at every buffer size, and the same length. */
TEST(PointerExtensions, TruncatedAtEveryLength)
{
	struct resource io = { 0x3f8, 0x3ff, "serial", IORESOURCE_IO };
	const u8 doc[16] = { 0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1 };
	const u8 mac[6] = { 1, 2, 3, 4, 5, 6 };
	unsigned long bits = 0xf0f1;
	Tree t;
	struct rtc_time tm = { 9, 8, 7, 5, 2, 124, 0, 0, 0 };
	unsigned long page = 0x17ffffc0000021UL;
	auto sa6 = sin6(doc, 443, 0x12345, 4000000000u);
	u32 gfp = 0xcc1;
	u64 feat = 0x10;
	phys_addr_t pa = 0x1000;
	struct range r = { 0, 0xfff };

	struct {
		const char *f;
		const void *p;
	} cases[] = {
		{ "x%pRy", &io }, { "[%pI6c]", doc }, { "%20pM|", mac }, { "%*pbl", &bits },
		{ "%*ph", doc }, { "<%-20pd3>", &t.file }, { "%12pd4.", &t.file },
		{ "%ptRs", &tm }, { "%pGp", &page }, { "%pS", P(0x2010) }, { "%30pUl", doc },
		{ "%pd", nullptr }, { "<%*pE>", "a\tb\\c\001d\"\xe9" "fghijklm" },
		{ "%*phC", doc }, { "%pISpfsc", sa6.data() }, { "%p4cc", "YUYV" },
		{ "%pGg", &gfp }, { "%pNF", &feat }, { "%pa", &pa }, { "%pra", &r },
	};
	for (const auto &c : cases) {
		bool width_arg = strchr(c.f, '*') != nullptr;
		char full[256];
		int len = width_arg ? norvu_snprintf(full, sizeof(full), c.f, 16, c.p)
				    : norvu_snprintf(full, sizeof(full), c.f, c.p);
		ASSERT_GT(len, 0);
		ASSERT_EQ(len, (int)strlen(full));

		for (int size = 0; size <= len + 1; size++) {
			std::vector<char> buf(size + 8, '#');
			int n = width_arg ? norvu_snprintf(buf.data(), size, c.f, 16, c.p)
					  : norvu_snprintf(buf.data(), size, c.f, c.p);
			EXPECT_EQ(n, len) << c.f << " size " << size;
			if (size) {
				int kept = std::min(size - 1, len);
				EXPECT_EQ(std::string(buf.data()), std::string(full, kept))
					<< c.f << " size " << size;
			}
			/* Nothing past the buffer. */
			for (int i = size; i < size + 8; i++)
				ASSERT_EQ(buf[i], '#') << c.f << " size " << size;
		}
	}
}

/* Binary printf: record, replay, compare with vsnprintf() of the same arguments. */
int record(u32 *bin, size_t words, const char *f, ...)
{
	va_list ap;

	va_start(ap, f);
	int n = vbin_printf(bin, words, f, ap);
	va_end(ap);
	return n;
}

std::string direct(const char *f, ...)
{
	char buf[512];
	va_list ap;

	va_start(ap, f);
	norvu_vsnprintf(buf, sizeof(buf), f, ap);
	va_end(ap);
	return buf;
}

std::string replay(const char *f, const u32 *bin, size_t size = 512)
{
	std::vector<char> buf(size ? size : 1);
	int n = bstr_printf(buf.data(), size, f, bin);
	EXPECT_EQ(n >= 0, true);
	return size ? std::string(buf.data()) : std::string();
}

#define ROUND_TRIP(f, ...)                                                                    \
	do {                                                                                  \
		u32 bin[128];                                                                 \
		int words = record(bin, 128, f, ##__VA_ARGS__);                               \
		ASSERT_LE(words, 128) << f;                                                   \
		EXPECT_EQ(replay(f, bin), direct(f, ##__VA_ARGS__)) << f;                     \
		/* A buffer of exactly the size asked for holds the whole record. */          \
		std::vector<u32> exact(words + 1, 0xdeadbeef);                                \
		EXPECT_EQ(record(exact.data(), words, f, ##__VA_ARGS__), words) << f;         \
		EXPECT_EQ(exact[words], 0xdeadbeefu) << f;                                    \
		EXPECT_EQ(replay(f, exact.data()), direct(f, ##__VA_ARGS__)) << f;            \
	} while (0)

TEST(BinaryPrintf, RoundTrips)
{
	struct resource io = { 0x3f8, 0x3ff, "serial", IORESOURCE_IO };
	const u8 v4[4] = { 10, 1, 2, 3 };
	const u8 mac[6] = { 1, 2, 3, 4, 5, 6 };
	unsigned long bits = 0x7e;
	Tree t;
	struct rtc_time tm = { 9, 8, 7, 5, 2, 124, 0, 0, 0 };
	u32 gfp = 0xcc0;
	int x = 0;
	const u8 doc[16] = { 0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1 };
	auto sa4 = sin(192, 0, 2, 1, 8080);
	u64 feat = 0x10;
	phys_addr_t pa = 0x1000;
	struct range r = { 0x10, 0x1f };

	ROUND_TRIP("plain text");
	ROUND_TRIP("%d %i %u %x %X %o", -5, 7, 4000000000u, 0xbeef, 0xbeef, 8);
	ROUND_TRIP("%hhd %hd %hhu %hu", 0x1ff, 70000, 0x1ff, 70000);
	ROUND_TRIP("%ld %llu %lx %zu %td", -1L, 1ULL << 40, 0xffffffffffUL, (size_t)7,
		   (ptrdiff_t)-3);
	ROUND_TRIP("%c%c%d", 'a', 'b', 3);
	ROUND_TRIP("%5c|%-5c|", 'x', 'y');
	ROUND_TRIP("%s %s %s", "ab", "", "a longer string");
	ROUND_TRIP("%s %s", (char *)nullptr, (char *)P(1));
	ROUND_TRIP("%5.2s|%-6s|%.*s|%*s", "abc", "de", 2, "fghij", -4, "k");
	ROUND_TRIP("%*d|%-*d|%.*d|%*.*x", 6, 42, 6, 42, 4, 7, 8, 3, 0xab);
	ROUND_TRIP("%#x %#o %+d % d %05d", 255, 8, 5, 5, -42);
	ROUND_TRIP("100%% %c", 'z');
	ROUND_TRIP("%px %pS %ps %pSR", P(0x1234), P(0x2010), P(0x3004), P(0x1001));
	ROUND_TRIP("%pK %pe %pe", P(0x1234), (void *)ERR_PTR(-12), (void *)ERR_PTR(-4000));
	ROUND_TRIP("%p %p", (void *)nullptr, &x);
	ROUND_TRIP("%pR %pI4 %pM %pd2", &io, v4, mac, &t.file);
	ROUND_TRIP("%*pbl %*pb %*ph", 8, &bits, 8, &bits, 3, mac);
	ROUND_TRIP("%20pI4|%-20pM|", v4, mac);
	ROUND_TRIP("%ptR %pGg %pB", &tm, &gfp, P(0x2100));
	ROUND_TRIP("%pd %pR %pI4", (void *)nullptr, P(1), (void *)ERR_PTR(-1));
	ROUND_TRIP("%c%s%c%llu%c", 'a', "bcd", 'e', 1ULL << 63, 'f');
	ROUND_TRIP("%*pE|%*pEhp|%*ph|%*phN", 5, "a\tb\"\001", 3, "a\tb", -3, mac, 2, mac);
	ROUND_TRIP("%pUb %pISp %p4cc %pNF %pa %pra", doc, sa4.data(), "YUYV", &feat, &pa, &r);
	ROUND_TRIP("%hhd %hd %hhu %hu %zd %ld", 300, 70000, -1, -1, (ssize_t)-5, -6L);
}

TEST(BinaryPrintf, RecordLayout)
{
	u32 bin[16] = {};

	/* The word 5, "ab" and its NUL, then at the next multiple of 4 the halves of 2^40. */
	EXPECT_EQ(record(bin, 16, "%d %s %llu", 5, "ab", 1ULL << 40), 4);
	EXPECT_EQ(bin[0], 5u);
	EXPECT_EQ(memcmp(&bin[1], "ab", 3), 0);
	EXPECT_EQ(bin[2], 0u);
	EXPECT_EQ(bin[3], 256u);

	u8 bytes[16] = {};
	EXPECT_EQ(record((u32 *)bytes, 4, "%c%c%d", 'x', 'y', 0x01020304), 2);
	EXPECT_EQ(bytes[0], 'x');
	EXPECT_EQ(bytes[1], 'y');
	EXPECT_EQ(bytes[4], 4);
	EXPECT_EQ(bytes[7], 1);

	/* A null string is stored as its placeholder. */
	memset(bin, 0, sizeof(bin));
	EXPECT_EQ(record(bin, 16, "%s", (char *)nullptr), 2);
	EXPECT_STREQ((const char *)bin, "(null)");
	EXPECT_EQ(replay("%s", bin), "(null)");

	/* %pI4 is stored as its text, %pS and %p as the value. */
	const u8 v4[4] = { 192, 0, 2, 1 };
	memset(bin, 0xff, sizeof(bin));
	EXPECT_EQ(record(bin, 16, "%pI4", v4), 3);
	EXPECT_STREQ((const char *)bin, "192.0.2.1");
	EXPECT_EQ(record(bin, 16, "%pS", P(0x2010)), 2);
	EXPECT_EQ(bin[0], 0x2010u);
	EXPECT_EQ(bin[1], 0u);
	EXPECT_EQ(replay("%pS", bin), "second_func+0x10/0x100");
	int x;
	EXPECT_EQ(record(bin, 16, "%p", &x), 2);
	EXPECT_EQ(replay("%p", bin), direct("%p", &x));

	/* Too small: nothing stored past the end, the size needed returned. */
	u32 one[2] = { 0xaaaaaaaa, 0xbbbbbbbb };
	EXPECT_EQ(record(one, 1, "%llu", 1ULL << 40), 2);
	EXPECT_EQ(one[0], 0xaaaaaaaau);
	EXPECT_EQ(one[1], 0xbbbbbbbbu);
	EXPECT_EQ(record(one, 0, "%pI4", v4), 3);
	EXPECT_EQ(one[0], 0xaaaaaaaau);
	/* A string that does not fit whole is not stored at all. */
	EXPECT_EQ(record(one, 1, "%s", "abcdefg"), 2);
	EXPECT_EQ(one[0], 0xaaaaaaaau);
}

TEST(BinaryPrintf, ShortRecordAlwaysCountsTheTextTerminator)
{
	const u8 v4[4] = { 192, 0, 2, 1 };
	/* "192.0.2.1" is 9 bytes and its NUL the 10th: 3 words, whatever the buffer. */
	for (size_t words = 0; words <= 4; words++) {
		std::vector<u32> bin(words + 1, 0x5a5a5a5a);
		EXPECT_EQ(record(bin.data(), words, "%pI4", v4), 3) << words;
		EXPECT_EQ(bin[words], 0x5a5a5a5au) << words;
		if (words >= 3) {
			EXPECT_EQ(replay("%pI4", bin.data()), "192.0.2.1");
		} else if (words) {
			EXPECT_EQ(((const char *)bin.data())[words * 4 - 1], '\0');
		}
	}
	/*
	 * "10.0.0.1" fills two words exactly: its NUL needs a third.  A record of two words would
	 * cut the text and still look complete.
	 */
	const u8 ten[4] = { 10, 0, 0, 1 };
	for (size_t words = 0; words <= 3; words++) {
		std::vector<u32> bin(words + 1, 0x5a5a5a5a);
		EXPECT_EQ(record(bin.data(), words, "%pI4", ten), 3) << words;
		EXPECT_EQ(bin[words], 0x5a5a5a5au) << words;
	}
	u32 bin[3];
	ASSERT_EQ(record(bin, 3, "%pI4", ten), 3);
	EXPECT_EQ(replay("%pI4", bin), "10.0.0.1");
}

TEST(BinaryPrintf, ReplayIntoSmallBuffers)
{
	const u8 v4[4] = { 192, 0, 2, 1 };
	u32 bin[32];
	const char *f = "%s%pI4|%d|%s";

	ASSERT_LE(record(bin, 32, f, "abc", v4, 77, "end"), 32);
	std::string full = direct(f, "abc", v4, 77, "end");
	for (size_t size = 0; size <= full.size() + 1; size++) {
		std::vector<char> buf(size + 4, '#');
		int n = bstr_printf(buf.data(), size, f, bin);
		EXPECT_EQ(n, (int)full.size()) << size;
		if (size) {
			EXPECT_EQ(std::string(buf.data()), full.substr(0, size - 1)) << size;
		}
		for (size_t i = size; i < size + 4; i++)
			EXPECT_EQ(buf[i], '#') << size;
	}
	/* An oversized size is refused. */
	char one[4];
	EXPECT_EQ(bstr_printf(one, (size_t)INT32_MAX + 1, f, bin), 0);
	/* An invalid conversion stops both at the same point. */
	EXPECT_EQ(record(bin, 32, "%d %n %d", 1, 2), 1);
	EXPECT_EQ(replay("%d %n %d", bin), "1 ");
	EXPECT_EQ(replay("%5.2s", (record(bin, 32, "%5.2s", "abc"), bin)), "   ab");
}

} /* namespace */

namespace {

TEST(DPath, NamesFromTheRoot)
{
	Tree t;
	char buf[32];
	struct path p = { nullptr, &t.file };

	EXPECT_STREQ(d_path(&p, buf, sizeof(buf)), "/usr/lib/file.so");
	/* Written at the end of the buffer. */
	EXPECT_EQ(d_path(&p, buf, sizeof(buf)), buf + sizeof(buf) - 17);
	EXPECT_STREQ(d_path(&p, buf, 17), "/usr/lib/file.so");
	EXPECT_EQ(d_path(&p, buf, 16), (char *)ERR_PTR(-ENAMETOOLONG));
	p.dentry = &t.root;
	EXPECT_STREQ(d_path(&p, buf, 2), "/");
	EXPECT_EQ(d_path(&p, buf, 1), (char *)ERR_PTR(-ENAMETOOLONG));
	p.dentry = &t.usr;
	EXPECT_STREQ(d_path(&p, buf, sizeof(buf)), "/usr");

	/* A file's path is the one it was opened by. */
	struct file f = {};
	f.f_path.dentry = &t.lib;
	EXPECT_STREQ(file_path(&f, buf, sizeof(buf)), "/usr/lib");
	EXPECT_EQ(file_path(&f, buf, 8), (char *)ERR_PTR(-ENAMETOOLONG));
}

} /* namespace */

namespace {

/*
 * Random formats of up to five conversions (numbers of every size, characters, strings,
 * '*' widths and precisions, value and pre-formatted pointers) with random arguments: the
 * replayed record equals vsnprintf() of the same, and the size asked for is exactly enough.
 */
TEST(BinaryPrintf, RandomFormatsReplayExactly)
{
	unsigned long seed = host::test_seed();
	std::mt19937_64 rng(seed);
	const u8 v4[4] = { 10, 0, 0, 1 };
	const u8 mac[6] = { 0xa, 0xb, 0xc, 0xd, 0xe, 0xf };
	unsigned long bits = 0x5a5a;
	static const char *const strs[] = { "", "x", "hello", "a somewhat longer string" };
	static const char *const flags[] = { "", "-", "0", "+", " ", "#", "-0" };

	SCOPED_TRACE(testing::Message() << "seed " << seed);
	for (int iter = 0; iter < 3000; iter++) {
		/* Each argument is one 64-bit slot, passed the way its conversion reads it. */
		struct Arg {
			int kind;	/* 0 int, 1 long long, 2 pointer, 3 string */
			unsigned long long v;
		};
		std::string f = "<";
		std::vector<Arg> args;
		int n = (int)(rng() % 6);

		for (int i = 0; i < n; i++) {
			std::string conv = "%";
			conv += flags[rng() % 7];
			if (rng() % 4 == 0) {
				conv += "*";
				int width = (int)(rng() % 41) - 20;
				args.push_back({ 0, (unsigned long long)(long long)width });
			} else if (rng() % 3 == 0) {
				conv += std::to_string(rng() % 25);
			}
			switch (rng() % 9) {
			case 0: conv += "d"; args.push_back({ 0, rng() }); break;
			case 1: conv += "hhx"; args.push_back({ 0, rng() }); break;
			case 2: conv += "hu"; args.push_back({ 0, rng() }); break;
			case 3: conv += "llx"; args.push_back({ 1, rng() }); break;
			case 4: conv += "zd"; args.push_back({ 1, rng() }); break;
			case 5: conv += "c"; args.push_back({ 0, 'a' + rng() % 26 }); break;
			case 6:
				if (rng() % 2) {
					conv += ".";
					conv += std::to_string(rng() % 8);
				}
				conv += "s";
				args.push_back({ 3, (uintptr_t)strs[rng() % 4] });
				break;
			case 7: {
				static const char *const value_ptrs[] = {
					"px", "pS", "ps", "pK", "pe",
				};
				conv += value_ptrs[rng() % 5];
				args.push_back({ 2, rng() % 2 ? 0x2000 + rng() % 0x200 : rng() });
				break;
			}
			default: {
				static const char *const text_ptrs[] = {
					"pI4", "pM", "pbl", "pB", "pi4",
				};
				int which = (int)(rng() % 5);
				const void *obj = which == 2 ? (const void *)&bits
					: which == 1 ? (const void *)mac : (const void *)v4;
				/* A bitmap's width is its bit count. */
				if (which == 2 && conv.find('*') == std::string::npos) {
					conv = "%*";
					args.push_back({ 0, 16 });
				}
				conv += text_ptrs[which];
				args.push_back({ 2, which == 3 ? 0x1000 + rng() % 0x50 : (uintptr_t)obj });
				break;
			}
			}
			f += conv + "|";
		}
		f += ">";

		/* Up to 10 slots, each passed as a 64-bit value: int slots are read as int. */
		unsigned long long a[10] = {};
		ASSERT_LE(args.size(), 10u);
		for (size_t i = 0; i < args.size(); i++)
			a[i] = args[i].kind == 0 ? (unsigned long long)(unsigned int)args[i].v
						 : args[i].v;
		std::string want = direct(f.c_str(), a[0], a[1], a[2], a[3], a[4], a[5], a[6],
					  a[7], a[8], a[9]);
		u32 probe[1];
		int words = record(probe, 0, f.c_str(), a[0], a[1], a[2], a[3], a[4], a[5], a[6],
				   a[7], a[8], a[9]);
		std::vector<u32> bin(words + 1, 0xa5a5a5a5);
		ASSERT_EQ(record(bin.data(), words, f.c_str(), a[0], a[1], a[2], a[3], a[4], a[5],
				 a[6], a[7], a[8], a[9]), words) << f;
		ASSERT_EQ(bin[words], 0xa5a5a5a5u) << f;
		ASSERT_EQ(replay(f.c_str(), bin.data()), want) << f;
	}
}

} /* namespace */

namespace {

/* Both measure with no buffer at all, as vsnprintf() does. */
TEST(BinaryPrintf, MeasuresWithoutABuffer)
{
	const u8 v4[4] = { 192, 0, 2, 1 };
	u32 bin[16];

	EXPECT_EQ(record(nullptr, 0, "%d %s %pI4 %llu", 5, "ab", v4, 1ULL << 40), 7);
	ASSERT_EQ(record(bin, 16, "%d %s %pI4 %llu", 5, "ab", v4, 1ULL << 40), 7);
	EXPECT_EQ(bstr_printf(nullptr, 0, "%d %s %pI4 %llu", bin), 28);
}

} /* namespace */

namespace {

/*
 * Compressed IPv6 text against the C library's, for addresses that neither form treats as
 * embedding an IPv4 address (the library also knows the old compatible form, this printer
 * knows ISATAP).  Groups are mostly zero, so that runs and ties are common.
 */
TEST(PointerExtensions, CompressedIpv6AgreesWithTheCLibrary)
{
	unsigned long seed = host::test_seed();
	std::mt19937_64 rng(seed);

	SCOPED_TRACE(testing::Message() << "seed " << seed);
	for (int iter = 0; iter < 20000; iter++) {
		u8 a[16];

		for (int g = 0; g < 8; g++) {
			unsigned int v = rng() % 3 ? 0 : (unsigned int)(rng() % 0x10000 >> (rng() % 16));
			a[2 * g] = (u8)(v >> 8);
			a[2 * g + 1] = (u8)v;
		}
		bool first_six_zero = true;
		for (int i = 0; i < 12; i++)
			first_six_zero &= a[i] == 0;
		bool isatap = (a[8] | 2) == 2 && a[9] == 0 && a[10] == 0x5e && a[11] == 0xfe;
		if (first_six_zero || isatap)
			continue;

		char want[INET6_ADDRSTRLEN];
		ASSERT_NE(inet_ntop(AF_INET6, a, want, sizeof(want)), nullptr);
		ASSERT_EQ(fmt("%pI6c", a), want);
	}
}

} /* namespace */
