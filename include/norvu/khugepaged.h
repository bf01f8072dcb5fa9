/*
 * khugepaged as the page allocator sees it.  The huge-page collapse thread is not built yet,
 * so it has no minimum of its own to raise min_free_kbytes to.
 */
#pragma once

static inline void khugepaged_min_free_kbytes_update(void)
{
}
