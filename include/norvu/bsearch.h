/*
 * Binary search of a sorted array: a pointer to an element for which cmp(key, element) is 0,
 * or NULL.  The array must be sorted consistently with cmp.
 */
#pragma once

#include <norvu/compiler.h>
#include <norvu/types.h>
#include <norvu/sort.h>

static __always_inline void *__inline_bsearch(const void *key, const void *base, size_t num,
					      size_t size, cmp_func_t cmp)
{
	const char *pivot;
	int result;

	while (num > 0) {
		pivot = (const char *)base + (num >> 1) * size;
		result = cmp(key, pivot);
		if (result == 0)
			return (void *)pivot;
		if (result > 0) {
			base = pivot + size;
			num--;
		}
		num >>= 1;
	}
	return nullptr;
}

void *__libc_name(bsearch)(const void *key, const void *base, size_t num, size_t size,
			   cmp_func_t cmp);
