/*
 * The slab allocator: cache layouts and orders, constructors, the per-CPU fast path and its
 * transaction ids, slabs moving between the CPU, per-CPU partial and node partial states,
 * destruction with live objects, and a randomised stress run checked slab by slab.
 */
#include <norvu/ktest.h>
#include <norvu/slab.h>
#include <norvu/smp.h>
#include <norvu/string.h>
#include <norvu/sysfs.h>
#include <norvu/preempt.h>
#include <norvu/err.h>
#include <norvu/errno.h>
#include <norvu/bottom_half.h>
#include <norvu/rcupdate.h>
#include "../../mm/slab.h"

/* Creates a cache that never merges, so that its layout is its own. */
static struct kmem_cache *slab_test_cache(const char *name, unsigned int size,
					  unsigned int align, slab_flags_t flags,
					  void (*ctor)(void *) = nullptr)
{
	struct kmem_cache_args args = {};

	args.align = align;
	args.ctor = ctor;
	return __kmem_cache_create_args(name, size, &args, flags | SLAB_NO_MERGE);
}

static void slab_test_nop_ctor(void *object)
{
}

/* The slot layouts that calculate_sizes() gives. */
KTEST(slab, layout_table)
{
	static const struct {
		const char *name;
		unsigned int object_size, align;
		slab_flags_t flags;
		bool ctor;
		unsigned int size, offset, inuse, red_left_pad;
	} cases[] = {
		/* The free pointer in the middle of the object, rounded down to a word. */
		{ "slab_test_8", 8, 0, 0, false, 8, 0, 8, 0 },
		{ "slab_test_44", 44, 0, 0, false, 48, 16, 48, 0 },
		/* A constructor keeps the first word: the pointer goes after the object. */
		{ "slab_test_ctor", 40, 0, 0, true, 48, 40, 40, 0 },
		{ "slab_test_poison", 24, 0, SLAB_POISON, false, 32, 24, 24, 0 },
		{ "slab_test_rcu", 64, 0, SLAB_TYPESAFE_BY_RCU, false, 72, 64, 64, 0 },
		/* Red zones: right zone word, padding word and a left zone. */
		{ "slab_test_rz8", 8, 0, SLAB_RED_ZONE, false, 32, 0, 16, 8 },
		{ "slab_test_rz5", 5, 0, SLAB_RED_ZONE, false, 32, 8, 8, 8 },
		{ "slab_test_user", 32, 0, SLAB_STORE_USER, false, 96, 16, 32, 0 },
		/* A kmalloc-style cache with tracking keeps the requested size too. */
		{ "slab_test_kuser", 32, 0, SLAB_KMALLOC | SLAB_STORE_USER | SLAB_RED_ZONE, false,
		  136, 40, 40, 8 },
		{ "slab_test_align", 40, 256, 0, false, 256, 16, 40, 0 },
		/* The left red zone keeps every object on its alignment. */
		{ "slab_test_rz_a64", 40, 64, SLAB_RED_ZONE, false, 128, 16, 48, 64 },
		/* The cache-line rule halves the line while the object fits twice. */
		{ "slab_test_hw20", 20, 0, SLAB_HWCACHE_ALIGN, false, 32, 8, 24, 0 },
		{ "slab_test_hw100", 100, 0, SLAB_HWCACHE_ALIGN, false, 128, 48, 104, 0 },
	};

	for (const auto &c : cases) {
		struct kmem_cache *s = slab_test_cache(c.name, c.object_size, c.align, c.flags,
						       c.ctor ? slab_test_nop_ctor : nullptr);
		KASSERT_TRUE(s != nullptr);
		KEXPECT_STREQ(s->name, c.name);
		KEXPECT_EQ(s->object_size, c.object_size);
		KEXPECT_EQ(s->size, c.size);
		KEXPECT_EQ(s->offset, c.offset);
		KEXPECT_EQ(s->inuse, c.inuse);
		KEXPECT_EQ(s->red_left_pad, c.red_left_pad);
		KEXPECT_EQ(s->size % s->align, 0u);
		KEXPECT_EQ(!!(s->flags & SLAB_OBJECT_POISON), !!(c.flags & SLAB_POISON));
		/* The reciprocal divides like the real thing. */
		KEXPECT_EQ(reciprocal_divide(s->size * 7 + 3, s->reciprocal_size), 7u);
		/* min holds one object at the smallest order; oo at least as many. */
		KEXPECT_EQ(oo_order(s->min), get_order(s->size));
		KEXPECT_GE(oo_objects(s->oo), oo_objects(s->min));
		KEXPECT_EQ(oo_objects(s->oo),
			   (unsigned int)((PAGE_SIZE << oo_order(s->oo)) / s->size));
		KEXPECT_GE(s->min_partial, (unsigned long)MIN_PARTIAL);
		KEXPECT_LE(s->min_partial, (unsigned long)MAX_PARTIAL);
		KEXPECT_EQ(s->refcount, 1);
		kmem_cache_destroy(s);
	}
}

