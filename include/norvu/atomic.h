/*
 * Atomic counters (atomic_t, atomic_long_t, atomic64_t) and the generic xchg(), cmpxchg() and
 * try_cmpxchg() on plain variables, all over the compiler's atomic builtins, so that they work
 * alike in the kernel image and in host builds.
 *
 * Ordering, as everywhere in the kernel: atomic_read(), atomic_set() and the operations that
 * return nothing are relaxed; the operations that return a value are fully ordered, and their
 * _relaxed, _acquire and _release forms are ordered as named.  A failed cmpxchg orders nothing.
 * Arithmetic wraps around.
 *
 * The three families are one definition (__ATOMIC_FAMILY) over the counter type.
 */
#pragma once

#include <norvu/compiler.h>
#include <norvu/types.h>
#include <norvu/type_traits.h>
#include <norvu/barrier.h>

typedef struct {
	int counter;
} atomic_t;

typedef struct {
	long counter;
} atomic_long_t;

typedef struct {
	s64 counter;
} atomic64_t;

#define ATOMIC_INIT(i)		{ (i) }
#define ATOMIC_LONG_INIT(i)	{ (i) }
#define ATOMIC64_INIT(i)	{ (i) }

/* The ordering a failed compare-and-exchange may have, given the ordering of success. */
constexpr int __norvu_fail_order(int order)
{
	return order == __ATOMIC_RELEASE ? __ATOMIC_RELAXED :
	       order == __ATOMIC_ACQ_REL ? __ATOMIC_ACQUIRE : order;
}

template <typename T>
static __always_inline T __norvu_xchg(T *ptr, T val, int order)
{
	return __atomic_exchange_n(ptr, val, order);
}

template <typename T>
static __always_inline T __norvu_cmpxchg(T *ptr, T old, T val, int order)
{
	__atomic_compare_exchange_n(ptr, &old, val, false, order, __norvu_fail_order(order));
	return old;
}

template <typename T>
static __always_inline bool __norvu_try_cmpxchg(T *ptr, T *old, T val, int order)
{
	return __atomic_compare_exchange_n(ptr, old, val, false, order,
					   __norvu_fail_order(order));
}

/* Wrapping addition, as the atomic builtins do it. */
template <typename V>
static __always_inline V __norvu_wrap_add(V a, V b)
{
	V r;

	__builtin_add_overflow(a, b, &r);
	return r;
}

/* Generic forms on any integer or pointer variable: the values convert to its type. */
#define __xchg_order(ptr, v, o)						\
	__norvu_xchg<norvu::remove_cv_t<__typeof__(*(ptr))>>((ptr),			\
		(norvu::remove_cv_t<__typeof__(*(ptr))>)(v), o)
#define __cmpxchg_order(ptr, old, v, o)					\
	__norvu_cmpxchg<norvu::remove_cv_t<__typeof__(*(ptr))>>((ptr),		\
		(norvu::remove_cv_t<__typeof__(*(ptr))>)(old),				\
		(norvu::remove_cv_t<__typeof__(*(ptr))>)(v), o)
#define __try_cmpxchg_order(ptr, oldp, v, o)					\
	__norvu_try_cmpxchg<norvu::remove_cv_t<__typeof__(*(ptr))>>((ptr), (oldp),	\
		(norvu::remove_cv_t<__typeof__(*(ptr))>)(v), o)

