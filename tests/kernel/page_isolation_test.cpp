/*
 * Free-page services and page-block isolation: single pages taken off the free lists for
 * memory failure and put back (every order and position), the free-block test, isolating and
 * releasing page blocks holding free blocks of several orders or lying inside a larger free
 * block, blocks that cannot be isolated, whole ranges with undo and the final test, blocks
 * taken for compaction, offlining, freeing reserved memory with and without poisoning, the
 * managed-page counts, and a randomised run against a model (seed printed; set it with
 * "page_isolation.seed=").
 *
 * Each case sets up node 0 over a region of this image (8 MiB: two blocks of the largest
 * order, four page blocks), hands it to the allocator and takes it down again at the end.
 */
#include <norvu/ktest.h>
#include <norvu/kernel.h>
#include <norvu/mm.h>
#include <norvu/mmzone.h>
#include <norvu/gfp.h>
#include <norvu/errno.h>
#include <norvu/string.h>
#include <norvu/vmstat.h>
#include <norvu/percpu.h>
#include <norvu/page-isolation.h>
#include <norvu/printk.h>
#include <norvu/console.h>
#include <norvu/kstrtox.h>
#include <norvu/random.h>
#include <arch/setup.h>
#include "../../mm/internal.h"
#include "page_arena.h"

#define PI_ARENA_PAGES		2048UL
DEFINE_PAGE_ARENA(pi, PI_ARENA_PAGES);

/* Node 0 over the arena with no per-CPU lists (frees reach the buddy lists) nor watermarks. */
static void pi_setup(struct arena_env *env, unsigned long dma32_pages = 0)
{
	arena_setup(&pi, env, false, false, dma32_pages);
}

static void pi_teardown(void)
{
	arena_teardown(&pi);
}

static struct page *pi_page(struct arena_env *env, unsigned long off)
{
	return pfn_to_page(env->start_pfn + off);
}

static unsigned long pi_nr_free(struct zone *zone)
{
	return zone_page_state_snapshot(zone, NR_FREE_PAGES);
}

/* Pages on the lists of @type (all orders). */
static unsigned long pi_pages_on(struct zone *zone, int type)
{
	unsigned long nr = 0;

	for (int o = 0; o < NR_PAGE_ORDERS; o++) {
		struct page *page;

		list_for_each_entry(page, &zone->free_area[o].free_list[type], buddy_list)
			nr += 1UL << o;
	}
	return nr;
}

static bool pi_on_list(struct zone *zone, struct page *page, unsigned int order, int type)
{
	struct page *p;

	list_for_each_entry(p, &zone->free_area[order].free_list[type], buddy_list) {
		if (p == page)
			return true;
	}
	return false;
}

/*
 * The lists agree with the descriptors and the counters: every listed block is a free block of
 * its order on the list of its page block's type (isolated blocks on the isolate lists), and
 * the free count is the sum of the non-isolated lists.
 */
static bool pi_lists_consistent(struct ktest *test, struct zone *zone)
{
	unsigned long counted = 0;
	bool ok = true;

	for (int o = 0; o < NR_PAGE_ORDERS; o++) {
		unsigned long n = 0;

		for (int t = 0; t < MIGRATE_TYPES; t++) {
			struct page *page;

			list_for_each_entry(page, &zone->free_area[o].free_list[t], buddy_list) {
				unsigned long pfn = page_to_pfn(page);

				n++;
				if (t != MIGRATE_ISOLATE)
					counted += 1UL << o;
				ok &= KEXPECT_TRUE(PageBuddy(page));
				ok &= KEXPECT_EQ(buddy_order(page), (unsigned int)o);
				ok &= KEXPECT_EQ(pfn & ((1UL << o) - 1), 0UL);
				for (unsigned long b = 0; b < (1UL << o); b += pageblock_nr_pages) {
					int mt = get_pfnblock_migratetype(page, pfn + b);

					ok &= KEXPECT_EQ(mt, t);
				}
			}
		}
		ok &= KEXPECT_EQ(zone->free_area[o].nr_free, n);
	}
	ok &= KEXPECT_EQ(counted, pi_nr_free(zone));
	return ok;
}

/* Frees a block of the allocator's own making whose pages all have count 0. */
static void pi_free_block(struct page *page, unsigned int order)
{
	set_page_count(page, 0);
	__free_pages_ok(page, order, FREE_NONE);
}

/* Allocates both largest blocks of the arena (movable), leaving nothing free. */
static void pi_take_all(struct ktest *test, struct arena_env *env, struct page **b0,
			struct page **b1)
{
	*b0 = alloc_pages(GFP_HIGHUSER_MOVABLE, MAX_PAGE_ORDER);
	*b1 = alloc_pages(GFP_HIGHUSER_MOVABLE, MAX_PAGE_ORDER);
	if (*b0 > *b1) {
		struct page *t = *b0;

		*b0 = *b1;
		*b1 = t;
	}
	KEXPECT_EQ(*b0, pi_page(env, 0));
	KEXPECT_EQ(*b1, pi_page(env, MAX_ORDER_NR_PAGES));
	KEXPECT_EQ(pi_nr_free(env->zone), 0UL);
}

