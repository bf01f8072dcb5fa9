/*
 * Nodes, zones and the memory map at start-up: the memory sections that hold page-block flags,
 * the descriptors of every frame, the node and zone records, and the hand-over of a node's
 * frame range to them.
 *
 * The firmware's memory map does not reach this code yet.  free_area_init_range() sets up one
 * node over one range of frames, split into zones at the platform's zone limits; the range's
 * free memory then goes to the buddy lists through memblock_free_pages().  The hand-over of
 * the boot memory blocks calls the same two steps for every range it knows.
 */
#include <norvu/kernel.h>
#include <norvu/bug.h>
#include <norvu/errno.h>
#include <norvu/init.h>
#include <norvu/printk.h>
#include <norvu/string.h>
#include <norvu/mm.h>
#include <norvu/mmzone.h>
#include <norvu/vmstat.h>
#include <norvu/wait.h>
#include "internal.h"

unsigned long highest_memmap_pfn;

/* The per-CPU node statistics of every node until setup_per_cpu_pageset() gives it its own. */
DEFINE_PER_CPU(struct per_cpu_nodestat, boot_nodestats);

/* ---------------------------------------------------------------------------------------- */
/* Memory sections                                                                          */
/* ---------------------------------------------------------------------------------------- */

struct mem_section *mem_section[NR_SECTION_ROOTS];

/*
 * Boot memory for section roots and usage records, until the boot memory blocks can supply
 * it: enough for the sections of 8 GiB of memory.
 */
#define EARLY_SECTION_ROOTS	4
#define EARLY_SECTION_USAGES	64
static struct mem_section early_section_roots[EARLY_SECTION_ROOTS][SECTIONS_PER_ROOT]
	__aligned(PAGE_SIZE);
static unsigned int early_section_roots_used;
static struct mem_section_usage early_section_usages[EARLY_SECTION_USAGES];
static unsigned int early_section_usages_used;

/* 2 MiB pieces of a section that have descriptors (bit n: frames n*512 to n*512 + 511). */
#define PAGES_PER_SUBSECTION	512UL
#define SUBSECTIONS_PER_SECTION	(PAGES_PER_SECTION / PAGES_PER_SUBSECTION)
static_assert(SUBSECTIONS_PER_SECTION == BITS_PER_LONG);

static unsigned long *section_subsection_map(struct mem_section *ms)
{
	return &ms->usage->subsection_map;
}

/* Whether the frame's 2 MiB piece of its section has descriptors. */
bool pfn_section_valid(struct mem_section *ms, unsigned long pfn)
{
	unsigned long idx = (pfn & (PAGES_PER_SECTION - 1)) / PAGES_PER_SUBSECTION;

	return ms->usage && test_bit(idx, section_subsection_map(ms));
}

static int sparse_index_init(unsigned long section_nr)
{
	unsigned long root = SECTION_NR_TO_ROOT(section_nr);

	if (mem_section[root])
		return 0;
	if (early_section_roots_used >= EARLY_SECTION_ROOTS)
		return -ENOMEM;
	mem_section[root] = early_section_roots[early_section_roots_used++];
	memset(mem_section[root], 0, sizeof(early_section_roots[0]));
	return 0;
}

/*
 * Gives the frames [start_pfn, end_pfn) descriptors in the memory map and their sections a
 * usage record.  The range is widened to whole blocks of the largest order, so that every
 * buddy the allocator looks at has a descriptor.
 */
int sparse_add_early_range(int nid, unsigned long start_pfn, unsigned long end_pfn)
{
	unsigned long pfn;
	int ret;

	start_pfn = ALIGN_DOWN(start_pfn, (unsigned long)MAX_ORDER_NR_PAGES);
	end_pfn = ALIGN(end_pfn, (unsigned long)MAX_ORDER_NR_PAGES);
	if (pfn_to_section_nr(end_pfn - 1) >= NR_MEM_SECTIONS)
		return -EINVAL;

	for (pfn = start_pfn; pfn < end_pfn; pfn += PAGES_PER_SUBSECTION) {
		unsigned long nr = pfn_to_section_nr(pfn);
		struct mem_section *ms;

		ret = sparse_index_init(nr);
		if (ret)
			return ret;
		ms = __nr_to_section(nr);
		if (!ms->usage) {
			if (early_section_usages_used >= EARLY_SECTION_USAGES)
				return -ENOMEM;
			ms->usage = &early_section_usages[early_section_usages_used++];
			memset(ms->usage, 0, sizeof(*ms->usage));
		}
		if (!pfn_section_valid(ms, pfn)) {
			ret = vmemmap_populate((unsigned long)pfn_to_page(pfn),
					       (unsigned long)pfn_to_page(pfn + PAGES_PER_SUBSECTION),
					       nid, NULL);
			if (ret)
				return ret;
			set_bit((pfn & (PAGES_PER_SECTION - 1)) / PAGES_PER_SUBSECTION,
				section_subsection_map(ms));
		}
		ms->section_mem_map |= SECTION_MARKED_PRESENT | SECTION_HAS_MEM_MAP |
				       SECTION_IS_ONLINE;
	}
	return 0;
}

