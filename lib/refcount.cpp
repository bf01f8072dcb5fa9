/*
 * refcount_t, out of line: the misuse report, and the decrements that only drop to 0 under a
 * lock (dec-and-lock), so that whoever sees the count reach 0 holds the lock that lookups take
 * the object under.
 */
#include <norvu/refcount.h>
#include <norvu/bug.h>
#include <norvu/mutex.h>
#include <norvu/spinlock.h>

#define REFCOUNT_WARN(str)	WARN_ONCE(1, "refcount_t: " str ".\n")

/*
 * refcount_warn_saturate - pin the count at REFCOUNT_SATURATED, then print the kind's warning
 * if that kind has not been reported since boot (each kind has its own once-flag).
 */
void refcount_warn_saturate(refcount_t *r, enum refcount_saturation_type t)
{
	refcount_set(r, REFCOUNT_SATURATED);

	switch (t) {
	case REFCOUNT_ADD_NOT_ZERO_OVF:
		REFCOUNT_WARN("saturated; leaking memory");
		break;
	case REFCOUNT_ADD_OVF:
		REFCOUNT_WARN("saturated; leaking memory");
		break;
	case REFCOUNT_ADD_UAF:
		REFCOUNT_WARN("addition on 0; use-after-free");
		break;
	case REFCOUNT_SUB_UAF:
		REFCOUNT_WARN("underflow; use-after-free");
		break;
	case REFCOUNT_DEC_LEAK:
		REFCOUNT_WARN("decrement hit 0; leaking memory");
		break;
	default:
		REFCOUNT_WARN("unknown saturation event!?");
	}
}

/*
 * refcount_dec_if_one - drop the count from 1 to 0; false (and no change) if it was not 1.
 * For objects found through a lookup that only the last user may remove.
 */
bool refcount_dec_if_one(refcount_t *r)
{
	int val = 1;

	return atomic_try_cmpxchg_release(&r->refs, &val, 0);
}

/*
 * refcount_dec_not_one - drop a reference unless it is the last one: false (and no change)
 * if the count is 1.  A saturated count stays; a count of 0 warns once and stays.
 */
bool refcount_dec_not_one(refcount_t *r)
{
	int val = atomic_read(&r->refs);

	do {
		if (unlikely(val == REFCOUNT_SATURATED))
			return true;
		if (val == 1)
			return false;
		if (unlikely(val == 0)) {
			WARN_ONCE(1, "refcount_t: underflow; use-after-free.\n");
			return true;
		}
	} while (!atomic_try_cmpxchg_release(&r->refs, &val, __refcount_wrap_add(val, -1)));

	return true;
}

/*
 * refcount_dec_and_lock - drop a reference; if it was the last, return true with the lock held
 * (the caller unlinks and frees the object, then unlocks).  Otherwise false, lock not held.
 */
bool refcount_dec_and_lock(refcount_t *r, spinlock_t *lock)
{
	if (refcount_dec_not_one(r))
		return false;

	spin_lock(lock);
	if (!refcount_dec_and_test(r)) {
		spin_unlock(lock);
		return false;
	}
	return true;
}

/* refcount_dec_and_lock_irqsave - the same, interrupts off while the lock is held. */
bool refcount_dec_and_lock_irqsave(refcount_t *r, spinlock_t *lock, unsigned long *flags)
{
	if (refcount_dec_not_one(r))
		return false;

	spin_lock_irqsave(lock, *flags);
	if (!refcount_dec_and_test(r)) {
		spin_unlock_irqrestore(lock, *flags);
		return false;
	}
	return true;
}

/* refcount_dec_and_mutex_lock - the same with a sleeping mutex; may sleep. */
bool refcount_dec_and_mutex_lock(refcount_t *r, struct mutex *lock)
{
	if (refcount_dec_not_one(r))
		return false;

	mutex_lock(lock);
	if (!refcount_dec_and_test(r)) {
		mutex_unlock(lock);
		return false;
	}
	return true;
}
