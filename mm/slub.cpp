/*
 * The slab allocator: caches of equal-size objects carved out of slabs (runs of 2^order pages
 * from the page allocator).
 *
 * Every CPU owns one slab of each cache (the CPU slab, "frozen") whose free objects hang on a
 * per-CPU freelist; allocation and free on that list exchange the (freelist, tid) pair with a
 * CPU-local 16-byte compare-exchange and take no lock.  The tid grows by TID_STEP on every
 * change, so an exchange fails when anything (an interrupt, a migration to another CPU) came
 * in between.  Frees into other slabs push onto the slab's own freelist, whose (freelist,
 * counters) pair is exchanged atomically; a full slab that gets a free goes to the freeing
 * CPU's short list of partial slabs, and partial slabs go on to their node's partial list
 * under the node's list_lock.  Empty slabs beyond min_partial per node go back to the page
 * allocator (after an RCU grace period for SLAB_TYPESAFE_BY_RCU caches).
 *
 * Free pointers are stored XORed with a per-cache random value and the byte-swapped address
 * of the word that holds them.
 *
 * Start-up: kmem_cache_init() (from mm_core_init(), once the page allocator works) builds the
 * two boot caches for struct kmem_cache_node and struct kmem_cache in static structures, moves
 * them into objects of their own, then creates the kmalloc caches.
 */
#include <norvu/kernel.h>
#include <norvu/bitops.h>
#include <norvu/bug.h>
#include <norvu/cpuhotplug.h>
#include <norvu/cpumask.h>
#include <norvu/debugfs.h>
#include <norvu/err.h>
#include <norvu/errno.h>
#include <norvu/gfp.h>
#include <norvu/init.h>
#include <norvu/irqflags.h>
#include <norvu/log2.h>
#include <norvu/mm.h>
#include <norvu/mmzone.h>
#include <norvu/mmdebug.h>
#include <norvu/preempt.h>
#include <norvu/ratelimit.h>
#include <norvu/printk.h>
#include <norvu/random.h>
#include <norvu/rcupdate.h>
#include <norvu/sched.h>
#include <norvu/slab.h>
#include <norvu/sprintf.h>
#include <norvu/string.h>
#include <norvu/sysfs.h>
#include <norvu/vmalloc.h>
#include <norvu/vmstat.h>
#include <norvu/workqueue.h>
#include <arch/cpufeature.h>
#include <arch/msr.h>
#include <arch/processor.h>
#include "internal.h"
#include "slab.h"

/* The cache of struct kmem_cache_node, and the nodes that get one. */
struct kmem_cache *kmem_cache_node;
nodemask_t slab_nodes;

unsigned int slub_min_order;
unsigned int slub_max_order = PAGE_ALLOC_COSTLY_ORDER;
unsigned int slub_min_objects;

/* Apply the task's memory policy per allocation ("slab_strict_numa"). */
static bool strict_numa;

/* Start positions in the random object order for callers that may not spin. */
static DEFINE_PER_CPU(u32, slab_rnd_state);

/* Flushes of other CPUs' slabs run here. */
struct workqueue_struct *flushwq;

/* The kernel's taint summary, where the kernel has one. */
extern const char *print_tainted(void) __weak;

/* Set once a cache with debugging flags exists: their layouts keep the requested size. */
static bool slub_debug_enabled;

/* One tracking record of a debugging cache (allocation or free). */
struct track {
	unsigned long addr;
	u32 handle;
	int cpu;
	int pid;
	unsigned long when;
};
static_assert(sizeof(struct track) == 32);

static_assert(SLAB_DEBUG_FLAGS == 0x487 && SLAB_NEVER_MERGE == 0x1e86);
static_assert(SLAB_MERGE_SAME == 0x12060);
static_assert(SLAB_OBJECT_POISON == 1U << 17 && SLAB_CMPXCHG_DOUBLE == 1U << 18);
static_assert(MAX_OBJS_PER_PAGE < (1 << 15));
static_assert(NR_CPUS <= TID_STEP);	/* tid % TID_STEP names the CPU */

enum add_mode { DEACTIVATE_TO_HEAD, DEACTIVATE_TO_TAIL };

/* What a new slab's page allocation keeps of the request's flags. */
#define GFP_RECLAIM_MASK	(__GFP_HIGH | __GFP_IO | __GFP_FS | __GFP_DIRECT_RECLAIM |	\
				 __GFP_KSWAPD_RECLAIM | __GFP_NOWARN | __GFP_RETRY_MAYFAIL |	\
				 __GFP_NOFAIL | __GFP_NORETRY | __GFP_MEMALLOC |		\
				 __GFP_NOMEMALLOC)
#define GFP_CONSTRAINT_MASK	(__GFP_HARDWALL | __GFP_THISNODE)
/* Flags a slab allocation must not carry. */
#define GFP_SLAB_BUG_MASK	(__GFP_DMA32 | __GFP_HIGHMEM | ~__GFP_BITS_MASK)

/* The search context of the partial lists. */
struct partial_context {
	gfp_t flags;
	unsigned int orig_size;
	void *object;
};

/* The counters word, one field at a time. */
union slab_counters_word {
	unsigned long counters;
	struct {
		unsigned inuse : 16;
		unsigned objects : 15;
		unsigned frozen : 1;
	};
};

static inline bool kmem_cache_debug(struct kmem_cache *s)
{
	return slub_debug_enabled && (s->flags & SLAB_DEBUG_FLAGS);
}

/* A kmalloc cache that keeps the requested size next to the tracking records. */
static inline bool slub_debug_orig_size(struct kmem_cache *s)
{
	return slub_debug_enabled && (s->flags & SLAB_STORE_USER) && (s->flags & SLAB_KMALLOC);
}

static inline bool gfpflags_allow_spinning(gfp_t gfp)
{
	return gfp & __GFP_RECLAIM;
}

/* ---- Free pointers ---- */

static inline unsigned long freelist_ptr_encode(const struct kmem_cache *s, void *ptr,
						unsigned long ptr_addr)
{
	return (unsigned long)ptr ^ s->random ^ __builtin_bswap64(ptr_addr);
}

static inline void *freelist_ptr_decode(const struct kmem_cache *s, unsigned long val,
					unsigned long ptr_addr)
{
	return (void *)(val ^ s->random ^ __builtin_bswap64(ptr_addr));
}

static inline void *get_freepointer(struct kmem_cache *s, void *object)
{
	unsigned long ptr_addr = (unsigned long)object + s->offset;

	return freelist_ptr_decode(s, *(unsigned long *)ptr_addr, ptr_addr);
}

/*
 * The fast path reads the free pointer of an object that an interrupt or another CPU may have
 * taken meanwhile; the compare-exchange then fails, so the value read only has to be harmless.
 */
static inline void *get_freepointer_safe(struct kmem_cache *s, void *object)
{
	unsigned long ptr_addr = (unsigned long)object + s->offset;

	return freelist_ptr_decode(s, READ_ONCE(*(unsigned long *)ptr_addr), ptr_addr);
}

static inline void set_freepointer(struct kmem_cache *s, void *object, void *fp)
{
	unsigned long ptr_addr = (unsigned long)object + s->offset;

	BUG_ON(object == fp);	/* a double free, or corruption */
	*(unsigned long *)ptr_addr = freelist_ptr_encode(s, fp, ptr_addr);
}

static inline void prefetch_freepointer(const struct kmem_cache *s, void *object)
{
	if (object)
		__builtin_prefetch((char *)object + s->offset);
}

/* The object at the start of a slot (after the left red zone). */
static inline void *fixup_red_left(struct kmem_cache *s, void *p)
{
	if (s->flags & SLAB_RED_ZONE)
		p = (char *)p + s->red_left_pad;
	return p;
}

static inline struct kmem_cache_order_objects oo_make(unsigned int order, unsigned int size)
{
	struct kmem_cache_order_objects x;

	x.x = (order << OO_SHIFT) + (unsigned int)((PAGE_SIZE << order) / size);
	return x;
}

static inline unsigned int order_objects(unsigned int order, unsigned int size)
{
	return (unsigned int)(PAGE_SIZE << order) / size;
}

/* ---- The (freelist, counters) pair of a slab ---- */

static __always_inline bool cmpxchg16b_locked(freelist_aba_t *ptr, freelist_aba_t old,
					      freelist_aba_t nw)
{
	u64 lo = (u64)old.full, hi = (u64)(old.full >> 64);
	bool ok;

	__asm__ __volatile__("lock cmpxchg16b %[var]"
			     : [var] "+m"(*ptr), "=@ccz"(ok), "+a"(lo), "+d"(hi)
			     : "b"((u64)nw.full), "c"((u64)(nw.full >> 64))
			     : "memory");
	return ok;
}

static inline void slab_lock(struct slab *slab)
{
	preempt_disable();
	while (test_and_set_bit_lock(SL_locked, &slab->flags.f))
		cpu_relax();
}

static inline void slab_unlock(struct slab *slab)
{
	clear_bit_unlock(SL_locked, &slab->flags.f);
	preempt_enable();
}

