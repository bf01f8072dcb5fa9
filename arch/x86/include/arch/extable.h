/*
 * Exception tables: the kernel instructions that may fault, where to resume and how.
 *
 * An entry holds three 32-bit values: the faulting instruction and the resume address, each
 * relative to its own field, and a data word: type in bits 0-7, register number in bits 8-11
 * (in the instruction-encoding order: 0 ax, 1 cx, 2 dx, 3 bx, 4 sp, 5 bp, 6 si, 7 di, 8-15
 * r8-r15), flags in bits 12-15 (clear ax, clear dx) and a signed 16-bit immediate in bits 16-31.
 */
#pragma once

#define EX_TYPE_NONE			 0
#define EX_TYPE_DEFAULT			 1
#define EX_TYPE_FAULT			 2
#define EX_TYPE_UACCESS			 3
#define EX_TYPE_CLEAR_FS		 5
#define EX_TYPE_FPU_RESTORE		 6
#define EX_TYPE_BPF			 7
#define EX_TYPE_WRMSR			 8
#define EX_TYPE_RDMSR			 9
#define EX_TYPE_WRMSR_SAFE		10
#define EX_TYPE_RDMSR_SAFE		11
#define EX_TYPE_WRMSR_IN_MCE		12
#define EX_TYPE_RDMSR_IN_MCE		13
#define EX_TYPE_DEFAULT_MCE_SAFE	14
#define EX_TYPE_FAULT_MCE_SAFE		15
#define EX_TYPE_POP_REG			16
#define EX_TYPE_IMM_REG			17
#define EX_TYPE_EFAULT_REG		17	/* with the immediate -EFAULT */
#define EX_TYPE_SGX			18
#define EX_TYPE_UCOPY_LEN		19
#define EX_TYPE_ZEROPAD			20
#define EX_TYPE_ERETU			21
#define EX_TYPE_MAX			21

#define EX_DATA_TYPE_MASK		0x000000ff
#define EX_DATA_REG_MASK		0x00000f00
#define EX_DATA_FLAG_MASK		0x0000f000
#define EX_DATA_IMM_MASK		0xffff0000
#define EX_DATA_REG_SHIFT		8
#define EX_DATA_FLAG_SHIFT		12
#define EX_DATA_IMM_SHIFT		16

#define EX_FLAG_CLEAR_AX		0x1000
#define EX_FLAG_CLEAR_DX		0x2000
#define EX_FLAG_CLEAR_AX_DX		0x3000

#define EX_DATA(type, reg, flags, imm)						\
	((type) | ((reg) << EX_DATA_REG_SHIFT) | (flags) | (((imm) & 0xffff) << EX_DATA_IMM_SHIFT))

#ifdef __ASSEMBLY__

#define _ASM_EXTABLE_TYPE(from, to, type)					\
	.pushsection __ex_table, "a" ;						\
	.balign 4 ;								\
	.long (from) - . ;							\
	.long (to) - . ;							\
	.long type ;								\
	.popsection

#define _ASM_EXTABLE(from, to)	_ASM_EXTABLE_TYPE(from, to, EX_TYPE_DEFAULT)

#else /* !__ASSEMBLY__ */

#include <norvu/compiler.h>

#define _ASM_EXTABLE_TYPE_DATA(from, to, data)					\
	" .pushsection __ex_table, \"a\"\n"					\
	" .balign 4\n"								\
	" .long (" #from ") - .\n"						\
	" .long (" #to ") - .\n"						\
	" .long " __stringify(data) "\n"					\
	" .popsection\n"

#define _ASM_EXTABLE_TYPE(from, to, type)					\
	_ASM_EXTABLE_TYPE_DATA(from, to, type)
#define _ASM_EXTABLE_TYPE_REG(from, to, type, reg)				\
	_ASM_EXTABLE_TYPE_DATA(from, to, (type) | ((reg) << 8))
#define _ASM_EXTABLE(from, to)	_ASM_EXTABLE_TYPE(from, to, EX_TYPE_DEFAULT)

struct exception_table_entry {
	int insn;
	int fixup;
	int data;
};
static_assert(sizeof(struct exception_table_entry) == 12);

struct pt_regs;

/* The entry for the instruction at @addr, or NULL. */
const struct exception_table_entry *search_exception_tables(unsigned long addr);

/*
 * Applies the fix-up of the instruction that faulted in @regs: 1 when there was one (the frame
 * now resumes at the fix-up address), 0 when there is none.
 */
int fixup_exception(struct pt_regs *regs, int trapnr, unsigned long error_code,
		    unsigned long fault_addr);

/* The type of the entry covering @ip, 0 when there is none. */
int ex_get_fixup_type(unsigned long ip);

static inline unsigned long ex_insn_addr(const struct exception_table_entry *x)
{
	return (unsigned long)&x->insn + x->insn;
}

static inline unsigned long ex_fixup_addr(const struct exception_table_entry *x)
{
	return (unsigned long)&x->fixup + x->fixup;
}

extern const struct exception_table_entry __start___ex_table[], __stop___ex_table[];

#endif /* __ASSEMBLY__ */
