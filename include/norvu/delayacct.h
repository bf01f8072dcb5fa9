/*
 * Per-task delay accounting: how long a task waited for block I/O and lost to interrupts.
 * Only tasks with a delay record are accounted, and only while the switch is on.
 */
#pragma once

#include <norvu/jump_label.h>
#include <norvu/spinlock.h>
#include <norvu/types.h>

struct task_struct;

struct task_delay_info {
	raw_spinlock_t lock;
	u64 blkio_start;	/* when the current block-I/O wait began */
	u64 blkio_delay;	/* total block-I/O wait */
	u64 blkio_delay_max;
	u64 blkio_delay_min;
	u32 blkio_count;
	u64 irq_delay;		/* total interrupt time charged to the task */
	u64 irq_delay_max;
	u64 irq_delay_min;
	u32 irq_count;
};

/* On while delay accounting is switched on ("delayacct"). */
DECLARE_STATIC_KEY_FALSE(delayacct_key);
extern int delayacct_on;

void __delayacct_blkio_start(void);
void __delayacct_blkio_end(struct task_struct *p);
void __delayacct_irq(struct task_struct *task, u32 delta);
