/*
 * The format engine: vsnprintf() and the functions built on it.
 *
 * Every log line and most names of kernel objects go through here, from any context, NMI
 * included, so nothing takes a lock or allocates (kasprintf() aside), nothing writes past the
 * buffer, and the return value is always the length the whole text has.
 *
 * The parser (format_decode) is table-driven: one 256-entry table for length qualifiers and
 * conversions, one 17-entry table for flags.  It hands back one conversion at a time; the
 * printers (number, string, pointer) write it.  Decimal numbers come out two digits per step
 * from a pair table, dividing by reciprocal multiplication.
 *
 * Where this differs from the C library: zero always prints a digit ("%.0d" of 0 is "0"),
 * "%#x" of 0 is "0x0", '0' pads also when a precision is given, a negative '*' precision means
 * precision 0, "%.s" sets no precision, "%H" is a byte qualifier, NULL and error pointers print
 * "(null)" and "(efault)" as strings, %p never shows a kernel address, and an unknown conversion
 * (%n, %f, %j ...) ends the output there with a warning.
 *
 * Pointers: plain %p prints a keyed hash of the address (SipHash under a random key, 32 bits),
 * so that equal pointers can be matched in a log without revealing where objects live; the
 * letters after the 'p' select an extension that prints what the pointer points to instead
 * (symbols, resources, addresses, buffers, bitmaps, names of dentries, devices and clocks, flag
 * words, dates, firmware nodes, nested formats).  Every extension that reads through its
 * pointer first refuses NULL, small and error values with "(null)" or "(efault)".
 *
 * Binary printf (vbin_printf, bstr_printf) records a format's arguments now and formats them
 * later, for tracing.
 */
#include <norvu/kernel.h>
#include <norvu/bitmap.h>
#include <norvu/blkdev.h>
#include <norvu/bug.h>
#include <norvu/clk.h>
#include <norvu/cred.h>
#include <norvu/dcache.h>
#include <norvu/err.h>
#include <norvu/errname.h>
#include <norvu/errno.h>
#include <norvu/find.h>
#include <norvu/fs.h>
#include <norvu/init.h>
#include <norvu/ioport.h>
#include <norvu/kallsyms.h>
#include <norvu/kstrtox.h>
#include <norvu/mm.h>
#include <norvu/mmdebug.h>
#include <norvu/notifier.h>
#include <norvu/preempt.h>
#include <norvu/property.h>
#include <norvu/random.h>
#include <norvu/range.h>
#include <norvu/rcupdate.h>
#include <norvu/rtc.h>
#include <norvu/sched.h>
#include <norvu/siphash.h>
#include <norvu/slab.h>
#include <norvu/sprintf.h>
#include <norvu/string.h>
#include <norvu/time.h>
#include <norvu/fortify-string.h>
#include <norvu/string_helpers.h>

#include "vsprintf.h"

const char hex_asc[] = "0123456789abcdef";
const char hex_asc_upper[] = "0123456789ABCDEF";

/* One-time warning flags: plain bytes, as a warning may come from any context. */
static bool field_width_warned;		/* shared by every field-width clamp */
static bool precision_warned;
static bool invalid_conversion_warned;

/*
 * decpair[n]: the two digits of n (0..99), the low digit first, since digits are generated in
 * reverse.
 */
struct decpair_table {
	char d[100][2];

	constexpr decpair_table() : d()
	{
		for (int n = 0; n < 100; n++) {
			d[n][0] = (char)('0' + n % 10);
			d[n][1] = (char)('0' + n / 10);
		}
	}
};
static constexpr decpair_table decpair;

static __always_inline void put_pair(char *buf, unsigned int n)
{
	__builtin_memcpy(buf, decpair.d[n], 2);
}

/* r / 100 for r below 10^8: 0x28f5c29 is 2^32 / 100 rounded up, exact in that range. */
static __always_inline unsigned int div100(unsigned int r)
{
	return (unsigned int)(((u64)r * 0x28f5c29) >> 32);
}

/* Exactly eight digits of @r (below 10^8), least significant first. */
char *put_dec_full8(char *buf, unsigned int r)
{
	unsigned int q;

	q = div100(r);
	put_pair(buf, r - 100 * q);
	r = q;
	q = div100(r);
	put_pair(buf + 2, r - 100 * q);
	r = q;
	q = div100(r);
	put_pair(buf + 4, r - 100 * q);
	put_pair(buf + 6, q);
	return buf + 8;
}

/*
 * The digits of @r (below 10^8) without leading zeros, least significant first.  The last pair
 * is stored whole, so the caller's buffer has a byte to spare.
 */
char *put_dec_trunc8(char *buf, unsigned int r)
{
	unsigned int q;

	while (r > 99) {
		q = div100(r);
		put_pair(buf, r - 100 * q);
		buf += 2;
		r = q;
	}
	put_pair(buf, r);
	return buf + (r > 9 ? 2 : 1);
}

/*
 * The decimal digits of @n, least significant first.  The divisions by 10^8 of a 64-bit value
 * are constant divisions, which the compiler turns into multiplications.
 */
char *put_dec(char *buf, unsigned long long n)
{
	unsigned long long q;

	if (n < 100000000)
		return put_dec_trunc8(buf, (unsigned int)n);
	q = n / 100000000;
	buf = put_dec_full8(buf, (unsigned int)(n - q * 100000000));
	if (n >= 10000000000000000ULL) {
		n = q;
		q = n / 100000000;
		buf = put_dec_full8(buf, (unsigned int)(n - q * 100000000));
	}
	return put_dec_trunc8(buf, (unsigned int)q);
}

/*
 * num_to_str(): the decimal form of @num, right-aligned with spaces in at least @width
 * characters, without a NUL.  Returns the number of characters written, or 0 (nothing
 * written) when they would not fit in @size.
 */
int num_to_str(char *buf, int size, unsigned long long num, unsigned int width)
{
	char tmp[sizeof(num) * 3] __aligned(2);
	int idx, len;

	if (num <= 9) {
		tmp[0] = (char)('0' + num);
		len = 1;
	} else {
		len = (int)(put_dec(tmp, num) - tmp);
	}

	if (size < 0 || len > size || width > (unsigned int)size)
		return 0;

	int pad = width > (unsigned int)len ? (int)width - len : 0;
	for (idx = 0; idx < pad; ++idx)
		buf[idx] = ' ';
	for (idx = 0; idx < len; ++idx)
		buf[idx + pad] = tmp[len - idx - 1];
	return len + pad;
}

/* Store @c at the cursor if it is below @end; advance in any case. */
static __always_inline char *put_char(char *buf, char *end, char c)
{
	if (buf < end)
		*buf = c;
	return buf + 1;
}

static __always_inline char *put_repeat(char *buf, char *end, char c, int n)
{
	while (n-- > 0)
		buf = put_char(buf, end, c);
	return buf;
}

/*
 * Store the @n digits that put_dec() left at @src in reading order.  put_dec() stored them as
 * two-byte pairs from the start of @src, so reading them back pair by pair (rather than in
 * wider words spanning several stores) lets every load take its data straight from its store.
 */
static __always_inline char *copy_reversed_pairs(char *dst, const char *src, int n)
{
	if (n & 1) {
		n--;
		*dst++ = src[n];
	}
	while (n > 0) {
		u16 pair;

		n -= 2;
		__builtin_memcpy(&pair, src + n, 2);
		pair = __builtin_bswap16(pair);
		__builtin_memcpy(dst, &pair, 2);
		dst += 2;
	}
	return dst;
}

/*
 * number(): an unsigned 64-bit value (signed when FMT_SIGNED is set) with sign, base prefix,
 * precision and field width.
 */
static __always_inline char *__number(char *buf, char *end, unsigned long long num,
				      struct printf_spec spec)
{
	/* Digits, least significant first; put_dec() may store one byte more than it keeps. */
	char tmp[3 * sizeof(num)] __aligned(2);
	char sign;
	char locase;
	int need_pfx = ((spec.flags & FMT_ALTERNATE) && spec.base != 10);
	int i;
	bool is_zero = num == 0LL;
	int field_width = spec.field_width;
	int precision = spec.precision;

	/* Or-ing 0x20 into an upper-case digit or 'X' gives lower case and leaves 0-9 alone. */
	locase = (char)(spec.flags & FMT_LOWER);
	if (spec.flags & FMT_LEFT)
		spec.flags &= (u8)~FMT_ZEROPAD;
	sign = 0;
	if (spec.flags & FMT_SIGNED) {
		if ((signed long long)num < 0) {
			sign = '-';
			num = -num;
			field_width--;
		} else if (spec.flags & FMT_PLUS) {
			sign = '+';
			field_width--;
		} else if (spec.flags & FMT_SPACE) {
			sign = ' ';
			field_width--;
		}
	}
	if (need_pfx) {
		if (spec.base == 16)
			field_width -= 2;
		else if (!is_zero)
			field_width--;
	}

	i = 0;
	if (num < spec.base) {
		tmp[i++] = (char)(hex_asc_upper[num] | locase);
	} else if (spec.base != 10) {
		int mask = spec.base - 1;
		int shift = spec.base == 16 ? 4 : 3;

		do {
			tmp[i++] = (char)(hex_asc_upper[((unsigned char)num) & mask] | locase);
			num >>= shift;
		} while (num);
	} else {
		i = (int)(put_dec(tmp, num) - tmp);
	}

	if (i > precision)
		precision = i;
	field_width -= precision;

	/* The length of the whole field. */
	int total = precision + (sign ? 1 : 0) + (need_pfx ? (spec.base == 16 ? 2 : !is_zero) : 0) +
		    (field_width > 0 ? field_width : 0);
	/* Nothing of it can be stored (measuring, or past the end already): just count it. */
	if (buf >= end)
		return buf + total;
	/* All of it fits: store without checking each character. */
	if (likely(total <= end - buf)) {
		char *p = buf;

		if (!(spec.flags & (FMT_ZEROPAD | FMT_LEFT)))
			while (--field_width >= 0)
				*p++ = ' ';
		if (sign)
			*p++ = sign;
		if (need_pfx) {
			if (spec.base == 16) {
				*p++ = '0';
				*p++ = (char)('X' | locase);
			} else if (!is_zero) {
				*p++ = '0';
			}
		}
		if (!(spec.flags & FMT_LEFT)) {
			char c = (spec.flags & FMT_ZEROPAD) ? '0' : ' ';

			while (--field_width >= 0)
				*p++ = c;
		}
		while (i <= --precision)
			*p++ = '0';
		if (spec.base == 10)
			p = copy_reversed_pairs(p, tmp, i);
		else
			while (--i >= 0)
				*p++ = tmp[i];
		while (--field_width >= 0)
			*p++ = ' ';
		return p;
	}

	/* Leading spaces. */
	if (!(spec.flags & (FMT_ZEROPAD | FMT_LEFT))) {
		buf = put_repeat(buf, end, ' ', field_width);
		field_width = 0;
	}
	if (sign)
		buf = put_char(buf, end, sign);
	if (need_pfx) {
		if (spec.base == 16) {
			buf = put_char(buf, end, '0');
			buf = put_char(buf, end, (char)('X' | locase));
		} else if (!is_zero) {
			buf = put_char(buf, end, '0');
		}
	}
	/* Zero or space padding of a right-justified field. */
	if (!(spec.flags & FMT_LEFT)) {
		buf = put_repeat(buf, end, (spec.flags & FMT_ZEROPAD) ? '0' : ' ', field_width);
		field_width = 0;
	}
	/* Zeros up to the precision, then the digits. */
	buf = put_repeat(buf, end, '0', precision - i);
	while (--i >= 0)
		buf = put_char(buf, end, tmp[i]);
	/* Trailing spaces of a left-justified field. */
	return put_repeat(buf, end, ' ', field_width);
}

char *number(char *buf, char *end, unsigned long long num, struct printf_spec spec)
{
	return __number(buf, end, num, spec);
}

/*
 * special_hex_number(): "0x" and exactly 2 * @size lower-case hex digits (more if the value is
 * wider).
 */
char *special_hex_number(char *buf, char *end, unsigned long long num, int size)
{
	struct printf_spec spec;

	spec.flags = FMT_ALTERNATE | FMT_LOWER | FMT_ZEROPAD;
	spec.base = 16;
	spec.precision = -1;
	spec.field_width = 2 + 2 * size;
	return number(buf, end, num, spec);
}

/* Move the @len bytes just produced at @buf right by @spaces and fill the gap with spaces. */
static void move_right(char *buf, char *end, unsigned int len, unsigned int spaces)
{
	size_t size;

	if (buf >= end)		/* nothing was stored */
		return;
	size = (size_t)(end - buf);
	if (size <= spaces) {
		memset(buf, ' ', size);
		return;
	}
	if (len) {
		if (len > size - spaces)
			len = (unsigned int)(size - spaces);
		memmove(buf + spaces, buf, len);
	}
	memset(buf, ' ', spaces);
}

