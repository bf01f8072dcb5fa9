/*
 * Operands of a decoded instruction, evaluated against the register frame saved when it
 * trapped: the register its ModRM fields name and the effective address of its memory operand.
 */
#include <norvu/kernel.h>
#include <arch/insn-eval.h>
#include <arch/ptrace.h>

static unsigned long *regs_slot(struct pt_regs *regs, int regno)
{
	int offset = pt_regs_offset(regs, regno);

	if (offset < 0)
		return nullptr;
	return (unsigned long *)((char *)regs + offset);
}

unsigned long *insn_get_modrm_reg_ptr(struct insn *insn, struct pt_regs *regs)
{
	if (!insn->modrm.nbytes)
		return nullptr;
	int regno = X86_MODRM_REG(insn->modrm.value);

	if (X86_REX_R(insn->rex_prefix.value))
		regno += 8;
	return regs_slot(regs, regno);
}

unsigned long *insn_get_modrm_rm_ptr(struct insn *insn, struct pt_regs *regs)
{
	if (!insn->modrm.nbytes || X86_MODRM_MOD(insn->modrm.value) != 3)
		return nullptr;
	int regno = X86_MODRM_RM(insn->modrm.value);

	if (X86_REX_B(insn->rex_prefix.value))
		regno += 8;
	return regs_slot(regs, regno);
}

void __user *insn_get_addr_ref(struct insn *insn, struct pt_regs *regs)
{
	void __user *bad = (void __user *)-1L;
	unsigned long addr;
	int mod, rm;

	if (!insn_has_mem_operand(insn))
		return bad;
	/* FS and GS bases are not tracked in the frame: such operands are not evaluated. */
	if (insn->seg_prefix == 0x64 || insn->seg_prefix == 0x65)
		return bad;

	mod = X86_MODRM_MOD(insn->modrm.value);
	rm = X86_MODRM_RM(insn->modrm.value);
	addr = (unsigned long)(long)insn->displacement.value;

	if (insn->sib.nbytes) {
		int sib = insn->sib.value;
		int base = X86_SIB_BASE(sib) + (X86_REX_B(insn->rex_prefix.value) ? 8 : 0);
		int index = X86_SIB_INDEX(sib) + (X86_REX_X(insn->rex_prefix.value) ? 8 : 0);

		/* Index 4 (rsp) means none; base 5 with mod 0 means a displacement alone. */
		if (index != 4) {
			unsigned long *p = regs_slot(regs, index);

			if (!p)
				return bad;
			addr += *p << X86_SIB_SCALE(sib);
		}
		if (!(mod == 0 && X86_SIB_BASE(sib) == 5)) {
			unsigned long *p = regs_slot(regs, base);

			if (!p)
				return bad;
			addr += *p;
		}
	} else if (mod == 0 && rm == 5) {
		/* RIP-relative: from the end of the instruction. */
		addr += regs->ip + insn->length;
	} else {
		unsigned long *p = regs_slot(regs, rm + (X86_REX_B(insn->rex_prefix.value) ? 8 : 0));

		if (!p)
			return bad;
		addr += *p;
	}
	if (insn->addr_bytes == 4)
		addr &= 0xffffffffUL;
	return (void __user *)addr;
}
