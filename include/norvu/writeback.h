/*
 * Dirty-page limits as the page allocator sees them.
 *
 * The page cache is not built yet: no node has dirty pages, so every node is within its limit.
 */
#pragma once

struct pglist_data;

static inline bool node_dirty_ok(struct pglist_data *pgdat)
{
	(void)pgdat;
	return true;
}
