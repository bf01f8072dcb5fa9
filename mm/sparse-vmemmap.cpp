/*
 * The virtual memory map: page descriptors of all frames in one virtually contiguous array,
 * the descriptor of frame pfn at vmemmap + pfn.  Only the parts that back existing memory are
 * mapped: with 2 MiB blocks where the block allocator can give them, 4 KiB pages otherwise.
 *
 * Memory comes from the start-up buffer of sparse_init(), from the boot memory blocks before
 * the page allocator runs, then from the page allocator, or, for hot-added memory that holds
 * its own map, from an altmap carved out of that memory.
 */
#include <norvu/kernel.h>
#include <norvu/bug.h>
#include <norvu/errno.h>
#include <norvu/gfp.h>
#include <norvu/init.h>
#include <norvu/memblock.h>
#include <norvu/mm.h>
#include <norvu/mmzone.h>
#include <norvu/printk.h>
#include <norvu/slab.h>
#include <norvu/string.h>
#include <arch/pgtable_types.h>
#include <arch/special_insns.h>
#include "internal.h"

/* ---------------------------------------------------------------------------------------- */
/* Blocks                                                                                   */
/* ---------------------------------------------------------------------------------------- */

static void * __ref __earlyonly_bootmem_alloc(int node, unsigned long size, unsigned long align,
					      unsigned long goal)
{
	return memblock_alloc_try_nid_raw(size, align, goal, MEMBLOCK_ALLOC_ACCESSIBLE, node);
}

void * __meminit vmemmap_alloc_block(unsigned long size, int node)
{
	/* Once the slab allocator is up, the page allocator serves. */
	if (slab_is_available()) {
		gfp_t gfp_mask = GFP_KERNEL | __GFP_RETRY_MAYFAIL | __GFP_NOWARN;
		unsigned int order = get_order(size);
		static bool warned;
		struct page *page;

		page = alloc_pages_node(node, gfp_mask, order);
		if (page)
			return page_address(page);

		if (!warned) {
			warn_alloc(gfp_mask & ~__GFP_NOWARN, NULL, "vmemmap alloc failure: order:%u",
				   order);
			warned = true;
		}
		return NULL;
	}
	return __earlyonly_bootmem_alloc(node, size, size, __pa(MAX_DMA_ADDRESS));
}

static unsigned long vmem_altmap_next_pfn(struct vmem_altmap *altmap)
{
	return altmap->base_pfn + altmap->reserve + altmap->alloc + altmap->align;
}

static unsigned long vmem_altmap_nr_free(struct vmem_altmap *altmap)
{
	unsigned long allocated = altmap->alloc + altmap->align;

	if (altmap->free > allocated)
		return altmap->free - allocated;
	return 0;
}

static void * __meminit altmap_alloc_block_buf(unsigned long size, struct vmem_altmap *altmap)
{
	unsigned long pfn, nr_pfns, nr_align;

	if (size & ~PAGE_MASK) {
		static bool warned;

		if (!warned) {
			warned = true;
			pr_warn("%s: allocations must be multiple of PAGE_SIZE (%ld)\n", __func__,
				(long)size);
		}
		return NULL;
	}

	pfn = vmem_altmap_next_pfn(altmap);
	nr_pfns = size >> PAGE_SHIFT;
	/* Aligned to the largest power of two dividing the count. */
	nr_align = 1UL << __builtin_ctzl(nr_pfns);
	nr_align = ALIGN(pfn, nr_align) - pfn;
	if (nr_pfns + nr_align > vmem_altmap_nr_free(altmap))
		return NULL;

	altmap->alloc += nr_pfns;
	altmap->align += nr_align;
	pfn += nr_align;

	pr_debug("%s: pfn: %#lx alloc: %ld align: %ld nr: %#lx\n", __func__, pfn,
		 (long)altmap->alloc, (long)altmap->align, nr_pfns);
	return __va(PFN_PHYS(pfn));
}

