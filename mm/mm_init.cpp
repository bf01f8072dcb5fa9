/*
 * Nodes, zones and the memory map at start-up, and the memory core's start-up sequence.
 *
 * free_area_init() turns the boot memory map into nodes and zones: it fixes the frame range of
 * every zone type, decides where the movable zone begins on every node ("kernelcore=",
 * "movablecore=", "movable_node", "kernelcore=mirror"), sizes every zone of every node,
 * initialises the node and zone records and writes every page descriptor.  Hotplug and device
 * memory reuse the descriptor initialisation for frames that appear at run time.
 *
 * Also here: the large system hash tables, the zero-on-allocation and zero-on-free switches,
 * mm_core_init() and the late step with its "Memory:" summary.
 */
#include <norvu/kernel.h>
#include <norvu/bug.h>
#include <norvu/errno.h>
#include <norvu/gfp.h>
#include <norvu/init.h>
#include <norvu/kstrtox.h>
#include <norvu/log2.h>
#include <norvu/memblock.h>
#include <norvu/memory.h>
#include <norvu/mm.h>
#include <norvu/mmzone.h>
#include <norvu/percpu.h>
#include <norvu/printk.h>
#include <norvu/sched.h>
#include <norvu/slab.h>
#include <norvu/spinlock.h>
#include <norvu/stackdepot.h>
#include <norvu/string.h>
#include <norvu/sysfs.h>
#include <norvu/vmalloc.h>
#include <norvu/vmstat.h>
#include <norvu/wait.h>
#include <arch/sections.h>
#include "internal.h"

#define SZ_1K		0x400UL
#define SZ_1M		0x100000UL
#define SZ_4G		0x100000000ULL

unsigned long nr_kernel_pages;
unsigned long nr_all_pages;

/* ---------------------------------------------------------------------------------------- */
/* Zone ranges and the movable zone                                                         */
/* ---------------------------------------------------------------------------------------- */

unsigned long arch_zone_lowest_possible_pfn[MAX_NR_ZONES];
unsigned long arch_zone_highest_possible_pfn[MAX_NR_ZONES];
unsigned long zone_movable_pfn[MAX_NUMNODES];
int movable_zone;

unsigned long required_kernelcore;
unsigned long required_kernelcore_percent;
unsigned long required_movablecore;
unsigned long required_movablecore_percent;

/* A number (any base prefix) with an optional K, M, G, T, P or E suffix: bytes. */
static unsigned long long parse_size(const char *p, const char **endp)
{
	unsigned long long v = 0;
	unsigned int base = 10;

	if (p[0] == '0' && (p[1] == 'x' || p[1] == 'X')) {
		base = 16;
		p += 2;
	} else if (p[0] == '0' && p[1]) {
		base = 8;
	}
	for (;; p++) {
		unsigned int d;

		if (*p >= '0' && *p <= '9')
			d = (unsigned int)(*p - '0');
		else if (*p >= 'a' && *p <= 'f')
			d = (unsigned int)(*p - 'a' + 10);
		else if (*p >= 'A' && *p <= 'F')
			d = (unsigned int)(*p - 'A' + 10);
		else
			break;
		if (d >= base)
			break;
		v = v * base + d;
	}
	*endp = p;
	return v;
}

static unsigned long long parse_size_suffix(const char *p)
{
	const char *end;
	unsigned long long v = parse_size(p, &end);

	switch (*end) {
	case 'E': case 'e': v <<= 10; [[fallthrough]];
	case 'P': case 'p': v <<= 10; [[fallthrough]];
	case 'T': case 't': v <<= 10; [[fallthrough]];
	case 'G': case 'g': v <<= 10; [[fallthrough]];
	case 'M': case 'm': v <<= 10; [[fallthrough]];
	case 'K': case 'k': v <<= 10; break;
	default: break;
	}
	return v;
}

/* "kernelcore=" and "movablecore=": a size in bytes or a percentage of all memory. */
static int __init cmdline_parse_core(char *p, unsigned long *core, unsigned long *percent)
{
	unsigned long long coremem;
	const char *endptr;

	if (!p)
		return -EINVAL;

	coremem = parse_size(p, &endptr);
	if (*endptr == '%') {
		/* Paranoid check for percent values greater than 100 */
		WARN_ON(coremem > 100);
		*percent = (unsigned long)coremem;
	} else {
		coremem = parse_size_suffix(p);
		*core = (unsigned long)(coremem >> PAGE_SHIFT);
		*percent = 0UL;
	}
	return 0;
}

int __init cmdline_parse_kernelcore(char *p)
{
	/* parse kernelcore=mirror */
	if (p && !strcmp(p, "mirror")) {
		mirrored_kernelcore = true;
		return 0;
	}
	return cmdline_parse_core(p, &required_kernelcore, &required_kernelcore_percent);
}
early_param("kernelcore", cmdline_parse_kernelcore);

int __init cmdline_parse_movablecore(char *p)
{
	return cmdline_parse_core(p, &required_movablecore, &required_movablecore_percent);
}
early_param("movablecore", cmdline_parse_movablecore);

/* The highest non-movable zone type with frames: the movable zone takes its memory. */
static void __init find_usable_zone_for_movable(void)
{
	int zone_index;

	for (zone_index = MAX_NR_ZONES - 1; zone_index >= 0; zone_index--) {
		if (zone_index == ZONE_MOVABLE)
			continue;
		if (arch_zone_highest_possible_pfn[zone_index] >
		    arch_zone_lowest_possible_pfn[zone_index])
			break;
	}
	BUG_ON(zone_index == -1);
	movable_zone = zone_index;
}

void __meminit get_pfn_range_for_nid(unsigned int nid, unsigned long *start_pfn,
				     unsigned long *end_pfn)
{
	unsigned long this_start_pfn, this_end_pfn;
	int i;

	*start_pfn = -1UL;
	*end_pfn = 0;
	for_each_mem_pfn_range(i, (int)nid, &this_start_pfn, &this_end_pfn, NULL) {
		*start_pfn = min(*start_pfn, this_start_pfn);
		*end_pfn = max(*end_pfn, this_end_pfn);
	}
	if (*start_pfn == -1UL)
		*start_pfn = 0;
}

/* Frames of all memory; every node with memory is marked as having it. */
static unsigned long __init early_calculate_totalpages(void)
{
	unsigned long totalpages = 0;
	unsigned long start_pfn, end_pfn;
	int i, nid;

	for_each_mem_pfn_range(i, MAX_NUMNODES, &start_pfn, &end_pfn, &nid) {
		unsigned long pages = end_pfn - start_pfn;

		totalpages += pages;
		if (pages)
			node_set_state(nid, N_MEMORY);
	}
	return totalpages;
}

/* Whether this is a crash-dump kernel: never, until the crash kernel exists. */
static bool is_kdump_kernel(void)
{
	return false;
}

/*
 * Decides zone_movable_pfn[] of every node: where its movable zone begins (0: none).  The
 * kernel core is spread evenly over the nodes; memory below the movable zone's usable start
 * always counts as kernel core.
 */
