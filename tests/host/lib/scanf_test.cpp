/*
 * Formatted scanning and the lenient number scanners.  Where the kernel's vsscanf() means to
 * behave as the C library does, a table of formats and inputs is run through both and every
 * destination compared; each deliberate difference has its own case; a randomised run compares
 * the two on generated formats and matching inputs.
 */
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <tuple>

#include <gtest/gtest.h>

#include "host_support.h"

#include <norvu/sprintf.h>

namespace {

/* A string destination; filled with a marker so that stray writes show. */
struct Str {
	char s[48];
	Str() { memset(s, 0x5a, sizeof(s)); }
	bool operator==(const Str &o) const { return !memcmp(s, o.s, sizeof(s)); }
};

template <typename T> struct Val {
	T v;
	Val() { memset(&v, 0x5a, sizeof(v)); }
	bool operator==(const Val &o) const { return !memcmp(&v, &o.v, sizeof(v)); }
};

void *dest(Str &x) { return x.s; }
template <typename T> void *dest(Val<T> &x) { return &x.v; }

/* Both scanners on the same input and format with fresh destinations of the given kinds. */
template <typename... D> void compare(const char *input, const char *fmt)
{
	std::tuple<D...> mine, libc;
	int rm = std::apply([&](auto &...d) { return norvu_sscanf(input, fmt, dest(d)...); }, mine);
	int rl = std::apply([&](auto &...d) { return sscanf(input, fmt, dest(d)...); }, libc);

	EXPECT_EQ(rm, rl) << "input \"" << input << "\" format \"" << fmt << "\"";
	EXPECT_TRUE(mine == libc) << "input \"" << input << "\" format \"" << fmt << "\"";
}

using I = Val<int>;
using U = Val<unsigned int>;
using L = Val<long>;
using UL = Val<unsigned long>;
using LL = Val<long long>;
using ULL = Val<unsigned long long>;
using H = Val<short>;
using UH = Val<unsigned short>;
using C = Val<signed char>;
using UC = Val<unsigned char>;
using Z = Val<size_t>;

TEST(Vsscanf, AgreesWithTheCLibrary)
{
	compare<I>("42", "%d");
	compare<I>("-17", "%d");
	compare<I>("  -17", "%d");
	compare<I, I>("1 2", "%d %d");
	compare<I, I>("1    2", "%d%d");
	compare<I, I>("3,4", "%d,%d");
	compare<I, I>("3-4", "%d-%d");
	compare<I, I>("1234", "%2d%d");
	compare<I, I>("-1234", "%3d%d");
	compare<U>("123", "%u");
	compare<U>("4294967295", "%u");
	compare<U>("ff", "%x");
	compare<U>("0x1f", "%x");
	compare<U>("1A", "%X");
	compare<U>("DEADbeef", "%x");
	compare<U>("17", "%o");
	compare<U>("789", "%o");
	compare<I>("0x1f", "%i");
	compare<I>("010", "%i");
	compare<I>("-12", "%i");
	compare<I>("-0x10", "%i");
	compare<I>("0", "%i");
	compare<C>("100", "%hhd");
	compare<C>("300", "%hhd");
	compare<UC>("255", "%hhu");
	compare<H>("-300", "%hd");
	compare<UH>("70000", "%hu");
	compare<L>("-9223372036854775807", "%ld");
	compare<UL>("18446744073709551615", "%lu");
	compare<LL>("-9223372036854775808", "%lld");
	compare<ULL>("ffffffffffffffff", "%llx");
	compare<LL>("123456789012", "%Ld");
	compare<Z>("42", "%zu");
	compare<Str>("hello world", "%s");
	compare<Str, Str>("a b", "%s %s");
	compare<Str, Str>("  a\tb", "%s%s");
	compare<Str>("abcdef", "%3s");
	compare<Str, Str>("abcdef", "%3s%s");
	compare<Val<char>>("xyz", "%c");
	compare<Val<char>>("  x", "%c");
	compare<Val<char>>("  x", " %c");
	compare<Str>("xyz", "%3c");
	compare<I, I>("12 ", "%d%n");
	compare<I, I>("abc", "abc%n");
	compare<I>("100%", "%d%%");
	compare<I>("% 5", "%% %d");
	compare<I>("x", "%d");
	compare<I>("b5", "a%d");
	compare<I>("  5", " %d");
	compare<I, Str>("12 ab", "%d %s");
	compare<Str, Str, Str>("00:0a:95", "%2[^:]:%2[^:]:%2[^:]");
	compare<Str>("abcabcabc", "%5[abc]");
	compare<Str>(",x", "%3[^,]");
	compare<Str>("xyz", "%3[abc]");
	compare<Str, I>("key=12", "%8[^=]=%d");
	compare<I>("12 34", "%*d %d");
	compare<U, U>("1a:2b", "%x:%x");
	compare<I, I>("7", "%d %d");
}

/* One scan with a format that is not a literal (so that unusual formats compile). */
template <typename... A> int scan(const char *input, const char *fmt, A... args)
{
	return norvu_sscanf(input, fmt, args...);
}

TEST(Vsscanf, DocumentedExamples)
{
	int i = -1, a = -1, b = -1, n = -1;
	char s[16], t[16], u[16];
	char ch = 0;

	EXPECT_EQ(scan("12 ab", "%d %s", &i, s), 2);
	EXPECT_EQ(i, 12);
	EXPECT_STREQ(s, "ab");
	EXPECT_EQ(scan("x", "%d", &i), 0);

	EXPECT_EQ(scan("00:0a:95", "%2[^:]:%2[^:]:%2[^:]", s, t, u), 3);
	EXPECT_STREQ(s, "00");
	EXPECT_STREQ(t, "0a");
	EXPECT_STREQ(u, "95");

	EXPECT_EQ(scan("0x1f", "%i", &i), 1);
	EXPECT_EQ(i, 31);
	EXPECT_EQ(scan("010", "%i", &i), 1);
	EXPECT_EQ(i, 8);
	unsigned int uv = 7;
	EXPECT_EQ(scan("-5", "%u", &uv), 0);
	EXPECT_EQ(uv, 7u);

	EXPECT_EQ(scan("1234", "%2d%d", &a, &b), 2);
	EXPECT_EQ(a, 12);
	EXPECT_EQ(b, 34);

	EXPECT_EQ(scan("ab", "%*s%n", &n), 0);
	EXPECT_EQ(n, 2);

	EXPECT_EQ(scan("100%", "%d%%", &i), 1);
	EXPECT_EQ(i, 100);

	EXPECT_EQ(scan("  x", "%c", &ch), 1);
	EXPECT_EQ(ch, ' ');
}

TEST(Vsscanf, SetsNeedAWidthAndKnowNoRanges)
{
	char s[16];

	memset(s, 'Q', sizeof(s));
	EXPECT_EQ(scan("abc", "%[abc]", s), 0);
	EXPECT_EQ(s[0], 'Q') << "nothing stored";

	/* "-" is an ordinary member: "a-c" is the set {a, -, c}. */
	EXPECT_EQ(scan("b", "%5[a-c]", s), 0);
	EXPECT_EQ(scan("a-cb", "%5[a-c]", s), 1);
	EXPECT_STREQ(s, "a-c");

	/* "]" cannot be a member: "[]" is an empty set, which ends the scan. */
	EXPECT_EQ(scan("]", "%5[]]", s), 0);
	EXPECT_EQ(scan("x", "%5[^]", s), 0);
	EXPECT_EQ(scan("x", "%5[ab", s), 0) << "no closing bracket";

	/* A negated set stops at the end of the input. */
	EXPECT_EQ(scan("ab", "%9[^:]", s), 1);
	EXPECT_STREQ(s, "ab");

	/* %*[ is not supported: the scan ends with what it has. */
	int i = 0;
	EXPECT_EQ(scan("5 abc 6", "%d %*[a-z] %d", &i, &i), 1);
	EXPECT_EQ(i, 5);
}

TEST(Vsscanf, SuppressionSkipsAWord)
{
	int i = 0, n = 0;

	/* The conversion letter is not looked at: any word is skipped. */
	EXPECT_EQ(scan("abc 5", "%*d %d", &i), 1);
	EXPECT_EQ(i, 5);
	EXPECT_EQ(scan("abc,def 5", "%*s %d%n", &i, &n), 1);
	EXPECT_EQ(n, 9);
	/* An exhausted input ends the scan at a %*. */
	n = -1;
	EXPECT_EQ(scan("5", "%d %*s%n", &i, &n), 1);
	EXPECT_EQ(n, -1);
}

TEST(Vsscanf, StringsAndCharacters)
{
	char s[40];

	/* %s counts even when only white space was left. */
	memset(s, 'Q', sizeof(s));
	EXPECT_EQ(scan("   ", "%s", s), 1);
	EXPECT_STREQ(s, "");

	/* %c copies up to the end of the input and adds no NUL. */
	memset(s, 'Q', sizeof(s));
	EXPECT_EQ(scan("ab", "%5c", s), 1);
	EXPECT_EQ(std::string(s, 3), "abQ");

	/* Byte 160 is white space, in the format and in the input. */
	int i = 0;
	EXPECT_EQ(scan("\xa0\xa0" "5", " %d", &i), 1);
	EXPECT_EQ(i, 5);
	EXPECT_EQ(scan("ab\xa0" "cd", "%s", s), 1);
	EXPECT_STREQ(s, "ab");
}

TEST(Vsscanf, WidthsAreSixteenBits)
{
	char s[40];
	int i = 0;

	/* 65537 wraps to 1. */
	EXPECT_EQ(scan("abc", "%65537s", s), 1);
	EXPECT_STREQ(s, "a");
	/* 0, 65536 (0) and 32768 (negative) end the scan. */
	EXPECT_EQ(scan("abc", "%0s", s), 0);
	EXPECT_EQ(scan("abc", "%65536s", s), 0);
	EXPECT_EQ(scan("abc", "%32768s", s), 0);
	EXPECT_EQ(scan("5", "%0d", &i), 0);
	/* 32767 is the largest. */
	EXPECT_EQ(scan("abc", "%32767s", s), 1);
	EXPECT_STREQ(s, "abc");
}

TEST(Vsscanf, Integers)
{
	int i = 0, n = 0;
	unsigned int u = 0;
	long long ll = 0;
	size_t z = 0;
	unsigned char uc = 0;

	/* No "+" sign. */
	EXPECT_EQ(scan("+5", "%d", &i), 0);
	EXPECT_EQ(scan("+5", "%i", &i), 0);
	/* %i wants a decimal digit first. */
	EXPECT_EQ(scan("x1", "%i", &i), 0);
	/* A "-" with width 1 ends the scan; with width 2 it is a number. */
	EXPECT_EQ(scan("-5", "%1d", &i), 0);
	EXPECT_EQ(scan("-5", "%2d", &i), 1);
	EXPECT_EQ(i, -5);
	/* Octal wants an octal digit. */
	EXPECT_EQ(scan("8", "%o", &u), 0);
	/* Overflow wraps silently. */
	EXPECT_EQ(scan("4294967297", "%d", &i), 1);
	EXPECT_EQ(i, 1);
	EXPECT_EQ(scan("18446744073709551617", "%lld", &ll), 1);
	EXPECT_EQ(ll, 1);
	EXPECT_EQ(scan("257", "%hhu", &uc), 1);
	EXPECT_EQ(uc, 1);
	/* z is always unsigned. */
	EXPECT_EQ(scan("-1", "%zd", &z), 1);
	EXPECT_EQ(z, SIZE_MAX);
	/* "L", "ll" and "LL" all mean long long. */
	EXPECT_EQ(scan("-5000000000", "%LLd%n", &ll, &n), 1);
	EXPECT_EQ(ll, -5000000000LL);
	EXPECT_EQ(n, 11);
	/* A "0x" with nothing after it is a zero, and is consumed. */
	EXPECT_EQ(scan("0xg", "%x%n", &u, &n), 1);
	EXPECT_EQ(u, 0u);
	EXPECT_EQ(n, 2);
	/* The width counts the prefix and the sign. */
	EXPECT_EQ(scan("0x1f", "%3x", &u), 1);
	EXPECT_EQ(u, 1u);
	EXPECT_EQ(scan("0x1f", "%2x%n", &u, &n), 1);
	EXPECT_EQ(u, 0u);
	EXPECT_EQ(n, 2);
	EXPECT_EQ(scan("-123", "%3d", &i), 1);
	EXPECT_EQ(i, -12);
}

TEST(Vsscanf, EndsOnUnsupportedConversions)
{
	int i = 0;
	double d;
	void *p;

	EXPECT_EQ(scan("5 1.5", "%d %f", &i, &d), 1);
	EXPECT_EQ(scan("5 0x10", "%d %p", &i, &p), 1);
	EXPECT_EQ(scan("5", "%zz", &i), 0);
	EXPECT_EQ(scan("5", "%", &i), 0);
	EXPECT_EQ(scan("5", "%l", &i), 0);
	/* A "%%" that does not meet a "%". */
	EXPECT_EQ(scan("5", "%%%d", &i), 0);
}

TEST(SimpleStrto, DocumentedExamples)
{
	const char *s;
	char *e;

	s = "0x";
	EXPECT_EQ(simple_strtoul(s, &e, 16), 0u);
	EXPECT_EQ(e, s + 2);
	EXPECT_EQ(simple_strtoul(s, &e, 0), 0u);
	EXPECT_EQ(e, s + 1);
	s = "-12abc";
	EXPECT_EQ(simple_strtol(s, &e, 10), -12);
	EXPECT_STREQ(e, "abc");
	EXPECT_EQ(simple_strtoull("18446744073709551616", nullptr, 10), 0u);
}

TEST(SimpleStrto, Table)
{
	struct row {
		const char *s;
		unsigned int base;
		size_t max;
		unsigned long long val;
		size_t end;
	} rows[] = {
		{ "123", 10, INT_MAX, 123, 3 },
		{ "123", 10, 2, 12, 2 },
		{ "123", 10, 0, 0, 0 },
		{ "0x1f", 0, INT_MAX, 31, 4 },
		{ "0x1f", 0, 3, 1, 3 },
		{ "0x1f", 0, 2, 0, 2 },		/* the prefix fills the limit */
		{ "0x1f", 16, INT_MAX, 31, 4 },
		{ "0X1F", 16, INT_MAX, 31, 4 },
		{ "017", 0, INT_MAX, 15, 3 },
		{ "019", 0, INT_MAX, 1, 2 },
		{ "0", 0, INT_MAX, 0, 1 },
		{ "zz", 36, INT_MAX, 0, 0 },	/* only 0-9 and a-f are digits */
		{ " 1", 10, INT_MAX, 0, 0 },	/* no white space */
		{ "+1", 10, INT_MAX, 0, 0 },
		{ "fF", 16, INT_MAX, 255, 2 },
		{ "777", 8, INT_MAX, 511, 3 },
		{ "18446744073709551615", 10, INT_MAX, ULLONG_MAX, 20 },
		{ "1111", 2, INT_MAX, 15, 4 },
	};

	for (const auto &r : rows) {
		char *e;

		EXPECT_EQ(simple_strntoull(r.s, &e, r.base, r.max), r.val) << r.s << " " << r.max;
		EXPECT_EQ((size_t)(e - r.s), r.end) << r.s << " " << r.max;
		if (r.max == INT_MAX) {
			EXPECT_EQ(simple_strtoull(r.s, &e, r.base), r.val);
			EXPECT_EQ(simple_strtoul(r.s, nullptr, r.base), r.val);
			EXPECT_EQ(simple_strntoul(r.s, nullptr, r.base, r.max), r.val);
		}
	}
}

TEST(SimpleStrto, Signed)
{
	char *e;
	const char *s;

	EXPECT_EQ(simple_strtoll("-9223372036854775808", nullptr, 10), LLONG_MIN);
	EXPECT_EQ(simple_strtoll("-0x10", nullptr, 0), -16);
	EXPECT_EQ(simple_strntoll("-123", &e, 10, 3), -12);
	EXPECT_EQ(*e, '3');
	/* The "-" takes the only character: nothing is read after it. */
	s = "-5";
	EXPECT_EQ(simple_strntoll(s, &e, 10, 1), 0);
	EXPECT_EQ(e, s + 1);
	EXPECT_EQ(simple_strntoll(s, &e, 10, 0), 0);
	EXPECT_EQ(e, s);
	s = "-x";
	EXPECT_EQ(simple_strtol(s, &e, 10), 0);
	EXPECT_EQ(e, s + 1);
	EXPECT_EQ(simple_strtol("--1", nullptr, 10), 0);
}

/* Random digit strings against the C library (no overflow: 19 digits at most). */
TEST(SimpleStrto, RandomAgainstStrtoull)
{
	std::mt19937_64 rng(host::test_seed());
	const char digits[] = "0123456789abcdefABCDEFxXg-";

	for (int iter = 0; iter < 20000; iter++) {
		char buf[24];
		size_t len = rng() % 20;
		unsigned int bases[] = { 0, 8, 10, 16 };
		unsigned int base = bases[rng() % 4];

		for (size_t k = 0; k < len; k++)
			buf[k] = digits[rng() % (sizeof(digits) - 1)];
		buf[len] = '\0';
		if (buf[0] == '-')
			continue;	/* the unsigned scanner takes no sign */
		/* A newer C library reads "0b" as a prefix. */
		if (buf[0] == '0' && (buf[1] | 0x20) == 'b')
			continue;

		char *mine, *libc;
		unsigned long long v = simple_strtoull(buf, &mine, base);
		errno = 0;
		unsigned long long w = strtoull(buf, &libc, (int)base);
		if (errno == ERANGE)
			continue;	/* the C library saturates, the kernel wraps */
		if (base == 16 && buf[0] == '0' && (buf[1] | 0x20) == 'x' && !isxdigit(buf[2])) {
			/* Base 16 skips a "0x" even without a digit after it. */
			EXPECT_EQ(v, 0u) << buf;
			EXPECT_EQ(mine, buf + 2) << buf;
			continue;
		}
		if (libc == buf && mine != buf) {
			/* "0x" without a hex digit: the C library reads nothing, the kernel "0". */
			EXPECT_EQ(v, 0u) << buf;
			continue;
		}
		ASSERT_EQ(v, w) << buf << " base " << base;
		ASSERT_EQ(mine, libc) << buf << " base " << base;
	}
}

/* Generated formats with inputs that match them, against the C library. */
TEST(Vsscanf, RandomAgainstTheCLibrary)
{
	std::mt19937_64 rng(host::test_seed());

	for (int iter = 0; iter < 3000; iter++) {
		std::string fmt, input;
		int kinds[4];
		int nconv = 1 + (int)(rng() % 4);
		bool shifted = false, has_unsigned = false;

		for (int k = 0; k < nconv; k++) {
			int kind = (int)(rng() % 5);
			unsigned long long v = rng() % 100000;

			kinds[k] = kind;
			if (k) {
				/* A string runs to white space: only a blank may end it. */
				fmt += rng() % 2 || kinds[k - 1] == 4 ? " " : ",";
				input += fmt.back() == ' ' ? std::string(rng() % 3 + 1, ' ') : ",";
			}
			switch (kind) {
			case 0:
				fmt += "%d";
				input += std::to_string(rng() % 2 ? -(long long)v : (long long)v);
				break;
			case 1:
				fmt += "%u";
				input += std::to_string(v);
				has_unsigned = true;
				break;
			case 2: {
				char b[32];
				fmt += "%x";
				snprintf(b, sizeof(b), rng() % 2 ? "%llx" : "0x%llX", v);
				input += b;
				has_unsigned = true;
				break;
			}
			case 3:
				fmt += "%o";
				input += std::to_string(v % 8);
				has_unsigned = true;
				break;
			default: {
				size_t len = 1 + rng() % 9;

				fmt += "%7s";
				input += std::string(len, (char)('a' + rng() % 26));
				/* Longer than the width: the rest is left for what follows. */
				shifted |= len > 7;
				break;
			}
			}
		}
		/* Sometimes cut the input short. */
		if (rng() % 4 == 0)
			input.resize(rng() % (input.size() + 1));
		if (input.empty())
			continue;	/* the C library reports EOF there, the kernel 0 */
		/*
		 * A string's rest moves every later field onto the next conversion: a negative
		 * number can then meet an unsigned one, which the kernel refuses on purpose (only
		 * the signed conversions take a "-"; tested on its own) and the C library accepts.
		 */
		if (shifted && has_unsigned && input.find('-') != std::string::npos)
			continue;
		/* A cut "0x": the C library's reading of it differs between versions. */
		if (input.size() >= 2 && input[input.size() - 2] == '0' &&
		    (input.back() | 0x20) == 'x')
			continue;

		long long mine[4][4], libc[4][4];
		memset(mine, 0x5a, sizeof(mine));
		memset(libc, 0x5a, sizeof(libc));
		int rm = norvu_sscanf(input.c_str(), fmt.c_str(), mine[0], mine[1], mine[2],
				      mine[3]);
		int rl = sscanf(input.c_str(), fmt.c_str(), libc[0], libc[1], libc[2], libc[3]);
		if (rl < 0)
			continue;
		ASSERT_EQ(rm, rl) << "\"" << input << "\" \"" << fmt << "\"";
		ASSERT_EQ(memcmp(mine, libc, sizeof(mine)), 0)
			<< "\"" << input << "\" \"" << fmt << "\"";
		(void)kinds;
	}
}

} /* namespace */
