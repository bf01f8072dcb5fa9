/*
 * Sizes in units (both bases, the presentation flags, rounding into the next unit, zero and
 * huge factors, short buffers), the escape engine byte for byte for every class and modifier
 * with every output size, unescaping and round trips, the quotable copies, the string
 * utilities and name arrays, and the string-overflow reports.
 */
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "host_memory.h"
#include "host_support.h"

#include <norvu/dcache.h>
#include <norvu/device.h>
#include <norvu/err.h>
#include <norvu/errno.h>
#include <norvu/fortify-string.h>
#include <norvu/fs.h>
#include <norvu/mm_types.h>
#include <norvu/sched.h>
#include <norvu/slab.h>
#include <norvu/string_helpers.h>

using namespace std::string_literals;

namespace {

/* Sizes */

std::string size_text(u64 size, u64 blk, enum string_size_units units)
{
	char buf[32];

	memset(buf, '#', sizeof(buf));
	int n = string_get_size(size, blk, units, buf, sizeof(buf));
	EXPECT_EQ(n, (int)strlen(buf));
	return buf;
}

TEST(StringGetSize, Table)
{
	const enum string_size_units NS = STRING_UNITS_NO_SPACE, NB = STRING_UNITS_NO_BYTES;
	static const u64 U64_MAX_ = ~0ULL;
	const struct {
		u64 size, blk;
		enum string_size_units units;
		const char *text;
	} cases[] = {
		{ 1, 1048576, STRING_UNITS_2, "1.00 MiB" },
		{ 123456789, 1, STRING_UNITS_10, "123 MB" },
		{ 1234, 1, STRING_UNITS_10, "1.23 kB" },
		{ 999999, 1, STRING_UNITS_10, "1000 kB" },	/* rounds to 1000 of the unit */
		{ 0, 512, STRING_UNITS_10, "0 B" },
		{ 8, 0, STRING_UNITS_10, "0 B" },
		{ 8, 0, STRING_UNITS_2, "0 B" },
		{ 0, 0, STRING_UNITS_2 | NS | NB, "0" },
		{ 1, 1048576, STRING_UNITS_2 | NS | NB, "1.00Mi" },
		{ 1, 1048576, STRING_UNITS_2 | NS, "1.00MiB" },
		{ 1, 1048576, STRING_UNITS_2 | NB, "1.00 Mi" },
		{ 1, 1, STRING_UNITS_10, "1.00 B" },
		{ 12, 1, STRING_UNITS_10, "12.0 B" },
		{ 999, 1, STRING_UNITS_10, "999 B" },
		{ 1000, 1, STRING_UNITS_10, "1.00 kB" },
		{ 1000, 1, STRING_UNITS_2, "1000 B" },
		{ 1023, 1, STRING_UNITS_2, "1023 B" },
		{ 1024, 1, STRING_UNITS_2, "1.00 KiB" },
		{ 1535, 1, STRING_UNITS_2, "1.50 KiB" },
		{ 1048575, 1, STRING_UNITS_2, "1024 KiB" },	/* 1023.999 KiB rounds up */
		{ 1999, 1, STRING_UNITS_10, "2.00 kB" },	/* carry out of the decimals */
		{ 19949, 1, STRING_UNITS_10, "19.9 kB" },
		{ 19950, 1, STRING_UNITS_10, "20.0 kB" },
		{ 199499, 1, STRING_UNITS_10, "199 kB" },
		{ 199500, 1, STRING_UNITS_10, "200 kB" },
		{ 2, 512, STRING_UNITS_10, "1.02 kB" },
		{ 2, 512, STRING_UNITS_2, "1.00 KiB" },
		{ 3, 512, STRING_UNITS_2, "1.50 KiB" },
		{ 1000000000, 1000000000, STRING_UNITS_10, "1.00 EB" },
		{ 1, 1ULL << 63, STRING_UNITS_2, "8.00 EiB" },
		{ 1ULL << 40, 1ULL << 40, STRING_UNITS_2, "1.00 YiB" },
		{ 1ULL << 40, 1ULL << 50, STRING_UNITS_2, "1.00 UNKB" },
		/* Beyond the largest unit. */
		{ 1ULL << 50, 1ULL << 50, STRING_UNITS_2 | NB, "1.00 UNK" },
		{ U64_MAX_, U64_MAX_, STRING_UNITS_10, "340 UNKB" },
		{ U64_MAX_, U64_MAX_, STRING_UNITS_2 | NS, "256UNKB" },
		{ U64_MAX_, 1, STRING_UNITS_10, "18.4 EB" },
		{ U64_MAX_, 1, STRING_UNITS_2, "16.0 EiB" },
		{ 1, U64_MAX_, STRING_UNITS_2, "16.0 EiB" },
	};

	for (const auto &c : cases)
		EXPECT_EQ(size_text(c.size, c.blk, c.units), c.text)
			<< c.size << " x " << c.blk << " units " << std::hex << (u32)c.units;
}

TEST(StringGetSize, ShortBuffersTruncateAndReturnTheFullLength)
{
	char buf[16];

	for (int len = 0; len <= 10; len++) {
		memset(buf, '#', sizeof(buf));
		EXPECT_EQ(string_get_size(1, 1048576, STRING_UNITS_2, buf, len), 8) << len;
		if (len) {
			EXPECT_EQ(std::string(buf), std::string("1.00 MiB").substr(0, len - 1)) << len;
		}
		EXPECT_EQ(buf[len], '#') << len;
	}
	EXPECT_EQ(string_get_size(5, 1, STRING_UNITS_10, nullptr, 0), 6);
}

/*
 * Base 10 from the decimal digits: the decimals shown are fixed by the digits before the
 * point (three figures in all), then the figures are rounded half up at the first digit not
 * shown; a carry may make a fourth figure ("100.0 kB").
 */
std::string decimal_reference(u64 v)
{
	static const char *const prefix[] = { "", "k", "M", "G", "T", "P", "E" };
	std::string d = std::to_string(v) + "0000";
	size_t groups = (std::to_string(v).size() - 1) / 3;
	size_t intlen = std::to_string(v).size() - 3 * groups, decimals = 3 - intlen;
	unsigned long figures = std::stoul(d.substr(0, 3));
	unsigned long scale = decimals == 2 ? 100 : decimals == 1 ? 10 : 1;
	char frac[8];

	if (groups && d[3] >= '5')
		figures++;
	std::string out = std::to_string(figures / scale);
	if (decimals) {
		snprintf(frac, sizeof(frac), ".%0*lu", (int)decimals, figures % scale);
		out += frac;
	}
	return out + " " + prefix[groups] + "B";
}

TEST(StringGetSize, Base10AgainstTheDecimalDigits)
{
	unsigned long seed = host::test_seed();
	std::mt19937_64 rng(seed);

	for (int i = 0; i < 20000; i++) {
		u64 size = rng() >> (32 + rng() % 32), blk = rng() >> (32 + rng() % 32);

		if (!size || !blk)
			continue;
		ASSERT_EQ(size_text(size, blk, STRING_UNITS_10), decimal_reference(size * blk))
			<< "seed " << seed << ": " << size << " x " << blk;
	}
}

/* Escaping */

/* Every kind of byte: letter, the space class, the special class, NUL, DEL, Latin-1, blank. */
const std::string sample = "a\t\n\"\\\a\x1b\0\x7f\xe9 "s;

std::string escape(const std::string &in, unsigned int flags, const char *only = nullptr)
{
	int n = string_escape_mem(in.data(), in.size(), nullptr, 0, flags, only);
	std::string out(n + 8, '#');

	EXPECT_EQ(string_escape_mem(in.data(), in.size(), out.data(), n, flags, only), n);
	EXPECT_EQ(out.substr(n), "########") << "written past the output size";
	return out.substr(0, n);
}

struct escape_case {
	unsigned int flags;
	const char *only;
	std::string out;
};

const std::vector<escape_case> &escape_cases()
{
	static const std::vector<escape_case> cases = {
		{ 0, nullptr, sample },
		{ ESC_SPACE, nullptr, "a\\t\\n\"\\\a\x1b\0\x7f\xe9 "s },
		{ ESC_SPECIAL, nullptr, "a\t\n\\\"\\\\\\a\\e\0\x7f\xe9 "s },
		{ ESC_NULL, nullptr, "a\t\n\"\\\a\x1b\\0\x7f\xe9 "s },
		{ ESC_OCTAL, nullptr, "\\141\\011\\012\\042\\134\\007\\033\\000\\177\\351\\040" },
		{ ESC_HEX, nullptr, "\\x61\\x09\\x0a\\x22\\x5c\\x07\\x1b\\x00\\x7f\\xe9\\x20" },
		{ ESC_OCTAL | ESC_HEX, nullptr,
		  "\\141\\011\\012\\042\\134\\007\\033\\000\\177\\351\\040" },
		{ ESC_SPACE | ESC_HEX, nullptr,
		  "\\x61\\t\\n\\x22\\x5c\\x07\\x1b\\x00\\x7f\\xe9\\x20" },
		{ ESC_ANY, nullptr, "\\141\\t\\n\\\"\\\\\\a\\e\\0\\177\\351\\040" },
		{ ESC_ANY_NP, nullptr, "a\\t\\n\"\\\\a\\e\\0\\177\xe9 "s },
		{ ESC_ANY | ESC_NAP, nullptr, "a\\t\\n\"\\\\a\\e\\0\\177\\351 " },
		{ ESC_ANY | ESC_NA, nullptr, "a\t\n\"\\\a\x1b\0\x7f\\351 "s },
		{ ESC_HEX | ESC_NP, nullptr, "a\\x09\\x0a\"\\\\x07\\x1b\\x00\\x7f\xe9 "s },
		{ ESC_HEX | ESC_NA, nullptr, "a\t\n\"\\\a\x1b\0\x7f\\xe9 "s },
		{ ESC_SPECIAL | ESC_NULL | ESC_NAP, nullptr, "a\t\n\"\\\\a\\e\\0\x7f\xe9 "s },
		{ ESC_NP | ESC_NA | ESC_NAP, nullptr, sample },	/* modifiers alone escape nothing */
		/* @only restricts the escaping to the listed characters (NUL is never listed). */
		{ ESC_ANY, "\t\"", "a\\t\n\\\"\\\a\x1b\0\x7f\xe9 "s },
		{ ESC_HEX, "\xe9", "a\t\n\"\\\a\x1b\0\x7f\\xe9 "s },
		{ ESC_HEX | ESC_NP, "a", sample },	/* listed, but the modifier passes it */
		{ ESC_ANY, "", "\\141\\t\\n\\\"\\\\\\a\\e\\0\\177\\351\\040" },	/* empty: all */
		/* ESC_APPEND: the listed characters too, whatever the modifiers say. */
		{ ESC_HEX | ESC_NP | ESC_APPEND, "a",
		  "\\x61\\x09\\x0a\"\\\\x07\\x1b\\x00\\x7f\xe9 "s },
		{ ESC_OCTAL | ESC_NAP | ESC_APPEND, "\\ ",
		  "a\\011\\012\"\\134\\007\\033\\000\\177\\351\\040" },
		{ ESC_SPACE | ESC_APPEND, "a", "a\\t\\n\"\\\a\x1b\0\x7f\xe9 "s },	/* no class */
	};
	return cases;
}

TEST(StringEscapeMem, EveryClassAndModifierByteForByte)
{
	for (const auto &c : escape_cases())
		EXPECT_EQ(escape(sample, c.flags, c.only), c.out)
			<< "flags " << std::hex << c.flags << " only " << (c.only ? c.only : "-");
}

TEST(StringEscapeMem, EveryOutputSizeStoresAPrefixAndCountsTheWhole)
{
	for (const auto &c : escape_cases()) {
		for (size_t osz = 0; osz <= c.out.size() + 2; osz++) {
			std::string out(c.out.size() + 8, '#');
			int n = string_escape_mem(sample.data(), sample.size(), out.data(), osz,
						  c.flags, c.only);

			ASSERT_EQ(n, (int)c.out.size()) << c.flags << " osz " << osz;
			size_t stored = std::min(osz, c.out.size());
			EXPECT_EQ(out.substr(0, stored), c.out.substr(0, stored))
				<< c.flags << " osz " << osz;
			EXPECT_EQ(out.substr(stored), std::string(out.size() - stored, '#'))
				<< c.flags << " osz " << osz;
		}
	}
}

TEST(StringEscapeMem, ExamplesOfTheEscapeForms)
{
	const std::string atb = "a\tb";
	char two[4] = "##";

	EXPECT_EQ(escape(atb, ESC_SPACE), "a\\tb");
	EXPECT_EQ(escape(atb, ESC_HEX | ESC_NP), "a\\x09b");
	EXPECT_EQ(escape(atb, ESC_OCTAL | ESC_NP), "a\\011b");
	EXPECT_EQ(escape(atb, ESC_HEX), "\\x61\\x09\\x62");
	EXPECT_EQ(escape("\xe9", ESC_ANY_NP), "\xe9");
	EXPECT_EQ(escape("\xe9", ESC_ANY | ESC_NAP), "\\351");
	EXPECT_EQ(escape("\xa0\x80\x9f\xff", ESC_HEX | ESC_NP), "\xa0\\x80\\x9f\xff");

	EXPECT_EQ(string_escape_mem("\t", 1, two, 2, ESC_HEX, nullptr), 4);
	EXPECT_EQ(std::string(two, 2), "\\x");
	EXPECT_EQ(string_escape_mem("abc", 0, nullptr, 0, ESC_ANY, nullptr), 0);
	EXPECT_EQ(string_escape_str_any_np("x\ny", nullptr, 0, nullptr), 4);
}

/* The escape rules written out plainly, one byte at a time, as a model to compare with. */
std::string escape_model(const std::string &in, unsigned int flags, const std::string &only)
{
	auto isprint1 = [](unsigned char c) { return (c >= 32 && c <= 126) || c >= 160; };
	std::string out;

	for (unsigned char c : in) {
		bool listed = c && only.find((char)c) != std::string::npos;
		bool append = flags & ESC_APPEND;
		char t[8];

		if (!only.empty() && !listed && !append) {
			out += (char)c;
			continue;
		}
		if (!(append && listed) &&
		    (((flags & ESC_NAP) && c < 128 && isprint1(c)) ||
		     ((flags & ESC_NP) && isprint1(c)) || ((flags & ESC_NA) && c < 128))) {
			out += (char)c;
			continue;
		}
		/* The escape letter of @c in a class: @from lists the bytes, @to their letters. */
		auto letter = [c](const char *from, const char *to) -> const char * {
			for (size_t i = 0; from[i]; i++)
				if ((unsigned char)from[i] == c)
					return to + i;
			return nullptr;
		};
		const char *sp = letter("\t\n\v\f\r", "tnvfr");
		const char *spc = letter("\"\\\a\x1b", "\"\\ae");
		if ((flags & ESC_SPACE) && sp) {
			out += '\\';
			out += *sp;
		} else if ((flags & ESC_SPECIAL) && spc) {
			out += '\\';
			out += *spc;
		} else if ((flags & ESC_NULL) && !c) {
			out += "\\0";
		} else if (flags & ESC_OCTAL) {
			snprintf(t, sizeof(t), "\\%03o", c);
			out += t;
		} else if (flags & ESC_HEX) {
			snprintf(t, sizeof(t), "\\x%02x", c);
			out += t;
		} else {
			out += (char)c;
		}
	}
	return out;
}

TEST(StringEscapeMem, RandomFlagsAndListsAgainstAModel)
{
	unsigned long seed = host::test_seed();
	std::mt19937_64 rng(seed);

	SCOPED_TRACE(testing::Message() << "seed " << seed);
	for (int iter = 0; iter < 5000; iter++) {
		std::string in(rng() % 24, '\0'), only(rng() % 4 ? 0 : rng() % 6, '\0');
		unsigned int flags = (unsigned int)(rng() % 0x200);

		for (auto &c : in)
			c = (char)(rng() % 3 ? rng() % 256 : "\t\n\"\\\a\x1b a\0\xe9"[rng() % 10]);
		for (auto &c : only)
			c = (char)(rng() % 255 + 1);
		/* Often list a byte of the input, so that listed bytes meet every rule. */
		if (!only.empty() && !in.empty() && in[0])
			only += in[0];
		std::string want = escape_model(in, flags, only);
		ASSERT_EQ(escape(in, flags, only.empty() ? nullptr : only.c_str()), want)
			<< "flags " << std::hex << flags;
	}
}

/* Unescaping */

std::string unescape(const std::string &in, unsigned int flags, size_t size = 0)
{
	std::vector<char> out(in.size() + 8, '#');
	int n = string_unescape(in.c_str(), out.data(), size, flags);

	EXPECT_EQ(out[n], '\0');
	return std::string(out.data(), n);
}

TEST(StringUnescape, Table)
{
	const struct {
		const char *in;
		unsigned int flags;
		std::string out;
	} cases[] = {
		{ "\\x41\\102\\q", UNESC_ANY, "AB\\q" },
		{ "\\x4g", UNESC_ANY, "\x04g" },
		{ "\\400", UNESC_OCTAL, " 0" },		/* the value reached 32 after two */
		{ "\\1234", UNESC_OCTAL, "S4" },	/* three digits at most */
		{ "\\777", UNESC_OCTAL, "?7" },
		{ "\\0", UNESC_OCTAL, "\0"s },
		{ "\\n\\r\\t\\v\\f", UNESC_SPACE, "\n\r\t\v\f" },
		{ "\\n\\r\\t\\v\\f", UNESC_OCTAL | UNESC_HEX, "\\n\\r\\t\\v\\f" },
		{ "\\\"\\\\\\a\\e", UNESC_SPECIAL, "\"\\\a\x1b" },
		{ "\\\"\\\\\\a\\e", UNESC_SPACE, "\\\"\\\\\\a\\e" },
		{ "\\x", UNESC_HEX, "\\x" },
		{ "\\xG1", UNESC_ANY, "\\xG1" },
		{ "\\xfF0", UNESC_HEX, "\xff" "0" },
		{ "\\x41", UNESC_SPACE | UNESC_OCTAL, "\\x41" },
		{ "abc\\", UNESC_ANY, "abc\\" },	/* a backslash at the end stays */
		{ "\\\\n", UNESC_ANY, "\\n" },
		{ "plain", UNESC_ANY, "plain" },
		{ "", UNESC_ANY, "" },
		{ "\\8", UNESC_ANY, "\\8" },
	};

	for (const auto &c : cases)
		EXPECT_EQ(unescape(c.in, c.flags), c.out) << c.in << " flags " << c.flags;
}

TEST(StringUnescape, SizeKeepsRoomForTheTerminator)
{
	EXPECT_EQ(unescape("abcdef", UNESC_ANY, 4), "abc");
	EXPECT_EQ(unescape("abcdef", UNESC_ANY, 1), "");
	EXPECT_EQ(unescape("\\n", UNESC_ANY, 2), "\\");	/* no room to look past the '\' */
	EXPECT_EQ(unescape("\\n", UNESC_ANY, 3), "\n");
	EXPECT_EQ(unescape("\\qz", UNESC_ANY, 3), "\\q");
	EXPECT_EQ(unescape("a\\x41b", UNESC_ANY, 4), "aA");	/* the escape used two */
	EXPECT_EQ(unescape("a\\x41b", UNESC_ANY, 5), "aAb");
}

TEST(StringUnescape, InPlace)
{
	char buf[] = "tab\\there\\x21\\101";

	EXPECT_EQ(string_unescape_any_inplace(buf), 10);
	EXPECT_STREQ(buf, "tab\there!A");
}

TEST(StringEscapeRoundTrip, RandomBytes)
{
	unsigned long seed = host::test_seed();
	std::mt19937_64 rng(seed);
	const struct {
		unsigned int esc;
		const char *only;
		unsigned int unesc;
	} pairs[] = {
		{ ESC_OCTAL, nullptr, UNESC_OCTAL },
		{ ESC_HEX, nullptr, UNESC_HEX },
		{ ESC_ANY, nullptr, UNESC_ANY },
		{ ESC_SPACE | ESC_SPECIAL | ESC_HEX, nullptr, UNESC_ANY },
		/* Printable ASCII passes, but never a backslash that would start an escape. */
		{ ESC_NAP | ESC_SPACE | ESC_SPECIAL | ESC_HEX | ESC_APPEND, "\\", UNESC_ANY },
	};

	for (int round = 0; round < 2000; round++) {
		std::string in(rng() % 24, '\0');

		for (char &c : in)
			c = (char)(rng() % 4 ? rng() % 256 : "\\nx0\"17"[rng() % 7]);
		for (const auto &p : pairs) {
			std::string escaped = escape(in, p.esc, p.only);

			ASSERT_EQ(escaped.find('\0'), std::string::npos);
			ASSERT_EQ(unescape(escaped, p.unesc), in)
				<< "seed " << seed << " esc " << std::hex << p.esc << " text "
				<< escaped;
		}
	}
}

/* Quotable copies */

struct kfree_deleter {
	void operator()(char *p) const { kfree(p); }
};
using kstr = std::unique_ptr<char, kfree_deleter>;

TEST(KstrdupQuotable, EscapesControlsQuotesAndBackslashes)
{
	kstr q(kstrdup_quotable("a\"b", GFP_KERNEL));

	ASSERT_TRUE(q);
	EXPECT_STREQ(q.get(), "a\\x22b");

	q.reset(kstrdup_quotable("\f\n\r\t\v\a\x1b\\\"x\x01\xe9", GFP_KERNEL));
	ASSERT_TRUE(q);
	EXPECT_STREQ(q.get(), "\\x0c\\x0a\\x0d\\x09\\x0b\\x07\\x1b\\x5c\\x22x\x01\xe9");

	q.reset(kstrdup_quotable("", GFP_KERNEL));
	ASSERT_TRUE(q);
	EXPECT_STREQ(q.get(), "");

	EXPECT_EQ(kstrdup_quotable(nullptr, GFP_KERNEL), nullptr);
	host::fail_next_allocations(1);
	EXPECT_EQ(kstrdup_quotable("abc", GFP_KERNEL), nullptr);
}

struct path_tree {
	struct dentry root, dir, file;