static void __init find_zone_movable_pfns_for_nodes(void)
{
	int i, nid;
	unsigned long usable_startpfn;
	unsigned long kernelcore_node, kernelcore_remaining;
	/* save the state before borrow the nodemask */
	nodemask_t saved_node_state = node_states[N_MEMORY];
	unsigned long totalpages = early_calculate_totalpages();
	int usable_nodes = (int)nodes_weight(node_states[N_MEMORY]);
	struct memblock_region *r;

	/* Need to find movable_zone earlier when movable_node is specified. */
	find_usable_zone_for_movable();

	/* Hot-pluggable memory is movable from its lowest region upward. */
	if (movable_node_enabled) {
		for_each_mem_region(r) {
			if (!memblock_is_hotpluggable(r))
				continue;

			nid = memblock_get_region_node(r);
			usable_startpfn = memblock_region_memory_base_pfn(r);
			zone_movable_pfn[nid] = zone_movable_pfn[nid] ?
				min(usable_startpfn, zone_movable_pfn[nid]) : usable_startpfn;
		}
		goto out2;
	}

	/* kernelcore=mirror: non-mirrored memory above 4 GiB is movable. */
	if (mirrored_kernelcore) {
		bool mem_below_4gb_not_mirrored = false;

		if (!memblock_has_mirror()) {
			pr_warn("The system has no mirror memory, ignore kernelcore=mirror.\n");
			goto out;
		}
		if (is_kdump_kernel()) {
			pr_warn("The system is under kdump, ignore kernelcore=mirror.\n");
			goto out;
		}

		for_each_mem_region(r) {
			if (memblock_is_mirror(r))
				continue;

			nid = memblock_get_region_node(r);
			usable_startpfn = memblock_region_memory_base_pfn(r);

			if (usable_startpfn < PFN_DOWN(SZ_4G)) {
				mem_below_4gb_not_mirrored = true;
				continue;
			}

			zone_movable_pfn[nid] = zone_movable_pfn[nid] ?
				min(usable_startpfn, zone_movable_pfn[nid]) : usable_startpfn;
		}

		if (mem_below_4gb_not_mirrored)
			pr_warn("This configuration results in unmirrored kernel memory.\n");
		goto out2;
	}

	/* Percentages become frames. */
	if (required_kernelcore_percent)
		required_kernelcore = (totalpages * 100 * required_kernelcore_percent) / 10000UL;
	if (required_movablecore_percent)
		required_movablecore = (totalpages * 100 * required_movablecore_percent) / 10000UL;

	/* A movable-core request sets a floor on the kernel core. */
	if (required_movablecore) {
		unsigned long corepages;

		required_movablecore = ALIGN(required_movablecore, (unsigned long)MAX_ORDER_NR_PAGES);
		required_movablecore = min(totalpages, required_movablecore);
		corepages = totalpages - required_movablecore;

		required_kernelcore = max(required_kernelcore, corepages);
	}

	/* No kernel-core request, or one that covers all memory: no movable zone. */
	if (!required_kernelcore || required_kernelcore >= totalpages)
		goto out;

	/* ZONE_MOVABLE takes its memory from the highest other zone type with memory. */
	usable_startpfn = arch_zone_lowest_possible_pfn[movable_zone];

restart:
	/* Spread kernelcore memory as evenly as possible throughout nodes */
	kernelcore_node = required_kernelcore / (unsigned long)usable_nodes;
	for_each_node_state(nid, N_MEMORY) {
		unsigned long start_pfn, end_pfn;

		/* The remaining requirement fell below a share: recompute the share. */
		if (required_kernelcore < kernelcore_node)
			kernelcore_node = required_kernelcore / (unsigned long)usable_nodes;

		kernelcore_remaining = kernelcore_node;

		for_each_mem_pfn_range(i, nid, &start_pfn, &end_pfn, NULL) {
			unsigned long size_pages;

			start_pfn = max(start_pfn, zone_movable_pfn[nid]);
			if (start_pfn >= end_pfn)
				continue;

			/* Memory below the usable start is kernel memory in any case. */
			if (start_pfn < usable_startpfn) {
				unsigned long kernel_pages;

				kernel_pages = min(end_pfn, usable_startpfn) - start_pfn;
				kernelcore_remaining -= min(kernel_pages, kernelcore_remaining);
				required_kernelcore -= min(kernel_pages, required_kernelcore);

				/* Continue if range is now fully accounted */
				if (end_pfn <= usable_startpfn) {
					zone_movable_pfn[nid] = end_pfn;
					continue;
				}
				start_pfn = usable_startpfn;
			}

			/* The node's share of kernel core, then the movable zone begins. */
			size_pages = end_pfn - start_pfn;
			if (size_pages > kernelcore_remaining)
				size_pages = kernelcore_remaining;
			zone_movable_pfn[nid] = start_pfn + size_pages;

			required_kernelcore -= min(required_kernelcore, size_pages);
			kernelcore_remaining -= size_pages;
			if (!kernelcore_remaining)
				break;
		}
	}

	/* Another round while a requirement remains that the usable nodes can take. */
	usable_nodes--;
	if (usable_nodes && required_kernelcore > (unsigned long)usable_nodes)
		goto restart;

out2:
	/* Align start of ZONE_MOVABLE on all nids to MAX_ORDER_NR_PAGES */
	for_each_node_state(nid, N_MEMORY) {
		unsigned long start_pfn, end_pfn;

		zone_movable_pfn[nid] = ALIGN(zone_movable_pfn[nid], (unsigned long)MAX_ORDER_NR_PAGES);
		get_pfn_range_for_nid((unsigned int)nid, &start_pfn, &end_pfn);
		if (zone_movable_pfn[nid] >= end_pfn)
			zone_movable_pfn[nid] = 0;
	}

out:
	/* restore the node_state */
	node_states[N_MEMORY] = saved_node_state;
}

/* ---------------------------------------------------------------------------------------- */
/* Node and zone sizes                                                                      */
/* ---------------------------------------------------------------------------------------- */

/* Cuts a zone's span around the node's movable zone. */
static void __init adjust_zone_range_for_zone_movable(int nid, unsigned long zone_type,
						      unsigned long node_end_pfn,
						      unsigned long *zone_start_pfn,
						      unsigned long *zone_end_pfn)
{
	/* Only adjust if ZONE_MOVABLE is on this node */
	if (zone_movable_pfn[nid]) {
		/* Size ZONE_MOVABLE */
		if (zone_type == ZONE_MOVABLE) {
			*zone_start_pfn = zone_movable_pfn[nid];
			*zone_end_pfn = min(node_end_pfn,
					    arch_zone_highest_possible_pfn[movable_zone]);

		/* Adjust for ZONE_MOVABLE starting within this range */
		} else if (!mirrored_kernelcore && *zone_start_pfn < zone_movable_pfn[nid] &&
			   *zone_end_pfn > zone_movable_pfn[nid]) {
			*zone_end_pfn = zone_movable_pfn[nid];

		/* Check if this whole range is within ZONE_MOVABLE */
		} else if (*zone_start_pfn >= zone_movable_pfn[nid]) {
			*zone_start_pfn = *zone_end_pfn;
		}
	}
}

