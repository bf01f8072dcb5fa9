/*
 * The out-of-memory killer as the page allocator sees it.
 *
 * There are no user tasks to kill yet: out_of_memory() reports no progress, so an allocation
 * that reaches it fails (or, for __GFP_NOFAIL, keeps retrying).
 */
#pragma once

#include <norvu/gfp.h>
#include <norvu/mutex.h>
#include <norvu/nodemask.h>

struct zonelist;
struct mem_cgroup;

struct oom_control {
	struct zonelist *zonelist;	/* the walk of the failed allocation */
	nodemask_t *nodemask;		/* its nodes; NULL: all */
	struct mem_cgroup *memcg;	/* NULL: the whole system */
	gfp_t gfp_mask;
	int order;			/* -1: a forced kill from user space */
};

/* Serialises kill decisions; the allocator only try-locks it. */
extern struct mutex oom_lock;

bool out_of_memory(struct oom_control *oc);

/* Whether the current task was chosen as a victim (and may use the reserves). */
static inline bool tsk_is_oom_victim(const void *task)
{
	(void)task;
	return false;
}
