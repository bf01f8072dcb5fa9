/*
 * Strict integer and boolean parsing: tables and random strings checked against a model built
 * on the C library's strtoull/strtoll, which differs only where the kernel is stricter (no
 * leading blanks, no sign for unsigned kinds, at most one trailing newline); the user forms with
 * faulting pages and their read limits.
 */
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "host_memory.h"
#include "host_support.h"

#include <norvu/errno.h>
#include <norvu/kstrtox.h>

namespace {

/* 0 and the value, -EINVAL or -ERANGE, by the kernel's rules on top of strtoull. */
struct expect_u {
	int err;
	unsigned long long val;
};

/* What follows the digits must be nothing, or one newline. */
bool tail_ok(const char *end)
{
	if (*end == '\n')
		end++;
	return *end == '\0';
}

bool starts_clean(const char *s)
{
	/* strto* would skip blanks and take a second sign: the kernel takes neither. */
	return *s && !isspace((unsigned char)*s) && *s != '+' && *s != '-';
}

expect_u model_unsigned(const char *s, unsigned int base, bool plus_allowed = true)
{
	if (plus_allowed && *s == '+')
		s++;
	if (!starts_clean(s))
		return { -EINVAL, 0 };
	/* A newer C library reads "0b" as a prefix; to the kernel the 'b' is junk. */
	if (s[0] == '0' && (s[1] | 0x20) == 'b' && (base == 0 || base == 2))
		return { -EINVAL, 0 };
	char *end;
	errno = 0;
	unsigned long long v = strtoull(s, &end, (int)base);
	if (end == s)
		return { -EINVAL, 0 };
	if (errno == ERANGE)
		return { -ERANGE, 0 };
	/* strtoull reads "0x" in base 16 as "0" followed by junk; so does the kernel. */
	if (!tail_ok(end))
		return { -EINVAL, 0 };
	return { 0, v };
}

struct expect_s {
	int err;
	long long val;
};

expect_s model_signed(const char *s, unsigned int base)
{
	if (*s == '-') {
		expect_u u = model_unsigned(s + 1, base, false);
		if (u.err)
			return { u.err, 0 };
		if (u.val > (unsigned long long)LLONG_MAX + 1)
			return { -ERANGE, 0 };
		return { 0, (long long)(0 - u.val) };
	}
	expect_u u = model_unsigned(s, base);
	if (u.err)
		return { u.err, 0 };
	if (u.val > (unsigned long long)LLONG_MAX)
		return { -ERANGE, 0 };
	return { 0, (long long)u.val };
}

/* Run every parser on @s in @base and compare with the model. */
void check_all(const std::string &str, unsigned int base)
{
	const char *s = str.c_str();
	SCOPED_TRACE(testing::Message() << "\"" << str << "\" base " << base);

	expect_u eu = model_unsigned(s, base);
	expect_s es = model_signed(s, base);

	unsigned long long ull = 0x5a5a;
	ASSERT_EQ(kstrtoull(s, base, &ull), eu.err);
	ASSERT_EQ(ull, eu.err ? 0x5a5aULL : eu.val) << "written only on success";

	long long ll = 0x5a5a;
	ASSERT_EQ(kstrtoll(s, base, &ll), es.err);
	ASSERT_EQ(ll, es.err ? 0x5a5aLL : es.val);

	unsigned long ul;
	long l;
	if (_kstrtoul(s, base, &ul) == 0) {
		ASSERT_EQ(ul, eu.val);
	}
	ASSERT_EQ(_kstrtoul(s, base, &ul), eu.err);
	ASSERT_EQ(_kstrtol(s, base, &l), es.err);

	auto narrow_u = [&](auto *res, unsigned long long max, auto fn) {
		using T = std::remove_pointer_t<decltype(res)>;
		T before = *res;
		int want = eu.err ? eu.err : (eu.val > max ? -ERANGE : 0);
		ASSERT_EQ(fn(s, base, res), want);
		ASSERT_EQ(*res, want ? before : (T)eu.val);
	};
	auto narrow_s = [&](auto *res, long long min, long long max, auto fn) {
		using T = std::remove_pointer_t<decltype(res)>;
		T before = *res;
		int want = es.err ? es.err : (es.val < min || es.val > max ? -ERANGE : 0);
		ASSERT_EQ(fn(s, base, res), want);
		ASSERT_EQ(*res, want ? before : (T)es.val);
	};
	unsigned int ui = 7;
	int si = 7;
	u16 u16v = 7;
	s16 s16v = 7;
	u8 u8v = 7;
	s8 s8v = 7;
	narrow_u(&ui, UINT_MAX, kstrtouint);
	narrow_s(&si, INT_MIN, INT_MAX, kstrtoint);
	narrow_u(&u16v, 0xffff, kstrtou16);
	narrow_s(&s16v, -32768, 32767, kstrtos16);
	narrow_u(&u8v, 0xff, kstrtou8);
	narrow_s(&s8v, -128, 127, kstrtos8);
}

TEST(Kstrtox, TableAgainstTheCLibrary)
{
	const char *cases[] = {
		"0", "1", "+1", "-1", "-0", "+0", "007", "09", "010", "0x1f", "0X1F", "0x", "0X",
		"0xg", "1f", "ff", "FF", "5\n", "5\n\n", " 5", "5 ", "\n", "", "+", "-", "+-5",
		"-+5", "--5", "++5", "5x", "0b101", "1e3",
		"18446744073709551615", "18446744073709551616", "99999999999999999999999",
		"9223372036854775807", "9223372036854775808", "-9223372036854775808",
		"-9223372036854775809", "0xffffffffffffffff", "0x10000000000000000",
		"0xfffffffffffffffff0", "1777777777777777777777", "2000000000000000000000",
		"4294967295", "4294967296", "-2147483648", "-2147483649", "2147483647",
		"2147483648", "65535", "65536", "-32768", "-32769", "32767", "255", "256",
		"-128", "-129", "127", "128", "0x7f", "-0x80", "-0x81", "0377", "0400",
	};
	for (const char *c : cases)
		for (unsigned int base : { 0u, 8u, 10u, 16u })
			check_all(c, base);
}

TEST(Kstrtox, SpecifiedEdgeCases)
{
	unsigned long long v;
	u8 u8v;
	s8 s8v;
	long long ll;

	EXPECT_EQ(kstrtoull("0x1f", 0, &v), 0);
	EXPECT_EQ(v, 31u);
	EXPECT_EQ(kstrtoull("0x", 0, &v), -EINVAL);
	EXPECT_EQ(kstrtoull("010", 0, &v), 0);
	EXPECT_EQ(v, 8u);
	EXPECT_EQ(kstrtoull("09", 0, &v), -EINVAL);
	EXPECT_EQ(kstrtoull("0x1f", 16, &v), 0);
	EXPECT_EQ(v, 31u);
	EXPECT_EQ(kstrtoull("0X", 16, &v), -EINVAL);
	EXPECT_EQ(kstrtoull("18446744073709551615", 10, &v), 0);
	EXPECT_EQ(v, ~0ULL);
	EXPECT_EQ(kstrtoull("18446744073709551616", 10, &v), -ERANGE);
	EXPECT_EQ(kstrtou8("256", 10, &u8v), -ERANGE);
	EXPECT_EQ(kstrtos8("-129", 10, &s8v), -ERANGE);
	EXPECT_EQ(kstrtoll("-0", 10, &ll), 0);
	EXPECT_EQ(ll, 0);
	EXPECT_EQ(kstrtoll("-9223372036854775808", 10, &ll), 0);
	EXPECT_EQ(ll, LLONG_MIN);
	EXPECT_EQ(kstrtoull("-1", 10, &v), -EINVAL);
}

TEST(Kstrtox, ParseIntegerPieces)
{
	unsigned int base = 0;
	unsigned long long v = 99;

	EXPECT_STREQ(_parse_integer_fixup_radix("0x1f", &base), "1f");
	EXPECT_EQ(base, 16u);
	base = 0;
	EXPECT_STREQ(_parse_integer_fixup_radix("0xz", &base), "0xz");
	EXPECT_EQ(base, 8u);
	base = 16;
	EXPECT_STREQ(_parse_integer_fixup_radix("0xz", &base), "z") << "no check after 0x";
	base = 10;
	EXPECT_STREQ(_parse_integer_fixup_radix("0x1", &base), "0x1");

	EXPECT_EQ(_parse_integer_limit("12345", 10, &v, 3), 3u);
	EXPECT_EQ(v, 123u);
	EXPECT_EQ(_parse_integer_limit("12345", 10, &v, 0), 0u);
	EXPECT_EQ(v, 0u);
	EXPECT_EQ(_parse_integer("fFz", 16, &v), 2u);
	EXPECT_EQ(v, 255u);
	EXPECT_EQ(_parse_integer("184467440737095516150", 10, &v), 21u | KSTRTOX_OVERFLOW);
	EXPECT_EQ(_parse_integer("18446744073709551615", 10, &v), 20u);
}

TEST(Kstrtox, RandomStringsAgainstTheModel)
{
	unsigned long seed = host::test_seed();
	std::mt19937_64 rng(seed);
	const char alphabet[] = "0000111789aAfFgxX+- \n";

	SCOPED_TRACE(testing::Message() << "seed " << seed);
	for (int round = 0; round < 20000; round++) {
		std::string s;
		size_t len = rng() % 24;

		if (rng() % 2) {
			/* Mostly digits, near the type limits. */
			s = std::to_string(rng() >> (rng() % 64));
			if (rng() % 3 == 0)
				s = "-" + s;
			if (rng() % 4 == 0)
				s += "\n";
		} else {
			for (size_t i = 0; i < len; i++)
				s += alphabet[rng() % (sizeof(alphabet) - 1)];
		}
		static const unsigned int bases[] = { 0, 2, 8, 10, 16 };
		check_all(s, bases[rng() % 5]);
	}
}

TEST(Kstrtox, Booleans)
{
	struct {
		const char *s;
		int ret;
		bool val;
	} cases[] = {
		{ "y", 0, true },   { "Yes", 0, true },	 { "t", 0, true },   { "T", 0, true },
		{ "e", 0, true },   { "E", 0, true },	 { "1", 0, true },   { "yellow", 0, true },
		{ "n", 0, false },  { "N", 0, false },	 { "f", 0, false },  { "F", 0, false },
		{ "d", 0, false },  { "D", 0, false },	 { "0", 0, false },  { "on", 0, true },
		{ "ON", 0, true },  { "of", 0, false },	 { "OFF", 0, false }, { "o", -EINVAL, false },
		{ "ox", -EINVAL, false }, { "", -EINVAL, false }, { "2", -EINVAL, false },
		{ " y", -EINVAL, false },
	};
	for (const auto &c : cases) {
		bool res = !c.val;
		bool before = res;
		EXPECT_EQ(kstrtobool(c.s, &res), c.ret) << c.s;
		EXPECT_EQ(res, c.ret ? before : c.val) << c.s;
	}
	bool res = true;
	EXPECT_EQ(kstrtobool(nullptr, &res), -EINVAL);
	EXPECT_TRUE(res);
}

/* Two pages of "user" memory; the second faults. */
struct user_pages {
	char *mem;

