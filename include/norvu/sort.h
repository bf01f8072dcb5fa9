/*
 * In-place array sort: a heapsort with bottom-up sifting that needs no memory beyond a few
 * locals and at most n log2 n + O(n) comparisons.  Not stable.  A null swap function selects
 * the built-in swap (64-bit words, 32-bit words or bytes, chosen from the element size).
 *
 * The _nonatomic forms yield the processor after every sift step, for large arrays sorted where
 * sleeping is allowed.
 */
#pragma once

#include <norvu/compiler.h>
#include <norvu/types.h>

typedef int (*cmp_func_t)(const void *a, const void *b);
typedef int (*cmp_r_func_t)(const void *a, const void *b, const void *priv);
typedef void (*swap_func_t)(void *a, void *b, int size);
typedef void (*swap_r_func_t)(void *a, void *b, int size, const void *priv);

void sort_r(void *base, size_t num, size_t size, cmp_r_func_t cmp_func, swap_r_func_t swap_func,
	    const void *priv);
void __libc_name(sort)(void *base, size_t num, size_t size, cmp_func_t cmp_func,
		       swap_func_t swap_func);
void sort_r_nonatomic(void *base, size_t num, size_t size, cmp_r_func_t cmp_func,
		      swap_r_func_t swap_func, const void *priv);
void sort_nonatomic(void *base, size_t num, size_t size, cmp_func_t cmp_func,
		    swap_func_t swap_func);