/*
 * A SLAB_TYPESAFE_BY_RCU cache with its own free pointer offset keeps the pointer there (no
 * extra word); with poisoning it still goes after the object.  Objects of a red-zoned cache
 * sit red_left_pad into their slot, on their alignment.
 */
KTEST(slab, free_pointer_offset_and_left_red_zone)
{
	struct kmem_cache_args args = {};
	args.freeptr_offset = 16;
	args.use_freeptr_offset = true;
	struct kmem_cache *s = __kmem_cache_create_args("slab_test_freeptr", 64, &args,
							SLAB_TYPESAFE_BY_RCU | SLAB_NO_MERGE);
	KASSERT_TRUE(s != nullptr);
	KEXPECT_EQ(s->size, 64u);
	KEXPECT_EQ(s->offset, 16u);
	KEXPECT_EQ(s->inuse, 64u);
	void *p = kmem_cache_alloc(s, GFP_KERNEL);
	void *q = kmem_cache_alloc(s, GFP_KERNEL);
	KASSERT_TRUE(p && q);
	memset(q, 0xab, 64);
	kmem_cache_free(s, q);
	/* The first word of a freed object survives; the free pointer replaced bytes 16-23. */
	KEXPECT_EQ(*(unsigned long *)q, 0xababababababababul);
	KEXPECT_EQ(((unsigned char *)q)[24], 0xab);
	KEXPECT_TRUE(kmem_cache_alloc(s, GFP_KERNEL) == q);
	kmem_cache_free(s, q);
	kmem_cache_free(s, p);
	KEXPECT_EQ(slab_check_cache(s), 0);
	kmem_cache_destroy(s);

	s = __kmem_cache_create_args("slab_test_freeptr_poison", 64, &args,
				     SLAB_TYPESAFE_BY_RCU | SLAB_POISON | SLAB_NO_MERGE);
	KASSERT_TRUE(s != nullptr);
	KEXPECT_EQ(s->offset, 64u);
	KEXPECT_EQ(s->size, 72u);
	kmem_cache_destroy(s);

	s = slab_test_cache("slab_test_rz_objects", 40, 64, SLAB_RED_ZONE);
	KASSERT_TRUE(s != nullptr);
	void *objs[8];
	for (void *&o : objs) {
		o = kmem_cache_alloc(s, GFP_KERNEL);
		KASSERT_TRUE(o != nullptr);
		KEXPECT_EQ((unsigned long)o % 64, 0ul);
		unsigned long off = (char *)o - (char *)slab_address(virt_to_slab(o));
		KEXPECT_EQ(off % s->size, (unsigned long)s->red_left_pad);
	}
	for (void *o : objs)
		kmem_cache_free(s, o);
	KEXPECT_EQ(slab_check_cache(s), 0);
	kmem_cache_destroy(s);
}

/* Orders, object counts and per-CPU limits of a few sizes. */
KTEST(slab, order_and_limits)
{
	static const struct {
		unsigned int size;
		unsigned int order, objects, cpu_partial;
	} cases[] = {
		{ 8, 0, 512, 120 },
		{ 256, 0, 16, 52 },
		{ 1024, 1, 8, 24 },	/* at least 8 objects, no leftover */
		{ 4096, 3, 8, 6 },
		{ 3000, 3, 10, 24 },	/* 32768 % 3000 = 2768 <= 32768 / 8 */
	};

	/* The defaults, on one CPU: at least 8 objects per slab, orders 0 to 3. */
	KASSERT_EQ(slub_min_objects, 0u);
	KASSERT_EQ(slub_min_order, 0u);
	KASSERT_EQ(slub_max_order, 3u);
	KASSERT_LE(num_present_cpus(), 1u);
	for (const auto &c : cases) {
		struct kmem_cache *s = slab_test_cache("slab_test_order", c.size, 0, 0);
		KASSERT_TRUE(s != nullptr);
		KEXPECT_EQ(s->size, c.size);
		KEXPECT_EQ(oo_order(s->oo), c.order);
		KEXPECT_EQ(oo_objects(s->oo), c.objects);
		KEXPECT_EQ(s->cpu_partial, c.cpu_partial);
		KEXPECT_EQ(s->cpu_partial_slabs, (c.cpu_partial * 2 + c.objects - 1) / c.objects);
		KEXPECT_EQ(s->min_partial,
			   clamp((unsigned long)ilog2(c.size) / 2, 5UL, 10UL));
		KEXPECT_TRUE(s->allocflags & __GFP_COMP);
		kmem_cache_destroy(s);
	}
}

