/*
 * The instruction decoder: lengths, opcodes and operand sizes of a table of encodings, those it
 * refuses, and the effective addresses and registers it evaluates against a saved frame.
 */
#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

#include <norvu/errno.h>
#include <arch/insn-eval.h>
#include <arch/insn.h>
#include <arch/ptrace.h>

namespace {

TEST(Insn, DecodesLengthsAndOperands)
{
	struct insn_case {
		std::vector<uint8_t> bytes;
		int length;		/* -1: not decoded */
		uint8_t opcode;
		int opnd_bytes;
		bool mem;
	} cases[] = {
		{ { 0x48, 0x8b, 0x06 }, 3, 0x8b, 8, true },			/* mov (%rsi),%rax */
		{ { 0x4c, 0x8b, 0x44, 0x24, 0x08 }, 5, 0x8b, 8, true },	/* mov 8(%rsp),%r8 */
		{ { 0x48, 0x8b, 0x80, 0x00, 0x01, 0, 0 }, 7, 0x8b, 8, true },	/* mov 0x100(%rax) */
		{ { 0x48, 0x8b, 0x05, 1, 2, 3, 4 }, 7, 0x8b, 8, true },	/* rip-relative */
		{ { 0x8b, 0x06 }, 2, 0x8b, 4, true },				/* 32-bit operand */
		{ { 0x66, 0x8b, 0x06 }, 3, 0x8b, 2, true },
		{ { 0x48, 0x89, 0xc3 }, 3, 0x89, 8, false },			/* mov %rax,%rbx */
		{ { 0x48, 0xc7, 0xc0, 1, 0, 0, 0 }, 7, 0xc7, 8, false },	/* mov $1,%rax */
		{ { 0x48, 0xb8, 1, 2, 3, 4, 5, 6, 7, 8 }, 10, 0xb8, 8, false },	/* movabs */
		{ { 0xf6, 0x06, 0x01 }, 3, 0xf6, 4, true },			/* testb $1,(%rsi) */
		{ { 0xf6, 0x16 }, 2, 0xf6, 4, true },				/* notb (%rsi) */
		{ { 0x0f, 0x32 }, 2, 0x0f, 4, false },				/* rdmsr */
		{ { 0x0f, 0xb6, 0x06 }, 3, 0x0f, 4, true },			/* movzbl */
		{ { 0x0f, 0x84, 1, 2, 3, 4 }, 6, 0x0f, 4, false },		/* je rel32 */
		{ { 0x65, 0x48, 0x8b, 0x04, 0x25, 0, 0, 0, 0 }, 9, 0x8b, 8, true },
		{ { 0xc3 }, 1, 0xc3, 4, false },
		{ { 0x48, 0x8b }, -1, 0, 0, false },				/* truncated */
		{ { 0xc5, 0xf9, 0x6f, 0x06 }, -1, 0, 0, false },		/* VEX */
		{ { 0x06 }, -1, 0, 0, false },					/* invalid in 64-bit */
	};

	for (const insn_case &c : cases) {
		struct insn insn;
		int ret = insn_decode(&insn, c.bytes.data(), (int)c.bytes.size(), INSN_MODE_KERN);

		SCOPED_TRACE(testing::PrintToString(c.bytes));
		if (c.length < 0) {
			EXPECT_EQ(ret, -EINVAL);
			continue;
		}
		ASSERT_EQ(ret, 0);
		EXPECT_EQ(insn.length, c.length);
		EXPECT_EQ(insn.opcode.bytes[0], c.opcode);
		EXPECT_EQ(insn.opnd_bytes, c.opnd_bytes);
		EXPECT_EQ(insn_has_mem_operand(&insn), c.mem);
	}
}

TEST(Insn, EffectiveAddressesAndRegisters)
{
	struct pt_regs regs = {};

	regs.ax = 0x1000;
	regs.si = 0x2000;
	regs.sp = 0x3000;
	regs.r8 = 0x10;
	regs.r12 = 0x4000;
	regs.r13 = 0x5000;
	regs.ip = 0xffffffff81000000UL;

	struct addr_case {
		std::vector<uint8_t> bytes;
		unsigned long addr;
		unsigned long *dest;
	} cases[] = {
		{ { 0x48, 0x8b, 0x06 }, 0x2000, &regs.ax },			/* (%rsi) -> rax */
		{ { 0x4c, 0x8b, 0x44, 0x24, 0x08 }, 0x3008, &regs.r8 },	/* 8(%rsp) -> r8 */
		{ { 0x49, 0x8b, 0x04, 0x24 }, 0x4000, &regs.ax },		/* (%r12) */
		{ { 0x49, 0x8b, 0x45, 0x00 }, 0x5000, &regs.ax },		/* 0(%r13) */
		{ { 0x4a, 0x8b, 0x5c, 0x46, 0xf8 }, 0x2000 + 0x20 - 8, &regs.bx },	/* -8(%rsi,%r8,2) */
		{ { 0x48, 0x8b, 0x80, 0x00, 0x01, 0, 0 }, 0x1100, &regs.ax },
		{ { 0x48, 0x8b, 0x05, 0x10, 0, 0, 0 }, 0xffffffff81000017UL, &regs.ax },
		{ { 0x48, 0x8b, 0x04, 0x25, 0x00, 0x10, 0, 0 }, 0x1000, &regs.ax },	/* absolute */
		{ { 0x67, 0x8b, 0x46, 0xff }, 0x1fff, &regs.ax },		/* 32-bit address */
	};

	for (const addr_case &c : cases) {
		struct insn insn;

		SCOPED_TRACE(testing::PrintToString(c.bytes));
		ASSERT_EQ(insn_decode(&insn, c.bytes.data(), (int)c.bytes.size(), INSN_MODE_KERN), 0);
		EXPECT_EQ((unsigned long)insn_get_addr_ref(&insn, &regs), c.addr);
		EXPECT_EQ(insn_get_modrm_reg_ptr(&insn, &regs), c.dest);
	}

	/* No memory operand, or a segment base the frame does not hold: no address. */
	struct insn insn;
	const uint8_t reg_mov[] = { 0x48, 0x89, 0xc3 };
	const uint8_t gs_mov[] = { 0x65, 0x48, 0x8b, 0x06 };
	ASSERT_EQ(insn_decode(&insn, reg_mov, sizeof(reg_mov), INSN_MODE_KERN), 0);
	EXPECT_EQ((long)insn_get_addr_ref(&insn, &regs), -1L);
	EXPECT_EQ(insn_get_modrm_rm_ptr(&insn, &regs), &regs.bx);
	ASSERT_EQ(insn_decode(&insn, gs_mov, sizeof(gs_mov), INSN_MODE_KERN), 0);
	EXPECT_EQ((long)insn_get_addr_ref(&insn, &regs), -1L);
}

} /* namespace */
