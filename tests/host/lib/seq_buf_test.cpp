/*
 * Bounded text buffers: the fitting and overflow rules of every append (what is kept, what
 * is counted), a randomised check against a model, hex words and hex dumps (against the
 * lines print_hex_dump() logs), the terminated view, in-place writers, copies to user memory
 * that faults, sequence files and the log.
 */
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "host_memory.h"
#include "host_support.h"

#include <norvu/dcache.h>
#include <norvu/errno.h>
#include <norvu/hexdump.h>
#include <norvu/path.h>
#include <norvu/printk.h>
#include <norvu/seq_buf.h>
#include <norvu/seq_file.h>
#include <norvu/sprintf.h>

using namespace std::string_literals;

namespace {

std::string text(const struct seq_buf *s)
{
	return std::string(s->buffer, seq_buf_used(s));
}

TEST(SeqBuf, InitialiseAndClear)
{
	char buf[8];
	struct seq_buf s;

	memset(buf, 'x', sizeof(buf));
	seq_buf_init(&s, buf, sizeof(buf));
	EXPECT_EQ(s.len, 0u);
	EXPECT_EQ(s.size, 8u);
	EXPECT_EQ(buf[0], '\0');
	EXPECT_EQ(seq_buf_buffer_left(&s), 8u);

	DECLARE_SEQ_BUF(decl, 16);
	EXPECT_EQ(decl.size, 16u);
	EXPECT_EQ(seq_buf_puts(&decl, "hello"), 0);
	EXPECT_STREQ(seq_buf_str(&decl), "hello");
	seq_buf_clear(&decl);
	EXPECT_EQ(decl.len, 0u);
	EXPECT_STREQ(seq_buf_str(&decl), "");
}

TEST(SeqBuf, FormattedTextNeedsAByteToSpare)
{
	char buf[10];
	struct seq_buf s;

	seq_buf_init(&s, buf, sizeof(buf));
	EXPECT_EQ(seq_buf_printf(&s, "%s", "123456789"), 0);
	EXPECT_EQ(s.len, 9u);
	EXPECT_EQ(seq_buf_putc(&s, 'X'), 0);
	EXPECT_EQ(s.len, 10u);
	EXPECT_EQ(seq_buf_buffer_left(&s), 0u);
	EXPECT_FALSE(seq_buf_has_overflowed(&s));
	EXPECT_EQ(seq_buf_putc(&s, 'Y'), -1);
	EXPECT_EQ(s.len, 11u);
	EXPECT_TRUE(seq_buf_has_overflowed(&s));
	EXPECT_EQ(text(&s), "123456789X");

	/* Overflow is permanent: every append fails and writes nothing. */
	EXPECT_EQ(seq_buf_puts(&s, ""), -1);
	EXPECT_EQ(seq_buf_putmem(&s, "", 0), -1);
	EXPECT_EQ(seq_buf_printf(&s, "%s", ""), -1);
	EXPECT_EQ(seq_buf_putmem_hex(&s, "a", 1), -1);
	EXPECT_EQ(s.len, 11u);
	EXPECT_EQ(text(&s), "123456789X");
	EXPECT_EQ(seq_buf_buffer_left(&s), 0u);

	/* Exactly the room: no byte left for a terminator, so it fails; the part stays. */
	seq_buf_init(&s, buf, sizeof(buf));
	EXPECT_EQ(seq_buf_printf(&s, "%d", 1234567890), -1);
	EXPECT_TRUE(seq_buf_has_overflowed(&s));
	EXPECT_STREQ(buf, "123456789");
	EXPECT_EQ(seq_buf_used(&s), 10u);
}

TEST(SeqBuf, RawAppendsOnlyNeedToFit)
{
	char buf[8];
	struct seq_buf s;

	seq_buf_init(&s, buf, 4);
	EXPECT_EQ(seq_buf_puts(&s, "abc"), 0);	/* with its NUL, 4 bytes */
	EXPECT_EQ(s.len, 3u);
	EXPECT_EQ(buf[3], '\0');
	seq_buf_init(&s, buf, 3);
	EXPECT_EQ(seq_buf_puts(&s, "abc"), -1);
	EXPECT_EQ(s.len, 4u);

	seq_buf_init(&s, buf, 4);
	EXPECT_EQ(seq_buf_putmem(&s, "ab", 2), 0);
	EXPECT_EQ(seq_buf_putmem(&s, "cd", 2), 0);
	EXPECT_EQ(s.len, 4u);
	EXPECT_EQ(seq_buf_putmem(&s, "e", 1), -1);
	EXPECT_EQ(std::string(buf, 4), "abcd");

	/* The terminated view of a full buffer loses its last character. */
	seq_buf_init(&s, buf, 4);
	EXPECT_EQ(seq_buf_putmem(&s, "abcd", 4), 0);
	EXPECT_STREQ(seq_buf_str(&s), "abc");

	/* An append that does not fit stores nothing of itself. */
	seq_buf_init(&s, buf, 6);
	memset(buf, '#', sizeof(buf));
	EXPECT_EQ(seq_buf_putmem(&s, "ab", 2), 0);
	EXPECT_EQ(seq_buf_putmem(&s, "cdefg", 5), -1);
	EXPECT_EQ(std::string(buf, 6), "ab####");
}

TEST(SeqBuf, ZeroSizeWarnsAndOverflows)
{
	char c;
	struct seq_buf s;

	seq_buf_init(&s, &c, 0);
	host::clear_log();
	EXPECT_EQ(seq_buf_putc(&s, 'a'), -1);
	EXPECT_NE(host::log().find("WARNING"), std::string::npos);
	EXPECT_TRUE(seq_buf_has_overflowed(&s));

	host::clear_log();
	EXPECT_STREQ(seq_buf_str(&s), "");
	EXPECT_NE(host::log().find("WARNING"), std::string::npos);
}

/* The model of a seq_buf: the rules of the appends over a std::string. */
struct model {
	size_t size;
	std::string stored;
	bool overflowed = false;

