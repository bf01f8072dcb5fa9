/*
 * PVH entry: QEMU (with -kernel) and Xen start the kernel here, in 32-bit protected mode with
 * paging off, %ebx holding the physical address of a struct hvm_start_info.  The image is
 * linked in the top 2 GiB, so until paging is on every address is taken as its physical one.
 *
 * We switch to long mode on the boot page tables of head_64.S, move to the kernel's virtual
 * addresses, turn the start-of-day record into a boot_params page (xen_prepare_pvh) and go on
 * at startup_64 like any other 64-bit entry.
 */
#include <arch/page_types.h>
#include <arch/segment.h>
#include <arch/processor-flags.h>
#include <arch/msr-index.h>
#include <xen/interface/hvm/start_info.h>

#define PA(sym)		((sym) - __START_KERNEL_map)

	.section .head.text, "ax"
	.code32
	.globl	pvh_start_xen
	.type	pvh_start_xen, @function
pvh_start_xen:
	cli
	cld
	mov	%ebx, PA(pvh_start_info_pa)

	lgdt	PA(gdt_descr32)
	mov	$__KERNEL_DS, %eax
	mov	%eax, %ds
	mov	%eax, %es
	mov	%eax, %ss
	mov	$PA(pvh_early_stack_end), %esp

	/* Use no-execute page protection when the processor has it. */
	xor	%edi, %edi
	mov	$0x80000000, %eax
	cpuid
	cmp	$0x80000001, %eax
	jb	1f
	mov	$0x80000001, %eax
	cpuid
	bt	$20, %edx
	jnc	1f
	mov	$EFER_NX, %edi
1:
	mov	%cr4, %eax
	or	$X86_CR4_PAE, %eax
	mov	%eax, %cr4

	mov	$PA(early_top_pgt), %eax
	mov	%eax, %cr3

	mov	$MSR_EFER, %ecx
	rdmsr
	or	$EFER_LME, %eax
	or	%edi, %eax
	wrmsr

	mov	%cr0, %eax
	or	$(X86_CR0_PG | X86_CR0_WP | X86_CR0_PE), %eax
	mov	%eax, %cr0

	ljmp	$__KERNEL_CS, $PA(.Lpvh_long_mode)

	.code64
.Lpvh_long_mode:
	/* Still at the physical address (identity map): move to the kernel's own. */
	movabs	$.Lpvh_high, %rax
	jmp	*%rax
.Lpvh_high:
	mov	$__KERNEL_DS, %eax
	mov	%eax, %ds
	mov	%eax, %es
	mov	%eax, %ss
	mov	$pvh_early_stack_end, %rsp
	xor	%ebp, %ebp

	call	xen_prepare_pvh

	/* startup_64 takes the physical address of the boot parameters in %rsi. */
	mov	$PA(pvh_bootparams), %esi
	jmp	startup_64
	.size	pvh_start_xen, . - pvh_start_xen

	.section .init.data, "aw"
	.balign	8
	.globl	pvh_start_info_pa
pvh_start_info_pa:
	.long	0
	.long	0

	/* A small stack for the PVH glue; startup_64 moves to the boot task's stack. */
	.balign	16
pvh_early_stack:
	.fill	4096, 1, 0
pvh_early_stack_end:

	/* The descriptor that loads the boot GDT while addresses are still physical. */
	.balign	8
gdt_descr32:
	.word	GDT_ENTRIES * 8 - 1
	.long	PA(gdt_page)

	/* The PVH entry point, read by the loader from this note. */
	.section .note.Xen, "a", @note
	.balign	4
	.long	4
	.long	4
	.long	XEN_ELFNOTE_PHYS32_ENTRY
	.asciz	"Xen"
	.balign	4
	.long	PA(pvh_start_xen)
	.balign	4

	.section .note.GNU-stack, "", @progbits
