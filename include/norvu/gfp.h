/*
 * Allocation flags: what an allocation may do to find memory (sleep, start I/O, call into file
 * systems, dip into reserves) and how it treats the memory it returns.
 */
#pragma once

#include <norvu/types.h>

typedef unsigned int gfp_t;

#define __GFP_DMA		((gfp_t)0x1)
#define __GFP_HIGHMEM		((gfp_t)0x2)
#define __GFP_DMA32		((gfp_t)0x4)
#define __GFP_MOVABLE		((gfp_t)0x8)
#define __GFP_RECLAIMABLE	((gfp_t)0x10)
#define __GFP_HIGH		((gfp_t)0x20)		/* may use the emergency reserve */
#define __GFP_IO		((gfp_t)0x40)		/* may start physical I/O */
#define __GFP_FS		((gfp_t)0x80)		/* may call into file systems */
#define __GFP_ZERO		((gfp_t)0x100)		/* return zeroed memory */
#define __GFP_DIRECT_RECLAIM	((gfp_t)0x400)		/* may sleep to reclaim memory */
#define __GFP_KSWAPD_RECLAIM	((gfp_t)0x800)		/* may wake the reclaim thread */
#define __GFP_WRITE		((gfp_t)0x1000)
#define __GFP_NOWARN		((gfp_t)0x2000)		/* no warning on failure */
#define __GFP_RETRY_MAYFAIL	((gfp_t)0x4000)
#define __GFP_NOFAIL		((gfp_t)0x8000)		/* retry for ever, never fail */
#define __GFP_NORETRY		((gfp_t)0x10000)
#define __GFP_MEMALLOC		((gfp_t)0x20000)
#define __GFP_COMP		((gfp_t)0x40000)
#define __GFP_NOMEMALLOC	((gfp_t)0x80000)
#define __GFP_HARDWALL		((gfp_t)0x100000)
#define __GFP_THISNODE		((gfp_t)0x200000)
#define __GFP_ACCOUNT		((gfp_t)0x400000)
#define __GFP_ZEROTAGS		((gfp_t)0x800000)
#define __GFP_NO_OBJ_EXT	((gfp_t)0x1000000)

#define __GFP_RECLAIM		(__GFP_DIRECT_RECLAIM | __GFP_KSWAPD_RECLAIM)

#define GFP_ATOMIC		(__GFP_HIGH | __GFP_KSWAPD_RECLAIM)
#define GFP_KERNEL		(__GFP_RECLAIM | __GFP_IO | __GFP_FS)
#define GFP_KERNEL_ACCOUNT	(GFP_KERNEL | __GFP_ACCOUNT)
#define GFP_NOWAIT		(__GFP_KSWAPD_RECLAIM | __GFP_NOWARN)
#define GFP_NOIO		(__GFP_RECLAIM)
#define GFP_NOFS		(__GFP_RECLAIM | __GFP_IO)
#define GFP_USER		(__GFP_RECLAIM | __GFP_IO | __GFP_FS | __GFP_HARDWALL)
#define GFP_DMA			__GFP_DMA
#define GFP_DMA32		__GFP_DMA32
#define GFP_HIGHUSER		(GFP_USER | __GFP_HIGHMEM)
#define GFP_HIGHUSER_MOVABLE	(GFP_HIGHUSER | __GFP_MOVABLE)

static_assert(GFP_ATOMIC == 0x820 && GFP_KERNEL == 0xcc0 && GFP_NOWAIT == 0x2800);
static_assert(GFP_NOIO == 0xc00 && GFP_NOFS == 0xc40 && GFP_KERNEL_ACCOUNT == 0x400cc0);
static_assert(GFP_USER == 0x100cc0 && GFP_HIGHUSER_MOVABLE == 0x100cca);

/* Whether an allocation with these flags may sleep. */
static inline bool gfpflags_allow_blocking(gfp_t gfp_flags)
{
	return gfp_flags & __GFP_DIRECT_RECLAIM;
}

#define GFP_TRANSHUGE_LIGHT	((GFP_HIGHUSER_MOVABLE | __GFP_COMP | __GFP_NOMEMALLOC | \
				  __GFP_NOWARN) & ~__GFP_RECLAIM)
