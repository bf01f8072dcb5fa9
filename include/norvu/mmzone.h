/*
 * Memory nodes and zones: the node record (pglist_data), its zones, the per-order buddy lists
 * of a zone, the per-CPU page lists, the zonelists that an allocation walks, the migrate types
 * of page blocks and the memory sections that hold the page-block flags.
 */
#pragma once

#include <norvu/compiler.h>
#include <norvu/types.h>
#include <norvu/atomic.h>
#include <norvu/list.h>
#include <norvu/llist.h>
#include <norvu/spinlock.h>
#include <norvu/percpu.h>
#include <norvu/nodemask.h>
#include <norvu/mm_types.h>
#include <norvu/page-flags.h>
#include <norvu/vm_event_item.h>
#include <norvu/wait.h>
#include <norvu/rcupdate.h>
#include <arch/page_types.h>

/* Buddy orders 0 to 10: the largest free block is 4 MiB. */
#define MAX_PAGE_ORDER		10
#define NR_PAGE_ORDERS		(MAX_PAGE_ORDER + 1)
#define MAX_ORDER_NR_PAGES	(1 << MAX_PAGE_ORDER)

/* A page block is 512 pages (2 MiB): the unit that carries a migrate type. */
#define pageblock_order		9
#define pageblock_nr_pages	(1UL << pageblock_order)
#define pageblock_start_pfn(pfn)	((pfn) & ~(pageblock_nr_pages - 1))
#define pageblock_end_pfn(pfn)		(pageblock_start_pfn(pfn) + pageblock_nr_pages)
#define pageblock_aligned(pfn)		(((pfn) & (pageblock_nr_pages - 1)) == 0)

/* Orders above this are costly: the allocator tries less hard to satisfy them. */
#define PAGE_ALLOC_COSTLY_ORDER	3

enum migratetype {
	MIGRATE_UNMOVABLE,
	MIGRATE_MOVABLE,
	MIGRATE_RECLAIMABLE,
	MIGRATE_PCPTYPES,		/* the types kept on the per-CPU lists */
	MIGRATE_HIGHATOMIC = MIGRATE_PCPTYPES,
	MIGRATE_CMA,
	MIGRATE_ISOLATE,		/* never allocated from */
	MIGRATE_TYPES
};
static_assert(MIGRATE_PCPTYPES == 3 && MIGRATE_TYPES == 6);

extern const char * const migratetype_names[MIGRATE_TYPES];

static inline bool is_migrate_movable(int mt)
{
	return mt == MIGRATE_CMA || mt == MIGRATE_MOVABLE;
}

static inline bool is_migrate_highatomic(int mt)
{
	return mt == MIGRATE_HIGHATOMIC;
}

static inline bool is_migrate_cma(int mt)
{
	return mt == MIGRATE_CMA;
}

static inline bool is_migrate_isolate(int mt)
{
	return mt == MIGRATE_ISOLATE;
}

/* Only these types merge with a buddy of another type. */
static inline bool migratetype_is_mergeable(int mt)
{
	return mt < MIGRATE_PCPTYPES;
}

extern int page_group_by_mobility_disabled;

/* The migrate type of a request: bits 3 and 4 of its allocation flags. */
#define GFP_MOVABLE_SHIFT	3
#define GFP_MOVABLE_MASK	0x18u

static inline int gfp_migratetype(unsigned int gfp_flags)
{
	if (unlikely(page_group_by_mobility_disabled))
		return MIGRATE_UNMOVABLE;
	return (int)((gfp_flags & GFP_MOVABLE_MASK) >> GFP_MOVABLE_SHIFT);
}

#define for_each_migratetype_order(order, type)				\
	for (order = 0; order < NR_PAGE_ORDERS; order++)			\
		for (type = 0; type < MIGRATE_TYPES; type++)

struct free_area {
	struct list_head free_list[MIGRATE_TYPES];
	unsigned long nr_free;
};

enum zone_watermarks {
	WMARK_MIN,
	WMARK_LOW,
	WMARK_HIGH,
	WMARK_PROMO,
	NR_WMARK
};

/* The per-CPU lists hold orders 0 to 3 of the three mergeable types, and page blocks. */
#define NR_PCP_THP		2
#define NR_LOWORDER_PCP_LISTS	(MIGRATE_PCPTYPES * (PAGE_ALLOC_COSTLY_ORDER + 1))
#define NR_PCP_LISTS		(NR_LOWORDER_PCP_LISTS + NR_PCP_THP)
static_assert(NR_PCP_LISTS == 14);

