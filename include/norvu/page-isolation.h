/*
 * Page-block isolation: a range of page blocks whose free pages sit on the MIGRATE_ISOLATE
 * lists, so that nothing is allocated from it while the caller migrates its used pages away
 * (contiguous allocations, memory offlining).
 */
#pragma once

#include <norvu/mmzone.h>

struct page;
struct zone;

/* Who isolates: decides which pages count as removable. */
enum pb_isolate_mode {
	PB_ISOLATE_MODE_MEM_OFFLINE = 0,	/* poisoned and offline pages are removable */
	PB_ISOLATE_MODE_CMA_ALLOC = 1,		/* CMA blocks are always isolatable */
	PB_ISOLATE_MODE_OTHER = 2,
};

bool get_pageblock_isolate(const struct page *page);

static inline bool is_migrate_isolate_page(const struct page *page)
{
	return get_pageblock_isolate(page);
}

/*
 * Isolate or release the page block of @page, moving its free pages between the block's own
 * type's lists and the isolate lists.  False when the block already is in that state or
 * crosses the zone's boundary.  Zone lock held.
 */
bool pageblock_isolate_and_move_free_pages(struct zone *zone, struct page *page);
bool pageblock_unisolate_and_move_free_pages(struct zone *zone, struct page *page);

/* Isolates every page block meeting [start_pfn, end_pfn): 0 or -EBUSY (nothing isolated). */
int start_isolate_page_range(unsigned long start_pfn, unsigned long end_pfn,
			     enum pb_isolate_mode mode);
/* Releases every isolated page block of the block-aligned cover of the range. */
void undo_isolate_page_range(unsigned long start_pfn, unsigned long end_pfn);
/* 0 when every page of the range is free in an isolated block (or skippable), else -EBUSY. */
int test_pages_isolated(unsigned long start_pfn, unsigned long end_pfn,
			enum pb_isolate_mode mode);