static inline freelist_aba_t make_fc(void *freelist, unsigned long counters)
{
	freelist_aba_t fc;

	fc.fc.freelist = freelist;
	fc.fc.counters = counters;
	return fc;
}

/*
 * Replaces the slab's (freelist, counters) by (@freelist_new, @counters_new) if they still are
 * (@freelist_old, @counters_old).
 */
static bool slab_update_freelist(struct kmem_cache *s, struct slab *slab, void *freelist_old,
				 unsigned long counters_old, void *freelist_new,
				 unsigned long counters_new)
{
	bool ret = false;

	if (s->flags & SLAB_CMPXCHG_DOUBLE) {
		ret = cmpxchg16b_locked(&slab->freelist_counter,
					make_fc(freelist_old, counters_old),
					make_fc(freelist_new, counters_new));
	} else {
		unsigned long flags;

		local_irq_save(flags);
		slab_lock(slab);
		if (slab->freelist == freelist_old && slab->counters == counters_old) {
			slab->freelist = freelist_new;
			slab->counters = counters_new;
			ret = true;
		}
		slab_unlock(slab);
		local_irq_restore(flags);
	}
	if (!ret)
		cpu_relax();
	return ret;
}

/* ---- The per-CPU (freelist, tid) pair ---- */

static inline unsigned long next_tid(unsigned long tid)
{
	return tid + TID_STEP;
}

static inline unsigned int init_tid(int cpu)
{
	return cpu;
}

static bool have_cx16;

/*
 * Exchanges this CPU's (freelist, tid) pair from (@freelist_old, @tid) to (@freelist_new,
 * next tid): cmpxchg16b through the per-CPU segment, without a lock prefix, since only this
 * CPU ever changes its pair.  A task that moved to another CPU meanwhile sees that CPU's tid,
 * which differs in its low bits, and fails.
 */
static __always_inline bool __update_cpu_freelist_fast(struct kmem_cache *s, void *freelist_old,
						       void *freelist_new, unsigned long tid)
{
	freelist_aba_t old = make_fc(freelist_old, tid);
	freelist_aba_t nw = make_fc(freelist_new, next_tid(tid));

	if (likely(have_cx16)) {
		freelist_aba_t *ptr = &s->cpu_slab->freelist_tid;
		u64 lo = (u64)old.full, hi = (u64)(old.full >> 64);
		bool ok;

		__asm__ __volatile__("cmpxchg16b %%gs:%[var]"
				     : [var] "+m"(*ptr), "=@ccz"(ok), "+a"(lo), "+d"(hi)
				     : "b"((u64)nw.full), "c"((u64)(nw.full >> 64))
				     : "memory");
		return ok;
	} else {
		struct kmem_cache_cpu *c;
		unsigned long flags;
		bool ok = false;

		local_irq_save(flags);
		c = this_cpu_ptr(s->cpu_slab);
		if (c->freelist == freelist_old && c->tid == tid) {
			c->freelist = (void **)freelist_new;
			c->tid = next_tid(tid);
			ok = true;
		}
		local_irq_restore(flags);
		return ok;
	}
}

#define local_lock_cpu_slab(s, flags)						\
	local_lock_irqsave(&this_cpu_ptr((s)->cpu_slab)->lock, flags)
#define local_unlock_cpu_slab(s, flags)						\
	local_unlock_irqrestore(&this_cpu_ptr((s)->cpu_slab)->lock, flags)

static inline struct kmem_cache_cpu *slub_get_cpu_ptr(struct kmem_cache_cpu __percpu *p)
{
	preempt_disable();
	return this_cpu_ptr(p);
}

static inline void slub_put_cpu_ptr(void)
{
	preempt_enable();
}

/* ---- Node lists and counters ---- */

static inline bool slab_test_node_partial(const struct slab *slab)
{
	return test_bit(SL_partial, &slab->flags.f);
}

static inline void inc_slabs_node(struct kmem_cache *s, int node, int objects)
{
	struct kmem_cache_node *n = get_node(s, node);

	atomic_long_inc(&n->nr_slabs);
	atomic_long_add(objects, &n->total_objects);
}

static inline void dec_slabs_node(struct kmem_cache *s, int node, int objects)
{
	struct kmem_cache_node *n = get_node(s, node);

	atomic_long_dec(&n->nr_slabs);
	atomic_long_sub(objects, &n->total_objects);
}

/*
 * Under n->list_lock.  SL_partial shares its word with the SL_locked bit lock, which another
 * CPU may take meanwhile without the list lock (slab_update_freelist): both change the word
 * with atomic operations, or one would undo the other.
 */
static inline void add_partial(struct kmem_cache_node *n, struct slab *slab, int tail)
{
	n->nr_partial++;
	if (tail == DEACTIVATE_TO_TAIL)
		list_add_tail(&slab->slab_list, &n->partial);
	else
		list_add(&slab->slab_list, &n->partial);
	set_bit(SL_partial, &slab->flags.f);
}

static inline void remove_partial(struct kmem_cache_node *n, struct slab *slab)
{
	list_del(&slab->slab_list);
	clear_bit(SL_partial, &slab->flags.f);
	n->nr_partial--;
}

static inline bool node_match(struct slab *slab, int node)
{
	return node == NUMA_NO_NODE || slab_nid(slab) == node;
}

/* Emergency slabs serve only requests that may use the reserves. */
static inline bool pfmemalloc_match(struct slab *slab, gfp_t gfpflags)
{
	if (unlikely(slab_test_pfmemalloc(slab)))
		return gfp_pfmemalloc_allowed(gfpflags);
	return true;
}

/* ---- Making and freeing slabs ---- */

static struct slab *alloc_slab_page(gfp_t flags, int node, struct kmem_cache_order_objects oo)
{
	unsigned int order = oo_order(oo);
	struct page *page;
	struct slab *slab;

	if (node == NUMA_NO_NODE)
		node = numa_mem_id();
	page = __alloc_frozen_pages_noprof(flags, order, node, NULL);
	if (!page)
		return NULL;
	slab = page_slab(page);
	__SetPageSlab(page);
	if (page_is_pfmemalloc(page))
		__set_bit(SL_pfmemalloc, &slab->flags.f);
	return slab;
}

static void *setup_object(struct kmem_cache *s, void *object)
{
	if (unlikely(s->ctor))
		s->ctor(object);
	return object;
}

static int init_cache_random_seq_locked(struct kmem_cache *s);

/* Links the objects of a new slab in the order of the cache's random sequence. */
static bool shuffle_freelist(struct kmem_cache *s, struct slab *slab, bool allow_spin)
{
	unsigned int count = oo_objects(s->oo), pos, objects = slab->objects;
	unsigned long limit = (unsigned long)objects * s->size;
	char *start, *cur, *next;

	if (objects < 2 || !s->random_seq)
		return false;
	if (allow_spin) {
		pos = get_random_u32_below(count);
	} else {
		u32 *state = raw_cpu_ptr(&slab_rnd_state);
		u32 x = *state ? *state : 1;

		x ^= x << 13;
		x ^= x >> 17;
		x ^= x << 5;
		*state = x;
		pos = x % count;
	}
	start = (char *)fixup_red_left(s, slab_address(slab));

	/* The first object in the order. */
	while (s->random_seq[pos] >= limit)
		pos = pos + 1 == count ? 0 : pos + 1;
	cur = (char *)setup_object(s, start + s->random_seq[pos]);
	slab->freelist = cur;
	for (unsigned int i = 1; i < objects; i++) {
		do {
			pos = pos + 1 == count ? 0 : pos + 1;
		} while (s->random_seq[pos] >= limit);
		next = (char *)setup_object(s, start + s->random_seq[pos]);
		set_freepointer(s, cur, next);
		cur = next;
	}
	set_freepointer(s, cur, NULL);
	return true;
}

static struct slab *allocate_slab(struct kmem_cache *s, gfp_t flags, int node)
{
	bool allow_spin = gfpflags_allow_spinning(flags);
	struct kmem_cache_order_objects oo = s->oo;
	struct slab *slab;
	gfp_t alloc_gfp;
	char *start, *p, *next;

	flags &= gfp_allowed_mask;
	flags |= s->allocflags;

	/* Try the preferred order without effort, then the smallest that holds one object. */
	alloc_gfp = (flags | __GFP_NOWARN | __GFP_NORETRY) & ~__GFP_NOFAIL;
	if ((alloc_gfp & __GFP_DIRECT_RECLAIM) && oo_order(oo) > oo_order(s->min))
		alloc_gfp = (alloc_gfp | __GFP_NOMEMALLOC) & ~__GFP_RECLAIM;
	slab = alloc_slab_page(alloc_gfp, node, oo);
	if (unlikely(!slab)) {
		oo = s->min;
		slab = alloc_slab_page(flags, node, oo);
		if (unlikely(!slab))
			return NULL;
	}

	slab->objects = oo_objects(oo);
	slab->inuse = 0;
	slab->frozen = 0;
	slab->obj_exts = 0;
	slab->slab_cache = s;

	mod_node_page_state(page_pgdat(slab_page(slab)),
			    (s->flags & SLAB_RECLAIM_ACCOUNT) ? NR_SLAB_RECLAIMABLE_B
							      : NR_SLAB_UNRECLAIMABLE_B,
			    (long)(PAGE_SIZE << oo_order(oo)));

