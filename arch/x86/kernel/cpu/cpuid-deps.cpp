/*
 * CPU capability bits: the boot CPU's record, the bits forced on and off for every CPU, and
 * clearing with dependencies.  A feature that needs another one (AVX2 needs AVX, which needs
 * XSAVE, ...) must go when that one goes: clearing takes the closure over cpuid_deps, pass by
 * pass, until a pass clears nothing new.
 */
#include <norvu/kernel.h>
#include <norvu/bug.h>
#include <norvu/string.h>
#include <arch/cpufeature.h>
#include <arch/processor.h>

struct cpuinfo_x86 boot_cpu_data;
u32 cpu_caps_cleared[NCAPINTS + NBUGINTS];
u32 cpu_caps_set[NCAPINTS + NBUGINTS];
bool alternatives_patched;

#define F(w, b)	X86_FEATURE_BIT(w, b)

/* Feature, and the feature it needs.  Bits without a name are written F(word, bit). */
const struct cpuid_dep cpuid_deps[] = {
	{ X86_FEATURE_FXSR,			X86_FEATURE_FPU },
	{ X86_FEATURE_XSAVEOPT,			X86_FEATURE_XSAVE },
	{ X86_FEATURE_XSAVEC,			X86_FEATURE_XSAVE },
	{ X86_FEATURE_XSAVES,			X86_FEATURE_XSAVE },
	{ X86_FEATURE_AVX,			X86_FEATURE_XSAVE },
	{ X86_FEATURE_PKU,			X86_FEATURE_XSAVE },
	{ X86_FEATURE_MPX,			X86_FEATURE_XSAVE },
	{ X86_FEATURE_XGETBV1,			X86_FEATURE_XSAVE },
	{ F(21, 9),				X86_FEATURE_XSAVE },
	{ X86_FEATURE_CMOV,			X86_FEATURE_FXSR },
	{ X86_FEATURE_MMX,			X86_FEATURE_FXSR },
	{ X86_FEATURE_MMXEXT,			X86_FEATURE_MMX },
	{ X86_FEATURE_FXSR_OPT,			X86_FEATURE_FXSR },
	{ X86_FEATURE_XSAVE,			X86_FEATURE_FXSR },
	{ X86_FEATURE_SSE,			X86_FEATURE_FXSR },
	{ X86_FEATURE_SSE2,			X86_FEATURE_SSE },
	{ X86_FEATURE_PNI,			X86_FEATURE_SSE2 },
	{ X86_FEATURE_SSE4_1,			X86_FEATURE_SSE2 },
	{ X86_FEATURE_SSE4_2,			X86_FEATURE_SSE2 },
	{ X86_FEATURE_PCLMULQDQ,		X86_FEATURE_SSE2 },
	{ X86_FEATURE_SSSE3,			X86_FEATURE_SSE2 },
	{ X86_FEATURE_F16C,			X86_FEATURE_SSE2 },
	{ X86_FEATURE_AES,			X86_FEATURE_SSE2 },
	{ X86_FEATURE_SHA_NI,			X86_FEATURE_SSE2 },
	{ X86_FEATURE_GFNI,			X86_FEATURE_SSE2 },
	{ X86_FEATURE_AVX_VNNI,			X86_FEATURE_AVX },
	{ X86_FEATURE_FMA,			X86_FEATURE_AVX },
	{ X86_FEATURE_VAES,			X86_FEATURE_AVX },
	{ X86_FEATURE_VPCLMULQDQ,		X86_FEATURE_AVX },
	{ X86_FEATURE_AVX2,			X86_FEATURE_AVX },
	{ X86_FEATURE_AVX512F,			X86_FEATURE_AVX },
	{ X86_FEATURE_AVX512IFMA,		X86_FEATURE_AVX512F },
	{ X86_FEATURE_AVX512PF,			X86_FEATURE_AVX512F },
	{ X86_FEATURE_AVX512ER,			X86_FEATURE_AVX512F },
	{ X86_FEATURE_AVX512CD,			X86_FEATURE_AVX512F },
	{ X86_FEATURE_AVX512DQ,			X86_FEATURE_AVX512F },
	{ X86_FEATURE_AVX512BW,			X86_FEATURE_AVX512F },
	{ X86_FEATURE_AVX512VL,			X86_FEATURE_AVX512F },
	{ X86_FEATURE_AVX512VBMI,		X86_FEATURE_AVX512F },
	{ X86_FEATURE_AVX512_VBMI2,		X86_FEATURE_AVX512VL },
	{ X86_FEATURE_AVX512_VNNI,		X86_FEATURE_AVX512VL },
	{ X86_FEATURE_AVX512_BITALG,		X86_FEATURE_AVX512VL },
	{ X86_FEATURE_AVX512_4VNNIW,		X86_FEATURE_AVX512F },
	{ X86_FEATURE_AVX512_4FMAPS,		X86_FEATURE_AVX512F },
	{ X86_FEATURE_AVX512_VPOPCNTDQ,		X86_FEATURE_AVX512F },
	{ X86_FEATURE_AVX512_VP2INTERSECT,	X86_FEATURE_AVX512VL },
	{ X86_FEATURE_CQM_OCCUP_LLC,		X86_FEATURE_CQM_LLC },
	{ X86_FEATURE_CQM_MBM_TOTAL,		X86_FEATURE_CQM_LLC },
	{ X86_FEATURE_CQM_MBM_LOCAL,		X86_FEATURE_CQM_LLC },
	{ F(11, 22),				X86_FEATURE_CQM_MBM_TOTAL },
	{ F(11, 22),				X86_FEATURE_CQM_MBM_LOCAL },
	{ X86_FEATURE_AVX512_BF16,		X86_FEATURE_AVX512VL },
	{ X86_FEATURE_AVX512_FP16,		X86_FEATURE_AVX512BW },
	{ X86_FEATURE_ENQCMD,			X86_FEATURE_XSAVES },
	{ F(11, 7),				X86_FEATURE_MBA },
	{ X86_FEATURE_SGX_LC,			X86_FEATURE_SGX },
	{ F(11, 8),				X86_FEATURE_SGX },
	{ F(11, 9),				F(11, 8) },
	{ F(11, 18),				F(11, 8) },
	{ F(10, 4),				X86_FEATURE_XSAVES },
	{ F(10, 4),				X86_FEATURE_XGETBV1 },
	{ X86_FEATURE_AMX_TILE,			F(10, 4) },
	{ F(12, 21),				X86_FEATURE_AMX_TILE },
	{ X86_FEATURE_AMX_BF16,			X86_FEATURE_AMX_TILE },
	{ X86_FEATURE_AMX_INT8,			X86_FEATURE_AMX_TILE },
	{ F(16, 7),				X86_FEATURE_XSAVES },
	{ X86_FEATURE_FRED,			F(12, 18) },
	{ F(18, 31),				F(18, 26) },
	{ F(13, 3),				X86_FEATURE_PCID },
};
const size_t nr_cpuid_deps = ARRAY_SIZE(cpuid_deps);

