/*
 * Memory and string functions.  The compiler calls memcpy, memmove, memset and memcmp on its
 * own (structure copies and clears), so these are plain C-linkage functions, and their loops
 * must not be turned back into calls to themselves.
 */
#include <norvu/kernel.h>
#include <norvu/string.h>
#include <norvu/errno.h>

#ifdef __clang__
#define NO_LIBCALLS	/* clang leaves loops alone in freestanding code */
#else
#define NO_LIBCALLS	__attribute__((__optimize__("no-tree-loop-distribute-patterns")))
#endif

extern "C" {

NO_LIBCALLS void *memcpy(void *dest, const void *src, size_t count)
{
	char *d = (char *)dest;
	const char *s = (const char *)src;
	while (count--)
		*d++ = *s++;
	return dest;
}

NO_LIBCALLS void *memmove(void *dest, const void *src, size_t count)
{
	char *d = (char *)dest;
	const char *s = (const char *)src;
	if (d <= s || d >= s + count) {
		while (count--)
			*d++ = *s++;
	} else {
		d += count;
		s += count;
		while (count--)
			*--d = *--s;
	}
	return dest;
}

NO_LIBCALLS void *memset(void *s, int c, size_t count)
{
	char *p = (char *)s;
	while (count--)
		*p++ = (char)c;
	return s;
}

NO_LIBCALLS int memcmp(const void *cs, const void *ct, size_t count)
{
	const unsigned char *a = (const unsigned char *)cs, *b = (const unsigned char *)ct;
	for (; count; count--, a++, b++) {
		if (*a != *b)
			return *a < *b ? -1 : 1;
	}
	return 0;
}

int bcmp(const void *a, const void *b, size_t len)
{
	return memcmp(a, b, len);
}

void *memchr(const void *s, int c, size_t n)
{
	const unsigned char *p = (const unsigned char *)s;
	for (; n; n--, p++) {
		if (*p == (unsigned char)c)
			return (void *)p;
	}
	return nullptr;
}

NO_LIBCALLS size_t strlen(const char *s)
{
	const char *sc = s;
	while (*sc)
		sc++;
	return (size_t)(sc - s);
}

size_t strnlen(const char *s, size_t count)
{
	const char *sc = s;
	while (count-- && *sc)
		sc++;
	return (size_t)(sc - s);
}

int strcmp(const char *cs, const char *ct)
{
	unsigned char c1, c2;
	do {
		c1 = (unsigned char)*cs++;
		c2 = (unsigned char)*ct++;
		if (c1 != c2)
			return c1 < c2 ? -1 : 1;
	} while (c1);
	return 0;
}

int strncmp(const char *cs, const char *ct, size_t count)
{
	while (count--) {
		unsigned char c1 = (unsigned char)*cs++;
		unsigned char c2 = (unsigned char)*ct++;
		if (c1 != c2)
			return c1 < c2 ? -1 : 1;
		if (!c1)
			break;
	}
	return 0;
}

char *strchr(const char *s, int c)
{
	for (; *s != (char)c; s++) {
		if (*s == '\0')
			return nullptr;
	}
	return (char *)s;
}

char *strrchr(const char *s, int c)
{
	const char *last = nullptr;
	do {
		if (*s == (char)c)
			last = s;
	} while (*s++);
	return (char *)last;
}

char *strstr(const char *s1, const char *s2)
{
	size_t l2 = strlen(s2);
	if (!l2)
		return (char *)s1;
	for (size_t l1 = strlen(s1); l1 >= l2; l1--, s1++) {
		if (!memcmp(s1, s2, l2))
			return (char *)s1;
	}
	return nullptr;
}

} /* extern "C" */

ssize_t strscpy(char *dest, const char *src, size_t count)
{
	if (count == 0 || count > (size_t)__LONG_MAX__)
		return -E2BIG;

	size_t i;
	for (i = 0; i < count; i++) {
		dest[i] = src[i];
		if (!src[i])
			return (ssize_t)i;
	}
	dest[count - 1] = '\0';
	return -E2BIG;
}
