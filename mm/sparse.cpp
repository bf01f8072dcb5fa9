/*
 * Memory sections.  Physical memory is tracked in 128 MiB sections: each has a small record
 * (present, online, has a memory map, created at start-up) and a usage record with its
 * populated 2 MiB subsections and the flags of its page blocks.  The descriptors themselves
 * live in the virtual memory map (sparse-vmemmap.cpp); a section only records where its part
 * of the map starts.
 *
 * sparse_init() lays out the sections of start-up memory node by node; sparse_add_section()
 * and sparse_remove_section() add and remove subsection-sized pieces for hotplug and device
 * memory.
 */
#include <norvu/kernel.h>
#include <norvu/bug.h>
#include <norvu/err.h>
#include <norvu/errno.h>
#include <norvu/init.h>
#include <norvu/memblock.h>
#include <norvu/mm.h>
#include <norvu/mmzone.h>
#include <norvu/printk.h>
#include <norvu/rcupdate.h>
#include <norvu/slab.h>
#include <norvu/string.h>
#include <norvu/vmstat.h>
#include "internal.h"

struct mem_section **mem_section;
unsigned long __highest_present_section_nr;

/* ---------------------------------------------------------------------------------------- */
/* The section index                                                                        */
/* ---------------------------------------------------------------------------------------- */

static struct mem_section *sparse_index_alloc(int nid)
{
	unsigned long array_size = SECTIONS_PER_ROOT * sizeof(struct mem_section);
	struct mem_section *section;

	if (slab_is_available())
		return (struct mem_section *)kzalloc_node(array_size, GFP_KERNEL, nid);

	section = (struct mem_section *)memblock_alloc_node(array_size, SMP_CACHE_BYTES, nid);
	if (!section)
		panic("%s: Failed to allocate %lu bytes nid=%d\n", __func__, array_size, nid);
	return section;
}

static int sparse_index_init(unsigned long section_nr, int nid)
{
	unsigned long root = SECTION_NR_TO_ROOT(section_nr);
	struct mem_section *section;

	/* The root may exist already: sections are added at run time under the hotplug lock. */
	if (mem_section[root])
		return 0;
	section = sparse_index_alloc(nid);
	if (!section)
		return -ENOMEM;
	mem_section[root] = section;
	return 0;
}

long next_present_section_nr(unsigned long section_nr)
{
	while (++section_nr <= __highest_present_section_nr) {
		if (present_section_nr(section_nr))
			return (long)section_nr;
	}
	return -1;
}

/* The node is kept above the flags until the section's map is known. */
static unsigned long sparse_encode_early_nid(int nid)
{
	return (unsigned long)nid << SECTION_NID_SHIFT;
}

static int sparse_early_nid(const struct mem_section *section)
{
	return (int)(section->section_mem_map >> SECTION_NID_SHIFT);
}

static void __section_mark_present(struct mem_section *ms, unsigned long section_nr)
{
	if (section_nr > __highest_present_section_nr)
		__highest_present_section_nr = section_nr;
	ms->section_mem_map |= SECTION_MARKED_PRESENT;
}

/*
 * Records the sections of [start, end) (frames) as present on node @nid.  Memory known at
 * start-up is online from the start: only hot-added memory waits for its online step, and
 * services that look at online memory only (isolation, compaction, memory failure) must see
 * the boot RAM.
 */
static void __init memory_present(int nid, unsigned long start, unsigned long end)
{
	unsigned long pfn;

	start &= PAGE_SECTION_MASK;
	for (pfn = start; pfn < end; pfn += PAGES_PER_SECTION) {
		unsigned long section_nr = pfn_to_section_nr(pfn);
		struct mem_section *ms;

		sparse_index_init(section_nr, nid);
		ms = __nr_to_section(section_nr);
		if (!ms->section_mem_map) {
			ms->section_mem_map = sparse_encode_early_nid(nid) | SECTION_IS_ONLINE;
			__section_mark_present(ms, section_nr);
		}
	}
}

