/*
 * Object allocation: kmalloc() and its family for memory of any size, kmem_cache for many
 * objects of one size.
 *
 * Sizes up to KMALLOC_MAX_CACHE_SIZE (two pages) are rounded to a size class and served by one
 * of the kmalloc caches; larger ones, up to KMALLOC_MAX_SIZE, are one compound page run.  The
 * gfp flags choose one of five parallel sets of caches (kmalloc_type()); a private set of
 * caches (kmem_buckets) keeps a user's objects apart from everyone else's.
 *
 * Allocation failure is NULL, never an error pointer.  A request for 0 bytes returns
 * ZERO_SIZE_PTR: not NULL (it is not a failure), but never to be dereferenced.  kfree(),
 * kvfree(), kfree_sensitive() and kvfree_sensitive() accept NULL and ZERO_SIZE_PTR, and
 * kmem_cache_destroy() accepts NULL.
 */
#pragma once

#include <norvu/compiler.h>
#include <norvu/types.h>
#include <norvu/gfp.h>

#define ZERO_SIZE_PTR		((void *)16)
#define ZERO_OR_NULL_PTR(x)	((unsigned long)(x) <= (unsigned long)ZERO_SIZE_PTR)

#ifndef NUMA_NO_NODE
#define NUMA_NO_NODE		(-1)
#endif

/* Slab cache flags: each flag is 1 shifted left by its bit number. */
enum _slab_flag_bits {
	_SLAB_CONSISTENCY_CHECKS,
	_SLAB_RED_ZONE,
	_SLAB_POISON,
	_SLAB_KMALLOC,
	_SLAB_HWCACHE_ALIGN,
	_SLAB_CACHE_DMA,
	_SLAB_CACHE_DMA32,
	_SLAB_STORE_USER,
	_SLAB_PANIC,
	_SLAB_TYPESAFE_BY_RCU,
	_SLAB_TRACE,
	_SLAB_NOLEAKTRACE,
	_SLAB_NO_MERGE,
	_SLAB_ACCOUNT,
	_SLAB_NO_USER_FLAGS,
	_SLAB_SKIP_KFENCE,
	_SLAB_RECLAIM_ACCOUNT,
	_SLAB_OBJECT_POISON,
	_SLAB_CMPXCHG_DOUBLE,
	_SLAB_NO_OBJ_EXT,
	_SLAB_FLAGS_LAST_BIT
};

typedef unsigned int slab_flags_t;

#define __SLAB_FLAG_BIT(nr)	((slab_flags_t)(1U << (nr)))

#define SLAB_CONSISTENCY_CHECKS	__SLAB_FLAG_BIT(_SLAB_CONSISTENCY_CHECKS) /* checks on alloc/free */
#define SLAB_RED_ZONE		__SLAB_FLAG_BIT(_SLAB_RED_ZONE)		/* red zones */
#define SLAB_POISON		__SLAB_FLAG_BIT(_SLAB_POISON)		/* poison free objects */
#define SLAB_KMALLOC		__SLAB_FLAG_BIT(_SLAB_KMALLOC)		/* a kmalloc size class */
#define SLAB_HWCACHE_ALIGN	__SLAB_FLAG_BIT(_SLAB_HWCACHE_ALIGN)	/* align on a cache line */
#define SLAB_CACHE_DMA		__SLAB_FLAG_BIT(_SLAB_CACHE_DMA)	/* pages from ZONE_DMA */
#define SLAB_CACHE_DMA32	__SLAB_FLAG_BIT(_SLAB_CACHE_DMA32)	/* pages from ZONE_DMA32 */
#define SLAB_STORE_USER		__SLAB_FLAG_BIT(_SLAB_STORE_USER)	/* track alloc and free */
#define SLAB_PANIC		__SLAB_FLAG_BIT(_SLAB_PANIC)		/* stop if creation fails */
#define SLAB_TYPESAFE_BY_RCU	__SLAB_FLAG_BIT(_SLAB_TYPESAFE_BY_RCU)	/* pages freed after RCU */
#define SLAB_TRACE		__SLAB_FLAG_BIT(_SLAB_TRACE)		/* trace alloc and free */
#define SLAB_NOLEAKTRACE	__SLAB_FLAG_BIT(_SLAB_NOLEAKTRACE)	/* no leak tracking */
#define SLAB_NO_MERGE		__SLAB_FLAG_BIT(_SLAB_NO_MERGE)		/* never merge */
#define SLAB_ACCOUNT		__SLAB_FLAG_BIT(_SLAB_ACCOUNT)		/* charge to the memcg */
#define SLAB_NO_USER_FLAGS	__SLAB_FLAG_BIT(_SLAB_NO_USER_FLAGS)	/* no command-line debug */
#define SLAB_SKIP_KFENCE	__SLAB_FLAG_BIT(_SLAB_SKIP_KFENCE)	/* never in KFENCE */
#define SLAB_RECLAIM_ACCOUNT	__SLAB_FLAG_BIT(_SLAB_RECLAIM_ACCOUNT)	/* reclaimable pages */
#define SLAB_OBJECT_POISON	__SLAB_FLAG_BIT(_SLAB_OBJECT_POISON)	/* internal */
#define SLAB_CMPXCHG_DOUBLE	__SLAB_FLAG_BIT(_SLAB_CMPXCHG_DOUBLE)	/* internal */
#define SLAB_NO_OBJ_EXT		__SLAB_FLAG_BIT(_SLAB_NO_OBJ_EXT)	/* no extension vector */