#define xchg(ptr, v)			__xchg_order(ptr, v, __ATOMIC_SEQ_CST)
#define xchg_relaxed(ptr, v)		__xchg_order(ptr, v, __ATOMIC_RELAXED)
#define xchg_acquire(ptr, v)		__xchg_order(ptr, v, __ATOMIC_ACQUIRE)
#define xchg_release(ptr, v)		__xchg_order(ptr, v, __ATOMIC_RELEASE)
#define cmpxchg(ptr, old, v)		__cmpxchg_order(ptr, old, v, __ATOMIC_SEQ_CST)
#define cmpxchg_relaxed(ptr, old, v)	__cmpxchg_order(ptr, old, v, __ATOMIC_RELAXED)
#define cmpxchg_acquire(ptr, old, v)	__cmpxchg_order(ptr, old, v, __ATOMIC_ACQUIRE)
#define cmpxchg_release(ptr, old, v)	__cmpxchg_order(ptr, old, v, __ATOMIC_RELEASE)
#define try_cmpxchg(ptr, oldp, v)	__try_cmpxchg_order(ptr, oldp, v, __ATOMIC_SEQ_CST)
#define try_cmpxchg_relaxed(ptr, oldp, v) __try_cmpxchg_order(ptr, oldp, v, __ATOMIC_RELAXED)
#define try_cmpxchg_acquire(ptr, oldp, v) __try_cmpxchg_order(ptr, oldp, v, __ATOMIC_ACQUIRE)
#define try_cmpxchg_release(ptr, oldp, v) __try_cmpxchg_order(ptr, oldp, v, __ATOMIC_RELEASE)

/* The value-returning operations of one family, in one ordering (suffix sfx, order o). */
#define __ATOMIC_ORDERED(p, A, V, sfx, o)					\
static __always_inline V p##_add_return##sfx(V i, A *v)			\
{ return __atomic_add_fetch(&v->counter, i, o); }				\
static __always_inline V p##_sub_return##sfx(V i, A *v)			\
{ return __atomic_sub_fetch(&v->counter, i, o); }				\
static __always_inline V p##_inc_return##sfx(A *v)				\
{ return __atomic_add_fetch(&v->counter, 1, o); }				\
static __always_inline V p##_dec_return##sfx(A *v)				\
{ return __atomic_sub_fetch(&v->counter, 1, o); }				\
static __always_inline V p##_fetch_add##sfx(V i, A *v)			\
{ return __atomic_fetch_add(&v->counter, i, o); }				\
static __always_inline V p##_fetch_sub##sfx(V i, A *v)			\
{ return __atomic_fetch_sub(&v->counter, i, o); }				\
static __always_inline V p##_fetch_inc##sfx(A *v)				\
{ return __atomic_fetch_add(&v->counter, 1, o); }				\
static __always_inline V p##_fetch_dec##sfx(A *v)				\
{ return __atomic_fetch_sub(&v->counter, 1, o); }				\
static __always_inline V p##_fetch_and##sfx(V i, A *v)			\
{ return __atomic_fetch_and(&v->counter, i, o); }				\
static __always_inline V p##_fetch_andnot##sfx(V i, A *v)			\
{ return __atomic_fetch_and(&v->counter, ~i, o); }				\
static __always_inline V p##_fetch_or##sfx(V i, A *v)				\
{ return __atomic_fetch_or(&v->counter, i, o); }				\
static __always_inline V p##_fetch_xor##sfx(V i, A *v)			\
{ return __atomic_fetch_xor(&v->counter, i, o); }				\
static __always_inline V p##_xchg##sfx(A *v, V n)				\
{ return __norvu_xchg(&v->counter, n, o); }					\
static __always_inline V p##_cmpxchg##sfx(A *v, V old, V n)			\
{ return __norvu_cmpxchg(&v->counter, old, n, o); }				\
static __always_inline bool p##_try_cmpxchg##sfx(A *v, V *old, V n)		\
{ return __norvu_try_cmpxchg(&v->counter, old, n, o); }

