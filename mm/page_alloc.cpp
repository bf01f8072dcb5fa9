/*
 * The page allocator: the buddy lists of every zone, the per-CPU page lists in front of them,
 * the allocation fast path with its watermark checks and migrate-type fallbacks, the slow path
 * that wakes reclaim, compacts, reclaims and finally calls the out-of-memory killer, and the
 * free path with its checks of freed pages.
 *
 * Lock order: a per-CPU list's lock, then the zone lock.  The zone lock is taken with
 * interrupts disabled; the owner of a per-CPU list only ever try-locks it, so that an
 * interrupt that allocates while the list is held goes to the buddy lists instead.
 */
#include <norvu/kernel.h>
#include <norvu/compiler.h>
#include <norvu/bug.h>
#include <norvu/errno.h>
#include <norvu/init.h>
#include <norvu/printk.h>
#include <norvu/string.h>
#include <norvu/sprintf.h>
#include <norvu/log2.h>
#include <norvu/mm.h>
#include <norvu/mmzone.h>
#include <norvu/gfp.h>
#include <norvu/vmstat.h>
#include <norvu/mmdebug.h>
#include <norvu/ratelimit.h>
#include <norvu/jiffies.h>
#include <norvu/mutex.h>
#include <norvu/spinlock.h>
#include <norvu/percpu.h>
#include <norvu/cpumask.h>
#include <norvu/cpuhotplug.h>
#include <norvu/sched.h>
#include <norvu/sched/mm.h>
#include <norvu/psi.h>
#include <norvu/swap.h>
#include <norvu/oom.h>
#include <norvu/cpuset.h>
#include <norvu/memcontrol.h>
#include <norvu/writeback.h>
#include <norvu/compaction.h>
#include <norvu/pagevec.h>
#include <norvu/sysctl.h>
#include <norvu/cacheinfo.h>
#include <norvu/int_sqrt.h>
#include <norvu/khugepaged.h>
#include <arch/traps.h>
#include <norvu/page-isolation.h>
#include "internal.h"

#define SZ_1M			0x00100000
#define max3(a, b, c)		max(max(a, b), c)

/* ---------------------------------------------------------------------------------------- */
/* Global state and tunables                                                                */
/* ---------------------------------------------------------------------------------------- */

struct pglist_data *node_data[MAX_NUMNODES];

nodemask_t node_states[NR_NODE_STATES];

const char * const zone_names[MAX_NR_ZONES] = {
	"DMA", "DMA32", "Normal", "Movable", "Device",
};

const char * const migratetype_names[MIGRATE_TYPES] = {
	"Unmovable", "Movable", "Reclaimable", "HighAtomic", "CMA", "Isolate",
};

/* For each mergeable type, the types whose free blocks it may use, best first. */
const int fallbacks[MIGRATE_PCPTYPES][MIGRATE_PCPTYPES - 1] = {
	[MIGRATE_UNMOVABLE]	= { MIGRATE_RECLAIMABLE, MIGRATE_MOVABLE },
	[MIGRATE_MOVABLE]	= { MIGRATE_RECLAIMABLE, MIGRATE_UNMOVABLE },
	[MIGRATE_RECLAIMABLE]	= { MIGRATE_UNMOVABLE, MIGRATE_MOVABLE },
};

gfp_t gfp_allowed_mask = __GFP_BITS_MASK;
int page_group_by_mobility_disabled;
enum zone_type policy_zone;

int min_free_kbytes = 1024;
int user_min_free_kbytes = -1;
int watermark_boost_factor = 15000;
int watermark_scale_factor = 10;
int defrag_mode;
int percpu_pagelist_high_fraction;
int sysctl_lowmem_reserve_ratio[MAX_NR_ZONES] = { 256, 256, 32, 0, 0 };
int sysctl_min_unmapped_ratio = 1;
int sysctl_min_slab_ratio = 5;
unsigned long totalreserve_pages;
atomic_long_t _totalram_pages;

/* Page checks, zeroing on allocation and on free: off unless asked for at start-up. */
bool check_pages_enabled;
bool init_on_alloc;
bool init_on_free;

/* Per-CPU lists hold up to this many batches of freed high-order pages in a row. */
#define CONFIG_PCP_BATCH_SCALE_MAX	5
#define MIN_PERCPU_PAGELIST_HIGH_FRACTION 8
#define BOOT_PAGESET_HIGH	0
#define BOOT_PAGESET_BATCH	1

static DEFINE_MUTEX(pcp_batch_high_lock);
static DEFINE_MUTEX(pcpu_drain_mutex);

/* The per-CPU lists and statistic deltas of every zone until its own are allocated. */
static DEFINE_PER_CPU(struct per_cpu_pages, boot_pageset);
static DEFINE_PER_CPU(struct per_cpu_zonestat, boot_zonestats);

static bool is_check_pages_enabled(void)
{
	return unlikely(check_pages_enabled);
}

static bool want_init_on_alloc(gfp_t flags)
{
	return init_on_alloc || (flags & __GFP_ZERO);
}

static bool want_init_on_free(void)
{
	return init_on_free;
}

/* Zone-lock helpers: the try form keeps interrupts enabled when it fails. */
static inline bool zone_trylock_irqsave(struct zone *zone, unsigned long *flags)
{
	local_irq_save(*flags);
	if (spin_trylock(&zone->lock))
		return true;
	local_irq_restore(*flags);
	return false;
}

/* ---------------------------------------------------------------------------------------- */
/* Page-block flags                                                                         */
/* ---------------------------------------------------------------------------------------- */

static unsigned long *get_pfnblock_bitmap_bitidx(const struct page *page, unsigned long pfn,
						 unsigned long *bitidx)
{
	unsigned long *bitmap;
	unsigned long idx;

	(void)page;
	bitmap = section_to_usemap(__pfn_to_section(pfn));
	idx = ((pfn & (PAGES_PER_SECTION - 1)) >> pageblock_order) * NR_PAGEBLOCK_BITS;
	*bitidx = idx % BITS_PER_LONG;
	return &bitmap[idx / BITS_PER_LONG];
}

unsigned long get_pfnblock_flags_mask(const struct page *page, unsigned long pfn,
				      unsigned long mask)
{
	unsigned long bitidx;
	unsigned long *word = get_pfnblock_bitmap_bitidx(page, pfn, &bitidx);

	return (READ_ONCE(*word) >> bitidx) & mask;
}

/* One atomic update of the block's bits under @mask: the word is shared by eight blocks. */
static void __set_pfnblock_flags_mask(const struct page *page, unsigned long pfn,
				      unsigned long flags, unsigned long mask)
{
	unsigned long bitidx;
	unsigned long *word = get_pfnblock_bitmap_bitidx(page, pfn, &bitidx);
	unsigned long old = READ_ONCE(*word);

	mask <<= bitidx;
	flags <<= bitidx;
	while (!__atomic_compare_exchange_n(word, &old, (old & ~mask) | flags, false,
					    __ATOMIC_RELAXED, __ATOMIC_RELAXED))
		;
}

int get_pfnblock_migratetype(const struct page *page, unsigned long pfn)
{
	unsigned long flags = get_pfnblock_flags_mask(page, pfn, MIGRATETYPE_AND_ISO_MASK);

	if (flags & (1UL << PB_migrate_isolate))
		return MIGRATE_ISOLATE;
	return (int)(flags & MIGRATETYPE_MASK);
}

static bool pfnblock_bit_valid(enum pageblock_bits bit)
{
	return bit == PB_compact_skip || bit == PB_migrate_isolate;
}

bool get_pfnblock_bit(const struct page *page, unsigned long pfn, enum pageblock_bits bit)
{
	unsigned long bitidx;
	unsigned long *word;

	if (WARN_ON_ONCE(!pfnblock_bit_valid(bit)))
		return false;
	word = get_pfnblock_bitmap_bitidx(page, pfn, &bitidx);
	return test_bit(bitidx + bit, word);
}

void set_pfnblock_bit(const struct page *page, unsigned long pfn, enum pageblock_bits bit)
{
	unsigned long bitidx;
	unsigned long *word;

	if (WARN_ON_ONCE(!pfnblock_bit_valid(bit)))
		return;
	word = get_pfnblock_bitmap_bitidx(page, pfn, &bitidx);
	__atomic_fetch_or(word, 1UL << (bitidx + bit), __ATOMIC_RELAXED);
}

void clear_pfnblock_bit(const struct page *page, unsigned long pfn, enum pageblock_bits bit)
{
	unsigned long bitidx;
	unsigned long *word;

	if (WARN_ON_ONCE(!pfnblock_bit_valid(bit)))
		return;
	word = get_pfnblock_bitmap_bitidx(page, pfn, &bitidx);
	__atomic_fetch_and(word, ~(1UL << (bitidx + bit)), __ATOMIC_RELAXED);
}

void set_pageblock_migratetype(struct page *page, int migratetype)
{
	/* Isolation goes through the isolate bit only. */
	if (migratetype == MIGRATE_ISOLATE || migratetype >= MIGRATE_TYPES)
		return;
	if (unlikely(page_group_by_mobility_disabled) && migratetype < MIGRATE_PCPTYPES)
		migratetype = MIGRATE_UNMOVABLE;
	__set_pfnblock_flags_mask(page, page_to_pfn(page), (unsigned long)migratetype,
				  MIGRATETYPE_AND_ISO_MASK);
}

void init_pageblock_migratetype(struct page *page, int migratetype, bool isolate)
{
	unsigned long flags;

	if (migratetype == MIGRATE_ISOLATE || migratetype >= MIGRATE_TYPES)
		return;
	if (unlikely(page_group_by_mobility_disabled) && migratetype < MIGRATE_PCPTYPES)
		migratetype = MIGRATE_UNMOVABLE;
	flags = (unsigned long)migratetype;
	if (isolate)
		flags |= 1UL << PB_migrate_isolate;
	__set_pfnblock_flags_mask(page, page_to_pfn(page), flags, MIGRATETYPE_AND_ISO_MASK);
}

void change_pageblock_range(struct page *pageblock_page, int start_order, int migratetype)
{
	int nr_pageblocks = 1 << (start_order - pageblock_order);

	while (nr_pageblocks--) {
		set_pageblock_migratetype(pageblock_page, migratetype);
		pageblock_page += pageblock_nr_pages;
	}
}

struct page *__pageblock_pfn_to_page(unsigned long start_pfn, unsigned long end_pfn,
				     struct zone *zone)
{
	struct page *start_page;
	struct page *end_page;

	/* The last frame of the range must have a descriptor too. */
	end_pfn--;
	if (!pfn_valid(end_pfn))
		return NULL;
	if (!online_section_nr(pfn_to_section_nr(start_pfn)) || !pfn_valid(start_pfn))
		return NULL;
	start_page = pfn_to_page(start_pfn);
	if (page_zone(start_page) != zone)
		return NULL;
	end_page = pfn_to_page(end_pfn);
	/* Same zone exactly when the zone and node bits agree. */
	if (page_zone_id(start_page) != page_zone_id(end_page))
		return NULL;
	return start_page;
}

int folio_xchg_last_cpupid(struct folio *folio, int cpupid)
{
	unsigned long old_flags = READ_ONCE(folio->flags.f);
	unsigned long new_flags;
	int last_cpupid;

	do {
		last_cpupid = (int)((old_flags >> LAST_CPUPID_PGSHIFT) & LAST_CPUPID_MASK);
		new_flags = old_flags & ~(LAST_CPUPID_MASK << LAST_CPUPID_PGSHIFT);
		new_flags |= ((unsigned long)cpupid & LAST_CPUPID_MASK) << LAST_CPUPID_PGSHIFT;
	} while (!__atomic_compare_exchange_n(&folio->flags.f, &old_flags, new_flags, false,
					      __ATOMIC_RELAXED, __ATOMIC_RELAXED));
	return last_cpupid;
}

/* ---------------------------------------------------------------------------------------- */
/* Buddy free lists                                                                         */
/* ---------------------------------------------------------------------------------------- */

static inline void set_buddy_order(struct page *page, unsigned int order)
{
	set_page_private(page, order);
	__SetPageBuddy(page);
}

/* Counts pages entering (positive) or leaving the free lists of @migratetype. */
static inline void account_freepages(struct zone *zone, int nr_pages, int migratetype)
{
	lockdep_assert_held(&zone->lock);

	if (is_migrate_isolate(migratetype))
		return;
	__mod_zone_page_state(zone, NR_FREE_PAGES, nr_pages);
	if (is_migrate_cma(migratetype))
		__mod_zone_page_state(zone, NR_FREE_CMA_PAGES, nr_pages);
	else if (is_migrate_highatomic(migratetype))
		WRITE_ONCE(zone->nr_free_highatomic, zone->nr_free_highatomic + nr_pages);
}

static inline void __add_to_free_list(struct page *page, struct zone *zone, unsigned int order,
				      int migratetype, bool tail)
{
	struct free_area *area = &zone->free_area[order];
	int nr_pages = 1 << order;

	if (tail)
		list_add_tail(&page->buddy_list, &area->free_list[migratetype]);
	else
		list_add(&page->buddy_list, &area->free_list[migratetype]);
	area->nr_free++;

	if (order >= pageblock_order && !is_migrate_isolate(migratetype))
		__mod_zone_page_state(zone, NR_FREE_PAGES_BLOCKS, nr_pages);
}

/* Moves a free block to the tail of another type's list, with its accounting. */
static inline void move_to_free_list(struct page *page, struct zone *zone, unsigned int order,
				     int old_mt, int new_mt)
{
	struct free_area *area = &zone->free_area[order];
	int nr_pages = 1 << order;

	list_move_tail(&page->buddy_list, &area->free_list[new_mt]);

	account_freepages(zone, -nr_pages, old_mt);
	account_freepages(zone, nr_pages, new_mt);

	if (order >= pageblock_order && is_migrate_isolate(old_mt) != is_migrate_isolate(new_mt)) {
		if (!is_migrate_isolate(old_mt))
			nr_pages = -nr_pages;
		__mod_zone_page_state(zone, NR_FREE_PAGES_BLOCKS, nr_pages);
	}
}

static inline void __del_page_from_free_list(struct page *page, struct zone *zone,
					     unsigned int order, int migratetype)
{
	int nr_pages = 1 << order;

	/* A reported page is no longer free once it leaves the lists. */
	if (PageReported(page))
		__ClearPageReported(page);

	list_del(&page->buddy_list);
	__ClearPageBuddy(page);
	set_page_private(page, 0);
	zone->free_area[order].nr_free--;

	if (order >= pageblock_order && !is_migrate_isolate(migratetype))
		__mod_zone_page_state(zone, NR_FREE_PAGES_BLOCKS, -nr_pages);
}

static inline void del_page_from_free_list(struct page *page, struct zone *zone,
					   unsigned int order, int migratetype)
{
	__del_page_from_free_list(page, zone, order, migratetype);
	account_freepages(zone, -(1 << order), migratetype);
}

static inline struct page *get_page_from_free_area(struct free_area *area, int migratetype)
{
	return list_first_entry_or_null(&area->free_list[migratetype], struct page, buddy_list);
}

static inline bool free_area_empty(const struct free_area *area, int migratetype)
{
	return list_empty(&area->free_list[migratetype]);
}

/* Whether @buddy is the free buddy of @page at @order, in the same zone. */
static inline bool page_is_buddy(const struct page *page, const struct page *buddy,
				 unsigned int order)
{
	if (!PageBuddy(buddy))
		return false;
	if (buddy_order(buddy) != order)
		return false;
	/* Zone and node bits together: a buddy in another zone never merges. */
	return page_zone_id(page) == page_zone_id(buddy);
}

static inline struct page *find_buddy_page_pfn(struct page *page, unsigned long pfn,
					       unsigned int order, unsigned long *buddy_pfn)
{
	unsigned long __buddy_pfn = __find_buddy_pfn(pfn, order);
	struct page *buddy = page + (long)(__buddy_pfn - pfn);

	if (buddy_pfn)
		*buddy_pfn = __buddy_pfn;
	if (page_is_buddy(page, buddy, order))
		return buddy;
	return NULL;
}

/*
 * Whether the block about to be freed is likely to merge soon: its buddy's next-order buddy is
 * free.  Such blocks go to the tail, so that they are not handed out before they coalesce.
 */
static inline bool buddy_merge_likely(unsigned long pfn, unsigned long buddy_pfn,
				      struct page *page, unsigned int order)
{
	unsigned long higher_page_pfn;
	struct page *higher_page;

	if (order >= MAX_PAGE_ORDER - 1)
		return false;
	higher_page_pfn = buddy_pfn & pfn;
	higher_page = page + (long)(higher_page_pfn - pfn);
	return find_buddy_page_pfn(higher_page, higher_page_pfn, order + 1, NULL) != NULL;
}

/*
 * Compaction running on behalf of an allocation may capture a block freed in its zone.  Tasks
 * carry no capture record until compaction exists.
 */
static inline struct capture_control *task_capc(struct zone *zone)
{
	(void)zone;
	return NULL;
}

static inline bool compaction_capture(struct capture_control *capc, struct page *page,
				      unsigned int order, int migratetype)
{
	if (!capc || order != (unsigned int)capc->order)
		return false;
	/* CMA and isolated blocks are never handed to a capture. */
	if (is_migrate_cma(migratetype) || is_migrate_isolate(migratetype))
		return false;
	/* Below a page block, a movable block serves only a movable capture. */
	if (order < pageblock_order && migratetype == MIGRATE_MOVABLE &&
	    capc->migratetype != MIGRATE_MOVABLE)
		return false;
	capc->page = page;
	return true;
}

/*
 * Frees a block of @order at @pfn onto the lists of @migratetype, merging it with free buddies
 * as far as it can.  Zone lock held.
 */
static inline void __free_one_page(struct page *page, unsigned long pfn, struct zone *zone,
				   unsigned int order, int migratetype, fpi_t fpi_flags)
{
	struct capture_control *capc = task_capc(zone);
	unsigned long buddy_pfn = 0;
	unsigned long combined_pfn;
	struct page *buddy;
	bool to_tail;

	account_freepages(zone, 1 << order, migratetype);

	while (order < MAX_PAGE_ORDER) {
		int buddy_mt = migratetype;

		if (compaction_capture(capc, page, order, migratetype)) {
			account_freepages(zone, -(1 << order), migratetype);
			return;
		}

		buddy = find_buddy_page_pfn(page, pfn, order, &buddy_pfn);
		if (!buddy)
			goto done_merging;

		if (unlikely(order >= pageblock_order)) {
			/*
			 * Whole page blocks: isolated, CMA and highatomic blocks keep their
			 * identity and never merge with a block of another type.
			 */
			buddy_mt = get_pfnblock_migratetype(buddy, buddy_pfn);
			if (migratetype != buddy_mt &&
			    (!migratetype_is_mergeable(migratetype) ||
			     !migratetype_is_mergeable(buddy_mt)))
				goto done_merging;
		}

		__del_page_from_free_list(buddy, zone, order, buddy_mt);

		/* The merged block takes our type: retype the buddy's page blocks. */
		if (unlikely(buddy_mt != migratetype))
			change_pageblock_range(buddy, (int)order, migratetype);

		combined_pfn = buddy_pfn & pfn;
		page = page + (long)(combined_pfn - pfn);
		pfn = combined_pfn;
		order++;
	}

done_merging:
	set_buddy_order(page, order);

	if (fpi_flags & FREE_TO_TAIL)
		to_tail = true;
	else
		to_tail = buddy_merge_likely(pfn, buddy_pfn, page, order);

	__add_to_free_list(page, zone, order, migratetype, to_tail);
}

/*
 * Splits a block of order @high taken off the lists down to order @low; the upper halves go
 * back on the lists of @migratetype.  Returns the number of pages put back.
 */
