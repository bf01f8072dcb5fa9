/*
 * String and memory functions.  Strings are compared as unsigned bytes; nothing here allocates,
 * sleeps or locks, so every function may be called from any context.
 *
 * The compiler calls memcpy, memmove, memset and memcmp on its own (structure copies and
 * clears), so these are plain C-linkage functions, and their loops must not be turned back into
 * calls to themselves.  In the kernel the block moves are the architecture's string
 * instructions; built for the host they are plain word loops, visible to the sanitizers.
 *
 * sized_strscpy(), memcmp() and memchr_inv() work eight bytes at a time: x86-64 is little-endian
 * and loads unaligned words at full speed.
 */
#include <norvu/kernel.h>
#include <norvu/bug.h>
#include <norvu/string.h>
#include <norvu/errno.h>
#ifdef NORVU_KERNEL
#include <arch/string_64.h>
#endif

#ifdef __clang__
#define NO_LIBCALLS	/* clang leaves loops alone in freestanding code */
#else
#define NO_LIBCALLS	__attribute__((__optimize__("no-tree-loop-distribute-patterns")))
#endif

#define REPEAT_BYTE(x)	((~0UL / 0xff) * (x))
#define WORD_ONES	REPEAT_BYTE(0x01)
#define WORD_HIGHS	REPEAT_BYTE(0x80)
#define STRING_PAGE_SIZE 4096UL

static __always_inline u64 load_word(const void *p)
{
	u64 v;

	__builtin_memcpy(&v, p, sizeof(v));
	return v;
}

static __always_inline void store_word(void *p, u64 v)
{
	__builtin_memcpy(p, &v, sizeof(v));
}

/*
 * A word that may run past the end of a string (never past its page): the bytes after the NUL
 * are read but never used, so the access is hidden from the address sanitizer.
 */
__attribute__((__no_sanitize_address__)) static u64 read_word_at_a_time(const void *p)
{
	return load_word(p);
}

/* Non-zero when @c has a zero byte; the lowest set bit marks the first one. */
static __always_inline u64 word_has_zero(u64 c)
{
	return (c - WORD_ONES) & ~c & WORD_HIGHS;
}

/* The index (0-7) of the first zero byte, from word_has_zero()'s non-zero result. */
static __always_inline unsigned int zero_byte_index(u64 bits)
{
	return (unsigned int)__builtin_ctzll(bits) >> 3;
}

/* The case folding of the character-class table: ASCII and Latin-1 capitals to small letters. */
static __always_inline unsigned char fold_case(unsigned char c)
{
	if ((c >= 'A' && c <= 'Z') || (c >= 0xc0 && c <= 0xde && c != 0xd7))
		return (unsigned char)(c + 0x20);
	return c;
}

