/*
 * The direct map: every byte of RAM at PAGE_OFFSET + its physical address.
 *
 * The boot page tables map the first 4 GiB with 2 MiB pages; init_mem_mapping() extends the
 * map over all RAM the boot memory blocks know, with 1 GiB and 2 MiB pages where the processor
 * and the layout allow and 4 KiB pages at unaligned edges.  Existing entries are kept; a large
 * entry that a request may not use is split into a table with the same frames and protection.
 * Page-table pages come from a small pool in the image and then from the boot memory blocks,
 * below what is already mapped.
 */
#include <norvu/kernel.h>
#include <norvu/gfp.h>
#include <norvu/init.h>
#include <norvu/memblock.h>
#include <norvu/mm.h>
#include <norvu/panic.h>
#include <norvu/printk.h>
#include <norvu/string.h>
#include <arch/cpufeature.h>
#include <arch/e820.h>
#include <arch/page_types.h>
#include <arch/pgtable_types.h>
#include <arch/special_insns.h>

extern int after_bootmem;

/* Bits of the page-size mask. */
#define PG_LEVEL_4K_BIT		1
#define PG_LEVEL_2M_BIT		2
#define PG_LEVEL_1G_BIT		3

#define ISA_END_ADDRESS		0x100000UL
#define PUD_SIZE_		(1UL << PUD_SHIFT)
#define PGDIR_SIZE_		(1UL << PGDIR_SHIFT)
#define PTRS_PER_TABLE		512

unsigned long max_low_pfn_mapped;
unsigned long max_pfn_mapped;

/* The mapped frame ranges, sorted and merged. */
struct pfn_range {
	unsigned long start, end;
};
static struct pfn_range pfn_mapped[E820_MAX_ENTRIES];
static int nr_pfn_mapped;

/* 1 GiB pages for the direct map: "gbpages" / "nogbpages". */
static int direct_gbpages = 1;
static unsigned int page_size_mask;

static int __init parse_direct_gbpages_off(char *arg)
{
	(void)arg;
	direct_gbpages = 0;
	return 0;
}
early_param("nogbpages", parse_direct_gbpages_off);

static int __init parse_direct_gbpages_on(char *arg)
{
	(void)arg;
	direct_gbpages = 1;
	return 0;
}
early_param("gbpages", parse_direct_gbpages_on);

/* ---------------------------------------------------------------------------------------- */
/* Page-table pages                                                                         */
/* ---------------------------------------------------------------------------------------- */

#define INIT_PGT_BUF_PAGES	16
static char pgt_buf[INIT_PGT_BUF_PAGES][PAGE_SIZE] __page_aligned_bss;
static unsigned int pgt_buf_end;
static bool can_use_brk_pgt = true;

/* @num zeroed, contiguous page-table pages, reachable through the direct map. */
void *alloc_low_pages(unsigned int num)
{
	void *p;

	if (after_bootmem) {
		unsigned int order = (unsigned int)get_order((unsigned long)num << PAGE_SHIFT);

		return (void *)__get_free_pages(GFP_ATOMIC | __GFP_ZERO, order);
	}

	/* Boot memory below what is mapped already: the boot tables' 4 GiB and what we did. */
	unsigned long limit_pfn = max(max_pfn_mapped, EARLY_DIRECT_MAP_SIZE >> PAGE_SHIFT);
	phys_addr_t pa = memblock_phys_alloc_range((phys_addr_t)num * PAGE_SIZE, PAGE_SIZE, 0,
						   PFN_PHYS(limit_pfn));

	if (pa) {
		p = __va(pa);
	} else if (can_use_brk_pgt && pgt_buf_end + num <= INIT_PGT_BUF_PAGES) {
		p = pgt_buf[pgt_buf_end];
		pgt_buf_end += num;
	} else {
		panic("alloc_low_pages: can not alloc memory");
	}
	memset(p, 0, (size_t)num * PAGE_SIZE);
	return p;
}

static u64 *alloc_low_page(void)
{
	return (u64 *)alloc_low_pages(1);
}

/* ---------------------------------------------------------------------------------------- */
/* Filling the tables                                                                       */
/* ---------------------------------------------------------------------------------------- */

static inline u64 *table_of(u64 entry)
{
	return (u64 *)__va(entry & PTE_PFN_MASK);
}

static inline unsigned int index_of(unsigned long paddr, unsigned int shift)
{
	return (unsigned int)(((PAGE_OFFSET + paddr) >> shift) & (PTRS_PER_TABLE - 1));
}