/* Frames of [range_start_pfn, range_end_pfn) not covered by memory of node @nid. */
static unsigned long __init __absent_pages_in_range(int nid, unsigned long range_start_pfn,
						    unsigned long range_end_pfn)
{
	unsigned long nr_absent = range_end_pfn - range_start_pfn;
	unsigned long start_pfn, end_pfn;
	int i;

	for_each_mem_pfn_range(i, nid, &start_pfn, &end_pfn, NULL) {
		start_pfn = clamp(start_pfn, range_start_pfn, range_end_pfn);
		end_pfn = clamp(end_pfn, range_start_pfn, range_end_pfn);
		nr_absent -= end_pfn - start_pfn;
	}
	return nr_absent;
}

unsigned long __init absent_pages_in_range(unsigned long start_pfn, unsigned long end_pfn)
{
	return __absent_pages_in_range(MAX_NUMNODES, start_pfn, end_pfn);
}

static unsigned long __init zone_absent_pages_in_node(int nid, unsigned long zone_type,
						      unsigned long zone_start_pfn,
						      unsigned long zone_end_pfn)
{
	unsigned long nr_absent;

	/* zone is empty, we don't have any absent pages */
	if (zone_start_pfn == zone_end_pfn)
		return 0;

	nr_absent = __absent_pages_in_range(nid, zone_start_pfn, zone_end_pfn);

	/*
	 * Under kernelcore=mirror, mirrored memory is absent from the movable zone and the rest
	 * from the normal zone: the two overlap in span.
	 */
	if (mirrored_kernelcore && zone_movable_pfn[nid]) {
		unsigned long start_pfn, end_pfn;
		struct memblock_region *r;

		for_each_mem_region(r) {
			start_pfn = clamp(memblock_region_memory_base_pfn(r), zone_start_pfn,
					  zone_end_pfn);
			end_pfn = clamp(memblock_region_memory_end_pfn(r), zone_start_pfn,
					zone_end_pfn);

			if (zone_type == ZONE_MOVABLE && memblock_is_mirror(r))
				nr_absent += end_pfn - start_pfn;

			if (zone_type == ZONE_NORMAL && !memblock_is_mirror(r))
				nr_absent += end_pfn - start_pfn;
		}
	}
	return nr_absent;
}

/* The span of zone type @zone_type on a node, and its size. */
static unsigned long __init zone_spanned_pages_in_node(int nid, unsigned long zone_type,
						       unsigned long node_start_pfn,
						       unsigned long node_end_pfn,
						       unsigned long *zone_start_pfn,
						       unsigned long *zone_end_pfn)
{
	unsigned long zone_low = arch_zone_lowest_possible_pfn[zone_type];
	unsigned long zone_high = arch_zone_highest_possible_pfn[zone_type];

	/* Get the start and end of the zone */
	*zone_start_pfn = clamp(node_start_pfn, zone_low, zone_high);
	*zone_end_pfn = clamp(node_end_pfn, zone_low, zone_high);
	adjust_zone_range_for_zone_movable(nid, zone_type, node_end_pfn, zone_start_pfn,
					   zone_end_pfn);

	/* Check that this node has pages within the zone's required range */
	if (*zone_end_pfn < node_start_pfn || *zone_start_pfn > node_end_pfn)
		return 0;

	/* Move the zone boundaries inside the node if necessary */
	*zone_end_pfn = min(*zone_end_pfn, node_end_pfn);
	*zone_start_pfn = max(*zone_start_pfn, node_start_pfn);

	/* Return the spanned pages */
	return *zone_end_pfn - *zone_start_pfn;
}

void __init calculate_node_totalpages(struct pglist_data *pgdat, unsigned long node_start_pfn,
				      unsigned long node_end_pfn)
{
	unsigned long realtotalpages = 0, totalpages = 0;
	int i;

	for (i = 0; i < MAX_NR_ZONES; i++) {
		struct zone *zone = pgdat->node_zones + i;
		unsigned long zone_start_pfn, zone_end_pfn;
		unsigned long spanned, absent;
		unsigned long real_size;

		spanned = zone_spanned_pages_in_node(pgdat->node_id, (unsigned long)i,
						     node_start_pfn, node_end_pfn,
						     &zone_start_pfn, &zone_end_pfn);
		absent = zone_absent_pages_in_node(pgdat->node_id, (unsigned long)i,
						   zone_start_pfn, zone_end_pfn);

		real_size = spanned - absent;

		if (spanned)
			zone->zone_start_pfn = zone_start_pfn;
		else
			zone->zone_start_pfn = 0;
		zone->spanned_pages = spanned;
		zone->present_pages = real_size;
		zone->present_early_pages = real_size;

		totalpages += spanned;
		realtotalpages += real_size;
	}

	pgdat->node_spanned_pages = totalpages;
	pgdat->node_present_pages = realtotalpages;
	pr_debug("On node %d totalpages: %lu\n", pgdat->node_id, realtotalpages);
}

/*
 * The zone types' frame ranges and the movable zone of every node, from the platform's zone
 * limits and the boot memory map.  Printed as "Zone ranges:" and "Movable zone start for each
 * node".
 */
void __init zone_ranges_init(unsigned long *max_zone_pfn)
{
	unsigned long start_pfn, end_pfn;
	int i, zone;

	/* Record where the zone boundaries are */
	memset(arch_zone_lowest_possible_pfn, 0, sizeof(arch_zone_lowest_possible_pfn));
	memset(arch_zone_highest_possible_pfn, 0, sizeof(arch_zone_highest_possible_pfn));

	start_pfn = PFN_UP(memblock_start_of_DRAM());
	for (i = 0; i < MAX_NR_ZONES; i++) {
		zone = i;
		if (zone == ZONE_MOVABLE)
			continue;

		/* The platform's device entry is ignored: that type never has a range. */
		end_pfn = zone == ZONE_DEVICE ? start_pfn : max(max_zone_pfn[zone], start_pfn);
		arch_zone_lowest_possible_pfn[zone] = start_pfn;
		arch_zone_highest_possible_pfn[zone] = end_pfn;

		start_pfn = end_pfn;
	}

	/* Find the PFNs that ZONE_MOVABLE begins at in each node */
	memset(zone_movable_pfn, 0, sizeof(zone_movable_pfn));
	find_zone_movable_pfns_for_nodes();

	/* Print out the zone ranges */
	pr_info("Zone ranges:\n");
	for (i = 0; i < MAX_NR_ZONES; i++) {
		if (i == ZONE_MOVABLE)
			continue;
		pr_info("  %-8s ", zone_names[i]);
		if (arch_zone_lowest_possible_pfn[i] == arch_zone_highest_possible_pfn[i])
			pr_cont("empty\n");
		else
			pr_cont("[mem %#018llx-%#018llx]\n",
				(u64)arch_zone_lowest_possible_pfn[i] << PAGE_SHIFT,
				((u64)arch_zone_highest_possible_pfn[i] << PAGE_SHIFT) - 1);
	}

	/* Print out the PFNs ZONE_MOVABLE begins at in each node */
	pr_info("Movable zone start for each node\n");
	for (i = 0; i < MAX_NUMNODES; i++) {
		if (zone_movable_pfn[i])
			pr_info("  Node %d: %#018llx\n", i, (u64)zone_movable_pfn[i] << PAGE_SHIFT);
	}
}

