/* Hexadecimal dumps: one row as text, and whole buffers into the log. */
#include <string>

#include <gtest/gtest.h>

#include "host_support.h"

#include <norvu/hexdump.h>
#include <norvu/printk.h>

namespace {

const unsigned char bytes[40] = { 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88,
				  'H', 'i', '!', 0x00, 0x7f, 0x20, 0xff, 0x01 };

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
		{ 3, 16, 3, false, "11 22 33" },			/* bad group size: bytes */
	};
	char line[200];

	for (const auto &c : cases) {
		int len = hex_dump_to_buffer(bytes, c.len, c.rowsize, c.groupsize, line,
					     sizeof(line), c.ascii);

		EXPECT_STREQ(line, c.text) << c.len << "/" << c.groupsize;
		EXPECT_EQ((size_t)len, std::string(c.text).size());
	}

	/* A short line buffer is terminated and the full length still returned. */
	EXPECT_EQ(hex_dump_to_buffer(bytes, 4, 16, 1, line, 5, false), 11);
	EXPECT_STREQ(line, "11 2");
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
}

} /* namespace */
