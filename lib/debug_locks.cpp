/*
 * The one-way switch that turns lock debugging off after the first detected problem.
 */
#include <norvu/debug_locks.h>
#include <norvu/atomic.h>
#include <norvu/printk.h>

/* 1 while lock debugging is trusted; cleared by the first problem found. */
int debug_locks = 1;

/* Set by self-tests that provoke lock problems on purpose: no verbose console for them. */
int debug_locks_silent;

/* Everything the problem report prints reaches the console. */
static void console_verbose(void)
{
	if (console_loglevel)
		console_loglevel = 15;
}

int debug_locks_off(void)
{
	if (debug_locks && __debug_locks_off()) {
		if (!debug_locks_silent)
			console_verbose();
		return 1;
	}
	return 0;
}