/* The arena is whole again: two free blocks of the largest order on the movable lists. */
static void pi_expect_all_free(struct ktest *test, struct arena_env *env)
{
	KEXPECT_EQ(pi_nr_free(env->zone), PI_ARENA_PAGES);
	KEXPECT_EQ(env->zone->free_area[MAX_PAGE_ORDER].nr_free, 2UL);
	KEXPECT_EQ(pi_pages_on(env->zone, MIGRATE_MOVABLE), PI_ARENA_PAGES);
	KEXPECT_EQ(env->zone->nr_isolate_pageblock, 0UL);
	pi_lists_consistent(test, env->zone);
}

/*
 * A poisoned page taken off a free block of every order at its first, a middle and its last
 * position: the rest of the block stays free as one block of each smaller order, and putting
 * the page back rebuilds the block.
 */
KTEST(page_isolation, take_page_off_buddy_across_orders)
{
	static const unsigned int orders[] = { 0, 1, 3, 5, 9, 10 };
	struct arena_env env;
	struct page *b0, *b1;

	pi_setup(&env);
	pi_take_all(test, &env, &b0, &b1);

	for (unsigned int order : orders) {
		unsigned long size = 1UL << order;
		const unsigned long targets[] = { 0, size / 2, size - 1, size * 3 / 8 };

		for (unsigned long t : targets) {
			struct page *target = b0 + t;
			unsigned int seen_orders = 0, nr_blocks = 0;

			pi_free_block(b0, order);
			KASSERT_EQ(pi_nr_free(env.zone), size);
			SetPageHWPoison(target);

			KASSERT_TRUE(take_page_off_buddy(target));
			KEXPECT_FALSE(PageBuddy(target));
			KEXPECT_TRUE(PageHWPoisonTakenOff(target));
			KEXPECT_FALSE(is_free_buddy_page(target));
			KEXPECT_EQ(pi_nr_free(env.zone), size - 1);

			/* The other pages: one free block of each order below the block's. */
			for (unsigned long off = 0; off < size;) {
				if (off == t) {
					off++;
					continue;
				}
				KASSERT_TRUE(PageBuddy(b0 + off));
				KEXPECT_TRUE(is_free_buddy_page(b0 + off));
				seen_orders |= 1u << buddy_order(b0 + off);
				nr_blocks++;
				off += 1UL << buddy_order(b0 + off);
			}
			KEXPECT_EQ(nr_blocks, order);
			KEXPECT_EQ(seen_orders, (1u << order) - 1);
			pi_lists_consistent(test, env.zone);

			/* A page already taken off is not found again. */
			KEXPECT_FALSE(take_page_off_buddy(target));

			/* Memory failure holds a reference; dropping it gives the page back. */
			page_ref_inc(target);
			KEXPECT_TRUE(put_page_back_buddy(target));
			KEXPECT_FALSE(PageHWPoison(target));
			KEXPECT_TRUE(PageBuddy(b0));
			KEXPECT_EQ(buddy_order(b0), order);
			KEXPECT_EQ(pi_nr_free(env.zone), size);

			/* Take the whole block again for the next case. */
			KASSERT_EQ(alloc_pages(GFP_HIGHUSER_MOVABLE, order), b0);
		}
	}

	/* Allocated pages are not taken off; a page still referenced is not put back. */
	KEXPECT_FALSE(take_page_off_buddy(b1 + 5));
	KEXPECT_FALSE(take_page_off_buddy(b1));
	KEXPECT_FALSE(is_free_buddy_page(b1 + 700));
	pi_free_block(b0, 0);
	KASSERT_TRUE(take_page_off_buddy(b0));
	page_ref_inc(b0);
	page_ref_inc(b0);
	KEXPECT_FALSE(put_page_back_buddy(b0));
	KEXPECT_EQ(page_count(b0), 1);
	/* Without the poison flag the page goes back, but the answer is false. */
	KEXPECT_FALSE(put_page_back_buddy(b0));
	KEXPECT_TRUE(PageBuddy(b0));
	/* A page without references is never dropped again (it would be freed twice). */
	KASSERT_TRUE(take_page_off_buddy(b0));
	KEXPECT_FALSE(put_page_back_buddy(b0));
	KEXPECT_EQ(page_count(b0), 0);
	pi_free_block(b0, 0);

	pi_free_block(b0 + 1, 0);
	pi_free_block(b0 + 2, 1);
	pi_free_block(b0 + 4, 2);
	pi_free_block(b0 + 8, 3);
	for (unsigned int o = 4; o < MAX_PAGE_ORDER; o++)
		pi_free_block(b0 + (1UL << o), o);
	pi_free_block(b1, MAX_PAGE_ORDER);
	pi_expect_all_free(test, &env);
	pi_teardown();
}

/*
 * One page block of a free largest-order block isolated: the block splits along it, the first
 * or the second half going to the isolate lists.  Released, the half returns to the movable
 * lists; taken and put back through the free path, the halves merge again.
 */
