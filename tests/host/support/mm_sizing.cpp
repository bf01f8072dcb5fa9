/*
 * Host stand-ins for the memory sizes that kernel code sizes its tables by: the page
 * allocator's estimate of the pages free for buffers (whatever a test set, 64 MiB worth of
 * pages until then), and the boot-time large hash table allocator, which here takes its
 * memory from kvcalloc() (free it with kvfree()).  Both weak, so that host builds of the
 * page allocator and the memory start-up take over.
 */
#include <atomic>

#include <norvu/kernel.h>
#include <norvu/log2.h>
#include <norvu/mm.h>
#include <norvu/printk.h>
#include <norvu/slab.h>

namespace host {
void set_free_buffer_pages(unsigned long pages);
}

namespace {
std::atomic<unsigned long> free_buffer_pages{16384};
}

void host::set_free_buffer_pages(unsigned long pages)
{
	free_buffer_pages.store(pages);
}

__weak unsigned long nr_free_buffer_pages(void)
{
	return free_buffer_pages.load();
}

/* One bucket per 2^scale bytes of the free memory above, within the limits; zeroed. */
__weak void *alloc_large_system_hash(const char *tablename, unsigned long bucketsize,
				     unsigned long numentries, int scale, int flags,
				     unsigned int *_hash_shift, unsigned int *_hash_mask,
				     unsigned long low_limit, unsigned long high_limit)
{
	unsigned long log2qty;
	void *table;

	if (!numentries)
		numentries = (nr_free_buffer_pages() << PAGE_SHIFT) >> scale;
	numentries = roundup_pow_of_two(numentries);
	if (numentries < low_limit)
		numentries = low_limit;
	if (high_limit && numentries > high_limit)
		numentries = high_limit;
	log2qty = (unsigned long)ilog2(numentries);
	table = kvcalloc(1UL << log2qty, bucketsize, GFP_KERNEL);
	if (!table)
		return nullptr;
	pr_info("%s hash table entries: %ld (order: %d, %lu bytes, %s)\n", tablename,
		1L << log2qty, (int)get_order(bucketsize << log2qty), bucketsize << log2qty,
		"linear");
	if (_hash_shift)
		*_hash_shift = (unsigned int)log2qty;
	if (_hash_mask)
		*_hash_mask = (unsigned int)((1UL << log2qty) - 1);
	return table;
}
