/*
 * The slab allocator's common front end.
 *
 * Cache creation: argument checks, merging a new cache into a compatible existing one, the
 * list of all caches under slab_mutex, destruction with its report of objects left behind.
 * The allocator proper (layout, slabs, per-CPU and node lists) is mm/slub.cpp.
 *
 * kmalloc: sizes up to KMALLOC_MAX_CACHE_SIZE are rounded to a size class and served by one of
 * the kmalloc caches, chosen by the gfp flags (kmalloc_type()) or by a private bucket set;
 * larger sizes are one compound page run from the page allocator, typed large-kmalloc so that
 * kfree() and ksize() tell them from slabs.  On top: krealloc, kvmalloc (falling back to
 * vmalloc), the freeing helpers that clear memory first, and the size queries.
 */
#include <norvu/kernel.h>
#include <norvu/alloc_tag.h>
#include <norvu/bitops.h>
#include <norvu/bug.h>
#include <norvu/dump_stack.h>
#include <norvu/errno.h>
#include <norvu/init.h>
#include <norvu/irqflags.h>
#include <norvu/memcontrol.h>
#include <norvu/mm.h>
#include <norvu/mmdebug.h>
#include <norvu/mutex.h>
#include <norvu/page-flags.h>
#include <norvu/panic.h>
#include <norvu/printk.h>
#include <norvu/rcupdate.h>
#include <norvu/slab.h>
#include <norvu/sprintf.h>
#include <norvu/stackdepot.h>
#include <norvu/string.h>
#include <norvu/vmalloc.h>
#include <norvu/vmstat.h>

#include "internal.h"
#include "slab.h"

static_assert(KMALLOC_PAGE_SHIFT == PAGE_SHIFT && KMALLOC_MAX_ORDER == MAX_PAGE_ORDER);

enum slab_state slab_state;
DEFINE_MUTEX(slab_mutex);
LIST_HEAD(slab_caches);
struct kmem_cache *kmem_cache;

/* Set by "slab_nomerge" ("slub_nomerge"), cleared by "slab_merge" ("slub_merge"). */
bool slab_nomerge;

bool slab_is_available(void)
{
	return slab_state >= UP;
}

unsigned int kmem_cache_size(struct kmem_cache *s)
{
	return s->object_size;
}

/* The cache of the slab holding the direct-mapped address @addr, or NULL. */
struct kmem_cache *bpf_get_kmem_cache(u64 addr)
{
	struct slab *slab;

	if (!virt_addr_valid(addr))
		return nullptr;
	slab = virt_to_slab((void *)(unsigned long)addr);
	return slab ? slab->slab_cache : nullptr;
}

/* ---------------------------------------------------------------------------------------- */
/* Merging                                                                                  */
/* ---------------------------------------------------------------------------------------- */

/* Whether @s may never take another creator's objects. */
int slab_unmergeable(struct kmem_cache *s)
{
	if (slab_nomerge || (s->flags & SLAB_NEVER_MERGE))
		return 1;
	if (s->ctor)
		return 1;
	if (s->usersize)
		return 1;
	if (s->cpu_sheaves || s->sheaf_capacity)
		return 1;
	/* A boot cache. */
	if (s->refcount < 0)
		return 1;
	return 0;
}

/*
 * The oldest cache that can hold objects of @size with @align and @flags without wasting a
 * word, or NULL.  Called under slab_mutex.
 */
struct kmem_cache *find_mergeable(unsigned int size, unsigned int align, slab_flags_t flags,
				  const char *name, void (*ctor)(void *))
{
	struct kmem_cache *s;

	if (slab_nomerge || ctor)
		return nullptr;

	flags = kmem_cache_flags(flags, name);
	if (flags & SLAB_NEVER_MERGE)
		return nullptr;

	size = ALIGN(size, sizeof(void *));
	align = calculate_alignment(flags, align, size);
	size = ALIGN(size, align);

	list_for_each_entry_reverse(s, &slab_caches, list) {
		if (slab_unmergeable(s))
			continue;
		if (size > s->size)
			continue;
		if ((flags & SLAB_MERGE_SAME) != (s->flags & SLAB_MERGE_SAME))
			continue;
		/* The alignment must hold for every object of the existing cache. */
		if ((s->size & ~(align - 1)) != s->size)
			continue;
		if (s->size - size >= sizeof(void *))
			continue;
		return s;
	}
	return nullptr;
}

