/*
 * refcount_t: the reference count embedded in shared objects.  It never wraps: on misuse
 * (an increment of 0, an overflow, a decrement below 0, a plain decrement that reaches 0) the
 * count is pinned at REFCOUNT_SATURATED, a warning is printed once for that kind of misuse, and
 * the object is leaked rather than freed early.  A saturated count stays negative under any
 * number of further increments and decrements an object can see.
 *
 * Each operation is one atomic instruction inline at the caller; the misuse tests look at the
 * value the instruction returned and the report (refcount_warn_saturate) is out of line.
 *
 * Ordering: increments order nothing; the decrements that can reach 0 are releases, and the
 * one that returns true (the caller frees) is also an acquire.  Only the caller that sees
 * refcount_dec_and_test() or refcount_sub_and_test() return true may free the object.
 */
#pragma once

#include <norvu/compiler.h>
#include <norvu/types.h>
#include <norvu/atomic.h>
#include <norvu/spinlock_types.h>

struct mutex;

typedef struct refcount_struct {
	atomic_t refs;
} refcount_t;

static_assert(sizeof(refcount_t) == 4, "refcount_t is one 32-bit counter");

#define REFCOUNT_INIT(n)	{ .refs = ATOMIC_INIT(n), }
#define REFCOUNT_MAX		0x7fffffff
#define REFCOUNT_SATURATED	((-0x7fffffff - 1) / 2)	/* 0xc0000000 */

static_assert((unsigned int)(REFCOUNT_SATURATED) == 0xc0000000u);

/* The kinds of misuse refcount_warn_saturate() reports. */
enum refcount_saturation_type : int {
	REFCOUNT_ADD_NOT_ZERO_OVF = 0,	/* increment-unless-zero overflowed */
	REFCOUNT_ADD_OVF = 1,		/* increment overflowed */
	REFCOUNT_ADD_UAF = 2,		/* increment of a count at 0 */
	REFCOUNT_SUB_UAF = 3,		/* decrement below 0 */
	REFCOUNT_DEC_LEAK = 4,		/* a plain decrement reached 0 */
};

/* Pins r at REFCOUNT_SATURATED and warns, once per kind of misuse. */
void refcount_warn_saturate(refcount_t *r, enum refcount_saturation_type t) __cold;

/* Wrapping arithmetic on counter values: the tests below look at the wrapped result. */
static __always_inline int __refcount_wrap_add(int a, int b)
{
	return (int)((unsigned int)a + (unsigned int)b);
}

static __always_inline void refcount_set(refcount_t *r, int n)
{
	atomic_set(&r->refs, n);
}

static __always_inline void refcount_set_release(refcount_t *r, int n)
{
	atomic_set_release(&r->refs, n);
}

static __always_inline unsigned int refcount_read(const refcount_t *r)
{
	return (unsigned int)atomic_read(&r->refs);
}

/*
 * __refcount_add_not_zero - add i unless the count is 0; false (and no change) if it was 0.
 * The old value goes to *oldp when oldp is not null.
 */
static __always_inline __must_check bool __refcount_add_not_zero(int i, refcount_t *r, int *oldp)
{
	int old = atomic_read(&r->refs);

	do {
		if (!old)
			break;
	} while (!atomic_try_cmpxchg_relaxed(&r->refs, &old, __refcount_wrap_add(old, i)));

	if (oldp)
		*oldp = old;
	if (unlikely(old < 0 || __refcount_wrap_add(old, i) < 0))
		refcount_warn_saturate(r, REFCOUNT_ADD_NOT_ZERO_OVF);
	return old != 0;
}

static __always_inline __must_check bool refcount_add_not_zero(int i, refcount_t *r)
{
	return __refcount_add_not_zero(i, r, nullptr);
}

static __always_inline __must_check bool __refcount_inc_not_zero(refcount_t *r, int *oldp)
{
	return __refcount_add_not_zero(1, r, oldp);
}

/* refcount_inc_not_zero - take a reference unless the count is 0 (the object is going). */
static __always_inline __must_check bool refcount_inc_not_zero(refcount_t *r)
{
	return __refcount_inc_not_zero(r, nullptr);
}