/*
 * widen_string(): the @n characters just produced before @buf are padded with spaces to the
 * field width, after them when left-justified, else before them (moving what was stored).
 */
char *widen_string(char *buf, int n, char *end, struct printf_spec spec)
{
	unsigned int spaces;

	if (likely(n >= spec.field_width))
		return buf;
	spaces = (unsigned int)(spec.field_width - n);
	if (!(spec.flags & FMT_LEFT)) {
		move_right(buf - n, end, (unsigned int)n, spaces);
		return buf + spaces;
	}
	return put_repeat(buf, end, ' ', (int)spaces);
}

/* Copy up to precision characters of @s (no limit when it is -1), then pad to the width. */
static char *string_nocheck(char *buf, char *end, const char *s, struct printf_spec spec)
{
	/* A precision of -1 becomes a limit no string reaches. */
	unsigned int lim = (unsigned int)(int)spec.precision;
	const char *start = s;
	char *p = buf;

	while (lim && p < end) {
		char c = *s;

		if (!c)
			break;
		*p++ = c;
		s++;
		lim--;
	}
	/* Out of room: count the rest without storing it. */
	if (p >= end) {
		while (lim && *s) {
			s++;
			lim--;
		}
	}
	return widen_string(buf + (s - start), (int)(s - start), end, spec);
}

/*
 * The error-string rule: a placeholder such as "(null)" or "(efault)" is printed as a string,
 * with precision 16 unless one was given.
 */
char *error_string(char *buf, char *end, const char *s, struct printf_spec spec)
{
	if (spec.precision == -1)
		spec.precision = 16;
	return string_nocheck(buf, end, s, spec);
}

/* The placeholder for a pointer that must not be dereferenced, or NULL when it may be. */
static const char *check_pointer_msg(const void *ptr)
{
	if (!ptr)
		return "(null)";
	if ((unsigned long)ptr < 4096 || IS_ERR_VALUE(ptr))
		return "(efault)";
	return nullptr;
}

/*
 * check_pointer(): 0 when @ptr may be dereferenced; otherwise prints "(null)" or "(efault)" at
 * *@buf, advances it and returns -EFAULT.  Every extension that reads through its pointer
 * calls it first.
 */
int check_pointer(char **buf, char *end, const void *ptr, struct printf_spec spec)
{
	const char *err_msg = check_pointer_msg(ptr);

	if (unlikely(err_msg)) {
		*buf = error_string(*buf, end, err_msg, spec);
		return -EFAULT;
	}
	return 0;
}

char *string(char *buf, char *end, const char *s, struct printf_spec spec)
{
	if (check_pointer(&buf, end, s, spec))
		return buf;
	return string_nocheck(buf, end, s, spec);
}

/* The raw form of a pointer: lower-case hex, 16 digits zero-filled unless a width was given. */
static char *pointer_string(char *buf, char *end, const void *ptr, struct printf_spec spec)
{
	spec.base = 16;
	spec.flags |= FMT_LOWER;
	if (spec.field_width == -1) {
		spec.field_width = 2 * sizeof(ptr);
		spec.flags |= FMT_ZEROPAD;
	}
	return number(buf, end, (unsigned long)ptr, spec);
}

/*
 * The hashing key and the start-up choices.  The key is written once, completely, before the
 * flag that publishes it; a printer that does not see the flag prints a placeholder.
 */
static siphash_key_t ptr_key;
static bool filled_random_ptr_key;

/* Set at start-up when addresses are to be shown unhashed (debugging); read-only after. */
bool no_hash_pointers;
/* Set at start-up by "debug_boot_weak_hash": a plain multiplicative hash, usable at once. */
int debug_boot_weak_hash;
/* What %pK shows: 0 as %p, 1 the address to privileged readers only, 2 nothing. */
int kptr_restrict;

enum hash_pointers_policy {
	HASH_PTR_AUTO = 0,
	HASH_PTR_ALWAYS,
	HASH_PTR_NEVER,
};
static int hash_pointers_mode __initdata = HASH_PTR_AUTO;

/* The weak hash: the address times the 64-bit golden ratio, top 32 bits. */
#define GOLDEN_RATIO_64		0x61C8864680B583EBULL

static int fill_ptr_key(struct notifier_block *nb, unsigned long action, void *data)
{
	get_random_bytes(&ptr_key, sizeof(ptr_key));
	/* The key must be seen whole by anyone who sees the flag. */
	__atomic_store_n(&filled_random_ptr_key, true, __ATOMIC_RELEASE);
	return 0;
}

static struct notifier_block fill_ptr_key_nb = {
	.notifier_call = fill_ptr_key,
	.next = nullptr,
	.priority = 0,
};

/* Fill the key as soon as the random-number generator can deliver one; only once. */
int __init vsprintf_init_hashval(void)
{
	if (__atomic_load_n(&filled_random_ptr_key, __ATOMIC_ACQUIRE))
		return 0;
	return execute_with_initialized_rng(&fill_ptr_key_nb);
}
early_initcall(vsprintf_init_hashval);

static inline int __ptr_to_hashval(const void *ptr, unsigned long *hashval_out)
{
	if (!__atomic_load_n(&filled_random_ptr_key, __ATOMIC_ACQUIRE))
		return -EBUSY;
	/* 32 bits are plenty for an identifier and make plain that this is not an address. */
	*hashval_out = (unsigned long)(siphash_1u64((u64)(unsigned long)ptr, &ptr_key) &
				       0xffffffffULL);
	return 0;
}

/* ptr_to_hashval(): the 32-bit hash %p prints for @ptr, or -EBUSY before the key exists. */
int ptr_to_hashval(const void *ptr, unsigned long *hashval_out)
{
	return __ptr_to_hashval(ptr, hashval_out);
}

/* A plain pointer as its hash; NULL and error values reveal nothing and print raw. */
static char *ptr_to_id(char *buf, char *end, const void *ptr, struct printf_spec spec)
{
	unsigned long hashval;

	if (IS_ERR_OR_NULL(ptr))
		return pointer_string(buf, end, ptr, spec);

	if (unlikely(debug_boot_weak_hash)) {
		hashval = (unsigned long)(((u64)(unsigned long)ptr * GOLDEN_RATIO_64) >> 32);
		return pointer_string(buf, end, (const void *)hashval, spec);
	}

	if (__ptr_to_hashval(ptr, &hashval)) {
		spec.field_width = 2 * sizeof(ptr);
		return error_string(buf, end, "(____ptrval____)", spec);
	}
	return pointer_string(buf, end, (const void *)hashval, spec);
}

/* Plain %p, and the fall-back of the extensions. */
char *default_pointer(char *buf, char *end, const void *ptr, struct printf_spec spec)
{
	if (unlikely(no_hash_pointers))
		return pointer_string(buf, end, ptr, spec);
	return ptr_to_id(buf, end, ptr, spec);
}

/*
 * %pK: by kptr_restrict, the plain form (0); the address for a reader with the capability to
 * read the kernel log whose effective IDs are its real ones, zeros for anyone else (1); zeros
 * always (2).  Credentials mean nothing in interrupt context: level 1 prints "pK-error" there.
 */
char *restricted_pointer(char *buf, char *end, const void *ptr, struct printf_spec spec)
{
	switch (READ_ONCE(kptr_restrict)) {
	case 0:
		return default_pointer(buf, end, ptr, spec);
	case 1: {
		const struct cred *cred;

		if (in_hardirq() || in_serving_softirq() || in_nmi()) {
			if (spec.field_width == -1)
				spec.field_width = 2 * sizeof(ptr);
			return error_string(buf, end, "pK-error", spec);
		}
		/* Checked without an audit record: printing must not log a denial. */
		cred = current_cred();
		if (!has_capability_noaudit(current, CAP_SYSLOG) ||
		    !uid_eq(cred->euid, cred->uid) || !gid_eq(cred->egid, cred->gid))
			ptr = nullptr;
		break;
	}
	default:
		ptr = nullptr;
		break;
	}
	return pointer_string(buf, end, ptr, spec);
}

/* %pe: an error pointer by its error's name, or its number when the error has no name. */
static char *err_ptr(char *buf, char *end, const void *ptr, struct printf_spec spec)
{
	int err = (int)PTR_ERR(ptr);
	const char *sym = errname(err);

	if (sym)
		return string_nocheck(buf, end, sym, spec);
	spec.flags |= FMT_SIGNED;
	spec.base = 10;
	return number(buf, end, (unsigned long long)(long long)err, spec);
}

/*
 * Extensions that print a value found at or named by the pointer.  Most compose their text in
 * a small buffer on the stack and print it with the string rule: precision cuts, width pads.
 */

/* A plain string: no width, no precision limit. */
static const struct printf_spec default_str_spec = { 0, 10, -1, -1 };
static const struct printf_spec default_dec_spec = { 0, 10, -1, 0 };
static const struct printf_spec default_dec02_spec = { FMT_ZEROPAD, 10, -1, 2 };
static const struct printf_spec default_dec04_spec = { FMT_ZEROPAD | FMT_SIGNED, 10, -1, 4 };
static const struct printf_spec default_flag_spec = { FMT_ALTERNATE | FMT_LOWER, 16, -1, 0 };

static inline char *hex_byte_pack(char *p, u8 byte)
{
	*p++ = hex_asc[byte >> 4];
	*p++ = hex_asc[byte & 0xf];
	return p;
}

static inline char *hex_byte_pack_upper(char *p, u8 byte)
{
	*p++ = hex_asc_upper[byte >> 4];
	*p++ = hex_asc_upper[byte & 0xf];
	return p;
}

static __always_inline bool is_alpha(char c)
{
	return (unsigned char)((c | 0x20) - 'a') < 26;
}

static __always_inline bool is_print_ascii(unsigned char c)
{
	return c >= 0x20 && c < 0x7f;
}

/* Kernel symbols (%pS, %ps, %pB): any value is accepted; one in no symbol prints in hex. */
static char *symbol_string(char *buf, char *end, void *ptr, struct printf_spec spec,
			   const char *fmt)
{
	unsigned long value = (unsigned long)ptr;
	char sym[KSYM_SYMBOL_LEN];

	if (fmt[0] == 'B' && fmt[1] == 'b')
		sprint_backtrace_build_id(sym, value);
	else if (fmt[0] == 'B')
		sprint_backtrace(sym, value);
	else if (fmt[0] == 'S' && (fmt[1] == 'b' || (fmt[1] == 'R' && fmt[2] == 'b')))
		sprint_symbol_build_id(sym, value);
	else if (fmt[0] != 's')
		sprint_symbol(sym, value);
	else
		sprint_symbol_no_offset(sym, value);
	return string_nocheck(buf, end, sym, spec);
}

static const struct printf_spec io_spec = { FMT_ALTERNATE | FMT_LOWER | FMT_ZEROPAD, 16, -1, 6 };
static const struct printf_spec mem_spec = { FMT_ALTERNATE | FMT_LOWER | FMT_ZEROPAD, 16, -1, 10 };
static const struct printf_spec bus_spec = { FMT_LOWER | FMT_ZEROPAD, 16, -1, 2 };
static const struct printf_spec str_spec = { FMT_LEFT, 0, 10, -1 };
static const struct printf_spec range_spec = { FMT_ALTERNATE | FMT_LOWER | FMT_ZEROPAD, 16, -1,
					       18 };

/* @start, and "-" and @end when they differ. */
static char *hex_range(char *buf, char *end, u64 start_val, u64 end_val, struct printf_spec spec)
{
	buf = number(buf, end, start_val, spec);
	if (start_val == end_val)
		return buf;
	buf = put_char(buf, end, '-');
	return number(buf, end, end_val, spec);
}

/* %pR decoded, %pr raw: "[mem 0x00100000-0x001fffff pref]", "[io  0x03f8-0x03ff flags 0x100]". */
static char *resource_string(char *buf, char *end, const struct resource *res,
			     struct printf_spec spec, const char *fmt)
{
	char sym[75];
	char *p = sym, *pend = sym + sizeof(sym) - 1;	/* room for the NUL */
	bool decode = fmt[0] == 'R';
	const struct printf_spec *specp;

	if (check_pointer(&buf, end, res, spec))
		return buf;

