/*
 * Exception-table fix-ups: when an instruction listed in an exception table faults, the trap
 * handlers call fixup_exception(), which applies the recovery the entry's type names and makes
 * the saved frame resume at the entry's fix-up address.
 */
#include <norvu/kernel.h>
#include <norvu/bug.h>
#include <norvu/errno.h>
#include <arch/extable.h>
#include <arch/ptrace.h>
#include <arch/traps.h>
#include <arch/page_types.h>

/*
 * The kernel's own table.  Entries are looked up by exact instruction address; the table is
 * short and unsorted (no build step sorts it), so a linear scan.  The generic search over
 * sorted kernel, module and BPF tables replaces this.
 */
__weak const struct exception_table_entry *search_exception_tables(unsigned long addr)
{
	const struct exception_table_entry *e;

	for (e = __start___ex_table; e < __stop___ex_table; e++) {
		if (ex_insn_addr(e) == addr)
			return e;
	}
	return nullptr;
}

/* The largest valid user pointer with 4-level paging (the top page is never mapped). */
#define USER_PTR_MAX	0x00007ffffffff000UL

static inline int ex_type(const struct exception_table_entry *e)
{
	return e->data & EX_DATA_TYPE_MASK;
}

static inline int ex_reg(const struct exception_table_entry *e)
{
	return (e->data & EX_DATA_REG_MASK) >> EX_DATA_REG_SHIFT;
}

static inline int ex_imm(const struct exception_table_entry *e)
{
	return (s16)((u32)e->data >> EX_DATA_IMM_SHIFT);
}

/* The saved register of the given number; invalid numbers warn and write a scratch word. */
static unsigned long *pt_regs_nr(struct pt_regs *regs, int nr)
{
	static unsigned long scratch;
	int offset = pt_regs_offset(regs, nr);

	if (WARN_ON_ONCE(offset < 0))
		return &scratch;
	return (unsigned long *)((char *)regs + offset);
}

static bool ex_handler_default(const struct exception_table_entry *e, struct pt_regs *regs)
{
	if (e->data & EX_FLAG_CLEAR_AX)
		regs->ax = 0;
	if (e->data & EX_FLAG_CLEAR_DX)
		regs->dx = 0;
	regs->ip = ex_fixup_addr(e);
	return true;
}

static bool ex_handler_fault(const struct exception_table_entry *e, struct pt_regs *regs,
			     int trapnr)
{
	regs->ax = trapnr;
	return ex_handler_default(e, regs);
}

static bool ex_handler_uaccess(const struct exception_table_entry *e, struct pt_regs *regs,
			       int trapnr, unsigned long fault_address)
{
	static bool warned;

	if (trapnr == X86_TRAP_GP && fault_address > USER_PTR_MAX + PAGE_SIZE && !warned) {
		warned = true;
		WARN(1, "General protection fault in user access. Non-canonical address?");
	}
	return ex_handler_default(e, regs);
}

static bool ex_handler_msr(const struct exception_table_entry *e, struct pt_regs *regs,
			   bool wrmsr, bool safe, int reg)
{
	static bool warned_write, warned_read;

	if (!safe && wrmsr && !warned_write) {
		warned_write = true;
		pr_warn("unchecked MSR access error: WRMSR to 0x%x "
			"(tried to write 0x%08x%08x) at rIP: 0x%lx (%pS)\n",
			(unsigned int)regs->cx, (unsigned int)regs->dx, (unsigned int)regs->ax,
			regs->ip, (void *)regs->ip);
		show_stack_regs(regs);
	}
	if (!safe && !wrmsr && !warned_read) {
		warned_read = true;
		pr_warn("unchecked MSR access error: RDMSR from 0x%x at rIP: 0x%lx (%pS)\n",
			(unsigned int)regs->cx, regs->ip, (void *)regs->ip);
		show_stack_regs(regs);
	}
	if (!wrmsr) {
		/* Pretend the read returned 0. */
		regs->ax = 0;
		regs->dx = 0;
	}
	if (safe)
		*pt_regs_nr(regs, reg) = (unsigned long)-EIO;
	return ex_handler_default(e, regs);
}

