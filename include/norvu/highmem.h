/*
 * Temporary kernel mappings of pages.  Every frame is in the direct map on this architecture,
 * so a local mapping is the page's direct-map address and unmapping does nothing; callers still
 * pair the calls, one page at a time, so that nothing depends on that.
 */
#pragma once

#include <norvu/mm.h>

static inline void *kmap_local_page(struct page *page)
{
	return page_address(page);
}

/* Map the page of @folio that holds byte @offset; the result points at that byte. */
static inline void *kmap_local_folio(struct folio *folio, size_t offset)
{
	struct page *page = folio_page(folio, offset / PAGE_SIZE);

	return (char *)page_address(page) + offset % PAGE_SIZE;
}

static inline void kunmap_local(const void *addr)
{
}