static void __init memblocks_present(void)
{
	unsigned long start, end;
	int i, nid;

	mem_section = (struct mem_section **)memblock_alloc_or_panic(
		sizeof(struct mem_section *) * NR_SECTION_ROOTS, SMP_CACHE_BYTES);
	for_each_mem_pfn_range(i, MAX_NUMNODES, &start, &end, &nid)
		memory_present(nid, start, end);
}

/*
 * The coded memory map of a section: the descriptor address minus the section's first frame,
 * so that decoding and adding any frame of the section gives that frame's descriptor.
 */
static unsigned long sparse_encode_mem_map(struct page *mem_map, unsigned long pnum)
{
	unsigned long coded = (unsigned long)(mem_map - section_nr_to_pfn(pnum));

	BUILD_BUG_ON(SECTION_MAP_LAST_BIT > PFN_SECTION_SHIFT);
	BUG_ON(coded & ~SECTION_MAP_MASK);
	return coded;
}

struct page *sparse_decode_mem_map(unsigned long coded_mem_map, unsigned long pnum)
{
	coded_mem_map &= SECTION_MAP_MASK;
	return ((struct page *)coded_mem_map) + section_nr_to_pfn(pnum);
}

static void __meminit sparse_init_one_section(struct mem_section *ms, unsigned long pnum,
					      struct page *mem_map,
					      struct mem_section_usage *usage, unsigned long flags)
{
	ms->section_mem_map &= ~SECTION_MAP_MASK;
	ms->section_mem_map |= sparse_encode_mem_map(mem_map, pnum) | SECTION_HAS_MEM_MAP | flags;
	ms->usage = usage;
}

unsigned long mem_section_usage_size(void)
{
	return sizeof(struct mem_section_usage);
}

/* ---------------------------------------------------------------------------------------- */
/* Subsection maps                                                                          */
/* ---------------------------------------------------------------------------------------- */

/*
 * Sets the bits of the subsections that [pfn, pfn + nr_pages) touches within its section.  An
 * empty range touches none (its "last frame" would lie before the first).
 */
void subsection_mask_set(unsigned long *map, unsigned long pfn, unsigned long nr_pages)
{
	int idx, end;

	if (!nr_pages)
		return;
	idx = subsection_map_index(pfn);
	end = subsection_map_index(pfn + nr_pages - 1);
	bitmap_set(map, (unsigned int)idx, (unsigned int)(end - idx + 1));
}

void __init subsection_map_init(unsigned long pfn, unsigned long nr_pages)
{
	unsigned long nr, start_sec = pfn_to_section_nr(pfn);
	unsigned long end_sec = pfn_to_section_nr(pfn + nr_pages - 1);

	if (!nr_pages)
		return;
	for (nr = start_sec; nr <= end_sec; nr++) {
		struct mem_section *ms;
		unsigned long pfns;

		pfns = min(nr_pages, PAGES_PER_SECTION - (pfn & ~PAGE_SECTION_MASK));
		ms = __nr_to_section(nr);
		subsection_mask_set(ms->usage->subsection_map, pfn, pfns);

		pr_debug("%s: sec: %lu pfns: %lu set(%d, %d)\n", __func__, nr, pfns,
			 subsection_map_index(pfn), subsection_map_index(pfn + pfns - 1));

		pfn += pfns;
		nr_pages -= pfns;
	}
}

unsigned long first_valid_pfn(unsigned long pfn, unsigned long end_pfn)
{
	unsigned long nr = pfn_to_section_nr(pfn);

	rcu_read_lock_sched();
	while (nr <= __highest_present_section_nr && pfn < end_pfn) {
		struct mem_section *ms = __nr_to_section(nr);

		if (valid_section(ms) && (early_section(ms) || pfn_section_first_valid(ms, &pfn))) {
			rcu_read_unlock_sched();
			return pfn < end_pfn ? pfn : end_pfn;
		}
		/* Nothing valid here: the next section. */
		nr++;
		pfn = section_nr_to_pfn(nr);
	}
	rcu_read_unlock_sched();
	return end_pfn;
}

