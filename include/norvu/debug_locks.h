/*
 * The lock-debugging switch: debug_locks starts at 1 and is turned off, once and for good, by
 * the first detected locking problem (or an oops), so that one report is not buried under the
 * follow-up reports of a kernel whose lock state is no longer trusted.
 */
#pragma once

#include <norvu/compiler.h>
#include <norvu/atomic.h>
#include <norvu/bug.h>
#include <norvu/kernel.h>

extern int debug_locks;
extern int debug_locks_silent;

/* Clears debug_locks; returns what it was: 1 only to the caller that cleared it. */
static __always_inline int __debug_locks_off(void)
{
	return xchg(&debug_locks, 0);
}

/*
 * Turns lock debugging off.  Returns 1 to the one caller that turned it off (the console is then
 * made verbose unless debug_locks_silent is set), 0 to every other.
 */
int debug_locks_off(void);

/* Warns (once debugging is off, silently) and turns lock debugging off when @c holds. */
#define DEBUG_LOCKS_WARN_ON(c)							\
({										\
	int __ret = 0;								\
										\
	if (!oops_in_progress && unlikely(c)) {					\
		if (debug_locks_off() && !debug_locks_silent)			\
			WARN(1, "DEBUG_LOCKS_WARN_ON(%s)", #c);			\
		__ret = 1;							\
	}									\
	__ret;									\
})
