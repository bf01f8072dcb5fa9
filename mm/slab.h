/*
 * The slab allocator's internals, shared by mm/slub.cpp (the allocator: cache layout, slabs,
 * per-CPU and node lists, start-up) and mm/slab_common.cpp (the common front end: cache
 * creation and merging, destruction, the list of caches and the kmalloc size classes).
 *
 * A slab is a run of 2^order pages carved into equal slots; struct slab is laid over the page
 * descriptor of its first page.  A cache keeps per CPU one slab of its own (frozen: only that
 * CPU takes objects from it, through a lock-less freelist guarded by a transaction id) and a
 * short list of partial slabs, and per node a list of partial slabs under a spinlock.
 */
#pragma once

#include <norvu/kernel.h>
#include <norvu/types.h>
#include <norvu/list.h>
#include <norvu/llist.h>
#include <norvu/mm.h>
#include <norvu/mm_types.h>
#include <norvu/page-flags.h>
#include <norvu/mutex.h>
#include <norvu/nodemask.h>
#include <norvu/percpu.h>
#include <norvu/rcupdate.h>
#include <norvu/reciprocal_div.h>
#include <norvu/local_lock.h>
#include <norvu/slab.h>
#include <norvu/spinlock.h>
#include <norvu/sysfs.h>
#include <norvu/atomic.h>

/*
 * The creation flags and the internal ones (SLAB_OBJECT_POISON, SLAB_CMPXCHG_DOUBLE,
 * SLAB_NO_OBJ_EXT) are in <norvu/slab.h>.
 */
/* Flag groups. */
#define SLAB_DEBUG_FLAGS	(SLAB_CONSISTENCY_CHECKS | SLAB_RED_ZONE | SLAB_POISON |	\
				 SLAB_STORE_USER | SLAB_TRACE)
#define SLAB_NEVER_MERGE	(SLAB_RED_ZONE | SLAB_POISON | SLAB_STORE_USER |		\
				 SLAB_TYPESAFE_BY_RCU | SLAB_TRACE | SLAB_NOLEAKTRACE |	\
				 SLAB_NO_MERGE)
#define SLAB_MERGE_SAME		(SLAB_CACHE_DMA | SLAB_CACHE_DMA32 | SLAB_ACCOUNT |		\
				 SLAB_RECLAIM_ACCOUNT)
/* What creators may pass: bits 0-14 and 16. */
#define CACHE_CREATE_MASK	((slab_flags_t)0x17fff)

/* Per-node list bounds: empty slabs a node keeps, as floor(log2(size)) / 2 clamped. */
#define MIN_PARTIAL		5
#define MAX_PARTIAL		10

/* The largest object count of one slab (15 bits of the counters word). */
#define MAX_OBJS_PER_PAGE	32767

/* Every change of a CPU's freelist or CPU slab adds this to its tid: tid % TID_STEP is the CPU. */
#define TID_STEP		8192

/* Page flag bits the slab uses in its page's flags word. */
enum slab_flags {
	SL_locked = 0,		/* bit spin lock of the (freelist, counters) pair */
	SL_pfmemalloc = 8,	/* made from emergency reserves */
	SL_partial = 9,		/* on its node's partial list */
};

/* The two words a slab's freelist and counters are exchanged as. */
struct freelist_counters {
	void *freelist;
	unsigned long counters;
};

typedef union {
	struct freelist_counters fc;
	__int128 full;
} __aligned(16) freelist_aba_t;

/* The counters word: objects handed out, objects in the slab, owned as a CPU slab. */
struct slab_counters {
	unsigned inuse : 16;
	unsigned objects : 15;
	unsigned frozen : 1;
	unsigned int __unused;
};
static_assert(sizeof(struct slab_counters) == sizeof(unsigned long));