	p = put_char(p, pend, '[');
	if (res->flags & IORESOURCE_IO) {
		p = string_nocheck(p, pend, "io  ", str_spec);
		specp = &io_spec;
	} else if (res->flags & IORESOURCE_MEM) {
		p = string_nocheck(p, pend, "mem ", str_spec);
		specp = &mem_spec;
	} else if (res->flags & IORESOURCE_IRQ) {
		p = string_nocheck(p, pend, "irq ", str_spec);
		specp = &default_dec_spec;
	} else if (res->flags & IORESOURCE_DMA) {
		p = string_nocheck(p, pend, "dma ", str_spec);
		specp = &default_dec_spec;
	} else if (res->flags & IORESOURCE_BUS) {
		p = string_nocheck(p, pend, "bus ", str_spec);
		specp = &bus_spec;
	} else {
		p = string_nocheck(p, pend, "??? ", str_spec);
		specp = &mem_spec;
		decode = false;
	}
	if (decode && (res->flags & IORESOURCE_UNSET)) {
		p = string_nocheck(p, pend, "size ", str_spec);
		p = number(p, pend, resource_size(res), *specp);
	} else {
		p = hex_range(p, pend, res->start, res->end, *specp);
	}
	if (decode) {
		if (res->flags & IORESOURCE_MEM_64)
			p = string_nocheck(p, pend, " 64bit", str_spec);
		if (res->flags & IORESOURCE_PREFETCH)
			p = string_nocheck(p, pend, " pref", str_spec);
		if (res->flags & IORESOURCE_WINDOW)
			p = string_nocheck(p, pend, " window", str_spec);
		if (res->flags & IORESOURCE_DISABLED)
			p = string_nocheck(p, pend, " disabled", str_spec);
	} else {
		p = string_nocheck(p, pend, " flags ", str_spec);
		p = number(p, pend, res->flags, default_flag_spec);
	}
	p = put_char(p, pend, ']');
	*(p < pend ? p : pend) = '\0';
	return string_nocheck(buf, end, sym, spec);
}

/* %pra: "[range 0x0000000000000000-0x0000000000000fff]". */
static char *range_string(char *buf, char *end, const struct range *range,
			  struct printf_spec spec, const char *fmt)
{
	char sym[46];
	char *p = sym, *pend = sym + sizeof(sym) - 1;

	if (check_pointer(&buf, end, range, spec))
		return buf;

	p = string_nocheck(p, pend, "[range ", default_str_spec);
	p = hex_range(p, pend, range->start, range->end, range_spec);
	p = put_char(p, pend, ']');
	*(p < pend ? p : pend) = '\0';
	return string_nocheck(buf, end, sym, spec);
}

static char *resource_or_range(const char *fmt, char *buf, char *end, void *ptr,
			       struct printf_spec spec)
{
	if (fmt[0] == 'r' && fmt[1] == 'a')
		return range_string(buf, end, (const struct range *)ptr, spec, fmt);
	return resource_string(buf, end, (const struct resource *)ptr, spec, fmt);
}

/* %pa, %pap (phys_addr_t), %pad (dma_addr_t): "0x" and 16 hex digits. */
static char *address_val(char *buf, char *end, const void *addr, struct printf_spec spec,
			 const char *fmt)
{
	unsigned long long num;
	int size;

	if (check_pointer(&buf, end, addr, spec))
		return buf;

	switch (fmt[1]) {
	case 'd':
		num = *(const dma_addr_t *)addr;
		size = sizeof(dma_addr_t);
		break;
	case 'p':
	default:
		num = *(const phys_addr_t *)addr;
		size = sizeof(phys_addr_t);
		break;
	}
	return special_hex_number(buf, end, num, size);
}

/* %*ph, %*phC, %*phD, %*phN: up to 64 bytes in hex; the width is the byte count. */
static char *hex_string(char *buf, char *end, const u8 *addr, struct printf_spec spec,
			const char *fmt)
{
	int i, len = 1;		/* no width: one byte */
	char separator;

	if (spec.field_width == 0)
		return buf;	/* nothing to print */
	if (check_pointer(&buf, end, addr, spec))
		return buf;

	switch (fmt[1]) {
	case 'C':
		separator = ':';
		break;
	case 'D':
		separator = '-';
		break;
	case 'N':
		separator = 0;
		break;
	default:
		separator = ' ';
		break;
	}
	if (spec.field_width > 0)
		len = min(spec.field_width, 64);

	for (i = 0; i < len; ++i) {
		buf = put_char(buf, end, hex_asc[addr[i] >> 4]);
		buf = put_char(buf, end, hex_asc[addr[i] & 0xf]);
		if (separator && i != len - 1)
			buf = put_char(buf, end, separator);
	}
	return buf;
}

/* %pM "00:11:22:33:44:55", %pMR reversed, %pMF with '-', %pm and %pmR without separators. */
static char *mac_address_string(char *buf, char *end, const u8 *addr, struct printf_spec spec,
				const char *fmt)
{
	char mac_addr[sizeof("xx:xx:xx:xx:xx:xx")];
	char *p = mac_addr;
	char separator;
	bool reversed = false;

	if (check_pointer(&buf, end, addr, spec))
		return buf;

	switch (fmt[1]) {
	case 'F':
		separator = '-';
		break;
	case 'R':
		reversed = true;
		separator = ':';
		break;
	default:
		separator = ':';
		break;
	}
	for (int i = 0; i < 6; i++) {
		p = hex_byte_pack(p, reversed ? addr[5 - i] : addr[i]);
		if (fmt[0] == 'M' && i != 5)
			*p++ = separator;
	}
	*p = '\0';
	return string_nocheck(buf, end, mac_addr, spec);
}

/*
 * Dotted IPv4 text of @addr at @p, NUL-terminated; returns the NUL's position.  fmt[0] 'i'
 * gives three digits per byte; fmt[2] 'h' or 'l' reads the address as a host-order (little-
 * endian) word, anything else in memory (network) order.
 */
static char *ip4_string(char *p, const u8 *addr, const char *fmt)
{
	bool leading_zeros = fmt[0] == 'i';
	int index, step;

	switch (fmt[2]) {
	case 'h':
	case 'l':
		index = 3;
		step = -1;
		break;
	default:
		index = 0;
		step = 1;
		break;
	}
	for (int i = 0; i < 4; i++) {
		char temp[4] __aligned(2);
		int digits = (int)(put_dec_trunc8(temp, addr[index]) - temp);

		if (leading_zeros) {
			if (digits < 3)
				*p++ = '0';
			if (digits < 2)
				*p++ = '0';
		}
		while (digits--)
			*p++ = temp[digits];
		if (i < 3)
			*p++ = '.';
		index += step;
	}
	*p = '\0';
	return p;
}

/* Eight groups of four hex digits, joined by ':' for 'I', run together for 'i'. */
static char *ip6_string(char *p, const u8 *addr, const char *fmt)
{
	for (int i = 0; i < 8; i++) {
		p = hex_byte_pack(p, *addr++);
		p = hex_byte_pack(p, *addr++);
		if (fmt[0] == 'I' && i != 7)
			*p++ = ':';
	}
	*p = '\0';
	return p;
}

/*
 * The compressed IPv6 form: the longest run of two or more zero groups (the first of equal
 * runs) becomes "::", groups lose their leading zeros, and IPv4-mapped and ISATAP addresses
 * end in a dotted IPv4 address.
 */
static char *ip6_compressed_string(char *p, const u8 *addr)
{
	u16 group[8];
	int range, longest = 1, colonpos = -1;
	bool needcolon = false;
	bool v4mapped, isatap;

	for (int i = 0; i < 8; i++)
		group[i] = (u16)(addr[2 * i] << 8 | addr[2 * i + 1]);
	v4mapped = !group[0] && !group[1] && !group[2] && !group[3] && !group[4] &&
		   group[5] == 0xffff;
	isatap = (addr[8] | 0x02) == 0x02 && addr[9] == 0 && addr[10] == 0x5e && addr[11] == 0xfe;
	range = (v4mapped || isatap) ? 6 : 8;

	for (int i = 0; i < range; i++) {
		int len = 0;

		while (i + len < range && !group[i + len])
			len++;
		if (len > longest) {
			longest = len;
			colonpos = i;
		}
	}

	for (int i = 0; i < range; i++) {
		if (i == colonpos) {
			if (needcolon || i == 0)
				*p++ = ':';
			*p++ = ':';
			needcolon = false;
			i += longest - 1;
			continue;
		}
		if (needcolon)
			*p++ = ':';
		u8 hi = (u8)(group[i] >> 8), lo = (u8)group[i];

		if (hi) {
			if (hi > 0xf)
				p = hex_byte_pack(p, hi);
			else
				*p++ = hex_asc[hi];
			p = hex_byte_pack(p, lo);
		} else if (lo > 0xf) {
			p = hex_byte_pack(p, lo);
		} else {
			*p++ = hex_asc[lo];
		}
		needcolon = true;
	}

	if (range == 6) {
		if (needcolon)
			*p++ = ':';
		p = ip4_string(p, addr + 12, "I4");
	}
	*p = '\0';
	return p;
}

static char *ip6_addr_string(char *buf, char *end, const u8 *addr, struct printf_spec spec,
			     const char *fmt)
{
	char ip6_addr[sizeof("xxxx:xxxx:xxxx:xxxx:xxxx:xxxx:255.255.255.255")];

	if (fmt[0] == 'I' && fmt[2] == 'c')
		ip6_compressed_string(ip6_addr, addr);
	else
		ip6_string(ip6_addr, addr, fmt);
	return string_nocheck(buf, end, ip6_addr, spec);
}

static char *ip4_addr_string(char *buf, char *end, const u8 *addr, struct printf_spec spec,
			     const char *fmt)
{
	char ip4_addr[sizeof("255.255.255.255")];

	ip4_string(ip4_addr, addr, fmt);
	return string_nocheck(buf, end, ip4_addr, spec);
}

/* Socket addresses as laid out by the socket interface (family first, port in network order). */
#define IP_AF_INET	2
#define IP_AF_INET6	10

struct ip_sockaddr_in {
	u16 sin_family;
	u16 sin_port;		/* network order */
	u8 sin_addr[4];
	u8 sin_zero[8];
};
static_assert(sizeof(struct ip_sockaddr_in) == 16);

struct ip_sockaddr_in6 {
	u16 sin6_family;
	u16 sin6_port;		/* network order */
	u32 sin6_flowinfo;	/* network order */
	u8 sin6_addr[16];
	u32 sin6_scope_id;
};
static_assert(sizeof(struct ip_sockaddr_in6) == 28);
static_assert(offsetof(struct ip_sockaddr_in6, sin6_addr) == 8);

/* A NUL at the end of what a bounded local text holds. */
static inline void terminate(char *p, char *pend)
{
	*(p < pend ? p : pend) = '\0';
}

static char *ip6_addr_string_sa(char *buf, char *end, const struct ip_sockaddr_in6 *sa,
				struct printf_spec spec, const char *fmt)
{
	bool have_p = false, have_s = false, have_f = false, have_c = false;
	char ip6_addr[sizeof("[xxxx:xxxx:xxxx:xxxx:xxxx:xxxx:255.255.255.255]") +
		      sizeof(":12345") + sizeof("/123456789") + sizeof("%1234567890")];
	char *p = ip6_addr, *pend = ip6_addr + sizeof(ip6_addr) - 1;
	const char fmt6[2] = { fmt[0], '6' };
	int off = 0;

	fmt++;
	while (is_alpha(*++fmt)) {
		switch (*fmt) {
		case 'p':
			have_p = true;
			break;
		case 'f':
			have_f = true;
			break;
		case 's':
			have_s = true;
			break;
		case 'c':
			have_c = true;
			break;
		}
	}

	if (have_p || have_s || have_f) {
		*p = '[';
		off = 1;
	}
	if (fmt6[0] == 'I' && have_c)
		p = ip6_compressed_string(ip6_addr + off, sa->sin6_addr);
	else
		p = ip6_string(ip6_addr + off, sa->sin6_addr, fmt6);

	/* The numbers take the conversion's width: keep them inside the local text. */
	if (have_p || have_s || have_f)
		p = put_char(p, pend, ']');
	if (have_p) {
		p = put_char(p, pend, ':');
		p = number(p, pend, __builtin_bswap16(sa->sin6_port), spec);
	}
	if (have_f) {
		p = put_char(p, pend, '/');
		p = number(p, pend, __builtin_bswap32(sa->sin6_flowinfo) & 0x0fffffff, spec);
	}
	if (have_s) {
		p = put_char(p, pend, '%');
		p = number(p, pend, sa->sin6_scope_id, spec);
	}
	terminate(p, pend);
	return string_nocheck(buf, end, ip6_addr, spec);
}

static char *ip4_addr_string_sa(char *buf, char *end, const struct ip_sockaddr_in *sa,
				struct printf_spec spec, const char *fmt)
{
	bool have_p = false;
	char ip4_addr[sizeof("255.255.255.255") + sizeof(":12345")];
	char *p, *pend = ip4_addr + sizeof(ip4_addr) - 1;
	char fmt4[3] = { fmt[0], '4', 0 };

