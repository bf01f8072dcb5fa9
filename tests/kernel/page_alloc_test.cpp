/*
 * The page allocator: buddy merging and splitting, page-block types, watermark arithmetic,
 * per-CPU lists, migrate-type fallback, highatomic reserves, the slow path's give-up rules,
 * free-page checks, a randomised stress run and the allocation benchmarks.
 *
 * Each case sets up node 0 over a region of this image (16 MiB, four blocks of the largest
 * order), hands it to the allocator and takes it down again at the end: the machine's own
 * node 0 steps aside meanwhile and comes back with its zonelists and watermarks.
 */
#include <norvu/ktest.h>
#include <norvu/kernel.h>
#include <norvu/mm.h>
#include <norvu/mmzone.h>
#include <norvu/gfp.h>
#include <norvu/string.h>
#include <norvu/random.h>
#include <norvu/sysctl.h>
#include <norvu/swap.h>
#include <norvu/vmstat.h>
#include <norvu/int_sqrt.h>
#include <norvu/jiffies.h>
#include <norvu/poison.h>
#include <norvu/cacheinfo.h>
#include <norvu/kstrtox.h>
#include <arch/setup.h>
#include <norvu/errno.h>
#include <arch/delay.h>
#include <arch/io.h>
#include <arch/msr.h>
#include "../../mm/internal.h"
#include "page_arena.h"

#define PA_ARENA_PAGES		4096UL
DEFINE_PAGE_ARENA(pa, PA_ARENA_PAGES);

static bool pa_setup(struct arena_env *env, bool pcp, bool wmarks, unsigned long dma32_pages = 0)
{
	arena_setup(&pa, env, pcp, wmarks, dma32_pages);
	return true;
}

static void pa_teardown(void)
{
	arena_teardown(&pa);
}

static unsigned long pa_free_pages(struct zone *zone)
{
	unsigned long nr = 0;

	for (int o = 0; o < NR_PAGE_ORDERS; o++) {
		for (int t = 0; t < MIGRATE_TYPES; t++) {
			struct page *page;

			list_for_each_entry(page, &zone->free_area[o].free_list[t], buddy_list)
				nr += 1UL << o;
		}
	}
	return nr;
}

/* The free lists agree with the descriptors and the counters. */
static bool pa_lists_consistent(struct ktest *test, struct zone *zone)
{
	bool ok = true;

	for (int o = 0; o < NR_PAGE_ORDERS; o++) {
		unsigned long n = 0;

		for (int t = 0; t < MIGRATE_TYPES; t++) {
			struct page *page;

			list_for_each_entry(page, &zone->free_area[o].free_list[t], buddy_list) {
				unsigned long pfn = page_to_pfn(page);

				n++;
				ok &= KEXPECT_TRUE(PageBuddy(page));
				ok &= KEXPECT_EQ(buddy_order(page), (unsigned int)o);
				ok &= KEXPECT_EQ(pfn & ((1UL << o) - 1), 0UL);
				ok &= KEXPECT_TRUE(zone_spans_pfn(zone, pfn));
				if (o < (int)pageblock_order)
					ok &= KEXPECT_EQ(get_pfnblock_migratetype(page, pfn), t);
			}
		}
		ok &= KEXPECT_EQ(zone->free_area[o].nr_free, n);
	}
	return ok;
}

/* The whole arena is free again, in blocks of the largest order. */
static void pa_expect_all_free(struct ktest *test, struct arena_env *env)
{
	drain_all_pages(NULL);
	KEXPECT_EQ(pa_free_pages(env->zone), PA_ARENA_PAGES);
	KEXPECT_EQ(env->zone->free_area[MAX_PAGE_ORDER].nr_free,
		   PA_ARENA_PAGES / MAX_ORDER_NR_PAGES);
	KEXPECT_EQ(zone_page_state_snapshot(env->zone, NR_FREE_PAGES), PA_ARENA_PAGES);
	pa_lists_consistent(test, env->zone);
}

static bool pa_on_list(struct zone *zone, struct page *page, unsigned int order, int type)
{
	struct page *p;

	list_for_each_entry(p, &zone->free_area[order].free_list[type], buddy_list) {
		if (p == page)
			return true;
	}
	return false;
}

/* Every cached block is on the list of its order and type. */
static bool pa_pcp_consistent(struct ktest *test, struct per_cpu_pages *pcp)
{
	bool ok = true;
	int count = 0;

	for (int i = 0; i < NR_PCP_LISTS; i++) {
		int order = i < NR_LOWORDER_PCP_LISTS ? i / MIGRATE_PCPTYPES : (int)pageblock_order;
		struct page *page;

		list_for_each_entry(page, &pcp->lists[i], pcp_list) {
			int mt = get_pageblock_migratetype(page);

			count += 1 << order;
			ok &= KEXPECT_EQ(page_to_pfn(page) & ((1UL << order) - 1), 0UL);
			if (i < NR_LOWORDER_PCP_LISTS && mt < MIGRATE_PCPTYPES)
				ok &= KEXPECT_EQ(mt, i % MIGRATE_PCPTYPES);
		}
	}
	ok &= KEXPECT_EQ(count, pcp->count);
	return ok;
}

/* Frees a block of the allocator's own making whose pages all have count 0. */
static void pa_free_block(struct page *page, unsigned int order)
{
	set_page_count(page, 0);
	__free_pages_ok(page, order, FREE_NONE);
}

KTEST(page_alloc, gfp_zone_and_migratetype)
{
	static const struct {
		gfp_t gfp;
		int zone;
		int mt;
	} cases[] = {
		{ GFP_KERNEL, ZONE_NORMAL, MIGRATE_UNMOVABLE },
		{ GFP_DMA, ZONE_DMA, MIGRATE_UNMOVABLE },
		{ GFP_DMA32, ZONE_DMA32, MIGRATE_UNMOVABLE },
		{ GFP_KERNEL | __GFP_MOVABLE, ZONE_NORMAL, MIGRATE_MOVABLE },
		{ GFP_HIGHUSER_MOVABLE, ZONE_MOVABLE, MIGRATE_MOVABLE },
		{ __GFP_MOVABLE | __GFP_DMA32, ZONE_DMA32, MIGRATE_MOVABLE },
		{ __GFP_MOVABLE | __GFP_DMA, ZONE_DMA, MIGRATE_MOVABLE },
		{ __GFP_HIGHMEM, ZONE_NORMAL, MIGRATE_UNMOVABLE },
		{ GFP_KERNEL | __GFP_RECLAIMABLE, ZONE_NORMAL, MIGRATE_RECLAIMABLE },
	};

	for (const auto &c : cases) {
		KEXPECT_EQ(gfp_zone(c.gfp), c.zone);
		KEXPECT_EQ(gfp_migratetype(c.gfp), c.mt);
	}
	KEXPECT_EQ(GFP_TRANSHUGE, 0x1c24cau);
	KEXPECT_EQ(fallbacks[MIGRATE_UNMOVABLE][0], MIGRATE_RECLAIMABLE);
	KEXPECT_EQ(fallbacks[MIGRATE_UNMOVABLE][1], MIGRATE_MOVABLE);
	KEXPECT_EQ(fallbacks[MIGRATE_MOVABLE][0], MIGRATE_RECLAIMABLE);
	KEXPECT_EQ(fallbacks[MIGRATE_MOVABLE][1], MIGRATE_UNMOVABLE);
	KEXPECT_EQ(fallbacks[MIGRATE_RECLAIMABLE][0], MIGRATE_UNMOVABLE);
	KEXPECT_EQ(fallbacks[MIGRATE_RECLAIMABLE][1], MIGRATE_MOVABLE);
	KEXPECT_EQ(int_sqrt(67108864UL), 8192UL);
	KEXPECT_EQ(int_sqrt(15UL), 3UL);
}

