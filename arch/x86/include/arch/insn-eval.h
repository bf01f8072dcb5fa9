/* Evaluating a decoded instruction's operands against a saved register frame. */
#pragma once

#include <norvu/compiler.h>
#include <norvu/uaccess.h>
#include <arch/insn.h>
#include <arch/ptrace.h>

/* The effective address of the memory operand, or (void __user *)-1 when it has none or it
 * cannot be computed. */
void __user *insn_get_addr_ref(struct insn *insn, struct pt_regs *regs);

/* The saved register named by the ModRM reg field, or NULL. */
unsigned long *insn_get_modrm_reg_ptr(struct insn *insn, struct pt_regs *regs);

/* The saved register named by the ModRM rm field (register operand), or NULL. */
unsigned long *insn_get_modrm_rm_ptr(struct insn *insn, struct pt_regs *regs);