static int slab_test_ctor_calls;

static void slab_test_count_ctor(void *object)
{
	slab_test_ctor_calls++;
	memset(object, 0x5a, 40);
}

/* Constructors run once per object, when its slab is made, not on every allocation. */
KTEST(slab, ctor_runs_when_the_slab_is_made)
{
	struct kmem_cache *s = slab_test_cache("slab_test_ctor2", 40, 64, 0, slab_test_count_ctor);
	KASSERT_TRUE(s != nullptr);
	KEXPECT_EQ(s->offset, 40u);
	slab_test_ctor_calls = 0;

	void *p = kmem_cache_alloc(s, GFP_KERNEL);
	KASSERT_TRUE(p != nullptr);
	KEXPECT_EQ((unsigned long)p & 63, 0ul);
	KEXPECT_EQ(((unsigned char *)p)[39], 0x5a);
	KEXPECT_EQ(slab_test_ctor_calls, (int)oo_objects(s->oo));
	memset(p, 0x11, 40);
	kmem_cache_free(s, p);
	void *q = kmem_cache_alloc(s, GFP_KERNEL);
	KEXPECT_TRUE(q == p);		/* the CPU freelist is last in, first out */
	KEXPECT_EQ(slab_test_ctor_calls, (int)oo_objects(s->oo));
	kmem_cache_free(s, q);
	KEXPECT_EQ(slab_check_cache(s), 0);
	kmem_cache_destroy(s);
}

/* __GFP_ZERO zeroes object_size bytes; a full slab's objects are all distinct and in bounds. */
KTEST(slab, zeroing_and_objects_of_one_slab)
{
	struct kmem_cache *s = slab_test_cache("slab_test_zero", 100, 0, 0);
	KASSERT_TRUE(s != nullptr);
	unsigned int n = oo_objects(s->oo);
	void *objs[64];
	KASSERT_LE(n, 64u);

	for (unsigned int i = 0; i < n; i++) {
		objs[i] = kmem_cache_zalloc(s, GFP_KERNEL);
		KASSERT_TRUE(objs[i] != nullptr);
		for (unsigned int b = 0; b < 100; b++)
			KASSERT_EQ(((unsigned char *)objs[i])[b], 0);
		memset(objs[i], 0xee, 100);
		struct slab *slab = virt_to_slab(objs[i]);
		KASSERT_TRUE(slab != nullptr);
		KEXPECT_TRUE(slab->slab_cache == s);
		KEXPECT_TRUE(virt_to_cache(objs[i]) == s);
		unsigned long off = (char *)objs[i] - (char *)slab_address(slab);
		KEXPECT_EQ(off % s->size, 0ul);
		KEXPECT_LT(off, (unsigned long)slab->objects * s->size);
		for (unsigned int j = 0; j < i; j++)
			KEXPECT_TRUE(objs[j] != objs[i]);
	}
	KEXPECT_EQ(slab_check_cache(s), 0);
	for (unsigned int i = 0; i < n; i++)
		kmem_cache_free(s, objs[i]);
	KEXPECT_EQ(slab_check_cache(s), 0);
	kmem_cache_destroy(s);
}

/* Every fast-path change advances this CPU's tid by TID_STEP; tid % TID_STEP names the CPU. */
KTEST(slab, tid_names_the_cpu_and_advances)
{
	struct kmem_cache *s = slab_test_cache("slab_test_tid", 64, 0, 0);
	KASSERT_TRUE(s != nullptr);
	void *warm = kmem_cache_alloc(s, GFP_KERNEL);	/* installs a CPU slab */
	KASSERT_TRUE(warm != nullptr);

	preempt_disable();
	struct kmem_cache_cpu *c = this_cpu_ptr(s->cpu_slab);
	unsigned long tid = c->tid;
	KEXPECT_EQ(tid % TID_STEP, (unsigned long)smp_processor_id());
	void *p = kmem_cache_alloc(s, GFP_ATOMIC);
	KEXPECT_EQ(c->tid, tid + TID_STEP);
	kmem_cache_free(s, p);
	KEXPECT_EQ(c->tid, tid + 2 * TID_STEP);
	KEXPECT_TRUE((void *)c->freelist == p);
	preempt_enable();

	kmem_cache_free(s, warm);
	kmem_cache_destroy(s);
}