/* What follows needs the page allocator and the memory map: kernel builds only. */
#ifndef NORVU_HOST

unsigned long highest_memmap_pfn;
unsigned int nr_node_ids = MAX_NUMNODES;
void *high_memory;

/* The per-CPU node statistics of every node until setup_per_cpu_pageset() gives it its own. */
DEFINE_PER_CPU(struct per_cpu_nodestat, boot_nodestats);

/* ---------------------------------------------------------------------------------------- */
/* Descriptors                                                                              */
/* ---------------------------------------------------------------------------------------- */

void __meminit __init_single_page(struct page *page, unsigned long pfn, unsigned long zone,
				  int nid)
{
	memset(page, 0, sizeof(*page));
	set_page_links(page, zone, (unsigned long)nid, pfn);
	init_page_count(page);
	page_mapcount_reset(page);
	page_cpupid_reset_last(page);
	INIT_LIST_HEAD(&page->lru);
}

/* The first zone of the node whose span holds the frame. */
void __meminit __init_page_from_nid(unsigned long pfn, int nid)
{
	pg_data_t *pgdat = NODE_DATA(nid);
	int zid;

	for (zid = 0; zid < MAX_NR_ZONES; zid++) {
		struct zone *zone = &pgdat->node_zones[zid];

		if (zone_spans_pfn(zone, pfn))
			break;
	}
	if (zid == MAX_NR_ZONES)
		zid = 0;
	__init_single_page(pfn_to_page(pfn), pfn, (unsigned long)zid, nid);

	if (pageblock_aligned(pfn))
		init_pageblock_migratetype(pfn_to_page(pfn), MIGRATE_MOVABLE, false);
}

/* Descriptors are never deferred here: every one is written by free_area_init(). */
void __meminit init_deferred_page(unsigned long pfn, int nid)
{
	(void)pfn;
	(void)nid;
}

/*
 * Marks the descriptors of [start, end) (bytes; whole frames covering it) reserved, so that
 * they never reach the buddy lists.
 */
void __meminit reserve_bootmem_region(phys_addr_t start, phys_addr_t end, int nid)
{
	unsigned long pfn = PFN_DOWN(start);
	unsigned long end_pfn = PFN_UP(end);

	while (pfn < end_pfn) {
		struct page *page;

		if (!pfn_valid(pfn)) {
			/* Skip the rest of an invalid section. */
			pfn = SECTION_ALIGN_UP(pfn + 1);
			continue;
		}
		page = pfn_to_page(pfn);
		init_deferred_page(pfn, nid);

		/* Avoid false-positive PageTail() */
		INIT_LIST_HEAD(&page->lru);

		/* The page allocator sees reserved pages as in use and never frees them. */
		__SetPageReserved(page);
		pfn++;
	}
}

/*
 * Under kernelcore=mirror the movable zone's span overlaps the normal zone: mirrored frames
 * there belong to the normal zone and are skipped.  The region is cached between calls.
 */
static bool __meminit overlap_memmap_init(unsigned long zone, unsigned long *pfn)
{
	static struct memblock_region *r;

	if (mirrored_kernelcore && zone == ZONE_MOVABLE) {
		if (!r || r >= memblock.memory.regions + memblock.memory.cnt ||
		    *pfn >= memblock_region_memory_end_pfn(r)) {
			for_each_mem_region(r) {
				if (*pfn < memblock_region_memory_end_pfn(r))
					break;
			}
		}
		if (r < memblock.memory.regions + memblock.memory.cnt &&
		    *pfn >= memblock_region_memory_base_pfn(r) && memblock_is_mirror(r)) {
			*pfn = memblock_region_memory_end_pfn(r);
			return true;
		}
	}
	return false;
}

static unsigned long vmem_altmap_offset(const struct vmem_altmap *altmap)
{
	/* number of pfns from base where pfn_to_page() is valid */
	return altmap ? altmap->reserve + altmap->free : 0;
}

/*
 * Writes the descriptors of @size frames from @start_pfn in zone @zone of node @nid: at
 * start-up (MEMINIT_EARLY) or for hot-added memory (MEMINIT_HOTPLUG, whose pages start out
 * offline, or reserved in the device zone).  Page blocks get @migratetype.
 */
void __meminit memmap_init_range(unsigned long size, int nid, unsigned long zone,
				 unsigned long start_pfn, unsigned long zone_end_pfn,
				 enum meminit_context context, void *map, int migratetype,
				 bool isolate_pageblock)
{
	struct vmem_altmap *altmap = (struct vmem_altmap *)map;
	unsigned long pfn, end_pfn = start_pfn + size;
	struct page *page;

	(void)zone_end_pfn;
	if (highest_memmap_pfn < end_pfn - 1)
		highest_memmap_pfn = end_pfn - 1;

	/*
	 * Device descriptors are written when their owner maps them; with an altmap, only the
	 * frames that hold the memory map itself are written here.
	 */
	if (zone == ZONE_DEVICE) {
		if (!altmap)
			return;

		if (start_pfn == altmap->base_pfn)
			start_pfn += altmap->reserve;
		end_pfn = altmap->base_pfn + vmem_altmap_offset(altmap);
	}

	for (pfn = start_pfn; pfn < end_pfn; ) {
		if (context == MEMINIT_EARLY && overlap_memmap_init(zone, &pfn))
			continue;

		page = pfn_to_page(pfn);
		__init_single_page(page, pfn, zone, nid);
		if (context == MEMINIT_HOTPLUG) {
			if (zone == ZONE_DEVICE)
				__SetPageReserved(page);
			else
				__SetPageOffline(page);
		}

		/* The migrate type of each page block is set once, at its first frame. */
		if (pageblock_aligned(pfn)) {
			init_pageblock_migratetype(page, migratetype, isolate_pageblock);
			cond_resched();
		}
		pfn++;
	}
}

/* Frames without memory inside the memory map: reserved descriptors, never freed. */
static void __init init_unavailable_range(unsigned long spfn, unsigned long epfn, int zone,
					  int node)
{
	unsigned long pfn;
	long long pgcnt = 0;

	for (pfn = spfn; pfn < epfn; pfn++) {
		if (!pfn_valid(pageblock_start_pfn(pfn))) {
			pfn = pageblock_end_pfn(pfn) - 1;
			continue;
		}
		__init_single_page(pfn_to_page(pfn), pfn, (unsigned long)zone, node);
		__SetPageReserved(pfn_to_page(pfn));
		pgcnt++;
	}

	if (pgcnt)
		pr_info("On node %d, zone %s: %lld pages in unavailable ranges\n", node,
			zone_names[zone], pgcnt);
}

static void __init memmap_init_zone_range(struct zone *zone, unsigned long start_pfn,
					  unsigned long end_pfn, unsigned long *hole_pfn)
{
	unsigned long zone_start_pfn = zone->zone_start_pfn;
	unsigned long zone_end_pfn = zone_start_pfn + zone->spanned_pages;
	int nid = zone_to_nid(zone), zone_id = zone_idx(zone);

	start_pfn = clamp(start_pfn, zone_start_pfn, zone_end_pfn);
	end_pfn = clamp(end_pfn, zone_start_pfn, zone_end_pfn);

	if (start_pfn >= end_pfn)
		return;

	memmap_init_range(end_pfn - start_pfn, nid, (unsigned long)zone_id, start_pfn,
			  zone_end_pfn, MEMINIT_EARLY, NULL, MIGRATE_MOVABLE, false);

	if (*hole_pfn < start_pfn)
		init_unavailable_range(*hole_pfn, start_pfn, zone_id, nid);

	*hole_pfn = end_pfn;
}

