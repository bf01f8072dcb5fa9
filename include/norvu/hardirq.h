/*
 * Hard-interrupt accounting: entering and leaving a hard interrupt raises and drops the
 * hard-interrupt count of the preemption counter.
 */
#pragma once

#include <norvu/preempt.h>

/* Raw enter/exit: count only. */
static __always_inline void __irq_enter_raw(void)
{
	preempt_count_add(HARDIRQ_OFFSET);
}

static __always_inline void __irq_exit_raw(void)
{
	preempt_count_sub(HARDIRQ_OFFSET);
}

/* Account a hard interrupt.  The exit would run pending softirqs of the outermost level. */
void irq_enter_rcu(void);
void irq_exit_rcu(void);
void irq_enter(void);
void irq_exit(void);