/* A block for the memory map: from the altmap only when one is given. */
void * __meminit vmemmap_alloc_block_buf(unsigned long size, int node,
					 struct vmem_altmap *altmap)
{
	void *ptr;

	if (altmap)
		return altmap_alloc_block_buf(size, altmap);

	ptr = sparse_buffer_alloc(size);
	if (!ptr)
		ptr = vmemmap_alloc_block(size, node);
	return ptr;
}

void * __meminit vmemmap_alloc_block_zero(unsigned long size, int node)
{
	void *p = vmemmap_alloc_block(size, node);

	if (!p)
		return NULL;
	memset(p, 0, size);
	return p;
}

void __meminit vmemmap_verify(pte_t *pte, int node, unsigned long start, unsigned long end)
{
	unsigned long pfn = (unsigned long)((native_pte_val(*pte) & PTE_PFN_MASK) >> PAGE_SHIFT);
	int actual_node = early_pfn_to_nid(pfn);

	static bool warned;

	if (node_distance(actual_node, node) > LOCAL_DISTANCE && !warned) {
		warned = true;
		pr_warn("[%lx-%lx] potential offnode page_structs\n", start, end - 1);
	}
}

/* ---------------------------------------------------------------------------------------- */
/* Page-table levels                                                                        */
/* ---------------------------------------------------------------------------------------- */

template <typename T>
static T *table_of(u64 entry)
{
	return (T *)__va(entry & PTE_PFN_MASK);
}

/* The kernel's top-level table: the one the processor runs on. */
static pgd_t *vmemmap_pgd_offset(unsigned long addr)
{
	return table_of<pgd_t>(__read_cr3()) + ((addr >> PGDIR_SHIFT) & (PTRS_PER_PGD - 1));
}

/* A missing table below @entry: one zeroed block on the node. */
static bool vmemmap_fill_table(u64 *entry, int node)
{
	void *p;

	if (*entry & _PAGE_PRESENT)
		return true;
	p = vmemmap_alloc_block_zero(PAGE_SIZE, node);
	if (!p)
		return false;
	WRITE_ONCE(*entry, __pa(p) | _KERNPG_TABLE);
	return true;
}

pgd_t * __meminit vmemmap_pgd_populate(unsigned long addr, int node)
{
	pgd_t *pgd = vmemmap_pgd_offset(addr);

	return vmemmap_fill_table(&pgd->pgd, node) ? pgd : NULL;
}

/* Four-level paging: the p4d level is the pgd entry itself. */
p4d_t * __meminit vmemmap_p4d_populate(pgd_t *pgd, unsigned long addr, int node)
{
	(void)addr;
	(void)node;
	return (p4d_t *)pgd;
}

pud_t * __meminit vmemmap_pud_populate(p4d_t *p4d, unsigned long addr, int node)
{
	pud_t *pud = table_of<pud_t>(native_p4d_val(*p4d)) +
		     ((addr >> PUD_SHIFT) & (PTRS_PER_PUD - 1));

	return vmemmap_fill_table(&pud->pud, node) ? pud : NULL;
}

pmd_t * __meminit vmemmap_pmd_populate(pud_t *pud, unsigned long addr, int node)
{
	pmd_t *pmd = table_of<pmd_t>(native_pud_val(*pud)) +
		     ((addr >> PMD_SHIFT) & (PTRS_PER_PMD - 1));

	return vmemmap_fill_table(&pmd->pmd, node) ? pmd : NULL;
}

