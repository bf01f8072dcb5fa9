/*
 * Pages and folios as the rest of the kernel sees them: frame numbers, kernel addresses, sizes,
 * and the page-fault helpers that bring user memory in ahead of an access that may not fault.
 */
#pragma once

#include <norvu/compiler.h>
#include <norvu/kernel.h>
#include <norvu/types.h>
#include <norvu/mm_types.h>
#include <norvu/page-flags.h>
#include <norvu/uaccess.h>
#include <norvu/atomic.h>
#include <norvu/mmzone.h>
#include <norvu/log2.h>
#include <arch/page_types.h>
#include <arch/pgtable_types.h>

#define PAGE_ALIGN(addr)	ALIGN(addr, PAGE_SIZE)
#define offset_in_page(p)	((unsigned long)(p) & ~PAGE_MASK)
#define PFN_PHYS(x)		((phys_addr_t)(x) << PAGE_SHIFT)

/*
 * The memory map: the descriptor of frame pfn is entry pfn of one virtually contiguous array,
 * so the descriptors of consecutive frames are consecutive.
 */
#ifndef NORVU_HOST
#define VMEMMAP_START		_AC(0xffffea0000000000, UL)
#define vmemmap			((struct page *)VMEMMAP_START)

static inline unsigned long page_to_pfn(const struct page *page)
{
	return (unsigned long)(page - vmemmap);
}

static inline struct page *pfn_to_page(unsigned long pfn)
{
	return vmemmap + pfn;
}

/* Every frame is in the direct map: its kernel address is a fixed offset from its address. */
static inline void *lowmem_page_address(const struct page *page)
{
	return __va(PFN_PHYS(page_to_pfn(page)));
}
#define page_address(page)	lowmem_page_address(page)
#else
/* Host builds: the frames and their descriptors come from the support layer, which maps them. */
void *page_address(const struct page *page);
unsigned long page_to_pfn(const struct page *page);
struct page *pfn_to_page(unsigned long pfn);
struct page *virt_to_page(const void *addr);
#endif

#ifndef NORVU_HOST
static inline struct page *virt_to_page(const void *addr)
{
	return pfn_to_page(__pa(addr) >> PAGE_SHIFT);
}
#define page_to_virt(page)	page_address(page)
#define virt_addr_valid(kaddr)	__virt_addr_valid((unsigned long)(kaddr))
#endif

struct address_space *folio_mapping(const struct folio *folio);

/*
 * Taking user pages (mm/gup.cpp).  The FOLL flags say how: FOLL_WRITE when the pages will be
 * written, FOLL_NOFAULT to fail rather than fault a page in, FOLL_PCI_P2PDMA to accept
 * peer-to-peer PCI memory.  Both calls take @nr_pages pages from the page-aligned @start and
 * return the number taken (fewer at the first page that cannot be had), or a negative error
 * when not even the first one can; get_user_pages_fast() takes a reference on each page
 * (dropped with put_page()), pin_user_pages_fast() a pin (dropped with unpin_user_page()).
 */
#define FOLL_WRITE		0x01
#define FOLL_NOFAULT		0x20
#define FOLL_PCI_P2PDMA		0x400

int get_user_pages_fast(unsigned long start, int nr_pages, unsigned int gup_flags,
			struct page **pages);
int pin_user_pages_fast(unsigned long start, int nr_pages, unsigned int gup_flags,
			struct page **pages);
void unpin_user_page(struct page *page);
/* Copies at most @buflen bytes of the arguments of @task (NUL-separated); returns the count. */
int get_cmdline(struct task_struct *task, char *buffer, int buflen);
void unpin_user_pages(struct page **pages, unsigned long npages);

/*
 * The fields packed into the top of a descriptor's flags word: bits 30 to 50 the last CPU and
 * PID that touched the page, 51 to 53 the zone type, 54 to 63 the node.
 */