	bool append(const std::string &t, bool formatted)
	{
		size_t need = t.size() + (formatted ? 1 : 0);

		if (overflowed || stored.size() + need > size) {
			overflowed = true;
			return false;
		}
		stored += t;
		return true;
	}
};

TEST(SeqBuf, RandomAppendsAgainstAModel)
{
	unsigned long seed = host::test_seed();
	std::mt19937_64 rng(seed);

	for (int round = 0; round < 3000; round++) {
		size_t size = 1 + rng() % 40;
		std::vector<char> buf(size + 8, '#');
		struct seq_buf s;
		model m{ size, "" };

		seq_buf_init(&s, buf.data(), size);
		for (int op = 0; op < 12; op++) {
			std::string t(rng() % 9, 'a');
			bool ok;
			int ret;

			for (char &c : t)
				c = (char)('a' + rng() % 26);
			switch (rng() % 5) {
			case 0:
				ret = seq_buf_printf(&s, "%s", t.c_str());
				ok = m.append(t, true);
				break;
			case 1:
				ret = seq_buf_puts(&s, t.c_str());
				ok = m.append(t, true);	/* its NUL must fit too */
				break;
			case 2:
				t = t.substr(0, 1);
				if (t.empty())
					t = "z";
				ret = seq_buf_putc(&s, (unsigned char)t[0]);
				ok = m.append(t, false);
				break;
			case 3:
				ret = seq_buf_putmem(&s, t.data(), (unsigned int)t.size());
				ok = m.append(t, false);
				break;
			default: {
				char *p;
				size_t room = seq_buf_get_buf(&s, &p);

				ASSERT_EQ(room, m.overflowed ? 0 : size - m.stored.size());
				if (!room) {
					seq_buf_commit(&s, -1);
					m.overflowed = true;
					continue;
				}
				size_t n = std::min(room, t.size());
				memcpy(p, t.data(), n);
				seq_buf_commit(&s, (int)n);
				m.stored += t.substr(0, n);
				continue;
			}
			}
			ASSERT_EQ(ret, ok ? 0 : -1) << "seed " << seed << " round " << round;
			ASSERT_EQ(seq_buf_has_overflowed(&s), m.overflowed) << "seed " << seed;
			ASSERT_EQ(s.len, m.overflowed ? size + 1 : m.stored.size()) << "seed " << seed;
			ASSERT_EQ(std::string(buf.data(), m.stored.size()), m.stored)
				<< "seed " << seed;
			ASSERT_EQ(std::string(buf.data() + size, 8), "########") << "seed " << seed;
		}
	}
}

TEST(SeqBuf, GetBufAndCommit)
{
	char buf[8];
	char *p;
	struct seq_buf s;

	seq_buf_init(&s, buf, sizeof(buf));
	ASSERT_EQ(seq_buf_get_buf(&s, &p), 8u);
	EXPECT_EQ(p, buf);
	memcpy(p, "abc", 3);
	seq_buf_commit(&s, 3);
	EXPECT_EQ(s.len, 3u);
	ASSERT_EQ(seq_buf_get_buf(&s, &p), 5u);
	EXPECT_EQ(p, buf + 3);
	seq_buf_commit(&s, 5);
	EXPECT_EQ(seq_buf_get_buf(&s, &p), 0u);
	EXPECT_EQ(p, nullptr);
	seq_buf_commit(&s, -1);
	EXPECT_TRUE(seq_buf_has_overflowed(&s));
}

TEST(SeqBufDeathTest, CommitBeyondTheRoomIsFatal)
{
	char buf[8];
	struct seq_buf s;

	seq_buf_init(&s, buf, sizeof(buf));
	EXPECT_DEATH(seq_buf_commit(&s, 9), "Kernel panic");
}

TEST(SeqBuf, BinaryPrintf)
{
	u32 bin[32];
	char buf[64];
	struct seq_buf s;

	auto record = [&](const char *fmt, ...) {
		va_list ap;

		va_start(ap, fmt);
		int n = vbin_printf(bin, 32, fmt, ap);
		va_end(ap);
		return n;
	};

	ASSERT_LE(record("%s=%d,%#x", "key", -42, 255u), 32);
	seq_buf_init(&s, buf, sizeof(buf));
	EXPECT_EQ(seq_buf_bprintf(&s, "%s=%d,%#x", bin), 0);
	EXPECT_EQ(text(&s), "key=-42,0xff");
	EXPECT_EQ(seq_buf_bprintf(&s, "%s=%d,%#x", bin), 0);
	EXPECT_EQ(text(&s), "key=-42,0xffkey=-42,0xff");

	/* Overflow as for formatted text: 12 characters need 13 bytes. */
	seq_buf_init(&s, buf, 12);
	EXPECT_EQ(seq_buf_bprintf(&s, "%s=%d,%#x", bin), -1);
	EXPECT_TRUE(seq_buf_has_overflowed(&s));
	seq_buf_init(&s, buf, 13);
	EXPECT_EQ(seq_buf_bprintf(&s, "%s=%d,%#x", bin), 0);
}

TEST(SeqBuf, HexWords)
{
	char buf[64];
	struct seq_buf s;
	const unsigned char ten[10] = { 0, 1, 2, 3, 4, 5, 6, 7, 8, 9 };

	seq_buf_init(&s, buf, sizeof(buf));
	EXPECT_EQ(seq_buf_putmem_hex(&s, "\x01\x02\x03", 3), 0);
	EXPECT_EQ(text(&s), "030201 ");

	seq_buf_init(&s, buf, sizeof(buf));
	EXPECT_EQ(seq_buf_putmem_hex(&s, ten, 10), 0);
	EXPECT_EQ(text(&s), "0706050403020100 0908 ");

	seq_buf_init(&s, buf, sizeof(buf));
	EXPECT_EQ(seq_buf_putmem_hex(&s, ten, 0), 0);
	EXPECT_EQ(s.len, 0u);

	seq_buf_init(&s, buf, sizeof(buf));
	EXPECT_EQ(seq_buf_putmem_hex(&s, "\xab\xcd", 2), 0);
	EXPECT_EQ(text(&s), "cdab ");

	/* Words are appended whole or not at all. */
	seq_buf_init(&s, buf, 20);
	EXPECT_EQ(seq_buf_putmem_hex(&s, ten, 10), -1);
	EXPECT_TRUE(seq_buf_has_overflowed(&s));
	EXPECT_EQ(std::string(buf, 17), "0706050403020100 ");
}

/* What print_hex_dump() logs for the same arguments (no level). */
std::string logged_dump(const char *prefix, int type, int rowsize, int groupsize, const void *p,
			size_t len, bool ascii)
{
	host::clear_log();
	print_hex_dump("", prefix, type, rowsize, groupsize, p, len, ascii);
	return host::log();
}

TEST(SeqBuf, HexDumpMatchesPrintHexDump)
{
	unsigned char data[96];
	static std::vector<char> buf(64 * 1024);
	struct seq_buf s;

	for (size_t i = 0; i < sizeof(data); i++)
		data[i] = (unsigned char)(i * 7 + 0x1d);

	for (int type : { DUMP_PREFIX_NONE, DUMP_PREFIX_OFFSET, DUMP_PREFIX_ADDRESS })
		for (int rowsize : { 16, 32, 20 })
			for (int groupsize : { 1, 2, 4, 8, 3 })
				for (size_t len : { 0, 1, 15, 16, 17, 33, 64, 80 })
					for (bool ascii : { false, true }) {
						seq_buf_init(&s, buf.data(), buf.size());
						ASSERT_EQ(seq_buf_hex_dump(&s, "pfx: ", type, rowsize,
									   groupsize, data + 1, len,
									   ascii),
							  0);
						EXPECT_EQ(text(&s),
							  logged_dump("pfx: ", type, rowsize,
								      groupsize, data + 1, len,
								      ascii))
							<< type << " " << rowsize << " " << groupsize
							<< " " << len << " " << ascii;
					}
}

TEST(SeqBuf, HexDumpRowsAndOverflow)
{
	unsigned char data[20];
	char buf[256];
	struct seq_buf s;

	for (int i = 0; i < 20; i++)
		data[i] = (unsigned char)i;

	/* A row size of 20 means 16. */
	seq_buf_init(&s, buf, sizeof(buf));
	ASSERT_EQ(seq_buf_hex_dump(&s, "", DUMP_PREFIX_OFFSET, 20, 1, data, 20, false), 0);
	EXPECT_EQ(text(&s), "00000000: 00 01 02 03 04 05 06 07 08 09 0a 0b 0c 0d 0e 0f\n"
			    "00000010: 10 11 12 13\n");

	/* The second row does not fit: -1 at once, the first row stays. */
	seq_buf_init(&s, buf, 70);
	EXPECT_EQ(seq_buf_hex_dump(&s, "", DUMP_PREFIX_OFFSET, 16, 1, data, 20, false), -1);
	EXPECT_TRUE(seq_buf_has_overflowed(&s));
	EXPECT_EQ(std::string(buf, 58),
		  "00000000: 00 01 02 03 04 05 06 07 08 09 0a 0b 0c 0d 0e 0f\n");
}

/* Two pages of user memory; the second faults. */
struct user_pages {
	char *mem;

