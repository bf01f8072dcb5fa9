/*
 * Bit numbers and masks: the word a bit lives in, its mask within that word, and contiguous
 * masks.  Bitmaps are arrays of unsigned long (64-bit) words, bit n in word n / 64.
 */
#pragma once

#include <norvu/types.h>

#define BITS_PER_BYTE		8
#define BITS_PER_LONG		64
#define BITS_PER_LONG_LONG	64
#define BITS_PER_TYPE(type)	(sizeof(type) * BITS_PER_BYTE)

static_assert(sizeof(unsigned long) * BITS_PER_BYTE == BITS_PER_LONG);

#define BIT(nr)			(1UL << (nr))
#define BIT_ULL(nr)		(1ULL << (nr))
#define BIT_MASK(nr)		(1UL << ((nr) % BITS_PER_LONG))
#define BIT_WORD(nr)		((nr) / BITS_PER_LONG)
#define BIT_ULL_MASK(nr)	(1ULL << ((nr) % BITS_PER_LONG_LONG))
#define BIT_ULL_WORD(nr)	((nr) / BITS_PER_LONG_LONG)

#define __BITS_DIV_ROUND_UP(n, d)	(((n) + (d) - 1) / (d))
#define BITS_TO_LONGS(nr)	__BITS_DIV_ROUND_UP(nr, BITS_PER_TYPE(long))
#define BITS_TO_U64(nr)		__BITS_DIV_ROUND_UP(nr, BITS_PER_TYPE(u64))
#define BITS_TO_U32(nr)		__BITS_DIV_ROUND_UP(nr, BITS_PER_TYPE(u32))
#define BITS_TO_BYTES(nr)	__BITS_DIV_ROUND_UP(nr, BITS_PER_TYPE(char))

/* GENMASK(h, l): bits l to h (inclusive) set, h >= l. */
#define GENMASK(h, l)								\
	(((~0UL) - (1UL << (l)) + 1) & (~0UL >> (BITS_PER_LONG - 1 - (h))))
#define GENMASK_ULL(h, l)							\
	(((~0ULL) - (1ULL << (l)) + 1) & (~0ULL >> (BITS_PER_LONG_LONG - 1 - (h))))

static_assert(GENMASK(3, 0) == 0xfUL && GENMASK(63, 60) == 0xf000000000000000UL);
static_assert(GENMASK_ULL(63, 0) == ~0ULL);