#define LAST_CPUPID_PGSHIFT	30
#define LAST_CPUPID_WIDTH	21
#define LAST_CPUPID_MASK	((1UL << LAST_CPUPID_WIDTH) - 1)
#define ZONES_PGSHIFT		51
#define ZONES_WIDTH		3
#define ZONES_MASK		((1UL << ZONES_WIDTH) - 1)
#define NODES_PGSHIFT		54
#define NODES_WIDTH		10
#define NODES_MASK		((1UL << NODES_WIDTH) - 1)
/* Zone and node together: two pages are in the same zone exactly when these are equal. */
#define ZONEID_PGSHIFT		ZONES_PGSHIFT
#define ZONEID_MASK		((1UL << (ZONES_WIDTH + NODES_WIDTH)) - 1)

static inline int page_zonenum(const struct page *page)
{
	return (int)((page->flags.f >> ZONES_PGSHIFT) & ZONES_MASK);
}

static inline int page_to_nid(const struct page *page)
{
	return (int)((page->flags.f >> NODES_PGSHIFT) & NODES_MASK);
}

static inline int folio_nid(const struct folio *folio)
{
	return page_to_nid(&folio->page);
}

static inline unsigned long page_zone_id(const struct page *page)
{
	return (page->flags.f >> ZONEID_PGSHIFT) & ZONEID_MASK;
}

static inline void set_page_zone(struct page *page, unsigned long zone)
{
	page->flags.f &= ~(ZONES_MASK << ZONES_PGSHIFT);
	page->flags.f |= (zone & ZONES_MASK) << ZONES_PGSHIFT;
}

static inline void set_page_node(struct page *page, unsigned long node)
{
	page->flags.f &= ~(NODES_MASK << NODES_PGSHIFT);
	page->flags.f |= (node & NODES_MASK) << NODES_PGSHIFT;
}

static inline void set_page_links(struct page *page, unsigned long zone, unsigned long node,
				  unsigned long pfn)
{
	(void)pfn;
	set_page_zone(page, zone);
	set_page_node(page, node);
}

static inline int page_cpupid_last(const struct page *page)
{
	return (int)((page->flags.f >> LAST_CPUPID_PGSHIFT) & LAST_CPUPID_MASK);
}

static inline void page_cpupid_reset_last(struct page *page)
{
	page->flags.f |= LAST_CPUPID_MASK << LAST_CPUPID_PGSHIFT;
}

int folio_xchg_last_cpupid(struct folio *folio, int cpupid);

/* Reference counts. */
static inline int page_ref_count(const struct page *page)
{
	return atomic_read(&page->_refcount);
}

static inline int page_count(const struct page *page)
{
	return atomic_read(&compound_head(page)->_refcount);
}

static inline void set_page_count(struct page *page, int v)
{
	atomic_set(&page->_refcount, v);
}

static inline void init_page_count(struct page *page)
{
	set_page_count(page, 1);
}

static inline void set_page_refcounted(struct page *page)
{
	set_page_count(page, 1);
}

static inline void get_page(struct page *page)
{
	atomic_inc(&compound_head(page)->_refcount);
}

/* Drops a reference; true when it was the last. */
static inline bool put_page_testzero(struct page *page)
{
	return atomic_dec_and_test(&page->_refcount);
}

/* Frees a folio whose last reference is gone. */
void __folio_put(struct folio *folio);

static inline void folio_get(struct folio *folio)
{
	atomic_inc(&folio->_refcount);
}

static inline void folio_put(struct folio *folio)
{
	if (put_page_testzero(&folio->page))
		__folio_put(folio);
}

static inline void put_page(struct page *page)
{
	folio_put(page_folio(page));
}

static inline void page_mapcount_reset(struct page *page)
{
	atomic_set(&page->_mapcount, -1);
}

static inline void set_compound_head(struct page *page, const struct page *head)
{
	WRITE_ONCE(page->compound_head, (unsigned long)head + 1);
}

static inline void clear_compound_head(struct page *page)
{
	WRITE_ONCE(page->compound_head, 0UL);
}

/* The zone and node of a page, from its flags. */

static inline struct zone *page_zone(const struct page *page)
{
	return &NODE_DATA(page_to_nid(page))->node_zones[page_zonenum(page)];
}

static inline struct pglist_data *page_pgdat(const struct page *page)
{
	return NODE_DATA(page_to_nid(page));
}