/* Before the page allocator: whether [start, end) holds RAM or ACPI data at all. */
static bool range_has_ram(unsigned long start, unsigned long end)
{
	return e820__mapped_any(start, end, E820_TYPE_RAM) ||
	       e820__mapped_any(start, end, E820_TYPE_ACPI);
}

/* A table standing for the large entry @large of @size bytes: same frames, same protection. */
static u64 *split_large_entry(u64 large, unsigned long size)
{
	u64 *table = alloc_low_page();
	u64 prot = large & ~PTE_PFN_MASK & ~(u64)_PAGE_PSE;
	u64 base = large & PTE_PFN_MASK & ~(u64)(size - 1);
	unsigned long step = size / PTRS_PER_TABLE;
	bool leaf4k = step == PAGE_SIZE;

	/* The PAT bit of a large entry sits at bit 12; in a 4 KiB entry it is bit 7. */
	if (leaf4k && (large & _PAGE_PAT_LARGE)) {
		prot &= ~(u64)_PAGE_PAT_LARGE;
		prot |= _PAGE_PAT;
	}
	for (unsigned int i = 0; i < PTRS_PER_TABLE; i++)
		table[i] = (base + (u64)i * step) | prot | (leaf4k ? 0 : (u64)_PAGE_PSE);
	return table;
}

static unsigned long phys_pte_init(u64 *pte, unsigned long paddr, unsigned long paddr_end,
				   u64 prot)
{
	unsigned long paddr_next, paddr_last = paddr_end;

	for (unsigned int i = index_of(paddr, PAGE_SHIFT); i < PTRS_PER_TABLE;
	     i++, paddr = paddr_next) {
		paddr_next = (paddr & PAGE_MASK) + PAGE_SIZE;
		if (paddr >= paddr_end) {
			if (!after_bootmem && !range_has_ram(paddr & PAGE_MASK, paddr_next))
				pte[i] = 0;
			continue;
		}
		/* Set up by someone else already: leave it. */
		if (pte[i] & _PAGE_PRESENT)
			continue;
		pte[i] = (paddr & PAGE_MASK) | prot;
		paddr_last = paddr_next;
	}
	return paddr_last;
}

static unsigned long phys_pmd_init(u64 *pmd, unsigned long paddr, unsigned long paddr_end,
				   unsigned int mask, u64 prot)
{
	unsigned long paddr_next, paddr_last = paddr_end;

	for (unsigned int i = index_of(paddr, PMD_SHIFT); i < PTRS_PER_TABLE;
	     i++, paddr = paddr_next) {
		u64 e = pmd[i];

		paddr_next = (paddr & ~(PMD_SIZE - 1)) + PMD_SIZE;
		if (paddr >= paddr_end) {
			if (!after_bootmem && !range_has_ram(paddr & ~(PMD_SIZE - 1), paddr_next))
				pmd[i] = 0;
			continue;
		}
		if (e & _PAGE_PRESENT) {
			if (e & _PAGE_PSE) {
				if (mask & (1U << PG_LEVEL_2M_BIT)) {
					paddr_last = paddr_next;
					continue;
				}
				pmd[i] = __pa(split_large_entry(e, PMD_SIZE)) | _KERNPG_TABLE;
				e = pmd[i];
			}
			paddr_last = phys_pte_init(table_of(e), paddr, paddr_end, prot);
			continue;
		}
		if (mask & (1U << PG_LEVEL_2M_BIT)) {
			pmd[i] = (paddr & ~(PMD_SIZE - 1)) | prot | _PAGE_PSE;
			paddr_last = paddr_next;
			continue;
		}
		u64 *pte = alloc_low_page();

		paddr_last = phys_pte_init(pte, paddr, paddr_end, prot);
		pmd[i] = __pa(pte) | _KERNPG_TABLE;
	}
	return paddr_last;
}

