/*
 * Compiler attributes and the few macros every kernel file relies on.
 *
 * The build force-includes this header into every kernel translation unit.  It is also
 * included (through <norvu/types.h>) by host test units, next to the host's own headers, so it
 * defines nothing that the host's headers or GoogleTest define differently.
 */
#pragma once

#if defined(NORVU_HOST_KERNEL)
#include <norvu/host_names.h>
#endif

/*
 * __libc_name(name): the name under which a kernel function that shares its name with the C
 * library is declared.  Kernel code (in the image, and built for the host) uses the plain name;
 * a host test unit sees the host's function under the plain name and the kernel's under
 * "norvu_<name>".
 */
#if defined(NORVU_HOST_TEST)
#define __libc_name(name) norvu_##name
#else
#define __libc_name(name) name
#endif

#ifndef __ASSEMBLY__

#ifndef __always_inline	/* the C library of a host test may have defined it alike */
#define __always_inline		inline __attribute__((__always_inline__))
#endif
#define noinline		__attribute__((__noinline__))
#define __noreturn		__attribute__((__noreturn__))
#define __packed		__attribute__((__packed__))
#define __aligned(x)		__attribute__((__aligned__(x)))
#define __section(s)		__attribute__((__section__(s)))
#define __used			__attribute__((__used__))
#define __maybe_unused		__attribute__((__unused__))
#define __weak			__attribute__((__weak__))
#define __cold			__attribute__((__cold__))
#define __printf(a, b)		__attribute__((__format__(printf, a, b)))
#define __scanf(a, b)		__attribute__((__format__(scanf, a, b)))
#define __must_check		__attribute__((__warn_unused_result__))
#define __pure			__attribute__((__pure__))
#define __fallthrough		__attribute__((__fallthrough__))

/* Functions called from assembly code keep unmangled names. */
#define asmlinkage		extern "C"

#define likely(x)		__builtin_expect(!!(x), 1)
#define unlikely(x)		__builtin_expect(!!(x), 0)

#define barrier()		__asm__ __volatile__("" : : : "memory")

#define __stringify_1(x...)	#x
#define __stringify(x...)	__stringify_1(x)

#define __PASTE_1(a, b)		a##b
#define __PASTE(a, b)		__PASTE_1(a, b)
#define __UNIQUE_ID(prefix)	__PASTE(__PASTE(__UNIQUE_ID_, prefix), __COUNTER__)

#endif /* __ASSEMBLY__ */

#ifndef __ASSEMBLY__

/*
 * Accesses the compiler may neither tear, merge nor repeat.  Under ThreadSanitizer (host tests)
 * they are relaxed atomics: the sanitizer then sees them as the marked accesses they are, where
 * a volatile access would count as a plain one.
 */
#ifdef __SANITIZE_THREAD__
#define READ_ONCE(x)		__atomic_load_n(&(x), __ATOMIC_RELAXED)
#define WRITE_ONCE(x, val)	__atomic_store_n(&(x), (val), __ATOMIC_RELAXED)
#else
#define READ_ONCE(x)		(*(const volatile __typeof__(x) *)&(x))
#define WRITE_ONCE(x, val)	do { *(volatile __typeof__(x) *)&(x) = (val); } while (0)
#endif

#define BUILD_BUG_ON(cond)	static_assert(!(cond), "BUILD_BUG_ON(" #cond ")")

#endif /* __ASSEMBLY__ */