#undef F

static bool test_cap(const u32 *caps, unsigned int bit)
{
	return caps[bit / 32] & (1u << (bit % 32));
}

bool cpu_has(const struct cpuinfo_x86 *c, unsigned int bit)
{
	return bit < NCAPBITS && test_cap(c->x86_capability, bit);
}

bool boot_cpu_has(unsigned int bit)
{
	return cpu_has(&boot_cpu_data, bit);
}

void set_cpu_cap(struct cpuinfo_x86 *c, unsigned int bit)
{
	if (bit < NCAPBITS)
		c->x86_capability[bit / 32] |= 1u << (bit % 32);
}

void clear_cpu_cap(struct cpuinfo_x86 *c, unsigned int bit)
{
	do_clear_cpu_cap(c, bit);
}

/* Clears one bit, and records it for later CPUs when it is the boot CPU's (c NULL). */
static void clear_feature(struct cpuinfo_x86 *c, unsigned int feature)
{
	if (!c) {
		boot_cpu_data.x86_capability[feature / 32] &= ~(1u << (feature % 32));
		cpu_caps_cleared[feature / 32] |= 1u << (feature % 32);
	} else {
		c->x86_capability[feature / 32] &= ~(1u << (feature % 32));
	}
}

void do_clear_cpu_cap(struct cpuinfo_x86 *c, unsigned int feature)
{
	u32 disable[NCAPINTS + NBUGINTS] = {};
	bool changed;

	if (WARN_ON(feature >= NCAPBITS))
		return;
	if (!c && alternatives_patched && boot_cpu_has(feature))
		WARN_ON(true);

	clear_feature(c, feature);
	disable[feature / 32] |= 1u << (feature % 32);

	do {
		changed = false;
		for (const struct cpuid_dep &d : cpuid_deps) {
			if (!test_cap(disable, d.depends) || test_cap(disable, d.feature))
				continue;
			changed = true;
			disable[d.feature / 32] |= 1u << (d.feature % 32);
			clear_feature(c, d.feature);
		}
	} while (changed);
}

