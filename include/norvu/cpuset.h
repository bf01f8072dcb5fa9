/*
 * Cpusets as the page allocator sees them: which nodes the current task may allocate from.
 *
 * Cpusets are not built yet: they are never enabled, so every node is allowed and the
 * allowed-memory sequence never changes.
 */
#pragma once

#include <norvu/gfp.h>
#include <norvu/nodemask.h>

static inline bool cpusets_enabled(void)
{
	return false;
}

static inline bool cpusets_insane_config(void)
{
	return false;
}

static inline bool cpuset_current_node_allowed(int node, gfp_t gfp_mask)
{
	(void)node;
	(void)gfp_mask;
	return true;
}

static inline bool cpuset_nodemask_valid_mems_allowed(const nodemask_t *nodemask)
{
	(void)nodemask;
	return true;
}

static inline void cpuset_print_current_mems_allowed(void)
{
}

static inline void cpuset_init_current_mems_allowed(void)
{
}

static inline void __cpuset_memory_pressure_bump(void)
{
}

static inline unsigned int read_mems_allowed_begin(void)
{
	return 0;
}

static inline bool read_mems_allowed_retry(unsigned int seq)
{
	(void)seq;
	return false;
}
