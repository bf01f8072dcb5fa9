/*
 * Sizes in human-readable units, the escape and unescape engines, quotable copies, the small
 * string utilities that drivers and sysfs code share (trimming, tolerant comparison, table
 * look-up, replacement, numbered name arrays), and the reports of the string-overflow checks.
 *
 * Character classes are Latin-1: printable means 32-126 and 160-255, white space 9-13, 32 and
 * 160.
 */
#include <norvu/kernel.h>
#include <norvu/bug.h>
#include <norvu/device.h>
#include <norvu/dcache.h>
#include <norvu/err.h>
#include <norvu/errno.h>
#include <norvu/fortify-string.h>
#include <norvu/fs.h>
#include <norvu/hexdump.h>
#include <norvu/mm.h>
#include <norvu/printk.h>
#include <norvu/slab.h>
#include <norvu/sprintf.h>
#include <norvu/string.h>
#include <norvu/string_helpers.h>

/* The longest path name, and the room kstrdup_quotable_file() reserves beyond it. */
#define QUOTABLE_PATH_MAX	4096
#define QUOTABLE_PATH_EXTRA	11
#define CMDLINE_SCRATCH_SIZE	4096

static const char hex_asc[] = "0123456789abcdef";

static inline bool latin1_isascii(unsigned char c)
{
	return c < 0x80;
}

static inline bool latin1_isprint(unsigned char c)
{
	return (c >= 0x20 && c <= 0x7e) || c >= 0xa0;
}

static inline bool latin1_isspace(unsigned char c)
{
	return (c >= '\t' && c <= '\r') || c == ' ' || c == 0xa0;
}

static inline bool is_octal_digit(char c)
{
	return c >= '0' && c <= '7';
}

/* Sizes */

int string_get_size(u64 size, u64 blk_size, enum string_size_units units, char *buf, int len)
{
	static const char *const units_10[] = { "", "k", "M", "G", "T", "P", "E", "Z", "Y" };
	static const char *const units_2[] = { "", "Ki", "Mi", "Gi", "Ti", "Pi", "Ei", "Zi", "Yi" };
	static const unsigned int rounding[] = { 500, 50, 5 };
	const bool base2 = ((u32)units & STRING_UNITS_MASK) == STRING_UNITS_2;
	const unsigned int divisor = base2 ? 1024 : 1000;
	unsigned int power = 0, decimals = 0;
	u32 remainder = 0;
	char tmp[12] = "";
	const char *unit;

	if (blk_size == 0)
		size = 0;
	if (size == 0)
		goto out;

	/*
	 * Bring both factors below 2^32 so that their product fits 64 bits; the remainders can
	 * go, the three figures printed are all in the leading digits.
	 */
	while (blk_size >> 32) {
		blk_size /= divisor;
		power++;
	}
	while (size >> 32) {
		size /= divisor;
		power++;
	}
	size *= blk_size;

	while (size >= divisor) {
		remainder = (u32)(size % divisor);
		size /= divisor;
		power++;
	}

	/* Decimals: two after one integer digit, one after two, none after three. */
	for (u32 sf_cap = (u32)size; sf_cap * 10 < 1000; sf_cap *= 10)
		decimals++;

	/* The remainder in thousandths of the unit. */
	if (base2)
		remainder = remainder * 1000 / 1024;

	/* Round at the first digit not shown, carrying into the integer part. */
	remainder += rounding[decimals];
	if (remainder >= 1000) {
		remainder -= 1000;
		size += 1;
	}

	if (decimals) {
		snprintf(tmp, sizeof(tmp), ".%03u", remainder);
		tmp[decimals + 1] = '\0';
	}

out:
	if (power >= ARRAY_SIZE(units_2))
		unit = "UNK";
	else
		unit = base2 ? units_2[power] : units_10[power];

	return snprintf(buf, (size_t)max(len, 0), "%u%s%s%s%s", (u32)size, tmp,
			((u32)units & STRING_UNITS_NO_SPACE) ? "" : " ", unit,
			((u32)units & STRING_UNITS_NO_BYTES) ? "" : "B");
}

/* Escaping */

/*
 * The output of the escape engine: bytes are stored while they fit, and counted always, so
 * that the count is the length of the whole text.
 */
struct escape_out {
	char *dst;
	size_t size;
	size_t len;

	void put(char c)
	{
		if (len < size)
			dst[len] = c;
		len++;
	}
};

