/*
 * A test node for in-kernel page allocator tests: node 0 over a region of the test image,
 * built and handed to the allocator the way start-up builds a node, while the machine's own
 * node 0 steps aside; taken down again with the machine's node, zonelists and watermarks back.
 */
#ifndef _KTEST_PAGE_ARENA_H
#define _KTEST_PAGE_ARENA_H

#include <norvu/mmzone.h>
#include <norvu/nodemask.h>

struct page_arena {
	char *base;			/* MAX_ORDER_NR_PAGES-aligned region of the image */
	unsigned long pages;
	struct pglist_data pgdat;
	struct pglist_data *saved_node0;
	nodemask_t saved_states[NR_NODE_STATES];
};

#define DEFINE_PAGE_ARENA(name, nr_pages)						\
	static char name##_region[(nr_pages) * PAGE_SIZE]				\
		__aligned(MAX_ORDER_NR_PAGES * PAGE_SIZE);				\
	static struct page_arena name = { name##_region, (nr_pages), {}, nullptr, {} }

struct arena_env {
	unsigned long start_pfn;
	unsigned long end_pfn;
	struct zone *zone;		/* the Normal zone */
};

static inline unsigned long arena_start_pfn(const struct page_arena *a)
{
	return __pa(a->base) >> PAGE_SHIFT;
}

/* Hands [start, end) to the buddy lists in the largest aligned blocks, as boot does. */
void arena_free_range(unsigned long start, unsigned long end);

/* Puts the arena's empty node record in place of the machine's node 0. */
void arena_swap_in_node(struct page_arena *a);

/*
 * Node 0 over the frames [start_pfn, end_pfn): the zone of each frame is the lowest zone type
 * whose limit in @max_zone_pfn lies above it.  Descriptors written, nothing freed yet.
 */
void arena_node_init(struct page_arena *a, unsigned long start_pfn, unsigned long end_pfn,
		     const unsigned long *max_zone_pfn);

/*
 * Node 0 over the whole arena, its memory on the buddy lists zone by zone: one zone (Normal)
 * unless @dma32_pages puts the first pages in DMA32.  @pcp gives the zones per-CPU lists of
 * their own; the watermarks are computed, then cleared again unless @wmarks.
 */
void arena_setup(struct page_arena *a, struct arena_env *env, bool pcp, bool wmarks,
		 unsigned long dma32_pages = 0);

/* Gives node 0 back to the machine; the arena's descriptors become reserved pages again. */
void arena_teardown(struct page_arena *a);

#endif /* _KTEST_PAGE_ARENA_H */