static inline unsigned int expand(struct zone *zone, struct page *page, int low, int high,
				  int migratetype)
{
	unsigned int size = 1u << high;
	unsigned int nr_added = 0;

	while (high > low) {
		high--;
		size >>= 1;
		__add_to_free_list(&page[size], zone, (unsigned int)high, migratetype, false);
		set_buddy_order(&page[size], (unsigned int)high);
		nr_added += size;
	}
	return nr_added;
}

static inline void page_del_and_expand(struct zone *zone, struct page *page, int low, int high,
				       int migratetype)
{
	int nr_pages = 1 << high;

	__del_page_from_free_list(page, zone, (unsigned int)high, migratetype);
	nr_pages -= (int)expand(zone, page, low, high, migratetype);
	account_freepages(zone, -nr_pages, migratetype);
}

/* Takes the smallest free block of @migratetype of at least @order and splits it down. */
static __always_inline struct page *__rmqueue_smallest(struct zone *zone, unsigned int order,
						       int migratetype)
{
	unsigned int current_order;
	struct free_area *area;
	struct page *page;

	for (current_order = order; current_order < NR_PAGE_ORDERS; ++current_order) {
		area = &zone->free_area[current_order];
		page = get_page_from_free_area(area, migratetype);
		if (!page)
			continue;
		page_del_and_expand(zone, page, (int)order, (int)current_order, migratetype);
		return page;
	}
	return NULL;
}

/*
 * Frees a block in pieces of at most a page block, each with its own page block's type, so
 * that a large block whose page blocks differ lands on the right lists.
 */
static void split_large_buddy(struct zone *zone, struct page *page, unsigned long pfn,
			      unsigned int order, fpi_t fpi)
{
	unsigned long end = pfn + (1UL << order);

	if (order > pageblock_order)
		order = pageblock_order;

	for (;;) {
		int mt = get_pfnblock_migratetype(page, pfn);

		__free_one_page(page, pfn, zone, order, mt, fpi);
		pfn += 1UL << order;
		if (pfn == end)
			break;
		page = pfn_to_page(pfn);
	}
}

static void add_page_to_zone_llist(struct zone *zone, struct page *page, unsigned int order)
{
	/* The order travels with the page until the drain frees it. */
	page->private_ = order;
	llist_add(&page->pcp_llist, &zone->trylock_free_pages);
}

static void free_one_page(struct zone *zone, struct page *page, unsigned long pfn,
			  unsigned int order, fpi_t fpi_flags)
{
	struct llist_head *llhead;
	unsigned long flags;

	if (unlikely(fpi_flags & FREE_TRYLOCK)) {
		if (!zone_trylock_irqsave(zone, &flags)) {
			add_page_to_zone_llist(zone, page, order);
			return;
		}
	} else {
		spin_lock_irqsave(&zone->lock, flags);
	}

	/* Blocks that earlier try-lock frees had to leave behind go first. */
	llhead = &zone->trylock_free_pages;
	if (unlikely(!llist_empty(llhead) && !(fpi_flags & FREE_TRYLOCK))) {
		struct llist_node *llnode = llist_del_all(llhead);
		struct page *p, *tmp;

		llist_for_each_entry_safe(p, tmp, llnode, pcp_llist) {
			unsigned int p_order = (unsigned int)p->private_;

			split_large_buddy(zone, p, page_to_pfn(p), p_order, fpi_flags);
			__count_vm_events(PGFREE, 1L << p_order);
		}
	}
	split_large_buddy(zone, page, pfn, order, fpi_flags);
	spin_unlock_irqrestore(&zone->lock, flags);

	__count_vm_events(PGFREE, 1L << order);
}

/* ---------------------------------------------------------------------------------------- */
/* Free-page checks and bad-page reports                                                    */
/* ---------------------------------------------------------------------------------------- */

#define PP_SIGNATURE		0xdead000000000040UL
#define PP_MAGIC_MASK		0xffffff800000007cUL

static inline bool page_pool_page_is_pp(const struct page *page)
{
	return (page->pp_magic & PP_MAGIC_MASK) == PP_SIGNATURE;
}

/* Flags of the second page that belong to the large folio. */
#define PAGE_FLAGS_SECOND							\
	(0xffUL | 1UL << PG_has_hwpoisoned | 1UL << PG_large_rmappable |	\
	 1UL << PG_partially_mapped)

/* Bad-page reports: a burst of 60 in a minute, further ones only counted. */
unsigned long bad_page_resume;
unsigned long bad_page_nr_shown;
unsigned long bad_page_nr_unshown;

void bad_page(struct page *page, const char *reason)
{
	if (bad_page_nr_shown == 60) {
		if (time_before(jiffies, bad_page_resume)) {
			bad_page_nr_unshown++;
			goto out;
		}
		if (bad_page_nr_unshown) {
			pr_alert("BUG: Bad page state: %lu messages suppressed\n",
				 bad_page_nr_unshown);
			bad_page_nr_unshown = 0;
		}
		bad_page_nr_shown = 0;
	}
	if (bad_page_nr_shown++ == 0)
		bad_page_resume = jiffies + 60 * HZ;

	pr_alert("BUG: Bad page state in process %s  pfn:%05lx\n", current->comm,
		 page_to_pfn(page));
	dump_page(page, reason);
	show_stack(NULL, NULL, KERN_DEFAULT);
out:
	/* The fields stay as found for the report; only the buddy marker must go. */
	if (PageBuddy(page))
		__ClearPageBuddy(page);
}

static inline bool page_expected_state(const struct page *page, unsigned long check_flags)
{
	if (unlikely(atomic_read(&page->_mapcount) != -1))
		return false;
	if (unlikely((unsigned long)page->mapping | (unsigned long)page_ref_count(page) |
		     page->memcg_data | (unsigned long)page_pool_page_is_pp(page) |
		     (page->flags.f & check_flags)))
		return false;
	return true;
}

/* The reason to report for a bad page: the last that applies. */
const char *page_bad_reason(const struct page *page, unsigned long flags)
{
	const char *bad_reason = NULL;

	if (unlikely(atomic_read(&page->_mapcount) != -1))
		bad_reason = "nonzero mapcount";
	if (unlikely(page->mapping != NULL))
		bad_reason = "non-NULL mapping";
	if (unlikely(page_ref_count(page) != 0))
		bad_reason = "nonzero _refcount";
	if (unlikely(page->flags.f & flags)) {
		if (flags == PAGE_FLAGS_CHECK_AT_PREP)
			bad_reason = "PAGE_FLAGS_CHECK_AT_PREP flag(s) set";
		else
			bad_reason = "PAGE_FLAGS_CHECK_AT_FREE flag(s) set";
	}
	if (unlikely(page->memcg_data))
		bad_reason = "page still charged to cgroup";
	if (unlikely(page_pool_page_is_pp(page)))
		bad_reason = "page_pool leak";
	return bad_reason;
}

static inline bool free_page_is_bad(struct page *page)
{
	if (likely(page_expected_state(page, PAGE_FLAGS_CHECK_AT_FREE)))
		return false;
	bad_page(page, page_bad_reason(page, PAGE_FLAGS_CHECK_AT_FREE));
	return true;
}

static int free_tail_page_prepare(struct page *head_page, struct page *page)
{
	struct folio *folio = (struct folio *)head_page;
	int ret = 1;

	if (!is_check_pages_enabled()) {
		ret = 0;
		goto out;
	}
	switch (page - head_page) {
	case 1:
		/* The first tail page holds the large folio's map counts. */
		if (unlikely(atomic_read(&folio->_large_mapcount) != -1)) {
			bad_page(page, "nonzero large_mapcount");
			goto out;
		}
		if (unlikely(atomic_read(&folio->_nr_pages_mapped))) {
			bad_page(page, "nonzero nr_pages_mapped");
			goto out;
		}
		if (unlikely(folio->_mm_id_mapcount[0] != -1)) {
			bad_page(page, "nonzero mm mapcount 0");
			goto out;
		}
		if (unlikely(folio->_mm_id_mapcount[1] != -1)) {
			bad_page(page, "nonzero mm mapcount 1");
			goto out;
		}
		if (unlikely(atomic_read(&folio->_entire_mapcount) != -1)) {
			bad_page(page, "nonzero entire_mapcount");
			goto out;
		}
		if (unlikely(atomic_read(&folio->_pincount))) {
			bad_page(page, "nonzero pincount");
			goto out;
		}
		break;
	case 2:
		/* The second tail page holds the deferred-split link. */
		if (unlikely(!list_empty(&folio->_deferred_list))) {
			bad_page(page, "on deferred list");
			goto out;
		}
		break;
	case 3:
		/* The third tail page holds hugetlb's data. */
		break;
	default:
		if (page->mapping != TAIL_MAPPING) {
			bad_page(page, "corrupted mapping in tail page");
			goto out;
		}
		break;
	}
	if (unlikely(!PageTail(page))) {
		bad_page(page, "PageTail not set");
		goto out;
	}
	if (unlikely(compound_head(page) != head_page)) {
		bad_page(page, "compound_head not consistent");
		goto out;
	}
	ret = 0;
out:
	page->mapping = NULL;
	clear_compound_head(page);
	return ret;
}

static void kernel_init_pages(struct page *page, int numpages)
{
	for (int i = 0; i < numpages; i++)
		memset(page_address(page + i), 0, PAGE_SIZE);
}

bool __free_pages_prepare(struct page *page, unsigned int order, fpi_t fpi_flags)
{
	struct folio *folio = page_folio(page);
	bool compound = PageHead(page);
	int bad = 0;

	(void)fpi_flags;

	if (unlikely(PageMlocked(page))) {
		long nr_pages = folio_nr_pages(folio);

		__ClearPageMlocked(page);
		__mod_zone_page_state(page_zone(page), NR_MLOCK, -nr_pages);
		count_vm_events(UNEVICTABLE_PGCLEARED, nr_pages);
	}

	/* A poisoned single page never goes back. */
	if (unlikely(PageHWPoison(page)) && !order)
		return false;

	if (unlikely(order)) {
		if (compound) {
			folio->_flags_1 &= ~PAGE_FLAGS_SECOND;
			folio->_nr_pages = 0;
		}
		for (unsigned int i = 1; i < (1u << order); i++) {
			if (compound)
				bad += free_tail_page_prepare(page, page + i);
			if (is_check_pages_enabled()) {
				if (free_page_is_bad(page + i)) {
					bad++;
					continue;
				}
			}
			(page + i)->flags.f &= ~PAGE_FLAGS_CHECK_AT_PREP;
		}
	}
	/* An anonymous folio's mapping carries tag bits: it is not a mapping to check. */
	if ((unsigned long)page->mapping & 1UL)
		page->mapping = NULL;
	if (unlikely(page_has_type(page)))
		page->page_type = PAGE_TYPE_NONE;

	if (is_check_pages_enabled()) {
		if (free_page_is_bad(page))
			bad++;
		if (bad)
			return false;
	}

	page_cpupid_reset_last(page);
	page->flags.f &= ~PAGE_FLAGS_CHECK_AT_PREP;
	if (want_init_on_free())
		kernel_init_pages(page, 1 << order);
	return true;
}

bool free_pages_prepare(struct page *page, unsigned int order)
{
	return __free_pages_prepare(page, order, FREE_NONE);
}

void __free_pages_ok(struct page *page, unsigned int order, fpi_t fpi_flags)
{
	unsigned long pfn = page_to_pfn(page);
	struct zone *zone = page_zone(page);

	if (__free_pages_prepare(page, order, fpi_flags))
		free_one_page(zone, page, pfn, order, fpi_flags);
}

/* The allocation-time check: every page of a block leaving the lists must be clean. */
static void check_new_page_bad(struct page *page)
{
	if (unlikely(PageHWPoison(page))) {
		/* Do not complain about poisoned pages. */
		if (PageBuddy(page))
			__ClearPageBuddy(page);
		return;
	}
	bad_page(page, page_bad_reason(page, PAGE_FLAGS_CHECK_AT_PREP));
}

static bool check_new_page(struct page *page)
{
	if (likely(page_expected_state(page, PAGE_FLAGS_CHECK_AT_PREP | __PG_HWPOISON)))
		return false;
	check_new_page_bad(page);
	return true;
}

static inline bool check_new_pages(struct page *page, unsigned int order)
{
	if (is_check_pages_enabled()) {
		for (unsigned int i = 0; i < (1u << order); i++) {
			if (check_new_page(page + i))
				return true;
		}
	}
	return false;
}

/* ---------------------------------------------------------------------------------------- */
/* Handing memory to the allocator, managed counts                                           */
/* ---------------------------------------------------------------------------------------- */

static bool lazy_accept = true;

static bool page_contains_unaccepted(struct page *page, unsigned int order)
{
	phys_addr_t start = PFN_PHYS(page_to_pfn(page));

	return range_contains_unaccepted_memory(start, PAGE_SIZE << order);
}

static void __accept_page(struct zone *zone, unsigned long *flags, struct page *page)
{
	list_del(&page->lru);
	account_freepages(zone, -MAX_ORDER_NR_PAGES, MIGRATE_MOVABLE);
	__mod_zone_page_state(zone, NR_UNACCEPTED, -MAX_ORDER_NR_PAGES);
	__ClearPageUnaccepted(page);
	spin_unlock_irqrestore(&zone->lock, *flags);

	accept_memory(PFN_PHYS(page_to_pfn(page)), PAGE_SIZE << MAX_PAGE_ORDER);
	__free_pages_ok(page, MAX_PAGE_ORDER, FREE_TO_TAIL);
}

void accept_page(struct page *page)
{
	struct zone *zone = page_zone(page);
	unsigned long flags;

	spin_lock_irqsave(&zone->lock, flags);
	if (!PageUnaccepted(page)) {
		spin_unlock_irqrestore(&zone->lock, flags);
		return;
	}
	/* Unlocks the zone. */
	__accept_page(zone, &flags, page);
}

static bool try_to_accept_memory_one(struct zone *zone)
{
	unsigned long flags;
	struct page *page;

	spin_lock_irqsave(&zone->lock, flags);
	page = list_first_entry_or_null(&zone->unaccepted_pages, struct page, lru);
	if (!page) {
		spin_unlock_irqrestore(&zone->lock, flags);
		return false;
	}
	/* Unlocks the zone. */
	__accept_page(zone, &flags, page);
	return true;
}

static long __zone_watermark_unusable_free(struct zone *z, unsigned int order,
					   unsigned int alloc_flags);

static bool cond_accept_memory(struct zone *zone, unsigned int order, unsigned int alloc_flags)
{
	long to_accept, wmark;
	bool ret = false;

	if (list_empty(&zone->unaccepted_pages))
		return false;
	/* Bail out if the caller may not wait for memory acceptance. */
	if (alloc_flags & ALF_TRYLOCK)
		return false;

	wmark = (long)promo_wmark_pages(zone);
	/* Watermarks are not computed yet: accept one block to make progress. */
	if (!wmark)
		return try_to_accept_memory_one(zone);

	/* How much to accept to get to the promo watermark? */
	to_accept = wmark - ((long)zone_page_state(zone, NR_FREE_PAGES) -
			     __zone_watermark_unusable_free(zone, order, 0) -
			     (long)zone_page_state(zone, NR_UNACCEPTED));
	while (to_accept > 0) {
		if (!try_to_accept_memory_one(zone))
			break;
		ret = true;
		to_accept -= MAX_ORDER_NR_PAGES;
	}
	return ret;
}

static bool __free_unaccepted(struct page *page)
{
	struct zone *zone = page_zone(page);
	unsigned long flags;

	if (!lazy_accept)
		return false;

	spin_lock_irqsave(&zone->lock, flags);
	list_add_tail(&page->lru, &zone->unaccepted_pages);
	account_freepages(zone, MAX_ORDER_NR_PAGES, MIGRATE_MOVABLE);
	__mod_zone_page_state(zone, NR_UNACCEPTED, MAX_ORDER_NR_PAGES);
	__SetPageUnaccepted(page);
	spin_unlock_irqrestore(&zone->lock, flags);
	return true;
}

/* The boot option "accept_memory=": "lazy" (the default) or "eager". */
int accept_memory_parse(const char *p)
{
	if (!p)
		return -EINVAL;
	if (!strcmp(p, "lazy")) {
		lazy_accept = true;
		return 0;
	}
	if (!strcmp(p, "eager")) {
		lazy_accept = false;
		return 0;
	}
	return -EINVAL;
}

static int __init accept_memory_setup(char *p)
{
	return accept_memory_parse(p);
}
early_param("accept_memory", accept_memory_setup);

void adjust_managed_page_count(struct page *page, long count)
{
	atomic_long_add(count, &page_zone(page)->managed_pages);
	totalram_pages_add(count);
	setup_per_zone_lowmem_reserve();
}

void __free_pages_core(struct page *page, unsigned int order, enum meminit_context context)
{
	unsigned int nr_pages = 1u << order;
	struct page *p = page;
	unsigned int loop;

	if (context == MEMINIT_HOTPLUG) {
		for (loop = 0; loop < nr_pages; loop++, p++) {
			__ClearPageOffline(p);
			set_page_count(p, 0);
		}
		adjust_managed_page_count(page, nr_pages);
	} else {
		for (loop = 0; loop < nr_pages; loop++, p++) {
			__ClearPageReserved(p);
			set_page_count(p, 0);
		}
		/* The boot code adjusts the RAM total itself. */
		atomic_long_add(nr_pages, &page_zone(page)->managed_pages);
	}

	if (page_contains_unaccepted(page, order)) {
		if (order == MAX_PAGE_ORDER && __free_unaccepted(page))
			return;
		accept_memory(PFN_PHYS(page_to_pfn(page)), PAGE_SIZE << order);
	}

	/* Boot memory goes to the tail: the lists are then ordered from low to high frames. */
	__free_pages_ok(page, order, FREE_TO_TAIL);
}

void memblock_free_pages(struct page *page, unsigned long pfn, unsigned int order)
{
	(void)pfn;
	__free_pages_core(page, order, MEMINIT_EARLY);
}

void free_reserved_page(struct page *page)
{
	ClearPageReserved(page);
	init_page_count(page);
	__free_page(page);
	adjust_managed_page_count(page, 1);
}

unsigned long free_reserved_area(void *start, void *end, int poison, const char *s)
{
	unsigned long pages = 0;
	char *pos;

	start = (void *)PAGE_ALIGN((unsigned long)start);
	end = (void *)((unsigned long)end & PAGE_MASK);
	for (pos = (char *)start; pos < (char *)end; pos += PAGE_SIZE, pages++) {
		struct page *page = virt_to_page(pos);

		/* Through the direct map: an image address (init text) may be read-only. */
		if ((unsigned int)poison <= 0xFF)
			memset(page_address(page), poison, PAGE_SIZE);
		free_reserved_page(page);
	}
	if (pages && s)
		pr_info("Freeing %s memory: %ldK\n", s, (long)(pages << (PAGE_SHIFT - 10)));
	return pages;
}

void split_page(struct page *page, unsigned int order)
{
	VM_BUG_ON_PAGE(PageHead(page), page);
	VM_BUG_ON_PAGE(!page_count(page), page);

	for (unsigned int i = 1; i < (1u << order); i++)
		set_page_refcounted(page + i);
	split_page_memcg(page, order);
}

/* ---------------------------------------------------------------------------------------- */
/* Migrate-type fallback, claiming and highatomic reserves                                   */
/* ---------------------------------------------------------------------------------------- */

static int __move_freepages_block(struct zone *zone, unsigned long start_pfn, int old_mt,
				  int new_mt)
{
	unsigned long pfn, end_pfn = pageblock_end_pfn(start_pfn);
	int pages_moved = 0;

	for (pfn = start_pfn; pfn < end_pfn;) {
		struct page *page = pfn_to_page(pfn);
		unsigned int order;

		if (!PageBuddy(page)) {
			pfn++;
			continue;
		}
		VM_BUG_ON_PAGE(page_zone(page) != zone, page);
		order = buddy_order(page);
		move_to_free_list(page, zone, order, old_mt, new_mt);
		pfn += 1UL << order;
		pages_moved += 1 << order;
	}
	return pages_moved;
}

