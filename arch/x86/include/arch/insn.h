/*
 * x86-64 instruction decoder: enough of an instruction to know its length, its opcode, its
 * ModRM/SIB operands, displacement and immediate.  Used by fault handlers that must reason about
 * the instruction that faulted.  VEX/EVEX-encoded instructions are not decoded.
 */
#pragma once

#include <norvu/types.h>

#define MAX_INSN_SIZE	15

enum insn_mode {
	INSN_MODE_32,
	INSN_MODE_64,
	INSN_MODE_KERN,		/* the kernel's mode: 64-bit */
	INSN_NUM_MODES,
};

struct insn_field {
	union {
		s32 value;
		u8 bytes[4];
	};
	u8 got;		/* decoded */
	u8 nbytes;
};

struct insn {
	struct insn_field prefixes;	/* legacy prefixes, last four kept in bytes[] */
	struct insn_field rex_prefix;
	struct insn_field opcode;	/* bytes[0] is 0x0f for two- and three-byte opcodes */
	struct insn_field modrm;
	struct insn_field sib;
	struct insn_field displacement;
	struct insn_field immediate;	/* immediate1 */
	struct insn_field immediate2;	/* high half of a 64-bit immediate */

	u8 opnd_bytes;
	u8 addr_bytes;
	u8 length;
	u8 x86_64;
	u8 seg_prefix;			/* 0 or the segment-override prefix byte */

	const u8 *kaddr;		/* the instruction's bytes */
	const u8 *next_byte;
};

#define X86_MODRM_MOD(modrm)	(((modrm) & 0xc0) >> 6)
#define X86_MODRM_REG(modrm)	(((modrm) & 0x38) >> 3)
#define X86_MODRM_RM(modrm)	((modrm) & 0x07)
#define X86_SIB_SCALE(sib)	(((sib) & 0xc0) >> 6)
#define X86_SIB_INDEX(sib)	(((sib) & 0x38) >> 3)
#define X86_SIB_BASE(sib)	((sib) & 0x07)
#define X86_REX_W(rex)		((rex) & 8)
#define X86_REX_R(rex)		((rex) & 4)
#define X86_REX_X(rex)		((rex) & 2)
#define X86_REX_B(rex)		((rex) & 1)

/*
 * Decodes the instruction in the @buf_len bytes at @kaddr: 0 on success (insn->length is then
 * its length), -EINVAL when the bytes are no instruction the decoder knows or are too few.
 */
int insn_decode(struct insn *insn, const void *kaddr, int buf_len, enum insn_mode m);

static inline int insn_decode_kernel(struct insn *insn, const void *kaddr)
{
	return insn_decode(insn, kaddr, MAX_INSN_SIZE, INSN_MODE_KERN);
}

/* Whether the decoded instruction has a memory operand (ModRM with mod != 3). */
static inline bool insn_has_mem_operand(const struct insn *insn)
{
	return insn->modrm.nbytes && X86_MODRM_MOD(insn->modrm.value) != 3;
}
