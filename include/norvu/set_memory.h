/*
 * Page attributes of kernel memory: the architecture's set_memory_* and set_pages_* operations
 * and the direct-map switches (see <arch/set_memory.h>).
 */
#pragma once

#include <arch/set_memory.h>

/* Whether the page's direct-map entry may be read without a fault. */
static inline bool can_set_direct_map(void)
{
	return true;
}
