/*
 * Sections and the virtual memory map at run time, far above memory: a start-up section
 * emptied and filled again, the online bits of ranges that start inside a section, the 4 KiB
 * fallback of huge-page population, altmap blocks, and the boot memory info counts.
 */
#include <norvu/ktest.h>
#include <norvu/kernel.h>
#include <norvu/errno.h>
#include <norvu/gfp.h>
#include <norvu/mm.h>
#include <norvu/mmzone.h>
#include <norvu/memory_hotplug.h>
#include <norvu/slab.h>
#include <norvu/string.h>
#include <norvu/vmstat.h>
#include <arch/pgtable_types.h>
#include <arch/special_insns.h>
#include "../../mm/internal.h"

/* 256 GiB and up: never memory here. */
#define SPARSE_TEST_BASE	(1UL << 26)

/* The 4 KiB entry of the kernel's tables that maps @addr, or NULL (none, or a huge one). */
static u64 *sparse_test_pte(unsigned long addr, u64 *pmd_val = NULL)
{
	u64 *table = (u64 *)__va(__read_cr3() & PTE_PFN_MASK);
	u64 e = table[(addr >> PGDIR_SHIFT) & (PTRS_PER_PGD - 1)];

	if (pmd_val)
		*pmd_val = 0;
	if (!(e & _PAGE_PRESENT))
		return NULL;
	e = ((u64 *)__va(e & PTE_PFN_MASK))[(addr >> PUD_SHIFT) & (PTRS_PER_PUD - 1)];
	if (!(e & _PAGE_PRESENT) || (e & _PAGE_PSE))
		return NULL;
	e = ((u64 *)__va(e & PTE_PFN_MASK))[(addr >> PMD_SHIFT) & (PTRS_PER_PMD - 1)];
	if (pmd_val)
		*pmd_val = e;
	if (!(e & _PAGE_PRESENT) || (e & _PAGE_PSE))
		return NULL;
	return (u64 *)__va(e & PTE_PFN_MASK) + ((addr >> PAGE_SHIFT) & (PTRS_PER_PTE - 1));
}

static bool sparse_test_mapped(unsigned long addr)
{
	u64 *pte = sparse_test_pte(addr);

	return pte && (*pte & _PAGE_PRESENT);
}

/*
 * A start-up section loses its last subsection: its start-up usage record stays, its map goes.
 * Filled again at run time it gets a record of its own, which its next removal frees; the
 * start-up record is never handed to kfree().
 */
KTEST(sparse, emptied_start_up_section_added_again)
{
	static struct mem_section_usage boot_usage;	/* stands for a start-up allocation */
	const unsigned long base = SPARSE_TEST_BASE + 2 * PAGES_PER_SECTION;
	unsigned long highest = __highest_present_section_nr;
	unsigned long map_pages = PAGES_PER_SUBSECTION * sizeof(struct page) / PAGE_SIZE;
	struct mem_section_usage *usage;
	struct mem_section *ms;

	KASSERT_EQ(sparse_add_section(0, base, PAGES_PER_SUBSECTION, NULL, NULL), 0);
	ms = __pfn_to_section(base);
	KASSERT_TRUE(ms != NULL && ms->usage != NULL);

	/* Make it look like start-up made it: early bit, usage record and map statistics. */
	usage = ms->usage;
	boot_usage = *usage;
	ms->usage = &boot_usage;
	kfree(usage);
	ms->section_mem_map |= SECTION_IS_EARLY;
	memmap_pages_add(-(long)map_pages);
	memmap_boot_pages_add((long)map_pages);
	KEXPECT_TRUE(sparse_test_mapped((unsigned long)pfn_to_page(base)));

	sparse_remove_section(base, PAGES_PER_SUBSECTION, NULL);
	KEXPECT_EQ(ms->section_mem_map, 0UL);
	KEXPECT_TRUE(ms->usage == &boot_usage);
	KEXPECT_EQ(boot_usage.subsection_map[0], 0UL);
	KEXPECT_FALSE(pfn_valid(base));
	KEXPECT_FALSE(sparse_test_mapped((unsigned long)pfn_to_page(base)));

	/* A failing add leaves the start-up record in place. */
	KEXPECT_EQ(sparse_add_section(0, base, 0, NULL, NULL), -EINVAL);
	KEXPECT_TRUE(ms->usage == &boot_usage);

	/* Added again: a fresh record, the start-up one left alone. */
	KASSERT_EQ(sparse_add_section(0, base, PAGES_PER_SUBSECTION, NULL, NULL), 0);
	KEXPECT_TRUE(ms->usage != NULL && ms->usage != &boot_usage);
	KEXPECT_EQ(ms->usage->subsection_map[0], 1UL);
	KEXPECT_EQ(boot_usage.subsection_map[0], 0UL);
	KEXPECT_TRUE(valid_section(ms) && !early_section(ms));
	KEXPECT_TRUE(pfn_valid(base));

	/* A failing add (overlap) keeps the record the section has. */
	usage = ms->usage;
	KEXPECT_EQ(sparse_add_section(0, base, PAGES_PER_SUBSECTION, NULL, NULL), -EEXIST);
	KEXPECT_TRUE(ms->usage == usage);

	/* Removing it frees the run-time record (a start-up one would stop the machine). */
	sparse_remove_section(base, PAGES_PER_SUBSECTION, NULL);
	KEXPECT_EQ(ms->section_mem_map, 0UL);
	KEXPECT_TRUE(ms->usage == NULL);
	KEXPECT_FALSE(pfn_valid(base));

	__highest_present_section_nr = highest;
}

