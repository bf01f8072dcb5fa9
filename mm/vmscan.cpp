/*
 * Reclaim, as far as the page allocator needs it today.
 *
 * No page is on any LRU list yet, so there is nothing to reclaim: direct reclaim reports no
 * progress and a node's reclaim thread is not running; waking it records the request on the
 * node, where kswapd will find it.
 */
#include <norvu/kernel.h>
#include <norvu/mm.h>
#include <norvu/mmzone.h>
#include <norvu/swap.h>

int node_reclaim_mode;
int node_reclaim_distance = RECLAIM_DISTANCE;

atomic_long_t kswapd_wakeups;
atomic_long_t direct_reclaim_calls;

void wakeup_kswapd(struct zone *zone, gfp_t gfp_flags, int order,
		   enum zone_type highest_zoneidx)
{
	struct pglist_data *pgdat;

	(void)gfp_flags;
	if (!managed_zone(zone))
		return;
	pgdat = zone->zone_pgdat;
	if (READ_ONCE(pgdat->kswapd_order) < order)
		WRITE_ONCE(pgdat->kswapd_order, order);
	if (READ_ONCE(pgdat->kswapd_highest_zoneidx) < highest_zoneidx)
		WRITE_ONCE(pgdat->kswapd_highest_zoneidx, highest_zoneidx);
	atomic_long_inc(&kswapd_wakeups);
	wake_up_interruptible(&pgdat->kswapd_wait);
}

unsigned long try_to_free_pages(struct zonelist *zonelist, int order, gfp_t gfp_mask,
				nodemask_t *mask)
{
	(void)zonelist;
	(void)order;
	(void)gfp_mask;
	(void)mask;
	atomic_long_inc(&direct_reclaim_calls);
	return 0;
}

unsigned long zone_reclaimable_pages(struct zone *zone)
{
	(void)zone;
	return 0;
}

int node_reclaim(struct pglist_data *pgdat, gfp_t gfp_mask, unsigned int order)
{
	(void)pgdat;
	(void)gfp_mask;
	(void)order;
	return NODE_RECLAIM_NOSCAN;
}

void lru_add_drain_cpu(int cpu)
{
	(void)cpu;
}

void lru_add_drain(void)
{
}