/* A caller that may not spin, on a CPU holding the cache's per-CPU lock, is turned away. */
KTEST(slab, busy_per_cpu_lock_turns_away_non_spinning_callers)
{
	struct kmem_cache *s = slab_test_cache("slab_test_busy", 32, 0, 0);
	KASSERT_TRUE(s != nullptr);
	unsigned long flags;

	local_lock_irqsave(&this_cpu_ptr(s->cpu_slab)->lock, flags);
	void *p = slab_alloc_node(s, nullptr, 0, NUMA_NO_NODE, _RET_IP_, 32);
	local_unlock_irqrestore(&this_cpu_ptr(s->cpu_slab)->lock, flags);
	KEXPECT_TRUE(IS_ERR(p));
	KEXPECT_EQ(PTR_ERR(p), (long)-EBUSY);

	p = slab_alloc_node(s, nullptr, GFP_NOWAIT, NUMA_NO_NODE, _RET_IP_, 32);
	KASSERT_TRUE(p != nullptr && !IS_ERR(p));
	kmem_cache_free(s, p);
	kmem_cache_destroy(s);
}

static unsigned long slab_test_nr_slabs(struct kmem_cache *s)
{
	struct kmem_cache_node *n;
	unsigned long nr = 0;
	int node;

	for_each_kmem_cache_node(s, node, n)
		nr += atomic_long_read(&n->nr_slabs);
	return nr;
}

static unsigned long slab_test_nr_partial(struct kmem_cache *s)
{
	struct kmem_cache_node *n;
	unsigned long nr = 0;
	int node;

	for_each_kmem_cache_node(s, node, n)
		nr += n->nr_partial;
	return nr;
}

static bool slab_test_node_partial_marked(struct slab *slab)
{
	return test_bit(SL_partial, &slab->flags.f);
}

/*
 * A free into a full slab puts it on this CPU's partial list; the list drains to the node once
 * it holds cpu_partial_slabs; the CPU takes its partial slabs before the node's.
 */
KTEST(slab, cpu_partial_list_fills_and_drains)
{
	enum { SLABS = 24 };
	struct kmem_cache *s = slab_test_cache("slab_test_cpupartial", 512, 0, 0);
	KASSERT_TRUE(s != nullptr);
	unsigned int per = oo_objects(s->oo), total = per * SLABS;
	void **objs = (void **)kcalloc(total, sizeof(void *), GFP_KERNEL);
	KASSERT_TRUE(objs != nullptr);

	for (unsigned int i = 0; i < total; i++) {
		objs[i] = kmem_cache_alloc(s, GFP_KERNEL);
		KASSERT_TRUE(objs[i] != nullptr);
	}
	KEXPECT_EQ(slab_test_nr_slabs(s), (unsigned long)SLABS);
	KEXPECT_EQ(slab_test_nr_partial(s), 0ul);	/* full slabs are on no list */

	preempt_disable();
	struct kmem_cache_cpu *c = this_cpu_ptr(s->cpu_slab);
	struct slab *first = virt_to_slab(objs[0]);
	KEXPECT_TRUE(c->slab != first);
	kmem_cache_free(s, objs[0]);
	objs[0] = nullptr;
	KEXPECT_TRUE(c->partial == first);
	KEXPECT_EQ(c->partial->slabs, 1);
	KEXPECT_FALSE(first->frozen);
	KEXPECT_FALSE(slab_test_node_partial_marked(first));
	/* The CPU slab is exhausted: the next object comes from the per-CPU partial slab. */
	void *again = kmem_cache_alloc(s, GFP_ATOMIC);
	KEXPECT_TRUE(c->slab == first);
	KEXPECT_TRUE(c->partial == nullptr);
	KEXPECT_TRUE(first->frozen);
	KEXPECT_TRUE(virt_to_slab(again) == first);
	objs[0] = again;
	preempt_enable();
	kmem_cache_free(s, objs[0]);	/* into the CPU slab now */
	objs[0] = nullptr;

	/* One free into each further full slab, until the list drains to the node. */
	bool drained = false;
	for (unsigned int k = 1; k < SLABS - 1 && !drained; k++) {
		kmem_cache_free(s, objs[k * per]);
		objs[k * per] = nullptr;
		drained = slab_test_nr_partial(s) > 0;
		KEXPECT_EQ(slab_check_cache(s), 0);
	}
	KEXPECT_TRUE(drained);
	KEXPECT_GE(slab_test_nr_partial(s), (unsigned long)s->cpu_partial_slabs);

	/* Free everything: empty slabs beyond min_partial go back to the page allocator. */
	for (unsigned int i = 0; i < total; i++)
		if (objs[i])
			kmem_cache_free(s, objs[i]);
	KEXPECT_EQ(slab_check_cache(s), 0);
	KEXPECT_LE(slab_test_nr_partial(s), s->min_partial);
	KEXPECT_LE(slab_test_nr_slabs(s), s->min_partial + s->cpu_partial_slabs + 2);
	kfree(objs);
	kmem_cache_destroy(s);
}