KTEST(page_alloc, zonelist_order_and_boot_options)
{
	nodemask_t saved[NR_NODE_STATES];
	nodemask_t used;

	memcpy(saved, node_states, sizeof(saved));
	for (int st = 0; st < NR_NODE_STATES; st++)
		nodes_clear(node_states[st]);
	for (int n = 0; n < 3; n++)
		node_set_state(n, N_MEMORY);
	node_set_state(0, N_CPU);
	numa_set_distance(3, 0, 30);
	numa_set_distance(3, 1, 20);
	numa_set_distance(3, 2, 20);

	/* A node without memory starts its order with the nearest node that has memory. */
	nodes_clear(used);
	KEXPECT_EQ(find_next_best_node(3, &used), 1);
	KEXPECT_EQ(find_next_best_node(3, &used), 2);
	KEXPECT_EQ(find_next_best_node(3, &used), 0);
	KEXPECT_EQ(find_next_best_node(3, &used), NUMA_NO_NODE);
	/* Among equals, nodes numbered below lose to nodes above. */
	nodes_clear(used);
	KEXPECT_EQ(find_next_best_node(1, &used), 1);
	KEXPECT_EQ(find_next_best_node(1, &used), 2);
	KEXPECT_EQ(find_next_best_node(1, &used), 0);
	numa_set_distance(3, 0, 0);
	numa_set_distance(3, 1, 0);
	numa_set_distance(3, 2, 0);
	memcpy(node_states, saved, sizeof(saved));

	/* The unevictable list head is never used: its links are poisoned. */
	static struct lruvec lv;

	lruvec_init(&lv);
	KEXPECT_TRUE(lv.lists[LRU_UNEVICTABLE].next == (struct list_head *)LIST_POISON1);
	KEXPECT_TRUE(list_empty(&lv.lists[LRU_ACTIVE_FILE]));

	KEXPECT_EQ(accept_memory_parse("eager"), 0);
	KEXPECT_EQ(accept_memory_parse("lazy"), 0);
	KEXPECT_EQ(accept_memory_parse("sometimes"), -EINVAL);
}

KTEST(page_alloc, pageblock_flags)
{
	struct arena_env env;

	KASSERT_TRUE(pa_setup(&env, false, false));
	struct page *b0 = pfn_to_page(env.start_pfn);
	struct page *b1 = b0 + pageblock_nr_pages;

	/* Every block starts movable; neighbours sharing a word are independent. */
	KEXPECT_EQ(get_pageblock_migratetype(b0), MIGRATE_MOVABLE);
	set_pageblock_migratetype(b0, MIGRATE_UNMOVABLE);
	set_pageblock_migratetype(b1, MIGRATE_CMA);
	KEXPECT_EQ(get_pageblock_migratetype(b0), MIGRATE_UNMOVABLE);
	KEXPECT_EQ(get_pageblock_migratetype(b1 + 17), MIGRATE_CMA);

	/* The isolate bit overrides the type and is cleared by the next type store. */
	set_pfnblock_bit(b1, page_to_pfn(b1), PB_migrate_isolate);
	KEXPECT_EQ(get_pageblock_migratetype(b1), MIGRATE_ISOLATE);
	KEXPECT_TRUE(get_pfnblock_bit(b1, page_to_pfn(b1), PB_migrate_isolate));
	set_pageblock_migratetype(b1, MIGRATE_ISOLATE);		/* ignored */
	KEXPECT_EQ(get_pageblock_migratetype(b1), MIGRATE_ISOLATE);
	set_pageblock_migratetype(b1, MIGRATE_RECLAIMABLE);
	KEXPECT_EQ(get_pageblock_migratetype(b1), MIGRATE_RECLAIMABLE);

	set_pfnblock_bit(b0, page_to_pfn(b0), PB_compact_skip);
	KEXPECT_TRUE(get_pfnblock_bit(b0, page_to_pfn(b0), PB_compact_skip));
	KEXPECT_EQ(get_pageblock_migratetype(b0), MIGRATE_UNMOVABLE);
	clear_pfnblock_bit(b0, page_to_pfn(b0), PB_compact_skip);
	KEXPECT_FALSE(get_pfnblock_bit(b0, page_to_pfn(b0), PB_compact_skip));

	/* Only the two single bits may be asked for (this warns once). */
	KEXPECT_FALSE(get_pfnblock_bit(b0, page_to_pfn(b0), PB_migrate_0));

	/* init_pageblock_migratetype() sets type and isolation in one update. */
	init_pageblock_migratetype(b0, MIGRATE_MOVABLE, true);
	KEXPECT_EQ(get_pageblock_migratetype(b0), MIGRATE_ISOLATE);
	init_pageblock_migratetype(b0, MIGRATE_MOVABLE, false);
	KEXPECT_EQ(get_pageblock_migratetype(b0), MIGRATE_MOVABLE);

	/* Without mobility grouping the mergeable types are stored as unmovable. */
	page_group_by_mobility_disabled = 1;
	set_pageblock_migratetype(b0, MIGRATE_MOVABLE);
	KEXPECT_EQ(get_pageblock_migratetype(b0), MIGRATE_UNMOVABLE);
	KEXPECT_EQ(gfp_migratetype(GFP_HIGHUSER_MOVABLE), MIGRATE_UNMOVABLE);
	set_pageblock_migratetype(b0, MIGRATE_CMA);
	KEXPECT_EQ(get_pageblock_migratetype(b0), MIGRATE_CMA);
	page_group_by_mobility_disabled = 0;

	/* The last-CPU field is exchanged atomically and leaves zone and node alone. */
	struct folio *folio = (struct folio *)b0;
	unsigned long zone_bits = b0->flags.f >> ZONES_PGSHIFT;

	KEXPECT_EQ(folio_xchg_last_cpupid(folio, 12345), (int)LAST_CPUPID_MASK);
	KEXPECT_EQ(folio_xchg_last_cpupid(folio, 7), 12345);
	KEXPECT_EQ(b0->flags.f >> ZONES_PGSHIFT, zone_bits);
	pa_teardown();
}

/* One block of 64 pages, freed in pieces: which free blocks result inside it. */
KTEST(page_alloc, buddy_merging_table)
{
	struct piece {
		unsigned int off, order;
	};
	static const struct {
		struct piece frees[5];
		unsigned int nr_frees;
		struct piece expect[4];
		unsigned int nr_expect;
	} cases[] = {
		/* Both order-3 halves of an order-4 block whose order-4 buddy is free. */
		{ { { 16, 4 }, { 8, 3 }, { 0, 3 } }, 3, { { 0, 5 } }, 1 },
		{ { { 0, 3 } }, 1, { { 0, 3 } }, 1 },
		{ { { 8, 3 }, { 0, 3 } }, 2, { { 0, 4 } }, 1 },
		{ { { 0, 0 }, { 1, 0 }, { 2, 1 }, { 4, 2 } }, 4, { { 0, 3 } }, 1 },
		{ { { 1, 0 }, { 2, 1 } }, 2, { { 1, 0 }, { 2, 1 } }, 2 },
		{ { { 3, 0 }, { 4, 2 }, { 8, 3 } }, 3, { { 3, 0 }, { 4, 2 }, { 8, 3 } }, 3 },
		{ { { 32, 5 } }, 1, { { 32, 5 } }, 1 },
		{ { { 4, 2 }, { 0, 2 }, { 12, 2 }, { 8, 2 } }, 4, { { 0, 4 } }, 1 },
	};
	struct arena_env env;

	KASSERT_TRUE(pa_setup(&env, false, false));
	for (const auto &c : cases) {
		/* An order-7 block keeps the 64 pages' outer buddies allocated. */
		struct page *outer = alloc_pages(GFP_KERNEL, 7);

		KASSERT_TRUE(outer != nullptr);
		struct page *q = outer;

		for (unsigned int i = 0; i < c.nr_frees; i++)
			pa_free_block(q + c.frees[i].off, c.frees[i].order);

		unsigned int found = 0;

		for (unsigned int off = 0; off < 64; off++) {
			if (!PageBuddy(q + off))
				continue;
			bool match = false;

			for (unsigned int e = 0; e < c.nr_expect; e++) {
				if (c.expect[e].off == off && c.expect[e].order == buddy_order(q + off))
					match = true;
			}
			KEXPECT_TRUE(match);
			found++;
		}
		KEXPECT_EQ(found, c.nr_expect);
		pa_lists_consistent(test, env.zone);

		/* Give back the rest, page by page: everything merges again. */
		bool is_free[128] = { };

		for (unsigned int off = 0; off < 128;) {
			if (PageBuddy(q + off)) {
				for (unsigned int i = 0; i < (1u << buddy_order(q + off)); i++)
					is_free[off + i] = true;
				off += 1u << buddy_order(q + off);
				continue;
			}
			off++;
		}
		for (unsigned int off = 0; off < 128; off++) {
			if (!is_free[off])
				pa_free_block(q + off, 0);
		}
	}
	pa_expect_all_free(test, &env);
	pa_teardown();
}

