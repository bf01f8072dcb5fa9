/*
 * lockref: lockless count updates while the lock is free, the spinlock otherwise.
 *
 * The fast path reads the word and, while its lock half is free (zero), tries to replace it
 * with the updated count by one 64-bit compare-exchange; a failure re-reads the word.  After
 * 100 failures, or as soon as the lock is seen held, the operation takes the lock.
 */
#include <norvu/lockref.h>
#include <norvu/bug.h>

#define LOCKREF_RETRIES		100

static inline bool lock_free(const struct lockref *l)
{
	return atomic_read(&l->lock.rlock.raw_lock.val) == 0;
}

/*
 * Run update on a copy of the word while the lock is free.  update returns 1 to store the
 * copy, 0 to give up the fast path, -1 to end the operation without storing (result set).
 * Returns true when the operation ended on the fast path.
 */
template <typename Update>
static __always_inline bool lockref_fast(struct lockref *lockref, Update update)
{
	struct lockref old;
	int retry = LOCKREF_RETRIES;

	old.lock_count = READ_ONCE(lockref->lock_count);
	while (lock_free(&old)) {
		struct lockref upd = old;
		int r = update(&upd);

		if (r < 0)
			return true;
		if (r == 0)
			return false;
		if (__atomic_compare_exchange_n(&lockref->lock_count, &old.lock_count,
						upd.lock_count, false, __ATOMIC_RELAXED,
						__ATOMIC_RELAXED))
			return true;
		if (!--retry)
			break;
	}
	return false;
}

void lockref_get(struct lockref *lockref)
{
	if (lockref_fast(lockref, [](struct lockref *n) {
		n->count++;
		return 1;
	}))
		return;

	spin_lock(&lockref->lock);
	lockref->count++;
	spin_unlock(&lockref->lock);
}

/* Take a reference if the count is at least @min; false otherwise. */
static bool lockref_get_at_least(struct lockref *lockref, int min)
{
	bool retval = false;

	if (lockref_fast(lockref, [&](struct lockref *n) {
		if (n->count < min)
			return -1;
		n->count++;
		retval = true;
		return 1;
	}))
		return retval;

	spin_lock(&lockref->lock);
	retval = false;
	if (lockref->count >= min) {
		lockref->count++;
		retval = true;
	}
	spin_unlock(&lockref->lock);
	return retval;
}

bool lockref_get_not_zero(struct lockref *lockref)
{
	return lockref_get_at_least(lockref, 1);
}

/* Drop a reference without the lock: the new count, or -1 when the caller must lock. */
int lockref_put_return(struct lockref *lockref)
{
	int retval = -1;

	if (lockref_fast(lockref, [&](struct lockref *n) {
		if (n->count <= 0) {
			retval = -1;
			return -1;
		}
		n->count--;
		retval = n->count;
		return 1;
	}))
		return retval;
	return -1;
}

/* Drop a reference if it is not the last; otherwise return false with the lock held. */
bool lockref_put_or_lock(struct lockref *lockref)
{
	if (lockref_fast(lockref, [](struct lockref *n) {
		if (n->count <= 1)
			return 0;
		n->count--;
		return 1;
	}))
		return true;

	spin_lock(&lockref->lock);
	if (lockref->count <= 1)
		return false;
	lockref->count--;
	spin_unlock(&lockref->lock);
	return true;
}

/* Mark the count dead; the caller holds the lock. */
void lockref_mark_dead(struct lockref *lockref)
{
	assert_spin_locked(&lockref->lock);
	lockref->count = -128;
}

bool lockref_get_not_dead(struct lockref *lockref)
{
	return lockref_get_at_least(lockref, 0);
}
