/*
 * Hexadecimal dumps of memory into text and into the kernel log.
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
 * Formats one row of at most @rowsize (16 or 32) bytes of @buf (@len bytes) into @linebuf:
 * groups of @groupsize bytes (1, 2, 4 or 8; read as little-endian numbers when the length
 * allows, else bytes) separated by spaces, and with @ascii the printable characters after
 * them.  Returns the length of the full text; at most @linebuflen bytes are written, always
 * terminated.
 */
int hex_dump_to_buffer(const void *buf, size_t len, int rowsize, int groupsize, char *linebuf,
		       size_t linebuflen, bool ascii);

/* Prints @buf (@len bytes) to the log at @level, one row a line, each line after @prefix_str. */
void print_hex_dump(const char *level, const char *prefix_str, int prefix_type, int rowsize,
		    int groupsize, const void *buf, size_t len, bool ascii);