KTEST(page_alloc, splitting_orders)
{
	struct arena_env env;

	KASSERT_TRUE(pa_setup(&env, false, false));
	pa_expect_all_free(test, &env);
	for (unsigned int order = 0; order <= MAX_PAGE_ORDER; order++) {
		struct page *page = alloc_pages(GFP_KERNEL, order);

		KASSERT_TRUE(page != nullptr);
		KEXPECT_EQ(page_to_pfn(page) & ((1UL << order) - 1), 0UL);
		KEXPECT_EQ(page_ref_count(page), 1);
		/* One block of each order from @order to 9 split off a largest block. */
		for (unsigned int o = order; o < MAX_PAGE_ORDER; o++)
			KEXPECT_EQ(env.zone->free_area[o].nr_free, 1UL);
		KEXPECT_EQ(pa_free_pages(env.zone), PA_ARENA_PAGES - (1UL << order));
		__free_pages(page, order);
		pa_expect_all_free(test, &env);
	}
	/* Order 11 does not exist (this warns once). */
	KEXPECT_TRUE(alloc_pages(GFP_KERNEL, MAX_PAGE_ORDER + 1) == nullptr);
	KEXPECT_TRUE(alloc_pages(GFP_KERNEL | __GFP_NOWARN, MAX_PAGE_ORDER + 1) == nullptr);
	pa_teardown();
}

KTEST(page_alloc, page_block_types_at_merge)
{
	struct arena_env env;

	KASSERT_TRUE(pa_setup(&env, false, false));

	/* A movable block does not merge with a free CMA buddy, but merges an unmovable one. */
	static const struct {
		int buddy_type;
		bool merges;
	} cases[] = {
		{ MIGRATE_CMA, false },
		{ MIGRATE_HIGHATOMIC, false },
		{ MIGRATE_UNMOVABLE, true },
		{ MIGRATE_RECLAIMABLE, true },
	};
	for (const auto &c : cases) {
		struct page *r = alloc_pages(GFP_KERNEL, MAX_PAGE_ORDER);

		KASSERT_TRUE(r != nullptr);
		set_pageblock_migratetype(r, MIGRATE_MOVABLE);
		set_pageblock_migratetype(r + 512, c.buddy_type);
		pa_free_block(r + 512, pageblock_order);
		KEXPECT_TRUE(PageBuddy(r + 512));
		pa_free_block(r, pageblock_order);
		if (c.merges) {
			KEXPECT_TRUE(PageBuddy(r));
			KEXPECT_EQ(buddy_order(r), (unsigned int)MAX_PAGE_ORDER);
			KEXPECT_EQ(get_pageblock_migratetype(r + 512), MIGRATE_MOVABLE);
		} else {
			KEXPECT_EQ(buddy_order(r), (unsigned int)pageblock_order);
			KEXPECT_EQ(buddy_order(r + 512), (unsigned int)pageblock_order);
			KEXPECT_TRUE(pa_on_list(env.zone, r + 512, pageblock_order, c.buddy_type));
			KEXPECT_TRUE(pa_on_list(env.zone, r, pageblock_order, MIGRATE_MOVABLE));
		}
		pa_lists_consistent(test, env.zone);
	}
	pa_teardown();

	/* An order-10 block whose halves are isolated and movable lands as two order-9 blocks. */
	KASSERT_TRUE(pa_setup(&env, false, false));
	struct page *r = alloc_pages(GFP_KERNEL, MAX_PAGE_ORDER);

	KASSERT_TRUE(r != nullptr);
	set_pageblock_migratetype(r, MIGRATE_MOVABLE);
	set_pfnblock_bit(r + 512, page_to_pfn(r + 512), PB_migrate_isolate);
	unsigned long free_before = zone_page_state_snapshot(env.zone, NR_FREE_PAGES);
	__free_pages(r, MAX_PAGE_ORDER);
	KEXPECT_EQ(buddy_order(r), (unsigned int)pageblock_order);
	KEXPECT_EQ(buddy_order(r + 512), (unsigned int)pageblock_order);
	KEXPECT_TRUE(list_first_entry(&env.zone->free_area[pageblock_order]
					       .free_list[MIGRATE_ISOLATE],
				      struct page, buddy_list) == r + 512);
	/* Isolated free pages are not counted as free. */
	KEXPECT_EQ(zone_page_state_snapshot(env.zone, NR_FREE_PAGES), free_before + 512);
	KEXPECT_EQ(move_freepages_block(env.zone, r + 512, MIGRATE_ISOLATE, MIGRATE_MOVABLE),
		   512);
	KEXPECT_EQ(get_pageblock_migratetype(r + 512), MIGRATE_MOVABLE);
	KEXPECT_EQ(zone_page_state_snapshot(env.zone, NR_FREE_PAGES), free_before + 1024);
	pa_lists_consistent(test, env.zone);
	pa_teardown();
}

KTEST(page_alloc, partially_referenced_and_compound_blocks)
{
	struct arena_env env;

	KASSERT_TRUE(pa_setup(&env, false, false));

	/* A non-compound order-2 block still held by another: its tail goes back at once. */
	struct page *p = alloc_pages(GFP_KERNEL, 2);

	KASSERT_TRUE(p != nullptr);
	get_page(p);
	__free_pages(p, 2);
	KEXPECT_EQ(page_ref_count(p), 1);
	KEXPECT_FALSE(PageBuddy(p));
	KEXPECT_TRUE(PageBuddy(p + 1));
	KEXPECT_EQ(buddy_order(p + 1), 0u);
	KEXPECT_TRUE(PageBuddy(p + 2));
	KEXPECT_EQ(buddy_order(p + 2), 1u);
	put_page(p);
	pa_expect_all_free(test, &env);

	/* Compound pages: head, tails and the second and third pages' fields. */
	for (unsigned int order = 1; order <= 4; order++) {
		struct page *head = alloc_pages(GFP_KERNEL | __GFP_COMP, order);
		KASSERT_TRUE(head != nullptr);
		struct folio *folio = page_folio(head);

		KEXPECT_TRUE(PageHead(head));
		KEXPECT_EQ(folio_order(folio), order);
		KEXPECT_EQ(folio_nr_pages(folio), 1L << order);
		for (unsigned int i = 1; i < (1u << order); i++) {
			KEXPECT_TRUE(PageTail(head + i));
			KEXPECT_TRUE(compound_head(head + i) == head);
			KEXPECT_TRUE(page_folio(head + i) == folio);
			if (i >= 3)
				KEXPECT_TRUE((head + i)->mapping == TAIL_MAPPING);
		}
		KEXPECT_EQ(atomic_read(&folio->_large_mapcount), -1);
		KEXPECT_EQ(atomic_read(&folio->_entire_mapcount), -1);
		KEXPECT_EQ(folio->_mm_id_mapcount[0], -1);
		if (order > 1)
			KEXPECT_TRUE(list_empty(&folio->_deferred_list));
		check_pages_enabled = true;
		unsigned long before = pa_free_pages(env.zone);

		__free_pages(head, order);
		check_pages_enabled = false;
		/* Freed whole: no page of it was found bad. */
		KEXPECT_EQ(pa_free_pages(env.zone), before + (1UL << order));
	}
	pa_expect_all_free(test, &env);

	/* An order-1 folio has no third page: the descriptor after it is not touched. */
	struct page *x = alloc_pages(GFP_KERNEL, 2);

	KASSERT_TRUE(x != nullptr);
	struct page saved = x[2];

	memset(&x[2].lru, 0x5a, 3 * sizeof(unsigned long));
	saved = x[2];
	pa_free_block(x, 1);
	struct page *o1 = alloc_pages(GFP_KERNEL | __GFP_COMP, 1);

	KEXPECT_TRUE(o1 == x);
	KEXPECT_EQ(memcmp(&x[2], &saved, sizeof(saved)), 0);
	memset(&x[2].lru, 0, 3 * sizeof(unsigned long));
	INIT_LIST_HEAD(&x[2].lru);
	if (o1)
		__free_pages(o1, 1);
	pa_free_block(x + 2, 1);

	/* A folio of order > 0 is large and reverse-mappable. */
	struct folio *f = folio_alloc(GFP_KERNEL, 2);

	KASSERT_TRUE(f != nullptr);
	KEXPECT_TRUE(folio_test_large_rmappable(f));
	folio_put(f);
	pa_expect_all_free(test, &env);
	pa_teardown();
}

