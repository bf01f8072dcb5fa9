/* Memory and string functions, checked against the C library where the two must agree. */
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <norvu/errno.h>
#include <norvu/string.h>

namespace {

int sign(int v)
{
	return (v > 0) - (v < 0);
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

TEST(String, MemmoveCopiesOverlappingRangesInBothDirections)
{
	for (int shift : { -5, -1, 1, 5 }) {
		SCOPED_TRACE(shift);
		std::vector<char> ours(32), theirs(32);
		for (int i = 0; i < 32; i++)
			ours[i] = theirs[i] = (char)('a' + i % 26);
		norvu_memmove(ours.data() + 10 + shift, ours.data() + 10, 12);
		memmove(theirs.data() + 10 + shift, theirs.data() + 10, 12);
		EXPECT_EQ(ours, theirs);
	}
}

TEST(String, SearchFunctions)
{
	const char *s = "hello, world";
	EXPECT_EQ(norvu_strchr(s, 'o'), s + 4);
	EXPECT_EQ(norvu_strrchr(s, 'o'), s + 8);
	EXPECT_EQ(norvu_strchr(s, '\0'), s + strlen(s));
	EXPECT_EQ(norvu_strchr(s, 'z'), nullptr);
	EXPECT_EQ(norvu_strstr(s, "world"), s + 7);
	EXPECT_EQ(norvu_strstr(s, ""), s);
	EXPECT_EQ(norvu_strstr(s, "worlds"), nullptr);
	EXPECT_EQ(norvu_memchr(s, 'w', 12), s + 7);
	EXPECT_EQ(norvu_memchr(s, 'w', 7), nullptr);
	EXPECT_EQ(norvu_strnlen(s, 5), 5u);
	EXPECT_EQ(norvu_strnlen(s, 100), strlen(s));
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