/* ---------------------------------------------------------------------------------------- */
/* Creation and destruction                                                                 */
/* ---------------------------------------------------------------------------------------- */

struct kmem_cache *__kmem_cache_create_args(const char *name, unsigned int object_size,
					    struct kmem_cache_args *args, slab_flags_t flags)
{
	struct kmem_cache_args a = {};
	struct kmem_cache *s = nullptr;
	const char *cache_name;
	int err = 0;

	if (args)
		a = *args;

	/*
	 * The tracking records keep their stacks in the depot, which may sleep to start and needs
	 * kmalloc to do so.
	 */
	if ((flags & SLAB_STORE_USER) && slab_state >= UP)
		stack_depot_init();

	mutex_lock(&slab_mutex);

	/* A cache needs a name and objects of at least one byte. */
	if (!name || !object_size) {
		err = -EINVAL;
		goto out_unlock;
	}
	if (flags & ~CACHE_CREATE_MASK) {
		err = -EINVAL;
		goto out_unlock;
	}

	/* Fail closed on a bad user-copy window. */
	if (WARN_ON(!a.usersize && a.useroffset) ||
	    WARN_ON(object_size < a.usersize || object_size - a.usersize < a.useroffset))
		a.usersize = a.useroffset = 0;

	if (!a.usersize && !a.sheaf_capacity)
		s = __kmem_cache_alias(name, object_size, a.align, flags, a.ctor);
	if (s)
		goto out_unlock;

	cache_name = kstrdup_const(name, GFP_KERNEL);
	if (!cache_name) {
		err = -ENOMEM;
		goto out_unlock;
	}

	a.align = calculate_alignment(flags, a.align, object_size);

	/* A free pointer of its own only inside the object, word-aligned, for RCU caches. */
	if (a.use_freeptr_offset &&
	    (a.freeptr_offset >= object_size || !(flags & SLAB_TYPESAFE_BY_RCU) ||
	     !IS_ALIGNED(a.freeptr_offset, sizeof(void *)))) {
		err = -EINVAL;
		goto out_free_name;
	}

	s = (struct kmem_cache *)kmem_cache_zalloc(kmem_cache, GFP_KERNEL);
	if (!s) {
		err = -ENOMEM;
		goto out_free_name;
	}
	err = do_kmem_cache_create(s, cache_name, object_size, &a, flags);
	if (err) {
		kmem_cache_free(kmem_cache, s);
		s = nullptr;
		goto out_free_name;
	}
	s->refcount = 1;
	list_add(&s->list, &slab_caches);
	goto out_unlock;

out_free_name:
	kfree_const(cache_name);
out_unlock:
	mutex_unlock(&slab_mutex);

	if (err) {
		if (flags & SLAB_PANIC)
			panic("%s: Failed to create slab '%s'. Error %d\n", __func__,
			      name ? name : "(null)", err);
		WARN(1, "%s(%s) failed with error %d\n", __func__, name ? name : "(null)", err);
		return nullptr;
	}
	return s;
}

void slab_kmem_cache_release(struct kmem_cache *s)
{
	__kmem_cache_release(s);
	kfree_const(s->name);
	kmem_cache_free(kmem_cache, s);
}

/*
 * Drops one creator's reference; the last one empties and frees the cache.  A cache that still
 * has objects is reported (each object by __kmem_cache_shutdown()), taken off the list and left
 * allocated, so that the objects stay valid memory.
 *
 * Only the boot processor runs, so there is no CPU hotplug to hold off.
 */
void kmem_cache_destroy(struct kmem_cache *s)
{
	int err;

	if (unlikely(!s))
		return;

	/* Frees queued for after a grace period may still hold objects of this cache. */
	rcu_barrier();

	mutex_lock(&slab_mutex);
	s->refcount--;
	if (s->refcount > 0) {
		mutex_unlock(&slab_mutex);
		return;
	}
	err = __kmem_cache_shutdown(s);
	list_del(&s->list);
	mutex_unlock(&slab_mutex);

	if (err) {
		WARN(1, "%s %s: Slab cache still has objects when called from %pS\n", __func__,
		     s->name, (void *)_RET_IP_);
		return;
	}
	/* Its slab pages are returned after a grace period. */
	if (s->flags & SLAB_TYPESAFE_BY_RCU)
		rcu_barrier();
	slab_kmem_cache_release(s);
}