/* __refcount_add - add i to a count the caller already holds a reference on. */
static __always_inline void __refcount_add(int i, refcount_t *r, int *oldp)
{
	int old = atomic_fetch_add_relaxed(i, &r->refs);

	if (oldp)
		*oldp = old;
	if (unlikely(!old))
		refcount_warn_saturate(r, REFCOUNT_ADD_UAF);
	else if (unlikely(old < 0 || __refcount_wrap_add(old, i) < 0))
		refcount_warn_saturate(r, REFCOUNT_ADD_OVF);
}

static __always_inline void refcount_add(int i, refcount_t *r)
{
	__refcount_add(i, r, nullptr);
}

static __always_inline void __refcount_inc(refcount_t *r, int *oldp)
{
	__refcount_add(1, r, oldp);
}

static __always_inline void refcount_inc(refcount_t *r)
{
	__refcount_inc(r, nullptr);
}

/*
 * __refcount_sub_and_test - drop i references; true when that was the last of them (the
 * caller frees the object).  Dropping more than the count holds reports an underflow and
 * returns false, so nothing is freed.
 */
static __always_inline __must_check bool __refcount_sub_and_test(int i, refcount_t *r, int *oldp)
{
	int old = atomic_fetch_sub_release(i, &r->refs);

	if (oldp)
		*oldp = old;
	if (old > 0 && old == i) {
		__atomic_thread_fence(__ATOMIC_ACQUIRE);
		return true;
	}
	if (unlikely(old <= 0 || __refcount_wrap_add(old, -i) < 0))
		refcount_warn_saturate(r, REFCOUNT_SUB_UAF);
	return false;
}

static __always_inline __must_check bool refcount_sub_and_test(int i, refcount_t *r)
{
	return __refcount_sub_and_test(i, r, nullptr);
}

static __always_inline __must_check bool __refcount_dec_and_test(refcount_t *r, int *oldp)
{
	return __refcount_sub_and_test(1, r, oldp);
}

static __always_inline __must_check bool refcount_dec_and_test(refcount_t *r)
{
	return __refcount_dec_and_test(r, nullptr);
}

/* __refcount_dec - drop a reference that can never be the last (reaching 0 is a leak). */
static __always_inline void __refcount_dec(refcount_t *r, int *oldp)
{
	int old = atomic_fetch_sub_release(1, &r->refs);

	if (oldp)
		*oldp = old;
	if (unlikely(old <= 1))
		refcount_warn_saturate(r, REFCOUNT_DEC_LEAK);
}

static __always_inline void refcount_dec(refcount_t *r)
{
	__refcount_dec(r, nullptr);
}

/* Out of line (lib/refcount.cpp). */
bool refcount_dec_if_one(refcount_t *r) __must_check;
bool refcount_dec_not_one(refcount_t *r) __must_check;
bool refcount_dec_and_lock(refcount_t *r, spinlock_t *lock) __must_check;
bool refcount_dec_and_lock_irqsave(refcount_t *r, spinlock_t *lock,
				   unsigned long *flags) __must_check;
bool refcount_dec_and_mutex_lock(refcount_t *r, struct mutex *lock) __must_check;

/*
 * The same dec-and-lock on plain atomic counters, without misuse checks: 1 with the lock held
 * when the value dropped to 0, 0 without it otherwise (lib/dec_and_lock.cpp).
 */
int _atomic_dec_and_lock(atomic_t *atomic, spinlock_t *lock);
int _atomic_dec_and_lock_irqsave(atomic_t *atomic, spinlock_t *lock, unsigned long *flags);
int _atomic_dec_and_raw_lock(atomic_t *atomic, raw_spinlock_t *lock);
int _atomic_dec_and_raw_lock_irqsave(atomic_t *atomic, raw_spinlock_t *lock,
				     unsigned long *flags);

#define atomic_dec_and_lock(atomic, lock)	_atomic_dec_and_lock(atomic, lock)
#define atomic_dec_and_lock_irqsave(atomic, lock, flags)				\
	_atomic_dec_and_lock_irqsave(atomic, lock, &(flags))
#define atomic_dec_and_raw_lock(atomic, lock)	_atomic_dec_and_raw_lock(atomic, lock)
#define atomic_dec_and_raw_lock_irqsave(atomic, lock, flags)				\
	_atomic_dec_and_raw_lock_irqsave(atomic, lock, &(flags))
