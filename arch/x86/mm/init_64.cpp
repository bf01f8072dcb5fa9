/*
 * x86-64 memory set-up after the direct map: the zones' limits, the sections and the virtual
 * memory map (page descriptors at VMEMMAP_START, mapped with 2 MiB pages where the processor
 * and the block allocator allow, 4 KiB pages otherwise), and mem_init() at the hand-over.
 *
 * Around the direct map: the kernel image mapping (trimmed to the image at start-up, then made
 * read-only where it holds text and read-only data, non-executable everywhere else, with its
 * gaps and start-up sections given back), identity maps for special page tables, and extra
 * 2 MiB mappings in the direct map.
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
#include <arch/pgtable.h>
#include <arch/sections.h>
#include <arch/tlbflush.h>
#include <arch/init.h>
#include <norvu/set_memory.h>
#include <norvu/bug.h>
#include <norvu/panic.h>
#include <arch/x86_init.h>
#include <norvu/execmem.h>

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

	/*
	 * sparse_init() may have marked node 0 as having memory before the zones exist; the zone
	 * set-up marks the nodes that really do.
	 */
	node_clear_state(0, N_MEMORY);
	node_clear_state(0, N_NORMAL_MEMORY);

	zone_sizes_init();
}

/*
 * The 512G-level and 1 GiB-level tables of the whole vmalloc range, made now so that every
 * address space shares them and vmalloc never has to change a top-level entry.
 */
static void __init preallocate_vmalloc_pages(void)
{
	const char *lvl = "pud";

	for (unsigned long addr = VMALLOC_START; addr <= VMALLOC_END - 1;
	     addr = ALIGN(addr + 1, 1UL << PGDIR_SHIFT)) {
		pgd_t *pgd = pgd_offset_k(addr);

		/* With four-level paging the 512G level is the top-level entry itself. */
		if (native_pgd_val(*pgd) & _PAGE_PRESENT)
			continue;
		void *pud = (void *)get_zeroed_page(GFP_KERNEL);

		if (!pud)
			panic("Failed to pre-allocate %s pages for vmalloc area\n", lvl);
		spin_lock(&init_mm.page_table_lock);
		if (!(native_pgd_val(*pgd) & _PAGE_PRESENT))
			WRITE_ONCE(pgd->pgd, __pa(pud) | _KERNPG_TABLE);
		else
			free_page((unsigned long)pud);
		spin_unlock(&init_mm.page_table_lock);
		if (addr + (1UL << PGDIR_SHIFT) < addr)
			break;
	}
	sync_global_pgds(VMALLOC_START, VMALLOC_END);
}

/* After the hand-over of boot memory: from now on page tables come from the page allocator. */
void __init mem_init(void)
{
	int nid;

	after_bootmem = 1;

	x86_init.hyper.init_after_bootmem();

	/* Start-up node records and usage records, for their release at hot-removal. */
	for_each_online_node(nid) {
		if (NODE_DATA(nid))
			register_page_bootmem_info_node(NODE_DATA(nid));
	}

	/* The legacy vsyscall page would join /proc/kcore here; there is no gate area. */

	preallocate_vmalloc_pages();
}

/* ---------------------------------------------------------------------------------------- */
/* The kernel image                                                                         */
/* ---------------------------------------------------------------------------------------- */

#define KERNEL_IMAGE_SIZE	(1UL << PUD_SHIFT)
#define PFN_ALIGN(x)		ALIGN((unsigned long)(x), PAGE_SIZE)
#define POISON_FREE_INITMEM	0xcc	/* the breakpoint instruction */

/* The 2 MiB entries of the kernel image mapping. */
static u64 *kernel_image_pmds(void)
{
	u64 pgd = native_pgd_val(*pgd_offset_k(__START_KERNEL_map));
	u64 *pud = (u64 *)__va(pgd & PTE_PFN_MASK);
	u64 e = pud[(__START_KERNEL_map >> PUD_SHIFT) & (PTRS_PER_PUD - 1)];

	return (u64 *)__va(e & PTE_PFN_MASK);
}

