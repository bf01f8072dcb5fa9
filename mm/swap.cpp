/*
 * Releasing folios whose last reference is gone.  No folio is on an LRU list or charged to a
 * memory cgroup yet, so the release is the free of the folio's block.
 */
#include <norvu/mm.h>
#include "internal.h"

void __folio_put(struct folio *folio)
{
	free_frozen_pages(&folio->page, folio_order(folio));
}
