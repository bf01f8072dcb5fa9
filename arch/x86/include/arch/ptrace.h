/*
 * The register frame saved at every entry into the kernel (exception, interrupt, system call).
 *
 * The general registers are pushed by the entry code below the frame the processor pushes
 * (ip, cs, flags, sp, ss); orig_ax holds the error code of an exception, the system-call number
 * of a call, or -1.  The assembly offsets below and the structure must agree.
 */
#pragma once

#define PTREGS_R15		0
#define PTREGS_R14		8
#define PTREGS_R13		16
#define PTREGS_R12		24
#define PTREGS_BP		32
#define PTREGS_BX		40
#define PTREGS_R11		48
#define PTREGS_R10		56
#define PTREGS_R9		64
#define PTREGS_R8		72
#define PTREGS_AX		80
#define PTREGS_CX		88
#define PTREGS_DX		96
#define PTREGS_SI		104
#define PTREGS_DI		112
#define PTREGS_ORIG_AX		120
#define PTREGS_IP		128
#define PTREGS_CS		136
#define PTREGS_FLAGS		144
#define PTREGS_SP		152
#define PTREGS_SS		160
#define PTREGS_SIZE		168

#ifndef __ASSEMBLY__
#include <norvu/types.h>

struct pt_regs {
	unsigned long r15;
	unsigned long r14;
	unsigned long r13;
	unsigned long r12;
	unsigned long bp;
	unsigned long bx;
	unsigned long r11;
	unsigned long r10;
	unsigned long r9;
	unsigned long r8;
	unsigned long ax;
	unsigned long cx;
	unsigned long dx;
	unsigned long si;
	unsigned long di;
	unsigned long orig_ax;
	/* The frame the processor pushes. */
	unsigned long ip;
	unsigned long cs;
	unsigned long flags;
	unsigned long sp;
	unsigned long ss;
};

#define __PTREGS_CHECK(field, off) \
	static_assert(__builtin_offsetof(struct pt_regs, field) == (off), #field)
__PTREGS_CHECK(r15, PTREGS_R15);
__PTREGS_CHECK(r14, PTREGS_R14);
__PTREGS_CHECK(r13, PTREGS_R13);
__PTREGS_CHECK(r12, PTREGS_R12);
__PTREGS_CHECK(bp, PTREGS_BP);
__PTREGS_CHECK(bx, PTREGS_BX);
__PTREGS_CHECK(r11, PTREGS_R11);
__PTREGS_CHECK(r10, PTREGS_R10);
__PTREGS_CHECK(r9, PTREGS_R9);
__PTREGS_CHECK(r8, PTREGS_R8);
__PTREGS_CHECK(ax, PTREGS_AX);
__PTREGS_CHECK(cx, PTREGS_CX);
__PTREGS_CHECK(dx, PTREGS_DX);
__PTREGS_CHECK(si, PTREGS_SI);
__PTREGS_CHECK(di, PTREGS_DI);
__PTREGS_CHECK(orig_ax, PTREGS_ORIG_AX);
__PTREGS_CHECK(ip, PTREGS_IP);
__PTREGS_CHECK(cs, PTREGS_CS);
__PTREGS_CHECK(flags, PTREGS_FLAGS);
__PTREGS_CHECK(sp, PTREGS_SP);
__PTREGS_CHECK(ss, PTREGS_SS);
static_assert(sizeof(struct pt_regs) == PTREGS_SIZE);
#undef __PTREGS_CHECK

/* Whether the frame was saved from user mode: a non-zero privilege level in the saved cs. */
static inline bool user_mode(const struct pt_regs *regs)
{
	return (regs->cs & 3) != 0;
}

static inline unsigned long instruction_pointer(const struct pt_regs *regs)
{
	return regs->ip;
}

static inline unsigned long kernel_stack_pointer(const struct pt_regs *regs)
{
	return regs->sp;
}

/* Whether interrupts were enabled where the frame was saved. */
static inline bool regs_irqs_disabled(const struct pt_regs *regs)
{
	return !(regs->flags & 0x200);
}

/*
 * The offset in struct pt_regs of the register with the given name ("ax", "r15", "orig_ax",
 * ...), or -EINVAL.
 */
int regs_query_register_offset(const char *name);

/*
 * The offset in struct pt_regs of general register @regno in the numbering of the instruction
 * encoding (0 ax, 1 cx, 2 dx, 3 bx, 4 sp, 5 bp, 6 si, 7 di, 8-15 r8-r15), or a negative value
 * for an invalid number.
 */
int pt_regs_offset(struct pt_regs *regs, int regno);

#endif /* !__ASSEMBLY__ */
