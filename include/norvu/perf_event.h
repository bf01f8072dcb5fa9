/*
 * Performance events: the software events the kernel counts.  No event can be opened yet, so
 * a count reaches nobody; the call sites are where the counts will come from.
 */
#pragma once

#include <norvu/types.h>

struct pt_regs;

enum perf_sw_ids {
	PERF_COUNT_SW_CPU_CLOCK = 0,
	PERF_COUNT_SW_TASK_CLOCK = 1,
	PERF_COUNT_SW_PAGE_FAULTS = 2,
	PERF_COUNT_SW_CONTEXT_SWITCHES = 3,
	PERF_COUNT_SW_CPU_MIGRATIONS = 4,
	PERF_COUNT_SW_PAGE_FAULTS_MIN = 5,
	PERF_COUNT_SW_PAGE_FAULTS_MAJ = 6,
};

/* Counts @nr occurrences of software event @event_id for the current context. */
static inline void __perf_sw_event(u32 event_id, u64 nr, struct pt_regs *regs, u64 addr)
{
	(void)event_id;
	(void)nr;
	(void)regs;
	(void)addr;
}

static inline void perf_sw_event(u32 event_id, u64 nr, struct pt_regs *regs, u64 addr)
{
	__perf_sw_event(event_id, nr, regs, addr);
}
