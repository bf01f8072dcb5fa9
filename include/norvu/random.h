/*
 * The kernel's random numbers: get_random_u32() never fails; get_random_u32_below(ceil) is
 * uniform over 0 .. ceil - 1 (multiply-shift with rejection of the biased low range).
 */
#pragma once

#include <norvu/types.h>

u32 get_random_u32(void);
u32 __get_random_u32_below(u32 ceil);

static inline u32 get_random_u32_below(u32 ceil)
{
	return __get_random_u32_below(ceil);
}