/* Online and offline bits follow every section a range touches, wherever it starts. */
KTEST(sparse, online_bits_of_ranges_inside_sections)
{
	const unsigned long base = SPARSE_TEST_BASE + 4 * PAGES_PER_SECTION;
	unsigned long highest = __highest_present_section_nr;
	struct mem_section *ms0, *ms1;

	KASSERT_EQ(sparse_add_section(0, base, PAGES_PER_SUBSECTION, NULL, NULL), 0);
	KASSERT_EQ(sparse_add_section(0, base + PAGES_PER_SECTION, PAGES_PER_SUBSECTION, NULL,
				      NULL), 0);
	ms0 = __pfn_to_section(base);
	ms1 = __pfn_to_section(base + PAGES_PER_SECTION);

	/* Starts near the end of the first section, ends early in the second. */
	online_mem_sections(base + PAGES_PER_SECTION - 768, base + PAGES_PER_SECTION + 1000);
	KEXPECT_TRUE(online_section(ms0));
	KEXPECT_TRUE(online_section(ms1));
	KEXPECT_EQ(pfn_to_online_page(base + PAGES_PER_SECTION + 5),
		   pfn_to_page(base + PAGES_PER_SECTION + 5));
	offline_mem_sections(base + PAGES_PER_SECTION - 768, base + PAGES_PER_SECTION + 1000);
	KEXPECT_FALSE(online_section(ms0));
	KEXPECT_FALSE(online_section(ms1));

	/* An empty range changes nothing, also inside a section. */
	online_mem_sections(base + 100, base + 100);
	online_mem_sections(base + 100, base + 50);
	KEXPECT_FALSE(online_section(ms0));
	online_mem_sections(base, base + PAGES_PER_SECTION);
	offline_mem_sections(base + 100, base + 100);
	KEXPECT_TRUE(online_section(ms0));
	offline_mem_sections(base, base + 1);
	KEXPECT_FALSE(online_section(ms0));

	sparse_remove_section(base, PAGES_PER_SUBSECTION, NULL);
	sparse_remove_section(base + PAGES_PER_SECTION, PAGES_PER_SUBSECTION, NULL);
	KEXPECT_EQ(ms0->section_mem_map, 0UL);
	KEXPECT_EQ(ms1->section_mem_map, 0UL);
	__highest_present_section_nr = highest;
}

/*
 * Huge-page population: where a 4 KiB table exists already, only the asked range gets 4 KiB
 * pages; with an altmap, blocks come aligned from it, and an exhausted one fails the step
 * instead of falling back.
 */
