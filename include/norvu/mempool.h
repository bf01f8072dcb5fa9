/*
 * Memory pools: an allocator with a reserve of preallocated elements, so that a user that must
 * make progress (block and SCSI request set-up) gets an element when the allocator has none.
 * An element freed while the reserve is short refills it.
 */
#pragma once

#include <norvu/compiler.h>
#include <norvu/types.h>
#include <norvu/gfp.h>
#include <norvu/spinlock.h>

struct kmem_cache;

typedef void *(mempool_alloc_t)(gfp_t gfp_mask, void *pool_data);
typedef void (mempool_free_t)(void *element, void *pool_data);

typedef struct mempool {
	spinlock_t lock;
	int min_nr;		/* the reserve kept */
	int curr_nr;		/* elements in the reserve now */
	void **elements;
	void *pool_data;
	mempool_alloc_t *alloc;
	mempool_free_t *free;
} mempool_t;

mempool_t *mempool_create_node_noprof(int min_nr, mempool_alloc_t *alloc_fn,
				      mempool_free_t *free_fn, void *pool_data, gfp_t gfp_mask,
				      int nid);
void mempool_destroy(mempool_t *pool);
void *mempool_alloc_noprof(mempool_t *pool, gfp_t gfp_mask);
void mempool_free(void *element, mempool_t *pool);

#define mempool_create_node(...)	mempool_create_node_noprof(__VA_ARGS__)
#define mempool_alloc(...)		mempool_alloc_noprof(__VA_ARGS__)

static inline mempool_t *mempool_create(int min_nr, mempool_alloc_t *alloc_fn,
					mempool_free_t *free_fn, void *pool_data)
{
	return mempool_create_node_noprof(min_nr, alloc_fn, free_fn, pool_data, GFP_KERNEL, -1);
}

/* Pools over a slab cache, the cache being the pool data. */
void *mempool_alloc_slab(gfp_t gfp_mask, void *pool_data);
void mempool_free_slab(void *element, void *pool_data);

static inline mempool_t *mempool_create_slab_pool(int min_nr, struct kmem_cache *kc)
{
	return mempool_create(min_nr, mempool_alloc_slab, mempool_free_slab, kc);
}