	fmt++;
	while (is_alpha(*++fmt)) {
		switch (*fmt) {
		case 'p':
			have_p = true;
			break;
		case 'h':
		case 'l':
		case 'n':
		case 'b':
			fmt4[2] = *fmt;
			break;
		}
	}

	p = ip4_string(ip4_addr, sa->sin_addr, fmt4);
	if (have_p) {
		p = put_char(p, pend, ':');
		p = number(p, pend, __builtin_bswap16(sa->sin_port), spec);
	}
	terminate(p, pend);
	return string_nocheck(buf, end, ip4_addr, spec);
}

/* %pI4 %pi4 %pI6 %pi6 %pI6c %pIS[pfsc]: IPv4 and IPv6 addresses and socket addresses. */
static char *ip_addr_string(char *buf, char *end, const void *ptr, struct printf_spec spec,
			    const char *fmt)
{
	if (check_pointer(&buf, end, ptr, spec))
		return buf;

	switch (fmt[1]) {
	case '6':
		return ip6_addr_string(buf, end, (const u8 *)ptr, spec, fmt);
	case '4':
		return ip4_addr_string(buf, end, (const u8 *)ptr, spec, fmt);
	case 'S': {
		u16 family;

		__builtin_memcpy(&family, ptr, sizeof(family));
		switch (family) {
		case IP_AF_INET:
			return ip4_addr_string_sa(buf, end, (const struct ip_sockaddr_in *)ptr,
						  spec, fmt);
		case IP_AF_INET6:
			return ip6_addr_string_sa(buf, end, (const struct ip_sockaddr_in6 *)ptr,
						  spec, fmt);
		default:
			return error_string(buf, end, "(einval)", spec);
		}
	}
	}
	return error_string(buf, end, fmt[0] == 'i' ? "(%pi?)" : "(%pI?)", spec);
}

/* %pUb %pUB %pUl %pUL: 16 bytes as a UUID, big-endian or with the first three fields swapped. */
static char *uuid_string(char *buf, char *end, const u8 *addr, struct printf_spec spec,
			 const char *fmt)
{
	static const u8 uuid_index[16] = { 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15 };
	static const u8 guid_index[16] = { 3, 2, 1, 0, 5, 4, 7, 6, 8, 9, 10, 11, 12, 13, 14, 15 };
	char uuid[37];
	char *p = uuid;
	const u8 *index = uuid_index;
	bool uc = false;

	if (check_pointer(&buf, end, addr, spec))
		return buf;

	switch (fmt[1]) {
	case 'L':
		uc = true;
		index = guid_index;
		break;
	case 'l':
		index = guid_index;
		break;
	case 'B':
		uc = true;
		break;
	}
	for (int i = 0; i < 16; i++) {
		p = uc ? hex_byte_pack_upper(p, addr[index[i]]) : hex_byte_pack(p, addr[index[i]]);
		if (i == 3 || i == 5 || i == 7 || i == 9)
			*p++ = '-';
	}
	*p = '\0';
	return string_nocheck(buf, end, uuid, spec);
}

/*
 * %*pE: a byte buffer (the width is its length) with escapes chosen by the letters after 'E'.
 * The escaped text is written straight into the output; width and precision do not apply.
 */
static char *escaped_string(char *buf, char *end, const u8 *addr, struct printf_spec spec,
			    const char *fmt)
{
	bool found = true;
	int count = 1;
	unsigned int flags = 0;
	int len;

	if (spec.field_width == 0)
		return buf;	/* nothing to print */
	if (check_pointer(&buf, end, addr, spec))
		return buf;

	do {
		switch (fmt[count++]) {
		case 'a':
			flags |= ESC_ANY;
			break;
		case 'c':
			flags |= ESC_SPECIAL;
			break;
		case 'h':
			flags |= ESC_HEX;
			break;
		case 'n':
			flags |= ESC_NULL;
			break;
		case 'o':
			flags |= ESC_OCTAL;
			break;
		case 'p':
			flags |= ESC_NP;
			break;
		case 's':
			flags |= ESC_SPACE;
			break;
		default:
			found = false;
			break;
		}
	} while (found);
	if (!flags)
		flags = ESC_ANY_NP;

	len = spec.field_width < 0 ? 1 : spec.field_width;
	/* Escape into what is left of the output; the length is the full escaped length. */
	buf += string_escape_mem((const char *)addr, (size_t)len, buf,
				 buf < end ? (size_t)(end - buf) : 0, flags, nullptr);
	return buf;
}


/* %*pb: the bitmap (the width is its bit count) in hex, in 32-bit chunks joined by ','. */
static char *bitmap_string(char *buf, char *end, const unsigned long *bitmap,
			   struct printf_spec spec, const char *fmt)
{
	const int CHUNKSZ = 32;
	int nr_bits = max(spec.field_width, 0);
	int i, chunksz;
	bool first = true;

	if (check_pointer(&buf, end, bitmap, spec))
		return buf;

	/* The chunks in hex, zero-filled to the digits their bits need. */
	spec = { FMT_LOWER | FMT_ZEROPAD, 16, -1, 0 };

	chunksz = nr_bits & (CHUNKSZ - 1);
	if (chunksz == 0)
		chunksz = CHUNKSZ;

	i = ALIGN(nr_bits, CHUNKSZ) - CHUNKSZ;
	for (; i >= 0; i -= CHUNKSZ) {
		u32 chunkmask = (u32)((1ULL << chunksz) - 1);
		int word = i / BITS_PER_LONG, bit = i % BITS_PER_LONG;
		u32 val = (u32)(bitmap[word] >> bit) & chunkmask;

		if (!first)
			buf = put_char(buf, end, ',');
		first = false;
		spec.field_width = DIV_ROUND_UP(chunksz, 4);
		buf = number(buf, end, val, spec);
		chunksz = CHUNKSZ;
	}
	return buf;
}

/* %*pbl: the set bits as decimal ranges, "0-3,8". */
static char *bitmap_list_string(char *buf, char *end, const unsigned long *bitmap,
				struct printf_spec spec, const char *fmt)
{
	unsigned long nr_bits = (unsigned long)max(spec.field_width, 0);
	unsigned long rbot, rtop;
	bool first = true;

	if (check_pointer(&buf, end, bitmap, spec))
		return buf;

	for (rbot = find_next_bit(bitmap, nr_bits, 0); rbot < nr_bits;
	     rbot = find_next_bit(bitmap, nr_bits, rtop + 1)) {
		rtop = find_next_zero_bit(bitmap, nr_bits, rbot + 1);
		if (!first)
			buf = put_char(buf, end, ',');
		first = false;
		buf = number(buf, end, rbot, default_dec_spec);
		if (rtop == rbot + 1) {
			if (rtop >= nr_bits)
				break;
			continue;
		}
		buf = put_char(buf, end, '-');
		buf = number(buf, end, rtop - 1, default_dec_spec);
		if (rtop >= nr_bits)
			break;
	}
	return buf;
}

/*
 * Extensions that print a kernel object or a value that needs a table: names of dentries,
 * files, block devices and clocks, flag words by name, dates, four-character codes, feature
 * masks and nested formats.
 */

/*
 * %pd %pd2 %pd3 %pd4: the dentry's name with up to three ancestors, joined by '/'.  Names and
 * parents are read under RCU without references: a concurrent rename may mix old and new
 * names, but every name read is terminated.
 */
static char *dentry_name(char *buf, char *end, const struct dentry *d, struct printf_spec spec,
			 const char *fmt)
{
	const char *array[4], *s;
	const struct dentry *p;
	int depth;
	int i, n;

	switch (fmt[1]) {
	case '2':
	case '3':
	case '4':
		depth = fmt[1] - '0';
		break;
	default:
		depth = 1;
		break;
	}

	rcu_read_lock();
	for (i = 0; i < depth; i++, d = p) {
		if (check_pointer(&buf, end, d, spec)) {
			rcu_read_unlock();
			return buf;
		}
		p = READ_ONCE(d->d_parent);
		array[i] = (const char *)READ_ONCE(d->d_name.name);
		if (p == d) {
			/* The root: "/" alone, or the empty name before the first '/'. */
			if (i)
				array[i] = "";
			i++;
			break;
		}
	}
	s = array[--i];
	for (n = 0; n != spec.precision; n++, buf++) {
		char c = *s++;

		if (!c) {
			if (!i)
				break;
			c = '/';
			s = array[--i];
		}
		if (buf < end)
			*buf = c;
	}
	rcu_read_unlock();
	return widen_string(buf, n, end, spec);
}

/* %pD %pD2 %pD3 %pD4: the same for the dentry a file was opened by. */
static char *file_dentry_name(char *buf, char *end, const struct file *f, struct printf_spec spec,
			      const char *fmt)
{
	if (check_pointer(&buf, end, f, spec))
		return buf;
	return dentry_name(buf, end, f->f_path.dentry, spec, fmt);
}

/* %pg: "sda", "sda3", "mmcblk0p1". */
static char *bdev_name(char *buf, char *end, const struct block_device *bdev,
		       struct printf_spec spec, const char *fmt)
{
	const struct gendisk *hd;
	size_t len;

	if (check_pointer(&buf, end, bdev, spec))
		return buf;
	hd = bdev->bd_disk;
	if (check_pointer(&buf, end, hd, spec))
		return buf;

	/* A name that fills its field without a terminator would be read past it. */
	len = strnlen(hd->disk_name, sizeof(hd->disk_name));
	if (len == sizeof(hd->disk_name))
		fortify_panic(strlen, FORTIFY_READ, sizeof(hd->disk_name), len + 1);

	buf = string(buf, end, hd->disk_name, spec);
	if (bdev_partno(bdev)) {
		if (len && (unsigned char)(hd->disk_name[len - 1] - '0') < 10)
			buf = put_char(buf, end, 'p');
		buf = number(buf, end, bdev_partno(bdev), spec);
	}
	return buf;
}

/* The flag words' names, in the order they are tried: composite names first. */
#define GFP_NAME(f)	{ (unsigned long)(f), #f }
const struct trace_print_flags gfpflag_names[] = {
	GFP_NAME(GFP_TRANSHUGE),
	GFP_NAME(GFP_TRANSHUGE_LIGHT),
	GFP_NAME(GFP_HIGHUSER_MOVABLE),
	GFP_NAME(GFP_HIGHUSER),
	GFP_NAME(GFP_USER),
	GFP_NAME(GFP_KERNEL_ACCOUNT),
	GFP_NAME(GFP_KERNEL),
	GFP_NAME(GFP_NOFS),
	GFP_NAME(GFP_ATOMIC),
	GFP_NAME(GFP_NOIO),
	GFP_NAME(GFP_NOWAIT),
	GFP_NAME(GFP_DMA),
	GFP_NAME(GFP_DMA32),
	GFP_NAME(__GFP_RECLAIM),
	GFP_NAME(__GFP_DMA),
	GFP_NAME(__GFP_HIGHMEM),
	GFP_NAME(__GFP_DMA32),
	GFP_NAME(__GFP_MOVABLE),
	GFP_NAME(__GFP_RECLAIMABLE),
	GFP_NAME(__GFP_HIGH),
	GFP_NAME(__GFP_IO),
	GFP_NAME(__GFP_FS),
	GFP_NAME(__GFP_ZERO),
	GFP_NAME(__GFP_DIRECT_RECLAIM),
	GFP_NAME(__GFP_KSWAPD_RECLAIM),
	GFP_NAME(__GFP_WRITE),
	GFP_NAME(__GFP_NOWARN),
	GFP_NAME(__GFP_RETRY_MAYFAIL),
	GFP_NAME(__GFP_NOFAIL),
	GFP_NAME(__GFP_NORETRY),
	GFP_NAME(__GFP_MEMALLOC),
	GFP_NAME(__GFP_COMP),
	GFP_NAME(__GFP_NOMEMALLOC),
	GFP_NAME(__GFP_HARDWALL),
	GFP_NAME(__GFP_THISNODE),
	GFP_NAME(__GFP_ACCOUNT),
	GFP_NAME(__GFP_ZEROTAGS),
	GFP_NAME(__GFP_NO_OBJ_EXT),
	{ 0, nullptr },
};
#undef GFP_NAME