pte_t * __meminit vmemmap_pte_populate(pmd_t *pmd, unsigned long addr, int node,
				       struct vmem_altmap *altmap, unsigned long ptpfn,
				       unsigned long flags)
{
	pte_t *pte = table_of<pte_t>(native_pmd_val(*pmd)) +
		     ((addr >> PAGE_SHIFT) & (PTRS_PER_PTE - 1));

	if (!(native_pte_val(*pte) & _PAGE_PRESENT)) {
		if (ptpfn == (unsigned long)-1) {
			void *p = vmemmap_alloc_block_buf(PAGE_SIZE, node, altmap);

			if (!p)
				return NULL;
			ptpfn = __pa(p) >> PAGE_SHIFT;
		} else if (flags & VMEMMAP_POPULATE_PAGEREF) {
			/* A shared page: one more mapping of it. */
			get_page(pfn_to_page(ptpfn));
		}
		WRITE_ONCE(pte->pte, PFN_PHYS(ptpfn) | (__PAGE_KERNEL & ~(u64)_PAGE_GLOBAL));
	}
	vmemmap_verify(pte, node, addr, addr + PAGE_SIZE);
	return pte;
}

pte_t * __meminit vmemmap_populate_address(unsigned long addr, int node,
					   struct vmem_altmap *altmap, unsigned long ptpfn,
					   unsigned long flags)
{
	pgd_t *pgd;
	p4d_t *p4d;
	pud_t *pud;
	pmd_t *pmd;

	pgd = vmemmap_pgd_populate(addr, node);
	if (!pgd)
		return NULL;
	p4d = vmemmap_p4d_populate(pgd, addr, node);
	if (!p4d)
		return NULL;
	pud = vmemmap_pud_populate(p4d, addr, node);
	if (!pud)
		return NULL;
	pmd = vmemmap_pmd_populate(pud, addr, node);
	if (!pmd)
		return NULL;
	return vmemmap_pte_populate(pmd, addr, node, altmap, ptpfn, flags);
}

static int __meminit vmemmap_populate_range(unsigned long start, unsigned long end, int node,
					    struct vmem_altmap *altmap, unsigned long ptpfn,
					    unsigned long flags)
{
	for (unsigned long addr = start; addr < end; addr += PAGE_SIZE) {
		if (!vmemmap_populate_address(addr, node, altmap, ptpfn, flags))
			return -ENOMEM;
	}
	return 0;
}

int __meminit vmemmap_populate_basepages(unsigned long start, unsigned long end, int node,
					 struct vmem_altmap *altmap)
{
	return vmemmap_populate_range(start & PAGE_MASK, end, node, altmap, (unsigned long)-1, 0);
}

/*
 * Huge-page descriptor optimisation: the first @headsize bytes get pages of their own, the
 * rest of [addr, end) maps the last of them.
 */
int __meminit vmemmap_populate_hvo(unsigned long addr, unsigned long end, int node,
				   unsigned long headsize)
{
	unsigned long maddr;
	pte_t *pte = NULL;

	for (maddr = addr; maddr < addr + headsize; maddr += PAGE_SIZE) {
		pte = vmemmap_populate_address(maddr, node, NULL, (unsigned long)-1, 0);
		if (!pte)
			return -ENOMEM;
	}
	if (!pte)
		return -EINVAL;
	/* Reuse the last page struct page mapped above for the rest. */
	return vmemmap_populate_range(maddr, end, node, NULL,
				      (unsigned long)((native_pte_val(*pte) & PTE_PFN_MASK) >>
						      PAGE_SHIFT),
				      VMEMMAP_POPULATE_PAGEREF);
}

/* The 4 KiB entry that maps @addr of the memory map, or NULL. */
static pte_t *vmemmap_lookup_pte(unsigned long addr)
{
	pgd_t *pgd = vmemmap_pgd_offset(addr);
	pud_t *pud;
	pmd_t *pmd;

	if (!(native_pgd_val(*pgd) & _PAGE_PRESENT))
		return NULL;
	pud = table_of<pud_t>(native_pgd_val(*pgd)) + ((addr >> PUD_SHIFT) & (PTRS_PER_PUD - 1));
	if (!(native_pud_val(*pud) & _PAGE_PRESENT) || (native_pud_val(*pud) & _PAGE_PSE))
		return NULL;
	pmd = table_of<pmd_t>(native_pud_val(*pud)) + ((addr >> PMD_SHIFT) & (PTRS_PER_PMD - 1));
	if (!(native_pmd_val(*pmd) & _PAGE_PRESENT) || (native_pmd_val(*pmd) & _PAGE_PSE))
		return NULL;
	return table_of<pte_t>(native_pmd_val(*pmd)) + ((addr >> PAGE_SHIFT) & (PTRS_PER_PTE - 1));
}

