/*
 * Bit search: the first, next, last and n-th set (or clear) bit of a bitmap, and of the AND,
 * AND NOT, OR and AND-AND combinations of two or three maps, one 64-bit word per step.
 *
 * Each search is written once as a template over the word it examines ("fetch"), so the
 * combined forms never build the combined map.  The searches read no word beyond the one that
 * holds bit size - 1, write nothing and take no lock: on a map that changes meanwhile they
 * return a bit that was set (or clear) when its word was read, or the size.
 */
#include <norvu/bitmap.h>
#include <norvu/find.h>
#include <norvu/kernel.h>
#include <norvu/random.h>

namespace {

/* The lowest bit for which fetch(idx) has a one, or size. */
template <typename Fetch>
__always_inline unsigned long find_first(Fetch fetch, unsigned long size)
{
	for (unsigned long idx = 0; idx * BITS_PER_LONG < size; idx++) {
		unsigned long val = fetch(idx);

		if (val)
			return min(idx * BITS_PER_LONG + __ffs(val), size);
	}
	return size;
}

/* The lowest bit at or above start for which fetch(idx) has a one, or nbits. */
template <typename Fetch>
__always_inline unsigned long find_next(Fetch fetch, unsigned long nbits, unsigned long start)
{
	if (unlikely(start >= nbits))
		return nbits;

	unsigned long idx = start / BITS_PER_LONG;
	unsigned long tmp = fetch(idx) & BITMAP_FIRST_WORD_MASK(start);

	while (!tmp) {
		if ((idx + 1) * BITS_PER_LONG >= nbits)
			return nbits;
		idx++;
		tmp = fetch(idx);
	}
	return min(idx * BITS_PER_LONG + __ffs(tmp), nbits);
}

/*
 * The one-bit of fetch() with num one-bits below it (num from 0), or a value of at least size
 * when there are not that many below size.
 */
template <typename Fetch>
__always_inline unsigned long find_nth(Fetch fetch, unsigned long size, unsigned long num)
{
	unsigned long idx, w, tmp = 0;

	for (idx = 0; (idx + 1) * BITS_PER_LONG <= size; idx++) {
		if (idx * BITS_PER_LONG + num >= size)
			return size;

		tmp = fetch(idx);
		w = hweight_long(tmp);
		if (w > num)
			return idx * BITS_PER_LONG + fns(tmp, num);
		num -= w;
	}

	if (size % BITS_PER_LONG)
		tmp = fetch(idx) & BITMAP_LAST_WORD_MASK(size);
	/* With too few bits in the word, fns() gives BITS_PER_LONG: the result is >= size. */
	return idx * BITS_PER_LONG + fns(tmp, num);
}

} /* namespace */

unsigned long _find_first_bit(const unsigned long *addr, unsigned long size)
{
	return find_first([=](unsigned long idx) { return addr[idx]; }, size);
}

unsigned long _find_first_and_bit(const unsigned long *addr1, const unsigned long *addr2,
				  unsigned long size)
{
	return find_first([=](unsigned long idx) { return addr1[idx] & addr2[idx]; }, size);
}

unsigned long _find_first_andnot_bit(const unsigned long *addr1, const unsigned long *addr2,
				     unsigned long size)
{
	return find_first([=](unsigned long idx) { return addr1[idx] & ~addr2[idx]; }, size);
}

unsigned long _find_first_and_and_bit(const unsigned long *addr1, const unsigned long *addr2,
				      const unsigned long *addr3, unsigned long size)
{
	return find_first([=](unsigned long idx) { return addr1[idx] & addr2[idx] & addr3[idx]; },
			  size);
}

unsigned long _find_first_zero_bit(const unsigned long *addr, unsigned long size)
{
	return find_first([=](unsigned long idx) { return ~addr[idx]; }, size);
}

unsigned long _find_next_bit(const unsigned long *addr, unsigned long nbits, unsigned long start)
{
	return find_next([=](unsigned long idx) { return addr[idx]; }, nbits, start);
}

unsigned long _find_next_and_bit(const unsigned long *addr1, const unsigned long *addr2,
				 unsigned long nbits, unsigned long start)
{
	return find_next([=](unsigned long idx) { return addr1[idx] & addr2[idx]; }, nbits, start);
}

unsigned long _find_next_andnot_bit(const unsigned long *addr1, const unsigned long *addr2,
				    unsigned long nbits, unsigned long start)
{
	return find_next([=](unsigned long idx) { return addr1[idx] & ~addr2[idx]; }, nbits,
			 start);
}

unsigned long _find_next_or_bit(const unsigned long *addr1, const unsigned long *addr2,
				unsigned long nbits, unsigned long start)
{
	return find_next([=](unsigned long idx) { return addr1[idx] | addr2[idx]; }, nbits, start);
}

unsigned long _find_next_zero_bit(const unsigned long *addr, unsigned long nbits,
				  unsigned long start)
{
	return find_next([=](unsigned long idx) { return ~addr[idx]; }, nbits, start);
}

unsigned long __find_nth_bit(const unsigned long *addr, unsigned long size, unsigned long n)
{
	return find_nth([=](unsigned long idx) { return addr[idx]; }, size, n);
}

unsigned long __find_nth_and_bit(const unsigned long *addr1, const unsigned long *addr2,
				 unsigned long size, unsigned long n)
{
	return find_nth([=](unsigned long idx) { return addr1[idx] & addr2[idx]; }, size, n);
}

unsigned long __find_nth_andnot_bit(const unsigned long *addr1, const unsigned long *addr2,
				    unsigned long size, unsigned long n)
{
	return find_nth([=](unsigned long idx) { return addr1[idx] & ~addr2[idx]; }, size, n);
}

unsigned long __find_nth_and_andnot_bit(const unsigned long *addr1, const unsigned long *addr2,
					const unsigned long *addr3, unsigned long size,
					unsigned long n)
{
	return find_nth([=](unsigned long idx) { return addr1[idx] & addr2[idx] & ~addr3[idx]; },
			size, n);
}

/* The highest set bit below size, or size.  Reads from the word of bit size - 1 downwards. */
unsigned long _find_last_bit(const unsigned long *addr, unsigned long size)
{
	if (size) {
		unsigned long val = BITMAP_LAST_WORD_MASK(size);
		unsigned long idx = (size - 1) / BITS_PER_LONG;

		do {
			val &= addr[idx];
			if (val)
				return idx * BITS_PER_LONG + __fls(val);
			val = ~0UL;
		} while (idx--);
	}
	return size;
}

/*
 * find_next_clump8 - the start (a multiple of 8) of the next 8-bit group at or after offset
 * that holds a set bit, or size; the group's value, bits at or above size cleared, in *clump.
 */
unsigned long find_next_clump8(unsigned long *clump, const unsigned long *addr,
			       unsigned long size, unsigned long offset)
{
	unsigned long b = find_next_bit(addr, size, offset);

	if (b == size)
		return size;

	b = ALIGN_DOWN(b, 8);
	*clump = bitmap_get_value8(addr, b);
	if (size - b < 8)
		*clump &= (1UL << (size - b)) - 1;
	return b;
}

/*
 * find_random_bit - a uniformly chosen set bit below size, or size when none is set.  No random
 * number is drawn when at most one bit is set.
 */
unsigned long find_random_bit(const unsigned long *addr, unsigned long size)
{
	unsigned long w = bitmap_weight(addr, (unsigned int)size);

	switch (w) {
	case 0:
		return size;
	case 1:
		return find_first_bit(addr, size);
	default:
		return find_nth_bit(addr, size, get_random_u32_below((u32)w));
	}
}