/*
 * The boot tables map a whole gigabyte at __START_KERNEL_map; keep only what holds the image:
 * from _text to the end of the break area, rounded up to 2 MiB.
 */
void __init cleanup_highmap(void)
{
	unsigned long vaddr = __START_KERNEL_map;
	unsigned long vaddr_end = __START_KERNEL_map + KERNEL_IMAGE_SIZE;
	unsigned long end = ALIGN(_brk_end, PMD_SIZE) - 1;
	u64 *pmd = kernel_image_pmds();

	/*
	 * Once the direct map is built, nothing beyond it was ever mapped here either; the walk
	 * still stays within the one table of the image's gigabyte.
	 */
	if (max_pfn_mapped)
		vaddr_end = __START_KERNEL_map +
			    min(max_pfn_mapped << PAGE_SHIFT, KERNEL_IMAGE_SIZE);

	for (; vaddr + PMD_SIZE - 1 < vaddr_end; pmd++, vaddr += PMD_SIZE) {
		if (!*pmd)
			continue;
		if (vaddr < (unsigned long)_text || vaddr > end)
			WRITE_ONCE(*pmd, 0);
	}
	__flush_tlb_all();
}

int kernel_set_to_readonly;

/*
 * Gives [begin, end) of the image or the direct map to the page allocator: made writable and
 * non-executable first, every byte set to the breakpoint instruction.
 */
void free_init_pages(const char *what, unsigned long begin, unsigned long end)
{
	unsigned long begin_aligned = PAGE_ALIGN(begin);
	unsigned long end_aligned = end & PAGE_MASK;

	if (WARN_ON(begin_aligned != begin || end_aligned != end)) {
		begin = begin_aligned;
		end = end_aligned;
	}
	if (begin >= end)
		return;

	set_memory_nx(begin, (int)((end - begin) >> PAGE_SHIFT));
	set_memory_rw(begin, (int)((end - begin) >> PAGE_SHIFT));
	free_reserved_area((void *)begin, (void *)end, POISON_FREE_INITMEM, what);
}

/*
 * Frees part of the kernel image.  With page-table isolation the range also leaves the image
 * mapping, so that nothing can reach the pages through it once they are reused.
 */
void free_kernel_image_pages(const char *what, void *begin, void *end)
{
	/* Only the whole pages free_init_pages() gives back leave the mapping. */
	unsigned long begin_ul = PAGE_ALIGN((unsigned long)begin);
	unsigned long end_ul = (unsigned long)end & PAGE_MASK;

	free_init_pages(what, (unsigned long)begin, (unsigned long)end);
	if (boot_cpu_has(X86_FEATURE_PTI) && begin_ul < end_ul)
		set_memory_np_noalias(begin_ul, (int)((end_ul - begin_ul) >> PAGE_SHIFT));
}

/*
 * The firmware memory map keeps its tables where start-up put them, and no memory was left
 * decrypted for start-up: only the start-up sections go.
 */
void free_initmem(void)
{
	free_kernel_image_pages("unused kernel image (initmem)", &__init_begin, &__init_end);
}

void free_initrd_mem(unsigned long start, unsigned long end)
{
	free_init_pages("initrd", start, PAGE_ALIGN(end));
}

/*
 * Text and read-only data become read-only; everything after the text up to the end of the
 * break area (rounded up to 2 MiB, where the image mapping ends) non-executable; the padding
 * between the sections goes back to the page allocator.
 */
void mark_rodata_ro(void)
{
	unsigned long start = PFN_ALIGN((unsigned long)_text);
	unsigned long rodata_start = PFN_ALIGN((unsigned long)__start_rodata);
	unsigned long end = (unsigned long)__end_rodata_hpage_align;
	unsigned long text_end = PFN_ALIGN((unsigned long)_etext);
	unsigned long rodata_end = PFN_ALIGN((unsigned long)__end_rodata);
	unsigned long all_end;

	pr_info("Write protecting the kernel read-only data: %luk\n", (end - start) >> 10);
	set_memory_ro(start, (int)((end - start) >> PAGE_SHIFT));

	kernel_set_to_readonly = 1;

	/* The image mapping ends at the break area's end rounded up to 2 MiB (cleanup_highmap). */
	all_end = ALIGN(_brk_end, PMD_SIZE);
	set_memory_nx(text_end, (int)((all_end - text_end) >> PAGE_SHIFT));

	/* There are no function-tracer trampolines to protect. */

	free_kernel_image_pages("unused kernel image (text/rodata gap)", (void *)text_end,
				(void *)rodata_start);
	free_kernel_image_pages("unused kernel image (rodata/data gap)", (void *)rodata_end,
				(void *)_sdata);
}

