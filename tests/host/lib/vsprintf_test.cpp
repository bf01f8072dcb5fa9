/* The format engine against the C library's snprintf, and where the kernel differs on purpose. */
#include <cstdio>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include <norvu/sprintf.h>

namespace {

#define EXPECT_SAME_FORMAT(fmt, ...)							\
	do {										\
		char ours[128], theirs[128];						\
		int a = norvu_snprintf(ours, sizeof(ours), fmt, __VA_ARGS__);		\
		int b = snprintf(theirs, sizeof(theirs), fmt, __VA_ARGS__);		\
		EXPECT_STREQ(ours, theirs) << "format \"" << fmt << "\"";		\
		EXPECT_EQ(a, b) << "format \"" << fmt << "\"";				\
	} while (0)

TEST(Vsprintf, IntegersMatchTheCLibrary)
{
	for (long long v : { 0LL, 1LL, -1LL, 42LL, -42LL, 2147483647LL, -2147483648LL }) {
		SCOPED_TRACE(v);
		EXPECT_SAME_FORMAT("%d|%i|%5d|%-5d|%05d|%+d|% d|%.3d", (int)v, (int)v, (int)v,
				   (int)v, (int)v, (int)v, (int)v, (int)v);
		EXPECT_SAME_FORMAT("%lld|%20lld|%-20lld|%020lld", v, v, v, v);
	}
	for (unsigned long long v : { 1ULL, 255ULL, 0xdeadbeefULL, 0xffffffffffffffffULL }) {
		SCOPED_TRACE(v);
		EXPECT_SAME_FORMAT("%llu|%llx|%llX|%llo|%#llx|%#llX|%#llo|%#20llx|%#020llx", v, v, v,
				   v, v, v, v, v, v);
	}
	EXPECT_SAME_FORMAT("%hhd|%hd|%hu|%hhu", 0x1ff, 70000, 70000, 0x1ff);
	EXPECT_SAME_FORMAT("%zu|%zd|%ld|%lu", (size_t)123, (ssize_t)-5, -7L, 7UL);
	EXPECT_SAME_FORMAT("%*d|%-*d|%.*d", 6, 12, 6, 12, 4, 12);
}

TEST(Vsprintf, StringsAndCharactersMatchTheCLibrary)
{
	EXPECT_SAME_FORMAT("%s|%10s|%-10s|%.2s|%10.2s", "abc", "abc", "abc", "abc", "abc");
	EXPECT_SAME_FORMAT("%c|%3c|%-3c|%%", 'x', 'y', 'z');
	EXPECT_SAME_FORMAT("%*s|%.*s", -6, "ab", 1, "ab");
}

TEST(Vsprintf, KernelDifferences)
{
	struct {
		const char *want;
		std::string got;
	} cases[] = {
		{ "0x0", [] { char b[16]; norvu_snprintf(b, sizeof(b), "%#x", 0); return std::string(b); }() },
		{ "0", [] { char b[16]; norvu_snprintf(b, sizeof(b), "%.0d", 0); return std::string(b); }() },
		{ "(null)", [] { char b[16]; const char *volatile null = nullptr; norvu_snprintf(b, sizeof(b), "%s", null); return std::string(b); }() },
		{ "00000000000000ff", [] { char b[32]; norvu_snprintf(b, sizeof(b), "%p", (void *)0xff); return std::string(b); }() },
	};
	for (const auto &c : cases)
		EXPECT_EQ(c.got, c.want);
}

TEST(Vsprintf, TruncationKeepsAPrefixAndReturnsTheFullLength)
{
	char buf[5];
	EXPECT_EQ(norvu_snprintf(buf, sizeof(buf), "%5s", "ab"), 5);
	EXPECT_STREQ(buf, "   a");
	EXPECT_EQ(norvu_snprintf(nullptr, 0, "%d", 12345), 5);
	EXPECT_EQ(scnprintf(buf, sizeof(buf), "%s", "abcdefgh"), 4);
	EXPECT_EQ(scnprintf(buf, 0, "%s", "abcdefgh"), 0);
	char one[1] = { 'x' };
	EXPECT_EQ(norvu_snprintf(one, sizeof(one), "abc"), 3);
	EXPECT_EQ(one[0], '\0');
}

} /* namespace */
