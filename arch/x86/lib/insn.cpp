/*
 * x86-64 instruction decoder.
 *
 * Prefixes, REX, a one-, two- or three-byte opcode, ModRM, SIB, displacement and immediate.  The
 * opcode tables below say which opcodes take a ModRM byte and what immediate follows; opcodes
 * they do not know (and VEX/EVEX encodings) fail to decode, so a caller never acts on a guess.
 */
#include <norvu/kernel.h>
#include <norvu/errno.h>
#include <arch/insn.h>

enum imm_kind : u8 {
	IMM_NONE,
	IMM_B,		/* 1 byte */
	IMM_W,		/* 2 bytes */
	IMM_Z,		/* 2 or 4 bytes by operand size */
	IMM_V,		/* 2, 4 or 8 bytes by operand size (mov r, imm) */
	IMM_WB,		/* 2 + 1 bytes (enter) */
	IMM_GRP3,	/* F6/F7: an immediate only for /0 and /1 */
};

struct opcode_attr {
	u8 valid : 1;
	u8 modrm : 1;
	u8 imm : 3;	/* enum imm_kind; for F6 GRP3 sized as B, F7 as Z */
	u8 imm_b : 1;	/* GRP3 immediate is one byte (F6) */
};

#define OP(m, i)	{ 1, m, i, 0 }
#define BAD		{ 0, 0, 0, 0 }

