/* Exception vectors, the exception handlers and the oops machinery of the trap code. */
#pragma once

#include <norvu/types.h>
#include <arch/ptrace.h>

enum x86_trap {
	X86_TRAP_DE = 0,	/* divide error */
	X86_TRAP_DB = 1,	/* debug */
	X86_TRAP_NMI = 2,	/* non-maskable interrupt */
	X86_TRAP_BP = 3,	/* breakpoint */
	X86_TRAP_OF = 4,	/* overflow */
	X86_TRAP_BR = 5,	/* bound range exceeded */
	X86_TRAP_UD = 6,	/* invalid opcode */
	X86_TRAP_NM = 7,	/* device not available */
	X86_TRAP_DF = 8,	/* double fault */
	X86_TRAP_OLD_MF = 9,	/* coprocessor segment overrun */
	X86_TRAP_TS = 10,	/* invalid TSS */
	X86_TRAP_NP = 11,	/* segment not present */
	X86_TRAP_SS = 12,	/* stack segment fault */
	X86_TRAP_GP = 13,	/* general protection */
	X86_TRAP_PF = 14,	/* page fault */
	X86_TRAP_SPURIOUS = 15,	/* spurious interrupt */
	X86_TRAP_MF = 16,	/* x87 floating-point error */
	X86_TRAP_AC = 17,	/* alignment check */
	X86_TRAP_MC = 18,	/* machine check */
	X86_TRAP_XF = 19,	/* SIMD floating-point exception */
	X86_TRAP_VE = 20,	/* virtualization exception */
	X86_TRAP_CP = 21,	/* control protection */
	X86_TRAP_VC = 29,	/* VMM communication */
	X86_TRAP_IRET = 32,	/* IRET exception */
};

#define NUM_EXCEPTION_VECTORS	32
#define FIRST_EXTERNAL_VECTOR	0x20
#define NR_VECTORS		256

/* Page-fault error-code bits. */
enum x86_pf_error_code {
	X86_PF_PROT = 1 << 0,	/* 0: not-present page, 1: protection violation */
	X86_PF_WRITE = 1 << 1,
	X86_PF_USER = 1 << 2,
	X86_PF_RSVD = 1 << 3,
	X86_PF_INSTR = 1 << 4,
	X86_PF_PK = 1 << 5,
	X86_PF_SHSTK = 1 << 6,
	X86_PF_SGX = 1 << 15,
	X86_PF_RMP = 1 << 31,
};

/* Entry points of the exception vectors (entry_64.S). */
extern "C" {
void asm_exc_divide_error(void);
void asm_exc_debug(void);
void asm_exc_nmi(void);
void asm_exc_int3(void);
void asm_exc_overflow(void);
void asm_exc_bounds(void);
void asm_exc_invalid_op(void);
void asm_exc_device_not_available(void);
void asm_exc_double_fault(void);
void asm_exc_coproc_segment_overrun(void);
void asm_exc_invalid_tss(void);
void asm_exc_segment_not_present(void);
void asm_exc_stack_segment(void);
void asm_exc_general_protection(void);
void asm_exc_page_fault(void);
void asm_exc_spurious_interrupt_bug(void);
void asm_exc_coprocessor_error(void);
void asm_exc_alignment_check(void);
void asm_exc_machine_check(void);
void asm_exc_simd_coprocessor_error(void);
void asm_exc_virtualization_exception(void);
void asm_exc_control_protection(void);

/* The C handlers they call. */
void exc_divide_error(struct pt_regs *regs);
void exc_debug(struct pt_regs *regs);
void exc_nmi(struct pt_regs *regs);
void exc_int3(struct pt_regs *regs);
void exc_overflow(struct pt_regs *regs);
void exc_bounds(struct pt_regs *regs);
void exc_invalid_op(struct pt_regs *regs);
void exc_device_not_available(struct pt_regs *regs);
void exc_double_fault(struct pt_regs *regs, unsigned long error_code);
void exc_coproc_segment_overrun(struct pt_regs *regs);
void exc_invalid_tss(struct pt_regs *regs, unsigned long error_code);
void exc_segment_not_present(struct pt_regs *regs, unsigned long error_code);
void exc_stack_segment(struct pt_regs *regs, unsigned long error_code);
void exc_general_protection(struct pt_regs *regs, unsigned long error_code);
void exc_page_fault(struct pt_regs *regs, unsigned long error_code);
void exc_spurious_interrupt_bug(struct pt_regs *regs);
void exc_coprocessor_error(struct pt_regs *regs);
void exc_alignment_check(struct pt_regs *regs, unsigned long error_code);
void exc_machine_check(struct pt_regs *regs);
void exc_simd_coprocessor_error(struct pt_regs *regs);
void exc_virtualization_exception(struct pt_regs *regs);
void exc_control_protection(struct pt_regs *regs, unsigned long error_code);

/* The early exception handlers of start-up (head_64.S) and their C part. */
#define EARLY_IDT_HANDLER_SIZE	13
extern const char early_idt_handler_array[NUM_EXCEPTION_VECTORS][EARLY_IDT_HANDLER_SIZE];
void do_early_exception(struct pt_regs *regs, int trapnr);
}

