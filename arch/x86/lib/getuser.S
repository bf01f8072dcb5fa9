/*
 * __get_user_N: read N bytes of user memory.  The address comes in %rax; %rax returns 0 or
 * -EFAULT and %rdx the value, zero-extended (0 after a fault).  Only %rcx is clobbered.
 *
 * The last byte of the access must not lie above the user address limit: such an address is
 * refused without any access, so a kernel address is never read.  A fault on the load resumes
 * through the exception table with %rax = -EFAULT and %rdx = 0.  User access is opened around
 * the load once supervisor-mode access prevention is on.
 */
#include <arch/extable.h>
#include <uapi/errno.h>

#include "uaccess_asm.h"

	.text

.macro GET_USER size, load, reg
	USER_ACCESS_ENTRY __get_user_\size, \size, %rax, .Lbad_get_user
.Lload_\size:
	\load	(%rax), \reg
	UACCESS	clac, %rcx
	xorl	%eax, %eax
	ret
	_ASM_EXTABLE_TYPE(.Lload_\size, .Lget_user_fault,
			  EX_TYPE_EFAULT_REG | EX_DATA_REG(EX_REG_AX) | EX_FLAG_CLEAR_DX)
	.size	__get_user_\size, . - __get_user_\size
.endm

GET_USER 1, movzbl, %edx
GET_USER 2, movzwl, %edx
GET_USER 4, movl, %edx
GET_USER 8, movq, %rdx

/* A fault on the load: %rax and %rdx are already set. */
	.type	__get_user_fault, @function
__get_user_fault:
.Lget_user_fault:
	UACCESS	clac, %rcx
	ret
	.size	__get_user_fault, . - __get_user_fault

/* Above the limit: nothing was touched. */
	.type	__get_user_bad, @function
__get_user_bad:
.Lbad_get_user:
	movq	$-EFAULT, %rax
	xorl	%edx, %edx
	ret
	.size	__get_user_bad, . - __get_user_bad

	.section .note.GNU-stack, "", @progbits
