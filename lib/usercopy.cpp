/*
 * The out-of-line user copies and the zero test of extensible system-call structures.
 *
 * A user address is never trusted: the source of a copy is clamped to the user limit (an
 * address above it becomes the limit itself, whose access faults), which costs no branch on
 * the length; the destination range of a copy to user space is checked whole.
 */
#include <norvu/kernel.h>
#include <norvu/errno.h>
#include <norvu/string.h>
#include <norvu/uaccess.h>

unsigned long _copy_from_user(void *to, const void __user *from, unsigned long n)
{
	unsigned long res = n;

	if (likely(n))
		res = raw_copy_from_user(to, mask_user_address(from), n);
	/* What could not be read must not show what the buffer held before. */
	if (unlikely(res))
		memset((char *)to + (n - res), 0, res);
	return res;
}

unsigned long _copy_to_user(void __user *to, const void *from, unsigned long n)
{
	if (!access_ok(to, n))
		return n;
	return raw_copy_to_user(to, from, n);
}

/* The low @bytes bytes (0-7) of a word, as a mask. */
static inline unsigned long low_bytes_mask(unsigned long bytes)
{
	return (1UL << (8 * bytes)) - 1;
}

/* One aligned word of user memory; false on a fault. */
static inline bool get_user_word(unsigned long *val, const char __user *p)
{
	return raw_copy_from_user(val, p, sizeof(*val)) == 0;
}

int check_zeroed_user(const void __user *from, size_t size)
{
	const char __user *p = (const char __user *)from;
	unsigned long align = (unsigned long)p % sizeof(unsigned long);
	unsigned long val;

	if (unlikely(size == 0))
		return 1;

	/* Read whole aligned words: start at the word holding the first byte. */
	p -= align;
	if (__builtin_add_overflow(size, align, &size) || !access_ok(p, size))
		return -EFAULT;

	if (!get_user_word(&val, p))
		return -EFAULT;
	/* The bytes before the range (the low ones, little-endian) do not count. */
	val &= ~low_bytes_mask(align);

	while (size > sizeof(unsigned long)) {
		if (unlikely(val))
			return 0;
		p += sizeof(unsigned long);
		size -= sizeof(unsigned long);
		if (!get_user_word(&val, p))
			return -EFAULT;
	}
	/* Nor do those after it. */
	if (size < sizeof(unsigned long))
		val &= low_bytes_mask(size);
	return val == 0;
}
