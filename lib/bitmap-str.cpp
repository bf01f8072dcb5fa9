/*
 * Bitmaps as text: the hexadecimal mask form ("ff,ffffffff", most significant 32-bit group
 * first) and the list form ("0-3,8,16-31:2/4"), parsed from kernel or user buffers, and printed
 * into a sysfs page or into a window of a binary attribute.
 *
 * The hexadecimal parser works from the end of the text so that the last group fills the
 * lowest 32 bits.  The list parser clears the map and sets region after region; a map that
 * fails to parse keeps the regions set before the faulty one.
 */
#include <norvu/bitmap.h>
#include <norvu/cpumask.h>
#include <norvu/debugfs.h>
#include <norvu/err.h>
#include <norvu/errno.h>
#include <norvu/hexdump.h>
#include <norvu/kernel.h>
#include <norvu/kstrtox.h>
#include <norvu/mm.h>
#include <norvu/slab.h>
#include <norvu/sprintf.h>
#include <norvu/string.h>
#include <norvu/uaccess.h>

namespace {

/* White space in the Latin-1 sense of the character-class table: 0x09 to 0x0D, 0x20, 0xA0. */
inline bool bitmap_isspace(char c)
{
	unsigned char u = (unsigned char)c;

	return (u >= 0x09 && u <= 0x0d) || u == 0x20 || u == 0xa0;
}

/* A separator between groups or regions. */
inline bool __end_of_region(char c)
{
	return bitmap_isspace(c) || c == ',';
}

inline bool end_of_str(char c)
{
	return c == '\0' || c == '\n';
}

inline bool end_of_region(char c)
{
	return __end_of_region(c) || end_of_str(c);
}

/* Stores @val as 32-bit group @chunk of the map (group i covers bits 32i to 32i + 31). */
inline void bitmap_store_u32(unsigned long *maskp, unsigned int chunk, u32 val)
{
	unsigned long *word = &maskp[chunk / 2];
	unsigned int shift = (chunk % 2) * 32;

	*word = (*word & ~(0xffffffffUL << shift)) | ((unsigned long)val << shift);
}

/* The last character at or before @end that is not a separator; before @start if none. */
const char *bitmap_find_region_reverse(const char *start, const char *end)
{
	while (start <= end && __end_of_region(*end))
		end--;
	return end;
}

/*
 * Reads one hexadecimal group backwards from @end into *@num: at most 8 digits, the last one
 * the lowest.  Returns the character before the group, or an error pointer.
 */
const char *bitmap_get_x32_reverse(const char *start, const char *end, u32 *num)
{
	u32 ret = 0;
	int c, i;

	for (i = 0; i < 32; i += 4) {
		c = hex_to_bin((unsigned char)*end--);
		if (c < 0)
			return (const char *)ERR_PTR(-EINVAL);
		ret |= (u32)c << i;
		if (start > end || __end_of_region(*end))
			goto out;
	}
	/* A ninth digit: the group does not fit 32 bits. */
	if (hex_to_bin((unsigned char)*end) >= 0)
		return (const char *)ERR_PTR(-EOVERFLOW);
	return (const char *)ERR_PTR(-EINVAL);
out:
	*num = ret;
	return end;
}

/* One region of a list: bits start to end, the first off bits of every group_len bits. */
struct region {
	unsigned int start;
	unsigned int off;
	unsigned int group_len;
	unsigned int end;
	unsigned int nbits;
	bool whole;	/* no :used/group suffix: one group covers the range */
};

/* A number: "N" for the last bit, else an unsigned 32-bit decimal. */
const char *bitmap_getnum(const char *str, unsigned int *num, unsigned int lastbit)
{
	unsigned long long n;
	unsigned int len;

	if (str[0] == 'N') {
		*num = lastbit;
		return str + 1;
	}
	len = _parse_integer(str, 10, &n);
	if (!len)
		return (const char *)ERR_PTR(-EINVAL);
	if ((len & KSTRTOX_OVERFLOW) || n != (u32)n)
		return (const char *)ERR_PTR(-EOVERFLOW);
	*num = (unsigned int)n;
	return str + len;
}

/* The next region after separators; null at the end of the text. */
const char *bitmap_find_region(const char *str)
{
	while (__end_of_region(*str))
		str++;
	return end_of_str(*str) ? nullptr : str;
}

/*
 * Parses one region at @str into @r.  Returns where parsing goes on, null when the text ends
 * right after a region without suffix, or an error pointer.
 */
const char *bitmap_parse_region(const char *str, struct region *r)
{
	unsigned int lastbit = r->nbits - 1;

	r->whole = false;
	if (!strncasecmp(str, "all", 3)) {
		r->start = 0;
		r->end = lastbit;
		str += 3;
		goto check_pattern;
	}

	str = bitmap_getnum(str, &r->start, lastbit);
	if (IS_ERR(str))
		return str;
	if (end_of_region(*str))
		goto no_end;
	if (*str != '-')
		return (const char *)ERR_PTR(-EINVAL);
	str = bitmap_getnum(str + 1, &r->end, lastbit);
	if (IS_ERR(str))
		return str;

check_pattern:
	if (end_of_region(*str))
		goto no_pattern;
	if (*str != ':')
		return (const char *)ERR_PTR(-EINVAL);
	str = bitmap_getnum(str + 1, &r->off, lastbit);
	if (IS_ERR(str))
		return str;
	if (*str != '/')
		return (const char *)ERR_PTR(-EINVAL);
	return bitmap_getnum(str + 1, &r->group_len, lastbit);

no_end:
	r->end = r->start;
no_pattern:
	r->whole = true;
	r->off = r->end + 1;
	r->group_len = r->end + 1;
	return end_of_str(*str) ? nullptr : str;
}

int bitmap_check_region(const struct region *r)
{
	if (r->start > r->end)
		return -EINVAL;
	/*
	 * A range without suffix is one group of end + 1 bits; that count wraps to 0 for the
	 * largest 32-bit end, which is out of range rather than malformed.
	 */
	if (!r->whole && (r->group_len == 0 || r->off > r->group_len))
		return -EINVAL;
	if (r->end >= r->nbits)
		return -ERANGE;
	return 0;
}

void bitmap_set_region(const struct region *r, unsigned long *bitmap)
{
	/* 64-bit steps: a group size near 2^32 must not wrap back into the range. */
	for (u64 start = r->start; start <= r->end; start += r->whole ? (u64)r->end + 1 :
								   r->group_len) {
		u64 len = min((u64)r->end - start + 1, r->whole ? (u64)r->end + 1 : (u64)r->off);

		bitmap_set(bitmap, (unsigned int)start, (unsigned int)len);
	}
}

/* @ulen bytes of user memory as a NUL-terminated kernel string, or an error pointer. */
char *bitmap_dup_user(const char __user *ubuf, unsigned int ulen)
{
	char *buf = (char *)kmalloc((size_t)ulen + 1, GFP_KERNEL);

	if (!buf)
		return (char *)ERR_PTR(-ENOMEM);
	if (copy_from_user(buf, ubuf, ulen)) {
		kfree(buf);
		return (char *)ERR_PTR(-EFAULT);
	}
	buf[ulen] = '\0';
	return buf;
}

} /* namespace */

