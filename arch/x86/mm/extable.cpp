/*
 * Exception-table fix-ups: when an instruction listed in an exception table faults, the trap
 * handlers call fixup_exception(), which applies the recovery the entry's type names and makes
 * the saved frame resume at the entry's fix-up address.
 *
 * Everything here runs in the context that took the exception (NMI and machine check
 * included): no locks, and only the saved frame of that exception changes.
 */
#include <norvu/kernel.h>
#include <norvu/bpf.h>
#include <norvu/bug.h>
#include <norvu/errno.h>
#include <norvu/panic.h>
#include <norvu/uaccess.h>
#include <arch/cpufeature.h>
#include <arch/extable.h>
#include <arch/fpu/api.h>
#include <arch/insn-eval.h>
#include <arch/page_types.h>
#include <arch/processor-flags.h>
#include <arch/ptrace.h>
#include <arch/segment.h>
#include <arch/special_insns.h>
#include <arch/traps.h>

static inline int ex_type(const struct exception_table_entry *e)
{
	return ex_data_type(e->data);
}

/* The saved register of the given number; an invalid number warns and writes a scratch word. */
static unsigned long *pt_regs_nr(struct pt_regs *regs, int nr)
{
	static unsigned long __scratch;
	int offset = pt_regs_offset(regs, nr);

	if (WARN_ON_ONCE(offset < 0))
		return &__scratch;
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

static bool ex_handler_sgx(const struct exception_table_entry *e, struct pt_regs *regs,
			   int trapnr)
{
	regs->ax = trapnr | 0x40000000;	/* marks a fault of an enclave instruction */
	return ex_handler_default(e, regs);
}


static bool ex_handler_fprestore(const struct exception_table_entry *e, struct pt_regs *regs)
{
	WARN_ONCE(1, "Bad FPU state detected at %pB, reinitializing FPU registers.\n",
		  (void *)instruction_pointer(regs));
	fpu_reset_from_exception_fixup();
	return ex_handler_default(e, regs);
}

/*
 * A user access that faulted.  A general-protection fault there most likely came from a
 * non-canonical address that slipped past the user-pointer checks: worth a warning.
 */
bool ex_handler_uaccess(const struct exception_table_entry *fixup, struct pt_regs *regs,
			int trapnr, unsigned long fault_address)
{
	WARN_ONCE(trapnr == X86_TRAP_GP && fault_address > USER_PTR_MAX + PAGE_SIZE,
		  "General protection fault in user access. Non-canonical address?\n");
	return ex_handler_default(fixup, regs);
}

bool ex_handler_msr(const struct exception_table_entry *fixup, struct pt_regs *regs, bool wrmsr,
		    bool safe, int reg)
{
	static bool warned_write, warned_read;

	if (!safe && wrmsr && !warned_write) {
		warned_write = true;
		pr_warn("unchecked MSR access error: WRMSR to 0x%x (tried to write 0x%08x%08x) "
			"at rIP: 0x%lx (%pS)\n",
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
	return ex_handler_default(fixup, regs);
}

/* An MSR access that faulted while a machine check was being handled: nothing is safe now. */
__weak void ex_handler_msr_mce(struct pt_regs *regs, bool wrmsr)
{
	if (wrmsr)
		pr_emerg("mce: MSR access error: WRMSR to 0x%x (tried to write 0x%08x%08x) "
			 "at rIP: 0x%lx (%pS)\n",
			 (unsigned int)regs->cx, (unsigned int)regs->dx, (unsigned int)regs->ax,
			 regs->ip, (void *)regs->ip);
	else
		pr_emerg("mce: MSR access error: RDMSR from 0x%x at rIP: 0x%lx (%pS)\n",
			 (unsigned int)regs->cx, regs->ip, (void *)regs->ip);
	show_stack_regs(regs);
	panic("MCA architectural violation!\n");
}

/* A segment load of FS faulted: load the null selector instead. */
static bool ex_handler_clear_fs(const struct exception_table_entry *e, struct pt_regs *regs)
{
	/* Loading null does not clear the base on these processors; a real selector first does. */
	if (boot_cpu_has_bug(X86_BUG_NULL_SEG))
		__asm__ __volatile__("mov %0, %%fs" : : "rm"((u16)__USER_DS));
	__asm__ __volatile__("mov %0, %%fs" : : "rm"((u16)0));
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

/*
 * An 8-byte load from a possibly unaligned address ran into an unmapped page: the caller wants
 * the bytes beyond the page boundary read as zero.  Redo the load from the aligned word, which
 * lies wholly in the mapped page, and shift out the bytes before the address.
 */
bool ex_handler_zeropad(const struct exception_table_entry *e, struct pt_regs *regs,
			unsigned long fault_addr)
{
	struct insn insn;
	const unsigned long mask = sizeof(long) - 1;
	unsigned long offset, addr, next_ip, len;
	unsigned long *reg;

	next_ip = ex_fixup_addr(e);
	len = next_ip - regs->ip;
	if (len > MAX_INSN_SIZE)
		return false;
	if (insn_decode(&insn, (void *)regs->ip, len, INSN_MODE_KERN))
		return false;
	if (insn.length != len)
		return false;
	if (insn.opcode.bytes[0] != 0x8b || insn.opcode.nbytes != 1)
		return false;
	if (insn.opnd_bytes != sizeof(long))
		return false;

	addr = (unsigned long)insn_get_addr_ref(&insn, regs);
	if (addr == ~0UL)
		return false;

	offset = addr & mask;
	addr = addr & ~mask;
	if (fault_addr != addr + sizeof(long))
		return false;

	reg = insn_get_modrm_reg_ptr(&insn, regs);
	if (!reg)
		return false;

	*reg = *(unsigned long *)addr >> (offset * 8);
	return ex_handler_default(e, regs);
}

/*
 * FRED's return to user mode (ERETU) faulted.  The frame being returned to lies at the saved
 * stack pointer, starting with its error-code slot; rewrite it so that the fault is delivered
 * to user space as if it had happened there.
 */
struct fred_user_frame {
	unsigned long orig_ax;		/* error code */
	unsigned long ip;
	unsigned long csx;
	unsigned long flags;
	unsigned long sp;
	unsigned long ssx;
	unsigned long event_data;
};

#define FRED_CSX_SEL_MASK	0xffffUL
#define FRED_CSX_SL		(3UL << 16)	/* stack level */
#define FRED_CSX_WFE		(1UL << 18)	/* wait for end-branch */
#define FRED_SSX_SEL_MASK	0xffffUL
#define FRED_SSX_NMI		(1UL << 18)

/* The fault frame's event data: the word after the saved registers. */
static unsigned long *fred_event_data(struct pt_regs *regs)
{
	return (unsigned long *)(regs + 1);
}

static bool ex_handler_eretu(const struct exception_table_entry *e, struct pt_regs *regs,
			     unsigned long error_code)
{
	struct fred_user_frame *ureg = (struct fred_user_frame *)regs->sp;
	unsigned long user_ss = ureg->ssx & FRED_SSX_SEL_MASK;
	unsigned long user_cs = ureg->csx & FRED_CSX_SEL_MASK;

	/* The NMI bit of the frame being returned to is what the fault frame will restore. */
	regs->ss = (regs->ss & ~FRED_SSX_NMI) | (ureg->ssx & FRED_SSX_NMI);

	/* The user frame takes the fault's event information and keeps its own selectors. */
	ureg->ssx = (regs->ss & ~FRED_SSX_SEL_MASK) | user_ss;
	ureg->ssx &= ~FRED_SSX_NMI;
	ureg->csx = (regs->cs & ~FRED_CSX_SEL_MASK) | user_cs;
	ureg->csx &= ~(FRED_CSX_SL | FRED_CSX_WFE);
	ureg->event_data = *fred_event_data(regs);
	ureg->orig_ax = error_code;

	return ex_handler_default(e, regs);
}

int ex_get_fixup_type(unsigned long ip)
{
	const struct exception_table_entry *e = search_exception_tables(ip);

	return e ? ex_type(e) : EX_TYPE_NONE;
}

int fixup_exception(struct pt_regs *regs, int trapnr, unsigned long error_code,
		    unsigned long fault_addr)
{
	const struct exception_table_entry *e;
	int type, reg, imm;

	e = search_exception_tables(regs->ip);
	if (!e)
		return 0;

	type = ex_data_type(e->data);
	reg = ex_data_reg(e->data);
	imm = ex_data_imm(e->data);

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
		return ex_handler_fprestore(e, regs);
	case EX_TYPE_BPF:
		return ex_handler_bpf(e, regs);
	case EX_TYPE_WRMSR:
		return ex_handler_msr(e, regs, true, false, reg);
	case EX_TYPE_RDMSR:
		return ex_handler_msr(e, regs, false, false, reg);
	case EX_TYPE_WRMSR_SAFE:
		return ex_handler_msr(e, regs, true, true, reg);
	case EX_TYPE_RDMSR_SAFE:
		return ex_handler_msr(e, regs, false, true, reg);
	case EX_TYPE_WRMSR_IN_MCE:
		ex_handler_msr_mce(regs, true);
	case EX_TYPE_RDMSR_IN_MCE:
		ex_handler_msr_mce(regs, false);
	case EX_TYPE_POP_REG:
		regs->sp += sizeof(long);
		__fallthrough;
	case EX_TYPE_IMM_REG:
		return ex_handler_imm_reg(e, regs, reg, imm);
	case EX_TYPE_SGX:
		return ex_handler_sgx(e, regs, trapnr);
	case EX_TYPE_UCOPY_LEN:
		return ex_handler_ucopy_len(e, regs, trapnr, fault_addr, reg, imm);
	case EX_TYPE_ZEROPAD:
		return ex_handler_zeropad(e, regs, fault_addr);
	case EX_TYPE_ERETU:
		return ex_handler_eretu(e, regs, error_code);
	}
	/* Type 0, the unused 4, or beyond the last: the table itself is broken. */
	BUG();
}