KTEST(page_isolation, page_block_inside_largest_free_block)
{
	unsigned long flags;
	struct arena_env env;

	pi_setup(&env);
	for (unsigned long which = 0; which < 2; which++) {
		struct page *blk = pi_page(&env, which * pageblock_nr_pages);
		struct page *other = pi_page(&env, (which ^ 1) * pageblock_nr_pages);
		struct page *first = pi_page(&env, 0);

		KASSERT_TRUE(PageBuddy(first));
		KASSERT_EQ(buddy_order(first), (unsigned int)MAX_PAGE_ORDER);
		spin_lock_irqsave(&env.zone->lock, flags);
		KEXPECT_TRUE(pageblock_isolate_and_move_free_pages(env.zone, blk));
		/* Already isolated: refused. */
		KEXPECT_FALSE(pageblock_isolate_and_move_free_pages(env.zone, blk));
		spin_unlock_irqrestore(&env.zone->lock, flags);

		KEXPECT_EQ(get_pageblock_migratetype(blk), MIGRATE_ISOLATE);
		KEXPECT_TRUE(get_pageblock_isolate(blk));
		KEXPECT_EQ((int)get_pfnblock_flags_mask(blk, page_to_pfn(blk), MIGRATETYPE_MASK),
			   MIGRATE_MOVABLE);
		KEXPECT_TRUE(pi_on_list(env.zone, blk, pageblock_order, MIGRATE_ISOLATE));
		KEXPECT_TRUE(pi_on_list(env.zone, other, pageblock_order, MIGRATE_MOVABLE));
		KEXPECT_EQ(pi_nr_free(env.zone), PI_ARENA_PAGES - pageblock_nr_pages);
		KEXPECT_EQ(pi_pages_on(env.zone, MIGRATE_ISOLATE), pageblock_nr_pages);
		pi_lists_consistent(test, env.zone);

		spin_lock_irqsave(&env.zone->lock, flags);
		KEXPECT_TRUE(pageblock_unisolate_and_move_free_pages(env.zone, blk));
		KEXPECT_FALSE(pageblock_unisolate_and_move_free_pages(env.zone, blk));
		spin_unlock_irqrestore(&env.zone->lock, flags);
		KEXPECT_TRUE(pi_on_list(env.zone, blk, pageblock_order, MIGRATE_MOVABLE));
		KEXPECT_EQ(pi_nr_free(env.zone), PI_ARENA_PAGES);
		pi_lists_consistent(test, env.zone);

		spin_lock_irqsave(&env.zone->lock, flags);
		KEXPECT_EQ(__isolate_free_page(blk, pageblock_order), (int)pageblock_nr_pages);
		__putback_isolated_page(blk, pageblock_order, MIGRATE_MOVABLE);
		spin_unlock_irqrestore(&env.zone->lock, flags);
		pi_expect_all_free(test, &env);
	}
	pi_teardown();
}

/* A page block holding free blocks of several orders moves them all, and back. */
KTEST(page_isolation, page_block_with_free_blocks_of_several_orders)
{
	unsigned long flags;
	static const struct {
		unsigned int off, order;
	} pieces[] = { { 0, 0 }, { 2, 1 }, { 8, 3 }, { 64, 6 }, { 256, 8 } };
	struct arena_env env;
	struct page *b0, *b1;
	unsigned long moved = 0;

	pi_setup(&env);
	pi_take_all(test, &env, &b0, &b1);
	struct page *blk = b0 + pageblock_nr_pages;

	for (const auto &p : pieces) {
		pi_free_block(blk + p.off, p.order);
		moved += 1UL << p.order;
	}
	/* A free page of the neighbouring block stays where it is. */
	pi_free_block(b0 + 3, 0);
	KASSERT_EQ(pi_nr_free(env.zone), moved + 1);

	spin_lock_irqsave(&env.zone->lock, flags);
	KEXPECT_TRUE(pageblock_isolate_and_move_free_pages(env.zone, blk + 100));
	spin_unlock_irqrestore(&env.zone->lock, flags);
	for (const auto &p : pieces)
		KEXPECT_TRUE(pi_on_list(env.zone, blk + p.off, p.order, MIGRATE_ISOLATE));
	KEXPECT_TRUE(pi_on_list(env.zone, b0 + 3, 0, MIGRATE_MOVABLE));
	KEXPECT_EQ(pi_nr_free(env.zone), 1UL);
	KEXPECT_EQ(pi_pages_on(env.zone, MIGRATE_ISOLATE), moved);

	/* A page freed into the isolated block stays on the isolate lists, uncounted. */
	pi_free_block(blk + 1, 0);
	KEXPECT_TRUE(pi_on_list(env.zone, blk, 2, MIGRATE_ISOLATE));
	KEXPECT_EQ(pi_nr_free(env.zone), 1UL);
	/* Allocations never take from it. */
	struct page *p = alloc_pages(GFP_HIGHUSER_MOVABLE, 0);

	KEXPECT_EQ(p, b0 + 3);
	pi_lists_consistent(test, env.zone);

	spin_lock_irqsave(&env.zone->lock, flags);
	KEXPECT_TRUE(pageblock_unisolate_and_move_free_pages(env.zone, blk));
	spin_unlock_irqrestore(&env.zone->lock, flags);
	KEXPECT_EQ(pi_pages_on(env.zone, MIGRATE_ISOLATE), 0UL);
	KEXPECT_EQ(pi_nr_free(env.zone), moved + 1);
	KEXPECT_TRUE(pi_on_list(env.zone, blk, 2, MIGRATE_MOVABLE));
	pi_lists_consistent(test, env.zone);

	/* Give everything back. */
	pi_free_block(b0 + 3, 0);
	for (unsigned long off = 0; off < MAX_ORDER_NR_PAGES; off++) {
		if (!is_free_buddy_page(b0 + off))
			pi_free_block(b0 + off, 0);
	}
	pi_free_block(b1, MAX_PAGE_ORDER);
	pi_expect_all_free(test, &env);
	pi_teardown();
}