struct slab {
	memdesc_flags_t flags;
	struct kmem_cache *slab_cache;
	union {
		struct {
			union {
				struct list_head slab_list;
				struct {		/* deferred deactivation */
					struct llist_node llnode;
					void *flush_freelist;
				};
				struct {		/* per-CPU partial list */
					struct slab *next;
					int slabs;	/* slabs from this one to the list's end */
				};
			};
			/* Exchanged together by a 16-byte compare-exchange. */
			union {
				struct {
					void *freelist;
					union {
						unsigned long counters;
						struct {
							unsigned inuse : 16;
							unsigned objects : 15;
							unsigned frozen : 1;
						};
					};
				};
				freelist_aba_t freelist_counter;
			};
		};
		struct callback_head callback_head;
	};
	unsigned int __page_type;
	atomic_t __page_refcount;
	unsigned long obj_exts;
};

#define SLAB_MATCH(pg, sl)							\
	static_assert(__builtin_offsetof(struct page, pg) == __builtin_offsetof(struct slab, sl))
SLAB_MATCH(flags, flags);
SLAB_MATCH(compound_head, slab_cache);	/* bit 0 clear: a head page */
SLAB_MATCH(page_type, __page_type);
SLAB_MATCH(_refcount, __page_refcount);
SLAB_MATCH(memcg_data, obj_exts);
#undef SLAB_MATCH
static_assert(sizeof(struct slab) <= sizeof(struct page));
static_assert(__builtin_offsetof(struct slab, freelist) % 16 == 0);
static_assert(__builtin_offsetof(struct slab, counters) ==
	      __builtin_offsetof(struct slab, freelist) + sizeof(void *));

/* A slab and the folio (the page run) it is laid over. */
#define folio_slab(folio)	((struct slab *)(folio))
#define slab_folio(s)		((struct folio *)(s))
#define page_slab(p)		((struct slab *)(p))
#define slab_page(s)		((struct page *)(s))

static inline void *slab_address(const struct slab *slab)
{
	return page_address(slab_page(slab));
}

static inline int slab_nid(const struct slab *slab)
{
	return page_to_nid(slab_page(slab));
}

static inline unsigned int slab_order(const struct slab *slab)
{
	return folio_order(slab_folio(slab));
}

static inline size_t slab_size(const struct slab *slab)
{
	return PAGE_SIZE << slab_order(slab);
}

static inline bool slab_test_pfmemalloc(const struct slab *slab)
{
	return test_bit(SL_pfmemalloc, &slab->flags.f);
}

/* The slab holding @addr, or NULL when its page is not a slab page. */
static inline struct slab *virt_to_slab(const void *addr)
{
	struct folio *folio = page_folio(virt_to_page(addr));

	if (!folio_test_slab(folio))
		return nullptr;
	return folio_slab(folio);
}

/* Preferred page order and objects per slab, in one word. */
struct kmem_cache_order_objects {
	unsigned int x;
};

#define OO_SHIFT	16
#define OO_MASK		((1U << OO_SHIFT) - 1)

static inline unsigned int oo_order(struct kmem_cache_order_objects x)
{
	return x.x >> OO_SHIFT;
}

static inline unsigned int oo_objects(struct kmem_cache_order_objects x)
{
	return x.x & OO_MASK;
}

/* One CPU's part of a cache. */
struct kmem_cache_cpu {
	union {
		struct {
			void **freelist;	/* next free object of the CPU slab */
			unsigned long tid;	/* transaction id */
		};
		freelist_aba_t freelist_tid;
	};
	struct slab *slab;		/* the CPU slab, frozen */
	struct slab *partial;		/* per-CPU partial slabs, through slab->next */
	local_trylock_t lock;		/* guards the slow path against this CPU's interrupts */
};
static_assert(__builtin_offsetof(struct kmem_cache_cpu, tid) == 8);

/* One node's part of a cache. */
struct kmem_cache_node {
	spinlock_t list_lock;
	unsigned long nr_partial;
	struct list_head partial;
	atomic_long_t nr_slabs;
	atomic_long_t total_objects;
	struct list_head full;		/* debugging caches only */
	struct node_barn *barn;
};

struct slub_percpu_sheaves;

