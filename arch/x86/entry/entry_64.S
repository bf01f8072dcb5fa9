/*
 * Exception entries of the runtime IDT.
 *
 * Every entry builds a struct pt_regs on the stack it arrived on (the interrupted stack, or its
 * IST stack for #DF, NMI, #DB and #MC): the processor's frame, the error code (or -1 for
 * vectors without one) in the orig_ax slot, then the general registers.  A frame from user
 * mode switches to the kernel's GS base on the way in and back on the way out.  The C handler
 * gets the frame and the error code; orig_ax then reads -1.  Whatever the handler leaves in
 * the frame is what the interrupted code resumes with.
 */
#include <arch/calling.h>
#include <arch/ptrace.h>
#include <arch/segment.h>
#include <arch/switch_to.h>

	.section .entry.text, "ax"

/* Saves the general registers below the error-code slot and calls \cfunc(regs, error_code). */
.macro IDTENTRY_BODY cfunc
	cld
	pushq	%rdi
	pushq	%rsi
	PUSH_REGS_FROM_DX

	testb	$3, PTREGS_CS(%rsp)
	jz	1f
	swapgs
1:
	movq	%rsp, %rdi
	movq	PTREGS_ORIG_AX(%rsp), %rsi
	movq	$-1, PTREGS_ORIG_AX(%rsp)
	movq	%rsp, %rbx
	andq	$-16, %rsp
	call	\cfunc
	movq	%rbx, %rsp
	jmp	restore_regs_and_iret
.endm

/* An entry for a vector without an error code. */
.macro idtentry asmsym cfunc
	.globl	\asmsym
	.type	\asmsym, @function
	.balign	16
\asmsym:
	pushq	$-1
	IDTENTRY_BODY \cfunc
	.size	\asmsym, . - \asmsym
.endm

/* An entry for a vector with an error code. */
.macro idtentry_errorcode asmsym cfunc
	.globl	\asmsym
	.type	\asmsym, @function
	.balign	16
\asmsym:
	IDTENTRY_BODY \cfunc
	.size	\asmsym, . - \asmsym
.endm

	.globl	restore_regs_and_iret
	.type	restore_regs_and_iret, @function
restore_regs_and_iret:
	testb	$3, PTREGS_CS(%rsp)
	jz	1f
	swapgs
1:
	POP_REGS
	addq	$8, %rsp		/* orig_ax */
	iretq
	.size	restore_regs_and_iret, . - restore_regs_and_iret

idtentry		asm_exc_divide_error		exc_divide_error
idtentry		asm_exc_debug			exc_debug
idtentry		asm_exc_nmi			exc_nmi
idtentry		asm_exc_int3			exc_int3
idtentry		asm_exc_overflow		exc_overflow
idtentry		asm_exc_bounds			exc_bounds
idtentry		asm_exc_invalid_op		exc_invalid_op
idtentry		asm_exc_device_not_available	exc_device_not_available
idtentry_errorcode	asm_exc_double_fault		exc_double_fault
idtentry		asm_exc_coproc_segment_overrun	exc_coproc_segment_overrun
idtentry_errorcode	asm_exc_invalid_tss		exc_invalid_tss
idtentry_errorcode	asm_exc_segment_not_present	exc_segment_not_present
idtentry_errorcode	asm_exc_stack_segment		exc_stack_segment
idtentry_errorcode	asm_exc_general_protection	exc_general_protection
idtentry_errorcode	asm_exc_page_fault		exc_page_fault
idtentry		asm_exc_spurious_interrupt_bug	exc_spurious_interrupt_bug
idtentry		asm_exc_coprocessor_error	exc_coprocessor_error
idtentry_errorcode	asm_exc_alignment_check		exc_alignment_check
idtentry		asm_exc_machine_check		exc_machine_check
idtentry		asm_exc_simd_coprocessor_error	exc_simd_coprocessor_error
idtentry		asm_exc_virtualization_exception exc_virtualization_exception
idtentry_errorcode	asm_exc_control_protection	exc_control_protection

/*
 * Interrupt entries.  The system vectors have one entry each (no error code; the C entry is
 * sysvec_*).  Every other vector from 0x20 up has a 16-byte stub that pushes its vector number
 * into the error-code slot and jumps to the common device-interrupt entry (below the system
 * range) or to the spurious catch-all (in it); these get (regs, vector).
 */
