/*
 * Kernel profiling: a histogram of the addresses at which chosen events happen ("profile=").
 * Only scheduler profiling (type 2, hits at the callers of the schedule loop) is named here.
 */
#pragma once

#include <norvu/compiler.h>

#define CPU_PROFILING		1
#define SCHED_PROFILING		2
#define KVM_PROFILING		4

/* The kind of event being profiled, or 0. */
extern int prof_on;

void profile_hits(int type, void *ip, unsigned int nr_hits);

static inline void profile_hit(int type, void *ip)
{
	if (unlikely(prof_on == type))
		profile_hits(type, ip, 1);
}