	explicit path_tree(const char *name)
	{
		root = { &root, QSTR_INIT("/", 1) };
		dir = { &root, QSTR_INIT("tmp", 3) };
		file = { &dir, QSTR_INIT(name, (u32)strlen(name)) };
	}
};

TEST(KstrdupQuotable, FilePaths)
{
	path_tree t("bad\nname\"");
	struct file f = {};
	kstr q;

	f.f_path.dentry = &t.file;
	q.reset(kstrdup_quotable_file(&f, GFP_KERNEL));
	ASSERT_TRUE(q);
	EXPECT_STREQ(q.get(), "/tmp/bad\\x0aname\\x22");

	q.reset(kstrdup_quotable_file(nullptr, GFP_KERNEL));
	ASSERT_TRUE(q);
	EXPECT_STREQ(q.get(), "<unknown>");

	/* The scratch buffer cannot be had. */
	host::fail_next_allocations(1);
	q.reset(kstrdup_quotable_file(&f, GFP_KERNEL));
	ASSERT_TRUE(q);
	EXPECT_STREQ(q.get(), "<no_memory>");

	/* A name longer than the scratch buffer. */
	std::string longname(5000, 'n');
	path_tree big(longname.c_str());
	f.f_path.dentry = &big.file;
	q.reset(kstrdup_quotable_file(&f, GFP_KERNEL));
	ASSERT_TRUE(q);
	EXPECT_STREQ(q.get(), "<too_long>");
}

/* The current task with an address space whose arguments are @args. */
struct current_args {
	struct mm_struct mm = {};
	struct mm_struct *saved;
	std::string args;

