/*
 * Extended state components (XSAVE): numbering, masks, the configuration chosen at start-up,
 * and the save and restore instructions.
 */
#pragma once

#include <norvu/types.h>
#include <arch/fpu/types.h>

enum xfeature {
	XFEATURE_FP,
	XFEATURE_SSE,
	XFEATURE_YMM,
	XFEATURE_BNDREGS,
	XFEATURE_BNDCSR,
	XFEATURE_OPMASK,
	XFEATURE_ZMM_Hi256,
	XFEATURE_Hi16_ZMM,
	XFEATURE_PT_UNIMPLEMENTED_SO_FAR,
	XFEATURE_PKRU,
	XFEATURE_PASID,
	XFEATURE_CET_USER,
	XFEATURE_CET_KERNEL_UNUSED,
	XFEATURE_RSRVD_COMP_13,
	XFEATURE_RSRVD_COMP_14,
	XFEATURE_LBR,
	XFEATURE_RSRVD_COMP_16,
	XFEATURE_XTILE_CFG,
	XFEATURE_XTILE_DATA,
	XFEATURE_MAX,
};

#define XFEATURE_MASK_FP		(1ULL << XFEATURE_FP)
#define XFEATURE_MASK_SSE		(1ULL << XFEATURE_SSE)
#define XFEATURE_MASK_YMM		(1ULL << XFEATURE_YMM)
#define XFEATURE_MASK_OPMASK		(1ULL << XFEATURE_OPMASK)
#define XFEATURE_MASK_ZMM_Hi256		(1ULL << XFEATURE_ZMM_Hi256)
#define XFEATURE_MASK_Hi16_ZMM		(1ULL << XFEATURE_Hi16_ZMM)
#define XFEATURE_MASK_PKRU		(1ULL << XFEATURE_PKRU)
#define XFEATURE_MASK_LBR		(1ULL << XFEATURE_LBR)
#define XFEATURE_MASK_FPSSE		(XFEATURE_MASK_FP | XFEATURE_MASK_SSE)
#define XFEATURE_MASK_AVX512		(XFEATURE_MASK_OPMASK | XFEATURE_MASK_ZMM_Hi256 | \
					 XFEATURE_MASK_Hi16_ZMM)
/* Supervisor components saved on demand by their users, never on a switch. */
#define XFEATURE_MASK_INDEPENDENT	XFEATURE_MASK_LBR

/* What start-up chose: the components in XCR0 and IA32_XSS, and the area size. */
struct fpu_state_config {
	u64 user_features;		/* XCR0 */
	u64 independent_features;	/* supervisor components in IA32_XSS */
	unsigned int size;		/* bytes of a task's save area */
	bool xsave;			/* XSAVE in use (else FXSAVE) */
	bool initialized;
};
extern struct fpu_state_config fpu_kernel_cfg;

/* The initial register state (x87 control word 0x37f, MXCSR 0x1f80, every component init). */
extern struct xregs_state init_fpstate;

void fpu__init_system(void);
void fpu__init_cpu(void);
const char *xfeature_name(unsigned int xfeature);

/* Saves all enabled components of the registers to @xstate (XSAVE or FXSAVE). */
void os_xsave(struct xregs_state *xstate);
/*
 * Loads @mask's components from @xstate; a bad area faults into fix-up type 6, which leaves
 * the registers in their initial state.
 */
void os_xrstor(struct xregs_state *xstate, u64 mask);

/* The supervisor components of @mask (a subset of the independent ones), XSAVES format. */
void xsaves(struct xregs_state *xstate, u64 mask);
void xrstors(struct xregs_state *xstate, u64 mask);
