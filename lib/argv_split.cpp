/*
 * Splitting a command string into an argument vector, for starting user-mode programs.
 *
 * The vector is one allocation of argc + 2 pointers: a hidden slot in front holds the
 * duplicated string (whose white space has become NULs), then one pointer per word into it,
 * then NULL.  The caller gets the address after the hidden slot.
 */
#include <norvu/kernel.h>
#include <norvu/slab.h>
#include <norvu/string.h>

/* The longest command string argv_split() takes; the rest is cut off. */
#define ARGV_SPLIT_MAX	4194303

static bool argv_isspace(unsigned char c)
{
	return c == ' ' || (c >= '\t' && c <= '\r') || c == 0xa0;
}

static int count_argc(const char *str)
{
	bool was_space = true;
	int count = 0;

	for (; *str; str++) {
		if (argv_isspace((unsigned char)*str)) {
			was_space = true;
		} else if (was_space) {
			was_space = false;
			count++;
		}
	}
	return count;
}

void argv_free(char **argv)
{
	if (!argv)
		return;
	argv--;
	kfree(argv[0]);
	kfree(argv);
}

char **argv_split(gfp_t gfp, const char *str, int *argcp)
{
	char **argv, **argv_ret;
	bool was_space = true;
	char *argv_str;
	int argc;

	argv_str = kstrndup(str, ARGV_SPLIT_MAX, gfp);
	if (!argv_str)
		return nullptr;

	argc = count_argc(argv_str);
	argv = (char **)kmalloc_array((size_t)argc + 2, sizeof(*argv), gfp);
	if (!argv) {
		kfree(argv_str);
		return nullptr;
	}

	*argv = argv_str;
	argv_ret = ++argv;
	for (; *argv_str; argv_str++) {
		if (argv_isspace((unsigned char)*argv_str)) {
			was_space = true;
			*argv_str = '\0';
		} else if (was_space) {
			was_space = false;
			*argv++ = argv_str;
		}
	}
	*argv = nullptr;

	if (argcp)
		*argcp = argc;
	return argv_ret;
}
