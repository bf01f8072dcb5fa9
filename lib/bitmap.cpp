/*
 * Out-of-line bitmap operations: whole-map logic and predicates, weights, range set and clear,
 * shifts and cuts, the search for a free aligned run, re-mapping of bit positions, conversion
 * to and from arrays of 32-bit words, allocation, and memweight().
 *
 * Whole-map operations walk the nbits / 64 whole words and then the last partial word, which
 * queries and the AND forms mask with the last-word mask; the OR, XOR, complement and replace
 * forms write whole words.  The loops are written once, as templates over the word expression.
 */
#include <norvu/bitmap.h>
#include <norvu/bug.h>
#include <norvu/device.h>
#include <norvu/kernel.h>
#include <norvu/slab.h>
#include <norvu/string.h>

namespace {

/* Whether word(k) is non-zero for some word, the last one masked: stops at the first such. */
template <typename Word>
__always_inline bool bitmap_any_word(unsigned int nbits, Word word)
{
	unsigned int k, lim = nbits / BITS_PER_LONG;

	for (k = 0; k < lim; k++)
		if (word(k))
			return true;
	if (nbits % BITS_PER_LONG)
		return (word(k) & BITMAP_LAST_WORD_MASK(nbits)) != 0;
	return false;
}

/* The number of bits set in the words word(k), the last one masked. */
template <typename Word>
__always_inline unsigned int bitmap_weight_of(unsigned int nbits, Word word)
{
	unsigned int k, lim = nbits / BITS_PER_LONG, w = 0;

	for (k = 0; k < lim; k++)
		w += (unsigned int)hweight_long(word(k));
	if (nbits % BITS_PER_LONG)
		w += (unsigned int)hweight_long(word(k) & BITMAP_LAST_WORD_MASK(nbits));
	return w;
}

/* dst[k] = word(k), the last word masked (tail cleared); true if any result bit is set. */
template <typename Word>
__always_inline bool bitmap_store_masked(unsigned long *dst, unsigned int nbits, Word word)
{
	unsigned int k, lim = nbits / BITS_PER_LONG;
	unsigned long result = 0;

	for (k = 0; k < lim; k++)
		result |= (dst[k] = word(k));
	if (nbits % BITS_PER_LONG)
		result |= (dst[k] = word(k) & BITMAP_LAST_WORD_MASK(nbits));
	return result != 0;
}

/* dst[k] = word(k) for every word, the tail included. */
template <typename Word>
__always_inline void bitmap_store_words(unsigned long *dst, unsigned int nbits, Word word)
{
	unsigned long k, nr = BITS_TO_LONGS(nbits);

	for (k = 0; k < nr; k++)
		dst[k] = word(k);
}

} /* namespace */

bool __bitmap_equal(const unsigned long *bitmap1, const unsigned long *bitmap2,
		    unsigned int bits)
{
	return !bitmap_any_word(bits, [=](unsigned int k) { return bitmap1[k] ^ bitmap2[k]; });
}

bool __bitmap_or_equal(const unsigned long *bitmap1, const unsigned long *bitmap2,
		       const unsigned long *bitmap3, unsigned int bits)
{
	return !bitmap_any_word(bits, [=](unsigned int k) {
		return (bitmap1[k] | bitmap2[k]) ^ bitmap3[k];
	});
}

bool __bitmap_intersects(const unsigned long *bitmap1, const unsigned long *bitmap2,
			 unsigned int bits)
{
	return bitmap_any_word(bits, [=](unsigned int k) { return bitmap1[k] & bitmap2[k]; });
}

bool __bitmap_subset(const unsigned long *bitmap1, const unsigned long *bitmap2,
		     unsigned int bits)
{
	return !bitmap_any_word(bits, [=](unsigned int k) { return bitmap1[k] & ~bitmap2[k]; });
}

unsigned int __bitmap_weight(const unsigned long *bitmap, unsigned int bits)
{
	return bitmap_weight_of(bits, [=](unsigned int k) { return bitmap[k]; });
}

unsigned int __bitmap_weight_and(const unsigned long *bitmap1, const unsigned long *bitmap2,
				 unsigned int bits)
{
	return bitmap_weight_of(bits, [=](unsigned int k) { return bitmap1[k] & bitmap2[k]; });
}

unsigned int __bitmap_weight_andnot(const unsigned long *bitmap1, const unsigned long *bitmap2,
				    unsigned int bits)
{
	return bitmap_weight_of(bits, [=](unsigned int k) { return bitmap1[k] & ~bitmap2[k]; });
}

bool __bitmap_and(unsigned long *dst, const unsigned long *bitmap1, const unsigned long *bitmap2,
		  unsigned int bits)
{
	return bitmap_store_masked(dst, bits,
				   [=](unsigned int k) { return bitmap1[k] & bitmap2[k]; });
}