KTEST(sparse, vmemmap_population)
{
	unsigned long a = (unsigned long)pfn_to_page(SPARSE_TEST_BASE + 6 * PAGES_PER_SECTION);
	unsigned long b = a + PMD_SIZE;
	struct vmem_altmap altmap;
	struct page *block;
	u64 pmd;

	KASSERT_TRUE(IS_ALIGNED(a, PMD_SIZE));
	KASSERT_EQ(vmemmap_populate_basepages(a, a + PAGE_SIZE, 0, NULL), 0);
	KEXPECT_TRUE(sparse_test_mapped(a));
	KEXPECT_EQ(vmemmap_populate_hugepages(a + PAGE_SIZE, a + 2 * PAGE_SIZE, 0, NULL), 0);
	KEXPECT_TRUE(sparse_test_mapped(a + PAGE_SIZE));
	KEXPECT_FALSE(sparse_test_mapped(a + 2 * PAGE_SIZE));
	KEXPECT_FALSE(sparse_test_mapped(a + PMD_SIZE - PAGE_SIZE));
	vmemmap_free(a, a + PMD_SIZE, NULL);
	KEXPECT_FALSE(sparse_test_mapped(a));
	KEXPECT_FALSE(sparse_test_mapped(a + PAGE_SIZE));

	/* An altmap with nothing free: -ENOMEM, and no 4 KiB pages instead. */
	memset(&altmap, 0, sizeof(altmap));
	altmap.base_pfn = SPARSE_TEST_BASE;
	altmap.free = 100;
	KEXPECT_EQ(vmemmap_populate_hugepages(b, b + PMD_SIZE, 0, &altmap), -ENOMEM);
	KEXPECT_EQ(altmap.alloc, 0UL);
	KEXPECT_FALSE(sparse_test_mapped(b));
	sparse_test_pte(b, &pmd);
	KEXPECT_EQ(pmd & _PAGE_PRESENT, 0ULL);

	/* Enough: the block is aligned to its size past the reserved frame. */
	block = alloc_pages(GFP_KERNEL, MAX_PAGE_ORDER);
	KASSERT_TRUE(block != NULL);
	memset(&altmap, 0, sizeof(altmap));
	altmap.base_pfn = page_to_pfn(block);
	altmap.reserve = 1;
	altmap.free = MAX_ORDER_NR_PAGES - 1;
	KEXPECT_EQ(vmemmap_populate_hugepages(b, b + PMD_SIZE, 0, &altmap), 0);
	KEXPECT_EQ(altmap.alloc, PTRS_PER_PMD * 1UL);
	KEXPECT_EQ(altmap.align, PTRS_PER_PMD - 1UL);
	sparse_test_pte(b, &pmd);
	KEXPECT_TRUE((pmd & _PAGE_PRESENT) && (pmd & _PAGE_PSE));
	KEXPECT_EQ((unsigned long)((pmd & PTE_PFN_MASK) >> PAGE_SHIFT),
		   page_to_pfn(block) + PTRS_PER_PMD);
	/* The altmap's frames stay with their memory. */
	vmemmap_free(b, b + PMD_SIZE, &altmap);
	sparse_test_pte(b, &pmd);
	KEXPECT_EQ(pmd & _PAGE_PRESENT, 0ULL);
	__free_pages(block, MAX_PAGE_ORDER);
}

/* A whole section whose map cannot be populated from its altmap: -ENOMEM, nothing left. */
KTEST(sparse, add_section_without_map_memory)
{
	const unsigned long base = SPARSE_TEST_BASE + 8 * PAGES_PER_SECTION;
	unsigned long highest = __highest_present_section_nr;
	struct vmem_altmap altmap;
	struct mem_section *ms;

	memset(&altmap, 0, sizeof(altmap));
	altmap.base_pfn = base;
	altmap.free = PTRS_PER_PMD - 1;
	KEXPECT_EQ(sparse_add_section(0, base, PAGES_PER_SECTION, &altmap, NULL), -ENOMEM);
	ms = __pfn_to_section(base);
	KASSERT_TRUE(ms != NULL);
	KEXPECT_EQ(ms->section_mem_map, 0UL);
	KEXPECT_TRUE(ms->usage == NULL);
	KEXPECT_EQ(altmap.alloc, 0UL);
	KEXPECT_FALSE(sparse_test_mapped((unsigned long)pfn_to_page(base)));
	KEXPECT_EQ(__highest_present_section_nr, highest);
	KEXPECT_FALSE(pfn_valid(base));
}

/* Boot memory info: one reference per registration; the last one frees the page. */
KTEST(sparse, boot_memory_info_counts)
{
	struct page *page = alloc_page(GFP_KERNEL);
	long managed;

	KASSERT_TRUE(page != NULL);
	/* As start-up memory looks: reserved, one reference, not in the managed count. */
	__SetPageReserved(page);
	adjust_managed_page_count(page, -1);
	managed = atomic_long_read(&page_zone(page)->managed_pages);

	get_page_bootmem(7, page, SECTION_INFO);
	get_page_bootmem(7, page, SECTION_INFO);
	KEXPECT_EQ(page_count(page), 3);
	KEXPECT_TRUE(PagePrivate(page));
	KEXPECT_EQ(page_private(page), (7UL << 4) | SECTION_INFO);

	put_page_bootmem(page);
	KEXPECT_EQ(page_count(page), 2);
	KEXPECT_TRUE(PageReserved(page));
	put_page_bootmem(page);
	/* Freed as a formerly reserved page: counted as managed again. */
	KEXPECT_FALSE(PagePrivate(page));
	KEXPECT_FALSE(PageReserved(page));
	KEXPECT_EQ(atomic_long_read(&page_zone(page)->managed_pages), managed + 1);
}
