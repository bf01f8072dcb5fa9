/*
 * The memory map as start-up left it: every frame of RAM has a descriptor that maps back to it
 * and names its node and zone, sections hold exactly the memory the boot map gave, the free
 * counts add up; run-time section adds and removes keep their bookkeeping; large hash tables
 * are sized by their rules.
 */
#include <norvu/ktest.h>
#include <norvu/kernel.h>
#include <norvu/errno.h>
#include <norvu/gfp.h>
#include <norvu/initrd.h>
#include <norvu/log2.h>
#include <norvu/memblock.h>
#include <norvu/mm.h>
#include <norvu/mmzone.h>
#include <norvu/string.h>
#include <norvu/vmalloc.h>
#include <norvu/vmstat.h>
#include <arch/sections.h>
#include <norvu/memory.h>
#include <norvu/memory_hotplug.h>
#include "../../mm/internal.h"

/* Every frame of every memory range, sampled densely: valid, round trip, node and zone. */
KTEST(mm_init, pfn_round_trips_over_all_memory)
{
	unsigned long start, end, checked = 0, bad = 0;
	int i, nid;

	for_each_mem_pfn_range(i, MAX_NUMNODES, &start, &end, &nid) {
		for (unsigned long pfn = start; pfn < end; pfn += 61) {
			struct page *page = pfn_to_page(pfn);
			struct zone *zone = page_zone(page);

			if (!pfn_valid(pfn) || page_to_pfn(page) != pfn || page_to_nid(page) != nid ||
			    !zone_spans_pfn(zone, pfn) || zone->zone_pgdat != NODE_DATA(nid))
				bad++;
			checked++;
		}
		/* The last frame of a range too. */
		KEXPECT_TRUE(pfn_valid(end - 1));
		KEXPECT_EQ(page_to_pfn(pfn_to_page(end - 1)), end - 1);
	}
	KEXPECT_GT(checked, 1000UL);
	KEXPECT_EQ(bad, 0UL);
}

/* Sections: present exactly where memory is, early, with a usage record and full maps. */
KTEST(mm_init, sections_cover_exactly_the_memory)
{
	unsigned long start, end, nr, present = 0, expected = 0, last_sec = ~0UL;
	int i;

	for_each_mem_pfn_range(i, MAX_NUMNODES, &start, &end, NULL) {
		for (nr = pfn_to_section_nr(start); nr <= pfn_to_section_nr(end - 1); nr++) {
			if (nr != last_sec)
				expected++;
			last_sec = nr;
		}
	}
	for_each_present_section_nr(0, nr) {
		struct mem_section *ms = __nr_to_section(nr);

		present++;
		KEXPECT_TRUE(valid_section(ms));
		KEXPECT_TRUE(early_section(ms));
		/* Boot memory is online: services that skip offline memory must see it. */
		KEXPECT_TRUE(online_section(ms));
		KEXPECT_EQ(pfn_to_online_page(section_nr_to_pfn(nr) + 5),
			   pfn_to_page(section_nr_to_pfn(nr) + 5));
		KEXPECT_TRUE(ms->usage != NULL);
		/* Decoding the map gives the same descriptors as the virtual memory map. */
		KEXPECT_EQ(sparse_decode_mem_map(ms->section_mem_map, nr) + 5,
			   pfn_to_page(section_nr_to_pfn(nr) + 5));
	}
	KEXPECT_EQ(present, expected);
	KEXPECT_EQ(__highest_present_section_nr, pfn_to_section_nr(PFN_DOWN(memblock_end_of_DRAM()) - 1));

	/* Beyond the last section there are no descriptors. */
	KEXPECT_FALSE(pfn_valid(section_nr_to_pfn(__highest_present_section_nr + 1)));
	KEXPECT_FALSE(pfn_valid(1UL << 40));
	KEXPECT_EQ(first_valid_pfn(section_nr_to_pfn(__highest_present_section_nr + 1), 1UL << 30),
		   1UL << 30);
	KEXPECT_EQ(first_valid_pfn(0, 10), 0UL);
}