#define GFP_TRANSHUGE		(GFP_TRANSHUGE_LIGHT | __GFP_DIRECT_RECLAIM)
static_assert(GFP_TRANSHUGE_LIGHT == 0x1c20ca && GFP_TRANSHUGE == 0x1c24ca);
static_assert(GFP_HIGHUSER == 0x100cc2);

/* All defined bits; the allocator masks requests with gfp_allowed_mask. */
#define __GFP_BITS_MASK		((gfp_t)0x1ffffff)
extern gfp_t gfp_allowed_mask;

#define GFP_ZONEMASK		(__GFP_DMA | __GFP_HIGHMEM | __GFP_DMA32 | __GFP_MOVABLE)

/*
 * The highest zone a request may use, from its four zone bits: two bits per combination of
 * DMA (1), HIGHMEM (2), DMA32 (4) and MOVABLE (8).  Combinations not listed are invalid.
 */
#define GFP_ZONE_TABLE		0x1320122u
#define GFP_ZONES_SHIFT		2

/* enum zone_type without including the zone header: NORMAL is 2, MOVABLE 3. */
static inline int gfp_zone(gfp_t flags)
{
	unsigned int bit = flags & GFP_ZONEMASK;

	return (int)((GFP_ZONE_TABLE >> (bit * GFP_ZONES_SHIFT)) & ((1u << GFP_ZONES_SHIFT) - 1));
}

struct page;
struct folio;
struct zone;
struct nodemask_s;
typedef struct nodemask_s nodemask_t;

/* Page allocation.  Blocks are 2^order pages; a NULL result is a failure. */
struct page *__alloc_pages_noprof(gfp_t gfp, unsigned int order, int preferred_nid,
				  nodemask_t *nodemask);
struct folio *__folio_alloc_noprof(gfp_t gfp, unsigned int order, int preferred_nid,
				   nodemask_t *nodemask);
unsigned long get_free_pages_noprof(gfp_t gfp_mask, unsigned int order);
unsigned long get_zeroed_page_noprof(gfp_t gfp_mask);

/*
 * The memory-policy-aware entry: with one node (no memory policies yet) the current node is
 * the preferred node and every node may be used.
 */
static inline struct page *alloc_pages_noprof(gfp_t gfp, unsigned int order)
{
	return __alloc_pages_noprof(gfp, order, 0, nullptr);
}

static inline struct page *alloc_pages_node_noprof(int nid, gfp_t gfp, unsigned int order)
{
	if (nid < 0)
		nid = 0;
	return __alloc_pages_noprof(gfp, order, nid, nullptr);
}

static inline struct folio *folio_alloc_noprof(gfp_t gfp, unsigned int order)
{
	return __folio_alloc_noprof(gfp, order, 0, nullptr);
}

#define __alloc_pages(...)		__alloc_pages_noprof(__VA_ARGS__)
#define alloc_pages(...)		alloc_pages_noprof(__VA_ARGS__)
#define alloc_pages_node(...)		alloc_pages_node_noprof(__VA_ARGS__)
#define __folio_alloc(...)		__folio_alloc_noprof(__VA_ARGS__)
#define folio_alloc(...)		folio_alloc_noprof(__VA_ARGS__)
#define __get_free_pages(...)		get_free_pages_noprof(__VA_ARGS__)
#define get_zeroed_page(...)		get_zeroed_page_noprof(__VA_ARGS__)
#define alloc_page(gfp_mask)		alloc_pages(gfp_mask, 0)
#define __get_free_page(gfp_mask)	__get_free_pages((gfp_mask), 0)

void __free_pages(struct page *page, unsigned int order);
void free_pages(unsigned long addr, unsigned int order);
#define __free_page(page)		__free_pages((page), 0)
#define free_page(addr)			free_pages((addr), 0)

void drain_all_pages(struct zone *zone);
void drain_local_pages(struct zone *zone);

/* The rate-limited allocation-failure report. */
void warn_alloc(gfp_t gfp_mask, nodemask_t *nodemask, const char *fmt, ...)
	__attribute__((format(printf, 3, 4)));
bool gfp_pfmemalloc_allowed(gfp_t gfp_mask);
