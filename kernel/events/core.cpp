/*
 * Performance events core.  No event can be opened yet: the keys stay off, a software event
 * has no counter to add to, and the context-switch hooks have no context to move.
 */
#include <norvu/perf_event.h>

DEFINE_STATIC_KEY_FALSE(perf_sched_events);
struct static_key perf_swevent_enabled[PERF_COUNT_SW_MAX];

void ___perf_sw_event(u32 event_id, u64 nr, struct pt_regs *regs, u64 addr)
{
	(void)event_id;
	(void)nr;
	(void)regs;
	(void)addr;
}

void __perf_event_task_sched_out(struct task_struct *prev, struct task_struct *next)
{
	(void)prev;
	(void)next;
}

void __perf_event_task_sched_in(struct task_struct *prev, struct task_struct *task)
{
	(void)prev;
	(void)task;
}

void perf_event_task_tick(void)
{
}
