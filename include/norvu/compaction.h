/*
 * Compaction as the page allocator sees it: priorities, results and the direct-compaction entry.
 *
 * Compaction itself is not built yet: the entry reports that it skipped every zone, so the
 * allocator goes on with reclaim and its retry logic as it would on a machine where compaction
 * cannot help.
 */
#pragma once

#include <norvu/gfp.h>

struct alloc_context;
struct page;
struct zone;

/* Compaction priorities and results, as the slow path uses them. */
enum compact_priority {
	COMPACT_PRIO_SYNC_FULL,
	MIN_COMPACT_PRIORITY = COMPACT_PRIO_SYNC_FULL,
	COMPACT_PRIO_SYNC_LIGHT,
	MIN_COMPACT_COSTLY_PRIORITY = COMPACT_PRIO_SYNC_LIGHT,
	DEF_COMPACT_PRIORITY = COMPACT_PRIO_SYNC_LIGHT,
	COMPACT_PRIO_ASYNC,
	INIT_COMPACT_PRIORITY = COMPACT_PRIO_ASYNC
};

enum compact_result {
	COMPACT_NOT_SUITABLE_ZONE,
	COMPACT_SKIPPED,
	COMPACT_DEFERRED,
	COMPACT_NO_SUITABLE_PAGE,
	COMPACT_CONTINUE,
	COMPACT_COMPLETE,
	COMPACT_PARTIAL_SKIPPED,
	COMPACT_CONTENDED,
	COMPACT_SUCCESS,
};

enum compact_result try_to_compact_pages(gfp_t gfp_mask, unsigned int order,
					unsigned int alloc_flags, const struct alloc_context *ac,
					enum compact_priority prio, struct page **capture);
bool compaction_zonelist_suitable(struct alloc_context *ac, int order, int alloc_flags);
void compaction_defer_reset(struct zone *zone, int order, bool alloc_success);
