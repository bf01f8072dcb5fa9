/*
 * AMD and Hygon topology: the extended leaves when present, else the core count of leaf
 * 0x80000008; node and compute-unit IDs from leaf 0x8000001E or the node-ID MSR.
 */
#include <norvu/kernel.h>
#include <arch/cpufeature.h>
#include <arch/msr.h>
#include <arch/msr-index.h>
#include <arch/processor.h>

#include "topology.h"

#ifndef MSR_FAM10H_NODE_ID
#define MSR_FAM10H_NODE_ID	0xc001100c
#endif

static bool parse_8000_0008(struct topo_scan *tscan)
{
	u32 eax, ebx, ecx, edx;
	unsigned int ncores, sft;

	if (tscan->c->extended_cpuid_level < 0x80000008)
		return false;
	topo_cpuid(0x80000008, 0, &eax, &ebx, &ecx, &edx);
	ncores = (ecx & 0xff) + 1;
	/* APIC-ID size in bits 12-15; 0 means: derive it from the core count. */
	sft = (ecx >> 12) & 0xf;
	if (!sft)
		sft = (unsigned int)topo_count_order(ncores);
	topology_set_dom(tscan, TOPO_CORE_DOMAIN, sft, ncores);
	return true;
}

static void store_node(struct topo_scan *tscan, u16 nr_nodes, u16 node_id)
{
	tscan->amd_nodes_per_pkg = nr_nodes;
	tscan->amd_node_id = node_id;
}

static bool parse_8000_001e(struct topo_scan *tscan, bool has_topoext)
{
	struct cpuinfo_x86 *c = tscan->c;
	u32 eax, ebx, ecx, edx;
	unsigned int core_id, nthreads, node_id, nnodes;

	if (!cpu_has(c, X86_FEATURE_TOPOEXT) || c->extended_cpuid_level < 0x8000001e)
		return false;
	topo_cpuid(0x8000001e, 0, &eax, &ebx, &ecx, &edx);
	core_id = ebx & 0xff;
	nthreads = ((ebx >> 8) & 0xff) + 1;
	node_id = ecx & 0xff;
	nnodes = ((ecx >> 8) & 0x7) + 1;

	/* With an extended topology leaf the APIC ID and shifts are set already. */
	if (!has_topoext) {
		c->topo.initial_apicid = eax;
		/* Leaf 0x80000008 gave the core shift only; Zen and later may have threads. */
		if (c->x86 >= 0x17) {
			tscan->dom_shifts[TOPO_SMT_DOMAIN] = (unsigned int)topo_count_order(nthreads);
			tscan->dom_ncpus[TOPO_SMT_DOMAIN] = nthreads;
		}
	}

	store_node(tscan, (u16)nnodes, (u16)node_id);
	if (c->x86_vendor == X86_VENDOR_AMD) {
		if (c->x86 == 0x15)
			c->topo.cu_id = core_id;
		/* The last-level cache is per node before Zen, per core complex after. */
		if (c->x86 >= 0x17)
			c->topo.llc_id = c->topo.initial_apicid >> 3;
		else
			c->topo.llc_id = node_id;
	} else {
		c->topo.core_id = core_id;
		c->topo.llc_id = c->topo.initial_apicid >> 3;
	}
	return true;
}

static bool parse_fam10h_node_id(struct topo_scan *tscan)
{
	u64 msr;

	if (!cpu_has(tscan->c, X86_FEATURE_NODEID_MSR))
		return false;
	rdmsrq(MSR_FAM10H_NODE_ID, msr);
	store_node(tscan, (u16)(((msr >> 3) & 7) + 1), (u16)(msr & 7));
	tscan->c->topo.llc_id = (u32)(msr & 7);
	return true;
}

static void legacy_set_llc(struct topo_scan *tscan)
{
	/* No parser set the LLC ID: it is the die's. */
	if (tscan->c->topo.llc_id == TOPO_NO_APICID)
		tscan->c->topo.llc_id = tscan->c->topo.initial_apicid >>
					tscan->dom_shifts[TOPO_CORE_DOMAIN];
}

void cpu_parse_topology_amd(struct topo_scan *tscan)
{
	bool has_topoext = false;
	u32 eax, ebx, ecx, edx;

	tscan->amd_nodes_per_pkg = 1;

	/*
	 * The extended leaves (0x80000026, then 0xB) come with TOPOEXT.  A hypervisor may offer
	 * leaf 0xB without TOPOEXT: it describes threads that leaf 0x80000008 cannot, so it is
	 * used as well.
	 */
	if (cpu_has(tscan->c, X86_FEATURE_TOPOEXT) || tscan->c->cpuid_level >= 0xb)
		has_topoext = cpu_parse_topology_ext(tscan);
	if (tscan->c->extended_cpuid_level >= 0x80000026 && has_topoext) {
		topo_cpuid(0x80000026, 0, &eax, &ebx, &ecx, &edx);
		tscan->c->topo.cpu_type = ebx;
	}

	if (has_topoext || parse_8000_0008(tscan)) {
		if (!parse_8000_001e(tscan, has_topoext) && !parse_fam10h_node_id(tscan))
			legacy_set_llc(tscan);
	}
	if (tscan->amd_nodes_per_pkg > 1)
		set_cpu_cap(tscan->c, X86_FEATURE_AMD_DCM);
}

void cpu_topology_fixup_amd(struct topo_scan *tscan)
{
	struct cpuinfo_x86 *c = tscan->c;
	unsigned int per_node;

	/*
	 * Before Zen the core ID is relative to the node when a package has several.  Firmware
	 * may claim more nodes than CPUs: then there is nothing to make relative.
	 */
	if (c->x86 >= 0x17 || tscan->amd_nodes_per_pkg <= 1)
		return;
	per_node = tscan->dom_ncpus[TOPO_CORE_DOMAIN] / tscan->amd_nodes_per_pkg;
	if (per_node)
		c->topo.core_id %= per_node;
}
