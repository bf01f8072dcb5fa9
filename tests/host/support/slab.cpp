/*
 * Allocation on the host: every kmalloc(), cache object and vmalloc() area is a malloc() block
 * of exactly the requested size, so that AddressSanitizer catches overflows, use after free
 * and double frees of kernel objects, and LeakSanitizer reports leaks.  Power-of-two sizes
 * are naturally aligned (up to a page), as the kernel's are.
 *
 * Caches record their object size, alignment, constructor and flags; the constructor runs on
 * every allocation (an object is never reused), objects of a SLAB_TYPESAFE_BY_RCU cache are
 * released after an RCU grace period.
 *
 * Read-only data, for kstrdup_const(), is the test binary's read-only segments.
 */
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <link.h>
#include <malloc.h>
#include <map>
#include <mutex>

#include "host_support.h"

#include <norvu/kernel.h>
#include <norvu/log2.h>
#include <norvu/bug.h>
#include <arch/sections.h>
#include <norvu/panic.h>
#include <norvu/printk.h>
#include <norvu/rcupdate.h>
#include <norvu/slab.h>
#include <norvu/vmalloc.h>

struct kmem_cache {
	const char *name;
	unsigned int object_size;
	unsigned int align;
	slab_flags_t flags;
	void (*ctor)(void *object);
	std::atomic<long> live;
};

namespace {

struct range {
	unsigned long addr;
	bool found;
};

int find_rodata(struct dl_phdr_info *info, size_t, void *data)
{
	auto *r = (range *)data;

	for (int i = 0; i < info->dlpi_phnum; i++) {
		const ElfW(Phdr) *ph = &info->dlpi_phdr[i];
		unsigned long start = info->dlpi_addr + ph->p_vaddr;

		if (ph->p_type != PT_LOAD || (ph->p_flags & (PF_W | PF_X)) != 0)
			continue;
		if (r->addr >= start && r->addr < start + ph->p_memsz) {
			r->found = true;
			return 1;
		}
	}
	return 1;	/* the first object is the program itself */
}

} /* namespace */

/* The test binary's own read-only data stands for the kernel's. */
bool is_kernel_rodata(unsigned long addr)
{
	range r = { addr, false };

	dl_iterate_phdr(find_rodata, &r);
	return r.found;
}

namespace {


size_t kmalloc_align(size_t size)
{
	if (is_power_of_2(size))
		return size < 16 ? 16 : size > 4096 ? 4096 : size;
	return 16;
}

std::atomic<long> allocations_to_fail{0};
std::atomic<long> allocations_failed{0};

/* Takes one of the failures a test asked for, if any is left. */
bool injected_failure(gfp_t flags)
{
	long left = allocations_to_fail.load();

	if (flags & __GFP_NOFAIL)
		return false;
	while (left > 0) {
		if (allocations_to_fail.compare_exchange_weak(left, left - 1)) {
			allocations_failed++;
			return true;
		}
	}
	return false;
}

void *host_alloc(size_t size, size_t align, gfp_t flags)
{
	void *p = nullptr;

	if (injected_failure(flags))
		return nullptr;

	if (align <= 16)
		p = malloc(size);
	else if (posix_memalign(&p, align, size))
		p = nullptr;
	if (p && (flags & __GFP_ZERO))
		memset(p, 0, size);
	return p;
}

void *do_kmalloc(size_t size, gfp_t flags)
{
	if (!size)
		return ZERO_SIZE_PTR;
	if (size > KMALLOC_MAX_SIZE) {
		WARN_ON_ONCE(!(flags & __GFP_NOWARN));
		return nullptr;
	}
	return host_alloc(size, kmalloc_align(size), flags);
}

/* vmalloc() areas, so that is_vmalloc_addr() can tell them. */
std::mutex vmalloc_lock;
std::map<uintptr_t, size_t> &vmalloc_areas()
{
	static auto *areas = new std::map<uintptr_t, size_t>;
	return *areas;
}

struct deferred_free {
	struct rcu_head rcu;
	void *object;
};

void free_deferred(struct rcu_head *head)
{
	struct deferred_free *d = container_of(head, struct deferred_free, rcu);

	free(d->object);
	free(d);
}

} /* namespace */

static std::atomic<bool> host_slab_available{true};

