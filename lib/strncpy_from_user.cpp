/*
 * strncpy_from_user(): copy a string from user memory, a word at a time.
 *
 * A word that holds the terminator is stored with the terminator and zeros after it, so no
 * user byte after the string reaches the destination.  A word read that faults (the string
 * runs up to an unmapped page) is retried byte by byte from the same position, which tells a
 * string that ends in time from one that runs into the fault.
 */
#include <norvu/kernel.h>
#include <norvu/errno.h>
#include <norvu/uaccess.h>

#define WORD_ONES	0x0101010101010101UL
#define WORD_HIGHS	0x8080808080808080UL

long strncpy_from_user(char *dst, const char __user *src, long count)
{
	unsigned long max, res = 0;

	if (count <= 0)
		return 0;
	src = (const char __user *)mask_user_address(src);
	max = (unsigned long)count;

	while (max >= sizeof(unsigned long)) {
		unsigned long c, zero;

		if (raw_copy_from_user(&c, src + res, sizeof(c)))
			break;
		zero = (c - WORD_ONES) & ~c & WORD_HIGHS;
		if (zero) {
			unsigned int idx = (unsigned int)__builtin_ctzl(zero) >> 3;

			c &= (1UL << (8 * idx)) - 1;
			__builtin_memcpy(dst + res, &c, sizeof(c));
			return (long)(res + idx);
		}
		__builtin_memcpy(dst + res, &c, sizeof(c));
		res += sizeof(c);
		max -= sizeof(c);
	}

	while (max) {
		char c;

		if (raw_copy_from_user(&c, src + res, 1))
			return -EFAULT;
		dst[res] = c;
		if (!c)
			return (long)res;
		res++;
		max--;
	}
	/* No terminator within the budget: @dst holds @count bytes, unterminated. */
	return count;
}
