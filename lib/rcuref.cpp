/*
 * rcuref_t slow paths: a get or put whose atomic add gave a negative result (as a signed
 * number) lands here to sort out saturation, release and the dead zone.
 */
#include <norvu/rcuref.h>
#include <norvu/bug.h>

bool rcuref_get_slowpath(rcuref_t *ref)
{
	unsigned int cnt = (unsigned int)atomic_read(&ref->refcnt);

	/*
	 * In the dead zone (the count was released, or is being released): keep it far from
	 * the zone's edges and fail.
	 */
	if (cnt >= RCUREF_RELEASED) {
		atomic_set(&ref->refcnt, (int)RCUREF_DEAD);
		return false;
	}

	/* Saturated: leak the object rather than risk freeing it early. */
	if (WARN_ONCE(cnt > RCUREF_MAXREF, "rcuref saturated - leaking memory"))
		atomic_set(&ref->refcnt, (int)RCUREF_SATURATED);
	return true;
}

bool rcuref_put_slowpath(rcuref_t *ref, unsigned int cnt)
{
	/* The last reference went: mark dead unless a get revived the count meanwhile. */
	if (cnt == RCUREF_NOREF) {
		int expect = (int)RCUREF_NOREF;

		/* Acquire: the caller's free comes after every earlier put's changes. */
		return atomic_try_cmpxchg_acquire(&ref->refcnt, &expect, (int)RCUREF_DEAD);
	}

	/* A put on a dead count: more puts than gets. */
	if (WARN_ONCE(cnt >= RCUREF_RELEASED, "rcuref - imbalanced put()")) {
		atomic_set(&ref->refcnt, (int)RCUREF_DEAD);
		return false;
	}

	/* Saturated: stay there, never reach zero. */
	if (cnt > RCUREF_MAXREF)
		atomic_set(&ref->refcnt, (int)RCUREF_SATURATED);
	return false;
}