	user_pages()
	{
		mem = (char *)aligned_alloc(4096, 2 * 4096);
		memset(mem, 'Z', 2 * 4096);
		host::user_poison(mem + 4096, 4096);
	}
	~user_pages()
	{
		host::user_memory_reset();
		free(mem);
	}
};

TEST(SeqBuf, ToUser)
{
	char buf[16];
	struct seq_buf s;
	user_pages u;
	char *ubuf = u.mem;

	seq_buf_init(&s, buf, sizeof(buf));
	EXPECT_EQ(seq_buf_to_user(&s, ubuf, 0, 0), 0);		/* cnt 0, even when empty */
	EXPECT_EQ(seq_buf_to_user(&s, ubuf, 0, 5), -EBUSY);	/* nothing from 0 on */

	ASSERT_EQ(seq_buf_puts(&s, "hello world"), 0);
	EXPECT_EQ(seq_buf_to_user(&s, ubuf, 11, 5), -EBUSY);
	EXPECT_EQ(seq_buf_to_user(&s, ubuf, 20, 5), -EBUSY);
	EXPECT_EQ(seq_buf_to_user(&s, ubuf, 0, 5), 5);
	EXPECT_EQ(std::string(ubuf, 6), "helloZ");
	EXPECT_EQ(seq_buf_to_user(&s, ubuf, 6, 100), 5);	/* the rest only */
	EXPECT_EQ(std::string(ubuf, 6), "worldZ");

	/* Faults: a partial copy counts the part, none at all is -EFAULT. */
	EXPECT_EQ(seq_buf_to_user(&s, u.mem + 4096 - 3, 0, 11), 3);
	EXPECT_EQ(std::string(u.mem + 4096 - 3, 3), "hel");
	EXPECT_EQ(seq_buf_to_user(&s, u.mem + 4096, 0, 11), -EFAULT);
	EXPECT_EQ(seq_buf_to_user(&s, nullptr, 0, 11), -EFAULT);

	/* An overflowed buffer hands over all of its bytes. */
	seq_buf_init(&s, buf, 4);
	ASSERT_EQ(seq_buf_putmem(&s, "abcd", 4), 0);
	ASSERT_EQ(seq_buf_putc(&s, 'e'), -1);
	EXPECT_EQ(seq_buf_to_user(&s, ubuf, 1, 100), 3);
	EXPECT_EQ(std::string(ubuf, 3), "bcd");
}

TEST(SeqBuf, PrintSeq)
{
	char buf[16], seqbuf[32];
	struct seq_buf s;
	struct seq_file m = {};

	m.buf = seqbuf;
	m.size = sizeof(seqbuf);
	seq_buf_init(&s, buf, sizeof(buf));
	ASSERT_EQ(seq_buf_puts(&s, "line\n"), 0);
	EXPECT_EQ(seq_buf_print_seq(&m, &s), 0);
	EXPECT_EQ(std::string(m.buf, m.count), "line\n");

	m.size = 4;	/* too small: the file retries with a larger buffer */
	m.count = 0;
	EXPECT_EQ(seq_buf_print_seq(&m, &s), -1);
}

TEST(SeqBuf, DoPrintk)
{
	char buf[16];
	struct seq_buf s;

	seq_buf_init(&s, buf, sizeof(buf));
	host::clear_log();
	seq_buf_do_printk(&s, KERN_INFO);
	EXPECT_EQ(host::log(), "");

	ASSERT_EQ(seq_buf_puts(&s, "a\nb"), 0);
	seq_buf_do_printk(&s, KERN_INFO);
	EXPECT_EQ(host::log(), "a\nb\n");

	host::clear_log();
	seq_buf_init(&s, buf, sizeof(buf));
	ASSERT_EQ(seq_buf_puts(&s, "one\ntwo\n"), 0);
	seq_buf_do_printk(&s, KERN_INFO);
	EXPECT_EQ(host::log(), "one\ntwo\n");

	/* Overflowed: the terminator takes the last byte; no empty line after it. */
	host::clear_log();
	seq_buf_init(&s, buf, 4);
	ASSERT_EQ(seq_buf_putmem(&s, "ab\nc", 4), 0);
	ASSERT_EQ(seq_buf_putc(&s, 'd'), -1);
	seq_buf_do_printk(&s, KERN_INFO);
	EXPECT_EQ(host::log(), "ab\n");
}

} /* namespace */