struct kmem_cache {
	struct kmem_cache_cpu __percpu *cpu_slab;
	struct {} lock_key;
	struct slub_percpu_sheaves __percpu *cpu_sheaves;
	slab_flags_t flags;
	unsigned long min_partial;
	unsigned int size;		/* slot size, metadata and padding included */
	unsigned int object_size;	/* as requested (grown by merges) */
	struct reciprocal_value reciprocal_size;
	unsigned int offset;		/* of the free pointer from the object start */
	unsigned int cpu_partial;	/* per-CPU partial limit in objects */
	unsigned int cpu_partial_slabs;	/* ... and in slabs */
	unsigned int sheaf_capacity;
	struct kmem_cache_order_objects oo;
	struct kmem_cache_order_objects min;
	gfp_t allocflags;
	int refcount;			/* creators sharing it; -1: a boot cache, never merged */
	void (*ctor)(void *object);
	unsigned int inuse;		/* end of the object proper, start of metadata */
	unsigned int align;
	unsigned int red_left_pad;
	const char *name;
	struct list_head list;		/* in slab_caches */
	struct kobject kobj;
	unsigned long random;		/* free pointer encoding */
	unsigned int remote_node_defrag_ratio;
	unsigned int *random_seq;
	unsigned int useroffset;
	unsigned int usersize;
	struct kmem_cache_node *node[MAX_NUMNODES];	/* cut to nr_node_ids when allocated */
};

#define for_each_kmem_cache_node(__s, __node, __n)				\
	for (__node = 0; __node < (int)nr_node_ids; __node++)			\
		if ((__n = (__s)->node[__node]))

static inline struct kmem_cache_node *get_node(struct kmem_cache *s, int node)
{
	return s->node[node];
}

/* The cache of the object at @x (a slab object), or NULL with a warning. */
struct kmem_cache *virt_to_cache(const void *x);

/* How far start-up has brought the allocator. */
enum slab_state {
	DOWN,			/* nothing works */
	PARTIAL,		/* kmem_cache_node works */
	UP,			/* the kmalloc caches exist */
	FULL,			/* sysfs registration done */
};

/* ---- Defined in mm/slab_common.cpp ---- */
extern enum slab_state slab_state;
extern struct mutex slab_mutex;		/* creation, merging, destruction, walks of slab_caches */
extern struct list_head slab_caches;	/* newest first */
extern struct kmem_cache *kmem_cache;	/* the cache of struct kmem_cache */
extern bool slab_nomerge;

/* The cache an allocation of @size with @flags merges into, or NULL. */
struct kmem_cache *find_mergeable(unsigned int size, unsigned int align, slab_flags_t flags,
				  const char *name, void (*ctor)(void *));
int slab_unmergeable(struct kmem_cache *s);
/* Creates the kmalloc size-class caches and sets slab_state = UP. */
void create_kmalloc_caches(void);
/* Frees a large kmalloc allocation (not a slab) whose folio holds @object. */
void free_large_kmalloc(struct folio *folio, void *object);
/* Repairs invalid gfp bits of a slab allocation with a warning. */
gfp_t kmalloc_fix_flags(gfp_t flags);
/* Release of a cache's structure: __kmem_cache_release, the name, the structure. */
void slab_kmem_cache_release(struct kmem_cache *s);

/* Names and sizes of the size classes: index 0, the kmalloc caches 1-13, and 16k to 2M. */
struct kmalloc_info_struct {
	const char *name[NR_KMALLOC_TYPES];	/* one per enum kmalloc_cache_type */
	unsigned int size;
};
#define KMALLOC_INFO_ENTRIES	22
extern const struct kmalloc_info_struct kmalloc_info[KMALLOC_INFO_ENTRIES];
/* The class of sizes 1-192, indexed by (size - 1) / 8. */
extern u8 kmalloc_size_index[24];
/*
 * The cache of a kmalloc() of 1 <= @size <= KMALLOC_MAX_CACHE_SIZE: b[class] or the shared
 * cache of kmalloc_type(@flags); NULL before create_kmalloc_caches().
 */
struct kmem_cache *kmalloc_slab(size_t size, kmem_buckets *b, gfp_t flags);