KTEST(page_alloc, trylock_free_is_deferred)
{
	struct arena_env env;
	unsigned long flags;

	KASSERT_TRUE(pa_setup(&env, false, false));
	struct page *a = alloc_pages(GFP_KERNEL, 4);
	struct page *b = alloc_pages(GFP_KERNEL, 4);

	KASSERT_TRUE(a && b);
	set_page_count(a, 0);
	set_page_count(b, 0);

	spin_lock_irqsave(&env.zone->lock, flags);
	__free_pages_ok(a, 4, FREE_TRYLOCK);
	spin_unlock_irqrestore(&env.zone->lock, flags);
	KEXPECT_FALSE(PageBuddy(a));
	KEXPECT_FALSE(llist_empty(&env.zone->trylock_free_pages));

	/* The next ordinary free into the zone takes the deferred block along. */
	__free_pages_ok(b, 4, FREE_NONE);
	KEXPECT_TRUE(llist_empty(&env.zone->trylock_free_pages));
	pa_expect_all_free(test, &env);
	pa_teardown();
}

/* A zone record with no memory behind it, for the arithmetic of the checks. */
static struct zone pa_fake_zone;

static void pa_fake_zone_reset(void)
{
	memset(&pa_fake_zone, 0, sizeof(pa_fake_zone));
	for (int o = 0; o < NR_PAGE_ORDERS; o++) {
		for (int t = 0; t < MIGRATE_TYPES; t++)
			INIT_LIST_HEAD(&pa_fake_zone.free_area[o].free_list[t]);
	}
}

KTEST(page_alloc, watermark_arithmetic)
{
	static const struct {
		unsigned long mark;
		long reserve;		/* lowmem_reserve[ZONE_NORMAL] */
		unsigned long highatomic;
		long cma;
		unsigned int flags;
		long free_pass;		/* passes with this, fails with one less */
	} cases[] = {
		{ 100, 0, 0, 0, ALF_WMARK_MIN, 101 },
		{ 100, 50, 0, 0, ALF_WMARK_MIN, 151 },
		/* GFP_ATOMIC in the slow path: 800 - 400, then - 100. */
		{ 800, 0, 0, 0, ALF_MIN_RESERVE | ALF_NON_BLOCK, 301 },
		{ 800, 20, 0, 0, ALF_MIN_RESERVE | ALF_NON_BLOCK, 321 },
		{ 800, 0, 0, 0, ALF_MIN_RESERVE, 401 },
		{ 800, 0, 0, 0, ALF_OOM, 401 },
		{ 800, 0, 0, 0, ALF_MIN_RESERVE | ALF_NON_BLOCK | ALF_OOM, 151 },
		/* The highatomic reserve is not free for ordinary requests. */
		{ 100, 0, 50, 0, ALF_WMARK_MIN, 151 },
		{ 100, 0, 50, 0, ALF_OOM, 51 },
		/* CMA pages are free only for requests that may use them. */
		{ 100, 0, 0, 30, ALF_WMARK_MIN, 131 },
		{ 100, 0, 0, 30, ALF_CMA, 101 },
		{ 0, 0, 0, 0, ALF_WMARK_MIN, 1 },
	};

	for (const auto &c : cases) {
		pa_fake_zone_reset();
		pa_fake_zone.lowmem_reserve[ZONE_NORMAL] = c.reserve;
		pa_fake_zone.nr_free_highatomic = c.highatomic;
		atomic_long_set(&pa_fake_zone.vm_stat[NR_FREE_CMA_PAGES], c.cma);
		KEXPECT_TRUE(__zone_watermark_ok(&pa_fake_zone, 0, c.mark, ZONE_NORMAL, c.flags,
						 c.free_pass));
		KEXPECT_FALSE(__zone_watermark_ok(&pa_fake_zone, 0, c.mark, ZONE_NORMAL,
						  c.flags, c.free_pass - 1));
		/* The reserve of another zone index does not count. */
		KEXPECT_TRUE(__zone_watermark_ok(&pa_fake_zone, 0, c.mark, ZONE_DMA32, c.flags,
						 c.free_pass));
	}

	/* Higher orders need a block of a type the request may use. */
	static const struct {
		int type;
		unsigned int block_order;
		unsigned int flags;
		bool pass;
	} orders[] = {
		{ MIGRATE_MOVABLE, 1, ALF_WMARK_MIN, true },
		{ MIGRATE_UNMOVABLE, 3, ALF_WMARK_MIN, true },
		{ MIGRATE_RECLAIMABLE, 2, ALF_WMARK_MIN, true },
		{ MIGRATE_MOVABLE, 0, ALF_WMARK_MIN, false },
		{ MIGRATE_HIGHATOMIC, 2, ALF_WMARK_MIN, false },
		{ MIGRATE_HIGHATOMIC, 2, ALF_HIGHATOMIC, true },
		{ MIGRATE_HIGHATOMIC, 2, ALF_OOM, true },
		{ MIGRATE_CMA, 2, ALF_WMARK_MIN, false },
		{ MIGRATE_CMA, 2, ALF_CMA, true },
		{ MIGRATE_ISOLATE, 5, ALF_CMA | ALF_HIGHATOMIC, false },
	};
	static struct page dummy;

	for (const auto &c : orders) {
		pa_fake_zone_reset();
		list_add(&dummy.buddy_list, &pa_fake_zone.free_area[c.block_order].free_list[c.type]);
		pa_fake_zone.free_area[c.block_order].nr_free = 1;
		KEXPECT_EQ(__zone_watermark_ok(&pa_fake_zone, 1, 100, ZONE_NORMAL, c.flags, 1000),
			   c.pass);
		/* 2^order - 1 pages are unusable for the request (OOM victims halve the mark). */
		long edge = 1 + ((c.flags & ALF_OOM) ? 50 : 100);

		KEXPECT_FALSE(__zone_watermark_ok(&pa_fake_zone, 1, 100, ZONE_NORMAL, c.flags,
						  edge));
		KEXPECT_EQ(__zone_watermark_ok(&pa_fake_zone, 1, 100, ZONE_NORMAL, c.flags,
					       edge + 1), c.pass);
	}
}

/* A node record with zones of given sizes and no memory, for the reserve arithmetic. */
static void pa_fake_node(const unsigned long *managed)
{
	arena_swap_in_node(&pa);
	pgdat_init_internals(&pa.pgdat);
	pa.pgdat.per_cpu_nodestats = &boot_nodestats;
	for (int j = 0; j < MAX_NR_ZONES; j++) {
		zone_init_internals(&pa.pgdat.node_zones[j], (enum zone_type)j, 0, managed[j]);
		pa.pgdat.node_zones[j].present_pages = managed[j];
	}
	node_set_state(0, N_POSSIBLE);
	node_set_state(0, N_ONLINE);
	node_set_state(0, N_MEMORY);
	build_all_zonelists(NULL);
}

static int pa_sysctl_write(const char *name, const char *text)
{
	const struct ctl_table *t = sysctl_find_entry("vm", name);
	char buf[64];
	size_t len = strlen(text);
	loff_t pos = 0;

	if (!t)
		return -ENOENT;
	strscpy(buf, text, sizeof(buf));
	return t->proc_handler(t, 1, buf, &len, &pos);
}