static constexpr struct opcode_attr one_byte_table[256] = {
	/* 00 */ OP(1, IMM_NONE), OP(1, IMM_NONE), OP(1, IMM_NONE), OP(1, IMM_NONE),
		 OP(0, IMM_B), OP(0, IMM_Z), BAD, BAD,
	/* 08 */ OP(1, IMM_NONE), OP(1, IMM_NONE), OP(1, IMM_NONE), OP(1, IMM_NONE),
		 OP(0, IMM_B), OP(0, IMM_Z), BAD, BAD /* 0f: escape */,
	/* 10 */ OP(1, IMM_NONE), OP(1, IMM_NONE), OP(1, IMM_NONE), OP(1, IMM_NONE),
		 OP(0, IMM_B), OP(0, IMM_Z), BAD, BAD,
	/* 18 */ OP(1, IMM_NONE), OP(1, IMM_NONE), OP(1, IMM_NONE), OP(1, IMM_NONE),
		 OP(0, IMM_B), OP(0, IMM_Z), BAD, BAD,
	/* 20 */ OP(1, IMM_NONE), OP(1, IMM_NONE), OP(1, IMM_NONE), OP(1, IMM_NONE),
		 OP(0, IMM_B), OP(0, IMM_Z), BAD, BAD,
	/* 28 */ OP(1, IMM_NONE), OP(1, IMM_NONE), OP(1, IMM_NONE), OP(1, IMM_NONE),
		 OP(0, IMM_B), OP(0, IMM_Z), BAD, BAD,
	/* 30 */ OP(1, IMM_NONE), OP(1, IMM_NONE), OP(1, IMM_NONE), OP(1, IMM_NONE),
		 OP(0, IMM_B), OP(0, IMM_Z), BAD, BAD,
	/* 38 */ OP(1, IMM_NONE), OP(1, IMM_NONE), OP(1, IMM_NONE), OP(1, IMM_NONE),
		 OP(0, IMM_B), OP(0, IMM_Z), BAD, BAD,
	/* 40: REX prefixes, handled before the table */
	BAD, BAD, BAD, BAD, BAD, BAD, BAD, BAD, BAD, BAD, BAD, BAD, BAD, BAD, BAD, BAD,
	/* 50 */ OP(0, IMM_NONE), OP(0, IMM_NONE), OP(0, IMM_NONE), OP(0, IMM_NONE),
		 OP(0, IMM_NONE), OP(0, IMM_NONE), OP(0, IMM_NONE), OP(0, IMM_NONE),
	/* 58 */ OP(0, IMM_NONE), OP(0, IMM_NONE), OP(0, IMM_NONE), OP(0, IMM_NONE),
		 OP(0, IMM_NONE), OP(0, IMM_NONE), OP(0, IMM_NONE), OP(0, IMM_NONE),
	/* 60 */ BAD, BAD, BAD, OP(1, IMM_NONE), BAD, BAD, BAD, BAD,
	/* 68 */ OP(0, IMM_Z), OP(1, IMM_Z), OP(0, IMM_B), OP(1, IMM_B),
		 OP(0, IMM_NONE), OP(0, IMM_NONE), OP(0, IMM_NONE), OP(0, IMM_NONE),
	/* 70 */ OP(0, IMM_B), OP(0, IMM_B), OP(0, IMM_B), OP(0, IMM_B),
		 OP(0, IMM_B), OP(0, IMM_B), OP(0, IMM_B), OP(0, IMM_B),
	/* 78 */ OP(0, IMM_B), OP(0, IMM_B), OP(0, IMM_B), OP(0, IMM_B),
		 OP(0, IMM_B), OP(0, IMM_B), OP(0, IMM_B), OP(0, IMM_B),
	/* 80 */ OP(1, IMM_B), OP(1, IMM_Z), BAD, OP(1, IMM_B),
		 OP(1, IMM_NONE), OP(1, IMM_NONE), OP(1, IMM_NONE), OP(1, IMM_NONE),
	/* 88 */ OP(1, IMM_NONE), OP(1, IMM_NONE), OP(1, IMM_NONE), OP(1, IMM_NONE),
		 OP(1, IMM_NONE), OP(1, IMM_NONE), OP(1, IMM_NONE), OP(1, IMM_NONE),
	/* 90 */ OP(0, IMM_NONE), OP(0, IMM_NONE), OP(0, IMM_NONE), OP(0, IMM_NONE),
		 OP(0, IMM_NONE), OP(0, IMM_NONE), OP(0, IMM_NONE), OP(0, IMM_NONE),
	/* 98 */ OP(0, IMM_NONE), OP(0, IMM_NONE), BAD, OP(0, IMM_NONE),
		 OP(0, IMM_NONE), OP(0, IMM_NONE), OP(0, IMM_NONE), OP(0, IMM_NONE),
	/* a0: moffs forms are left out */ BAD, BAD, BAD, BAD,
		 OP(0, IMM_NONE), OP(0, IMM_NONE), OP(0, IMM_NONE), OP(0, IMM_NONE),
	/* a8 */ OP(0, IMM_B), OP(0, IMM_Z), OP(0, IMM_NONE), OP(0, IMM_NONE),
		 OP(0, IMM_NONE), OP(0, IMM_NONE), OP(0, IMM_NONE), OP(0, IMM_NONE),
	/* b0 */ OP(0, IMM_B), OP(0, IMM_B), OP(0, IMM_B), OP(0, IMM_B),
		 OP(0, IMM_B), OP(0, IMM_B), OP(0, IMM_B), OP(0, IMM_B),
	/* b8 */ OP(0, IMM_V), OP(0, IMM_V), OP(0, IMM_V), OP(0, IMM_V),
		 OP(0, IMM_V), OP(0, IMM_V), OP(0, IMM_V), OP(0, IMM_V),
	/* c0 */ OP(1, IMM_B), OP(1, IMM_B), OP(0, IMM_W), OP(0, IMM_NONE),
		 BAD, BAD, OP(1, IMM_B), OP(1, IMM_Z),
	/* c8 */ OP(0, IMM_WB), OP(0, IMM_NONE), OP(0, IMM_W), OP(0, IMM_NONE),
		 OP(0, IMM_NONE), OP(0, IMM_B), BAD, OP(0, IMM_NONE),
	/* d0 */ OP(1, IMM_NONE), OP(1, IMM_NONE), OP(1, IMM_NONE), OP(1, IMM_NONE),
		 BAD, BAD, BAD, OP(0, IMM_NONE),
	/* d8 */ OP(1, IMM_NONE), OP(1, IMM_NONE), OP(1, IMM_NONE), OP(1, IMM_NONE),
		 OP(1, IMM_NONE), OP(1, IMM_NONE), OP(1, IMM_NONE), OP(1, IMM_NONE),
	/* e0 */ OP(0, IMM_B), OP(0, IMM_B), OP(0, IMM_B), OP(0, IMM_B),
		 OP(0, IMM_B), OP(0, IMM_B), OP(0, IMM_B), OP(0, IMM_B),
	/* e8 */ OP(0, IMM_Z), OP(0, IMM_Z), BAD, OP(0, IMM_B),
		 OP(0, IMM_NONE), OP(0, IMM_NONE), OP(0, IMM_NONE), OP(0, IMM_NONE),
	/* f0: prefixes handled before the table */ BAD, OP(0, IMM_NONE), BAD, BAD,
		 OP(0, IMM_NONE), OP(0, IMM_NONE), { 1, 1, IMM_GRP3, 1 }, { 1, 1, IMM_GRP3, 0 },
	/* f8 */ OP(0, IMM_NONE), OP(0, IMM_NONE), OP(0, IMM_NONE), OP(0, IMM_NONE),
		 OP(0, IMM_NONE), OP(0, IMM_NONE), OP(1, IMM_NONE), OP(1, IMM_NONE),
};
static_assert(ARRAY_SIZE(one_byte_table) == 256);