/* Page blocks that straddle a zone boundary are never moved or isolated. */
KTEST(page_isolation, boundary_blocks_refused)
{
	unsigned long flags;
	struct arena_env env;

	pi_setup(&env, 100);
	struct zone *dma32 = &pi.pgdat.node_zones[ZONE_DMA32];
	struct page *first = pi_page(&env, 100);

	KASSERT_EQ(page_zone(first), env.zone);
	spin_lock_irqsave(&env.zone->lock, flags);
	KEXPECT_FALSE(pageblock_isolate_and_move_free_pages(env.zone, first));
	KEXPECT_EQ(move_freepages_block(env.zone, first, MIGRATE_MOVABLE, MIGRATE_UNMOVABLE), -1);
	spin_unlock_irqrestore(&env.zone->lock, flags);
	spin_lock_irqsave(&dma32->lock, flags);
	KEXPECT_FALSE(pageblock_isolate_and_move_free_pages(dma32, pi_page(&env, 0)));
	spin_unlock_irqrestore(&dma32->lock, flags);
	KEXPECT_EQ(get_pageblock_migratetype(first), MIGRATE_MOVABLE);
	KEXPECT_EQ(start_isolate_page_range(env.start_pfn + 100, env.start_pfn + 200,
					    PB_ISOLATE_MODE_OTHER), -EBUSY);
	KEXPECT_EQ(env.zone->nr_isolate_pageblock, 0UL);

	/* The next block lies wholly in Normal. */
	spin_lock_irqsave(&env.zone->lock, flags);
	KEXPECT_EQ(move_freepages_block(env.zone, pi_page(&env, pageblock_nr_pages),
					MIGRATE_MOVABLE, MIGRATE_RECLAIMABLE),
		   (int)pageblock_nr_pages);
	KEXPECT_EQ(get_pageblock_migratetype(pi_page(&env, pageblock_nr_pages)),
		   MIGRATE_RECLAIMABLE);
	KEXPECT_EQ(move_freepages_block(env.zone, pi_page(&env, pageblock_nr_pages),
					MIGRATE_RECLAIMABLE, MIGRATE_MOVABLE),
		   (int)pageblock_nr_pages);
	spin_unlock_irqrestore(&env.zone->lock, flags);
	pi_lists_consistent(test, env.zone);
	pi_teardown();
}

/* Whole ranges: isolation, the final test, undo, and the pages that stop them. */
KTEST(page_isolation, start_test_and_undo_ranges)
{
	struct arena_env env;
	unsigned long s;

	pi_setup(&env);
	s = env.start_pfn;

	/* A range over three blocks isolates them, not the fourth. */
	KASSERT_EQ(start_isolate_page_range(s + 100, s + 1500, PB_ISOLATE_MODE_OTHER), 0);
	KEXPECT_EQ(env.zone->nr_isolate_pageblock, 3UL);
	for (unsigned long b = 0; b < 4; b++)
		KEXPECT_EQ(get_pageblock_isolate(pi_page(&env, b * pageblock_nr_pages)), b < 3);
	KEXPECT_EQ(pi_nr_free(env.zone), pageblock_nr_pages);
	KEXPECT_EQ(test_pages_isolated(s, s + 1536, PB_ISOLATE_MODE_OTHER), 0);
	KEXPECT_EQ(test_pages_isolated(s + 512, s + 1024, PB_ISOLATE_MODE_OTHER), 0);
	/* The walk starts at the first frame: one inside a free block stops it. */
	KEXPECT_EQ(test_pages_isolated(s + 100, s + 1500, PB_ISOLATE_MODE_OTHER), -EBUSY);
	KEXPECT_EQ(test_pages_isolated(s + 1400, s + 1600, PB_ISOLATE_MODE_OTHER), -EBUSY);
	/* Someone else's range overlapping it is refused, and leaves ours alone. */
	KEXPECT_EQ(start_isolate_page_range(s + 1000, s + 2048, PB_ISOLATE_MODE_OTHER), -EBUSY);
	KEXPECT_EQ(env.zone->nr_isolate_pageblock, 3UL);
	KEXPECT_FALSE(get_pageblock_isolate(pi_page(&env, 1536)));
	pi_lists_consistent(test, env.zone);

	/* Undo: the order-9 halves merge into largest blocks again. */
	undo_isolate_page_range(s + 100, s + 1500);
	pi_expect_all_free(test, &env);

	/* A range inside one block isolates it once. */
	KASSERT_EQ(start_isolate_page_range(s + 10, s + 20, PB_ISOLATE_MODE_OTHER), 0);
	KEXPECT_EQ(env.zone->nr_isolate_pageblock, 1UL);
	KEXPECT_EQ(test_pages_isolated(s, s + 512, PB_ISOLATE_MODE_OTHER), 0);
	undo_isolate_page_range(s + 10, s + 20);
	KEXPECT_EQ(test_pages_isolated(s, s + 512, PB_ISOLATE_MODE_OTHER), -EBUSY);
	pi_expect_all_free(test, &env);

	/* An unmovable page in a middle block: nothing stays isolated. */
	struct page *b0, *b1;

	pi_take_all(test, &env, &b0, &b1);
	for (unsigned long off = 0; off < 2 * MAX_ORDER_NR_PAGES; off++) {
		if (off != 1100)
			pi_free_block(b0 + off, 0);
	}
	set_page_count(b0 + 1100, 1);		/* in use, on no LRU list */
	KEXPECT_EQ(start_isolate_page_range(s, s + 2048, PB_ISOLATE_MODE_OTHER), -EBUSY);
	KEXPECT_EQ(env.zone->nr_isolate_pageblock, 0UL);
	for (unsigned long b = 0; b < 4; b++)
		KEXPECT_FALSE(get_pageblock_isolate(pi_page(&env, b * pageblock_nr_pages)));
	pi_lists_consistent(test, env.zone);

	/* The same page poisoned: offlining may take it, others may not. */
	SetPageHWPoison(b0 + 1100);
	KEXPECT_EQ(start_isolate_page_range(s, s + 2048, PB_ISOLATE_MODE_OTHER), -EBUSY);
	KASSERT_EQ(start_isolate_page_range(s, s + 2048, PB_ISOLATE_MODE_MEM_OFFLINE), 0);
	KEXPECT_EQ(env.zone->nr_isolate_pageblock, 4UL);
	KEXPECT_EQ(test_pages_isolated(s, s + 2048, PB_ISOLATE_MODE_MEM_OFFLINE), 0);
	KEXPECT_EQ(test_pages_isolated(s, s + 2048, PB_ISOLATE_MODE_OTHER), -EBUSY);
	undo_isolate_page_range(s, s + 2048);
	KEXPECT_EQ(env.zone->nr_isolate_pageblock, 0UL);
	ClearPageHWPoison(b0 + 1100);

	/* A reserved page stops every mode. */
	__SetPageReserved(b0 + 1100);
	KEXPECT_EQ(start_isolate_page_range(s + 1024, s + 1536, PB_ISOLATE_MODE_MEM_OFFLINE),
		   -EBUSY);
	__ClearPageReserved(b0 + 1100);
	pi_free_block(b0 + 1100, 0);
	pi_expect_all_free(test, &env);
	pi_teardown();
}