static inline struct zone *folio_zone(const struct folio *folio)
{
	return page_zone(&folio->page);
}

/*
 * Whether @paddr lies in memory the platform manages itself (the SGX enclave page cache), whose
 * machine-check poison is handled there: none until enclave memory is set up.
 */
#ifndef arch_is_platform_page
static inline bool arch_is_platform_page(u64 paddr)
{
	(void)paddr;
	return false;
}
#endif

/* Memory that a confidential guest must accept before use: none on this platform so far. */
static inline bool range_contains_unaccepted_memory(phys_addr_t start, unsigned long size)
{
	(void)start;
	(void)size;
	return false;
}

static inline void accept_memory(phys_addr_t start, unsigned long size)
{
	(void)start;
	(void)size;
}

/* RAM pages handed to the page allocator, over all zones. */
extern atomic_long_t _totalram_pages;

static inline unsigned long totalram_pages(void)
{
	return (unsigned long)atomic_long_read(&_totalram_pages);
}

static inline void totalram_pages_add(long count)
{
	atomic_long_add(count, &_totalram_pages);
}

void split_page(struct page *page, unsigned int order);
bool take_page_off_buddy(struct page *page);	/* memory failure: one page off the lists */
bool put_page_back_buddy(struct page *page);
bool is_free_buddy_page(const struct page *page);
void free_reserved_page(struct page *page);

/* Maps memory for the descriptors in [start, end) of the memory map (addresses). */
struct vmem_altmap;
int vmemmap_populate(unsigned long start, unsigned long end, int node,
		     struct vmem_altmap *altmap);
unsigned long free_reserved_area(void *start, void *end, int poison, const char *s);

/* The page @n frames after @page. */
#define nth_page(page, n)	((page) + (n))

static inline unsigned int folio_order(const struct folio *folio)
{
	if (!folio_test_large(folio))
		return 0;
	return folio->_flags_1 & 0xff;
}

static inline long folio_nr_pages(const struct folio *folio)
{
	if (!folio_test_large(folio))
		return 1;
	return folio->_nr_pages;
}

static inline size_t folio_size(const struct folio *folio)
{
	return PAGE_SIZE << folio_order(folio);
}

static inline unsigned int compound_order(const struct page *page)
{
	return folio_order(page_folio(page));
}

/* The page @n pages into @folio. */
#define folio_page(folio, n)	nth_page(&(folio)->page, n)

static inline void *folio_address(const struct folio *folio)
{
	return page_address(&folio->page);
}

/*
 * Fault user pages in ahead of an access made with page faults disabled.  Both return the number
 * of bytes at the end of [uaddr, uaddr + size) that could not be faulted in: 0 when all could,
 * @size when the range is not in user space.  The writeable form does not change the data.
 */
size_t fault_in_readable(const char __user *uaddr, size_t size);
size_t fault_in_safe_writeable(const char __user *uaddr, size_t size);

static inline void page_ref_inc(struct page *page)
{
	atomic_inc(&page->_refcount);
}

static inline int page_ref_dec_return(struct page *page)
{
	return atomic_dec_return(&page->_refcount);
}

/*
 * Start-up of physical memory: the sections and the virtual memory map (mm/sparse.cpp,
 * mm/sparse-vmemmap.cpp), nodes, zones and descriptors (mm/mm_init.cpp).
 */
#ifndef __meminit
#define __meminit
#define __meminitdata
#endif
#ifndef __ref
#define __ref
#endif

/* The ISA DMA limit (16 MiB) and the 32-bit DMA limit (4 GiB), in frames. */
#define MAX_DMA_PFN		((16UL << 20) >> PAGE_SHIFT)
#define MAX_DMA32_PFN		(1UL << (32 - PAGE_SHIFT))
#ifndef NORVU_HOST
#define MAX_DMA_ADDRESS		(PAGE_OFFSET + (16UL << 20))
#endif
#define PA_SECTION_SHIFT	SECTION_SIZE_BITS
#ifndef PFN_UP
#define PFN_UP(x)	((unsigned long)(((x) + PAGE_SIZE - 1) >> PAGE_SHIFT))
#define PFN_DOWN(x)	((unsigned long)((x) >> PAGE_SHIFT))
#endif