static unsigned long phys_pud_init(u64 *pud, unsigned long paddr, unsigned long paddr_end,
				   unsigned int mask, u64 prot)
{
	unsigned long paddr_next, paddr_last = paddr_end;

	for (unsigned int i = index_of(paddr, PUD_SHIFT); i < PTRS_PER_TABLE;
	     i++, paddr = paddr_next) {
		u64 e = pud[i];

		paddr_next = (paddr & ~(PUD_SIZE_ - 1)) + PUD_SIZE_;
		if (paddr >= paddr_end) {
			if (!after_bootmem && !range_has_ram(paddr & ~(PUD_SIZE_ - 1), paddr_next))
				pud[i] = 0;
			continue;
		}
		if (e & _PAGE_PRESENT) {
			if (e & _PAGE_PSE) {
				if (mask & (1U << PG_LEVEL_1G_BIT)) {
					paddr_last = paddr_next;
					continue;
				}
				pud[i] = __pa(split_large_entry(e, PUD_SIZE_)) | _KERNPG_TABLE;
				e = pud[i];
			}
			paddr_last = phys_pmd_init(table_of(e), paddr, paddr_end, mask, prot);
			continue;
		}
		if (mask & (1U << PG_LEVEL_1G_BIT)) {
			pud[i] = (paddr & ~(PUD_SIZE_ - 1)) | prot | _PAGE_PSE;
			paddr_last = paddr_next;
			continue;
		}
		u64 *pmd = alloc_low_page();

		paddr_last = phys_pmd_init(pmd, paddr, paddr_end, mask, prot);
		pud[i] = __pa(pmd) | _KERNPG_TABLE;
	}
	return paddr_last;
}

/*
 * Maps physical [@paddr_start, @paddr_end) at PAGE_OFFSET with the page sizes @mask allows,
 * filling only empty entries.  Returns the last physical address mapped.
 */
unsigned long kernel_physical_mapping_init(unsigned long paddr_start, unsigned long paddr_end,
					   unsigned int mask, u64 prot)
{
	u64 *pgd = (u64 *)__va(__native_read_cr3() & PTE_PFN_MASK);
	unsigned long paddr = paddr_start, paddr_next, paddr_last = paddr_end;

	for (; paddr < paddr_end; paddr = paddr_next) {
		unsigned int i = index_of(paddr, PGDIR_SHIFT);
		unsigned long chunk_end;

		paddr_next = (paddr & ~(PGDIR_SIZE_ - 1)) + PGDIR_SIZE_;
		chunk_end = min(paddr_end, paddr_next);
		if (pgd[i] & _PAGE_PRESENT) {
			paddr_last = phys_pud_init(table_of(pgd[i]), paddr, chunk_end, mask, prot);
			continue;
		}
		u64 *pud = alloc_low_page();

		paddr_last = phys_pud_init(pud, paddr, chunk_end, mask, prot);
		pgd[i] = __pa(pud) | _KERNPG_TABLE;
	}
	return paddr_last;
}

/* ---------------------------------------------------------------------------------------- */
/* Splitting a request by page size                                                         */
/* ---------------------------------------------------------------------------------------- */

struct map_range {
	unsigned long start;
	unsigned long end;
	unsigned int page_size_mask;
};

#define NR_RANGE_MR	5

static int save_mr(struct map_range *mr, int nr_range, unsigned long start_pfn,
		   unsigned long end_pfn, unsigned int mask)
{
	if (start_pfn < end_pfn) {
		if (nr_range >= NR_RANGE_MR)
			panic("run out of range for init_memory_mapping\n");
		mr[nr_range].start = start_pfn << PAGE_SHIFT;
		mr[nr_range].end = end_pfn << PAGE_SHIFT;
		mr[nr_range].page_size_mask = mask;
		nr_range++;
	}
	return nr_range;
}

/* Before the page allocator: a piece may use a larger size when all around it is memory. */
static void adjust_range_page_size_mask(struct map_range *mr, int nr_range)
{
	for (int i = 0; i < nr_range; i++) {
		if ((page_size_mask & (1U << PG_LEVEL_2M_BIT)) &&
		    !(mr[i].page_size_mask & (1U << PG_LEVEL_2M_BIT))) {
			unsigned long start = ALIGN_DOWN(mr[i].start, PMD_SIZE);
			unsigned long end = ALIGN(mr[i].end, PMD_SIZE);

			if (memblock_is_region_memory(start, end - start))
				mr[i].page_size_mask |= 1U << PG_LEVEL_2M_BIT;
		}
		if ((page_size_mask & (1U << PG_LEVEL_1G_BIT)) &&
		    !(mr[i].page_size_mask & (1U << PG_LEVEL_1G_BIT))) {
			unsigned long start = ALIGN_DOWN(mr[i].start, PUD_SIZE_);
			unsigned long end = ALIGN(mr[i].end, PUD_SIZE_);

			if (memblock_is_region_memory(start, end - start))
				mr[i].page_size_mask |= 1U << PG_LEVEL_1G_BIT;
		}
	}
}

