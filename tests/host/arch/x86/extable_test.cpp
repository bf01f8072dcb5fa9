/*
 * The exception-table entry format: the fields of the data word, with the type numbers and
 * the conventional register/immediate combinations, and the entry's relative addresses.
 */
#include <gtest/gtest.h>

#include <arch/extable.h>

namespace {

TEST(ExtableData, FieldsDecode)
{
	struct data_case {
		int data;
		int type, reg, flags, imm;
	} cases[] = {
		{ EX_TYPE_DEFAULT, 1, 0, 0, 0 },
		{ EX_TYPE_FAULT, 2, 0, 0, 0 },
		{ EX_TYPE_UACCESS, 3, 0, 0, 0 },
		{ EX_TYPE_CLEAR_FS, 5, 0, 0, 0 },
		{ EX_TYPE_FPU_RESTORE, 6, 0, 0, 0 },
		{ EX_TYPE_BPF, 7, 0, 0, 0 },
		{ EX_TYPE_WRMSR, 8, 0, 0, 0 },
		{ EX_TYPE_RDMSR, 9, 0, 0, 0 },
		{ EX_TYPE_WRMSR_SAFE | EX_DATA_REG(EX_REG_DI), 10, 7, 0, 0 },
		{ EX_TYPE_RDMSR_SAFE | EX_DATA_REG(12), 11, 12, 0, 0 },
		{ EX_TYPE_WRMSR_IN_MCE, 12, 0, 0, 0 },
		{ EX_TYPE_RDMSR_IN_MCE, 13, 0, 0, 0 },
		{ EX_TYPE_DEFAULT_MCE_SAFE, 14, 0, 0, 0 },
		{ EX_TYPE_FAULT_MCE_SAFE, 15, 0, 0, 0 },
		{ EX_TYPE_POP_ZERO | EX_DATA_REG(EX_REG_GS), 16, 11, 0, 0 },
		{ EX_TYPE_EFAULT_REG | EX_DATA_REG(EX_REG_AX), 17, 0, 0, -14 },
		{ EX_TYPE_ZERO_REG | EX_DATA_REG(15), 17, 15, 0, 0 },
		{ EX_TYPE_ONE_REG | EX_DATA_REG(EX_REG_DX), 17, 2, 0, 1 },
		{ EX_TYPE_SGX, 18, 0, 0, 0 },
		{ EX_TYPE_UCOPY_LEN1 | EX_DATA_REG(EX_REG_CX), 19, 1, 0, 1 },
		{ EX_TYPE_UCOPY_LEN4 | EX_DATA_REG(EX_REG_DX), 19, 2, 0, 4 },
		{ EX_TYPE_UCOPY_LEN8 | EX_DATA_REG(EX_REG_SI), 19, 6, 0, 8 },
		{ EX_TYPE_ZEROPAD, 20, 0, 0, 0 },
		{ EX_TYPE_ERETU, 21, 0, 0, 0 },
		{ EX_DATA(EX_TYPE_DEFAULT, 0, EX_FLAG_CLEAR_AX, 0), 1, 0, 0x1000, 0 },
		{ EX_DATA(EX_TYPE_DEFAULT, 0, EX_FLAG_CLEAR_DX, 0), 1, 0, 0x2000, 0 },
		{ EX_DATA(EX_TYPE_FAULT, 3, EX_FLAG_CLEAR_AX_DX, -1), 2, 3, 0x3000, -1 },
		{ EX_DATA(EX_TYPE_IMM_REG, 15, 0, 0x7fff), 17, 15, 0, 0x7fff },
		{ EX_DATA(EX_TYPE_IMM_REG, 0, 0, -0x8000), 17, 0, 0, -0x8000 },
		/* The raw layout: type in the low byte, the immediate in the top half. */
		{ (int)0xfff2011fu, 0x1f, 1, 0, -14 },
	};

	for (const data_case &c : cases) {
		SCOPED_TRACE(c.data);
		EXPECT_EQ(ex_data_type(c.data), c.type);
		EXPECT_EQ(ex_data_reg(c.data), c.reg);
		EXPECT_EQ(ex_data_flags(c.data), c.flags);
		EXPECT_EQ(ex_data_imm(c.data), c.imm);
	}
}

TEST(ExtableData, EntryLayout)
{
	struct exception_table_entry e[2];

	EXPECT_EQ(sizeof(e), 24u);
	EXPECT_EQ((char *)&e[0].fixup - (char *)&e[0], 4);
	EXPECT_EQ((char *)&e[0].data - (char *)&e[0], 8);
	/* Both addresses are relative to their own fields. */
	e[1].insn = 100;
	e[1].fixup = -100;
	EXPECT_EQ(ex_insn_addr(&e[1]), (unsigned long)&e[1].insn + 100);
	EXPECT_EQ(ex_fixup_addr(&e[1]), (unsigned long)&e[1].fixup - 100);
}

} /* namespace */
