/*
 * Direct compaction, as far as the page allocator needs it today: compaction does not run yet,
 * so every zone is reported as skipped and never as suitable, and there is no deferral state
 * to reset.
 */
#include <norvu/kernel.h>
#include <norvu/compaction.h>

enum compact_result try_to_compact_pages(gfp_t gfp_mask, unsigned int order,
					unsigned int alloc_flags, const struct alloc_context *ac,
					enum compact_priority prio, struct page **capture)
{
	(void)gfp_mask;
	(void)order;
	(void)alloc_flags;
	(void)ac;
	(void)prio;
	*capture = NULL;
	return COMPACT_SKIPPED;
}

bool compaction_zonelist_suitable(struct alloc_context *ac, int order, int alloc_flags)
{
	(void)ac;
	(void)order;
	(void)alloc_flags;
	return false;
}

void compaction_defer_reset(struct zone *zone, int order, bool alloc_success)
{
	(void)zone;
	(void)order;
	(void)alloc_success;
}