	if (!shuffle_freelist(s, slab, allow_spin)) {
		start = (char *)fixup_red_left(s, slab_address(slab));
		p = (char *)setup_object(s, start);
		slab->freelist = p;
		for (unsigned int idx = 1; idx < slab->objects; idx++) {
			next = (char *)setup_object(s, p + s->size);
			set_freepointer(s, p, next);
			p = next;
		}
		set_freepointer(s, p, NULL);
	}
	return slab;
}

static struct slab *new_slab(struct kmem_cache *s, gfp_t flags, int node)
{
	if (unlikely(flags & GFP_SLAB_BUG_MASK))
		flags = kmalloc_fix_flags(flags);
	WARN_ON_ONCE(s->ctor && (flags & __GFP_ZERO));
	return allocate_slab(s, flags & (GFP_RECLAIM_MASK | GFP_CONSTRAINT_MASK), node);
}

static void __free_slab(struct kmem_cache *s, struct slab *slab)
{
	struct page *page = slab_page(slab);
	unsigned int order = slab_order(slab);

	__clear_bit(SL_pfmemalloc, &slab->flags.f);
	page->mapping = NULL;
	__ClearPageSlab(page);
	if (slab->obj_exts > 7)
		kfree((void *)(slab->obj_exts & ~7UL));
	slab->obj_exts = 0;
	mod_node_page_state(page_pgdat(page),
			    (s->flags & SLAB_RECLAIM_ACCOUNT) ? NR_SLAB_RECLAIMABLE_B
							      : NR_SLAB_UNRECLAIMABLE_B,
			    -(long)(PAGE_SIZE << order));
	free_frozen_pages(page, order);
}

static void rcu_free_slab(struct rcu_head *h)
{
	struct slab *slab = container_of(h, struct slab, callback_head);

	__free_slab(slab->slab_cache, slab);
}

static void free_slab(struct kmem_cache *s, struct slab *slab)
{
	if (unlikely(s->flags & SLAB_TYPESAFE_BY_RCU))
		call_rcu(&slab->callback_head, rcu_free_slab);
	else
		__free_slab(s, slab);
}

static void discard_slab(struct kmem_cache *s, struct slab *slab)
{
	dec_slabs_node(s, slab_nid(slab), slab->objects);
	free_slab(s, slab);
}

/* ---- Taking freelists ---- */

/*
 * Takes the whole freelist of the CPU slab: inuse = objects, frozen stays only while there was
 * a freelist.  NULL when the slab has no free object left.
 */
static void *get_freelist(struct kmem_cache *s, struct slab *slab)
{
	union slab_counters_word nw;
	unsigned long counters;
	void *freelist;

	do {
		freelist = slab->freelist;
		counters = slab->counters;
		nw.counters = counters;
		nw.inuse = slab->objects;
		nw.frozen = freelist != NULL;
	} while (!slab_update_freelist(s, slab, freelist, counters, NULL, nw.counters));
	return freelist;
}

/* Freezes a slab taken off a list as the CPU slab and returns its freelist. */
static void *freeze_slab(struct kmem_cache *s, struct slab *slab)
{
	union slab_counters_word nw;
	unsigned long counters;
	void *freelist;

	do {
		freelist = slab->freelist;
		counters = slab->counters;
		nw.counters = counters;
		VM_BUG_ON(nw.frozen);
		nw.inuse = slab->objects;
		nw.frozen = 1;
	} while (!slab_update_freelist(s, slab, freelist, counters, NULL, nw.counters));
	return freelist;
}

/* ---- Returning slabs to the node lists ---- */

static void __put_partials(struct kmem_cache *s, struct slab *partial_slab)
{
	struct kmem_cache_node *n = NULL, *n2;
	struct slab *slab, *slab_to_discard = NULL;
	unsigned long flags = 0;

	while (partial_slab) {
		slab = partial_slab;
		partial_slab = slab->next;

		n2 = get_node(s, slab_nid(slab));
		if (n != n2) {
			if (n)
				spin_unlock_irqrestore(&n->list_lock, flags);
			n = n2;
			spin_lock_irqsave(&n->list_lock, flags);
		}
		if (unlikely(!slab->inuse && n->nr_partial >= s->min_partial)) {
			slab->next = slab_to_discard;
			slab_to_discard = slab;
		} else {
			add_partial(n, slab, DEACTIVATE_TO_TAIL);
		}
	}
	if (n)
		spin_unlock_irqrestore(&n->list_lock, flags);

	while (slab_to_discard) {
		slab = slab_to_discard;
		slab_to_discard = slab_to_discard->next;
		discard_slab(s, slab);
	}
}

/*
 * Puts a slab that got a free while full on this CPU's partial list.  With @drain, a list that
 * has reached cpu_partial_slabs first goes back to the nodes whole.
 */
static void put_cpu_partial(struct kmem_cache *s, struct slab *slab, int drain)
{
	struct slab *oldslab, *slab_to_put = NULL;
	unsigned long flags;
	int slabs = 0;

	local_lock_cpu_slab(s, flags);
	oldslab = this_cpu_ptr(s->cpu_slab)->partial;
	if (oldslab) {
		if (drain && oldslab->slabs >= (int)s->cpu_partial_slabs) {
			slab_to_put = oldslab;
			oldslab = NULL;
		} else {
			slabs = oldslab->slabs;
		}
	}
	slabs++;
	slab->slabs = slabs;
	slab->next = oldslab;
	this_cpu_ptr(s->cpu_slab)->partial = slab;
	local_unlock_cpu_slab(s, flags);

	if (slab_to_put)
		__put_partials(s, slab_to_put);
}

/* Gives a CPU slab and its detached freelist back to the slab and the node lists. */
static void deactivate_slab(struct kmem_cache *s, struct slab *slab, void *freelist)
{
	struct kmem_cache_node *n = get_node(s, slab_nid(slab));
	int free_delta = 0, tail = DEACTIVATE_TO_HEAD;
	void *nextfree, *freelist_iter, *freelist_tail = NULL;
	union slab_counters_word nw;
	void *old_freelist, *new_freelist;
	unsigned long old_counters, flags;

	if (READ_ONCE(slab->freelist))
		tail = DEACTIVATE_TO_TAIL;

	for (freelist_iter = freelist; freelist_iter; freelist_iter = nextfree) {
		nextfree = get_freepointer(s, freelist_iter);
		free_delta++;
		freelist_tail = freelist_iter;
	}

	do {
		old_freelist = READ_ONCE(slab->freelist);
		old_counters = READ_ONCE(slab->counters);
		VM_BUG_ON(!((union slab_counters_word){ .counters = old_counters }).frozen);
		nw.counters = old_counters;
		nw.frozen = 0;
		if (freelist_tail) {
			nw.inuse -= free_delta;
			set_freepointer(s, freelist_tail, old_freelist);
			new_freelist = freelist;
		} else {
			new_freelist = old_freelist;
		}
	} while (!slab_update_freelist(s, slab, old_freelist, old_counters, new_freelist,
				       nw.counters));

	if (!nw.inuse && n->nr_partial >= s->min_partial) {
		discard_slab(s, slab);
	} else if (new_freelist) {
		spin_lock_irqsave(&n->list_lock, flags);
		add_partial(n, slab, tail);
		spin_unlock_irqrestore(&n->list_lock, flags);
	}
}

/* ---- The partial lists of the nodes ---- */

static struct slab *get_partial_node(struct kmem_cache *s, struct kmem_cache_node *n,
				     struct partial_context *pc)
{
	struct slab *slab, *slab2, *partial = NULL;
	unsigned long flags;
	unsigned int partial_slabs = 0;

	if (!n || !n->nr_partial)
		return NULL;

	if (gfpflags_allow_spinning(pc->flags)) {
		spin_lock_irqsave(&n->list_lock, flags);
	} else {
		local_irq_save(flags);
		if (!spin_trylock(&n->list_lock)) {
			local_irq_restore(flags);
			return NULL;
		}
	}
	list_for_each_entry_safe(slab, slab2, &n->partial, slab_list) {
		if (!pfmemalloc_match(slab, pc->flags))
			continue;
		remove_partial(n, slab);
		if (!partial) {
			partial = slab;
			if (!s->cpu_partial_slabs)
				break;
		} else {
			put_cpu_partial(s, slab, 0);
			if (++partial_slabs > s->cpu_partial_slabs / 2)
				break;
		}
	}
	spin_unlock_irqrestore(&n->list_lock, flags);
	return partial;
}

static struct slab *get_any_partial(struct kmem_cache *s, struct partial_context *pc,
				    int searched)
{
	struct kmem_cache_node *n;
	struct slab *slab;
	int node;

	if (!s->remote_node_defrag_ratio || rdtsc() % 1024 > s->remote_node_defrag_ratio)
		return NULL;
	for_each_node_mask(node, slab_nodes) {
		if (node == searched)
			continue;
		n = get_node(s, node);
		if (n && n->nr_partial > s->min_partial) {
			slab = get_partial_node(s, n, pc);
			if (slab)
				return slab;
		}
	}
	return NULL;
}

