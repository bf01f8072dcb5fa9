/*
 * Internet checksums: the ones' complement sum of 16-bit words in network byte order, kept
 * unfolded in 32 bits.  The sum is taken 32 bits at a time (unaligned loads are fine on x86)
 * into a 64-bit accumulator and folded at the end; a trailing odd byte is the low byte of its
 * word.
 */
#include <norvu/kernel.h>
#include <norvu/string.h>
#include <arch/checksum.h>

static inline u32 from64to32(u64 x)
{
	x = (x & 0xffffffff) + (x >> 32);
	x = (x & 0xffffffff) + (x >> 32);
	return (u32)x;
}

static u32 do_csum(const unsigned char *buff, int len)
{
	u64 result = 0;

	if (len <= 0)
		return 0;
	while (len >= 4) {
		u32 w;

		memcpy(&w, buff, 4);
		result += w;
		buff += 4;
		len -= 4;
	}
	if (len >= 2) {
		u16 w;

		memcpy(&w, buff, 2);
		result += w;
		buff += 2;
		len -= 2;
	}
	if (len)
		result += *buff;
	return from64to32(result);
}

__wsum csum_partial(const void *buff, int len, __wsum sum)
{
	u64 result = (u64)do_csum((const unsigned char *)buff, len) + sum;

	return from64to32(result);
}

__wsum csum_partial_copy_nocheck(const void *src, void *dst, int len)
{
	memcpy(dst, src, len);
	return csum_partial(dst, len, ~0U);
}

__sum16 ip_compute_csum(const void *buff, int len)
{
	return csum_fold(csum_partial(buff, len, 0));
}

__sum16 ip_fast_csum(const void *iph, unsigned int ihl)
{
	return csum_fold(csum_partial(iph, ihl * 4, 0));
}

__sum16 csum_ipv6_magic(const struct in6_addr *saddr, const struct in6_addr *daddr, u32 len,
			u8 proto, __wsum sum)
{
	u64 s = sum;
	u32 w;

	s += csum_partial(saddr, 16, 0);
	s += csum_partial(daddr, 16, 0);
	/* Length and next header as 32-bit big-endian words. */
	w = __builtin_bswap32(len);
	s += w;
	w = __builtin_bswap32((u32)proto);
	s += w;
	return csum_fold(from64to32(s));
}