/* ---------------------------------------------------------------------------------------- */
/* Start-up                                                                                 */
/* ---------------------------------------------------------------------------------------- */

static struct mem_section_usage * __init
sparse_early_usemaps_alloc_pgdat_section(struct pglist_data *pgdat, unsigned long size)
{
	struct mem_section_usage *usage;
	unsigned long goal, limit;
	int nid;

	/*
	 * The usage records go into the section that holds the node's own record, so that
	 * neither can be hot-removed before the other; anywhere when that section is full.
	 */
	goal = pgdat ? __pa(pgdat) & (PAGE_SECTION_MASK << PAGE_SHIFT) : 0;
	limit = goal + (1UL << PA_SECTION_SHIFT);
	nid = pgdat ? pgdat->node_id : 0;
again:
	usage = (struct mem_section_usage *)memblock_alloc_try_nid(size, SMP_CACHE_BYTES, goal,
								   limit, nid);
	if (!usage && limit) {
		limit = MEMBLOCK_ALLOC_ACCESSIBLE;
		goal = 0;
		goto again;
	}
	return usage;
}

static void __init check_usemap_section_nr(int nid, struct mem_section_usage *usage)
{
	static unsigned long old_usemap_snr;
	static unsigned long old_pgdat_snr;
	struct pglist_data *pgdat = NODE_DATA(nid);
	unsigned long usemap_snr, pgdat_snr;
	int usemap_nid;

	if (!pgdat)
		return;
	/* First call */
	if (!old_usemap_snr) {
		old_usemap_snr = NR_MEM_SECTIONS;
		old_pgdat_snr = NR_MEM_SECTIONS;
	}

	usemap_snr = pfn_to_section_nr(__pa(usage) >> PAGE_SHIFT);
	pgdat_snr = pfn_to_section_nr(__pa(pgdat) >> PAGE_SHIFT);
	if (usemap_snr == pgdat_snr)
		return;

	if (old_usemap_snr == usemap_snr && old_pgdat_snr == pgdat_snr)
		/* The same pair was reported just before. */
		return;

	old_usemap_snr = usemap_snr;
	old_pgdat_snr = pgdat_snr;

	/* That section may hold its memory map already: ask the boot memory map. */
	usemap_nid = early_pfn_to_nid(section_nr_to_pfn(usemap_snr));
	if (usemap_nid != nid) {
		pr_info("node %d must be removed before remove section %ld\n", nid,
			(long)usemap_snr);
		return;
	}
	/*
	 * The usage records of this node's sections and the node record lie in two different
	 * sections of the same node: neither can be removed first.
	 */
	pr_info("Section %ld and %ld (node %d) have a circular dependency on usemap and pgdat allocations\n",
		(long)usemap_snr, (long)pgdat_snr, nid);
}

/* The start-up buffer of one node's memory maps. */
static void *sparsemap_buf __meminitdata;
static void *sparsemap_buf_end __meminitdata;

static inline void __meminit sparse_buffer_free(unsigned long size)
{
	WARN_ON(!sparsemap_buf || size == 0);
	memblock_free(sparsemap_buf, size);
}

static void __init sparse_buffer_init(unsigned long size, int nid)
{
	phys_addr_t addr = __pa(MAX_DMA_ADDRESS);

	WARN_ON(sparsemap_buf);	/* forgot to call sparse_buffer_fini()? */
	/*
	 * Raw: the memory map is written in full before use; the buffer is aligned to a section
	 * map so that the platform can use huge mappings for it.
	 */
	sparsemap_buf = memblock_alloc_exact_nid_raw(size, section_map_size(), addr,
						     MEMBLOCK_ALLOC_ACCESSIBLE, nid);
	sparsemap_buf_end = sparsemap_buf ? (char *)sparsemap_buf + size : NULL;
}