/* A byte and the letter that stands for it after a backslash. */
struct escape_pair {
	unsigned char raw;
	char letter;
};

static constexpr struct escape_pair space_escapes[] = {
	{ '\n', 'n' }, { '\r', 'r' }, { '\t', 't' }, { '\v', 'v' }, { '\f', 'f' },
};

static constexpr struct escape_pair special_escapes[] = {
	{ '\\', '\\' }, { '\a', 'a' }, { 0x1b, 'e' }, { '"', '"' },
};

/* Writes @c as a backslash and its letter when @pairs names it. */
template <size_t N>
static bool escape_by_table(unsigned char c, const struct escape_pair (&pairs)[N],
			    struct escape_out *out)
{
	for (const auto &e : pairs) {
		if (e.raw == c) {
			out->put('\\');
			out->put(e.letter);
			return true;
		}
	}
	return false;
}

static bool escape_null(unsigned char c, struct escape_out *out)
{
	if (c)
		return false;
	out->put('\\');
	out->put('0');
	return true;
}

static void escape_octal(unsigned char c, struct escape_out *out)
{
	out->put('\\');
	out->put((char)('0' + ((c >> 6) & 07)));
	out->put((char)('0' + ((c >> 3) & 07)));
	out->put((char)('0' + (c & 07)));
}

static void escape_hex(unsigned char c, struct escape_out *out)
{
	out->put('\\');
	out->put('x');
	out->put(hex_asc[c >> 4]);
	out->put(hex_asc[c & 0xf]);
}

/* Whether @c is one of the characters listed in @only (its terminator is not one of them). */
static bool listed(const char *only, unsigned char c)
{
	return c && strchr(only, c);
}

int string_escape_mem(const char *src, size_t isz, char *dst, size_t osz, unsigned int flags,
		      const char *only)
{
	struct escape_out out = { dst, osz, 0 };
	const bool is_dict = only && *only;
	const bool is_append = flags & ESC_APPEND;

	for (size_t i = 0; i < isz; i++) {
		unsigned char c = (unsigned char)src[i];
		bool in_dict = is_dict && listed(only, c);
		/* With ESC_APPEND the listed characters are escaped whatever the modifiers say. */
		bool may_pass = !(is_append && in_dict);

		if (is_dict && !is_append && !in_dict) {
			out.put((char)c);
			continue;
		}
		if (may_pass && (flags & ESC_NAP) && latin1_isascii(c) && latin1_isprint(c)) {
			out.put((char)c);
			continue;
		}
		if (may_pass && (flags & ESC_NP) && latin1_isprint(c)) {
			out.put((char)c);
			continue;
		}
		if (may_pass && (flags & ESC_NA) && latin1_isascii(c)) {
			out.put((char)c);
			continue;
		}

		if ((flags & ESC_SPACE) && escape_by_table(c, space_escapes, &out))
			continue;
		if ((flags & ESC_SPECIAL) && escape_by_table(c, special_escapes, &out))
			continue;
		if ((flags & ESC_NULL) && escape_null(c, &out))
			continue;
		/* The two that cover every byte come last. */
		if (flags & ESC_OCTAL) {
			escape_octal(c, &out);
			continue;
		}
		if (flags & ESC_HEX) {
			escape_hex(c, &out);
			continue;
		}
		out.put((char)c);
	}
	return (int)out.len;
}

/* Unescaping: each form reads what follows the backslash at *src and writes one byte. */

/* The byte whose letter follows the backslash at *@src, when @pairs names it. */
template <size_t N>
static bool unescape_by_table(const char **src, char **dst, const struct escape_pair (&pairs)[N])
{
	for (const auto &e : pairs) {
		if (e.letter == **src) {
			*(*dst)++ = (char)e.raw;
			(*src)++;
			return true;
		}
	}
	return false;
}

/* One to three octal digits; a third only while the value is below 32 (it stays a byte). */
static bool unescape_octal(const char **src, char **dst)
{
	const char *q = *src;
	u8 num;

	if (!is_octal_digit(*q))
		return false;
	num = (u8)(*q++ & 7);
	while (num < 32 && is_octal_digit(*q) && q - *src < 3)
		num = (u8)((num << 3) + (*q++ & 7));
	*(*dst)++ = (char)num;
	*src = q;
	return true;
}

