/*
 * lockref: a spinlock and a count packed in one 64-bit word.  The count changes with one
 * 64-bit compare-exchange while the lock is free, so a lockless update is never lost against
 * a holder of the lock, and a holder sees a count that no lockless update changes.  When the
 * lock is held, or the optimistic update keeps failing, the operations take the lock.
 *
 * A negative count means dead; lockref_mark_dead() stores -128.
 */
#pragma once

#include <norvu/compiler.h>
#include <norvu/types.h>
#include <norvu/spinlock.h>

struct lockref {
	union {
		u64 lock_count;
		struct {
			spinlock_t lock;
			int count;
		};
	};
};

static_assert(sizeof(spinlock_t) == 4, "the lock is the low half of the word");
static_assert(sizeof(struct lockref) == 8 && __builtin_offsetof(struct lockref, count) == 4);

void lockref_get(struct lockref *lockref);
int lockref_put_return(struct lockref *lockref);
bool lockref_get_not_zero(struct lockref *lockref);
bool lockref_put_or_lock(struct lockref *lockref);
void lockref_mark_dead(struct lockref *lockref);
bool lockref_get_not_dead(struct lockref *lockref);

static inline bool __lockref_is_dead(const struct lockref *l)
{
	return (int)l->count < 0;
}
