/*
 * The FPU as the rest of the kernel uses it: SIMD sections in kernel code, the checks for
 * whether one may start, and the resets after a bad state or before deep idle.
 *
 * Kernel code is built without SIMD registers: SIMD instructions go in inline assembly
 * between kernel_fpu_begin() and kernel_fpu_end().  Sections do not nest; in interrupt context
 * a section may start only when irq_fpu_usable() says so.
 */
#pragma once

#include <norvu/types.h>

/* kernel_fpu_begin_mask() bits: reinitialise the x87 unit; load the default MXCSR. */
#define KFPU_387	0x1
#define KFPU_MXCSR	0x2

#define MXCSR_DEFAULT	0x1f80

void kernel_fpu_begin_mask(unsigned int kfpu_mask);
void kernel_fpu_end(void);
bool irq_fpu_usable(void);

static inline void kernel_fpu_begin(void)
{
	kernel_fpu_begin_mask(KFPU_387 | KFPU_MXCSR);
}

/* 1 when every component of @xfeatures_needed is enabled, else 0 and the name of one missing. */
int cpu_has_xfeatures(u64 xfeatures_needed, const char **feature_name);

/* The registers to their initial state after a restore faulted (exception fix-up type 6). */
void fpu_reset_from_exception_fixup(void);

/* Before a deep idle state, interrupts off: the registers to their initial state. */
void fpu_idle_fpregs(void);

/* Loads the current task's user registers if they are not loaded yet (return to user mode). */
void switch_fpu_return(void);

/* The size of a signal frame with the current FPU state (AT_MINSIGSTKSZ). */
unsigned long get_sigframe_size(void);