/* Memory-map space carved out of hot-added memory itself. */
struct vmem_altmap {
	unsigned long base_pfn;		/* first frame of the range */
	unsigned long end_pfn;
	unsigned long reserve;		/* frames at the start not to use */
	unsigned long free;		/* frames available for the map */
	unsigned long align;		/* frames skipped for alignment so far */
	unsigned long alloc;		/* frames handed out so far */
	bool inaccessible;		/* the processor cannot touch it: no map there */
};

struct dev_pagemap;

/* What a page of start-up memory registered for hot-removal holds (page->private & 0xf). */
enum bootmem_type {
	MEMORY_HOTPLUG_MIN_BOOTMEM_TYPE = 1,
	SECTION_INFO = MEMORY_HOTPLUG_MIN_BOOTMEM_TYPE,
	MIX_SECTION_INFO,
	NODE_INFO,
	MEMORY_HOTPLUG_MAX_BOOTMEM_TYPE = NODE_INFO,
};

/* The page order of a block of @size bytes. */
static inline unsigned int get_order(unsigned long size)
{
	return size <= PAGE_SIZE ? 0 : (unsigned int)order_base_2((size + PAGE_SIZE - 1) >> PAGE_SHIFT);
}

/* The memory map of one section, aligned so that it can be mapped with 2 MiB pages. */
static inline unsigned long section_map_size(void)
{
	return ALIGN(sizeof(struct page) * PAGES_PER_SECTION, PMD_SIZE);
}

void sparse_init(void);
int sparse_add_section(int nid, unsigned long start_pfn, unsigned long nr_pages,
		       struct vmem_altmap *altmap, struct dev_pagemap *pgmap);
void sparse_remove_section(unsigned long pfn, unsigned long nr_pages, struct vmem_altmap *altmap);
void online_mem_sections(unsigned long start_pfn, unsigned long end_pfn);
void offline_mem_sections(unsigned long start_pfn, unsigned long end_pfn);
struct page *sparse_decode_mem_map(unsigned long coded_mem_map, unsigned long pnum);
unsigned long mem_section_usage_size(void);
void subsection_mask_set(unsigned long *map, unsigned long pfn, unsigned long nr_pages);
void subsection_map_init(unsigned long pfn, unsigned long nr_pages);
void *sparse_buffer_alloc(unsigned long size);
void get_page_bootmem(unsigned long info, struct page *page, enum bootmem_type type);
void put_page_bootmem(struct page *page);
void register_page_bootmem_info_node(struct pglist_data *pgdat);

/* The virtual memory map. */
#define VMEMMAP_POPULATE_PAGEREF	0x0001	/* take a reference on a reused page */
struct page *__populate_section_memmap(unsigned long pfn, unsigned long nr_pages, int nid,
				       struct vmem_altmap *altmap, struct dev_pagemap *pgmap);
void *vmemmap_alloc_block(unsigned long size, int node);
void *vmemmap_alloc_block_buf(unsigned long size, int node, struct vmem_altmap *altmap);
void *vmemmap_alloc_block_zero(unsigned long size, int node);
void vmemmap_verify(pte_t *pte, int node, unsigned long start, unsigned long end);
pgd_t *vmemmap_pgd_populate(unsigned long addr, int node);
p4d_t *vmemmap_p4d_populate(pgd_t *pgd, unsigned long addr, int node);
pud_t *vmemmap_pud_populate(p4d_t *p4d, unsigned long addr, int node);
pmd_t *vmemmap_pmd_populate(pud_t *pud, unsigned long addr, int node);
pte_t *vmemmap_pte_populate(pmd_t *pmd, unsigned long addr, int node,
			    struct vmem_altmap *altmap, unsigned long ptpfn, unsigned long flags);
pte_t *vmemmap_populate_address(unsigned long addr, int node, struct vmem_altmap *altmap,
				unsigned long ptpfn, unsigned long flags);
int vmemmap_populate_basepages(unsigned long start, unsigned long end, int node,
			       struct vmem_altmap *altmap);