/* ---------------------------------------------------------------------------------------- */
/* Descriptors                                                                              */
/* ---------------------------------------------------------------------------------------- */

void __init_single_page(struct page *page, unsigned long pfn, unsigned long zone, int nid)
{
	memset(page, 0, sizeof(*page));
	set_page_links(page, zone, (unsigned long)nid, pfn);
	init_page_count(page);
	page_mapcount_reset(page);
	page_cpupid_reset_last(page);
	INIT_LIST_HEAD(&page->lru);
}

void memmap_init_range(unsigned long size, int nid, unsigned long zone, unsigned long start_pfn,
		       unsigned long zone_end_pfn, enum meminit_context context,
		       void *altmap, int migratetype, bool isolate_pageblock)
{
	unsigned long pfn, end_pfn = start_pfn + size;

	(void)zone_end_pfn;
	(void)altmap;
	if (highest_memmap_pfn < end_pfn - 1)
		highest_memmap_pfn = end_pfn - 1;

	/* Device memory gets its descriptors when its owner maps it. */
	if (zone == ZONE_DEVICE)
		return;

	for (pfn = start_pfn; pfn < end_pfn; pfn++) {
		struct page *page = pfn_to_page(pfn);

		__init_single_page(page, pfn, zone, nid);
		if (context == MEMINIT_HOTPLUG)
			__SetPageOffline(page);
		else
			__SetPageReserved(page);

		/* Page blocks start out movable: most memory ends up holding user pages. */
		if (pageblock_aligned(pfn))
			init_pageblock_migratetype(page, migratetype, isolate_pageblock);
	}
}

/* Frames with descriptors but no memory: reserved, never given to the allocator. */
static void init_unavailable_range(unsigned long spfn, unsigned long epfn, int zone, int node)
{
	for (unsigned long pfn = spfn; pfn < epfn; pfn++) {
		struct page *page = pfn_to_page(pfn);

		__init_single_page(page, pfn, (unsigned long)zone, node);
		__SetPageReserved(page);
		if (pageblock_aligned(pfn))
			init_pageblock_migratetype(page, MIGRATE_MOVABLE, false);
	}
}

/* ---------------------------------------------------------------------------------------- */
/* Zones and nodes                                                                          */
/* ---------------------------------------------------------------------------------------- */

static void zone_init_free_lists(struct zone *zone)
{
	unsigned int order, t;

	for_each_migratetype_order(order, t) {
		INIT_LIST_HEAD(&zone->free_area[order].free_list[t]);
		zone->free_area[order].nr_free = 0;
	}
	INIT_LIST_HEAD(&zone->unaccepted_pages);
}

void init_currently_empty_zone(struct zone *zone, unsigned long zone_start_pfn,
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

void zone_init_internals(struct zone *zone, enum zone_type idx, int nid, unsigned long remaining)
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

void pgdat_init_internals(struct pglist_data *pgdat)
{
	init_waitqueue_head(&pgdat->kswapd_wait);
	init_waitqueue_head(&pgdat->pfmemalloc_wait);
	init_waitqueue_head(&pgdat->kcompactd_wait);
	lruvec_init(&pgdat->__lruvec);
	pgdat->__lruvec.pgdat = pgdat;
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
	}
	/* No hole: page-block lookups may skip their checks. */
	zone->contiguous = true;
}

/*
 * Sets up node @nid, whose record is @pgdat, over the frames [start_pfn, end_pfn): the zone of
 * each frame is the lowest zone type whose limit in @max_zone_pfn lies above it (the movable
 * and device limits are ignored).  Every frame gets a reserved descriptor; the memory is then
 * handed to the allocator with memblock_free_pages().  Returns 0 or a negative errno.
 */