static void __init sparse_buffer_fini(void)
{
	unsigned long size = (unsigned long)((char *)sparsemap_buf_end - (char *)sparsemap_buf);

	if (sparsemap_buf && size > 0)
		sparse_buffer_free(size);
	sparsemap_buf = NULL;
}

void * __meminit sparse_buffer_alloc(unsigned long size)
{
	void *ptr = NULL;

	if (sparsemap_buf) {
		ptr = (void *)ALIGN((unsigned long)sparsemap_buf, size);
		if ((char *)ptr + size > (char *)sparsemap_buf_end) {
			ptr = NULL;
		} else {
			/* Release the alignment gap, if any. */
			if ((unsigned long)((char *)ptr - (char *)sparsemap_buf) > 0)
				sparse_buffer_free((unsigned long)((char *)ptr -
								   (char *)sparsemap_buf));
			sparsemap_buf = (char *)ptr + size;
		}
	}
	return ptr;
}

/*
 * The sections [pnum_begin, pnum_end) of node @nid, of which @map_count are present: their
 * usage records in one allocation, their memory maps from one buffer.
 */
static void __init sparse_init_nid(int nid, unsigned long pnum_begin, unsigned long pnum_end,
				   unsigned long map_count)
{
	unsigned long pnum;
	struct page *map;
	struct mem_section_usage *usage;
	struct mem_section *ms;

	usage = sparse_early_usemaps_alloc_pgdat_section(NODE_DATA(nid),
							 mem_section_usage_size() * map_count);
	if (!usage) {
		pr_err("%s: node[%d] usemap allocation failed", __func__, nid);
		goto failed;
	}
	sparse_buffer_init(map_count * section_map_size(), nid);

	for_each_present_section_nr(pnum_begin, pnum) {
		unsigned long pfn = section_nr_to_pfn(pnum);

		if (pnum >= pnum_end)
			break;

		map = __populate_section_memmap(pfn, PAGES_PER_SECTION, nid, NULL, NULL);
		if (!map) {
			pr_err("%s: node[%d] memory map backing failed. Some memory will not be available.",
			       __func__, nid);
			pnum_begin = pnum;
			sparse_buffer_fini();
			goto failed;
		}
		memmap_boot_pages_add(DIV_ROUND_UP(PAGES_PER_SECTION * sizeof(struct page),
						   PAGE_SIZE));
		check_usemap_section_nr(nid, usage);
		sparse_init_one_section(__nr_to_section(pnum), pnum, map, usage, SECTION_IS_EARLY);
		usage = (struct mem_section_usage *)((char *)usage + mem_section_usage_size());
	}
	sparse_buffer_fini();
	return;
failed:
	/* The run's remaining sections are marked not present. */
	for_each_present_section_nr(pnum_begin, pnum) {
		if (pnum >= pnum_end)
			break;
		ms = __nr_to_section(pnum);
		ms->section_mem_map = 0;
	}
}

/*
 * Lays out the sections of all start-up memory: the index, and per node the usage records and
 * the memory maps.  Runs once, after the nodes are known.
 */
void __init sparse_init(void)
{
	unsigned long pnum_end, pnum_begin, map_count = 1;
	int nid_begin;

	memblocks_present();

	pnum_begin = (unsigned long)next_present_section_nr(-1UL);
	nid_begin = sparse_early_nid(__nr_to_section(pnum_begin));

	for_each_present_section_nr(pnum_begin + 1, pnum_end) {
		int nid = sparse_early_nid(__nr_to_section(pnum_end));

		if (nid == nid_begin) {
			map_count++;
			continue;
		}
		/* Init node with sections in range [pnum_begin, pnum_end) */
		sparse_init_nid(nid_begin, pnum_begin, pnum_end, map_count);
		nid_begin = nid;
		pnum_begin = pnum_end;
		map_count = 1;
	}
	/* cover the last node */
	sparse_init_nid(nid_begin, pnum_begin, __highest_present_section_nr + 1, map_count);
}

