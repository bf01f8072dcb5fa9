/*
 * Option tables, command-line readers, argument vectors and glob patterns: tables of good and
 * malformed inputs with the results and errors each reader gives, and a randomised check of
 * the glob matcher against a plain recursive matcher.
 */
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "host_memory.h"
#include "host_support.h"

#include <norvu/errno.h>
#include <norvu/glob.h>
#include <norvu/kernel.h>
#include <norvu/parser.h>
#include <norvu/slab.h>
#include <norvu/string.h>

namespace {

std::string cap(const substring_t &s)
{
	return std::string(s.from, s.to);
}

/* A substring over the whole of @text (kept alive by the caller). */
substring_t sub(std::string &text)
{
	return { text.data(), text.data() + text.size() };
}

enum { OPT_UID = 1, OPT_MODE, OPT_NAME, OPT_PAIR, OPT_RO, OPT_PCT, OPT_FOUR, OPT_ERR };

const struct match_token tokens[] = {
	{ OPT_UID, "uid=%u" },
	{ OPT_MODE, "mode=%o" },
	{ OPT_NAME, "name=%s" },
	{ OPT_PAIR, "pair=%d:%x" },
	{ OPT_RO, "ro" },
	{ OPT_PCT, "pct=%d%%" },
	{ OPT_FOUR, "four=%u,%u,%u,%u" },
	{ OPT_ERR, nullptr },
};

TEST(MatchToken, Table)
{
	struct row {
		const char *in;
		int token;
		std::vector<std::string> caps;
	} rows[] = {
		{ "uid=1000", OPT_UID, { "1000" } },
		{ "uid=0x10", OPT_UID, { "0x10" } },
		{ "uid=", OPT_ERR, {} },		/* the number consumed nothing */
		{ "uid=x", OPT_ERR, {} },
		{ "uid=12x", OPT_ERR, {} },		/* "x" left over */
		{ "mode=0755", OPT_MODE, { "0755" } },
		{ "mode=8", OPT_ERR, {} },
		{ "name=foo bar", OPT_NAME, { "foo bar" } },
		{ "name=", OPT_ERR, {} },		/* %s never matches nothing */
		{ "pair=-5:ff", OPT_PAIR, { "-5", "ff" } },
		{ "pair=5:", OPT_ERR, {} },
		{ "ro", OPT_RO, {} },
		{ "rox", OPT_ERR, {} },
		{ "r", OPT_ERR, {} },
		{ "pct=50%", OPT_PCT, { "50" } },
		{ "pct=50", OPT_ERR, {} },
		{ "four=1,2,3,4", OPT_ERR, {} },	/* at most three captures */
		{ "", OPT_ERR, {} },
	};

	for (const auto &r : rows) {
		std::string in = r.in;
		substring_t args[MAX_OPT_ARGS];

		EXPECT_EQ(match_token(in.data(), tokens, args), r.token) << r.in;
		for (size_t k = 0; k < r.caps.size(); k++)
			EXPECT_EQ(cap(args[k]), r.caps[k]) << r.in;
		EXPECT_EQ(in, r.in) << "the input is not modified";
	}
}

TEST(MatchToken, Widths)
{
	const struct match_token t[] = {
		{ 1, "%2s" },
		{ 2, "%2s%s" },
		{ 9, nullptr },
	};
	const struct match_token w[] = {
		{ 1, "%10s" },
		{ 2, "%q" },
		{ 3, "%3u" },	/* read, but only %s uses a width */
		{ 9, nullptr },
	};
	substring_t args[MAX_OPT_ARGS];
	std::string in = "abcd";

	EXPECT_EQ(match_token(in.data(), t, args), 2);
	EXPECT_EQ(cap(args[0]), "ab");
	EXPECT_EQ(cap(args[1]), "cd");
	in = "ab";
	EXPECT_EQ(match_token(in.data(), t, args), 1);
	EXPECT_EQ(cap(args[0]), "ab");
	in = "abc";
	EXPECT_EQ(match_token(in.data(), w, args), 1);
	EXPECT_EQ(cap(args[0]), "abc");
	in = "123456";
	EXPECT_EQ(match_token(in.data(), w, args), 1);
	EXPECT_EQ(cap(args[0]), "123456");
	const struct match_token only[] = { { 3, "%3u" }, { 9, nullptr } };
	EXPECT_EQ(match_token(in.data(), only, args), 3);
	EXPECT_EQ(cap(args[0]), "123456");
	const struct match_token bad[] = { { 2, "x%q" }, { 9, nullptr } };
	in = "xq";
	EXPECT_EQ(match_token(in.data(), bad, args), 9);
}

TEST(MatchNumbers, Int)
{
	struct row {
		const char *in;
		int (*fn)(substring_t *, int *);
		int err;
		int val;
	} rows[] = {
		{ "12abc", match_int, 0, 12 },
		{ "abc", match_int, -EINVAL, 0 },
		{ "", match_int, -EINVAL, 0 },
		{ "-", match_int, -EINVAL, 0 },
		{ "4294967296", match_int, -ERANGE, 0 },
		{ "2147483647", match_int, 0, 2147483647 },
		{ "2147483648", match_int, -ERANGE, 0 },
		{ "-2147483648", match_int, 0, INT32_MIN },
		{ "-2147483649", match_int, -ERANGE, 0 },
		{ "0x1f", match_int, 0, 31 },
		{ "010", match_int, 0, 8 },
		{ "-10", match_int, 0, -10 },
		{ "00000000000000000000012", match_int, 0, 10 },	/* 23 bytes */
		{ "000000000000000000000012", match_int, -ERANGE, 0 },	/* 24 bytes */
		{ "777", match_octal, 0, 511 },
		{ "9", match_octal, -EINVAL, 0 },
		{ "-17", match_octal, 0, -15 },
		{ "ff", match_hex, 0, 255 },
		{ "0x1F", match_hex, 0, 31 },
		{ "0x", match_hex, -EINVAL, 0 },
		{ "0xg", match_hex, -EINVAL, 0 },
		{ "g", match_hex, -EINVAL, 0 },
		{ "-ff", match_hex, 0, -255 },
		{ "100000000", match_hex, -ERANGE, 0 },
		/* Numbers whose 64-bit scan wraps must not come out inside the int range. */
		{ "18446744073709551615", match_int, -ERANGE, 0 },
		{ "18446744073709551617", match_int, -ERANGE, 0 },
		{ "-18446744073709551615", match_int, -ERANGE, 0 },
		{ "0x10000000000000001", match_int, -ERANGE, 0 },
		{ "ffffffffffffffff", match_hex, -ERANGE, 0 },
		{ "10000000000000000001", match_hex, -ERANGE, 0 },
		{ "2000000000000000000001", match_octal, -ERANGE, 0 },
		{ "1777777777777777777777", match_octal, -ERANGE, 0 },
		{ "0x", match_int, 0, 0 },
	};

	for (const auto &r : rows) {
		std::string in = r.in;
		substring_t s = sub(in);
		int v = 12345;

		EXPECT_EQ(r.fn(&s, &v), r.err) << r.in;
		EXPECT_EQ(v, r.err ? 12345 : r.val) << r.in;
	}
}

TEST(MatchNumbers, StrictOnes)
{
	struct row {
		const char *in;
		int err;
		unsigned long long val;
	} u[] = {
		{ "42", 0, 42 },
		{ "42\n", 0, 42 },
		{ "42x", -EINVAL, 0 },
		{ "0x10", -EINVAL, 0 },
		{ "-1", -EINVAL, 0 },
		{ "4294967295", 0, 4294967295u },
		{ "4294967296", -ERANGE, 0 },
		{ "", -EINVAL, 0 },
		{ "000000000000000000000001", -ERANGE, 0 },
	}, q[] = {
		{ "0x10", 0, 16 },
		{ "010", 0, 8 },
		{ "18446744073709551615", 0, UINT64_MAX },
		{ "18446744073709551616", -ERANGE, 0 },
		{ "1 ", -EINVAL, 0 },
		{ "000000000000000000000001", -ERANGE, 0 },
	};

	for (const auto &r : u) {
		std::string in = r.in;
		substring_t s = sub(in);
		unsigned int v = 7;

		EXPECT_EQ(match_uint(&s, &v), r.err) << r.in;
		EXPECT_EQ(v, r.err ? 7 : r.val) << r.in;
	}
	for (const auto &r : q) {
		std::string in = r.in;
		substring_t s = sub(in);
		u64 v = 7;

		EXPECT_EQ(match_u64(&s, &v), r.err) << r.in;
		EXPECT_EQ(v, r.err ? 7 : r.val) << r.in;
	}
}

TEST(MatchStrings, CopyAndDuplicate)
{
	std::string in = "abcd";
	substring_t s = sub(in);
	char buf[8];

	memset(buf, 'Q', sizeof(buf));
	EXPECT_EQ(match_strlcpy(buf, &s, 0), 4u);
	EXPECT_EQ(buf[0], 'Q');
	EXPECT_EQ(match_strlcpy(buf, &s, 3), 4u);
	EXPECT_STREQ(buf, "ab");
	EXPECT_EQ(match_strlcpy(buf, &s, 5), 4u);
	EXPECT_STREQ(buf, "abcd");

	s.to = s.from + 2;
	char *d = match_strdup(&s);
	ASSERT_NE(d, nullptr);
	EXPECT_STREQ(d, "ab");
	kfree(d);

	host::fail_next_allocations(1);
	EXPECT_EQ(match_strdup(&s), nullptr);
}

TEST(MatchWildcard, Table)
{
	struct row {
		const char *pat, *str;
		bool match;
	} rows[] = {
		{ "*.txt", "file.txt", true },
		{ "*.txt", "file.txt2", false },
		{ "a?c", "abc", true },
		{ "a?c", "ac", false },
		{ "a*c", "abbbc", true },
		{ "a*b*c", "axxbyyc", true },
		{ "a*b*c", "axxbyy", false },
		{ "*", "", true },
		{ "", "", true },
		{ "", "a", false },
		{ "a", "", false },
		{ "ab", "abc", false },
		{ "a*", "a", true },
		{ "a**", "a", true },	/* any number of trailing stars */
		{ "**", "", true },
		{ "*a", "aaa", true },
		{ "[a]", "a", false },	/* no classes here */
		{ "[a]", "[a]", true },
	};

	for (const auto &r : rows)
		EXPECT_EQ(match_wildcard(r.pat, r.str), r.match) << r.pat << " " << r.str;
}

TEST(GetOption, Table)
{
	struct row {
		const char *in;
		int ret;
		int val;		/* stored value (when stored) */
		size_t rest;		/* where the pointer is left */
	} rows[] = {
		{ "5,6", 2, 5, 2 },
		{ "-5", 1, -5, 2 },
		{ "x", 0, 0, 0 },
		{ "3-5", 3, 3, 1 },
		{ "7", 1, 7, 1 },
		{ "7x", 1, 7, 1 },
		{ "0x10,", 2, 16, 5 },
		{ "-", 0, 0, 1 },		/* "-" alone: stored 0, nothing read */
		{ "4294967297", 1, 1, 10 },	/* cut to 32 bits */
	};

	for (const auto &r : rows) {
		std::string in = r.in;
		char *p = in.data();
		int v = 12345;

		EXPECT_EQ(get_option(&p, &v), r.ret) << r.in;
		if (r.ret || !strcmp(r.in, "-")) {
			EXPECT_EQ(v, r.val) << r.in;
		}
		if (r.ret) {
			EXPECT_EQ((size_t)(p - in.data()), r.rest) << r.in;
		}
		p = in.data();
		EXPECT_EQ(get_option(&p, nullptr), r.ret) << r.in;
	}

	char empty[] = "";
	char *p = empty;
	EXPECT_EQ(get_option(&p, nullptr), 0);
	p = nullptr;
	EXPECT_EQ(get_option(&p, nullptr), 0);
}

TEST(GetOptions, Lists)
{
	int ints[16];
	const char *end;
	const char *s = "1,3-5,9";

	memset(ints, 0x5a, sizeof(ints));
	end = get_options(s, 5, ints);
	EXPECT_EQ(ints[0], 4);
	EXPECT_EQ(ints[1], 1);
	EXPECT_EQ(ints[2], 3);
	EXPECT_EQ(ints[3], 4);
	EXPECT_EQ(ints[4], 5);
	EXPECT_EQ(ints[5], 0x5a5a5a5a) << "nothing past nints";
	EXPECT_STREQ(end, "9");

	memset(ints, 0x5a, sizeof(ints));
	get_options(s, 0, ints);
	EXPECT_EQ(ints[0], 5);
	EXPECT_EQ(ints[1], 0x5a5a5a5a) << "counting stores nothing else";

	end = get_options("1,2 x", 16, ints);
	EXPECT_EQ(ints[0], 2);
	EXPECT_STREQ(end, " x");

	get_options("5-3", 16, ints);
	EXPECT_EQ(ints[0], 0) << "a backwards range ends the list, its low end not counted";
	get_options("1,5-3", 16, ints);
	EXPECT_EQ(ints[0], 1);

	get_options("-3--1,7", 16, ints);
	EXPECT_EQ(ints[0], 4);
	EXPECT_EQ(ints[1], -3);
	EXPECT_EQ(ints[2], -2);
	EXPECT_EQ(ints[3], -1);
	EXPECT_EQ(ints[4], 7);

	get_options("4-4", 16, ints);
	EXPECT_EQ(ints[0], 1);
	EXPECT_EQ(ints[1], 4);

	/* A range that overruns the array: only what was stored is counted. */
	memset(ints, 0x5a, sizeof(ints));
	get_options("1-10", 3, ints);
	EXPECT_EQ(ints[0], 2);
	EXPECT_EQ(ints[1], 1);
	EXPECT_EQ(ints[2], 2);
	EXPECT_EQ(ints[3], 0x5a5a5a5a);
	get_options("1-10", 0, ints);
	EXPECT_EQ(ints[0], 10);

	/* Huge ranges are counted without overflow. */
	get_options("-2147483647-2147483647,0-2147483647", 0, ints);
	EXPECT_EQ(ints[0], INT32_MAX);

	get_options("", 16, ints);
	EXPECT_EQ(ints[0], 0);
}

TEST(Memparse, Table)
{
	struct row {
		const char *in;
		unsigned long long val;
		size_t rest;
	} rows[] = {
		{ "16M", 16ULL << 20, 3 },
		{ "1Z", 1, 1 },
		{ "0x10k", 16384, 5 },
		{ "4g", 4ULL << 30, 2 },
		{ "2T", 2ULL << 40, 2 },
		{ "3p", 3ULL << 50, 2 },
		{ "1E", 1ULL << 60, 2 },
		{ "16E", 0, 3 },		/* cut to 64 bits */
		{ "17e", 1ULL << 60, 3 },
		{ "100", 100, 3 },
		{ "abc", 0, 0 },
		{ "010K", 8192, 4 },
		{ "1KB", 1024, 2 },
	};

	for (const auto &r : rows) {
		char *end;

		EXPECT_EQ(memparse(r.in, &end), r.val) << r.in;
		EXPECT_EQ((size_t)(end - r.in), r.rest) << r.in;
		EXPECT_EQ(memparse(r.in, nullptr), r.val) << r.in;
	}
}

TEST(NextArg, Words)
{
	struct row {
		const char *in;
		const char *param, *val;	/* val nullptr: none */
		const char *rest;
	} rows[] = {
		{ "foo=\"bar baz\" qux", "foo", "bar baz", "qux" },
		{ "a b", "a", nullptr, "b" },
		{ "a   \t b", "a", nullptr, "b" },
		{ "\"quoted word\" rest", "quoted word", nullptr, "rest" },
		{ "\"k=v w\" x", "k", "v w", "x" },
		{ "=x y", "=x", nullptr, "y" },
		{ "k= y", "k", "", "y" },
		{ "k=v", "k", "v", "" },
		{ "k=\"v", "k", "v", "" },
		{ "k=\"\" z", "k", "", "z" },
		{ "a=b=c", "a", "b=c", "" },
		{ "k=v\xa0next", "k", "v", "next" },
		{ "last", "last", nullptr, "" },
		{ "\"", "", nullptr, "" },
	};

	for (const auto &r : rows) {
		std::string buf = r.in;
		char *param, *val;
		char *rest = next_arg(buf.data(), &param, &val);

		EXPECT_STREQ(param, r.param) << r.in;
		if (r.val) {
			EXPECT_STREQ(val, r.val) << r.in;
		} else {
			EXPECT_EQ(val, nullptr) << r.in;
		}
		EXPECT_STREQ(rest, r.rest) << r.in;
	}
}

TEST(ParseOptionStr, Table)
{
	EXPECT_TRUE(parse_option_str("nosmt,force", "force"));
	EXPECT_TRUE(parse_option_str("force,nosmt", "force"));
	EXPECT_TRUE(parse_option_str("force", "force"));
	EXPECT_TRUE(parse_option_str("a,,force", "force"));
	EXPECT_FALSE(parse_option_str("forced", "force"));
	EXPECT_FALSE(parse_option_str("xforce", "force"));
	EXPECT_FALSE(parse_option_str("for", "force"));
	EXPECT_FALSE(parse_option_str("", "force"));
	EXPECT_FALSE(parse_option_str("", ""));
}

TEST(ParseIntArray, Lists)
{
	int *a = nullptr;

	ASSERT_EQ(parse_int_array("1,3-5", 5, &a), 0);
	ASSERT_NE(a, nullptr);
	EXPECT_EQ(std::vector<int>(a, a + 5), (std::vector<int>{ 4, 1, 3, 4, 5 }));
	kfree(a);

	a = nullptr;
	EXPECT_EQ(parse_int_array("", 0, &a), -ENOENT);
	EXPECT_EQ(parse_int_array("x", 1, &a), -ENOENT);
	EXPECT_EQ(a, nullptr);

	host::fail_next_allocations(1);
	EXPECT_EQ(parse_int_array("1,2", 3, &a), -ENOMEM);
	EXPECT_EQ(a, nullptr);
}

TEST(ParseIntArray, FromUser)
{
	char *mem = (char *)aligned_alloc(4096, 2 * 4096);
	const char text[] = "7,8-9";
	int *a = nullptr;
	char *p = mem + 4096 - 5;

	memcpy(p, text, 5);
	host::user_poison(mem + 4096, 4096);
	ASSERT_EQ(parse_int_array_user(p, 5, &a), 0);
	EXPECT_EQ(std::vector<int>(a, a + 4), (std::vector<int>{ 3, 7, 8, 9 }));
	kfree(a);
	/* Only @count bytes are read. */
	ASSERT_EQ(parse_int_array_user(p, 1, &a), 0);
	EXPECT_EQ(std::vector<int>(a, a + 2), (std::vector<int>{ 1, 7 }));
	kfree(a);
	a = nullptr;
	EXPECT_EQ(parse_int_array_user(p, 6, &a), -EFAULT);
	EXPECT_EQ(parse_int_array_user(p, 0, &a), -ENOENT);
	EXPECT_EQ(a, nullptr);
	host::user_memory_reset();
	free(mem);
}

std::vector<std::string> words(char **argv)
{
	std::vector<std::string> w;

	for (; *argv; argv++)
		w.push_back(*argv);
	return w;
}

TEST(ArgvSplit, Words)
{
	struct row {
		const char *in;
		std::vector<std::string> words;
	} rows[] = {
		{ "  ", {} },
		{ "", {} },
		{ " a  b ", { "a", "b" } },
		{ "/bin/sh -c true", { "/bin/sh", "-c", "true" } },
		{ "\xa0x\ty\n\vz\r", { "x", "y", "z" } },
		{ "\"a b\"", { "\"a", "b\"" } },	/* no quoting */
	};

	for (const auto &r : rows) {
		int argc = -1;
		char **argv = argv_split(GFP_KERNEL, r.in, &argc);

		ASSERT_NE(argv, nullptr) << r.in;
		EXPECT_EQ(argc, (int)r.words.size()) << r.in;
		EXPECT_EQ(words(argv), r.words) << r.in;
		EXPECT_EQ(argv[argc], nullptr);
		argv_free(argv);
	}

	char **argv = argv_split(GFP_KERNEL, "x y", nullptr);
	ASSERT_NE(argv, nullptr);
	EXPECT_EQ(words(argv), (std::vector<std::string>{ "x", "y" }));
	argv_free(argv);
	argv_free(nullptr);
}

TEST(ArgvSplit, AllocationFailures)
{
	int argc = -1;

	for (int k = 0; k < 2; k++) {
		long before = host::failed_allocations();

		/* Fail the first allocation; then let the first through and fail the second. */
		if (k == 0) {
			host::fail_next_allocations(1);
			EXPECT_EQ(argv_split(GFP_KERNEL, "a b", &argc), nullptr);
		} else {
			/* A string too long for the vector's bound is cut, not refused. */
			std::string big(5u << 20, 'x');
			char **argv = argv_split(GFP_KERNEL, big.c_str(), &argc);
			ASSERT_NE(argv, nullptr);
			EXPECT_EQ(argc, 1);
			EXPECT_EQ(strlen(argv[0]), 4194303u);
			argv_free(argv);
			continue;
		}
		EXPECT_EQ(host::failed_allocations(), before + 1);
		EXPECT_EQ(argc, -1);
	}
}

TEST(Glob, Table)
{
	struct row {
		const char *pat, *str;
		bool match;
	} rows[] = {
		{ "*.c", "main.c", true },
		{ "*.c", "main.h", false },
		{ "[!a-c]x", "dx", true },
		{ "[!a-c]x", "bx", false },
		{ "a\\*", "a*", true },
		{ "a\\*", "ab", false },
		{ "a\\*", "a", false },
		{ "[]]", "]", true },
		{ "[]]", "a", false },
		{ "[a", "[a", true },
		{ "[a", "a", false },
		{ "?", "", false },
		{ "[a]", "", false },
		{ "[!a]", "", false },		/* the end of the string is no byte */
		{ "*", "", true },
		{ "**", "", true },
		{ "", "", true },
		{ "", "a", false },
		{ "a*", "a", true },
		{ "a\\", "a", true },		/* a lone "\" at the end matches the end */
		{ "a\\", "ab", false },
		{ "[a-]", "-", true },
		{ "[a-]", "b", false },
		{ "[]-a]", "^", true },		/* "]" starts a range up to "a" */
		{ "[!]]", "]", false },
		{ "[!]]", "x", true },
		{ "*a*b", "xxaxxb", true },
		{ "*a*b", "xxaxxbc", false },
		{ "a*b*c*d", "abcabcabcd", true },
		{ "\\[x]", "[x]", true },
		{ "[\x80-\xff]", "\xe9", true },	/* ranges compare unsigned bytes */
		{ "[\x01-\x7f]", "\xe9", false },
		{ "?*?", "ab", true },
		{ "?*?", "a", false },
		{ "[z-a]", "m", false },
	};

	for (const auto &r : rows) {
		EXPECT_EQ(glob_match(r.pat, r.str), r.match) << r.pat << " vs " << r.str;
		EXPECT_EQ(glob_match_len(r.pat, r.str, strlen(r.str)), r.match) << r.pat;
		EXPECT_EQ(glob_match_str(r.pat, r.str, nullptr), r.match) << r.pat;
	}
}

TEST(Glob, Lengths)
{
	EXPECT_TRUE(glob_match_len("a*c", "abcdef", 3));
	EXPECT_FALSE(glob_match_len("abc", "abcdef", 2));
	EXPECT_TRUE(glob_match_len("ab*", "ab", 2));
	EXPECT_TRUE(glob_match_len("", "abc", 0));
	EXPECT_FALSE(glob_match_len("?", "abc", 0));
	/* A buffer without a NUL: only @len bytes are read. */
	std::vector<char> buf = { 'x', 'y', 'z' };
	EXPECT_TRUE(glob_match_len("x*z", buf.data(), buf.size()));
	EXPECT_TRUE(glob_match_len("*", buf.data(), buf.size()));
	EXPECT_FALSE(glob_match_len("x*a", buf.data(), buf.size()));
	EXPECT_TRUE(glob_match_str("x?", buf.data(), buf.data() + 2));
}

/* The rules, written as plainly as possible: a recursive matcher. */
bool ref_class(const char *p, unsigned char c, const char **next, bool *ok)
{
	bool inv = *p == '!';
	bool match = false;
	const char *q = p + inv;
	bool first = true;

	for (;;) {
		unsigned char a = (unsigned char)*q;

		if (!a) {
			*ok = false;
			return false;
		}
		if (a == ']' && !first)
			break;
		first = false;
		if (q[1] == '-' && q[2] != ']') {
			unsigned char b = (unsigned char)q[2];

			if (!b) {
				*ok = false;
				return false;
			}
			match |= a <= c && c <= b;
			q += 3;
		} else {
			match |= a == c;
			q++;
		}
	}
	*ok = true;
	*next = q + 1;
	return match != inv;
}

bool ref_glob(const char *p, const char *s)
{
	if (!*s) {
		while (*p == '*')
			p++;
		return !*p || (p[0] == '\\' && !p[1]);
	}
	switch (*p) {
	case '\0':
		return false;
	case '?':
		return ref_glob(p + 1, s + 1);
	case '*':
		return ref_glob(p + 1, s) || ref_glob(p, s + 1);
	case '[': {
		const char *next;
		bool ok;
		bool m = ref_class(p + 1, (unsigned char)*s, &next, &ok);

		if (!ok)
			return *s == '[' && ref_glob(p + 1, s + 1);
		return m && ref_glob(next, s + 1);
	}
	case '\\':
		if (!p[1])
			return false;
		return *s == p[1] && ref_glob(p + 2, s + 1);
	default:
		return *s == *p && ref_glob(p + 1, s + 1);
	}
}

TEST(Glob, RandomAgainstReference)
{
	std::mt19937_64 rng(host::test_seed());
	const char pat_chars[] = "ab*?[]!-\\";
	const char str_chars[] = "ab[]!-\\";

	for (int iter = 0; iter < 100000; iter++) {
		char pat[10], str[10];
		size_t pl = rng() % 9, sl = rng() % 9;

		for (size_t k = 0; k < pl; k++)
			pat[k] = pat_chars[rng() % (sizeof(pat_chars) - 1)];
		pat[pl] = '\0';
		for (size_t k = 0; k < sl; k++)
			str[k] = str_chars[rng() % (sizeof(str_chars) - 1)];
		str[sl] = '\0';
		ASSERT_EQ(glob_match(pat, str), ref_glob(pat, str)) << pat << " vs " << str;
	}
}

} /* namespace */