/* per_cpu_pages.flags */
#define PCPF_PREV_FREE_HIGH_ORDER	(1u << 0)	/* the previous free was of order 1 to 3 */
#define PCPF_FREE_HIGH_BATCH		(1u << 1)	/* the cache slice holds more than 3 batches */
#define PCP_FREED_HIGH_ORDER		PCPF_PREV_FREE_HIGH_ORDER
#define PCP_KEEP_BATCH			PCPF_FREE_HIGH_BATCH

struct per_cpu_pages {
	spinlock_t lock;	/* the owner only try-locks it; others lock it to drain */
	int count;		/* pages on all the lists */
	int high;		/* spill above this */
	int high_min;		/* bounds of the automatic tuning of high */
	int high_max;
	int batch;		/* the transfer unit with the buddy lists */
	u8 flags;
	u8 alloc_factor;	/* order-0 refills take batch << alloc_factor pages */
	u8 expire;		/* remote caches: passes left before a drain */
	short free_count;	/* pages freed in a row, without an allocation between */
	struct list_head lists[NR_PCP_LISTS];
} __aligned(64);

enum zone_type {
	ZONE_DMA,
	ZONE_DMA32,
	ZONE_NORMAL,
	ZONE_MOVABLE,
	ZONE_DEVICE,
	__MAX_NR_ZONES
};
#define MAX_NR_ZONES		__MAX_NR_ZONES

extern const char * const zone_names[MAX_NR_ZONES];

/* Bit numbers of zone.flags. */
enum zone_flags {
	ZONE_BOOSTED_WATERMARK,	/* kswapd must be woken after the allocation */
	ZONE_RECLAIM_ACTIVE,	/* kswapd may be reclaiming from the zone */
	ZONE_BELOW_HIGH,	/* free pages were seen below the high watermark */
};

struct pglist_data;

struct zone {
	/* Read-mostly fields. */
	unsigned long _watermark[NR_WMARK];
	unsigned long watermark_boost;
	unsigned long nr_reserved_highatomic;
	unsigned long nr_free_highatomic;
	long lowmem_reserve[MAX_NR_ZONES];
	int node;
	struct pglist_data *zone_pgdat;
	struct per_cpu_pages __percpu *per_cpu_pageset;
	struct per_cpu_zonestat __percpu *per_cpu_zonestats;
	int pageset_high_min;
	int pageset_high_max;
	int pageset_batch;
	unsigned long zone_start_pfn;
	atomic_long_t managed_pages;
	unsigned long spanned_pages;
	unsigned long present_pages;
	unsigned long present_early_pages;
	unsigned long cma_pages;
	const char *name;
	unsigned long nr_isolate_pageblock;
	unsigned int span_seqlock;
	int initialized;

	/* Written by allocation and free. */
	struct free_area free_area[NR_PAGE_ORDERS] __aligned(64);
	struct list_head unaccepted_pages;
	unsigned long flags;
	spinlock_t lock;
	struct llist_head trylock_free_pages;

	/* Compaction state. */
	unsigned long percpu_drift_mark __aligned(64);
	unsigned long compact_cached_free_pfn;
	unsigned long compact_cached_migrate_pfn[2];
	unsigned long compact_init_migrate_pfn;
	unsigned long compact_init_free_pfn;
	unsigned int compact_considered;
	unsigned int compact_defer_shift;
	int compact_order_failed;
	bool compact_blockskip_flush;
	bool contiguous;

	/* Statistics. */
	atomic_long_t vm_stat[NR_VM_ZONE_STAT_ITEMS] __aligned(64);
	atomic_long_t vm_numa_event[NR_VM_NUMA_EVENT_ITEMS];
} __aligned(64);

static inline unsigned long zone_managed_pages(const struct zone *zone)
{
	return (unsigned long)atomic_long_read(&zone->managed_pages);
}

static inline unsigned long zone_end_pfn(const struct zone *zone)
{
	return zone->zone_start_pfn + zone->spanned_pages;
}

static inline bool zone_spans_pfn(const struct zone *zone, unsigned long pfn)
{
	return zone->zone_start_pfn <= pfn && pfn < zone_end_pfn(zone);
}