extern "C" {

NO_LIBCALLS void *memcpy(void *dest, const void *src, size_t count)
{
#ifdef NORVU_KERNEL
	return __memcpy(dest, src, count);
#else
	char *d = (char *)dest;
	const char *s = (const char *)src;

	for (; count >= 32; count -= 32, d += 32, s += 32) {
		u64 a = load_word(s), b = load_word(s + 8), c = load_word(s + 16),
		    e = load_word(s + 24);

		store_word(d, a);
		store_word(d + 8, b);
		store_word(d + 16, c);
		store_word(d + 24, e);
	}
	for (; count >= 8; count -= 8, d += 8, s += 8)
		store_word(d, load_word(s));
	while (count--)
		*d++ = *s++;
	return dest;
#endif
}

NO_LIBCALLS void *memmove(void *dest, const void *src, size_t count)
{
#ifdef NORVU_KERNEL
	return __memmove(dest, src, count);
#else
	char *d = (char *)dest;
	const char *s = (const char *)src;

	/* Forwards unless the destination starts inside the source. */
	if ((uintptr_t)d - (uintptr_t)s >= count) {
		for (; count >= 8; count -= 8, d += 8, s += 8)
			store_word(d, load_word(s));
		while (count--)
			*d++ = *s++;
	} else {
		d += count;
		s += count;
		for (; count >= 8; count -= 8) {
			d -= 8;
			s -= 8;
			store_word(d, load_word(s));
		}
		while (count--)
			*--d = *--s;
	}
	return dest;
#endif
}

NO_LIBCALLS void *memset(void *s, int c, size_t count)
{
#ifdef NORVU_KERNEL
	return __memset(s, c, count);
#else
	char *p = (char *)s;
	u64 word = REPEAT_BYTE((u8)c);

	for (; count >= 32; count -= 32, p += 32) {
		store_word(p, word);
		store_word(p + 8, word);
		store_word(p + 16, word);
		store_word(p + 24, word);
	}
	for (; count >= 8; count -= 8, p += 8)
		store_word(p, word);
	while (count--)
		*p++ = (char)c;
	return s;
#endif
}

/* The difference of the first unequal bytes, as unsigned values; 0 when all are equal. */
NO_LIBCALLS int memcmp(const void *cs, const void *ct, size_t count)
{
	const unsigned char *a = (const unsigned char *)cs, *b = (const unsigned char *)ct;

	/* Whole words first, four at a time; an unequal word is resolved byte by byte below. */
	for (; count >= 32; count -= 32, a += 32, b += 32)
		if ((load_word(a) ^ load_word(b)) | (load_word(a + 8) ^ load_word(b + 8)) |
		    (load_word(a + 16) ^ load_word(b + 16)) | (load_word(a + 24) ^ load_word(b + 24)))
			break;
	for (; count >= 8; count -= 8, a += 8, b += 8)
		if (load_word(a) != load_word(b))
			break;
	for (; count; count--, a++, b++)
		if (*a != *b)
			return (int)*a - (int)*b;
	return 0;
}

int bcmp(const void *a, const void *b, size_t len)
{
	return memcmp(a, b, len);
}

void *memchr(const void *s, int c, size_t n)
{
	const unsigned char *p = (const unsigned char *)s;

	for (; n; n--, p++)
		if (*p == (unsigned char)c)
			return (void *)p;
	return nullptr;
}

/*
 * Word at a time once aligned: an aligned word never straddles a page, so reading the bytes
 * past the terminator inside the last word is safe (the address checker is told so).
 */
#ifdef NORVU_HOST
__attribute__((no_sanitize("address")))
#endif
NO_LIBCALLS size_t strlen(const char *s)
{
	const char *sc = s;
	const unsigned long *w;

	for (; (unsigned long)sc % sizeof(unsigned long); sc++)
		if (!*sc)
			return (size_t)(sc - s);
	for (w = (const unsigned long *)sc;; w++) {
		unsigned long v = *w;

		/* Non-zero exactly when some byte of v is zero. */
		if ((v - REPEAT_BYTE(0x01)) & ~v & REPEAT_BYTE(0x80))
			break;
	}
	for (sc = (const char *)w; *sc; sc++)
		;
	return (size_t)(sc - s);
}

size_t strnlen(const char *s, size_t count)
{
	const char *sc = s;

	while (count-- && *sc)
		sc++;
	return (size_t)(sc - s);
}

char *strcpy(char *dest, const char *src)
{
	char *tmp = dest;

	while ((*dest++ = *src++) != '\0')
		;
	return tmp;
}

char *stpcpy(char *dest, const char *src)
{
	while ((*dest++ = *src++) != '\0')
		;
	return dest - 1;
}

/* Exactly @count bytes: @src up to its NUL, then NULs; unterminated when @src is that long. */
NO_LIBCALLS char *strncpy(char *dest, const char *src, size_t count)
{
	char *tmp = dest;

	while (count) {
		if ((*tmp = *src) != 0)
			src++;
		tmp++;
		count--;
	}
	return dest;
}

char *strcat(char *dest, const char *src)
{
	char *tmp = dest;

	while (*dest)
		dest++;
	while ((*dest++ = *src++) != '\0')
		;
	return tmp;
}

/* At most @count bytes of @src, always followed by a NUL; nothing at all when @count is 0. */
char *strncat(char *dest, const char *src, size_t count)
{
	char *tmp = dest;

	if (count) {
		while (*dest)
			dest++;
		while ((*dest++ = *src++) != 0) {
			if (--count == 0) {
				*dest = '\0';
				break;
			}
		}
	}
	return tmp;
}

/*
 * Append @src to the string in @dest within @count bytes.  Returns the length it tried to
 * create.  The string already in @dest must be shorter than @count: anything else means the
 * caller lost track of its buffer, and going on would write past it.
 */
size_t strlcat(char *dest, const char *src, size_t count)
{
	size_t dsize = strlen(dest);
	size_t len = strlen(src);
	size_t res = dsize + len;

	BUG_ON(dsize >= count);

	dest += dsize;
	count -= dsize;
	if (len >= count)
		len = count - 1;
	memcpy(dest, src, len);
	dest[len] = 0;
	return res;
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

int strcasecmp(const char *s1, const char *s2)
{
	int c1, c2;

	do {
		c1 = fold_case((unsigned char)*s1++);
		c2 = fold_case((unsigned char)*s2++);
	} while (c1 == c2 && c1 != 0);
	return c1 - c2;
}

int strncasecmp(const char *s1, const char *s2, size_t len)
{
	unsigned char c1, c2;

	if (!len)
		return 0;
	do {
		c1 = (unsigned char)*s1++;
		c2 = (unsigned char)*s2++;
		if (!c1 || !c2)
			break;
		if (c1 == c2)
			continue;
		c1 = fold_case(c1);
		c2 = fold_case(c2);
		if (c1 != c2)
			break;
	} while (--len);
	return (int)c1 - (int)c2;
}

char *strchr(const char *s, int c)
{
	for (; *s != (char)c; s++)
		if (*s == '\0')
			return nullptr;
	return (char *)s;
}

char *strchrnul(const char *s, int c)
{
	while (*s && *s != (char)c)
		s++;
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

size_t strspn(const char *s, const char *accept)
{
	const char *p;

	for (p = s; *p; p++)
		if (!strchr(accept, *p))
			break;
	return (size_t)(p - s);
}

size_t strcspn(const char *s, const char *reject)
{
	const char *p;

	for (p = s; *p; p++)
		if (strchr(reject, *p))
			break;
	return (size_t)(p - s);
}

char *strpbrk(const char *cs, const char *ct)
{
	for (; *cs; cs++)
		if (strchr(ct, *cs))
			return (char *)cs;
	return nullptr;
}

char *strsep(char **s, const char *ct)
{
	char *sbegin = *s, *end;

	if (!sbegin)
		return nullptr;
	end = strpbrk(sbegin, ct);
	if (end)
		*end++ = '\0';
	*s = end;
	return sbegin;
}

char *strstr(const char *s1, const char *s2)
{
	size_t l1, l2 = strlen(s2);

	if (!l2)
		return (char *)s1;
	for (l1 = strlen(s1); l1 >= l2; l1--, s1++)
		if (!memcmp(s1, s2, l2))
			return (char *)s1;
	return nullptr;
}

} /* extern "C" */

/* @s2 lying wholly within the first @len bytes of @s1; a NUL in @s1 does not end the search. */
char *strnstr(const char *s1, const char *s2, size_t len)
{
	size_t l2 = strlen(s2);

	if (!l2)
		return (char *)s1;
	for (; len >= l2; len--, s1++)
		if (!memcmp(s1, s2, l2))
			return (char *)s1;
	return nullptr;
}

char *strnchr(const char *s, size_t count, int c)
{
	while (count--) {
		if (*s == (char)c)
			return (char *)s;
		if (*s++ == '\0')
			break;
	}
	return nullptr;
}

char *strnchrnul(const char *s, size_t count, int c)
{
	while (count-- && *s && *s != (char)c)
		s++;
	return (char *)s;
}

void *memscan(void *addr, int c, size_t size)
{
	unsigned char *p = (unsigned char *)addr;

	for (; size; size--, p++)
		if (*p == (unsigned char)c)
			break;
	return (void *)p;
}

static void *check_bytes8(const u8 *start, u8 value, unsigned int bytes)
{
	for (; bytes; bytes--, start++)
		if (*start != value)
			return (void *)start;
	return nullptr;
}

/* The first byte of [@start, @start + @bytes) that is not @c, or NULL. */
void *memchr_inv(const void *start, int c, size_t bytes)
{
	u8 value = (u8)c;
	const u8 *p = (const u8 *)start;
	u64 value64;
	unsigned int prefix;
	size_t words;

	if (bytes <= 16)
		return check_bytes8(p, value, (unsigned int)bytes);

	value64 = REPEAT_BYTE(value);
	prefix = (unsigned int)((8 - ((uintptr_t)p & 7)) & 7);
	if (prefix) {
		void *r = check_bytes8(p, value, prefix);

		if (r)
			return r;
		p += prefix;
		bytes -= prefix;
	}
	for (words = bytes / 8; words; words--, p += 8)
		if (load_word(p) != value64)
			return check_bytes8(p, value, 8);
	return check_bytes8(p, value, (unsigned int)(bytes % 8));
}

/*
 * Copy the string @src into @count bytes at @dest, always terminated unless @count is 0.
 * Returns the length copied, or -E2BIG when @count is 0 or absurd, or when @src was cut.
 *
 * Whole words are copied while they hold no NUL; the word holding it is stored with every byte
 * after the NUL cleared, so up to 7 bytes after the terminator (within @count) become zero.
 * Source words are read whole, up to 7 bytes past the NUL but never beyond @count or into the
 * next page (a word that would cross a page boundary is copied byte by byte instead), so a
 * short string at the end of mapped memory is safe.
 */
ssize_t sized_strscpy(char *dest, const char *src, size_t count)
{
	size_t max = count;
	size_t res = 0;

	if (count == 0)
		return -E2BIG;
	if (count > (size_t)__INT_MAX__) {
		WARN_ONCE(1, "strscpy: count %zu too large\n", count);
		return -E2BIG;
	}

	while (max >= 8) {
		size_t in_page = STRING_PAGE_SIZE - ((uintptr_t)(src + res) & (STRING_PAGE_SIZE - 1));
		u64 c, zero;

		if (in_page < 8) {
			/* Up to the page boundary a byte at a time; max stays above in_page. */
			for (; in_page; in_page--, res++, max--) {
				char b = src[res];

				dest[res] = b;
				if (!b)
					return (ssize_t)res;
			}
			continue;
		}

		c = read_word_at_a_time(src + res);
		zero = word_has_zero(c);
		if (zero) {
			unsigned int idx = zero_byte_index(zero);

			/* Keep the bytes before the NUL, clear it and everything after it. */
			store_word(dest + res, c & ((1ULL << (8 * idx)) - 1));
			return (ssize_t)(res + idx);
		}
		max -= 8;
		if (!max) {
			/* The buffer ends with this word: its last byte becomes the terminator. */
			store_word(dest + res, c & ~(0xffULL << 56));
			return -E2BIG;
		}
		store_word(dest + res, c);
		res += 8;
	}

	while (max > 1) {
		char b = src[res];

		dest[res] = b;
		if (!b)
			return (ssize_t)res;
		res++;
		max--;
	}

	/* The last byte of the buffer: a terminator in any case. */
	dest[res] = '\0';
	return src[res] ? -E2BIG : (ssize_t)res;
}