int vmemmap_populate_hugepages(unsigned long start, unsigned long end, int node,
			       struct vmem_altmap *altmap);
int vmemmap_populate_hvo(unsigned long addr, unsigned long end, int node, unsigned long headsize);
void vmemmap_wrprotect_hvo(unsigned long addr, unsigned long end, int node,
			   unsigned long headsize);
/* The platform's side: 2 MiB entries, and unmapping for hot-removal. */
void vmemmap_set_pmd(pmd_t *pmd, void *p, int node, unsigned long addr, unsigned long next);
int vmemmap_check_pmd(pmd_t *pmd, int node, unsigned long addr, unsigned long next);
void vmemmap_free(unsigned long start, unsigned long end, struct vmem_altmap *altmap);

/* Nodes, zones and the memory map at start-up. */
extern unsigned long nr_kernel_pages;
extern unsigned long nr_all_pages;
extern int hashdist;
extern unsigned long arch_zone_lowest_possible_pfn[MAX_NR_ZONES];
extern unsigned long arch_zone_highest_possible_pfn[MAX_NR_ZONES];
extern unsigned long zone_movable_pfn[MAX_NUMNODES];
extern int movable_zone;
extern unsigned long required_kernelcore;
extern unsigned long required_kernelcore_percent;
extern unsigned long required_movablecore;
extern unsigned long required_movablecore_percent;
extern unsigned long max_low_pfn, max_pfn, min_low_pfn;
extern unsigned long high_memory_pfn;
extern void *high_memory;
extern unsigned int nr_node_ids;

void free_area_init(unsigned long *max_zone_pfn);
void zone_ranges_init(unsigned long *max_zone_pfn);
void calculate_node_totalpages(struct pglist_data *pgdat, unsigned long node_start_pfn,
			       unsigned long node_end_pfn);
int early_pfn_to_nid(unsigned long pfn);
void get_pfn_range_for_nid(unsigned int nid, unsigned long *start_pfn, unsigned long *end_pfn);
unsigned long absent_pages_in_range(unsigned long start_pfn, unsigned long end_pfn);
unsigned long node_map_pfn_alignment(void);
void setup_nr_node_ids(void);
void *memmap_alloc(phys_addr_t size, phys_addr_t align, phys_addr_t min_addr, int nid,
		   bool exact_nid);
void reserve_bootmem_region(phys_addr_t start, phys_addr_t end, int nid);
void init_deferred_page(unsigned long pfn, int nid);
bool pfn_range_intersects_zones(int nid, unsigned long start_pfn, unsigned long nr_pages);
int free_area_init_core_hotplug(struct pglist_data *pgdat);
#define OVERCOMMIT_GUESS	0
#define OVERCOMMIT_ALWAYS	1
#define OVERCOMMIT_NEVER	2
extern int sysctl_overcommit_memory;
extern s32 vm_committed_as_batch;

void mm_compute_batch(int overcommit_policy);
extern s32 vm_committed_as_batch;
int cmdline_parse_kernelcore(char *p);
int cmdline_parse_movablecore(char *p);

/* Large hash tables for start-up users (dentry, inode, mount ... caches). */
#define HASH_EARLY	0x00000001	/* allocate from the boot memory blocks */
#define HASH_ZERO	0x00000002	/* zero the table */
void *alloc_large_system_hash(const char *tablename, unsigned long bucketsize,
			      unsigned long numentries, int scale, int flags,
			      unsigned int *_hash_shift, unsigned int *_hash_mask,
			      unsigned long low_limit, unsigned long high_limit);

/* The memory core's start-up. */
void mm_core_init(void);
/* The slab allocator's late start-up: its flush work queue and random state. */
void kmem_cache_init_late(void);
void page_alloc_init_late(void);
int mm_sysfs_init(void);
void setup_initial_init_mm(void *start_code, void *end_code, void *end_data, void *brk);

/*
 * Page-table pages (mm/pgtable-generic.cpp).  A table page is typed "table" and counted in
 * NR_PAGETABLE while it is one; tables of init_mm carry the kernel-table flag (PG_referenced)
 * and go back through pagetable_free_kernel().
 */