int bitmap_parse(const char *start, unsigned int buflen, unsigned long *maskp, int nmaskbits)
{
	const char *end = strnchrnul(start, buflen, '\n') - 1;
	int chunks = (int)BITS_TO_U32((unsigned int)nmaskbits);
	int unset_bit;
	int chunk;

	for (chunk = 0;; chunk++) {
		u32 val;

		end = bitmap_find_region_reverse(start, end);
		if (start > end)
			break;
		if (!chunks--)
			return -EOVERFLOW;
		end = bitmap_get_x32_reverse(start, end, &val);
		if (IS_ERR(end))
			return (int)PTR_ERR(end);
		bitmap_store_u32(maskp, (unsigned int)chunk, val);
	}

	unset_bit = ((int)BITS_TO_U32((unsigned int)nmaskbits) - chunks) * 32;
	if (unset_bit < nmaskbits) {
		bitmap_clear(maskp, (unsigned int)unset_bit, (unsigned int)(nmaskbits - unset_bit));
		return 0;
	}
	if (find_next_bit(maskp, (unsigned long)unset_bit, (unsigned long)nmaskbits) !=
	    (unsigned long)unset_bit)
		return -EOVERFLOW;
	return 0;
}

int bitmap_parse_user(const char __user *ubuf, unsigned int ulen, unsigned long *maskp,
		      int nmaskbits)
{
	char *buf = bitmap_dup_user(ubuf, ulen);
	int ret;

	if (IS_ERR(buf))
		return (int)PTR_ERR(buf);
	ret = bitmap_parse(buf, ~0U, maskp, nmaskbits);
	kfree(buf);
	return ret;
}