static inline bool zone_is_initialized(const struct zone *zone)
{
	return zone->initialized;
}

static inline bool zone_is_empty(const struct zone *zone)
{
	return zone->spanned_pages == 0;
}

static inline bool populated_zone(const struct zone *zone)
{
	return zone->present_pages != 0;
}

static inline bool managed_zone(const struct zone *zone)
{
	return zone_managed_pages(zone) != 0;
}

static inline int zone_to_nid(const struct zone *zone)
{
	return zone->node;
}

/* Every watermark the allocator reads includes the boost. */
static inline unsigned long wmark_pages(const struct zone *z, enum zone_watermarks w)
{
	return z->_watermark[w] + z->watermark_boost;
}
static inline unsigned long min_wmark_pages(const struct zone *z) { return wmark_pages(z, WMARK_MIN); }
static inline unsigned long low_wmark_pages(const struct zone *z) { return wmark_pages(z, WMARK_LOW); }
static inline unsigned long high_wmark_pages(const struct zone *z) { return wmark_pages(z, WMARK_HIGH); }
static inline unsigned long promo_wmark_pages(const struct zone *z) { return wmark_pages(z, WMARK_PROMO); }

/* A zone and its type, as an entry of a zonelist. */
struct zoneref {
	struct zone *zone;
	int zone_idx;
};

#define MAX_ZONES_PER_ZONELIST	(MAX_NUMNODES * MAX_NR_ZONES)

enum {
	ZONELIST_FALLBACK,	/* every node, nearest first */
	ZONELIST_NOFALLBACK,	/* the node's own zones (__GFP_THISNODE) */
	MAX_ZONELISTS
};

struct zonelist {
	struct zoneref _zonerefs[MAX_ZONES_PER_ZONELIST + 1];
};
static_assert(MAX_ZONES_PER_ZONELIST + 1 == 5121);

/* The LRU lists of a node (reclaim's data; the allocator only initialises them). */
enum lru_list {
	LRU_INACTIVE_ANON,
	LRU_ACTIVE_ANON,
	LRU_INACTIVE_FILE,
	LRU_ACTIVE_FILE,
	LRU_UNEVICTABLE,
	NR_LRU_LISTS
};

struct lruvec {
	struct list_head lists[NR_LRU_LISTS];
	spinlock_t lru_lock;
	unsigned long anon_cost;
	unsigned long file_cost;
	atomic_long_t nonresident_age;
	unsigned long refaults[2];
	unsigned long flags;
	struct pglist_data *pgdat;
};

typedef struct pglist_data {
	struct zone node_zones[MAX_NR_ZONES];
	struct zonelist node_zonelists[MAX_ZONELISTS];
	int nr_zones;
	unsigned long node_start_pfn;
	unsigned long node_present_pages;
	unsigned long node_spanned_pages;
	int node_id;
	spinlock_t node_size_lock;	/* node and zone spans, against hotplug */
	wait_queue_head_t kswapd_wait;
	wait_queue_head_t pfmemalloc_wait;
	wait_queue_head_t kcompactd_wait;
	int kswapd_order;
	enum zone_type kswapd_highest_zoneidx;
	int kswapd_failures;
	int kcompactd_max_order;
	enum zone_type kcompactd_highest_zoneidx;
	unsigned long totalreserve_pages;
	unsigned long min_unmapped_pages;
	unsigned long min_slab_pages;
	struct lruvec __lruvec;
	unsigned long flags;
	struct per_cpu_nodestat __percpu *per_cpu_nodestats;
	atomic_long_t vm_stat[NR_VM_NODE_STAT_ITEMS];
} pg_data_t;

extern struct pglist_data *node_data[MAX_NUMNODES];
#define NODE_DATA(nid)		(node_data[(nid)])

static inline unsigned long pgdat_end_pfn(const pg_data_t *pgdat)
{
	return pgdat->node_start_pfn + pgdat->node_spanned_pages;
}

#define zone_idx(zone)		((int)((zone) - (zone)->zone_pgdat->node_zones))

/* Iteration over every zone of every online node. */
struct pglist_data *first_online_pgdat(void);
struct pglist_data *next_online_pgdat(struct pglist_data *pgdat);
struct zone *next_zone(struct zone *zone);

