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