KTEST(page_alloc, watermarks_and_reserves)
{
	int saved_min_free = min_free_kbytes, saved_user = user_min_free_kbytes;
	int saved_ratio[MAX_NR_ZONES];

	memcpy(saved_ratio, sysctl_lowmem_reserve_ratio, sizeof(saved_ratio));

	/* The worked example: min 2000, gaps of max(500, 1000). */
	static const unsigned long managed[MAX_NR_ZONES] = { 0, 0, 1000000, 40000, 0 };

	pa_fake_node(managed);
	min_free_kbytes = 8000;
	setup_per_zone_wmarks();
	struct zone *normal = &pa.pgdat.node_zones[ZONE_NORMAL];
	struct zone *movable = &pa.pgdat.node_zones[ZONE_MOVABLE];

	KEXPECT_EQ(normal->_watermark[WMARK_MIN], 2000UL);
	KEXPECT_EQ(normal->_watermark[WMARK_LOW], 3000UL);
	KEXPECT_EQ(normal->_watermark[WMARK_HIGH], 4000UL);
	KEXPECT_EQ(normal->_watermark[WMARK_PROMO], 5000UL);
	KEXPECT_EQ(movable->_watermark[WMARK_MIN], 39UL);

	/* The movable zone's minimum is a thousandth of it, kept between 32 and 128. */
	static const struct {
		unsigned long managed, min;
	} movables[] = { { 40000, 39 }, { 10000, 32 }, { 200000, 128 }, { 0, 32 } };
	for (const auto &c : movables) {
		atomic_long_set(&movable->managed_pages, (long)c.managed);
		setup_per_zone_wmarks();
		KEXPECT_EQ(movable->_watermark[WMARK_MIN], c.min);
	}
	atomic_long_set(&movable->managed_pages, 0);
	movable->present_pages = 0;

	/* Default min_free_kbytes: 1,048,576 usable pages give the square root of 67,108,864. */
	atomic_long_set(&normal->managed_pages, 1048576);
	memset(normal->_watermark, 0, sizeof(normal->_watermark));
	user_min_free_kbytes = -1;
	KEXPECT_EQ(nr_free_buffer_pages(), 1048576UL);
	calculate_min_free_kbytes();
	KEXPECT_EQ(min_free_kbytes, 8192);
	/* A larger user value is kept. */
	KEXPECT_EQ(pa_sysctl_write("min_free_kbytes", "65536"), 0);
	KEXPECT_EQ(user_min_free_kbytes, 65536);
	memset(normal->_watermark, 0, sizeof(normal->_watermark));
	calculate_min_free_kbytes();
	KEXPECT_EQ(min_free_kbytes, 65536);

	/* watermark_scale_factor is bounded by 1 and 3000. */
	KEXPECT_EQ(pa_sysctl_write("watermark_scale_factor", "5000"), -EINVAL);
	KEXPECT_EQ(watermark_scale_factor, 10);
	KEXPECT_EQ(pa_sysctl_write("percpu_pagelist_high_fraction", "5"), -EINVAL);
	KEXPECT_EQ(percpu_pagelist_high_fraction, 0);

	pa_teardown();
	min_free_kbytes = saved_min_free;
	user_min_free_kbytes = saved_user;

	/* Lowmem reserves: the pages of the higher zones over the zone's ratio. */
	static const unsigned long three[MAX_NR_ZONES] = { 4000, 100000, 500000, 0, 0 };

	pa_fake_node(three);
	setup_per_zone_lowmem_reserve();
	struct zone *dma = &pa.pgdat.node_zones[ZONE_DMA];
	struct zone *dma32 = &pa.pgdat.node_zones[ZONE_DMA32];

	KEXPECT_EQ(dma->lowmem_reserve[ZONE_DMA], 0L);
	KEXPECT_EQ(dma->lowmem_reserve[ZONE_DMA32], 100000L / 256);
	KEXPECT_EQ(dma->lowmem_reserve[ZONE_NORMAL], 600000L / 256);
	KEXPECT_EQ(dma->lowmem_reserve[ZONE_DEVICE], 600000L / 256);
	KEXPECT_EQ(dma32->lowmem_reserve[ZONE_NORMAL], 500000L / 256);
	KEXPECT_EQ(dma32->lowmem_reserve[ZONE_DMA], 0L);

	/* Text that is not a number changes nothing; values below 1 are stored as 0. */
	KEXPECT_NE(pa_sysctl_write("lowmem_reserve_ratio", "7 abc"), 0);
	KEXPECT_EQ(sysctl_lowmem_reserve_ratio[ZONE_DMA], 256);
	KEXPECT_EQ(pa_sysctl_write("lowmem_reserve_ratio", "-5 256 32 0 0"), 0);
	KEXPECT_EQ(sysctl_lowmem_reserve_ratio[ZONE_DMA], 0);
	KEXPECT_EQ(dma->lowmem_reserve[ZONE_NORMAL], 0L);
	KEXPECT_EQ(dma32->lowmem_reserve[ZONE_NORMAL], 500000L / 256);

	/* The reserve total: largest reserve plus the high watermark, capped at the zone. */
	calculate_totalreserve_pages();
	KEXPECT_EQ(pa.pgdat.totalreserve_pages,
		   (unsigned long)(500000 / 256) + high_wmark_pages(dma32) +
			   high_wmark_pages(&pa.pgdat.node_zones[ZONE_NORMAL]) +
			   high_wmark_pages(dma));

	/* Mobility grouping goes off below 3072 usable pages. */
	static const unsigned long tiny[MAX_NR_ZONES] = { 0, 0, 3071, 0, 0 };

	pa_teardown();
	pa_fake_node(tiny);
	KEXPECT_EQ(page_group_by_mobility_disabled, 1);
	pa_teardown();
	memcpy(sysctl_lowmem_reserve_ratio, saved_ratio, sizeof(saved_ratio));
	page_group_by_mobility_disabled = 0;

	/* numa_zonelist_order takes 'd' or 'n' words only. */
	KEXPECT_EQ(pa_sysctl_write("numa_zonelist_order", "default"), 0);
	KEXPECT_EQ(pa_sysctl_write("numa_zonelist_order", "Node"), 0);
	KEXPECT_EQ(pa_sysctl_write("numa_zonelist_order", "zone"), -EINVAL);
}

KTEST(page_alloc, pcp_limits)
{
	static const struct {
		unsigned long managed;
		int batch;
	} batches[] = {
		{ 1048576, 63 }, { 4194304, 63 }, { 8192, 1 }, { 16384, 3 }, { 8191, 0 },
		{ 0, 0 }, { 65536, 15 },
	};

	for (const auto &c : batches) {
		pa_fake_zone_reset();
		atomic_long_set(&pa_fake_zone.managed_pages, (long)c.managed);
		KEXPECT_EQ(zone_batchsize(&pa_fake_zone), c.batch);
	}

	/* High: the low watermark (or a fraction of the zone) over the node's CPUs. */
	pa_fake_zone_reset();
	atomic_long_set(&pa_fake_zone.managed_pages, 80000);
	pa_fake_zone._watermark[WMARK_LOW] = 4000;
	int cpus = 0, cpu;

	for_each_online_cpu(cpu) {
		if (cpu_to_node(cpu) == 0)
			cpus++;
	}

	KEXPECT_EQ(zone_highsize(&pa_fake_zone, 15, 0, 0), max(4000 / cpus, 60));
	KEXPECT_EQ(zone_highsize(&pa_fake_zone, 15, 0, 8), max(10000 / cpus, 60));
	KEXPECT_EQ(zone_highsize(&pa_fake_zone, 15, 1, 8), max(10000 / (cpus + 1), 60));
	KEXPECT_EQ(zone_highsize(&pa_fake_zone, 2000, 0, 8), max(10000 / cpus, 8000));
}