#define __ATOMIC_FAMILY(p, A, V)						\
static __always_inline V p##_read(const A *v)					\
{ return __atomic_load_n(&v->counter, __ATOMIC_RELAXED); }			\
static __always_inline V p##_read_acquire(const A *v)				\
{ return __atomic_load_n(&v->counter, __ATOMIC_ACQUIRE); }			\
static __always_inline void p##_set(A *v, V i)					\
{ __atomic_store_n(&v->counter, i, __ATOMIC_RELAXED); }			\
static __always_inline void p##_set_release(A *v, V i)				\
{ __atomic_store_n(&v->counter, i, __ATOMIC_RELEASE); }			\
static __always_inline void p##_add(V i, A *v)					\
{ __atomic_fetch_add(&v->counter, i, __ATOMIC_RELAXED); }			\
static __always_inline void p##_sub(V i, A *v)					\
{ __atomic_fetch_sub(&v->counter, i, __ATOMIC_RELAXED); }			\
static __always_inline void p##_inc(A *v)					\
{ __atomic_fetch_add(&v->counter, 1, __ATOMIC_RELAXED); }			\
static __always_inline void p##_dec(A *v)					\
{ __atomic_fetch_sub(&v->counter, 1, __ATOMIC_RELAXED); }			\
static __always_inline void p##_and(V i, A *v)					\
{ __atomic_fetch_and(&v->counter, i, __ATOMIC_RELAXED); }			\
static __always_inline void p##_andnot(V i, A *v)				\
{ __atomic_fetch_and(&v->counter, ~i, __ATOMIC_RELAXED); }			\
static __always_inline void p##_or(V i, A *v)					\
{ __atomic_fetch_or(&v->counter, i, __ATOMIC_RELAXED); }			\
static __always_inline void p##_xor(V i, A *v)					\
{ __atomic_fetch_xor(&v->counter, i, __ATOMIC_RELAXED); }			\
__ATOMIC_ORDERED(p, A, V, , __ATOMIC_SEQ_CST)					\
__ATOMIC_ORDERED(p, A, V, _relaxed, __ATOMIC_RELAXED)				\
__ATOMIC_ORDERED(p, A, V, _acquire, __ATOMIC_ACQUIRE)				\
__ATOMIC_ORDERED(p, A, V, _release, __ATOMIC_RELEASE)				\
static __always_inline bool p##_sub_and_test(V i, A *v)			\
{ return p##_sub_return(i, v) == 0; }						\
static __always_inline bool p##_dec_and_test(A *v)				\
{ return p##_dec_return(v) == 0; }						\
static __always_inline bool p##_inc_and_test(A *v)				\
{ return p##_inc_return(v) == 0; }						\
static __always_inline bool p##_add_negative(V i, A *v)			\
{ return p##_add_return(i, v) < 0; }						\
/* Adds a unless the counter is u; returns the old value. */			\
static __always_inline V p##_fetch_add_unless(A *v, V a, V u)			\
{										\
	V c = p##_read(v);							\
	do {									\
		if (unlikely(c == u))						\
			break;							\
	} while (!p##_try_cmpxchg(v, &c, __norvu_wrap_add<V>(c, a)));				\
	return c;								\
}										\
static __always_inline bool p##_add_unless(A *v, V a, V u)			\
{ return p##_fetch_add_unless(v, a, u) != u; }					\
static __always_inline bool p##_inc_not_zero(A *v)				\
{ return p##_add_unless(v, 1, 0); }						\
static __always_inline bool p##_inc_unless_negative(A *v)			\
{										\
	V c = p##_read(v);							\
	do {									\
		if (unlikely(c < 0))						\
			return false;						\
	} while (!p##_try_cmpxchg(v, &c, __norvu_wrap_add<V>(c, 1)));				\
	return true;								\
}										\
static __always_inline bool p##_dec_unless_positive(A *v)			\
{										\
	V c = p##_read(v);							\
	do {									\
		if (unlikely(c > 0))						\
			return false;						\
	} while (!p##_try_cmpxchg(v, &c, __norvu_wrap_add<V>(c, -1)));				\
	return true;								\
}										\
/* Decrements unless that makes it negative; returns the old value minus one either way. */ \
static __always_inline V p##_dec_if_positive(A *v)				\
{										\
	V c = p##_read(v);							\
	V d;									\
	do {									\
		d = __norvu_wrap_add<V>(c, -1);							\
		if (unlikely(d < 0))						\
			break;							\
	} while (!p##_try_cmpxchg(v, &c, d));					\
	return d;								\
}

__ATOMIC_FAMILY(atomic, atomic_t, int)
__ATOMIC_FAMILY(atomic_long, atomic_long_t, long)
__ATOMIC_FAMILY(atomic64, atomic64_t, s64)

#undef __ATOMIC_FAMILY
#undef __ATOMIC_ORDERED
