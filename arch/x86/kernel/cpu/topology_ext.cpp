/*
 * Extended topology leaves: 0xB and 0x1F (Intel) and 0x80000026 (AMD).  Each subleaf names a
 * level type, the APIC-ID shift to the next level and the logical processors it holds.
 */
#include <norvu/kernel.h>
#include <norvu/printk.h>
#include <arch/cpufeature.h>
#include <arch/processor.h>

#include "topology.h"

#define TOPO_MAX_SUBLEAF	256

/* Level type -> domain; type 0 (invalid) ends the walk before it is looked up. */
static const unsigned int topo_domain_map_0b_1f[MAX_TYPE_1F] = {
	TOPO_SMT_DOMAIN,	/* INVALID_TYPE */
	TOPO_SMT_DOMAIN,	/* SMT_TYPE */
	TOPO_CORE_DOMAIN,	/* CORE_TYPE */
	TOPO_MODULE_DOMAIN,	/* MODULE_TYPE */
	TOPO_TILE_DOMAIN,	/* TILE_TYPE */
	TOPO_DIE_DOMAIN,	/* DIE_TYPE */
	TOPO_DIEGRP_DOMAIN,	/* DIEGRP_TYPE */
};

static const unsigned int topo_domain_map_amd[MAX_TYPE_80000026] = {
	TOPO_SMT_DOMAIN,	/* INVALID_TYPE */
	TOPO_SMT_DOMAIN,	/* SMT_TYPE */
	TOPO_CORE_DOMAIN,	/* CORE_TYPE */
	TOPO_TILE_DOMAIN,	/* AMD_CCD_TYPE */
	TOPO_DIE_DOMAIN,	/* AMD_SOCKET_TYPE */
};

bool parse_topology_leaf(struct topo_scan *tscan, u32 leaf)
{
	const unsigned int *map;
	unsigned int maxtype, subleaf, dom, last_dom = TOPO_SMT_DOMAIN;
	bool any = false;
	static bool warned_type, warned_id, warned_shift;

	switch (leaf) {
	case 0x0b:
		maxtype = MAX_TYPE_0B;
		map = topo_domain_map_0b_1f;
		break;
	case 0x1f:
		maxtype = MAX_TYPE_1F;
		map = topo_domain_map_0b_1f;
		break;
	case 0x80000026:
		maxtype = MAX_TYPE_80000026;
		map = topo_domain_map_amd;
		break;
	default:
		return false;
	}

	/* Level types are 8 bits: a leaf that never ends is broken, not deeper. */
	for (subleaf = 0; subleaf < TOPO_MAX_SUBLEAF; subleaf++) {
		u32 eax, ebx, ecx, edx;
		unsigned int type, nproc, shift;

		topo_cpuid(leaf, subleaf, &eax, &ebx, &ecx, &edx);
		nproc = ebx & 0xffff;
		type = (ecx >> 8) & 0xff;
		shift = eax & 0x1f;
		if (!nproc || type == INVALID_TYPE)
			break;
		any = true;

		if (type >= maxtype) {
			if (!warned_type) {
				warned_type = true;
				pr_err("Topology: leaf 0x%x:%d Unknown domain type %u\n", leaf, subleaf,
				       type);
			}
			/* Put it one level above the last known one. */
			dom = last_dom + 1;
			if (dom >= TOPO_MAX_DOMAIN)
				dom = TOPO_MAX_DOMAIN - 1;
		} else {
			dom = map[type];
			last_dom = dom;
		}

		if (dom == TOPO_SMT_DOMAIN) {
			tscan->c->topo.initial_apicid = edx;
		} else if (tscan->c->topo.initial_apicid != edx && !warned_id) {
			warned_id = true;
			pr_warn("[Firmware Bug]: CPUID leaf 0x%x subleaf %d APIC ID mismatch %x != %x\n",
				leaf, subleaf, tscan->c->topo.initial_apicid, edx);
		}
		topology_set_dom(tscan, (enum x86_topology_domains)dom, shift, nproc);
	}

	if (!any)
		return false;

	if (!tscan->dom_shifts[TOPO_SMT_DOMAIN] && tscan->dom_ncpus[TOPO_SMT_DOMAIN] > 1) {
		unsigned int sft = (unsigned int)topo_count_order(tscan->dom_ncpus[TOPO_SMT_DOMAIN]);

		if (!warned_shift) {
			warned_shift = true;
			pr_warn("[Firmware Bug]: CPUID leaf 0x%x subleaf 0 has shift level 0 but %u CPUs. Fixing it up.\n",
				leaf, tscan->dom_ncpus[TOPO_SMT_DOMAIN]);
		}
		/*
		 * The levels above keep their own shifts, but none may stay below the SMT one:
		 * with only the SMT subleaf they were propagated from its shift of 0, and the
		 * threads of one core would land in different packages.
		 */
		tscan->dom_shifts[TOPO_SMT_DOMAIN] = sft;
		for (unsigned int d = TOPO_CORE_DOMAIN; d < TOPO_MAX_DOMAIN; d++) {
			if (tscan->dom_shifts[d] < sft)
				tscan->dom_shifts[d] = sft;
		}
	}

	set_cpu_cap(tscan->c, X86_FEATURE_XTOPOLOGY);
	return true;
}

/* A leaf exists when the processor's highest leaf of its range reaches it. */
static bool topo_leaf_exists(const struct cpuinfo_x86 *c, u32 leaf)
{
	if (leaf >= 0x80000000)
		return c->extended_cpuid_level >= leaf;
	return c->cpuid_level >= 0 && (u32)c->cpuid_level >= leaf;
}

bool cpu_parse_topology_ext(struct topo_scan *tscan)
{
	struct cpuinfo_x86 *c = tscan->c;

	/* AMD's leaf first, then the Intel leaves, newest first. */
	if ((c->x86_vendor == X86_VENDOR_AMD || c->x86_vendor == X86_VENDOR_HYGON) &&
	    topo_leaf_exists(c, 0x80000026) && parse_topology_leaf(tscan, 0x80000026))
		return true;
	if (topo_leaf_exists(c, 0x1f) && parse_topology_leaf(tscan, 0x1f))
		return true;
	return topo_leaf_exists(c, 0x0b) && parse_topology_leaf(tscan, 0x0b);
}
