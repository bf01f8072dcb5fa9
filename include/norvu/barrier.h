/*
 * Memory barriers between CPUs.  smp_load_acquire() and smp_store_release() go through the
 * compiler's atomic builtins, so that they mean the same in the kernel image and in host
 * builds (where the sanitizers see them as the atomic accesses they are).
 */
#pragma once

#include <norvu/compiler.h>
#include <arch/barrier.h>
#include <arch/processor.h>

#define smp_mb()			__smp_mb()
#define smp_rmb()			__smp_rmb()
#define smp_wmb()			__smp_wmb()
#define smp_mb__before_atomic()		__smp_mb__before_atomic()
#define smp_mb__after_atomic()		__smp_mb__after_atomic()

#define smp_store_mb(var, value)	do { WRITE_ONCE(var, value); smp_mb(); } while (0)

#define smp_load_acquire(p)		__atomic_load_n(p, __ATOMIC_ACQUIRE)
#define smp_store_release(p, v)						\
	__atomic_store_n(p, (__typeof__(*(p)))(v), __ATOMIC_RELEASE)

/* Spin until cond_expr (which may use VAL, the value read from *ptr) is true; returns VAL. */
#define smp_cond_load_relaxed(ptr, cond_expr) ({				\
	__typeof__(ptr) __PTR = (ptr);						\
	__typeof__(*(ptr)) VAL;							\
	for (;;) {								\
		VAL = __atomic_load_n(__PTR, __ATOMIC_RELAXED);			\
		if (cond_expr)							\
			break;							\
		cpu_relax();							\
	}									\
	VAL;									\
})

#define smp_cond_load_acquire(ptr, cond_expr) ({				\
	__typeof__(*(ptr)) __val = smp_cond_load_relaxed(ptr, cond_expr);	\
	__atomic_thread_fence(__ATOMIC_ACQUIRE);				\
	__val;									\
})