	explicit current_args(const std::string &a, size_t copy_len = std::string::npos) : args(a)
	{
		saved = current->mm;
		mm.arg_start = (unsigned long)args.data();
		mm.arg_end = mm.arg_start + std::min(copy_len, args.size());
		current->mm = &mm;
	}
	~current_args() { current->mm = saved; }
};

TEST(KstrdupQuotable, CommandLines)
{
	kstr q;

	{
		current_args a("ls\0-l\0"s);

		q.reset(kstrdup_quotable_cmdline(current, GFP_KERNEL));
		ASSERT_TRUE(q);
		EXPECT_STREQ(q.get(), "ls -l");
	}
	{
		current_args a("echo\0a\"b\0\0\0"s);

		q.reset(kstrdup_quotable_cmdline(current, GFP_KERNEL));
		ASSERT_TRUE(q);
		EXPECT_STREQ(q.get(), "echo a\\x22b");
	}
	{
		/* Longer than the scratch page: cut at 4095 bytes. */
		current_args a(std::string(5000, 'x'));

		q.reset(kstrdup_quotable_cmdline(current, GFP_KERNEL));
		ASSERT_TRUE(q);
		EXPECT_EQ(strlen(q.get()), 4095u);
	}
	{
		/* Arguments running into a page that faults are cut there. */
		char *mem = (char *)aligned_alloc(4096, 2 * 4096);
		memcpy(mem + 4096 - 3, "abc", 3);
		host::user_poison(mem + 4096, 4096);
		struct mm_struct mm = {};
		struct mm_struct *saved = current->mm;

		mm.arg_start = (unsigned long)(mem + 4096 - 3);
		mm.arg_end = mm.arg_start + 10;
		current->mm = &mm;
		q.reset(kstrdup_quotable_cmdline(current, GFP_KERNEL));
		current->mm = saved;
		host::user_memory_reset();
		free(mem);
		ASSERT_TRUE(q);
		EXPECT_STREQ(q.get(), "abc");
	}

	/* A task without an address space has an empty command line. */
	struct mm_struct *saved = current->mm;
	current->mm = nullptr;
	q.reset(kstrdup_quotable_cmdline(current, GFP_KERNEL));
	current->mm = saved;
	ASSERT_TRUE(q);
	EXPECT_STREQ(q.get(), "");

	host::fail_next_allocations(1);
	EXPECT_EQ(kstrdup_quotable_cmdline(current, GFP_KERNEL), nullptr);
}

/* String utilities */

TEST(StringUtilities, StrimAndSkipSpaces)
{
	const struct {
		const char *in;
		const char *trimmed;	/* what strim() returns */
		size_t cut;		/* where it stored the NUL */
		size_t start;		/* where the returned string starts */
	} cases[] = {
		{ "  ab  ", "ab", 4, 2 },
		{ "   ", "", 0, 0 },
		{ "", "", 0, 0 },
		{ "ab", "ab", 2, 0 },
		{ "\t\n\v\f\r a b \xa0", "a b", 9, 6 },
		{ "x\x85", "x\x85", 2, 0 },	/* 0x85 is no space in Latin-1 */
	};

	for (const auto &c : cases) {
		std::vector<char> buf(c.in, c.in + strlen(c.in) + 1);
		char *res = strim(buf.data());

		EXPECT_STREQ(res, c.trimmed) << '"' << c.in << '"';
		EXPECT_EQ(strlen(buf.data()), c.cut) << '"' << c.in << '"';
		EXPECT_EQ(res, buf.data() + c.start) << '"' << c.in << '"';
	}

	const char *s = "\xa0 \tword ";
	EXPECT_EQ(skip_spaces(s), s + 3);
	const char *empty = "";
	EXPECT_EQ(skip_spaces(empty), empty);
	const char *nospace = "x ";
	EXPECT_EQ(skip_spaces(nospace), nospace);
}

TEST(StringUtilities, SysfsStreq)
{
	const struct {
		const char *a, *b;
		bool eq;
	} cases[] = {
		{ "on", "on\n", true },	{ "on\n", "on", true },	  { "on", "on", true },
		{ "", "", true },	{ "", "\n", true },	  { "\n", "", true },
		{ "on", "o", false },	{ "on", "on\n\n", false }, { "on", "on ", false },
		{ "on\n", "on\n", true }, { "on", "off", false },  { "o\nn", "o", false },
		{ "On", "on", false },
	};

	for (const auto &c : cases)
		EXPECT_EQ(sysfs_streq(c.a, c.b), c.eq) << '"' << c.a << "\" \"" << c.b << '"';
}

TEST(StringUtilities, MatchString)
{
	const char *const table[] = { "a", "b", nullptr, "c" };
	const char *const modes[] = { "off", "on", "auto" };

	EXPECT_EQ(match_string(table, 4, "b"), 1);
	EXPECT_EQ(match_string(table, 4, "a"), 0);
	EXPECT_EQ(match_string(table, 4, "c"), -EINVAL);	/* behind the NULL */
	EXPECT_EQ(match_string(table, 1, "b"), -EINVAL);	/* beyond n */
	EXPECT_EQ(match_string(table, 4, "b\n"), -EINVAL);
	/* A NULL-terminated table searched with an unbounded n. */
	const char *const open_ended[] = { "x", "y", nullptr };
	EXPECT_EQ(match_string(open_ended, (size_t)-1, "y"), 1);
	EXPECT_EQ(match_string(open_ended, (size_t)-1, "z"), -EINVAL);
	EXPECT_EQ(match_string(table, 0, "a"), -EINVAL);

	EXPECT_EQ(__sysfs_match_string(table, 4, "b\n"), 1);
	EXPECT_EQ(__sysfs_match_string(table, 4, "c\n"), -EINVAL);
	EXPECT_EQ(sysfs_match_string(modes, "on\n"), 1);
	EXPECT_EQ(sysfs_match_string(modes, "auto"), 2);
	EXPECT_EQ(sysfs_match_string(modes, "au"), -EINVAL);
}

TEST(StringUtilities, ReplaceAndPad)
{
	char path[] = "a/b/c";
	unsigned char dest[8];

	EXPECT_EQ(strreplace(path, '/', '!'), path);
	EXPECT_STREQ(path, "a!b!c");
	EXPECT_STREQ(strreplace(path, 'x', 'y'), "a!b!c");

	memset(dest, 0xee, sizeof(dest));
	memcpy_and_pad(dest, 5, "xyz", 3, 0);
	EXPECT_EQ(std::string((char *)dest, 6), "xyz\0\0\xee"s);

	memset(dest, 0xee, sizeof(dest));
	memcpy_and_pad(dest, 3, "abcdef", 6, '*');	/* count >= dest_len: no fill */
	EXPECT_EQ(std::string((char *)dest, 4), "abc\xee"s);

	memset(dest, 0xee, sizeof(dest));
	memcpy_and_pad(dest, 4, "ab", 0, '*');
	EXPECT_EQ(std::string((char *)dest, 5), "****\xee"s);

	kstr r(kstrdup_and_replace("x-y-z", '-', '_', GFP_KERNEL));
	ASSERT_TRUE(r);
	EXPECT_STREQ(r.get(), "x_y_z");
	host::fail_next_allocations(1);
	EXPECT_EQ(kstrdup_and_replace("x-y", '-', '_', GFP_KERNEL), nullptr);
}

TEST(StringUtilities, NameArrays)
{
	char **names = kasprintf_strarray(GFP_KERNEL, "gpio", 3);

	ASSERT_NE(names, nullptr);
	EXPECT_STREQ(names[0], "gpio-0");
	EXPECT_STREQ(names[1], "gpio-1");
	EXPECT_STREQ(names[2], "gpio-2");
	EXPECT_EQ(names[3], nullptr);
	kfree_strarray(names, 3);
	kfree_strarray(nullptr, 3);

	names = kasprintf_strarray(GFP_KERNEL, "x", 0);
	ASSERT_NE(names, nullptr);
	EXPECT_EQ(names[0], nullptr);
	kfree_strarray(names, 0);

	EXPECT_EQ(kasprintf_strarray(GFP_KERNEL, "x", (size_t)-1), nullptr);	/* n + 1 wraps */

	/* A failure leaves nothing behind (the leak checker sees the rest). */
	host::fail_next_allocations(1);
	EXPECT_EQ(kasprintf_strarray(GFP_KERNEL, "y", 4), nullptr);
}

TEST(StringUtilities, DeviceManagedNameArrays)
{
	struct device dev = {};
	char **names;

	device_initialize(&dev);
	names = devm_kasprintf_strarray(&dev, "pin", 2);
	ASSERT_FALSE(IS_ERR(names));
	EXPECT_STREQ(names[0], "pin-0");
	EXPECT_STREQ(names[1], "pin-1");
	EXPECT_EQ(names[2], nullptr);
	EXPECT_EQ(devres_release_all(&dev), 1);	/* and the leak checker sees it freed */

	host::fail_next_allocations(1);
	names = devm_kasprintf_strarray(&dev, "pin", 2);
	ASSERT_TRUE(IS_ERR(names));
	EXPECT_EQ(PTR_ERR(names), -ENOMEM);
	EXPECT_EQ(devres_release_all(&dev), 0);
}

/* String-overflow reports */

TEST(FortifyReport, NamesTheFunctionAndDirection)
{
	static const char *const names[] = {
		"strncpy", "strnlen", "strlen",	 "strscpy", "strlcat",	  "strcat",
		"strncat", "memset",  "memcpy",	 "memmove", "memscan",	  "memcmp",
		"memchr",  "memchr_inv", "kmemdup", "strcpy",
	};

	for (unsigned int func = 0; func < 20; func++) {
		for (unsigned int write = 0; write < 2; write++) {
			std::string want = std::string(func < 16 ? names[func] : "UNKNOWN") +
					   ": detected buffer overflow: 32 byte " +
					   (write ? "write" : "read") + " of buffer size 16";

			host::clear_log();
			__fortify_report(FORTIFY_REASON(func, write), 16, 32);
			EXPECT_NE(host::log().find(want), std::string::npos) << host::log();
			EXPECT_NE(host::log().find("WARNING"), std::string::npos);
		}
	}

	host::clear_log();
	__fortify_report(17, 16, 32);
	EXPECT_NE(host::log().find("memcpy: detected buffer overflow: 32 byte write of buffer "
				   "size 16"),
		  std::string::npos);
}

TEST(FortifyReportDeathTest, PanicStops)
{
	EXPECT_DEATH(__fortify_panic(FORTIFY_REASON(FORTIFY_FUNC_strcpy, FORTIFY_WRITE), 4, 9),
		     "Kernel panic");
	volatile size_t n = 9, small = 8, big = 100;	/* sizes only known at run time */

	EXPECT_DEATH(fortify_memcpy_chk(n, small, big, small, big, FORTIFY_FUNC_memcpy),
		     "Kernel panic");
	EXPECT_DEATH(fortify_memcpy_chk(n, big, small, big, small, FORTIFY_FUNC_memmove),
		     "Kernel panic");
	EXPECT_DEATH(fortify_memset_chk(n, small, small), "Kernel panic");
}

TEST(FortifyReport, RunTimeChecksOfCopies)
{
	volatile size_t n = 8;	/* sizes only known at run time */
	const size_t unknown = (size_t)-1;

	EXPECT_FALSE(fortify_memcpy_chk(n, 8, 8, 8, 8, FORTIFY_FUNC_memcpy));
	EXPECT_FALSE(fortify_memcpy_chk(n, unknown, unknown, unknown, unknown,
					FORTIFY_FUNC_memcpy));
	/* Within the objects but across a field: for the caller to report. */
	EXPECT_TRUE(fortify_memcpy_chk(n, 16, 16, 4, 16, FORTIFY_FUNC_memcpy));
	EXPECT_TRUE(fortify_memcpy_chk(n, 16, 16, 16, 4, FORTIFY_FUNC_memcpy));
	EXPECT_FALSE(fortify_memset_chk(n, 8, 8));
	EXPECT_TRUE(fortify_memset_chk(n, 16, 4));

	/*
	 * The field diagnostics are build warnings on a direct call; through a pointer they are
	 * plain functions that do nothing.
	 */
	void (*volatile read_field)(size_t, size_t) = __read_overflow2_field;
	void (*volatile write_field)(size_t, size_t) = __write_overflow_field;
	host::clear_log();
	read_field(1, 2);
	write_field(1, 2);
	EXPECT_EQ(host::log(), "");
}

} /* namespace */
