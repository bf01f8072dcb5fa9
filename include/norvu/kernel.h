/* Small helpers used everywhere: array sizes, container_of, min/max, alignment. */
#pragma once

#include <norvu/compiler.h>
#include <norvu/types.h>
#include <norvu/type_traits.h>
#include <norvu/printk.h>
#include <norvu/panic.h>

/* The number of elements of an array; a pointer does not compile. */
template <typename T, size_t N> char (&__array_size_helper(T (&)[N]))[N];
#define ARRAY_SIZE(arr)		(sizeof(__array_size_helper(arr)))

/*
 * container_of(ptr, type, member): the structure that embeds *ptr as its member.  The pointer
 * must point to the member's type (qualifiers aside).
 */
#define container_of(ptr, type, member) ({					\
	static_assert(norvu::is_same_v<						\
			norvu::remove_cv_t<norvu::remove_reference_t<decltype(*(ptr))>>, \
			norvu::remove_cv_t<norvu::remove_reference_t<decltype(((type *)0)->member)>>> ||	\
		      norvu::is_same_v<norvu::remove_cv_t<norvu::remove_reference_t<decltype(*(ptr))>>, void>, \
		      "pointer type mismatch in container_of()");		\
	((type *)((char *)(ptr) - __builtin_offsetof(type, member))); })

/* min() and max() take two values of one type; min_t()/max_t() convert to a named type. */
template <typename T> constexpr T min(T a, T b) { return a < b ? a : b; }
template <typename T> constexpr T max(T a, T b) { return a > b ? a : b; }
#define min_t(type, a, b)	min<type>((type)(a), (type)(b))
#define max_t(type, a, b)	max<type>((type)(a), (type)(b))
#define clamp(val, lo, hi)	min(max(val, lo), hi)

#define ALIGN(x, a)		(((x) + ((__typeof__(x))(a) - 1)) & ~((__typeof__(x))(a) - 1))
#define ALIGN_DOWN(x, a)	((x) & ~((__typeof__(x))(a) - 1))
#define IS_ALIGNED(x, a)	(((x) & ((__typeof__(x))(a) - 1)) == 0)
#define DIV_ROUND_UP(n, d)	(((n) + (d) - 1) / (d))
