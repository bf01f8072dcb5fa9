/*
 * The format engine: vsnprintf() and the functions built on it.
 *
 * Conversions: %d %i %u %o %x %X %c %s %p %% with the flags "-+ #0", a field width and a
 * precision (both may be "*"), and the length modifiers hh h l ll z t j.  A NULL string prints
 * as "(null)".  %p prints the pointer's value as 16 hexadecimal digits.  Unlike the C library,
 * zero always prints a digit, and "%#x" of zero prints "0x0".
 */
#include <norvu/kernel.h>
#include <norvu/sprintf.h>
#include <norvu/string.h>

namespace {

enum format_flags : unsigned {
	ZEROPAD = 1,	/* pad with zero */
	SIGN = 2,	/* signed conversion */
	PLUS = 4,	/* show plus */
	SPACE = 8,	/* space if plus */
	LEFT = 16,	/* left justified */
	SMALL = 32,	/* lower-case hexadecimal */
	SPECIAL = 64,	/* prefix 0 or 0x */
};

struct printf_spec {
	unsigned flags;
	int field_width;	/* -1: none */
	int precision;		/* -1: none */
	unsigned base;
};

/* The output cursor: writes what fits, counts everything. */
struct out_buf {
	char *pos;
	char *end;

	void put(char c)
	{
		if (pos < end)
			*pos = c;
		++pos;
	}

	void repeat(char c, int n)
	{
		while (n-- > 0)
			put(c);
	}
};

void format_number(out_buf &out, unsigned long long num, bool negative, const printf_spec &spec)
{
	static const char digits_lower[] = "0123456789abcdef";
	static const char digits_upper[] = "0123456789ABCDEF";
	const char *digits = (spec.flags & SMALL) ? digits_lower : digits_upper;
	char tmp[24];
	int ndigits = 0;

	do {
		tmp[ndigits++] = digits[num % spec.base];
		num /= spec.base;
	} while (num);
	bool zero = ndigits == 1 && tmp[0] == '0';

	char sign = 0;
	if (spec.flags & SIGN) {
		if (negative)
			sign = '-';
		else if (spec.flags & PLUS)
			sign = '+';
		else if (spec.flags & SPACE)
			sign = ' ';
	}

	/* The alternate form: "0x" for hexadecimal (zero included), "0" for non-zero octal. */
	const char *prefix = "";
	if (spec.flags & SPECIAL) {
		if (spec.base == 16)
			prefix = (spec.flags & SMALL) ? "0x" : "0X";
		else if (spec.base == 8 && !zero)
			prefix = "0";
	}

	int precision = spec.precision;
	int zeros = precision > ndigits ? precision - ndigits : 0;
	int len = ndigits + zeros + (sign ? 1 : 0) + (int)strlen(prefix);
	int pad = spec.field_width > len ? spec.field_width - len : 0;

	bool zeropad = (spec.flags & ZEROPAD) && !(spec.flags & LEFT);
	if (zeropad) {
		zeros += pad;
		pad = 0;
	}
	if (!(spec.flags & LEFT))
		out.repeat(' ', pad);
	if (sign)
		out.put(sign);
	for (const char *p = prefix; *p; p++)
		out.put(*p);
	out.repeat('0', zeros);
	while (ndigits-- > 0)
		out.put(tmp[ndigits]);
	if (spec.flags & LEFT)
		out.repeat(' ', pad);
}

void format_string(out_buf &out, const char *s, const printf_spec &spec)
{
	if (!s)
		s = "(null)";
	int len = 0;
	while ((spec.precision < 0 || len < spec.precision) && s[len])
		len++;
	int pad = spec.field_width > len ? spec.field_width - len : 0;
	if (!(spec.flags & LEFT))
		out.repeat(' ', pad);
	for (int i = 0; i < len; i++)
		out.put(s[i]);
	if (spec.flags & LEFT)
		out.repeat(' ', pad);
}

int skip_atoi(const char **s)
{
	int i = 0;
	while (**s >= '0' && **s <= '9')
		i = i * 10 + *((*s)++) - '0';
	return i;
}

} /* namespace */

/*
 * vsnprintf(): format into @buf, writing at most @size bytes including the terminating NUL.
 * Returns the number of characters the whole output has, which may exceed @size - 1.
 */
