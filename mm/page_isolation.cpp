/*
 * Page-block isolation.  Before a physical range leaves the allocator (a contiguous allocation,
 * memory offlining), its page blocks get the isolate bit and their free pages move to the
 * isolate lists, where pages freed later stay.  The caller migrates what is in use, checks that
 * the whole range is free and isolated, and then takes it or undoes the isolation.
 *
 * The two boundary blocks of a range need care: a free block or a compound page may straddle
 * the boundary, and only the part inside the range may be isolated.
 */
#include <norvu/kernel.h>
#include <norvu/bug.h>
#include <norvu/errno.h>
#include <norvu/mm.h>
#include <norvu/mmzone.h>
#include <norvu/memory_hotplug.h>
#include <norvu/mmdebug.h>
#include <norvu/page-isolation.h>
#include <norvu/spinlock.h>
#include "internal.h"

/* The first online page of [pfn, pfn + nr_pages), or NULL. */
static struct page *__first_valid_page(unsigned long pfn, unsigned long nr_pages)
{
	for (unsigned long i = 0; i < nr_pages; i++) {
		struct page *page = pfn_to_online_page(pfn + i);

		if (page)
			return page;
	}
	return NULL;
}

static bool page_is_compound(const struct page *page)
{
	return PageHead(page) || (READ_ONCE(page->compound_head) & 1UL);
}

/*
 * The first page of [start_pfn, end_pfn), one page block at most, that cannot be migrated away
 * in @mode; NULL when the span holds none.
 */
static struct page *has_unmovable_pages(unsigned long start_pfn, unsigned long end_pfn,
					enum pb_isolate_mode mode)
{
	struct page *page = pfn_to_page(start_pfn);
	struct zone *zone = page_zone(page);

	VM_BUG_ON(pageblock_start_pfn(start_pfn) != pageblock_start_pfn(end_pfn - 1));

	if (is_migrate_cma((int)get_pfnblock_flags_mask(page, start_pfn, MIGRATETYPE_MASK))) {
		/* CMA blocks are for CMA allocations, which may always take them. */
		if (mode == PB_ISOLATE_MODE_CMA_ALLOC)
			return NULL;
		return page;
	}

	for (unsigned long pfn = start_pfn; pfn < end_pfn; pfn++) {
		page = pfn_to_page(pfn);

		/* Boot allocations and holes never move. */
		if (PageReserved(page))
			return page;

		/* Everything else in the movable zone is movable by definition. */
		if (zone_idx(zone) == ZONE_MOVABLE)
			continue;

		if (page_is_compound(page)) {
			struct folio *folio = page_folio(page);
			struct page *head = &folio->page;
			unsigned long skip;

			/*
			 * Huge pages of the pool are migratable when their size is; no pool
			 * exists whose pages could not be, so they are skipped as a whole.
			 */
			if (!folio_test_hugetlb(folio) && !PageLRU(head))
				return page;
			skip = (unsigned long)folio_nr_pages(folio) - (unsigned long)(page - head);
			pfn += skip - 1;
			continue;
		}

		/* Free pages, and free blocks as a whole, are of no concern. */
		if (!page_ref_count(page)) {
			if (PageBuddy(page))
				pfn += (1UL << buddy_order(page)) - 1;
			continue;
		}

		/* Offlining removes poisoned and offline pages with the rest. */
		if (mode == PB_ISOLATE_MODE_MEM_OFFLINE &&
		    (PageHWPoison(page) || PageOffline(page)))
			continue;

		if (PageLRU(page) || page_has_movable_ops(page))
			continue;

		return page;
	}
	return NULL;
}

