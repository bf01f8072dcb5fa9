/*
 * Performance events: the software events the kernel counts and the hooks the scheduler calls
 * around a context switch.  No event can be opened yet, so the keys stay off and the counts
 * reach nobody; the call sites are where the counts will come from.
 */
#pragma once

#include <norvu/types.h>
#include <norvu/jump_label.h>

struct pt_regs;
struct task_struct;

enum perf_sw_ids {
	PERF_COUNT_SW_CPU_CLOCK = 0,
	PERF_COUNT_SW_TASK_CLOCK = 1,
	PERF_COUNT_SW_PAGE_FAULTS = 2,
	PERF_COUNT_SW_CONTEXT_SWITCHES = 3,
	PERF_COUNT_SW_CPU_MIGRATIONS = 4,
	PERF_COUNT_SW_PAGE_FAULTS_MIN = 5,
	PERF_COUNT_SW_PAGE_FAULTS_MAJ = 6,
	PERF_COUNT_SW_ALIGNMENT_FAULTS = 7,
	PERF_COUNT_SW_EMULATION_FAULTS = 8,
	PERF_COUNT_SW_DUMMY = 9,
	PERF_COUNT_SW_BPF_OUTPUT = 10,
	PERF_COUNT_SW_CGROUP_SWITCHES = 11,
	PERF_COUNT_SW_MAX,
};

/* On while some event needs the context-switch hooks; one key per software event. */
DECLARE_STATIC_KEY_FALSE(perf_sched_events);
extern struct static_key perf_swevent_enabled[PERF_COUNT_SW_MAX];

/* Counts @nr occurrences of software event @event_id for the current context. */
void ___perf_sw_event(u32 event_id, u64 nr, struct pt_regs *regs, u64 addr);

static inline void __perf_sw_event(u32 event_id, u64 nr, struct pt_regs *regs, u64 addr)
{
	___perf_sw_event(event_id, nr, regs, addr);
}

static __always_inline void perf_sw_event(u32 event_id, u64 nr, struct pt_regs *regs, u64 addr)
{
	if (static_key_enabled_raw(&perf_swevent_enabled[event_id]))
		__perf_sw_event(event_id, nr, regs, addr);
}

/* The hooks of a context switch: before leaving @prev for @next, and on @task after it. */
void __perf_event_task_sched_out(struct task_struct *prev, struct task_struct *next);
void __perf_event_task_sched_in(struct task_struct *prev, struct task_struct *task);
void perf_event_task_tick(void);

/* Whether @prev and @next count against different perf cgroups (none exist yet). */
static inline bool perf_cgroup_switching(struct task_struct *prev, struct task_struct *next)
{
	(void)prev;
	(void)next;
	return false;
}

static inline void perf_event_task_sched_out(struct task_struct *prev, struct task_struct *next)
{
	if (static_key_enabled_raw(&perf_swevent_enabled[PERF_COUNT_SW_CONTEXT_SWITCHES]))
		___perf_sw_event(PERF_COUNT_SW_CONTEXT_SWITCHES, 1, nullptr, 0);
	if (static_key_enabled_raw(&perf_swevent_enabled[PERF_COUNT_SW_CGROUP_SWITCHES]) &&
	    perf_cgroup_switching(prev, next))
		___perf_sw_event(PERF_COUNT_SW_CGROUP_SWITCHES, 1, nullptr, 0);
	if (static_branch_unlikely(&perf_sched_events))
		__perf_event_task_sched_out(prev, next);
}

static inline void perf_event_task_sched_in(struct task_struct *prev, struct task_struct *task)
{
	if (static_branch_unlikely(&perf_sched_events))
		__perf_event_task_sched_in(prev, task);
}