/* ---------------------------------------------------------------------------------------- */
/* Sections at run time                                                                     */
/* ---------------------------------------------------------------------------------------- */

/*
 * Sets (@online) or clears the online bit of every section that [start_pfn, end_pfn) touches,
 * also when the range starts inside one.
 */
static void set_sections_online(unsigned long start_pfn, unsigned long end_pfn, bool online)
{
	unsigned long pfn;

	if (start_pfn >= end_pfn)
		return;
	for (pfn = SECTION_ALIGN_DOWN(start_pfn); pfn < end_pfn; pfn += PAGES_PER_SECTION) {
		struct mem_section *ms = __pfn_to_section(pfn);

		if (WARN_ON(!valid_section(ms)))
			continue;
		if (online)
			ms->section_mem_map |= SECTION_IS_ONLINE;
		else
			ms->section_mem_map &= ~SECTION_IS_ONLINE;
	}
}

void online_mem_sections(unsigned long start_pfn, unsigned long end_pfn)
{
	set_sections_online(start_pfn, end_pfn, true);
}

void offline_mem_sections(unsigned long start_pfn, unsigned long end_pfn)
{
	set_sections_online(start_pfn, end_pfn, false);
}

static struct page * __meminit populate_section_memmap(unsigned long pfn, unsigned long nr_pages,
						       int nid, struct vmem_altmap *altmap,
						       struct dev_pagemap *pgmap)
{
	return __populate_section_memmap(pfn, nr_pages, nid, altmap, pgmap);
}

static void depopulate_section_memmap(unsigned long pfn, unsigned long nr_pages,
				      struct vmem_altmap *altmap)
{
	unsigned long start = (unsigned long)pfn_to_page(pfn);
	unsigned long end = start + nr_pages * sizeof(struct page);

	vmemmap_free(start, end, altmap);
}

static void free_map_bootmem(struct page *memmap)
{
	unsigned long start = (unsigned long)memmap;
	unsigned long end = (unsigned long)(memmap + PAGES_PER_SECTION);

	vmemmap_free(start, end, NULL);
}

static bool is_subsection_map_empty(struct mem_section *ms)
{
	return bitmap_empty(&ms->usage->subsection_map[0], SUBSECTIONS_PER_SECTION);
}

static int clear_subsection_map(unsigned long pfn, unsigned long nr_pages)
{
	DECLARE_BITMAP(map, SUBSECTIONS_PER_SECTION) = { 0 };
	DECLARE_BITMAP(tmp, SUBSECTIONS_PER_SECTION) = { 0 };
	struct mem_section *ms = __pfn_to_section(pfn);
	unsigned long *subsection_map = ms->usage ? &ms->usage->subsection_map[0] : NULL;

	subsection_mask_set(map, pfn, nr_pages);
	if (subsection_map)
		bitmap_and(tmp, map, subsection_map, SUBSECTIONS_PER_SECTION);

	if (WARN(!subsection_map || !bitmap_equal(tmp, map, SUBSECTIONS_PER_SECTION),
		 "section already deactivated (%#lx + %ld)\n", pfn, (long)nr_pages))
		return -EINVAL;

	bitmap_xor(subsection_map, map, subsection_map, SUBSECTIONS_PER_SECTION);
	return 0;
}

static int fill_subsection_map(unsigned long pfn, unsigned long nr_pages)
{
	struct mem_section *ms = __pfn_to_section(pfn);
	DECLARE_BITMAP(map, SUBSECTIONS_PER_SECTION) = { 0 };
	unsigned long *subsection_map;
	int rc = 0;

	subsection_mask_set(map, pfn, nr_pages);
	subsection_map = &ms->usage->subsection_map[0];

	if (bitmap_empty(map, SUBSECTIONS_PER_SECTION))
		rc = -EINVAL;
	else if (bitmap_intersects(map, subsection_map, SUBSECTIONS_PER_SECTION))
		rc = -EEXIST;
	else
		bitmap_or(subsection_map, map, subsection_map, SUBSECTIONS_PER_SECTION);
	return rc;
}