/*
 * ---- Defined in mm/slub.cpp ----
 * Besides what follows: kmem_cache_alloc_noprof, kmem_cache_alloc_node_noprof,
 * kmem_cache_alloc_lru_noprof, kmem_cache_free, kmem_cache_free_bulk, kvfree_rcu_cb and the
 * start-up options "slab_*" / "slub_*".  slab_common.cpp has kfree, ksize, the __kmalloc*
 * entry points, kmem_cache_size and __kmem_cache_create_args / kmem_cache_destroy (which call
 * calculate_alignment, __kmem_cache_alias, do_kmem_cache_create, __kmem_cache_shutdown and
 * __kmem_cache_release below); kfree frees slab objects with slab_free().
 */
extern struct kmem_cache *kmem_cache_node;	/* the cache of struct kmem_cache_node */
extern nodemask_t slab_nodes;
extern unsigned int slub_min_order, slub_max_order, slub_min_objects;

/* The alignment rule of a new cache (requested alignment, cache-line rule, multiple of 8). */
unsigned int calculate_alignment(slab_flags_t flags, unsigned int align, unsigned int size);
/* Fills a zeroed @s: layout, order, node and per-CPU parts.  0 or -EINVAL / -ENOMEM. */
int do_kmem_cache_create(struct kmem_cache *s, const char *name, unsigned int size,
			 struct kmem_cache_args *args, slab_flags_t flags);
/* Merges a new creation into an existing cache (under slab_mutex); the cache or NULL. */
struct kmem_cache *__kmem_cache_alias(const char *name, unsigned int size, unsigned int align,
				      slab_flags_t flags, void (*ctor)(void *));
/* Empties the cache for destruction; nonzero when objects remain. */
int __kmem_cache_shutdown(struct kmem_cache *s);
/* Frees per-CPU and per-node parts and the random sequence (not the structure). */
void __kmem_cache_release(struct kmem_cache *s);
bool __kmem_cache_empty(struct kmem_cache *s);
/* The creation flags plus command-line debugging options for the cache @name. */
slab_flags_t kmem_cache_flags(slab_flags_t flags, const char *name);
/* A boot cache filled in place (refcount -1); stops the machine on failure. */
void create_boot_cache(struct kmem_cache *s, const char *name, unsigned int size,
		       slab_flags_t flags, unsigned int useroffset, unsigned int usersize);
/* Random object order of every cache's new slabs (slab_state >= UP). */
int init_cache_random_seq(struct kmem_cache *s);

/*
 * The common allocation of one object (any entry point): @orig_size is the requested size (the
 * object size for cache allocations); NUMA_NO_NODE for any node.  NULL on failure.
 */
void *slab_alloc_node(struct kmem_cache *s, struct list_lru *lru, gfp_t gfpflags, int node,
		      unsigned long addr, size_t orig_size);
/* The common free of one object of @s in @slab. */
void slab_free(struct kmem_cache *s, struct slab *slab, void *object, unsigned long addr);
/* RCU callback freeing the object (slab, large kmalloc or vmalloc) whose first page holds @head. */
void kvfree_rcu_cb(struct rcu_head *head);

/* Start-up, from mm_core_init() once the page allocator works (the late step: <norvu/mm.h>). */
void kmem_cache_init(void);

/*
 * Consistency walk of one cache (tests and debugging): every slab of every node and CPU list,
 * counts against freelists, freelists inside the slab and on slot boundaries, no object twice.
 * Returns the number of problems found (each is printed).
 */
int slab_check_cache(struct kmem_cache *s);

/* Objects of the slab at @addr, index of an object in its slab. */
static inline unsigned int __obj_to_index(const struct kmem_cache *s, void *addr, void *obj)
{
	return reciprocal_divide((u32)((char *)obj - (char *)addr), s->reciprocal_size);
}

static inline unsigned int obj_to_index(const struct kmem_cache *s, const struct slab *slab,
					void *obj)
{
	return __obj_to_index(s, slab_address(slab), obj);
}

static inline bool is_kmalloc_cache(struct kmem_cache *s)
{
	return s->flags & SLAB_KMALLOC;
}
