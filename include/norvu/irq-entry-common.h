/*
 * The common work around an exception or interrupt: irqentry_enter() on the way in, with the
 * state it returns handed to irqentry_exit() on the way out.
 *
 * There is neither context tracking nor exit work to do yet (no return to user mode with
 * pending work), so both ends are empty; the handlers call them where the work will go.
 */
#pragma once

#include <norvu/types.h>

struct pt_regs;

typedef struct irqentry_state {
	bool exit_rcu;
} irqentry_state_t;

static inline irqentry_state_t irqentry_enter(struct pt_regs *regs)
{
	(void)regs;
	return (irqentry_state_t){ false };
}

static inline void irqentry_exit(struct pt_regs *regs, irqentry_state_t state)
{
	(void)regs;
	(void)state;
}
