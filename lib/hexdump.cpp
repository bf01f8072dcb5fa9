/*
 * Hexadecimal dumps: one row of bytes as text (hex_dump_to_buffer) and whole buffers into the
 * kernel log (print_hex_dump), as descriptor and poison reports print them.
 */
#include <norvu/hexdump.h>
#include <norvu/kernel.h>
#include <norvu/printk.h>
#include <norvu/sprintf.h>
#include <norvu/string.h>

static const char hex_digits[] = "0123456789abcdef";

int hex_dump_to_buffer(const void *buf, size_t len, int rowsize, int groupsize, char *linebuf,
		       size_t linebuflen, bool ascii)
{
	const u8 *ptr = (const u8 *)buf;
	size_t out = 0;
	int ngroups, ascii_column;

	if (rowsize != 16 && rowsize != 32)
		rowsize = 16;
	if (len > (size_t)rowsize)
		len = (size_t)rowsize;
	if (groupsize != 1 && groupsize != 2 && groupsize != 4 && groupsize != 8)
		groupsize = 1;
	/* Groups are read as numbers only when the row holds whole groups. */
	if (len % (size_t)groupsize)
		groupsize = 1;
	ngroups = (int)(len / (size_t)groupsize);
	ascii_column = rowsize * 2 + rowsize / groupsize + 1;

	auto put = [&](char c) {
		if (out + 1 < linebuflen)
			linebuf[out] = c;
		out++;
	};

	for (int j = 0; j < ngroups; j++) {
		u64 v = 0;

		/* Little-endian: the group's value is its bytes from the last to the first. */
		for (int k = groupsize - 1; k >= 0; k--)
			v = (v << 8) | ptr[j * groupsize + k];
		if (j)
			put(' ');
		for (int d = groupsize * 2 - 1; d >= 0; d--)
			put(hex_digits[(v >> (d * 4)) & 0xf]);
	}

	if (ascii && len) {
		while (out < (size_t)ascii_column)
			put(' ');
		for (size_t j = 0; j < len; j++) {
			char c = (char)ptr[j];

			put(c >= 0x20 && c < 0x7f ? c : '.');
		}
	}

	if (linebuflen)
		linebuf[out < linebuflen ? out : linebuflen - 1] = '\0';
	return (int)out;
}

void print_hex_dump(const char *level, const char *prefix_str, int prefix_type, int rowsize,
		    int groupsize, const void *buf, size_t len, bool ascii)
{
	const u8 *ptr = (const u8 *)buf;
	char linebuf[32 * 3 + 2 + 32 + 1];

	if (rowsize != 16 && rowsize != 32)
		rowsize = 16;

	for (size_t i = 0; i < len; i += (size_t)rowsize) {
		size_t linelen = min(len - i, (size_t)rowsize);

		hex_dump_to_buffer(ptr + i, linelen, rowsize, groupsize, linebuf, sizeof(linebuf),
				   ascii);
		switch (prefix_type) {
		case DUMP_PREFIX_ADDRESS:
			printk("%s%s%p: %s\n", level, prefix_str, (const void *)(ptr + i), linebuf);
			break;
		case DUMP_PREFIX_OFFSET:
			printk("%s%s%.8zx: %s\n", level, prefix_str, i, linebuf);
			break;
		default:
			printk("%s%s%s\n", level, prefix_str, linebuf);
			break;
		}
	}
}
