/*
 * Object allocation: kmalloc() and its family for memory of any size, kmem_cache for many
 * objects of one size.  kfree(), kvfree() and kmem_cache_destroy() accept NULL.
 *
 * A request for 0 bytes returns ZERO_SIZE_PTR: not NULL (it is not a failure), but never to be
 * dereferenced; kfree() accepts it.
 */
#pragma once

#include <norvu/compiler.h>
#include <norvu/types.h>
#include <norvu/gfp.h>

#define ZERO_SIZE_PTR		((void *)16)
#define ZERO_OR_NULL_PTR(x)	((unsigned long)(x) <= (unsigned long)ZERO_SIZE_PTR)

#define NUMA_NO_NODE		(-1)

/* The largest size kmalloc() serves; larger requests fail. */
#define KMALLOC_MAX_SIZE	(1UL << 25)

/* Alignment of every kmalloc() object. */
#define ARCH_KMALLOC_MINALIGN	8

/* Slab cache flags. */
typedef unsigned int slab_flags_t;
#define SLAB_HWCACHE_ALIGN	((slab_flags_t)0x2000)	/* align objects on a cache line */
#define SLAB_PANIC		((slab_flags_t)0x100)	/* stop the kernel if creation fails */
#define SLAB_TYPESAFE_BY_RCU	((slab_flags_t)0x80000)	/* slabs are freed after RCU */
#define SLAB_ACCOUNT		((slab_flags_t)0x4000000)
#define SLAB_RECLAIM_ACCOUNT	((slab_flags_t)0x20000)

struct kmem_cache;

/* Whether kmalloc() and the caches work yet. */
bool slab_is_available(void);

/* Optional arguments of __kmem_cache_create_args(); zero means "the default". */
struct kmem_cache_args {
	unsigned int align;
	unsigned int useroffset;
	unsigned int usersize;
	unsigned int freeptr_offset;
	bool use_freeptr_offset;
	void (*ctor)(void *object);
	unsigned int sheaf_capacity;
};

struct kmem_cache *__kmem_cache_create_args(const char *name, unsigned int object_size,
					    struct kmem_cache_args *args, slab_flags_t flags);

static inline struct kmem_cache *kmem_cache_create(const char *name, unsigned int size,
						   unsigned int align, slab_flags_t flags,
						   void (*ctor)(void *))
{
	struct kmem_cache_args args = {};

	args.align = align;
	args.ctor = ctor;
	return __kmem_cache_create_args(name, size, &args, flags);
}

void kmem_cache_destroy(struct kmem_cache *s);
void *kmem_cache_alloc_noprof(struct kmem_cache *s, gfp_t flags) __must_check;
void *kmem_cache_alloc_node_noprof(struct kmem_cache *s, gfp_t flags, int node) __must_check;
void kmem_cache_free(struct kmem_cache *s, void *objp);
void kmem_cache_free_bulk(struct kmem_cache *s, size_t size, void **p);
unsigned int kmem_cache_size(struct kmem_cache *s);

#define kmem_cache_alloc(s, flags)		kmem_cache_alloc_noprof(s, flags)
#define kmem_cache_alloc_node(s, flags, node)	kmem_cache_alloc_node_noprof(s, flags, node)

static inline void *kmem_cache_zalloc(struct kmem_cache *s, gfp_t flags)
{
	return kmem_cache_alloc_noprof(s, flags | __GFP_ZERO);
}

void *__kmalloc_noprof(size_t size, gfp_t flags) __must_check;
void *__kmalloc_node_noprof(size_t size, gfp_t flags, int node) __must_check;
void *__kmalloc_node_track_caller_noprof(size_t size, gfp_t flags, int node,
					 unsigned long caller) __must_check;
void *krealloc_noprof(const void *objp, size_t new_size, gfp_t flags) __must_check;
void kfree(const void *objp);
void kfree_sensitive(const void *objp);
size_t ksize(const void *objp);

void *__kvmalloc_node_noprof(size_t size, unsigned long align, gfp_t flags,
			     int node) __must_check;
void *kvrealloc_noprof(const void *p, size_t size, gfp_t flags) __must_check;
void kvfree(const void *addr);

char *kstrdup(const char *s, gfp_t gfp) __must_check;
const char *kstrdup_const(const char *s, gfp_t gfp) __must_check;
void kfree_const(const void *x);
char *kstrndup(const char *s, size_t max, gfp_t gfp) __must_check;
void *kmemdup_noprof(const void *src, size_t len, gfp_t gfp) __must_check;
char *kmemdup_nul(const char *s, size_t len, gfp_t gfp) __must_check;

static __always_inline void *kmalloc(size_t size, gfp_t flags)
{
	return __kmalloc_noprof(size, flags);
}

static __always_inline void *kzalloc(size_t size, gfp_t flags)
{
	return __kmalloc_noprof(size, flags | __GFP_ZERO);
}

static __always_inline void *kmalloc_node(size_t size, gfp_t flags, int node)
{
	return __kmalloc_node_noprof(size, flags, node);
}

static __always_inline void *kzalloc_node(size_t size, gfp_t flags, int node)
{
	return __kmalloc_node_noprof(size, flags | __GFP_ZERO, node);
}

/* An array of n elements of size bytes; NULL if n * size overflows. */
static inline void *kmalloc_array_noprof(size_t n, size_t size, gfp_t flags)
{
	size_t bytes;

	if (unlikely(__builtin_mul_overflow(n, size, &bytes)))
		return nullptr;
	return __kmalloc_noprof(bytes, flags);
}

static inline void *krealloc_array(void *p, size_t new_n, size_t new_size, gfp_t flags)
{
	size_t bytes;

	if (unlikely(__builtin_mul_overflow(new_n, new_size, &bytes)))
		return nullptr;
	return krealloc_noprof(p, bytes, flags);
}

#define kmalloc_array(n, size, flags)	kmalloc_array_noprof(n, size, flags)
#define kcalloc(n, size, flags)		kmalloc_array_noprof(n, size, (flags) | __GFP_ZERO)
#define krealloc(p, size, flags)	krealloc_noprof(p, size, flags)
#define kmemdup(src, len, gfp)		kmemdup_noprof(src, len, gfp)

static inline void *kvmalloc(size_t size, gfp_t flags)
{
	return __kvmalloc_node_noprof(size, 1, flags, NUMA_NO_NODE);
}

static inline void *kvzalloc(size_t size, gfp_t flags)
{
	return __kvmalloc_node_noprof(size, 1, flags | __GFP_ZERO, NUMA_NO_NODE);
}

static inline void *kvmalloc_array(size_t n, size_t size, gfp_t flags)
{
	size_t bytes;

	if (unlikely(__builtin_mul_overflow(n, size, &bytes)))
		return nullptr;
	return kvmalloc(bytes, flags);
}

#define kvcalloc(n, size, flags)	kvmalloc_array(n, size, (flags) | __GFP_ZERO)
#define kvrealloc(p, size, flags)	kvrealloc_noprof(p, size, flags)
