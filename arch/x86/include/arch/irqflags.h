/* Local interrupt flag. */
#pragma once

#include <norvu/types.h>
#include <arch/processor-flags.h>

static __always_inline unsigned long native_save_fl(void)
{
	unsigned long flags;
	__asm__ __volatile__("pushf ; pop %0" : "=rm"(flags) : : "memory");
	return flags;
}

static __always_inline void native_irq_disable(void)
{
	__asm__ __volatile__("cli" : : : "memory");
}

static __always_inline void native_irq_enable(void)
{
	__asm__ __volatile__("sti" : : : "memory");
}

static __always_inline void native_halt(void)
{
	__asm__ __volatile__("hlt" : : : "memory");
}

#define local_irq_disable()	native_irq_disable()
#define local_irq_enable()	native_irq_enable()
#define irqs_disabled()		(!(native_save_fl() & X86_EFLAGS_IF))