/*
 * Node partial slabs: freeing every other object leaves many partial slabs on the node; freeing
 * the rest keeps at most min_partial empty ones.
 */
KTEST(slab, node_partial_list_keeps_min_partial)
{
	struct kmem_cache *s = slab_test_cache("slab_test_nodepartial", 2048, 0, 0);
	KASSERT_TRUE(s != nullptr);
	unsigned int per = oo_objects(s->oo), total = per * 40;
	void **objs = (void **)kcalloc(total, sizeof(void *), GFP_KERNEL);
	KASSERT_TRUE(objs != nullptr);

	for (unsigned int i = 0; i < total; i++) {
		objs[i] = kmem_cache_alloc(s, GFP_KERNEL);
		KASSERT_TRUE(objs[i] != nullptr);
	}
	for (unsigned int i = 0; i < total; i += 2) {
		kmem_cache_free(s, objs[i]);
		objs[i] = nullptr;
	}
	KEXPECT_EQ(slab_check_cache(s), 0);
	KEXPECT_GT(slab_test_nr_partial(s), s->min_partial);
	unsigned long slabs_before = slab_test_nr_slabs(s);
	/* Reallocating takes the partial slabs' free objects before new slabs. */
	for (unsigned int i = 0; i < total; i += 2) {
		objs[i] = kmem_cache_alloc(s, GFP_KERNEL);
		KASSERT_TRUE(objs[i] != nullptr);
	}
	KEXPECT_EQ(slab_test_nr_slabs(s), slabs_before);
	KEXPECT_EQ(slab_check_cache(s), 0);
	for (unsigned int i = 0; i < total; i++)
		kmem_cache_free(s, objs[i]);
	KEXPECT_EQ(slab_check_cache(s), 0);
	KEXPECT_LE(slab_test_nr_partial(s), s->min_partial);
	kfree(objs);
	kmem_cache_destroy(s);
}

/* A node without memory is served from any node; a pointer inside an object frees it. */
KTEST(slab, node_requests_and_interior_pointer_free)
{
	struct kmem_cache *s = slab_test_cache("slab_test_node", 256, 0, 0);
	KASSERT_TRUE(s != nullptr);
	static const int nodes[] = { NUMA_NO_NODE, 0, MAX_NUMNODES - 1 };

	for (int node : nodes) {
		void *p = kmem_cache_alloc_node(s, GFP_KERNEL, node);
		KASSERT_TRUE(p != nullptr);
		KEXPECT_EQ(slab_nid(virt_to_slab(p)), numa_mem_id());
		/* The callback gets a pointer into the object, as a queued RCU head would be. */
		kvfree_rcu_cb((struct rcu_head *)((char *)p + 200));
		KEXPECT_TRUE(kmem_cache_alloc(s, GFP_KERNEL) == p);	/* it was freed */
		kmem_cache_free(s, p);
	}
	KEXPECT_EQ(slab_check_cache(s), 0);
	kmem_cache_destroy(s);
}

/*
 * An emergency CPU slab (SL_pfmemalloc) serves requests that may use the reserves; any other
 * request never gets one of its objects, not even on the fast path: the slow path gives the
 * slab back to the node and serves it from another.
 */
KTEST(slab, emergency_cpu_slab_serves_only_reserve_requests)
{
	struct kmem_cache *s = slab_test_cache("slab_test_pfmemalloc", 256, 0, 0);
	KASSERT_TRUE(s != nullptr);
	void *p = kmem_cache_alloc(s, GFP_KERNEL);	/* installs a CPU slab */
	KASSERT_TRUE(p != nullptr);
	KASSERT_FALSE(gfp_pfmemalloc_allowed(GFP_ATOMIC));
	KASSERT_TRUE(gfp_pfmemalloc_allowed(GFP_ATOMIC | __GFP_MEMALLOC));

	preempt_disable();
	struct kmem_cache_cpu *c = this_cpu_ptr(s->cpu_slab);
	struct slab *x = virt_to_slab(p);
	bool installed = c->slab == x && c->freelist != nullptr;
	set_bit(SL_pfmemalloc, &x->flags.f);
	void *q = kmem_cache_alloc(s, GFP_ATOMIC | __GFP_MEMALLOC);
	bool q_from_x = q && virt_to_slab(q) == x && c->slab == x;
	void *r = kmem_cache_alloc(s, GFP_ATOMIC);
	bool r_from_x = r && virt_to_slab(r) == x;
	bool x_left = c->slab != x && !x->frozen;
	preempt_enable();

	KEXPECT_TRUE(installed);
	KEXPECT_TRUE(q_from_x);
	KEXPECT_TRUE(r != nullptr);
	KEXPECT_FALSE(r_from_x);
	KEXPECT_TRUE(x_left);
	KEXPECT_TRUE(slab_test_node_partial_marked(x));	/* it still has free objects */
	clear_bit(SL_pfmemalloc, &x->flags.f);
	KEXPECT_EQ(slab_check_cache(s), 0);
	kmem_cache_free(s, p);
	kmem_cache_free(s, q);
	kmem_cache_free(s, r);
	KEXPECT_EQ(slab_check_cache(s), 0);
	kmem_cache_destroy(s);
}