static bool unescape_hex(const char **src, char **dst)
{
	const char *q = *src;
	int digit;
	u8 num;

	if (*q++ != 'x')
		return false;
	digit = hex_to_bin((unsigned char)*q);
	if (digit < 0)
		return false;
	q++;
	num = (u8)digit;
	digit = hex_to_bin((unsigned char)*q);
	if (digit >= 0) {
		q++;
		num = (u8)((num << 4) | digit);
	}
	*(*dst)++ = (char)num;
	*src = q;
	return true;
}

int string_unescape(const char *src, char *dst, size_t size, unsigned int flags)
{
	char *out = dst;

	if (!size)
		size = __SIZE_MAX__;

	/* @size counts the room left with the terminator: one byte is always kept for it. */
	while (*src && --size) {
		if (src[0] == '\\' && src[1] != '\0' && size > 1) {
			src++;
			size--;

			if ((flags & UNESC_SPACE) && unescape_by_table(&src, &out, space_escapes))
				continue;
			if ((flags & UNESC_OCTAL) && unescape_octal(&src, &out))
				continue;
			if ((flags & UNESC_HEX) && unescape_hex(&src, &out))
				continue;
			if ((flags & UNESC_SPECIAL) && unescape_by_table(&src, &out, special_escapes))
				continue;

			*out++ = '\\';
		}
		*out++ = *src++;
	}
	*out = '\0';
	return (int)(out - dst);
}

/* Quotable copies */

char *kstrdup_quotable(const char *src, gfp_t gfp)
{
	static const char esc[] = "\f\n\r\t\v\a\x1b\\\"";
	const unsigned int flags = ESC_HEX;
	size_t slen, dlen;
	char *dst;

	if (!src)
		return nullptr;
	slen = strlen(src);

	dlen = (size_t)string_escape_mem(src, slen, nullptr, 0, flags, esc);
	dst = (char *)kmalloc(dlen + 1, gfp);
	if (!dst)
		return nullptr;

	WARN_ON((size_t)string_escape_mem(src, slen, dst, dlen, flags, esc) != dlen);
	dst[dlen] = '\0';
	return dst;
}

char *kstrdup_quotable_cmdline(struct task_struct *task, gfp_t gfp)
{
	char *buffer, *quoted;
	int i, res;

	buffer = (char *)kmalloc(CMDLINE_SCRATCH_SIZE, GFP_KERNEL);
	if (!buffer)
		return nullptr;

	res = get_cmdline(task, buffer, CMDLINE_SCRATCH_SIZE - 1);
	buffer[res] = '\0';

	/* Drop trailing NULs; res ends on the last byte that is not one. */
	while (--res >= 0 && buffer[res] == '\0')
		;

	/* The NULs between the arguments become spaces. */
	for (i = 0; i <= res; i++)
		if (buffer[i] == '\0')
			buffer[i] = ' ';

	quoted = kstrdup_quotable(buffer, gfp);
	kfree(buffer);
	return quoted;
}

char *kstrdup_quotable_file(struct file *file, gfp_t gfp)
{
	char *temp, *pathname;

	if (!file)
		return kstrdup("<unknown>", gfp);

	/* Room for the longest path and a " (deleted)" after it. */
	temp = (char *)kmalloc(QUOTABLE_PATH_MAX + QUOTABLE_PATH_EXTRA, GFP_KERNEL);
	if (!temp)
		return kstrdup("<no_memory>", gfp);

	pathname = file_path(file, temp, QUOTABLE_PATH_MAX + QUOTABLE_PATH_EXTRA);
	if (IS_ERR(pathname))
		pathname = kstrdup("<too_long>", gfp);
	else
		pathname = kstrdup_quotable(pathname, gfp);

	kfree(temp);
	return pathname;
}

/* Name arrays */

char *kstrdup_and_replace(const char *src, char old, char new_, gfp_t gfp)
{
	char *dst = kstrdup(src, gfp);

	if (!dst)
		return nullptr;
	return strreplace(dst, old, new_);
}

void kfree_strarray(char **array, size_t n)
{
	if (!array)
		return;
	for (size_t i = 0; i < n; i++)
		kfree(array[i]);
	kfree(array);
}