/* Two-byte opcodes (0f xx): which take no ModRM, which take an immediate byte. */
static bool two_byte_valid(u8 op)
{
	switch (op) {
	case 0x04: case 0x0a: case 0x0c: case 0x0e: case 0x0f:
	case 0x24: case 0x25: case 0x26: case 0x27:
	case 0x36: case 0x39: case 0x3b: case 0x3c: case 0x3d: case 0x3e: case 0x3f:
	case 0x7a: case 0x7b:
	case 0xa6: case 0xa7:
		return false;
	}
	return true;
}

static bool two_byte_has_modrm(u8 op)
{
	if (op >= 0x80 && op <= 0x8f)		/* jcc rel32 */
		return false;
	if (op >= 0xc8 && op <= 0xcf)		/* bswap */
		return false;
	switch (op) {
	case 0x05: case 0x06: case 0x07: case 0x08: case 0x09: case 0x0b:
	case 0x30: case 0x31: case 0x32: case 0x33: case 0x34: case 0x35: case 0x37:
	case 0x77: case 0xa0: case 0xa1: case 0xa2: case 0xa8: case 0xa9: case 0xaa:
		return false;
	}
	return true;
}

static int two_byte_imm(u8 op)
{
	if (op >= 0x80 && op <= 0x8f)
		return IMM_Z;
	switch (op) {
	case 0x70: case 0x71: case 0x72: case 0x73: case 0xa4: case 0xac: case 0xba:
	case 0xc2: case 0xc4: case 0xc5: case 0xc6:
		return IMM_B;
	}
	return IMM_NONE;
}

static bool is_legacy_prefix(u8 b)
{
	switch (b) {
	case 0xf0: case 0xf2: case 0xf3:
	case 0x2e: case 0x36: case 0x3e: case 0x26: case 0x64: case 0x65:
	case 0x66: case 0x67:
		return true;
	}
	return false;
}

