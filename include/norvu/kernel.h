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

/*
 * Command-line and option-string readers (lib/cmdline.cpp).
 *
 * get_option() reads one integer at *@str (a leading "-" negates it; base detected) into *@pint
 * and returns 0 when there is none, 2 when a "," follows (skipped), 3 when a "-" follows (a
 * range: left in place) and 1 otherwise.  get_options() reads a list such as "1,3-5,9" into
 * @ints[1..] with the count in @ints[0] (at most @nints - 1); @nints 0 only counts.
 * memparse() reads a size with an optional K, M, G, T, P or E suffix (powers of 1024).
 * next_arg() cuts the next "param" or "param=value" word (double quotes protect blanks) off the
 * writable string @args and returns the start of the rest.  parse_option_str() tells whether
 * @option is one of the items of the comma-separated @str.  parse_int_array() reads a list in
 * get_options() syntax into a new array (element 0 the count): 0, -ENOENT or -ENOMEM.
 */
#define __user
int get_option(char **str, int *pint);
char *get_options(const char *str, int nints, int *ints);
unsigned long long memparse(const char *ptr, char **retptr);
bool parse_option_str(const char *str, const char *option);
char *next_arg(char *args, char **param, char **val);
int parse_int_array(const char *buf, size_t count, int **array);
int parse_int_array_user(const char __user *from, size_t count, int **array);

/*
 * oops_in_progress is above 0 while an oops is reported: console drivers then try their locks
 * instead of waiting.  bust_spinlocks(1) enters such a report, bust_spinlocks(0) leaves it
 * (lib/bust_spinlocks.cpp).
 */
extern int oops_in_progress;
void bust_spinlocks(int yes);