	user_pages()
	{
		mem = (char *)aligned_alloc(4096, 2 * 4096);
		memset(mem, 0, 2 * 4096);
		host::user_poison(mem + 4096, 4096);
	}
	~user_pages()
	{
		host::user_memory_reset();
		free(mem);
	}
	/* @s placed so that it ends @slack bytes before the faulting page. */
	const char *place(const std::string &s, size_t slack = 0)
	{
		char *p = mem + 4096 - slack - s.size();
		memcpy(p, s.data(), s.size());
		return p;
	}
};

TEST(Kstrtox, FromUser)
{
	user_pages up;
	unsigned long long v = 1;
	int i = 1;
	bool b = true;

	const char *p = up.place("1234\n", 10);
	EXPECT_EQ(kstrtoull_from_user(p, 5, 10, &v), 0);
	EXPECT_EQ(v, 1234u);
	EXPECT_EQ(kstrtoint_from_user(p, 2, 10, &i), 0) << "only count bytes are read";
	EXPECT_EQ(i, 12);

	/* The string runs up to the faulting page: reading more than it holds faults. */
	p = up.place("42");
	EXPECT_EQ(kstrtoull_from_user(p, 2, 10, &v), 0);
	EXPECT_EQ(v, 42u);
	v = 7;
	EXPECT_EQ(kstrtoull_from_user(p, 3, 10, &v), -EFAULT);
	EXPECT_EQ(v, 7u);

	/* At most 66 bytes are read: a longer write is judged on those. */
	std::string digits(65, '0');
	digits += "5";
	p = up.place(digits);
	EXPECT_EQ(kstrtoull_from_user(p, 1000, 10, &v), 0);
	EXPECT_EQ(v, 5u);
	s8 s8v;
	p = up.place(std::string(66, '1'));
	EXPECT_EQ(kstrtos8_from_user(p, 66, 2, &s8v), -ERANGE);

	p = up.place("false", 0);
	EXPECT_EQ(kstrtobool_from_user(p, 5, &b), 0) << "only \"fal\" is read";
	EXPECT_FALSE(b);
	p = up.place("on");
	EXPECT_EQ(kstrtobool_from_user(p, 3, &b), -EFAULT);

	long l;
	unsigned long ul;
	unsigned int ui;
	u16 u16v;
	s16 s16v;
	u8 u8v;
	long long ll;
	p = up.place("-12", 4);
	EXPECT_EQ(kstrtol_from_user(p, 3, 10, &l), 0);
	EXPECT_EQ(l, -12);
	EXPECT_EQ(kstrtoll_from_user(p, 3, 10, &ll), 0);
	EXPECT_EQ(ll, -12);
	EXPECT_EQ(kstrtos16_from_user(p, 3, 10, &s16v), 0);
	EXPECT_EQ(s16v, -12);
	EXPECT_EQ(kstrtoul_from_user(p, 3, 10, &ul), -EINVAL);
	EXPECT_EQ(kstrtouint_from_user(p + 1, 2, 10, &ui), 0);
	EXPECT_EQ(ui, 12u);
	EXPECT_EQ(kstrtou16_from_user(p + 1, 2, 16, &u16v), 0);
	EXPECT_EQ(u16v, 0x12);
	EXPECT_EQ(kstrtou8_from_user(p + 1, 2, 8, &u8v), 0);
	EXPECT_EQ(u8v, 10);
	EXPECT_EQ(kstrtou8_from_user((const char *)16, 2, 8, &u8v), -EFAULT);
}

} /* namespace */
