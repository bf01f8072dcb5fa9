/*
 * The common work around an exception or interrupt: irqentry_enter() on the way in, with the
 * state it returns handed to irqentry_exit() on the way out.
 *
 * There is neither context tracking nor exit-to-user work yet.  On the way back to kernel
 * code that ran with interrupts enabled, a pending reschedule preempts the interrupted task
 * when nothing holds preemption off (irqentry_exit_cond_resched()).
 */
#pragma once

#include <norvu/types.h>
#include <norvu/preempt.h>
#include <norvu/sched.h>
#include <arch/ptrace.h>
#include <arch/processor-flags.h>

/* The scheduler's entry for preemption from an interrupt (see <norvu/sched/task.h>). */
extern "C" void preempt_schedule_irq(void);

typedef struct irqentry_state {
	bool exit_rcu;
} irqentry_state_t;

static inline irqentry_state_t irqentry_enter(struct pt_regs *regs)
{
	(void)regs;
	return (irqentry_state_t){ false };
}

/* Preempts the interrupted kernel code if a reschedule is pending and nothing forbids it. */
static inline void irqentry_exit_cond_resched(void)
{
	if (!preempt_count() && need_resched())
		preempt_schedule_irq();
}

static inline void irqentry_exit(struct pt_regs *regs, irqentry_state_t state)
{
	(void)state;
	if ((regs->cs & 3) || !(regs->flags & X86_EFLAGS_IF))
		return;
	irqentry_exit_cond_resched();
}
