/*
 * Memory and string functions.  Those that share their names with the C library are declared
 * with __libc_name(): see <norvu/host_names.h> for how host tests tell the two apart.
 *
 * Strings are compared as unsigned bytes.  None of these checks for NULL pointers.
 */
#pragma once

#include <norvu/compiler.h>
#include <norvu/types.h>
#include <norvu/gfp.h>

extern "C" {
void *__libc_name(memcpy)(void *dest, const void *src, size_t count);
void *__libc_name(memmove)(void *dest, const void *src, size_t count);
void *__libc_name(memset)(void *s, int c, size_t count);
/* The difference of the first unequal bytes (-255 to 255), or 0. */
int __libc_name(memcmp)(const void *cs, const void *ct, size_t count);
int __libc_name(bcmp)(const void *a, const void *b, size_t len);
void *__libc_name(memchr)(const void *s, int c, size_t n);

size_t __libc_name(strlen)(const char *s);
size_t __libc_name(strnlen)(const char *s, size_t count);
char *__libc_name(strcpy)(char *dest, const char *src);
/* Like strcpy(), but returns the address of the NUL written in @dest. */
char *__libc_name(stpcpy)(char *dest, const char *src);
char *__libc_name(strncpy)(char *dest, const char *src, size_t count);
char *__libc_name(strcat)(char *dest, const char *src);
/* Appends at most @count bytes and always a NUL; nothing when @count is 0. */
char *__libc_name(strncat)(char *dest, const char *src, size_t count);
/*
 * Appends @src within @count bytes and returns strlen(dest) + strlen(src) as they were before.
 * The string in @dest must be shorter than @count (a fatal error otherwise).
 */
size_t __libc_name(strlcat)(char *dest, const char *src, size_t count);
/* -1, 0 or 1. */
int __libc_name(strcmp)(const char *cs, const char *ct);
int __libc_name(strncmp)(const char *cs, const char *ct, size_t count);
/* The difference of the first bytes that differ after case folding (Latin-1 capitals too). */
int __libc_name(strcasecmp)(const char *s1, const char *s2);
int __libc_name(strncasecmp)(const char *s1, const char *s2, size_t len);
char *__libc_name(strchr)(const char *s, int c);
/* The first @c, or the terminating NUL. */
char *__libc_name(strchrnul)(const char *s, int c);
char *__libc_name(strrchr)(const char *s, int c);
size_t __libc_name(strspn)(const char *s, const char *accept);
size_t __libc_name(strcspn)(const char *s, const char *reject);
char *__libc_name(strpbrk)(const char *cs, const char *ct);
char *__libc_name(strsep)(char **s, const char *ct);
char *__libc_name(strstr)(const char *s1, const char *s2);
}

/*
 * Small string utilities.  White space is that of the Latin-1 character table (9-13, 32, 160).
 * skip_spaces() returns the first character that is not white space; strim() also cuts
 * trailing white space off (storing a NUL) and returns skip_spaces() of the string.
 */
char *skip_spaces(const char *str);
char *strim(char *s);

/* Equal strings, or equal but for one newline at the end of either: sysfs input "on\n". */
bool sysfs_streq(const char *s1, const char *s2);

/*
 * The index of the first of @n entries of @array equal to @string (exactly, respectively by
 * sysfs_streq()), or -EINVAL; a NULL entry ends the table early.
 */
int match_string(const char *const *array, size_t n, const char *string);
int __sysfs_match_string(const char *const *array, size_t n, const char *str);
#define sysfs_match_string(_a, _s)	__sysfs_match_string(_a, ARRAY_SIZE(_a), _s)

/* Replaces every @old in @str by @new_ in place; returns @str. */
char *strreplace(char *str, char old, char new_);

/* Copies min(@count, @dest_len) bytes and fills the rest of @dest_len bytes with @pad. */
void memcpy_and_pad(void *dest, size_t dest_len, const void *src, size_t count, int pad);

/* The first @s2 lying wholly within the first @len bytes of @s1, or NULL. */
char *strnstr(const char *s1, const char *s2, size_t len);
/* strchr() within @count bytes; NULL when the NUL or the limit comes first. */
char *strnchr(const char *s, size_t count, int c);
/* The first @c, the NUL or @s + @count, whichever comes first. */
char *strnchrnul(const char *s, size_t count, int c);
/* The first byte equal to @c, or @addr + @size (never NULL). */
void *memscan(void *addr, int c, size_t size);
/* The first byte that is not @c, or NULL when all @bytes bytes are @c. */
void *memchr_inv(const void *start, int c, size_t bytes);

/*
 * sized_strscpy(): copy a NUL-terminated string into a buffer of @count bytes, always
 * terminating it when @count is not 0.  Returns the number of characters copied, or -E2BIG
 * when @count is 0 or above INT_MAX, or when the source did not fit (the copy is then
 * truncated and terminated).  Up to 7 bytes after the terminator (within @count) may be zeroed.
 */
ssize_t sized_strscpy(char *dest, const char *src, size_t count);

static inline ssize_t strscpy(char *dest, const char *src, size_t count)
{
	return sized_strscpy(dest, src, count);
}

/* strscpy() into an array, whose size is known. */
template <size_t N> static inline ssize_t strscpy(char (&dest)[N], const char *src)
{
	return sized_strscpy(dest, src, N);
}

/*
 * argv_split(): the white-space-separated words of @str as a new NULL-terminated vector (the
 * word count stored through @argcp when not NULL), or NULL when memory is short.  Free it with
 * argv_free(), which also accepts NULL.
 */
char **argv_split(gfp_t gfp, const char *str, int *argcp) __must_check;
void argv_free(char **argv);