static_assert(SLAB_KMALLOC == 0x8 && SLAB_HWCACHE_ALIGN == 0x10 && SLAB_PANIC == 0x100);
static_assert(SLAB_NO_MERGE == 0x1000 && SLAB_RECLAIM_ACCOUNT == 0x10000);
static_assert(SLAB_NO_OBJ_EXT == 0x80000 && _SLAB_FLAGS_LAST_BIT == 20);

struct kmem_cache;
struct list_lru;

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

/* A cache whose objects may be copied to and from user space in [useroffset, +usersize). */
static inline struct kmem_cache *
kmem_cache_create_usercopy(const char *name, unsigned int size, unsigned int align,
			   slab_flags_t flags, unsigned int useroffset, unsigned int usersize,
			   void (*ctor)(void *))
{
	struct kmem_cache_args args = {};

	args.align = align;
	args.ctor = ctor;
	args.useroffset = useroffset;
	args.usersize = usersize;
	return __kmem_cache_create_args(name, size, &args, flags);
}

void kmem_cache_destroy(struct kmem_cache *s);
unsigned int kmem_cache_size(struct kmem_cache *s);
/* The cache of the slab that holds a valid direct-mapped address, else NULL. */
struct kmem_cache *bpf_get_kmem_cache(u64 addr);
void *kmem_cache_alloc_noprof(struct kmem_cache *s, gfp_t flags) __must_check;
void *kmem_cache_alloc_node_noprof(struct kmem_cache *s, gfp_t flags, int node) __must_check;
void *kmem_cache_alloc_lru_noprof(struct kmem_cache *s, struct list_lru *lru,
				  gfp_t flags) __must_check;
void kmem_cache_free(struct kmem_cache *s, void *objp);
void kmem_cache_free_bulk(struct kmem_cache *s, size_t size, void **p);

#define kmem_cache_alloc(s, flags)		kmem_cache_alloc_noprof(s, flags)
#define kmem_cache_alloc_node(s, flags, node)	kmem_cache_alloc_node_noprof(s, flags, node)
#define kmem_cache_alloc_lru(s, lru, flags)	kmem_cache_alloc_lru_noprof(s, lru, flags)

static inline void *kmem_cache_zalloc(struct kmem_cache *s, gfp_t flags)
{
	return kmem_cache_alloc_noprof(s, flags | __GFP_ZERO);
}

/* ---------------------------------------------------------------------------------------- */
/* kmalloc size classes                                                                     */
/* ---------------------------------------------------------------------------------------- */

#define KMALLOC_PAGE_SHIFT	12			/* PAGE_SHIFT, without the arch headers */
#define KMALLOC_SHIFT_LOW	3			/* the smallest class: 8 bytes */
#define KMALLOC_SHIFT_HIGH	(KMALLOC_PAGE_SHIFT + 1) /* the largest class: two pages */
#define KMALLOC_SHIFT_MAX	(KMALLOC_PAGE_SHIFT + 10) /* MAX_PAGE_ORDER pages */

#define KMALLOC_MIN_SIZE	(1UL << KMALLOC_SHIFT_LOW)
#define KMALLOC_MAX_CACHE_SIZE	(1UL << KMALLOC_SHIFT_HIGH)
/* The largest size kmalloc() serves; larger requests fail. */
#define KMALLOC_MAX_SIZE	(1UL << KMALLOC_SHIFT_MAX)
#define KMALLOC_MAX_ORDER	(KMALLOC_SHIFT_MAX - KMALLOC_PAGE_SHIFT)

/* Alignment of every kmalloc() object (power-of-two classes are aligned to their size). */
#define ARCH_KMALLOC_MINALIGN	8
#define ARCH_SLAB_MINALIGN	8

static_assert(KMALLOC_MAX_CACHE_SIZE == 8192 && KMALLOC_MAX_SIZE == 4096UL << 10);

