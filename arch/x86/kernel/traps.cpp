/*
 * The exception handlers.  A fault in kernel code is first offered to the exception tables;
 * what they do not cover is a kernel bug and ends in an oops.  Faults from user mode will
 * become signals once tasks and signals exist; until then they are reported the same way.
 */
#include <norvu/kernel.h>
#include <norvu/bug.h>
#include <norvu/preempt.h>
#include <arch/bug.h>
#include <arch/cpu_entry_area.h>
#include <arch/extable.h>
#include <arch/page_types.h>
#include <arch/processor.h>
#include <arch/special_insns.h>
#include <arch/traps.h>

#define SIGILL		4
#define SIGTRAP		5
#define SIGBUS		7
#define SIGFPE		8
#define SIGSEGV		11

/* The bottom of the user address space's top page: no trap site lies below it. */
#define BUG_ADDR_MIN	0x7ffffffff000UL

int is_valid_bugaddr(unsigned long addr)
{
	if (addr < BUG_ADDR_MIN)
		return 0;
	const unsigned char *p = (const unsigned char *)addr;

	return p[0] == ARCH_BUG_OPCODE0 && p[1] == ARCH_BUG_OPCODE1;
}

bool handle_bug(struct pt_regs *regs)
{
	if (!is_valid_bugaddr(regs->ip))
		return false;

	if (report_bug(regs->ip, regs) == BUG_TRAP_TYPE_WARN) {
		/* A warning: go on after the trap instruction. */
		regs->ip += ARCH_BUG_INSN_LEN;
		return true;
	}
	return false;
}

/* A trap nothing handled: a fix-up of the faulting instruction, or an oops. */
static void do_error_trap(struct pt_regs *regs, long error_code, const char *str,
			  unsigned int trapnr, int signr)
{
	if (!user_mode(regs) && fixup_exception(regs, trapnr, error_code, 0))
		return;
	(void)signr;
	die(str, regs, error_code);
}

void exc_divide_error(struct pt_regs *regs)
{
	do_error_trap(regs, 0, "divide error", X86_TRAP_DE, SIGFPE);
}

void exc_overflow(struct pt_regs *regs)
{
	do_error_trap(regs, 0, "overflow", X86_TRAP_OF, SIGSEGV);
}

void exc_bounds(struct pt_regs *regs)
{
	do_error_trap(regs, 0, "bounds", X86_TRAP_BR, SIGSEGV);
}

void exc_invalid_op(struct pt_regs *regs)
{
	if (!user_mode(regs) && handle_bug(regs))
		return;
	do_error_trap(regs, 0, "invalid opcode", X86_TRAP_UD, SIGILL);
}

void exc_device_not_available(struct pt_regs *regs)
{
	do_error_trap(regs, 0, "device not available", X86_TRAP_NM, SIGSEGV);
}

void exc_coproc_segment_overrun(struct pt_regs *regs)
{
	do_error_trap(regs, 0, "coprocessor segment overrun", X86_TRAP_OLD_MF, SIGSEGV);
}

void exc_invalid_tss(struct pt_regs *regs, unsigned long error_code)
{
	do_error_trap(regs, error_code, "invalid TSS", X86_TRAP_TS, SIGSEGV);
}

void exc_segment_not_present(struct pt_regs *regs, unsigned long error_code)
{
	do_error_trap(regs, error_code, "segment not present", X86_TRAP_NP, SIGBUS);
}

void exc_stack_segment(struct pt_regs *regs, unsigned long error_code)
{
	do_error_trap(regs, error_code, "stack segment", X86_TRAP_SS, SIGBUS);
}

void exc_alignment_check(struct pt_regs *regs, unsigned long error_code)
{
	do_error_trap(regs, error_code, "alignment check", X86_TRAP_AC, SIGBUS);
}

void exc_coprocessor_error(struct pt_regs *regs)
{
	do_error_trap(regs, 0, "coprocessor error", X86_TRAP_MF, SIGFPE);
}

void exc_simd_coprocessor_error(struct pt_regs *regs)
{
	do_error_trap(regs, 0, "SIMD coprocessor error", X86_TRAP_XF, SIGFPE);
}

void exc_spurious_interrupt_bug(struct pt_regs *regs)
{
	/* A spurious interrupt on vector 15 of old local APICs: nothing to do. */
}

void exc_virtualization_exception(struct pt_regs *regs)
{
	do_error_trap(regs, 0, "VE fault", X86_TRAP_GP, SIGSEGV);
}

void exc_control_protection(struct pt_regs *regs, unsigned long error_code)
{
	do_error_trap(regs, error_code, "control protection fault", X86_TRAP_CP, SIGSEGV);
}

void exc_general_protection(struct pt_regs *regs, unsigned long error_code)
{
	if (!user_mode(regs) && fixup_exception(regs, X86_TRAP_GP, error_code, 0))
		return;
	/*
	 * Without the instruction decoder the faulting address is not known: a selector error
	 * code names a segment, error code 0 is most often a non-canonical address.
	 */
	if (error_code)
		die("general protection fault", regs, error_code);
	else
		die("general protection fault, maybe for a non-canonical address", regs, 0);
}

void exc_int3(struct pt_regs *regs)
{
	/* No breakpoint users (probes, debugger) exist yet: a stray INT3 is a bug. */
	do_error_trap(regs, 0, "int3", X86_TRAP_BP, SIGTRAP);
}

void exc_debug(struct pt_regs *regs)
{
	unsigned long dr6 = native_read_dr6();

	/* Nothing arms breakpoints or single-stepping yet: clear the status and go on. */
	__asm__ __volatile__("mov %0, %%db6" : : "r"(0xffff0ff0UL));
	pr_warn("Unexpected debug exception at %pS (dr6 %#lx)\n", (void *)regs->ip, dr6);
	regs->flags &= ~0x100UL;	/* TF */
}

/* exc_nmi(), the NMI entry, is in nmi.cpp with the handler chains. */

void exc_machine_check(struct pt_regs *regs)
{
	die("machine check", regs, 0);
	panic("Machine check");
}

/*
 * Whether @address lies in the guard page below a stack of the current task: then the stack
 * ran into it.
 */
static bool get_stack_guard_info(unsigned long address, struct stack_info *info)
{
	if (get_stack_info_noinstr((unsigned long *)address, nullptr, info))
		return false;
	return get_stack_info_noinstr((unsigned long *)(address + PAGE_SIZE), nullptr, info);
}

/*
 * A fault while delivering a fault.  On the kernel side this is nearly always a stack
 * overflow: the page fault of the guard page could not push its frame.
 */
void exc_double_fault(struct pt_regs *regs, unsigned long error_code)
{
	struct stack_info info;
	unsigned long address = read_cr2();

	if (!user_mode(regs) && get_stack_guard_info(address, &info))
		handle_stack_overflow(regs, address, &info);

	pr_emerg("PANIC: double fault, error_code: 0x%lx\n", error_code);
	die("double fault", regs, error_code);
	panic("Machine halted.");
}