static void __init memmap_init(void)
{
	unsigned long start_pfn = 0, end_pfn = 0;
	unsigned long hole_pfn = 0;
	int i, j, zone_id = 0, nid = 0, last_nid = 0;

	for_each_mem_pfn_range(i, MAX_NUMNODES, &start_pfn, &end_pfn, &nid) {
		struct pglist_data *node = NODE_DATA(nid);

		for (j = 0; j < MAX_NR_ZONES; j++) {
			struct zone *zone = node->node_zones + j;

			if (!populated_zone(zone))
				continue;

			memmap_init_zone_range(zone, start_pfn, end_pfn, &hole_pfn);
			zone_id = j;
			last_nid = nid;
		}
	}

	/*
	 * The memory map covers whole sections: the frames between the end of the last range
	 * and the end of its section get descriptors of the last zone written.
	 */
	end_pfn = SECTION_ALIGN_UP(end_pfn);
	if (hole_pfn < end_pfn)
		init_unavailable_range(hole_pfn, end_pfn, zone_id, last_nid);
}

/* ---------------------------------------------------------------------------------------- */
/* Zones and nodes                                                                          */
/* ---------------------------------------------------------------------------------------- */

static void __meminit zone_init_free_lists(struct zone *zone)
{
	unsigned int order, t;

	for_each_migratetype_order(order, t) {
		INIT_LIST_HEAD(&zone->free_area[order].free_list[t]);
		zone->free_area[order].nr_free = 0;
	}
	INIT_LIST_HEAD(&zone->unaccepted_pages);
}

void __meminit init_currently_empty_zone(struct zone *zone, unsigned long zone_start_pfn,
					 unsigned long size)
{
	struct pglist_data *pgdat = zone->zone_pgdat;
	int zone_idx = zone_idx(zone) + 1;

	if (zone_idx > pgdat->nr_zones)
		pgdat->nr_zones = zone_idx;

	zone->zone_start_pfn = zone_start_pfn;
	(void)size;
	zone_init_free_lists(zone);
	zone->initialized = 1;
}

void __meminit zone_init_internals(struct zone *zone, enum zone_type idx, int nid,
				   unsigned long remaining)
{
	atomic_long_set(&zone->managed_pages, (long)remaining);
	zone->node = nid;
	zone->name = zone_names[idx];
	zone->zone_pgdat = NODE_DATA(nid);
	spin_lock_init(&zone->lock);
	init_llist_head(&zone->trylock_free_pages);
	for (int i = 0; i < NR_VM_ZONE_STAT_ITEMS; i++)
		atomic_long_set(&zone->vm_stat[i], 0);
	for (int i = 0; i < NR_VM_NUMA_EVENT_ITEMS; i++)
		atomic_long_set(&zone->vm_numa_event[i], 0);
	zone_pcp_init(zone);
}

void __meminit pgdat_init_internals(struct pglist_data *pgdat)
{
	spin_lock_init(&pgdat->node_size_lock);
	init_waitqueue_head(&pgdat->kswapd_wait);
	init_waitqueue_head(&pgdat->pfmemalloc_wait);
	init_waitqueue_head(&pgdat->kcompactd_wait);
	lruvec_init(&pgdat->__lruvec);
	pgdat->__lruvec.pgdat = pgdat;
}

/* The node and zone records of node @pgdat, once its sizes are known. */
static void __init free_area_init_core(struct pglist_data *pgdat)
{
	int nid = pgdat->node_id;

	pgdat_init_internals(pgdat);
	pgdat->per_cpu_nodestats = &boot_nodestats;

	for (int j = 0; j < MAX_NR_ZONES; j++) {
		struct zone *zone = pgdat->node_zones + j;
		unsigned long size = zone->spanned_pages;

		/*
		 * Until the hand-over, the managed count is the present count: the first zonelists
		 * and estimates use it.
		 */
		zone_init_internals(zone, (enum zone_type)j, nid, zone->present_pages);

		if (!size)
			continue;

		init_currently_empty_zone(zone, zone->zone_start_pfn, size);
	}
}

static void __init free_area_init_node(int nid)
{
	pg_data_t *pgdat = NODE_DATA(nid);
	unsigned long start_pfn = 0;
	unsigned long end_pfn = 0;

	/* pg_data_t should be reset to zero when it's allocated */
	WARN_ON(pgdat->nr_zones || pgdat->kswapd_highest_zoneidx);

	get_pfn_range_for_nid((unsigned int)nid, &start_pfn, &end_pfn);

	pgdat->node_id = nid;
	pgdat->node_start_pfn = start_pfn;
	pgdat->per_cpu_nodestats = NULL;

	if (start_pfn != end_pfn) {
		pr_info("Initmem setup node %d [mem %#018llx-%#018llx]\n", nid,
			(u64)start_pfn << PAGE_SHIFT,
			end_pfn ? ((u64)end_pfn << PAGE_SHIFT) - 1 : 0);

		calculate_node_totalpages(pgdat, start_pfn, end_pfn);
	} else {
		pr_info("Initmem setup node %d as memoryless\n", nid);
		for (int j = 0; j < MAX_NR_ZONES; j++) {
			pgdat->node_zones[j].zone_start_pfn = 0;
			pgdat->node_zones[j].spanned_pages = 0;
			pgdat->node_zones[j].present_pages = 0;
			pgdat->node_zones[j].present_early_pages = 0;
		}
		pgdat->node_spanned_pages = 0;
		pgdat->node_present_pages = 0;
	}

	free_area_init_core(pgdat);
}

/* Marks the node as having normal memory when a zone up to the normal zone has frames. */
static void __init check_for_memory(pg_data_t *pgdat)
{
	for (int zone_type = 0; zone_type <= ZONE_NORMAL; zone_type++) {
		struct zone *zone = &pgdat->node_zones[zone_type];

		if (populated_zone(zone)) {
			node_set_state(pgdat->node_id, N_NORMAL_MEMORY);
			break;
		}
	}
}

/* A node that is not on line gets its record here (zeroed, on any node). */
static void __init alloc_offline_node_data(int nid)
{
	pg_data_t *pgdat;

	pgdat = (pg_data_t *)memblock_alloc_or_panic(sizeof(*pgdat), SMP_CACHE_BYTES);
	NODE_DATA(nid) = pgdat;
}

void __init setup_nr_node_ids(void)
{
	unsigned int highest;

	highest = (unsigned int)find_last_bit(node_states[N_POSSIBLE].bits, MAX_NUMNODES);
	nr_node_ids = highest == MAX_NUMNODES ? 1 : highest + 1;
}

/*
 * The coarsest power-of-two frame alignment that still separates every pair of neighbouring
 * memory ranges of different nodes.
 */
