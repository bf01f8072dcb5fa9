/*
 * The format engine's entry points.  snprintf() and vsnprintf() return the length the whole text
 * has, whether it fitted or not; the scnprintf() forms return what was actually stored.  With a
 * non-zero size the stored text is always a NUL-terminated prefix of the whole text.
 */
#pragma once

#include <norvu/compiler.h>
#include <norvu/types.h>
#include <norvu/gfp.h>

int __libc_name(vsnprintf)(char *buf, size_t size, const char *fmt, va_list args) __printf(3, 0);
int __libc_name(snprintf)(char *buf, size_t size, const char *fmt, ...) __printf(3, 4);
int __libc_name(vsprintf)(char *buf, const char *fmt, va_list args) __printf(2, 0);
int __libc_name(sprintf)(char *buf, const char *fmt, ...) __printf(2, 3);
int vscnprintf(char *buf, size_t size, const char *fmt, va_list args) __printf(3, 0);
int scnprintf(char *buf, size_t size, const char *fmt, ...) __printf(3, 4);

/*
 * Scanning: the number of values stored (%n and suppressed conversions do not count).  See
 * lib/vsprintf.cpp for the conversions and where they differ from the C library.
 */
int __libc_name(vsscanf)(const char *buf, const char *fmt, va_list args) __scanf(2, 0);
int __libc_name(sscanf)(const char *buf, const char *fmt, ...) __scanf(2, 3);

/*
 * The leading number of @cp in @base (0: detect "0x"/"0"), without white space or "+"; the
 * signed forms take one "-".  Overflow wraps silently.  *@endp (when not NULL) receives the
 * position after the last character used; the n forms read at most @max_chars characters.
 */
unsigned long long simple_strntoull(const char *startp, char **endp, unsigned int base,
				    size_t max_chars);
unsigned long long simple_strtoull(const char *cp, char **endp, unsigned int base);
unsigned long simple_strntoul(const char *cp, char **endp, unsigned int base, size_t max_chars);
unsigned long simple_strtoul(const char *cp, char **endp, unsigned int base);
long long simple_strntoll(const char *cp, char **endp, unsigned int base, size_t max_chars);
long long simple_strtoll(const char *cp, char **endp, unsigned int base);
long simple_strtol(const char *cp, char **endp, unsigned int base);

/* The formatted text in a new allocation (free it with kfree()), or NULL. */
char *kasprintf(gfp_t gfp, const char *fmt, ...) __printf(2, 3) __must_check;
char *kvasprintf(gfp_t gfp, const char *fmt, va_list args) __printf(2, 0) __must_check;
/* The same, or the caller's own constant: free it with kfree_const(). */
const char *kvasprintf_const(gfp_t gfp, const char *fmt, va_list args) __printf(2, 0) __must_check;

/*
 * The decimal form of @num right-aligned in at least @width characters, without a NUL; returns
 * the characters written, or 0 (nothing written) when that does not fit in @size bytes.
 */
int num_to_str(char *buf, int size, unsigned long long num, unsigned int width);

/* A format and its arguments, printed where a "%pV" conversion stands. */
struct va_format {
	const char *fmt;
	va_list *va;
};

/*
 * Binary printf: vbin_printf() records the arguments of @fmt in @bin_buf (@size 32-bit words)
 * and returns the words a complete record needs (it may exceed @size: then the record is
 * incomplete).  Extensions that read memory behind a pointer are formatted at once; plain,
 * raw, restricted, error and symbol pointers are kept as values.  bstr_printf() replays the
 * record with the same format, with the contract of vsnprintf().
 */
int vbin_printf(u32 *bin_buf, size_t size, const char *fmt, va_list args) __printf(3, 0);
int bstr_printf(char *buf, size_t size, const char *fmt, const u32 *bin_buf);

/*
 * Pointer output.  no_hash_pointers is set at start-up when plain %p shows raw addresses (for
 * other code that decides whether to show addresses); kptr_restrict is what %pK obeys.
 */
extern bool no_hash_pointers;
extern int kptr_restrict;

/* The 32-bit hash plain %p prints for @ptr; -EBUSY until the hashing key exists. */
int ptr_to_hashval(const void *ptr, unsigned long *hashval_out);

/* Called once by the slab allocator's start-up: settles no_hash_pointers. */
void hash_pointers_finalize(bool slub_debug);