static void free_usage_rcu(struct rcu_head *head)
{
	kfree(container_of(head, struct mem_section_usage, rcu));
}

/*
 * Takes the range out of its section.  Only when the whole section empties do the usage
 * record and the section's map word go; the has-a-memory-map bit is cleared first, so that no
 * valid-frame check reads the record as it is released.
 */
static void section_deactivate(unsigned long pfn, unsigned long nr_pages,
			       struct vmem_altmap *altmap)
{
	struct mem_section *ms = __pfn_to_section(pfn);
	bool section_is_early = early_section(ms);
	struct page *memmap = NULL;
	bool empty;

	if (clear_subsection_map(pfn, nr_pages))
		return;

	empty = is_subsection_map_empty(ms);
	if (empty) {
		ms->section_mem_map &= ~SECTION_HAS_MEM_MAP;
		/*
		 * Start-up usage records are boot memory: they stay.  Only early sections have
		 * them (a run-time record is allocated only where none exists), and the page test
		 * cannot tell: the object allocator's arena is reserved memory too.
		 */
		if (!section_is_early) {
			struct mem_section_usage *usage = ms->usage;

			WRITE_ONCE(ms->usage, NULL);
			call_rcu(&usage->rcu, free_usage_rcu);
		}
		memmap = sparse_decode_mem_map(ms->section_mem_map, pfn_to_section_nr(pfn));
	}

	if (!section_is_early) {
		memmap_pages_add(-1L * (long)DIV_ROUND_UP(nr_pages * sizeof(struct page),
							    PAGE_SIZE));
		depopulate_section_memmap(pfn, nr_pages, altmap);
	} else if (memmap) {
		memmap_boot_pages_add(-1L * (long)DIV_ROUND_UP(nr_pages * sizeof(struct page),
								 PAGE_SIZE));
		free_map_bootmem(memmap);
	}

	if (empty)
		ms->section_mem_map = 0;
}

static struct page * __meminit section_activate(int nid, unsigned long pfn,
						unsigned long nr_pages,
						struct vmem_altmap *altmap,
						struct dev_pagemap *pgmap)
{
	struct mem_section *ms = __pfn_to_section(pfn);
	struct mem_section_usage *usage = NULL, *old_usage = ms->usage;
	struct page *memmap;
	int rc;

	/*
	 * A section without a memory map gets a usage record of its own.  One that start-up
	 * created and that was emptied since still points at its start-up record: that stays
	 * where it is, since the removal of the new memory frees the record it finds.
	 */
	if (!ms->usage || !valid_section(ms)) {
		usage = (struct mem_section_usage *)kzalloc(mem_section_usage_size(), GFP_KERNEL);
		if (!usage)
			return (struct page *)ERR_PTR(-ENOMEM);
		ms->usage = usage;
	}

	rc = fill_subsection_map(pfn, nr_pages);
	if (rc) {
		if (usage)
			ms->usage = old_usage;
		kfree(usage);
		return (struct page *)ERR_PTR(rc);
	}

	/*
	 * The start-up map of an early section covers all of it: a piece smaller than the
	 * section is already mapped.
	 */
	if (nr_pages < PAGES_PER_SECTION && early_section(ms))
		return pfn_to_page(pfn);

	memmap = populate_section_memmap(pfn, nr_pages, nid, altmap, pgmap);
	if (!memmap) {
		/* The deactivation takes back the count of a map it believes populated. */
		memmap_pages_add((long)DIV_ROUND_UP(nr_pages * sizeof(struct page), PAGE_SIZE));
		section_deactivate(pfn, nr_pages, altmap);
		return (struct page *)ERR_PTR(-ENOMEM);
	}
	memmap_pages_add((long)DIV_ROUND_UP(nr_pages * sizeof(struct page), PAGE_SIZE));
	return memmap;
}