bool __bitmap_andnot(unsigned long *dst, const unsigned long *bitmap1,
		     const unsigned long *bitmap2, unsigned int bits)
{
	return bitmap_store_masked(dst, bits,
				   [=](unsigned int k) { return bitmap1[k] & ~bitmap2[k]; });
}

void __bitmap_or(unsigned long *dst, const unsigned long *bitmap1, const unsigned long *bitmap2,
		 unsigned int bits)
{
	bitmap_store_words(dst, bits, [=](unsigned long k) { return bitmap1[k] | bitmap2[k]; });
}

void __bitmap_xor(unsigned long *dst, const unsigned long *bitmap1, const unsigned long *bitmap2,
		  unsigned int bits)
{
	bitmap_store_words(dst, bits, [=](unsigned long k) { return bitmap1[k] ^ bitmap2[k]; });
}

void __bitmap_complement(unsigned long *dst, const unsigned long *src, unsigned int bits)
{
	bitmap_store_words(dst, bits, [=](unsigned long k) { return ~src[k]; });
}

void __bitmap_replace(unsigned long *dst, const unsigned long *old, const unsigned long *new_map,
		      const unsigned long *mask, unsigned int nbits)
{
	bitmap_store_words(dst, nbits, [=](unsigned long k) {
		return (old[k] & ~mask[k]) | (new_map[k] & mask[k]);
	});
}

/*
 * Range set and clear: a first partial word from bit start % 64 up, whole words, then a last
 * partial word up to start + len.  A length of 0 (or less) touches nothing.
 */
template <bool set>
static __always_inline void bitmap_apply_range(unsigned long *map, unsigned int start, int len)
{
	if (len <= 0)
		return;

	unsigned long *p = map + BIT_WORD(start);
	const unsigned int size = start + (unsigned int)len;
	int bits_to_apply = BITS_PER_LONG - (int)(start % BITS_PER_LONG);
	unsigned long mask = BITMAP_FIRST_WORD_MASK(start);

	while (len - bits_to_apply >= 0) {
		if (set)
			*p |= mask;
		else
			*p &= ~mask;
		len -= bits_to_apply;
		bits_to_apply = BITS_PER_LONG;
		mask = ~0UL;
		p++;
	}
	if (len) {
		mask &= BITMAP_LAST_WORD_MASK(size);
		if (set)
			*p |= mask;
		else
			*p &= ~mask;
	}
}

void __bitmap_set(unsigned long *map, unsigned int start, int len)
{
	bitmap_apply_range<true>(map, start, len);
}

void __bitmap_clear(unsigned long *map, unsigned int start, int len)
{
	bitmap_apply_range<false>(map, start, len);
}

/*
 * Shift towards bit 0.  Works from the bottom up, so dst may be src.  Shifts of more words than
 * the map holds give an empty map.
 */
void __bitmap_shift_right(unsigned long *dst, const unsigned long *src, unsigned int shift,
			  unsigned int nbits)
{
	unsigned long k, lim = BITS_TO_LONGS(nbits);
	unsigned long off = min<unsigned long>(shift / BITS_PER_LONG, lim);
	unsigned int rem = shift % BITS_PER_LONG;
	unsigned long mask = BITMAP_LAST_WORD_MASK(nbits);

	for (k = 0; off + k < lim; k++) {
		unsigned long upper, lower;

		/* If shift is not word aligned, take the lower rem bits of the next word. */
		if (!rem || off + k + 1 >= lim) {
			upper = 0;
		} else {
			upper = src[off + k + 1];
			if (off + k + 1 == lim - 1)
				upper &= mask;
			upper <<= (BITS_PER_LONG - rem);
		}
		lower = src[off + k];
		if (off + k == lim - 1)
			lower &= mask;
		lower >>= rem;
		dst[k] = lower | upper;
	}
	if (off)
		memset(&dst[lim - off], 0, off * sizeof(unsigned long));
}

/*
 * Shift towards higher bit numbers.  Works from the top down, so dst may be src.  Shifts of
 * more words than the map holds give an empty map.
 */
void __bitmap_shift_left(unsigned long *dst, const unsigned long *src, unsigned int shift,
			 unsigned int nbits)
{
	long k;
	unsigned long lim = BITS_TO_LONGS(nbits);
	unsigned long off = min<unsigned long>(shift / BITS_PER_LONG, lim);
	unsigned int rem = shift % BITS_PER_LONG;

	for (k = (long)(lim - off) - 1; k >= 0; k--) {
		unsigned long upper, lower;

		/* If shift is not word aligned, take the upper rem bits of the word below. */
		if (rem && k > 0)
			lower = src[k - 1] >> (BITS_PER_LONG - rem);
		else
			lower = 0;
		upper = src[k] << rem;
		dst[k + off] = lower | upper;
	}
	if (off)
		memset(dst, 0, off * sizeof(unsigned long));
}