#define for_each_online_pgdat(pgdat)						\
	for (pgdat = first_online_pgdat(); pgdat; pgdat = next_online_pgdat(pgdat))
static inline struct zone *first_online_zone(void)
{
	struct pglist_data *pgdat = first_online_pgdat();

	return pgdat ? pgdat->node_zones : NULL;
}

#define for_each_zone(zone)							\
	for (zone = first_online_zone(); zone; zone = next_zone(zone))
#define for_each_populated_zone(zone)						\
	for (zone = first_online_zone(); zone; zone = next_zone(zone))		\
		if (!populated_zone(zone))					\
			; /* do nothing */					\
		else

/* Zonelist walks. */
static inline struct zone *zonelist_zone(struct zoneref *zoneref)
{
	return zoneref->zone;
}

static inline int zonelist_zone_idx(const struct zoneref *zoneref)
{
	return zoneref->zone_idx;
}

static inline int zonelist_node_idx(const struct zoneref *zoneref)
{
	return zone_to_nid(zoneref->zone);
}

struct zoneref *__next_zones_zonelist(struct zoneref *z, enum zone_type highest_zoneidx,
				      nodemask_t *nodes);

static __always_inline struct zoneref *next_zones_zonelist(struct zoneref *z,
							   enum zone_type highest_zoneidx,
							   nodemask_t *nodes)
{
	if (likely(!nodes && zonelist_zone_idx(z) <= (int)highest_zoneidx))
		return z;
	return __next_zones_zonelist(z, highest_zoneidx, nodes);
}

static inline struct zoneref *first_zones_zonelist(struct zonelist *zonelist,
						   enum zone_type highest_zoneidx,
						   nodemask_t *nodes)
{
	return next_zones_zonelist(zonelist->_zonerefs, highest_zoneidx, nodes);
}

#define for_each_zone_zonelist_nodemask(zone, z, zlist, highidx, nodemask)	\
	for (z = first_zones_zonelist(zlist, highidx, nodemask), zone = zonelist_zone(z); \
	     zone;								\
	     z = next_zones_zonelist(++z, highidx, nodemask),			\
		     zone = zonelist_zone(z))

#define for_next_zone_zonelist_nodemask(zone, z, highidx, nodemask)		\
	for (zone = zonelist_zone(z);						\
	     zone;								\
	     z = next_zones_zonelist(++z, highidx, nodemask),			\
		     zone = zonelist_zone(z))

#define for_each_zone_zonelist(zone, z, zlist, highidx)			\
	for_each_zone_zonelist_nodemask(zone, z, zlist, highidx, NULL)

extern enum zone_type policy_zone;

void build_all_zonelists(pg_data_t *pgdat);
bool has_managed_dma(void);
void lruvec_init(struct lruvec *lruvec);

/* Distances between nodes, as the firmware's tables give them. */
#define LOCAL_DISTANCE		10
#define REMOTE_DISTANCE		20
int __node_distance(int from, int to);
void numa_set_distance(int from, int to, int distance);
#define node_distance(a, b)	__node_distance(a, b)

/*
 * Memory sections: 2^15 pages (128 MiB) each.  A section that holds memory has descriptors in
 * the memory map and a usage record with its populated 2 MiB subsections and the flags of its
 * 64 page blocks.  The records hang off a two-level index: an array of roots, each root one
 * page of 128 records.
 */
#define SECTION_SIZE_BITS	27
#define MAX_PHYSMEM_BITS	46
#define PFN_SECTION_SHIFT	(SECTION_SIZE_BITS - PAGE_SHIFT)
#define PAGES_PER_SECTION	(1UL << PFN_SECTION_SHIFT)
#define PAGE_SECTION_MASK	(~(PAGES_PER_SECTION - 1))
#define SECTIONS_SHIFT		(MAX_PHYSMEM_BITS - SECTION_SIZE_BITS)
#define NR_MEM_SECTIONS		(1UL << SECTIONS_SHIFT)

/* 2 MiB pieces of a section: the unit in which hot-added memory gets descriptors. */
#define SUBSECTION_SHIFT	21
#define PFN_SUBSECTION_SHIFT	(SUBSECTION_SHIFT - PAGE_SHIFT)
#define PAGES_PER_SUBSECTION	(1UL << PFN_SUBSECTION_SHIFT)
#define PAGE_SUBSECTION_MASK	(~(PAGES_PER_SUBSECTION - 1))
#define SUBSECTIONS_PER_SECTION	(1UL << (SECTION_SIZE_BITS - SUBSECTION_SHIFT))
static_assert(SUBSECTIONS_PER_SECTION == 64);