const struct trace_print_flags vmaflag_names[] = {
	{ 0x1UL, "read" },
	{ 0x2UL, "write" },
	{ 0x4UL, "exec" },
	{ 0x8UL, "shared" },
	{ 0x10UL, "mayread" },
	{ 0x20UL, "maywrite" },
	{ 0x40UL, "mayexec" },
	{ 0x80UL, "mayshare" },
	{ 0x100UL, "growsdown" },
	{ 0x200UL, "uffd_missing" },
	{ 0x20000000000UL, "uffd_minor" },
	{ 0x400UL, "pfnmap" },
	{ 0x800UL, "maybe_guard" },
	{ 0x1000UL, "uffd_wp" },
	{ 0x2000UL, "locked" },
	{ 0x4000UL, "io" },
	{ 0x8000UL, "seqread" },
	{ 0x10000UL, "randread" },
	{ 0x20000UL, "dontcopy" },
	{ 0x40000UL, "dontexpand" },
	{ 0x80000UL, "lockonfault" },
	{ 0x100000UL, "account" },
	{ 0x200000UL, "noreserve" },
	{ 0x400000UL, "hugetlb" },
	{ 0x800000UL, "sync" },
	{ 0x1000000UL, "arch_1" },
	{ 0x2000000UL, "wipeonfork" },
	{ 0x4000000UL, "dontdump" },
	{ 0x8000000UL, "softdirty" },
	{ 0x10000000UL, "mixedmap" },
	{ 0x20000000UL, "hugepage" },
	{ 0x40000000UL, "nohugepage" },
	{ 0x10000000000UL, "droppable" },
	{ 0x80000000UL, "mergeable" },
	{ 0, nullptr },
};

/*
 * format_flags(): the names of the table's rows whose whole mask is set, joined by '|'; bits
 * no row names follow in hex.  Nothing for 0.
 */
char *format_flags(char *buf, char *end, unsigned long flags,
		   const struct trace_print_flags *names)
{
	for (; flags && names->name; names++) {
		unsigned long mask = names->mask;

		if ((flags & mask) != mask)
			continue;
		buf = string(buf, end, names->name, default_str_spec);
		flags &= ~mask;
		if (flags)
			buf = put_char(buf, end, '|');
	}
	if (flags)
		buf = number(buf, end, flags, default_flag_spec);
	return buf;
}

/* The page flags are named by the memory manager's table (absent from some test builds). */
extern const struct trace_print_flags pageflag_names[] __attribute__((weak));

struct page_flags_fields {
	int width;		/* 0: the field is not in the word */
	int shift;
	int mask;
	const struct printf_spec *spec;
	const char *name;
};

static const struct page_flags_fields pff[] = {
	{ 0, 0, 0, &default_dec_spec, "section" },
	{ NODES_WIDTH, NODES_PGSHIFT, (int)NODES_MASK, &default_dec_spec, "node" },
	{ ZONES_WIDTH, ZONES_PGSHIFT, (int)ZONES_MASK, &default_dec_spec, "zone" },
	{ LAST_CPUPID_WIDTH, LAST_CPUPID_PGSHIFT, (int)LAST_CPUPID_MASK, &default_flag_spec,
	  "lastcpupid" },
	{ 0, 0, 0, &default_flag_spec, "kasantag" },
};

#define PAGEFLAGS_MASK	((1UL << 25) - 1)

/* %pGp: "0x17ffffc0000020(lru|node=0|zone=2|lastcpupid=0x1fffff)". */
static char *format_page_flags(char *buf, char *end, unsigned long flags)
{
	unsigned long main_flags = flags & PAGEFLAGS_MASK;
	bool append = false;

	buf = number(buf, end, flags, default_flag_spec);
	buf = put_char(buf, end, '(');
	if (main_flags) {
		if (&pageflag_names)
			buf = format_flags(buf, end, main_flags, pageflag_names);
		else
			buf = number(buf, end, main_flags, default_flag_spec);
		append = true;
	}
	for (const auto &f : pff) {
		if (!f.width)
			continue;
		if (append)
			buf = put_char(buf, end, '|');
		buf = string(buf, end, f.name, default_str_spec);
		buf = put_char(buf, end, '=');
		buf = number(buf, end, (flags >> f.shift) & (unsigned long)f.mask, *f.spec);
		append = true;
	}
	return put_char(buf, end, ')');
}

/* %pGp page flags, %pGv VMA flags, %pGg allocation flags. */
static char *flags_string(char *buf, char *end, const void *flags_ptr, struct printf_spec spec,
			  const char *fmt)
{
	unsigned long flags;
	const struct trace_print_flags *names;

	if (check_pointer(&buf, end, flags_ptr, spec))
		return buf;

	switch (fmt[1]) {
	case 'p':
		return format_page_flags(buf, end, *(const unsigned long *)flags_ptr);
	case 'v':
		flags = *(const unsigned long *)flags_ptr;
		names = vmaflag_names;
		break;
	case 'g':
		flags = *(const u32 *)flags_ptr;
		names = gfpflag_names;
		break;
	default:
		return error_string(buf, end, "(%pG?)", spec);
	}
	return format_flags(buf, end, flags, names);
}

/* %pC, %pCn: the clock's name. */
static char *clock(char *buf, char *end, const struct clk *clk, struct printf_spec spec,
		   const char *fmt)
{
	if (check_pointer(&buf, end, clk, spec))
		return buf;
	return string(buf, end, __clk_get_name(clk), spec);
}

static char *date_str(char *buf, char *end, const struct rtc_time *tm, bool r)
{
	int year = tm->tm_year + (r ? 0 : 1900);
	int mon = tm->tm_mon + (r ? 0 : 1);

	buf = number(buf, end, (unsigned long long)(long long)year, default_dec04_spec);
	buf = put_char(buf, end, '-');
	buf = number(buf, end, (unsigned int)mon, default_dec02_spec);
	buf = put_char(buf, end, '-');
	return number(buf, end, (unsigned int)tm->tm_mday, default_dec02_spec);
}

static char *time_str(char *buf, char *end, const struct rtc_time *tm, bool r)
{
	buf = number(buf, end, (unsigned int)tm->tm_hour, default_dec02_spec);
	buf = put_char(buf, end, ':');
	buf = number(buf, end, (unsigned int)tm->tm_min, default_dec02_spec);
	buf = put_char(buf, end, ':');
	return number(buf, end, (unsigned int)tm->tm_sec, default_dec02_spec);
}

/* "2024-03-05T07:08:09"; d date only, t time only, r raw year and month, s a space for 'T'. */
static char *rtc_str(char *buf, char *end, const struct rtc_time *tm, struct printf_spec spec,
		     const char *fmt)
{
	bool have_t = true, have_d = true;
	bool raw = false, iso8601_separator = true;
	bool found = true;
	int count = 2;

	switch (fmt[count]) {
	case 'd':
		have_t = false;
		count++;
		break;
	case 't':
		have_d = false;
		count++;
		break;
	}
	do {
		switch (fmt[count++]) {
		case 'r':
			raw = true;
			break;
		case 's':
			iso8601_separator = false;
			break;
		default:
			found = false;
			break;
		}
	} while (found);

	if (have_d)
		buf = date_str(buf, end, tm, raw);
	if (have_d && have_t)
		buf = put_char(buf, end, iso8601_separator ? 'T' : ' ');
	if (have_t)
		buf = time_str(buf, end, tm, raw);
	return buf;
}

static char *time64_str(char *buf, char *end, const time64_t time, struct printf_spec spec,
			const char *fmt)
{
	struct rtc_time rtc_time;
	struct tm tm;

	time64_to_tm(time, 0, &tm);
	rtc_time.tm_sec = tm.tm_sec;
	rtc_time.tm_min = tm.tm_min;
	rtc_time.tm_hour = tm.tm_hour;
	rtc_time.tm_mday = tm.tm_mday;
	rtc_time.tm_mon = tm.tm_mon;
	rtc_time.tm_year = (int)tm.tm_year;
	rtc_time.tm_wday = tm.tm_wday;
	rtc_time.tm_yday = tm.tm_yday;
	rtc_time.tm_isdst = 0;
	return rtc_str(buf, end, &rtc_time, spec, fmt);
}

/* %ptR an rtc_time, %ptT a time64_t. */
static char *time_and_date(char *buf, char *end, const void *ptr, struct printf_spec spec,
			   const char *fmt)
{
	if (check_pointer(&buf, end, ptr, spec))
		return buf;
	switch (fmt[1]) {
	case 'R':
		return rtc_str(buf, end, (const struct rtc_time *)ptr, spec, fmt);
	case 'T':
		return time64_str(buf, end, *(const time64_t *)ptr, spec, fmt);
	default:
		return error_string(buf, end, "(%pt?)", spec);
	}
}

/* %pO: there is no device tree here. */
static char *device_node_string(char *buf, char *end, const void *dn, struct printf_spec spec,
				const char *fmt)
{
	if (fmt[1] == 'F')
		return error_string(buf, end, "(%pOF?)", spec);
	return error_string(buf, end, "(%pO?)", spec);
}

/* Every ancestor's name prefix and name from the root down, then the node's own. */
static char *fwnode_full_name_string(struct fwnode_handle *fwnode, char *buf, char *end)
{
	for (int depth = (int)fwnode_count_parents(fwnode); depth >= 0; depth--) {
		struct fwnode_handle *node = fwnode;

		if (depth)
			node = fwnode_get_nth_parent(fwnode, (unsigned int)depth);

		buf = string(buf, end, fwnode_get_name_prefix(node), default_str_spec);
		buf = string(buf, end, fwnode_get_name(node), default_str_spec);
		if (depth)
			fwnode_handle_put(node);
	}
	return buf;
}

/* %pfwf the full path of a firmware node, %pfwP its name. */
static char *fwnode_string(char *buf, char *end, struct fwnode_handle *fwnode,
			   struct printf_spec spec, const char *fmt)
{
	struct printf_spec name_spec = spec;
	char *buf_start = buf;

	name_spec.field_width = -1;
	if (fmt[1] != 'w')
		return error_string(buf, end, "(%pf?)", spec);
	if (check_pointer(&buf, end, fwnode, spec))
		return buf;

	switch (fmt[2]) {
	case 'P':
		buf = string(buf, end, fwnode_get_name(fwnode), name_spec);
		break;
	case 'f':
	default:
		buf = fwnode_full_name_string(fwnode, buf, end);
		break;
	}
	return widen_string(buf, (int)(buf - buf_start), end, spec);
}

/* %p4cc %p4ch %p4chR %p4cl %p4cb: a four-character code and its value. */
static char *fourcc_string(char *buf, char *end, const void *fourcc, struct printf_spec spec,
			   const char *fmt)
{
	char output[sizeof("0123 little-endian (0x01234567)")];
	char *p = output;
	bool pixel_fmt = false;
	u32 orig, val;

	if (fmt[1] != 'c')
		return error_string(buf, end, "(%p4?)", spec);
	if (check_pointer(&buf, end, fourcc, spec))
		return buf;

	__builtin_memcpy(&orig, fourcc, sizeof(orig));
	switch (fmt[2]) {
	case 'h':
		if (fmt[3] == 'R')
			orig = __builtin_bswap32(orig);
		break;
	case 'l':
		break;		/* little-endian: the value as read */
	case 'b':
		orig = __builtin_bswap32(orig);
		break;
	case 'c':
		pixel_fmt = true;
		break;
	default:
		return error_string(buf, end, "(%p4?)", spec);
	}

	val = pixel_fmt ? __builtin_bswap32(orig & ~(1U << 31)) : orig;
	for (int i = 0; i < 4; i++) {
		unsigned char c = (unsigned char)(val >> ((3 - i) * 8));

		*p++ = is_print_ascii(c) ? (char)c : '.';
	}
	if (pixel_fmt) {
		const char *s = (orig & (1U << 31)) ? " big-endian" : " little-endian";

		while (*s)
			*p++ = *s++;
	}
	*p++ = ' ';
	*p++ = '(';
	p = special_hex_number(p, output + sizeof(output) - 2, orig, sizeof(u32));
	*p++ = ')';
	*p = '\0';
	return string(buf, end, output, spec);
}

/* %pNF: a network feature mask. */
static char *netdev_bits(char *buf, char *end, const void *addr, struct printf_spec spec,
			 const char *fmt)
{
	if (check_pointer(&buf, end, addr, spec))
		return buf;
	switch (fmt[1]) {
	case 'F':
		return special_hex_number(buf, end, *(const u64 *)addr, sizeof(u64));
	default:
		return error_string(buf, end, "(%pN?)", spec);
	}
}

/* %pV: a format and its argument list, printed here; the outer width and precision do not apply. */
static char *va_format(char *buf, char *end, struct va_format *va_fmt, struct printf_spec spec,
		       const char *fmt)
{
	va_list va;

	if (check_pointer(&buf, end, va_fmt, spec))
		return buf;
	va_copy(va, *va_fmt->va);
	buf += vsnprintf(buf, buf < end ? (size_t)(end - buf) : 0, va_fmt->fmt, va);
	va_end(va);
	return buf;
}

static bool pA_warned;