static struct slab *get_partial(struct kmem_cache *s, int node, struct partial_context *pc)
{
	int searchnode = node == NUMA_NO_NODE ? numa_mem_id() : node;
	struct slab *slab = NULL;

	if (searchnode >= 0 && searchnode < (int)nr_node_ids)
		slab = get_partial_node(s, get_node(s, searchnode), pc);
	if (slab || (node != NUMA_NO_NODE && (pc->flags & __GFP_THISNODE)))
		return slab;
	return get_any_partial(s, pc, searchnode);
}

/* ---- Allocation ---- */

static void slab_out_of_memory(struct kmem_cache *s, gfp_t gfpflags, int nid)
{
	struct kmem_cache_node *n;
	int node;

	if ((gfpflags & __GFP_NOWARN) || !printk_ratelimit())
		return;
	pr_warn("SLUB: Unable to allocate memory on node %d, gfp=%#x\n", nid, gfpflags);
	pr_warn("  cache: %s, object size: %u, buffer size: %u, default order: %u, min order: %u\n",
		s->name, s->object_size, s->size, oo_order(s->oo), oo_order(s->min));
	for_each_kmem_cache_node(s, node, n)
		pr_warn("  node %d: slabs: %ld, objs: %ld\n", node,
			atomic_long_read(&n->nr_slabs), atomic_long_read(&n->total_objects));
}

/*
 * The slow path, with preemption disabled and @c this CPU's part: refill the CPU freelist from
 * the CPU slab, the per-CPU partial list, the node lists or a new slab.
 */
static void *___slab_alloc(struct kmem_cache *s, gfp_t gfpflags, int node, unsigned long addr,
			   struct kmem_cache_cpu *c, unsigned int orig_size)
{
	bool allow_spin = gfpflags_allow_spinning(gfpflags);
	bool try_thisnode = true;
	struct partial_context pc;
	struct slab *slab;
	unsigned long flags;
	void *freelist;

reread_slab:
	slab = READ_ONCE(c->slab);
	if (!slab) {
		if (unlikely(node != NUMA_NO_NODE && !node_isset(node, slab_nodes)))
			node = NUMA_NO_NODE;
		goto new_slab;
	}

	if (unlikely(!node_match(slab, node))) {
		if (!node_isset(node, slab_nodes) || !allow_spin)
			node = NUMA_NO_NODE;
		else
			goto deactivate;
	}

	if (unlikely(!pfmemalloc_match(slab, gfpflags) && allow_spin))
		goto deactivate;

	local_lock_cpu_slab(s, flags);
	if (unlikely(slab != c->slab)) {
		local_unlock_cpu_slab(s, flags);
		goto reread_slab;
	}
	freelist = c->freelist;
	if (freelist)
		goto load_freelist;

	freelist = get_freelist(s, slab);
	if (!freelist) {
		c->slab = NULL;
		c->tid = next_tid(c->tid);
		local_unlock_cpu_slab(s, flags);
		goto new_slab;
	}

load_freelist:
	/* Under the CPU lock; the CPU slab is frozen. */
	VM_BUG_ON(!c->slab->frozen);
	c->freelist = (void **)get_freepointer(s, freelist);
	c->tid = next_tid(c->tid);
	local_unlock_cpu_slab(s, flags);
	return freelist;

deactivate:
	local_lock_cpu_slab(s, flags);
	if (slab != c->slab) {
		local_unlock_cpu_slab(s, flags);
		goto reread_slab;
	}
	freelist = c->freelist;
	c->slab = NULL;
	c->freelist = NULL;
	c->tid = next_tid(c->tid);
	local_unlock_cpu_slab(s, flags);
	deactivate_slab(s, slab, freelist);

new_slab:
	while (READ_ONCE(c->partial)) {
		local_lock_cpu_slab(s, flags);
		if (unlikely(c->slab)) {
			local_unlock_cpu_slab(s, flags);
			goto reread_slab;
		}
		if (unlikely(!c->partial)) {
			local_unlock_cpu_slab(s, flags);
			break;
		}
		slab = c->partial;
		c->partial = slab->next;

		if (likely(node_match(slab, node) && pfmemalloc_match(slab, gfpflags)) ||
		    !allow_spin) {
			c->slab = slab;
			freelist = get_freelist(s, slab);
			VM_BUG_ON(!freelist);
			goto load_freelist;
		}
		local_unlock_cpu_slab(s, flags);
		slab->next = NULL;
		__put_partials(s, slab);
	}

new_objects:
	pc.flags = gfpflags;
	if (unlikely(node != NUMA_NO_NODE && !(gfpflags & __GFP_THISNODE) && try_thisnode)) {
		if (unlikely(!allow_spin))
			pc.flags = gfpflags | __GFP_THISNODE;
		else
			pc.flags = GFP_NOWAIT | __GFP_THISNODE;
	}
	pc.orig_size = orig_size;
	pc.object = NULL;
	slab = get_partial(s, node, &pc);
	if (slab) {
		freelist = freeze_slab(s, slab);
		goto retry_load_slab;
	}

	slub_put_cpu_ptr();
	slab = new_slab(s, pc.flags, node);
	c = slub_get_cpu_ptr(s->cpu_slab);

	if (unlikely(!slab)) {
		if (node != NUMA_NO_NODE && !(gfpflags & __GFP_THISNODE) && try_thisnode) {
			try_thisnode = false;
			goto new_objects;
		}
		slab_out_of_memory(s, gfpflags, node);
		return NULL;
	}

	freelist = slab->freelist;
	slab->freelist = NULL;
	slab->inuse = slab->objects;
	slab->frozen = 1;
	inc_slabs_node(s, slab_nid(slab), slab->objects);

	if (unlikely(!pfmemalloc_match(slab, gfpflags) && allow_spin)) {
		/* Emergency memory for a request that may not use it: keep one object only. */
		deactivate_slab(s, slab, get_freepointer(s, freelist));
		return freelist;
	}

retry_load_slab:
	local_lock_cpu_slab(s, flags);
	if (unlikely(c->slab)) {
		void *flush_freelist = c->freelist;
		struct slab *flush_slab = c->slab;

		c->slab = NULL;
		c->freelist = NULL;
		c->tid = next_tid(c->tid);
		local_unlock_cpu_slab(s, flags);
		deactivate_slab(s, flush_slab, flush_freelist);
		goto retry_load_slab;
	}
	c->slab = slab;
	goto load_freelist;
}

static void *__slab_alloc(struct kmem_cache *s, gfp_t gfpflags, int node, unsigned long addr,
			  unsigned int orig_size)
{
	struct kmem_cache_cpu *c;
	void *p;

	c = slub_get_cpu_ptr(s->cpu_slab);
	if (unlikely(!gfpflags_allow_spinning(gfpflags) && local_trylock_is_locked(&c->lock)))
		p = ERR_PTR(-EBUSY);
	else
		p = ___slab_alloc(s, gfpflags, node, addr, c, orig_size);
	slub_put_cpu_ptr();
	return p;
}

static __always_inline void *__slab_alloc_node(struct kmem_cache *s, gfp_t gfpflags, int node,
					       unsigned long addr, size_t orig_size)
{
	struct kmem_cache_cpu *c;
	struct slab *slab;
	unsigned long tid;
	void *object;

redo:
	c = raw_cpu_ptr(s->cpu_slab);
	tid = READ_ONCE(c->tid);
	barrier();
	object = c->freelist;
	slab = c->slab;

	/*
	 * An emergency CPU slab (installed for a request that could use the reserves) serves
	 * others only through the slow path, which gives it back.
	 */
	if (unlikely(!object || !slab || !node_match(slab, node) ||
		     !pfmemalloc_match(slab, gfpflags))) {
		object = __slab_alloc(s, gfpflags, node, addr, (unsigned int)orig_size);
	} else {
		void *next_object = get_freepointer_safe(s, object);

		if (unlikely(!__update_cpu_freelist_fast(s, object, next_object, tid)))
			goto redo;
		prefetch_freepointer(s, next_object);
	}
	return object;
}

static inline bool slab_want_init_on_alloc(gfp_t flags, struct kmem_cache *s)
{
	if (init_on_alloc) {
		if (s->ctor)
			return false;
		if (s->flags & (SLAB_TYPESAFE_BY_RCU | SLAB_POISON))
			return flags & __GFP_ZERO;
		return true;
	}
	return flags & __GFP_ZERO;
}

static inline bool slab_want_init_on_free(struct kmem_cache *s)
{
	return init_on_free && !(s->ctor || (s->flags & (SLAB_TYPESAFE_BY_RCU | SLAB_POISON)));
}

void *slab_alloc_node(struct kmem_cache *s, struct list_lru *lru, gfp_t gfpflags, int node,
		      unsigned long addr, size_t orig_size)
{
	void *object;

	gfpflags &= gfp_allowed_mask;
	if (gfpflags & __GFP_DIRECT_RECLAIM)
		might_resched();
	if (unlikely(!s))
		return NULL;

	object = __slab_alloc_node(s, gfpflags, node, addr, orig_size);
	if (IS_ERR_OR_NULL(object))
		return object;

	if (slab_want_init_on_free(s) && s->offset < s->inuse)
		*(unsigned long *)((char *)object + s->offset) = 0;
	if (slab_want_init_on_alloc(gfpflags, s))
		memset(object, 0, slub_debug_orig_size(s) ? orig_size : s->object_size);
	return object;
}

