/*
 * Saving and restoring the general registers of a struct pt_regs on the stack, in its field
 * order (r15 at the lowest address, di just below orig_ax), for the entry code.
 */
#pragma once

#ifdef __ASSEMBLY__

/* Pushes dx up to r15; the caller has pushed di and si (in that order) before. */
.macro PUSH_REGS_FROM_DX
	pushq	%rdx
	pushq	%rcx
	pushq	%rax
	pushq	%r8
	pushq	%r9
	pushq	%r10
	pushq	%r11
	pushq	%rbx
	pushq	%rbp
	pushq	%r12
	pushq	%r13
	pushq	%r14
	pushq	%r15
.endm

/* Pops r15 down to di: the stack is left at orig_ax. */
.macro POP_REGS
	popq	%r15
	popq	%r14
	popq	%r13
	popq	%r12
	popq	%rbp
	popq	%rbx
	popq	%r11
	popq	%r10
	popq	%r9
	popq	%r8
	popq	%rax
	popq	%rcx
	popq	%rdx
	popq	%rsi
	popq	%rdi
.endm

#endif /* __ASSEMBLY__ */