/*
 * pointer(): a %p conversion; @fmt points at the character after the 'p', which selects an
 * extension.  vsnprintf() skips the extension's letters and digits afterwards.  Any other
 * character, a digit or none prints the plain (hashed) form.
 */
char *pointer(const char *fmt, char *buf, char *end, void *ptr, struct printf_spec spec)
{
	switch (*fmt) {
	case 'S':
	case 's':
	case 'B':
		return symbol_string(buf, end, ptr, spec, fmt);
	case 'R':
	case 'r':
		return resource_or_range(fmt, buf, end, ptr, spec);
	case 'h':
		return hex_string(buf, end, (const u8 *)ptr, spec, fmt);
	case 'b':
		switch (fmt[1]) {
		case 'l':
			return bitmap_list_string(buf, end, (const unsigned long *)ptr, spec, fmt);
		default:
			return bitmap_string(buf, end, (const unsigned long *)ptr, spec, fmt);
		}
	case 'M':
	case 'm':
		return mac_address_string(buf, end, (const u8 *)ptr, spec, fmt);
	case 'I':
	case 'i':
		return ip_addr_string(buf, end, ptr, spec, fmt);
	case 'E':
		return escaped_string(buf, end, (const u8 *)ptr, spec, fmt);
	case 'U':
		return uuid_string(buf, end, (const u8 *)ptr, spec, fmt);
	case 'V':
		return va_format(buf, end, (struct va_format *)ptr, spec, fmt);
	case 'K':
		return restricted_pointer(buf, end, ptr, spec);
	case 'N':
		return netdev_bits(buf, end, ptr, spec, fmt);
	case '4':
		return fourcc_string(buf, end, ptr, spec, fmt);
	case 'a':
		return address_val(buf, end, ptr, spec, fmt);
	case 'd':
		return dentry_name(buf, end, (const struct dentry *)ptr, spec, fmt);
	case 't':
		return time_and_date(buf, end, ptr, spec, fmt);
	case 'C':
		return clock(buf, end, (const struct clk *)ptr, spec, fmt);
	case 'D':
		return file_dentry_name(buf, end, (const struct file *)ptr, spec, fmt);
	case 'x':
		return pointer_string(buf, end, ptr, spec);
	case 'e':
		/* %pe with a non-ERR_PTR prints it as %p. */
		if (!IS_ERR(ptr))
			return default_pointer(buf, end, ptr, spec);
		return err_ptr(buf, end, ptr, spec);
	case 'u':
	case 'k':
		switch (fmt[1]) {
		case 's':
			return string(buf, end, (const char *)ptr, spec);
		default:
			return error_string(buf, end, "(einval)", spec);
		}
	case 'A':
		if (!pA_warned) {
			pA_warned = true;
			WARN(1, "Please remove %%pA from non-Rust code\n");
		}
		return error_string(buf, end, "(%pA?)", spec);
	case 'G':
		return flags_string(buf, end, ptr, spec, fmt);
	case 'O':
		return device_node_string(buf, end, ptr, spec, fmt);
	case 'f':
		return fwnode_string(buf, end, (struct fwnode_handle *)ptr, spec, fmt);
	case 'g':
		return bdev_name(buf, end, (const struct block_device *)ptr, spec, fmt);
	default:
		return default_pointer(buf, end, ptr, spec);
	}
}

/* Start-up options. */

int __init debug_boot_weak_hash_enable(char *str)
{
	debug_boot_weak_hash = 1;
	pr_info("debug_boot_weak_hash enabled\n");
	return 0;
}
early_param("debug_boot_weak_hash", debug_boot_weak_hash_enable);

/*
 * hash_pointers=auto|never|always: only the start of the value is compared.  No value (or an
 * empty one) and unknown values select auto.
 */
int __init hash_pointers_mode_parse(char *str)
{
	if (!str || !*str) {
		pr_warn("Hash pointers mode empty; falling back to auto.\n");
		hash_pointers_mode = HASH_PTR_AUTO;
	} else if (strncmp(str, "auto", 4) == 0) {
		pr_info("Hash pointers mode set to auto.\n");
		hash_pointers_mode = HASH_PTR_AUTO;
	} else if (strncmp(str, "never", 5) == 0) {
		pr_info("Hash pointers mode set to never.\n");
		hash_pointers_mode = HASH_PTR_NEVER;
	} else if (strncmp(str, "always", 6) == 0) {
		pr_info("Hash pointers mode set to always.\n");
		hash_pointers_mode = HASH_PTR_ALWAYS;
	} else {
		pr_warn("Unknown hash_pointers mode '%s' specified; assuming auto.\n", str);
		hash_pointers_mode = HASH_PTR_AUTO;
	}
	return 0;
}
early_param("hash_pointers", hash_pointers_mode_parse);

int __init no_hash_pointers_enable(char *str)
{
	static char never[] __initdata = "never";

	return hash_pointers_mode_parse(never);
}
early_param("no_hash_pointers", no_hash_pointers_enable);

/*
 * hash_pointers_finalize(): decide, once the slab allocator knows whether it debugs, whether
 * %p shows raw addresses; warn loudly when it does.
 */
void __init hash_pointers_finalize(bool slub_debug)
{
	switch (hash_pointers_mode) {
	case HASH_PTR_ALWAYS:
		no_hash_pointers = false;
		break;
	case HASH_PTR_NEVER:
		no_hash_pointers = true;
		break;
	default:
		no_hash_pointers = slub_debug;
		break;
	}
	if (!no_hash_pointers)
		return;

	pr_warn("**********************************************************\n");
	pr_warn("**   NOTICE NOTICE NOTICE NOTICE NOTICE NOTICE NOTICE   **\n");
	pr_warn("**                                                      **\n");
	pr_warn("** This system shows unhashed kernel memory addresses   **\n");
	pr_warn("** via the console, logs, and other interfaces. This    **\n");
	pr_warn("** might reduce the security of your system.            **\n");
	pr_warn("**                                                      **\n");
	pr_warn("** If you see this message and you are not debugging    **\n");
	pr_warn("** the kernel, report this immediately to your system   **\n");
	pr_warn("** administrator!                                       **\n");
	pr_warn("**                                                      **\n");
	pr_warn("** Use hash_pointers=always to force this mode off      **\n");
	pr_warn("**                                                      **\n");
	pr_warn("**   NOTICE NOTICE NOTICE NOTICE NOTICE NOTICE NOTICE   **\n");
	pr_warn("**********************************************************\n");
}

/* Flag characters, indexed by the character minus ' ', up to '0'. */
static constexpr struct spec_flag_table {
	u8 flag[17];

	constexpr spec_flag_table() : flag()
	{
		flag[' ' - ' '] = FMT_SPACE;
		flag['#' - ' '] = FMT_ALTERNATE;
		flag['+' - ' '] = FMT_PLUS;
		flag['-' - ' '] = FMT_LEFT;
		flag['0' - ' '] = FMT_ZEROPAD;
	}
} spec_flag_array;

/* A row of lookup_state. */
struct lookup_state_row {
	u8 state = 0;			/* enum format_state of a conversion; 0: a qualifier */
	u8 size = 0;			/* a qualifier's argument size */
	u8 flags_or_double_size = 0;	/* a conversion's flags; a doubled qualifier's size */
	u8 base = 0;			/* a conversion's base, if not 10 */
};
static_assert(sizeof(struct lookup_state_row) == 4);

/* Length qualifiers and conversions, indexed by the character; all other rows are zero. */
static constexpr struct lookup_state_table {
	struct lookup_state_row row[256];

	constexpr void set(unsigned char c, struct lookup_state_row r)
	{
		row[c] = r;
	}

	constexpr lookup_state_table() : row()
	{
		set('h', { 0, 2, 1, 0 });
		set('H', { 0, 1, 0, 0 });
		set('l', { 0, 8, 8, 0 });
		set('L', { 0, 8, 0, 0 });
		set('z', { 0, 8, 0, 0 });
		set('t', { 0, 8, 0, 0 });
		set('c', { FORMAT_STATE_CHAR, 0, 0, 0 });
		set('s', { FORMAT_STATE_STR, 0, 0, 0 });
		set('p', { FORMAT_STATE_PTR, 0, 0, 0 });
		set('%', { FORMAT_STATE_PERCENT_CHAR, 0, 0, 0 });
		set('o', { FORMAT_STATE_NUM, 0, 0, 8 });
		set('x', { FORMAT_STATE_NUM, 0, FMT_LOWER, 16 });
		set('X', { FORMAT_STATE_NUM, 0, 0, 16 });
		set('d', { FORMAT_STATE_NUM, 0, FMT_SIGNED, 10 });
		set('i', { FORMAT_STATE_NUM, 0, FMT_SIGNED, 10 });
		set('u', { FORMAT_STATE_NUM, 0, 0, 10 });
	}
} lookup_state;


static __always_inline bool is_digit(char c)
{
	return (unsigned char)(c - '0') < 10;
}

/* A decimal number at *@s, saturating at INT_MAX instead of overflowing. */
static int skip_atoi(const char **s)
{
	unsigned int i = 0;

	do {
		i = i * 10 + (unsigned int)(*((*s)++) - '0');
		if (i > (unsigned int)__INT_MAX__ / 10 && is_digit(**s)) {
			while (is_digit(**s))
				(*s)++;
			return __INT_MAX__;
		}
	} while (is_digit(**s));
	return (int)i;
}

static int clamp_field_width(int width)
{
	if (width > FIELD_WIDTH_MAX || width < -FIELD_WIDTH_MAX) {
		if (!field_width_warned) {
			field_width_warned = true;
			WARN(1, "field width %d out of range", width);
		}
		width = clamp(width, -FIELD_WIDTH_MAX, FIELD_WIDTH_MAX);
	}
	return width;
}

/* set_precision(): store @prec clamped to 0..PRECISION_MAX. */
void set_precision(struct printf_spec *spec, int prec)
{
	if (prec > PRECISION_MAX) {
		if (!precision_warned) {
			precision_warned = true;
			WARN(1, "precision %d too large", prec);
		}
		prec = PRECISION_MAX;
	}
	spec->precision = (s16)(prec < 0 ? 0 : prec);
}

/*
 * format_decode(): parse from @fmt.str up to the end of the next literal run or conversion.
 * The state returned says what was found; a '*' width or precision returns early, and the call
 * after the argument was fetched continues the same conversion.
 */
static __always_inline struct fmt __format_decode(struct fmt fmt, struct printf_spec *spec)
{
	const char *start = fmt.str;
	unsigned int flag_index;
	u8 flag;

	if (fmt.state == FORMAT_STATE_WIDTH) {
		if (spec->field_width < 0) {
			spec->field_width = -spec->field_width;
			spec->flags |= FMT_LEFT;
		}
		goto precision;
	}
	if (fmt.state == FORMAT_STATE_PRECISION) {
		if (spec->precision < 0)
			spec->precision = 0;
		goto qualifier;
	}

	/* A run of literal text. */
	while (*fmt.str && *fmt.str != '%')
		fmt.str++;
	if (fmt.str != start || !*fmt.str) {
		fmt.state = FORMAT_STATE_NONE;
		return fmt;
	}

	/* Flags. */
	spec->flags = 0;
	for (;;) {
		flag_index = (unsigned int)(unsigned char)*++fmt.str - ' ';
		if (flag_index >= sizeof(spec_flag_array.flag))
			break;
		flag = spec_flag_array.flag[flag_index];
		if (!flag)
			break;
		spec->flags |= flag;
	}

	/* Field width. */
	spec->field_width = -1;
	if (is_digit(*fmt.str)) {
		spec->field_width = clamp_field_width(skip_atoi(&fmt.str));
	} else if (*fmt.str == '*') {
		fmt.state = FORMAT_STATE_WIDTH;
		fmt.str++;
		return fmt;
	}

precision:
	spec->precision = -1;
	if (*fmt.str == '.') {
		fmt.str++;
		if (is_digit(*fmt.str)) {
			set_precision(spec, skip_atoi(&fmt.str));
		} else if (*fmt.str == '*') {
			fmt.state = FORMAT_STATE_PRECISION;
			fmt.str++;
			return fmt;
		}
	}

qualifier:
	spec->base = 10;
	fmt.size = 4;
	const struct lookup_state_row *row = &lookup_state.row[(unsigned char)*fmt.str];
	if (row->size) {
		fmt.size = row->size;
		if (row->flags_or_double_size && fmt.str[0] == fmt.str[1]) {
			fmt.size = row->flags_or_double_size;
			fmt.str++;
		}
		fmt.str++;
		row = &lookup_state.row[(unsigned char)*fmt.str];
	}

	if (likely(row->state)) {
		if (row->base)
			spec->base = row->base;
		spec->flags |= row->flags_or_double_size;
		fmt.state = row->state;
		fmt.str++;
		return fmt;
	}

	if (!invalid_conversion_warned) {
		invalid_conversion_warned = true;
		WARN(1, "Please remove unsupported %%%c in format string\n", *fmt.str);
	}
	fmt.state = FORMAT_STATE_INVALID;
	return fmt;
}

