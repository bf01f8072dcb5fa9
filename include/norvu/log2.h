/*
 * Powers of two: ilog2() (the index of the highest set bit, for a non-zero value),
 * is_power_of_2(), rounding up and down to a power of two, and order_base_2() (the base-2
 * logarithm rounded up: the order of the smallest power of two not below the value).
 * All are constexpr, so constant arguments fold at compile time.
 */
#pragma once

#include <norvu/types.h>

static constexpr __always_inline int ilog2(unsigned long n)
{
	return 63 - __builtin_clzl(n);
}

static constexpr __always_inline bool is_power_of_2(unsigned long n)
{
	return n != 0 && (n & (n - 1)) == 0;
}

/* The smallest power of two not below @n (1 for 0 and 1). */
static constexpr __always_inline unsigned long roundup_pow_of_two(unsigned long n)
{
	return n <= 1 ? 1 : 1UL << (ilog2(n - 1) + 1);
}

/* The largest power of two not above a non-zero @n. */
static constexpr __always_inline unsigned long rounddown_pow_of_two(unsigned long n)
{
	return 1UL << ilog2(n);
}

static constexpr __always_inline int order_base_2(unsigned long n)
{
	return n <= 1 ? 0 : ilog2(n - 1) + 1;
}

static_assert(ilog2(1) == 0 && ilog2(4096) == 12 && ilog2(~0UL) == 63);
static_assert(roundup_pow_of_two(0) == 1 && roundup_pow_of_two(5) == 8 &&
	      roundup_pow_of_two(8) == 8);
static_assert(rounddown_pow_of_two(5) == 4 && rounddown_pow_of_two(8) == 8);
static_assert(order_base_2(1) == 0 && order_base_2(5) == 3 && order_base_2(8) == 3);