namespace {

/* Path names: escaped characters as \ooo, -1 (and overflow) when the name does not fit. */
TEST(SeqBuf, PathsAreEscapedAndMustFit)
{
	struct dentry root = { &root, QSTR_INIT("/", 1) };
	struct dentry dir = { &root, QSTR_INIT("a b", 3) };
	struct dentry file = { &dir, QSTR_INIT("c\td", 3) };
	struct path p = { nullptr, &file };
	char buf[32];
	struct seq_buf s;

	seq_buf_init(&s, buf, sizeof(buf));
	ASSERT_EQ(seq_buf_puts(&s, ">"), 0);
	EXPECT_EQ(seq_buf_path(&s, &p, " \t\\"), 14);
	EXPECT_EQ(std::string(seq_buf_str(&s)), ">/a\\040b/c\\011d");
	EXPECT_FALSE(seq_buf_has_overflowed(&s));

	/* Nothing to escape: the name as it is. */
	seq_buf_init(&s, buf, sizeof(buf));
	EXPECT_EQ(seq_buf_path(&s, &p, ""), 8);
	EXPECT_EQ(std::string(seq_buf_str(&s)), "/a b/c\td");

	/* The name fits only unescaped: the escapes would overtake it. */
	seq_buf_init(&s, buf, 9);
	EXPECT_EQ(seq_buf_path(&s, &p, " "), -1);
	EXPECT_TRUE(seq_buf_has_overflowed(&s));

	/* No room for the name at all. */
	seq_buf_init(&s, buf, 4);
	EXPECT_EQ(seq_buf_path(&s, &p, ""), -1);
	EXPECT_TRUE(seq_buf_has_overflowed(&s));
}

/* mangle_path moves the text down in place and refuses to overtake what it has not read. */
TEST(SeqFile, MangledPathsMoveDown)
{
	char buf[16] = "xxxxab c";
	char *end = mangle_path(buf, buf + 4, " ");

	ASSERT_NE(end, nullptr);
	EXPECT_EQ(std::string(buf, (size_t)(end - buf)), "ab\\040c");
	/* Three bytes of slack are not enough for a four-byte escape at the start. */
	char tight[8] = "xx c";
	EXPECT_EQ(mangle_path(tight, tight + 2, " "), nullptr);
	/* In place, nothing escaped: the end of the text. */
	char same[8] = "abc";
	EXPECT_EQ(mangle_path(same, same, "z"), same + 3);
}

} /* namespace */