struct fmt format_decode(struct fmt fmt, struct printf_spec *spec)
{
	return __format_decode(fmt, spec);
}

static __always_inline bool is_alnum(char c)
{
	return is_digit(c) || (unsigned char)((c | 0x20) - 'a') < 26;
}

/*
 * The value of an argument narrower than 8 bytes (read as an unsigned int): truncated to its
 * @size and sign-extended when the conversion is signed.
 */
static unsigned long long convert_num_spec(unsigned int val, int size, struct printf_spec spec)
{
	if (spec.flags & FMT_SIGNED) {
		switch (size) {
		case 1: return (unsigned long long)(s8)val;
		case 2: return (unsigned long long)(s16)val;
		default: return (unsigned long long)(s32)val;
		}
	}
	switch (size) {
	case 1: return (u8)val;
	case 2: return (u16)val;
	default: return val;
	}
}

/* Literal text of the format: copies what fits, counts all of it. */
static char *put_literal(char *str, char *end, const char *text, size_t len)
{
	if (str < end) {
		size_t copy = min(len, (size_t)(end - str));

		/* Most runs are a few characters between conversions. */
		if (copy <= 8) {
			for (size_t i = 0; i < copy; i++)
				str[i] = text[i];
		} else {
			memcpy(str, text, copy);
		}
	}
	return str + len;
}

/* %c: the character, padded to the field width on the side the flags say. */
static char *put_char_spec(char *str, char *end, char c, struct printf_spec spec)
{
	if (!(spec.flags & FMT_LEFT))
		str = put_repeat(str, end, ' ', spec.field_width - 1);
	str = put_char(str, end, c);
	if (spec.flags & FMT_LEFT)
		str = put_repeat(str, end, ' ', spec.field_width - 1);
	return str;
}

/*
 * The end of an output buffer of @size bytes at @buf; false when the size is a caller's
 * arithmetic gone negative.  A buffer that would end past the top of the address space ends
 * at the top, and @size shrinks to match.
 */
static bool output_bounds(char **buf, size_t *size, char **end)
{
	static char measure_only;

	if (WARN_ON_ONCE(*size > (size_t)__INT_MAX__))
		return false;
	/*
	 * Measuring (nothing may be stored) counts from a real address, so the output position
	 * never advances a null pointer.
	 */
	if (!*size)
		*buf = &measure_only;
	*end = *buf + *size;
	if ((uintptr_t)*end < (uintptr_t)*buf) {
		*end = (char *)-1;
		*size = (size_t)(*end - *buf);
	}
	return true;
}

/* Terminates the output and returns the length of the whole text, even if it did not fit. */
static int finish_output(char *buf, size_t size, char *str, char *end)
{
	if (size > 0) {
		if (str < end)
			*str = '\0';
		else
			end[-1] = '\0';
	}
	return (int)(str - buf);
}

/*
 * vsnprintf(): format into @buf, storing at most @size bytes including the terminating NUL.
 * Returns the length of the whole text (without the NUL), whether it fitted or not; @buf may be
 * NULL when @size is 0, to measure.
 */
int vsnprintf(char *buf, size_t size, const char *fmt_str, va_list args)
{
	char *str, *end;
	struct printf_spec spec = {};
	struct fmt fmt = { .str = fmt_str, .state = FORMAT_STATE_NONE, .size = 0 };

	if (!output_bounds(&buf, &size, &end))
		return 0;
	str = buf;

	while (*fmt.str) {
		const char *old_fmt = fmt.str;

		fmt = __format_decode(fmt, &spec);

		switch (fmt.state) {
		case FORMAT_STATE_NONE:
			str = put_literal(str, end, old_fmt, (size_t)(fmt.str - old_fmt));
			continue;

		case FORMAT_STATE_NUM: {
			unsigned long long num;

			if (fmt.size == 8)
				num = va_arg(args, unsigned long long);
			else
				num = convert_num_spec(va_arg(args, unsigned int), fmt.size, spec);
			str = __number(str, end, num, spec);
			continue;
		}

		case FORMAT_STATE_WIDTH:
			spec.field_width = clamp_field_width(va_arg(args, int));
			continue;

		case FORMAT_STATE_PRECISION:
			set_precision(&spec, va_arg(args, int));
			continue;

		case FORMAT_STATE_CHAR:
			str = put_char_spec(str, end, (char)(unsigned char)va_arg(args, int), spec);
			continue;

		case FORMAT_STATE_STR:
			str = string(str, end, va_arg(args, char *), spec);
			continue;

		case FORMAT_STATE_PTR:
			str = pointer(fmt.str, str, end, va_arg(args, void *), spec);
			while (is_alnum(*fmt.str))
				fmt.str++;
			continue;

		case FORMAT_STATE_PERCENT_CHAR:
			str = put_char(str, end, '%');
			continue;

		default:	/* FORMAT_STATE_INVALID */
			goto out;
		}
	}

out:
	return finish_output(buf, size, str, end);
}

int snprintf(char *buf, size_t size, const char *fmt, ...)
{
	va_list args;
	int i;

	va_start(args, fmt);
	i = vsnprintf(buf, size, fmt, args);
	va_end(args);
	return i;
}

/*
 * vscnprintf(): like vsnprintf(), but returns the number of characters stored in @buf (without
 * the NUL): 0 when @size is 0.
 */
int vscnprintf(char *buf, size_t size, const char *fmt, va_list args)
{
	int i;

	if (unlikely(!size))
		return 0;
	i = vsnprintf(buf, size, fmt, args);
	if (likely((size_t)i < size))
		return i;
	return (int)(size - 1);
}

int scnprintf(char *buf, size_t size, const char *fmt, ...)
{
	va_list args;
	int i;

	va_start(args, fmt);
	i = vscnprintf(buf, size, fmt, args);
	va_end(args);
	return i;
}

/* vsprintf(): unbounded; the caller knows the text fits.  Prefer vsnprintf(). */
int vsprintf(char *buf, const char *fmt, va_list args)
{
	return vsnprintf(buf, __INT_MAX__, fmt, args);
}

int sprintf(char *buf, const char *fmt, ...)
{
	va_list args;
	int i;

	va_start(args, fmt);
	i = vsnprintf(buf, __INT_MAX__, fmt, args);
	va_end(args);
	return i;
}

/*
 * Binary printf.  vbin_printf() records only the arguments of a format, in a buffer of 32-bit
 * words, and bstr_printf() later formats the same format from that record.  Both walk the
 * format with format_decode() and must agree on every argument's place:
 *
 *	'*' width or precision, integers up to 4 bytes	aligned to 4, 4 bytes
 *	integers of 8 bytes				aligned to 4, low word then high word
 *	%c						1 byte, not aligned
 *	%s						the string and its NUL, not aligned
 *	%p with S, s, x, K, e or no letter after it	aligned to 4, the 8-byte value
 *	%p with any other letter or digit		the text, formatted now, and a NUL
 *
 * Extensions that read what the pointer points to are formatted at record time, since the
 * object may be gone when the record is read; the others are resolved at replay time.
 */

/* Whether a %p conversion is recorded as the pointer's value (else as its text). */
static __always_inline bool bin_ptr_is_value(char c)
{
	switch (c) {
	case 'S':
	case 's':
	case 'x':
	case 'K':
	case 'e':
		return true;
	default:
		return !is_alnum(c);
	}
}

static __always_inline char *align4(char *p)
{
	return (char *)(((uintptr_t)p + 3) & ~(uintptr_t)3);
}

static __always_inline const char *align4(const char *p)
{
	return (const char *)(((uintptr_t)p + 3) & ~(uintptr_t)3);
}

/* Store @len bytes at @str only if all of them lie below @end; advance in any case. */
static __always_inline char *bin_store(char *str, char *end, const void *val, size_t len)
{
	if (str < end && len <= (size_t)(end - str))
		memcpy(str, val, len);
	return str + len;
}

static __always_inline char *bin_store_u32(char *str, char *end, u32 v)
{
	return bin_store(align4(str), end, &v, sizeof(v));
}

static __always_inline char *bin_store_u64(char *str, char *end, u64 v)
{
	u32 w[2] = { (u32)v, (u32)(v >> 32) };

	return bin_store(align4(str), end, w, sizeof(w));
}

/*
 * vbin_printf(): record the arguments of @fmt_str in @bin_buf (@size words).  Returns the
 * number of words a complete record needs, which may exceed @size; nothing is written past
 * @size words.
 */
int vbin_printf(u32 *bin_buf, size_t size, const char *fmt_str, va_list args)
{
	struct printf_spec spec = {};
	struct fmt fmt = { .str = fmt_str, .state = FORMAT_STATE_NONE, .size = 0 };
	char *str, *end;

	str = (char *)bin_buf;
	end = (char *)(bin_buf + size);

	while (*fmt.str) {
		fmt = __format_decode(fmt, &spec);

		switch (fmt.state) {
		case FORMAT_STATE_NONE:
		case FORMAT_STATE_PERCENT_CHAR:
			continue;

		case FORMAT_STATE_WIDTH:
		case FORMAT_STATE_PRECISION: {
			int width = va_arg(args, int);

			str = bin_store_u32(str, end, (u32)width);
			/* An extension formatted now needs its width now. */
			if (*fmt.str == 'p')
				spec.field_width = clamp_field_width(width);
			continue;
		}

		case FORMAT_STATE_CHAR: {
			char c = (char)va_arg(args, int);

			str = bin_store(str, end, &c, 1);
			continue;
		}

		case FORMAT_STATE_NUM:
			if (fmt.size == 8)
				str = bin_store_u64(str, end, va_arg(args, unsigned long long));
			else
				str = bin_store_u32(str, end, va_arg(args, unsigned int));
			continue;

		case FORMAT_STATE_STR: {
			const char *save_str = va_arg(args, char *);
			const char *err_msg = check_pointer_msg(save_str);

			if (err_msg)
				save_str = err_msg;
			/* Strings are stored whole or not at all. */
			str = bin_store(str, end, save_str, strlen(save_str) + 1);
			continue;
		}

		case FORMAT_STATE_PTR:
			if (bin_ptr_is_value(*fmt.str)) {
				str = bin_store_u64(str, end, (u64)(uintptr_t)va_arg(args, void *));
			} else {
				str = pointer(fmt.str, str, end, va_arg(args, void *), spec);
				/*
				 * The text's NUL is part of the record, stored or not, so that the
				 * size returned is always that of a complete record.  A text that
				 * ran past the end is cut by a NUL in the last byte.
				 */
				if (str < end)
					*str = '\0';
				else if (size)
					end[-1] = '\0';
				str++;
			}
			while (is_alnum(*fmt.str))
				fmt.str++;
			continue;

		default:	/* FORMAT_STATE_INVALID */
			goto out;
		}
	}

out:
	return (int)((align4(str) - (char *)bin_buf) / (ptrdiff_t)sizeof(u32));
}

/*
 * bstr_printf(): format @fmt_str into @buf (at most @size bytes with the NUL) with the
 * arguments that vbin_printf() recorded in @bin_buf for the same format.  Returns the length of
 * the whole text, like vsnprintf().
 */
int bstr_printf(char *buf, size_t size, const char *fmt_str, const u32 *bin_buf)
{
	struct printf_spec spec = {};
	struct fmt fmt = { .str = fmt_str, .state = FORMAT_STATE_NONE, .size = 0 };
	const char *args = (const char *)bin_buf;
	char *str, *end;

	if (!output_bounds(&buf, &size, &end))
		return 0;
	str = buf;

	auto get_u32 = [&args]() {
		u32 v;

		args = align4(args);
		memcpy(&v, args, sizeof(v));
		args += sizeof(v);
		return v;
	};
	auto get_u64 = [&args]() {
		u32 w[2];

		args = align4(args);
		memcpy(w, args, sizeof(w));
		args += sizeof(w);
		return (u64)w[0] | (u64)w[1] << 32;
	};

	while (*fmt.str) {
		const char *old_fmt = fmt.str;

		fmt = __format_decode(fmt, &spec);

		switch (fmt.state) {
		case FORMAT_STATE_NONE:
			str = put_literal(str, end, old_fmt, (size_t)(fmt.str - old_fmt));
			continue;

		case FORMAT_STATE_WIDTH:
			spec.field_width = clamp_field_width((int)get_u32());
			continue;

		case FORMAT_STATE_PRECISION:
			set_precision(&spec, (int)get_u32());
			continue;

		case FORMAT_STATE_CHAR:
			str = put_char_spec(str, end, *args++, spec);
			continue;

		case FORMAT_STATE_STR: {
			const char *str_arg = args;

			args += strlen(str_arg) + 1;
			str = string(str, end, str_arg, spec);
			continue;
		}

		case FORMAT_STATE_PTR:
			if (bin_ptr_is_value(*fmt.str)) {
				void *ptr = (void *)(uintptr_t)get_u64();

				str = pointer(fmt.str, str, end, ptr, spec);
			} else {
				/* Formatted at record time. */
				size_t len = strlen(args);

				str = put_literal(str, end, args, len);
				args += len + 1;
			}
			while (is_alnum(*fmt.str))
				fmt.str++;
			continue;

		case FORMAT_STATE_PERCENT_CHAR:
			str = put_char(str, end, '%');
			continue;

		case FORMAT_STATE_NUM: {
			unsigned long long num;

			if (fmt.size == 8)
				num = get_u64();
			else
				num = convert_num_spec(get_u32(), fmt.size, spec);
			str = __number(str, end, num, spec);
			continue;
		}

		default:	/* FORMAT_STATE_INVALID */
			goto out;
		}
	}

out:
	return finish_output(buf, size, str, end);
}

