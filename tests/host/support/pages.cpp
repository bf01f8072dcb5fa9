/*
 * Pages on the host: page allocation from the frame arena (host_memory.h), and the frame
 * numbers and direct-map translation of frames.  A frame's number is its host address divided
 * by the page size, so that frames next to each other have consecutive numbers.
 */
#include "host_memory.h"

#include <norvu/gfp.h>
#include <norvu/mm.h>
#include <norvu/uio.h>

unsigned long page_to_pfn(const struct page *page)
{
	return (unsigned long)page_address(page) >> PAGE_SHIFT;
}

struct page *pfn_to_page(unsigned long pfn)
{
	return host::frame_of((const void *)(pfn << PAGE_SHIFT));
}

struct page *virt_to_page(const void *addr)
{
	return host::frame_of(addr);
}

/* The arena has one node and no zones: the flags only decide about zeroing, always done. */
struct page *__alloc_pages_noprof(gfp_t gfp, unsigned int order, int preferred_nid,
				  nodemask_t *nodemask)
{
	return host::alloc_frames(order);
}

unsigned long get_free_pages_noprof(gfp_t gfp_mask, unsigned int order)
{
	struct page *page = host::alloc_frames(order);

	return page ? (unsigned long)page_address(page) : 0;
}

void __free_pages(struct page *page, unsigned int order)
{
	host::free_frames(page);
}

void free_pages(unsigned long addr, unsigned int order)
{
	if (addr)
		host::free_frames(host::frame_of((const void *)addr));
}
