/*
 * Overflow checks of the string and memory primitives.  Where the compiler knows the size of
 * the destination or source object (or of the structure field it is), a copy that certainly
 * overruns it is a build error (whole objects) or a build warning (fields, which some code
 * spans on purpose); one that can only be seen at run time is reported by __fortify_report()
 * or, when it would overrun the whole object, stopped by __fortify_panic().
 *
 * A report names the checked function by its index in EACH_FORTIFY_FUNC and says whether the
 * overrun was a read or a write: the reason byte holds the index in bits 1-7 and "write" in
 * bit 0.
 */
#pragma once

#include <norvu/compiler.h>
#include <norvu/types.h>

/* The checked functions, in the order of their report index. */
#define EACH_FORTIFY_FUNC(macro)	\
	macro(strncpy)			\
	macro(strnlen)			\
	macro(strlen)			\
	macro(strscpy)			\
	macro(strlcat)			\
	macro(strcat)			\
	macro(strncat)			\
	macro(memset)			\
	macro(memcpy)			\
	macro(memmove)			\
	macro(memscan)			\
	macro(memcmp)			\
	macro(memchr)			\
	macro(memchr_inv)		\
	macro(kmemdup)			\
	macro(strcpy)

#define FORTIFY_FUNC_ENUM(func)	FORTIFY_FUNC_##func,
enum fortify_func : u8 {
	EACH_FORTIFY_FUNC(FORTIFY_FUNC_ENUM)
	FORTIFY_FUNC_COUNT
};
#undef FORTIFY_FUNC_ENUM

static_assert(FORTIFY_FUNC_memcpy == 8 && FORTIFY_FUNC_strcpy == 15 && FORTIFY_FUNC_COUNT == 16,
	      "report indexes are part of the report's meaning");

#define FORTIFY_READ		0
#define FORTIFY_WRITE		1
#define FORTIFY_REASON_SHIFT	1

/* The reason byte of a report: the function's index and whether it wrote. */
constexpr u8 FORTIFY_REASON(unsigned int func, unsigned int write)
{
	return (u8)((func << FORTIFY_REASON_SHIFT) | (write & FORTIFY_WRITE));
}

/*
 * __fortify_report - warn "<func>: detected buffer overflow: <size> byte <read|write> of
 * buffer size <avail>" (with a backtrace) and continue.  __fortify_panic() warns the same and
 * then stops with the fatal-error trap.
 */
void __fortify_report(u8 reason, size_t avail, size_t size) __cold;
void __fortify_panic(u8 reason, size_t avail, size_t size) __noreturn __cold;

#define fortify_panic(func, write, avail, size)					\
	__fortify_panic(FORTIFY_REASON(FORTIFY_FUNC_##func, write), avail, size)

/*
 * Build-time diagnostics.  The compiler reports a call that survives optimisation; the
 * object forms are errors and are never defined.  The field forms are warnings (so an error
 * under -Werror too, unless a file switches them off), and are defined as empty functions so
 * that a build that lets them through still links.
 */
#define __fortify_compiletime_error(msg)	__attribute__((__error__(msg)))
#define __fortify_compiletime_warning(msg)	__attribute__((__warning__(msg)))

void __write_overflow(void)
	__fortify_compiletime_error("write past the end of the destination object");
void __read_overflow(void)
	__fortify_compiletime_error("read past the end of the source object (first argument)");
void __read_overflow2(void)
	__fortify_compiletime_error("read past the end of the source object (second argument)");
void __read_overflow2_field(size_t avail, size_t wanted)
	__fortify_compiletime_warning("read past the end of the source field (second argument); "
				      "group the fields the copy spans");
void __write_overflow_field(size_t avail, size_t wanted)
	__fortify_compiletime_warning("write past the end of the destination field; "
				      "group the fields the copy spans");

/*
 * Object sizes as the compiler sees them: the whole object (type 0) and the innermost
 * object, a field (type 1); SIZE_MAX when unknown.
 */
#define __fortify_object_size(p)	__builtin_dynamic_object_size(p, 0)
#define __fortify_member_size(p)	__builtin_dynamic_object_size(p, 1)

/*
 * fortify_memcpy_chk - the checks of a copy of @size bytes to an object of @p_size bytes
 * (@p_size_field in its field) from one of @q_size (@q_size_field).  Overrunning a whole
 * object stops the kernel (a build error when the compiler can tell); overrunning only a field
 * at run time returns true, for the caller to report once.
 */
static __always_inline bool fortify_memcpy_chk(size_t size, size_t p_size, size_t q_size,
					       size_t p_size_field, size_t q_size_field,
					       enum fortify_func func)
{
	if (__builtin_constant_p(size)) {
		/* Whole objects. */
		if (__builtin_constant_p(p_size) && p_size < size)
			__write_overflow();
		if (__builtin_constant_p(q_size) && q_size < size)
			__read_overflow2();
		/* Fields: only warnings, code may span fields on purpose. */
		if (__builtin_constant_p(p_size_field) && p_size_field < size)
			__write_overflow_field(p_size_field, size);
		if (__builtin_constant_p(q_size_field) && q_size_field < size)
			__read_overflow2_field(q_size_field, size);
	}

	if (p_size != (size_t)-1 && p_size < size)
		__fortify_panic(FORTIFY_REASON(func, FORTIFY_WRITE), p_size, size);
	if (q_size != (size_t)-1 && q_size < size)
		__fortify_panic(FORTIFY_REASON(func, FORTIFY_READ), q_size, size);

	/* A copy that fits the objects but spans fields, seen only now. */
	return (p_size_field != (size_t)-1 && p_size_field < size) ||
	       (q_size_field != (size_t)-1 && q_size_field < size);
}

/* fortify_memset_chk - the same for a fill of @size bytes; no source. */
static __always_inline bool fortify_memset_chk(size_t size, size_t p_size, size_t p_size_field)
{
	if (__builtin_constant_p(size)) {
		if (__builtin_constant_p(p_size) && p_size < size)
			__write_overflow();
		if (__builtin_constant_p(p_size_field) && p_size_field < size)
			__write_overflow_field(p_size_field, size);
	}
	if (p_size != (size_t)-1 && p_size < size)
		__fortify_panic(FORTIFY_REASON(FORTIFY_FUNC_memset, FORTIFY_WRITE), p_size, size);
	return p_size_field != (size_t)-1 && p_size_field < size;
}
