/* Matching the boot CPU against tables of CPU models (x86_cpu_id). */
#include <norvu/kernel.h>
#include <arch/cpu_device_id.h>
#include <arch/cpufeature.h>
#include <arch/processor.h>

/* Whether the boot CPU is hybrid (several core types). */
static bool cpu_is_hybrid(void)
{
	return boot_cpu_has(X86_FEATURE_BIT(18, 15));
}

static bool x86_match_vendor_cpu_type(const struct cpuinfo_x86 *c, const struct x86_cpu_id *m)
{
	if (!m->type || !cpu_is_hybrid())
		return true;
	if (c->x86_vendor == X86_VENDOR_INTEL)
		return m->type == c->topo.intel_type;
	if (c->x86_vendor == X86_VENDOR_AMD)
		return m->type == c->topo.amd_type;
	return false;
}

const struct x86_cpu_id *x86_match_cpu(const struct x86_cpu_id *match)
{
	const struct cpuinfo_x86 *c = &boot_cpu_data;

	for (const struct x86_cpu_id *m = match; m->flags & X86_CPU_ID_FLAG_ENTRY_VALID; m++) {
		if (m->vendor != X86_VENDOR_ANY && c->x86_vendor != m->vendor)
			continue;
		if (m->family != X86_FAMILY_ANY && c->x86 != m->family)
			continue;
		if (m->model != X86_MODEL_ANY && c->x86_model != m->model)
			continue;
		if (m->steppings != X86_STEPPING_ANY && !(1u << c->x86_stepping & m->steppings))
			continue;
		if (m->feature != X86_FEATURE_ANY && !cpu_has(c, m->feature))
			continue;
		if (!x86_match_vendor_cpu_type(c, m))
			continue;
		return m;
	}
	return nullptr;
}

bool x86_match_min_microcode_rev(const struct x86_cpu_id *table)
{
	const struct x86_cpu_id *res = x86_match_cpu(table);

	return res && boot_cpu_data.microcode >= res->driver_data;
}
