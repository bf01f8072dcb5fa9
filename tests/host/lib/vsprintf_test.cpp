/*
 * The format engine: every conversion the C library also has, checked against the host's
 * snprintf at every buffer size; the cases where the kernel differs on purpose; the warnings;
 * the decimal converters and the allocating forms.
 */
#include <algorithm>
#include <cinttypes>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "host_support.h"

#include <norvu/slab.h>
#include <norvu/sched.h>
#include <norvu/sprintf.h>
#include <norvu/string.h>

#include "../../../lib/vsprintf.h"

namespace {

using snprintf_fn = int (*)(char *, size_t, const char *, ...);

/* One row: a format and its arguments, callable with either engine. */
struct format_case {
	std::string fmt;
	std::function<int(snprintf_fn, char *, size_t)> call;
};

template <typename... Args> format_case C(const char *fmt, Args... args)
{
	return { fmt, [=](snprintf_fn fn, char *buf, size_t size) {
			 return fn(buf, size, fmt, args...);
		 } };
}

/* A row that owns its format string. */
template <typename T> format_case owned(const std::string &fmt, T arg)
{
	return { fmt, [fmt, arg](snprintf_fn fn, char *buf, size_t size) {
			 return fn(buf, size, fmt.c_str(), arg);
		 } };
}

/* The text and length one engine produces with a buffer of @size bytes (filled with '#' first). */
struct result {
	int ret;
	std::string stored;	/* the buffer up to and including its NUL, or all of it */
};

result run(const format_case &c, snprintf_fn fn, size_t size)
{
	std::vector<char> buf(size + 8, '#');
	result r;

	r.ret = c.call(fn, size ? buf.data() : nullptr, size);
	size_t n = 0;
	if (size) {
		size_t len = r.ret >= 0 ? std::min((size_t)r.ret, size - 1) : 0;
		n = len + 1;
	}
	r.stored.assign(buf.data(), size ? n : 0);
	/* Nothing is written past the size. */
	for (size_t i = size; i < buf.size(); i++)
		EXPECT_EQ(buf[i], '#') << "format \"" << c.fmt << "\" wrote past size " << size;
	return r;
}

/* Compare with the host at every size from 0 to one past the full length. */
void expect_same_as_host(const format_case &c)
{
	result full = run(c, (snprintf_fn)snprintf, 4096);
	for (size_t size = 0; size <= (size_t)full.ret + 2; size++) {
		result ours = run(c, norvu_snprintf, size);
		result theirs = run(c, (snprintf_fn)snprintf, size);
		EXPECT_EQ(ours.ret, theirs.ret) << "format \"" << c.fmt << "\" size " << size;
		EXPECT_EQ(ours.stored, theirs.stored) << "format \"" << c.fmt << "\" size " << size;
		if (ours.ret != theirs.ret || ours.stored != theirs.stored)
			return;
	}
}

/* The output of the kernel's engine with a large buffer. */
std::string ours(const format_case &c)
{
	return run(c, norvu_snprintf, 4096).stored.c_str();
}

std::vector<format_case> same_as_host_cases()
{
	std::vector<format_case> t = {
		/* literal text and %% */
		C(""), C("plain text"), C("%%"), C("100%% sure %%d"), C("a%%b%%c"),
		/* length modifiers */
		C("%hhd|%hd|%hu|%hhu", 0x1ff, 70000, 70000, 0x1ff),
		C("%hhd|%hhi|%hd|%hi", -129, 255, -32769, 65535),
		C("%hhx|%hx|%hho|%hX", 0x1ab, 0x12345, 0x1ff, 0xfffff),
		C("%ld|%li|%lu|%lx|%lo", LONG_MIN, LONG_MAX, ULONG_MAX, ULONG_MAX, ULONG_MAX),
		C("%lld|%lli|%llu|%llx|%llX|%llo", LLONG_MIN, -1LL, ULLONG_MAX, ULLONG_MAX,
		  0xdeadbeefcafeULL, 01234567012345670ULL),
		C("%zu|%zd|%zx|%td|%tu|%tx", (size_t)123, (ssize_t)-5, (size_t)0xabc, (ptrdiff_t)-9,
		  (ptrdiff_t)9, (ptrdiff_t)255),
		C("%d|%u|%x", INT_MIN, UINT_MAX, UINT_MAX),
		/* '*' widths and precisions */
		C("%*d|%-*d|%.*d", 6, 12, 6, 12, 4, 12),
		C("%*d|%*s|%*c", -6, 12, -4, "ab", -3, 'q'),
		C("%*.*d|%-*.*u", 8, 4, -5, 9, 3, 7u),
		C("%.*d|%.*x", -1, 12, -3, 0xff),
		/* characters */
		C("%c|%3c|%-3c|%c%c%c", 'x', 'y', 'z', 'a', 'b', 'c'), C("%c", 0), C("[%5c]", 200),
		/* strings */
		C("%s|%10s|%-10s|%.2s|%10.2s|%-10.2s", "abc", "abc", "abc", "abc", "abc", "abc"),
		C("%s|%5s|%-5s|%.0s|%.10s", "", "", "", "abc", "abc"),
		C("%.*s|%.*s|%*.*s", 1, "ab", 0, "ab", 6, 2, "abcdef"),
		C("%s and %s", "one", "two"), C("%20s|", "a string longer than most"),
		/* log lines */
		C("[%5lu.%06lu] %s: %d\n", 12UL, 345678UL, "e820", -22),
		C("BIOS-e820: [mem %#018llx-%#018llx] %s\n", 0x9fc00ULL, 0x9ffffULL, "reserved"),
		C("%s %s: %u bytes at %#lx (%d%%)\n", "virtio", "0000:00:03.0", 4096u, 0xfee00000UL,
		  99),
		C("pid %d (%s) exited with code %#x after %llu ns", 1234, "init", 0x100,
		  987654321ULL),
		C("%-16s %8u %8u %5lu%%\n", "Slab:", 123456u, 7u, 42UL),
	};

	/* Integers: every flag and width combination over values around the edges. */
	static const char *const int_formats[] = {
		"%d", "%i", "%5d", "%-5d", "%05d", "%+d", "% d", "%+5d", "%-+5d", "% 05d", "%+05d",
		"%.3d", "%8.3d", "%-8.3d", "%+.3d", "% .3d", "%-05d", "%0-5d", "% +d", "%1d",
		"%.1d", "%12.10d", "%.12d",
	};
	static const int int_values[] = { 0, 1, -1, 7, 42, -42, 100, 99999, -100000,
					  INT_MAX, INT_MIN };
	for (const char *f : int_formats)
		for (int v : int_values)
			t.push_back(C(f, v));

	static const char *const unsigned_formats[] = {
		"%u", "%x", "%X", "%o", "%#x", "%#X", "%#o", "%08x", "%-8x|", "%#010x", "%#10x",
		"%.5x", "%#.5x", "%#-10X|", "%+u", "% u", "%10o", "%-#10o|", "%#010o", "%.10u",
	};
	static const unsigned int unsigned_values[] = { 1, 7, 8, 9, 10, 15, 16, 255, 256, 4096,
							0xdeadbeef, UINT_MAX };
	for (const char *f : unsigned_formats)
		for (unsigned int v : unsigned_values)
			t.push_back(C(f, v));
	/* Zero where C and the kernel agree (no precision 0, no '#x'). */
	for (const char *f : { "%u", "%x", "%X", "%o", "%#o", "%08x", "%5u", "%-5x|", "%.3u" })
		t.push_back(C(f, 0u));

	static const char *const long_formats[] = {
		"%llu", "%llx", "%llX", "%llo", "%#llx", "%#llX", "%#llo", "%#20llx", "%#020llx",
		"%lld", "%20lld", "%-20lld|", "%020lld", "%+lld", "%.25lld",
	};
	static const unsigned long long long_values[] = {
		1, 99999999, 100000000, 9999999999999999ULL, 10000000000000000ULL,
		12345678901234567890ULL, 0x8000000000000000ULL, ULLONG_MAX, 1ULL << 32,
	};
	for (const char *f : long_formats)
		for (unsigned long long v : long_values)
			t.push_back(C(f, v));
	return t;
}

TEST(Vsprintf, MatchesTheCLibraryAtEverySize)
{
	for (const format_case &c : same_as_host_cases())
		expect_same_as_host(c);
}

/* Where the kernel differs from the C library on purpose. */
TEST(Vsprintf, SpecifiedDifferences)
{
	const char *const null_str = nullptr;
	const char *const bad_str = (const char *)1;
	const char *const err_str = (const char *)-12L;
	const void *const null_ptr = nullptr;
	int object;

	struct {
		format_case c;
		const char *want;
	} cases[] = {
		{ C("%.0d", 0), "0" },
		{ C("%.0u|%.0x|%.0o", 0u, 0u, 0u), "0|0|0" },
		{ C("%#x", 0u), "0x0" },
		{ C("%#X", 0u), "0X0" },
		{ C("%#08x", 0u), "0x000000" },
		{ C("%#.3o", 8u), "0010" },
		{ C("%05.3d", 42), "00042" },
		{ C("%05.3d", -42), "-0042" },
		{ C("%Hd|%Hu|%Hx", 0x1ff, 0x1ff, 0x1ab), "-1|255|ab" },
		{ C("%Lu|%Ld", 1ULL << 40, -5LL), "1099511627776|-5" },
		{ C("%.s", "abc"), "abc" },
		{ C("%.*s|", -1, "abc"), "|" },
		{ C("%5%"), "%" },
		{ C("%-5%|%05%", 0), "%|%" },
		{ C("%s", null_str), "(null)" },
		{ C("%s", bad_str), "(efault)" },
		{ C("%s", err_str), "(efault)" },
		{ C("%3s|%.2s|%10s|%-10s|", null_str, null_str, null_str, bad_str),
		  "(null)|(n|    (null)|(efault)  |" },
		{ C("%p", null_ptr), "0000000000000000" },
		{ C("%p", (void *)-12L), "fffffffffffffff4" },
		{ C("%p", (void *)&object), "(____ptrval____)" },
		{ C("%18p|%-18p|", null_ptr, (void *)&object),
		  "                 0|(____ptrval____)|" },
		{ C("<%pSR> <%p->", null_ptr, null_ptr), "<0x0> <0000000000000000->" },
	};
	for (const auto &row : cases)
		EXPECT_EQ(ours(row.c), row.want) << "format \"" << row.c.fmt << "\"";
}

TEST(Vsprintf, TruncationKeepsAPrefixAndReturnsTheFullLength)
{
	char buf[8];

	EXPECT_EQ(norvu_snprintf(nullptr, 0, "%d", 12345), 5);
	EXPECT_EQ(norvu_snprintf(buf, 3, "%d", 12345), 5);
	EXPECT_STREQ(buf, "12");
	EXPECT_EQ(scnprintf(buf, 3, "%d", 12345), 2);
	EXPECT_EQ(scnprintf(buf, 0, "%d", 12345), 0);
	EXPECT_EQ(scnprintf(buf, sizeof(buf), "%d", 12345), 5);

	/* A right-justified string shifted by its padding: still a prefix of the whole text. */
	EXPECT_EQ(norvu_snprintf(buf, 5, "%5s", "ab"), 5);
	EXPECT_STREQ(buf, "   a");
	EXPECT_EQ(norvu_snprintf(buf, 3, "%5s", "ab"), 5);
	EXPECT_STREQ(buf, "  ");
	EXPECT_EQ(norvu_snprintf(buf, 7, "xy%8s", "abc"), 10);
	EXPECT_STREQ(buf, "xy    ");
	EXPECT_EQ(norvu_snprintf(buf, 8, "xyz%6s", "abcd"), 9);
	EXPECT_STREQ(buf, "xyz  ab");

	char big[64];
	EXPECT_EQ(norvu_sprintf(big, "%s=%d", "x", 5), 3);
	EXPECT_STREQ(big, "x=5");
}

TEST(Vsprintf, WidthAndPrecisionLimits)
{
	/* Measured without storing: the widths are the lengths. */
	EXPECT_EQ(norvu_snprintf(nullptr, 0, "%8388607d", 1), 8388607);
	EXPECT_EQ(norvu_snprintf(nullptr, 0, "%.32767d", 1), 32767);
	char buf[16];
	EXPECT_EQ(norvu_snprintf(buf, sizeof(buf), "%*d|", -6, 42), 7);
	EXPECT_STREQ(buf, "42    |");
}

/* The length of the whole text.  The formats of these helpers are not checked at build time. */
int measure(const char *fmt, ...)
{
	va_list args;
	va_start(args, fmt);
	int n = norvu_vsnprintf(nullptr, 0, fmt, args);
	va_end(args);
	return n;
}

int format_into(char *buf, size_t size, const char *fmt, ...)
{
	va_list args;
	va_start(args, fmt);
	int n = norvu_vsnprintf(buf, size, fmt, args);
	va_end(args);
	return n;
}

int count(const std::string &haystack, const std::string &needle)
{
	int n = 0;
	for (size_t pos = haystack.find(needle); pos != std::string::npos;
	     pos = haystack.find(needle, pos + 1))
		n++;
	return n;
}

/*
 * The only test that provokes the engine's warnings: each warns once per boot (per process
 * here), so each is provoked twice and must be reported exactly once.
 */
TEST(Vsprintf, WarningsStopOrClampAndAreReportedOnce)
{
	char buf[32];

	host::clear_log();

	/* An unknown conversion ends the output there; the rest and its arguments are unused. */
	EXPECT_EQ(format_into(buf, sizeof(buf), "abc%"), 3);
	EXPECT_STREQ(buf, "abc");
	EXPECT_EQ(format_into(buf, sizeof(buf), "x%qd y", 5), 1);
	EXPECT_STREQ(buf, "x");
	for (const char *f : { "%n", "%f", "%jd", "%Zd", "%e", "%g", "%a", "%hhhd", "%.-1d" }) {
		EXPECT_EQ(format_into(buf, sizeof(buf), f, 0), 0) << f;
		EXPECT_STREQ(buf, "") << f;
	}
	EXPECT_EQ(count(host::log(), "Please remove unsupported %"), 1);

	/* Widths are clamped to 2^23 - 1, from the format and from '*': one shared warning. */
	EXPECT_EQ(measure("%*d", 10000000, 42), 8388607);
	EXPECT_EQ(measure("%*d", -10000000, 42), 8388607);
	EXPECT_EQ(measure("%10000000d", 42), 8388607);
	EXPECT_EQ(measure("%99999999999999999999d", 42), 8388607);
	EXPECT_EQ(count(host::log(), "field width 10000000 out of range"), 1);
	EXPECT_EQ(count(host::log(), "out of range"), 1);

	/* Precisions to 32767. */
	EXPECT_EQ(measure("%.*d", 40000, 1), 32767);
	EXPECT_EQ(measure("%.40001d", 1), 32767);
	EXPECT_EQ(count(host::log(), "precision 40000 too large"), 1);
	EXPECT_EQ(count(host::log(), "too large"), 1);

	/* A size above INT_MAX: nothing is written and the result is 0. */
	buf[0] = 'k';
	EXPECT_EQ(norvu_snprintf(buf, (size_t)INT_MAX + 1, "%s", "abc"), 0);
	EXPECT_EQ(norvu_snprintf(buf, (size_t)-1, "%s", "abc"), 0);
	EXPECT_EQ(buf[0], 'k');
	EXPECT_EQ(scnprintf(buf, (size_t)-1, "%s", "abc"), 0);

	/* Four warning sites fired, each once, and each report says where. */
	std::string log = host::log();
	EXPECT_EQ(count(log, "WARNING: CPU: 0 PID: " + std::to_string(current->pid) + " at "), 4);
	EXPECT_EQ(count(log, "vsprintf.cpp:"), 4);
}

/*
 * A randomised check against the host: random flags, widths, precisions, qualifiers,
 * conversions and values, excluding only the specified differences.  NORVU_SEED repeats a run.
 */
TEST(Vsprintf, RandomFormatsMatchTheCLibrary)
{
	unsigned long seed = host::test_seed();
	std::mt19937_64 rng(seed);
	SCOPED_TRACE("NORVU_SEED=" + std::to_string(seed));

	auto pick = [&](int n) { return (int)(rng() % (unsigned)n); };
	static const char conversions[] = "diuxXo";
	static const char *const qualifiers[] = { "", "hh", "h", "l", "ll", "z", "t" };

	for (int iter = 0; iter < 20000; iter++) {
		std::string f = "%";
		char conv = conversions[pick(6)];
		bool zero = false, alt = false;
		for (char flag : std::string("-+ #0")) {
			if (pick(4) == 0) {
				f += flag;
				zero |= flag == '0';
				alt |= flag == '#';
			}
		}
		if (pick(2))
			f += std::to_string(pick(30));
		int precision = -1;
		if (pick(3) == 0) {
			precision = pick(25);
			f += "." + std::to_string(precision);
		}
		const char *q = qualifiers[pick(7)];
		f += q;
		f += conv;

		unsigned long long v = rng();
		switch (pick(4)) {
		case 0: v &= 0xff; break;
		case 1: v &= 0xffffffff; break;
		case 2: v = pick(3); break;
		default: break;
		}
		bool is64 = q[0] == 'l' || q[0] == 'z' || q[0] == 't';
		unsigned long long seen = v;	/* the value as the conversion sees it */
		if (!is64) {
			seen = (unsigned int)v;
			if (!strcmp(q, "h"))
				seen = (unsigned short)v;
			if (!strcmp(q, "hh"))
				seen = (unsigned char)v;
		}

		/* The specified differences. */
		if (zero && precision >= 0)
			continue;
		if (seen == 0 && (precision == 0 || (alt && (conv == 'x' || conv == 'X'))))
			continue;
		if (alt && conv == 'o' && precision >= 0)
			continue;

		format_case row = is64 ? owned(f, v) : owned(f, (unsigned int)v);
		size_t size = (size_t)pick(40);
		result ours_r = run(row, norvu_snprintf, size);
		result theirs_r = run(row, (snprintf_fn)snprintf, size);
		std::string where = "format \"" + f + "\" value " + std::to_string(v) + " size " +
				    std::to_string(size);
		ASSERT_EQ(ours_r.ret, theirs_r.ret) << where;
		ASSERT_EQ(ours_r.stored, theirs_r.stored) << where;
	}
}

TEST(Vsprintf, DecimalConversionIsExact)
{
	std::mt19937_64 rng(1);
	std::vector<unsigned long long> values = { 0, 9, 10, 99, 100, 99999999, 100000000,
						   9999999999999999ULL, 10000000000000000ULL,
						   ULLONG_MAX };
	for (unsigned long long p = 1; p && p <= ULLONG_MAX / 10; p *= 10) {
		values.push_back(p - 1);
		values.push_back(p);
		values.push_back(p + 1);
	}
	for (int i = 0; i < 100000; i++)
		values.push_back(rng() >> (rng() % 64));

	for (unsigned long long v : values) {
		char tmp[24], want[24];
		char *end = put_dec(tmp, v);
		std::string got(tmp, end);
		std::reverse(got.begin(), got.end());
		snprintf(want, sizeof(want), "%llu", v);
		ASSERT_EQ(got, want);

		if (v < 100000000) {
			char full[8];
			EXPECT_EQ(put_dec_full8(full, (unsigned int)v), full + 8);
			std::string f(full, full + 8);
			std::reverse(f.begin(), f.end());
			snprintf(want, sizeof(want), "%08llu", v);
			ASSERT_EQ(f, want);
		}
	}
	char one[2];
	EXPECT_EQ(put_dec_trunc8(one, 0), one + 1);
	EXPECT_EQ(one[0], '0');
}

TEST(Vsprintf, NumToStr)
{
	char buf[32];

	memset(buf, '#', sizeof(buf));
	EXPECT_EQ(num_to_str(buf, 4, 7, 3), 3);
	EXPECT_EQ(std::string(buf, 4), "  7#");
	EXPECT_EQ(num_to_str(buf, 4, 12345, 0), 0);
	EXPECT_EQ(num_to_str(buf, 4, 1, 5), 0);
	EXPECT_EQ(num_to_str(buf, 5, 12345, 0), 5);
	EXPECT_EQ(std::string(buf, 5), "12345");
	EXPECT_EQ(num_to_str(buf, 20, ULLONG_MAX, 0), 20);
	EXPECT_EQ(std::string(buf, 20), "18446744073709551615");
	EXPECT_EQ(num_to_str(buf, 3, 0, 0), 1);
	EXPECT_EQ(buf[0], '0');
}

TEST(Vsprintf, SpecialHexNumber)
{
	char buf[32];
	struct {
		unsigned long long num;
		int size;
		const char *want;
	} cases[] = {
		{ 0xab, 1, "0xab" }, { 0, 4, "0x00000000" }, { 0x1234, 1, "0x1234" },
		{ 0xdeadbeef, 8, "0x00000000deadbeef" },
	};
	for (const auto &c : cases) {
		char *end = special_hex_number(buf, buf + sizeof(buf), c.num, c.size);
		EXPECT_EQ(std::string(buf, end), c.want);
	}
	/* Bounded like every printer: counts past the end, stores nothing there. */
	memset(buf, '#', sizeof(buf));
	EXPECT_EQ(special_hex_number(buf, buf + 3, 0xab, 2) - buf, 6);
	EXPECT_EQ(std::string(buf, 4), "0x0#");
}

TEST(Vsprintf, AllocatingForms)
{
	char *s = kasprintf(GFP_KERNEL, "%s-%d", "eth", 3);
	ASSERT_NE(s, nullptr);
	EXPECT_STREQ(s, "eth-3");
	kfree(s);

	static const char plain[] = "plain";
	char on_stack[] = "on the stack";
	auto vconst = [](const char *fmt, ...) {
		va_list ap;
		va_start(ap, fmt);
		const char *r = kvasprintf_const(GFP_KERNEL, fmt, ap);
		va_end(ap);
		return r;
	};

	const char *r = vconst(plain);
	EXPECT_EQ(r, plain) << "read-only data comes back as it is";
	kfree_const(r);
	r = vconst("%s", plain);
	EXPECT_EQ(r, plain);
	kfree_const(r);
	r = vconst("%s", on_stack);
	ASSERT_NE(r, nullptr);
	EXPECT_NE(r, on_stack);
	EXPECT_STREQ(r, "on the stack");
	kfree_const(r);
	r = vconst("%s!", plain);
	EXPECT_STREQ(r, "plain!");
	kfree_const(r);
}

} /* namespace */
