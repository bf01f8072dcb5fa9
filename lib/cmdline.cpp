/*
 * Readers for the kernel command line and for option strings: integers and integer lists
 * with ranges, sizes with suffixes, the next "param=value" word, and one item of a
 * comma-separated list.  None of them reports overflow: values are cut to their width.
 */
#include <norvu/kernel.h>
#include <norvu/errno.h>
#include <norvu/gfp.h>
#include <norvu/slab.h>
#include <norvu/sprintf.h>
#include <norvu/string.h>
#include <norvu/uaccess.h>

static bool cmdline_isspace(unsigned char c)
{
	return c == ' ' || (c >= '\t' && c <= '\r') || c == 0xa0;
}

/*
 * The hyphen of a range at *@str: skips it, reads the upper bound (leaving *@str before it)
 * and stores low, low + 1, ... up to upper - 1 into @pint, at most @n values.  Returns
 * upper - low, negative for a backwards range.
 */
static long long get_range(char **str, int *pint, long long n)
{
	int low = *pint, upper;

	(*str)++;
	upper = (int)simple_strtol(*str, nullptr, 0);
	for (int x = low; n > 0 && x < upper; x++, n--)
		*pint++ = x;
	return (long long)upper - low;
}

int get_option(char **str, int *pint)
{
	char *cur = *str;
	int value;

	if (!cur || !*cur)
		return 0;
	if (*cur == '-')
		value = (int)-simple_strtoull(++cur, str, 0);
	else
		value = (int)simple_strtoull(cur, str, 0);
	if (pint)
		*pint = value;
	if (cur == *str)
		return 0;
	if (**str == ',') {
		(*str)++;
		return 2;
	}
	if (**str == '-')
		return 3;
	return 1;
}

char *get_options(const char *str, int nints, int *ints)
{
	bool count_only = nints == 0;
	char *s = (char *)str;
	long long i = 1;

	while (i < nints || count_only) {
		int *pint = count_only ? ints : ints + i;
		int res = get_option(&s, pint);

		if (res == 0)
			break;
		if (res == 3) {
			long long range = get_range(&s, pint, count_only ? 0 : nints - i);

			if (range < 0)
				break;
			/* The upper bound itself is read as the next number. */
			i += range - 1;
		}
		i++;
		if (res == 1)
			break;
		/* A count that no longer fits in an int stops the reading. */
		if (i > __INT_MAX__)
			break;
	}
	i--;
	/*
	 * A range may run past the end of the array: only what was stored is counted, so that
	 * callers can trust ints[0] as the number of valid slots.
	 */
	if (!count_only && nints > 0 && i > nints - 1)
		i = nints - 1;
	if (i > __INT_MAX__)
		i = __INT_MAX__;
	ints[0] = (int)i;
	return s;
}

unsigned long long memparse(const char *ptr, char **retptr)
{
	char *endptr;
	unsigned long long ret = simple_strtoull(ptr, &endptr, 0);
	unsigned int shift = 0;

	switch (*endptr) {
	case 'E':
	case 'e':
		shift = 60;
		break;
	case 'P':
	case 'p':
		shift = 50;
		break;
	case 'T':
	case 't':
		shift = 40;
		break;
	case 'G':
	case 'g':
		shift = 30;
		break;
	case 'M':
	case 'm':
		shift = 20;
		break;
	case 'K':
	case 'k':
		shift = 10;
		break;
	default:
		break;
	}
	if (shift) {
		ret <<= shift;
		endptr++;
	}
	if (retptr)
		*retptr = endptr;
	return ret;
}

bool parse_option_str(const char *str, const char *option)
{
	size_t len = strlen(option);

	while (*str) {
		if (!strncmp(str, option, len)) {
			str += len;
			if (!*str || *str == ',')
				return true;
		}
		while (*str && *str != ',')
			str++;
		if (*str == ',')
			str++;
	}
	return false;
}

char *next_arg(char *args, char **param, char **val)
{
	unsigned int i, equals = 0;
	bool in_quote = false, quoted = false;

	if (*args == '"') {
		args++;
		in_quote = true;
		quoted = true;
	}
	for (i = 0; args[i]; i++) {
		if (cmdline_isspace((unsigned char)args[i]) && !in_quote)
			break;
		if (equals == 0 && args[i] == '=')
			equals = i;
		if (args[i] == '"')
			in_quote = !in_quote;
	}

	*param = args;
	if (!equals) {
		*val = nullptr;
	} else {
		args[equals] = '\0';
		*val = args + equals + 1;
		/* A quoted value loses its quotes. */
		if (**val == '"') {
			(*val)++;
			if (i > equals + 1 && args[i - 1] == '"')
				args[i - 1] = '\0';
		}
	}
	if (quoted && i > 0 && args[i - 1] == '"')
		args[i - 1] = '\0';

	if (args[i]) {
		args[i] = '\0';
		args += i + 1;
	} else {
		args += i;
	}
	return skip_spaces(args);
}

int parse_int_array(const char *buf, size_t count, int **array)
{
	int *ints, nints;

	(void)count;
	get_options(buf, 0, &nints);
	if (!nints)
		return -ENOENT;
	ints = (int *)kcalloc((size_t)nints + 1, sizeof(*ints), GFP_KERNEL);
	if (!ints)
		return -ENOMEM;
	get_options(buf, nints + 1, ints);
	*array = ints;
	return 0;
}

int parse_int_array_user(const char __user *from, size_t count, int **array)
{
	char *buf;
	int ret;

	if (count >= KMALLOC_MAX_SIZE)
		return -ENOMEM;
	buf = (char *)kmalloc(count + 1, GFP_KERNEL);
	if (!buf)
		return -ENOMEM;
	if (copy_from_user(buf, from, count)) {
		kfree(buf);
		return -EFAULT;
	}
	buf[count] = '\0';
	ret = parse_int_array(buf, count, array);
	kfree(buf);
	return ret;
}