/* ---------------------------------------------------------------------------------------- */
/* kmalloc size classes                                                                     */
/* ---------------------------------------------------------------------------------------- */

kmem_buckets kmalloc_caches[NR_KMALLOC_TYPES];

/* The class of sizes 1-192, indexed by (size - 1) / 8. */
u8 kmalloc_size_index[24] = {
	3, 4, 5, 5, 6, 6, 6, 6,		/* 8, 16, 24, 32, 40, 48, 56, 64 */
	1, 1, 1, 1, 7, 7, 7, 7,		/* 72, 80, 88, 96, 104, 112, 120, 128 */
	2, 2, 2, 2, 2, 2, 2, 2,		/* 136 ... 192 */
};

static inline unsigned int size_index_elem(unsigned int bytes)
{
	return (bytes - 1) / 8;
}

#define INIT_KMALLOC_INFO(__size, __short_size)					\
	{									\
		.name = { "kmalloc-" #__short_size, "kmalloc-rcl-" #__short_size,	\
			  "dma-kmalloc-" #__short_size, "kmalloc-cg-" #__short_size,	\
			  "kmalloc-no-objext-" #__short_size },			\
		.size = __size,							\
	}

const struct kmalloc_info_struct kmalloc_info[KMALLOC_INFO_ENTRIES] = {
	INIT_KMALLOC_INFO(0, 0),
	INIT_KMALLOC_INFO(96, 96),
	INIT_KMALLOC_INFO(192, 192),
	INIT_KMALLOC_INFO(8, 8),
	INIT_KMALLOC_INFO(16, 16),
	INIT_KMALLOC_INFO(32, 32),
	INIT_KMALLOC_INFO(64, 64),
	INIT_KMALLOC_INFO(128, 128),
	INIT_KMALLOC_INFO(256, 256),
	INIT_KMALLOC_INFO(512, 512),
	INIT_KMALLOC_INFO(1024, 1k),
	INIT_KMALLOC_INFO(2048, 2k),
	INIT_KMALLOC_INFO(4096, 4k),
	INIT_KMALLOC_INFO(8192, 8k),
	INIT_KMALLOC_INFO(16384, 16k),
	INIT_KMALLOC_INFO(32768, 32k),
	INIT_KMALLOC_INFO(65536, 64k),
	INIT_KMALLOC_INFO(131072, 128k),
	INIT_KMALLOC_INFO(262144, 256k),
	INIT_KMALLOC_INFO(524288, 512k),
	INIT_KMALLOC_INFO(1048576, 1M),
	INIT_KMALLOC_INFO(2097152, 2M),
};

/* The cache of a kmalloc() of 1 <= @size <= KMALLOC_MAX_CACHE_SIZE; NULL before start-up. */
struct kmem_cache *kmalloc_slab(size_t size, kmem_buckets *b, gfp_t flags)
{
	unsigned int index;

	if (!b)
		b = &kmalloc_caches[kmalloc_type(flags)];
	if (size <= 192)
		index = kmalloc_size_index[size_index_elem((unsigned int)size)];
	else
		index = fls_long(size - 1);
	return (*b)[index];
}

static struct kmem_cache *kmem_buckets_cache;

static void __init new_kmalloc_cache(int idx, enum kmalloc_cache_type type)
{
	unsigned int size = kmalloc_info[idx].size;
	const char *name = kmalloc_info[idx].name[type];
	slab_flags_t flags = 0;
	struct kmem_cache *s;

	switch (type) {
	case KMALLOC_NORMAL:
		flags = SLAB_NO_MERGE;
		break;
	case KMALLOC_RECLAIM:
		flags = SLAB_RECLAIM_ACCOUNT;
		break;
	case KMALLOC_DMA:
		flags = SLAB_CACHE_DMA;
		break;
	case KMALLOC_CGROUP:
		if (mem_cgroup_kmem_disabled()) {
			kmalloc_caches[type][idx] = kmalloc_caches[KMALLOC_NORMAL][idx];
			return;
		}
		flags = SLAB_ACCOUNT;
		break;
	case KMALLOC_NO_OBJ_EXT:
		if (mem_alloc_profiling_permanently_disabled()) {
			kmalloc_caches[type][idx] = kmalloc_caches[KMALLOC_NORMAL][idx];
			return;
		}
		flags = SLAB_NO_OBJ_EXT | SLAB_NO_MERGE;
		break;
	default:
		return;
	}
	if (kmalloc_caches[type][idx])
		return;

	s = (struct kmem_cache *)kmem_cache_zalloc(kmem_cache, GFP_NOWAIT);
	if (!s)
		panic("Out of memory when creating slab %s\n", name);
	/* The whole object may be copied to and from user space. */
	create_boot_cache(s, name, size, flags | SLAB_KMALLOC, 0, size);
	list_add(&s->list, &slab_caches);
	s->refcount = 1;
	kmalloc_caches[type][idx] = s;
}

/* Creates the kmalloc caches of every type: 96 and 192 first, then 8 to 8192. */
void __init create_kmalloc_caches(void)
{
	for (int type = KMALLOC_NORMAL; type < NR_KMALLOC_TYPES; type++) {
		new_kmalloc_cache(1, (enum kmalloc_cache_type)type);
		new_kmalloc_cache(2, (enum kmalloc_cache_type)type);
		for (int i = KMALLOC_SHIFT_LOW; i <= KMALLOC_SHIFT_HIGH; i++)
			new_kmalloc_cache(i, (enum kmalloc_cache_type)type);
	}
	slab_state = UP;

	kmem_buckets_cache = kmem_cache_create("kmalloc_buckets", sizeof(kmem_buckets), 0,
					       SLAB_NO_MERGE, nullptr);
}

kmem_buckets *kmem_buckets_create(const char *name, slab_flags_t flags, unsigned int useroffset,
				  unsigned int usersize, void (*ctor)(void *))
{
	constexpr unsigned int nr = ARRAY_SIZE(kmalloc_caches[KMALLOC_NORMAL]);
	unsigned long mask = 0;
	kmem_buckets *b;
	unsigned int idx;

	static_assert(nr <= BITS_PER_LONG);

	if (WARN_ON(!kmem_buckets_cache))
		return nullptr;
	b = (kmem_buckets *)kmem_cache_alloc(kmem_buckets_cache, GFP_KERNEL | __GFP_ZERO);
	if (WARN_ON(!b))
		return nullptr;

	flags |= SLAB_NO_MERGE;

	for (idx = 0; idx < nr; idx++) {
		struct kmem_cache *normal = kmalloc_caches[KMALLOC_NORMAL][idx];
		unsigned int cache_useroffset, cache_usersize, size, aligned_idx;
		const char *short_size;
		char *cache_name;

		if (!normal || !normal->object_size)
			continue;
		size = normal->object_size;

		short_size = strchr(normal->name, '-');
		if (WARN_ON(!short_size))
			goto fail;

		if (useroffset >= size) {
			cache_useroffset = 0;
			cache_usersize = 0;
		} else {
			cache_useroffset = useroffset;
			cache_usersize = min(size - cache_useroffset, usersize);
		}

		aligned_idx = (unsigned int)kmalloc_index(size);
		if (WARN_ON(aligned_idx >= nr))
			goto fail;
		if (!(*b)[aligned_idx]) {
			cache_name = kasprintf(GFP_KERNEL, "%s-%s", name, short_size + 1);
			if (WARN_ON(!cache_name))
				goto fail;
			(*b)[aligned_idx] = kmem_cache_create_usercopy(cache_name, size, 0, flags,
								       cache_useroffset,
								       cache_usersize, ctor);
			kfree(cache_name);
			if (WARN_ON(!(*b)[aligned_idx]))
				goto fail;
			mask |= 1UL << aligned_idx;
		}
		if (idx != aligned_idx)
			(*b)[idx] = (*b)[aligned_idx];
	}
	return b;

fail:
	for (idx = 0; idx < nr; idx++) {
		if (mask & (1UL << idx))
			kmem_cache_destroy((*b)[idx]);
	}
	kmem_cache_free(kmem_buckets_cache, b);
	return nullptr;
}

/* ---------------------------------------------------------------------------------------- */
/* Large allocations                                                                        */
/* ---------------------------------------------------------------------------------------- */

/* Zone bits a slab or large kmalloc page may not carry, and every undefined bit. */
#define GFP_SLAB_BUG_MASK	(__GFP_DMA32 | __GFP_HIGHMEM | ~__GFP_BITS_MASK)

gfp_t kmalloc_fix_flags(gfp_t flags)
{
	gfp_t invalid_mask = flags & GFP_SLAB_BUG_MASK;

	flags &= ~GFP_SLAB_BUG_MASK;
	/* Repaired, not refused: a report and a stack dump, without tainting the kernel. */
	pr_warn("Unexpected gfp: %#x (%pGg). Fixing up to gfp: %#x (%pGg). Fix your code!\n",
		invalid_mask, &invalid_mask, flags, &flags);
	dump_stack();
	return flags;
}

static void large_kmalloc_account(struct page *page, long bytes)
{
	unsigned long irqflags;

	local_irq_save(irqflags);
	__mod_node_page_state(page_pgdat(page), NR_SLAB_UNRECLAIMABLE_B, bytes);
	local_irq_restore(irqflags);
}

static void *___kmalloc_large_node(size_t size, gfp_t flags, int node)
{
	unsigned int order;
	struct page *page;

	/*
	 * No run is larger than MAX_PAGE_ORDER: refuse here rather than hand the page allocator
	 * an order it has no free list for (get_order() would also wrap for sizes within a page
	 * of the top of the address space).
	 */
	if (unlikely(size > KMALLOC_MAX_SIZE)) {
		WARN_ON_ONCE(!(flags & __GFP_NOWARN));
		return nullptr;
	}
	order = get_order(size);

	if (unlikely(flags & GFP_SLAB_BUG_MASK))
		flags = kmalloc_fix_flags(flags);

	flags |= __GFP_COMP;
	if (node == NUMA_NO_NODE)
		node = numa_node_id();
	page = __alloc_frozen_pages_noprof(flags, order, node, nullptr);
	if (!page)
		return nullptr;

	large_kmalloc_account(page, (long)(PAGE_SIZE << order));
	__SetPageLargeKmalloc(page);
	return page_address(page);
}

void *__kmalloc_large_noprof(size_t size, gfp_t flags)
{
	return ___kmalloc_large_node(size, flags, NUMA_NO_NODE);
}

void *__kmalloc_large_node_noprof(size_t size, gfp_t flags, int node)
{
	return ___kmalloc_large_node(size, flags, node);
}

void free_large_kmalloc(struct folio *folio, void *object)
{
	unsigned int order = folio_order(folio);

	if (WARN_ON_ONCE(!PageLargeKmalloc(&folio->page))) {
		dump_page(&folio->page, "Not a kmalloc allocation");
		return;
	}
	if (WARN_ON_ONCE(order == 0)) {
		static bool reported;

		if (!reported) {
			reported = true;
			pr_warn("object pointer: 0x%p\n", object);
		}
	}

	large_kmalloc_account(&folio->page, -(long)(PAGE_SIZE << order));
	__ClearPageLargeKmalloc(&folio->page);
	free_frozen_pages(&folio->page, order);
}

/* ---------------------------------------------------------------------------------------- */
/* kmalloc and kfree                                                                        */
/* ---------------------------------------------------------------------------------------- */

static __always_inline void *__do_kmalloc_node(size_t size, kmem_buckets *b, gfp_t flags,
					       int node, unsigned long caller)
{
	struct kmem_cache *s;

	if (unlikely(size > KMALLOC_MAX_CACHE_SIZE))
		return ___kmalloc_large_node(size, flags, node);
	if (unlikely(!size))
		return ZERO_SIZE_PTR;

	s = kmalloc_slab(size, b, flags);
	if (unlikely(!s))
		return nullptr;
	return slab_alloc_node(s, nullptr, flags, node, caller, size);
}

void *__kmalloc_noprof(size_t size, gfp_t flags)
{
	return __do_kmalloc_node(size, nullptr, flags, NUMA_NO_NODE, _RET_IP_);
}

void *__kmalloc_node_noprof(size_t size, kmem_buckets *b, gfp_t flags, int node)
{
	return __do_kmalloc_node(size, b, flags, node, _RET_IP_);
}

void *__kmalloc_node_track_caller_noprof(size_t size, kmem_buckets *b, gfp_t flags, int node,
					 unsigned long caller)
{
	return __do_kmalloc_node(size, b, flags, node, caller);
}

void *__kmalloc_cache_noprof(struct kmem_cache *s, gfp_t flags, size_t size)
{
	if (unlikely(!s))
		return nullptr;
	return slab_alloc_node(s, nullptr, flags, NUMA_NO_NODE, _RET_IP_, size);
}

void *__kmalloc_cache_node_noprof(struct kmem_cache *s, gfp_t flags, int node, size_t size)
{
	if (unlikely(!s))
		return nullptr;
	return slab_alloc_node(s, nullptr, flags, node, _RET_IP_, size);
}

static inline struct folio *kmalloc_folio(const void *object)
{
	return page_folio(virt_to_page(object));
}

void kfree(const void *object)
{
	struct folio *folio;
	struct slab *slab;

	if (unlikely(ZERO_OR_NULL_PTR(object)))
		return;

	folio = kmalloc_folio(object);
	if (unlikely(!folio_test_slab(folio))) {
		free_large_kmalloc(folio, (void *)object);
		return;
	}
	slab = folio_slab(folio);
	slab_free(slab->slab_cache, slab, (void *)object, _RET_IP_);
}

/* ---------------------------------------------------------------------------------------- */
/* Size queries                                                                             */
/* ---------------------------------------------------------------------------------------- */

size_t __ksize(const void *object)
{
	struct kmem_cache *s;
	struct folio *folio;

	if (unlikely(ZERO_OR_NULL_PTR(object)))
		return 0;

	folio = kmalloc_folio(object);
	if (unlikely(!folio_test_slab(folio))) {
		if (WARN_ON(folio_size(folio) <= KMALLOC_MAX_CACHE_SIZE))
			return 0;
		if (WARN_ON(object != folio_address(folio)))
			return 0;
		return folio_size(folio);
	}

	s = folio_slab(folio)->slab_cache;
	/* Debugging metadata follows the object itself. */
	if (s->flags & (SLAB_RED_ZONE | SLAB_POISON))
		return s->object_size;
	/* The free pointer or the tracking records follow the object. */
	if (s->flags & (SLAB_TYPESAFE_BY_RCU | SLAB_STORE_USER))
		return s->inuse;
	return s->size;
}

size_t ksize(const void *object)
{
	if (unlikely(ZERO_OR_NULL_PTR(object)))
		return 0;
	return __ksize(object);
}

size_t kmalloc_size_roundup(size_t size)
{
	if (size && size <= KMALLOC_MAX_CACHE_SIZE) {
		struct kmem_cache *s = kmalloc_slab(size, nullptr, GFP_KERNEL);

		return s ? s->object_size : size;
	}
	if (size && size <= KMALLOC_MAX_SIZE)
		return PAGE_SIZE << get_order(size);
	/* Zero and sizes kmalloc() refuses stay as they are. */
	return size;
}

/* ---------------------------------------------------------------------------------------- */
/* Resizing, kvmalloc and the freeing helpers                                               */
/* ---------------------------------------------------------------------------------------- */

/* Clears memory even when it is about to be freed. */
static inline void memzero_explicit_local(void *p, size_t n)
{
	memset(p, 0, n);
	__asm__ __volatile__("" : : "r"(p) : "memory");
}

static __always_inline void *__do_krealloc(const void *p, size_t new_size, unsigned long align,
					   gfp_t flags, int nid, unsigned long caller)
{
	size_t ks = 0, orig_size = 0;
	struct folio *folio;
	void *ret;

	if (unlikely(ZERO_OR_NULL_PTR(p)))
		goto alloc_new;

	/* The object must move to the requested node. */
	if ((flags & __GFP_THISNODE) && nid != NUMA_NO_NODE &&
	    nid != page_to_nid(virt_to_page(p)))
		goto alloc_new;

	folio = kmalloc_folio(p);
	if (!folio_test_slab(folio)) {
		ks = folio_size(folio);
		WARN_ON(ks <= KMALLOC_MAX_CACHE_SIZE);
		WARN_ON(p != folio_address(folio));
	} else {
		struct kmem_cache *s = folio_slab(folio)->slab_cache;

		ks = s->object_size;
		orig_size = s->object_size;
	}

	if (new_size > ks)
		goto alloc_new;
	if (!IS_ALIGNED((unsigned long)p, align))
		goto alloc_new;

	/* Kept in place: what lies beyond the new size is cleared when zeroing is asked. */
	if (init_on_alloc || (flags & __GFP_ZERO)) {
		if (orig_size && orig_size < new_size)
			memset((char *)p + orig_size, 0, new_size - orig_size);
		else
			memset((char *)p + new_size, 0, ks - new_size);
	}
	return (void *)p;

alloc_new:
	ret = __kmalloc_node_track_caller_noprof(new_size, nullptr, flags, nid, caller);
	if (ret && !ZERO_OR_NULL_PTR(p))
		memcpy(ret, p, min(new_size, orig_size ? orig_size : ks));
	return ret;
}

void *krealloc_node_align_noprof(const void *p, size_t new_size, unsigned long align,
				 gfp_t flags, int nid)
{
	void *ret;

	if (unlikely(!new_size)) {
		kfree(p);
		return ZERO_SIZE_PTR;
	}

	ret = __do_krealloc(p, new_size, align, flags, nid, _RET_IP_);
	if (ret && p != ret)
		kfree(p);
	return ret;
}

/* The flags of kvmalloc's kmalloc attempt: quiet, no sleeping reclaim, never failing later. */
static gfp_t kmalloc_gfp_adjust(gfp_t flags, size_t size)
{
	if (size > PAGE_SIZE) {
		flags |= __GFP_NOWARN;
		if (!(flags & __GFP_RETRY_MAYFAIL))
			flags &= ~__GFP_DIRECT_RECLAIM;
		/* The vmalloc fallback provides it. */
		flags &= ~__GFP_NOFAIL;
	}
	return flags;
}

#define KVMALLOC_MAX_SIZE	2147483647UL	/* INT_MAX */

void *__kvmalloc_node_noprof(size_t size, kmem_buckets *b, unsigned long align, gfp_t flags,
			     int node)
{
	void *ret;

	ret = __do_kmalloc_node(size, b, kmalloc_gfp_adjust(flags, size), node, _RET_IP_);
	if (ret || size <= PAGE_SIZE)
		return ret;

	/* vmalloc may sleep. */
	if (!gfpflags_allow_blocking(flags))
		return nullptr;

	if (unlikely(size > KVMALLOC_MAX_SIZE)) {
		WARN_ON_ONCE(!(flags & __GFP_NOWARN));
		return nullptr;
	}

	return __vmalloc_node_range_noprof(size, align, VMALLOC_START, VMALLOC_END, flags,
					   PAGE_KERNEL, VM_ALLOW_HUGE_VMAP, node,
					   __builtin_return_address(0));
}

void *kvrealloc_node_align_noprof(const void *p, size_t size, unsigned long align, gfp_t flags,
				  int nid)
{
	void *n;

	if (is_vmalloc_addr(p))
		return vrealloc_node_align_noprof(p, size, align, flags, nid);

	n = krealloc_node_align_noprof(p, size, align, kmalloc_gfp_adjust(flags, size), nid);
	if (!n) {
		n = __kvmalloc_node_noprof(size, nullptr, align, flags, nid);
		if (!n)
			return nullptr;
		if (!ZERO_OR_NULL_PTR(p)) {
			memcpy(n, p, min(ksize(p), size));
			kfree(p);
		}
	}
	return n;
}

void kvfree(const void *addr)
{
	if (is_vmalloc_addr(addr))
		vfree(addr);
	else
		kfree(addr);
}

void kvfree_sensitive(const void *addr, size_t len)
{
	if (likely(!ZERO_OR_NULL_PTR(addr))) {
		memzero_explicit_local((void *)addr, len);
		kvfree(addr);
	}
}

void kfree_sensitive(const void *p)
{
	size_t ks;

	if (unlikely(ZERO_OR_NULL_PTR(p)))
		return;
	ks = ksize(p);
	if (ks)
		memzero_explicit_local((void *)p, ks);
	kfree(p);
}