KTEST(page_alloc, pcp_refill_spill_and_drain)
{
	struct arena_env env;

	KASSERT_TRUE(pa_setup(&env, true, false));
	struct zone *zone = env.zone;
	struct per_cpu_pages *pcp = this_cpu_ptr(zone->per_cpu_pageset);

	KASSERT_TRUE(zone->per_cpu_pageset != nullptr);
	KEXPECT_EQ(pcp->batch, max(1, zone_batchsize(zone)));
	KEXPECT_GE(pcp->high_min, 4 * pcp->batch);
	KEXPECT_GE(pcp->high_max, pcp->high_min);

	/* A data-cache slice of more than three batches keeps a batch through high-order frees. */
	unsigned int cpu = (unsigned int)smp_processor_id();
	struct cpu_cacheinfo *ci = get_cpu_cacheinfo(cpu);

	ci->per_cpu_data_slice_size = (unsigned int)(4 * pcp->batch) << PAGE_SHIFT;
	setup_pcp_cacheinfo(cpu);
	KEXPECT_TRUE(pcp->flags & PCP_KEEP_BATCH);
	ci->per_cpu_data_slice_size = (unsigned int)(3 * pcp->batch) << PAGE_SHIFT;
	setup_pcp_cacheinfo(cpu);
	KEXPECT_FALSE(pcp->flags & PCP_KEEP_BATCH);
	ci->per_cpu_data_slice_size = 0;

	/*
	 * Allocating without freeing: refills grow (alloc_factor) and the list keeps what a
	 * refill took beyond the block handed out.
	 */
	unsigned long free_before = pa_free_pages(zone);
	struct page *pages[64];

	for (auto &q : pages) {
		q = alloc_pages(GFP_KERNEL, 0);
		KASSERT_TRUE(q != nullptr);
	}
	KEXPECT_GT(pcp->alloc_factor, 0);
	KEXPECT_GT(pcp->count, 0);
	KEXPECT_EQ(pa_free_pages(zone), free_before - 64 - (unsigned long)pcp->count);
	pa_pcp_consistent(test, pcp);
	for (auto &q : pages)
		__free_page(q);
	/* Every free halves the refill factor. */
	KEXPECT_EQ(pcp->alloc_factor, 0);
	KEXPECT_LE(pcp->count, pcp->high_max);
	pa_pcp_consistent(test, pcp);

	/* Each list holds its (order, type) only. */
	struct page *o3 = alloc_pages(GFP_KERNEL | __GFP_MOVABLE, 3);
	struct page *o9 = alloc_pages(GFP_KERNEL | __GFP_MOVABLE, pageblock_order);

	KASSERT_TRUE(o3 != nullptr && o9 != nullptr);
	__free_pages(o3, 3);
	__free_pages(o9, pageblock_order);
	pa_pcp_consistent(test, pcp);

	/* A drain empties every cache and gives every page back. */
	drain_all_pages(zone);
	KEXPECT_EQ(pcp->count, 0);
	for (int i = 0; i < NR_PCP_LISTS; i++)
		KEXPECT_TRUE(list_empty(&pcp->lists[i]));
	pa_expect_all_free(test, &env);

	/* A run of order-2 frees without allocation spills up to batch x 32 at once. */
	struct page *blocks[128];
	int n = 0;

	for (auto &b : blocks) {
		b = alloc_pages(GFP_KERNEL, 2);
		if (b)
			n++;
	}
	KEXPECT_EQ(n, 128);
	int peak = 0;

	for (auto &b : blocks) {
		if (b)
			__free_pages(b, 2);
		peak = max(peak, pcp->count);
	}
	KEXPECT_LE(pcp->count, pcp->high_max);
	KEXPECT_GT(peak, 0);
	drain_local_pages(zone);
	KEXPECT_EQ(pcp->count, 0);

	/* Disabled caches (memory offlining) let every free through. */
	zone_pcp_disable(zone);
	KEXPECT_EQ(pcp->high_max, 0);
	struct page *d = alloc_pages(GFP_KERNEL, 0);

	KASSERT_TRUE(d != nullptr);
	__free_page(d);
	KEXPECT_EQ(pcp->count, 0);
	zone_pcp_enable(zone);
	KEXPECT_EQ(pcp->high_max, zone->pageset_high_max);

	/* A manual high fraction fixes high_min = high_max. */
	KEXPECT_EQ(pa_sysctl_write("percpu_pagelist_high_fraction", "8"), 0);
	KEXPECT_EQ(pcp->high_min, pcp->high_max);
	KEXPECT_EQ(pa_sysctl_write("percpu_pagelist_high_fraction", "5"), -EINVAL);
	KEXPECT_EQ(percpu_pagelist_high_fraction, 8);
	KEXPECT_EQ(pa_sysctl_write("percpu_pagelist_high_fraction", "0"), 0);
	KEXPECT_LE(pcp->high_min, pcp->high_max);

	pa_expect_all_free(test, &env);
	pa_teardown();

	/* The boot caches (high 0) spill every freed page at once. */
	KASSERT_TRUE(pa_setup(&env, false, false));
	pcp = this_cpu_ptr(env.zone->per_cpu_pageset);
	struct page *p = alloc_pages(GFP_KERNEL, 0);
	KASSERT_TRUE(p != nullptr);
	KEXPECT_EQ(pcp->count, 0);
	__free_page(p);
	KEXPECT_EQ(pcp->count, 0);
	KEXPECT_TRUE(PageBuddy(pfn_to_page(env.start_pfn)));
	pa_expect_all_free(test, &env);
	pa_teardown();
}

/* Allocates the whole arena as largest blocks, the first of which the caller then shapes. */
static bool pa_take_all(struct page **blocks)
{
	for (unsigned int i = 0; i < PA_ARENA_PAGES / MAX_ORDER_NR_PAGES; i++) {
		blocks[i] = alloc_pages(GFP_KERNEL, MAX_PAGE_ORDER);
		if (!blocks[i])
			return false;
	}
	return true;
}

KTEST(page_alloc, fallback_claims_or_steals)
{
	struct page *blocks[PA_ARENA_PAGES / MAX_ORDER_NR_PAGES];
	struct arena_env env;

	/* An order-3 movable request whose only candidate is a free order-5 unmovable block. */
	static const struct {
		unsigned int lru_pages;		/* in-use movable pages in that page block */
		bool claimed;
	} steal_cases[] = { { 0, false }, { 100, false }, { 300, true } };

	for (const auto &c : steal_cases) {
		KASSERT_TRUE(pa_setup(&env, false, false));
		KASSERT_TRUE(pa_take_all(blocks));
		struct page *r = blocks[0];

		set_pageblock_migratetype(r, MIGRATE_UNMOVABLE);
		for (unsigned int i = 0; i < c.lru_pages; i++)
			SetPageLRU(r + 64 + i);
		pa_free_block(r, 5);

		struct page *p = alloc_pages(GFP_HIGHUSER_MOVABLE, 3);

		KASSERT_TRUE(p != nullptr);
		KEXPECT_TRUE(p >= r && p < r + 32);
		KEXPECT_EQ(get_pageblock_migratetype(r),
			   c.claimed ? MIGRATE_MOVABLE : MIGRATE_UNMOVABLE);
		pa_lists_consistent(test, env.zone);
		for (unsigned int i = 0; i < c.lru_pages; i++)
			ClearPageLRU(r + 64 + i);
		pa_teardown();
	}

	/* An unmovable order-0 request and a movable page block with free and in-use pages. */
	static const struct {
		unsigned int free_orders[3];
		unsigned int lru_pages;
		bool claimed;
	} claim_cases[] = {
		{ { 7, 6, 3 }, 100, true },	/* 200 free + (512 - 300) alike >= 256 */
		{ { 6, 5, 2 }, 300, false },	/* 100 free + (512 - 400) alike < 256 */
	};
	for (const auto &c : claim_cases) {
		KASSERT_TRUE(pa_setup(&env, false, false));
		KASSERT_TRUE(pa_take_all(blocks));
		struct page *r = blocks[0];
		unsigned int off = 0;

		set_pageblock_migratetype(r, MIGRATE_MOVABLE);
		for (unsigned int o : c.free_orders) {
			/* Aligned pieces from the top of the block down. */
			off = ALIGN(off, 1u << o);
			pa_free_block(r + off, o);
			off += 1u << o;
		}
		for (unsigned int i = 0; i < c.lru_pages; i++)
			SetPageLRU(r + 511 - i);

		struct page *p = alloc_pages(GFP_KERNEL, 0);

		KASSERT_TRUE(p != nullptr);
		KEXPECT_TRUE(p >= r && p < r + 512);
		KEXPECT_EQ(get_pageblock_migratetype(r),
			   c.claimed ? MIGRATE_UNMOVABLE : MIGRATE_MOVABLE);
		pa_lists_consistent(test, env.zone);
		for (unsigned int i = 0; i < c.lru_pages; i++)
			ClearPageLRU(r + 511 - i);
		pa_teardown();
	}

	/* find_suitable_fallback(): empty areas, the claim threshold, the preference order. */
	pa_fake_zone_reset();
	static struct page d1, d2;
	struct free_area *area = &pa_fake_zone.free_area[2];

	KEXPECT_EQ(find_suitable_fallback(area, 2, MIGRATE_MOVABLE, false), -1);
	list_add(&d1.buddy_list, &area->free_list[MIGRATE_UNMOVABLE]);
	area->nr_free = 1;
	KEXPECT_EQ(find_suitable_fallback(area, 2, MIGRATE_MOVABLE, false), MIGRATE_UNMOVABLE);
	KEXPECT_EQ(find_suitable_fallback(area, 2, MIGRATE_MOVABLE, true), -2);
	KEXPECT_EQ(find_suitable_fallback(area, 4, MIGRATE_MOVABLE, true), MIGRATE_UNMOVABLE);
	list_add(&d2.buddy_list, &area->free_list[MIGRATE_RECLAIMABLE]);
	area->nr_free = 2;
	KEXPECT_EQ(find_suitable_fallback(area, 2, MIGRATE_MOVABLE, false), MIGRATE_RECLAIMABLE);
	KEXPECT_EQ(find_suitable_fallback(area, 2, MIGRATE_RECLAIMABLE, true), MIGRATE_UNMOVABLE);
}

