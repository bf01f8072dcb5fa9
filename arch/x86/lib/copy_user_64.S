/*
 * Byte moves and fills that may fault.  Each returns in %rax the number of bytes NOT moved
 * (0 when all were).
 *
 * The user moves go a quadword at a time (REP MOVSQ / REP STOSQ) and finish the last 0-7 bytes
 * with REP MOVSB / REP STOSB.  A fault in the quadword part turns the remaining count back into
 * bytes (%rcx := 8 * %rcx + the tail in %rdx) and resumes in the byte part, which then moves
 * byte by byte up to the very byte that faults: the count returned is exact.  A fault in the
 * byte part ends the instruction with %rcx holding the bytes not yet done.
 */
#include <arch/extable.h>

	.text

/* __copy_user_bytes(to %rdi, from %rsi, len %rdx): user accesses (a #GP on them warns once). */
	.globl	__copy_user_bytes
	.type	__copy_user_bytes, @function
	.balign	16
__copy_user_bytes:
	movq	%rdx, %rcx
	shrq	$3, %rcx
	andl	$7, %edx
1:	rep movsq
	movq	%rdx, %rcx
2:	rep movsb
3:	movq	%rcx, %rax
	ret
	_ASM_EXTABLE_TYPE(1b, 2b, EX_TYPE_UCOPY_LEN8 | EX_DATA_REG(EX_REG_DX))
	_ASM_EXTABLE_TYPE(2b, 3b, EX_TYPE_UACCESS)
	.size	__copy_user_bytes, . - __copy_user_bytes

/* __clear_user_bytes(to %rdi, len %rsi) */
	.globl	__clear_user_bytes
	.type	__clear_user_bytes, @function
	.balign	16
__clear_user_bytes:
	movq	%rsi, %rcx
	shrq	$3, %rcx
	movl	%esi, %edx
	andl	$7, %edx
	xorl	%eax, %eax
1:	rep stosq
	movq	%rdx, %rcx
2:	rep stosb
3:	movq	%rcx, %rax
	ret
	_ASM_EXTABLE_TYPE(1b, 2b, EX_TYPE_UCOPY_LEN8 | EX_DATA_REG(EX_REG_DX))
	_ASM_EXTABLE_TYPE(2b, 3b, EX_TYPE_UACCESS)
	.size	__clear_user_bytes, . - __clear_user_bytes

/*
 * __copy_mc_bytes(to %rdi, from %rsi, len %rdx): a machine check on the source stops it, as does
 * a fault on a user destination (copy_mc_to_user opens the user-access window around it).
 */
	.globl	__copy_mc_bytes
	.type	__copy_mc_bytes, @function
	.balign	16
__copy_mc_bytes:
	movq	%rdx, %rcx
1:	rep movsb
2:	movq	%rcx, %rax
	ret
	_ASM_EXTABLE_TYPE(1b, 2b, EX_TYPE_DEFAULT_MCE_SAFE)
	.size	__copy_mc_bytes, . - __copy_mc_bytes

	.section .note.GNU-stack, "", @progbits
