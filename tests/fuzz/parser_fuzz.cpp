/*
 * Option strings come from mount calls, module parameters and the command line.  The fuzzer
 * runs every option reader over arbitrary text: the token matcher with a table of every
 * conversion and the capture converters on whatever it captured, get_option()/get_options()
 * with every array size, memparse(), parse_option_str(), next_arg() until the text is used up,
 * argv_split(), parse_int_array() and the two wildcard matchers.  Every pointer a reader hands
 * back must lie inside the text; AddressSanitizer checks that no reader reads or writes past
 * the exact-size copies.
 *
 * Input: byte 0 selects the array size of get_options(); the text follows, and its part before
 * the first NUL byte (if any) is also used as a pattern for the rest.
 */
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include <norvu/errno.h>
#include <norvu/glob.h>
#include <norvu/kernel.h>
#include <norvu/parser.h>
#include <norvu/slab.h>
#include <norvu/string.h>

namespace {

const struct match_token table[] = {
	{ 1, "uid=%u" },
	{ 2, "mode=%o" },
	{ 3, "off=%d,len=%x" },
	{ 4, "name=%8s:%s" },
	{ 5, "%d%%%u%s" },
	{ 6, "name=%s" },
	{ 7, "flag" },
	{ 8, "%x" },
	{ 0, nullptr },
};

/* A NUL-terminated copy in an allocation of exactly its size. */
char *dup(const uint8_t *data, size_t size)
{
	char *s = (char *)malloc(size + 1);

	memcpy(s, data, size);
	s[size] = '\0';
	return s;
}

void check_inside(const char *p, const char *start, size_t len)
{
	if (p < start || p > start + len)
		abort();
}

void tokens(const char *text, size_t len)
{
	char *s = dup((const uint8_t *)text, len);
	substring_t args[MAX_OPT_ARGS];
	int token = match_token(s, table, args);
	int captures[] = { 0, 1, 1, 2, 2, 3, 1, 0, 1 };

	if (token < 0 || token > 8)
		abort();
	for (int k = 0; k < captures[token]; k++) {
		int iv;
		unsigned int uv;
		u64 qv;
		char buf[16];

		check_inside(args[k].from, s, len);
		check_inside(args[k].to, s, len);
		if (args[k].to < args[k].from)
			abort();
		int r[] = { match_int(&args[k], &iv), match_octal(&args[k], &iv),
			    match_hex(&args[k], &iv), match_uint(&args[k], &uv),
			    match_u64(&args[k], &qv) };
		for (int e : r)
			if (e != 0 && e != -EINVAL && e != -ERANGE)
				abort();
		size_t n = match_strlcpy(buf, &args[k], sizeof(buf));
		if (n != (size_t)(args[k].to - args[k].from) ||
		    strlen(buf) != min(n, sizeof(buf) - 1))
			abort();
		char *d = match_strdup(&args[k]);
		if (!d || strlen(d) > n)
			abort();
		kfree(d);
	}
	free(s);
}

void options(const char *s, size_t len, int nints)
{
	int *ints = (int *)malloc(sizeof(int) * (size_t)(nints ? nints : 1));
	const char *end = get_options(s, nints, ints);

	check_inside(end, s, len);
	if (nints && (ints[0] < 0 || ints[0] > nints - 1))
		abort();
	if (!nints && ints[0] < 0)
		abort();
	free(ints);

	char *p = (char *)s;
	int v;
	for (int k = 0; k < 64 && get_option(&p, &v) >= 2; k++) {
		check_inside(p, s, len);
		if (*p == '-')
			p++;
	}
	check_inside(p, s, len);

	char *e;
	memparse(s, &e);
	check_inside(e, s, len);
	parse_option_str(s, "opt");
	parse_option_str(s, "");

	int *array;
	int ret = parse_int_array(s, len, &array);
	if (ret == 0) {
		if (array[0] <= 0)
			abort();
		kfree(array);
	} else if (ret != -ENOENT && ret != -ENOMEM) {
		abort();
	}
}

void args(const char *text, size_t len)
{
	char *s = dup((const uint8_t *)text, len);
	char *p = skip_spaces(s);

	while (*p) {
		char *param, *val;
		char *next = next_arg(p, &param, &val);

		check_inside(next, s, len);
		check_inside(param, s, len);
		if (val)
			check_inside(val, s, len);
		if (next <= p)
			abort();
		p = next;
	}
	free(s);

	int argc = -1;
	char **argv = argv_split(GFP_KERNEL, text, &argc);
	if (!argv)
		abort();
	for (int k = 0; k < argc; k++)
		if (!argv[k] || !*argv[k])
			abort();
	if (argv[argc])
		abort();
	argv_free(argv);
}

} /* namespace */

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	if (size < 1 || size > 4096)
		return 0;

	int nints = data[0] % 20;
	char *text = dup(data + 1, size - 1);
	size_t len = strlen(text);

	tokens(text, len);
	options(text, len, nints);
	args(text, len);

	/* The text before a NUL byte as a pattern for the text after it. */
	const uint8_t *nul = (const uint8_t *)memchr(data + 1, 0, size - 1);
	if (nul) {
		size_t rest = size - (size_t)(nul + 1 - data);
		char *str = dup(nul + 1, rest);

		bool whole = glob_match(text, str);
		match_wildcard(text, str);
		/* The same bytes without a NUL in reach: the bound ends them at the same place. */
		char *raw = (char *)malloc(rest ? rest : 1);
		memcpy(raw, nul + 1, rest);
		if (glob_match_len(text, raw, rest) != whole)
			abort();
		free(raw);
		free(str);
	}
	free(text);
	return 0;
}