/*
 * bitmap_cut - remove bits first to first + cut - 1 of src, moving the bits above them down by
 * cut; the result goes to dst (which may be src) and its top cut bits are clear.  One pass over
 * the upper words per bit cut: meant for small cuts.
 */
void bitmap_cut(unsigned long *dst, const unsigned long *src, unsigned int first,
		unsigned int cut, unsigned int nbits)
{
	unsigned long len = BITS_TO_LONGS(nbits);
	unsigned long first_word = first / BITS_PER_LONG;
	unsigned long keep = 0, carry;
	unsigned long i;

	if (first % BITS_PER_LONG && first_word < len)
		keep = src[first_word] & (~0UL >> (BITS_PER_LONG - first % BITS_PER_LONG));

	memmove(dst, src, len * sizeof(*dst));
	if (first_word >= len)
		return;
	/* The tail carries no meaning: it must not move down into the map. */
	if (nbits % BITS_PER_LONG)
		dst[len - 1] &= BITMAP_LAST_WORD_MASK(nbits);

	while (cut--) {
		for (i = first_word; i < len; i++) {
			carry = i < len - 1 ? dst[i + 1] & 1UL : 0;
			dst[i] = (dst[i] >> 1) | (carry << (BITS_PER_LONG - 1));
		}
	}

	dst[first_word] &= ~0UL << (first % BITS_PER_LONG);
	dst[first_word] |= keep;
}

/*
 * bitmap_find_next_zero_area_off - the first index at or after start of a run of nr clear
 * bits such that index + align_offset is a multiple of align_mask + 1 (align_mask is a power
 * of two minus one).  When no run fits, the end of the last candidate, greater than size.
 */
unsigned long bitmap_find_next_zero_area_off(unsigned long *map, unsigned long size,
					     unsigned long start, unsigned int nr,
					     unsigned long align_mask,
					     unsigned long align_offset)
{
	unsigned long index, end, i;

	for (;;) {
		index = find_next_zero_bit(map, size, start);
		index = ((index + align_offset + align_mask) & ~align_mask) - align_offset;
		end = index + nr;
		if (end > size)
			return end;
		i = find_next_bit(map, end, index);
		if (i >= end)
			return index;
		start = i + 1;
	}
}

/*
 * bitmap_pos_to_ord - the number of set bits of buf below pos, if bit pos is set and below
 * nbits; -1 otherwise.
 */
int bitmap_pos_to_ord(const unsigned long *buf, unsigned int pos, unsigned int nbits)
{
	if (pos >= nbits || !test_bit(pos, buf))
		return -1;
	return (int)bitmap_weight(buf, pos);
}

/*
 * bitmap_remap - map every set bit of src from the frame old to the frame new_map: the n-th set
 * bit of old goes to the (n mod weight(new_map))-th set bit of new_map; bits outside old, and
 * all bits when new_map is empty, stay where they are.  dst must not be src.
 */
void bitmap_remap(unsigned long *dst, const unsigned long *src, const unsigned long *old,
		  const unsigned long *new_map, unsigned int nbits)
{
	unsigned int oldbit, w;

	if (dst == src)		/* following doesn't handle inplace remaps */
		return;
	bitmap_zero(dst, nbits);

	w = bitmap_weight(new_map, nbits);
	for_each_set_bit(oldbit, src, nbits) {
		int n = bitmap_pos_to_ord(old, oldbit, nbits);

		if (n < 0 || w == 0)
			set_bit(oldbit, dst);	/* identity map */
		else
			set_bit(find_nth_bit(new_map, nbits, (unsigned long)n % w), dst);
	}
}

/* bitmap_bitremap - bitmap_remap() for the single bit position oldbit. */
int bitmap_bitremap(int oldbit, const unsigned long *old, const unsigned long *new_map, int bits)
{
	if (oldbit < 0 || bits <= 0)
		return oldbit;

	unsigned int w = bitmap_weight(new_map, (unsigned int)bits);
	int n = bitmap_pos_to_ord(old, (unsigned int)oldbit, (unsigned int)bits);

	if (n < 0 || w == 0)
		return oldbit;
	return (int)find_nth_bit(new_map, (unsigned int)bits, (unsigned long)n % w);
}

/*
 * bitmap_onto - bit m of orig becomes the m-th set bit of relmap (counting from 0); dst must
 * not be orig.
 */
void bitmap_onto(unsigned long *dst, const unsigned long *orig, const unsigned long *relmap,
		 unsigned int bits)
{
	unsigned int n, m;

	if (dst == orig)	/* following doesn't handle inplace mappings */
		return;
	bitmap_zero(dst, bits);

	m = 0;
	for_each_set_bit(n, relmap, bits) {
		/* m == bitmap_pos_to_ord(relmap, n, bits) */
		if (test_bit(m, orig))
			set_bit(n, dst);
		m++;
	}
}

