/*
 * x86-64 memory set-up after the direct map: the zones' limits, the sections and the virtual
 * memory map (page descriptors at VMEMMAP_START, mapped with 2 MiB pages where the processor
 * and the block allocator allow, 4 KiB pages otherwise), and mem_init() at the hand-over.
 */
#include <norvu/kernel.h>
#include <norvu/errno.h>
#include <norvu/gfp.h>
#include <norvu/init.h>
#include <norvu/memblock.h>
#include <norvu/mm.h>
#include <norvu/mmzone.h>
#include <norvu/printk.h>
#include <norvu/string.h>
#include <arch/cpufeature.h>
#include <arch/page_types.h>
#include <arch/pgtable_types.h>
#include <arch/special_insns.h>

/* Whether the boot memory has been handed to the page allocator. */
int after_bootmem;

/* ---------------------------------------------------------------------------------------- */
/* The virtual memory map                                                                   */
/* ---------------------------------------------------------------------------------------- */

/* A run of 2 MiB memory-map entries being reported, merged for one message. */
static unsigned long addr_start, addr_end, p_start, p_end;
static int node_start;

static void __meminit vmemmap_flush_report(void)
{
	if (p_start) {
		pr_debug(" [%lx-%lx] PMD -> [%p-%p] on node %d\n", addr_start, addr_end - 1,
			 __va(p_start), (char *)__va(p_end) - 1, node_start);
		p_start = 0;
	}
}

void __meminit vmemmap_set_pmd(pmd_t *pmd, void *p, int node, unsigned long addr,
			       unsigned long next)
{
	u64 entry = __pa(p) | (__PAGE_KERNEL & ~(u64)_PAGE_GLOBAL) | _PAGE_PSE;

	WRITE_ONCE(pmd->pmd, entry);

	/* Merge contiguous blocks of one node into one debug line. */
	if (p_end != __pa(p) || node_start != node) {
		vmemmap_flush_report();
		node_start = node;
		addr_start = addr;
		p_start = __pa(p);
	}
	addr_end = addr + PMD_SIZE;
	p_end = __pa(p) + PMD_SIZE;
	(void)next;
}

/* An existing middle-level entry: usable as it is when it is a huge mapping. */
int __meminit vmemmap_check_pmd(pmd_t *pmd, int node, unsigned long addr, unsigned long next)
{
	u64 val = native_pmd_val(*pmd);

	if (val & _PAGE_PSE) {
		pte_t pte = native_make_pte(val);

		vmemmap_verify(&pte, node, addr, next);
		return 1;
	}
	return 0;
}

int __meminit vmemmap_populate(unsigned long start, unsigned long end, int node,
			       struct vmem_altmap *altmap)
{
	int err;

	/* Less than a section's map: 4 KiB mappings; otherwise 2 MiB ones where possible. */
	if (end - start < PAGES_PER_SECTION * sizeof(struct page)) {
		err = vmemmap_populate_basepages(start, end, node, NULL);
	} else if (boot_cpu_has(X86_FEATURE_PSE)) {
		err = vmemmap_populate_hugepages(start, end, node, altmap);
	} else if (altmap) {
		static bool warned;

		if (!warned) {
			warned = true;
			pr_err("%s: no cpu support for altmap allocations\n", __func__);
		}
		err = -ENOMEM;
	} else {
		err = vmemmap_populate_basepages(start, end, node, NULL);
	}
	vmemmap_flush_report();
	return err;
}

static u64 *vmemmap_table(u64 entry)
{
	return (u64 *)__va(entry & PTE_PFN_MASK);
}

/* Frees the memory behind a memory-map mapping: boot memory or allocator pages. */
static void free_vmemmap_block(u64 entry, unsigned int order, struct vmem_altmap *altmap)
{
	struct page *page = pfn_to_page((entry & PTE_PFN_MASK) >> PAGE_SHIFT);

	if (altmap)
		return;	/* the altmap's frames go with the memory that holds them */
	if (PageReserved(page)) {
		for (unsigned long i = 0; i < (1UL << order); i++)
			free_reserved_page(page + i);
	} else {
		__free_pages(page, order);
	}
}

