/*
 * Early command-line lookups, before the generic option parser runs: whether a boolean option
 * is present, and the value of "name=value".  Words are separated by blanks; quoting is not
 * recognised.
 */
#include <norvu/kernel.h>
#include <norvu/string.h>
#include <arch/cmdline.h>

static bool is_blank(char c)
{
	return c == ' ' || c == '\t' || c == '\n';
}

/* The start of the word @option (followed by a blank, '=' or the end), or NULL. */
static const char *find_option(const char *cmdline, const char *option, char *follow)
{
	size_t n = strlen(option);
	const char *p = cmdline;

	if (!cmdline || !n)
		return nullptr;
	while (*p) {
		while (is_blank(*p))
			p++;
		if (!strncmp(p, option, n) && (!p[n] || is_blank(p[n]) || p[n] == '=')) {
			*follow = p[n];
			return p;
		}
		while (*p && !is_blank(*p))
			p++;
	}
	return nullptr;
}

int cmdline_find_option_bool(const char *cmdline, const char *option)
{
	char follow;
	const char *p = cmdline;
	size_t n = option ? strlen(option) : 0;

	while ((p = find_option(p, option, &follow))) {
		if (follow != '=')
			return 1;
		p += n;
	}
	return 0;
}

int cmdline_find_option(const char *cmdline, const char *option, char *buffer, int bufsize)
{
	char follow;
	const char *p = cmdline;
	const char *found = nullptr;
	size_t n = option ? strlen(option) : 0;

	/* The last occurrence wins, as with the generic parser. */
	while ((p = find_option(p, option, &follow))) {
		if (follow == '=')
			found = p + n + 1;
		p += n;
	}
	if (!found)
		return -1;

	int len = 0;
	while (found[len] && !is_blank(found[len]))
		len++;
	if (bufsize > 0) {
		int copy = min(len, bufsize - 1);

		memcpy(buffer, found, copy);
		buffer[copy] = '\0';
	}
	return len;
}