/*
 * Finds the page block of @page, refusing one that crosses the zone's boundary, and counts its
 * free pages and its movable pages when asked.
 */
static bool prep_move_freepages_block(struct zone *zone, struct page *page,
				      unsigned long *start_pfn, int *num_free, int *num_movable)
{
	unsigned long pfn, start, end;

	pfn = page_to_pfn(page);
	start = pageblock_start_pfn(pfn);
	end = pageblock_end_pfn(pfn);

	if (!zone_spans_pfn(zone, start))
		return false;
	if (!zone_spans_pfn(zone, end - 1))
		return false;

	*start_pfn = start;

	if (num_free) {
		*num_free = 0;
		*num_movable = 0;
		for (pfn = start; pfn < end;) {
			page = pfn_to_page(pfn);
			if (PageBuddy(page)) {
				int nr = 1 << buddy_order(page);

				*num_free += nr;
				pfn += nr;
				continue;
			}
			if (PageLRU(page) || page_has_movable_ops(page))
				(*num_movable)++;
			pfn++;
		}
	}
	return true;
}

int move_freepages_block(struct zone *zone, struct page *page, int old_mt, int new_mt)
{
	unsigned long start_pfn;
	int res;

	if (!prep_move_freepages_block(zone, page, &start_pfn, NULL, NULL))
		return -1;
	res = __move_freepages_block(zone, start_pfn, old_mt, new_mt);
	set_pageblock_migratetype(pfn_to_page(start_pfn), new_mt);
	return res;
}

/* ---------------------------------------------------------------------------------------- */
/* Free-page services: isolation, compaction and reporting, memory failure, offlining        */
/* ---------------------------------------------------------------------------------------- */

bool get_pageblock_isolate(const struct page *page)
{
	return get_pfnblock_bit(page, page_to_pfn(page), PB_migrate_isolate);
}

static void toggle_pageblock_isolate(struct page *page, bool isolate)
{
	if (isolate)
		set_pfnblock_bit(page, page_to_pfn(page), PB_migrate_isolate);
	else
		clear_pfnblock_bit(page, page_to_pfn(page), PB_migrate_isolate);
}

/*
 * The first frame of a free block that may cover @start_pfn: aligning down to ever larger
 * orders, from the order of @start_pfn's lowest set bit, until a frame holds a buddy marker.
 * That frame when its block reaches beyond @start_pfn; otherwise @start_pfn itself.
 */
static unsigned long find_large_buddy(unsigned long start_pfn)
{
	unsigned int order = start_pfn ? (unsigned int)__builtin_ctzl(start_pfn) : MAX_PAGE_ORDER;
	unsigned long pfn = start_pfn;
	struct page *page;

	if (order > MAX_PAGE_ORDER)
		order = MAX_PAGE_ORDER;
	while (!PageBuddy(page = pfn_to_page(pfn))) {
		if (++order > MAX_PAGE_ORDER)
			return start_pfn;
		pfn = start_pfn & (~0UL << order);
	}
	if (pfn + (1UL << buddy_order(page)) > start_pfn)
		return pfn;
	return start_pfn;
}

/*
 * Isolates or releases the page block of @page and moves its free pages to the matching lists.
 * A free block larger than the page block is taken off whole and freed again block by block,
 * so that each part lands on the lists of its own block's type.  Zone lock held.
 */
static bool __move_freepages_block_isolate(struct zone *zone, struct page *page, bool isolate)
{
	unsigned long start_pfn, pfn;
	int from_mt, to_mt;

	if (isolate == get_pageblock_isolate(page))
		return false;
	if (!prep_move_freepages_block(zone, page, &start_pfn, NULL, NULL))
		return false;

	/* A tail block of a larger free block. */
	pfn = find_large_buddy(start_pfn);
	if (pfn != start_pfn) {
		struct page *buddy = pfn_to_page(pfn);
		unsigned int order = buddy_order(buddy);

		del_page_from_free_list(buddy, zone, order, get_pfnblock_migratetype(buddy, pfn));
		toggle_pageblock_isolate(pfn_to_page(start_pfn), isolate);
		split_large_buddy(zone, buddy, pfn, order, FREE_NONE);
		return true;
	}

	/* The first block of a larger free block. */
	page = pfn_to_page(start_pfn);
	if (PageBuddy(page) && buddy_order(page) > pageblock_order) {
		unsigned int order = buddy_order(page);

		del_page_from_free_list(page, zone, order,
					get_pfnblock_migratetype(page, start_pfn));
		toggle_pageblock_isolate(page, isolate);
		split_large_buddy(zone, page, start_pfn, order, FREE_NONE);
		return true;
	}

	/* The type underneath the isolate bit stays what it was. */
	if (isolate) {
		from_mt = (int)get_pfnblock_flags_mask(page, start_pfn, MIGRATETYPE_MASK);
		to_mt = MIGRATE_ISOLATE;
	} else {
		from_mt = MIGRATE_ISOLATE;
		to_mt = (int)get_pfnblock_flags_mask(page, start_pfn, MIGRATETYPE_MASK);
	}
	__move_freepages_block(zone, start_pfn, from_mt, to_mt);
	toggle_pageblock_isolate(page, isolate);
	return true;
}

bool pageblock_isolate_and_move_free_pages(struct zone *zone, struct page *page)
{
	return __move_freepages_block_isolate(zone, page, true);
}

bool pageblock_unisolate_and_move_free_pages(struct zone *zone, struct page *page)
{
	return __move_freepages_block_isolate(zone, page, false);
}

int __isolate_free_page(struct page *page, unsigned int order)
{
	struct zone *zone = page_zone(page);
	int mt = get_pageblock_migratetype(page);

	if (!is_migrate_isolate(mt)) {
		/* Never take the zone below its minimum for compaction or reporting. */
		unsigned long watermark = zone->_watermark[WMARK_MIN] + (1UL << order);

		if (!zone_watermark_ok(zone, 0, watermark, 0, ALF_CMA))
			return 0;
	}

	del_page_from_free_list(page, zone, order, mt);

	/* Most of a page block leaves the lists: let the block serve movable allocations. */
	if (order >= pageblock_order - 1) {
		struct page *endpage = page + (1UL << order) - 1;

		for (; page < endpage; page += pageblock_nr_pages) {
			int block_mt = get_pageblock_migratetype(page);

			if (migratetype_is_mergeable(block_mt))
				move_freepages_block(zone, page, block_mt, MIGRATE_MOVABLE);
		}
	}
	return 1 << order;
}

void __putback_isolated_page(struct page *page, unsigned int order, int mt)
{
	struct zone *zone = page_zone(page);

	lockdep_assert_held(&zone->lock);
	__free_one_page(page, page_to_pfn(page), zone, order, mt, FREE_NO_REPORT | FREE_TO_TAIL);
}

/*
 * Splits the free block of order @high at @page (already off the lists) down to the single
 * page @target: every half that does not hold @target goes back on the lists, a half of a page
 * block or more with its own block's type.
 */
static void break_down_buddy_pages(struct zone *zone, struct page *page, struct page *target,
				   unsigned int high, int migratetype)
{
	unsigned long size = 1UL << high;
	struct page *current_buddy;

	while (high > 0) {
		int mt = migratetype;

		high--;
		size >>= 1;
		if (target >= &page[size]) {
			current_buddy = page;
			page = page + size;
		} else {
			current_buddy = page + size;
		}
		if (high >= pageblock_order)
			mt = get_pageblock_migratetype(current_buddy);
		__add_to_free_list(current_buddy, zone, high, mt, false);
		account_freepages(zone, 1 << high, mt);
		set_buddy_order(current_buddy, high);
	}
}

bool take_page_off_buddy(struct page *page)
{
	struct zone *zone = page_zone(page);
	unsigned long pfn = page_to_pfn(page);
	unsigned long flags;
	bool ret = false;

	spin_lock_irqsave(&zone->lock, flags);
	for (unsigned int order = 0; order < NR_PAGE_ORDERS; order++) {
		struct page *page_head = page - (pfn & ((1UL << order) - 1));
		unsigned int page_order = buddy_order(page_head);

		if (PageBuddy(page_head) && page_order >= order) {
			unsigned long pfn_head = page_to_pfn(page_head);
			int migratetype = get_pfnblock_migratetype(page_head, pfn_head);

			del_page_from_free_list(page_head, zone, page_order, migratetype);
			break_down_buddy_pages(zone, page_head, page, page_order, migratetype);
			SetPageHWPoisonTakenOff(page);
			ret = true;
			break;
		}
		if (page_count(page_head) > 0)
			break;
	}
	spin_unlock_irqrestore(&zone->lock, flags);
	return ret;
}

bool put_page_back_buddy(struct page *page)
{
	struct zone *zone = page_zone(page);
	unsigned long flags;
	bool ret = false;

	spin_lock_irqsave(&zone->lock, flags);
	/* A page without a reference is not ours to drop: it would be freed twice. */
	if (WARN_ON_ONCE(page_count(page) <= 0)) {
		spin_unlock_irqrestore(&zone->lock, flags);
		return false;
	}
	if (page_ref_dec_return(page) == 0) {
		unsigned long pfn = page_to_pfn(page);
		int migratetype = get_pfnblock_migratetype(page, pfn);

		ClearPageHWPoisonTakenOff(page);
		__free_one_page(page, pfn, zone, 0, migratetype, FREE_NONE);
		if (TestClearPageHWPoison(page))
			ret = true;
	}
	spin_unlock_irqrestore(&zone->lock, flags);
	return ret;
}

bool is_free_buddy_page(const struct page *page)
{
	unsigned long pfn = page_to_pfn(page);
	unsigned int order;

	for (order = 0; order < NR_PAGE_ORDERS; order++) {
		const struct page *head = page - (pfn & ((1UL << order) - 1));

		if (PageBuddy(head) && buddy_order_unsafe(head) >= order)
			break;
	}
	return order <= MAX_PAGE_ORDER;
}

unsigned long __offline_isolated_pages(unsigned long start_pfn, unsigned long end_pfn)
{
	unsigned long already_offline = 0, flags;
	unsigned long pfn = start_pfn;
	struct zone *zone;

	offline_mem_sections(pfn, end_pfn);
	zone = page_zone(pfn_to_page(pfn));
	spin_lock_irqsave(&zone->lock, flags);
	while (pfn < end_pfn) {
		struct page *page = pfn_to_page(pfn);
		unsigned int order;

		/* A poisoned page may be off the lists and still referenced. */
		if (unlikely(!PageBuddy(page) && PageHWPoison(page))) {
			pfn++;
			continue;
		}
		/* Pages the owner already gave up (offline, no references) are skipped. */
		if (PageOffline(page)) {
			BUG_ON(page_count(page));
			BUG_ON(PageBuddy(page));
			already_offline++;
			pfn++;
			continue;
		}
		BUG_ON(page_count(page));
		BUG_ON(!PageBuddy(page));
		VM_WARN_ON(get_pageblock_migratetype(page) != MIGRATE_ISOLATE);
		order = buddy_order(page);
		del_page_from_free_list(page, zone, order, MIGRATE_ISOLATE);
		pfn += 1UL << order;
	}
	spin_unlock_irqrestore(&zone->lock, flags);
	return end_pfn - start_pfn - already_offline;
}

/* Whether claiming a whole page block is worth trying from a free block of @order. */
static bool should_try_claim_block(unsigned int order, int start_mt)
{
	if (order >= pageblock_order)
		return true;
	/* Large fragments are worth taking the block for. */
	if (order >= pageblock_order / 2)
		return true;
	/* Unmovable and reclaimable allocations claim early: they fragment the most. */
	if (start_mt == MIGRATE_RECLAIMABLE || start_mt == MIGRATE_UNMOVABLE)
		return true;
	if (page_group_by_mobility_disabled)
		return true;
	return false;
}

int find_suitable_fallback(struct free_area *area, unsigned int order, int migratetype,
			   bool claimable)
{
	if (area->nr_free == 0)
		return -1;
	if (claimable && !should_try_claim_block(order, migratetype))
		return -2;
	for (int i = 0; i < MIGRATE_PCPTYPES - 1; i++) {
		int fallback_mt = fallbacks[migratetype][i];

		if (!free_area_empty(area, fallback_mt))
			return fallback_mt;
	}
	return -1;
}

/* Raises the zone's watermark boost after a fragmenting fallback; true when it took effect. */
bool boost_watermark(struct zone *zone)
{
	unsigned long max_boost;

	if (!watermark_boost_factor)
		return false;
	/* Small zones: boosting would push them too close to their minimum. */
	if ((pageblock_nr_pages * 4) > zone_managed_pages(zone))
		return false;

	max_boost = (unsigned long)(((u64)zone->_watermark[WMARK_HIGH] *
				     (u64)watermark_boost_factor) / 10000);
	if (!max_boost)
		return false;
	max_boost = max(pageblock_nr_pages, max_boost);
	zone->watermark_boost = min(zone->watermark_boost + pageblock_nr_pages, max_boost);
	return true;
}

static struct page *try_to_claim_block(struct zone *zone, struct page *page,
				       int current_order, int order, int start_type,
				       int block_type, unsigned int alloc_flags)
{
	int free_pages, movable_pages, alike_pages;
	unsigned long start_pfn;

	/* Whole page blocks: take them all. */
	if (current_order >= (int)pageblock_order) {
		unsigned int nr_added;

		del_page_from_free_list(page, zone, (unsigned int)current_order, block_type);
		change_pageblock_range(page, current_order, start_type);
		nr_added = expand(zone, page, order, current_order, start_type);
		account_freepages(zone, (int)nr_added, start_type);
		return page;
	}

	/*
	 * Fragmentation is about to happen: raise the watermarks so that kswapd frees more and
	 * the next allocations find free blocks of their own type.
	 */
	if (boost_watermark(zone) && (alloc_flags & ALF_KSWAPD))
		set_bit(ZONE_BOOSTED_WATERMARK, &zone->flags);

	/* A page block crossing the zone boundary is never claimed. */
	if (!prep_move_freepages_block(zone, page, &start_pfn, &free_pages, &movable_pages))
		return NULL;

	/* Pages in use by allocations of our type count towards the claim. */
	if (start_type == MIGRATE_MOVABLE)
		alike_pages = movable_pages;
	else if (block_type == MIGRATE_MOVABLE)
		alike_pages = (int)pageblock_nr_pages - (free_pages + movable_pages);
	else
		alike_pages = 0;

	/* Claim the block when at least half of it would then be ours. */
	if (free_pages + alike_pages >= (1 << (pageblock_order - 1)) ||
	    page_group_by_mobility_disabled) {
		__move_freepages_block(zone, start_pfn, block_type, start_type);
		set_pageblock_migratetype(pfn_to_page(start_pfn), start_type);
		return __rmqueue_smallest(zone, (unsigned int)order, start_type);
	}
	return NULL;
}

/* Claims a page block of another type, searching from the largest blocks down. */
static __always_inline struct page *__rmqueue_claim(struct zone *zone, int order,
						    int start_migratetype,
						    unsigned int alloc_flags)
{
	int min_order = order;
	struct free_area *area;
	struct page *page;
	int fallback_mt;

	/* Without fragmenting fallbacks only whole page blocks may be claimed. */
	if (order < (int)pageblock_order && (alloc_flags & ALF_NOFRAGMENT))
		min_order = pageblock_order;

	for (int current_order = MAX_PAGE_ORDER; current_order >= min_order; --current_order) {
		area = &zone->free_area[current_order];
		fallback_mt = find_suitable_fallback(area, (unsigned int)current_order,
						     start_migratetype, true);
		/* No block in that area. */
		if (fallback_mt == -1)
			continue;
		/* Advanced into orders too low to claim: steal instead. */
		if (fallback_mt == -2)
			break;
		page = get_page_from_free_area(area, fallback_mt);
		page = try_to_claim_block(zone, page, current_order, order, start_migratetype,
					  fallback_mt, alloc_flags);
		if (page)
			return page;
	}
	return NULL;
}

/* Steals the smallest fitting block of a fallback type, leaving its page block's type. */
static __always_inline struct page *__rmqueue_steal(struct zone *zone, int order,
						    int start_migratetype)
{
	struct free_area *area;
	struct page *page;
	int fallback_mt;

	for (int current_order = order; current_order < NR_PAGE_ORDERS; current_order++) {
		area = &zone->free_area[current_order];
		fallback_mt = find_suitable_fallback(area, (unsigned int)current_order,
						     start_migratetype, false);
		if (fallback_mt == -1)
			continue;
		page = get_page_from_free_area(area, fallback_mt);
		page_del_and_expand(zone, page, order, current_order, fallback_mt);
		return page;
	}
	return NULL;
}

static __always_inline struct page *__rmqueue(struct zone *zone, unsigned int order,
					      int migratetype, unsigned int alloc_flags,
					      enum rmqueue_mode *mode)
{
	struct page *page;

	/* Keep CMA blocks in use when they hold most of the zone's free memory. */
	if ((alloc_flags & ALF_CMA) &&
	    zone_page_state(zone, NR_FREE_CMA_PAGES) > zone_page_state(zone, NR_FREE_PAGES) / 2) {
		page = __rmqueue_smallest(zone, order, MIGRATE_CMA);
		if (page)
			return page;
	}

	/*
	 * Each step falls through to the next when it fails; @mode remembers, across the calls
	 * of one batch refill, where the last success was.
	 */
	switch (*mode) {
	case RMQUEUE_NORMAL:
		page = __rmqueue_smallest(zone, order, migratetype);
		if (page)
			return page;
		[[fallthrough]];
	case RMQUEUE_CMA:
		if (alloc_flags & ALF_CMA) {
			page = __rmqueue_smallest(zone, order, MIGRATE_CMA);
			if (page) {
				*mode = RMQUEUE_CMA;
				return page;
			}
		}
		[[fallthrough]];
	case RMQUEUE_CLAIM:
		page = __rmqueue_claim(zone, (int)order, migratetype, alloc_flags);
		if (page) {
			/* Replenished our own lists: back to normal. */
			*mode = RMQUEUE_NORMAL;
			return page;
		}
		[[fallthrough]];
	case RMQUEUE_STEAL:
		if (!(alloc_flags & ALF_NOFRAGMENT)) {
			page = __rmqueue_steal(zone, (int)order, migratetype);
			if (page) {
				*mode = RMQUEUE_STEAL;
				return page;
			}
		}
	}
	return NULL;
}

/* Reserves the page block of a successful high-order atomic allocation. */
void reserve_highatomic_pageblock(struct page *page, int order, struct zone *zone)
{
	unsigned long max_managed, flags;
	int mt;

	/* Limit the reserve to 1% of the zone, at least one page block. */
	if ((zone_managed_pages(zone) / 100) < pageblock_nr_pages)
		return;
	max_managed = ALIGN((zone_managed_pages(zone) / 100), pageblock_nr_pages);
	if (zone->nr_reserved_highatomic >= max_managed)
		return;

	spin_lock_irqsave(&zone->lock, flags);

	/* Recheck the limit under the lock. */
	if (zone->nr_reserved_highatomic >= max_managed)
		goto out_unlock;

	mt = get_pageblock_migratetype(page);
	/* Only blocks of the mergeable types become reserves. */
	if (!migratetype_is_mergeable(mt))
		goto out_unlock;

	if (order < (int)pageblock_order) {
		if (move_freepages_block(zone, page, mt, MIGRATE_HIGHATOMIC) == -1)
			goto out_unlock;
		zone->nr_reserved_highatomic += pageblock_nr_pages;
	} else {
		change_pageblock_range(page, order, MIGRATE_HIGHATOMIC);
		zone->nr_reserved_highatomic += 1UL << order;
	}

out_unlock:
	spin_unlock_irqrestore(&zone->lock, flags);
}

