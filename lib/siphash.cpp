/*
 * SipHash-2-4: two compression rounds per 8-byte word, four finalisation rounds.  The input is
 * read as little-endian words; the last word carries the remaining bytes and, in its top byte,
 * the length modulo 256.
 */
#include <norvu/kernel.h>
#include <norvu/siphash.h>

static inline u64 rol64(u64 word, unsigned int shift)
{
	return (word << shift) | (word >> (64 - shift));
}

struct sip_state {
	u64 v0, v1, v2, v3;

	explicit sip_state(const siphash_key_t *key)
		: v0(0x736f6d6570736575ULL ^ key->key[0]), v1(0x646f72616e646f6dULL ^ key->key[1]),
		  v2(0x6c7967656e657261ULL ^ key->key[0]), v3(0x7465646279746573ULL ^ key->key[1])
	{
	}

	void round()
	{
		v0 += v1; v1 = rol64(v1, 13); v1 ^= v0; v0 = rol64(v0, 32);
		v2 += v3; v3 = rol64(v3, 16); v3 ^= v2;
		v0 += v3; v3 = rol64(v3, 21); v3 ^= v0;
		v2 += v1; v1 = rol64(v1, 17); v1 ^= v2; v2 = rol64(v2, 32);
	}

	void compress(u64 m)
	{
		v3 ^= m;
		round();
		round();
		v0 ^= m;
	}

	u64 finish(u64 last)
	{
		compress(last);
		v2 ^= 0xff;
		round();
		round();
		round();
		round();
		return (v0 ^ v1) ^ (v2 ^ v3);
	}
};

u64 siphash(const void *data, size_t len, const siphash_key_t *key)
{
	const u8 *p = (const u8 *)data;
	sip_state s(key);
	u64 last = (u64)len << 56;
	size_t i;

	for (i = 0; i + 8 <= len; i += 8) {
		u64 m;

		__builtin_memcpy(&m, p + i, 8);	/* x86-64: little-endian, unaligned loads */
		s.compress(m);
	}
	for (unsigned int k = 0; i < len; i++, k++)
		last |= (u64)p[i] << (8 * k);
	return s.finish(last);
}

u64 siphash_1u64(u64 first, const siphash_key_t *key)
{
	sip_state s(key);

	s.compress(first);
	return s.finish(8ULL << 56);
}

u64 siphash_2u64(u64 first, u64 second, const siphash_key_t *key)
{
	sip_state s(key);

	s.compress(first);
	s.compress(second);
	return s.finish(16ULL << 56);
}