/* CMA blocks are isolatable by CMA allocations only, and keep their type when taken. */
KTEST(page_isolation, cma_blocks)
{
	unsigned long flags;
	struct arena_env env;
	struct page *b0, *b1;
	unsigned long s;

	pi_setup(&env);
	s = env.start_pfn;
	pi_take_all(test, &env, &b0, &b1);
	set_pageblock_migratetype(b0, MIGRATE_CMA);
	pi_free_block(b0, pageblock_order);
	KEXPECT_TRUE(pi_on_list(env.zone, b0, pageblock_order, MIGRATE_CMA));

	KEXPECT_EQ(start_isolate_page_range(s, s + 512, PB_ISOLATE_MODE_OTHER), -EBUSY);
	KEXPECT_EQ(start_isolate_page_range(s, s + 512, PB_ISOLATE_MODE_MEM_OFFLINE), -EBUSY);
	KASSERT_EQ(start_isolate_page_range(s, s + 512, PB_ISOLATE_MODE_CMA_ALLOC), 0);
	KEXPECT_TRUE(pi_on_list(env.zone, b0, pageblock_order, MIGRATE_ISOLATE));
	KEXPECT_EQ(test_pages_isolated(s, s + 512, PB_ISOLATE_MODE_CMA_ALLOC), 0);
	undo_isolate_page_range(s, s + 512);
	KEXPECT_TRUE(pi_on_list(env.zone, b0, pageblock_order, MIGRATE_CMA));
	KEXPECT_EQ(zone_page_state_snapshot(env.zone, NR_FREE_CMA_PAGES), pageblock_nr_pages);

	/* Taking the block for compaction (the zone keeps enough) leaves a CMA block CMA. */
	pi_free_block(b1, MAX_PAGE_ORDER);
	spin_lock_irqsave(&env.zone->lock, flags);
	KEXPECT_EQ(__isolate_free_page(b0, pageblock_order), (int)pageblock_nr_pages);
	spin_unlock_irqrestore(&env.zone->lock, flags);
	KEXPECT_EQ(get_pageblock_migratetype(b0), MIGRATE_CMA);
	KEXPECT_EQ(zone_page_state_snapshot(env.zone, NR_FREE_CMA_PAGES), 0UL);
	set_pageblock_migratetype(b0, MIGRATE_MOVABLE);
	pi_free_block(b0, pageblock_order);
	pi_free_block(b0 + pageblock_nr_pages, pageblock_order);
	pi_expect_all_free(test, &env);
	pi_teardown();
}

/*
 * Free blocks taken for compaction or reporting: a large one makes its page block movable
 * (moving the block's other free pages along), a zone at its minimum refuses, and the block
 * comes back whole.
 */