unsigned long __init node_map_pfn_alignment(void)
{
	unsigned long accl_mask = 0, last_end = 0;
	unsigned long start, end, mask;
	int last_nid = NUMA_NO_NODE;
	int i, nid;

	for_each_mem_pfn_range(i, MAX_NUMNODES, &start, &end, &nid) {
		if (!start || last_nid < 0 || last_nid == nid) {
			last_nid = nid;
			last_end = end;
			continue;
		}

		/*
		 * Start with a mask granular enough to pin-point to the
		 * start pfn and tick off bits one-by-one until it becomes
		 * too coarse to separate the current node from the last.
		 */
		mask = ~((1UL << __builtin_ctzl(start)) - 1);
		while (mask && last_end <= (start & (mask << 1)))
			mask <<= 1;

		/* accumulate all internode masks */
		accl_mask |= mask;
		last_nid = nid;
		last_end = end;
	}

	/* convert mask to number of pages */
	return ~accl_mask + 1;
}

/* Free frames at zone set-up: the basis of the large hash tables' sizes. */
static void __init calc_nr_kernel_pages(void)
{
	unsigned long start_pfn, end_pfn;
	phys_addr_t start_addr, end_addr;
	u64 u;

	for_each_free_mem_range(u, NUMA_NO_NODE, MEMBLOCK_NONE, &start_addr, &end_addr, NULL) {
		start_pfn = PFN_UP(start_addr);
		end_pfn = PFN_DOWN(end_addr);

		if (start_pfn < end_pfn) {
			nr_all_pages += end_pfn - start_pfn;
			nr_kernel_pages += end_pfn - start_pfn;
		}
	}
}

/* Hash tables are spread over nodes only when more than one has memory. */
static void __init fixup_hashdist(void)
{
	if (num_node_state(N_MEMORY) == 1)
		hashdist = 0;
}

static void __init set_high_memory(void)
{
	phys_addr_t highmem = memblock_end_of_DRAM();

	high_memory = (char *)__va(highmem - 1) + 1;
}

/*
 * The start-up layout of memory: @max_zone_pfn gives, per zone type, the end frame the platform
 * allows (the movable and device entries are ignored).  Runs once, after the platform has
 * registered memory and nodes and laid out the sections, before the hand-over of free memory.
 */
void __init free_area_init(unsigned long *max_zone_pfn)
{
	unsigned long start_pfn, end_pfn;
	int i, nid;

	zone_ranges_init(max_zone_pfn);

	/*
	 * Print out the early node map, and initialize the
	 * subsection-map relative to active online memory ranges to
	 * enable future "sub-section" extensions of the memory map.
	 */
	pr_info("Early memory node ranges\n");
	for_each_mem_pfn_range(i, MAX_NUMNODES, &start_pfn, &end_pfn, &nid) {
		pr_info("  node %3d: [mem %#018llx-%#018llx]\n", nid, (u64)start_pfn << PAGE_SHIFT,
			((u64)end_pfn << PAGE_SHIFT) - 1);
		subsection_map_init(start_pfn, end_pfn - start_pfn);
	}

	setup_nr_node_ids();
	for_each_node(nid) {
		pg_data_t *pgdat;

		if (!node_online(nid) || !NODE_DATA(nid))
			alloc_offline_node_data(nid);

		pgdat = NODE_DATA(nid);
		free_area_init_node(nid);

		/* Any memory on that node */
		if (pgdat->node_present_pages) {
			node_set_state(nid, N_MEMORY);
			check_for_memory(pgdat);
		}
	}

	calc_nr_kernel_pages();
	memmap_init();

	/* disable hash distribution for systems with a single node */
	fixup_hashdist();

	set_high_memory();
}

void set_zone_contiguous(struct zone *zone)
{
	unsigned long block_start_pfn = zone->zone_start_pfn;
	unsigned long block_end_pfn;

	block_end_pfn = pageblock_end_pfn(block_start_pfn);
	for (; block_start_pfn < zone_end_pfn(zone);
	     block_start_pfn = block_end_pfn, block_end_pfn += pageblock_nr_pages) {
		block_end_pfn = min(block_end_pfn, zone_end_pfn(zone));
		if (!__pageblock_pfn_to_page(block_start_pfn, block_end_pfn, zone))
			return;
		cond_resched();
	}
	/* No hole: page-block lookups may skip their checks. */
	zone->contiguous = true;
}

/* The hand-over of boot memory starts every zone's managed count from 0 and counts what it frees. */
void reset_node_managed_pages(struct pglist_data *pgdat)
{
	for (int j = 0; j < MAX_NR_ZONES; j++)
		atomic_long_set(&pgdat->node_zones[j].managed_pages, 0);
}

/* Whether [start_pfn, start_pfn + nr_pages) overlaps the spans of two or more zones. */
bool pfn_range_intersects_zones(int nid, unsigned long start_pfn, unsigned long nr_pages)
{
	unsigned long end_pfn = start_pfn + nr_pages;
	int found = 0;
	int n;

	for_each_online_node(n) {
		pg_data_t *pgdat = NODE_DATA(n);

		if ((nid != NUMA_NO_NODE && n != nid) || !pgdat)
			continue;
		for (int j = 0; j < MAX_NR_ZONES; j++) {
			struct zone *zone = &pgdat->node_zones[j];

			if (zone_is_empty(zone))
				continue;
			if (zone->zone_start_pfn < end_pfn && start_pfn < zone_end_pfn(zone))
				found++;
		}
	}
	return found >= 2;
}

/*
 * Re-initialises the record of a node that comes on line by hotplug.  0, or -ENOMEM when its
 * per-CPU statistics cannot be allocated.
 */
int __meminit free_area_init_core_hotplug(struct pglist_data *pgdat)
{
	int nid = pgdat->node_id;
	enum zone_type z;
	int cpu;

	pgdat_init_internals(pgdat);

	if (!pgdat->per_cpu_nodestats || pgdat->per_cpu_nodestats == &boot_nodestats) {
		pgdat->per_cpu_nodestats = alloc_percpu(struct per_cpu_nodestat);
		if (!pgdat->per_cpu_nodestats) {
			pgdat->per_cpu_nodestats = &boot_nodestats;
			return -ENOMEM;
		}
	}

	/* Reset the nr_zones, order and highest_zoneidx before reuse. */
	pgdat->nr_zones = 0;
	pgdat->kswapd_order = 0;
	pgdat->kswapd_highest_zoneidx = ZONE_DMA;
	pgdat->node_start_pfn = 0;
	pgdat->node_present_pages = 0;

	/* Pending node statistics of every processor go to the node and the global counters. */
	for_each_online_cpu(cpu) {
		struct per_cpu_nodestat *p = per_cpu_ptr(pgdat->per_cpu_nodestats, cpu);

		for (int i = 0; i < NR_VM_NODE_STAT_ITEMS; i++) {
			if (p->vm_node_stat_diff[i])
				node_page_state_add(p->vm_node_stat_diff[i], pgdat,
						    (enum node_stat_item)i);
		}
		memset(p, 0, sizeof(*p));
	}

	/*
	 * When memory is hot-added, all the memory is in offline state. So
	 * clear all zones' present_pages and managed_pages because they will
	 * be updated in online_pages() and offline_pages().
	 */
	for (z = ZONE_DMA; z < MAX_NR_ZONES; z = (enum zone_type)(z + 1)) {
		struct zone *zone = pgdat->node_zones + z;

		zone->present_pages = 0;
		zone_init_internals(zone, z, nid, 0);
	}
	return 0;
}

