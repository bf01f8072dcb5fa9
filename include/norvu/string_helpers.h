/*
 * Text transformations: sizes in human-readable units, escaping bytes into printable text and
 * back, allocated quotable copies of strings, command lines and file paths, and arrays of
 * numbered names.
 *
 * The escape engine never fails and never writes past its output size; it returns the length
 * the whole escaped text needs, so a first call with an output size of 0 measures it.
 */
#pragma once

#include <norvu/compiler.h>
#include <norvu/types.h>
#include <norvu/gfp.h>
#include <norvu/string.h>

struct device;
struct file;
struct task_struct;

/* The unit base (the low bit) and the presentation flags of string_get_size(). */
enum string_size_units : u32 {
	STRING_UNITS_10 = 0,			/* powers of 1000: kB, MB ... */
	STRING_UNITS_2 = 1,			/* powers of 1024: KiB, MiB ... */
	STRING_UNITS_MASK = 1,			/* selects the base */
	STRING_UNITS_NO_SPACE = 0x40000000,	/* "1.00MiB" rather than "1.00 MiB" */
	STRING_UNITS_NO_BYTES = 0x80000000,	/* "1.00 Mi" rather than "1.00 MiB" */
};

constexpr enum string_size_units operator|(enum string_size_units a, enum string_size_units b)
{
	return (enum string_size_units)((u32)a | (u32)b);
}

/*
 * string_get_size - the size of @size blocks of @blk_size bytes with three significant figures
 * ("1.50 GiB", "512 MB", "0 B") in @buf (@len bytes, terminated when @len > 0).  Returns what
 * snprintf() returns: the length of the whole text.
 */
int string_get_size(u64 size, u64 blk_size, enum string_size_units units, char *buf, int len);

/* Escape classes and modifiers of string_escape_mem(). */
#define ESC_SPACE	0x01	/* \t \n \v \f \r */
#define ESC_SPECIAL	0x02	/* \" \\ \a \e */
#define ESC_NULL	0x04	/* \0 */
#define ESC_OCTAL	0x08	/* \ooo, any byte reaching it */
#define ESC_ANY		(ESC_SPACE | ESC_SPECIAL | ESC_NULL | ESC_OCTAL)
#define ESC_NP		0x10	/* printable bytes (Latin-1) pass unescaped */
#define ESC_ANY_NP	(ESC_ANY | ESC_NP)
#define ESC_HEX		0x20	/* \xhh, any byte reaching it */
#define ESC_NA		0x40	/* ASCII bytes pass unescaped */
#define ESC_NAP		0x80	/* ASCII printable bytes pass unescaped */
#define ESC_APPEND	0x100	/* @only adds to the classes rather than restricting them */

/*
 * string_escape_mem - escape @isz bytes of @src into @dst (at most @osz bytes, no terminator).
 * Each byte goes through the first rule that applies: a non-empty @only that does not list it
 * (without ESC_APPEND) passes it; the modifiers ESC_NAP, ESC_NP and ESC_NA pass their bytes
 * (except, with ESC_APPEND, those listed in @only); then the first class among ESC_SPACE,
 * ESC_SPECIAL, ESC_NULL, ESC_OCTAL and ESC_HEX that is set and covers the byte escapes it;
 * otherwise it is copied.  Returns the length of the whole escaped text, which may exceed @osz.
 */
int string_escape_mem(const char *src, size_t isz, char *dst, size_t osz, unsigned int flags,
		      const char *only);

static inline int string_escape_mem_any_np(const char *src, size_t isz, char *dst, size_t osz,
					   const char *only)
{
	return string_escape_mem(src, isz, dst, osz, ESC_ANY_NP, only);
}

static inline int string_escape_str(const char *src, char *dst, size_t sz, unsigned int flags,
				    const char *only)
{
	return string_escape_mem(src, strlen(src), dst, sz, flags, only);
}

static inline int string_escape_str_any_np(const char *src, char *dst, size_t sz,
					   const char *only)
{
	return string_escape_str(src, dst, sz, ESC_ANY_NP, only);
}

/* Escape forms string_unescape() turns back into bytes. */
#define UNESC_SPACE	0x01	/* \n \r \t \v \f */
#define UNESC_OCTAL	0x02	/* \o, \oo, \ooo */
#define UNESC_HEX	0x04	/* \xh, \xhh */
#define UNESC_SPECIAL	0x08	/* \" \\ \a \e */
#define UNESC_ANY	(UNESC_SPACE | UNESC_OCTAL | UNESC_HEX | UNESC_SPECIAL)

/*
 * string_unescape - unescape the string @src into @dst, at most @size bytes with the
 * terminator (0: no limit).  @dst may be @src.  A backslash sequence that no enabled form
 * recognises is copied as it is.  Returns the length written, without the terminator.
 */
int string_unescape(const char *src, char *dst, size_t size, unsigned int flags);

static inline int string_unescape_inplace(char *buf, unsigned int flags)
{
	return string_unescape(buf, buf, 0, flags);
}

static inline int string_unescape_any(const char *src, char *dst, size_t size)
{
	return string_unescape(src, dst, size, UNESC_ANY);
}

static inline int string_unescape_any_inplace(char *buf)
{
	return string_unescape_any(buf, buf, 0);
}

/*
 * Allocated copies safe to print: the control characters \f \n \r \t \v \a \e, the backslash
 * and the double quote become \xhh.  Free them with kfree(); NULL when memory is short.
 * kstrdup_quotable_cmdline() joins the task's arguments with spaces; kstrdup_quotable_file()
 * gives the file's path, or "<unknown>", "<no_memory>" or "<too_long>".
 */
char *kstrdup_quotable(const char *src, gfp_t gfp) __must_check;
char *kstrdup_quotable_cmdline(struct task_struct *task, gfp_t gfp) __must_check;
char *kstrdup_quotable_file(struct file *file, gfp_t gfp) __must_check;

/* A copy of @src with every @old replaced by @new, or NULL. */
char *kstrdup_and_replace(const char *src, char old, char new_, gfp_t gfp) __must_check;

/*
 * The names "@prefix-0" ... "@prefix-(n-1)" and a NULL, all allocated; NULL when memory is
 * short (nothing is left allocated).  kfree_strarray() frees them (a NULL array is ignored).
 */
char **kasprintf_strarray(gfp_t gfp, const char *prefix, size_t n) __must_check;
void kfree_strarray(char **array, size_t n);

/* The record of a device-managed name array. */
struct strarray {
	char **array;
	size_t n;
};

/*
 * As kasprintf_strarray(), freed when the driver unbinds from @dev; ERR_PTR(-ENOMEM) on
 * failure.  devm_kfree_strarray() is the release of its record @res.
 */
char **devm_kasprintf_strarray(struct device *dev, const char *prefix, size_t n);
void devm_kfree_strarray(struct device *dev, void *res);
