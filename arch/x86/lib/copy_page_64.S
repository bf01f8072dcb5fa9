/* copy_page and clear_page: one 4096-byte page, both addresses page-aligned. */
	.text

/* copy_page(to %rdi, from %rsi) */
	.globl	copy_page
	.type	copy_page, @function
	.balign	16
copy_page:
	movl	$4096 / 8, %ecx
	rep movsq
	ret
	.size	copy_page, . - copy_page

/* clear_page(page %rdi) */
	.globl	clear_page
	.type	clear_page, @function
	.balign	16
clear_page:
	movl	$4096 / 8, %ecx
	xorl	%eax, %eax
	rep stosq
	ret
	.size	clear_page, . - clear_page

	.section .note.GNU-stack, "", @progbits