/* "noexec32=on|off": whether 32-bit programs get read-implies-exec forced on them. */
#define READ_IMPLIES_EXEC	0x0400000
unsigned long force_personality32;

static int __init nonx32_setup(char *str)
{
	if (!str)
		return 0;
	if (!strcmp(str, "on"))
		force_personality32 &= ~(unsigned long)READ_IMPLIES_EXEC;
	else if (!strcmp(str, "off"))
		force_personality32 |= READ_IMPLIES_EXEC;
	return 1;
}
__setup("noexec32=", nonx32_setup);

/* ---------------------------------------------------------------------------------------- */
/* Extra mappings in the direct map and single entries                                      */
/* ---------------------------------------------------------------------------------------- */

/* A zeroed page-table page: from the page allocator once it runs, else from boot memory. */
static void *spp_getpage(void)
{
	void *ptr;

	if (after_bootmem)
		ptr = (void *)get_zeroed_page(GFP_ATOMIC);
	else
		ptr = memblock_alloc(PAGE_SIZE, PAGE_SIZE);

	if (!ptr || ((unsigned long)ptr & ~PAGE_MASK))
		panic("set_pte_phys: cannot allocate page data %s\n",
		      after_bootmem ? "after bootmem" : "");

	pr_debug("spp_getpage %p\n", ptr);
	return ptr;
}

/* The table below @entry, made with spp_getpage() when it is missing. */
static u64 *fill_table(u64 *entry)
{
	if (!(*entry & _PAGE_PRESENT)) {
		void *table = spp_getpage();

		WRITE_ONCE(*entry, __pa(table) | _KERNPG_TABLE);
	}
	return (u64 *)__va(*entry & PTE_PFN_MASK);
}

/*
 * The table below the kernel entry @entry, created with spp_getpage() when missing.  A created
 * table must be the one the entry now leads to; report it when not (@bug numbers the level).
 */
static u64 *fill_vaddr_table(u64 *entry, int bug)
{
	u64 *table;

	if (*entry & _PAGE_PRESENT)
		return (u64 *)__va(*entry & PTE_PFN_MASK);
	table = (u64 *)spp_getpage();
	WRITE_ONCE(*entry, __pa(table) | _KERNPG_TABLE);
	if (table != (u64 *)__va(*entry & PTE_PFN_MASK)) {
		if (bug < 3)
			printk(KERN_ERR "PAGETABLE BUG #%02d! %p <-> %p\n", bug, table,
			       __va(*entry & PTE_PFN_MASK));
		else
			printk(KERN_ERR "PAGETABLE BUG #03!\n");
	}
	return table;
}

/*
 * Installs @new_pte for the kernel address @vaddr in the reference tables (fixed-map slots and
 * other single pages), creating the missing 1 GiB-, 2 MiB- and 4 KiB-level tables, and flushes
 * that one address here.  The top-level entry must already exist: the start-up tables provide
 * every kernel one.  Callers serialise.
 */
void set_pte_vaddr(unsigned long vaddr, pte_t new_pte)
{
	u64 *pgd = (u64 *)pgd_offset_k(vaddr);
	u64 *pud, *pmd, *pte;

	pr_debug("set_pte_vaddr %lx to %lx\n", vaddr, (unsigned long)native_pte_val(new_pte));

	if (!(*pgd & _PAGE_PRESENT)) {
		printk(KERN_ERR "PGD FIXMAP MISSING, it should be setup in head.S!\n");
		return;
	}
	/* Four-level paging: the top-level entry is the one above the 1 GiB-level table. */
	pud = fill_vaddr_table(pgd, 1) + ((vaddr >> PUD_SHIFT) & (PTRS_PER_PUD - 1));
	pmd = fill_vaddr_table(pud, 2) + ((vaddr >> PMD_SHIFT) & (PTRS_PER_PMD - 1));
	pte = fill_vaddr_table(pmd, 3) + ((vaddr >> PAGE_SHIFT) & (PTRS_PER_PTE - 1));
	set_pte((pte_t *)pte, new_pte);
	flush_tlb_one_kernel(vaddr);
}