/* kvasprintf(): the formatted text in a new allocation of exactly its length, or NULL. */
char *kvasprintf(gfp_t gfp, const char *fmt, va_list ap)
{
	unsigned int first, second;
	char *p;
	va_list aq;

	va_copy(aq, ap);
	first = (unsigned int)vsnprintf(nullptr, 0, fmt, aq);
	va_end(aq);

	p = (char *)__kmalloc_node_track_caller_noprof(first + 1, gfp, NUMA_NO_NODE,
						       (unsigned long)__builtin_return_address(0));
	if (!p)
		return nullptr;

	second = (unsigned int)vsnprintf(p, first + 1, fmt, ap);
	WARN(first != second, "different return values (%u and %u) from vsnprintf(\"%s\", ...)",
	     first, second, fmt);
	return p;
}

/*
 * kvasprintf_const(): like kvasprintf(), but a format without conversions, or "%s" with a
 * string in read-only data, comes back as the caller's own constant.  Free the result with
 * kfree_const().
 */
const char *kvasprintf_const(gfp_t gfp, const char *fmt, va_list ap)
{
	if (!strchr(fmt, '%'))
		return kstrdup_const(fmt, gfp);
	if (!strcmp(fmt, "%s"))
		return kstrdup_const(va_arg(ap, const char *), gfp);
	return kvasprintf(gfp, fmt, ap);
}

char *kasprintf(gfp_t gfp, const char *fmt, ...)
{
	va_list ap;
	char *p;

	va_start(ap, fmt);
	p = kvasprintf(gfp, fmt, ap);
	va_end(ap);
	return p;
}

/*
 * Scanning: vsscanf() and the lenient number scanners it is built on.
 *
 * The simple_strto*() functions read the leading number of a string (base detection as for the
 * strict parsers, no white space, no "+"), wrap silently on overflow and report only where they
 * stopped.  vsscanf() reads values under a small scanf-style language:
 *
 *   %c %s %[set] %d %i %u %o %x %X %n %% and %*, with the qualifiers hh h l ll L z
 *
 * Where it differs from the C library: "%[" needs a field width and knows no ranges, "%*"
 * skips a whole white-space-delimited input word (and "%*[" ends the scan), "%s" counts even
 * when it copies nothing, "%i" wants a decimal digit first, a "-" is accepted only by %d and %i,
 * no "+" is accepted anywhere, numbers and widths wrap instead of failing (widths are 16-bit
 * signed: a width that is not positive there ends the scan), and there are no floating-point
 * or pointer conversions.  A mismatch ends the scan; the result is the number of values stored.
 */

static __always_inline bool scan_isspace(unsigned char c)
{
	return c == ' ' || (c >= '\t' && c <= '\r') || c == 0xa0;
}

static __always_inline bool scan_isxdigit(char c)
{
	char lc = (char)(c | 0x20);

	return is_digit(c) || (lc >= 'a' && lc <= 'f');
}

unsigned long long simple_strntoull(const char *startp, char **endp, unsigned int base,
				    size_t max_chars)
{
	const char *cp = _parse_integer_fixup_radix(startp, &base);
	size_t prefix_chars = (size_t)(cp - startp);
	unsigned long long result = 0;

	if (prefix_chars < max_chars) {
		unsigned int rv = _parse_integer_limit(cp, base, &result, max_chars - prefix_chars);

		/* Overflow wraps: only the count of digits matters here. */
		cp += rv & ~KSTRTOX_OVERFLOW;
	} else {
		/* Not even room for a digit after the prefix. */
		cp = startp + max_chars;
	}
	if (endp)
		*endp = (char *)cp;
	return result;
}

unsigned long long simple_strtoull(const char *cp, char **endp, unsigned int base)
{
	return simple_strntoull(cp, endp, base, (size_t)__INT_MAX__);
}

unsigned long simple_strntoul(const char *cp, char **endp, unsigned int base, size_t max_chars)
{
	return simple_strntoull(cp, endp, base, max_chars);
}

unsigned long simple_strtoul(const char *cp, char **endp, unsigned int base)
{
	return simple_strtoull(cp, endp, base);
}

long long simple_strntoll(const char *cp, char **endp, unsigned int base, size_t max_chars)
{
	/* The "-" uses up one of the characters; with none left the number is empty. */
	if (*cp == '-' && max_chars > 0)
		return (long long)-simple_strntoull(cp + 1, endp, base, max_chars - 1);
	return (long long)simple_strntoull(cp, endp, base, max_chars);
}

long long simple_strtoll(const char *cp, char **endp, unsigned int base)
{
	return simple_strntoll(cp, endp, base, (size_t)__INT_MAX__);
}

long simple_strtol(const char *cp, char **endp, unsigned int base)
{
	if (*cp == '-')
		return (long)-simple_strtoull(cp + 1, endp, base);
	return (long)simple_strtoull(cp, endp, base);
}

/* Qualifier codes of vsscanf(): 'H' is "hh", 'L' is "ll", "L" or "LL"; 0 is none. */
enum { SCAN_QUAL_NONE = 0 };

/* Stores @val into the argument the qualifier selects. */
static void scan_store(va_list *args, int qualifier, bool is_sign, unsigned long long val)
{
	switch (qualifier) {
	case 'H':
		if (is_sign)
			*va_arg(*args, signed char *) = (signed char)val;
		else
			*va_arg(*args, unsigned char *) = (unsigned char)val;
		break;
	case 'h':
		if (is_sign)
			*va_arg(*args, short *) = (short)val;
		else
			*va_arg(*args, unsigned short *) = (unsigned short)val;
		break;
	case 'l':
		if (is_sign)
			*va_arg(*args, long *) = (long)val;
		else
			*va_arg(*args, unsigned long *) = (unsigned long)val;
		break;
	case 'L':
		if (is_sign)
			*va_arg(*args, long long *) = (long long)val;
		else
			*va_arg(*args, unsigned long long *) = val;
		break;
	case 'z':
		*va_arg(*args, size_t *) = (size_t)val;
		break;
	default:
		if (is_sign)
			*va_arg(*args, int *) = (int)val;
		else
			*va_arg(*args, unsigned int *) = (unsigned int)val;
		break;
	}
}

/*
 * "%[": reads the set at *@fmt (after the "["), moves *@fmt past its "]" and copies the run of
 * input bytes in the set (at most @width) to @dest with a NUL.  False when the scan ends here.
 */
static bool scan_set(const char **fmt, const char **str, char *dest, int width)
{
	DECLARE_BITMAP(set, 256) = { 0 };
	const char *f = *fmt;
	const char *s = *str;
	bool negate = *f == '^';
	unsigned int len = 0;

	if (negate)
		f++;
	for (; *f && *f != ']'; f++, len++)
		__set_bit((unsigned char)*f, set);
	if (!*f || !len)
		return false;
	f++;
	if (negate) {
		bitmap_complement(set, set, 256);
		/* The end of the input never belongs to a set. */
		__clear_bit(0, set);
	}
	*fmt = f;
	if (!test_bit((unsigned char)*s, set))
		return false;
	while (width-- > 0 && test_bit((unsigned char)*s, set))
		*dest++ = *s++;
	*dest = '\0';
	*str = s;
	return true;
}

int vsscanf(const char *buf, const char *fmt, va_list ap)
{
	const char *str = buf;
	va_list args;
	int num = 0;

	/* A copy, so that the helpers can take the list by address. */
	va_copy(args, ap);
	while (*fmt) {
		unsigned int base = 10;
		bool is_sign = false;
		s16 field_width = -1;
		int qualifier = SCAN_QUAL_NONE;
		size_t max_chars;
		char *next;
		char digit;

		/* White space in the format matches any amount, none included. */
		if (scan_isspace((unsigned char)*fmt)) {
			fmt = skip_spaces(fmt);
			str = skip_spaces(str);
			continue;
		}

		/* Literal characters must match. */
		if (*fmt != '%') {
			if (*fmt++ != *str++)
				break;
			continue;
		}
		if (!*++fmt)
			break;

		/* "%*": skip one input word; the conversion letters are not looked at. */
		if (*fmt == '*') {
			if (!*str)
				break;
			while (!scan_isspace((unsigned char)*fmt) && *fmt != '%' && *fmt) {
				if (*fmt++ == '[')
					goto out;
			}
			while (!scan_isspace((unsigned char)*str) && *str)
				str++;
			continue;
		}

		if (is_digit(*fmt)) {
			/* The width is kept in 16 bits: larger ones wrap. */
			u16 w = 0;

			while (is_digit(*fmt))
				w = (u16)(w * 10 + (unsigned int)(*fmt++ - '0'));
			field_width = (s16)w;
			if (field_width <= 0)
				break;
		}

		if (*fmt == 'h' || *fmt == 'l' || *fmt == 'L' || *fmt == 'z') {
			qualifier = *fmt++;
			if (qualifier == *fmt) {
				if (qualifier == 'h') {
					qualifier = 'H';
					fmt++;
				} else if (qualifier == 'l' || qualifier == 'L') {
					qualifier = 'L';
					fmt++;
				}
			}
		}
		if (!*fmt)
			break;

		if (*fmt == 'n') {
			*va_arg(args, int *) = (int)(str - buf);
			fmt++;
			continue;
		}

		if (!*str)
			break;

		switch (*fmt++) {
		case 'c': {
			char *s = va_arg(args, char *);

			if (field_width == -1)
				field_width = 1;
			do {
				*s++ = *str++;
			} while (--field_width > 0 && *str);
			num++;
			continue;
		}
		case 's': {
			char *s = va_arg(args, char *);

			if (field_width == -1)
				field_width = 32767;
			str = skip_spaces(str);
			while (*str && !scan_isspace((unsigned char)*str) && field_width-- > 0)
				*s++ = *str++;
			*s = '\0';
			num++;
			continue;
		}
		case '[': {
			char *s = va_arg(args, char *);

			/* A set needs a width: there is no other bound on what it stores. */
			if (field_width == -1)
				goto out;
			if (!scan_set(&fmt, &str, s, field_width))
				goto out;
			num++;
			continue;
		}
		case 'o':
			base = 8;
			break;
		case 'x':
		case 'X':
			base = 16;
			break;
		case 'i':
			base = 0;
			[[fallthrough]];
		case 'd':
			is_sign = true;
			[[fallthrough]];
		case 'u':
			break;
		case '%':
			if (*str++ != '%')
				goto out;
			continue;
		default:
			goto out;
		}

		/* Integers: white space is skipped, then a digit of the base must follow. */
		str = skip_spaces(str);
		digit = *str;
		if (is_sign && digit == '-') {
			if (field_width == 1)
				break;
			digit = str[1];
		}
		if (!digit || (base == 16 && !scan_isxdigit(digit)) ||
		    (base == 10 && !is_digit(digit)) ||
		    (base == 8 && (digit < '0' || digit > '7')) ||
		    (base == 0 && !is_digit(digit)))
			break;

		max_chars = field_width >= 0 ? (size_t)field_width : (size_t)__INT_MAX__;
		if (is_sign)
			scan_store(&args, qualifier, true,
				   (unsigned long long)simple_strntoll(str, &next, base, max_chars));
		else
			scan_store(&args, qualifier, false,
				   simple_strntoull(str, &next, base, max_chars));
		num++;
		str = next;
	}
out:
	va_end(args);
	return num;
}

int sscanf(const char *buf, const char *fmt, ...)
{
	va_list args;
	int i;

	va_start(args, fmt);
	i = vsscanf(buf, fmt, args);
	va_end(args);
	return i;
}
