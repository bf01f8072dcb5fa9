/*
 * The register frame of the interrupt being handled on this CPU, for handlers that are not
 * passed it (the tick).  Set by the interrupt entry of the handlers that need it.
 */
#pragma once

#include <norvu/percpu.h>

struct pt_regs;

DECLARE_PER_CPU(struct pt_regs *, irq_regs);

static inline struct pt_regs *get_irq_regs(void)
{
	return this_cpu_read(irq_regs);
}

/* Installs @new_regs and returns the frame it replaces (to be restored on the way out). */
static inline struct pt_regs *set_irq_regs(struct pt_regs *new_regs)
{
	struct pt_regs *old_regs = get_irq_regs();

	this_cpu_write(irq_regs, new_regs);
	return old_regs;
}
