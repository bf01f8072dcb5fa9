/*
 * Kernel probes: the page-fault side.  No probe can be registered yet, so none is ever active
 * on a CPU and no fault is a probe's.
 */
#pragma once

#include <norvu/types.h>

struct pt_regs;
struct kprobe;

static inline struct kprobe *kprobe_running(void)
{
	return NULL;
}

static inline int kprobe_fault_handler(struct pt_regs *regs, int trapnr)
{
	(void)regs;
	(void)trapnr;
	return 0;
}