/* The five parallel sets of kmalloc caches, chosen by the gfp flags. */
enum kmalloc_cache_type {
	KMALLOC_NORMAL = 0,
	KMALLOC_RECLAIM = 1,
	KMALLOC_DMA = 2,
	KMALLOC_CGROUP = 3,
	KMALLOC_NO_OBJ_EXT = 4,
	NR_KMALLOC_TYPES
};

/* One cache per size-class index; index 0 stays empty. */
typedef struct kmem_cache *kmem_buckets[KMALLOC_SHIFT_HIGH + 1];

/* Written once at start-up (create_kmalloc_caches()), read-only afterwards. */
extern kmem_buckets kmalloc_caches[NR_KMALLOC_TYPES];

static __always_inline enum kmalloc_cache_type kmalloc_type(gfp_t flags)
{
	if (likely(!(flags & (__GFP_NO_OBJ_EXT | __GFP_DMA | __GFP_RECLAIMABLE | __GFP_ACCOUNT))))
		return KMALLOC_NORMAL;
	if (flags & __GFP_NO_OBJ_EXT)
		return KMALLOC_NO_OBJ_EXT;
	if (flags & __GFP_DMA)
		return KMALLOC_DMA;
	if (flags & __GFP_RECLAIMABLE)
		return KMALLOC_RECLAIM;
	return KMALLOC_CGROUP;
}

/*
 * The size-class index of @size: 0 for 0, 1 for 65-96, 2 for 129-192, else the power of two
 * (3 for 1-8 up to 13 for 4097-8192); -1 above KMALLOC_MAX_CACHE_SIZE.
 */
static constexpr __always_inline int kmalloc_index(size_t size)
{
	if (!size)
		return 0;
	if (size <= KMALLOC_MIN_SIZE)
		return KMALLOC_SHIFT_LOW;
	if (size > 64 && size <= 96)
		return 1;
	if (size > 128 && size <= 192)
		return 2;
	if (size > KMALLOC_MAX_CACHE_SIZE)
		return -1;
	return 64 - __builtin_clzl(size - 1);
}

static_assert(kmalloc_index(1) == 3 && kmalloc_index(9) == 4 && kmalloc_index(96) == 1);
static_assert(kmalloc_index(97) == 7 && kmalloc_index(193) == 8 && kmalloc_index(8192) == 13);

/* Allocation entry points; @b is a private set of caches or NULL, @node -1 is any node. */
void *__kmalloc_noprof(size_t size, gfp_t flags) __must_check;
void *__kmalloc_node_noprof(size_t size, kmem_buckets *b, gfp_t flags, int node) __must_check;
void *__kmalloc_node_track_caller_noprof(size_t size, kmem_buckets *b, gfp_t flags, int node,
					 unsigned long caller) __must_check;
void *__kmalloc_cache_noprof(struct kmem_cache *s, gfp_t flags, size_t size) __must_check;
void *__kmalloc_cache_node_noprof(struct kmem_cache *s, gfp_t flags, int node,
				  size_t size) __must_check;
void *__kmalloc_large_noprof(size_t size, gfp_t flags) __must_check;
void *__kmalloc_large_node_noprof(size_t size, gfp_t flags, int node) __must_check;

/* The shared caches, for callers that never pass a bucket set. */
static inline void *__kmalloc_node_track_caller_noprof(size_t size, gfp_t flags, int node,
							unsigned long caller)
{
	return __kmalloc_node_track_caller_noprof(size, nullptr, flags, node, caller);
}

void *krealloc_node_align_noprof(const void *objp, size_t new_size, unsigned long align,
				 gfp_t flags, int nid) __must_check;
void kfree(const void *objp);
void kfree_sensitive(const void *objp);
size_t __ksize(const void *objp);
size_t ksize(const void *objp);
/* The size kmalloc() really allocates for a request of @size bytes. */
size_t kmalloc_size_roundup(size_t size);

/* A private set of size-class caches named "<name>-<size>"; NULL on failure. */
kmem_buckets *kmem_buckets_create(const char *name, slab_flags_t flags, unsigned int useroffset,
				  unsigned int usersize, void (*ctor)(void *));

void *__kvmalloc_node_noprof(size_t size, kmem_buckets *b, unsigned long align, gfp_t flags,
			     int node) __must_check;
void *kvrealloc_node_align_noprof(const void *p, size_t size, unsigned long align, gfp_t flags,
				  int nid) __must_check;
void kvfree(const void *addr);
void kvfree_sensitive(const void *addr, size_t len);

/* kvmalloc() for callers that never pass a bucket set. */
static inline void *__kvmalloc_node_noprof(size_t size, unsigned long align, gfp_t flags,
					   int node)
{
	return __kvmalloc_node_noprof(size, nullptr, align, flags, node);
}

