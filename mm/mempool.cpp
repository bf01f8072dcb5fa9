/*
 * Memory pools in their least form: the allocator first, then the reserve.  Nothing waits for
 * an element to come back yet (there is nothing to wait on), so a request with sleeping flags
 * fails like any other once both are exhausted.
 */
#include <norvu/kernel.h>
#include <norvu/mempool.h>
#include <norvu/slab.h>

static void free_pool(mempool_t *pool)
{
	while (pool->curr_nr)
		pool->free(pool->elements[--pool->curr_nr], pool->pool_data);
	kfree(pool->elements);
	kfree(pool);
}

/*
 * mempool_create_node_noprof(): a pool over @alloc_fn and @free_fn with a reserve of @min_nr
 * elements, filled now.  NULL when the pool or its reserve cannot be allocated.
 */
mempool_t *mempool_create_node_noprof(int min_nr, mempool_alloc_t *alloc_fn,
				      mempool_free_t *free_fn, void *pool_data, gfp_t gfp_mask,
				      int nid)
{
	mempool_t *pool;

	pool = (mempool_t *)kzalloc_node(sizeof(*pool), gfp_mask, nid);
	if (!pool)
		return nullptr;
	spin_lock_init(&pool->lock);
	pool->min_nr = min_nr;
	pool->pool_data = pool_data;
	pool->alloc = alloc_fn;
	pool->free = free_fn;
	pool->elements = (void **)kmalloc_array(min_nr ? min_nr : 1, sizeof(void *), gfp_mask);
	if (!pool->elements) {
		kfree(pool);
		return nullptr;
	}
	while (pool->curr_nr < pool->min_nr) {
		void *element = pool->alloc(gfp_mask, pool->pool_data);

		if (!element) {
			free_pool(pool);
			return nullptr;
		}
		pool->elements[pool->curr_nr++] = element;
	}
	return pool;
}

/* mempool_destroy(): free the reserve and the pool; every element must be back.  NULL is fine. */
void mempool_destroy(mempool_t *pool)
{
	if (!pool)
		return;
	free_pool(pool);
}

/*
 * mempool_alloc_noprof(): an element from the allocator, or from the reserve when it has none.
 * NULL when both are exhausted.
 */
void *mempool_alloc_noprof(mempool_t *pool, gfp_t gfp_mask)
{
	unsigned long flags;
	void *element;

	/* The reserve is the fallback: the first try must not dip into emergency memory. */
	element = pool->alloc(gfp_mask | __GFP_NOMEMALLOC | __GFP_NORETRY | __GFP_NOWARN,
			      pool->pool_data);
	if (element)
		return element;

	spin_lock_irqsave(&pool->lock, flags);
	element = pool->curr_nr ? pool->elements[--pool->curr_nr] : nullptr;
	spin_unlock_irqrestore(&pool->lock, flags);
	return element;
}

/* mempool_free(): refill the reserve with @element if it is short, else free it.  NULL is fine. */
void mempool_free(void *element, mempool_t *pool)
{
	unsigned long flags;

	if (unlikely(!element))
		return;

	spin_lock_irqsave(&pool->lock, flags);
	if (pool->curr_nr < pool->min_nr) {
		pool->elements[pool->curr_nr++] = element;
		element = nullptr;
	}
	spin_unlock_irqrestore(&pool->lock, flags);
	if (element)
		pool->free(element, pool->pool_data);
}

void *mempool_alloc_slab(gfp_t gfp_mask, void *pool_data)
{
	return kmem_cache_alloc_noprof((struct kmem_cache *)pool_data, gfp_mask);
}

void mempool_free_slab(void *element, void *pool_data)
{
	kmem_cache_free((struct kmem_cache *)pool_data, element);
}
