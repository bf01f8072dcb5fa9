/*
 * The cache hierarchy of each processor, as far as memory management reads it: the size of the
 * data-cache slice that belongs to one processor.
 */
#pragma once

#include <norvu/types.h>

struct cpu_cacheinfo {
	unsigned int num_levels;
	unsigned int num_leaves;
	/* Bytes of the last-level data cache per processor sharing it; 0 while unknown. */
	unsigned int per_cpu_data_slice_size;
};

/* The cache information of @cpu. */
struct cpu_cacheinfo *get_cpu_cacheinfo(unsigned int cpu);