static const char *page_size_string(const struct map_range *mr)
{
	if (mr->page_size_mask & (1U << PG_LEVEL_1G_BIT))
		return "1G";
	if (mr->page_size_mask & (1U << PG_LEVEL_2M_BIT))
		return "2M";
	return "4k";
}

static int split_mem_range(struct map_range *mr, int nr_range, unsigned long start,
			   unsigned long end)
{
	unsigned long start_pfn, end_pfn, limit_pfn, pfn;
	const unsigned long pmd_pages = PMD_SIZE >> PAGE_SHIFT;
	const unsigned long pud_pages = PUD_SIZE_ >> PAGE_SHIFT;

	limit_pfn = PFN_DOWN(end);

	/* Head: 4 KiB pages up to the first 2 MiB boundary. */
	pfn = start_pfn = PFN_DOWN(start);
	end_pfn = min(ALIGN(pfn, pmd_pages), limit_pfn);
	nr_range = save_mr(mr, nr_range, start_pfn, end_pfn, 0);
	pfn = max(pfn, end_pfn);

	/* 2 MiB pages up to the first 1 GiB boundary. */
	start_pfn = ALIGN(pfn, pmd_pages);
	end_pfn = min(ALIGN(pfn, pud_pages), ALIGN_DOWN(limit_pfn, pmd_pages));
	if (start_pfn < end_pfn) {
		nr_range = save_mr(mr, nr_range, start_pfn, end_pfn,
				   page_size_mask & (1U << PG_LEVEL_2M_BIT));
		pfn = end_pfn;
	}

	/* 1 GiB pages (and 2 MiB) in the middle. */
	start_pfn = ALIGN(pfn, pud_pages);
	end_pfn = ALIGN_DOWN(limit_pfn, pud_pages);
	if (start_pfn < end_pfn) {
		nr_range = save_mr(mr, nr_range, start_pfn, end_pfn,
				   page_size_mask &
				   ((1U << PG_LEVEL_2M_BIT) | (1U << PG_LEVEL_1G_BIT)));
		pfn = end_pfn;
	}

	/* 2 MiB pages after the last 1 GiB boundary. */
	start_pfn = ALIGN(pfn, pmd_pages);
	end_pfn = ALIGN_DOWN(limit_pfn, pmd_pages);
	if (start_pfn < end_pfn) {
		nr_range = save_mr(mr, nr_range, start_pfn, end_pfn,
				   page_size_mask & (1U << PG_LEVEL_2M_BIT));
		pfn = end_pfn;
	}

	/* Tail: 4 KiB pages. */
	start_pfn = pfn;
	end_pfn = limit_pfn;
	nr_range = save_mr(mr, nr_range, start_pfn, end_pfn, 0);

	if (!after_bootmem)
		adjust_range_page_size_mask(mr, nr_range);

	/* Neighbours of one size merge. */
	for (int i = 0; nr_range > 1 && i < nr_range - 1; i++) {
		if (mr[i].end != mr[i + 1].start ||
		    mr[i].page_size_mask != mr[i + 1].page_size_mask)
			continue;
		mr[i].end = mr[i + 1].end;
		memmove(&mr[i + 1], &mr[i + 2], (nr_range - 2 - i) * sizeof(mr[0]));
		nr_range--;
		i--;
	}

	for (int i = 0; i < nr_range; i++)
		pr_debug(" [mem %#010lx-%#010lx] page %s\n", mr[i].start, mr[i].end - 1,
			 page_size_string(&mr[i]));
	return nr_range;
}

static void add_pfn_range_mapped(unsigned long start_pfn, unsigned long end_pfn)
{
	int i, j;

	/* Insert sorted, then merge neighbours that touch or overlap. */
	for (i = 0; i < nr_pfn_mapped && pfn_mapped[i].start <= start_pfn; i++)
		;
	if (nr_pfn_mapped < E820_MAX_ENTRIES) {
		memmove(&pfn_mapped[i + 1], &pfn_mapped[i],
			(nr_pfn_mapped - i) * sizeof(pfn_mapped[0]));
		pfn_mapped[i] = { start_pfn, end_pfn };
		nr_pfn_mapped++;
	}
	for (i = 0, j = 0; i < nr_pfn_mapped; i++) {
		if (j && pfn_mapped[i].start <= pfn_mapped[j - 1].end)
			pfn_mapped[j - 1].end = max(pfn_mapped[j - 1].end, pfn_mapped[i].end);
		else
			pfn_mapped[j++] = pfn_mapped[i];
	}
	nr_pfn_mapped = j;

	max_pfn_mapped = max(max_pfn_mapped, end_pfn);
	if (start_pfn < (1UL << (32 - PAGE_SHIFT)))
		max_low_pfn_mapped = max(max_low_pfn_mapped,
					 min(end_pfn, 1UL << (32 - PAGE_SHIFT)));
}

