/*
 * The local interrupt flag.  The native_ routines are the instructions themselves; in the kernel
 * the arch_local_ calls that everything else uses go through the paravirtual operations table,
 * whose irq slots hold callee-saved wrappers of the native routines by default.
 */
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

/* STI takes effect after the next instruction: no interrupt can slip in before the HLT. */
static __always_inline void native_safe_halt(void)
{
	__asm__ __volatile__("sti; hlt" : : : "memory");
}

static __always_inline void native_halt(void)
{
	__asm__ __volatile__("hlt" : : : "memory");
}

#ifndef NORVU_HOST
#include <arch/paravirt_types.h>

static __always_inline unsigned long arch_local_save_flags(void)
{
	return pv_ops.irq.save_fl();
}

static __always_inline void arch_local_irq_disable(void)
{
	pv_ops.irq.irq_disable();
}

static __always_inline void arch_local_irq_enable(void)
{
	pv_ops.irq.irq_enable();
}

static __always_inline void arch_local_irq_restore(unsigned long flags)
{
	if (flags & X86_EFLAGS_IF)
		arch_local_irq_enable();
	else
		arch_local_irq_disable();
}
#endif

#define local_irq_disable()	native_irq_disable()
#define local_irq_enable()	native_irq_enable()
#define irqs_disabled()		(!(native_save_fl() & X86_EFLAGS_IF))