bool unreserve_highatomic_pageblock(const struct alloc_context *ac, bool force)
{
	struct zonelist *zonelist = ac->zonelist;
	unsigned long flags;
	struct zoneref *z;
	struct zone *zone;
	struct page *page;
	int order;
	int ret;

	for_each_zone_zonelist_nodemask(zone, z, zonelist, ac->highest_zoneidx, ac->nodemask) {
		/* Keep one page block of reserve unless forced. */
		if (!force && zone->nr_reserved_highatomic <= pageblock_nr_pages)
			continue;

		spin_lock_irqsave(&zone->lock, flags);
		for (order = 0; order < NR_PAGE_ORDERS; order++) {
			struct free_area *area = &zone->free_area[order];
			unsigned long size;

			page = get_page_from_free_area(area, MIGRATE_HIGHATOMIC);
			if (!page)
				continue;

			size = max(pageblock_nr_pages, 1UL << order);
			/* Accounting can go wrong only through a bug: clamp and report it once. */
			if (WARN_ON_ONCE(size > zone->nr_reserved_highatomic))
				size = zone->nr_reserved_highatomic;
			zone->nr_reserved_highatomic -= size;

			/* Give the block to the type of the allocation that needs it now. */
			if (order < (int)pageblock_order) {
				ret = move_freepages_block(zone, page, MIGRATE_HIGHATOMIC,
							   ac->migratetype);
			} else {
				move_to_free_list(page, zone, (unsigned int)order,
						  MIGRATE_HIGHATOMIC, ac->migratetype);
				change_pageblock_range(page, order, ac->migratetype);
				ret = 1;
			}
			if (ret > 0) {
				spin_unlock_irqrestore(&zone->lock, flags);
				return ret;
			}
		}
		spin_unlock_irqrestore(&zone->lock, flags);
	}
	return false;
}

/* ---------------------------------------------------------------------------------------- */
/* Per-CPU page lists                                                                       */
/* ---------------------------------------------------------------------------------------- */

static inline unsigned int order_to_pindex(int migratetype, int order)
{
	if (order > PAGE_ALLOC_COSTLY_ORDER) {
		VM_BUG_ON(order != (int)pageblock_order);
		return NR_LOWORDER_PCP_LISTS + (migratetype == MIGRATE_MOVABLE);
	}
	return (unsigned int)(MIGRATE_PCPTYPES * order + migratetype);
}

static inline int pindex_to_order(unsigned int pindex)
{
	int order = (int)pindex / MIGRATE_PCPTYPES;

	if (pindex >= NR_LOWORDER_PCP_LISTS)
		order = pageblock_order;
	return order;
}

static inline bool pcp_allowed_order(unsigned int order)
{
	return order <= PAGE_ALLOC_COSTLY_ORDER || order == pageblock_order;
}

/* The owner takes its own cache only with a try-lock, preemption disabled meanwhile. */
static inline struct per_cpu_pages *pcp_spin_trylock(struct per_cpu_pages __percpu *ptr)
{
	struct per_cpu_pages *pcp;

	preempt_disable();
	pcp = this_cpu_ptr(ptr);
	if (!spin_trylock(&pcp->lock)) {
		preempt_enable();
		return NULL;
	}
	return pcp;
}

static inline void pcp_spin_unlock(struct per_cpu_pages *pcp)
{
	spin_unlock(&pcp->lock);
	preempt_enable();
}

/*
 * Frees @count pages of @pcp back to the buddy lists, taking lists round-robin from @pindex and
 * the oldest blocks first.  The cache's lock is held.
 */
static void free_pcppages_bulk(struct zone *zone, int count, struct per_cpu_pages *pcp,
			       int pindex)
{
	unsigned long flags;
	unsigned int order;
	struct page *page;

	/* At most what the cache holds. */
	count = min(pcp->count, count);

	/* The round starts with the list at @pindex. */
	pindex = pindex - 1;

	spin_lock_irqsave(&zone->lock, flags);

	while (count > 0) {
		struct list_head *list;
		int nr_pages;

		/* The next non-empty list, round-robin. */
		do {
			if (++pindex > NR_PCP_LISTS - 1)
				pindex = 0;
			list = &pcp->lists[pindex];
		} while (list_empty(list));

		order = (unsigned int)pindex_to_order((unsigned int)pindex);
		nr_pages = 1 << order;
		do {
			unsigned long pfn;
			int mt;

			page = list_last_entry(list, struct page, pcp_list);
			pfn = page_to_pfn(page);
			/* The block's type may have changed while it was cached. */
			mt = get_pfnblock_migratetype(page, pfn);

			list_del(&page->pcp_list);
			count -= nr_pages;
			pcp->count -= nr_pages;

			__free_one_page(page, pfn, zone, order, mt, FREE_NONE);
		} while (count > 0 && !list_empty(list));
	}

	spin_unlock_irqrestore(&zone->lock, flags);
}

/* Takes up to @count blocks for a cache refill in one hold of the zone lock. */
static int rmqueue_bulk(struct zone *zone, unsigned int order, int count,
			struct list_head *list, int migratetype, unsigned int alloc_flags)
{
	enum rmqueue_mode rmqm = RMQUEUE_NORMAL;
	unsigned long flags;
	int i;

	if (unlikely(alloc_flags & ALF_TRYLOCK)) {
		if (!zone_trylock_irqsave(zone, &flags))
			return 0;
	} else {
		spin_lock_irqsave(&zone->lock, flags);
	}
	for (i = 0; i < count; ++i) {
		struct page *page = __rmqueue(zone, order, migratetype, alloc_flags, &rmqm);

		if (unlikely(page == NULL))
			break;
		/* The tail keeps the blocks in the order they were split off. */
		list_add_tail(&page->pcp_list, list);
	}
	spin_unlock_irqrestore(&zone->lock, flags);
	return i;
}

/* How many blocks a refill takes. */
static int nr_pcp_alloc(struct per_cpu_pages *pcp, struct zone *zone, int order)
{
	int high, base_batch, batch, max_nr_alloc;
	int high_max, high_min;

	base_batch = READ_ONCE(pcp->batch);
	high_min = READ_ONCE(pcp->high_min);
	high_max = READ_ONCE(pcp->high_max);
	high = pcp->high = clamp(pcp->high, high_min, high_max);

	/* The boot cache, or a disabled one: one block at a time. */
	if (unlikely(high < base_batch))
		return 1;

	if (order)
		batch = base_batch;
	else
		batch = base_batch << pcp->alloc_factor;

	/* Allocating without freeing: the cache may grow while the zone has memory to spare. */
	if (high_min != high_max && !test_bit(ZONE_BELOW_HIGH, &zone->flags))
		high = pcp->high = min(high + batch, high_max);

	if (!order) {
		max_nr_alloc = max(high - pcp->count - base_batch, base_batch);
		/* Grow the refill geometrically while it still fits. */
		if (batch <= max_nr_alloc && pcp->alloc_factor < CONFIG_PCP_BATCH_SCALE_MAX)
			pcp->alloc_factor++;
		batch = min(batch, max_nr_alloc);
	}

	/* Scale the batch to the order; at least two blocks when more than one is asked for. */
	if (batch > 1)
		batch = max(batch >> order, 2);
	return batch;
}

static struct page *__rmqueue_pcplist(struct zone *zone, unsigned int order, int migratetype,
				      unsigned int alloc_flags, struct per_cpu_pages *pcp,
				      struct list_head *list)
{
	struct page *page;

	do {
		if (list_empty(list)) {
			int batch = nr_pcp_alloc(pcp, zone, (int)order);
			int alloced;

			alloced = rmqueue_bulk(zone, order, batch, list, migratetype,
					       alloc_flags);
			pcp->count += alloced << order;
			if (unlikely(list_empty(list)))
				return NULL;
		}
		page = list_first_entry(list, struct page, pcp_list);
		list_del(&page->pcp_list);
		pcp->count -= 1 << order;
	} while (check_new_pages(page, order));

	return page;
}

static void zone_statistics(struct zone *preferred_zone, struct zone *z, long nr_account)
{
	enum numa_stat_item local_stat = NUMA_LOCAL;

	if (zone_to_nid(z) != numa_node_id())
		local_stat = NUMA_OTHER;

	if (zone_to_nid(z) == zone_to_nid(preferred_zone)) {
		__count_numa_events(z, NUMA_HIT, nr_account);
	} else {
		__count_numa_events(z, NUMA_MISS, nr_account);
		__count_numa_event(preferred_zone, NUMA_FOREIGN);
	}
	__count_numa_events(z, local_stat, nr_account);
}

static struct page *rmqueue_pcplist(struct zone *preferred_zone, struct zone *zone,
				    unsigned int order, int migratetype,
				    unsigned int alloc_flags)
{
	struct per_cpu_pages *pcp;
	struct list_head *list;
	struct page *page;

	pcp = pcp_spin_trylock(zone->per_cpu_pageset);
	if (!pcp)
		return NULL;

	/* An allocation ends a run of frees: halve the free-run count. */
	pcp->free_count >>= 1;
	list = &pcp->lists[order_to_pindex(migratetype, (int)order)];
	page = __rmqueue_pcplist(zone, order, migratetype, alloc_flags, pcp, list);
	pcp_spin_unlock(pcp);
	if (page) {
		__count_zid_vm_events(PGALLOC, page_zonenum(page), 1L << order);
		zone_statistics(preferred_zone, zone, 1);
	}
	return page;
}

/* The high mark in effect for this free, and the free-high decision's consequences. */
static int nr_pcp_high(struct per_cpu_pages *pcp, struct zone *zone, int batch, bool free_high)
{
	int high, high_min, high_max;

	high_min = READ_ONCE(pcp->high_min);
	high_max = READ_ONCE(pcp->high_max);
	high = pcp->high = clamp(pcp->high, high_min, high_max);

	if (unlikely(!high))
		return 0;

	if (unlikely(free_high)) {
		pcp->high = max(high - (batch << CONFIG_PCP_BATCH_SCALE_MAX), high_min);
		return 0;
	}

	/* Under reclaim the cache shrinks, to make its pages available to others. */
	if (test_bit(ZONE_RECLAIM_ACTIVE, &zone->flags)) {
		int free_count = max_t(int, pcp->free_count, batch);

		pcp->high = max(high - free_count, high_min);
		return min(batch << 2, pcp->high);
	}

	if (high_min == high_max)
		return high;

	if (test_bit(ZONE_BELOW_HIGH, &zone->flags)) {
		int free_count = max_t(int, pcp->free_count, batch);

		pcp->high = max(high - free_count, high_min);
		high = max(pcp->count, high_min);
	} else if (pcp->count >= high) {
		int need_high = pcp->free_count + batch;

		/* Raise high so that the cache holds the current run of frees. */
		if (pcp->high < need_high)
			pcp->high = clamp(need_high, high_min, high_max);
	}
	return high;
}

static int nr_pcp_free(struct per_cpu_pages *pcp, int batch, int high, bool free_high)
{
	int min_nr_free, max_nr_free;

	/* A run of high-order frees spills up to 32 batches. */
	if (unlikely(free_high))
		return min(pcp->count, batch << CONFIG_PCP_BATCH_SCALE_MAX);

	/* The boot cache and a disabled one spill one page at a time. */
	if (unlikely(high < batch))
		return 1;

	/* Between a batch and all but a batch of the high mark. */
	min_nr_free = batch;
	max_nr_free = high - batch;

	/* Grow the spill while the CPU frees without allocating. */
	return min(max_t(int, pcp->free_count, min_nr_free), max_nr_free);
}

static void free_frozen_page_commit(struct zone *zone, struct per_cpu_pages *pcp,
				    struct page *page, int migratetype, unsigned int order,
				    fpi_t fpi_flags)
{
	int high, batch;
	int pindex;
	bool free_high = false;

	/* A free ends a run of allocations: halve the refill factor. */
	pcp->alloc_factor >>= 1;
	__count_vm_events(PGFREE, 1L << order);
	pindex = (int)order_to_pindex(migratetype, (int)order);
	list_add(&page->pcp_list, &pcp->lists[pindex]);
	pcp->count += 1 << order;

	batch = READ_ONCE(pcp->batch);
	/*
	 * A run of high-order frees (as when a large buffer is released) spills a large part of
	 * the cache at once, unless the data cache is large enough to keep a batch of them.
	 */
	if (order && order <= PAGE_ALLOC_COSTLY_ORDER) {
		free_high = (pcp->free_count >= (batch + pcp->high_min / 2) &&
			     (pcp->flags & PCP_FREED_HIGH_ORDER) &&
			     (!(pcp->flags & PCP_KEEP_BATCH) || pcp->count >= batch));
		pcp->flags |= PCP_FREED_HIGH_ORDER;
	} else if (pcp->flags & PCP_FREED_HIGH_ORDER) {
		pcp->flags &= ~PCP_FREED_HIGH_ORDER;
	}

	if (pcp->free_count < (batch << CONFIG_PCP_BATCH_SCALE_MAX))
		pcp->free_count += 1 << order;

	/* A try-lock free may not take the zone lock: the next free spills for it. */
	if (unlikely(fpi_flags & FREE_TRYLOCK))
		return;

	high = nr_pcp_high(pcp, zone, batch, free_high);
	if (pcp->count >= high) {
		free_pcppages_bulk(zone, nr_pcp_free(pcp, batch, high, free_high), pcp, pindex);
		if (test_bit(ZONE_BELOW_HIGH, &zone->flags) &&
		    zone_watermark_ok(zone, 0, high_wmark_pages(zone), ZONE_MOVABLE, 0))
			clear_bit(ZONE_BELOW_HIGH, &zone->flags);
	}
}

void __free_frozen_pages(struct page *page, unsigned int order, fpi_t fpi_flags)
{
	unsigned long pfn = page_to_pfn(page);
	struct per_cpu_pages *pcp;
	struct zone *zone;
	int migratetype;

	if (!pcp_allowed_order(order)) {
		__free_pages_ok(page, order, fpi_flags);
		return;
	}

	if (!__free_pages_prepare(page, order, fpi_flags))
		return;

	/*
	 * Only the mergeable types have per-CPU lists: highatomic and CMA blocks are cached on
	 * the movable list (draining puts them back by their block's type); isolated blocks go
	 * straight to the buddy lists.
	 */
	zone = page_zone(page);
	migratetype = get_pfnblock_migratetype(page, pfn);
	if (unlikely(migratetype >= MIGRATE_PCPTYPES)) {
		if (unlikely(is_migrate_isolate(migratetype))) {
			free_one_page(zone, page, pfn, order, fpi_flags);
			return;
		}
		migratetype = MIGRATE_MOVABLE;
	}

	pcp = pcp_spin_trylock(zone->per_cpu_pageset);
	if (pcp) {
		free_frozen_page_commit(zone, pcp, page, migratetype, order, fpi_flags);
		pcp_spin_unlock(pcp);
	} else {
		free_one_page(zone, page, pfn, order, fpi_flags);
	}
}

void free_frozen_pages(struct page *page, unsigned int order)
{
	__free_frozen_pages(page, order, FREE_NONE);
}

/* Frees a batch of folios whose last references are gone. */
void free_unref_folios(struct folio_batch *folios)
{
	struct per_cpu_pages *pcp = NULL;
	struct zone *locked_zone = NULL;
	unsigned int i, j;

	/* Prepare the folios; uncached orders go straight to the buddy lists. */
	for (i = 0, j = 0; i < folios->nr; i++) {
		struct folio *folio = folios->folios[i];
		unsigned long pfn = page_to_pfn(&folio->page);
		unsigned int order = folio_order(folio);

		if (!free_pages_prepare(&folio->page, order))
			continue;
		if (!pcp_allowed_order(order)) {
			free_one_page(folio_zone(folio), &folio->page, pfn, order, FREE_NONE);
			continue;
		}
		folio->private_ = (void *)(unsigned long)order;
		if (j != i)
			folios->folios[j] = folio;
		j++;
	}
	folios->nr = j;

	for (i = 0; i < folios->nr; i++) {
		struct folio *folio = folios->folios[i];
		struct zone *zone = folio_zone(folio);
		unsigned long pfn = page_to_pfn(&folio->page);
		unsigned int order = (unsigned int)(unsigned long)folio->private_;
		int migratetype;

		folio->private_ = NULL;
		migratetype = get_pfnblock_migratetype(&folio->page, pfn);

		/* Different zone: a different cache lock. */
		if (zone != locked_zone || is_migrate_isolate(migratetype)) {
			if (pcp) {
				pcp_spin_unlock(pcp);
				locked_zone = NULL;
				pcp = NULL;
			}
			/* Isolated blocks go straight to the buddy lists. */
			if (unlikely(is_migrate_isolate(migratetype))) {
				free_one_page(zone, &folio->page, pfn, order, FREE_NONE);
				continue;
			}
			pcp = pcp_spin_trylock(zone->per_cpu_pageset);
			if (unlikely(!pcp)) {
				free_one_page(zone, &folio->page, pfn, order, FREE_NONE);
				continue;
			}
			locked_zone = zone;
		}

		/* Highatomic and CMA blocks are cached on the movable list. */
		if (unlikely(migratetype >= MIGRATE_PCPTYPES))
			migratetype = MIGRATE_MOVABLE;

		free_frozen_page_commit(zone, pcp, &folio->page, migratetype, order, FREE_NONE);
	}

	if (pcp)
		pcp_spin_unlock(pcp);
	folios->nr = 0;
	folios->i = 0;
}

int decay_pcp_high(struct zone *zone, struct per_cpu_pages *pcp)
{
	int high_min, to_drain, to_drain_batched, batch;
	int todo = 0;

	high_min = READ_ONCE(pcp->high_min);
	batch = READ_ONCE(pcp->batch);
	/*
	 * Decrease high by at most an eighth per pass, and never below high_min, so that the
	 * cache shrinks slowly after a burst of activity.
	 */
	if (pcp->high > high_min) {
		pcp->high = max3(pcp->count - (batch << CONFIG_PCP_BATCH_SCALE_MAX),
				 pcp->high - (pcp->high >> 3), high_min);
		if (pcp->high > high_min)
			todo++;
	}

	to_drain = pcp->count - pcp->high;
	while (to_drain > 0) {
		to_drain_batched = min(to_drain, batch);
		spin_lock(&pcp->lock);
		free_pcppages_bulk(zone, to_drain_batched, pcp, 0);
		spin_unlock(&pcp->lock);
		todo++;
		to_drain -= to_drain_batched;
	}
	return todo;
}

void drain_zone_pages(struct zone *zone, struct per_cpu_pages *pcp)
{
	int batch = READ_ONCE(pcp->batch);
	int to_drain;

	to_drain = min(pcp->count, batch);
	if (to_drain > 0) {
		spin_lock(&pcp->lock);
		free_pcppages_bulk(zone, to_drain, pcp, 0);
		spin_unlock(&pcp->lock);
	}
}

/* Empties @cpu's cache of @zone, in passes that each hold the cache lock briefly. */
static void drain_pages_zone(unsigned int cpu, struct zone *zone)
{
	struct per_cpu_pages *pcp = per_cpu_ptr(zone->per_cpu_pageset, cpu);
	int count;

	do {
		spin_lock(&pcp->lock);
		count = pcp->count;
		if (count) {
			int to_drain = min(count, pcp->batch << CONFIG_PCP_BATCH_SCALE_MAX);

			free_pcppages_bulk(zone, to_drain, pcp, 0);
			count -= to_drain;
		}
		spin_unlock(&pcp->lock);
	} while (count);
}

static void drain_pages(unsigned int cpu)
{
	struct zone *zone;

	for_each_populated_zone(zone) {
		drain_pages_zone(cpu, zone);
	}
}

void drain_local_pages(struct zone *zone)
{
	int cpu = smp_processor_id();

	if (zone)
		drain_pages_zone((unsigned int)cpu, zone);
	else
		drain_pages((unsigned int)cpu);
}

