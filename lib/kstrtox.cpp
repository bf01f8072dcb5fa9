/*
 * Strict whole-string integer and boolean parsing, and the base detection and digit scanner
 * that the lenient scanners and the option parser share.
 *
 * Every parser goes through one unsigned core: detect the base, scan the digits, allow one
 * newline, demand the end of the string.  Narrower and signed types check the range of the
 * 64-bit result afterwards.  Results are stored only on success.
 */
#include <norvu/kernel.h>
#include <norvu/errno.h>
#include <norvu/kstrtox.h>
#include <norvu/uaccess.h>

static inline char fold_lower(char c)
{
	return (char)(c | 0x20);
}

static inline bool is_xdigit(char c)
{
	return (c >= '0' && c <= '9') || (fold_lower(c) >= 'a' && fold_lower(c) <= 'f');
}

const char *_parse_integer_fixup_radix(const char *s, unsigned int *base)
{
	if (*base == 0) {
		if (s[0] == '0') {
			if (fold_lower(s[1]) == 'x' && is_xdigit(s[2]))
				*base = 16;
			else
				*base = 8;
		} else {
			*base = 10;
		}
	}
	if (*base == 16 && s[0] == '0' && fold_lower(s[1]) == 'x')
		s += 2;
	return s;
}

unsigned int _parse_integer_limit(const char *s, unsigned int base, unsigned long long *p,
				  size_t max_chars)
{
	unsigned long long res = 0;
	unsigned int rv = 0;

	while (max_chars--) {
		char c = *s;
		char lc = fold_lower(c);
		unsigned int val;

		if (c >= '0' && c <= '9')
			val = (unsigned int)(c - '0');
		else if (lc >= 'a' && lc <= 'f')
			val = (unsigned int)(lc - 'a' + 10);
		else
			break;
		if (val >= base)
			break;
		/* Only a value of 2^60 or more can overflow with one more digit of base 16. */
		if (unlikely(res & (~0ULL << 60))) {
			if (res > (~0ULL - val) / base)
				rv |= KSTRTOX_OVERFLOW;
		}
		res = res * base + val;
		rv++;
		s++;
	}
	*p = res;
	return rv;
}

unsigned int _parse_integer(const char *s, unsigned int base, unsigned long long *p)
{
	return _parse_integer_limit(s, base, p, (size_t)__INT_MAX__);
}

/* The unsigned core: digits, one optional newline, the end. */
static int _kstrtoull(const char *s, unsigned int base, unsigned long long *res)
{
	unsigned long long _res;
	unsigned int rv;

	s = _parse_integer_fixup_radix(s, &base);
	rv = _parse_integer(s, base, &_res);
	if (rv & KSTRTOX_OVERFLOW)
		return -ERANGE;
	if (rv == 0)
		return -EINVAL;
	s += rv;
	if (*s == '\n')
		s++;
	if (*s)
		return -EINVAL;
	*res = _res;
	return 0;
}

int kstrtoull(const char *s, unsigned int base, unsigned long long *res)
{
	if (s[0] == '+')
		s++;
	return _kstrtoull(s, base, res);
}

int kstrtoll(const char *s, unsigned int base, long long *res)
{
	unsigned long long tmp;
	int rv;

	if (s[0] == '-') {
		rv = _kstrtoull(s + 1, base, &tmp);
		if (rv < 0)
			return rv;
		/* -2^63 is the only magnitude above LLONG_MAX that fits. */
		if ((long long)-tmp > 0)
			return -ERANGE;
		*res = (long long)-tmp;
	} else {
		rv = kstrtoull(s, base, &tmp);
		if (rv < 0)
			return rv;
		if ((long long)tmp < 0)
			return -ERANGE;
		*res = (long long)tmp;
	}
	return 0;
}

int _kstrtoul(const char *s, unsigned int base, unsigned long *res)
{
	unsigned long long tmp;
	int rv = kstrtoull(s, base, &tmp);

	if (rv < 0)
		return rv;
	*res = (unsigned long)tmp;
	return 0;
}

int _kstrtol(const char *s, unsigned int base, long *res)
{
	long long tmp;
	int rv = kstrtoll(s, base, &tmp);

	if (rv < 0)
		return rv;
	*res = (long)tmp;
	return 0;
}

/* The narrower kinds: parse as 64 bits, then require the value to survive the conversion. */
template <typename T> static int kstrto_unsigned(const char *s, unsigned int base, T *res)
{
	unsigned long long tmp;
	int rv = kstrtoull(s, base, &tmp);

	if (rv < 0)
		return rv;
	if (tmp != (unsigned long long)(T)tmp)
		return -ERANGE;
	*res = (T)tmp;
	return 0;
}

