/*
 * Memory and string functions: tables and randomised comparisons with the C library (at every
 * alignment) where the two must agree, and the kernel's own rules where they differ: -1/0/1
 * from strcmp, byte differences from memcmp, Latin-1 case folding, strscpy's word copy.
 */
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <strings.h>
#include <sys/mman.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "host_support.h"

#include <norvu/errno.h>
#include <norvu/string.h>

namespace {

int sign(int v)
{
	return (v > 0) - (v < 0);
}

/* The reference for memcmp: the difference of the first unequal bytes. */
int byte_difference(const void *a, const void *b, size_t n)
{
	const unsigned char *x = (const unsigned char *)a, *y = (const unsigned char *)b;

	for (size_t i = 0; i < n; i++)
		if (x[i] != y[i])
			return (int)x[i] - (int)y[i];
	return 0;
}

TEST(String, CompareFunctionsAgreeWithTheCLibraryInSign)
{
	struct {
		const char *a, *b;
		size_t n;
	} cases[] = {
		{ "", "", 0 },	{ "a", "", 1 },	  { "", "a", 1 },	 { "abc", "abd", 3 },
		{ "abc", "abd", 2 }, { "abc", "ab", 3 }, { "\x80", "\x01", 1 }, { "same", "same", 10 },
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
		EXPECT_EQ(sign(norvu_strcmp(c.a, c.b)), sign(strcmp(c.a, c.b)));
		EXPECT_EQ(sign(norvu_strncmp(c.a, c.b, c.n)), sign(strncmp(c.a, c.b, c.n)));
		size_t len = std::min(strlen(c.a), strlen(c.b)) + 1;
		EXPECT_EQ(sign(norvu_memcmp(c.a, c.b, len)), sign(memcmp(c.a, c.b, len)));
	}
}

TEST(String, ComparisonResultsAreSignsOrByteDifferences)
{
	EXPECT_EQ(norvu_strcmp("a", "b"), -1);
	EXPECT_EQ(norvu_strcmp("a\xe9", "a"), 1);
	EXPECT_EQ(norvu_strncmp("xyz", "xaz", 3), 1);
	EXPECT_EQ(norvu_strncmp("abc", "abd", 0), 0);
	EXPECT_EQ(norvu_memcmp("\xff", "\x00", 1), 255);
	EXPECT_EQ(norvu_memcmp("abcdefghij", "abcdefghiZ", 10), 'j' - 'Z');
	EXPECT_EQ(norvu_bcmp("abcdefgh1", "abcdefgh2", 9), -1);
	EXPECT_EQ(norvu_memcmp("anything", "different", 0), 0);
}

TEST(String, CaseFoldingCoversLatin1Capitals)
{
	EXPECT_EQ(norvu_strcasecmp("\xc9t\xc9", "\xe9T\xe9"), 0);
	EXPECT_EQ(norvu_strcasecmp("abc", "ABD"), 'c' - 'd');
	/* The multiplication and division signs are not letters. */
	EXPECT_NE(norvu_strcasecmp("\xd7", "\xf7"), 0);
	EXPECT_EQ(norvu_strcasecmp("\xde", "\xfe"), 0);
	EXPECT_EQ(norvu_strcasecmp("ab", "abc"), -'c');
	EXPECT_EQ(norvu_strncasecmp("HELLO world", "hello WORLD", 11), 0);
	EXPECT_EQ(norvu_strncasecmp("abcX", "ABCy", 3), 0);
	EXPECT_EQ(norvu_strncasecmp("abcX", "ABCy", 4), 'x' - 'y');
	/* Stopping at a NUL gives the raw bytes. */
	EXPECT_EQ(norvu_strncasecmp("ab", "abC", 5), -'C');
	EXPECT_EQ(norvu_strncasecmp("a", "b", 0), 0);
}

TEST(String, MemmoveCopiesOverlappingRangesInBothDirections)
{
	for (int shift : { -17, -8, -5, -1, 1, 5, 8, 17 }) {
		SCOPED_TRACE(shift);
		std::vector<char> ours(96), theirs(96);
		for (int i = 0; i < 96; i++)
			ours[i] = theirs[i] = (char)('a' + i % 26);
		norvu_memmove(ours.data() + 30 + shift, ours.data() + 30, 40);
		memmove(theirs.data() + 30 + shift, theirs.data() + 30, 40);
		EXPECT_EQ(ours, theirs);
	}
}

TEST(String, SearchFunctions)
{
	const char *s = "hello, world";
	EXPECT_EQ(norvu_strchr(s, 'o'), s + 4);
	EXPECT_EQ(norvu_strrchr(s, 'o'), s + 8);
	EXPECT_EQ(norvu_strchr(s, '\0'), s + strlen(s));
	EXPECT_EQ(norvu_strrchr(s, '\0'), s + strlen(s));
	EXPECT_EQ(norvu_strchr(s, 'z'), nullptr);
	EXPECT_EQ(norvu_strchrnul(s, 'z'), s + strlen(s));
	EXPECT_EQ(norvu_strchrnul(s, 'w'), s + 7);
	EXPECT_EQ(norvu_strstr(s, "world"), s + 7);
	EXPECT_EQ(norvu_strstr(s, ""), s);
	EXPECT_EQ(norvu_strstr(s, "worlds"), nullptr);
	EXPECT_EQ(norvu_memchr(s, 'w', 12), s + 7);
	EXPECT_EQ(norvu_memchr(s, 'w', 7), nullptr);
	EXPECT_EQ(norvu_strnlen(s, 5), 5u);
	EXPECT_EQ(norvu_strnlen(s, 100), strlen(s));
	EXPECT_EQ(norvu_strpbrk(s, " ,"), s + 5);
	EXPECT_EQ(norvu_strpbrk(s, "xyz"), nullptr);
	EXPECT_EQ(norvu_strspn(s, "leh"), 4u);
	EXPECT_EQ(norvu_strcspn(s, ",w"), 5u);
}

TEST(String, BoundedSearches)
{
	const char *s = "abcdef";
	EXPECT_EQ(strnstr(s, "cd", 3), nullptr);
	EXPECT_EQ(strnstr(s, "cd", 4), s + 2);
	EXPECT_EQ(strnstr(s, "", 0), s);
	/* The window is compared as memory: a NUL inside it does not end the search. */
	const char nul_inside[] = "ab\0cd";
	EXPECT_EQ(strnstr(nul_inside, "cd", 5), nul_inside + 3);

	EXPECT_EQ(strnchr(s, 3, 'c'), s + 2);
	EXPECT_EQ(strnchr(s, 2, 'c'), nullptr);
	const char *ab = "ab";
	EXPECT_EQ(strnchr(ab, 3, 0), ab + 2);
	EXPECT_EQ(strnchr(ab, 5, 'x'), nullptr);
	EXPECT_EQ(strnchrnul(s, 3, 'e'), s + 3);
	EXPECT_EQ(strnchrnul(s, 10, 'e'), s + 4);
	EXPECT_EQ(strnchrnul(ab, 10, 'x'), ab + 2);

	char buf[8] = "abc";
	EXPECT_EQ(memscan(buf, 'z', 3), buf + 3);
	EXPECT_EQ(memscan(buf, 'b', 3), buf + 1);
	EXPECT_EQ(norvu_memchr(buf, 'z', 3), nullptr);
}

TEST(String, StrsepYieldsEmptyFields)
{
	char text[] = "a,,b";
	char *s = text;
	std::vector<std::string> fields;
	char *f;

	while ((f = norvu_strsep(&s, ",")) != nullptr)
		fields.push_back(f);
	EXPECT_EQ(fields, (std::vector<std::string>{ "a", "", "b" }));
	EXPECT_EQ(s, nullptr);
	EXPECT_EQ(norvu_strsep(&s, ","), nullptr);
}

TEST(String, CopyAndAppend)
{
	char buf[16];

	memset(buf, 'x', sizeof(buf));
	norvu_strncpy(buf, "abc", 8);
	EXPECT_EQ(std::string(buf, 9), std::string("abc\0\0\0\0\0x", 9));
	memset(buf, 'x', sizeof(buf));
	norvu_strncpy(buf, "abcdefgh", 8);
	EXPECT_EQ(std::string(buf, 9), "abcdefghx") << "no terminator";

	memset(buf, 'x', sizeof(buf));
	strcpy(buf, "ab");
	EXPECT_EQ(norvu_strncat(buf, "xyz", 2), buf);
	EXPECT_EQ(std::string(buf, 6), std::string("abxy\0x", 6));
	EXPECT_EQ(norvu_strncat(buf, "zzz", 0), buf);
	EXPECT_STREQ(buf, "abxy");

	EXPECT_EQ(norvu_stpcpy(buf, "hello"), buf + 5);
	EXPECT_EQ(norvu_strcat(buf, "!"), buf);
	EXPECT_STREQ(buf, "hello!");
	EXPECT_EQ(norvu_strcpy(buf, ""), buf);
	EXPECT_STREQ(buf, "");
}

TEST(String, StrlcatTruncatesAndReportsTheWantedLength)
{
	char buf[8] = "abc";

	EXPECT_EQ(norvu_strlcat(buf, "de", sizeof(buf)), 5u);
	EXPECT_STREQ(buf, "abcde");
	EXPECT_EQ(norvu_strlcat(buf, "fghij", sizeof(buf)), 10u);
	EXPECT_STREQ(buf, "abcdefg");
	EXPECT_EQ(norvu_strlcat(buf, "", sizeof(buf)), 7u);
}

TEST(StringDeathTest, StrlcatIntoAnOverfullBufferIsFatal)
{
	char buf[8] = "abcdefg";

	EXPECT_DEATH(norvu_strlcat(buf, "x", 4), "Fatal exception");
}

TEST(String, StrscpyTerminatesAndReportsTruncation)
{
	char buf[6];
	memset(buf, 'x', sizeof(buf));
	EXPECT_EQ(strscpy(buf, "hello", sizeof(buf)), 5);
	EXPECT_STREQ(buf, "hello");
	EXPECT_EQ(strscpy(buf, "hello!", sizeof(buf)), -E2BIG);
	EXPECT_STREQ(buf, "hello");
	EXPECT_EQ(strscpy(buf, "", sizeof(buf)), 0);
	EXPECT_STREQ(buf, "");
	buf[0] = 'q';
	EXPECT_EQ(strscpy(buf, "abc", 0), -E2BIG);
	EXPECT_EQ(buf[0], 'q') << "a zero-sized copy writes nothing";

	char eight[8];
	EXPECT_EQ(strscpy(eight, "12345678"), -E2BIG) << "the word path ends the buffer";
	EXPECT_STREQ(eight, "1234567");
	EXPECT_EQ(strscpy(eight, "1234567"), 7);
	EXPECT_STREQ(eight, "1234567");
}

TEST(String, StrscpyRefusesAbsurdSizesWithAWarning)
{
	char buf[4] = "abc";

	host::clear_log();
	EXPECT_EQ(sized_strscpy(buf, "x", (size_t)INT32_MAX + 1), -E2BIG);
	EXPECT_STREQ(buf, "abc");
	EXPECT_NE(host::log().find("WARNING"), std::string::npos) << host::log();
	EXPECT_EQ(sized_strscpy(buf, "x", (size_t)INT32_MAX + 1), -E2BIG);
}

/* A source string of every length and alignment against the model, with a guard after count. */
TEST(String, StrscpyAtEveryAlignmentAndLength)
{
	std::vector<char> src(64), dst(64 + 16);

	for (size_t salign = 0; salign < 8; salign++) {
		for (size_t dalign = 0; dalign < 8; dalign++) {
			for (size_t len = 0; len < 24; len++) {
				for (size_t count = 1; count < 28; count++) {
					char *s = src.data() + salign, *d = dst.data() + dalign;

					std::fill(src.begin(), src.end(), 'Z');
					for (size_t i = 0; i < len; i++)
						s[i] = (char)('a' + i);
					s[len] = '\0';
					std::fill(dst.begin(), dst.end(), '#');

					ssize_t ret = sized_strscpy(d, s, count);
					size_t copied = std::min(len, count - 1);
					SCOPED_TRACE(testing::Message() << "salign " << salign << " dalign "
								       << dalign << " len " << len
								       << " count " << count);
					ASSERT_EQ(ret, len < count ? (ssize_t)len : -E2BIG);
					ASSERT_EQ(std::string(d, copied), std::string(s, copied));
					ASSERT_EQ(d[copied], '\0');
					/* After the NUL: untouched or zeroed, and nothing past count. */
					for (size_t i = copied + 1; i < count; i++)
						ASSERT_TRUE(d[i] == '#' || d[i] == '\0') << i;
					for (size_t i = count; i + dalign < dst.size(); i++)
						ASSERT_EQ(d[i], '#') << i;
				}
			}
		}
	}
}

/*
 * Short strings at the very end of mapped memory: the word reads must not touch the next page,
 * which is inaccessible here.
 */
TEST(String, StrscpyStopsAtTheEndOfMappedMemory)
{
	long page = sysconf(_SC_PAGESIZE);
	char *map = (char *)mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE,
				 MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
	ASSERT_NE(map, MAP_FAILED);
	ASSERT_EQ(mprotect(map + page, page, PROT_NONE), 0);

	for (size_t len = 0; len < 20; len++) {
		char *s = map + page - len - 1;
		char dst[64];

		memset(s, 'q', len);
		s[len] = '\0';
		EXPECT_EQ(sized_strscpy(dst, s, sizeof(dst)), (ssize_t)len);
		EXPECT_EQ(std::string(dst), std::string(len, 'q'));
	}
	/* An unterminated source is read up to count bytes and no further. */
	for (size_t count = 1; count < 40; count++) {
		char *s = map + page - count;
		char dst[64];

		memset(s, 'r', count);
		EXPECT_EQ(sized_strscpy(dst, s, count), -E2BIG);
		EXPECT_EQ(std::string(dst), std::string(count - 1, 'r'));
	}
	munmap(map, 2 * page);
}

TEST(String, MemchrInvFindsTheFirstOtherByte)
{
	std::vector<unsigned char> buf(96 + 8);

	for (size_t align = 0; align < 8; align++) {
		for (size_t n = 0; n < 90; n++) {
			unsigned char *p = buf.data() + align;

			std::fill(buf.begin(), buf.end(), 0x5a);
			ASSERT_EQ(memchr_inv(p, 0x5a, n), nullptr) << "align " << align << " n " << n;
			for (size_t k = 0; k < n; k++) {
				p[k] = 0x5b;
				ASSERT_EQ(memchr_inv(p, 0x5a, n), p + k)
					<< "align " << align << " n " << n << " k " << k;
				p[k] = 0x5a;
			}
			/* A different byte beyond the range does not count. */
			p[n] = 0;
			ASSERT_EQ(memchr_inv(p, 0x5a, n), nullptr);
		}
	}
}

/* Random buffers and strings at every alignment, against the C library. */
TEST(String, RandomisedComparisonWithTheCLibrary)
{
	unsigned long seed = host::test_seed();
	std::mt19937_64 rng(seed);
	/* Few distinct letters, so that matches and near-matches are common. */
	auto letter = [&rng]() { return (char)("abcAB\xe9"[rng() % 5]); };
	std::vector<char> a(160), b(160), ours(200), theirs(200);

	for (int round = 0; round < 4000; round++) {
		size_t la = rng() % 40, lb = rng() % 40;
		size_t oa = rng() % 8, ob = rng() % 8, od = rng() % 8;
		char *x = a.data() + oa, *y = b.data() + ob;

		for (size_t i = 0; i < la; i++)
			x[i] = letter();
		x[la] = '\0';
		if (rng() % 3 == 0) {
			/* A shared prefix. */
			lb = std::min(la + rng() % 5, (size_t)39);
			memcpy(y, x, std::min(la, lb));
			for (size_t i = la; i < lb; i++)
				y[i] = letter();
		} else {
			for (size_t i = 0; i < lb; i++)
				y[i] = letter();
		}
		y[lb] = '\0';
		size_t n = rng() % 45;
		int c = letter();

		SCOPED_TRACE(testing::Message() << "seed " << seed << " round " << round << " \""
						<< x << "\" \"" << y << "\" n " << n);
		ASSERT_EQ(norvu_strlen(x), strlen(x));
		ASSERT_EQ(norvu_strnlen(x, n), strnlen(x, n));
		ASSERT_EQ(norvu_strcmp(x, y), sign(strcmp(x, y)));
		ASSERT_EQ(norvu_strncmp(x, y, n), sign(strncmp(x, y, n)));
		size_t m = std::min(n, std::min(la, lb) + 1);
		ASSERT_EQ(norvu_memcmp(x, y, m), byte_difference(x, y, m));
		ASSERT_EQ(sign(norvu_memcmp(x, y, m)), sign(memcmp(x, y, m)));
		ASSERT_EQ(norvu_strchr(x, c), strchr(x, c));
		ASSERT_EQ(norvu_strrchr(x, c), strrchr(x, c));
		ASSERT_EQ(norvu_strchrnul(x, c), strchrnul(x, c));
		ASSERT_EQ(norvu_memchr(x, c, std::min(n, la + 1)), memchr(x, c, std::min(n, la + 1)));
		ASSERT_EQ(norvu_strstr(x, y + lb / 2), strstr(x, y + lb / 2));
		ASSERT_EQ(norvu_strspn(x, y), strspn(x, y));
		ASSERT_EQ(norvu_strcspn(x, y), strcspn(x, y));
		ASSERT_EQ(norvu_strpbrk(x, y), strpbrk(x, y));

		/* Case folding agrees with the C library's on ASCII bytes. */
		std::string ax(x), ay(y);
		std::replace(ax.begin(), ax.end(), '\xe9', 'e');
		std::replace(ay.begin(), ay.end(), '\xe9', 'E');
		ASSERT_EQ(sign(norvu_strcasecmp(ax.c_str(), ay.c_str())),
			  sign(strcasecmp(ax.c_str(), ay.c_str())));
		ASSERT_EQ(sign(norvu_strncasecmp(ax.c_str(), ay.c_str(), n)),
			  sign(strncasecmp(ax.c_str(), ay.c_str(), n)));

		/* Copies: the same bytes, and nothing outside the destination's range. */
		std::fill(ours.begin(), ours.end(), '#');
		std::fill(theirs.begin(), theirs.end(), '#');
		ASSERT_EQ(norvu_strncpy(ours.data() + od, x, n), ours.data() + od);
		strncpy(theirs.data() + od, x, n);
		ASSERT_EQ(ours, theirs);
		norvu_strcpy(ours.data() + od, y);
		strcpy(theirs.data() + od, y);
		ASSERT_EQ(norvu_strcat(ours.data() + od, x), ours.data() + od);
		strcat(theirs.data() + od, x);
		ASSERT_EQ(ours, theirs);
		norvu_strncat(ours.data() + od, y, n);
		strncat(theirs.data() + od, y, n);
		ASSERT_EQ(ours, theirs);
		ASSERT_EQ(norvu_stpcpy(ours.data() + od, x), stpcpy(theirs.data() + od, x) -
								theirs.data() + ours.data());
		ASSERT_EQ(ours, theirs);

		size_t len = rng() % 150;
		size_t from = rng() % 8;
		ASSERT_EQ(norvu_memcpy(ours.data() + od, a.data() + from, len), ours.data() + od);
		memcpy(theirs.data() + od, a.data() + from, len);
		ASSERT_EQ(ours, theirs);
		ASSERT_EQ(norvu_memset(ours.data() + from, c, len), ours.data() + from);
		memset(theirs.data() + from, c, len);
		ASSERT_EQ(ours, theirs);
		size_t to = rng() % 40;
		ASSERT_EQ(norvu_memmove(ours.data() + to, ours.data() + from, len),
			  ours.data() + to);
		memmove(theirs.data() + to, theirs.data() + from, len);
		ASSERT_EQ(ours, theirs);
	}
}

TEST(String, MemsetAndMemcpyCoverExactlyTheirRange)
{
	char buf[16];
	memset(buf, '.', sizeof(buf));
	norvu_memset(buf + 2, 'z', 5);
	norvu_memcpy(buf + 9, "abc", 3);
	EXPECT_EQ(std::string(buf, sizeof(buf)), "..zzzzz..abc....");
}

} /* namespace */

/* strlen reads whole words once aligned: bytes around 0x00, 0x01, 0x80 and 0xff must not fool it. */
TEST(String, StrlenAtEveryAlignmentWithEdgeBytes)
{
	static const unsigned char fill[] = { 0x01, 0x80, 0x81, 0xfe, 0xff, 'a' };
	alignas(16) char buf[96];

	for (unsigned char f : fill)
		for (size_t off = 0; off < 16; off++)
			for (size_t len = 0; len + off < sizeof(buf) - 1; len++) {
				memset(buf, f, sizeof(buf));
				buf[off + len] = '\0';
				ASSERT_EQ(norvu_strlen(buf + off), len)
					<< "fill " << int(f) << " off " << off;
			}
}