/* The subsections of every memory range are marked in its section's usage record. */
KTEST(mm_init, subsection_maps_follow_the_ranges)
{
	unsigned long start, end;
	int i;

	for_each_mem_pfn_range(i, MAX_NUMNODES, &start, &end, NULL) {
		for (unsigned long pfn = start; pfn < end; pfn += PAGES_PER_SUBSECTION) {
			struct mem_section *ms = __pfn_to_section(pfn);

			KEXPECT_TRUE(pfn_section_valid(ms, pfn));
		}
	}

	/* The mask of a range: the subsections it touches, none for an empty one. */
	static const struct {
		unsigned long pfn, nr, mask;
	} cases[] = {
		{ 0, 512, 0x1 },
		{ 0, 513, 0x3 },
		{ 511, 2, 0x3 },
		{ 32768 + 1024, 512, 0x4 },
		{ 0, 32768, ~0UL },
		{ 32767, 1, 1UL << 63 },
		{ 4096, 0, 0 },
	};
	for (const auto &c : cases) {
		unsigned long map = 0;

		subsection_mask_set(&map, c.pfn, c.nr);
		KEXPECT_EQ(map, c.mask);
	}
}

/* Zones: sizes add up, spans lie inside the node, present counts match the boot memory. */
KTEST(mm_init, zone_sizes_add_up)
{
	pg_data_t *pgdat = NODE_DATA(0);
	unsigned long spanned = 0, present = 0;

	KASSERT_TRUE(pgdat != NULL);
	for (int j = 0; j < MAX_NR_ZONES; j++) {
		struct zone *zone = &pgdat->node_zones[j];

		spanned += zone->spanned_pages;
		present += zone->present_pages;
		KEXPECT_LE(zone->present_pages, zone->spanned_pages);
		if (zone->spanned_pages) {
			KEXPECT_GE(zone->zone_start_pfn, pgdat->node_start_pfn);
			KEXPECT_LE(zone_end_pfn(zone), pgdat_end_pfn(pgdat));
			KEXPECT_EQ(zone->present_pages,
				   zone->spanned_pages -
				   absent_pages_in_range(zone->zone_start_pfn, zone_end_pfn(zone)));
		}
	}
	KEXPECT_EQ(spanned, pgdat->node_spanned_pages);
	KEXPECT_EQ(present, pgdat->node_present_pages);
	KEXPECT_EQ(present, PFN_DOWN(memblock_phys_mem_size()));
	KEXPECT_EQ(pgdat->node_zones[ZONE_DMA].zone_start_pfn, 0UL);
	KEXPECT_EQ(zone_end_pfn(&pgdat->node_zones[ZONE_DMA]), MAX_DMA_PFN);
	KEXPECT_TRUE(node_state(0, N_MEMORY));
	KEXPECT_EQ(nr_node_ids, 1U);
	KEXPECT_EQ(hashdist, 0);
	KEXPECT_EQ(nr_all_pages, nr_kernel_pages);
	KEXPECT_GT(nr_all_pages, 0UL);
	KEXPECT_LE(nr_all_pages, present);
	KEXPECT_EQ(early_pfn_to_nid(1UL << 40), 0);
}