void host::set_slab_available(bool available)
{
	host_slab_available = available;
}

bool slab_is_available(void)
{
	return host_slab_available;
}

void *__kmalloc_noprof(size_t size, gfp_t flags)
{
	return do_kmalloc(size, flags);
}

void *__kmalloc_node_noprof(size_t size, kmem_buckets *b, gfp_t flags, int node)
{
	return do_kmalloc(size, flags);
}

void *__kmalloc_node_track_caller_noprof(size_t size, kmem_buckets *b, gfp_t flags, int node,
					 unsigned long caller)
{
	return do_kmalloc(size, flags);
}

size_t ksize(const void *objp)
{
	if (ZERO_OR_NULL_PTR(objp))
		return 0;
	return malloc_usable_size(const_cast<void *>(objp));
}

size_t __ksize(const void *objp)
{
	return ksize(objp);
}

/* Every block is exactly the size asked for. */
size_t kmalloc_size_roundup(size_t size)
{
	return size;
}

/* The host has no caches to keep apart: a bucket set is only a token for the allocations. */
kmem_buckets *kmem_buckets_create(const char *name, slab_flags_t flags, unsigned int useroffset,
				  unsigned int usersize, void (*ctor)(void *))
{
	return (kmem_buckets *)calloc(1, sizeof(kmem_buckets));
}

void kfree(const void *objp)
{
	if (ZERO_OR_NULL_PTR(objp))
		return;
	free(const_cast<void *>(objp));
}

void kfree_sensitive(const void *objp)
{
	if (ZERO_OR_NULL_PTR(objp))
		return;
	explicit_bzero(const_cast<void *>(objp), ksize(objp));
	kfree(objp);
}

/* Always moves the object, so that a stale pointer to the old one is caught. */
void *krealloc_node_align_noprof(const void *objp, size_t new_size, unsigned long align,
				 gfp_t flags, int nid)
{
	size_t old_size = ksize(objp);
	void *p;

	if (!new_size) {
		kfree(objp);
		return ZERO_SIZE_PTR;
	}
	p = do_kmalloc(new_size, flags & ~__GFP_ZERO);
	if (!p)
		return nullptr;
	if (old_size)
		memcpy(p, objp, old_size < new_size ? old_size : new_size);
	if ((flags & __GFP_ZERO) && new_size > old_size)
		memset((char *)p + old_size, 0, new_size - old_size);
	kfree(objp);
	return p;
}

/*
 * As the kernel's: what kmalloc() cannot serve falls back to vmalloc only for callers that may
 * sleep, and never above INT_MAX bytes.
 */
void *__kvmalloc_node_noprof(size_t size, kmem_buckets *b, unsigned long align, gfp_t flags,
			     int node)
{
	if (!size)
		return ZERO_SIZE_PTR;
	if (size > KMALLOC_MAX_SIZE && !gfpflags_allow_blocking(flags))
		return nullptr;
	if (size > 2147483647UL) {
		WARN_ON_ONCE(!(flags & __GFP_NOWARN));
		return nullptr;
	}
	return host_alloc(size, align > kmalloc_align(size) ? align : kmalloc_align(size), flags);
}

/* Always moves the object, and may grow it past what kmalloc() serves, like kvmalloc(). */
void *kvrealloc_node_align_noprof(const void *p, size_t size, unsigned long align, gfp_t flags,
				  int nid)
{
	size_t old_size = ksize(p);
	void *n;

	if (!size) {
		kvfree(p);
		return ZERO_SIZE_PTR;
	}
	n = __kvmalloc_node_noprof(size, nullptr, align, flags & ~__GFP_ZERO, nid);
	if (!n)
		return nullptr;
	if (old_size)
		memcpy(n, p, old_size < size ? old_size : size);
	if ((flags & __GFP_ZERO) && size > old_size)
		memset((char *)n + old_size, 0, size - old_size);
	kvfree(p);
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
	if (ZERO_OR_NULL_PTR(addr))
		return;
	explicit_bzero(const_cast<void *>(addr), len);
	kvfree(addr);
}

struct kmem_cache *__kmem_cache_create_args(const char *name, unsigned int object_size,
					    struct kmem_cache_args *args, slab_flags_t flags)
{
	unsigned int align = args && args->align ? args->align : ARCH_KMALLOC_MINALIGN;
	struct kmem_cache *s;