/* bitmap_fold - bit b of orig becomes bit b mod sz of dst; dst must not be orig. */
void bitmap_fold(unsigned long *dst, const unsigned long *orig, unsigned int sz,
		 unsigned int nbits)
{
	unsigned int oldbit;

	if (dst == orig)	/* following doesn't handle inplace mappings */
		return;
	bitmap_zero(dst, nbits);
	if (WARN_ON_ONCE(!sz))
		return;

	for_each_set_bit(oldbit, orig, nbits)
		set_bit(oldbit % sz, dst);
}

/*
 * 32-bit arrays: element i holds bits 32i to 32i + 31.  Element pairs fill one word, the even
 * element in the low half.
 */
void bitmap_from_arr32(unsigned long *bitmap, const u32 *buf, unsigned int nbits)
{
	unsigned long i, halfwords = BITS_TO_U32(nbits);

	for (i = 0; i < halfwords; i++) {
		if (i % 2 == 0)
			bitmap[i / 2] = (unsigned long)buf[i];
		else
			bitmap[i / 2] |= (unsigned long)buf[i] << 32;
	}

	/* Clear the tail bits of the last word. */
	if (nbits % BITS_PER_LONG)
		bitmap[(halfwords - 1) / 2] &= BITMAP_LAST_WORD_MASK(nbits);
}

void bitmap_to_arr32(u32 *buf, const unsigned long *bitmap, unsigned int nbits)
{
	unsigned long i, halfwords = BITS_TO_U32(nbits);

	for (i = 0; i < halfwords; i++) {
		if (i % 2 == 0)
			buf[i] = (u32)(bitmap[i / 2] & 0xffffffffUL);
		else
			buf[i] = (u32)(bitmap[i / 2] >> 32);
	}

	/* Clear the tail bits of the last element. */
	if (nbits % BITS_PER_LONG)
		buf[halfwords - 1] &= (u32)(0xffffffffU >> ((-nbits) & 31));
}

unsigned long *bitmap_alloc(unsigned int nbits, gfp_t flags)
{
	return (unsigned long *)kmalloc_array(BITS_TO_LONGS(nbits), sizeof(unsigned long), flags);
}

unsigned long *bitmap_zalloc(unsigned int nbits, gfp_t flags)
{
	return bitmap_alloc(nbits, flags | __GFP_ZERO);
}

unsigned long *bitmap_alloc_node(unsigned int nbits, gfp_t flags, int node)
{
	return (unsigned long *)kmalloc_node(bitmap_size(nbits), flags, node);
}

unsigned long *bitmap_zalloc_node(unsigned int nbits, gfp_t flags, int node)
{
	return bitmap_alloc_node(nbits, flags | __GFP_ZERO, node);
}

void bitmap_free(const unsigned long *bitmap)
{
	kfree(bitmap);
}

/* The release action of the managed bitmaps. */
static void devm_bitmap_free(void *data)
{
	bitmap_free((unsigned long *)data);
}

unsigned long *devm_bitmap_alloc(struct device *dev, unsigned int nbits, gfp_t flags)
{
	unsigned long *bitmap = bitmap_alloc(nbits, flags);

	if (!bitmap)
		return nullptr;
	/* When the action cannot be registered the bitmap is freed at once. */
	if (__devm_add_action_or_reset(dev, devm_bitmap_free, bitmap, "devm_bitmap_free"))
		return nullptr;
	return bitmap;
}

unsigned long *devm_bitmap_zalloc(struct device *dev, unsigned int nbits, gfp_t flags)
{
	return devm_bitmap_alloc(dev, nbits, flags | __GFP_ZERO);
}

/*
 * memweight - the number of set bits in a byte region: single bytes up to a word boundary,
 * whole words, then the trailing bytes.  The words go to __bitmap_weight() in pieces small
 * enough for its 32-bit bit count.
 */
size_t memweight(const void *ptr, size_t bytes)
{
	constexpr size_t max_longs = 1UL << 24;	/* 2^30 bits per __bitmap_weight() call */
	const unsigned char *bitmap = (const unsigned char *)ptr;
	size_t ret = 0;

	for (; bytes > 0 && (unsigned long)bitmap % sizeof(long); bytes--, bitmap++)
		ret += hweight8(*bitmap);

	while (bytes >= sizeof(long)) {
		size_t longs = min(bytes / sizeof(long), max_longs);

		ret += __bitmap_weight((const unsigned long *)bitmap,
				       (unsigned int)(longs * BITS_PER_LONG));
		bytes -= longs * sizeof(long);
		bitmap += longs * sizeof(long);
	}

	for (; bytes > 0; bytes--, bitmap++)
		ret += hweight8(*bitmap);

	return ret;
}