int insn_decode(struct insn *insn, const void *kaddr, int buf_len, enum insn_mode m)
{
	const u8 *p = (const u8 *)kaddr;
	const u8 *end = p + min(buf_len, MAX_INSN_SIZE);
	bool opnd16 = false, addr32 = false;
	int imm = IMM_NONE, imm_size = 0;
	u8 op;

	*insn = {};
	insn->kaddr = p;
	insn->x86_64 = m != INSN_MODE_32;
	if (!insn->x86_64)
		return -EINVAL;		/* only 64-bit code is decoded */

#define NEXT(dst) do { if (p >= end) return -EINVAL; (dst) = *p++; } while (0)

	/* Legacy prefixes. */
	while (p < end && is_legacy_prefix(*p)) {
		u8 b = *p++;

		if (b == 0x66)
			opnd16 = true;
		if (b == 0x67)
			addr32 = true;
		if (b == 0x2e || b == 0x36 || b == 0x3e || b == 0x26 || b == 0x64 || b == 0x65)
			insn->seg_prefix = b;
		if (insn->prefixes.nbytes < 4)
			insn->prefixes.bytes[insn->prefixes.nbytes] = b;
		insn->prefixes.nbytes++;
	}
	insn->prefixes.got = 1;

	/* REX, which must come right before the opcode. */
	if (p < end && (*p & 0xf0) == 0x40) {
		insn->rex_prefix.value = *p++;
		insn->rex_prefix.nbytes = 1;
	}
	insn->rex_prefix.got = 1;
	insn->opnd_bytes = X86_REX_W(insn->rex_prefix.value) ? 8 : opnd16 ? 2 : 4;
	insn->addr_bytes = addr32 ? 4 : 8;

	/* Opcode. */
	NEXT(op);
	insn->opcode.bytes[0] = op;
	insn->opcode.nbytes = 1;
	bool modrm;

	if (op == 0x0f) {
		u8 op2;

		NEXT(op2);
		insn->opcode.bytes[1] = op2;
		insn->opcode.nbytes = 2;
		if (op2 == 0x38 || op2 == 0x3a) {
			u8 op3;

			NEXT(op3);
			insn->opcode.bytes[2] = op3;
			insn->opcode.nbytes = 3;
			modrm = true;
			imm = op2 == 0x3a ? IMM_B : IMM_NONE;
		} else {
			if (!two_byte_valid(op2))
				return -EINVAL;
			modrm = two_byte_has_modrm(op2);
			imm = two_byte_imm(op2);
		}
	} else {
		const struct opcode_attr a = one_byte_table[op];

		if (!a.valid)
			return -EINVAL;	/* includes VEX (c4/c5) and EVEX (62) */
		modrm = a.modrm;
		imm = a.imm;
		if (imm == IMM_GRP3)
			imm = a.imm_b ? IMM_B : IMM_Z;
	}
	insn->opcode.got = 1;

	/* ModRM, SIB, displacement. */
	if (modrm) {
		u8 mrm, mod, rm;
		int disp = 0;

		NEXT(mrm);
		insn->modrm.value = mrm;
		insn->modrm.nbytes = 1;
		mod = X86_MODRM_MOD(mrm);
		rm = X86_MODRM_RM(mrm);
		/* F6/F7 carry an immediate only as test (/0, /1). */
		if ((op == 0xf6 || op == 0xf7) && insn->opcode.nbytes == 1 &&
		    X86_MODRM_REG(mrm) > 1)
			imm = IMM_NONE;
		if (mod != 3 && rm == 4) {
			u8 sib;

			NEXT(sib);
			insn->sib.value = sib;
			insn->sib.nbytes = 1;
			if (mod == 0 && X86_SIB_BASE(sib) == 5)
				disp = 4;
		}
		if (mod == 1)
			disp = 1;
		else if (mod == 2 || (mod == 0 && rm == 5))
			disp = 4;
		if (end - p < disp)
			return -EINVAL;
		if (disp == 1)
			insn->displacement.value = (s8)p[0];
		else if (disp == 4)
			insn->displacement.value = (s32)(p[0] | p[1] << 8 | p[2] << 16 |
							 (u32)p[3] << 24);
		insn->displacement.nbytes = disp;
		p += disp;
	}
	insn->modrm.got = insn->sib.got = insn->displacement.got = 1;

	/* Immediate. */
	switch (imm) {
	case IMM_B: imm_size = 1; break;
	case IMM_W: imm_size = 2; break;
	case IMM_WB: imm_size = 3; break;
	case IMM_Z: imm_size = insn->opnd_bytes == 2 ? 2 : 4; break;
	case IMM_V: imm_size = insn->opnd_bytes; break;
	}
	if (end - p < imm_size)
		return -EINVAL;
	for (int i = 0; i < imm_size && i < 4; i++)
		insn->immediate.bytes[i] = p[i];
	if (imm_size == 1)
		insn->immediate.value = (s8)p[0];
	else if (imm_size == 2)
		insn->immediate.value = (s16)(p[0] | p[1] << 8);
	insn->immediate.nbytes = imm_size > 4 ? 4 : imm_size;
	if (imm_size == 8) {
		for (int i = 0; i < 4; i++)
			insn->immediate2.bytes[i] = p[4 + i];
		insn->immediate2.nbytes = 4;
	}
	p += imm_size;
	insn->immediate.got = insn->immediate2.got = 1;
#undef NEXT

	insn->next_byte = p;
	insn->length = (u8)(p - (const u8 *)kaddr);
	return 0;
}