/* Where the boot processor's IDT and the early/runtime handlers get installed. */
void idt_setup_early_handler(void);
void idt_setup_traps(void);
void trap_init(void);
void cpu_init_exception_handling(void);
void idt_install_sysvec(unsigned int vector, const void *handler);

/* The invalid-opcode trap of BUG and WARN sites; true when it was one (and is dealt with). */
bool handle_bug(struct pt_regs *regs);
int is_valid_bugaddr(unsigned long addr);

/* Oops reports. */
unsigned long oops_begin(void);
int __die(const char *str, struct pt_regs *regs, long err);
void oops_end(unsigned long flags, struct pt_regs *regs, int signr);
void die(const char *str, struct pt_regs *regs, long err);
void die_addr(const char *str, struct pt_regs *regs, long err, long gp_addr);

/* Register and stack dumps. */
void show_regs(struct pt_regs *regs);
void __show_regs(struct pt_regs *regs, bool all, const char *log_lvl);
void show_stack_regs(struct pt_regs *regs);
void show_opcodes(struct pt_regs *regs, const char *loglvl);
void show_iret_regs(struct pt_regs *regs, const char *log_lvl);
struct task_struct;
void show_stack(struct task_struct *task, unsigned long *sp, const char *loglvl);
void show_trace_log_lvl(struct task_struct *task, struct pt_regs *regs, unsigned long *stack,
			const char *log_lvl);

/* Stacks: which one an address lies on, and the report of a guard-page hit. */
enum stack_type {
	STACK_TYPE_UNKNOWN,
	STACK_TYPE_TASK,
	STACK_TYPE_IRQ,
	STACK_TYPE_SOFTIRQ,
	STACK_TYPE_ENTRY,
	STACK_TYPE_EXCEPTION,
	STACK_TYPE_EXCEPTION_LAST = STACK_TYPE_EXCEPTION + 5,
};

struct stack_info {
	enum stack_type type;
	unsigned long *begin, *end, *next_sp;
};

bool get_stack_info_noinstr(unsigned long *stack, struct task_struct *task,
			    struct stack_info *info);
bool get_stack_info(unsigned long *stack, struct task_struct *task, struct stack_info *info,
		    unsigned long *visit_mask);
const char *stack_type_name(enum stack_type type);
[[noreturn]] void handle_stack_overflow(struct pt_regs *regs, unsigned long fault_address,
					struct stack_info *info);

/* Page faults that nothing resolves. */
void page_fault_oops(struct pt_regs *regs, unsigned long error_code, unsigned long address);
void dump_pagetable(unsigned long address);
void pgtable_bad(struct pt_regs *regs, unsigned long error_code, unsigned long address);
/* Prints the system-segment selector @index of @gdt ("LDTR", "TR") and its descriptor. */
struct desc_ptr;
void show_ldttss(const struct desc_ptr *gdt, const char *name, u16 index);

/* Number of oopses so far (the [#n] of the report). */
extern int die_counter;
/* Set once an oops has been reported: the kernel is tainted "D". */
extern bool die_tainted;
