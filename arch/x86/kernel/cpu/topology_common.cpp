/*
 * Per-CPU topology parsing: the defaults, the vendor dispatch, the legacy CPUID 1/4 parser, the
 * system-wide domain shifts taken from the boot CPU, and the package/die/core IDs.
 */
#include <norvu/kernel.h>
#include <norvu/printk.h>
#include <norvu/string.h>
#include <arch/apic.h>
#include <arch/cpufeature.h>
#include <arch/processor.h>

#include "topology.h"

struct x86_topology_system x86_topo_system;

static void native_topo_cpuid(u32 leaf, u32 subleaf, u32 *eax, u32 *ebx, u32 *ecx, u32 *edx)
{
	cpuid_count(leaf, subleaf, eax, ebx, ecx, edx);
}

topo_cpuid_fn topo_cpuid = native_topo_cpuid;

void topology_set_dom(struct topo_scan *tscan, enum x86_topology_domains dom, unsigned int shift,
		      unsigned int ncpus)
{
	unsigned int d = dom;

	tscan->dom_shifts[d] = shift;
	tscan->dom_ncpus[d] = ncpus;

	/* Propagate to the upper levels. */
	for (d++; d < TOPO_MAX_DOMAIN; d++) {
		tscan->dom_shifts[d] = tscan->dom_shifts[d - 1];
		tscan->dom_ncpus[d] = tscan->dom_ncpus[d - 1];
	}
}

enum x86_topology_cpu_type get_topology_cpu_type(const struct cpuinfo_x86 *c)
{
	if (c->x86_vendor == X86_VENDOR_INTEL) {
		switch (c->topo.intel_type) {
		case 0x20: return TOPO_CPU_TYPE_EFFICIENCY;
		case 0x40: return TOPO_CPU_TYPE_PERFORMANCE;
		}
	}
	if (c->x86_vendor == X86_VENDOR_AMD) {
		switch (c->topo.amd_type) {
		case 0: return TOPO_CPU_TYPE_PERFORMANCE;
		case 1: return TOPO_CPU_TYPE_EFFICIENCY;
		}
	}
	return TOPO_CPU_TYPE_UNKNOWN;
}

/* Cores per package from CPUID leaf 4 (1 without it). */
static unsigned int parse_num_cores_legacy(struct cpuinfo_x86 *c)
{
	u32 eax, ebx, ecx, edx;

	if (c->cpuid_level < 4)
		return 1;
	topo_cpuid(4, 0, &eax, &ebx, &ecx, &edx);
	/* No cache type: no leaf 4 data. */
	if (!(eax & 0x1f))
		return 1;
	return ((eax >> 26) & 0x3f) + 1;
}

void parse_legacy(struct topo_scan *tscan)
{
	struct cpuinfo_x86 *c = tscan->c;
	unsigned int cores = parse_num_cores_legacy(c);
	unsigned int core_shift = (unsigned int)topo_count_order(cores);
	unsigned int smt_shift = 0;

	if (cpu_has(c, X86_FEATURE_HT)) {
		if (!WARN_ON_ONCE(tscan->ebx1_nproc_shift < (int)core_shift))
			smt_shift = (unsigned int)tscan->ebx1_nproc_shift - core_shift;
		/* Like leaves 0xB/0x1F: the core level counts threads. */
		core_shift += smt_shift;
		cores <<= smt_shift;
	}

	topology_set_dom(tscan, TOPO_SMT_DOMAIN, smt_shift, 1U << smt_shift);
	topology_set_dom(tscan, TOPO_CORE_DOMAIN, core_shift, cores);
}

static void topo_reset_defaults(struct cpuinfo_topology *topo)
{
	*topo = {};
	topo->cu_id = 0xff;
	topo->llc_id = TOPO_NO_APICID;
	topo->l2c_id = TOPO_NO_APICID;
}