/* Isolates the page block of @page, checking [start_pfn, end_pfn) within it first. */
static int set_migratetype_isolate(struct page *page, enum pb_isolate_mode mode,
				   unsigned long start_pfn, unsigned long end_pfn)
{
	struct zone *zone = page_zone(page);
	struct page *unmovable;
	unsigned long flags;
	unsigned long check_start, check_end;

	if (PageUnaccepted(page))
		accept_page(page);

	spin_lock_irqsave(&zone->lock, flags);

	/* Someone else holds the block. */
	if (is_migrate_isolate_page(page)) {
		spin_unlock_irqrestore(&zone->lock, flags);
		return -EBUSY;
	}

	check_start = max(page_to_pfn(page), start_pfn);
	check_end = min(pageblock_end_pfn(page_to_pfn(page)), end_pfn);
	unmovable = has_unmovable_pages(check_start, check_end, mode);
	if (!unmovable) {
		if (!pageblock_isolate_and_move_free_pages(zone, page)) {
			spin_unlock_irqrestore(&zone->lock, flags);
			return -EBUSY;
		}
		zone->nr_isolate_pageblock++;
		spin_unlock_irqrestore(&zone->lock, flags);
		return 0;
	}

	spin_unlock_irqrestore(&zone->lock, flags);
	/* Only offlining tells which page stood in the way, after the lock is gone. */
	if (mode == PB_ISOLATE_MODE_MEM_OFFLINE)
		dump_page(unmovable, "unmovable page");
	return -EBUSY;
}

static void unset_migratetype_isolate(struct page *page)
{
	struct zone *zone = page_zone(page);
	unsigned long flags;
	bool isolated_page = false;
	unsigned int order;

	spin_lock_irqsave(&zone->lock, flags);
	if (!is_migrate_isolate_page(page))
		goto out;

	/*
	 * A free half of a largest-order block whose buddy is free and not isolated: put it back
	 * through the free path, so that the two merge again.
	 */
	if (PageBuddy(page)) {
		order = buddy_order(page);
		if (order == pageblock_order) {
			unsigned long pfn = page_to_pfn(page);
			unsigned long buddy_pfn = __find_buddy_pfn(pfn, order);
			struct page *buddy = page + (long)(buddy_pfn - pfn);

			if (PageBuddy(buddy) && buddy_order(buddy) == order &&
			    page_zone_id(buddy) == page_zone_id(page) &&
			    !is_migrate_isolate_page(buddy))
				isolated_page = __isolate_free_page(page, order) != 0;
		}
	}

	if (isolated_page) {
		clear_pfnblock_bit(page, page_to_pfn(page), PB_migrate_isolate);
		__putback_isolated_page(page, order, get_pageblock_migratetype(page));
	} else {
		WARN_ON_ONCE(!pageblock_unisolate_and_move_free_pages(zone, page));
	}
	zone->nr_isolate_pageblock--;
out:
	spin_unlock_irqrestore(&zone->lock, flags);
}

/*
 * Isolates the page block before (@isolate_before) or at @boundary_pfn, unless @skip_isolation
 * says it already is, and makes sure that no in-use compound page straddles the boundary.
 */
static int isolate_single_pageblock(unsigned long boundary_pfn, enum pb_isolate_mode mode,
				    bool isolate_before, bool skip_isolation)
{
	unsigned long start_pfn, isolate_pageblock, pfn;
	struct zone *zone;
	int ret;

	VM_BUG_ON(!pageblock_aligned(boundary_pfn));

	if (isolate_before)
		isolate_pageblock = boundary_pfn - pageblock_nr_pages;
	else
		isolate_pageblock = boundary_pfn;

	zone = page_zone(pfn_to_page(isolate_pageblock));
	start_pfn = max(ALIGN_DOWN(isolate_pageblock, MAX_ORDER_NR_PAGES), zone->zone_start_pfn);

	if (!skip_isolation) {
		ret = set_migratetype_isolate(pfn_to_page(isolate_pageblock), mode,
					      isolate_pageblock,
					      isolate_pageblock + pageblock_nr_pages);
		if (ret)
			return ret;
	}

	/* Nothing can straddle a boundary whose other side is not online. */
	if (isolate_before) {
		if (!pfn_to_online_page(boundary_pfn))
			return 0;
	} else {
		if (!boundary_pfn || !pfn_to_online_page(boundary_pfn - 1))
			return 0;
	}

	for (pfn = start_pfn; pfn < boundary_pfn;) {
		struct page *page = __first_valid_page(pfn, boundary_pfn - pfn);

		if (!page)
			break;
		pfn = page_to_pfn(page);

		if (PageUnaccepted(page)) {
			pfn += MAX_ORDER_NR_PAGES;
			continue;
		}
		if (PageBuddy(page)) {
			pfn += 1UL << buddy_order(page);
			continue;
		}
		if (page_is_compound(page)) {
			struct folio *folio = page_folio(page);
			unsigned long head_pfn = page_to_pfn(&folio->page);
			unsigned long end = head_pfn + (unsigned long)folio_nr_pages(folio);

			if (end <= boundary_pfn || folio_test_hugetlb(folio)) {
				pfn = end;
				continue;
			}
			/* An in-use compound page straddles the boundary. */
			if (!skip_isolation)
				unset_migratetype_isolate(pfn_to_page(isolate_pageblock));
			return -EBUSY;
		}
		pfn++;
	}
	return 0;
}