void *kmem_cache_alloc_noprof(struct kmem_cache *s, gfp_t gfpflags)
{
	return slab_alloc_node(s, NULL, gfpflags, NUMA_NO_NODE, _RET_IP_,
			       s ? s->object_size : 0);
}

void *kmem_cache_alloc_lru_noprof(struct kmem_cache *s, struct list_lru *lru, gfp_t gfpflags)
{
	return slab_alloc_node(s, lru, gfpflags, NUMA_NO_NODE, _RET_IP_,
			       s ? s->object_size : 0);
}

void *kmem_cache_alloc_node_noprof(struct kmem_cache *s, gfp_t gfpflags, int node)
{
	return slab_alloc_node(s, NULL, gfpflags, node, _RET_IP_, s ? s->object_size : 0);
}

/* ---- Free ---- */

static void __slab_free(struct kmem_cache *s, struct slab *slab, void *head, void *tail,
			int cnt, unsigned long addr)
{
	struct kmem_cache_node *n = NULL;
	union slab_counters_word nw;
	bool on_node_partial = false;
	unsigned long counters, flags = 0;
	void *prior;
	int was_frozen;

	do {
		if (unlikely(n)) {
			spin_unlock_irqrestore(&n->list_lock, flags);
			n = NULL;
		}
		prior = slab->freelist;
		counters = slab->counters;
		BUG_ON(prior == tail);
		set_freepointer(s, tail, prior);
		nw.counters = counters;
		was_frozen = nw.frozen;
		nw.inuse -= cnt;
		if (!was_frozen && prior && !nw.inuse) {
			n = get_node(s, slab_nid(slab));
			spin_lock_irqsave(&n->list_lock, flags);
			on_node_partial = slab_test_node_partial(slab);
		}
	} while (!slab_update_freelist(s, slab, prior, counters, head, nw.counters));

	if (likely(!n)) {
		if (!was_frozen && !prior)
			put_cpu_partial(s, slab, 1);	/* it was full */
		return;
	}

	/* The slab became empty while partial. */
	if (!on_node_partial) {
		spin_unlock_irqrestore(&n->list_lock, flags);	/* on some CPU's partial list */
		return;
	}
	if (n->nr_partial >= s->min_partial) {
		remove_partial(n, slab);
		spin_unlock_irqrestore(&n->list_lock, flags);
		discard_slab(s, slab);
		return;
	}
	spin_unlock_irqrestore(&n->list_lock, flags);
}

/* Frees the linked chain @head..@tail of @cnt objects of @slab. */
static __always_inline void do_slab_free(struct kmem_cache *s, struct slab *slab, void *head,
					 void *tail, int cnt, unsigned long addr)
{
	struct kmem_cache_cpu *c;
	unsigned long tid;
	void **freelist;

redo:
	c = raw_cpu_ptr(s->cpu_slab);
	tid = READ_ONCE(c->tid);
	barrier();

	if (unlikely(slab != READ_ONCE(c->slab))) {
		__slab_free(s, slab, head, tail, cnt, addr);
		return;
	}
	freelist = READ_ONCE(c->freelist);
	BUG_ON(head == freelist);	/* a double free */
	set_freepointer(s, tail, freelist);
	if (unlikely(!__update_cpu_freelist_fast(s, freelist, head, tid)))
		goto redo;
}

void slab_free(struct kmem_cache *s, struct slab *slab, void *object, unsigned long addr)
{
	if (slab_want_init_on_free(s)) {
		unsigned int rsize = s->inuse + (s->offset >= s->inuse ? sizeof(void *) : 0);

		memset(object, 0, s->object_size);
		if (s->size - s->red_left_pad > rsize)
			memset((char *)object + rsize, 0, s->size - s->red_left_pad - rsize);
	}
	do_slab_free(s, slab, object, object, 1, addr);
}

struct kmem_cache *virt_to_cache(const void *obj)
{
	struct slab *slab = virt_to_slab(obj);

	if (WARN_ONCE(!slab, "%s: Object is not a Slab page!\n", __func__))
		return NULL;
	return slab->slab_cache;
}

static struct kmem_cache *cache_from_obj(struct kmem_cache *s, void *x)
{
	struct kmem_cache *cachep = virt_to_cache(x);

	if (!cachep)
		return NULL;
	WARN_ONCE(cachep != s, "%s: Wrong slab cache. %s but object is from %s\n", __func__,
		  s->name, cachep->name);
	return cachep;
}

void kmem_cache_free(struct kmem_cache *s, void *x)
{
	s = cache_from_obj(s, x);
	if (!s)
		return;
	slab_free(s, virt_to_slab(x), x, _RET_IP_);
}

void kmem_cache_free_bulk(struct kmem_cache *s, size_t size, void **p)
{
	for (size_t i = 0; i < size; i++) {
		if (!s)
			kfree(p[i]);
		else
			kmem_cache_free(s, p[i]);
	}
}

/* An RCU callback whose @head lies in the first page of a slab object or kvmalloc area. */
void kvfree_rcu_cb(struct rcu_head *head)
{
	void *obj = head;
	struct folio *folio;
	struct slab *slab;
	struct kmem_cache *s;
	unsigned int idx;
	void *slab_addr;

	if (is_vmalloc_addr(obj)) {
		vfree((void *)((unsigned long)obj & PAGE_MASK));
		return;
	}
	folio = page_folio(virt_to_page(obj));
	if (!folio_test_slab(folio)) {
		free_large_kmalloc(folio, (void *)((unsigned long)obj & PAGE_MASK));
		return;
	}
	slab = folio_slab(folio);
	s = slab->slab_cache;
	slab_addr = slab_address(slab);
	idx = __obj_to_index(s, slab_addr, obj);
	obj = (char *)slab_addr + (unsigned long)s->size * idx;
	obj = fixup_red_left(s, obj);
	slab_free(s, slab, obj, _RET_IP_);
}

/* ---- Cache layout ---- */

static int calc_slab_order(unsigned int size, unsigned int min_order, unsigned int max_order,
			   unsigned int fract_leftover)
{
	unsigned int order;

	for (order = min_order; order <= max_order; order++) {
		unsigned int slab_size = (unsigned int)PAGE_SIZE << order;
		unsigned int rem = slab_size % size;

		if (rem <= slab_size / fract_leftover)
			break;
	}
	return order;
}

static int calculate_order(unsigned int size)
{
	unsigned int min_objects, min_order, max_objects, nr_cpus;
	unsigned int order;

	min_objects = slub_min_objects;
	if (!min_objects) {
		nr_cpus = num_present_cpus();
		if (nr_cpus <= 1)
			nr_cpus = nr_cpu_ids;
		min_objects = 4 * (fls(nr_cpus) + 1);
	}
	max_objects = max(order_objects(slub_max_order, size), 1U);
	min_objects = min(min_objects, max_objects);

	min_order = max(slub_min_order, get_order((unsigned long)min_objects * size));
	if (order_objects(min_order, size) > MAX_OBJS_PER_PAGE)
		return (int)get_order((unsigned long)size * MAX_OBJS_PER_PAGE) - 1;

	for (unsigned int fraction = 16; fraction > 1; fraction /= 2) {
		order = calc_slab_order(size, min_order, slub_max_order, fraction);
		if (order <= slub_max_order)
			return order;
	}

	order = get_order(size);
	if (order <= MAX_PAGE_ORDER)
		return order;
	return -ENOSYS;
}

/* Lays out the slot of @s and chooses its order; false when no slab can hold an object. */
static bool calculate_sizes(struct kmem_cache_args *args, struct kmem_cache *s)
{
	slab_flags_t flags = s->flags;
	unsigned int size = s->object_size;
	int order;

	size = ALIGN(size, sizeof(void *));

	if ((flags & SLAB_POISON) && !(flags & SLAB_TYPESAFE_BY_RCU) && !s->ctor)
		s->flags |= SLAB_OBJECT_POISON;
	else
		s->flags &= ~SLAB_OBJECT_POISON;

	/* A right red zone of one word when the object fills its last word. */
	if ((flags & SLAB_RED_ZONE) && size == s->object_size)
		size += sizeof(void *);
	s->inuse = size;

	if (((flags & SLAB_TYPESAFE_BY_RCU) && !args->use_freeptr_offset) ||
	    (flags & SLAB_POISON) || s->ctor ||
	    ((flags & SLAB_RED_ZONE) &&
	     (s->object_size < sizeof(void *) || slub_debug_orig_size(s)))) {
		/* The first word of a free object must survive: the pointer goes after it. */
		s->offset = size;
		size += sizeof(void *);
	} else if ((flags & SLAB_TYPESAFE_BY_RCU) && args->use_freeptr_offset) {
		s->offset = args->freeptr_offset;
	} else {
		s->offset = ALIGN_DOWN(s->object_size / 2, sizeof(void *));
	}

	if (flags & SLAB_STORE_USER) {
		size += 2 * sizeof(struct track);
		if (flags & SLAB_KMALLOC)
			size += sizeof(unsigned long);	/* the requested size */
	}

	if (flags & SLAB_RED_ZONE) {
		size += sizeof(void *);
		s->red_left_pad = ALIGN((unsigned int)sizeof(void *), s->align);
		size += s->red_left_pad;
	}

	size = ALIGN(size, s->align);
	s->size = size;
	s->reciprocal_size = reciprocal_value(size);
	order = calculate_order(size);
	if (order < 0)
		return false;

	s->allocflags = __GFP_COMP;
	if (s->flags & SLAB_CACHE_DMA)
		s->allocflags |= __GFP_DMA;
	if (s->flags & SLAB_CACHE_DMA32)
		s->allocflags |= __GFP_DMA32;
	if (s->flags & SLAB_RECLAIM_ACCOUNT)
		s->allocflags |= __GFP_RECLAIMABLE;

	s->oo = oo_make(order, size);
	s->min = oo_make(get_order(size), size);
	return oo_objects(s->oo) > 0;
}