/*
 * Adds the frames [start_pfn, start_pfn + nr_pages), within one section and a multiple of a
 * subsection, to the sections and gives them descriptors.  Returns 0, -ENOMEM, -EINVAL (the
 * range covers no subsection) or -EEXIST (part of it is present already).
 */
int __meminit sparse_add_section(int nid, unsigned long start_pfn, unsigned long nr_pages,
				 struct vmem_altmap *altmap, struct dev_pagemap *pgmap)
{
	unsigned long section_nr = pfn_to_section_nr(start_pfn);
	struct mem_section *ms;
	struct page *memmap;
	int ret;

	ret = sparse_index_init(section_nr, nid);
	if (ret < 0)
		return ret;

	memmap = section_activate(nid, start_pfn, nr_pages, altmap, pgmap);
	if (IS_ERR(memmap))
		return (int)PTR_ERR(memmap);

	ms = __nr_to_section(section_nr);
	__section_mark_present(ms, section_nr);

	/* Align memmap to section boundary in the subsection case */
	if (section_nr_to_pfn(section_nr) != start_pfn)
		memmap = pfn_to_page(section_nr_to_pfn(section_nr));
	sparse_init_one_section(ms, section_nr, memmap, ms->usage, 0);
	return 0;
}

void sparse_remove_section(unsigned long pfn, unsigned long nr_pages, struct vmem_altmap *altmap)
{
	struct mem_section *ms = __pfn_to_section(pfn);

	if (WARN_ON_ONCE(!valid_section(ms)))
		return;
	section_deactivate(pfn, nr_pages, altmap);
}

/* ---------------------------------------------------------------------------------------- */
/* Boot memory info                                                                         */
/* ---------------------------------------------------------------------------------------- */

void get_page_bootmem(unsigned long info, struct page *page, enum bootmem_type type)
{
	BUG_ON(type >= 16);
	BUG_ON((info & ~(~0UL >> 4)) != 0);
	SetPagePrivate(page);
	set_page_private(page, info << 4 | (unsigned long)type);
	page_ref_inc(page);
}

void put_page_bootmem(struct page *page)
{
	unsigned long type = page_private(page) & 0xf;

	BUG_ON(type < MEMORY_HOTPLUG_MIN_BOOTMEM_TYPE || type > MEMORY_HOTPLUG_MAX_BOOTMEM_TYPE);

	if (page_ref_dec_return(page) == 1) {
		ClearPagePrivate(page);
		set_page_private(page, 0);
		INIT_LIST_HEAD(&page->lru);
		free_reserved_page(page);
	}
}

/* Registers the pages of node @pgdat's record and of its sections' usage records. */
void __init register_page_bootmem_info_node(struct pglist_data *pgdat)
{
	unsigned long i, pfn, end_pfn, nr_pages;
	int node = pgdat->node_id;
	struct page *page;

	nr_pages = PAGE_ALIGN(sizeof(struct pglist_data)) >> PAGE_SHIFT;
	page = virt_to_page(pgdat);
	for (i = 0; i < nr_pages; i++, page++)
		get_page_bootmem((unsigned long)node, page, NODE_INFO);

	pfn = pgdat->node_start_pfn;
	end_pfn = pgdat_end_pfn(pgdat);
	for (; pfn < end_pfn; pfn += PAGES_PER_SECTION) {
		struct mem_section *ms;
		struct mem_section_usage *usage;

		if (!pfn_valid(pfn) || early_pfn_to_nid(pfn) != node)
			continue;
		ms = __pfn_to_section(pfn);
		usage = ms->usage;
		page = virt_to_page(usage);
		nr_pages = PAGE_ALIGN(mem_section_usage_size()) >> PAGE_SHIFT;
		for (i = 0; i < nr_pages; i++, page++)
			get_page_bootmem(pfn_to_section_nr(pfn), page, MIX_SECTION_INFO);
	}
}