/* Maps [phys, phys + size) in the direct map with 2 MiB pages of protection @prot. */
static void __init __init_extra_mapping(unsigned long phys, unsigned long size, u64 prot)
{
	BUG_ON((phys & ~(PMD_SIZE - 1)) != phys || (size & ~(PMD_SIZE - 1)) != size);
	prot = (prot | _PAGE_PSE) & __default_kernel_pte_mask & __supported_pte_mask;

	for (; size; phys += PMD_SIZE, size -= PMD_SIZE) {
		unsigned long vaddr = (unsigned long)__va(phys);
		u64 *pgd = (u64 *)pgd_offset_k(vaddr);
		u64 *pud = fill_table(pgd) + ((vaddr >> PUD_SHIFT) & (PTRS_PER_PUD - 1));
		u64 *pmd = fill_table(pud) + ((vaddr >> PMD_SHIFT) & (PTRS_PER_PMD - 1));

		if (*pmd & _PAGE_PRESENT)
			continue;
		WRITE_ONCE(*pmd, phys | prot);
	}
}

void __init init_extra_mapping_wb(unsigned long phys, unsigned long size)
{
	__init_extra_mapping(phys, size, __PAGE_KERNEL_LARGE);
}

void __init init_extra_mapping_uc(unsigned long phys, unsigned long size)
{
	__init_extra_mapping(phys, size,
			     __PAGE_KERNEL_LARGE |
			     protval_4k_2_large(cachemode2protval(_PAGE_CACHE_MODE_UC)));
}

/* The tables down to the 4 KiB entry of @vaddr. */
void __init populate_extra_pte(unsigned long vaddr)
{
	u64 *pgd = (u64 *)pgd_offset_k(vaddr);
	u64 *pud = fill_table(pgd) + ((vaddr >> PUD_SHIFT) & (PTRS_PER_PUD - 1));
	u64 *pmd = fill_table(pud) + ((vaddr >> PMD_SHIFT) & (PTRS_PER_PMD - 1));

	fill_table(pmd);
}

/* ---------------------------------------------------------------------------------------- */
/* Identity maps                                                                            */
/* ---------------------------------------------------------------------------------------- */

#define PUD_SIZE_	(1UL << PUD_SHIFT)
#define PGDIR_SIZE_	(1UL << PGDIR_SHIFT)
/* Left out of the user-mode tables by page-table isolation. */
#define _PAGE_NOPTISHADOW	(1ULL << 58)

static void ident_pmd_init(struct x86_mapping_info *info, u64 *pmd_page, unsigned long addr,
			   unsigned long end)
{
	addr &= ~(PMD_SIZE - 1);
	for (; addr < end; addr += PMD_SIZE) {
		u64 *pmd = pmd_page + ((addr >> PMD_SHIFT) & (PTRS_PER_PMD - 1));

		if (*pmd & _PAGE_PRESENT)
			continue;
		WRITE_ONCE(*pmd, (addr - info->offset) | info->page_flag);
	}
}

