/*
 * Hexadecimal text: the digit decoder, whole-buffer conversions both ways, one row of a classic
 * hex dump (grouped hex words and an optional ASCII column), and whole buffers into the log.
 */
#pragma once

#include <norvu/compiler.h>
#include <norvu/types.h>

/* What starts each line of print_hex_dump(): nothing, the address, or the offset. */
enum {
	DUMP_PREFIX_NONE,
	DUMP_PREFIX_ADDRESS,
	DUMP_PREFIX_OFFSET
};

/*
 * The value of the hex digit @ch ("0"-"9", "a"-"f", "A"-"F"), or -1.  Takes the same time for
 * every byte: no branch or table index depends on it.
 */
int hex_to_bin(unsigned char ch);

/*
 * Decodes @count bytes from 2 x @count hex digits at @src into @dst.  0, or -EINVAL at the
 * first character that is not a hex digit (the bytes before it are stored).
 */
[[nodiscard]] int hex2bin(u8 *dst, const char *src, size_t count);

/* Writes @count bytes as 2 x @count lower-case hex digits; returns the end (no NUL). */
char *bin2hex(char *dst, const void *src, size_t count);

/*
 * Formats one row of at most @rowsize (16 or 32; anything else means 16) bytes of @buf (@len
 * bytes) into @linebuf: groups of @groupsize bytes (1, 2, 4 or 8; anything else, or a size
 * that does not divide the row, means 1) read as little-endian numbers and separated by
 * spaces, and with @ascii the printable characters from column rowsize * 2 + rowsize /
 * groupsize + 1.  Returns the length of the full line; at most @linebuflen bytes are written,
 * terminated where the text stopped.
 */
int hex_dump_to_buffer(const void *buf, size_t len, int rowsize, int groupsize, char *linebuf,
		       size_t linebuflen, bool ascii);

/*
 * Logs @buf (@len bytes) at @level, one record a row, each line after @prefix_str and the
 * row's address or offset as @prefix_type says.
 */
void print_hex_dump(const char *level, const char *prefix_str, int prefix_type, int rowsize,
		    int groupsize, const void *buf, size_t len, bool ascii);

/* The widest row: 32 bytes as "xx " with ASCII, two spaces, 32 characters and the NUL. */
#define HEX_DUMP_LINE_MAX	(32 * 3 + 2 + 32 + 1)

/*
 * Cuts @buf (@len bytes) into the rows of a hex dump (@rowsize 16 or 32; anything else means
 * 16) and calls @emit(offset, address, line) for each.  A non-zero return of @emit stops the
 * walk and is returned; 0 when every row was emitted.
 */
template <typename Emit>
static inline int hex_dump_rows(const void *buf, size_t len, int rowsize, int groupsize,
				bool ascii, Emit emit)
{
	const u8 *ptr = (const u8 *)buf;
	char linebuf[HEX_DUMP_LINE_MAX];

	if (rowsize != 16 && rowsize != 32)
		rowsize = 16;
	for (size_t i = 0; i < len; i += (size_t)rowsize) {
		size_t linelen = len - i < (size_t)rowsize ? len - i : (size_t)rowsize;
		int ret;

		hex_dump_to_buffer(ptr + i, linelen, rowsize, groupsize, linebuf, sizeof(linebuf),
				   ascii);
		ret = emit(i, ptr + i, linebuf);
		if (ret)
			return ret;
	}
	return 0;
}
