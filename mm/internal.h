/*
 * Memory-management internals shared by the page allocator, its start-up code and the parts
 * that act on free pages directly: the allocation context and internal allocation flags, the
 * free-path flags, the buddy helpers and the page-block accessors.
 */
#pragma once

#include <norvu/mm.h>
#include <norvu/mmzone.h>
#include <norvu/gfp.h>
#include <norvu/compaction.h>

/* What one allocation is allowed to use: built once, read by every step. */
struct alloc_context {
	struct zonelist *zonelist;
	nodemask_t *nodemask;
	struct zoneref *preferred_zoneref;
	int migratetype;
	enum zone_type highest_zoneidx;
	bool spread_dirty_pages;
};

/* Internal allocation flags. */
#define ALF_WMARK_MIN		0x0u
#define ALF_WMARK_LOW		0x1u
#define ALF_WMARK_HIGH		0x2u
#define ALF_WMARK_MASK		0x3u
#define ALF_NO_WATERMARKS	0x4u
#define ALF_OOM			0x8u
#define ALF_NON_BLOCK		0x10u
#define ALF_MIN_RESERVE		0x20u
#define ALF_CPUSET		0x40u
#define ALF_CMA			0x80u
#define ALF_NOFRAGMENT		0x100u
#define ALF_HIGHATOMIC		0x200u
#define ALF_TRYLOCK		0x400u
#define ALF_KSWAPD		0x800u
#define ALF_RESERVES		(ALF_NON_BLOCK | ALF_MIN_RESERVE | ALF_HIGHATOMIC | ALF_OOM)
static_assert(ALF_RESERVES == 0x238);
static_assert(ALF_MIN_RESERVE == __GFP_HIGH && ALF_KSWAPD == __GFP_KSWAPD_RECLAIM);

/* Where a search for free blocks resumes within one batch refill. */
enum rmqueue_mode {
	RMQUEUE_NORMAL,
	RMQUEUE_CMA,
	RMQUEUE_CLAIM,
	RMQUEUE_STEAL,
};

/* Flags of the free path. */
typedef int fpi_t;
#define FREE_NONE		0
#define FREE_NO_REPORT		1	/* do not tell free-page reporting */
#define FREE_TO_TAIL		2	/* put the block at the tail of its list */
#define FREE_TRYLOCK		4	/* never spin on the zone lock: defer instead */

/* Where memory handed to the allocator comes from. */
enum meminit_context {
	MEMINIT_EARLY,
	MEMINIT_HOTPLUG,
};

/* A compaction run on behalf of an allocation may capture a freed block of its order. */
struct capture_control {
	struct zone *zone;
	int order;
	int migratetype;
	struct page *page;
};

/* The order of a free buddy block, kept in its first page. */
static inline unsigned int buddy_order(const struct page *page)
{
	return (unsigned int)page->private_;
}

static inline unsigned int buddy_order_unsafe(const struct page *page)
{
	return (unsigned int)READ_ONCE(page->private_);
}

static inline unsigned long __find_buddy_pfn(unsigned long pfn, unsigned int order)
{
	return pfn ^ (1UL << order);
}

static inline void set_page_private(struct page *page, unsigned long v)
{
	page->private_ = v;
}

static inline unsigned long page_private(const struct page *page)
{
	return page->private_;
}

/* A page whose owner can migrate it (offline and zsmalloc pages with movable operations). */
static inline bool page_has_movable_ops(const struct page *page)
{
	return test_bit(PG_movable_ops, &page->flags.f) &&
	       (PageOffline(page) || PageZsmalloc(page));
}

/*
 * A poisoned page that memory-failure handling took off the free lists carries this mark in
 * its private word until it is put back.
 */
#define MAGIC_HWPOISON	0x48575053U

static inline void SetPageHWPoisonTakenOff(struct page *page)
{
	set_page_private(page, MAGIC_HWPOISON);
}

static inline void ClearPageHWPoisonTakenOff(struct page *page)
{
	if (PageHWPoison(page))
		set_page_private(page, 0);
}

static inline bool PageHWPoisonTakenOff(const struct page *page)
{
	return PageHWPoison(page) && page_private(page) == MAGIC_HWPOISON;
}

/* Tunables of the allocator (the "vm" sysctl directory). */
extern int min_free_kbytes;
extern int user_min_free_kbytes;
extern int watermark_boost_factor;
extern int watermark_scale_factor;
extern int defrag_mode;
extern int percpu_pagelist_high_fraction;
extern int sysctl_lowmem_reserve_ratio[MAX_NR_ZONES];
extern int sysctl_min_unmapped_ratio;
extern int sysctl_min_slab_ratio;
extern unsigned long totalreserve_pages;
extern atomic_long_t _totalram_pages;
extern bool check_pages_enabled;
extern bool init_on_alloc;
extern bool init_on_free;

/* Page blocks. */
unsigned long get_pfnblock_flags_mask(const struct page *page, unsigned long pfn,
				      unsigned long mask);
int get_pfnblock_migratetype(const struct page *page, unsigned long pfn);
bool get_pfnblock_bit(const struct page *page, unsigned long pfn, enum pageblock_bits bit);
void set_pfnblock_bit(const struct page *page, unsigned long pfn, enum pageblock_bits bit);
void clear_pfnblock_bit(const struct page *page, unsigned long pfn, enum pageblock_bits bit);
void set_pageblock_migratetype(struct page *page, int migratetype);
void init_pageblock_migratetype(struct page *page, int migratetype, bool isolate);
void change_pageblock_range(struct page *pageblock_page, int start_order, int migratetype);
struct page *__pageblock_pfn_to_page(unsigned long start_pfn, unsigned long end_pfn,
				     struct zone *zone);

