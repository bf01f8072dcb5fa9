/*
 * Local interrupt state: disable, enable, save and restore the interrupt flag of this CPU.
 * In host builds there are no interrupts; the state is a per-thread flag kept by the host
 * support layer, so that code and its assertions run unchanged.
 */
#pragma once

#include <norvu/compiler.h>
#include <norvu/types.h>
#include <arch/irqflags.h>

#ifdef NORVU_HOST

unsigned long arch_local_save_flags(void);
void arch_local_irq_restore(unsigned long flags);
void arch_local_irq_disable(void);
void arch_local_irq_enable(void);

#undef local_irq_disable
#undef local_irq_enable
#undef irqs_disabled

#else

/* arch_local_save_flags() and friends: <arch/irqflags.h>, through the paravirt table. */

#undef local_irq_disable
#undef local_irq_enable
#undef irqs_disabled

#endif

/* The interrupt-state tracer's hooks: not built, so they only mark the places. */
static __always_inline void trace_hardirqs_on(void)
{
}

static __always_inline void trace_hardirqs_off(void)
{
}

static __always_inline unsigned long arch_local_irq_save(void)
{
	unsigned long flags = arch_local_save_flags();

	arch_local_irq_disable();
	return flags;
}

static __always_inline bool arch_irqs_disabled_flags(unsigned long flags)
{
	return !(flags & X86_EFLAGS_IF);
}

#define local_irq_disable()		arch_local_irq_disable()
#define local_irq_enable()		arch_local_irq_enable()
#define local_irq_save(flags)		do { (flags) = arch_local_irq_save(); } while (0)
#define local_irq_restore(flags)	arch_local_irq_restore(flags)
#define local_save_flags(flags)		do { (flags) = arch_local_save_flags(); } while (0)
#define irqs_disabled_flags(flags)	arch_irqs_disabled_flags(flags)
#define irqs_disabled()			arch_irqs_disabled_flags(arch_local_save_flags())
