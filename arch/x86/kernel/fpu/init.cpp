/*
 * FPU start-up: the component set and save-area size chosen once from CPUID, and each CPU's
 * control registers (CR0, CR4, XCR0, IA32_XSS) set to match.
 *
 * The user components enabled are x87, SSE, and YMM, opmask and ZMM where the CPU has AVX and
 * AVX-512; the save area uses the standard XSAVE layout, sized by the offsets and sizes CPUID
 * leaf 0xD reports for them.  Without XSAVE the FXSAVE image is the area.
 */
#include <norvu/kernel.h>
#include <norvu/bug.h>
#include <norvu/init.h>
#include <norvu/printk.h>
#include <arch/cpufeature.h>
#include <arch/msr.h>
#include <arch/paravirt.h>
#include <arch/processor.h>
#include <arch/processor-flags.h>
#include <arch/special_insns.h>
#include <arch/fpu/api.h>
#include <arch/fpu/xstate.h>

#define MSR_IA32_XSS		0x00000da0
#define XSTATE_CPUID		0x0000000d

struct fpu_state_config fpu_kernel_cfg;

struct xregs_state init_fpstate;

static inline void xsetbv(u32 index, u64 value)
{
	__asm__ __volatile__("xsetbv" : : "a"((u32)value), "d"((u32)(value >> 32)), "c"(index)
			     : "memory");
}

/* The user components this kernel saves, among those the CPU reports. */
static u64 __init user_features_wanted(u64 supported)
{
	u64 want = XFEATURE_MASK_FPSSE;

	if (boot_cpu_has(X86_FEATURE_AVX))
		want |= XFEATURE_MASK_YMM;
	/* The three AVX-512 components go together, and need the YMM one. */
	if (boot_cpu_has(X86_FEATURE_AVX512F) && (want & XFEATURE_MASK_YMM) &&
	    (supported & XFEATURE_MASK_AVX512) == XFEATURE_MASK_AVX512)
		want |= XFEATURE_MASK_AVX512;
	return want & supported;
}

/* The standard-format area for @features: the end of the furthest component. */
static unsigned int __init xstate_size_of(u64 features)
{
	unsigned int size = sizeof(struct xregs_state);

	for (unsigned int i = XFEATURE_YMM; i < 64; i++) {
		unsigned int eax, ebx, ecx, edx;

		if (!(features & (1ULL << i)))
			continue;
		cpuid_count(XSTATE_CPUID, i, &eax, &ebx, &ecx, &edx);
		size = max(size, ebx + eax);
	}
	return size;
}

/* Chooses the components and the area size; the boot CPU, once, before fpu__init_cpu(). */
void __init fpu__init_system(void)
{
	struct fpu_state_config *cfg = &fpu_kernel_cfg;

	if (cfg->initialized)
		return;
	init_fpstate.i387.cwd = 0x37f;
	init_fpstate.i387.mxcsr = MXCSR_DEFAULT;
	cfg->size = sizeof(struct fxregs_state);
	cfg->user_features = XFEATURE_MASK_FPSSE;
	if (boot_cpu_has(X86_FEATURE_XSAVE) && boot_cpu_data.cpuid_level >= XSTATE_CPUID) {
		unsigned int eax, ebx, ecx, edx;

		cpuid_count(XSTATE_CPUID, 0, &eax, &ebx, &ecx, &edx);
		u64 supported = eax | ((u64)edx << 32);

		if ((supported & XFEATURE_MASK_FPSSE) == XFEATURE_MASK_FPSSE) {
			cfg->xsave = true;
			cfg->user_features = user_features_wanted(supported);
			cfg->size = xstate_size_of(cfg->user_features);
			/* Supervisor components kept outside the task state (architectural LBR). */
			cpuid_count(XSTATE_CPUID, 1, &eax, &ebx, &ecx, &edx);
			u64 supervisor = ecx | ((u64)edx << 32);
			if (boot_cpu_has(X86_FEATURE_XSAVES))
				cfg->independent_features = supervisor & XFEATURE_MASK_INDEPENDENT;
		}
	}
	if (!cfg->xsave && boot_cpu_has(X86_FEATURE_XSAVE)) {
		/* XSAVE without a usable leaf 0xD: off, with AVX and the rest that needs it. */
		setup_clear_cpu_cap(X86_FEATURE_XSAVE);
	}
	cfg->initialized = true;
}

/* This CPU's FPU: native x87 errors, SSE, and XSAVE with the chosen components. */
void fpu__init_cpu(void)
{
	unsigned long cr0 = read_cr0();
	unsigned long cr4_set = X86_CR4_OSFXSR | X86_CR4_OSXMMEXCPT;

	/* fpu__init_system() chose the configuration on the boot CPU first. */
	if (WARN_ON_ONCE(!fpu_kernel_cfg.initialized))
		return;
	cr0 &= ~(X86_CR0_TS | X86_CR0_EM);
	cr0 |= X86_CR0_MP | X86_CR0_NE;
	write_cr0(cr0);
	if (fpu_kernel_cfg.xsave)
		cr4_set |= X86_CR4_OSXSAVE;
	cr4_set_bits_irqsoff(cr4_set);
	if (fpu_kernel_cfg.xsave) {
		xsetbv(0, fpu_kernel_cfg.user_features);
		if (boot_cpu_has(X86_FEATURE_XSAVES))
			wrmsrq(MSR_IA32_XSS, fpu_kernel_cfg.independent_features);
	}
	/* The registers start in the initial state. */
	__asm__ __volatile__("fninit");
	os_xrstor(&init_fpstate, fpu_kernel_cfg.user_features);
}
