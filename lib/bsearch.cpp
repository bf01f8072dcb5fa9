/* Binary search of a sorted array (the out-of-line form of __inline_bsearch()). */
#include <norvu/bsearch.h>

void *bsearch(const void *key, const void *base, size_t num, size_t size, cmp_func_t cmp)
{
	return __inline_bsearch(key, base, num, size, cmp);
}
