/*
 * Option tables: matching option words against patterns with captures, and the converters
 * for the captured pieces.  Nothing here modifies the option word or keeps state.
 */
#include <norvu/kernel.h>
#include <norvu/errno.h>
#include <norvu/gfp.h>
#include <norvu/kstrtox.h>
#include <norvu/parser.h>
#include <norvu/slab.h>
#include <norvu/sprintf.h>
#include <norvu/string.h>

/* Capture converters copy into a buffer of this size: 23 characters and a NUL. */
#define NUMBER_BUF_LEN	24

static bool is_decimal(char c)
{
	return c >= '0' && c <= '9';
}

/* Whether pattern @p matches all of @s; captures go to @args. */
static bool match_one(char *s, const char *p, substring_t args[])
{
	int argc = 0;

	if (!p)
		return true;

	for (;;) {
		const char *meta = strchr(p, '%');
		unsigned long width = 0;
		bool has_width = false;

		if (!meta)
			return strcmp(p, s) == 0;
		if (strncmp(p, s, (size_t)(meta - p)))
			return false;
		s += meta - p;
		p = meta + 1;

		if (is_decimal(*p)) {
			width = simple_strtoul(p, (char **)&p, 10);
			has_width = true;
		} else if (*p == '%') {
			if (*s++ != '%')
				return false;
			p++;
			continue;
		}

		if (argc >= MAX_OPT_ARGS)
			return false;

		args[argc].from = s;
		switch (*p++) {
		case 's': {
			size_t len = strlen(s);

			if (len == 0)
				return false;
			if (has_width && width < len)
				len = width;
			args[argc].to = s + len;
			break;
		}
		case 'd':
			simple_strtol(s, &args[argc].to, 0);
			goto num;
		case 'u':
			simple_strtoul(s, &args[argc].to, 0);
			goto num;
		case 'o':
			simple_strtoul(s, &args[argc].to, 8);
			goto num;
		case 'x':
			simple_strtoul(s, &args[argc].to, 16);
num:
			if (args[argc].to == args[argc].from)
				return false;
			break;
		default:
			return false;
		}
		s = args[argc].to;
		argc++;
	}
}

int match_token(char *s, const struct match_token table[], substring_t args[])
{
	const struct match_token *p;

	for (p = table; !match_one(s, p->pattern, args); p++)
		;
	return p->token;
}

/* The capture as a NUL-terminated number text in @buf; false when it does not fit. */
static bool match_number_text(const substring_t *s, char (&buf)[NUMBER_BUF_LEN])
{
	return match_strlcpy(buf, s, sizeof(buf)) < sizeof(buf);
}

static int match_number(substring_t *s, int *result, unsigned int base)
{
	char buf[NUMBER_BUF_LEN];
	bool negative;
	const char *digits;
	unsigned int radix = base;
	unsigned long long mag;
	unsigned int rv;
	char *endp;

	if (!match_number_text(s, buf))
		return -ERANGE;
	negative = buf[0] == '-';
	/* Where simple_strtol() stops reading. */
	simple_strtol(buf, &endp, base);
	/* Where the digits start: after a "-" and after a "0x" that selected base 16. */
	digits = negative ? buf + 1 : buf;
	digits = _parse_integer_fixup_radix(digits, &radix);
	if (endp <= digits)
		return -EINVAL;
	/*
	 * The range is checked on the magnitude of the digits: the 64-bit scan wraps silently and
	 * could turn a huge number into a small one.
	 */
	rv = _parse_integer_limit(digits, radix, &mag, (size_t)(endp - digits));
	if ((rv & KSTRTOX_OVERFLOW) || mag > (negative ? 1ULL << 31 : (u64)__INT_MAX__))
		return -ERANGE;
	*result = negative ? (int)-(long long)mag : (int)mag;
	return 0;
}

int match_int(substring_t *s, int *result)
{
	return match_number(s, result, 0);
}

int match_uint(substring_t *s, unsigned int *result)
{
	char buf[NUMBER_BUF_LEN];

	if (!match_number_text(s, buf))
		return -ERANGE;
	return kstrtouint(buf, 10, result);
}

int match_u64(substring_t *s, u64 *result)
{
	char buf[NUMBER_BUF_LEN];

	if (!match_number_text(s, buf))
		return -ERANGE;
	return kstrtou64(buf, 0, result);
}

int match_octal(substring_t *s, int *result)
{
	return match_number(s, result, 8);
}

int match_hex(substring_t *s, int *result)
{
	return match_number(s, result, 16);
}

bool match_wildcard(const char *pattern, const char *str)
{
	const char *s = str;
	const char *p = pattern;
	bool star = false;

	while (*s) {
		switch (*p) {
		case '?':
			s++;
			p++;
			break;
		case '*':
			star = true;
			str = s;
			if (!*++p)
				return true;
			pattern = p;
			break;
		default:
			if (*s == *p) {
				s++;
				p++;
			} else {
				if (!star)
					return false;
				/* Let the last "*" take one more byte and try again. */
				str++;
				s = str;
				p = pattern;
			}
			break;
		}
	}
	/* What is left of the pattern must match the empty string: any number of "*". */
	while (*p == '*')
		p++;
	return !*p;
}

size_t match_strlcpy(char *dest, const substring_t *src, size_t size)
{
	size_t ret = (size_t)(src->to - src->from);

	if (size) {
		size_t len = ret >= size ? size - 1 : ret;

		memcpy(dest, src->from, len);
		dest[len] = '\0';
	}
	return ret;
}

char *match_strdup(const substring_t *s)
{
	return kmemdup_nul(s->from, (size_t)(s->to - s->from), GFP_KERNEL);
}
