/*
 * Escaped text comes from users (sysfs and proc writes, the command line) and escaped output
 * goes back to them.  The fuzzer runs string_unescape() with every flag set and buffer size
 * over arbitrary text, in place and into exact-size buffers, and string_escape_mem() with
 * arbitrary flags, "only" lists and output sizes; AddressSanitizer checks that neither reads or
 * writes outside its buffers.  It also checks that escaping with every class and unescaping
 * with every form gives the bytes back, and that a short escape buffer holds a prefix of the
 * full escaped text.
 *
 * Input: byte 0 holds the unescape flags (low four bits), bytes 1-2 the escape flags, byte 3
 * the output size; the text follows, and its part after the first NUL byte (if any) is the
 * "only" list.
 */
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include <norvu/string.h>
#include <norvu/string_helpers.h>

namespace {

char *dup(const char *data, size_t size)
{
	char *s = (char *)malloc(size + 1);

	memcpy(s, data, size);
	s[size] = '\0';
	return s;
}

void check_unescape(const char *text, size_t len, unsigned int flags, size_t size)
{
	/* Unlimited, into a buffer as long as the text: the result never grows. */
	char *dst = (char *)malloc(len + 1);
	int n = string_unescape(text, dst, 0, flags);

	if (n < 0 || (size_t)n > len || dst[n] != '\0')
		abort();

	/* In place gives the same bytes. */
	char *inplace = dup(text, len);
	int m = string_unescape(inplace, inplace, 0, flags);

	if (m != n || memcmp(inplace, dst, (size_t)n + 1) != 0)
		abort();

	/*
	 * A limited buffer of exactly @size bytes stays inside it and is terminated.  (It is not
	 * always a prefix of the unlimited result: without room for an escape's byte the
	 * backslash is copied as it is.)
	 */
	if (size) {
		char *small = (char *)malloc(size);
		int k = string_unescape(text, small, size, flags);

		if (k < 0 || (size_t)k >= size || small[k] != '\0')
			abort();
		free(small);
	}
	free(inplace);
	free(dst);
}

void check_escape(const char *text, size_t len, unsigned int flags, const char *only, size_t osz)
{
	int full = string_escape_mem(text, len, nullptr, 0, flags, only);

	/* Every byte is copied or escaped: the text never shrinks. */
	if (full < (int)len)
		abort();

	char *out = (char *)malloc((size_t)full + 1);
	int again = string_escape_mem(text, len, out, (size_t)full, flags, only);

	if (again != full)
		abort();

	/* A short buffer of exactly @osz bytes gets a prefix of the same text. */
	char *part = (char *)malloc(osz ? osz : 1);
	int got = string_escape_mem(text, len, part, osz, flags, only);

	if (got != full || memcmp(part, out, osz < (size_t)full ? osz : (size_t)full) != 0)
		abort();
	free(part);
	free(out);
}

/* Escaping every byte with every class, then unescaping every form, gives the text back. */
void check_round_trip(const char *text, size_t len)
{
	int full = string_escape_mem(text, len, nullptr, 0, ESC_ANY, "");
	char *esc = (char *)malloc((size_t)full + 1);

	string_escape_mem(text, len, esc, (size_t)full, ESC_ANY, "");
	esc[full] = '\0';

	char *back = (char *)malloc((size_t)full + 1);
	int n = string_unescape(esc, back, 0, UNESC_ANY);

	if ((size_t)n != len || memcmp(back, text, len) != 0)
		abort();
	free(back);
	free(esc);
}

} /* namespace */

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	if (size < 4)
		return 0;

	unsigned int unesc_flags = data[0] & UNESC_ANY;
	unsigned int esc_flags = ((unsigned int)data[1] | ((unsigned int)data[2] << 8)) & 0x1ff;
	size_t osz = data[3];
	const char *body = (const char *)data + 4;
	size_t body_len = size - 4;
	const char *nul = (const char *)memchr(body, '\0', body_len);
	size_t text_len = nul ? (size_t)(nul - body) : body_len;
	char *text = dup(body, text_len);
	char *only = nul ? dup(nul + 1, body_len - text_len - 1) : dup("", 0);

	check_unescape(text, text_len, unesc_flags, osz);
	check_escape(body, body_len, esc_flags, only, osz);
	check_round_trip(text, text_len);

	free(only);
	free(text);
	return 0;
}
