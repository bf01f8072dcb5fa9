/*
 * Mutexes, in their first form: the lock word is taken with an acquiring compare-exchange and
 * released with a releasing store; a contended lock is waited for by spinning (there is no
 * scheduler to sleep on yet).
 */
#include <norvu/mutex.h>
#include <norvu/bug.h>
#include <arch/processor.h>

void __mutex_init(struct mutex *lock, const char *name, struct lock_class_key *key)
{
	atomic_set(&lock->locked, 0);
	lock->name = name;
}

int mutex_trylock(struct mutex *lock)
{
	int free = 0;

	return atomic_read(&lock->locked) == 0 &&
	       atomic_try_cmpxchg_acquire(&lock->locked, &free, 1);
}

void mutex_lock(struct mutex *lock)
{
	while (!mutex_trylock(lock)) {
		while (atomic_read(&lock->locked))
			cpu_relax();
	}
}

void mutex_unlock(struct mutex *lock)
{
	WARN_ON_ONCE(!atomic_read(&lock->locked));
	atomic_set_release(&lock->locked, 0);
}