void clear_cpu_cap_deps(struct cpuinfo_x86 *c, unsigned int feature)
{
	do_clear_cpu_cap(c, feature);
}

void setup_clear_cpu_cap(unsigned int feature)
{
	do_clear_cpu_cap(nullptr, feature);
}

void setup_force_cpu_cap(unsigned int feature)
{
	if (feature >= NCAPBITS)
		return;
	/* Code patched for the feature's absence stays patched: too late to turn it on. */
	WARN_ON(alternatives_patched && !boot_cpu_has(feature));
	cpu_caps_cleared[feature / 32] &= ~(1u << (feature % 32));
	cpu_caps_set[feature / 32] |= 1u << (feature % 32);
	set_cpu_cap(&boot_cpu_data, feature);
}

/* A decimal number, or -1. */
static long parse_bit_number(const char *s)
{
	long v = 0;

	if (!*s)
		return -1;
	for (; *s; s++) {
		if (*s < '0' || *s > '9' || v > 100000)
			return -1;
		v = v * 10 + (*s - '0');
	}
	return v;
}

bool parse_set_clear_cpuid(char *arg, bool set)
{
	const char *option = set ? "setcpuid" : "clearcpuid";
	bool taint = false;
	char *opt = arg;

	while (opt) {
		char *next = strchr(opt, ',');
		long bit;

		if (next)
			*next++ = '\0';

		bit = parse_bit_number(opt);
		if (bit >= 0) {
			if (bit < NCAPINTS * 32) {
				const char *name = x86_cap_flags[bit];

				if (name && *name)
					pr_warn("%s: %s CPU feature flag: %s\n", option,
						set ? "force-enabling" : "force-disabling", name);
				else
					pr_warn("%s: %s CPU feature flag: %ld:%ld\n", option,
						set ? "force-enabling" : "force-disabling",
						bit / 32, bit % 32);
				if (set)
					setup_force_cpu_cap(bit);
				else
					setup_clear_cpu_cap(bit);
				taint = true;
			}
			/* Numbers beyond the feature words are skipped without a word. */
			opt = next;
			continue;
		}

		bool found = false;
		for (unsigned int i = 0; i < NCAPINTS * 32 + NBUGINTS * 32 && !found; i++) {
			bool is_bug = i >= NCAPINTS * 32;
			const char *name = is_bug ? x86_bug_flags[i - NCAPINTS * 32] :
						    x86_cap_flags[i];

			if (!name || !*name || strcmp(opt, name))
				continue;
			pr_warn("%s: %s CPU %s flag: %s\n", option,
				set ? "force-enabling" : "force-disabling",
				is_bug ? "bug" : "feature", name);
			if (set)
				setup_force_cpu_cap(i);
			else
				setup_clear_cpu_cap(i);
			taint = true;
			found = true;
		}
		if (!found)
			pr_warn("%s: unknown CPU flag: %s\n", option, opt);
		opt = next;
	}
	return taint;
}
