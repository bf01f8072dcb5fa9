/*
 * Division of 32-bit values by a divisor fixed in advance, without a divide instruction:
 * reciprocal_value(d) precomputes {m, sh1, sh2} once, and reciprocal_divide(x, r) then gives
 * x / d for every u32 x as (t + ((x - t) >> sh1)) >> sh2 with t = (x * m) >> 32.
 */
#pragma once

#include <norvu/types.h>

struct reciprocal_value {
	u32 m;
	u8 sh1, sh2;
};

/* The reciprocal of @d (1 or more). */
static inline constexpr struct reciprocal_value reciprocal_value(u32 d)
{
	struct reciprocal_value R = {};
	int l = 0;

	/* l = ceil(log2(d)) */
	while (l < 32 && (1ULL << l) < d)
		l++;
	R.m = (u32)((((1ULL << 32) * ((1ULL << l) - d)) / d) + 1);
	R.sh1 = (u8)(l < 1 ? l : 1);
	R.sh2 = (u8)(l - 1 > 0 ? l - 1 : 0);
	return R;
}

static inline constexpr u32 reciprocal_divide(u32 a, struct reciprocal_value R)
{
	u32 t = (u32)(((u64)a * R.m) >> 32);

	return (t + ((a - t) >> R.sh1)) >> R.sh2;
}

static_assert(reciprocal_divide(4095, reciprocal_value(7)) == 585);
static_assert(reciprocal_divide(0xffffffffu, reciprocal_value(3)) == 0x55555555u);
static_assert(reciprocal_divide(100, reciprocal_value(1)) == 100);
static_assert(reciprocal_divide(8191, reciprocal_value(4096)) == 1);