void __drain_all_pages(struct zone *zone, bool force_all_cpus)
{
	static struct cpumask cpus_with_pcps;
	unsigned int ucpu;
	int cpu;

	/*
	 * Only one global drain at a time.  A drain of all zones has nothing to add to one that
	 * runs; a drain of one zone must wait, its caller needs that zone's caches empty.
	 */
	if (unlikely(!mutex_trylock(&pcpu_drain_mutex))) {
		if (!zone)
			return;
		mutex_lock(&pcpu_drain_mutex);
	}

	for_each_online_cpu(cpu) {
		struct per_cpu_pages *pcp;
		struct zone *z;
		bool has_pcps = false;

		if (force_all_cpus) {
			has_pcps = true;
		} else if (zone) {
			pcp = per_cpu_ptr(zone->per_cpu_pageset, cpu);
			if (pcp->count)
				has_pcps = true;
		} else {
			for_each_populated_zone(z) {
				pcp = per_cpu_ptr(z->per_cpu_pageset, cpu);
				if (pcp->count) {
					has_pcps = true;
					break;
				}
			}
		}
		if (has_pcps)
			cpumask_set_cpu((unsigned int)cpu, &cpus_with_pcps);
		else
			cpumask_clear_cpu((unsigned int)cpu, &cpus_with_pcps);
	}

	/* The caches are drained from here: the other processors need not take part. */
	for_each_cpu(ucpu, &cpus_with_pcps) {
		if (zone)
			drain_pages_zone(ucpu, zone);
		else
			drain_pages(ucpu);
	}

	mutex_unlock(&pcpu_drain_mutex);
}

void drain_all_pages(struct zone *zone)
{
	__drain_all_pages(zone, false);
}

/* Whether a global drain is running (tests and the slow path's give-back look). */
bool drain_all_pages_busy(void)
{
	return mutex_is_locked(&pcpu_drain_mutex);
}

int zone_batchsize(struct zone *zone)
{
	int batch;

	/* About a thousandth of the zone, at most 1 MiB, in a quarter of that per transfer. */
	batch = (int)min(zone_managed_pages(zone) >> 10, (unsigned long)(SZ_1M / PAGE_SIZE));
	batch /= 4;
	if (batch < 1)
		batch = 1;

	/* Powers of two minus one avoid cache aliasing between consecutive batches. */
	batch = (int)rounddown_pow_of_two((unsigned long)(batch + batch / 2)) - 1;
	return batch;
}

static int cpus_of_node(int nid)
{
	int cpu, n = 0;

	for_each_online_cpu(cpu) {
		if (cpu_to_node(cpu) == nid)
			n++;
	}
	return n;
}

int zone_highsize(struct zone *zone, int batch, int cpu_online, int high_fraction)
{
	unsigned long total_pages;
	int nr_split_cpus;
	int high;

	if (!high_fraction) {
		/* By default, the cache may hold up to the zone's low watermark in total. */
		total_pages = low_wmark_pages(zone);
	} else {
		/* Otherwise that fraction of the zone, split between its node's CPUs. */
		total_pages = zone_managed_pages(zone) / (unsigned long)high_fraction;
	}

	nr_split_cpus = cpus_of_node(zone_to_nid(zone)) + cpu_online;
	if (!nr_split_cpus)
		nr_split_cpus = (int)num_online_cpus();
	if (!nr_split_cpus)
		nr_split_cpus = 1;
	high = (int)(total_pages / (unsigned long)nr_split_cpus);

	/* Ensure high is at least batch*4: a batch leaves the cache at once otherwise. */
	high = max(high, batch << 2);
	return high;
}

static void pageset_update(struct per_cpu_pages *pcp, int high_min, int high_max, int batch)
{
	WRITE_ONCE(pcp->batch, batch);
	WRITE_ONCE(pcp->high_min, high_min);
	WRITE_ONCE(pcp->high_max, high_max);
}

static bool zone_uses_boot_pageset(const struct zone *zone)
{
	return zone->per_cpu_pageset == &boot_pageset;
}

/* Writes the limits into every possible CPU's cache of @zone. */
static void __zone_set_pageset_high_and_batch(struct zone *zone, int high_min, int high_max,
					      int batch)
{
	int cpu;

	/* The boot caches are shared by every zone: they keep high 0 and batch 1. */
	if (zone_uses_boot_pageset(zone))
		return;
	for_each_possible_cpu(cpu) {
		struct per_cpu_pages *pcp = per_cpu_ptr(zone->per_cpu_pageset, cpu);

		pageset_update(pcp, high_min, high_max, batch);
	}
}

static void zone_set_pageset_high_and_batch(struct zone *zone, int cpu_online)
{
	int new_high_min, new_high_max, new_batch;

	new_batch = max(1, zone_batchsize(zone));
	if (percpu_pagelist_high_fraction) {
		new_high_min = zone_highsize(zone, new_batch, cpu_online,
					     percpu_pagelist_high_fraction);
		/* A manual high mark disables the automatic tuning. */
		new_high_max = new_high_min;
	} else {
		new_high_min = zone_highsize(zone, new_batch, cpu_online, 0);
		new_high_max = zone_highsize(zone, new_batch, cpu_online,
					     MIN_PERCPU_PAGELIST_HIGH_FRACTION);
	}

	if (zone->pageset_high_min == new_high_min && zone->pageset_high_max == new_high_max &&
	    zone->pageset_batch == new_batch)
		return;
	/* The boot caches keep their limits until the zone has caches of its own. */
	if (zone_uses_boot_pageset(zone))
		return;

	zone->pageset_high_min = new_high_min;
	zone->pageset_high_max = new_high_max;
	zone->pageset_batch = new_batch;

	__zone_set_pageset_high_and_batch(zone, new_high_min, new_high_max, new_batch);
}

static void per_cpu_pages_init(struct per_cpu_pages *pcp, struct per_cpu_zonestat *pzstats)
{
	memset(pcp, 0, sizeof(*pcp));
	memset(pzstats, 0, sizeof(*pzstats));

	spin_lock_init(&pcp->lock);
	for (int pindex = 0; pindex < NR_PCP_LISTS; pindex++)
		INIT_LIST_HEAD(&pcp->lists[pindex]);

	/*
	 * Until the limits are computed, every free goes straight through: high 0 means a
	 * cache at or above its mark, batch 1 a spill of one page.
	 */
	pcp->high_min = BOOT_PAGESET_HIGH;
	pcp->high_max = BOOT_PAGESET_HIGH;
	pcp->batch = BOOT_PAGESET_BATCH;
	pcp->free_count = 0;
}

void setup_zone_pageset(struct zone *zone)
{
	struct per_cpu_pages __percpu *pageset;
	struct per_cpu_zonestat __percpu *zonestats;
	int cpu;

	if (!zone_uses_boot_pageset(zone))
		return;

	zonestats = alloc_percpu(struct per_cpu_zonestat);
	pageset = alloc_percpu(struct per_cpu_pages);
	if (!zonestats || !pageset) {
		/* The zone keeps going through the boot caches: slower, but correct. */
		pr_warn("%s zone: no memory for the per-CPU page lists\n", zone->name);
		if (zonestats)
			free_percpu(zonestats);
		if (pageset)
			free_percpu(pageset);
		return;
	}

	for_each_possible_cpu(cpu) {
		per_cpu_pages_init(per_cpu_ptr(pageset, cpu), per_cpu_ptr(zonestats, cpu));
	}
	/* Publish the statistics first: the deltas so far went straight to the zone. */
	zone->per_cpu_zonestats = zonestats;
	zone->per_cpu_pageset = pageset;

	zone->pageset_high_min = BOOT_PAGESET_HIGH;
	zone->pageset_high_max = BOOT_PAGESET_HIGH;
	zone->pageset_batch = BOOT_PAGESET_BATCH;
	zone_set_pageset_high_and_batch(zone, 0);
}

/*
 * Gives every populated zone its own per-CPU lists and statistic deltas and every online node
 * its per-CPU node statistics: after the per-CPU allocator is up, before the statistics
 * thresholds are computed.
 */
void setup_per_cpu_pageset(void)
{
	struct pglist_data *pgdat;
	struct zone *zone;

	for_each_populated_zone(zone) {
		setup_zone_pageset(zone);
	}
	for_each_online_pgdat(pgdat) {
		struct per_cpu_nodestat __percpu *stats;

		if (pgdat->per_cpu_nodestats != &boot_nodestats)
			continue;
		stats = alloc_percpu(struct per_cpu_nodestat);
		if (stats)
			pgdat->per_cpu_nodestats = stats;
	}
}

void zone_pcp_reset(struct zone *zone)
{
	int cpu;

	if (zone_uses_boot_pageset(zone))
		return;

	/* Nothing may stay cached in memory that goes away with the caches. */
	__drain_all_pages(zone, true);
	for_each_online_cpu(cpu) {
		struct per_cpu_zonestat *pzstats = per_cpu_ptr(zone->per_cpu_zonestats, cpu);

		drain_zonestat(zone, pzstats);
	}
	free_percpu(zone->per_cpu_pageset);
	zone->per_cpu_pageset = &boot_pageset;
	if (zone->per_cpu_zonestats != &boot_zonestats) {
		free_percpu(zone->per_cpu_zonestats);
		zone->per_cpu_zonestats = &boot_zonestats;
	}
	zone->pageset_high_min = BOOT_PAGESET_HIGH;
	zone->pageset_high_max = BOOT_PAGESET_HIGH;
	zone->pageset_batch = BOOT_PAGESET_BATCH;
}

void zone_pcp_init(struct zone *zone)
{
	/*
	 * Statistics and caches go through the boot pair until setup_zone_pageset() runs:
	 * the boot statistics have no threshold, so every update reaches the zone at once.
	 */
	zone->per_cpu_pageset = &boot_pageset;
	zone->per_cpu_zonestats = &boot_zonestats;
	zone->pageset_high_min = BOOT_PAGESET_HIGH;
	zone->pageset_high_max = BOOT_PAGESET_HIGH;
	zone->pageset_batch = BOOT_PAGESET_BATCH;

	if (populated_zone(zone))
		pr_debug("  %s zone: %lu pages, LIFO batch:%u\n", zone->name,
			 zone->present_pages, zone_batchsize(zone));
}

void zone_pcp_update(struct zone *zone, int cpu_online)
{
	mutex_lock(&pcp_batch_high_lock);
	zone_set_pageset_high_and_batch(zone, cpu_online);
	mutex_unlock(&pcp_batch_high_lock);
}

void zone_pcp_disable(struct zone *zone)
{
	mutex_lock(&pcp_batch_high_lock);
	__zone_set_pageset_high_and_batch(zone, 0, 0, 1);
	__drain_all_pages(zone, true);
}

void zone_pcp_enable(struct zone *zone)
{
	__zone_set_pageset_high_and_batch(zone, zone->pageset_high_min, zone->pageset_high_max,
					  zone->pageset_batch);
	mutex_unlock(&pcp_batch_high_lock);
}

void setup_pcp_cacheinfo(unsigned int cpu)
{
	unsigned int per_cpu_data_slice_size = get_cpu_cacheinfo(cpu)->per_cpu_data_slice_size;
	struct zone *zone;

	for_each_populated_zone(zone) {
		struct per_cpu_pages *pcp = per_cpu_ptr(zone->per_cpu_pageset, cpu);

		if (zone_uses_boot_pageset(zone))
			continue;
		spin_lock(&pcp->lock);
		/* A data-cache slice that holds three batches keeps one through high-order frees. */
		if ((per_cpu_data_slice_size >> PAGE_SHIFT) > 3u * (unsigned int)pcp->batch)
			pcp->flags |= PCP_KEEP_BATCH;
		else
			pcp->flags &= ~PCP_KEEP_BATCH;
		spin_unlock(&pcp->lock);
	}
}

int page_alloc_cpu_online(unsigned int cpu)
{
	struct zone *zone;

	(void)cpu;
	for_each_populated_zone(zone) {
		zone_pcp_update(zone, 1);
	}
	return 0;
}

int page_alloc_cpu_dead(unsigned int cpu)
{
	struct zone *zone;

	lru_add_drain_cpu((int)cpu);
	drain_pages(cpu);

	/* The dead CPU's events and statistic deltas now count here and in the zones. */
	vm_events_fold_cpu((int)cpu);
	cpu_vm_stats_fold((int)cpu);

	for_each_populated_zone(zone) {
		zone_pcp_update(zone, 0);
	}
	return 0;
}

void page_alloc_init_cpuhp(void)
{
	int ret;

	ret = cpuhp_setup_state_nocalls(CPUHP_PAGE_ALLOC, "mm/page_alloc:pcp",
					page_alloc_cpu_online, page_alloc_cpu_dead);
	WARN_ON(ret < 0);
}

/* ---------------------------------------------------------------------------------------- */
/* Watermark checks and the fast path                                                       */
/* ---------------------------------------------------------------------------------------- */

/* Free pages that an allocation of @order with @alloc_flags cannot use. */
static long __zone_watermark_unusable_free(struct zone *z, unsigned int order,
					   unsigned int alloc_flags)
{
	long unusable_free = (1L << order) - 1;

	/* Only the reserve-entitled may use the highatomic reserve. */
	if (likely(!(alloc_flags & ALF_RESERVES)))
		unusable_free += (long)READ_ONCE(z->nr_free_highatomic);

	/* CMA pages are free only for those that may use them. */
	if (!(alloc_flags & ALF_CMA))
		unusable_free += (long)zone_page_state(z, NR_FREE_CMA_PAGES);

	return unusable_free;
}

bool __zone_watermark_ok(struct zone *z, unsigned int order, unsigned long mark,
			 int highest_zoneidx, unsigned int alloc_flags, long free_pages)
{
	long min = (long)mark;

	free_pages -= __zone_watermark_unusable_free(z, order, alloc_flags);

	if (unlikely(alloc_flags & ALF_RESERVES)) {
		/* __GFP_HIGH may use half of the reserve, atomic requests a quarter more. */
		if (alloc_flags & ALF_MIN_RESERVE) {
			min -= min / 2;
			if (alloc_flags & ALF_NON_BLOCK)
				min -= min / 4;
		}
		/* OOM victims may dip deeper, to exit and free their memory. */
		if (alloc_flags & ALF_OOM)
			min -= min / 2;
	}

	if (free_pages <= min + z->lowmem_reserve[highest_zoneidx])
		return false;

	if (!order)
		return true;

	/* A high-order request needs at least one suitable free block. */
	for (unsigned int o = order; o < NR_PAGE_ORDERS; o++) {
		struct free_area *area = &z->free_area[o];

		if (!area->nr_free)
			continue;
		for (int mt = 0; mt < MIGRATE_PCPTYPES; mt++) {
			if (!free_area_empty(area, mt))
				return true;
		}
		if ((alloc_flags & ALF_CMA) && !free_area_empty(area, MIGRATE_CMA))
			return true;
		if ((alloc_flags & (ALF_HIGHATOMIC | ALF_OOM)) &&
		    !free_area_empty(area, MIGRATE_HIGHATOMIC))
			return true;
	}
	return false;
}

bool zone_watermark_ok(struct zone *z, unsigned int order, unsigned long mark,
		       int highest_zoneidx, unsigned int alloc_flags)
{
	return __zone_watermark_ok(z, order, mark, highest_zoneidx, alloc_flags,
				   (long)zone_page_state(z, NR_FREE_PAGES));
}

static inline bool zone_watermark_fast(struct zone *z, unsigned int order, unsigned long mark,
				       int highest_zoneidx, unsigned int alloc_flags,
				       gfp_t gfp_mask)
{
	long free_pages = (long)zone_page_state(z, NR_FREE_PAGES);

	(void)gfp_mask;
	/* The common case of order 0 needs no look at the lists. */
	if (!order) {
		long usable_free = free_pages;
		long reserved = __zone_watermark_unusable_free(z, 0, alloc_flags);

		usable_free -= min(usable_free, reserved);
		if (usable_free > (long)mark + z->lowmem_reserve[highest_zoneidx])
			return true;
	}

	if (__zone_watermark_ok(z, order, mark, highest_zoneidx, alloc_flags, free_pages))
		return true;

	/*
	 * A boost is only there to wake kswapd earlier: atomic order-0 requests against the min
	 * watermark must not fail because of it.
	 */
	if (unlikely(!order && (alloc_flags & ALF_MIN_RESERVE) && z->watermark_boost &&
		     ((alloc_flags & ALF_WMARK_MASK) == WMARK_MIN))) {
		mark = z->_watermark[WMARK_MIN];
		return __zone_watermark_ok(z, order, mark, highest_zoneidx, alloc_flags,
					   free_pages);
	}
	return false;
}

static bool zone_allows_reclaim(struct zone *local_zone, struct zone *zone)
{
	return node_distance(zone_to_nid(local_zone), zone_to_nid(zone)) <= node_reclaim_distance;
}

static inline bool node_reclaim_enabled(void)
{
	return node_reclaim_mode != 0;
}

static __always_inline struct page *rmqueue_buddy(struct zone *preferred_zone,
						  struct zone *zone, unsigned int order,
						  unsigned int alloc_flags, int migratetype)
{
	struct page *page;
	unsigned long flags;

	do {
		page = NULL;
		if (unlikely(alloc_flags & ALF_TRYLOCK)) {
			if (!zone_trylock_irqsave(zone, &flags))
				return NULL;
		} else {
			spin_lock_irqsave(&zone->lock, flags);
		}
		if (alloc_flags & ALF_HIGHATOMIC)
			page = __rmqueue_smallest(zone, order, MIGRATE_HIGHATOMIC);
		if (!page) {
			enum rmqueue_mode rmqm = RMQUEUE_NORMAL;

			page = __rmqueue(zone, order, migratetype, alloc_flags, &rmqm);

			/* Failing everything else, the reserve serves those entitled to it. */
			if (!page && (alloc_flags & (ALF_OOM | ALF_NON_BLOCK)))
				page = __rmqueue_smallest(zone, order, MIGRATE_HIGHATOMIC);

			if (!page) {
				spin_unlock_irqrestore(&zone->lock, flags);
				return NULL;
			}
		}
		spin_unlock_irqrestore(&zone->lock, flags);
	} while (check_new_pages(page, order));

	__count_zid_vm_events(PGALLOC, page_zonenum(page), 1L << order);
	zone_statistics(preferred_zone, zone, 1);
	return page;
}

static inline struct page *rmqueue(struct zone *preferred_zone, struct zone *zone,
				   unsigned int order, gfp_t gfp_flags, unsigned int alloc_flags,
				   int migratetype)
{
	struct page *page = NULL;

	(void)gfp_flags;
	if (likely(pcp_allowed_order(order))) {
		page = rmqueue_pcplist(preferred_zone, zone, order, migratetype, alloc_flags);
		if (likely(page))
			goto out;
	}
	page = rmqueue_buddy(preferred_zone, zone, order, alloc_flags, migratetype);

out:
	/* Separate test: the boost may have been raised by this very allocation. */
	if ((alloc_flags & ALF_KSWAPD) && unlikely(test_bit(ZONE_BOOSTED_WATERMARK, &zone->flags))) {
		clear_bit(ZONE_BOOSTED_WATERMARK, &zone->flags);
		wakeup_kswapd(zone, 0, 0, (enum zone_type)zone_idx(zone));
	}
	return page;
}

void post_alloc_hook(struct page *page, unsigned int order, gfp_t gfp_flags)
{
	/* Freed pages are already zero when init-on-free is on. */
	bool init = !want_init_on_free() && want_init_on_alloc(gfp_flags);

	set_page_private(page, 0);
	if (init)
		kernel_init_pages(page, 1 << order);
}