static int ident_pud_init(struct x86_mapping_info *info, u64 *pud_page, unsigned long addr,
			  unsigned long end)
{
	unsigned long next;

	for (; addr < end; addr = next) {
		u64 *pud = pud_page + ((addr >> PUD_SHIFT) & (PTRS_PER_PUD - 1));
		u64 *pmd;
		bool use_gbpage;

		next = (addr & ~(PUD_SIZE_ - 1)) + PUD_SIZE_;
		if (next > end)
			next = end;

		/* An existing 1 GiB leaf stays. */
		if ((*pud & _PAGE_PRESENT) && (*pud & _PAGE_PSE))
			continue;

		/* A 1 GiB leaf only for a whole, aligned, empty gigabyte, and only if allowed. */
		use_gbpage = info->direct_gbpages;
		use_gbpage &= (addr & (PUD_SIZE_ - 1)) == 0;
		use_gbpage &= (next & (PUD_SIZE_ - 1)) == 0;
		use_gbpage &= !(*pud & _PAGE_PRESENT);
		if (use_gbpage) {
			WRITE_ONCE(*pud, (addr - info->offset) | info->page_flag);
			continue;
		}

		if (*pud & _PAGE_PRESENT) {
			pmd = (u64 *)__va(*pud & PTE_PFN_MASK);
			ident_pmd_init(info, pmd, addr, next);
			continue;
		}
		pmd = (u64 *)info->alloc_pgt_page(info->context);
		if (!pmd)
			return -ENOMEM;
		ident_pmd_init(info, pmd, addr, next);
		WRITE_ONCE(*pud, __pa(pmd) | info->kernpg_flag);
	}
	return 0;
}

int kernel_ident_mapping_init(struct x86_mapping_info *info, pgd_t *pgd_page,
			      unsigned long pstart, unsigned long pend)
{
	unsigned long addr = pstart + info->offset;
	unsigned long end = pend + info->offset;
	unsigned long next;
	int result;

	/* Table entries get the kernel's table flags unless the caller names its own. */
	if (!info->kernpg_flag)
		info->kernpg_flag = _KERNPG_TABLE;
	info->kernpg_flag &= __default_kernel_pte_mask;

	for (; addr < end; addr = next) {
		u64 *pgd = (u64 *)pgd_page + ((addr >> PGDIR_SHIFT) & (PTRS_PER_PGD - 1));
		u64 *pud;

		next = (addr & ~(PGDIR_SIZE_ - 1)) + PGDIR_SIZE_;
		if (next > end)
			next = end;

		if (*pgd & _PAGE_PRESENT) {
			pud = (u64 *)__va(*pgd & PTE_PFN_MASK);
			result = ident_pud_init(info, pud, addr, next);
			if (result)
				return result;
			continue;
		}

		pud = (u64 *)info->alloc_pgt_page(info->context);
		if (!pud)
			return -ENOMEM;
		result = ident_pud_init(info, pud, addr, next);
		if (result)
			return result;
		/* With four-level paging the top-level entry points at the 1 GiB-level table. */
		WRITE_ONCE(*pgd, __pa(pud) | info->kernpg_flag | _PAGE_NOPTISHADOW);
	}
	return 0;
}

static void free_pmd(struct x86_mapping_info *info, u64 *pmd)
{
	for (unsigned int i = 0; i < PTRS_PER_PMD; i++) {
		if ((pmd[i] & _PAGE_PRESENT) && !(pmd[i] & _PAGE_PSE))
			info->free_pgt_page(__va(pmd[i] & PTE_PFN_MASK), info->context);
	}
	info->free_pgt_page(pmd, info->context);
}

static void free_pud(struct x86_mapping_info *info, u64 *pud)
{
	for (unsigned int i = 0; i < PTRS_PER_PUD; i++) {
		if ((pud[i] & _PAGE_PRESENT) && !(pud[i] & _PAGE_PSE))
			free_pmd(info, (u64 *)__va(pud[i] & PTE_PFN_MASK));
	}
	info->free_pgt_page(pud, info->context);
}

/* Returns every table page of the tree (not the leaves) through free_pgt_page, @pgd last. */
void kernel_ident_mapping_free(struct x86_mapping_info *info, pgd_t *pgd)
{
	u64 *table = (u64 *)pgd;

	for (unsigned int i = 0; i < PTRS_PER_PGD; i++) {
		if (table[i] & _PAGE_PRESENT)
			free_pud(info, (u64 *)__va(table[i] & PTE_PFN_MASK));
	}
	info->free_pgt_page(pgd, info->context);
}

/* Executable memory is filled with breakpoints (int3) before and after use. */
void execmem_fill_trapping_insns(void *ptr, size_t size)
{
	memset(ptr, 0xcc, size);
}