static inline struct ptdesc *page_ptdesc(struct page *page) { return (struct ptdesc *)page; }
static inline struct page *ptdesc_page(struct ptdesc *pt) { return (struct page *)pt; }
static inline void *ptdesc_address(struct ptdesc *pt) { return page_address(ptdesc_page(pt)); }
static inline struct ptdesc *virt_to_ptdesc(const void *x) { return page_ptdesc(virt_to_page(x)); }
static inline void ptdesc_set_kernel(struct ptdesc *pt) { SetPageReferenced(ptdesc_page(pt)); }
static inline void ptdesc_clear_kernel(struct ptdesc *pt) { ClearPageReferenced(ptdesc_page(pt)); }
static inline bool ptdesc_test_kernel(struct ptdesc *pt) { return PageReferenced(ptdesc_page(pt)); }
#define VM_HUGETLB	0x00400000	/* vm_flags: a hugetlb mapping */
struct ptdesc *pagetable_alloc_noprof(unsigned int gfp, unsigned int order);	/* gfp_t */
#define pagetable_alloc(...)	pagetable_alloc_noprof(__VA_ARGS__)
void pagetable_free(struct ptdesc *pt);
void pagetable_free_kernel(struct ptdesc *pt);
void pagetable_ctor(struct ptdesc *pt);
void pagetable_dtor(struct ptdesc *pt);
bool pagetable_pte_ctor(struct mm_struct *mm, struct ptdesc *pt);
void pagetable_dtor_free(struct ptdesc *pt);

/* The platform's side of the start-up layout (arch/x86/mm). */
void initmem_init(void);
void paging_init(void);
void zone_sizes_init(void);
void mem_init(void);
/* The end of start-up: the start-up sections go, the image becomes read-only. */
void free_initmem(void);
void mark_rodata_ro(void);
void free_init_pages(const char *what, unsigned long begin, unsigned long end);
void free_kernel_image_pages(const char *what, void *begin, void *end);
void free_initrd_mem(unsigned long start, unsigned long end);
extern int after_bootmem;
/* The page allocator's later start-up steps (mm/page_alloc.cpp). */
void setup_per_cpu_pageset(void);
int init_per_zone_wmark_min(void);
void __init_page_from_nid(unsigned long pfn, int nid);

/* vm_flags of a mapping: its access rights and kind. */
#define VM_NONE		0x00000000
#define VM_READ		0x00000001
#define VM_WRITE	0x00000002
#define VM_EXEC		0x00000004
#define VM_SHARED	0x00000008
#define VM_GROWSDOWN	0x00000100
#define VM_ACCESS_FLAGS	(VM_READ | VM_WRITE | VM_EXEC)
#define VM_SHADOW_STACK	VM_NONE		/* no shadow-stack mappings exist */
/* The protection key of a mapping: four architecture bits from bit 32. */
#define VM_PKEY_SHIFT	32
#define VM_PKEY_BIT0	(1UL << 32)
#define VM_PKEY_BIT1	(1UL << 33)
#define VM_PKEY_BIT2	(1UL << 34)
#define VM_PKEY_BIT3	(1UL << 35)
#define ARCH_VM_PKEY_FLAGS (VM_PKEY_BIT0 | VM_PKEY_BIT1 | VM_PKEY_BIT2 | VM_PKEY_BIT3)

/*
 * The page-fault side of address spaces (mm/mmap_lock.cpp, mm/memory.cpp): the per-VMA read
 * lock, the address-space lock with its VMA lookup, and the generic fault handler.
 */
struct pt_regs;
struct vm_area_struct *lock_vma_under_rcu(struct mm_struct *mm, unsigned long address);
void vma_end_read(struct vm_area_struct *vma);
struct vm_area_struct *lock_mm_and_find_vma(struct mm_struct *mm, unsigned long address,
					    struct pt_regs *regs);
void mmap_read_unlock(struct mm_struct *mm);
vm_fault_t handle_mm_fault(struct vm_area_struct *vma, unsigned long address,
			   unsigned int flags, struct pt_regs *regs);