bool pfn_range_is_mapped(unsigned long start_pfn, unsigned long end_pfn)
{
	for (int i = 0; i < nr_pfn_mapped; i++)
		if (start_pfn >= pfn_mapped[i].start && end_pfn <= pfn_mapped[i].end)
			return true;
	return false;
}

/* Maps physical [@start, @end) into the direct map; returns the highest frame mapped + 1. */
unsigned long init_memory_mapping(unsigned long start, unsigned long end, u64 prot)
{
	struct map_range mr[NR_RANGE_MR];
	unsigned long ret = 0;
	int nr_range;

	pr_debug("init_memory_mapping: [mem %#010lx-%#010lx]\n", start, end - 1);

	memset(mr, 0, sizeof(mr));
	nr_range = split_mem_range(mr, 0, start, end);

	for (int i = 0; i < nr_range; i++)
		ret = kernel_physical_mapping_init(mr[i].start, mr[i].end, mr[i].page_size_mask,
						   prot);

	add_pfn_range_mapped(start >> PAGE_SHIFT, ret >> PAGE_SHIFT);
	return ret >> PAGE_SHIFT;
}

/* ---------------------------------------------------------------------------------------- */
/* Start-up                                                                                 */
/* ---------------------------------------------------------------------------------------- */

static void __init probe_page_size_mask(void)
{
	if (boot_cpu_has(X86_FEATURE_PSE))
		page_size_mask |= 1U << PG_LEVEL_2M_BIT;
	else
		direct_gbpages = 0;

	if (direct_gbpages && boot_cpu_has(X86_FEATURE_PDPE1GB)) {
		pr_info("Using GB pages for direct mapping\n");
		page_size_mask |= 1U << PG_LEVEL_1G_BIT;
	} else {
		direct_gbpages = 0;
	}
}

/* The normal protection of direct-map memory: present, writable, global, not executable. */
static u64 page_kernel_prot(void)
{
	return (u64)__PAGE_KERNEL & __supported_pte_mask;
}

/* Maps the RAM of the boot memory blocks within [r_start, r_end); the bytes mapped. */
static unsigned long __init init_range_memory_mapping(unsigned long r_start, unsigned long r_end)
{
	unsigned long mapped_ram_size = 0;
	phys_addr_t start, end;
	u64 i;

	for_each_mem_range(i, &start, &end) {
		start = clamp(start, (phys_addr_t)r_start, (phys_addr_t)r_end);
		end = clamp(end, (phys_addr_t)r_start, (phys_addr_t)r_end);
		if (start >= end)
			continue;
		/* The pool may not be used while mapping the memory it lies in. */
		can_use_brk_pgt = !memblock_addrs_overlap(start, end - start, __pa(pgt_buf),
							  sizeof(pgt_buf));
		init_memory_mapping(start, end, page_kernel_prot());
		mapped_ram_size += end - start;
		can_use_brk_pgt = true;
	}
	return mapped_ram_size;
}

/*
 * Builds the direct map of all RAM: the first megabyte regardless of holes, then every RAM
 * range from the bottom up (each chunk's tables come from memory mapped before), then lets
 * boot allocations use all of it and runs the early memory test over it.
 */
void __init init_mem_mapping(void)
{
	unsigned long end = (unsigned long)PFN_PHYS(max_pfn);

	probe_page_size_mask();

	init_memory_mapping(0, ISA_END_ADDRESS, page_kernel_prot());

	if (end > ISA_END_ADDRESS)
		init_range_memory_mapping(ISA_END_ADDRESS, end);

	if (max_pfn > max_low_pfn)
		max_low_pfn = max_pfn;

	/* Split large pages may be cached: start again from the tables. */
	native_write_cr3(__native_read_cr3());

	memblock_set_current_limit(PFN_PHYS(max_pfn_mapped));

	early_memtest(0, PFN_PHYS(max_pfn_mapped));
}