int bitmap_parselist(const char *buf, unsigned long *maskp, int nmaskbits)
{
	struct region r;
	long ret;

	r.nbits = (unsigned int)nmaskbits;
	bitmap_zero(maskp, r.nbits);

	while (buf) {
		buf = bitmap_find_region(buf);
		if (!buf)
			return 0;
		buf = bitmap_parse_region(buf, &r);
		if (IS_ERR(buf))
			return (int)PTR_ERR(buf);
		ret = bitmap_check_region(&r);
		if (ret)
			return (int)ret;
		bitmap_set_region(&r, maskp);
	}
	return 0;
}

int bitmap_parselist_user(const char __user *ubuf, unsigned int ulen, unsigned long *maskp,
			  int nmaskbits)
{
	char *buf = bitmap_dup_user(ubuf, ulen);
	int ret;

	if (IS_ERR(buf))
		return (int)PTR_ERR(buf);
	ret = bitmap_parselist(buf, maskp, nmaskbits);
	kfree(buf);
	return ret;
}

int bitmap_print_to_pagebuf(bool list, char *buf, const unsigned long *maskp, int nmaskbits)
{
	ptrdiff_t len = (ptrdiff_t)(PAGE_SIZE - offset_in_page(buf));

	return list ? scnprintf(buf, (size_t)len, "%*pbl\n", nmaskbits, maskp) :
		      scnprintf(buf, (size_t)len, "%*pb\n", nmaskbits, maskp);
}

int bitmap_print_to_buf(bool list, char *buf, const unsigned long *maskp, int nmaskbits,
			loff_t off, size_t count)
{
	const char *fmt = list ? "%*pbl\n" : "%*pb\n";
	char first;
	ssize_t size;
	char *data;
	int len;

	/* Measured into a one-byte buffer: the formatter then never works on a null one. */
	len = snprintf(&first, 1, fmt, nmaskbits, maskp);
	data = (char *)kmalloc((size_t)len + 1, GFP_KERNEL);
	if (!data)
		return -ENOMEM;
	snprintf(data, (size_t)len + 1, fmt, nmaskbits, maskp);
	size = memory_read_from_buffer(buf, count, &off, data, strlen(data) + 1);
	kfree(data);
	return (int)size;
}

int bitmap_print_bitmask_to_buf(char *buf, const unsigned long *maskp, int nmaskbits, loff_t off,
				size_t count)
{
	return bitmap_print_to_buf(false, buf, maskp, nmaskbits, off, count);
}

int bitmap_print_list_to_buf(char *buf, const unsigned long *maskp, int nmaskbits, loff_t off,
			     size_t count)
{
	return bitmap_print_to_buf(true, buf, maskp, nmaskbits, off, count);
}
