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
