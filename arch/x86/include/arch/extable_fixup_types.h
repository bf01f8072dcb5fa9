/*
 * Exception-table entry types and the layout of an entry's data word.
 *
 * data bits 0-7 type, bits 8-11 register (general registers in the instruction-encoding order:
 * 0 ax, 1 cx, 2 dx, 3 bx, 4 sp, 5 bp, 6 si, 7 di, 8-15 r8-r15; for segment loads 8-11 are
 * DS, ES, FS, GS), bits 12-15 flags (clear ax, clear dx), bits 16-31 a signed immediate.
 * Usable from assembly: plain numbers only.
 */
#pragma once

#define EX_DATA_TYPE_MASK		0x000000ff
#define EX_DATA_REG_MASK		0x00000f00
#define EX_DATA_FLAG_MASK		0x0000f000
#define EX_DATA_IMM_MASK		0xffff0000

#define EX_DATA_REG_SHIFT		8
#define EX_DATA_FLAG_SHIFT		12
#define EX_DATA_IMM_SHIFT		16

#define EX_DATA_REG(reg)		((reg) << EX_DATA_REG_SHIFT)
#define EX_DATA_FLAG(flag)		((flag) << EX_DATA_FLAG_SHIFT)
#define EX_DATA_IMM(imm)		(((imm) & 0xffff) << EX_DATA_IMM_SHIFT)

/* Register numbers. */
#define EX_REG_AX			0
#define EX_REG_CX			1
#define EX_REG_DX			2
#define EX_REG_BX			3
#define EX_REG_SP			4
#define EX_REG_BP			5
#define EX_REG_SI			6
#define EX_REG_DI			7
#define EX_REG_DS			8
#define EX_REG_ES			9
#define EX_REG_FS			10
#define EX_REG_GS			11

/* Flags. */
#define EX_FLAG_CLEAR_AX		EX_DATA_FLAG(1)
#define EX_FLAG_CLEAR_DX		EX_DATA_FLAG(2)
#define EX_FLAG_CLEAR_AX_DX		EX_DATA_FLAG(3)

/* Types. */
#define EX_TYPE_NONE			 0
#define EX_TYPE_DEFAULT			 1
#define EX_TYPE_FAULT			 2
#define EX_TYPE_UACCESS			 3
/* 4 is unused */
#define EX_TYPE_CLEAR_FS		 5
#define EX_TYPE_FPU_RESTORE		 6
#define EX_TYPE_BPF			 7
#define EX_TYPE_WRMSR			 8
#define EX_TYPE_RDMSR			 9
#define EX_TYPE_WRMSR_SAFE		10	/* register := -EIO */
#define EX_TYPE_RDMSR_SAFE		11	/* register := -EIO */
#define EX_TYPE_WRMSR_IN_MCE		12
#define EX_TYPE_RDMSR_IN_MCE		13
#define EX_TYPE_DEFAULT_MCE_SAFE	14
#define EX_TYPE_FAULT_MCE_SAFE		15
#define EX_TYPE_POP_REG			16	/* sp += sizeof(long) */
#define EX_TYPE_IMM_REG			17	/* register := (long)imm */
#define EX_TYPE_EFAULT_REG		(EX_TYPE_IMM_REG | EX_DATA_IMM(-14))
#define EX_TYPE_ZERO_REG		(EX_TYPE_IMM_REG | EX_DATA_IMM(0))
#define EX_TYPE_ONE_REG			(EX_TYPE_IMM_REG | EX_DATA_IMM(1))
#define EX_TYPE_POP_ZERO		(EX_TYPE_POP_REG | EX_DATA_IMM(0))
#define EX_TYPE_SGX			18
#define EX_TYPE_UCOPY_LEN		19	/* cx := reg + imm * cx */
#define EX_TYPE_UCOPY_LEN1		(EX_TYPE_UCOPY_LEN | EX_DATA_IMM(1))
#define EX_TYPE_UCOPY_LEN4		(EX_TYPE_UCOPY_LEN | EX_DATA_IMM(4))
#define EX_TYPE_UCOPY_LEN8		(EX_TYPE_UCOPY_LEN | EX_DATA_IMM(8))
#define EX_TYPE_ZEROPAD			20	/* load ax from dx zero-padded */
#define EX_TYPE_ERETU			21
#define EX_TYPE_MAX			21

/* A whole data word. */
#define EX_DATA(type, reg, flags, imm)						\
	((type) | EX_DATA_REG(reg) | (flags) | EX_DATA_IMM(imm))
