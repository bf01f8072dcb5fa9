/*
 * Bit operations on single words and on bitmaps of unsigned long words.
 *
 * The atomic single-bit operations (set_bit, clear_bit, change_bit, test_and_set_bit ...) are
 * the architecture's, in <arch/bitops.h>.  The non-atomic forms below (__set_bit, __clear_bit,
 * ...) are plain read-modify-writes: use them only where nothing else can change the word at
 * the same time.  Population counts (hweight*) and the bit scans (__ffs, __fls, ffz, fls) are
 * here too; searching whole bitmaps is <norvu/find.h>.
 */
#pragma once

#include <norvu/compiler.h>
#include <norvu/types.h>
#include <norvu/bits.h>
#include <arch/bitops.h>

/* Population counts of one word, in software; start-up may patch in the instruction. */
unsigned int __sw_hweight8(unsigned int w);
unsigned int __sw_hweight16(unsigned int w);
unsigned int __sw_hweight32(unsigned int w);
unsigned long __sw_hweight64(u64 w);

/* hweightN(w): the number of set bits of w.  Constants fold at compile time. */
static __always_inline unsigned int hweight8(unsigned int w)
{
	if (__builtin_constant_p(w))
		return (unsigned int)__builtin_popcount(w & 0xffu);
	return __sw_hweight8(w);
}

static __always_inline unsigned int hweight16(unsigned int w)
{
	if (__builtin_constant_p(w))
		return (unsigned int)__builtin_popcount(w & 0xffffu);
	return __sw_hweight16(w);
}

static __always_inline unsigned int hweight32(unsigned int w)
{
	if (__builtin_constant_p(w))
		return (unsigned int)__builtin_popcount(w);
	return __sw_hweight32(w);
}

static __always_inline unsigned long hweight64(u64 w)
{
	if (__builtin_constant_p(w))
		return (unsigned long)__builtin_popcountll(w);
	return __sw_hweight64(w);
}

static __always_inline unsigned long hweight_long(unsigned long w)
{
	return hweight64(w);
}

/* fls_long - fls of an unsigned long: the number of bits needed to hold it. */
static __always_inline unsigned int fls_long(unsigned long l)
{
	return (unsigned int)fls64(l);
}

/* __ffs64 - index of the lowest set bit of a non-zero 64-bit value. */
static __always_inline unsigned long __ffs64(u64 word)
{
	return __ffs((unsigned long)word);
}

/*
 * Non-atomic single-bit operations.  They take volatile pointers so that they accept any
 * bitmap, but are free to be reordered and combined like any plain access.
 */
static __always_inline void __set_bit(unsigned long nr, volatile unsigned long *addr)
{
	unsigned long *p = (unsigned long *)addr + BIT_WORD(nr);
	*p |= BIT_MASK(nr);
}

static __always_inline void __clear_bit(unsigned long nr, volatile unsigned long *addr)
{
	unsigned long *p = (unsigned long *)addr + BIT_WORD(nr);
	*p &= ~BIT_MASK(nr);
}

static __always_inline void __change_bit(unsigned long nr, volatile unsigned long *addr)
{
	unsigned long *p = (unsigned long *)addr + BIT_WORD(nr);
	*p ^= BIT_MASK(nr);
}

static __always_inline bool __test_and_set_bit(unsigned long nr, volatile unsigned long *addr)
{
	unsigned long *p = (unsigned long *)addr + BIT_WORD(nr);
	unsigned long old = *p;
	*p = old | BIT_MASK(nr);
	return (old & BIT_MASK(nr)) != 0;
}

static __always_inline bool __test_and_clear_bit(unsigned long nr, volatile unsigned long *addr)
{
	unsigned long *p = (unsigned long *)addr + BIT_WORD(nr);
	unsigned long old = *p;
	*p = old & ~BIT_MASK(nr);
	return (old & BIT_MASK(nr)) != 0;
}

static __always_inline bool __test_and_change_bit(unsigned long nr, volatile unsigned long *addr)
{
	unsigned long *p = (unsigned long *)addr + BIT_WORD(nr);
	unsigned long old = *p;
	*p = old ^ BIT_MASK(nr);
	return (old & BIT_MASK(nr)) != 0;
}

/* test_bit - whether bit nr is set; one read of the word that holds it. */
static __always_inline bool test_bit(unsigned long nr, const volatile unsigned long *addr)
{
	return (addr[BIT_WORD(nr)] >> (nr % BITS_PER_LONG)) & 1;
}

/* assign_bit / __assign_bit - set bit nr when value is true, clear it otherwise. */
static __always_inline void assign_bit(unsigned long nr, volatile unsigned long *addr, bool value)
{
	if (value)
		set_bit(nr, addr);
	else
		clear_bit(nr, addr);
}

static __always_inline void __assign_bit(unsigned long nr, volatile unsigned long *addr,
					 bool value)
{
	if (value)
		__set_bit(nr, addr);
	else
		__clear_bit(nr, addr);
}

/* Rotations of fixed-width words. */
template <typename T> static constexpr T __rol(T word, unsigned int shift)
{
	constexpr unsigned int bits = sizeof(T) * BITS_PER_BYTE;
	return (T)((word << (shift & (bits - 1))) | (word >> ((-shift) & (bits - 1))));
}

template <typename T> static constexpr T __ror(T word, unsigned int shift)
{
	constexpr unsigned int bits = sizeof(T) * BITS_PER_BYTE;
	return (T)((word >> (shift & (bits - 1))) | (word << ((-shift) & (bits - 1))));
}

static constexpr u64 rol64(u64 word, unsigned int shift) { return __rol<u64>(word, shift); }
static constexpr u64 ror64(u64 word, unsigned int shift) { return __ror<u64>(word, shift); }
static constexpr u32 rol32(u32 word, unsigned int shift) { return __rol<u32>(word, shift); }
static constexpr u32 ror32(u32 word, unsigned int shift) { return __ror<u32>(word, shift); }

static_assert(rol32(0x80000001u, 1) == 3u && ror64(1, 1) == (1ULL << 63));
