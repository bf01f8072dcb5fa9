/*
 * A test node for in-kernel page allocator tests (see page_arena.h).
 */
#include <norvu/kernel.h>
#include <norvu/mm.h>
#include <norvu/percpu.h>
#include <norvu/string.h>
#include <norvu/vmstat.h>
#include "../../mm/internal.h"
#include "page_arena.h"

void arena_free_range(unsigned long start, unsigned long end)
{
	while (start < end) {
		unsigned int order = min((unsigned int)MAX_PAGE_ORDER,
					 (unsigned int)__builtin_ctzl(start));

		while (start + (1UL << order) > end)
			order--;
		memblock_free_pages(pfn_to_page(start), start, order);
		start += 1UL << order;
	}
}

void arena_swap_in_node(struct page_arena *a)
{
	if (NODE_DATA(0) != &a->pgdat) {
		a->saved_node0 = NODE_DATA(0);
		memcpy(a->saved_states, node_states, sizeof(a->saved_states));
	}
	memset(&a->pgdat, 0, sizeof(a->pgdat));
	NODE_DATA(0) = &a->pgdat;
}

void arena_node_init(struct page_arena *a, unsigned long start_pfn, unsigned long end_pfn,
		     const unsigned long *max_zone_pfn)
{
	struct pglist_data *pgdat = &a->pgdat;
	unsigned long zone_start = start_pfn;

	arena_swap_in_node(a);
	pgdat->node_id = 0;
	pgdat->node_start_pfn = start_pfn;
	pgdat->node_spanned_pages = end_pfn - start_pfn;
	pgdat->node_present_pages = end_pfn - start_pfn;
	pgdat_init_internals(pgdat);
	pgdat->per_cpu_nodestats = &boot_nodestats;

	for (int j = 0; j < MAX_NR_ZONES; j++) {
		struct zone *zone = pgdat->node_zones + j;
		unsigned long zstart = 0, zend = 0;

		if (j < ZONE_MOVABLE) {
			zstart = max(zone_start, start_pfn);
			zend = min(max(max_zone_pfn[j], zstart), end_pfn);
			zone_start = max(zone_start, zend);
		}
		if (zstart < zend) {
			zone->zone_start_pfn = zstart;
			zone->spanned_pages = zend - zstart;
			zone->present_pages = zend - zstart;
			zone->present_early_pages = zend - zstart;
		}
		zone_init_internals(zone, (enum zone_type)j, 0, zone->present_pages);
		if (zstart >= zend)
			continue;
		init_currently_empty_zone(zone, zstart, zend - zstart);
		memmap_init_range(zend - zstart, 0, (unsigned long)j, zstart, zend, MEMINIT_EARLY,
				  NULL, MIGRATE_MOVABLE, false);
	}
	for (int j = 0; j < MAX_NR_ZONES; j++)
		set_zone_contiguous(pgdat->node_zones + j);
}

void arena_setup(struct page_arena *a, struct arena_env *env, bool pcp, bool wmarks,
		 unsigned long dma32_pages)
{
	unsigned long max_zone_pfn[MAX_NR_ZONES] = { };
	struct zone *zone;

	env->start_pfn = arena_start_pfn(a);
	env->end_pfn = env->start_pfn + a->pages;
	max_zone_pfn[ZONE_DMA32] = dma32_pages ? env->start_pfn + dma32_pages : 0;
	max_zone_pfn[ZONE_NORMAL] = ~0UL;

	arena_node_init(a, env->start_pfn, env->end_pfn, max_zone_pfn);
	build_all_zonelists(NULL);
	/* A small arena would switch mobility grouping off: keep it on. */
	page_group_by_mobility_disabled = 0;
	if (pcp)
		setup_per_cpu_pageset();
	reset_node_managed_pages(&a->pgdat);
	/* Boot hands memory over zone by zone: no free block spans two zones. */
	for (int j = 0; j < MAX_NR_ZONES; j++) {
		struct zone *z = a->pgdat.node_zones + j;

		if (z->spanned_pages)
			arena_free_range(z->zone_start_pfn, zone_end_pfn(z));
	}
	if (pcp) {
		init_per_zone_wmark_min();
	} else {
		/* Statistic thresholds only for zones with per-CPU deltas of their own. */
		calculate_min_free_kbytes();
		setup_per_zone_wmarks();
		setup_per_zone_lowmem_reserve();
	}
	if (!wmarks) {
		for_each_zone(zone) {
			memset(zone->_watermark, 0, sizeof(zone->_watermark));
			memset(zone->lowmem_reserve, 0, sizeof(zone->lowmem_reserve));
			zone->watermark_boost = 0;
		}
	}
	env->zone = &a->pgdat.node_zones[ZONE_NORMAL];
}

void arena_teardown(struct page_arena *a)
{
	struct pglist_data *pgdat = &a->pgdat;
	unsigned long start = arena_start_pfn(a);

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

	/* The test node's counts leave the global totals with it. */
	for (int j = 0; j < MAX_NR_ZONES; j++) {
		struct zone *zone = pgdat->node_zones + j;

		for (int i = 0; i < NR_VM_ZONE_STAT_ITEMS; i++)
			zone_page_state_add(-atomic_long_read(&zone->vm_stat[i]), zone,
					    (enum zone_stat_item)i);
	}
	for (int i = 0; i < NR_VM_NODE_STAT_ITEMS; i++)
		node_page_state_add(-atomic_long_read(&pgdat->vm_stat[i]), pgdat,
				    (enum node_stat_item)i);

	NODE_DATA(0) = a->saved_node0;
	memcpy(node_states, a->saved_states, sizeof(a->saved_states));
	for (unsigned long pfn = start; pfn < start + a->pages; pfn++) {
		__init_page_from_nid(pfn, 0);
		__SetPageReserved(pfn_to_page(pfn));
	}
	build_all_zonelists(NULL);
	init_per_zone_wmark_min();
}