/* ---------------------------------------------------------------------------------------- */
/* Boot lookups and the hand-over                                                           */
/* ---------------------------------------------------------------------------------------- */

struct mminit_pfnnid_cache {
	unsigned long last_start;
	unsigned long last_end;
	int last_nid;
};

static struct mminit_pfnnid_cache early_pfnnid_cache __meminitdata;
static DEFINE_SPINLOCK(early_pfn_lock);

static int __meminit __early_pfn_to_nid(unsigned long pfn, struct mminit_pfnnid_cache *state)
{
	unsigned long start_pfn, end_pfn;
	int nid;

	if (state->last_start <= pfn && pfn < state->last_end)
		return state->last_nid;

	nid = memblock_search_pfn_nid(pfn, &start_pfn, &end_pfn);
	if (nid != NUMA_NO_NODE) {
		state->last_start = start_pfn;
		state->last_end = end_pfn;
		state->last_nid = nid;
	}
	return nid;
}

/* The node of a frame during start-up; a frame outside memory gets the first online node. */
int __meminit early_pfn_to_nid(unsigned long pfn)
{
	int nid;

	spin_lock(&early_pfn_lock);
	nid = __early_pfn_to_nid(pfn, &early_pfnnid_cache);
	if (nid < 0) {
		nid = first_online_node;
		if (nid >= MAX_NUMNODES)
			nid = 0;
	}
	spin_unlock(&early_pfn_lock);
	return nid;
}

/* Raw boot memory for memory maps. */
void *__init memmap_alloc(phys_addr_t size, phys_addr_t align, phys_addr_t min_addr, int nid,
			  bool exact_nid)
{
	if (exact_nid)
		return memblock_alloc_exact_nid_raw(size, align, min_addr,
						    MEMBLOCK_ALLOC_ACCESSIBLE, nid);
	return memblock_alloc_try_nid_raw(size, align, min_addr, MEMBLOCK_ALLOC_ACCESSIBLE, nid);
}

/* ---------------------------------------------------------------------------------------- */
/* The committed-memory batch                                                               */
/* ---------------------------------------------------------------------------------------- */

s32 vm_committed_as_batch = 32;

void mm_compute_batch(int overcommit_policy)
{
	u64 memsized_batch;
	s32 nr = (s32)num_present_cpus();
	s32 batch = max(nr * 2, 32);
	unsigned long ram_pages = totalram_pages();

	if (nr < 1)
		nr = 1;
	/* Never overcommit: a small batch keeps the count close to exact. */
	if (overcommit_policy == OVERCOMMIT_NEVER)
		memsized_batch = min((u64)ram_pages / (u64)nr / 256, (u64)0x7fffffff);
	else
		memsized_batch = min((u64)ram_pages / (u64)nr / 4, (u64)0x7fffffff);

	vm_committed_as_batch = max((s32)memsized_batch, batch);
}

/* Memory coming or going changes the share of each processor. */
static int mm_compute_batch_notifier(struct notifier_block *self, unsigned long action, void *arg)
{
	switch (action) {
	case MEM_ONLINE:
	case MEM_OFFLINE:
		mm_compute_batch(sysctl_overcommit_memory);
		break;
	default:
		break;
	}
	return NOTIFY_OK;
}

static int __init mm_compute_batch_init(void)
{
	mm_compute_batch(sysctl_overcommit_memory);
	hotplug_memory_notifier(mm_compute_batch_notifier, 0);
	return 0;
}

/* ---------------------------------------------------------------------------------------- */
/* Large system hash tables                                                                 */
/* ---------------------------------------------------------------------------------------- */

int hashdist = 1;

static int __init set_hashdist(char *str)
{
	const char *end;

	if (!str)
		return 0;
	hashdist = (int)parse_size(str, &end);
	return 1;
}
__setup("hashdist=", set_hashdist);

/* @size bytes of physically contiguous pages; the pages beyond @size go back at once. */
static void *alloc_pages_exact(unsigned long size, gfp_t gfp_mask)
{
	unsigned int order = get_order(size);
	struct page *page = alloc_pages(gfp_mask, order);
	unsigned long used = PAGE_ALIGN(size) >> PAGE_SHIFT;

	if (!page)
		return NULL;
	split_page(page, order);
	for (unsigned long i = used; i < (1UL << order); i++)
		__free_pages(page + i, 0);
	return page_address(page);
}

/* Above 64 GiB the tables grow by one step less for every factor of 4 in memory. */
#define ADAPT_SCALE_BASE	(64ULL << 30)
#define ADAPT_SCALE_SHIFT	2
#define ADAPT_SCALE_NPAGES	(ADAPT_SCALE_BASE >> PAGE_SHIFT)

/*
 * Sizes and allocates a large hash table: @numentries buckets of @bucketsize bytes (0: sized
 * from memory, one bucket per 2^@scale bytes), between @low_limit and @high_limit entries.
 * Never fails: the machine stops when not even one page can be had.
 */
void *__init alloc_large_system_hash(const char *tablename, unsigned long bucketsize,
				     unsigned long numentries, int scale, int flags,
				     unsigned int *_hash_shift, unsigned int *_hash_mask,
				     unsigned long low_limit, unsigned long high_limit)
{
	unsigned long long max = high_limit;
	unsigned long log2qty, size;
	void *table;
	gfp_t gfp_flags;
	bool virt;
	bool huge = false;

	/* allow the kernel cmdline to have a say */
	if (!numentries) {
		/* round applicable memory size up to nearest megabyte */
		numentries = nr_kernel_pages;
		numentries = ALIGN(numentries, SZ_1M / PAGE_SIZE);

		/*
		 * Limit to 1 bucket per 2^scale bytes of low memory, growing more slowly on
		 * large machines.
		 */
		if (!high_limit) {
			unsigned long long adapt;

			for (adapt = ADAPT_SCALE_NPAGES; adapt < numentries;
			     adapt <<= ADAPT_SCALE_SHIFT)
				scale++;
		}

		/* limit to 1 bucket per 2^scale bytes of low memory */
		if (scale > PAGE_SHIFT)
			numentries >>= (scale - PAGE_SHIFT);
		else
			numentries <<= (PAGE_SHIFT - scale);

		if (unlikely((numentries * bucketsize) < PAGE_SIZE))
			numentries = PAGE_SIZE / bucketsize;
	}
	numentries = roundup_pow_of_two(numentries);

	/* limit allocation size to 1/16 total memory by default */
	if (max == 0) {
		max = ((unsigned long long)nr_all_pages << PAGE_SHIFT) >> 4;
		max /= bucketsize;
	}
	max = min(max, 0x80000000ULL);

	if (numentries < low_limit)
		numentries = low_limit;
	if (numentries > max)
		numentries = (unsigned long)max;
	/* Buckets larger than a sixteenth of memory: still one. */
	if (!numentries)
		numentries = 1;

	log2qty = (unsigned long)ilog2(numentries);

	gfp_flags = (flags & HASH_ZERO) ? GFP_ATOMIC | __GFP_ZERO : GFP_ATOMIC;
	for (;;) {
		virt = false;
		size = bucketsize << log2qty;
		if (flags & HASH_EARLY) {
			if (flags & HASH_ZERO)
				table = memblock_alloc(size, SMP_CACHE_BYTES);
			else
				table = memblock_alloc_raw(size, SMP_CACHE_BYTES);
		} else if (get_order(size) > MAX_PAGE_ORDER || hashdist) {
			/* Virtually mapped with 4 KiB pages: no huge vmalloc mappings yet. */
			table = (flags & HASH_ZERO) ? vzalloc(size) : vmalloc(size);
			virt = true;
		} else {
			/*
			 * If bucketsize is not a power-of-two, we may free
			 * some pages at the end of hash table which
			 * alloc_pages_exact() automatically does
			 */
			table = alloc_pages_exact(size, gfp_flags);
		}
		/* Half the size, down to one page or one entry. */
		if (table || size <= PAGE_SIZE || !log2qty)
			break;
		log2qty--;
	}

	if (!table)
		panic("Failed to allocate %s hash table\n", tablename);

	pr_info("%s hash table entries: %ld (order: %d, %lu bytes, %s)\n", tablename,
		1L << log2qty, (int)get_order(size), size,
		virt ? (huge ? "vmalloc hugepage" : "vmalloc") : "linear");

	if (_hash_shift)
		*_hash_shift = (unsigned int)log2qty;
	if (_hash_mask)
		*_hash_mask = (unsigned int)((1UL << log2qty) - 1);

	return table;
}