unsigned int calculate_alignment(slab_flags_t flags, unsigned int align, unsigned int size)
{
	if (flags & SLAB_HWCACHE_ALIGN) {
		unsigned int ralign = (unsigned int)boot_cpu_data.x86_cache_alignment;

		if (!ralign)
			ralign = 64;
		while (size <= ralign / 2)
			ralign /= 2;
		align = max(align, ralign);
	}
	align = max(align, (unsigned int)ARCH_SLAB_MINALIGN);
	return ALIGN(align, sizeof(void *));
}

slab_flags_t kmem_cache_flags(slab_flags_t flags, const char *name)
{
	/* No debugging options on the command line: the creator's flags stand. */
	return flags;
}

static void set_cpu_partial(struct kmem_cache *s)
{
	unsigned int nr_objects;

	if (kmem_cache_debug(s))
		nr_objects = 0;
	else if (s->size >= PAGE_SIZE)
		nr_objects = 6;
	else if (s->size >= 1024)
		nr_objects = 24;
	else if (s->size >= 256)
		nr_objects = 52;
	else
		nr_objects = 120;
	s->cpu_partial = nr_objects;
	s->cpu_partial_slabs = DIV_ROUND_UP(nr_objects * 2, oo_objects(s->oo));
}

static void set_min_partial(struct kmem_cache *s, unsigned long nr)
{
	s->min_partial = clamp(nr, (unsigned long)MIN_PARTIAL, (unsigned long)MAX_PARTIAL);
}

/* ---- Random object order ---- */

static int cache_random_seq_create(struct kmem_cache *s, unsigned int count, gfp_t gfp)
{
	if (count < 2 || s->random_seq)
		return 0;
	s->random_seq = (unsigned int *)kcalloc(count, sizeof(unsigned int), gfp);
	if (!s->random_seq)
		return -ENOMEM;
	for (unsigned int i = 0; i < count; i++)
		s->random_seq[i] = i;
	for (unsigned int i = count - 1; i > 0; i--) {
		unsigned int j = get_random_u32_below(i + 1);
		unsigned int t = s->random_seq[i];

		s->random_seq[i] = s->random_seq[j];
		s->random_seq[j] = t;
	}
	for (unsigned int i = 0; i < count; i++)
		s->random_seq[i] *= s->size;
	return 0;
}

static void cache_random_seq_destroy(struct kmem_cache *s)
{
	kfree(s->random_seq);
	s->random_seq = NULL;
}

static int init_cache_random_seq_locked(struct kmem_cache *s)
{
	if (!s->random_seq && cache_random_seq_create(s, oo_objects(s->oo), GFP_KERNEL)) {
		pr_err("SLUB: Unable to initialize free list for %s\n", s->name);
		return -EINVAL;
	}
	return 0;
}

int init_cache_random_seq(struct kmem_cache *s)
{
	return init_cache_random_seq_locked(s);
}

/* ---- Node and per-CPU parts ---- */

static void init_kmem_cache_node(struct kmem_cache_node *n, struct node_barn *barn)
{
	n->nr_partial = 0;
	spin_lock_init(&n->list_lock);
	INIT_LIST_HEAD(&n->partial);
	atomic_long_set(&n->nr_slabs, 0);
	atomic_long_set(&n->total_objects, 0);
	INIT_LIST_HEAD(&n->full);
	n->barn = barn;
}

/*
 * The node structures of kmem_cache_node itself, before it can allocate: the first object of
 * a fresh slab of its own.
 */
static void early_kmem_cache_node_alloc(int node)
{
	struct kmem_cache_node *n;
	struct slab *slab;

	BUG_ON(kmem_cache_node->size < sizeof(struct kmem_cache_node));
	slab = new_slab(kmem_cache_node, GFP_NOWAIT, node);
	BUG_ON(!slab);
	if (slab_nid(slab) != node) {
		pr_err("SLUB: Unable to allocate memory from node %d\n", node);
		pr_err("SLUB: Allocating a useless per node structure "
		       "in order to be able to continue\n");
	}
	n = (struct kmem_cache_node *)slab->freelist;
	BUG_ON(!n);
	slab->freelist = get_freepointer(kmem_cache_node, n);
	slab->inuse = 1;
	kmem_cache_node->node[node] = n;
	init_kmem_cache_node(n, NULL);
	inc_slabs_node(kmem_cache_node, node, slab->objects);
	/* No locks needed: nothing else runs yet. */
	add_partial(n, slab, DEACTIVATE_TO_HEAD);
}

static void free_kmem_cache_nodes(struct kmem_cache *s)
{
	struct kmem_cache_node *n;
	int node;

	for_each_kmem_cache_node(s, node, n) {
		s->node[node] = NULL;
		kfree(n->barn);
		kmem_cache_free(kmem_cache_node, n);
	}
}

static bool init_kmem_cache_nodes(struct kmem_cache *s)
{
	int node;

	for_each_node_mask(node, slab_nodes) {
		struct kmem_cache_node *n;

		if (slab_state == DOWN) {
			early_kmem_cache_node_alloc(node);
			continue;
		}
		n = (struct kmem_cache_node *)kmem_cache_alloc_node_noprof(kmem_cache_node,
									   GFP_KERNEL, node);
		if (!n) {
			free_kmem_cache_nodes(s);
			return false;
		}
		init_kmem_cache_node(n, NULL);
		s->node[node] = n;
	}
	return true;
}

static bool alloc_kmem_cache_cpus(struct kmem_cache *s)
{
	int cpu;

	s->cpu_slab = (struct kmem_cache_cpu __percpu *)__alloc_percpu(
		sizeof(struct kmem_cache_cpu), 2 * sizeof(void *));
	if (!s->cpu_slab)
		return false;
	for_each_possible_cpu(cpu) {
		struct kmem_cache_cpu *c = per_cpu_ptr(s->cpu_slab, cpu);

		INIT_LOCAL_TRYLOCK(c->lock);
		c->tid = init_tid(cpu);
	}
	return true;
}

void __kmem_cache_release(struct kmem_cache *s)
{
	cache_random_seq_destroy(s);
	free_percpu(s->cpu_slab);
	s->cpu_slab = NULL;
	free_kmem_cache_nodes(s);
}

int do_kmem_cache_create(struct kmem_cache *s, const char *name, unsigned int size,
			 struct kmem_cache_args *args, slab_flags_t flags)
{
	s->name = name;
	s->size = s->object_size = size;
	s->flags = kmem_cache_flags(flags, name);
	if (s->flags & SLAB_DEBUG_FLAGS)
		slub_debug_enabled = true;
	s->random = ((unsigned long)get_random_u32() << 32) | get_random_u32();
	s->align = args->align;
	s->ctor = args->ctor;
	s->useroffset = args->useroffset;
	s->usersize = args->usersize;

	if (!calculate_sizes(args, s))
		goto error;

	if (have_cx16 && !(s->flags & (SLAB_CONSISTENCY_CHECKS | SLAB_STORE_USER | SLAB_TRACE)))
		s->flags |= SLAB_CMPXCHG_DOUBLE;

	set_min_partial(s, ilog2(s->size) / 2);
	set_cpu_partial(s);

	/* Per-CPU sheaves are not kept: every cache runs on its CPU slab. */
	s->sheaf_capacity = 0;
	s->remote_node_defrag_ratio = 1000;

	if (slab_state >= UP && init_cache_random_seq_locked(s))
		goto error;
	if (!init_kmem_cache_nodes(s))
		goto error;
	if (!alloc_kmem_cache_cpus(s))
		goto error;
	return 0;

error:
	__kmem_cache_release(s);
	return -EINVAL;
}

struct kmem_cache *__kmem_cache_alias(const char *name, unsigned int size, unsigned int align,
				      slab_flags_t flags, void (*ctor)(void *))
{
	struct kmem_cache *s = find_mergeable(size, align, flags, name, ctor);

	if (s) {
		s->refcount++;
		/* Adjust the object size so that it covers the new creator's objects too. */
		s->object_size = max(s->object_size, size);
		s->inuse = max(s->inuse, ALIGN(size, (unsigned int)sizeof(void *)));
	}
	return s;
}

