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
#include <arch/page_types.h>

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
#define virt_addr_valid(kaddr)	((unsigned long)(kaddr) >= PAGE_OFFSET)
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
