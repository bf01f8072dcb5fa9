/*
 * Strict parsing of whole strings into integers and booleans: exactly one number, optionally
 * followed by one newline, and nothing else.  Each parser returns 0, -EINVAL (no digits, a
 * stray character, white space) or -ERANGE (too large for 64 bits or for the type), and
 * writes the result only on success.
 *
 * Base 0 detects the base: "0x" followed by a hex digit means 16, a leading "0" means 8, else
 * 10.  Base 16 accepts an optional "0x".  A "+" may precede any number; a "-" only a signed one.
 * The _from_user forms read at most the first 66 (booleans: 3) bytes of a user buffer.
 */
#pragma once

#include <norvu/compiler.h>
#include <norvu/types.h>
#include <norvu/uaccess.h>

/* Set in _parse_integer()'s result when the value did not fit in 64 bits. */
#define KSTRTOX_OVERFLOW	(1U << 31)

/* Where the digits of @s begin, for *@base (0 detects it and stores the base found). */
const char *_parse_integer_fixup_radix(const char *s, unsigned int *base);
/*
 * Scan at most @max_chars digits of @base at @s into *@res; returns the number of digits read,
 * with KSTRTOX_OVERFLOW or-ed in when the value overflowed (it is then meaningless).
 */
unsigned int _parse_integer_limit(const char *s, unsigned int base, unsigned long long *res,
				  size_t max_chars);
unsigned int _parse_integer(const char *s, unsigned int base, unsigned long long *res);

int __must_check kstrtoull(const char *s, unsigned int base, unsigned long long *res);
int __must_check kstrtoll(const char *s, unsigned int base, long long *res);
int __must_check _kstrtoul(const char *s, unsigned int base, unsigned long *res);
int __must_check _kstrtol(const char *s, unsigned int base, long *res);
int __must_check kstrtouint(const char *s, unsigned int base, unsigned int *res);
int __must_check kstrtoint(const char *s, unsigned int base, int *res);
int __must_check kstrtou16(const char *s, unsigned int base, u16 *res);
int __must_check kstrtos16(const char *s, unsigned int base, s16 *res);
int __must_check kstrtou8(const char *s, unsigned int base, u8 *res);
int __must_check kstrtos8(const char *s, unsigned int base, s8 *res);
/* y/Y/t/T/e/E/1 and "on" are true, n/N/f/F/d/D/0 and "of(f)" false; the rest is ignored. */
int __must_check kstrtobool(const char *s, bool *res);

static inline int __must_check kstrtoul(const char *s, unsigned int base, unsigned long *res)
{
	static_assert(sizeof(unsigned long) == sizeof(unsigned long long));
	return kstrtoull(s, base, (unsigned long long *)res);
}

static inline int __must_check kstrtol(const char *s, unsigned int base, long *res)
{
	static_assert(sizeof(long) == sizeof(long long));
	return kstrtoll(s, base, (long long *)res);
}

static inline int __must_check kstrtou64(const char *s, unsigned int base, u64 *res)
{
	return kstrtoull(s, base, (unsigned long long *)res);
}

static inline int __must_check kstrtos64(const char *s, unsigned int base, s64 *res)
{
	return kstrtoll(s, base, (long long *)res);
}

static inline int __must_check kstrtou32(const char *s, unsigned int base, u32 *res)
{
	return kstrtouint(s, base, res);
}

static inline int __must_check kstrtos32(const char *s, unsigned int base, s32 *res)
{
	return kstrtoint(s, base, res);
}

int __must_check kstrtoull_from_user(const char __user *s, size_t count, unsigned int base,
				     unsigned long long *res);
int __must_check kstrtoll_from_user(const char __user *s, size_t count, unsigned int base,
				    long long *res);
int __must_check kstrtoul_from_user(const char __user *s, size_t count, unsigned int base,
				    unsigned long *res);
int __must_check kstrtol_from_user(const char __user *s, size_t count, unsigned int base,
				   long *res);
int __must_check kstrtouint_from_user(const char __user *s, size_t count, unsigned int base,
				      unsigned int *res);
int __must_check kstrtoint_from_user(const char __user *s, size_t count, unsigned int base,
				     int *res);
int __must_check kstrtou16_from_user(const char __user *s, size_t count, unsigned int base,
				     u16 *res);
int __must_check kstrtos16_from_user(const char __user *s, size_t count, unsigned int base,
				     s16 *res);
int __must_check kstrtou8_from_user(const char __user *s, size_t count, unsigned int base,
				    u8 *res);
int __must_check kstrtos8_from_user(const char __user *s, size_t count, unsigned int base,
				    s8 *res);
int __must_check kstrtobool_from_user(const char __user *s, size_t count, bool *res);
