/*
 * SipHash-2-4: a keyed 64-bit hash that is safe against attackers who choose the input but do
 * not know the 128-bit key.  Used where a hash value may be seen from outside (hashed pointers
 * in the log, hash-table seeds).
 */
#pragma once

#include <norvu/types.h>

typedef struct {
	u64 key[2];
} siphash_key_t;
static_assert(sizeof(siphash_key_t) == 16);

/* SipHash-2-4 of @len bytes at @data under @key. */
u64 siphash(const void *data, size_t len, const siphash_key_t *key);

/* SipHash-2-4 of the 8 (16) little-endian bytes of @first (and @second). */
u64 siphash_1u64(u64 first, const siphash_key_t *key);
u64 siphash_2u64(u64 first, u64 second, const siphash_key_t *key);