char **kasprintf_strarray(gfp_t gfp, const char *prefix, size_t n)
{
	size_t entries;
	char **names;

	if (__builtin_add_overflow(n, 1, &entries))
		return nullptr;
	names = (char **)kcalloc(entries, sizeof(char *), gfp);
	if (!names)
		return nullptr;

	for (size_t i = 0; i < n; i++) {
		names[i] = kasprintf(gfp, "%s-%zu", prefix, i);
		if (!names[i]) {
			kfree_strarray(names, i);
			return nullptr;
		}
	}
	return names;
}

void devm_kfree_strarray(struct device *dev, void *res)
{
	struct strarray *array = (struct strarray *)res;

	kfree_strarray(array->array, array->n);
}

/* The managed action: the array, then its record. */
static void devm_strarray_release(void *res)
{
	devm_kfree_strarray(nullptr, res);
	kfree(res);
}

char **devm_kasprintf_strarray(struct device *dev, const char *prefix, size_t n)
{
	struct strarray *ptr;

	ptr = (struct strarray *)kmalloc(sizeof(*ptr), GFP_KERNEL);
	if (!ptr)
		return ERR_PTR(-ENOMEM);

	ptr->array = kasprintf_strarray(GFP_KERNEL, prefix, n);
	if (!ptr->array) {
		kfree(ptr);
		return ERR_PTR(-ENOMEM);
	}
	ptr->n = n;

	if (__devm_add_action_or_reset(dev, devm_strarray_release, ptr, "devm_kfree_strarray"))
		return ERR_PTR(-ENOMEM);
	return ptr->array;
}

/* String utilities */

char *skip_spaces(const char *str)
{
	while (latin1_isspace((unsigned char)*str))
		++str;
	return (char *)str;
}

char *strim(char *s)
{
	size_t size = strlen(s);
	char *end;

	if (!size)
		return s;

	end = s + size - 1;
	while (end >= s && latin1_isspace((unsigned char)*end))
		end--;
	*(end + 1) = '\0';

	return skip_spaces(s);
}

bool sysfs_streq(const char *s1, const char *s2)
{
	while (*s1 && *s1 == *s2) {
		s1++;
		s2++;
	}

	if (*s1 == *s2)
		return true;
	if (!*s1 && *s2 == '\n' && !s2[1])
		return true;
	if (*s1 == '\n' && !s1[1] && !*s2)
		return true;
	return false;
}

int match_string(const char *const *array, size_t n, const char *string)
{
	for (size_t index = 0; index < n; index++) {
		const char *item = array[index];

		if (!item)
			break;
		if (!strcmp(item, string))
			return (int)index;
	}
	return -EINVAL;
}

int __sysfs_match_string(const char *const *array, size_t n, const char *str)
{
	for (size_t index = 0; index < n; index++) {
		const char *item = array[index];

		if (!item)
			break;
		if (sysfs_streq(item, str))
			return (int)index;
	}
	return -EINVAL;
}

char *strreplace(char *str, char old, char new_)
{
	for (char *s = str; *s; s++)
		if (*s == old)
			*s = new_;
	return str;
}

void memcpy_and_pad(void *dest, size_t dest_len, const void *src, size_t count, int pad)
{
	if (dest_len > count) {
		memcpy(dest, src, count);
		memset((char *)dest + count, pad, dest_len - count);
	} else {
		memcpy(dest, src, dest_len);
	}
}

/* String-overflow reports */

static const char *const fortify_func_names[] = {
#define FORTIFY_NAME(func)	#func,
	EACH_FORTIFY_FUNC(FORTIFY_NAME)
#undef FORTIFY_NAME
};

static_assert(ARRAY_SIZE(fortify_func_names) == FORTIFY_FUNC_COUNT);

void __fortify_report(u8 reason, size_t avail, size_t size)
{
	const bool write = reason & FORTIFY_WRITE;
	unsigned int func = reason >> FORTIFY_REASON_SHIFT;
	const char *name = func < ARRAY_SIZE(fortify_func_names) ? fortify_func_names[func] :
								     "UNKNOWN";

	WARN(1, "%s: detected buffer overflow: %zu byte %s of buffer size %zu\n", name, size,
	     write ? "write" : "read", avail);
}

void __fortify_panic(u8 reason, size_t avail, size_t size)
{
	__fortify_report(reason, avail, size);
	BUG();
}

/* Call targets of the compile-time diagnostics of field-spanning copies: nothing at run time. */
void __read_overflow2_field(size_t avail, size_t wanted)
{
}

void __write_overflow_field(size_t avail, size_t wanted)
{
}