/* A section added at run time far above memory, then removed again. */
KTEST(mm_init, run_time_sections)
{
	const unsigned long base = 1UL << 26;	/* 256 GiB: never memory here */
	unsigned long sec = pfn_to_section_nr(base);
	struct mem_section *ms;
	unsigned long highest = __highest_present_section_nr;

	/* An empty range: -EINVAL, and no usage record is left behind. */
	KEXPECT_EQ(sparse_add_section(0, base, 0, NULL, NULL), -EINVAL);
	ms = __nr_to_section(sec);
	KASSERT_TRUE(ms != NULL);
	KEXPECT_TRUE(ms->usage == NULL);
	KEXPECT_FALSE(present_section(ms));

	/* One subsection at the start: one bit, descriptors that map back. */
	KASSERT_TRUE(sparse_add_section(0, base, PAGES_PER_SUBSECTION, NULL, NULL) == 0);
	KEXPECT_TRUE(ms->usage != NULL);
	KEXPECT_EQ(ms->usage->subsection_map[0], 1UL);
	KEXPECT_TRUE(present_section(ms) && valid_section(ms) && !early_section(ms));
	KEXPECT_TRUE(pfn_valid(base) && pfn_valid(base + PAGES_PER_SUBSECTION - 1));
	KEXPECT_FALSE(pfn_valid(base + PAGES_PER_SUBSECTION));
	KEXPECT_EQ(__highest_present_section_nr, sec);
	KEXPECT_EQ(first_valid_pfn(base - 5, base + 10), base);
	/* The 8 pages of descriptors are mapped and writable. */
	memset(pfn_to_page(base), 0x5a, PAGES_PER_SUBSECTION * sizeof(struct page));
	KEXPECT_EQ(page_to_pfn(pfn_to_page(base + 100)), base + 100);

	/* The same subsection again: -EEXIST, nothing changes. */
	KEXPECT_EQ(sparse_add_section(0, base, PAGES_PER_SUBSECTION, NULL, NULL), -EEXIST);
	KEXPECT_EQ(ms->usage->subsection_map[0], 1UL);

	/* A second piece in the middle of the section. */
	KEXPECT_EQ(sparse_add_section(0, base + 8 * PAGES_PER_SUBSECTION, 2 * PAGES_PER_SUBSECTION,
				      NULL, NULL), 0);
	KEXPECT_EQ(ms->usage->subsection_map[0], 0x301UL);
	KEXPECT_EQ(first_valid_pfn(base + PAGES_PER_SUBSECTION, ~0UL),
		   base + 8 * PAGES_PER_SUBSECTION);

	/* Removing a piece that was never added changes nothing. */
	sparse_remove_section(base + 4 * PAGES_PER_SUBSECTION, PAGES_PER_SUBSECTION, NULL);
	KEXPECT_EQ(ms->usage->subsection_map[0], 0x301UL);

	/* Offline until onlined; online only where the memory map is populated. */
	KEXPECT_TRUE(pfn_to_online_page(base) == NULL);
	online_mem_sections(base, base + PAGES_PER_SECTION);
	KEXPECT_TRUE(online_section(ms));
	KEXPECT_EQ(pfn_to_online_page(base + 7), pfn_to_page(base + 7));
	KEXPECT_TRUE(pfn_to_online_page(base + 4 * PAGES_PER_SUBSECTION) == NULL);
	offline_mem_sections(base, base + PAGES_PER_SECTION);
	KEXPECT_TRUE(pfn_to_online_page(base + 7) == NULL);
	KEXPECT_FALSE(online_section(ms));

	sparse_remove_section(base + 8 * PAGES_PER_SUBSECTION, 2 * PAGES_PER_SUBSECTION, NULL);
	KEXPECT_EQ(ms->usage->subsection_map[0], 1UL);
	sparse_remove_section(base, PAGES_PER_SUBSECTION, NULL);
	KEXPECT_EQ(ms->section_mem_map, 0UL);
	KEXPECT_TRUE(ms->usage == NULL);
	KEXPECT_FALSE(pfn_valid(base));

	/* Leave the highest present section as start-up left it. */
	__highest_present_section_nr = highest;
}

/* Gives a hash table back: virtually mapped above the largest order, whole pages below. */
static void free_hash_table(void *table, unsigned long size)
{
	if (get_order(size) > MAX_PAGE_ORDER) {
		vfree(table);
		return;
	}
	for (unsigned long off = 0; off < size; off += PAGE_SIZE)
		__free_pages(virt_to_page((char *)table + off), 0);
}

/* Hash tables: the caller's size rounded up to a power of two within the limits. */
KTEST(mm_init, large_hash_sizing)
{
	static const struct {
		unsigned long bucketsize, numentries, low, high, entries;
	} cases[] = {
		{ 8, 1000, 0, 0, 1024 },
		{ 8, 1024, 0, 0, 1024 },
		{ 16, 100, 4096, 0, 4096 },	/* raised to the low limit */
		{ 8, 100000, 0, 2048, 2048 },	/* cut to the high limit */
		{ 8192, 1, 0, 0, 1 },		/* a bucket above a page still yields one */
	};
	for (const auto &c : cases) {
		unsigned int shift = 0, mask = 0;
		unsigned long *table;

		table = (unsigned long *)alloc_large_system_hash("ktest", c.bucketsize, c.numentries,
								 17, HASH_ZERO, &shift, &mask,
								 c.low, c.high);
		KASSERT_TRUE(table != NULL);
		KEXPECT_EQ(1UL << shift, c.entries);
		KEXPECT_EQ((unsigned long)mask, c.entries - 1);
		KEXPECT_EQ(table[0], 0UL);
		KEXPECT_EQ(table[c.bucketsize * c.entries / sizeof(long) - 1], 0UL);
		free_hash_table(table, c.bucketsize << shift);
	}

	/* Sized from memory: one 16-byte bucket per 2^14 bytes of free memory at set-up. */
	unsigned int shift = 0;
	unsigned long want = roundup_pow_of_two(ALIGN(nr_kernel_pages, 256UL) >> 2);
	unsigned long cap = rounddown_pow_of_two((nr_all_pages << PAGE_SHIFT) / 16 / 16);
	void *table = alloc_large_system_hash("ktest-auto", 16, 0, 14, 0, &shift, NULL, 0, 0);

	KASSERT_TRUE(table != NULL);
	KEXPECT_EQ(1UL << shift, min(want, cap));
	free_hash_table(table, 16UL << shift);
}

