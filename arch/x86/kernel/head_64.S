/*
 * The 64-bit entry of the kernel and the tables it starts on.
 *
 * startup_64 is entered in long mode, on the boot page tables below, with %rsi holding the
 * physical address of the boot_params page.  It loads the boot GDT, moves to the boot task's
 * stack and calls x86_64_start_kernel.
 *
 * The boot page tables map, with 2 MiB pages:
 *   - physical 0-4 GiB at 0 (the identity map the PVH entry switches to long mode on; removed
 *     once start-up runs at the kernel's own addresses);
 *   - the same 4 GiB at PAGE_OFFSET (the direct map);
 *   - physical 0-1 GiB at __START_KERNEL_map (the kernel image);
 * and, with 4 KiB pages, the boot task's stack at INIT_STACK_VADDR between two unmapped guard
 * pages.
 *
 * Until the runtime IDT is loaded, exceptions go to early_idt_handler_array: 32 stubs of
 * EARLY_IDT_HANDLER_SIZE bytes that build a struct pt_regs and call do_early_exception.
 */
#include <arch/page_types.h>
#include <arch/pgtable_types.h>
#include <arch/calling.h>
#include <arch/ptrace.h>
#include <arch/segment.h>
#include <arch/msr-index.h>


#define PA(sym)		((sym) - __START_KERNEL_map)

#define NUM_EXCEPTION_VECTORS	32
#define EARLY_IDT_HANDLER_SIZE	13
/* Vectors for which the processor pushes an error code. */
#define EXCEPTION_ERRCODE_MASK	0x60227d00

/* Entries of the boot task's stack mapping: present, writable, accessed, dirty. */
#define __PAGE_KERNEL_STACK	(_PAGE_PRESENT | _PAGE_RW | _PAGE_ACCESSED | _PAGE_DIRTY)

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
	/* No per-CPU area yet: %gs addresses the per-CPU template itself. */
	mov	$MSR_GS_BASE, %ecx
	xor	%eax, %eax
	xor	%edx, %edx
	wrmsr

	/* Reload %cs from the new GDT. */
	pushq	$__KERNEL_CS
	leaq	.Lon_kernel_cs(%rip), %rax
	pushq	%rax
	lretq
.Lon_kernel_cs:
	movabsq	$INIT_STACK_VADDR_END, %rsp
	pushq	$0
	popfq
	xor	%ebp, %ebp
	mov	%rsi, %rdi
	call	x86_64_start_kernel
	ud2
	.size	startup_64, . - startup_64

/*
 * The early exception stubs.  Each pushes a dummy error code where the processor pushes none,
 * then the vector, and jumps to the common part; every stub is EARLY_IDT_HANDLER_SIZE bytes.
 */
	.text
	.globl	early_idt_handler_array
	.type	early_idt_handler_array, @object
early_idt_handler_array:
	i = 0
	.rept	NUM_EXCEPTION_VECTORS
	.if	((EXCEPTION_ERRCODE_MASK >> i) & 1) == 0
	pushq	$0
	.endif
	pushq	$i
	jmp	early_idt_handler_common
	i = i + 1
	.fill	early_idt_handler_array + i * EARLY_IDT_HANDLER_SIZE - ., 1, 0xcc
	.endr
	.size	early_idt_handler_array, . - early_idt_handler_array

/* On entry: the vector at 0(%rsp), the error code at 8(%rsp), then the processor's frame. */
	.type	early_idt_handler_common, @function
early_idt_handler_common:
	cld
	incl	early_recursion_flag(%rip)

	pushq	%rsi			/* pt_regs->si */
	movq	8(%rsp), %rsi		/* the vector */
	movq	%rdi, 8(%rsp)		/* pt_regs->di, over the vector */
	PUSH_REGS_FROM_DX

	movq	%rsp, %rdi		/* struct pt_regs * */
	movq	%rsp, %rbx
	andq	$-16, %rsp
	call	do_early_exception
	movq	%rbx, %rsp

	decl	early_recursion_flag(%rip)
	POP_REGS
	addq	$8, %rsp		/* the error code */
	iretq
	.size	early_idt_handler_common, . - early_idt_handler_common

	.data
	.balign	4
	.globl	early_recursion_flag
early_recursion_flag:
	.long	0

	.balign	16
	.globl	early_gdt_descr
early_gdt_descr:
	.word	GDT_ENTRIES * 8 - 1
	.quad	gdt_page

	/*
	 * The boot GDT, which is also the per-CPU template of every CPU's own GDT: see
	 * <arch/segment.h> for its layout.
	 */
	.section .data..percpu..page_aligned, "aw"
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
	.fill	9, 8, 0			/* TSS, LDT and the CPU-number entry */
	.globl	gdt_page_end
gdt_page_end:
	.balign	4096

	/*
	 * The boot task's stack, mapped at INIT_STACK_VADDR.  Not in .bss: start-up clears .bss
	 * while it runs on this stack.
	 */
	.data
	.balign	4096
	.globl	init_stack
init_stack:
	.fill	THREAD_SIZE, 1, 0
	.globl	init_stack_end
init_stack_end:

	.section .bss..page_aligned, "aw", @nobits
	.balign	4096
	.globl	empty_zero_page
empty_zero_page:
	.skip	4096

	.data
	/* Boot page tables. */
	.balign	4096
	.globl	early_top_pgt
early_top_pgt:
	.quad	PA(level3_ident_pgt) + _KERNPG_TABLE
	.fill	PGD_INDEX_PAGE_OFFSET - 1, 8, 0
	.quad	PA(level3_ident_pgt) + _KERNPG_TABLE
	.fill	PGD_INDEX_VMALLOC - PGD_INDEX_PAGE_OFFSET - 1, 8, 0
	.quad	PA(level3_vmalloc_pgt) + _KERNPG_TABLE
	.fill	PTRS_PER_PGD - 2 - PGD_INDEX_VMALLOC, 8, 0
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

	/* The start of the vmalloc area: the boot task's stack. */
	.balign	4096
level3_vmalloc_pgt:
	.quad	PA(level2_vmalloc_pgt) + _KERNPG_TABLE
	.fill	511, 8, 0

	.balign	4096
level2_vmalloc_pgt:
	.quad	PA(level1_init_stack_pgt) + _KERNPG_TABLE
	.fill	511, 8, 0

	.balign	4096
level1_init_stack_pgt:
	.quad	0			/* guard page */
	i = 0
	.rept	THREAD_SIZE / 4096
	.quad	PA(init_stack) + i * 4096 + __PAGE_KERNEL_STACK
	i = i + 1
	.endr
	.fill	512 - 1 - THREAD_SIZE / 4096, 8, 0	/* guard page and the rest */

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