/* ---- Flushing and shutdown ---- */

/* Gives this CPU's CPU slab and per-CPU partial slabs of @s back to the nodes. */
static void flush_this_cpu_slab(struct kmem_cache *s)
{
	struct kmem_cache_cpu *c;
	struct slab *slab, *partial;
	unsigned long flags;
	void *freelist;

	local_lock_cpu_slab(s, flags);
	c = this_cpu_ptr(s->cpu_slab);
	slab = c->slab;
	freelist = c->freelist;
	partial = c->partial;
	c->slab = NULL;
	c->freelist = NULL;
	c->partial = NULL;
	c->tid = next_tid(c->tid);
	local_unlock_cpu_slab(s, flags);

	if (slab)
		deactivate_slab(s, slab, freelist);
	if (partial)
		__put_partials(s, partial);
}

/* Another CPU's parts, for a CPU that no longer runs (or, with one CPU, this one). */
static void flush_cpu_slab_remote(struct kmem_cache *s, int cpu)
{
	struct kmem_cache_cpu *c = per_cpu_ptr(s->cpu_slab, cpu);
	struct slab *slab = c->slab, *partial = c->partial;
	void *freelist = c->freelist;

	c->slab = NULL;
	c->freelist = NULL;
	c->partial = NULL;
	c->tid = next_tid(c->tid);
	if (slab)
		deactivate_slab(s, slab, freelist);
	if (partial)
		__put_partials(s, partial);
}

/*
 * Flushes every CPU's parts of @s: this CPU's directly, those of CPUs that are not online
 * (whose parts nothing touches) from here.  Online CPUs other than this one would have to
 * flush themselves; start-up runs on one CPU.
 */
static void flush_all_cpus(struct kmem_cache *s)
{
	int cpu, this_cpu;

	this_cpu = get_cpu();
	for_each_possible_cpu(cpu) {
		if (cpu != this_cpu && !cpu_online(cpu))
			flush_cpu_slab_remote(s, cpu);
	}
	put_cpu();
	flush_this_cpu_slab(s);
}

static void list_slab_objects(struct kmem_cache *s, struct slab *slab)
{
	void *addr = slab_address(slab);
	unsigned int objects = slab->objects;
	unsigned long *map;

	pr_err("=============================================================================\n");
	pr_err("BUG %s (%s): Objects remaining on __kmem_cache_shutdown()\n", s->name,
	       print_tainted ? print_tainted() : "Not tainted");
	pr_err("-----------------------------------------------------------------------------\n\n");
	pr_err("Slab 0x%p objects=%u used=%u fp=0x%p\n", slab, objects, slab->inuse,
	       slab->freelist);

	map = bitmap_zalloc(objects, GFP_ATOMIC);
	if (!map)
		return;
	for (void *p = slab->freelist; p; p = get_freepointer(s, p))
		__set_bit(obj_to_index(s, slab, p), map);
	for (unsigned int i = 0; i < objects; i++) {
		char *p = (char *)fixup_red_left(s, (char *)addr + (unsigned long)i * s->size);

		if (!test_bit(i, map))
			pr_err("Object 0x%p @offset=%tu\n", p, p - (char *)addr);
	}
	bitmap_free(map);
}

/* Frees the empty slabs of the node's partial list; reports the ones still in use. */
static void free_partial(struct kmem_cache *s, struct kmem_cache_node *n)
{
	LIST_HEAD(discard);
	struct slab *slab, *h;
	unsigned long flags;

	/* Start-up (and its tests) runs with interrupts off: keep their state. */
	spin_lock_irqsave(&n->list_lock, flags);
	list_for_each_entry_safe(slab, h, &n->partial, slab_list) {
		if (!slab->inuse) {
			remove_partial(n, slab);
			list_add(&slab->slab_list, &discard);
		} else {
			list_slab_objects(s, slab);
		}
	}
	spin_unlock_irqrestore(&n->list_lock, flags);

	list_for_each_entry_safe(slab, h, &discard, slab_list)
		discard_slab(s, slab);
}

bool __kmem_cache_empty(struct kmem_cache *s)
{
	struct kmem_cache_node *n;
	int node;

	for_each_kmem_cache_node(s, node, n)
		if (n->nr_partial || atomic_long_read(&n->nr_slabs))
			return false;
	return true;
}

int __kmem_cache_shutdown(struct kmem_cache *s)
{
	struct kmem_cache_node *n;
	int node;

	int ret = 0;

	flush_all_cpus(s);
	for_each_kmem_cache_node(s, node, n) {
		free_partial(s, n);
		if (n->nr_partial || atomic_long_read(&n->nr_slabs))
			ret = 1;
	}
	return ret;
}

/* ---- Consistency walk ---- */

/* Checks one slab: freelist inside the slab, on slot starts, no object twice, counts. */
static int check_slab_walk(struct kmem_cache *s, struct slab *slab, void *cpu_freelist,
			   bool frozen_expected)
{
	char *base = (char *)slab_address(slab);
	unsigned int objects = slab->objects, nfree_slab = 0;
	unsigned long *map;
	int errors = 0;

	if (!PageSlab(slab_page(slab)) || slab->slab_cache != s) {
		pr_err("SLUB %s: slab %p is not a slab of this cache\n", s->name, slab);
		return 1;
	}
	if (objects != oo_objects(s->oo) && objects != oo_objects(s->min)) {
		pr_err("SLUB %s: slab %p has %u objects\n", s->name, slab, objects);
		return 1;
	}
	if (slab->inuse > objects) {
		pr_err("SLUB %s: slab %p inuse %u > objects %u\n", s->name, slab, slab->inuse,
		       objects);
		errors++;
	}
	if ((bool)slab->frozen != frozen_expected) {
		pr_err("SLUB %s: slab %p frozen %u\n", s->name, slab, slab->frozen);
		errors++;
	}
	/*
	 * One page holds a bit for every object a slab can have.  Not from the slab: an
	 * allocation from the cache being checked would change the freelists being walked.
	 */
	static_assert(MAX_OBJS_PER_PAGE < PAGE_SIZE * BITS_PER_BYTE);
	map = (unsigned long *)get_zeroed_page(GFP_ATOMIC);
	if (!map)
		return errors + 1;
	for (int pass = 0; pass < 2; pass++) {
		void *p = pass ? cpu_freelist : slab->freelist;

		for (; p; p = get_freepointer(s, p)) {
			char *obj = (char *)p;
			unsigned long off = obj - base - s->red_left_pad;
			unsigned int idx;

			if (obj < base || off >= (unsigned long)objects * s->size ||
			    off % s->size) {
				pr_err("SLUB %s: slab %p free pointer %p out of bounds\n", s->name,
				       slab, p);
				errors++;
				break;
			}
			idx = off / s->size;
			if (test_bit(idx, map)) {
				pr_err("SLUB %s: slab %p object %p free twice\n", s->name, slab, p);
				errors++;
				break;
			}
			__set_bit(idx, map);
			if (!pass)
				nfree_slab++;
		}
	}
	free_page((unsigned long)map);
	/*
	 * inuse counts the objects handed out; a CPU slab counts its CPU freelist as handed out
	 * too, so only its own freelist (frees from elsewhere) is subtracted.
	 */
	if (nfree_slab != objects - slab->inuse) {
		pr_err("SLUB %s: slab %p inuse %u but %u free objects\n", s->name, slab,
		       slab->inuse, nfree_slab);
		errors++;
	}
	return errors;
}

int slab_check_cache(struct kmem_cache *s)
{
	struct kmem_cache_node *n;
	unsigned long flags, nr_slabs;
	long counted_slabs = 0, counted_partial;
	struct slab *slab;
	int node, cpu, errors = 0;

	/* CPU slabs and per-CPU partial lists, with this CPU's interrupts off. */
	local_irq_save(flags);
	for_each_possible_cpu(cpu) {
		struct kmem_cache_cpu *c = per_cpu_ptr(s->cpu_slab, cpu);

		if (c->slab) {
			errors += check_slab_walk(s, c->slab, c->freelist, true);
			counted_slabs++;
		}
		for (slab = c->partial; slab; slab = slab->next) {
			errors += check_slab_walk(s, slab, NULL, false);
			if (slab_test_node_partial(slab)) {
				pr_err("SLUB %s: per-CPU partial slab %p marked on a node list\n",
				       s->name, slab);
				errors++;
			}
			counted_slabs++;
		}
	}
	local_irq_restore(flags);

	for_each_kmem_cache_node(s, node, n) {
		counted_partial = 0;
		spin_lock_irqsave(&n->list_lock, flags);
		list_for_each_entry(slab, &n->partial, slab_list) {
			errors += check_slab_walk(s, slab, NULL, false);
			if (!slab_test_node_partial(slab) || slab_nid(slab) != node) {
				pr_err("SLUB %s: partial slab %p wrongly marked\n", s->name, slab);
				errors++;
			}
			counted_partial++;
		}
		if ((unsigned long)counted_partial != n->nr_partial) {
			pr_err("SLUB %s: node %d nr_partial %lu, list has %ld\n", s->name, node,
			       n->nr_partial, counted_partial);
			errors++;
		}
		counted_slabs += counted_partial;
		nr_slabs = atomic_long_read(&n->nr_slabs);
		spin_unlock_irqrestore(&n->list_lock, flags);
		(void)nr_slabs;
	}
	/* Full slabs are on no list: counted slabs can only fall short of nr_slabs. */
	nr_slabs = 0;
	for_each_kmem_cache_node(s, node, n)
		nr_slabs += atomic_long_read(&n->nr_slabs);
	if ((unsigned long)counted_slabs > nr_slabs) {
		pr_err("SLUB %s: %ld slabs on lists but nr_slabs %lu\n", s->name, counted_slabs,
		       nr_slabs);
		errors++;
	}
	return errors;
}