static inline int get_pageblock_migratetype(const struct page *page)
{
	return get_pfnblock_migratetype(page, page_to_pfn(page));
}

/* Free pages. */
void __free_pages_core(struct page *page, unsigned int order, enum meminit_context context);
void __free_pages_ok(struct page *page, unsigned int order, fpi_t fpi_flags);
void __free_frozen_pages(struct page *page, unsigned int order, fpi_t fpi_flags);
void free_frozen_pages(struct page *page, unsigned int order);
bool free_pages_prepare(struct page *page, unsigned int order);
bool __free_pages_prepare(struct page *page, unsigned int order, fpi_t fpi_flags);
void bad_page(struct page *page, const char *reason);
const char *page_bad_reason(const struct page *page, unsigned long flags);
/* Rate limit of bad-page reports: end of the minute, reports shown and suppressed in it. */
extern unsigned long bad_page_resume;
extern unsigned long bad_page_nr_shown;
extern unsigned long bad_page_nr_unshown;
void memblock_free_pages(struct page *page, unsigned long pfn, unsigned int order);
int move_freepages_block(struct zone *zone, struct page *page, int old_mt, int new_mt);
int __isolate_free_page(struct page *page, unsigned int order);
void __putback_isolated_page(struct page *page, unsigned int order, int mt);
/* Takes the free blocks of an isolated range off the lists; the frames not yet offline. */
unsigned long __offline_isolated_pages(unsigned long start_pfn, unsigned long end_pfn);
void adjust_managed_page_count(struct page *page, long count);
void free_reserved_page(struct page *page);

/* Allocation. */
struct page *__alloc_frozen_pages_noprof(gfp_t gfp, unsigned int order, int preferred_nid,
					 nodemask_t *nodemask);
struct page *get_page_from_freelist(gfp_t gfp_mask, unsigned int order, unsigned int alloc_flags,
				    const struct alloc_context *ac);
void prep_new_page(struct page *page, unsigned int order, gfp_t gfp_flags,
		   unsigned int alloc_flags);
void post_alloc_hook(struct page *page, unsigned int order, gfp_t gfp_flags);
void prep_compound_page(struct page *page, unsigned int order);
bool zone_watermark_ok(struct zone *z, unsigned int order, unsigned long mark,
		       int highest_zoneidx, unsigned int alloc_flags);
bool __zone_watermark_ok(struct zone *z, unsigned int order, unsigned long mark,
			 int highest_zoneidx, unsigned int alloc_flags, long free_pages);
int find_suitable_fallback(struct free_area *area, unsigned int order, int migratetype,
			   bool claimable);
bool unreserve_highatomic_pageblock(const struct alloc_context *ac, bool force);
void reserve_highatomic_pageblock(struct page *page, int order, struct zone *zone);
bool boost_watermark(struct zone *zone);
bool gfp_pfmemalloc_allowed(gfp_t gfp_mask);
extern const int fallbacks[MIGRATE_PCPTYPES][MIGRATE_PCPTYPES - 1];

void accept_page(struct page *page);
int accept_memory_parse(const char *p);
unsigned long nr_free_buffer_pages(void);
int find_next_best_node(int node, nodemask_t *used_node_mask);

/* Per-CPU page lists. */
struct folio_batch;
void free_unref_folios(struct folio_batch *folios);
bool drain_all_pages_busy(void);
int zone_batchsize(struct zone *zone);
int zone_highsize(struct zone *zone, int batch, int cpu_online, int high_fraction);
void zone_pcp_init(struct zone *zone);
void setup_zone_pageset(struct zone *zone);
void zone_pcp_reset(struct zone *zone);
void setup_per_cpu_pageset(void);
DECLARE_PER_CPU(struct per_cpu_nodestat, boot_nodestats);
void zone_pcp_disable(struct zone *zone);
void zone_pcp_enable(struct zone *zone);
void zone_pcp_update(struct zone *zone, int cpu_online);
void setup_pcp_cacheinfo(unsigned int cpu);
int decay_pcp_high(struct zone *zone, struct per_cpu_pages *pcp);
void drain_zone_pages(struct zone *zone, struct per_cpu_pages *pcp);
void __drain_all_pages(struct zone *zone, bool force_all_cpus);
void page_alloc_init_cpuhp(void);
int page_alloc_cpu_online(unsigned int cpu);
int page_alloc_cpu_dead(unsigned int cpu);

/* Watermarks and reserves. */
void calculate_min_free_kbytes(void);
void setup_per_zone_wmarks(void);
void setup_per_zone_lowmem_reserve(void);
void calculate_totalreserve_pages(void);
int init_per_zone_wmark_min(void);
unsigned long nr_free_zone_pages(int offset);

/* Start-up of nodes and zones. */
void __init_single_page(struct page *page, unsigned long pfn, unsigned long zone, int nid);
void memmap_init_range(unsigned long size, int nid, unsigned long zone, unsigned long start_pfn,
		       unsigned long zone_end_pfn, enum meminit_context context,
		       void *altmap, int migratetype, bool isolate_pageblock);
void init_currently_empty_zone(struct zone *zone, unsigned long zone_start_pfn,
			       unsigned long size);
void pgdat_init_internals(struct pglist_data *pgdat);
void zone_init_internals(struct zone *zone, enum zone_type idx, int nid, unsigned long remaining);
void set_zone_contiguous(struct zone *zone);
int sparse_add_early_range(int nid, unsigned long start_pfn, unsigned long end_pfn);
int free_area_init_range(struct pglist_data *pgdat, int nid, unsigned long start_pfn,
			 unsigned long end_pfn, const unsigned long *max_zone_pfn);
void free_area_release_range(struct pglist_data *pgdat);
void reset_node_managed_pages(struct pglist_data *pgdat);
extern unsigned long highest_memmap_pfn;