template <typename T> static int kstrto_signed(const char *s, unsigned int base, T *res)
{
	long long tmp;
	int rv = kstrtoll(s, base, &tmp);

	if (rv < 0)
		return rv;
	if (tmp != (long long)(T)tmp)
		return -ERANGE;
	*res = (T)tmp;
	return 0;
}

int kstrtouint(const char *s, unsigned int base, unsigned int *res)
{
	return kstrto_unsigned(s, base, res);
}

int kstrtoint(const char *s, unsigned int base, int *res)
{
	return kstrto_signed(s, base, res);
}

int kstrtou16(const char *s, unsigned int base, u16 *res)
{
	return kstrto_unsigned(s, base, res);
}

int kstrtos16(const char *s, unsigned int base, s16 *res)
{
	return kstrto_signed(s, base, res);
}

int kstrtou8(const char *s, unsigned int base, u8 *res)
{
	return kstrto_unsigned(s, base, res);
}

int kstrtos8(const char *s, unsigned int base, s8 *res)
{
	return kstrto_signed(s, base, res);
}

int kstrtobool(const char *s, bool *res)
{
	if (!s)
		return -EINVAL;

	switch (s[0]) {
	case 'y': case 'Y': case 't': case 'T': case 'e': case 'E': case '1':
		*res = true;
		return 0;
	case 'n': case 'N': case 'f': case 'F': case 'd': case 'D': case '0':
		*res = false;
		return 0;
	case 'o': case 'O':
		switch (s[1]) {
		case 'n': case 'N':
			*res = true;
			return 0;
		case 'f': case 'F':
			*res = false;
			return 0;
		default:
			break;
		}
		break;
	default:
		break;
	}
	return -EINVAL;
}

/*
 * The user forms copy what a number can take (a sign, 64 binary digits and a newline) into a
 * terminated buffer on the stack; anything after that is not read.
 */
#define KSTRTOX_USER_BUF	(1 + 64 + 1 + 1)

template <typename T, typename Parse>
static int kstrto_from_user(const char __user *s, size_t count, unsigned int base, T *res,
			    Parse parse)
{
	char buf[KSTRTOX_USER_BUF];

	count = min(count, sizeof(buf) - 1);
	if (copy_from_user(buf, s, count))
		return -EFAULT;
	buf[count] = '\0';
	return parse(buf, base, res);
}

int kstrtoull_from_user(const char __user *s, size_t count, unsigned int base,
			unsigned long long *res)
{
	return kstrto_from_user(s, count, base, res, kstrtoull);
}

int kstrtoll_from_user(const char __user *s, size_t count, unsigned int base, long long *res)
{
	return kstrto_from_user(s, count, base, res, kstrtoll);
}

int kstrtoul_from_user(const char __user *s, size_t count, unsigned int base, unsigned long *res)
{
	return kstrto_from_user(s, count, base, res, _kstrtoul);
}

int kstrtol_from_user(const char __user *s, size_t count, unsigned int base, long *res)
{
	return kstrto_from_user(s, count, base, res, _kstrtol);
}

int kstrtouint_from_user(const char __user *s, size_t count, unsigned int base,
			 unsigned int *res)
{
	return kstrto_from_user(s, count, base, res, kstrtouint);
}

int kstrtoint_from_user(const char __user *s, size_t count, unsigned int base, int *res)
{
	return kstrto_from_user(s, count, base, res, kstrtoint);
}

int kstrtou16_from_user(const char __user *s, size_t count, unsigned int base, u16 *res)
{
	return kstrto_from_user(s, count, base, res, kstrtou16);
}

int kstrtos16_from_user(const char __user *s, size_t count, unsigned int base, s16 *res)
{
	return kstrto_from_user(s, count, base, res, kstrtos16);
}

int kstrtou8_from_user(const char __user *s, size_t count, unsigned int base, u8 *res)
{
	return kstrto_from_user(s, count, base, res, kstrtou8);
}

int kstrtos8_from_user(const char __user *s, size_t count, unsigned int base, s8 *res)
{
	return kstrto_from_user(s, count, base, res, kstrtos8);
}

int kstrtobool_from_user(const char __user *s, size_t count, bool *res)
{
	/* At most the first two characters decide. */
	char buf[4];

	count = min(count, sizeof(buf) - 1);
	if (copy_from_user(buf, s, count))
		return -EFAULT;
	buf[count] = '\0';
	return kstrtobool(buf, res);
}