/* Makes the mappings beyond @headsize read-only, keeping the dirty state; the caller flushes. */
void vmemmap_wrprotect_hvo(unsigned long addr, unsigned long end, int node,
			   unsigned long headsize)
{
	(void)node;
	for (unsigned long maddr = addr + headsize; maddr < end; maddr += PAGE_SIZE) {
		pte_t *pte = vmemmap_lookup_pte(maddr);
		u64 old, newv;

		if (!pte)
			continue;
		old = __atomic_load_n(&pte->pte, __ATOMIC_RELAXED);
		do {
			newv = old & ~(u64)(_PAGE_RW | _PAGE_DIRTY);
			if (old & _PAGE_DIRTY)
				newv |= _PAGE_SAVED_DIRTY;
		} while (!__atomic_compare_exchange_n(&pte->pte, &old, newv, false,
						      __ATOMIC_RELAXED, __ATOMIC_RELAXED));
	}
}

int __meminit vmemmap_populate_hugepages(unsigned long start, unsigned long end, int node,
					 struct vmem_altmap *altmap)
{
	unsigned long addr, next;
	pgd_t *pgd;
	p4d_t *p4d;
	pud_t *pud;
	pmd_t *pmd;

	for (addr = start; addr < end; addr = next) {
		next = min((addr + PMD_SIZE) & ~(PMD_SIZE - 1), end);

		pgd = vmemmap_pgd_populate(addr, node);
		if (!pgd)
			return -ENOMEM;
		p4d = vmemmap_p4d_populate(pgd, addr, node);
		if (!p4d)
			return -ENOMEM;
		pud = vmemmap_pud_populate(p4d, addr, node);
		if (!pud)
			return -ENOMEM;
		pmd = table_of<pmd_t>(native_pud_val(*pud)) +
		      ((addr >> PMD_SHIFT) & (PTRS_PER_PMD - 1));
		if (!(native_pmd_val(*pmd) & _PAGE_PRESENT)) {
			void *p = vmemmap_alloc_block_buf(PMD_SIZE, node, altmap);

			if (p) {
				vmemmap_set_pmd(pmd, p, node, addr, next);
				continue;
			}
			if (altmap)
				return -ENOMEM; /* no fallback */
		} else if (vmemmap_check_pmd(pmd, node, addr, next)) {
			continue;
		}
		if (vmemmap_populate_basepages(addr, next, node, altmap))
			return -ENOMEM;
	}
	return 0;
}

/*
 * The descriptors of frames [pfn, pfn + nr_pages), a multiple of a subsection: returns the
 * first one, or NULL when the map cannot be populated.
 */
struct page * __meminit __populate_section_memmap(unsigned long pfn, unsigned long nr_pages,
						  int nid, struct vmem_altmap *altmap,
						  struct dev_pagemap *pgmap)
{
	unsigned long start = (unsigned long)pfn_to_page(pfn);
	unsigned long end = start + nr_pages * sizeof(struct page);

	(void)pgmap;	/* compound device pages get no shared tail pages (no device maps yet) */
	if (WARN_ON_ONCE(!IS_ALIGNED(pfn, PAGES_PER_SUBSECTION) ||
			 !IS_ALIGNED(nr_pages, PAGES_PER_SUBSECTION)))
		return NULL;

	if (vmemmap_populate(start, end, nid, altmap))
		return NULL;
	return pfn_to_page(pfn);
}