/*
 * When the preferred order cannot be had, new slabs have the min order and fewer objects; the
 * random object order (made for an oo slab) then yields only slots inside the smaller slab.
 */
KTEST(slab, min_order_slabs_keep_the_random_order_inside)
{
	enum { N = 40 };
	struct kmem_cache *s = slab_test_cache("slab_test_minorder", 1024, 0, 0);
	KASSERT_TRUE(s != nullptr);
	unsigned int count = oo_objects(s->oo), few = oo_objects(s->min);
	KASSERT_GT(oo_order(s->oo), oo_order(s->min));
	KASSERT_LT(few, count);
	KASSERT_TRUE(s->random_seq != nullptr);
	struct kmem_cache_order_objects saved = s->oo;
	void *objs[N] = {};
	unsigned int bad = 0, dup = 0, got = 0;

	/* No block of that order exists: every new slab falls back to min. */
	s->oo.x = ((MAX_PAGE_ORDER + 1) << OO_SHIFT) | count;
	for (unsigned int i = 0; i < N; i++) {
		objs[i] = kmem_cache_alloc(s, GFP_KERNEL);
		if (!objs[i])
			break;
		got++;
		struct slab *slab = virt_to_slab(objs[i]);
		unsigned long off = (char *)objs[i] - (char *)slab_address(slab);
		bad += slab->objects != few || slab_order(slab) != oo_order(s->min) ||
		       off >= (unsigned long)few * s->size || off % s->size;
		for (unsigned int j = 0; j < i; j++)
			dup += objs[j] == objs[i];
	}
	KEXPECT_EQ(got, (unsigned int)N);
	KEXPECT_EQ(bad, 0u);
	KEXPECT_EQ(dup, 0u);
	KEXPECT_GE(slab_test_nr_slabs(s), (unsigned long)(N / few));
	KEXPECT_EQ(slab_check_cache(s), 0);
	for (unsigned int i = 0; i < got; i++)
		kmem_cache_free(s, objs[i]);
	s->oo = saved;
	KEXPECT_EQ(slab_check_cache(s), 0);
	kmem_cache_destroy(s);
}

/*
 * The largest object is one 4 MiB slab; anything larger cannot be laid out, and the creation
 * fails with -EINVAL, reported, leaving no cache behind.
 */
KTEST(slab, creation_fails_when_no_order_fits)
{
	struct kmem_cache *s = slab_test_cache("slab_test_4m", PAGE_SIZE << MAX_PAGE_ORDER, 0, 0);
	KASSERT_TRUE(s != nullptr);
	KEXPECT_EQ(oo_order(s->oo), (unsigned int)MAX_PAGE_ORDER);
	KEXPECT_EQ(oo_objects(s->oo), 1u);
	KEXPECT_TRUE(s->oo.x == s->min.x);
	kmem_cache_destroy(s);

	auto nr_caches = []() {
		struct kmem_cache *t;
		unsigned int n = 0;

		mutex_lock(&slab_mutex);
		list_for_each_entry(t, &slab_caches, list)
			n++;
		mutex_unlock(&slab_mutex);
		return n;
	};
	unsigned int before = nr_caches();
	ktest_capture_start();
	s = slab_test_cache("slab_test_too_big", (PAGE_SIZE << MAX_PAGE_ORDER) + 1, 0, 0);
	ktest_capture_stop();
	KEXPECT_TRUE(s == nullptr);
	KEXPECT_TRUE(ktest_captured_has("(slab_test_too_big) failed with error -22"));
	KEXPECT_EQ(nr_caches(), before);
}