	if (!name || !object_size || !is_power_of_2(align)) {
		if (flags & SLAB_PANIC)
			panic("%s: Failed to create slab '%s'.", __func__, name ? name : "(null)");
		return nullptr;
	}
	if (flags & SLAB_HWCACHE_ALIGN) {
		unsigned int line = 64;

		while (line / 2 >= object_size && line > ARCH_KMALLOC_MINALIGN)
			line /= 2;
		if (line > align)
			align = line;
	}
	s = new struct kmem_cache;
	s->name = name;
	s->object_size = object_size;
	s->align = align;
	s->flags = flags;
	s->ctor = args ? args->ctor : nullptr;
	s->live = 0;
	return s;
}

void kmem_cache_destroy(struct kmem_cache *s)
{
	if (!s)
		return;
	if (s->flags & SLAB_TYPESAFE_BY_RCU)
		rcu_barrier();
	WARN(s->live.load() != 0, "kmem_cache_destroy %s: Slab cache still has objects\n",
	     s->name);
	delete s;
}

unsigned int kmem_cache_size(struct kmem_cache *s)
{
	return s->object_size;
}

void *kmem_cache_alloc_noprof(struct kmem_cache *s, gfp_t flags)
{
	void *p;

	/* Zeroing would undo the constructor. */
	WARN_ON_ONCE(s->ctor && (flags & __GFP_ZERO));
	p = host_alloc(s->object_size, s->align, flags);
	if (!p)
		return nullptr;
	if (s->ctor && !(flags & __GFP_ZERO))
		s->ctor(p);
	s->live++;
	return p;
}

void *kmem_cache_alloc_node_noprof(struct kmem_cache *s, gfp_t flags, int node)
{
	return kmem_cache_alloc_noprof(s, flags);
}

void *kmem_cache_alloc_lru_noprof(struct kmem_cache *s, struct list_lru *lru, gfp_t flags)
{
	return kmem_cache_alloc_noprof(s, flags);
}

void kmem_cache_free(struct kmem_cache *s, void *objp)
{
	if (!objp)
		return;
	s->live--;
	if (s->flags & SLAB_TYPESAFE_BY_RCU) {
		auto *d = (struct deferred_free *)malloc(sizeof(struct deferred_free));

		if (!d) {
			synchronize_rcu();
			free(objp);
			return;
		}
		d->object = objp;
		call_rcu(&d->rcu, free_deferred);
		return;
	}
	free(objp);
}

void kmem_cache_free_bulk(struct kmem_cache *s, size_t size, void **p)
{
	for (size_t i = 0; i < size; i++)
		kmem_cache_free(s, p[i]);
}

void *vmalloc_noprof(unsigned long size)
{
	void *p;

	if (!size)
		return nullptr;
	p = host_alloc(size, 4096, 0);
	if (p) {
		std::lock_guard<std::mutex> hold(vmalloc_lock);
		vmalloc_areas()[(uintptr_t)p] = size;
	}
	return p;
}

void *vzalloc_noprof(unsigned long size)
{
	void *p = vmalloc_noprof(size);

	if (p)
		memset(p, 0, size);
	return p;
}

void *vzalloc_node_noprof(unsigned long size, int node)
{
	return vzalloc_noprof(size);
}

bool is_vmalloc_addr(const void *x)
{
	std::lock_guard<std::mutex> hold(vmalloc_lock);
	auto &areas = vmalloc_areas();
	auto it = areas.upper_bound((uintptr_t)x);

	if (it == areas.begin())
		return false;
	--it;
	return (uintptr_t)x - it->first < it->second;
}

void vfree(const void *addr)
{
	if (!addr)
		return;
	{
		std::lock_guard<std::mutex> hold(vmalloc_lock);
		auto &areas = vmalloc_areas();
		auto it = areas.find((uintptr_t)addr);

		/* Not the start of an area: a caller's bug, which free() reports. */
		if (it != areas.end())
			areas.erase(it);
	}
	free(const_cast<void *>(addr));
}

void host::fail_next_allocations(long count)
{
	allocations_to_fail = count;
}

long host::failed_allocations()
{
	return allocations_failed;
}