/*
 * A table that cannot be had at full size is retried at half size, down to a single entry:
 * two buckets of just over half of RAM exceed what vmalloc may ever hand out, one does not.
 */
KTEST(mm_init, large_hash_retries_down_to_one_entry)
{
	const unsigned long bucket = (totalram_pages() / 2 + 1) << PAGE_SHIFT;
	unsigned int shift = 99, mask = 99;
	void *one = vmalloc(bucket);
	void *two = vmalloc(2 * bucket);

	KASSERT_TRUE(one != NULL);
	KASSERT_TRUE(two == NULL);
	vfree(one);

	void *table = alloc_large_system_hash("ktest-retry", bucket, 2, 0, HASH_ZERO, &shift, &mask,
					      0, 2);
	KASSERT_TRUE(table != NULL);
	KEXPECT_EQ(shift, 0u);
	KEXPECT_EQ(mask, 0u);
	KEXPECT_EQ(((unsigned long *)table)[bucket / sizeof(long) - 1], 0UL);
	free_hash_table(table, bucket);
}

/* What start-up holds is reserved; holes inside the map have reserved descriptors too. */
KTEST(mm_init, reserved_descriptors_and_zone_queries)
{
	struct page *hole = pfn_to_page(0xa0);		/* the ISA hole: no memory */
	struct page *image = virt_to_page(_text);	/* the kernel image */

	KEXPECT_TRUE(pfn_valid(0xa0));
	KEXPECT_TRUE(PageReserved(hole));
	KEXPECT_EQ(page_zonenum(hole), ZONE_DMA);
	KEXPECT_EQ(page_ref_count(hole), 1);
	KEXPECT_TRUE(PageReserved(pfn_to_page(0)));
	KEXPECT_TRUE(PageReserved(image));
	KEXPECT_TRUE(PageReserved(virt_to_page(NODE_DATA(0))));
	/* The boot loader's RAM disk (the test image is booted with one) is never handed out. */
	if (phys_initrd_size) {
		KEXPECT_TRUE(PageReserved(pfn_to_page(PFN_DOWN(phys_initrd_start))));
		KEXPECT_TRUE(PageReserved(pfn_to_page(PFN_DOWN(phys_initrd_start +
								phys_initrd_size - 1))));
	}

	/* A range across the DMA/DMA32 boundary meets two zones; one inside DMA only one. */
	KEXPECT_TRUE(pfn_range_intersects_zones(0, MAX_DMA_PFN - 1, 2));
	KEXPECT_TRUE(pfn_range_intersects_zones(NUMA_NO_NODE, MAX_DMA_PFN - 1, 2));
	KEXPECT_FALSE(pfn_range_intersects_zones(0, 0x10, 0x10));
	/* One node: nothing to separate. */
	KEXPECT_EQ(node_map_pfn_alignment(), 0UL);
	KEXPECT_GE(highest_memmap_pfn, PFN_DOWN(memblock_end_of_DRAM()) - 1);
}

/* The committed-memory batch follows memory going online or offline, and only then. */
KTEST(mm_init, compute_batch_on_memory_events)
{
	struct memory_notify arg = { .start_pfn = 0, .nr_pages = 0 };
	s32 saved = vm_committed_as_batch, expected;

	mm_compute_batch(OVERCOMMIT_GUESS);
	expected = vm_committed_as_batch;
	KEXPECT_GE(expected, 32);
	/* Never overcommit: a batch 64 times smaller, but never under the floor. */
	mm_compute_batch(OVERCOMMIT_NEVER);
	KEXPECT_EQ(vm_committed_as_batch, max(expected / 64, (s32)32));

	vm_committed_as_batch = 1;
	KEXPECT_EQ(memory_notify(MEM_GOING_ONLINE, &arg), NOTIFY_OK);
	KEXPECT_EQ(vm_committed_as_batch, 1);
	KEXPECT_EQ(memory_notify(MEM_ONLINE, &arg), NOTIFY_OK);
	KEXPECT_EQ(vm_committed_as_batch, expected);
	vm_committed_as_batch = 1;
	KEXPECT_EQ(memory_notify(MEM_OFFLINE, &arg), NOTIFY_OK);
	KEXPECT_EQ(vm_committed_as_batch, expected);
	vm_committed_as_batch = saved;
}