int free_area_init_range(struct pglist_data *pgdat, int nid, unsigned long start_pfn,
			 unsigned long end_pfn, const unsigned long *max_zone_pfn)
{
	unsigned long zone_start = start_pfn;
	unsigned long map_start = ALIGN_DOWN(start_pfn, (unsigned long)MAX_ORDER_NR_PAGES);
	unsigned long map_end = ALIGN(end_pfn, (unsigned long)MAX_ORDER_NR_PAGES);
	int first_zone = -1, last_zone = -1;
	int ret;

	if (start_pfn >= end_pfn || nid < 0 || nid >= MAX_NUMNODES)
		return -EINVAL;
	ret = sparse_add_early_range(nid, start_pfn, end_pfn);
	if (ret)
		return ret;

	memset(pgdat, 0, sizeof(*pgdat));
	NODE_DATA(nid) = pgdat;
	pgdat->node_id = nid;
	pgdat->node_start_pfn = start_pfn;
	pgdat->node_spanned_pages = end_pfn - start_pfn;
	pgdat->node_present_pages = end_pfn - start_pfn;
	pgdat_init_internals(pgdat);
	pgdat->per_cpu_nodestats = &boot_nodestats;
	pr_info("Initmem setup node %d [mem %#018llx-%#018llx]\n", nid,
		(unsigned long long)PFN_PHYS(start_pfn),
		(unsigned long long)PFN_PHYS(end_pfn) - 1);

	for (int j = 0; j < MAX_NR_ZONES; j++) {
		struct zone *zone = pgdat->node_zones + j;
		unsigned long zstart = 0, zend = 0;

		if (j < ZONE_MOVABLE) {
			zstart = max(zone_start, start_pfn);
			zend = min(max(max_zone_pfn[j], zstart), end_pfn);
			zone_start = max(zone_start, zend);
		}
		zone_init_internals(zone, (enum zone_type)j, nid, zend > zstart ? zend - zstart : 0);
		if (zstart >= zend)
			continue;

		zone->spanned_pages = zend - zstart;
		zone->present_pages = zend - zstart;
		zone->present_early_pages = zend - zstart;
		init_currently_empty_zone(zone, zstart, zend - zstart);
		/* Printed again with the real counts now that the zone has frames. */
		zone_pcp_init(zone);
		memmap_init_range(zend - zstart, nid, (unsigned long)j, zstart, zend, MEMINIT_EARLY,
				  NULL, MIGRATE_MOVABLE, false);
		if (first_zone < 0)
			first_zone = j;
		last_zone = j;
	}
	if (first_zone < 0)
		return -EINVAL;

	/* The descriptors around the range that complete its largest blocks. */
	init_unavailable_range(map_start, start_pfn, first_zone, nid);
	init_unavailable_range(end_pfn, map_end, last_zone, nid);

	for (int j = 0; j < MAX_NR_ZONES; j++)
		set_zone_contiguous(pgdat->node_zones + j);

	node_set_state(nid, N_POSSIBLE);
	node_set_state(nid, N_ONLINE);
	node_set_state(nid, N_MEMORY);
	node_set_state(nid, N_NORMAL_MEMORY);
	if (cpu_to_node(0) == nid)
		node_set_state(nid, N_CPU);
	return 0;
}

/*
 * Until memory is handed over, a zone's managed count is its present count (the zonelists and
 * the first estimates use it); the hand-over starts from 0 and counts what it frees.
 */
void reset_node_managed_pages(struct pglist_data *pgdat)
{
	for (int j = 0; j < MAX_NR_ZONES; j++)
		atomic_long_set(&pgdat->node_zones[j].managed_pages, 0);
}

/* Takes node @pgdat out of use again: its zones' caches go, the node goes offline. */
void free_area_release_range(struct pglist_data *pgdat)
{
	int nid = pgdat->node_id;

	for (int j = 0; j < MAX_NR_ZONES; j++)
		zone_pcp_reset(pgdat->node_zones + j);
	if (pgdat->per_cpu_nodestats && pgdat->per_cpu_nodestats != &boot_nodestats) {
		int cpu;

		for_each_online_cpu(cpu) {
			struct per_cpu_nodestat *p = per_cpu_ptr(pgdat->per_cpu_nodestats, cpu);

			for (int i = 0; i < NR_VM_NODE_STAT_ITEMS; i++) {
				if (p->vm_node_stat_diff[i])
					node_page_state_add(p->vm_node_stat_diff[i], pgdat,
							    (enum node_stat_item)i);
			}
		}
		free_percpu(pgdat->per_cpu_nodestats);
	}
	pgdat->per_cpu_nodestats = &boot_nodestats;
	node_clear_state(nid, N_CPU);
	node_clear_state(nid, N_NORMAL_MEMORY);
	node_clear_state(nid, N_MEMORY);
	node_clear_state(nid, N_ONLINE);
	node_clear_state(nid, N_POSSIBLE);
	NODE_DATA(nid) = NULL;
}
