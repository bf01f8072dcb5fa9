/*
 * The 64-bit entry of the kernel and the tables it starts on.
 *
 * startup_64 is entered in long mode, on the boot page tables below, with %rsi holding the
 * physical address of the boot_params page.  It loads the boot GDT, moves to the boot task's
 * stack and calls x86_64_start_kernel.
 *
 * The boot page tables map, with 2 MiB pages:
 *   - physical 0-4 GiB at 0 (the identity map the PVH entry switches to long mode on);
 *   - the same 4 GiB at PAGE_OFFSET (the direct map);
 *   - physical 0-1 GiB at __START_KERNEL_map (the kernel image).
 */
#include <arch/page_types.h>
#include <arch/pgtable_types.h>
#include <arch/segment.h>

#define PA(sym)		((sym) - __START_KERNEL_map)

#define THREAD_SIZE	(4 * 4096)

	.section .head.text, "ax"
	.code64
	.globl	startup_64
	.type	startup_64, @function
startup_64:
	cli
	cld
	lgdt	early_gdt_descr(%rip)
	mov	$__KERNEL_DS, %eax
	mov	%eax, %ds
	mov	%eax, %es
	mov	%eax, %ss
	xor	%eax, %eax
	mov	%eax, %fs
	mov	%eax, %gs

	/* Reload %cs from the new GDT. */
	pushq	$__KERNEL_CS
	leaq	.Lon_kernel_cs(%rip), %rax
	pushq	%rax
	lretq
.Lon_kernel_cs:
	leaq	init_stack_end(%rip), %rsp
	pushq	$0
	popfq
	xor	%ebp, %ebp
	mov	%rsi, %rdi
	call	x86_64_start_kernel
	ud2
	.size	startup_64, . - startup_64

	.data
	.balign	16
	.globl	early_gdt_descr
early_gdt_descr:
	.word	GDT_ENTRIES * 8 - 1
	.quad	gdt_page

	/* The boot GDT: see <arch/segment.h> for its layout. */
	.balign	4096
	.globl	gdt_page
gdt_page:
	.quad	0x0000000000000000	/* null */
	.quad	0x00cf9b000000ffff	/* __KERNEL32_CS */
	.quad	0x00af9b000000ffff	/* __KERNEL_CS */
	.quad	0x00cf93000000ffff	/* __KERNEL_DS */
	.quad	0x00cffb000000ffff	/* __USER32_CS */
	.quad	0x00cff3000000ffff	/* __USER_DS */
	.quad	0x00affb000000ffff	/* __USER_CS */
	.fill	9, 8, 0			/* TSS and unused entries */
	.globl	gdt_page_end
gdt_page_end:

	/* The boot task's stack. */
	.balign	4096
	.globl	init_stack
init_stack:
	.fill	THREAD_SIZE, 1, 0
	.globl	init_stack_end
init_stack_end:

	/* Boot page tables. */
	.balign	4096
	.globl	early_top_pgt
early_top_pgt:
	.quad	PA(level3_ident_pgt) + _KERNPG_TABLE
	.fill	PGD_INDEX_PAGE_OFFSET - 1, 8, 0
	.quad	PA(level3_ident_pgt) + _KERNPG_TABLE
	.fill	PTRS_PER_PGD - 2 - PGD_INDEX_PAGE_OFFSET, 8, 0
	.quad	PA(level3_kernel_pgt) + _KERNPG_TABLE

	.balign	4096
level3_ident_pgt:
	.quad	PA(level2_ident_pgt) + 0 * 4096 + _KERNPG_TABLE
	.quad	PA(level2_ident_pgt) + 1 * 4096 + _KERNPG_TABLE
	.quad	PA(level2_ident_pgt) + 2 * 4096 + _KERNPG_TABLE
	.quad	PA(level2_ident_pgt) + 3 * 4096 + _KERNPG_TABLE
	.fill	508, 8, 0

	.balign	4096
level3_kernel_pgt:
	.fill	510, 8, 0
	.quad	PA(level2_kernel_pgt) + _KERNPG_TABLE
	.quad	0

	/* 2048 entries of 2 MiB: physical 0-4 GiB. */
	.balign	4096
level2_ident_pgt:
	i = 0
	.rept	2048
	.quad	(i << PMD_SHIFT) + __PAGE_KERNEL_LARGE_EXEC
	i = i + 1
	.endr

	/* 512 entries of 2 MiB: the kernel image's first gigabyte. */
	.balign	4096
level2_kernel_pgt:
	i = 0
	.rept	512
	.quad	(i << PMD_SHIFT) + __PAGE_KERNEL_LARGE_EXEC
	i = i + 1
	.endr

	.section .note.GNU-stack, "", @progbits
