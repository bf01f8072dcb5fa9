/*
 * Processor hot-plug states.  A subsystem registers a start-up and a tear-down callback for
 * a numbered state; the start-up callback runs for a processor coming online, the tear-down
 * callback for one going offline (with the processor number).  Registration can also run the
 * start-up callback at once on every online processor.
 *
 * Processors do not go offline yet: what exists is the state table and its registration.
 */
#pragma once

#include <norvu/compiler.h>
#include <norvu/types.h>

enum cpuhp_state {
	CPUHP_INVALID = -1,
	CPUHP_OFFLINE = 0,
	CPUHP_RADIX_DEAD = 29,		/* "lib/radix:dead": the radix tree's node reserve */
	CPUHP_MM_VMSTAT_DEAD = 31,	/* "mm/vmstat:dead": memory statistics thresholds */
	CPUHP_AP_MM_VMSTAT_ONLINE = 198, /* "mm/vmstat:online": the per-CPU vmstat work */
	CPUHP_PERCPU_CNT_DEAD = 30,	/* "lib/percpu_cnt:dead": per-CPU counter deltas */
	CPUHP_PAGE_ALLOC = 32,		/* "mm/page_alloc:pcp": per-CPU page lists */
	CPUHP_SLUB_DEAD = 33,		/* "slub:dead": a dead CPU's slabs back to the nodes */
	CPUHP_X2APIC_PREPARE = 34,	/* "x86/x2apic:prepare": x2APIC cluster masks */
	CPUHP_AP_ONLINE_DYN = 200,	/* online states numbered at registration */
	CPUHP_NR_STATES = 256,		/* size of the state table */
};

/*
 * Register @startup and @teardown (either may be NULL) for @state under @name.  With @invoke,
 * @startup runs now for each online processor; if it fails on one, @teardown runs for those it
 * had succeeded on, the state stays unregistered and the error is returned.  Returns 0, or
 * -EINVAL (bad state or no name), -EBUSY (state already taken), or the callback's error.
 */
int __cpuhp_setup_state(enum cpuhp_state state, const char *name, bool invoke,
			int (*startup)(unsigned int cpu), int (*teardown)(unsigned int cpu),
			bool multi_instance);

/* Forget the callbacks of @state; with @invoke, its tear-down runs on each online processor first. */
void __cpuhp_remove_state(enum cpuhp_state state, bool invoke);

static inline int cpuhp_setup_state(enum cpuhp_state state, const char *name,
				    int (*startup)(unsigned int cpu),
				    int (*teardown)(unsigned int cpu))
{
	return __cpuhp_setup_state(state, name, true, startup, teardown, false);
}

static inline int cpuhp_setup_state_nocalls(enum cpuhp_state state, const char *name,
					    int (*startup)(unsigned int cpu),
					    int (*teardown)(unsigned int cpu))
{
	return __cpuhp_setup_state(state, name, false, startup, teardown, false);
}

static inline void cpuhp_remove_state_nocalls(enum cpuhp_state state)
{
	__cpuhp_remove_state(state, false);
}