char *kstrdup(const char *s, gfp_t gfp) __must_check;
const char *kstrdup_const(const char *s, gfp_t gfp) __must_check;
void kfree_const(const void *x);
char *kstrndup(const char *s, size_t max, gfp_t gfp) __must_check;
void *kmemdup_noprof(const void *src, size_t len, gfp_t gfp) __must_check;
char *kmemdup_nul(const char *s, size_t len, gfp_t gfp) __must_check;

/*
 * A size known at build time picks its cache here (the host's allocator has no caches and
 * always takes the generic entry).
 */
static __always_inline void *kmalloc_node_noprof(size_t size, gfp_t flags, int node)
{
#ifndef NORVU_HOST
	if (__builtin_constant_p(size) && size) {
		if (size > KMALLOC_MAX_CACHE_SIZE)
			return __kmalloc_large_node_noprof(size, flags, node);
		struct kmem_cache *s = kmalloc_caches[kmalloc_type(flags)][kmalloc_index(size)];

		return __kmalloc_cache_node_noprof(s, flags, node, size);
	}
#endif
	return __kmalloc_node_noprof(size, nullptr, flags, node);
}

static __always_inline void *kmalloc_noprof(size_t size, gfp_t flags)
{
#ifndef NORVU_HOST
	if (__builtin_constant_p(size) && size) {
		if (size > KMALLOC_MAX_CACHE_SIZE)
			return __kmalloc_large_noprof(size, flags);
		struct kmem_cache *s = kmalloc_caches[kmalloc_type(flags)][kmalloc_index(size)];

		return __kmalloc_cache_noprof(s, flags, size);
	}
#endif
	return __kmalloc_noprof(size, flags);
}

static __always_inline void *kmalloc(size_t size, gfp_t flags)
{
	return kmalloc_noprof(size, flags);
}

static __always_inline void *kzalloc(size_t size, gfp_t flags)
{
	return kmalloc_noprof(size, flags | __GFP_ZERO);
}

static __always_inline void *kmalloc_node(size_t size, gfp_t flags, int node)
{
	return kmalloc_node_noprof(size, flags, node);
}

static __always_inline void *kzalloc_node(size_t size, gfp_t flags, int node)
{
	return kmalloc_node_noprof(size, flags | __GFP_ZERO, node);
}

#define kmem_buckets_alloc(b, size, flags) \
	__kmalloc_node_noprof(size, b, flags, NUMA_NO_NODE)
#define kmem_buckets_alloc_track_caller(b, size, flags) \
	__kmalloc_node_track_caller_noprof(size, b, flags, NUMA_NO_NODE, _RET_IP_)
#define kmalloc_track_caller(size, flags) \
	__kmalloc_node_track_caller_noprof(size, nullptr, flags, NUMA_NO_NODE, _RET_IP_)

/* An array of n elements of size bytes; NULL if n * size overflows. */
static inline void *kmalloc_array_noprof(size_t n, size_t size, gfp_t flags)
{
	size_t bytes;

	if (unlikely(__builtin_mul_overflow(n, size, &bytes)))
		return nullptr;
	return kmalloc_noprof(bytes, flags);
}

static inline void *krealloc_noprof(const void *p, size_t new_size, gfp_t flags)
{
	return krealloc_node_align_noprof(p, new_size, 1, flags, NUMA_NO_NODE);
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

static inline void *kvmalloc_node(size_t size, gfp_t flags, int node)
{
	return __kvmalloc_node_noprof(size, nullptr, 1, flags, node);
}

static inline void *kvmalloc(size_t size, gfp_t flags)
{
	return __kvmalloc_node_noprof(size, nullptr, 1, flags, NUMA_NO_NODE);
}

static inline void *kvzalloc(size_t size, gfp_t flags)
{
	return __kvmalloc_node_noprof(size, nullptr, 1, flags | __GFP_ZERO, NUMA_NO_NODE);
}

static inline void *kvmalloc_array(size_t n, size_t size, gfp_t flags)
{
	size_t bytes;

	if (unlikely(__builtin_mul_overflow(n, size, &bytes)))
		return nullptr;
	return kvmalloc(bytes, flags);
}

static inline void *kvrealloc_noprof(const void *p, size_t size, gfp_t flags)
{
	return kvrealloc_node_align_noprof(p, size, 1, flags, NUMA_NO_NODE);
}

#define kvcalloc(n, size, flags)	kvmalloc_array(n, size, (flags) | __GFP_ZERO)
#define kvrealloc(p, size, flags)	kvrealloc_noprof(p, size, flags)
