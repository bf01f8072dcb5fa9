/* The processor: pauses and halts. */
#pragma once

#include <norvu/compiler.h>
#include <arch/irqflags.h>

static __always_inline void cpu_relax(void)
{
	__asm__ __volatile__("pause" : : : "memory");
}

/* Stops this CPU for good: interrupts off, then halt (an NMI only wakes it to halt again). */
static inline __noreturn void stop_this_cpu_forever(void)
{
	native_irq_disable();
	for (;;)
		native_halt();
}