KTEST(page_alloc, watermark_boost)
{
	int saved_factor = watermark_boost_factor;

	pa_fake_zone_reset();
	pa_fake_zone._watermark[WMARK_HIGH] = 1000;
	atomic_long_set(&pa_fake_zone.managed_pages, 2048);
	/* max boost 1000 x 15000 / 10000 = 1500, in steps of a page block. */
	KEXPECT_TRUE(boost_watermark(&pa_fake_zone));
	KEXPECT_EQ(pa_fake_zone.watermark_boost, 512UL);
	KEXPECT_TRUE(boost_watermark(&pa_fake_zone));
	KEXPECT_TRUE(boost_watermark(&pa_fake_zone));
	KEXPECT_EQ(pa_fake_zone.watermark_boost, 1500UL);
	KEXPECT_EQ(high_wmark_pages(&pa_fake_zone), 2500UL);

	pa_fake_zone.watermark_boost = 0;
	atomic_long_set(&pa_fake_zone.managed_pages, 2047);
	KEXPECT_FALSE(boost_watermark(&pa_fake_zone));
	atomic_long_set(&pa_fake_zone.managed_pages, 4096);
	watermark_boost_factor = 0;
	KEXPECT_FALSE(boost_watermark(&pa_fake_zone));
	KEXPECT_EQ(pa_fake_zone.watermark_boost, 0UL);
	/* A small high watermark still boosts by at least a page block. */
	watermark_boost_factor = 1;
	pa_fake_zone._watermark[WMARK_HIGH] = 20000;
	KEXPECT_TRUE(boost_watermark(&pa_fake_zone));
	KEXPECT_EQ(pa_fake_zone.watermark_boost, 512UL);
	watermark_boost_factor = saved_factor;
}

KTEST(page_alloc, highatomic_reserves)
{
	struct page *blocks[PA_ARENA_PAGES / MAX_ORDER_NR_PAGES];
	struct arena_env env;

	KASSERT_TRUE(pa_setup(&env, false, false));
	KASSERT_TRUE(pa_take_all(blocks));
	struct zone *zone = env.zone;
	struct page *r = blocks[0];
	long real_managed = atomic_long_read(&zone->managed_pages);

	/* Give part of two page blocks back: their free pages move with a reservation. */
	pa_free_block(r + 32, 5);
	pa_free_block(r + 512 + 32, 5);

	atomic_long_set(&zone->managed_pages, 51199);
	reserve_highatomic_pageblock(r, 0, zone);
	KEXPECT_EQ(zone->nr_reserved_highatomic, 0UL);

	atomic_long_set(&zone->managed_pages, 51200);
	reserve_highatomic_pageblock(r, 0, zone);
	KEXPECT_EQ(zone->nr_reserved_highatomic, 512UL);
	KEXPECT_EQ(get_pageblock_migratetype(r), MIGRATE_HIGHATOMIC);
	KEXPECT_EQ(zone->nr_free_highatomic, 32UL);
	/* The limit (512 pages) is reached: no second block. */
	reserve_highatomic_pageblock(r + 512, 0, zone);
	KEXPECT_EQ(zone->nr_reserved_highatomic, 512UL);
	KEXPECT_EQ(get_pageblock_migratetype(r + 512), MIGRATE_UNMOVABLE);
	pa_lists_consistent(test, zone);

	/* The reserve is not free for ordinary requests. */
	KEXPECT_FALSE(__zone_watermark_ok(zone, 0, 64, ZONE_NORMAL, ALF_WMARK_MIN,
					  (long)zone_page_state_snapshot(zone, NR_FREE_PAGES)));
	KEXPECT_TRUE(__zone_watermark_ok(zone, 0, 40, ZONE_NORMAL, ALF_HIGHATOMIC,
					 (long)zone_page_state_snapshot(zone, NR_FREE_PAGES)));

	struct alloc_context ac = { };

	ac.zonelist = &NODE_DATA(0)->node_zonelists[ZONELIST_FALLBACK];
	ac.highest_zoneidx = ZONE_NORMAL;
	ac.migratetype = MIGRATE_UNMOVABLE;
	ac.preferred_zoneref = first_zones_zonelist(ac.zonelist, ac.highest_zoneidx, nullptr);

	/* One block is kept unless forced. */
	KEXPECT_FALSE(unreserve_highatomic_pageblock(&ac, false));
	KEXPECT_EQ(zone->nr_reserved_highatomic, 512UL);
	KEXPECT_TRUE(unreserve_highatomic_pageblock(&ac, true));
	KEXPECT_EQ(zone->nr_reserved_highatomic, 0UL);
	KEXPECT_EQ(zone->nr_free_highatomic, 0UL);
	KEXPECT_EQ(get_pageblock_migratetype(r), MIGRATE_UNMOVABLE);
	pa_lists_consistent(test, zone);
	atomic_long_set(&zone->managed_pages, real_managed);
	pa_teardown();
}

KTEST(page_alloc, slow_path_give_up_rules)
{
	struct arena_env env;

	KASSERT_TRUE(pa_setup(&env, false, false));
	struct zone *zone = env.zone;

	/* Watermarks above all of the zone: every ordinary request fails them. */
	for (int w = 0; w < NR_WMARK; w++)
		zone->_watermark[w] = PA_ARENA_PAGES * 4;

	long reclaim_before = atomic_long_read(&direct_reclaim_calls);
	long wakeups_before = atomic_long_read(&kswapd_wakeups);

	/* An atomic request fails without reclaim, after waking kswapd. */
	KEXPECT_TRUE(alloc_pages(GFP_ATOMIC, 0) == nullptr);
	KEXPECT_EQ(atomic_long_read(&direct_reclaim_calls), reclaim_before);
	KEXPECT_GT(atomic_long_read(&kswapd_wakeups), wakeups_before);

	/* A sleeping request reclaims (no progress here) and then fails. */
	KEXPECT_TRUE(alloc_pages(GFP_KERNEL | __GFP_NOWARN, 0) == nullptr);
	KEXPECT_GT(atomic_long_read(&direct_reclaim_calls), reclaim_before);

	/* __GFP_NOFAIL that may sleep never returns NULL: it dips into the reserves. */
	struct page *p = alloc_pages(GFP_KERNEL | __GFP_NOFAIL, 0);

	KEXPECT_TRUE(p != nullptr);
	if (p)
		__free_page(p);

	/* One that may not sleep cannot wait for memory: it fails and is reported. */
	KEXPECT_TRUE(alloc_pages(GFP_NOWAIT | __GFP_NOFAIL, 0) == nullptr);

	/* __GFP_MEMALLOC may ignore the watermarks; __GFP_NOMEMALLOC overrides it. */
	KEXPECT_TRUE(gfp_pfmemalloc_allowed(GFP_ATOMIC | __GFP_MEMALLOC));
	KEXPECT_FALSE(gfp_pfmemalloc_allowed(GFP_ATOMIC | __GFP_MEMALLOC | __GFP_NOMEMALLOC));
	p = alloc_pages(GFP_ATOMIC | __GFP_MEMALLOC, 1);
	KEXPECT_TRUE(p != nullptr);
	if (p) {
		KEXPECT_TRUE(page_is_pfmemalloc(p));
		__free_pages(p, 1);
	}

	/* With the watermarks back at 0 the same requests succeed. */
	memset(zone->_watermark, 0, sizeof(zone->_watermark));
	clear_bit(ZONE_BELOW_HIGH, &zone->flags);
	p = alloc_pages(GFP_ATOMIC, 0);
	KEXPECT_TRUE(p != nullptr);
	if (p) {
		KEXPECT_FALSE(page_is_pfmemalloc(p));
		__free_page(p);
	}
	pa_expect_all_free(test, &env);
	pa_teardown();
}

