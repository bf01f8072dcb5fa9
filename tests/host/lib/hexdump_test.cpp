/*
 * Hexadecimal text: the digit decoder over every byte, buffer conversions and their errors,
 * hex dump rows compared byte for byte (literal tables and a reference formatter over every
 * length, alignment, row and group size, with and without the ASCII column, and every
 * truncating buffer size), and whole dumps into the log.
 */
#include <cstring>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "host_support.h"

#include <norvu/errno.h>
#include <norvu/hexdump.h>
#include <norvu/printk.h>

namespace {

const unsigned char bytes[40] = { 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88,
				  'H', 'i', '!', 0x00, 0x7f, 0x20, 0xff, 0x01 };

TEST(Hexdump, HexToBinOfEveryByte)
{
	for (int c = 0; c < 256; c++) {
		int want = -1;

		if (c >= '0' && c <= '9')
			want = c - '0';
		else if (c >= 'a' && c <= 'f')
			want = c - 'a' + 10;
		else if (c >= 'A' && c <= 'F')
			want = c - 'A' + 10;
		EXPECT_EQ(hex_to_bin((unsigned char)c), want) << "byte " << c;
	}

	static const struct { unsigned char c; int v; } cases[] = {
		{ '0', 0 }, { '9', 9 }, { 'a', 10 }, { 'F', 15 }, { 'g', -1 }, { '/', -1 },
		{ ':', -1 }, { 'G', -1 }, { 0x40, -1 }, { 0x60, -1 }, { 0xc1, -1 }, { 0xe6, -1 },
	};
	for (const auto &c : cases)
		EXPECT_EQ(hex_to_bin(c.c), c.v) << "byte " << (int)c.c;
}

TEST(Hexdump, Hex2binAndItsErrors)
{
	static const struct {
		const char *src;
		size_t count;
		int ret;
		std::vector<unsigned char> stored;	/* what is in dst afterwards */
	} cases[] = {
		{ "0aFf", 2, 0, { 0x0a, 0xff, 0xee } },
		{ "0x", 1, -EINVAL, { 0xee, 0xee, 0xee } },
		{ "x0", 1, -EINVAL, { 0xee, 0xee, 0xee } },
		{ "12g4", 2, -EINVAL, { 0x12, 0xee, 0xee } },	/* bytes before stay */
		{ "123", 2, -EINVAL, { 0x12, 0xee, 0xee } },	/* stops at the NUL */
		{ "", 0, 0, { 0xee, 0xee, 0xee } },
		{ "DEADbeef", 3, 0, { 0xde, 0xad, 0xbe } },	/* count bounds the input */
		{ " 1", 1, -EINVAL, { 0xee, 0xee, 0xee } },
	};

	for (const auto &c : cases) {
		unsigned char dst[3] = { 0xee, 0xee, 0xee };

		EXPECT_EQ(hex2bin(dst, c.src, c.count), c.ret) << c.src;
		EXPECT_EQ(std::vector<unsigned char>(dst, dst + 3), c.stored) << c.src;
	}
}

TEST(Hexdump, Bin2hexWritesLowerCaseWithoutTerminator)
{
	const unsigned char in[] = { 0xde, 0xad, 0x00, 0x0f, 0xf0, 0x9a };
	char out[16];

	memset(out, '#', sizeof(out));
	EXPECT_EQ(bin2hex(out, in, 2), out + 4);
	EXPECT_EQ(std::string(out, 5), "dead#");

	memset(out, '#', sizeof(out));
	EXPECT_EQ(bin2hex(out, in, sizeof(in)), out + 12);
	EXPECT_EQ(std::string(out, 13), "dead000ff09a#");
	EXPECT_EQ(bin2hex(out, in, 0), out);

	/* And back. */
	unsigned char back[6];
	EXPECT_EQ(hex2bin(back, "dead000ff09a", 6), 0);
	EXPECT_EQ(memcmp(back, in, 6), 0);
}

TEST(Hexdump, RowsByGroupSize)
{
	static const struct {
		size_t len;
		int rowsize, groupsize;
		bool ascii;
		const char *text;
	} cases[] = {
		{ 8, 16, 1, false, "11 22 33 44 55 66 77 88" },
		{ 8, 16, 2, false, "2211 4433 6655 8877" },
		{ 8, 16, 4, false, "44332211 88776655" },
		{ 16, 16, 8, false, "8877665544332211 01ff207f00216948" },
		{ 6, 16, 4, false, "11 22 33 44 55 66" },		/* part of a group: bytes */
		{ 40, 32, 8, false, "8877665544332211 01ff207f00216948 0000000000000000 "
				    "0000000000000000" },		/* one row at most */
		{ 16, 16, 1, true, "11 22 33 44 55 66 77 88 48 69 21 00 7f 20 ff 01  "
				   ".\"3DUfw.Hi!.. .." },
		{ 16, 16, 2, true, "2211 4433 6655 8877 6948 0021 207f 01ff  .\"3DUfw.Hi!.. .." },
		{ 16, 16, 4, true, "44332211 88776655 00216948 01ff207f  .\"3DUfw.Hi!.. .." },
		{ 16, 16, 8, true, "8877665544332211 01ff207f00216948  .\"3DUfw.Hi!.. .." },
		{ 4, 16, 2, true, "2211 4433                                .\"3D" },
		{ 3, 16, 3, false, "11 22 33" },			/* bad group size: bytes */
		{ 4, 16, 0, false, "11 22 33 44" },
		{ 4, 16, 16, false, "11 22 33 44" },
		{ 4, 16, -4, false, "11 22 33 44" },
		{ 20, 20, 4, false, "44332211 88776655 00216948 01ff207f" },	/* rowsize 16 */
		{ 0, 16, 1, true, "" },
		{ 0, 16, 8, false, "" },
	};
	char line[200];

	for (const auto &c : cases) {
		int len = hex_dump_to_buffer(bytes, c.len, c.rowsize, c.groupsize, line,
					     sizeof(line), c.ascii);

		EXPECT_STREQ(line, c.text) << c.len << "/" << c.groupsize;
		EXPECT_EQ((size_t)len, std::string(c.text).size()) << c.len << "/" << c.groupsize;
	}

	/* A short line buffer is terminated and the full length still returned. */
	EXPECT_EQ(hex_dump_to_buffer(bytes, 4, 16, 1, line, 5, false), 11);
	EXPECT_STREQ(line, "11 2");
}

TEST(Hexdump, DocumentedRows)
{
	const unsigned char seq[16] = { 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15 };
	char line[131];

	/* "ABC", group size 4: falls back to bytes; ASCII from column 49. */
	EXPECT_EQ(hex_dump_to_buffer("ABC", 3, 16, 4, line, sizeof(line), true), 52);
	EXPECT_EQ(std::string(line), "41 42 43" + std::string(41, ' ') + "ABC");
	memset(line, '#', sizeof(line));
	EXPECT_EQ(hex_dump_to_buffer("ABC", 3, 16, 4, line, 4, true), 52);
	EXPECT_EQ(std::string(line, 5), std::string("41 \0#", 5));

	EXPECT_EQ(hex_dump_to_buffer(seq, 16, 16, 2, line, sizeof(line), false), 39);
	EXPECT_STREQ(line, "0100 0302 0504 0706 0908 0b0a 0d0c 0f0e");

	/* The four layouts of a full 16-byte row and where their ASCII column starts. */
	static const struct { int groupsize; int hexlen; int column; } layouts[] = {
		{ 1, 47, 49 }, { 2, 39, 41 }, { 4, 35, 37 }, { 8, 33, 35 },
	};
	for (const auto &l : layouts) {
		EXPECT_EQ(hex_dump_to_buffer(seq, 16, 16, l.groupsize, line, sizeof(line), false),
			  l.hexlen);
		EXPECT_EQ(hex_dump_to_buffer(seq, 16, 16, l.groupsize, line, sizeof(line), true),
			  l.column + 16);
		EXPECT_EQ(std::string(line + l.hexlen, 2), "  ");
		EXPECT_EQ(std::string(line + l.column, 16), std::string(16, '.'));
	}

	/* The widest line (ASCII from column 97) fits the 131-byte buffer whole. */
	unsigned char wide[32];
	memset(wide, 'z', sizeof(wide));
	EXPECT_EQ(hex_dump_to_buffer(wide, 32, 32, 1, line, sizeof(line), true), 129);
	std::string widest = "7a";
	for (int i = 1; i < 32; i++)
		widest += " 7a";
	EXPECT_EQ(std::string(line), widest + "  " + std::string(32, 'z'));

	/* Nothing to dump, or nowhere to put it. */
	memset(line, '#', sizeof(line));
	EXPECT_EQ(hex_dump_to_buffer(seq, 0, 16, 1, line, sizeof(line), false), 0);
	EXPECT_STREQ(line, "");
	memset(line, '#', sizeof(line));
	EXPECT_EQ(hex_dump_to_buffer(seq, 16, 16, 1, line, 0, true), 65);
	EXPECT_EQ(hex_dump_to_buffer(seq, 16, 16, 4, line, 0, false), 35);
	EXPECT_EQ(hex_dump_to_buffer(seq, 0, 16, 1, line, 0, true), 49);
	EXPECT_EQ(hex_dump_to_buffer(seq, 0, 16, 1, line, 0, false), 0);
	EXPECT_EQ(line[0], '#');
}

/* A plain formatter of the full line, written from the layout rules. */
std::string reference_row(const unsigned char *p, size_t len, int rowsize, int groupsize,
			  bool ascii)
{
	static const char digits[] = "0123456789abcdef";

	if (rowsize != 16 && rowsize != 32)
		rowsize = 16;
	len = std::min(len, (size_t)rowsize);
	if (groupsize != 1 && groupsize != 2 && groupsize != 4 && groupsize != 8)
		groupsize = 1;
	if (len % (size_t)groupsize)
		groupsize = 1;

	std::string s;
	for (size_t g = 0; g < len / (size_t)groupsize; g++) {
		if (g)
			s += ' ';
		for (int b = groupsize - 1; b >= 0; b--) {	/* little-endian */
			unsigned char v = p[g * (size_t)groupsize + (size_t)b];

			s += digits[v >> 4];
			s += digits[v & 15];
		}
	}
	if (ascii && len) {
		s.resize((size_t)(rowsize * 2 + rowsize / groupsize + 1), ' ');
		for (size_t i = 0; i < len; i++)
			s += p[i] >= 0x20 && p[i] < 0x7f ? (char)p[i] : '.';
	}
	return s;
}

TEST(Hexdump, EveryLengthAlignmentAndTruncationAgainstAReference)
{
	unsigned char data[48];
	char line[160];

	for (int i = 0; i < 48; i++)
		data[i] = (unsigned char)(i * 37 + 3);		/* printable and not */

	for (int rowsize : { 16, 32, 20 })
	for (int groupsize : { 1, 2, 4, 8, 3 })
	for (bool ascii : { false, true })
	for (size_t len = 0; len <= 34; len++)
	for (size_t offset = 0; offset < 8; offset += 3) {
		const unsigned char *p = data + offset;
		std::string full = reference_row(p, len, rowsize, groupsize, ascii);
		std::string where = std::to_string(rowsize) + "/" + std::to_string(groupsize) +
				    (ascii ? "/ascii" : "") + " len " + std::to_string(len) +
				    " at +" + std::to_string(offset);

		int ret = hex_dump_to_buffer(p, len, rowsize, groupsize, line, sizeof(line), ascii);
		ASSERT_EQ(std::string(line), full) << where;
		ASSERT_EQ(ret, (int)full.size()) << where;

		/* Every smaller buffer: a terminated prefix, the full length returned. */
		for (size_t size = 1; size <= full.size() + 1; size++) {
			memset(line, '#', sizeof(line));
			ret = hex_dump_to_buffer(p, len, rowsize, groupsize, line, size, ascii);
			size_t stored = std::min(full.size(), size - 1);

			ASSERT_EQ(ret, (int)full.size()) << where << " size " << size;
			ASSERT_EQ(std::string(line, stored + 1), full.substr(0, stored) + '\0')
				<< where << " size " << size;
			ASSERT_EQ(line[size], '#') << where << " size " << size;
		}
	}
}

TEST(Hexdump, PrintsEveryRowWithItsPrefix)
{
	host::clear_log();
	print_hex_dump(KERN_WARNING, "raw: ", DUMP_PREFIX_NONE, 32, 8, bytes, 40, false);
	EXPECT_EQ(host::log(), "raw: 8877665544332211 01ff207f00216948 0000000000000000 "
			       "0000000000000000\nraw: 0000000000000000\n");

	host::clear_log();
	print_hex_dump(KERN_INFO, "x ", DUMP_PREFIX_OFFSET, 16, 1, bytes, 18, false);
	EXPECT_EQ(host::log(), "x 00000000: 11 22 33 44 55 66 77 88 48 69 21 00 7f 20 ff 01\n"
			       "x 00000010: 00 00\n");

	/* 20 bytes, an invalid row size (16), ASCII: two records, the second of 4 bytes. */
	host::clear_log();
	print_hex_dump(KERN_INFO, "", DUMP_PREFIX_OFFSET, 24, 4, bytes, 20, true);
	EXPECT_EQ(host::log(), "00000000: 44332211 88776655 00216948 01ff207f  .\"3DUfw.Hi!.. ..\n"
			       "00000010: 00000000                             ....\n");

	/* Addresses print as hashed pointers, one per row. */
	host::clear_log();
	print_hex_dump(KERN_ERR, "a ", DUMP_PREFIX_ADDRESS, 16, 2, bytes, 20, false);
	std::regex rows("a [0-9a-f(]\\S*: 2211 4433 6655 8877 6948 0021 207f 01ff\n"
			"a [0-9a-f(]\\S*: 0000 0000\n");
	EXPECT_TRUE(std::regex_match(host::log(), rows)) << host::log();

	host::clear_log();
	print_hex_dump(KERN_ERR, "a ", DUMP_PREFIX_NONE, 16, 1, bytes, 0, true);
	EXPECT_EQ(host::log(), "");
}

} /* namespace */