/* A CPU went away: its CPU slab and per-CPU partial slabs go back to the nodes. */
static int slub_cpu_dead(unsigned int cpu)
{
	struct kmem_cache *s;

	mutex_lock(&slab_mutex);
	list_for_each_entry(s, &slab_caches, list)
		flush_cpu_slab_remote(s, (int)cpu);
	mutex_unlock(&slab_mutex);
	return 0;
}

/* ---- Start-up ---- */

void __init create_boot_cache(struct kmem_cache *s, const char *name, unsigned int size,
			      slab_flags_t flags, unsigned int useroffset, unsigned int usersize)
{
	struct kmem_cache_args kmem_args = {};
	unsigned int align = ARCH_KMALLOC_MINALIGN;
	int err;

	/* A power-of-two kmalloc size is aligned to itself. */
	if (flags & SLAB_KMALLOC)
		align = max(align, 1U << (__builtin_ffs(size) - 1));
	kmem_args.align = calculate_alignment(flags, align, size);
	kmem_args.useroffset = useroffset;
	kmem_args.usersize = usersize;

	err = do_kmem_cache_create(s, name, size, &kmem_args, flags);
	if (err)
		panic("Creation of kmalloc slab %s size=%u failed. Reason %d\n", name, size, err);
	s->refcount = -1;	/* never a merge target */
}

/*
 * Moves a boot cache into an object of kmem_cache: the static structure's slabs now name the
 * copy.
 */
static struct kmem_cache * __init bootstrap(struct kmem_cache *static_cache)
{
	struct kmem_cache *s = (struct kmem_cache *)kmem_cache_zalloc(kmem_cache, GFP_NOWAIT);
	struct kmem_cache_node *n;
	struct slab *p;
	int node;

	BUG_ON(!s);
	memcpy((void *)s, (void *)static_cache, kmem_cache->object_size);
	flush_this_cpu_slab(s);
	for_each_kmem_cache_node(s, node, n) {
		list_for_each_entry(p, &n->partial, slab_list)
			p->slab_cache = s;
		list_for_each_entry(p, &n->full, slab_list)
			p->slab_cache = s;
	}
	list_add(&s->list, &slab_caches);
	return s;
}

static void __init slab_strict_numa_init(void);

void __init kmem_cache_init(void)
{
	static __initdata struct kmem_cache boot_kmem_cache, boot_kmem_cache_node;
	struct kmem_cache *s;
	int node;

	have_cx16 = boot_cpu_has(X86_FEATURE_CX16);
	hash_pointers_finalize(slub_debug_enabled);
	slab_strict_numa_init();

	kmem_cache_node = &boot_kmem_cache_node;
	kmem_cache = &boot_kmem_cache;

	nodes_clear(slab_nodes);
	for_each_node_state(node, N_MEMORY)
		node_set(node, slab_nodes);

	create_boot_cache(kmem_cache_node, "kmem_cache_node", sizeof(struct kmem_cache_node),
			  SLAB_HWCACHE_ALIGN | SLAB_NO_OBJ_EXT, 0, 0);
	slab_state = PARTIAL;

	create_boot_cache(kmem_cache, "kmem_cache",
			  offsetof(struct kmem_cache, node) +
				  nr_node_ids * sizeof(struct kmem_cache_node *),
			  SLAB_HWCACHE_ALIGN | SLAB_NO_OBJ_EXT, 0, 0);

	kmem_cache = bootstrap(&boot_kmem_cache);
	kmem_cache_node = bootstrap(&boot_kmem_cache_node);

	create_kmalloc_caches();	/* slab_state = UP */

	mutex_lock(&slab_mutex);
	list_for_each_entry(s, &slab_caches, list)
		WARN_ON(init_cache_random_seq_locked(s));
	mutex_unlock(&slab_mutex);

	cpuhp_setup_state_nocalls(CPUHP_SLUB_DEAD, "slub:dead", NULL, slub_cpu_dead);

	pr_info("SLUB: HWalign=%d, Order=%u-%u, MinObjects=%u, CPUs=%u, Nodes=%u\n",
		boot_cpu_data.x86_cache_alignment, slub_min_order, slub_max_order,
		slub_min_objects, nr_cpu_ids, nr_node_ids);
}

/* Later in start-up, once work queues can be made. */
void __init kmem_cache_init_late(void)
{
	int cpu;

	flushwq = alloc_workqueue("slub_flushwq", WQ_MEM_RECLAIM, 0);
	WARN_ON(!flushwq);
	for_each_possible_cpu(cpu)
		per_cpu(slab_rnd_state, cpu) = get_random_u32() | 1;
}

/*
 * The slab's directories: /sys/kernel/slab and debugfs "slab"; from here on the slab is
 * complete.  The per-cache files under them come with the cache attribute files, which do
 * not exist yet.
 */
static struct kobject *slab_kobj;
static struct dentry *slab_debugfs_root;

static int __init slab_late_init(void)
{
	int err = 0;

	mutex_lock(&slab_mutex);
	slab_kobj = kobject_create_and_add("slab", kernel_kobj);
	if (!slab_kobj) {
		pr_err("Cannot register slab subsystem.\n");
		err = -ENOMEM;
		goto out;
	}
	slab_debugfs_root = debugfs_create_dir("slab", nullptr);
	slab_state = FULL;
out:
	mutex_unlock(&slab_mutex);
	return err;
}
/* The only initcall level so far; it runs once the slab is up. */
early_initcall(slab_late_init);

/* ---- Start-up options (handled while the command line is first read) ---- */

/* A non-negative number at @str. */
static bool __init parse_slab_uint(char *str, unsigned int *val)
{
	int v;

	if (!str || !get_option(&str, &v) || v < 0)
		return false;
	*val = (unsigned int)v;
	return true;
}

/*
 * Both orders stay within the page allocator's largest block: beyond it slab sizes no longer
 * fit the 32-bit object counts and no cache could be made.
 */
static int __init setup_slub_min_order(char *str)
{
	if (parse_slab_uint(str, &slub_min_order)) {
		slub_min_order = min(slub_min_order, (unsigned int)MAX_PAGE_ORDER);
		if (slub_min_order > slub_max_order)
			slub_max_order = slub_min_order;
	}
	return 0;
}
early_param("slab_min_order", setup_slub_min_order);
__setup_param("slub_min_order", slub_min_order, setup_slub_min_order, 1);

static int __init setup_slub_max_order(char *str)
{
	if (parse_slab_uint(str, &slub_max_order)) {
		slub_max_order = min(slub_max_order, (unsigned int)MAX_PAGE_ORDER);
		if (slub_min_order > slub_max_order)
			slub_min_order = slub_max_order;
	}
	return 0;
}
early_param("slab_max_order", setup_slub_max_order);
__setup_param("slub_max_order", slub_max_order, setup_slub_max_order, 1);

static int __init setup_slub_min_objects(char *str)
{
	parse_slab_uint(str, &slub_min_objects);
	return 0;
}
early_param("slab_min_objects", setup_slub_min_objects);
__setup_param("slub_min_objects", slub_min_objects, setup_slub_min_objects, 1);

static int __init setup_slab_nomerge(char *str)
{
	slab_nomerge = true;
	return 0;
}
early_param("slab_nomerge", setup_slab_nomerge);
__setup_param("slub_nomerge", slub_nomerge, setup_slab_nomerge, 1);

static int __init setup_slab_merge(char *str)
{
	slab_nomerge = false;
	return 0;
}
early_param("slab_merge", setup_slab_merge);
__setup_param("slub_merge", slub_merge, setup_slab_merge, 1);

/* The node count is known only once memory is set up: kmem_cache_init() decides. */
static bool strict_numa_requested __initdata;

static int __init setup_slab_strict_numa(char *str)
{
	strict_numa_requested = true;
	return 0;
}
early_param("slab_strict_numa", setup_slab_strict_numa);

static void __init slab_strict_numa_init(void)
{
	if (!strict_numa_requested)
		return;
	if (nr_node_ids > 1) {
		strict_numa = true;
		pr_info("SLUB: Strict NUMA enabled.\n");
	} else {
		pr_warn("slab_strict_numa parameter set on non NUMA system.\n");
	}
}