static void vmemmap_flush_range(unsigned long start, unsigned long end)
{
	for (unsigned long addr = start & PAGE_MASK; addr < end; addr += PAGE_SIZE)
		__asm__ __volatile__("invlpg (%0)" : : "r"(addr) : "memory");
}

/*
 * Unmaps [start, end) of the memory map and frees what backed it: whole 2 MiB blocks when the
 * range covers them, 4 KiB pages otherwise.  Table pages stay.
 */
void __meminit vmemmap_free(unsigned long start, unsigned long end, struct vmem_altmap *altmap)
{
	u64 *pgd = vmemmap_table(__read_cr3());

	for (unsigned long addr = start, next; addr < end; addr = next) {
		u64 *pud, *pmd, *pte;

		next = min((addr + PMD_SIZE) & ~(PMD_SIZE - 1), end);
		if (!(pgd[(addr >> PGDIR_SHIFT) & (PTRS_PER_PGD - 1)] & _PAGE_PRESENT))
			continue;
		pud = vmemmap_table(pgd[(addr >> PGDIR_SHIFT) & (PTRS_PER_PGD - 1)]) +
		      ((addr >> PUD_SHIFT) & (PTRS_PER_PUD - 1));
		if (!(*pud & _PAGE_PRESENT))
			continue;
		pmd = vmemmap_table(*pud) + ((addr >> PMD_SHIFT) & (PTRS_PER_PMD - 1));
		if (!(*pmd & _PAGE_PRESENT))
			continue;
		if (*pmd & _PAGE_PSE) {
			/* Only a fully covered block goes. */
			if (IS_ALIGNED(addr, PMD_SIZE) && next - addr == PMD_SIZE) {
				u64 entry = *pmd;

				WRITE_ONCE(*pmd, 0);
				free_vmemmap_block(entry, PMD_SHIFT - PAGE_SHIFT, altmap);
			}
			continue;
		}
		for (unsigned long a = addr; a < next; a += PAGE_SIZE) {
			pte = vmemmap_table(*pmd) + ((a >> PAGE_SHIFT) & (PTRS_PER_PTE - 1));
			if (*pte & _PAGE_PRESENT) {
				u64 entry = *pte;

				WRITE_ONCE(*pte, 0);
				free_vmemmap_block(entry, 0, altmap);
			}
		}
	}
	vmemmap_flush_range(start, end);
}

/* ---------------------------------------------------------------------------------------- */
/* Zones and the hand-over                                                                  */
/* ---------------------------------------------------------------------------------------- */

/* The zones' limits: DMA below 16 MiB, DMA32 below 4 GiB, Normal above. */
void __init zone_sizes_init(void)
{
	unsigned long max_zone_pfns[MAX_NR_ZONES];

	memset(max_zone_pfns, 0, sizeof(max_zone_pfns));
	max_zone_pfns[ZONE_DMA] = min(MAX_DMA_PFN, max_low_pfn);
	max_zone_pfns[ZONE_DMA32] = min(MAX_DMA32_PFN, max_low_pfn);
	max_zone_pfns[ZONE_NORMAL] = max_low_pfn;

	free_area_init(max_zone_pfns);
}

/* The sections and the memory map, then the zones. */
void __init paging_init(void)
{
	sparse_init();
	zone_sizes_init();
}

/* After the hand-over of boot memory: from now on page tables come from the page allocator. */
void __init mem_init(void)
{
	int nid;

	after_bootmem = 1;

	/* Start-up node records and usage records, for their release at hot-removal. */
	for_each_online_node(nid) {
		if (NODE_DATA(nid))
			register_page_bootmem_info_node(NODE_DATA(nid));
	}
}
