/*
 * Pages and folios as the rest of the kernel sees them: frame numbers, kernel addresses, sizes,
 * and the page-fault helpers that bring user memory in ahead of an access that may not fault.
 */
#pragma once

#include <norvu/compiler.h>
#include <norvu/types.h>
#include <norvu/mm_types.h>
#include <norvu/page-flags.h>
#include <norvu/uaccess.h>
#include <arch/page_types.h>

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
#endif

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
