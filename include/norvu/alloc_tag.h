/*
 * Allocation profiling: the tags that charge every allocation to its call site.
 *
 * Profiling is not built: it is off and can never be switched on, so allocators need no room
 * for tags (the kmalloc caches without object extensions are the ordinary ones).
 */
#pragma once

static inline bool mem_alloc_profiling_enabled(void)
{
	return false;
}

/* Profiling is off and can never be switched on. */
static inline bool mem_alloc_profiling_permanently_disabled(void)
{
	return true;
}