/* Eight bits of flags per page block. */
#define NR_PAGEBLOCK_BITS	8
#define SECTION_BLOCKFLAGS_BITS	((PAGES_PER_SECTION >> pageblock_order) * NR_PAGEBLOCK_BITS)

enum pageblock_bits {
	PB_migrate_0,
	PB_migrate_1,
	PB_migrate_2,
	PB_compact_skip,	/* compaction's hint to skip the block */
	PB_migrate_isolate,	/* the block is isolated */
	__NR_PAGEBLOCK_BITS
};
#define MIGRATETYPE_MASK	((1UL << (PB_migrate_2 + 1)) - 1)
#define MIGRATETYPE_AND_ISO_MASK (MIGRATETYPE_MASK | (1UL << PB_migrate_isolate))
static_assert(MIGRATETYPE_AND_ISO_MASK == 0x17);

struct mem_section_usage {
	struct callback_head rcu;	/* freed after a grace period */
	unsigned long subsection_map[SUBSECTIONS_PER_SECTION / BITS_PER_LONG];
	unsigned long pageblock_flags[SECTION_BLOCKFLAGS_BITS / BITS_PER_LONG];
};
static_assert(sizeof(struct mem_section_usage) == 88);

struct page_ext;

struct mem_section {
	/*
	 * The section's memory map, coded as the descriptor address minus the section's first
	 * frame (so that adding the frame number gives its descriptor), with flags in the low
	 * bits; during start-up the node number sits above the flags until the map is known.
	 */
	unsigned long section_mem_map;
	struct mem_section_usage *usage;
	struct page_ext *page_ext;
	unsigned long pad;
};
static_assert(sizeof(struct mem_section) == 32);

/* section_mem_map bits */
enum {
	SECTION_MARKED_PRESENT_BIT,
	SECTION_HAS_MEM_MAP_BIT,
	SECTION_IS_ONLINE_BIT,
	SECTION_IS_EARLY_BIT,
	SECTION_TAINT_ZONE_DEVICE_BIT,
	SECTION_MAP_LAST_BIT,
};
#define SECTION_MARKED_PRESENT		(1UL << SECTION_MARKED_PRESENT_BIT)
#define SECTION_HAS_MEM_MAP		(1UL << SECTION_HAS_MEM_MAP_BIT)
#define SECTION_IS_ONLINE		(1UL << SECTION_IS_ONLINE_BIT)
#define SECTION_IS_EARLY		(1UL << SECTION_IS_EARLY_BIT)
#define SECTION_TAINT_ZONE_DEVICE	(1UL << SECTION_TAINT_ZONE_DEVICE_BIT)
#define SECTION_MAP_MASK		(~((1UL << SECTION_MAP_LAST_BIT) - 1))
#define SECTION_NID_SHIFT		SECTION_MAP_LAST_BIT

#define SECTIONS_PER_ROOT	(PAGE_SIZE / sizeof(struct mem_section))
#define NR_SECTION_ROOTS	((NR_MEM_SECTIONS + SECTIONS_PER_ROOT - 1) / SECTIONS_PER_ROOT)
#define SECTION_NR_TO_ROOT(sec)	((sec) / SECTIONS_PER_ROOT)
#define SECTION_ROOT_MASK	(SECTIONS_PER_ROOT - 1)
static_assert(SECTIONS_PER_ROOT == 128 && NR_SECTION_ROOTS == 4096);

/* The array of roots, allocated at start-up (sparse_init). */
extern struct mem_section **mem_section;
extern unsigned long __highest_present_section_nr;

static inline unsigned long pfn_to_section_nr(unsigned long pfn)
{
	return pfn >> PFN_SECTION_SHIFT;
}

static inline unsigned long section_nr_to_pfn(unsigned long sec)
{
	return sec << PFN_SECTION_SHIFT;
}

#define SECTION_ALIGN_UP(pfn)	(((pfn) + PAGES_PER_SECTION - 1) & PAGE_SECTION_MASK)
#define SECTION_ALIGN_DOWN(pfn)	((pfn) & PAGE_SECTION_MASK)