void parse_topology(struct topo_scan *tscan, bool early)
{
	struct cpuinfo_x86 *c = tscan->c;
	u32 eax, ebx, ecx, edx;

	topo_reset_defaults(&c->topo);
	tscan->ebx1_nproc_shift = -1;
	tscan->amd_nodes_per_pkg = 1;
	tscan->amd_node_id = 0;
	topology_set_dom(tscan, TOPO_SMT_DOMAIN, 0, 1);
	topology_set_dom(tscan, TOPO_CORE_DOMAIN, 0, 1);
	if (c->cpuid_level < 1)
		return;

	topo_cpuid(1, 0, &eax, &ebx, &ecx, &edx);
	c->topo.initial_apicid = ebx >> 24;
	c->topo.apicid = early ? c->topo.initial_apicid : read_apic_id();
	tscan->ebx1_nproc_shift = topo_count_order((ebx >> 16) & 0xff);

	switch (c->x86_vendor) {
	case X86_VENDOR_AMD:
	case X86_VENDOR_HYGON:
		cpu_parse_topology_amd(tscan);
		break;
	case X86_VENDOR_CENTAUR:
	case X86_VENDOR_ZHAOXIN:
		parse_legacy(tscan);
		break;
	case X86_VENDOR_INTEL:
		if (!cpu_parse_topology_ext(tscan))
			parse_legacy(tscan);
		if (c->cpuid_level >= 0x1a) {
			topo_cpuid(0x1a, 0, &eax, &ebx, &ecx, &edx);
			c->topo.cpu_type = eax;
		}
		break;
	default:
		break;
	}
}

/* The number of the unit at @dom holding @apicid. */
static inline u32 topo_shift_apicid(u32 apicid, enum x86_topology_domains dom)
{
	if (dom == TOPO_SMT_DOMAIN)
		return apicid;
	return apicid >> x86_topo_system.dom_shifts[dom - 1];
}

void topo_set_ids(struct topo_scan *tscan, bool early)
{
	struct cpuinfo_x86 *c = tscan->c;
	u32 apicid = c->topo.apicid;
	u32 pkg_mask = (1U << x86_topo_system.dom_shifts[TOPO_PKG_DOMAIN]) - 1;

	c->topo.pkg_id = topo_shift_apicid(apicid, TOPO_PKG_DOMAIN);
	c->topo.die_id = topo_shift_apicid(apicid, TOPO_DIE_DOMAIN);

	if (!early) {
		c->topo.logical_pkg_id = (u32)topology_get_logical_id(apicid, TOPO_PKG_DOMAIN);
		c->topo.logical_die_id = (u32)topology_get_logical_id(apicid, TOPO_DIE_DOMAIN);
		c->topo.logical_core_id = (u32)topology_get_logical_id(apicid, TOPO_CORE_DOMAIN);
	}

	/* Core ID relative to the package. */
	c->topo.core_id = (apicid & pkg_mask) >> x86_topo_system.dom_shifts[TOPO_SMT_DOMAIN];
	c->topo.amd_node_id = tscan->amd_node_id;

	if (c->x86_vendor == X86_VENDOR_AMD || c->x86_vendor == X86_VENDOR_HYGON)
		cpu_topology_fixup_amd(tscan);
}

/* Late parse of a CPU, once the local APIC and the registered APIC IDs are known. */
void cpu_parse_topology(struct cpuinfo_x86 *c)
{
	struct topo_scan tscan = {};
	unsigned int dom;

	tscan.c = c;
	parse_topology(&tscan, false);

	for (dom = TOPO_SMT_DOMAIN; dom < TOPO_MAX_DOMAIN; dom++) {
		if (tscan.dom_shifts[dom] == x86_topo_system.dom_shifts[dom])
			continue;
		pr_err("CPU%d: Topology domain %u shift %u != %u\n", c->cpu_index, dom,
		       tscan.dom_shifts[dom], x86_topo_system.dom_shifts[dom]);
	}
	topo_set_ids(&tscan, false);
}

/* Early parse of the boot CPU: the system-wide domain shifts and sizes come from it. */
void cpu_init_topology(struct cpuinfo_x86 *c)
{
	struct topo_scan tscan = {};
	unsigned int dom, sft;

	tscan.c = c;
	parse_topology(&tscan, true);

	memcpy(x86_topo_system.dom_shifts, tscan.dom_shifts, sizeof(x86_topo_system.dom_shifts));
	dom = TOPO_SMT_DOMAIN;
	x86_topo_system.dom_size[dom] = 1U << x86_topo_system.dom_shifts[dom];
	for (dom++; dom < TOPO_MAX_DOMAIN; dom++) {
		/* A level whose shift firmware reports below the one under it adds nothing. */
		sft = 0;
		if (x86_topo_system.dom_shifts[dom] > x86_topo_system.dom_shifts[dom - 1])
			sft = x86_topo_system.dom_shifts[dom] - x86_topo_system.dom_shifts[dom - 1];
		x86_topo_system.dom_size[dom] = 1U << sft;
	}
	__amd_nodes_per_pkg = tscan.amd_nodes_per_pkg;
	topo_set_ids(&tscan, true);
}
