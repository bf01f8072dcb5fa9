/*
 * sscanf() reads strings that come from users (sysfs and debugfs writes, device strings).  The
 * fuzzer scans fuzzed input under a fuzzed format.  Before the scan it walks the format the
 * way the scanner does and gives every conversion a destination of exactly the size the
 * conversion may fill (width and NUL for %s and %[, the width for %c, the qualifier's type for
 * numbers, an int for %n), so AddressSanitizer reports any store past what the format allows.
 * The count returned must lie between 0 and the number of counted conversions, and the scan
 * must not read past either string (both are exact-size copies).
 *
 * Input: a format, a NUL byte, then the input (without the NUL: the whole of it is the format
 * and the input is empty).  Formats are cut to 16 destinations.
 */
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include <norvu/sprintf.h>

namespace {

constexpr int NDEST = 16;

char *dup(const uint8_t *data, size_t size)
{
	char *s = (char *)malloc(size + 1);

	memcpy(s, data, size);
	s[size] = '\0';
	return s;
}

bool is_space(unsigned char c)
{
	return c == ' ' || (c >= '\t' && c <= '\r') || c == 0xa0;
}

bool is_digit(char c)
{
	return c >= '0' && c <= '9';
}

/*
 * The size of the destination of each conversion of @fmt, in order, as the scanner walks the
 * format; returns how many there are and the number that count in *@counted.  The format is
 * cut after the NDEST-th destination, so that the scanner never takes another argument.
 */
int destinations(char *fmt, size_t sizes[NDEST], int *counted)
{
	int n = 0;

	*counted = 0;
	while (*fmt) {
		if (n == NDEST) {
			*fmt = '\0';
			break;
		}
		if (*fmt != '%') {
			fmt++;
			continue;
		}
		if (!*++fmt)
			break;
		if (*fmt == '*') {
			while (*fmt && !is_space((unsigned char)*fmt) && *fmt != '%')
				if (*fmt++ == '[')
					return n;
			continue;
		}
		int16_t width = -1;
		if (is_digit(*fmt)) {
			uint16_t w = 0;

			while (is_digit(*fmt))
				w = (uint16_t)(w * 10 + (unsigned int)(*fmt++ - '0'));
			width = (int16_t)w;
			if (width <= 0)
				return n;
		}
		char qual = 0;
		if (*fmt == 'h' || *fmt == 'l' || *fmt == 'L' || *fmt == 'z') {
			qual = *fmt++;
			if (qual == *fmt && qual != 'z') {
				qual = qual == 'h' ? 'H' : 'L';
				fmt++;
			}
		}
		if (!*fmt)
			return n;
		switch (*fmt++) {
		case 'n':
			sizes[n++] = sizeof(int);
			continue;
		case 'c':
			sizes[n++] = width > 0 ? (size_t)width : 1;
			break;
		case 's':
			sizes[n++] = (width > 0 ? (size_t)width : 32767) + 1;
			break;
		case '[': {
			if (width <= 0)
				return n;
			if (*fmt == '^')
				fmt++;
			char *close = strchr(fmt, ']');
			if (!close || close == fmt)
				return n;
			fmt = close + 1;
			sizes[n++] = (size_t)width + 1;
			break;
		}
		case '%':
			continue;
		case 'o': case 'x': case 'X': case 'u': case 'd': case 'i':
			switch (qual) {
			case 'H': sizes[n++] = 1; break;
			case 'h': sizes[n++] = 2; break;
			case 'l': case 'L': case 'z': sizes[n++] = 8; break;
			default: sizes[n++] = 4; break;
			}
			break;
		default:
			return n;
		}
		++*counted;
	}
	return n;
}

} /* namespace */

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	if (size > 4096)
		return 0;

	const uint8_t *nul = (const uint8_t *)memchr(data, 0, size);
	size_t flen = nul ? (size_t)(nul - data) : size;
	char *fmt = dup(data, flen);
	char *input = nul ? dup(nul + 1, size - flen - 1) : dup(data, 0);
	size_t sizes[NDEST];
	char *dest[NDEST];
	int counted;
	int n = destinations(fmt, sizes, &counted);

	/* Destinations the format never reaches are the smallest possible (and never written). */
	for (int k = 0; k < NDEST; k++)
		dest[k] = (char *)malloc(k < n ? sizes[k] : 1);

	int ret = norvu_sscanf(input, fmt, dest[0], dest[1], dest[2], dest[3], dest[4], dest[5],
			       dest[6], dest[7], dest[8], dest[9], dest[10], dest[11], dest[12],
			       dest[13], dest[14], dest[15]);
	if (ret < 0 || ret > counted)
		abort();

	for (auto d : dest)
		free(d);
	free(fmt);
	free(input);
	return 0;
}
