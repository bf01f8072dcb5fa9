/*
 * The records of the call-single queue: each CPU has one lock-free list of records that other
 * CPUs (or it itself) queued for it.  A record is a call (its function runs in the target's
 * interrupt) or a task's wake-up entry (the scheduler activates the task there).
 */
#pragma once

#include <norvu/llist.h>
#include <norvu/smp.h>
#include <norvu/types.h>

struct __call_single_node {
	struct llist_node llist;
	unsigned int u_flags;
	u16 src;
	u16 dst;
};

#define CSD_FLAG_LOCK		0x01	/* queued or running: the record may not be reused */
#define CSD_TYPE_ASYNC		0x00	/* nobody waits; the record is free before the call */
#define CSD_TYPE_SYNC		0x10	/* the caller waits; the record is free after the call */
#define CSD_TYPE_IRQ_WORK	0x20
#define CSD_TYPE_TTWU		0x30	/* a task's wake_entry */
#define CSD_FLAG_TYPE_MASK	0xf0

struct __call_single_data {
	struct __call_single_node node;
	smp_call_func_t func;
	void *info;
};

#define CSD_INIT(_func, _info)	{ .node = { .llist = { nullptr }, .u_flags = 0, .src = 0,	\
					    .dst = 0 }, .func = (_func), .info = (_info) }
