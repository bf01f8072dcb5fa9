/*
 * Bitmap text parsers over outside input (command lines, sysfs and cgroup writes): whatever the
 * text, the list and hexadecimal parsers return one of their errors or 0, never write past the
 * map, leave no bit at or above the length set by a list, and a parsed map prints to text that
 * parses back to the same map in both forms.
 *
 * Input: two bytes of map length (little endian, below 1024 bits), then the text.
 */
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include <norvu/bitmap.h>
#include <norvu/errno.h>

namespace {

constexpr unsigned int MAX_BITS = 1024;
constexpr unsigned int WORDS = BITS_TO_LONGS(MAX_BITS) + 2;
constexpr unsigned long GUARD = 0x5a5a5a5a5a5a5a5aUL;

bool known_error(int ret)
{
	return ret == 0 || ret == -EINVAL || ret == -ERANGE || ret == -EOVERFLOW;
}

bool guards_intact(const unsigned long *map, unsigned int nbits)
{
	for (unsigned int i = BITS_TO_LONGS(nbits); i < WORDS; i++)
		if (map[i] != GUARD)
			return false;
	return true;
}

void fill(unsigned long *map)
{
	for (unsigned int i = 0; i < WORDS; i++)
		map[i] = GUARD;
}

/* The print-and-parse round trip of a parsed map, in both text forms. */
void round_trip(const unsigned long *map, int nbits)
{
	static char text[8192];
	static unsigned long back[WORDS];

	for (bool list : { true, false }) {
		if (bitmap_print_to_buf(list, text, map, nbits, 0, sizeof(text)) <= 0)
			abort();
		fill(back);
		int ret = list ? bitmap_parselist(text, back, nbits) :
				 bitmap_parse(text, ~0U, back, nbits);
		if (ret || !bitmap_equal(map, back, (unsigned int)nbits) ||
		    !guards_intact(back, (unsigned int)nbits))
			abort();
	}
}

} /* namespace */

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	static unsigned long map[WORDS];
	static char text[4096];

	if (size < 2)
		return 0;
	int nbits = (int)((data[0] | (unsigned int)data[1] << 8) % MAX_BITS);
	size_t len = size - 2 < sizeof(text) - 1 ? size - 2 : sizeof(text) - 1;

	memcpy(text, data + 2, len);
	text[len] = '\0';

	fill(map);
	int ret = bitmap_parselist(text, map, nbits);
	if (!known_error(ret) || !guards_intact(map, (unsigned int)nbits))
		abort();
	/* A list never sets a bit at or above the length, even when it fails. */
	if (nbits % BITS_PER_LONG &&
	    (map[nbits / BITS_PER_LONG] & ~BITMAP_LAST_WORD_MASK((unsigned int)nbits)))
		abort();
	if (!ret)
		round_trip(map, nbits);

	fill(map);
	ret = bitmap_parse(text, (unsigned int)len, map, nbits);
	if (!known_error(ret) || ret == -ERANGE || !guards_intact(map, (unsigned int)nbits))
		abort();
	if (!ret)
		round_trip(map, nbits);
	return 0;
}
