/*
 * Pooled scatterlist tables for the block and SCSI layers: chunks come from five mempools of
 * 8 to 128 entries, so that request set-up in atomic context always makes progress, and a
 * caller may embed the first chunk in its request so that small I/O allocates nothing.
 */
#include <norvu/kernel.h>
#include <norvu/bug.h>
#include <norvu/errno.h>
#include <norvu/init.h>
#include <norvu/mempool.h>
#include <norvu/printk.h>
#include <norvu/log2.h>
#include <norvu/scatterlist.h>
#include <norvu/slab.h>

#define SG_MEMPOOL_NR		5
#define SG_MEMPOOL_SIZE		2

struct sg_pool {
	size_t size;
	const char *name;
	struct kmem_cache *slab;
	mempool_t *pool;
};

#define SP(x) { x, "sgpool-" #x, nullptr, nullptr }
static struct sg_pool sg_pools[SG_MEMPOOL_NR] = {
	SP(8), SP(16), SP(32), SP(64), SP(SG_CHUNK_SIZE)
};
#undef SP

static_assert(SG_CHUNK_SIZE == 128);

/* The class of a chunk of @nents entries: the smallest that holds it. */
static unsigned int sg_pool_index(unsigned short nents)
{
	unsigned int index;

	BUG_ON(nents > SG_CHUNK_SIZE);

	if (nents <= 8)
		index = 0;
	else
		index = order_base_2(nents) - 3;

	return index;
}

void sg_pool_free(struct scatterlist *sgl, unsigned int nents)
{
	struct sg_pool *sgp = sg_pools + sg_pool_index(nents);

	mempool_free(sgl, sgp->pool);
}

struct scatterlist *sg_pool_alloc(unsigned int nents, gfp_t gfp_mask)
{
	struct sg_pool *sgp = sg_pools + sg_pool_index(nents);

	return (struct scatterlist *)mempool_alloc(sgp->pool, gfp_mask);
}

/*
 * sg_free_table_chained(): free a table from sg_alloc_table_chained() with the same
 * @nents_first_chunk.
 */
void sg_free_table_chained(struct sg_table *table, unsigned int nents_first_chunk)
{
	if (table->orig_nents <= nents_first_chunk)
		return;

	if (nents_first_chunk == 1)
		nents_first_chunk = 0;

	__sg_free_table(table, SG_CHUNK_SIZE, nents_first_chunk, sg_pool_free,
			table->orig_nents);
}

/*
 * sg_alloc_table_chained(): a table of @nents entries from the pools, in atomic context.  The
 * caller has pointed table->sgl at @first_chunk of @nents_first_chunk entries when it gives
 * one; a table that fits it allocates nothing.
 */
int sg_alloc_table_chained(struct sg_table *table, int nents, struct scatterlist *first_chunk,
			   unsigned int nents_first_chunk)
{
	int ret;

	BUG_ON(!nents);

	if (first_chunk && nents_first_chunk) {
		if (nents <= (int)nents_first_chunk) {
			table->nents = table->orig_nents = nents;
			sg_init_table(table->sgl, nents);
			return 0;
		}
	}

	/* A first chunk of one entry could hold nothing but the link. */
	if (nents_first_chunk <= 1) {
		first_chunk = nullptr;
		nents_first_chunk = 0;
	}

	ret = __sg_alloc_table(table, nents, SG_CHUNK_SIZE, first_chunk, nents_first_chunk,
			       GFP_ATOMIC, sg_pool_alloc);
	if (unlikely(ret))
		sg_free_table_chained(table, nents_first_chunk);
	return ret;
}

static void sg_pools_destroy(void)
{
	for (int i = 0; i < SG_MEMPOOL_NR; i++) {
		struct sg_pool *sgp = sg_pools + i;

		mempool_destroy(sgp->pool);
		kmem_cache_destroy(sgp->slab);
		sgp->pool = nullptr;
		sgp->slab = nullptr;
	}
}

/* sg_pool_init(): the caches "sgpool-8" to "sgpool-128" and a mempool on each. */
int __init sg_pool_init(void)
{
	for (int i = 0; i < SG_MEMPOOL_NR; i++) {
		struct sg_pool *sgp = sg_pools + i;
		int size = sgp->size * sizeof(struct scatterlist);

		sgp->slab = kmem_cache_create(sgp->name, size, 0, SLAB_HWCACHE_ALIGN, nullptr);
		if (!sgp->slab) {
			pr_err("SG_POOL: can't init sg slab %s\n", sgp->name);
			goto cleanup_sdb;
		}

		sgp->pool = mempool_create_slab_pool(SG_MEMPOOL_SIZE, sgp->slab);
		if (!sgp->pool) {
			pr_err("SG_POOL: can't init sg mempool %s\n", sgp->name);
			goto cleanup_sdb;
		}
	}

	return 0;

cleanup_sdb:
	sg_pools_destroy();
	return -ENOMEM;
}
