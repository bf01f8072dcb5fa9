/*
 * Reclaim as the page allocator sees it: waking the node's reclaim thread, direct reclaim,
 * node reclaim and the per-CPU LRU caches.
 *
 * Reclaim is not built yet: there is nothing reclaimable (no page cache or anonymous memory is
 * on any LRU list), so direct reclaim makes no progress and waking kswapd only records the
 * request on the node.
 */
#pragma once

#include <norvu/gfp.h>
#include <norvu/nodemask.h>
#include <norvu/mmzone.h>

/* Node reclaim: off unless a mode is set; distances up to this count as near. */
extern int node_reclaim_mode;
extern int node_reclaim_distance;
#define RECLAIM_DISTANCE	30

/* node_reclaim() results besides a success count. */
#define NODE_RECLAIM_NOSCAN	-2
#define NODE_RECLAIM_FULL	-1
#define NODE_RECLAIM_SOME	0
#define NODE_RECLAIM_SUCCESS	1

void wakeup_kswapd(struct zone *zone, gfp_t gfp_flags, int order,
		   enum zone_type highest_zoneidx);
unsigned long try_to_free_pages(struct zonelist *zonelist, int order, gfp_t gfp_mask,
				nodemask_t *mask);
unsigned long zone_reclaimable_pages(struct zone *zone);
int node_reclaim(struct pglist_data *pgdat, gfp_t mask, unsigned int order);
void lru_add_drain_cpu(int cpu);
void lru_add_drain(void);

/* The compressed-swap and multi-generation LRU state of an LRU vector: none kept yet. */
static inline void zswap_lruvec_state_init(struct lruvec *lruvec)
{
	(void)lruvec;
}

static inline void lru_gen_init_lruvec(struct lruvec *lruvec)
{
	(void)lruvec;
}

/* Counts of wake-ups and direct-reclaim calls, for tests of the allocator's slow path. */
extern atomic_long_t kswapd_wakeups;
extern atomic_long_t direct_reclaim_calls;