static bool ex_handler_clear_fs(const struct exception_table_entry *e, struct pt_regs *regs)
{
	__asm__ __volatile__("mov %0, %%fs" : : "rm"(0));
	return ex_handler_default(e, regs);
}

static bool ex_handler_imm_reg(const struct exception_table_entry *e, struct pt_regs *regs,
			       int reg, int imm)
{
	*pt_regs_nr(regs, reg) = (long)imm;
	return ex_handler_default(e, regs);
}

static bool ex_handler_ucopy_len(const struct exception_table_entry *e, struct pt_regs *regs,
				 int trapnr, unsigned long fault_address, int reg, int imm)
{
	regs->cx = (unsigned long)imm * regs->cx + *pt_regs_nr(regs, reg);
	return ex_handler_uaccess(e, regs, trapnr, fault_address);
}

int ex_get_fixup_type(unsigned long ip)
{
	const struct exception_table_entry *e = search_exception_tables(ip);

	return e ? ex_type(e) : EX_TYPE_NONE;
}

int fixup_exception(struct pt_regs *regs, int trapnr, unsigned long error_code,
		    unsigned long fault_addr)
{
	const struct exception_table_entry *e = search_exception_tables(regs->ip);
	static bool fpu_warned;

	if (!e)
		return 0;

	int type = ex_type(e), reg = ex_reg(e), imm = ex_imm(e);

	switch (type) {
	case EX_TYPE_DEFAULT:
	case EX_TYPE_DEFAULT_MCE_SAFE:
		return ex_handler_default(e, regs);
	case EX_TYPE_FAULT:
	case EX_TYPE_FAULT_MCE_SAFE:
		return ex_handler_fault(e, regs, trapnr);
	case EX_TYPE_UACCESS:
		return ex_handler_uaccess(e, regs, trapnr, fault_addr);
	case EX_TYPE_CLEAR_FS:
		return ex_handler_clear_fs(e, regs);
	case EX_TYPE_FPU_RESTORE:
		if (!fpu_warned) {
			fpu_warned = true;
			WARN(1, "Bad FPU state detected at %pB, reinitializing FPU registers.",
			     (void *)regs->ip);
		}
		return ex_handler_default(e, regs);
	case EX_TYPE_WRMSR:
		return ex_handler_msr(e, regs, true, false, reg);
	case EX_TYPE_RDMSR:
		return ex_handler_msr(e, regs, false, false, reg);
	case EX_TYPE_WRMSR_SAFE:
		return ex_handler_msr(e, regs, true, true, reg);
	case EX_TYPE_RDMSR_SAFE:
		return ex_handler_msr(e, regs, false, true, reg);
	case EX_TYPE_POP_REG:
		regs->sp += sizeof(long);
		return ex_handler_imm_reg(e, regs, reg, imm);
	case EX_TYPE_IMM_REG:
		return ex_handler_imm_reg(e, regs, reg, imm);
	case EX_TYPE_SGX:
		regs->ax = trapnr | 0x40000000;
		return ex_handler_default(e, regs);
	case EX_TYPE_UCOPY_LEN:
		return ex_handler_ucopy_len(e, regs, trapnr, fault_addr, reg, imm);
	case EX_TYPE_BPF:
	case EX_TYPE_ZEROPAD:
	case EX_TYPE_ERETU:
		/* Their users (JIT, word-at-a-time loads, FRED) do not exist yet. */
		return 0;
	case EX_TYPE_WRMSR_IN_MCE:
	case EX_TYPE_RDMSR_IN_MCE:
	default:
		panic("Bad exception table entry type %d at %pS", type, (void *)regs->ip);
	}
}
