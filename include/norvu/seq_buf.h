/*
 * Bounded text buffers.  A seq_buf describes a caller-owned buffer that text is appended to
 * piece by piece; nothing is ever written past it.  The first append that does not fit marks
 * the buffer as overflowed (len = size + 1) and fails, and so does every later append, so a
 * writer can check once at the end.  Clearing or initialising again starts over.
 *
 * A seq_buf has no lock: its owner serialises the writers.
 */
#pragma once

#include <norvu/compiler.h>
#include <norvu/types.h>
#include <norvu/bug.h>
#include <norvu/kernel.h>
#include <norvu/uaccess.h>

struct path;
struct seq_file;

struct seq_buf {
	char *buffer;	/* the caller's storage */
	size_t size;	/* its capacity in bytes */
	size_t len;	/* bytes of text stored; size + 1 once overflowed */
};

/* A buffer of @SIZE bytes declared with its descriptor, both named after @NAME. */
#define DECLARE_SEQ_BUF(NAME, SIZE)						\
	char __##NAME##_buffer[SIZE] = "";					\
	struct seq_buf NAME = { __##NAME##_buffer, SIZE, 0 }

static inline void seq_buf_clear(struct seq_buf *s)
{
	s->len = 0;
	if (s->size)
		s->buffer[0] = '\0';
}

static inline void seq_buf_init(struct seq_buf *s, char *buf, size_t size)
{
	s->buffer = buf;
	s->size = size;
	seq_buf_clear(s);
}

static inline bool seq_buf_has_overflowed(const struct seq_buf *s)
{
	return s->len > s->size;
}

static inline void seq_buf_set_overflow(struct seq_buf *s)
{
	s->len = s->size + 1;
}

/* The room left: 0 once overflowed. */
static inline size_t seq_buf_buffer_left(const struct seq_buf *s)
{
	if (seq_buf_has_overflowed(s))
		return 0;
	return s->size - s->len;
}

/* The bytes that hold text. */
static inline size_t seq_buf_used(const struct seq_buf *s)
{
	return min(s->len, s->size);
}

/*
 * The text as a C string: the NUL goes after it while there is room, else over the last
 * byte of the buffer (losing the last character).
 */
static inline const char *seq_buf_str(struct seq_buf *s)
{
	if (WARN_ON(s->size == 0))
		return "";

	if (seq_buf_buffer_left(s))
		s->buffer[s->len] = '\0';
	else
		s->buffer[s->size - 1] = '\0';
	return s->buffer;
}

/*
 * For writers that format in place: seq_buf_get_buf() gives the first free byte in *@bufp
 * and returns the room there (NULL and 0 when full or overflowed); seq_buf_commit() then adds
 * the @num bytes written, or marks overflow for a negative @num.
 */
static inline size_t seq_buf_get_buf(struct seq_buf *s, char **bufp)
{
	WARN_ON(s->len > s->size + 1);

	if (s->len < s->size) {
		*bufp = s->buffer + s->len;
		return s->size - s->len;
	}
	*bufp = nullptr;
	return 0;
}

static inline void seq_buf_commit(struct seq_buf *s, int num)
{
	if (num < 0) {
		seq_buf_set_overflow(s);
	} else {
		/* num must not exceed what seq_buf_get_buf() gave */
		BUG_ON(s->len + (size_t)num > s->size);
		s->len += (size_t)num;
	}
}

/*
 * Appends.  Each returns 0, or -1 when the text did not fit: the buffer is then overflowed.
 * A formatted text must fit with a byte to spare (for a terminator); raw bytes must only fit.
 */
int seq_buf_printf(struct seq_buf *s, const char *fmt, ...) __printf(2, 3);
int seq_buf_vprintf(struct seq_buf *s, const char *fmt, va_list args) __printf(2, 0);
/* Formats an argument record made by vbin_printf(). */
int seq_buf_bprintf(struct seq_buf *s, const char *fmt, const u32 *binary);
int seq_buf_puts(struct seq_buf *s, const char *str);
int seq_buf_putc(struct seq_buf *s, unsigned char c);
int seq_buf_putmem(struct seq_buf *s, const void *mem, unsigned int len);
/* The bytes as hex words of up to 8 bytes each (little-endian order), each with a blank. */
int seq_buf_putmem_hex(struct seq_buf *s, const void *mem, unsigned int len);
/* Rows as print_hex_dump() logs them (without the log level). */
int seq_buf_hex_dump(struct seq_buf *s, const char *prefix_str, int prefix_type, int rowsize,
		     int groupsize, const void *buf, size_t len, bool ascii);

/*
 * The path name of @path with the characters in @esc as \ooo.  Returns the length appended,
 * or -1 (the path could not be resolved, or did not fit).
 */
int seq_buf_path(struct seq_buf *s, const struct path *path, const char *esc);

/*
 * Copies the text from offset @start to user memory, at most @cnt bytes.  Returns the bytes
 * copied (a partial copy counts), 0 for a @cnt of 0, -EBUSY when @start is at or past the
 * end of the text, -EFAULT when nothing could be copied.
 */
int seq_buf_to_user(struct seq_buf *s, char __user *ubuf, size_t start, int cnt);

/* Writes the text to a sequence file; returns seq_write()'s result. */
int seq_buf_print_seq(struct seq_file *m, struct seq_buf *s);

/* Logs the text line by line, each after the log-level prefix @lvl. */
void seq_buf_do_printk(struct seq_buf *s, const char *lvl);