/* A SLAB_TYPESAFE_BY_RCU cache gives its empty slabs back only after a grace period. */
KTEST(slab, typesafe_by_rcu_slabs_wait_for_a_grace_period)
{
	enum { SLABS = 30 };
	struct kmem_cache *s = slab_test_cache("slab_test_rcu_free", 1024, 0,
					       SLAB_TYPESAFE_BY_RCU);
	KASSERT_TRUE(s != nullptr);
	unsigned int per = oo_objects(s->oo), total = per * SLABS;
	void **objs = (void **)kcalloc(total, sizeof(void *), GFP_KERNEL);
	struct slab *slabs[SLABS];
	KASSERT_TRUE(objs != nullptr);

	rcu_barrier();
	for (unsigned int i = 0; i < total; i++) {
		objs[i] = kmem_cache_alloc(s, GFP_KERNEL);
		KASSERT_TRUE(objs[i] != nullptr);
		if (i % per == 0)
			slabs[i / per] = virt_to_slab(objs[i]);
	}
	for (unsigned int i = 0; i < total; i++)
		kmem_cache_free(s, objs[i]);
	unsigned long kept = slab_test_nr_slabs(s);
	KEXPECT_LT(kept, (unsigned long)SLABS);		/* some slabs were discarded ... */

	auto still_slabs = [&]() {
		unsigned long n = 0;
		for (struct slab *slab : slabs)
			n += PageSlab(slab_page(slab)) && slab->slab_cache == s;
		return n;
	};
	KEXPECT_EQ(still_slabs(), (unsigned long)SLABS);	/* ... but not yet freed */
	rcu_barrier();
	KEXPECT_EQ(still_slabs(), kept);
	KEXPECT_EQ(slab_check_cache(s), 0);
	kfree(objs);
	kmem_cache_destroy(s);
}

/* Objects of one cache given to another's free go to their own cache, with a warning. */
KTEST(slab, free_into_the_wrong_cache)
{
	struct kmem_cache *a = slab_test_cache("slab_test_a", 64, 0, 0);
	struct kmem_cache *b = slab_test_cache("slab_test_b", 64, 0, 0);
	KASSERT_TRUE(a && b);
	void *pa = kmem_cache_alloc(a, GFP_KERNEL);
	void *keep = kmem_cache_alloc(b, GFP_KERNEL);
	KASSERT_TRUE(pa && keep);

	ktest_capture_start();
	kmem_cache_free(b, pa);
	ktest_capture_stop();
	KEXPECT_TRUE(ktest_captured_has(
		"Wrong slab cache. slab_test_b but object is from slab_test_a"));
	KEXPECT_TRUE(kmem_cache_alloc(a, GFP_KERNEL) == pa);	/* back in its own cache */
	kmem_cache_free(a, pa);
	kmem_cache_free(b, keep);
	KEXPECT_EQ(slab_check_cache(a), 0);
	KEXPECT_EQ(slab_check_cache(b), 0);
	kmem_cache_destroy(a);
	kmem_cache_destroy(b);
}

/* Destroying a cache that still has objects reports each and leaves the cache allocated. */
KTEST(slab, destroy_with_live_objects)
{
	struct kmem_cache *s = slab_test_cache("slab_test_leak", 128, 0, 0);
	KASSERT_TRUE(s != nullptr);
	void *p = kmem_cache_alloc(s, GFP_KERNEL);
	void *q = kmem_cache_alloc(s, GFP_KERNEL);
	KASSERT_TRUE(p && q);
	kmem_cache_free(s, q);

	ktest_capture_start();
	kmem_cache_destroy(s);
	ktest_capture_stop();
	KEXPECT_TRUE(ktest_captured_has("BUG slab_test_leak ("));
	KEXPECT_TRUE(ktest_captured_has("): Objects remaining on __kmem_cache_shutdown()"));
	char line[64];
	struct slab *slab = virt_to_slab(p);
	snprintf(line, sizeof(line), "Object 0x%p @offset=%lu", p,
		 (unsigned long)((char *)p - (char *)slab_address(slab)));
	KEXPECT_TRUE(ktest_captured_has(line));
	KEXPECT_TRUE(ktest_captured_has(
		"kmem_cache_destroy slab_test_leak: Slab cache still has objects"));

	/* Off the list, still usable memory. */
	bool listed = false;
	struct kmem_cache *t;
	mutex_lock(&slab_mutex);
	list_for_each_entry(t, &slab_caches, list)
		listed |= t == s;
	mutex_unlock(&slab_mutex);
	KEXPECT_FALSE(listed);
	KEXPECT_TRUE(virt_to_cache(p) == s);
	memset(p, 0, 128);
}

