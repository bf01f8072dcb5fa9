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
 * letters after the 'p' select an extension that prints what the pointer points to instead.
 */
#include <norvu/kernel.h>
#include <norvu/bug.h>
#include <norvu/cred.h>
#include <norvu/err.h>
#include <norvu/errname.h>
#include <norvu/errno.h>
#include <norvu/init.h>
#include <norvu/notifier.h>
#include <norvu/preempt.h>
#include <norvu/random.h>
#include <norvu/sched.h>
#include <norvu/siphash.h>
#include <norvu/slab.h>
#include <norvu/sprintf.h>
#include <norvu/string.h>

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

static bool pA_warned;

/*
 * pointer(): a %p conversion; @fmt points at the character after the 'p', which selects an
 * extension.  vsnprintf() skips the extension's letters and digits afterwards.  Letters whose
 * printers do not exist yet print the plain form.
 */
char *pointer(const char *fmt, char *buf, char *end, void *ptr, struct printf_spec spec)
{
	switch (*fmt) {
	case 'x':
		return pointer_string(buf, end, ptr, spec);
	case 'K':
		return restricted_pointer(buf, end, ptr, spec);
	case 'e':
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
 * vsnprintf(): format into @buf, storing at most @size bytes including the terminating NUL.
 * Returns the length of the whole text (without the NUL), whether it fitted or not; @buf may be
 * NULL when @size is 0, to measure.
 */
int vsnprintf(char *buf, size_t size, const char *fmt_str, va_list args)
{
	char *str, *end;
	struct printf_spec spec = {};
	struct fmt fmt = { .str = fmt_str, .state = FORMAT_STATE_NONE, .size = 0 };

	/* A size this large is a caller's arithmetic gone negative. */
	if (WARN_ON_ONCE(size > (size_t)__INT_MAX__))
		return 0;

	str = buf;
	end = buf + size;
	/* Make sure the end is past the buffer's start, even if the buffer ends at the top. */
	if ((uintptr_t)end < (uintptr_t)buf) {
		end = (char *)-1;
		size = (size_t)(end - buf);
	}

	while (*fmt.str) {
		const char *old_fmt = fmt.str;

		fmt = __format_decode(fmt, &spec);

		switch (fmt.state) {
		case FORMAT_STATE_NONE: {
			size_t read = (size_t)(fmt.str - old_fmt);

			if (str < end) {
				size_t copy = read;

				if (copy > (size_t)(end - str))
					copy = (size_t)(end - str);
				/* Most runs are a few characters between conversions. */
				if (copy <= 8) {
					for (size_t i = 0; i < copy; i++)
						str[i] = old_fmt[i];
				} else {
					memcpy(str, old_fmt, copy);
				}
			}
			str += read;
			continue;
		}

		case FORMAT_STATE_NUM: {
			unsigned long long num;

			if (fmt.size == 8) {
				num = va_arg(args, unsigned long long);
			} else {
				unsigned int val = va_arg(args, unsigned int);

				if (spec.flags & FMT_SIGNED) {
					switch (fmt.size) {
					case 1: num = (unsigned long long)(s8)val; break;
					case 2: num = (unsigned long long)(s16)val; break;
					default: num = (unsigned long long)(s32)val; break;
					}
				} else {
					switch (fmt.size) {
					case 1: num = (u8)val; break;
					case 2: num = (u16)val; break;
					default: num = val; break;
					}
				}
			}
			str = __number(str, end, num, spec);
			continue;
		}

		case FORMAT_STATE_WIDTH:
			spec.field_width = clamp_field_width(va_arg(args, int));
			continue;

		case FORMAT_STATE_PRECISION:
			set_precision(&spec, va_arg(args, int));
			continue;

		case FORMAT_STATE_CHAR: {
			char c;

			if (!(spec.flags & FMT_LEFT))
				str = put_repeat(str, end, ' ', spec.field_width - 1);
			c = (char)(unsigned char)va_arg(args, int);
			str = put_char(str, end, c);
			if (spec.flags & FMT_LEFT)
				str = put_repeat(str, end, ' ', spec.field_width - 1);
			continue;
		}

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
	if (size > 0) {
		if (str < end)
			*str = '\0';
		else
			end[-1] = '\0';
	}
	/* The length of the whole text, even if it did not fit. */
	return (int)(str - buf);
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
