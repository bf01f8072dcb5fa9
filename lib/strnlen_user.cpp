/*
 * strnlen_user(): measure a user string, reading aligned words (which never straddle a page).
 *
 * The bytes of the first word that precede the string are set to 0xff so that they never look
 * like a terminator.  The last word read may hold a terminator beyond @count: the length found
 * is then returned, which is above @count like every "too long" result.
 */
#include <norvu/kernel.h>
#include <norvu/uaccess.h>

#define WORD_ONES	0x0101010101010101UL
#define WORD_HIGHS	0x8080808080808080UL

long strnlen_user(const char __user *str, long count)
{
	unsigned long align, max, res = 0;
	const char __user *src;
	unsigned long c;

	if (count <= 0)
		return 0;
	str = (const char __user *)mask_user_address(str);
	align = (unsigned long)str & (sizeof(c) - 1);
	src = str - align;
	/* The budget counts from the aligned start (count <= LONG_MAX, so no wrap). */
	max = (unsigned long)count + align;

	if (raw_copy_from_user(&c, src, sizeof(c)))
		return 0;
	c |= (1UL << (8 * align)) - 1;

	for (;;) {
		unsigned long zero = (c - WORD_ONES) & ~c & WORD_HIGHS;

		if (zero)
			return (long)(res + (__builtin_ctzl(zero) >> 3) + 1 - align);
		res += sizeof(c);
		if (max <= sizeof(c))
			break;
		max -= sizeof(c);
		if (raw_copy_from_user(&c, src + res, sizeof(c)))
			return 0;
	}
	/* res - align >= count: no terminator within the budget. */
	return count + 1;
}