/* The boot caches moved out of their static structures. */
KTEST(slab, boot_caches)
{
	KEXPECT_EQ(slab_state >= UP, true);
	KEXPECT_STREQ(kmem_cache->name, "kmem_cache");
	KEXPECT_STREQ(kmem_cache_node->name, "kmem_cache_node");
	KEXPECT_EQ(kmem_cache->refcount, -1);
	KEXPECT_EQ(kmem_cache_node->refcount, -1);
	KEXPECT_TRUE(virt_to_cache(kmem_cache) == kmem_cache);
	KEXPECT_TRUE(virt_to_cache(kmem_cache_node) == kmem_cache);
	KEXPECT_TRUE(virt_to_cache(kmem_cache_node->node[0]) == kmem_cache_node);
	KEXPECT_EQ(slab_check_cache(kmem_cache), 0);
	KEXPECT_EQ(slab_check_cache(kmem_cache_node), 0);
}

static u32 slab_test_rand(u32 *state)
{
	u32 x = *state;

	x ^= x << 13;
	x ^= x >> 17;
	x ^= x << 5;
	return *state = x;
}

/*
 * Random allocations and frees over several caches and kmalloc sizes; every live object holds
 * a pattern of its slot number, checked when it is freed; then every cache is walked.
 */
KTEST(slab, stress_then_check_every_cache)
{
	enum { SLOTS = 2000, STEPS = 30000 };
	static const unsigned int sizes[] = { 16, 72, 200, 1000, 3000 };
	struct kmem_cache *caches[ARRAY_SIZE(sizes)];
	struct {
		void *p;
		int cache;		/* -1: kmalloc */
		unsigned int len;
	} *slots;
	u32 seed = ktest_seed("slab"), state = seed ? seed : 1;

	for (size_t i = 0; i < ARRAY_SIZE(sizes); i++) {
		caches[i] = slab_test_cache("slab_test_stress", sizes[i], 0,
					    i & 1 ? SLAB_HWCACHE_ALIGN : 0);
		KASSERT_TRUE(caches[i] != nullptr);
	}
	slots = (decltype(slots))kcalloc(SLOTS, sizeof(*slots), GFP_KERNEL);
	KASSERT_TRUE(slots != nullptr);

	for (unsigned int step = 0; step < STEPS; step++) {
		unsigned int i = slab_test_rand(&state) % SLOTS;

		if (slots[i].p) {
			unsigned char *b = (unsigned char *)slots[i].p;
			for (unsigned int k = 0; k < slots[i].len; k++)
				if (b[k] != (unsigned char)i) {
					KEXPECT_EQ(b[k], (unsigned char)i);
					break;
				}
			if (slots[i].cache < 0)
				kfree(slots[i].p);
			else
				kmem_cache_free(caches[slots[i].cache], slots[i].p);
			slots[i].p = nullptr;
			continue;
		}
		u32 r = slab_test_rand(&state);
		if (r % 3 == 0) {
			slots[i].cache = -1;
			slots[i].len = 1 + (r >> 8) % 2048;
			slots[i].p = kmalloc(slots[i].len, GFP_KERNEL);
		} else {
			slots[i].cache = (int)((r >> 4) % ARRAY_SIZE(sizes));
			slots[i].len = sizes[slots[i].cache];
			slots[i].p = kmem_cache_alloc(caches[slots[i].cache], GFP_KERNEL);
		}
		KASSERT_TRUE(slots[i].p != nullptr);
		memset(slots[i].p, (unsigned char)i, slots[i].len);
	}

	/* Every cache of the system, slab by slab. */
	struct kmem_cache *s;
	int errors = 0, walked = 0;
	mutex_lock(&slab_mutex);
	list_for_each_entry(s, &slab_caches, list) {
		errors += slab_check_cache(s);
		walked++;
	}
	mutex_unlock(&slab_mutex);
	KEXPECT_EQ(errors, 0);
	KEXPECT_GE(walked, (int)ARRAY_SIZE(sizes) + 2);

	for (unsigned int i = 0; i < SLOTS; i++) {
		if (!slots[i].p)
			continue;
		if (slots[i].cache < 0)
			kfree(slots[i].p);
		else
			kmem_cache_free(caches[slots[i].cache], slots[i].p);
	}
	kfree(slots);
	for (size_t i = 0; i < ARRAY_SIZE(sizes); i++) {
		KEXPECT_EQ(slab_check_cache(caches[i]), 0);
		kmem_cache_destroy(caches[i]);
	}
}

/* Start-up ends with the slab's directories in place and the slab complete. */
KTEST(slab, late_init_directories)
{
	char buf[16];

	KEXPECT_EQ((int)slab_state, (int)FULL);
	KEXPECT_EQ(sysfs_read_file("kernel/slab", buf, sizeof(buf)), (ssize_t)-EISDIR);
}
