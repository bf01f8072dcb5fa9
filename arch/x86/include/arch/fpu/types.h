/*
 * The FPU register state of a task: the hardware save-area layouts (FXSAVE image, XSAVE header
 * and area), the buffer a task keeps its state in, and the task's FPU record.
 */
#pragma once

#include <norvu/types.h>

/* The 512-byte FXSAVE image, the legacy part of every XSAVE area. */
struct fxregs_state {
	u16 cwd;			/* x87 control word */
	u16 swd;			/* x87 status word */
	u16 twd;			/* abridged tag word */
	u16 fop;			/* last x87 opcode */
	u64 rip;
	u64 rdp;
	u32 mxcsr;
	u32 mxcsr_mask;
	u32 st_space[32];		/* 8 registers of 16 bytes */
	u32 xmm_space[64];		/* 16 registers of 16 bytes */
	u32 padding[12];
	u32 sw_reserved[12];		/* free for software */
} __attribute__((aligned(16)));
static_assert(sizeof(struct fxregs_state) == 512);

/* The 64-byte XSAVE header after the legacy image. */
struct xstate_header {
	u64 xfeatures;			/* components not in their initial state */
	u64 xcomp_bv;			/* bit 63: compacted format, then its component set */
	u64 reserved[6];
} __attribute__((packed));
static_assert(sizeof(struct xstate_header) == 64);

/* An XSAVE area: legacy image, header, then the extended components (size from CPUID). */
struct xregs_state {
	struct fxregs_state i387;
	struct xstate_header header;
	u8 extended_state_area[];
} __attribute__((packed, aligned(64)));
static_assert(sizeof(struct xregs_state) == 576);

/* The header of a task's register buffer; the area itself follows, 64-byte aligned. */
struct fpstate {
	unsigned int size;		/* bytes of regs */
	u64 xfeatures;			/* components the area holds */
	void *mem;			/* the allocation (the buffer is aligned inside it) */
	struct xregs_state regs;	/* variable size */
} __attribute__((aligned(64)));

/*
 * A task's FPU record.  @fpstate is null for a task without user register state (kernel
 * threads); @last_cpu is the CPU whose registers last held the state.
 */
struct fpu {
	unsigned int last_cpu;
	struct fpstate *fpstate;
};

/* Thread flag: the FPU registers are to be loaded from @fpstate before returning to user mode. */
#define TIF_NEED_FPU_LOAD		19
#define _TIF_NEED_FPU_LOAD		(1UL << TIF_NEED_FPU_LOAD)