/* ---------------------------------------------------------------------------------------- */
/* Zero-on-allocation and zero-on-free                                                      */
/* ---------------------------------------------------------------------------------------- */

static bool _init_on_alloc_enabled_early;
static bool _init_on_free_enabled_early;

static int __init early_init_on_alloc(char *buf)
{
	return kstrtobool(buf, &_init_on_alloc_enabled_early);
}
early_param("init_on_alloc", early_init_on_alloc);

static int __init early_init_on_free(char *buf)
{
	return kstrtobool(buf, &_init_on_free_enabled_early);
}
early_param("init_on_free", early_init_on_free);

/* Page poisoning is not built: its switch is always off. */
static bool page_poisoning_enabled_early(void)
{
	return false;
}

static void __init mem_debugging_and_hardening_init(void)
{
	bool page_poisoning_requested = false;

	if (page_poisoning_enabled_early())
		page_poisoning_requested = true;

	if ((_init_on_alloc_enabled_early || _init_on_free_enabled_early) &&
	    page_poisoning_requested) {
		pr_info("mem auto-init: CONFIG_PAGE_POISONING is on, will take precedence over init_on_alloc and init_on_free\n");
		_init_on_alloc_enabled_early = false;
		_init_on_free_enabled_early = false;
	}

	init_on_alloc = _init_on_alloc_enabled_early;
	init_on_free = _init_on_free_enabled_early;
}

static void __init report_meminit(void)
{
	const char *stack = "off";

	pr_info("mem auto-init: stack:%s, heap alloc:%s, heap free:%s\n", stack,
		init_on_alloc ? "on" : "off", init_on_free ? "on" : "off");
	if (init_on_free)
		pr_info("mem auto-init: clearing system memory may take some time...\n");
}

/* ---------------------------------------------------------------------------------------- */
/* The memory core's start-up                                                               */
/* ---------------------------------------------------------------------------------------- */

#include "slab.h"

/* The kernel's own address-space record: its code, data and break bounds. */
void __init setup_initial_init_mm(void *start_code, void *end_code, void *end_data, void *brk)
{
	init_mm.start_code = (unsigned long)start_code;
	init_mm.end_code = (unsigned long)end_code;
	init_mm.end_data = (unsigned long)end_data;
	init_mm.brk = (unsigned long)brk;
}

/*
 * Brings the memory core up, in this order: zonelists, the page allocator's CPU hotplug
 * callbacks, the zeroing switches, their report, the hand-over of free boot memory, the
 * platform's memory initialisation, and the slab allocator built on pages.
 */
void __init mm_core_init(void)
{
	build_all_zonelists(NULL);
	page_alloc_init_cpuhp();

	mem_debugging_and_hardening_init();
	report_meminit();
	stack_depot_early_init();
	memblock_free_all();
	mem_init();
	kmem_cache_init();
	vmalloc_init();
}

/* Pages present over all online nodes. */
static unsigned long get_num_physpages(void)
{
	unsigned long phys_pages = 0;
	int nid;

	for_each_online_node(nid) {
		if (NODE_DATA(nid))
			phys_pages += NODE_DATA(nid)->node_present_pages;
	}
	return phys_pages;
}

#define K(x)	((x) << (PAGE_SHIFT - 10))

static void __init mem_init_print_info(void)
{
	unsigned long physpages, codesize, datasize, rosize, bss_size, init_size;

	physpages = get_num_physpages();
	codesize = (unsigned long)(_etext - _stext);
	datasize = (unsigned long)(_edata - _sdata);
	rosize = (unsigned long)(__end_rodata - __start_rodata);
	bss_size = (unsigned long)(__bss_stop - __bss_start);
	init_size = (unsigned long)(__init_end - __init_begin);

	/* Sections that lie inside others are not counted twice. */
#define adj_init_size(start, end, size, pos, adj)			\
	do {								\
		if (&start[0] <= &pos[0] && &pos[0] < &end[0] && size > adj) \
			size -= adj;					\
	} while (0)

	adj_init_size(_stext, _etext, codesize, __start_rodata, rosize);
	adj_init_size(_sdata, _edata, datasize, __start_rodata, rosize);
	adj_init_size(_sdata, _edata, datasize, __init_begin, init_size);
	adj_init_size(_stext, _etext, codesize, __init_begin, init_size);
#undef adj_init_size

	pr_info("Memory: %luK/%luK available (%luK kernel code, %luK rwdata, %luK rodata, %luK init, %luK bss, %luK reserved, %luK cma-reserved)\n",
		K(global_zone_page_state(NR_FREE_PAGES)), K(physpages), codesize / SZ_1K,
		datasize / SZ_1K, rosize / SZ_1K, init_size / SZ_1K, bss_size / SZ_1K,
		K(physpages - totalram_pages()), 0UL);
}

/*
 * The late step of start-up: the "Memory:" summary, the committed-memory batch, and the zones
 * that turn out contiguous.
 */
void __init page_alloc_init_late(void)
{
	struct zone *zone;

	mem_init_print_info();
	mm_compute_batch_init();

	for_each_populated_zone(zone)
		set_zone_contiguous(zone);
}

#endif /* !NORVU_HOST */

/* /sys/kernel/mm: the directory of the memory tunables. */
struct kobject *mm_kobj;

int __init mm_sysfs_init(void)
{
	mm_kobj = kobject_create_and_add("mm", kernel_kobj);
	if (!mm_kobj)
		return -ENOMEM;
	return 0;
}
early_initcall(mm_sysfs_init);
