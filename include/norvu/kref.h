/*
 * kref: a reference count whose last put calls a release function.  Embed it in the object,
 * kref_init() it to 1, kref_get() for every new holder, and kref_put() with the function that
 * frees the object (recovered with container_of).  Misuse saturates as refcount_t does: the
 * object leaks, it is never released twice.
 */
#pragma once

#include <norvu/compiler.h>
#include <norvu/mutex.h>
#include <norvu/refcount.h>
#include <norvu/spinlock.h>

struct kref {
	refcount_t refcount;
};

static_assert(sizeof(struct kref) == 4);

#define KREF_INIT(n)	{ .refcount = REFCOUNT_INIT(n), }

static inline void kref_init(struct kref *kref)
{
	refcount_set(&kref->refcount, 1);
}

static inline unsigned int kref_read(const struct kref *kref)
{
	return refcount_read(&kref->refcount);
}

/* kref_get - take a reference; the caller must already hold one. */
static inline void kref_get(struct kref *kref)
{
	refcount_inc(&kref->refcount);
}

/*
 * kref_put - drop a reference; the last one calls release(kref) and returns 1, otherwise 0.
 * After a put the caller must not touch the object unless it holds another reference.
 */
static inline int kref_put(struct kref *kref, void (*release)(struct kref *kref))
{
	if (refcount_dec_and_test(&kref->refcount)) {
		release(kref);
		return 1;
	}
	return 0;
}

/*
 * kref_put_lock - kref_put() where the last put takes lock first and calls release with it
 * held; release must unlock.  Lookups that kref_get_unless_zero() under the same lock never
 * find an object that is being released.
 */
static inline int kref_put_lock(struct kref *kref, void (*release)(struct kref *kref),
				spinlock_t *lock)
{
	if (refcount_dec_and_lock(&kref->refcount, lock)) {
		release(kref);
		return 1;
	}
	return 0;
}

/* kref_put_mutex - the same with a mutex; may sleep. */
static inline int kref_put_mutex(struct kref *kref, void (*release)(struct kref *kref),
				 struct mutex *mutex)
{
	if (refcount_dec_and_mutex_lock(&kref->refcount, mutex)) {
		release(kref);
		return 1;
	}
	return 0;
}

/*
 * kref_get_unless_zero - take a reference unless the count is already 0 (the object is on its
 * way out); for lookups in structures that do not hold a reference of their own.
 */
static inline int __must_check kref_get_unless_zero(struct kref *kref)
{
	return refcount_inc_not_zero(&kref->refcount);
}
