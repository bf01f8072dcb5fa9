/*
 * CPU capability queries.
 *
 *	cpu_has(c, X86_FEATURE_AVX2)	one CPU's record
 *	boot_cpu_has(X86_FEATURE_NX)	the boot processor's record, which every CPU matches
 *					once identified (the capabilities common to all)
 *
 * Feature and bug bits are numbers of <arch/cpufeatures.h>; bug bits are queried with the same
 * functions (boot_cpu_has_bug is a synonym kept for readability).
 */
#pragma once

#include <norvu/types.h>
#include <arch/cpufeatures.h>

#define NCAPBITS	((NCAPINTS + NBUGINTS) * 32)

struct cpuinfo_x86;

extern u32 cpu_caps_cleared[NCAPINTS + NBUGINTS];
extern u32 cpu_caps_set[NCAPINTS + NBUGINTS];

/* Bit tables of names, indexed by bit number; a null entry has no name. */
template <size_t N> struct cpu_flag_names {
	const char *names[N];

	constexpr const char *operator[](size_t i) const { return names[i]; }
	static constexpr size_t size() { return N; }
};

extern const cpu_flag_names<NCAPINTS * 32> x86_cap_flags;
extern const cpu_flag_names<NBUGINTS * 32> x86_bug_flags;
extern const cpu_flag_names<NVMXINTS * 32> x86_vmx_flags;
extern const cpu_flag_names<32> x86_power_flags;

bool cpu_has(const struct cpuinfo_x86 *c, unsigned int bit);
bool boot_cpu_has(unsigned int bit);
#define boot_cpu_has_bug(bit)	boot_cpu_has(bit)
#define cpu_has_bug(c, bit)	cpu_has(c, bit)

void set_cpu_cap(struct cpuinfo_x86 *c, unsigned int bit);
void clear_cpu_cap(struct cpuinfo_x86 *c, unsigned int bit);
#define set_cpu_bug(c, bit)	set_cpu_cap(c, bit)
#define clear_cpu_bug(c, bit)	clear_cpu_cap(c, bit)

/*
 * Clearing a feature clears every feature that depends on it (the closure of the dependency
 * table).  With c NULL the boot CPU's bit is cleared and recorded in cpu_caps_cleared, so that
 * every CPU identified later loses it too.
 */
void do_clear_cpu_cap(struct cpuinfo_x86 *c, unsigned int feature);
void clear_cpu_cap_deps(struct cpuinfo_x86 *c, unsigned int feature);
void setup_clear_cpu_cap(unsigned int feature);
/* Force a feature on for every CPU. */
void setup_force_cpu_cap(unsigned int feature);

/* The value of clearcpuid= (set false) or setcpuid= (set true): true when an item applied. */
bool parse_set_clear_cpuid(char *arg, bool set);

/* The feature the dependency table makes @feature need, or -1; for tests and /proc. */
struct cpuid_dep {
	unsigned int feature;
	unsigned int depends;
};
extern const struct cpuid_dep cpuid_deps[];
extern const size_t nr_cpuid_deps;

/* Whether instruction patching has run (setting a capability after it warns). */
extern bool alternatives_patched;
