/*
 * CPUID topology parsing shared by the vendor parsers: the scratch state of one CPU's parse
 * and the helpers that fill it.
 */
#pragma once

#include <arch/topology.h>

struct topo_scan {
	struct cpuinfo_x86 *c;
	unsigned int dom_shifts[TOPO_MAX_DOMAIN];
	unsigned int dom_ncpus[TOPO_MAX_DOMAIN];

	/* Order of CPUID(1).EBX[23:16], -1 when it reports no processors. */
	int ebx1_nproc_shift;

	u16 amd_nodes_per_pkg;
	u16 amd_node_id;
};

/* Level types of the extended topology leaves. */
enum topo_types {
	INVALID_TYPE = 0,
	SMT_TYPE = 1,
	CORE_TYPE = 2,
	MODULE_TYPE = 3,
	AMD_CCD_TYPE = 3,
	TILE_TYPE = 4,
	AMD_SOCKET_TYPE = 4,
	MAX_TYPE_80000026 = 5,
	DIE_TYPE = 5,
	DIEGRP_TYPE = 6,
	MAX_TYPE_1F = 7,
	MAX_TYPE_0B = 3,
};

/* -1 for 0, else the order of the smallest power of two >= n. */
static inline int topo_count_order(unsigned int n)
{
	int order = 0;

	if (!n)
		return -1;
	while ((1u << order) < n)
		order++;
	return order;
}

void topology_set_dom(struct topo_scan *tscan, enum x86_topology_domains dom, unsigned int shift,
		      unsigned int ncpus);
void parse_topology(struct topo_scan *tscan, bool early);
void topo_set_ids(struct topo_scan *tscan, bool early);
bool parse_topology_leaf(struct topo_scan *tscan, u32 leaf);
bool cpu_parse_topology_ext(struct topo_scan *tscan);
void cpu_parse_topology_amd(struct topo_scan *tscan);
void cpu_topology_fixup_amd(struct topo_scan *tscan);
void parse_legacy(struct topo_scan *tscan);

/* The CPUID read of the parsers; tests replace it to feed synthetic leaves. */
typedef void (*topo_cpuid_fn)(u32 leaf, u32 subleaf, u32 *eax, u32 *ebx, u32 *ecx, u32 *edx);
extern topo_cpuid_fn topo_cpuid;

/*
 * Registration state: the base APIC IDs of the units that exist at each level (present and
 * hot-pluggable CPUs), the APIC IDs present now, and the CPU number -> APIC ID table.
 */
struct topo_apic_map {
	DECLARE_BITMAP(map, TOPO_MAX_APICID);
};

struct topo_registration {
	struct topo_apic_map apic_maps[TOPO_MAX_DOMAIN];
	DECLARE_BITMAP(phys_cpu_present_map, TOPO_MAX_APICID);
	u32 cpuid_to_apicid[NR_CPUS];
	u32 cpuid_to_acpiid[NR_CPUS];	/* firmware processor IDs, ~0 unknown */
	unsigned int nr_assigned_cpus;
	unsigned int nr_disabled_cpus;
	unsigned int nr_rejected_cpus;
	u32 boot_cpu_apic_id;
	u32 real_bsp_apic_id;
};

extern struct topo_registration topo_reg;
/* The base APIC ID of @apicid's unit at @dom. */
u32 topo_apicid(u32 apicid, enum x86_topology_domains dom);
