/*
 * __put_user_N: write N bytes to user memory.  The address comes in %rcx and the value in
 * %rax; %rcx returns 0 or -EFAULT.  Only %rdx is clobbered.
 *
 * The last byte of the access must not lie above the user address limit: such an address is
 * refused without any access, so kernel memory is never written.  A fault on the store resumes
 * through the exception table with %rcx = -EFAULT.  User access is opened around the store once
 * supervisor-mode access prevention is on.
 */
#include <arch/extable.h>
#include <uapi/errno.h>

#include "uaccess_asm.h"

	.text

.macro PUT_USER size, store, reg
	USER_ACCESS_ENTRY __put_user_\size, \size, %rcx, .Lbad_put_user
.Lstore_\size:
	\store	\reg, (%rcx)
	UACCESS	clac, %rdx
	xorl	%ecx, %ecx
	ret
	_ASM_EXTABLE_TYPE(.Lstore_\size, .Lput_user_fault,
			  EX_TYPE_EFAULT_REG | EX_DATA_REG(EX_REG_CX))
	.size	__put_user_\size, . - __put_user_\size
.endm

PUT_USER 1, movb, %al
PUT_USER 2, movw, %ax
PUT_USER 4, movl, %eax
PUT_USER 8, movq, %rax

/* A fault on the store: %rcx is already -EFAULT. */
	.type	__put_user_fault, @function
__put_user_fault:
.Lput_user_fault:
	UACCESS	clac, %rdx
	ret
	.size	__put_user_fault, . - __put_user_fault

/* Above the limit: nothing was touched. */
	.type	__put_user_bad, @function
__put_user_bad:
.Lbad_put_user:
	movq	$-EFAULT, %rcx
	ret
	.size	__put_user_bad, . - __put_user_bad

	.section .note.GNU-stack, "", @progbits
