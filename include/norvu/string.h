/*
 * Memory and string functions.  These share their names with the C library: see
 * <norvu/host_names.h> for how host tests tell the two apart.
 */
#pragma once

#include <norvu/compiler.h>
#include <norvu/types.h>

extern "C" {
void *__libc_name(memcpy)(void *dest, const void *src, size_t count);
void *__libc_name(memmove)(void *dest, const void *src, size_t count);
void *__libc_name(memset)(void *s, int c, size_t count);
int __libc_name(memcmp)(const void *cs, const void *ct, size_t count);
int __libc_name(bcmp)(const void *a, const void *b, size_t len);
void *__libc_name(memchr)(const void *s, int c, size_t n);

size_t __libc_name(strlen)(const char *s);
size_t __libc_name(strnlen)(const char *s, size_t count);
int __libc_name(strcmp)(const char *cs, const char *ct);
int __libc_name(strncmp)(const char *cs, const char *ct, size_t count);
char *__libc_name(strchr)(const char *s, int c);
char *__libc_name(strrchr)(const char *s, int c);
char *__libc_name(strstr)(const char *s1, const char *s2);
}

/*
 * strscpy(): copy a NUL-terminated string into a buffer of @count bytes, always terminating it
 * when @count is not 0.  Returns the number of characters copied, or -E2BIG when the source did
 * not fit (the copy is then truncated).
 */
ssize_t strscpy(char *dest, const char *src, size_t count);
