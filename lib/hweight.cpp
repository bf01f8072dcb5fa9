/*
 * Population counts in software: the number of set bits of a word, by summing bit counts in
 * ever wider fields.  Callers use hweight8() ... hweight64() from <norvu/bitops.h>, which fold
 * constants at compile time and otherwise come here.
 */
#include <norvu/bitops.h>

unsigned int __sw_hweight32(unsigned int w)
{
	w -= (w >> 1) & 0x55555555u;
	w = (w & 0x33333333u) + ((w >> 2) & 0x33333333u);
	w = (w + (w >> 4)) & 0x0f0f0f0fu;
	return (w * 0x01010101u) >> 24;
}

unsigned int __sw_hweight16(unsigned int w)
{
	return __sw_hweight32(w & 0xffffu);
}

unsigned int __sw_hweight8(unsigned int w)
{
	return __sw_hweight32(w & 0xffu);
}

unsigned long __sw_hweight64(u64 w)
{
	w -= (w >> 1) & 0x5555555555555555ull;
	w = (w & 0x3333333333333333ull) + ((w >> 2) & 0x3333333333333333ull);
	w = (w + (w >> 4)) & 0x0f0f0f0f0f0f0f0full;
	return (unsigned long)((w * 0x0101010101010101ull) >> 56);
}
