/*
 * Option tables: match_token() finds the row of a table whose pattern matches a whole option
 * word ("uid=%u", "mode=%o", "name=%s") and captures the pieces that the conversions matched;
 * the match_*() converters then turn a capture into a value.
 *
 * Pattern language: literal text, "%%" for a "%", and at most MAX_OPT_ARGS captures:
 *   %s  the rest of the word (or a width's worth: "%8s"); never empty
 *   %d  a signed number, base detected     %u  an unsigned number, base detected
 *   %o  an octal number                    %x  a hexadecimal number
 * "%s" without a width takes the rest of the word, so nothing may follow it in a pattern.
 */
#pragma once

#include <norvu/compiler.h>
#include <norvu/types.h>

/* One row of an option table; the table ends with a row whose pattern is NULL. */
struct match_token {
	int token;
	const char *pattern;
};

typedef struct match_token match_table_t[];

/* The most captures one pattern may have. */
#define MAX_OPT_ARGS	3

/* A captured piece of the option word: [from, to). */
typedef struct {
	char *from;
	char *to;
} substring_t;

/*
 * The token of the first row of @table whose pattern matches all of @s, with its captures in
 * @args (which may also hold partial captures of rows that failed); the token of the final
 * row when none matches.
 */
int match_token(char *s, const struct match_token table[], substring_t args[]);

/*
 * Capture converters: 0 and *@result on success; -EINVAL when there is no number, -ERANGE
 * when the capture is 24 bytes or longer or the value does not fit.  match_int(), match_octal()
 * and match_hex() accept trailing bytes after the digits; match_uint() and match_u64() do not.
 */
int match_int(substring_t *s, int *result);
int match_uint(substring_t *s, unsigned int *result);
int match_u64(substring_t *s, u64 *result);
int match_octal(substring_t *s, int *result);
int match_hex(substring_t *s, int *result);

/* Whether @str matches @pattern, where "*" is any run of bytes and "?" any one byte. */
bool match_wildcard(const char *pattern, const char *str);

/* Copies the capture into @dest (at most @size - 1 bytes and a NUL); its full length. */
size_t match_strlcpy(char *dest, const substring_t *src, size_t size);
/* The capture in a new allocation (kfree() it), or NULL when memory is short. */
char *match_strdup(const substring_t *s) __must_check;