int start_isolate_page_range(unsigned long start_pfn, unsigned long end_pfn,
			     enum pb_isolate_mode mode)
{
	unsigned long pfn;
	struct page *page;
	unsigned long isolate_start = pageblock_start_pfn(start_pfn);
	unsigned long isolate_end = ALIGN(end_pfn, pageblock_nr_pages);
	bool skip_isolation = false;
	int ret;

	/* The first block, at the start boundary. */
	ret = isolate_single_pageblock(isolate_start, mode, false, false);
	if (ret)
		return ret;

	if (isolate_start == isolate_end - pageblock_nr_pages)
		skip_isolation = true;

	/* The last block, before the end boundary. */
	ret = isolate_single_pageblock(isolate_end, mode, true, skip_isolation);
	if (ret) {
		unset_migratetype_isolate(pfn_to_page(isolate_start));
		return ret;
	}

	/* The blocks between the two. */
	for (pfn = isolate_start + pageblock_nr_pages; pfn < isolate_end - pageblock_nr_pages;
	     pfn += pageblock_nr_pages) {
		page = __first_valid_page(pfn, pageblock_nr_pages);
		if (page && set_migratetype_isolate(page, mode, start_pfn, end_pfn)) {
			undo_isolate_page_range(isolate_start, pfn);
			unset_migratetype_isolate(pfn_to_page(isolate_end - pageblock_nr_pages));
			return -EBUSY;
		}
	}
	return 0;
}

void undo_isolate_page_range(unsigned long start_pfn, unsigned long end_pfn)
{
	unsigned long isolate_start = pageblock_start_pfn(start_pfn);
	unsigned long isolate_end = ALIGN(end_pfn, pageblock_nr_pages);

	for (unsigned long pfn = isolate_start; pfn < isolate_end; pfn += pageblock_nr_pages) {
		struct page *page = __first_valid_page(pfn, pageblock_nr_pages);

		if (!page || !is_migrate_isolate_page(page))
			continue;
		unset_migratetype_isolate(page);
	}
}

/*
 * The first frame of [pfn, end_pfn) that is not free in an isolated block (nor skippable in
 * @mode); @end_pfn when there is none.  Zone lock held.
 */
static unsigned long __test_page_isolated_in_pageblock(unsigned long pfn, unsigned long end_pfn,
						       enum pb_isolate_mode mode)
{
	while (pfn < end_pfn) {
		struct page *page = pfn_to_page(pfn);

		if (PageBuddy(page)) {
			pfn += 1UL << buddy_order(page);
		} else if (mode == PB_ISOLATE_MODE_MEM_OFFLINE && PageHWPoison(page)) {
			pfn++;
		} else if (mode == PB_ISOLATE_MODE_MEM_OFFLINE && PageOffline(page) &&
			   !page_count(page)) {
			pfn++;
		} else {
			break;
		}
	}
	return pfn;
}

int test_pages_isolated(unsigned long start_pfn, unsigned long end_pfn,
			enum pb_isolate_mode mode)
{
	unsigned long pfn, flags;
	struct page *page;
	struct zone *zone;
	int ret;

	/* Every block with an online page must be isolated. */
	for (pfn = start_pfn; pfn < end_pfn; pfn += pageblock_nr_pages) {
		page = __first_valid_page(pfn, pageblock_nr_pages);
		if (page && !is_migrate_isolate_page(page))
			break;
	}
	page = __first_valid_page(start_pfn, end_pfn - start_pfn);
	if (pfn < end_pfn || !page)
		return -EBUSY;

	zone = page_zone(page);
	spin_lock_irqsave(&zone->lock, flags);
	pfn = __test_page_isolated_in_pageblock(start_pfn, end_pfn, mode);
	spin_unlock_irqrestore(&zone->lock, flags);

	ret = pfn < end_pfn ? -EBUSY : 0;

	return ret;
}
