/*
 * x86-64 bit operations.
 *
 * The atomic single-bit operations are one lock-prefixed read-modify-write of the 64-bit word
 * that holds the bit; the value-returning ones (test_and_*) are full barriers, the others order
 * nothing beyond what the locked instruction gives (on x86: everything).  Bit scans use the
 * processor's bit-scan instructions; population counts go through __sw_hweight*(), which
 * start-up may replace with the population-count instruction.
 *
 * Include <norvu/bitops.h> rather than this file.
 */
#pragma once

#include <norvu/compiler.h>
#include <norvu/bits.h>

/* The word of the bitmap at addr that holds bit nr. */
static __always_inline volatile unsigned long *__bitop_word(unsigned long nr,
							    volatile unsigned long *addr)
{
	return addr + BIT_WORD(nr);
}

/* set_bit - atomically set bit nr of the bitmap at addr. */
static __always_inline void set_bit(unsigned long nr, volatile unsigned long *addr)
{
	__asm__ __volatile__("lock orq %1, %0"
			     : "+m"(*__bitop_word(nr, addr))
			     : "er"(BIT_MASK(nr))
			     : "memory");
}

/* clear_bit - atomically clear bit nr of the bitmap at addr. */
static __always_inline void clear_bit(unsigned long nr, volatile unsigned long *addr)
{
	__asm__ __volatile__("lock andq %1, %0"
			     : "+m"(*__bitop_word(nr, addr))
			     : "er"(~BIT_MASK(nr))
			     : "memory");
}

/* change_bit - atomically flip bit nr of the bitmap at addr. */
static __always_inline void change_bit(unsigned long nr, volatile unsigned long *addr)
{
	__asm__ __volatile__("lock xorq %1, %0"
			     : "+m"(*__bitop_word(nr, addr))
			     : "er"(BIT_MASK(nr))
			     : "memory");
}

/* test_and_set_bit - atomically set bit nr; returns its old value. */
static __always_inline bool test_and_set_bit(unsigned long nr, volatile unsigned long *addr)
{
	bool old;
	__asm__ __volatile__("lock btsq %2, %0"
			     : "+m"(*__bitop_word(nr, addr)), "=@ccc"(old)
			     : "Jr"(nr % BITS_PER_LONG)
			     : "memory");
	return old;
}

/* test_and_clear_bit - atomically clear bit nr; returns its old value. */
static __always_inline bool test_and_clear_bit(unsigned long nr, volatile unsigned long *addr)
{
	bool old;
	__asm__ __volatile__("lock btrq %2, %0"
			     : "+m"(*__bitop_word(nr, addr)), "=@ccc"(old)
			     : "Jr"(nr % BITS_PER_LONG)
			     : "memory");
	return old;
}

/* test_and_change_bit - atomically flip bit nr; returns its old value. */
static __always_inline bool test_and_change_bit(unsigned long nr, volatile unsigned long *addr)
{
	bool old;
	__asm__ __volatile__("lock btcq %2, %0"
			     : "+m"(*__bitop_word(nr, addr)), "=@ccc"(old)
			     : "Jr"(nr % BITS_PER_LONG)
			     : "memory");
	return old;
}

/*
 * Bit locks: test_and_set_bit_lock() acquires (true means the bit was already set, the lock not
 * taken), clear_bit_unlock() releases.  The locked instructions already order both ways; the
 * compiler barrier keeps the critical section's accesses inside.
 */
static __always_inline bool test_and_set_bit_lock(unsigned long nr, volatile unsigned long *addr)
{
	return test_and_set_bit(nr, addr);
}

static __always_inline void clear_bit_unlock(unsigned long nr, volatile unsigned long *addr)
{
	barrier();
	clear_bit(nr, addr);
}

/* Release a bit lock when no other bit of the word can change meanwhile: a plain store. */
static __always_inline void __clear_bit_unlock(unsigned long nr, volatile unsigned long *addr)
{
	barrier();
	volatile unsigned long *p = __bitop_word(nr, addr);
	*p = *p & ~BIT_MASK(nr);
}

/* __ffs - index of the lowest set bit of a non-zero word. */
static __always_inline unsigned long __ffs(unsigned long word)
{
	return (unsigned long)__builtin_ctzl(word);
}

/* ffz - index of the lowest clear bit of a word that is not all ones. */
static __always_inline unsigned long ffz(unsigned long word)
{
	return __ffs(~word);
}

/* __fls - index of the highest set bit of a non-zero word. */
static __always_inline unsigned long __fls(unsigned long word)
{
	return (unsigned long)(BITS_PER_LONG - 1 - __builtin_clzl(word));
}

/* ffs - one plus the index of the lowest set bit, 0 for 0 (the C library's meaning). */
static __always_inline int __libc_name(ffs)(int x)
{
	return x ? __builtin_ctz((unsigned int)x) + 1 : 0;
}

/* fls - one plus the index of the highest set bit, 0 for 0: fls(1) = 1, fls(0x80000000) = 32. */
static __always_inline int fls(unsigned int x)
{
	return x ? 32 - __builtin_clz(x) : 0;
}

/* fls64 - as fls for a 64-bit word: fls64(1ULL << 63) = 64. */
static __always_inline int fls64(u64 x)
{
	return x ? 64 - __builtin_clzll(x) : 0;
}
