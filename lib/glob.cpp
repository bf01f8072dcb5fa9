/*
 * Shell-style pattern matching.  One pass over the pattern, remembering only the position
 * after the last "*" seen and where in the string that "*" started: on a mismatch the "*"
 * takes one more byte and matching resumes after it.  That is enough, because a later "*"
 * can absorb anything an earlier one could; the work stays within length(pattern) times
 * length(string) steps and no recursion or allocation is needed.
 */
#include <norvu/kernel.h>
#include <norvu/glob.h>

static inline bool glob_at_end(const char *str, const char *str_end)
{
	return (str_end && str >= str_end) || *str == '\0';
}

/* What is left of a pattern matches an exhausted string: "*"s, then the end or a lone "\". */
static bool glob_match_empty(const char *pat)
{
	while (*pat == '*')
		pat++;
	return *pat == '\0' || (pat[0] == '\\' && pat[1] == '\0');
}

/*
 * The class at @cls (after the "["): 1 when byte @c matches it, 0 when not, -1 when the class
 * has no closing "]".  *@next is set after the "]".
 */
static int glob_class(const char *cls, unsigned char c, const char **next)
{
	bool inverted = *cls == '!';
	bool match = false;
	unsigned char a;

	cls += inverted;
	a = (unsigned char)*cls++;
	/* Each span is a byte a or a range a-b; the first span may begin with "]". */
	do {
		unsigned char b = a;

		if (a == '\0')
			return -1;
		if (cls[0] == '-' && cls[1] != ']') {
			b = (unsigned char)cls[1];
			if (b == '\0')
				return -1;
			cls += 2;
		}
		match |= a <= c && c <= b;
	} while ((a = (unsigned char)*cls++) != ']');
	*next = cls;
	return match != inverted;
}

bool glob_match_str(const char *pat, const char *str, const char *str_end)
{
	const char *back_pat = nullptr, *back_str = nullptr;

	for (;;) {
		unsigned char c, d;

		if (glob_at_end(str, str_end))
			return glob_match_empty(pat);

		c = (unsigned char)*str;
		d = (unsigned char)*pat++;
		switch (d) {
		case '?':
			str++;
			continue;
		case '*':
			if (*pat == '\0')
				return true;
			/* The "*" matches nothing for now. */
			back_pat = pat;
			back_str = str;
			continue;
		case '[': {
			const char *next;
			int m = glob_class(pat, c, &next);

			if (m > 0) {
				pat = next;
				str++;
				continue;
			}
			if (m == 0)
				break;
			/* An unterminated class: the "[" is an ordinary byte. */
			if (c == d) {
				str++;
				continue;
			}
			break;
		}
		case '\\':
			d = (unsigned char)*pat;
			if (d)
				pat++;
			[[fallthrough]];
		default:
			if (c == d) {
				str++;
				continue;
			}
			break;
		}

		/* Mismatch: let the last "*" take one more byte, if there was one. */
		if (!back_pat)
			return false;
		pat = back_pat;
		str = ++back_str;
	}
}

bool glob_match(const char *pat, const char *str)
{
	return glob_match_str(pat, str, nullptr);
}

bool glob_match_len(const char *pat, const char *str, size_t len)
{
	return glob_match_str(pat, str, str + len);
}