static void prep_compound_head(struct page *page, unsigned int order)
{
	struct folio *folio = (struct folio *)page;

	folio->_flags_1 = (folio->_flags_1 & ~0xffUL) | order;
	folio->_nr_pages = 1u << order;
	atomic_set(&folio->_large_mapcount, -1);
	atomic_set(&folio->_nr_pages_mapped, 0);
	folio->_mm_ids = 0;
	folio->_mm_id_mapcount[0] = -1;
	folio->_mm_id_mapcount[1] = -1;
	atomic_set(&folio->_entire_mapcount, -1);
	atomic_set(&folio->_pincount, 0);
	if (order > 1)
		INIT_LIST_HEAD(&folio->_deferred_list);
}

static void prep_compound_tail(struct page *head, int tail_idx)
{
	struct page *p = head + tail_idx;

	p->mapping = TAIL_MAPPING;
	set_compound_head(p, head);
	set_page_private(p, 0);
}

void prep_compound_page(struct page *page, unsigned int order)
{
	int nr_pages = 1 << order;

	__SetPageHead(page);
	for (int i = 1; i < nr_pages; i++)
		prep_compound_tail(page, i);
	prep_compound_head(page, order);
}

void prep_new_page(struct page *page, unsigned int order, gfp_t gfp_flags,
		   unsigned int alloc_flags)
{
	post_alloc_hook(page, order, gfp_flags);

	if (order && (gfp_flags & __GFP_COMP))
		prep_compound_page(page, order);

	/*
	 * The page came from the emergency reserves: its user should use it to free memory,
	 * not to keep it (the page fragment cache, for one, never recycles such a block).
	 */
	if (alloc_flags & ALF_NO_WATERMARKS)
		set_page_pfmemalloc(page);
	else
		clear_page_pfmemalloc(page);
}

struct page *get_page_from_freelist(gfp_t gfp_mask, unsigned int order, unsigned int alloc_flags,
				    const struct alloc_context *ac)
{
	struct pglist_data *last_pgdat = NULL;
	bool last_pgdat_dirty_ok = false;
	bool skip_kswapd_nodes = num_online_nodes() > 1;
	bool skipped_kswapd_nodes = false;
	bool no_fallback;
	struct zoneref *z;
	struct zone *zone;

retry:
	/* The zones of the walk, best first. */
	no_fallback = alloc_flags & ALF_NOFRAGMENT;
	z = ac->preferred_zoneref;
	for_next_zone_zonelist_nodemask(zone, z, ac->highest_zoneidx, ac->nodemask) {
		struct page *page;
		unsigned long mark;

		if (cpusets_enabled() && (alloc_flags & ALF_CPUSET) &&
		    !cpuset_current_node_allowed(zone_to_nid(zone), gfp_mask))
			continue;

		/* Spread page-cache writes over the nodes within their dirty limits. */
		if (ac->spread_dirty_pages) {
			if (last_pgdat != zone->zone_pgdat) {
				last_pgdat = zone->zone_pgdat;
				last_pgdat_dirty_ok = node_dirty_ok(zone->zone_pgdat);
			}
			if (!last_pgdat_dirty_ok)
				continue;
		}

		/* Fragmenting a local zone is preferred to using a remote node. */
		if (no_fallback && !defrag_mode && num_online_nodes() > 1 &&
		    zone != zonelist_zone(ac->preferred_zoneref)) {
			int local_nid = zonelist_node_idx(ac->preferred_zoneref);

			if (zone_to_nid(zone) != local_nid) {
				alloc_flags &= ~ALF_NOFRAGMENT;
				goto retry;
			}
		}

		/* Leave nodes whose kswapd is busy reclaiming for a second pass. */
		if (skip_kswapd_nodes && !waitqueue_active(&zone->zone_pgdat->kswapd_wait)) {
			skipped_kswapd_nodes = true;
			continue;
		}

		cond_accept_memory(zone, order, alloc_flags);

		/* Once seen below high, keep to the cheaper test until the zone recovers. */
		if (test_bit(ZONE_BELOW_HIGH, &zone->flags))
			goto check_alloc_wmark;

		mark = high_wmark_pages(zone);
		if (zone_watermark_fast(zone, order, mark, ac->highest_zoneidx, alloc_flags,
					gfp_mask))
			goto try_this_zone;
		else
			set_bit(ZONE_BELOW_HIGH, &zone->flags);

check_alloc_wmark:
		mark = wmark_pages(zone, (enum zone_watermarks)(alloc_flags & ALF_WMARK_MASK));
		if (!zone_watermark_fast(zone, order, mark, ac->highest_zoneidx, alloc_flags,
					 gfp_mask)) {
			int ret;

			if (cond_accept_memory(zone, order, alloc_flags))
				goto try_this_zone;

			/* Reserve users take the zone whatever its watermark. */
			if (alloc_flags & ALF_NO_WATERMARKS)
				goto try_this_zone;

			if (!node_reclaim_enabled() ||
			    !zone_allows_reclaim(zonelist_zone(ac->preferred_zoneref), zone))
				continue;

			ret = node_reclaim(zone->zone_pgdat, gfp_mask, order);
			switch (ret) {
			case NODE_RECLAIM_NOSCAN:
				continue;
			case NODE_RECLAIM_FULL:
				continue;
			default:
				/* Node reclaim may have freed enough. */
				if (zone_watermark_ok(zone, order, mark, ac->highest_zoneidx,
						      alloc_flags))
					goto try_this_zone;
				continue;
			}
		}

try_this_zone:
		page = rmqueue(zonelist_zone(ac->preferred_zoneref), zone, order, gfp_mask,
			       alloc_flags, ac->migratetype);
		if (page) {
			prep_new_page(page, order, gfp_mask, alloc_flags);

			/* A high-order atomic allocation may reserve its page block for the next. */
			if (unlikely(alloc_flags & ALF_HIGHATOMIC))
				reserve_highatomic_pageblock(page, (int)order, zone);
			return page;
		} else {
			if (cond_accept_memory(zone, order, alloc_flags))
				goto try_this_zone;
		}
	}

	/* Nodes with a busy kswapd were skipped: try them too before giving up. */
	if (skip_kswapd_nodes && skipped_kswapd_nodes) {
		skip_kswapd_nodes = false;
		goto retry;
	}

	/* Fragmenting a block is better than failing. */
	if (no_fallback && !defrag_mode) {
		alloc_flags &= ~ALF_NOFRAGMENT;
		goto retry;
	}
	return NULL;
}

/* ---------------------------------------------------------------------------------------- */
/* The slow path                                                                            */
/* ---------------------------------------------------------------------------------------- */

/* The zonelist sequence: allocations that walked a list being rebuilt retry. */
static DEFINE_SPINLOCK(zonelist_update_lock);
static unsigned int zonelist_update_seq;

static unsigned int zonelist_iter_begin(void)
{
	unsigned int seq;

	while ((seq = READ_ONCE(zonelist_update_seq)) & 1)
		cpu_relax();
	smp_rmb();
	return seq;
}

static bool check_retry_zonelist(unsigned int seq)
{
	smp_rmb();
	return READ_ONCE(zonelist_update_seq) != seq;
}

static inline bool check_retry_cpuset(unsigned int cpuset_mems_cookie, struct alloc_context *ac)
{
	(void)ac;
	return read_mems_allowed_retry(cpuset_mems_cookie);
}

static DEFINE_RATELIMIT_STATE(nopage_rs, 10 * HZ, 1);

/* The memory report of a failure: the free pages and watermarks of the zones it could use. */
static void warn_alloc_show_mem(gfp_t gfp_mask, nodemask_t *nodemask)
{
	enum zone_type highest = (enum zone_type)gfp_zone(gfp_mask);
	struct zone *zone;

	for_each_populated_zone(zone) {
		if (zone_idx(zone) > (int)highest)
			continue;
		if (nodemask && !node_isset(zone_to_nid(zone), *nodemask))
			continue;
		pr_warn("Node %d %s free:%lukB min:%lukB low:%lukB high:%lukB managed:%lukB\n",
			zone_to_nid(zone), zone->name,
			zone_page_state(zone, NR_FREE_PAGES) << (PAGE_SHIFT - 10),
			min_wmark_pages(zone) << (PAGE_SHIFT - 10),
			low_wmark_pages(zone) << (PAGE_SHIFT - 10),
			high_wmark_pages(zone) << (PAGE_SHIFT - 10),
			zone_managed_pages(zone) << (PAGE_SHIFT - 10));
	}
}

void warn_alloc(gfp_t gfp_mask, nodemask_t *nodemask, const char *fmt, ...)
{
	char msg[160];
	va_list args;

	if ((gfp_mask & __GFP_NOWARN) || !__ratelimit(&nopage_rs) ||
	    ((gfp_mask & __GFP_DMA) && !has_managed_dma()))
		return;

	va_start(args, fmt);
	vsnprintf(msg, sizeof(msg), fmt, args);
	va_end(args);
	if (nodemask)
		pr_warn("%s: %s, mode:%#x(%pGg), nodemask=%*pbl", current->comm, msg, gfp_mask,
			&gfp_mask, MAX_NUMNODES, nodemask->bits);
	else
		pr_warn("%s: %s, mode:%#x(%pGg), nodemask=(null)", current->comm, msg, gfp_mask,
			&gfp_mask);
	cpuset_print_current_mems_allowed();
	pr_cont("\n");
	show_stack(NULL, NULL, KERN_DEFAULT);
	warn_alloc_show_mem(gfp_mask, nodemask);
}

static inline struct page *__alloc_pages_cpuset_fallback(gfp_t gfp_mask, unsigned int order,
							 unsigned int alloc_flags,
							 const struct alloc_context *ac)
{
	struct page *page;

	page = get_page_from_freelist(gfp_mask, order, alloc_flags | ALF_CPUSET, ac);
	/* The cpuset's nodes are exhausted: any node will do. */
	if (!page)
		page = get_page_from_freelist(gfp_mask, order, alloc_flags, ac);
	return page;
}

static inline struct page *__alloc_pages_may_oom(gfp_t gfp_mask, unsigned int order,
						 const struct alloc_context *ac,
						 unsigned long *did_some_progress)
{
	struct oom_control oc = {
		.zonelist = ac->zonelist,
		.nodemask = ac->nodemask,
		.memcg = NULL,
		.gfp_mask = gfp_mask,
		.order = (int)order,
	};
	struct page *page;

	*did_some_progress = 0;

	/* Another task is deciding: count that as progress and let it finish. */
	if (!mutex_trylock(&oom_lock)) {
		*did_some_progress = 1;
		schedule_timeout_uninterruptible(1);
		return NULL;
	}

	/*
	 * One more try at the high watermark: a kill elsewhere may have freed enough, and this
	 * attempt must not itself dip into what the victim needs to exit.
	 */
	page = get_page_from_freelist((gfp_mask | __GFP_HARDWALL) & ~__GFP_DIRECT_RECLAIM, order,
				      ALF_WMARK_HIGH | ALF_CPUSET, ac);
	if (page)
		goto out;

	/* A core dump would only use the memory up again. */
	if (current->flags & PF_DUMPCORE)
		goto out;
	/* A kill frees scattered pages, not large blocks. */
	if (order > PAGE_ALLOC_COSTLY_ORDER)
		goto out;
	/* The caller prefers failing over a kill. */
	if (gfp_mask & (__GFP_RETRY_MAYFAIL | __GFP_THISNODE))
		goto out;
	/* Requests limited to low zones are not worth a kill. */
	if (ac->highest_zoneidx < ZONE_NORMAL)
		goto out;

	if (out_of_memory(&oc) || WARN_ON_ONCE(!(gfp_mask & __GFP_NOWARN) &&
					       (gfp_mask & __GFP_NOFAIL))) {
		*did_some_progress = 1;
		/* Help a no-fail request make progress through the reserves. */
		if (gfp_mask & __GFP_NOFAIL)
			page = __alloc_pages_cpuset_fallback(gfp_mask, order,
							     ALF_NO_WATERMARKS, ac);
	} else if (gfp_mask & __GFP_NOFAIL) {
		*did_some_progress = 1;
		page = __alloc_pages_cpuset_fallback(gfp_mask, order, ALF_NO_WATERMARKS, ac);
	}
out:
	mutex_unlock(&oom_lock);
	return page;
}

/* Direct compaction: nothing to do for order 0 (not raised by defrag mode). */
static struct page *__alloc_pages_direct_compact(gfp_t gfp_mask, unsigned int order,
						 unsigned int alloc_flags,
						 const struct alloc_context *ac,
						 enum compact_priority prio,
						 enum compact_result *compact_result)
{
	struct page *page = NULL;
	unsigned long pflags;
	unsigned int noreclaim_flag;
	unsigned int compact_order = order;

	if (defrag_mode && compact_order < pageblock_order)
		compact_order = pageblock_order;
	if (!compact_order)
		return NULL;

	psi_memstall_enter(&pflags);
	noreclaim_flag = memalloc_noreclaim_save();
	*compact_result = try_to_compact_pages(gfp_mask, compact_order, alloc_flags, ac, prio,
					       &page);
	memalloc_noreclaim_restore(noreclaim_flag);
	psi_memstall_leave(&pflags);

	if (*compact_result == COMPACT_SKIPPED)
		return NULL;

	/* Compaction ran in some zone. */
	count_vm_event(COMPACTSTALL);

	/* A block captured while compacting, or one from the lists. */
	if (page)
		prep_new_page(page, order, gfp_mask, alloc_flags);

	if (!page)
		page = get_page_from_freelist(gfp_mask, order, alloc_flags, ac);

	if (page) {
		struct zone *zone = page_zone(page);

		zone->compact_blockskip_flush = false;
		compaction_defer_reset(zone, (int)compact_order, true);
		count_vm_event(COMPACTSUCCESS);
		return page;
	}

	/* Compaction did not make the block this request needed. */
	count_vm_event(COMPACTFAIL);
	cond_resched();
	return NULL;
}

static inline bool should_compact_retry(struct alloc_context *ac, int order, int alloc_flags,
					enum compact_result compact_result,
					enum compact_priority *compact_priority,
					int *compaction_retries)
{
	int max_retries = 16;	/* MAX_COMPACT_RETRIES */
	int min_priority;

	if (!order)
		return false;
	if (fatal_signal_pending(current))
		return false;

	/* Compaction skipped for lack of free pages: retry while some zone is suitable. */
	if (compact_result == COMPACT_SKIPPED)
		return compaction_zonelist_suitable(ac, order, alloc_flags);

	/* Compaction succeeded but the allocation lost the race: retry a bounded number. */
	if (compact_result == COMPACT_SUCCESS) {
		if (order > PAGE_ALLOC_COSTLY_ORDER)
			max_retries /= 4;
		if (++(*compaction_retries) <= max_retries)
			return true;
	}

	/* Otherwise compact harder, down to the most thorough priority this order allows. */
	min_priority = (order > PAGE_ALLOC_COSTLY_ORDER) ? MIN_COMPACT_COSTLY_PRIORITY :
							   MIN_COMPACT_PRIORITY;
	if (*compact_priority > min_priority) {
		(*compact_priority) = (enum compact_priority)(*compact_priority - 1);
		*compaction_retries = 0;
		return true;
	}
	return false;
}

/* Direct reclaim proper; returns the number of pages it freed. */
static unsigned long __perform_reclaim(gfp_t gfp_mask, unsigned int order,
				       const struct alloc_context *ac)
{
	unsigned int noreclaim_flag;
	unsigned long progress;

	cond_resched();

	/* Synchronous reclaim, not recursing into itself. */
	__cpuset_memory_pressure_bump();
	noreclaim_flag = memalloc_noreclaim_save();
	progress = try_to_free_pages(ac->zonelist, (int)order, gfp_mask, ac->nodemask);
	memalloc_noreclaim_restore(noreclaim_flag);

	cond_resched();
	return progress;
}

static inline struct page *__alloc_pages_direct_reclaim(gfp_t gfp_mask, unsigned int order,
							unsigned int alloc_flags,
							const struct alloc_context *ac,
							unsigned long *did_some_progress)
{
	struct page *page = NULL;
	unsigned long pflags;
	bool drained = false;
	unsigned int reclaim_order = order;

	if (defrag_mode && reclaim_order < pageblock_order)
		reclaim_order = pageblock_order;

	psi_memstall_enter(&pflags);
	*did_some_progress = __perform_reclaim(gfp_mask, reclaim_order, ac);
	if (unlikely(!(*did_some_progress)))
		goto out;

retry:
	page = get_page_from_freelist(gfp_mask, order, alloc_flags, ac);

	/*
	 * Pages may be pinned on the per-CPU lists or in the highatomic reserve: give them back
	 * and try once more.
	 */
	if (!page && !drained) {
		unreserve_highatomic_pageblock(ac, false);
		drain_all_pages(NULL);
		drained = true;
		goto retry;
	}
out:
	psi_memstall_leave(&pflags);
	return page;
}

static void wake_all_kswapds(unsigned int order, gfp_t gfp_mask,
			     const struct alloc_context *ac)
{
	struct zoneref *z;
	struct zone *zone;
	struct pglist_data *last_pgdat = NULL;
	enum zone_type highest_zoneidx = ac->highest_zoneidx;
	unsigned int reclaim_order;

	if (defrag_mode)
		reclaim_order = max(order, (unsigned int)pageblock_order);
	else
		reclaim_order = order;

	for_each_zone_zonelist_nodemask(zone, z, ac->zonelist, highest_zoneidx, ac->nodemask) {
		if (!managed_zone(zone))
			continue;
		if (last_pgdat == zone->zone_pgdat)
			continue;
		wakeup_kswapd(zone, gfp_mask, (int)reclaim_order, highest_zoneidx);
		last_pgdat = zone->zone_pgdat;
	}
}

static inline unsigned int gfp_to_alloc_flags(gfp_t gfp_mask, unsigned int order)
{
	unsigned int alloc_flags = ALF_WMARK_MIN | ALF_CPUSET;

	/* __GFP_HIGH and __GFP_KSWAPD_RECLAIM share their bits with the internal flags. */
	alloc_flags |= gfp_mask & (__GFP_HIGH | __GFP_KSWAPD_RECLAIM);

	if (!(gfp_mask & __GFP_DIRECT_RECLAIM)) {
		/* Requests that cannot block get a little more of the reserves. */
		if (!(gfp_mask & __GFP_NOMEMALLOC)) {
			alloc_flags |= ALF_NON_BLOCK;
			if (order > 0 && (alloc_flags & ALF_MIN_RESERVE))
				alloc_flags |= ALF_HIGHATOMIC;
		}
		/* Atomic requests ignore the cpuset: they cannot wait for memory elsewhere. */
		if (alloc_flags & ALF_MIN_RESERVE)
			alloc_flags &= ~ALF_CPUSET;
	} else if (unlikely(rt_or_dl_task(current)) && in_task()) {
		alloc_flags |= ALF_MIN_RESERVE;
	}

	if (gfp_migratetype(gfp_mask) == MIGRATE_MOVABLE)
		alloc_flags |= ALF_CMA;
	if (defrag_mode)
		alloc_flags |= ALF_NOFRAGMENT;
	return alloc_flags;
}

static bool oom_reserves_allowed(struct task_struct *tsk)
{
	return tsk_is_oom_victim(tsk);
}

/* The reserves a request may use beyond the watermarks. */
static inline unsigned int __gfp_pfmemalloc_flags(gfp_t gfp_mask)
{
	if (unlikely(gfp_mask & __GFP_NOMEMALLOC))
		return 0;
	if (gfp_mask & __GFP_MEMALLOC)
		return ALF_NO_WATERMARKS;
	if (in_serving_softirq() && (current->flags & PF_MEMALLOC))
		return ALF_NO_WATERMARKS;
	if (!in_interrupt()) {
		if (current->flags & PF_MEMALLOC)
			return ALF_NO_WATERMARKS;
		else if (oom_reserves_allowed(current))
			return ALF_OOM;
	}
	return 0;
}

bool gfp_pfmemalloc_allowed(gfp_t gfp_mask)
{
	return !!__gfp_pfmemalloc_flags(gfp_mask);
}

