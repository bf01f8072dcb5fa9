/*
 * Extended state components: their names, the question whether a set of them is enabled,
 * the supervisor-component save and restore, and the signal-frame size they imply.
 */
#include <norvu/kernel.h>
#include <norvu/bug.h>
#include <arch/cpufeature.h>
#include <arch/fpu/api.h>
#include <arch/fpu/xstate.h>

static const char *const xfeature_names[] = {
	"x87 floating point registers",
	"SSE registers",
	"AVX registers",
	"MPX bounds registers",
	"MPX CSR",
	"AVX-512 opmask",
	"AVX-512 Hi256",
	"AVX-512 ZMM_Hi256",
	"Processor Trace (unused)",
	"Protection Keys User registers",
	"PASID state",
	"Control-flow User registers",
	"Control-flow Kernel registers (unused)",
	"unknown xstate feature",
	"unknown xstate feature",
	"unknown xstate feature",
	"unknown xstate feature",
	"AMX Tile config",
	"AMX Tile data",
	"unknown xstate feature",
};
static_assert(ARRAY_SIZE(xfeature_names) == XFEATURE_MAX + 1);

const char *xfeature_name(unsigned int xfeature)
{
	return xfeature_names[min(xfeature, (unsigned int)XFEATURE_MAX)];
}

int cpu_has_xfeatures(u64 xfeatures_needed, const char **feature_name)
{
	u64 missing = xfeatures_needed & ~fpu_kernel_cfg.user_features;

	if (missing) {
		if (feature_name)
			*feature_name = xfeature_name(63 - (unsigned int)__builtin_clzll(missing));
		return 0;
	}
	return 1;
}

/*
 * XSAVES/XRSTORS of independent supervisor components only: these are enabled in IA32_XSS but
 * never part of a task's switched state.  Anything else is refused.
 */
static bool xsaves_mask_ok(struct xregs_state *xstate, u64 mask)
{
	if (WARN_ON_ONCE(!boot_cpu_has(X86_FEATURE_XSAVES)))
		return false;
	if (WARN_ON_ONCE(!mask || (mask & ~fpu_kernel_cfg.independent_features)))
		return false;
	return !WARN_ON_ONCE((unsigned long)xstate & 63);
}

void xsaves(struct xregs_state *xstate, u64 mask)
{
	if (xsaves_mask_ok(xstate, mask))
		__asm__ __volatile__("xsaves64 (%0)"
				     : : "r"(xstate), "a"((u32)mask), "d"((u32)(mask >> 32))
				     : "memory");
}

void xrstors(struct xregs_state *xstate, u64 mask)
{
	if (xsaves_mask_ok(xstate, mask))
		__asm__ __volatile__("xrstors64 (%0)"
				     : : "r"(xstate), "a"((u32)mask), "d"((u32)(mask >> 32))
				     : "memory");
}

/*
 * The 64-bit signal frame: return address, ucontext (flags, link, stack, the 256-byte
 * register context, mask) and siginfo, aligned; then the FPU area with its end marker and
 * 64-byte alignment.
 */
#define SIGFRAME_BASE_SIZE	(8 + (8 + 8 + 24 + 256 + 8) + 128)
#define SIGFRAME_ALIGNMENT	16
#define FP_XSTATE_MAGIC2_SIZE	4

unsigned long get_sigframe_size(void)
{
	unsigned long size = SIGFRAME_BASE_SIZE + SIGFRAME_ALIGNMENT - 1;

	size += fpu_kernel_cfg.size + FP_XSTATE_MAGIC2_SIZE + 63;
	return ALIGN(size, SIGFRAME_ALIGNMENT);
}
