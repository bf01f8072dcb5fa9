/*
 * Byte moves and fills that may fault: a fault in the REP MOVSB / REP STOSB ends the
 * instruction with %rcx holding the bytes not yet done, and the exception table resumes after
 * it.  Each returns in %rax the number of bytes NOT moved (0 when all were).
 */
#include <arch/extable.h>

	.text

/* __copy_user_bytes(to %rdi, from %rsi, len %rdx): user accesses (a #GP on them warns once). */
	.globl	__copy_user_bytes
	.type	__copy_user_bytes, @function
	.balign	16
__copy_user_bytes:
	movq	%rdx, %rcx
1:	rep movsb
2:	movq	%rcx, %rax
	ret
	_ASM_EXTABLE_TYPE(1b, 2b, EX_TYPE_UACCESS)
	.size	__copy_user_bytes, . - __copy_user_bytes

/* __clear_user_bytes(to %rdi, len %rsi) */
	.globl	__clear_user_bytes
	.type	__clear_user_bytes, @function
	.balign	16
__clear_user_bytes:
	movq	%rsi, %rcx
	xorl	%eax, %eax
1:	rep stosb
2:	movq	%rcx, %rax
	ret
	_ASM_EXTABLE_TYPE(1b, 2b, EX_TYPE_UACCESS)
	.size	__clear_user_bytes, . - __clear_user_bytes

/* __copy_mc_bytes(to %rdi, from %rsi, len %rdx): a machine check on the source stops it. */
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
