/*
 * Bitmap text forms: tables of good and malformed hexadecimal masks and lists with the exact
 * results, the user-buffer forms (with faulting pages), the printers into a page and into a
 * window, and parse/print round trips over random maps.
 */
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "host_memory.h"
#include "host_support.h"

#include <norvu/bitmap.h>
#include <norvu/cpumask.h>
#include <norvu/errno.h>
#include <norvu/mm.h>

namespace {

/* A map of nbits bits filled with a pattern first, so that stale bits show. */
struct Map {
	int nbits;
	std::vector<unsigned long> words;

	explicit Map(int n, unsigned long fill = 0xa5a5a5a5a5a5a5a5UL)
		: nbits(n), words(BITS_TO_LONGS((unsigned)n) + 1, fill) {}
	unsigned long *p() { return words.data(); }
	std::set<unsigned> bits() const
	{
		std::set<unsigned> s;
		for (int i = 0; i < nbits; i++)
			if (test_bit((unsigned)i, words.data()))
				s.insert((unsigned)i);
		return s;
	}
};

std::string bitstr(const std::set<unsigned> &s)
{
	std::string r = "{";
	for (unsigned b : s)
		r += std::to_string(b) + ",";
	return r + "}";
}

struct ListCase {
	const char *text;
	int nbits;
	int ret;
	std::set<unsigned> bits;	/* checked when ret is 0 */
};

const ListCase list_cases[] = {
	{ "0-3,8", 16, 0, { 0, 1, 2, 3, 8 } },
	{ "0-15:2/4", 16, 0, { 0, 1, 4, 5, 8, 9, 12, 13 } },
	{ "0-31:4/8", 32, 0, { 0, 1, 2, 3, 8, 9, 10, 11, 16, 17, 18, 19, 24, 25, 26, 27 } },
	{ "3-9:3/4", 16, 0, { 3, 4, 5, 7, 8, 9 } },
	{ "4-10:2/4", 16, 0, { 4, 5, 8, 9 } },
	{ "N", 16, 0, { 15 } },
	{ "0-N", 4, 0, { 0, 1, 2, 3 } },
	{ "4-N:1/4", 16, 0, { 4, 8, 12 } },
	{ "", 16, 0, {} },
	{ ",, ", 16, 0, {} },
	{ " 1 , 2\t3\n", 16, 0, { 1, 2, 3 } },
	{ "1\n2", 16, 0, { 1 } },
	{ "0-3:1/2\n5", 16, 0, { 0, 2, 5 } },
	{ "all", 5, 0, { 0, 1, 2, 3, 4 } },
	{ "all:1/2", 5, 0, { 0, 2, 4 } },
	{ "ALL", 3, 0, { 0, 1, 2 } },
	{ "aLl,", 2, 0, { 0, 1 } },
	{ "0-7:0/4", 16, 0, {} },
	{ "0-0", 1, 0, { 0 } },
	{ "63-64", 128, 0, { 63, 64 } },
	{ "1-5:1/4294967295", 16, 0, { 1 } },
	{ "3-1", 16, -EINVAL, {} },
	{ "0-16", 16, -ERANGE, {} },
	{ "16", 16, -ERANGE, {} },
	{ "4294967295", 16, -ERANGE, {} },
	{ "0-7:5/4", 16, -EINVAL, {} },
	{ "0-7:2/0", 16, -EINVAL, {} },
	{ "4294967296", 16, -EOVERFLOW, {} },
	{ "0-99999999999999999999999", 16, -EOVERFLOW, {} },
	{ "1x", 16, -EINVAL, {} },
	{ "n", 16, -EINVAL, {} },
	{ "-1", 16, -EINVAL, {} },
	{ "1-", 16, -EINVAL, {} },
	{ "1--2", 16, -EINVAL, {} },
	{ "0-3:", 16, -EINVAL, {} },
	{ "0-3:1", 16, -EINVAL, {} },
	{ "0-3:1/", 16, -EINVAL, {} },
	{ "0-3:1/2x", 16, -EINVAL, {} },
	{ "0-3:1-2", 16, -EINVAL, {} },
	{ "all-3", 16, -EINVAL, {} },
	{ "alls", 16, -EINVAL, {} },
	{ "0x1", 16, -EINVAL, {} },
	{ "N", 0, -ERANGE, {} },
};

TEST(BitmapParselist, Table)
{
	for (const auto &c : list_cases) {
		Map m(c.nbits);
		int ret = bitmap_parselist(c.text, m.p(), c.nbits);

		EXPECT_EQ(ret, c.ret) << "text \"" << c.text << "\" nbits " << c.nbits;
		if (ret == 0 && c.ret == 0) {
			EXPECT_EQ(bitstr(m.bits()), bitstr(c.bits))
				<< "text \"" << c.text << "\" nbits " << c.nbits;
		}
	}
}

TEST(BitmapParselist, ErrorKeepsEarlierRegions)
{
	Map m(16);

	EXPECT_EQ(bitmap_parselist("1,3-4,9-2,12", m.p(), 16), -EINVAL);
	EXPECT_EQ(bitstr(m.bits()), bitstr({ 1, 3, 4 }));
}

struct HexCase {
	const char *text;
	unsigned int buflen;
	int nbits;
	int ret;
	std::set<unsigned> bits;
};

const HexCase hex_cases[] = {
	{ "1,00000003", ~0U, 64, 0, { 0, 1, 32 } },
	{ "01,00000001", ~0U, 40, 0, { 0, 32 } },
	{ "ff", ~0U, 4, -EOVERFLOW, {} },
	{ "f", ~0U, 4, 0, { 0, 1, 2, 3 } },
	{ "123456789", ~0U, 64, -EOVERFLOW, {} },
	{ "1g", ~0U, 64, -EINVAL, {} },
	{ "0x1", ~0U, 64, -EINVAL, {} },
	{ "0x12345678", ~0U, 64, -EINVAL, {} },
	{ "f\nff", ~0U, 64, 0, { 0, 1, 2, 3 } },
	{ "", ~0U, 64, 0, {} },
	{ " , ,", ~0U, 64, 0, {} },
	{ "Ab", ~0U, 8, 0, { 0, 1, 3, 5, 7 } },
	{ "1 0", ~0U, 64, 0, { 32 } },
	{ "1,0,0", ~0U, 64, -EOVERFLOW, {} },
	{ "1,0", ~0U, 33, 0, { 32 } },
	{ "2,0", ~0U, 33, -EOVERFLOW, {} },
	{ "ffff", 2, 64, 0, { 0, 1, 2, 3, 4, 5, 6, 7 } },
	{ "80000000,00000000", ~0U, 64, 0, { 63 } },
	{ "1", ~0U, 0, -EOVERFLOW, {} },
	{ "", ~0U, 0, 0, {} },
	{ "1,,2", ~0U, 96, 0, { 1, 32 } },
	{ "-1", ~0U, 64, -EINVAL, {} },
};

TEST(BitmapParse, Table)
{
	for (const auto &c : hex_cases) {
		Map m(c.nbits);
		int ret = bitmap_parse(c.text, c.buflen, m.p(), c.nbits);

		EXPECT_EQ(ret, c.ret) << "text \"" << c.text << "\" nbits " << c.nbits;
		if (ret == 0 && c.ret == 0) {
			EXPECT_EQ(bitstr(m.bits()), bitstr(c.bits))
				<< "text \"" << c.text << "\" nbits " << c.nbits;
		}
	}
}

/* User buffers: parsed up to ulen bytes; a faulting page gives -EFAULT. */
TEST(BitmapParse, UserBuffers)
{
	Map m(64);
	static const char list[] = "1-3,9xxxx";
	static const char hex[] = "ff,00000001zz";

	EXPECT_EQ(bitmap_parselist_user(list, 5, m.p(), 64), 0);
	EXPECT_EQ(bitstr(m.bits()), bitstr({ 1, 2, 3, 9 }));
	EXPECT_EQ(bitmap_parse_user(hex, 11, m.p(), 64), 0);
	EXPECT_EQ(bitstr(m.bits()), bitstr({ 0, 32, 33, 34, 35, 36, 37, 38, 39 }));
	EXPECT_EQ(bitmap_parse_user(hex, 12, m.p(), 64), -EINVAL);

	void *page = aligned_alloc(4096, 8192);
	char *p = (char *)page + 4096 - 3;

	memcpy(p, "1-5", 3);
	host::user_poison((char *)page + 4096, 4096);
	EXPECT_EQ(bitmap_parselist_user(p, 3, m.p(), 64), 0);
	EXPECT_EQ(bitmap_parselist_user(p, 4, m.p(), 64), -EFAULT);
	EXPECT_EQ(bitmap_parse_user(p, 10, m.p(), 64), -EFAULT);
	host::user_memory_reset();
	free(page);
}

TEST(BitmapPrint, ToBufWindow)
{
	Map m(40, 0);

	__set_bit(0, m.p());
	__set_bit(32, m.p());
	char buf[64];
	const std::string hex = "01,00000001\n";
	const std::string list = "0,32\n";

	memset(buf, 'x', sizeof(buf));
	EXPECT_EQ(bitmap_print_bitmask_to_buf(buf, m.p(), 40, 0, sizeof(buf)),
		  (int)hex.size() + 1);
	EXPECT_EQ(std::string(buf), hex);
	EXPECT_EQ(bitmap_print_list_to_buf(buf, m.p(), 40, 0, sizeof(buf)), (int)list.size() + 1);
	EXPECT_EQ(std::string(buf), list);

	/* One byte from the start, a window in the middle, the final NUL, past the end. */
	memset(buf, 'x', sizeof(buf));
	EXPECT_EQ(bitmap_print_to_buf(false, buf, m.p(), 40, 0, 1), 1);
	EXPECT_EQ(buf[0], '0');
	EXPECT_EQ(buf[1], 'x');
	EXPECT_EQ(bitmap_print_to_buf(false, buf, m.p(), 40, 3, 4), 4);
	EXPECT_EQ(std::string(buf, 4), "0000");
	EXPECT_EQ(bitmap_print_to_buf(true, buf, m.p(), 40, (loff_t)list.size(), 8), 1);
	EXPECT_EQ(buf[0], '\0');
	EXPECT_EQ(bitmap_print_to_buf(true, buf, m.p(), 40, (loff_t)list.size() + 1, 8), 0);
	EXPECT_EQ(bitmap_print_to_buf(true, buf, m.p(), 40, -1, 8), -EINVAL);

	host::fail_next_allocations(1);
	EXPECT_EQ(bitmap_print_to_buf(true, buf, m.p(), 40, 0, 8), -ENOMEM);
}

TEST(BitmapPrint, ToPagebufStopsAtPageEnd)
{
	char *page = (char *)aligned_alloc(4096, 4096);
	Map m(64, 0);

	__set_bit(1, m.p());
	__set_bit(3, m.p());
	EXPECT_EQ(bitmap_print_to_pagebuf(true, page, m.p(), 64), 4);
	EXPECT_STREQ(page, "1,3\n");
	EXPECT_EQ(bitmap_print_to_pagebuf(false, page, m.p(), 64), 18);
	EXPECT_STREQ(page, "00000000,0000000a\n");

	/* Ten bytes before the end of the page: at most nine characters and the NUL. */
	char *tail = page + 4096 - 10;
	EXPECT_EQ(bitmap_print_to_pagebuf(false, tail, m.p(), 64), 9);
	EXPECT_STREQ(tail, "00000000,");
	free(page);
}

TEST(BitmapText, RandomRoundTrips)
{
	unsigned long seed = host::test_seed();
	std::mt19937_64 rng(seed);
	std::vector<char> text(8192);

	for (int iter = 0; iter < 500; iter++) {
		int nbits = (int)(rng() % 300);
		Map m(nbits, 0);

		for (int i = 0; i < nbits; i++)
			if (rng() % 3 == 0)
				__set_bit((unsigned)i, m.p());
		std::set<unsigned> want = m.bits();
		Map back(nbits);

		ASSERT_GT(bitmap_print_list_to_buf(text.data(), m.p(), nbits, 0, text.size()), 0);
		ASSERT_EQ(bitmap_parselist(text.data(), back.p(), nbits), 0) << text.data();
		ASSERT_EQ(bitstr(back.bits()), bitstr(want)) << "list " << text.data();

		Map back2(nbits);
		ASSERT_GT(bitmap_print_bitmask_to_buf(text.data(), m.p(), nbits, 0, text.size()),
			  0);
		ASSERT_EQ(bitmap_parse(text.data(), ~0U, back2.p(), nbits), 0) << text.data();
		ASSERT_EQ(bitstr(back2.bits()), bitstr(want)) << "mask " << text.data();
	}
}

TEST(CpumaskText, Wrappers)
{
	struct cpumask mask;

	ASSERT_GE(nr_cpu_ids, 4u);
	EXPECT_EQ(cpulist_parse("0,2-3", &mask), 0);
	EXPECT_TRUE(cpumask_test_cpu(0, &mask));
	EXPECT_FALSE(cpumask_test_cpu(1, &mask));
	EXPECT_TRUE(cpumask_test_cpu(3, &mask));
	EXPECT_EQ(cpulist_parse("0-1000", &mask), -ERANGE);
	EXPECT_EQ(cpumask_parse("5", &mask), 0);
	EXPECT_TRUE(cpumask_test_cpu(0, &mask));
	EXPECT_TRUE(cpumask_test_cpu(2, &mask));
	EXPECT_EQ(cpumask_weight(&mask), 2u);

	char buf[64];
	EXPECT_EQ(cpumap_print_list_to_buf(buf, &mask, 0, sizeof(buf)), 5);
	EXPECT_STREQ(buf, "0,2\n");
}

} /* namespace */