static inline bool should_reclaim_retry(gfp_t gfp_mask, unsigned int order,
					struct alloc_context *ac, int alloc_flags,
					bool did_some_progress, int *no_progress_loops)
{
	struct zone *zone;
	struct zoneref *z;
	bool ret = false;

	/*
	 * Costly allocations that got some progress are not counted: their failures come from
	 * fragmentation, which compaction answers.
	 */
	if (did_some_progress && order <= PAGE_ALLOC_COSTLY_ORDER)
		*no_progress_loops = 0;
	else
		(*no_progress_loops)++;

	if (*no_progress_loops > 16)	/* MAX_RECLAIM_RETRIES */
		goto out;

	/*
	 * Keep reclaiming while some zone could reach the min watermark if all of its
	 * reclaimable pages were freed.
	 */
	for_each_zone_zonelist_nodemask(zone, z, ac->zonelist, ac->highest_zoneidx, ac->nodemask) {
		unsigned long available;
		unsigned long reclaimable;
		unsigned long min_wmark = min_wmark_pages(zone);
		bool wmark;

		if (cpusets_enabled() && (alloc_flags & ALF_CPUSET) &&
		    !cpuset_current_node_allowed(zone_to_nid(zone), gfp_mask))
			continue;

		available = reclaimable = zone_reclaimable_pages(zone);
		available += zone_page_state_snapshot(zone, NR_FREE_PAGES);

		wmark = __zone_watermark_ok(zone, order, min_wmark, ac->highest_zoneidx,
					    (unsigned int)alloc_flags, (long)available);
		if (wmark) {
			ret = true;
			break;
		}
	}

	/* Memory allocation and reclaim are time-critical: sleep briefly for workers only. */
	if (current->flags & PF_WQ_WORKER)
		schedule_timeout_uninterruptible(1);
	else
		cond_resched();
out:
	/* Before giving up, the highatomic reserve goes back: that may be enough. */
	if (!ret)
		return unreserve_highatomic_pageblock(ac, true);
	return ret;
}

static inline bool check_oom_victim_gives_up(gfp_t gfp_mask, unsigned int alloc_flags)
{
	return tsk_is_oom_victim(current) &&
	       ((alloc_flags & ALF_OOM) || (gfp_mask & __GFP_NOMEMALLOC));
}

static inline struct page *__alloc_pages_slowpath(gfp_t gfp_mask, unsigned int order,
						  struct alloc_context *ac)
{
	bool can_direct_reclaim = gfp_mask & __GFP_DIRECT_RECLAIM;
	bool can_compact = gfp_mask & __GFP_IO;
	bool nofail = gfp_mask & __GFP_NOFAIL;
	const bool costly_order = order > PAGE_ALLOC_COSTLY_ORDER;
	struct page *page = NULL;
	unsigned int alloc_flags;
	unsigned long did_some_progress;
	enum compact_priority compact_priority;
	enum compact_result compact_result;
	int compaction_retries;
	int no_progress_loops;
	unsigned int cpuset_mems_cookie;
	unsigned int zonelist_iter_cookie;
	unsigned int reserve_flags;

	if (unlikely(nofail)) {
		/* Never-failing high-order or non-sleeping requests are warned about once. */
		WARN_ON_ONCE(order > 1);
		WARN_ON_ONCE(!can_direct_reclaim);
		WARN_ON_ONCE(current->flags & PF_MEMALLOC);
	}

restart:
	compaction_retries = 0;
	no_progress_loops = 0;
	compact_result = COMPACT_SKIPPED;
	compact_priority = DEF_COMPACT_PRIORITY;
	cpuset_mems_cookie = read_mems_allowed_begin();
	zonelist_iter_cookie = zonelist_iter_begin();

	/* The fast path used conservative flags; recompute them for the slow path. */
	alloc_flags = gfp_to_alloc_flags(gfp_mask, order);

	/* Start from the first zone of the (possibly changed) walk. */
	ac->preferred_zoneref = first_zones_zonelist(ac->zonelist, ac->highest_zoneidx,
						     ac->nodemask);
	if (!zonelist_zone(ac->preferred_zoneref))
		goto nopage;

	if (cpusets_insane_config() && (gfp_mask & __GFP_HARDWALL)) {
		struct zoneref *z = first_zones_zonelist(ac->zonelist, ac->highest_zoneidx,
							 &node_states[N_MEMORY]);
		if (!zonelist_zone(z))
			goto nopage;
	}

	if (alloc_flags & ALF_KSWAPD)
		wake_all_kswapds(order, gfp_mask, ac);

	/* With the adjusted flags (min watermark), try once more before the heavy steps. */
	page = get_page_from_freelist(gfp_mask, order, alloc_flags, ac);
	if (page)
		goto got_pg;

	/*
	 * Costly and non-movable high-order requests compact first: reclaim alone rarely makes
	 * blocks of their size.
	 */
	if (can_direct_reclaim && can_compact &&
	    (costly_order || (order > 0 && ac->migratetype != MIGRATE_MOVABLE)) &&
	    !gfp_pfmemalloc_allowed(gfp_mask)) {
		page = __alloc_pages_direct_compact(gfp_mask, order, alloc_flags, ac,
						    INIT_COMPACT_PRIORITY, &compact_result);
		if (page)
			goto got_pg;

		/* Checks for costly allocations with __GFP_NORETRY (THP faults and the like). */
		if (costly_order && (gfp_mask & __GFP_NORETRY)) {
			/* Compaction cannot help now: give up rather than reclaim for it. */
			if (compact_result == COMPACT_SKIPPED || compact_result == COMPACT_DEFERRED)
				goto nopage;
			/* Keep the cheap asynchronous compaction for the later attempts. */
			compact_priority = INIT_COMPACT_PRIORITY;
		}
	}

retry:
	/* A cpuset or zonelist change while we looked: start over with fresh cookies. */
	if (check_retry_cpuset(cpuset_mems_cookie, ac) ||
	    check_retry_zonelist(zonelist_iter_cookie))
		goto restart;

	/* Ensure kswapd does not sleep while we are still short of memory. */
	if (alloc_flags & ALF_KSWAPD)
		wake_all_kswapds(order, gfp_mask, ac);

	reserve_flags = __gfp_pfmemalloc_flags(gfp_mask);
	if (reserve_flags)
		alloc_flags = (gfp_migratetype(gfp_mask) == MIGRATE_MOVABLE ?
			       reserve_flags | ALF_CMA : reserve_flags) |
			      (alloc_flags & ALF_KSWAPD);

	/* Reserves and non-cpuset requests may use every node: reset the walk. */
	if (!(alloc_flags & ALF_CPUSET) || reserve_flags) {
		ac->nodemask = NULL;
		ac->preferred_zoneref = first_zones_zonelist(ac->zonelist, ac->highest_zoneidx,
							     ac->nodemask);
	}

	/* Another try with the flags and walk as they are now. */
	page = get_page_from_freelist(gfp_mask, order, alloc_flags, ac);
	if (page)
		goto got_pg;

	/* Without direct reclaim there is nothing more to try. */
	if (!can_direct_reclaim)
		goto nopage;

	/* Reclaim does not call itself. */
	if (current->flags & PF_MEMALLOC)
		goto nopage;

	/* Reclaim, then try again. */
	page = __alloc_pages_direct_reclaim(gfp_mask, order, alloc_flags, ac, &did_some_progress);
	if (page)
		goto got_pg;

	/* Compact, then try again. */
	page = __alloc_pages_direct_compact(gfp_mask, order, alloc_flags, ac, compact_priority,
					    &compact_result);
	if (page)
		goto got_pg;

	/* The caller asked for one round only. */
	if (gfp_mask & __GFP_NORETRY)
		goto nopage;

	/* Costly allocations loop only when the caller asked for it and compaction can run. */
	if (costly_order && (!can_compact || !(gfp_mask & __GFP_RETRY_MAYFAIL)))
		goto nopage;

	if (should_reclaim_retry(gfp_mask, order, ac, (int)alloc_flags, did_some_progress > 0,
				 &no_progress_loops))
		goto retry;

	/*
	 * Compaction retries only make sense when reclaim made progress: otherwise its free
	 * page estimate is stale.
	 */
	if (did_some_progress > 0 && can_compact &&
	    should_compact_retry(ac, (int)order, (int)alloc_flags, compact_result,
				 &compact_priority, &compaction_retries))
		goto retry;

	/* In defrag mode, fragmenting a block is the last resort before killing. */
	if (defrag_mode && (alloc_flags & ALF_NOFRAGMENT)) {
		alloc_flags &= ~ALF_NOFRAGMENT;
		goto retry;
	}

	/* A change of the walk restarts rather than kills. */
	if (check_retry_cpuset(cpuset_mems_cookie, ac) ||
	    check_retry_zonelist(zonelist_iter_cookie))
		goto restart;

	/* The last resort: free memory by killing a task. */
	page = __alloc_pages_may_oom(gfp_mask, order, ac, &did_some_progress);
	if (page)
		goto got_pg;

	/* A victim that already used the reserves stops here. */
	if (check_oom_victim_gives_up(gfp_mask, alloc_flags))
		goto nopage;

	/* Retry while kills make progress. */
	if (did_some_progress) {
		no_progress_loops = 0;
		goto retry;
	}

nopage:
	/* A change of the walk restarts rather than fails. */
	if (check_retry_cpuset(cpuset_mems_cookie, ac) ||
	    check_retry_zonelist(zonelist_iter_cookie))
		goto restart;

	/*
	 * A no-fail request that may sleep keeps trying; one that may not sleep cannot wait
	 * for memory and is reported like any other failure.
	 */
	if (unlikely(nofail) && can_direct_reclaim) {
		/*
		 * Help a no-fail request with a bit of the min reserve; not all of it, so that
		 * the reserve cannot be depleted by such callers.
		 */
		page = __alloc_pages_cpuset_fallback(gfp_mask, order, ALF_MIN_RESERVE, ac);
		if (page)
			goto got_pg;

		cond_resched();
		goto retry;
	}

	warn_alloc(gfp_mask, ac->nodemask, "page allocation failure: order:%u", order);
got_pg:
	return page;
}

static inline unsigned int alloc_flags_nofragment(struct zone *zone, gfp_t gfp_mask)
{
	/* __GFP_KSWAPD_RECLAIM is the same bit as ALF_KSWAPD. */
	unsigned int alloc_flags = gfp_mask & __GFP_KSWAPD_RECLAIM;

	if (defrag_mode) {
		alloc_flags |= ALF_NOFRAGMENT;
		return alloc_flags;
	}
	if (!zone)
		return alloc_flags;
	if (zone_idx(zone) != ZONE_NORMAL)
		return alloc_flags;

	/*
	 * With a DMA32 zone below this normal zone (or one node only), fragmenting can be
	 * avoided by falling back to the lower zone first.
	 */
	static_assert(ZONE_NORMAL - ZONE_DMA32 == 1);
	if (num_online_nodes() > 1 && !populated_zone(zone - 1))
		return alloc_flags;

	alloc_flags |= ALF_NOFRAGMENT;
	return alloc_flags;
}

static inline struct zonelist *node_zonelist(int nid, gfp_t flags)
{
	return NODE_DATA(nid)->node_zonelists + ((flags & __GFP_THISNODE) ? ZONELIST_NOFALLBACK :
								ZONELIST_FALLBACK);
}

static inline bool prepare_alloc_pages(gfp_t gfp_mask, unsigned int order, int preferred_nid,
				       nodemask_t *nodemask, struct alloc_context *ac,
				       gfp_t *alloc_gfp, unsigned int *alloc_flags)
{
	(void)order;
	(void)alloc_gfp;
	ac->highest_zoneidx = (enum zone_type)gfp_zone(gfp_mask);
	ac->zonelist = node_zonelist(preferred_nid, gfp_mask);
	ac->nodemask = nodemask;
	ac->migratetype = gfp_migratetype(gfp_mask);

	if (gfpflags_allow_blocking(gfp_mask))
		might_sleep();

	if (ac->migratetype == MIGRATE_MOVABLE)
		*alloc_flags |= ALF_CMA;

	/* Dirty page-cache pages are spread over the nodes within their dirty limits. */
	ac->spread_dirty_pages = (gfp_mask & __GFP_WRITE);

	/* The preferred zone is the first usable entry of the zonelist. */
	ac->preferred_zoneref = first_zones_zonelist(ac->zonelist, ac->highest_zoneidx,
						     ac->nodemask);
	return true;
}

struct page *__alloc_frozen_pages_noprof(gfp_t gfp, unsigned int order, int preferred_nid,
					 nodemask_t *nodemask)
{
	struct page *page;
	unsigned int alloc_flags = ALF_WMARK_LOW;
	gfp_t alloc_gfp;
	struct alloc_context ac = { };

	/* No block of that order exists. */
	if (order > MAX_PAGE_ORDER) {
		WARN_ON_ONCE(!(gfp & __GFP_NOWARN));
		return NULL;
	}

	gfp &= gfp_allowed_mask;
	/* The task's scopes restrict what the request may do. */
	gfp = current_gfp_context(gfp);
	alloc_gfp = gfp;
	if (!NODE_DATA(preferred_nid))
		return NULL;
	if (!prepare_alloc_pages(gfp, order, preferred_nid, nodemask, &ac, &alloc_gfp,
				 &alloc_flags))
		return NULL;

	/* Forbid the first pass from fragmenting blocks when fallback zones exist. */
	alloc_flags |= alloc_flags_nofragment(zonelist_zone(ac.preferred_zoneref), gfp);

	/* First allocation attempt. */
	page = get_page_from_freelist(alloc_gfp, order, alloc_flags, &ac);
	if (likely(page))
		goto out;

	alloc_gfp = gfp;
	ac.spread_dirty_pages = false;
	/* Restore the original nodemask: the fast path may have changed it. */
	ac.nodemask = nodemask;
	page = __alloc_pages_slowpath(alloc_gfp, order, &ac);

out:
	if (memcg_kmem_online() && (gfp & __GFP_ACCOUNT) && page &&
	    unlikely(__memcg_kmem_charge_page(page, gfp, (int)order) != 0)) {
		free_frozen_pages(page, order);
		page = NULL;
	}
	return page;
}

struct page *__alloc_pages_noprof(gfp_t gfp, unsigned int order, int preferred_nid,
				  nodemask_t *nodemask)
{
	struct page *page;

	page = __alloc_frozen_pages_noprof(gfp, order, preferred_nid, nodemask);
	if (page)
		set_page_refcounted(page);
	return page;
}

struct folio *__folio_alloc_noprof(gfp_t gfp, unsigned int order, int preferred_nid,
				   nodemask_t *nodemask)
{
	struct page *page = __alloc_pages_noprof(gfp | __GFP_COMP, order, preferred_nid,
						 nodemask);
	struct folio *folio = (struct folio *)page;

	if (folio && order > 0)
		folio_set_large_rmappable(folio);
	return folio;
}

unsigned long get_free_pages_noprof(gfp_t gfp_mask, unsigned int order)
{
	struct page *page;

	page = alloc_pages_noprof(gfp_mask & ~__GFP_HIGHMEM, order);
	if (!page)
		return 0;
	return (unsigned long)page_address(page);
}

unsigned long get_zeroed_page_noprof(gfp_t gfp_mask)
{
	return get_free_pages_noprof(gfp_mask | __GFP_ZERO, 0);
}

static void ___free_pages(struct page *page, unsigned int order, fpi_t fpi_flags)
{
	/* Read before the reference goes: afterwards the page may be reused. */
	bool head = PageHead(page);

	if (put_page_testzero(page)) {
		__free_frozen_pages(page, order, fpi_flags);
	} else if (!head) {
		/*
		 * Others still hold the first page of a non-compound block: the rest, which
		 * nobody can reference, goes back now in decreasing pieces.
		 */
		while (order-- > 0)
			__free_frozen_pages(page + (1 << order), order, fpi_flags);
	}
}

void __free_pages(struct page *page, unsigned int order)
{
	___free_pages(page, order, FREE_NONE);
}

void free_pages(unsigned long addr, unsigned int order)
{
	if (addr != 0) {
		VM_BUG_ON(!virt_addr_valid((void *)addr));
		__free_pages(virt_to_page((void *)addr), order);
	}
}

/* ---------------------------------------------------------------------------------------- */
/* Zonelists                                                                                */
/* ---------------------------------------------------------------------------------------- */

struct zoneref *__next_zones_zonelist(struct zoneref *z, enum zone_type highest_zoneidx,
				      nodemask_t *nodes)
{
	/* Skip entries above the highest zone or outside the node mask. */
	if (unlikely(nodes == NULL)) {
		while (zonelist_zone_idx(z) > (int)highest_zoneidx)
			z++;
	} else {
		while (zonelist_zone_idx(z) > (int)highest_zoneidx ||
		       (zonelist_zone(z) && !node_isset(zonelist_node_idx(z), *nodes)))
			z++;
	}
	return z;
}

struct pglist_data *first_online_pgdat(void)
{
	int nid = first_online_node;

	return nid < MAX_NUMNODES ? NODE_DATA(nid) : NULL;
}

struct pglist_data *next_online_pgdat(struct pglist_data *pgdat)
{
	int nid = next_online_node(pgdat->node_id);

	if (nid >= MAX_NUMNODES)
		return NULL;
	return NODE_DATA(nid);
}

struct zone *next_zone(struct zone *zone)
{
	pg_data_t *pgdat = zone->zone_pgdat;

	if (zone < pgdat->node_zones + MAX_NR_ZONES - 1) {
		zone++;
	} else {
		pgdat = next_online_pgdat(pgdat);
		if (pgdat)
			zone = pgdat->node_zones;
		else
			zone = NULL;
	}
	return zone;
}

bool has_managed_dma(void)
{
	struct pglist_data *pgdat;

	for_each_online_pgdat(pgdat) {
		struct zone *zone = &pgdat->node_zones[ZONE_DMA];

		if (managed_zone(zone))
			return true;
	}
	return false;
}

void lruvec_init(struct lruvec *lruvec)
{
	memset(lruvec, 0, sizeof(struct lruvec));
	spin_lock_init(&lruvec->lru_lock);
	zswap_lruvec_state_init(lruvec);
	for (int lru = 0; lru < NR_LRU_LISTS; lru++)
		INIT_LIST_HEAD(&lruvec->lists[lru]);
	/*
	 * No page is ever linked on the unevictable list: its head is unlinked, and the
	 * poisoned links catch anybody who tries.
	 */
	list_del(&lruvec->lists[LRU_UNEVICTABLE]);
	lru_gen_init_lruvec(lruvec);
}

static int node_load[MAX_NUMNODES];

/* Used while building the fallback order of a node: CPU-less nodes come first among equals. */
#define PENALTY_FOR_NODE_WITH_CPUS	1

int find_next_best_node(int node, nodemask_t *used_node_mask)
{
	int n, val;
	int min_val = __INT_MAX__;
	int best_node = NUMA_NO_NODE;

	/* The local node first, when it has memory. */
	if (!node_isset(node, *used_node_mask) && node_state(node, N_MEMORY)) {
		node_set(node, *used_node_mask);
		return node;
	}

	for_each_node_state(n, N_MEMORY) {
		if (node_isset(n, *used_node_mask))
			continue;

		val = node_distance(node, n);

		/* Lower-numbered nodes lose ties. */
		val += (n < node);

		/* Nodes without CPUs come first among equals. */
		if (node_state(n, N_CPU))
			val += PENALTY_FOR_NODE_WITH_CPUS;

		/* Then the node chosen least often. */
		val *= MAX_NUMNODES;
		val += node_load[n];

		if (val < min_val) {
			min_val = val;
			best_node = n;
		}
	}

	if (best_node >= 0)
		node_set(best_node, *used_node_mask);
	return best_node;
}

static void check_highest_zone(enum zone_type k)
{
	if (k > policy_zone && k != ZONE_MOVABLE)
		policy_zone = k;
}