KTEST(page_alloc, free_page_checks)
{
	struct arena_env env;

	KASSERT_TRUE(pa_setup(&env, false, false));
	struct zone *zone = env.zone;

	/* The reported reason is the last that applies. */
	static struct page fake;
	static const struct {
		int mapcount;
		unsigned long mapping;
		int refcount;
		unsigned long flags;
		unsigned long memcg;
		const char *reason;
	} reasons[] = {
		{ 0, 0, 0, 0, 0, "nonzero mapcount" },
		{ -1, 0x1000, 0, 0, 0, "non-NULL mapping" },
		{ -1, 0x1000, 1, 0, 0, "nonzero _refcount" },
		{ 3, 0x1000, 1, 1UL << PG_locked, 0, "PAGE_FLAGS_CHECK_AT_FREE flag(s) set" },
		{ -1, 0, 0, 1UL << PG_lru, 1, "page still charged to cgroup" },
	};
	for (const auto &c : reasons) {
		memset(&fake, 0, sizeof(fake));
		atomic_set(&fake._mapcount, c.mapcount);
		fake.mapping = (struct address_space *)c.mapping;
		set_page_count(&fake, c.refcount);
		fake.flags.f = c.flags;
		fake.memcg_data = c.memcg;
		KEXPECT_STREQ(page_bad_reason(&fake, PAGE_FLAGS_CHECK_AT_FREE), c.reason);
	}
	memset(&fake, 0, sizeof(fake));
	atomic_set(&fake._mapcount, -1);
	fake.pp_magic = 0xdead000000000040UL | 0x3UL;
	KEXPECT_STREQ(page_bad_reason(&fake, PAGE_FLAGS_CHECK_AT_FREE), "page_pool leak");
	fake.pp_magic = 0;
	fake.flags.f = 1UL << PG_reclaim;
	KEXPECT_STREQ(page_bad_reason(&fake, PAGE_FLAGS_CHECK_AT_PREP),
		      "PAGE_FLAGS_CHECK_AT_PREP flag(s) set");

	/* With checks on, a bad page is reported and withheld. */
	check_pages_enabled = true;
	struct page *p = alloc_pages(GFP_KERNEL, 0);

	KASSERT_TRUE(p != nullptr);
	unsigned long free_before = pa_free_pages(zone);

	p->mapping = (struct address_space *)0x1000;
	free_frozen_pages(p, 0);	/* count still 1 */
	KEXPECT_EQ(pa_free_pages(zone), free_before);
	KEXPECT_FALSE(PageBuddy(p));
	check_pages_enabled = false;

	/* With checks off, a stray count does not stop the page. */
	struct page *q = alloc_pages(GFP_KERNEL, 0);

	KASSERT_TRUE(q != nullptr);
	free_before = pa_free_pages(zone);
	free_frozen_pages(q, 0);
	KEXPECT_EQ(pa_free_pages(zone), free_before + 1);

	/* A poisoned single page never goes back, and is not reported. */
	unsigned long shown = bad_page_nr_shown;
	struct page *h = alloc_pages(GFP_KERNEL, 0);

	KASSERT_TRUE(h != nullptr);
	free_before = pa_free_pages(zone);
	SetPageHWPoison(h);
	__free_page(h);
	KEXPECT_EQ(pa_free_pages(zone), free_before);
	KEXPECT_EQ(bad_page_nr_shown, shown);

	/* The 61st report in a minute is only counted; the next minute says how many were. */
	unsigned long saved_resume = bad_page_resume;

	struct page *v = alloc_pages(GFP_KERNEL, 0);

	KASSERT_TRUE(v != nullptr);
	bad_page_nr_shown = 60;
	bad_page_nr_unshown = 0;
	bad_page_resume = jiffies + 60 * HZ;
	__SetPageBuddy(v);
	bad_page(v, "test");
	KEXPECT_EQ(bad_page_nr_unshown, 1UL);
	KEXPECT_EQ(bad_page_nr_shown, 60UL);
	/* Reported or not, the buddy marker goes. */
	KEXPECT_FALSE(PageBuddy(v));
	bad_page_resume = jiffies - 1;
	bad_page(v, "test");
	KEXPECT_EQ(bad_page_nr_unshown, 0UL);
	KEXPECT_EQ(bad_page_nr_shown, 1UL);
	bad_page_resume = saved_resume;
	pa_teardown();
}

/* Random orders and types, freed in random order: everything comes back, lists consistent. */
KTEST(page_alloc, randomised_stress)
{
	static struct {
		struct page *page;
		unsigned int order;
	} live[512];
	static const gfp_t gfps[] = { GFP_KERNEL, GFP_HIGHUSER_MOVABLE,
				      GFP_KERNEL | __GFP_RECLAIMABLE, GFP_ATOMIC,
				      GFP_KERNEL | __GFP_COMP };
	u32 seed = ktest_seed("page_alloc");
	struct arena_env env;

	for (int pass = 0; pass < 2; pass++) {
		KASSERT_TRUE(pa_setup(&env, pass == 1, false));
		unsigned int nr = 0;
		u32 state = seed + (u32)pass;
		unsigned long allocated = 0;

		auto next = [&state]() {
			state ^= state << 13;
			state ^= state >> 17;
			state ^= state << 5;
			return state;
		};
		for (int step = 0; step < 6000; step++) {
			bool do_alloc = nr == 0 || (nr < ARRAY_SIZE(live) && (next() % 100) < 55);

			if (do_alloc) {
				unsigned int r = next() % 100;
				unsigned int order = r < 60 ? 0 : r < 80 ? next() % 4 :
							 r < 95 ? 4 + next() % 5 : 9 + next() % 2;
				gfp_t gfp = gfps[next() % ARRAY_SIZE(gfps)] | __GFP_NOWARN;
				struct page *page = alloc_pages(gfp, order);

				if (!page)
					continue;
				/* Nobody else may own a page of the block. */
				for (unsigned int i = 0; i < (1u << order); i++)
					KASSERT_FALSE(PageBuddy(page + i));
				memset(page_address(page), (int)(step & 0xff), PAGE_SIZE);
				live[nr].page = page;
				live[nr].order = (gfp & __GFP_COMP) ? order | 0x100 : order;
				allocated += 1UL << order;
				nr++;
			} else {
				unsigned int i = next() % nr;
				unsigned int order = live[i].order & 0xff;

				__free_pages(live[i].page, order);
				allocated -= 1UL << order;
				live[i] = live[--nr];
			}
			if ((step % 1000) == 999) {
				drain_all_pages(NULL);
				KASSERT_TRUE(pa_lists_consistent(test, env.zone));
				KEXPECT_EQ(pa_free_pages(env.zone) + allocated, PA_ARENA_PAGES);
			}
		}
		while (nr) {
			nr--;
			__free_pages(live[nr].page, live[nr].order & 0xff);
		}
		pa_expect_all_free(test, &env);
		pa_teardown();
	}
}

/* TSC cycles per second: calibrated against the PIT when the rate is not known yet. */
static u64 pa_tsc_hz(void)
{
	if (tsc_khz)
		return (u64)tsc_khz * 1000;

	/* Channel 2, one-shot, 50 ms: the gate output rises at the end of the count. */
	const unsigned int latch = 1193182 / 20;

	outb((u8)((inb(0x61) & ~0x02) | 0x01), 0x61);
	outb(0xb0, 0x43);
	outb((u8)(latch & 0xff), 0x42);
	outb((u8)(latch >> 8), 0x42);
	u64 t1 = rdtsc_ordered();
	unsigned long spins = 0;

	while (!(inb(0x61) & 0x20) && ++spins < 100000000UL)
		;
	u64 t2 = rdtsc_ordered();

	return (t2 - t1) * 20;
}

static void pa_bench_one(const char *name, unsigned int order, u64 hz)
{
	const unsigned int rounds = 160000;
	struct page *batch[16];
	u64 t1, t2;

	t1 = rdtsc_ordered();
	for (unsigned int r = 0; r < rounds / 16; r++) {
		for (auto &p : batch)
			p = alloc_pages(GFP_KERNEL, order);
		for (auto &p : batch) {
			if (p)
				__free_pages(p, order);
		}
	}
	t2 = rdtsc_ordered();
	u64 cycles = max(t2 - t1, (u64)1);

	/* One operation is an allocation and its free. */
	printk(KERN_INFO "bench: %s %llu ops/s\n", name,
	       (unsigned long long)((u64)rounds / 16 * 16 * hz / cycles));
}

KTEST(page_alloc, bench)
{
	struct arena_env env;
	u64 hz = pa_tsc_hz();

	KASSERT_GT(hz, (u64)0);
	printk(KERN_INFO "page_alloc: TSC at %llu kHz%s\n", (unsigned long long)(hz / 1000),
	       tsc_khz ? "" : " (calibrated against the PIT)");
	KASSERT_TRUE(pa_setup(&env, true, false));
	/*
	 * The per-CPU limits of a 1 GiB zone (batch 63): the arena's own 16 MiB would give a
	 * batch of 1, which no real zone has.
	 */
	long managed = atomic_long_read(&env.zone->managed_pages);

	atomic_long_set(&env.zone->managed_pages, 262144);
	zone_pcp_update(env.zone, 0);
	atomic_long_set(&env.zone->managed_pages, managed);
	KEXPECT_EQ(this_cpu_ptr(env.zone->per_cpu_pageset)->batch, 63);
	pa_bench_one("page_alloc_pcp_order0", 0, hz);
	pa_bench_one("page_alloc_pcp_order3", 3, hz);
	zone_pcp_disable(env.zone);
	pa_bench_one("page_alloc_buddy_order0", 0, hz);
	pa_bench_one("page_alloc_buddy_order3", 3, hz);
	zone_pcp_enable(env.zone);
	pa_expect_all_free(test, &env);
	pa_teardown();
}