int vsnprintf(char *buf, size_t size, const char *fmt, va_list args)
{
	if (size > (size_t)__INT_MAX__) {
		/* A size this large is a caller's arithmetic gone negative. */
		return 0;
	}

	out_buf out{ buf, buf + size };

	for (; *fmt; fmt++) {
		if (*fmt != '%') {
			out.put(*fmt);
			continue;
		}

		printf_spec spec{ 0, -1, -1, 10 };

		/* flags */
		for (bool more = true; more;) {
			switch (*++fmt) {
			case '-': spec.flags |= LEFT; break;
			case '+': spec.flags |= PLUS; break;
			case ' ': spec.flags |= SPACE; break;
			case '#': spec.flags |= SPECIAL; break;
			case '0': spec.flags |= ZEROPAD; break;
			default: more = false; break;
			}
		}

		/* field width */
		if (*fmt >= '0' && *fmt <= '9') {
			spec.field_width = skip_atoi(&fmt);
		} else if (*fmt == '*') {
			spec.field_width = va_arg(args, int);
			if (spec.field_width < 0) {
				spec.field_width = -spec.field_width;
				spec.flags |= LEFT;
			}
			fmt++;
		}

		/* precision */
		if (*fmt == '.') {
			fmt++;
			if (*fmt >= '0' && *fmt <= '9') {
				spec.precision = skip_atoi(&fmt);
			} else if (*fmt == '*') {
				spec.precision = va_arg(args, int);
				if (spec.precision < 0)
					spec.precision = -1;
				fmt++;
			} else {
				spec.precision = 0;
			}
		}

		/* length modifier */
		int qualifier = 0;
		switch (*fmt) {
		case 'h':
			qualifier = 'h';
			if (*++fmt == 'h') {
				qualifier = 'H';
				fmt++;
			}
			break;
		case 'l':
			qualifier = 'l';
			if (*++fmt == 'l') {
				qualifier = 'L';
				fmt++;
			}
			break;
		case 'L': case 'q': case 'j':
			qualifier = 'L';
			fmt++;
			break;
		case 'z': case 'Z': case 't':
			qualifier = 'z';
			fmt++;
			break;
		}

		switch (*fmt) {
		case 'c': {
			int pad = spec.field_width > 1 ? spec.field_width - 1 : 0;
			if (!(spec.flags & LEFT))
				out.repeat(' ', pad);
			out.put((char)va_arg(args, int));
			if (spec.flags & LEFT)
				out.repeat(' ', pad);
			continue;
		}
		case 's':
			format_string(out, va_arg(args, const char *), spec);
			continue;
		case 'p':
			spec.base = 16;
			spec.flags |= SMALL | ZEROPAD;
			spec.flags &= ~SPECIAL;
			if (spec.field_width < 0)
				spec.field_width = 16;
			format_number(out, (unsigned long)va_arg(args, void *), false, spec);
			continue;
		case '%':
			out.put('%');
			continue;
		case 'o':
			spec.base = 8;
			break;
		case 'x':
			spec.flags |= SMALL;
			__fallthrough;
		case 'X':
			spec.base = 16;
			break;
		case 'd':
		case 'i':
			spec.flags |= SIGN;
			break;
		case 'u':
			break;
		case '\0':
			/* A lone '%' at the end: print it, then stop. */
			out.put('%');
			fmt--;
			continue;
		default:
			/* Unknown conversion: print it as it stands. */
			out.put('%');
			out.put(*fmt);
			continue;
		}

		unsigned long long num;
		bool negative = false;
		if (spec.flags & SIGN) {
			long long v;
			switch (qualifier) {
			case 'L': v = va_arg(args, long long); break;
			case 'l': case 'z': v = va_arg(args, long); break;
			case 'h': v = (short)va_arg(args, int); break;
			case 'H': v = (signed char)va_arg(args, int); break;
			default: v = va_arg(args, int); break;
			}
			negative = v < 0;
			num = negative ? 0ULL - (unsigned long long)v : (unsigned long long)v;
		} else {
			switch (qualifier) {
			case 'L': num = va_arg(args, unsigned long long); break;
			case 'l': case 'z': num = va_arg(args, unsigned long); break;
			case 'h': num = (unsigned short)va_arg(args, int); break;
			case 'H': num = (unsigned char)va_arg(args, int); break;
			default: num = va_arg(args, unsigned int); break;
			}
		}
		format_number(out, num, negative, spec);
	}

	if (size > 0) {
		if (out.pos < out.end)
			*out.pos = '\0';
		else
			out.end[-1] = '\0';
	}
	return (int)(out.pos - buf);
}

int snprintf(char *buf, size_t size, const char *fmt, ...)
{
	va_list args;
	va_start(args, fmt);
	int i = vsnprintf(buf, size, fmt, args);
	va_end(args);
	return i;
}

/* vscnprintf(): like vsnprintf(), but returns the number of characters written to @buf. */
int vscnprintf(char *buf, size_t size, const char *fmt, va_list args)
{
	if (!size)
		return 0;
	int i = vsnprintf(buf, size, fmt, args);
	if (likely((size_t)i < size))
		return i;
	return (int)size - 1;
}

int scnprintf(char *buf, size_t size, const char *fmt, ...)
{
	va_list args;
	va_start(args, fmt);
	int i = vscnprintf(buf, size, fmt, args);
	va_end(args);
	return i;
}

int vsprintf(char *buf, const char *fmt, va_list args)
{
	return vsnprintf(buf, __INT_MAX__, fmt, args);
}

int sprintf(char *buf, const char *fmt, ...)
{
	va_list args;
	va_start(args, fmt);
	int i = vsnprintf(buf, __INT_MAX__, fmt, args);
	va_end(args);
	return i;
}