/* Appends @pgdat's populated zones, highest first. */
static int build_zonerefs_node(pg_data_t *pgdat, struct zoneref *zonerefs)
{
	int zone_type = MAX_NR_ZONES;
	int nr_zones = 0;

	do {
		struct zone *zone;

		zone_type--;
		zone = pgdat->node_zones + zone_type;
		if (populated_zone(zone)) {
			zonerefs[nr_zones].zone = zone;
			zonerefs[nr_zones].zone_idx = zone_idx(zone);
			nr_zones++;
			check_highest_zone((enum zone_type)zone_type);
		}
	} while (zone_type);

	return nr_zones;
}

static void build_zonelists_in_node_order(pg_data_t *pgdat, int *node_order, unsigned nr_nodes)
{
	struct zoneref *zonerefs = pgdat->node_zonelists[ZONELIST_FALLBACK]._zonerefs;

	for (unsigned int i = 0; i < nr_nodes; i++) {
		pg_data_t *node = NODE_DATA(node_order[i]);
		int nr_zones = build_zonerefs_node(node, zonerefs);

		zonerefs += nr_zones;
	}
	zonerefs->zone = NULL;
	zonerefs->zone_idx = 0;
}

static void build_thisnode_zonelists(pg_data_t *pgdat)
{
	struct zoneref *zonerefs = pgdat->node_zonelists[ZONELIST_NOFALLBACK]._zonerefs;
	int nr_zones = build_zonerefs_node(pgdat, zonerefs);

	zonerefs += nr_zones;
	zonerefs->zone = NULL;
	zonerefs->zone_idx = 0;
}

static void build_zonelists(pg_data_t *pgdat)
{
	static int node_order[MAX_NUMNODES];
	int node, nr_nodes = 0;
	nodemask_t used_mask;
	int local_node, prev_node;

	local_node = pgdat->node_id;
	prev_node = local_node;
	nodes_clear(used_mask);

	memset(node_order, 0, sizeof(node_order));
	while ((node = find_next_best_node(local_node, &used_mask)) >= 0) {
		/*
		 * Nodes at the same distance are spread over by their load: each new distance
		 * loads the node where it starts.
		 */
		if (node_distance(local_node, node) != node_distance(local_node, prev_node))
			node_load[node] += 1;

		node_order[nr_nodes++] = node;
		prev_node = node;
	}

	build_zonelists_in_node_order(pgdat, node_order, (unsigned int)nr_nodes);
	build_thisnode_zonelists(pgdat);
	pr_info("Fallback order for Node %d: ", local_node);
	for (node = 0; node < nr_nodes; node++)
		pr_cont("%d ", node_order[node]);
	pr_cont("\n");
}

static void __build_all_zonelists(void *data)
{
	pg_data_t *self = (pg_data_t *)data;
	unsigned long flags;
	int nid;

	spin_lock_irqsave(&zonelist_update_lock, flags);
	WRITE_ONCE(zonelist_update_seq, zonelist_update_seq + 1);
	smp_wmb();

	memset(node_load, 0, sizeof(node_load));

	/* A hot-added node without memory only needs its own lists. */
	if (self && !node_online(self->node_id)) {
		build_zonelists(self);
	} else {
		for_each_node(nid) {
			pg_data_t *pgdat = NODE_DATA(nid);

			if (pgdat)
				build_zonelists(pgdat);
		}
	}

	smp_wmb();
	WRITE_ONCE(zonelist_update_seq, zonelist_update_seq + 1);
	spin_unlock_irqrestore(&zonelist_update_lock, flags);
}

static bool zonelists_built;

static void build_all_zonelists_init(void)
{
	int cpu;

	__build_all_zonelists(NULL);

	/*
	 * The boot caches serve every zone until its own are allocated: start them empty,
	 * with high 0 and batch 1, so that every free goes straight to the buddy lists.
	 */
	for_each_possible_cpu(cpu) {
		per_cpu_pages_init(&per_cpu(boot_pageset, cpu), &per_cpu(boot_zonestats, cpu));
	}
	cpuset_init_current_mems_allowed();
}

void build_all_zonelists(pg_data_t *pgdat)
{
	unsigned long vm_total_pages;

	if (!zonelists_built) {
		build_all_zonelists_init();
		zonelists_built = true;
	} else {
		__build_all_zonelists(pgdat);
	}

	vm_total_pages = nr_free_zone_pages(gfp_zone(GFP_HIGHUSER_MOVABLE));
	/*
	 * With fewer pages than one block of every type, grouping by mobility only wastes
	 * memory: switch it off (a later rebuild after hot-add may switch it on again).
	 */
	if (vm_total_pages < (pageblock_nr_pages * MIGRATE_TYPES))
		page_group_by_mobility_disabled = 1;
	else
		page_group_by_mobility_disabled = 0;

	pr_info("Built %u zonelists, mobility grouping %s.  Total pages: %ld\n",
		num_online_nodes(), page_group_by_mobility_disabled ? "off" : "on",
		(long)vm_total_pages);
	pr_info("Policy zone: %s\n", zone_names[policy_zone]);
}

/* ---------------------------------------------------------------------------------------- */
/* Watermarks, reserves and their tunables                                                  */
/* ---------------------------------------------------------------------------------------- */

unsigned long nr_free_zone_pages(int offset)
{
	struct zoneref *z;
	struct zone *zone;
	unsigned long sum = 0;
	struct zonelist *zonelist;

	if (!NODE_DATA(numa_node_id()))
		return 0;
	zonelist = node_zonelist(numa_node_id(), GFP_KERNEL);
	for_each_zone_zonelist(zone, z, zonelist, (enum zone_type)offset) {
		unsigned long size = zone_managed_pages(zone);
		unsigned long high = high_wmark_pages(zone);

		if (size > high)
			sum += size - high;
	}
	return sum;
}

unsigned long nr_free_buffer_pages(void)
{
	return nr_free_zone_pages(gfp_zone(GFP_USER));
}

void calculate_totalreserve_pages(void)
{
	struct pglist_data *pgdat;
	unsigned long reserve_pages = 0;

	for_each_online_pgdat(pgdat) {
		pgdat->totalreserve_pages = 0;

		for (int i = 0; i < MAX_NR_ZONES; i++) {
			struct zone *zone = pgdat->node_zones + i;
			long max = 0;
			unsigned long managed_pages = zone_managed_pages(zone);

			for (int j = i; j < MAX_NR_ZONES; j++) {
				if (zone->lowmem_reserve[j] > max)
					max = zone->lowmem_reserve[j];
			}

			/* The high watermark must be free too. */
			max += (long)high_wmark_pages(zone);

			if ((unsigned long)max > managed_pages)
				max = (long)managed_pages;

			pgdat->totalreserve_pages += (unsigned long)max;
			reserve_pages += (unsigned long)max;
		}
	}
	totalreserve_pages = reserve_pages;
}

void setup_per_zone_lowmem_reserve(void)
{
	struct pglist_data *pgdat;

	for_each_online_pgdat(pgdat) {
		for (int i = 0; i < MAX_NR_ZONES - 1; i++) {
			struct zone *zone = &pgdat->node_zones[i];
			int ratio = sysctl_lowmem_reserve_ratio[i];
			bool clear = !ratio || !zone_managed_pages(zone);
			unsigned long managed_pages = 0;

			for (int j = i + 1; j < MAX_NR_ZONES; j++) {
				struct zone *upper_zone = &pgdat->node_zones[j];

				managed_pages += zone_managed_pages(upper_zone);
				if (clear)
					zone->lowmem_reserve[j] = 0;
				else
					zone->lowmem_reserve[j] = (long)(managed_pages /
									 (unsigned long)ratio);
			}
		}
	}

	/* The reserve totals follow. */
	calculate_totalreserve_pages();
}

static DEFINE_SPINLOCK(wmark_lock);

static void __setup_per_zone_wmarks(void)
{
	unsigned long pages_min = (unsigned long)min_free_kbytes >> (PAGE_SHIFT - 10);
	unsigned long lowmem_pages = 0;
	struct zone *zone;
	unsigned long flags;

	/* Managed pages outside the movable zones share the minimum. */
	for_each_zone(zone) {
		if (zone_idx(zone) != ZONE_MOVABLE)
			lowmem_pages += zone_managed_pages(zone);
	}

	for_each_zone(zone) {
		u64 tmp = 0;

		spin_lock_irqsave(&zone->lock, flags);
		/*
		 * Each zone's share of the minimum.  A machine with memory only in movable zones
		 * has no share to divide: those zones keep their own minimum below.
		 */
		if (lowmem_pages)
			tmp = (u64)pages_min * zone_managed_pages(zone) / lowmem_pages;
		if (zone_idx(zone) == ZONE_MOVABLE) {
			/*
			 * Movable memory serves no atomic allocation: keep a small minimum only,
			 * so that kswapd still runs for it.
			 */
			unsigned long min_pages = zone_managed_pages(zone) / 1024;

			min_pages = clamp(min_pages, 32UL, 128UL);
			zone->_watermark[WMARK_MIN] = min_pages;
		} else {
			/* The minimum is split between the zones in proportion to their size. */
			zone->_watermark[WMARK_MIN] = (unsigned long)tmp;
		}

		/*
		 * Set the gaps between the watermarks to a quarter of the minimum, or
		 * watermark_scale_factor of the zone, whichever is larger.
		 */
		tmp = max(tmp >> 2, (u64)zone_managed_pages(zone) *
				    (u64)watermark_scale_factor / 10000);

		zone->watermark_boost = 0;
		zone->_watermark[WMARK_LOW] = min_wmark_pages(zone) + (unsigned long)tmp;
		zone->_watermark[WMARK_HIGH] = low_wmark_pages(zone) + (unsigned long)tmp;
		zone->_watermark[WMARK_PROMO] = high_wmark_pages(zone) + (unsigned long)tmp;

		spin_unlock_irqrestore(&zone->lock, flags);
	}

	calculate_totalreserve_pages();
}

void setup_per_zone_wmarks(void)
{
	struct zone *zone;
	unsigned long flags;

	spin_lock_irqsave(&wmark_lock, flags);
	__setup_per_zone_wmarks();
	spin_unlock_irqrestore(&wmark_lock, flags);

	/* The per-CPU limits follow the low watermark. */
	for_each_zone(zone) {
		zone_pcp_update(zone, 0);
	}
}

void calculate_min_free_kbytes(void)
{
	unsigned long lowmem_kbytes;
	int new_min_free_kbytes;

	lowmem_kbytes = nr_free_buffer_pages() * (PAGE_SIZE >> 10);
	/* The square root of the memory size, scaled: 4 MiB of memory wants 256 KiB free. */
	new_min_free_kbytes = (int)int_sqrt(lowmem_kbytes * 16);

	if (new_min_free_kbytes > user_min_free_kbytes)
		min_free_kbytes = clamp(new_min_free_kbytes, 128, 262144);
	else
		pr_warn("min_free_kbytes is not updated to %d because user defined value %d is preferred\n",
			new_min_free_kbytes, user_min_free_kbytes);
}

static void setup_min_unmapped_ratio(void)
{
	pg_data_t *pgdat;
	struct zone *zone;

	for_each_online_pgdat(pgdat) {
		pgdat->min_unmapped_pages = 0;
	}
	for_each_zone(zone) {
		zone->zone_pgdat->min_unmapped_pages +=
			zone_managed_pages(zone) * (unsigned long)sysctl_min_unmapped_ratio / 100;
	}
}

static void setup_min_slab_ratio(void)
{
	pg_data_t *pgdat;
	struct zone *zone;

	for_each_online_pgdat(pgdat) {
		pgdat->min_slab_pages = 0;
	}
	for_each_zone(zone) {
		zone->zone_pgdat->min_slab_pages +=
			zone_managed_pages(zone) * (unsigned long)sysctl_min_slab_ratio / 100;
	}
}

int init_per_zone_wmark_min(void)
{
	calculate_min_free_kbytes();
	setup_per_zone_wmarks();
	refresh_zone_stat_thresholds();
	setup_per_zone_lowmem_reserve();
	setup_min_unmapped_ratio();
	setup_min_slab_ratio();
	khugepaged_min_free_kbytes_update();
	return 0;
}

/* ---------------------------------------------------------------------------------------- */
/* Control files under /proc/sys/vm                                                          */
/* ---------------------------------------------------------------------------------------- */

static int min_free_kbytes_sysctl_handler(const struct ctl_table *table, int write,
					  void *buffer, size_t *length, loff_t *ppos)
{
	int rc = proc_dointvec_minmax(table, write, buffer, length, ppos);

	if (rc)
		return rc;
	if (write) {
		user_min_free_kbytes = min_free_kbytes;
		setup_per_zone_wmarks();
	}
	return 0;
}

static int watermark_scale_factor_sysctl_handler(const struct ctl_table *table, int write,
						 void *buffer, size_t *length, loff_t *ppos)
{
	int rc = proc_dointvec_minmax(table, write, buffer, length, ppos);

	if (rc)
		return rc;
	if (write)
		setup_per_zone_wmarks();
	return 0;
}

static int sysctl_min_unmapped_ratio_sysctl_handler(const struct ctl_table *table, int write,
						    void *buffer, size_t *length, loff_t *ppos)
{
	int rc = proc_dointvec_minmax(table, write, buffer, length, ppos);

	if (rc)
		return rc;
	setup_min_unmapped_ratio();
	return 0;
}

static int sysctl_min_slab_ratio_sysctl_handler(const struct ctl_table *table, int write,
						void *buffer, size_t *length, loff_t *ppos)
{
	int rc = proc_dointvec_minmax(table, write, buffer, length, ppos);

	if (rc)
		return rc;
	setup_min_slab_ratio();
	return 0;
}

static int lowmem_reserve_ratio_sysctl_handler(const struct ctl_table *table, int write,
					       void *buffer, size_t *length, loff_t *ppos)
{
	int ratios[MAX_NR_ZONES];
	struct ctl_table t = *table;
	int rc;

	/*
	 * Parse into a copy: a malformed write must leave every ratio as it was, not only
	 * those after the bad number.
	 */
	memcpy(ratios, sysctl_lowmem_reserve_ratio, sizeof(ratios));
	t.data = ratios;
	rc = proc_dointvec_minmax(&t, write, buffer, length, ppos);
	if (rc)
		return rc;

	if (write) {
		for (int i = 0; i < MAX_NR_ZONES; i++) {
			if (ratios[i] < 1)
				ratios[i] = 0;
		}
		memcpy(sysctl_lowmem_reserve_ratio, ratios, sizeof(ratios));
	}
	setup_per_zone_lowmem_reserve();
	return 0;
}

static int percpu_pagelist_high_fraction_sysctl_handler(const struct ctl_table *table,
							int write, void *buffer, size_t *length,
							loff_t *ppos)
{
	struct zone *zone;
	int old_percpu_pagelist_high_fraction;
	int ret;

	mutex_lock(&pcp_batch_high_lock);
	old_percpu_pagelist_high_fraction = percpu_pagelist_high_fraction;

	ret = proc_dointvec_minmax(table, write, buffer, length, ppos);
	if (!write || ret < 0)
		goto out;

	/* Fractions 1 to 7 would let the caches hold most of a zone. */
	if (percpu_pagelist_high_fraction &&
	    percpu_pagelist_high_fraction < MIN_PERCPU_PAGELIST_HIGH_FRACTION) {
		percpu_pagelist_high_fraction = old_percpu_pagelist_high_fraction;
		ret = -EINVAL;
		goto out;
	}

	if (percpu_pagelist_high_fraction == old_percpu_pagelist_high_fraction)
		goto out;

	for_each_populated_zone(zone) {
		zone_set_pageset_high_and_batch(zone, 0);
	}
out:
	mutex_unlock(&pcp_batch_high_lock);
	return ret;
}

static char numa_zonelist_order[16] = "Node";

static int numa_zonelist_order_handler(const struct ctl_table *table, int write, void *buffer,
				       size_t *length, loff_t *ppos)
{
	if (write) {
		const char *s = (const char *)buffer;

		if (*length && (s[0] == 'd' || s[0] == 'D' || s[0] == 'n' || s[0] == 'N')) {
			*ppos += (loff_t)*length;
			return 0;
		}
		pr_warn("Ignoring unsupported numa_zonelist_order value:  %.*s\n", (int)*length, s);
		return -EINVAL;
	}
	return proc_dostring(table, write, buffer, length, ppos);
}

static const struct ctl_table page_alloc_sysctl_table[] = {
	{
		.procname	= "min_free_kbytes",
		.data		= &min_free_kbytes,
		.maxlen		= sizeof(min_free_kbytes),
		.mode		= 0644,
		.proc_handler	= min_free_kbytes_sysctl_handler,
		.extra1		= SYSCTL_ZERO,
		.extra2		= nullptr,
	},
	{
		.procname	= "watermark_boost_factor",
		.data		= &watermark_boost_factor,
		.maxlen		= sizeof(watermark_boost_factor),
		.mode		= 0644,
		.proc_handler	= proc_dointvec_minmax,
		.extra1		= SYSCTL_ZERO,
		.extra2		= nullptr,
	},
	{
		.procname	= "watermark_scale_factor",
		.data		= &watermark_scale_factor,
		.maxlen		= sizeof(watermark_scale_factor),
		.mode		= 0644,
		.proc_handler	= watermark_scale_factor_sysctl_handler,
		.extra1		= SYSCTL_ONE,
		.extra2		= SYSCTL_THREE_THOUSAND,
	},
	{
		.procname	= "defrag_mode",
		.data		= &defrag_mode,
		.maxlen		= sizeof(defrag_mode),
		.mode		= 0644,
		.proc_handler	= proc_dointvec_minmax,
		.extra1		= SYSCTL_ZERO,
		.extra2		= SYSCTL_ONE,
	},
	{
		.procname	= "percpu_pagelist_high_fraction",
		.data		= &percpu_pagelist_high_fraction,
		.maxlen		= sizeof(percpu_pagelist_high_fraction),
		.mode		= 0644,
		.proc_handler	= percpu_pagelist_high_fraction_sysctl_handler,
		.extra1		= SYSCTL_ZERO,
		.extra2		= nullptr,
	},
	{
		.procname	= "lowmem_reserve_ratio",
		.data		= &sysctl_lowmem_reserve_ratio,
		.maxlen		= sizeof(sysctl_lowmem_reserve_ratio),
		.mode		= 0644,
		.proc_handler	= lowmem_reserve_ratio_sysctl_handler,
		.extra1		= nullptr,
		.extra2		= nullptr,
	},
	{
		.procname	= "numa_zonelist_order",
		.data		= &numa_zonelist_order,
		.maxlen		= sizeof(numa_zonelist_order),
		.mode		= 0644,
		.proc_handler	= numa_zonelist_order_handler,
		.extra1		= nullptr,
		.extra2		= nullptr,
	},
	{
		.procname	= "min_unmapped_ratio",
		.data		= &sysctl_min_unmapped_ratio,
		.maxlen		= sizeof(sysctl_min_unmapped_ratio),
		.mode		= 0644,
		.proc_handler	= sysctl_min_unmapped_ratio_sysctl_handler,
		.extra1		= SYSCTL_ZERO,
		.extra2		= SYSCTL_ONE_HUNDRED,
	},
	{
		.procname	= "min_slab_ratio",
		.data		= &sysctl_min_slab_ratio,
		.maxlen		= sizeof(sysctl_min_slab_ratio),
		.mode		= 0644,
		.proc_handler	= sysctl_min_slab_ratio_sysctl_handler,
		.extra1		= SYSCTL_ZERO,
		.extra2		= SYSCTL_ONE_HUNDRED,
	},
};

static int __init page_alloc_sysctl_init(void)
{
	register_sysctl("vm", page_alloc_sysctl_table);
	return 0;
}
early_initcall(page_alloc_sysctl_init);
