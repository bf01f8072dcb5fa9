/*
 * rcuref_t: a reference count for objects that readers find under RCU and may try to get at
 * the very moment the last reference is dropped.  The word holds the number of references
 * minus one, read as unsigned:
 *
 *	0x00000000 .. 0x7FFFFFFF	1 .. 2^31 references
 *	0x80000000 .. 0xBFFFFFFF	saturated (RCUREF_SATURATED is stored): leaks, never freed
 *	0xC0000000 .. 0xFFFFFFFE	dead (RCUREF_DEAD is stored): gets fail
 *	0xFFFFFFFF			no reference: the last put before it is marked dead
 *
 * Gets and puts are one atomic add; the slow paths run only when the result is negative.  The
 * final put marks the count dead only by a compare-exchange from exactly 0xFFFFFFFF, so a get
 * that slipped in between wins and the object stays alive; a get on a dead count fails.
 */
#pragma once

#include <norvu/compiler.h>
#include <norvu/types.h>
#include <norvu/atomic.h>
#include <norvu/bug.h>
#include <norvu/preempt.h>

#define RCUREF_ONEREF		0x00000000U
#define RCUREF_MAXREF		0x7FFFFFFFU
#define RCUREF_SATURATED	0xA0000000U
#define RCUREF_RELEASED		0xC0000000U
#define RCUREF_DEAD		0xE0000000U
#define RCUREF_NOREF		0xFFFFFFFFU

typedef struct {
	atomic_t refcnt;
} rcuref_t;

static_assert(sizeof(rcuref_t) == 4);

#define RCUREF_INIT(i)		{ .refcnt = ATOMIC_INIT((int)((i) - 1)) }

/* Initialise with cnt references (cnt >= 1). */
static inline void rcuref_init(rcuref_t *ref, unsigned int cnt)
{
	atomic_set(&ref->refcnt, (int)(cnt - 1));
}

/* The number of references: 0 when the count is dead or has no reference left. */
static inline unsigned int rcuref_read(rcuref_t *ref)
{
	unsigned int c = (unsigned int)atomic_read(&ref->refcnt);

	return c >= RCUREF_RELEASED ? 0 : c + 1;
}

bool rcuref_get_slowpath(rcuref_t *ref);
bool rcuref_put_slowpath(rcuref_t *ref, unsigned int cnt);

/* Take a reference; false when the object is (being) released. */
static inline __must_check bool rcuref_get(rcuref_t *ref)
{
	/* Unconditional add: a dead count stays far inside the dead zone. */
	if (likely(atomic_add_return_relaxed(1, &ref->refcnt) >= 0))
		return true;
	return rcuref_get_slowpath(ref);
}

static __always_inline __must_check bool __rcuref_put(rcuref_t *ref)
{
	int cnt;

	/* Release ordering: the object's last changes happen before it can be freed. */
	cnt = atomic_sub_return_release(1, &ref->refcnt);
	if (likely(cnt >= 0))
		return false;
	return rcuref_put_slowpath(ref, (unsigned int)cnt);
}

/*
 * Drop a reference; true when it was the last and the caller must free the object (after an
 * RCU grace period, as readers may still be looking at it).  Preemption stays disabled from
 * the decrement to the end of the slow path.
 */
static inline __must_check bool rcuref_put(rcuref_t *ref)
{
	bool released;

	preempt_disable();
	released = __rcuref_put(ref);
	preempt_enable();
	return released;
}

/* The same, for callers inside an RCU read-side section or with preemption off. */
static inline __must_check bool rcuref_put_rcusafe(rcuref_t *ref)
{
	return __rcuref_put(ref);
}
