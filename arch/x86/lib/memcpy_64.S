/*
 * __memcpy, __memmove and __memset on the string instructions.  REP MOVSB and REP STOSB are
 * fast on every processor with enhanced string moves and correct on all; moving 8 bytes at a
 * time first keeps older processors reasonable.  Each returns the destination in %rax.
 */
	.text

/* __memcpy(to %rdi, from %rsi, len %rdx): the areas must not overlap. */
	.globl	__memcpy
	.type	__memcpy, @function
	.balign	16
__memcpy:
	movq	%rdi, %rax
	movq	%rdx, %rcx
	shrq	$3, %rcx
	andl	$7, %edx
	rep movsq
	movl	%edx, %ecx
	rep movsb
	ret
	.size	__memcpy, . - __memcpy

/* __memmove(to %rdi, from %rsi, len %rdx): the areas may overlap. */
	.globl	__memmove
	.type	__memmove, @function
	.balign	16
__memmove:
	movq	%rdi, %rax
	/* Copy forwards unless the destination starts inside the source. */
	movq	%rdi, %rcx
	subq	%rsi, %rcx
	cmpq	%rdx, %rcx
	jb	1f
	movq	%rdx, %rcx
	rep movsb
	ret
1:
	/* Backwards, from the last byte, with the direction flag set for the move only. */
	leaq	-1(%rsi, %rdx), %rsi
	leaq	-1(%rdi, %rdx), %rdi
	movq	%rdx, %rcx
	std
	rep movsb
	cld
	ret
	.size	__memmove, . - __memmove

/* __memset(s %rdi, c %esi, n %rdx). */
	.globl	__memset
	.type	__memset, @function
	.balign	16
__memset:
	movq	%rdi, %r9
	movzbl	%sil, %eax
	movabsq	$0x0101010101010101, %rcx
	imulq	%rcx, %rax
	movq	%rdx, %rcx
	shrq	$3, %rcx
	rep stosq
	movl	%edx, %ecx
	andl	$7, %ecx
	rep stosb
	movq	%r9, %rax
	ret
	.size	__memset, . - __memset

	.section .note.GNU-stack, "", @progbits