static inline struct mem_section *__nr_to_section(unsigned long nr)
{
	unsigned long root = SECTION_NR_TO_ROOT(nr);

	if (unlikely(root >= NR_SECTION_ROOTS) || !mem_section || !mem_section[root])
		return NULL;
	return &mem_section[root][nr & SECTION_ROOT_MASK];
}

static inline struct mem_section *__pfn_to_section(unsigned long pfn)
{
	return __nr_to_section(pfn_to_section_nr(pfn));
}

static inline struct page *__section_mem_map_addr(const struct mem_section *section)
{
	return (struct page *)(section->section_mem_map & SECTION_MAP_MASK);
}

static inline bool present_section(const struct mem_section *ms)
{
	return ms && (ms->section_mem_map & SECTION_MARKED_PRESENT);
}

static inline bool present_section_nr(unsigned long nr)
{
	return present_section(__nr_to_section(nr));
}

static inline bool valid_section(const struct mem_section *ms)
{
	return ms && (ms->section_mem_map & SECTION_HAS_MEM_MAP);
}

static inline bool valid_section_nr(unsigned long nr)
{
	return valid_section(__nr_to_section(nr));
}

static inline bool early_section(const struct mem_section *ms)
{
	return ms && (ms->section_mem_map & SECTION_IS_EARLY);
}

static inline bool online_section(const struct mem_section *ms)
{
	return ms && (ms->section_mem_map & SECTION_IS_ONLINE);
}

static inline bool online_device_section(const struct mem_section *ms)
{
	unsigned long flags = SECTION_IS_ONLINE | SECTION_TAINT_ZONE_DEVICE;

	return ms && ((ms->section_mem_map & flags) == flags);
}

static inline bool online_section_nr(unsigned long nr)
{
	return online_section(__nr_to_section(nr));
}

static inline int subsection_map_index(unsigned long pfn)
{
	return (int)((pfn & ~PAGE_SECTION_MASK) / PAGES_PER_SUBSECTION);
}

/* Whether the frame's 2 MiB piece of its section has descriptors (early sections: always). */
static inline bool pfn_section_valid(struct mem_section *ms, unsigned long pfn)
{
	struct mem_section_usage *usage = READ_ONCE(ms->usage);

	if (!usage)
		return false;
	return (usage->subsection_map[0] >> subsection_map_index(pfn)) & 1;
}

static inline bool pfn_section_first_valid(struct mem_section *ms, unsigned long *pfn)
{
	struct mem_section_usage *usage = READ_ONCE(ms->usage);
	int idx = subsection_map_index(*pfn);
	unsigned long bits;

	if (!usage)
		return false;
	bits = usage->subsection_map[0] >> idx;
	if (bits & 1)
		return true;
	if (!bits)
		return false;
	/* The next populated subsection of this section. */
	*pfn = (*pfn & PAGE_SECTION_MASK) +
	       (unsigned long)(idx + __builtin_ctzl(bits)) * PAGES_PER_SUBSECTION;
	return true;
}

/* Whether frame @pfn has a descriptor in the memory map. */
static inline bool pfn_valid(unsigned long pfn)
{
	struct mem_section *ms;
	bool ret;

	if (pfn_to_section_nr(pfn) >= NR_MEM_SECTIONS)
		return false;
	ms = __pfn_to_section(pfn);
	/* The usage record is freed after a grace period: read it inside one. */
	rcu_read_lock_sched();
	if (!valid_section(ms)) {
		rcu_read_unlock_sched();
		return false;
	}
	/* Start-up sections have descriptors for all of their frames. */
	ret = early_section(ms) || pfn_section_valid(ms, pfn);
	rcu_read_unlock_sched();
	return ret;
}

/* The first frame in [pfn, end_pfn) with a descriptor, or end_pfn. */
unsigned long first_valid_pfn(unsigned long pfn, unsigned long end_pfn);

/* The next present section above @section_nr, or -1. */
long next_present_section_nr(unsigned long section_nr);
#define for_each_present_section_nr(start, section_nr)				\
	for (section_nr = (unsigned long)next_present_section_nr((start) - 1);	\
	     (long)section_nr != -1 && section_nr <= __highest_present_section_nr; \
	     section_nr = (unsigned long)next_present_section_nr(section_nr))

static inline unsigned long *section_to_usemap(struct mem_section *ms)
{
	return ms->usage->pageblock_flags;
}
