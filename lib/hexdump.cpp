/*
 * Hexadecimal text: hex_to_bin(), hex2bin() and bin2hex() for digits and whole buffers, one
 * row of a hex dump as text (hex_dump_to_buffer), and whole buffers into the kernel log
 * (print_hex_dump), as descriptor and poison reports print them.
 */
#include <norvu/errno.h>
#include <norvu/hexdump.h>
#include <norvu/kernel.h>
#include <norvu/printk.h>
#include <norvu/sprintf.h>

static const char hex_digits[] = "0123456789abcdef";

int hex_to_bin(unsigned char ch)
{
	unsigned char cu = ch & 0xdf;	/* upper case for letters */

	/*
	 * Each term is masked in by the sign bits of two differences that are both negative only
	 * inside its range of characters.
	 */
	return -1 +
		((ch - '0' + 1) & (unsigned int)((ch - '9' - 1) & ('0' - 1 - ch)) >> 8) +
		((cu - 'A' + 11) & (unsigned int)((cu - 'F' - 1) & ('A' - 1 - cu)) >> 8);
}

int hex2bin(u8 *dst, const char *src, size_t count)
{
	while (count--) {
		int hi, lo;

		hi = hex_to_bin((unsigned char)*src++);
		if (unlikely(hi < 0))
			return -EINVAL;
		lo = hex_to_bin((unsigned char)*src++);
		if (unlikely(lo < 0))
			return -EINVAL;

		*dst++ = (u8)((hi << 4) | lo);
	}
	return 0;
}

char *bin2hex(char *dst, const void *src, size_t count)
{
	const u8 *_src = (const u8 *)src;

	while (count--) {
		u8 b = *_src++;

		*dst++ = hex_digits[b >> 4];
		*dst++ = hex_digits[b & 0xf];
	}
	return dst;
}

/* A group read as one number in host byte order, from any alignment. */
template <typename T>
static inline T hex_dump_group(const u8 *p)
{
	T v;

	__builtin_memcpy(&v, p, sizeof(v));
	return v;
}

static bool hex_dump_printable(u8 ch)
{
	return ch >= 0x20 && ch < 0x7f;
}

int hex_dump_to_buffer(const void *buf, size_t len, int rowsize, int groupsize, char *linebuf,
		       size_t linebuflen, bool ascii)
{
	const u8 *ptr = (const u8 *)buf;
	int ngroups, ascii_column, ret;
	size_t lx = 0, j;
	u8 ch;

	if (rowsize != 16 && rowsize != 32)
		rowsize = 16;

	if (len > (size_t)rowsize)		/* one row at a time */
		len = (size_t)rowsize;
	if (groupsize != 1 && groupsize != 2 && groupsize != 4 && groupsize != 8)
		groupsize = 1;
	if ((len % (size_t)groupsize) != 0)	/* no mixed group sizes in one line */
		groupsize = 1;

	ngroups = (int)(len / (size_t)groupsize);
	ascii_column = rowsize * 2 + rowsize / groupsize + 1;

	if (!linebuflen)
		goto overflow1;

	if (!len)
		goto nil;

	if (groupsize > 1) {
		for (j = 0; j < (size_t)ngroups; j++) {
			const char *sep = j ? " " : "";
			const u8 *group = ptr + j * (size_t)groupsize;

			if (groupsize == 8)
				ret = snprintf(linebuf + lx, linebuflen - lx, "%s%16.16llx", sep,
					       hex_dump_group<unsigned long long>(group));
			else if (groupsize == 4)
				ret = snprintf(linebuf + lx, linebuflen - lx, "%s%8.8x", sep,
					       hex_dump_group<u32>(group));
			else
				ret = snprintf(linebuf + lx, linebuflen - lx, "%s%4.4x", sep,
					       hex_dump_group<u16>(group));
			if ((size_t)ret >= linebuflen - lx)
				goto overflow1;

			lx += (size_t)ret;
		}
	} else {
		/* Each character is stored only with room for it and a terminator. */
		for (j = 0; j < len; j++) {
			if (linebuflen < lx + 2)
				goto overflow2;
			ch = ptr[j];
			linebuf[lx++] = hex_digits[ch >> 4];
			if (linebuflen < lx + 2)
				goto overflow2;
			linebuf[lx++] = hex_digits[ch & 0xf];
			if (linebuflen < lx + 2)
				goto overflow2;
			linebuf[lx++] = ' ';
		}
		if (j)
			lx--;		/* no space after the last byte */
	}
	if (!ascii)
		goto nil;

	while (lx < (size_t)ascii_column) {
		if (linebuflen < lx + 2)
			goto overflow2;
		linebuf[lx++] = ' ';
	}
	for (j = 0; j < len; j++) {
		if (linebuflen < lx + 2)
			goto overflow2;
		ch = ptr[j];
		linebuf[lx++] = hex_dump_printable(ch) ? (char)ch : '.';
	}
nil:
	linebuf[lx] = '\0';
	return (int)lx;
overflow2:
	linebuf[lx++] = '\0';
overflow1:
	/* The length the whole line would have had, so that a caller can size its buffer. */
	if (ascii)
		return ascii_column + (int)len;
	return ngroups ? (groupsize * 2 + 1) * ngroups - 1 : 0;
}

void print_hex_dump(const char *level, const char *prefix_str, int prefix_type, int rowsize,
		    int groupsize, const void *buf, size_t len, bool ascii)
{
	hex_dump_rows(buf, len, rowsize, groupsize, ascii,
		      [&](size_t offset, const u8 *addr, const char *line) {
		switch (prefix_type) {
		case DUMP_PREFIX_ADDRESS:
			printk("%s%s%p: %s\n", level, prefix_str, (const void *)addr, line);
			break;
		case DUMP_PREFIX_OFFSET:
			printk("%s%s%.8zx: %s\n", level, prefix_str, offset, line);
			break;
		default:
			printk("%s%s%s\n", level, prefix_str, line);
			break;
		}
		return 0;
	});
}
