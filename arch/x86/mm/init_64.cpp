/*
 * The virtual memory map on x86-64: page descriptors live in one virtually contiguous array at
 * VMEMMAP_START, mapped with 4 KiB pages as memory ranges become known.
 *
 * Until the boot memory blocks can supply memory, the pages that back the map and its page
 * tables come from a pool in the kernel image; a request beyond it fails with -ENOMEM.
 */
#include <norvu/kernel.h>
#include <norvu/errno.h>
#include <norvu/init.h>
#include <norvu/mm.h>
#include <norvu/spinlock.h>
#include <norvu/string.h>
#include <arch/page_types.h>
#include <arch/pgtable_types.h>

extern "C" unsigned long early_top_pgt[PTRS_PER_PGD];

#define VMEMMAP_EARLY_POOL_PAGES	160
static char vmemmap_early_pool[VMEMMAP_EARLY_POOL_PAGES][PAGE_SIZE] __page_aligned_bss;
static unsigned int vmemmap_early_pool_used;
static DEFINE_SPINLOCK(vmemmap_lock);

static unsigned long *vmemmap_alloc_page(void)
{
	char *p;

	if (vmemmap_early_pool_used >= VMEMMAP_EARLY_POOL_PAGES)
		return NULL;
	p = vmemmap_early_pool[vmemmap_early_pool_used++];
	memset(p, 0, PAGE_SIZE);
	return (unsigned long *)p;
}

/* The next-level table of @entry, made when it is missing. */
static unsigned long *vmemmap_table(unsigned long *entry)
{
	unsigned long *table;

	if (*entry & _PAGE_PRESENT)
		return (unsigned long *)__va(*entry & PTE_PFN_MASK);
	table = vmemmap_alloc_page();
	if (!table)
		return NULL;
	*entry = __pa(table) | _KERNPG_TABLE;
	return table;
}

static int vmemmap_populate_page(unsigned long addr)
{
	unsigned long *pud, *pmd, *pte, *page;

	pud = vmemmap_table(&early_top_pgt[(addr >> PGDIR_SHIFT) & (PTRS_PER_PGD - 1)]);
	if (!pud)
		return -ENOMEM;
	pmd = vmemmap_table(&pud[(addr >> PUD_SHIFT) & (PTRS_PER_PUD - 1)]);
	if (!pmd)
		return -ENOMEM;
	pte = vmemmap_table(&pmd[(addr >> PMD_SHIFT) & (PTRS_PER_PMD - 1)]);
	if (!pte)
		return -ENOMEM;
	pte += (addr >> PAGE_SHIFT) & (PTRS_PER_PTE - 1);
	if (*pte & _PAGE_PRESENT)
		return 0;
	page = vmemmap_alloc_page();
	if (!page)
		return -ENOMEM;
	*pte = __pa(page) | (__PAGE_KERNEL & ~(unsigned long)_PAGE_GLOBAL);
	return 0;
}

int vmemmap_populate(unsigned long start, unsigned long end, int node,
		     struct vmem_altmap *altmap)
{
	unsigned long flags;
	int ret = 0;

	(void)node;
	(void)altmap;
	spin_lock_irqsave(&vmemmap_lock, flags);
	for (unsigned long addr = start & PAGE_MASK; addr < end; addr += PAGE_SIZE) {
		ret = vmemmap_populate_page(addr);
		if (ret)
			break;
	}
	spin_unlock_irqrestore(&vmemmap_lock, flags);
	return ret;
}