idtentry	asm_sysvec_spurious_apic_interrupt	sysvec_spurious_apic_interrupt
idtentry	asm_sysvec_error_interrupt		sysvec_error_interrupt
idtentry	asm_sysvec_reschedule_ipi		sysvec_reschedule_ipi
idtentry	asm_sysvec_call_function		sysvec_call_function
idtentry	asm_sysvec_call_function_single		sysvec_call_function_single
idtentry	asm_sysvec_thermal			sysvec_thermal
idtentry	asm_sysvec_threshold			sysvec_threshold
idtentry	asm_sysvec_reboot			sysvec_reboot
idtentry	asm_sysvec_x86_platform_ipi		sysvec_x86_platform_ipi
idtentry	asm_sysvec_irq_work			sysvec_irq_work
idtentry	asm_sysvec_deferred_error		sysvec_deferred_error
idtentry	asm_sysvec_zph_posted_intr_ipi		sysvec_zph_posted_intr_ipi
idtentry	asm_sysvec_zph_posted_intr_wakeup_ipi	sysvec_zph_posted_intr_wakeup_ipi
idtentry	asm_sysvec_zph_posted_intr_nested_ipi	sysvec_zph_posted_intr_nested_ipi
idtentry	asm_sysvec_apic_timer_interrupt		sysvec_apic_timer_interrupt
idtentry	asm_sysvec_posted_msi_notification	sysvec_posted_msi_notification

/* The vector was pushed into the error-code slot by the stub. */
idtentry_errorcode	asm_common_interrupt		common_interrupt
idtentry_errorcode	asm_spurious_interrupt		spurious_interrupt

/* IRQ_ENTRY_SIZE (16) bytes per stub: pushq imm32 (5), jmp rel32 (5), padding. */
	.balign	16
	.globl	irq_entries_start
	.type	irq_entries_start, @object
irq_entries_start:
	vector = 0x20
	.rept	(0xeb - 0x20)
	.byte	0x68
	.long	vector
	.byte	0xe9
	.long	asm_common_interrupt - (. + 4)
	.balign	16, 0xcc
	vector = vector + 1
	.endr
	.size	irq_entries_start, . - irq_entries_start

	.balign	16
	.globl	spurious_entries_start
	.type	spurious_entries_start, @object
spurious_entries_start:
	vector = 0xeb
	.rept	(256 - 0xeb)
	.byte	0x68
	.long	vector
	.byte	0xe9
	.long	asm_spurious_interrupt - (. + 4)
	.balign	16, 0xcc
	vector = vector + 1
	.endr
	.size	spurious_entries_start, . - spurious_entries_start

/*
 * The context switch: __switch_to_asm(prev, next) saves prev's callee-saved registers on its
 * stack and its stack pointer in prev->thread.sp, takes next's stack and registers, and jumps
 * to __switch_to(), whose return (with prev in %rax) goes to wherever next left off.
 * TASK_threadsp (the offset of thread.sp in struct task_struct) comes from process_64.cpp.
 */
	.section .text, "ax"
	.globl	__switch_to_asm
	.type	__switch_to_asm, @function
	.balign	16
__switch_to_asm:
	pushq	%rbp
	pushq	%rbx
	pushq	%r12
	pushq	%r13
	pushq	%r14
	pushq	%r15

	movq	%rsp, TASK_threadsp(%rdi)
	movq	TASK_threadsp(%rsi), %rsp

	/*
	 * With the refill bit set, 32 calls whose returns are never taken overwrite the
	 * return-stack buffer; the speculation traps catch a mispredicted return.  Only %rax
	 * and %rcx are used: %rdi and %rsi still go to __switch_to().
	 */
	leaq	boot_cpu_data(%rip), %rax
	testl	$(1 << RSB_CTXSW_BIT), CPUINFO_rsb_ctxsw_word(%rax)
	jz	.Lrsb_done
	movl	$RSB_FILL_LOOPS, %ecx
.Lrsb_loop:
	call	.Lrsb_second
.Lrsb_trap1:
	pause
	lfence
	jmp	.Lrsb_trap1
.Lrsb_second:
	call	.Lrsb_next
.Lrsb_trap2:
	pause
	lfence
	jmp	.Lrsb_trap2
.Lrsb_next:
	decl	%ecx
	jnz	.Lrsb_loop
	addq	$(RSB_FILL_LOOPS * 2 * 8), %rsp
	lfence
.Lrsb_done:

	popq	%r15
	popq	%r14
	popq	%r13
	popq	%r12
	popq	%rbx
	popq	%rbp
	jmp	__switch_to
	.size	__switch_to_asm, . - __switch_to_asm

/*
 * A new task's first return from the switch lands here with the previous task in %rax, its
 * register frame at %rsp, and (for a kernel thread) the function in %rbx and its argument in
 * %r12.  ret_from_fork() returns only to send the task to user mode through that frame.
 */
	.globl	ret_from_fork_asm
	.type	ret_from_fork_asm, @function
	.balign	16
ret_from_fork_asm:
	movq	%rax, %rdi
	movq	%rsp, %rsi
	movq	%rbx, %rdx
	movq	%r12, %rcx
	movq	%rsp, %rbx
	andq	$-16, %rsp
	call	ret_from_fork
	movq	%rbx, %rsp
	jmp	restore_regs_and_iret
	.size	ret_from_fork_asm, . - ret_from_fork_asm

	.section .note.GNU-stack, "", @progbits