KTEST(page_isolation, isolate_free_page_for_compaction)
{
	unsigned long flags;
	struct arena_env env;
	struct page *b0, *b1;

	pi_setup(&env);
	pi_take_all(test, &env, &b0, &b1);

	/* An order-8 block of an unmovable page block, and a single page beside it. */
	set_pageblock_migratetype(b0, MIGRATE_UNMOVABLE);
	pi_free_block(b0 + 256, 8);
	pi_free_block(b0 + 7, 0);
	KEXPECT_TRUE(pi_on_list(env.zone, b0 + 256, 8, MIGRATE_UNMOVABLE));

	/* The zone would drop below its minimum: refused, nothing changes. */
	env.zone->_watermark[WMARK_MIN] = 200;
	spin_lock_irqsave(&env.zone->lock, flags);
	KEXPECT_EQ(__isolate_free_page(b0 + 256, 8), 0);
	spin_unlock_irqrestore(&env.zone->lock, flags);
	KEXPECT_TRUE(pi_on_list(env.zone, b0 + 256, 8, MIGRATE_UNMOVABLE));
	KEXPECT_EQ(pi_nr_free(env.zone), 257UL);
	env.zone->_watermark[WMARK_MIN] = 0;

	spin_lock_irqsave(&env.zone->lock, flags);
	KEXPECT_EQ(__isolate_free_page(b0 + 256, 8), 256);
	spin_unlock_irqrestore(&env.zone->lock, flags);
	KEXPECT_FALSE(PageBuddy(b0 + 256));
	KEXPECT_EQ(get_pageblock_migratetype(b0), MIGRATE_MOVABLE);
	KEXPECT_TRUE(pi_on_list(env.zone, b0 + 7, 0, MIGRATE_MOVABLE));
	KEXPECT_EQ(pi_nr_free(env.zone), 1UL);
	pi_lists_consistent(test, env.zone);

	/* Back with the block's type, at the tail of its list. */
	spin_lock_irqsave(&env.zone->lock, flags);
	__putback_isolated_page(b0 + 256, 8, MIGRATE_MOVABLE);
	spin_unlock_irqrestore(&env.zone->lock, flags);
	KEXPECT_TRUE(pi_on_list(env.zone, b0 + 256, 8, MIGRATE_MOVABLE));
	KEXPECT_EQ(pi_nr_free(env.zone), 257UL);

	/* In a movable page block nothing is converted; smaller blocks convert nothing. */
	spin_lock_irqsave(&env.zone->lock, flags);
	KEXPECT_EQ(__isolate_free_page(b0 + 256, 8), 256);
	KEXPECT_EQ(get_pageblock_migratetype(b0), MIGRATE_MOVABLE);
	__putback_isolated_page(b0 + 256, 8, MIGRATE_MOVABLE);
	spin_unlock_irqrestore(&env.zone->lock, flags);
	set_pageblock_migratetype(b1, MIGRATE_UNMOVABLE);
	pi_free_block(b1, 7);
	spin_lock_irqsave(&env.zone->lock, flags);
	KEXPECT_EQ(__isolate_free_page(b1, 7), 128);
	spin_unlock_irqrestore(&env.zone->lock, flags);
	KEXPECT_EQ(get_pageblock_migratetype(b1), MIGRATE_UNMOVABLE);
	set_pageblock_migratetype(b1, MIGRATE_MOVABLE);

	for (unsigned long off = 0; off < 2 * MAX_ORDER_NR_PAGES; off++) {
		if (!is_free_buddy_page(b0 + off))
			pi_free_block(b0 + off, 0);
	}
	pi_expect_all_free(test, &env);
	pi_teardown();
}

/* An isolated range taken off the lists for offlining, poisoned and offline pages skipped. */
KTEST(page_isolation, offline_isolated_pages)
{
	struct arena_env env;
	struct page *b0, *b1;
	unsigned long s;

	pi_setup(&env);
	s = env.start_pfn;
	pi_take_all(test, &env, &b0, &b1);

	/* The last page block: one poisoned page in use, one offline page, the rest free. */
	struct page *blk = b1 + pageblock_nr_pages;

	SetPageHWPoison(blk + 10);
	set_page_count(blk + 20, 0);
	__SetPageOffline(blk + 20);
	for (unsigned long off = 0; off < pageblock_nr_pages; off++) {
		if (off != 10 && off != 20)
			pi_free_block(blk + off, 0);
	}
	KASSERT_EQ(start_isolate_page_range(s + 1536, s + 2048, PB_ISOLATE_MODE_MEM_OFFLINE), 0);
	KEXPECT_EQ(test_pages_isolated(s + 1536, s + 2048, PB_ISOLATE_MODE_MEM_OFFLINE), 0);
	KEXPECT_EQ(pi_nr_free(env.zone), 0UL);

	KEXPECT_EQ(__offline_isolated_pages(s + 1536, s + 2048), pageblock_nr_pages - 1);
	online_mem_sections(s + 1536, s + 2048);
	KEXPECT_EQ(pi_pages_on(env.zone, MIGRATE_ISOLATE), 0UL);
	KEXPECT_EQ(pi_nr_free(env.zone), 0UL);
	for (unsigned long off = 0; off < pageblock_nr_pages; off++)
		KEXPECT_FALSE(PageBuddy(blk + off));
	pi_lists_consistent(test, env.zone);
	pi_teardown();
}

