/*
 * Appends to bounded text buffers (see <norvu/seq_buf.h>), and handing their text on: to a
 * sequence file, to user memory, to the kernel log.
 *
 * An append either stores all of its text and counts it, or marks the buffer as overflowed
 * and returns -1.  Formatted text must leave a byte to spare, so that the text can always be
 * terminated without losing a character; a formatted append that fails leaves its partial
 * text in the buffer, uncounted.
 */
#include <norvu/kernel.h>
#include <norvu/bug.h>
#include <norvu/dcache.h>
#include <norvu/err.h>
#include <norvu/errno.h>
#include <norvu/hexdump.h>
#include <norvu/printk.h>
#include <norvu/seq_buf.h>
#include <norvu/seq_file.h>
#include <norvu/sprintf.h>
#include <norvu/string.h>
#include <norvu/uaccess.h>

/* The bytes of one hex word of seq_buf_putmem_hex(). */
#define MAX_MEMHEX_BYTES	8U
#define HEX_CHARS		(MAX_MEMHEX_BYTES * 2 + 1)

static const char hex_asc[] = "0123456789abcdef";

/* Whether @len more bytes fit. */
static bool seq_buf_can_fit(const struct seq_buf *s, size_t len)
{
	return s->len + len <= s->size;
}

int seq_buf_print_seq(struct seq_file *m, struct seq_buf *s)
{
	return seq_write(m, s->buffer, seq_buf_used(s));
}

int seq_buf_vprintf(struct seq_buf *s, const char *fmt, va_list args)
{
	int len;

	WARN_ON(s->size == 0);

	if (s->len < s->size) {
		len = vsnprintf(s->buffer + s->len, s->size - s->len, fmt, args);
		if (s->len + (size_t)len < s->size) {
			s->len += (size_t)len;
			return 0;
		}
	}
	seq_buf_set_overflow(s);
	return -1;
}

int seq_buf_printf(struct seq_buf *s, const char *fmt, ...)
{
	va_list ap;
	int ret;

	va_start(ap, fmt);
	ret = seq_buf_vprintf(s, fmt, ap);
	va_end(ap);
	return ret;
}

int seq_buf_bprintf(struct seq_buf *s, const char *fmt, const u32 *binary)
{
	int ret;

	WARN_ON(s->size == 0);

	if (s->len < s->size) {
		ret = bstr_printf(s->buffer + s->len, s->size - s->len, fmt, binary);
		if (s->len + (size_t)ret < s->size) {
			s->len += (size_t)ret;
			return 0;
		}
	}
	seq_buf_set_overflow(s);
	return -1;
}

int seq_buf_puts(struct seq_buf *s, const char *str)
{
	size_t len = strlen(str);

	WARN_ON(s->size == 0);

	/* The NUL is stored but not counted: the next append overwrites it. */
	len += 1;
	if (seq_buf_can_fit(s, len)) {
		memcpy(s->buffer + s->len, str, len);
		s->len += len - 1;
		return 0;
	}
	seq_buf_set_overflow(s);
	return -1;
}

int seq_buf_putc(struct seq_buf *s, unsigned char c)
{
	WARN_ON(s->size == 0);

	if (seq_buf_can_fit(s, 1)) {
		s->buffer[s->len++] = (char)c;
		return 0;
	}
	seq_buf_set_overflow(s);
	return -1;
}

int seq_buf_putmem(struct seq_buf *s, const void *mem, unsigned int len)
{
	WARN_ON(s->size == 0);

	if (seq_buf_can_fit(s, len)) {
		memcpy(s->buffer + s->len, mem, len);
		s->len += len;
		return 0;
	}
	seq_buf_set_overflow(s);
	return -1;
}

int seq_buf_putmem_hex(struct seq_buf *s, const void *mem, unsigned int len)
{
	const unsigned char *data = (const unsigned char *)mem;
	char hex[HEX_CHARS];

	WARN_ON(s->size == 0);
	BUILD_BUG_ON(MAX_MEMHEX_BYTES * 2 >= HEX_CHARS);

	while (len) {
		unsigned int start_len = min(len, MAX_MEMHEX_BYTES);
		unsigned int j = 0;

		/* The chunk as a little-endian number: its last byte first. */
		for (unsigned int i = start_len; i-- > 0;) {
			hex[j++] = hex_asc[data[i] >> 4];
			hex[j++] = hex_asc[data[i] & 0xf];
		}
		if (WARN_ON_ONCE(j == 0 || j / 2 > len))
			break;

		hex[j++] = ' ';
		seq_buf_putmem(s, hex, j);
		if (seq_buf_has_overflowed(s))
			return -1;

		len -= start_len;
		data += start_len;
	}
	return 0;
}

int seq_buf_hex_dump(struct seq_buf *s, const char *prefix_str, int prefix_type, int rowsize,
		     int groupsize, const void *buf, size_t len, bool ascii)
{
	return hex_dump_rows(buf, len, rowsize, groupsize, ascii,
			     [&](size_t offset, const u8 *addr, const char *line) {
		switch (prefix_type) {
		case DUMP_PREFIX_ADDRESS:
			return seq_buf_printf(s, "%s%p: %s\n", prefix_str, (const void *)addr, line);
		case DUMP_PREFIX_OFFSET:
			return seq_buf_printf(s, "%s%.8x: %s\n", prefix_str, (unsigned int)offset,
					      line);
		default:
			return seq_buf_printf(s, "%s%s\n", prefix_str, line);
		}
	});
}

int seq_buf_path(struct seq_buf *s, const struct path *path, const char *esc)
{
	char *buf;
	size_t size = seq_buf_get_buf(s, &buf);
	int res = -1;

	WARN_ON(s->size == 0);
	if (size) {
		char *p = d_path(path, buf, (int)size);

		if (!IS_ERR(p)) {
			char *end = mangle_path(buf, p, esc);

			if (end)
				res = (int)(end - buf);
		}
	}
	seq_buf_commit(s, res);
	return res;
}

int seq_buf_to_user(struct seq_buf *s, char __user *ubuf, size_t start, int cnt)
{
	size_t len, not_copied;

	if (!cnt)
		return 0;

	len = seq_buf_used(s);
	if (len <= start)
		return -EBUSY;

	len -= start;
	if (cnt < 0 || (size_t)cnt > len)
		len = min(len, (size_t)__INT_MAX__);
	else
		len = (size_t)cnt;

	not_copied = copy_to_user(ubuf, s->buffer + start, len);
	if (not_copied == len)
		return -EFAULT;
	return (int)(len - not_copied);
}

void seq_buf_do_printk(struct seq_buf *s, const char *lvl)
{
	const char *start, *lf;

	if (s->size == 0 || s->len == 0)
		return;

	start = seq_buf_str(s);
	while ((lf = strchr(start, '\n'))) {
		int len = (int)(lf - start + 1);

		printk("%s%.*s", lvl, len, start);
		start = ++lf;
	}

	/* Text after the last newline (an overflowed buffer may end on its terminator). */
	if (start < s->buffer + seq_buf_used(s) && *start)
		printk("%s%s\n", lvl, start);
}
