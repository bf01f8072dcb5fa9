/*
 * Assembler macros shared by the single-value user accessors (getuser.S, putuser.S).
 */
#ifndef _ARCH_X86_LIB_UACCESS_ASM_H
#define _ARCH_X86_LIB_UACCESS_ASM_H

#include <arch/uaccess.h>

#define CR4_SMAP_BIT	21

/* STAC / CLAC only when CR4.SMAP is set (the instructions do not exist without it). */
.macro UACCESS insn, scratch
	movq	%cr4, \scratch
	btq	$CR4_SMAP_BIT, \scratch
	jnc	.Lskip\@
	\insn
.Lskip\@:
.endm

/*
 * Starts the accessor \name for \size bytes at the address in \addr: an access whose last byte
 * lies above the user address limit goes to \bad untouched; otherwise user access is opened.
 * %rdx is clobbered.
 */
.macro USER_ACCESS_ENTRY name, size, addr, bad
	.globl	\name
	.type	\name, @function
	.balign	16
\name:
	movabsq	$(USER_PTR_MAX_ASM - (\size - 1)), %rdx
	cmpq	%rdx, \addr
	ja	\bad
	UACCESS	stac, %rdx
.endm

#endif