/* Reserved memory handed back: page counts, poisoning, the message and the managed counts. */
KTEST(page_isolation, free_reserved_area_and_managed_counts)
{
	struct arena_env env;
	struct page *b0, *b1;

	pi_setup(&env);
	pi_take_all(test, &env, &b0, &b1);
	long managed = atomic_long_read(&env.zone->managed_pages);
	unsigned long total = totalram_pages();

	/* Eight reserved pages filled with a pattern. */
	for (unsigned long i = 0; i < 8; i++) {
		set_page_count(b0 + i, 1);
		__SetPageReserved(b0 + i);
		memset(page_address(b0 + i), 0x5a, PAGE_SIZE);
	}
	/* Partial pages at either end are left alone: pages 1 to 3 go, filled with 0xcc. */
	char *start = (char *)page_address(b0) + 1;
	char *end = (char *)page_address(b0 + 4) + 100;

	ktest_capture_start();
	KEXPECT_EQ(free_reserved_area(start, end, 0xcc, "test"), 3UL);
	ktest_capture_stop();
	KEXPECT_TRUE(ktest_captured_has("Freeing test memory: 12K\n"));
	for (unsigned long i = 0; i < 8; i++) {
		const unsigned char *c = (const unsigned char *)page_address(b0 + i);
		unsigned char want = i >= 1 && i <= 3 ? 0xcc : 0x5a;

		KEXPECT_EQ(c[0], want);
		KEXPECT_EQ(c[PAGE_SIZE - 1], want);
		KEXPECT_EQ(PageReserved(b0 + i), !(i >= 1 && i <= 3));
	}
	KEXPECT_EQ(atomic_long_read(&env.zone->managed_pages), managed + 3);
	KEXPECT_EQ(totalram_pages(), total + 3);
	KEXPECT_EQ(pi_nr_free(env.zone), 3UL);

	/* Poison values above a byte (and negative ones) free without filling; no name, no line. */
	ktest_capture_start();
	KEXPECT_EQ(free_reserved_area(page_address(b0 + 4), page_address(b0 + 6), 0x100, NULL),
		   2UL);
	KEXPECT_FALSE(ktest_captured_has("Freeing"));
	KEXPECT_EQ(free_reserved_area(page_address(b0 + 6), page_address(b0 + 7), -1, "x"), 1UL);
	ktest_capture_stop();
	KEXPECT_TRUE(ktest_captured_has("Freeing x memory: 4K\n"));
	for (unsigned long i = 4; i < 7; i++)
		KEXPECT_EQ(((unsigned char *)page_address(b0 + i))[17], 0x5a);
	ktest_capture_start();
	KEXPECT_EQ(free_reserved_area(page_address(b0 + 7), (char *)page_address(b0 + 7) + 10, 0,
				      "y"), 0UL);
	ktest_capture_stop();
	KEXPECT_FALSE(ktest_captured_has("Freeing y"));
	__ClearPageReserved(b0);
	__ClearPageReserved(b0 + 7);
	KEXPECT_EQ(atomic_long_read(&env.zone->managed_pages), managed + 6);
	KEXPECT_EQ(totalram_pages(), total + 6);

	/* Managed counts move both ways. */
	adjust_managed_page_count(b0, -6);
	KEXPECT_EQ(atomic_long_read(&env.zone->managed_pages), managed);
	KEXPECT_EQ(totalram_pages(), total);

	/* Hot-added memory: offline markers go and the total grows; boot memory: zone only. */
	for (unsigned long i = 0; i < 8; i++)
		__SetPageOffline(b0 + 8 + i);
	__free_pages_core(b0 + 8, 3, MEMINIT_HOTPLUG);
	KEXPECT_EQ(atomic_long_read(&env.zone->managed_pages), managed + 8);
	KEXPECT_EQ(totalram_pages(), total + 8);
	for (unsigned long i = 0; i < 8; i++)
		KEXPECT_FALSE(PageOffline(b0 + 8 + i));
	KEXPECT_TRUE(PageBuddy(b0 + 8));
	for (unsigned long i = 0; i < 8; i++)
		__SetPageReserved(b0 + 16 + i);
	__free_pages_core(b0 + 16, 3, MEMINIT_EARLY);
	KEXPECT_EQ(atomic_long_read(&env.zone->managed_pages), managed + 16);
	KEXPECT_EQ(totalram_pages(), total + 8);
	KEXPECT_FALSE(PageReserved(b0 + 16));
	adjust_managed_page_count(b0, -8);
	atomic_long_add(-8, &env.zone->managed_pages);

	/* split_page: four single pages with a reference each. */
	struct page *four = alloc_pages(GFP_HIGHUSER_MOVABLE, 2);

	KASSERT_TRUE(four != nullptr);
	split_page(four, 2);
	for (int i = 0; i < 4; i++)
		KEXPECT_EQ(page_count(four + i), 1);
	for (int i = 0; i < 4; i++)
		__free_page(four + i);

	for (unsigned long off = 0; off < 2 * MAX_ORDER_NR_PAGES; off++) {
		if (!is_free_buddy_page(b0 + off))
			pi_free_block(b0 + off, 0);
	}
	pi_expect_all_free(test, &env);
	pi_teardown();
}

/* Memory-map blocks from the allocator: the smallest whole order that holds the size. */
KTEST(page_isolation, vmemmap_blocks_of_whole_orders)
{
	static const struct {
		unsigned long size;
		unsigned int order;
	} cases[] = {
		{ 1, 0 }, { PAGE_SIZE, 0 }, { PAGE_SIZE + 1, 1 }, { 2 * PAGE_SIZE, 1 },
		{ 3 * PAGE_SIZE, 2 }, { 5 * PAGE_SIZE - 1, 3 }, { PMD_SIZE, 9 },
	};
	struct arena_env env;

	pi_setup(&env);
	for (size_t i = 0; i < ARRAY_SIZE(cases); i++) {
		unsigned long before = pi_nr_free(env.zone);
		void *p = vmemmap_alloc_block(cases[i].size, 0);

		KASSERT_TRUE(p != nullptr);
		KEXPECT_EQ(before - pi_nr_free(env.zone), 1UL << cases[i].order);
		__free_pages(virt_to_page(p), cases[i].order);
		KEXPECT_EQ(pi_nr_free(env.zone), before);
	}
	/* Unmovable requests may have claimed a page block: all free, whatever its type. */
	KEXPECT_EQ(pi_nr_free(env.zone), PI_ARENA_PAGES);
	KEXPECT_EQ(env.zone->free_area[MAX_PAGE_ORDER].nr_free, 2UL);
	pi_lists_consistent(test, env.zone);
	pi_teardown();
}

static u32 pi_rand(u32 *state)
{
	/* xorshift32: enough to vary the operations, and repeatable from the seed. */
	*state ^= *state << 13;
	*state ^= *state >> 17;
	*state ^= *state << 5;
	return *state;
}

/*
 * Random single-page frees, single pages taken off the lists, and page blocks isolated and
 * released, against a model of which pages are free and which blocks isolated: the free
 * count, the isolate lists and the free-page test agree with the model after every step.
 */
KTEST(page_isolation, randomised_model)
{
	static bool is_free[PI_ARENA_PAGES];
	bool isolated[PI_ARENA_PAGES / pageblock_nr_pages] = { };
	u32 seed = ktest_seed("page_isolation"), state = seed ? seed : 1;
	unsigned long flags;
	struct arena_env env;
	struct page *b0, *b1;

	pi_setup(&env);
	pi_take_all(test, &env, &b0, &b1);
	set_page_count(b0, 0);
	set_page_count(b1, 0);
	memset(is_free, 0, sizeof(is_free));

	for (int step = 0; step < 4000; step++) {
		unsigned long off = pi_rand(&state) % PI_ARENA_PAGES;
		unsigned long blk = off / pageblock_nr_pages;
		struct page *page = b0 + off;
		u32 op = pi_rand(&state) % 8;

		if (op < 4) {
			if (!is_free[off]) {
				pi_free_block(page, 0);
				is_free[off] = true;
			}
		} else if (op < 6) {
			KEXPECT_EQ(take_page_off_buddy(page), is_free[off]);
			is_free[off] = false;
			set_page_private(page, 0);
		} else {
			spin_lock_irqsave(&env.zone->lock, flags);
			if (isolated[blk])
				KEXPECT_TRUE(pageblock_unisolate_and_move_free_pages(env.zone, page));
			else
				KEXPECT_TRUE(pageblock_isolate_and_move_free_pages(env.zone, page));
			spin_unlock_irqrestore(&env.zone->lock, flags);
			isolated[blk] = !isolated[blk];
		}

		unsigned long nr_free = 0, nr_isolated = 0;

		for (unsigned long i = 0; i < PI_ARENA_PAGES; i++) {
			if (!is_free[i])
				continue;
			if (isolated[i / pageblock_nr_pages])
				nr_isolated++;
			else
				nr_free++;
		}
		if (!KEXPECT_EQ(pi_nr_free(env.zone), nr_free) ||
		    !KEXPECT_EQ(pi_pages_on(env.zone, MIGRATE_ISOLATE), nr_isolated) ||
		    !KEXPECT_EQ(is_free_buddy_page(page), is_free[off])) {
			pr_info("page_isolation: step %d failed, seed %u\n", step, seed);
			break;
		}
		if (step % 500 == 0 && !pi_lists_consistent(test, env.zone))
			break;
	}

	/* Release every block, give back every page: the whole arena is free and movable. */
	for (unsigned long b = 0; b < PI_ARENA_PAGES / pageblock_nr_pages; b++) {
		if (!isolated[b])
			continue;
		spin_lock_irqsave(&env.zone->lock, flags);
		KEXPECT_TRUE(pageblock_unisolate_and_move_free_pages(env.zone,
								     b0 + b * pageblock_nr_pages));
		spin_unlock_irqrestore(&env.zone->lock, flags);
	}
	for (unsigned long i = 0; i < PI_ARENA_PAGES; i++) {
		if (!is_free[i])
			pi_free_block(b0 + i, 0);
	}
	KEXPECT_EQ(pi_nr_free(env.zone), PI_ARENA_PAGES);
	KEXPECT_EQ(pi_pages_on(env.zone, MIGRATE_MOVABLE), PI_ARENA_PAGES);
	pi_lists_consistent(test, env.zone);
	pi_teardown();
}
