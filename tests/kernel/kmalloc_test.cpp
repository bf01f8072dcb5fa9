/*
 * kmalloc: size classes and their caches, cache choice by gfp flags, alignment, large
 * allocations, krealloc, kvmalloc, the size queries and freeing helpers, private bucket sets;
 * the common cache-creation front end: argument checks, merging, destruction with objects left;
 * a randomised run against a record of what every live object should hold; and the benchmark
 * of kmalloc/kfree pairs.
 */
#include <norvu/ktest.h>
#include <norvu/kernel.h>
#include <norvu/mm.h>
#include <norvu/mutex.h>
#include <norvu/list.h>
#include <norvu/page-flags.h>
#include <norvu/slab.h>
#include <norvu/string.h>
#include <norvu/vmalloc.h>
#include <norvu/vmstat.h>
#include <norvu/percpu.h>
#include <norvu/stackdepot.h>
#include <arch/delay.h>
#include <arch/io.h>
#include <arch/msr.h>
#include "../../mm/internal.h"
#include "../../mm/slab.h"

/* Keeps a size from being known at build time, so that the generic entry is taken. */
static size_t runtime(size_t size)
{
	__asm__ __volatile__("" : "+r"(size));
	return size;
}

static struct kmem_cache *cache_of(const void *p)
{
	struct slab *slab = virt_to_slab(p);

	return slab ? slab->slab_cache : nullptr;
}

static bool all_bytes(const void *p, size_t n, u8 v)
{
	for (size_t i = 0; i < n; i++)
		if (((const u8 *)p)[i] != v)
			return false;
	return true;
}

static bool cache_listed(struct kmem_cache *s)
{
	struct kmem_cache *c;
	bool found = false;

	mutex_lock(&slab_mutex);
	list_for_each_entry(c, &slab_caches, list) {
		if (c == s)
			found = true;
	}
	mutex_unlock(&slab_mutex);
	return found;
}

/* ---------------------------------------------------------------------------------------- */
/* Size classes                                                                             */
/* ---------------------------------------------------------------------------------------- */

static const struct {
	size_t size;
	int index;
	const char *name;
	unsigned int class_size;
} size_classes[] = {
	{ 1, 3, "kmalloc-8", 8 },		{ 8, 3, "kmalloc-8", 8 },
	{ 9, 4, "kmalloc-16", 16 },		{ 16, 4, "kmalloc-16", 16 },
	{ 17, 5, "kmalloc-32", 32 },		{ 32, 5, "kmalloc-32", 32 },
	{ 33, 6, "kmalloc-64", 64 },		{ 64, 6, "kmalloc-64", 64 },
	{ 65, 1, "kmalloc-96", 96 },		{ 96, 1, "kmalloc-96", 96 },
	{ 97, 7, "kmalloc-128", 128 },		{ 128, 7, "kmalloc-128", 128 },
	{ 129, 2, "kmalloc-192", 192 },		{ 192, 2, "kmalloc-192", 192 },
	{ 193, 8, "kmalloc-256", 256 },		{ 256, 8, "kmalloc-256", 256 },
	{ 257, 9, "kmalloc-512", 512 },		{ 512, 9, "kmalloc-512", 512 },
	{ 513, 10, "kmalloc-1k", 1024 },	{ 1024, 10, "kmalloc-1k", 1024 },
	{ 1025, 11, "kmalloc-2k", 2048 },	{ 2048, 11, "kmalloc-2k", 2048 },
	{ 2049, 12, "kmalloc-4k", 4096 },	{ 4096, 12, "kmalloc-4k", 4096 },
	{ 4097, 13, "kmalloc-8k", 8192 },	{ 8192, 13, "kmalloc-8k", 8192 },
};

KTEST(kmalloc, size_maps_to_its_class_and_cache)
{
	static const u8 expected_index[24] = { 3, 4, 5, 5, 6, 6, 6, 6, 1, 1, 1, 1,
					       7, 7, 7, 7, 2, 2, 2, 2, 2, 2, 2, 2 };

	for (unsigned int i = 0; i < 24; i++)
		KEXPECT_EQ(kmalloc_size_index[i], expected_index[i]);
	KEXPECT_EQ(kmalloc_index(0), 0);
	KEXPECT_EQ(kmalloc_index(8193), -1);

	for (const auto &c : size_classes) {
		struct kmem_cache *s = kmalloc_caches[KMALLOC_NORMAL][c.index];

		KEXPECT_EQ(kmalloc_index(c.size), c.index);
		KASSERT_TRUE(s != nullptr);
		KEXPECT_STREQ(s->name, c.name);
		KEXPECT_EQ(s->object_size, c.class_size);
		KEXPECT_TRUE(kmalloc_slab(c.size, nullptr, GFP_KERNEL) == s);
		KEXPECT_EQ(kmalloc_size_roundup(c.size), (size_t)c.class_size);

		void *p = kmalloc(runtime(c.size), GFP_KERNEL);
		KASSERT_TRUE(p != nullptr);
		KEXPECT_TRUE(cache_of(p) == s);
		KEXPECT_EQ(ksize(p), (size_t)c.class_size);
		memset(p, 0x3c, ksize(p));
		kfree(p);
	}
}

KTEST(kmalloc, sizes_known_at_build_time_pick_the_same_caches)
{
	void *a = kmalloc(1, GFP_KERNEL);
	void *b = kmalloc(96, GFP_KERNEL);
	void *c = kmalloc(97, GFP_KERNEL);
	void *d = kzalloc(193, GFP_KERNEL);
	void *e = kmalloc_node(8192, GFP_KERNEL, NUMA_NO_NODE);
	void *f = kmalloc(8193, GFP_KERNEL);

	KASSERT_TRUE(a && b && c && d && e && f);
	KEXPECT_STREQ(cache_of(a)->name, "kmalloc-8");
	KEXPECT_STREQ(cache_of(b)->name, "kmalloc-96");
	KEXPECT_STREQ(cache_of(c)->name, "kmalloc-128");
	KEXPECT_STREQ(cache_of(d)->name, "kmalloc-256");
	KEXPECT_TRUE(all_bytes(d, 193, 0));
	KEXPECT_STREQ(cache_of(e)->name, "kmalloc-8k");
	KEXPECT_TRUE(cache_of(f) == nullptr);
	KEXPECT_EQ(ksize(f), 16384ul);
	KEXPECT_TRUE(kmalloc(0, GFP_KERNEL) == ZERO_SIZE_PTR);
	kfree(a);
	kfree(b);
	kfree(c);
	kfree(d);
	kfree(e);
	kfree(f);
}

KTEST(kmalloc, cache_names_and_flags_by_type)
{
	static const struct {
		int index;
		enum kmalloc_cache_type type;
		const char *name;
	} names[] = {
		{ 0, KMALLOC_NORMAL, "kmalloc-0" },
		{ 1, KMALLOC_RECLAIM, "kmalloc-rcl-96" },
		{ 2, KMALLOC_DMA, "dma-kmalloc-192" },
		{ 3, KMALLOC_DMA, "dma-kmalloc-8" },
		{ 10, KMALLOC_RECLAIM, "kmalloc-rcl-1k" },
		{ 13, KMALLOC_CGROUP, "kmalloc-cg-8k" },
		{ 1, KMALLOC_NO_OBJ_EXT, "kmalloc-no-objext-96" },
		{ 14, KMALLOC_NORMAL, "kmalloc-16k" },
		{ 21, KMALLOC_NORMAL, "kmalloc-2M" },
	};

	for (const auto &n : names)
		KEXPECT_STREQ(kmalloc_info[n.index].name[n.type], n.name);
	KEXPECT_EQ(kmalloc_info[21].size, 2097152u);

	for (unsigned int t = 0; t < NR_KMALLOC_TYPES; t++)
		KEXPECT_TRUE(kmalloc_caches[t][0] == nullptr);

	for (int i = 1; i <= KMALLOC_SHIFT_HIGH; i++) {
		struct kmem_cache *normal = kmalloc_caches[KMALLOC_NORMAL][i];
		struct kmem_cache *rcl = kmalloc_caches[KMALLOC_RECLAIM][i];
		struct kmem_cache *dma = kmalloc_caches[KMALLOC_DMA][i];

		KASSERT_TRUE(normal && rcl && dma);
		KEXPECT_EQ(normal->flags & (SLAB_KMALLOC | SLAB_NO_MERGE),
			   SLAB_KMALLOC | SLAB_NO_MERGE);
		KEXPECT_EQ(rcl->flags & (SLAB_KMALLOC | SLAB_RECLAIM_ACCOUNT),
			   SLAB_KMALLOC | SLAB_RECLAIM_ACCOUNT);
		KEXPECT_EQ(dma->flags & (SLAB_KMALLOC | SLAB_CACHE_DMA),
			   SLAB_KMALLOC | SLAB_CACHE_DMA);
		KEXPECT_STREQ(rcl->name, kmalloc_info[i].name[KMALLOC_RECLAIM]);
		KEXPECT_STREQ(dma->name, kmalloc_info[i].name[KMALLOC_DMA]);
		KEXPECT_EQ(normal->refcount, 1);
		KEXPECT_EQ(rcl->refcount, 1);
		/* The whole object may be copied to and from user space. */
		KEXPECT_EQ(normal->useroffset, 0u);
		KEXPECT_EQ(normal->usersize, kmalloc_info[i].size);
		/* Accounting and allocation profiling are off: both are the normal caches. */
		KEXPECT_TRUE(kmalloc_caches[KMALLOC_CGROUP][i] == normal);
		KEXPECT_TRUE(kmalloc_caches[KMALLOC_NO_OBJ_EXT][i] == normal);
		KEXPECT_TRUE(cache_listed(normal));
	}
	KEXPECT_TRUE(slab_is_available());
	KEXPECT_GE((int)slab_state, (int)UP);
}

KTEST(kmalloc, type_follows_the_gfp_flags)
{
	static const struct {
		gfp_t flags;
		enum kmalloc_cache_type type;
	} cases[] = {
		{ 0, KMALLOC_NORMAL },
		{ GFP_KERNEL, KMALLOC_NORMAL },
		{ GFP_ATOMIC | __GFP_ZERO, KMALLOC_NORMAL },
		{ GFP_KERNEL | __GFP_RECLAIMABLE, KMALLOC_RECLAIM },
		{ GFP_KERNEL | __GFP_RECLAIMABLE | __GFP_ACCOUNT, KMALLOC_RECLAIM },
		{ GFP_KERNEL | __GFP_DMA, KMALLOC_DMA },
		{ GFP_KERNEL | __GFP_DMA | __GFP_ACCOUNT, KMALLOC_DMA },
		{ GFP_KERNEL | __GFP_DMA | __GFP_RECLAIMABLE, KMALLOC_DMA },
		{ GFP_KERNEL_ACCOUNT, KMALLOC_CGROUP },
		{ __GFP_NO_OBJ_EXT, KMALLOC_NO_OBJ_EXT },
		{ GFP_KERNEL | __GFP_NO_OBJ_EXT | __GFP_DMA | __GFP_ACCOUNT, KMALLOC_NO_OBJ_EXT },
	};

	for (const auto &c : cases) {
		KEXPECT_EQ((int)kmalloc_type(c.flags), (int)c.type);
		KEXPECT_TRUE(kmalloc_slab(100, nullptr, c.flags) == kmalloc_caches[c.type][7]);
	}

	/* With accounting off an accounted kmalloc() is an object of the normal cache. */
	void *acct = kmalloc(runtime(64), GFP_KERNEL_ACCOUNT);
	void *rcl = kmalloc(runtime(100), GFP_KERNEL | __GFP_RECLAIMABLE);
	void *dma = kmalloc(runtime(40), GFP_KERNEL | __GFP_DMA | __GFP_ACCOUNT);

	KASSERT_TRUE(acct && rcl && dma);
	KEXPECT_STREQ(cache_of(acct)->name, "kmalloc-64");
	KEXPECT_STREQ(cache_of(rcl)->name, "kmalloc-rcl-128");
	KEXPECT_STREQ(cache_of(dma)->name, "dma-kmalloc-64");
	KEXPECT_EQ(page_zonenum(virt_to_page(dma)), (int)ZONE_DMA);
	kfree(acct);
	kfree(rcl);
	kfree(dma);
}

KTEST(kmalloc, objects_are_aligned)
{
	for (int i = 1; i <= KMALLOC_SHIFT_HIGH; i++) {
		unsigned int size = kmalloc_info[i].size;
		/* Power-of-two classes to their size, 96 and 192 to 32 and 64. */
		unsigned long align = size & -size;
		void *objs[8];

		for (auto &p : objs) {
			p = kmalloc(runtime(size), GFP_KERNEL);
			KASSERT_TRUE(p != nullptr);
			KEXPECT_EQ((unsigned long)p & (align - 1), 0ul);
			KEXPECT_EQ((unsigned long)p & (ARCH_KMALLOC_MINALIGN - 1), 0ul);
		}
		for (auto p : objs)
			kfree(p);
	}
}

KTEST(kmalloc, zero_size_and_null_mean_nothing)
{
	void *p = kmalloc(runtime(0), GFP_KERNEL);

	KEXPECT_TRUE(p == ZERO_SIZE_PTR);
	KEXPECT_TRUE(kvmalloc(0, GFP_KERNEL) == ZERO_SIZE_PTR);
	KEXPECT_EQ(ksize(ZERO_SIZE_PTR), 0ul);
	KEXPECT_EQ(__ksize(ZERO_SIZE_PTR), 0ul);
	KEXPECT_EQ(ksize(nullptr), 0ul);
	KEXPECT_EQ(kmalloc_size_roundup(0), 0ul);
	kfree(ZERO_SIZE_PTR);
	kfree(nullptr);
	kvfree(ZERO_SIZE_PTR);
	kvfree(nullptr);
	kfree_sensitive(ZERO_SIZE_PTR);
	kfree_sensitive(nullptr);
	kvfree_sensitive(ZERO_SIZE_PTR, 100);
	kvfree_sensitive(nullptr, 100);
	kmem_cache_destroy(nullptr);

	/* krealloc of ZERO_SIZE_PTR allocates; to 0 frees and gives ZERO_SIZE_PTR back. */
	char *q = (char *)krealloc(ZERO_SIZE_PTR, 32, GFP_KERNEL);
	KASSERT_TRUE(q != nullptr && q != ZERO_SIZE_PTR);
	KEXPECT_EQ(ksize(q), 32ul);
	KEXPECT_TRUE(krealloc(q, 0, GFP_KERNEL) == ZERO_SIZE_PTR);
}

/* ---------------------------------------------------------------------------------------- */
/* Large allocations and size queries                                                       */
/* ---------------------------------------------------------------------------------------- */

KTEST(kmalloc, large_allocations_are_compound_page_runs)
{
	static const struct {
		size_t size;
		unsigned int order;
	} cases[] = {
		{ 8193, 2 }, { 12288, 2 }, { 16384, 2 }, { 16385, 3 }, { 65536, 4 },
		{ 1048576, 8 }, { KMALLOC_MAX_SIZE, 10 },
	};

	for (const auto &c : cases) {
		char *p = (char *)kmalloc(runtime(c.size), GFP_KERNEL);
		KASSERT_TRUE(p != nullptr);
		struct page *page = virt_to_page(p);
		struct folio *folio = page_folio(page);

		KEXPECT_EQ((unsigned long)p & (PAGE_SIZE - 1), 0ul);
		KEXPECT_TRUE((struct page *)folio == page);
		KEXPECT_TRUE(PageLargeKmalloc(page));
		KEXPECT_FALSE(folio_test_slab(folio));
		KEXPECT_EQ(folio_order(folio), c.order);
		KEXPECT_EQ(ksize(p), PAGE_SIZE << c.order);
		KEXPECT_EQ(kmalloc_size_roundup(c.size), PAGE_SIZE << c.order);
		p[0] = 1;
		p[c.size - 1] = 2;
		kfree(p);
		KEXPECT_FALSE(PageLargeKmalloc(page));
	}

	/* The large entry points directly, zeroed and on a node. */
	char *z = (char *)__kmalloc_large_node_noprof(20000, GFP_KERNEL | __GFP_ZERO, 0);
	KASSERT_TRUE(z != nullptr);
	KEXPECT_TRUE(all_bytes(z, 20000, 0));
	KEXPECT_EQ(ksize(z), 32768ul);
	/* Not the start of the run: a warning and no size. */
	KEXPECT_EQ(ksize(z + PAGE_SIZE), 0ul);
	kfree(z);

	KEXPECT_TRUE(kmalloc(runtime(KMALLOC_MAX_SIZE + 1), GFP_KERNEL | __GFP_NOWARN) == nullptr);
	KEXPECT_TRUE(kmalloc(runtime(SIZE_MAX), GFP_KERNEL | __GFP_NOWARN) == nullptr);
	KEXPECT_TRUE(kmalloc(runtime(SIZE_MAX - 100), GFP_KERNEL | __GFP_NOWARN) == nullptr);
	KEXPECT_EQ(kmalloc_size_roundup(5000), 8192ul);
	KEXPECT_EQ(kmalloc_size_roundup(10000), 16384ul);
	KEXPECT_EQ(kmalloc_size_roundup(KMALLOC_MAX_SIZE + 1), KMALLOC_MAX_SIZE + 1);
}

/* The node's unreclaimable slab pages, per-CPU differences included. */
static long slab_unreclaimable_pages(struct pglist_data *pgdat)
{
	long pages = (long)node_page_state_pages(pgdat, NR_SLAB_UNRECLAIMABLE_B);
	int cpu;

	for_each_possible_cpu(cpu)
		pages += per_cpu_ptr(pgdat->per_cpu_nodestats, cpu)->vm_node_stat_diff
				 [NR_SLAB_UNRECLAIMABLE_B];
	return pages;
}

KTEST(kmalloc, large_allocations_count_as_unreclaimable_slab)
{
	static const size_t sizes[] = { 8193, 100000, KMALLOC_MAX_SIZE };

	for (size_t size : sizes) {
		unsigned int order = get_order(size);
		struct pglist_data *pgdat;
		long before, during;
		void *p;

		before = slab_unreclaimable_pages(NODE_DATA(numa_node_id()));
		p = kmalloc(runtime(size), GFP_KERNEL);
		KASSERT_TRUE(p != nullptr);
		pgdat = page_pgdat(virt_to_page(p));
		KASSERT_TRUE(pgdat == NODE_DATA(numa_node_id()));
		during = slab_unreclaimable_pages(pgdat);
		KEXPECT_EQ(during - before, 1L << order);
		kfree(p);
		KEXPECT_EQ(slab_unreclaimable_pages(pgdat), before);
	}
}

KTEST(kmalloc, sizes_above_the_limit_fail_at_once_whatever_the_flags)
{
	static const gfp_t flags[] = {
		GFP_KERNEL, GFP_KERNEL | __GFP_RETRY_MAYFAIL, GFP_KERNEL | __GFP_NOFAIL,
		GFP_KERNEL | __GFP_NORETRY, GFP_NOWAIT,
	};
	static const size_t sizes[] = {
		KMALLOC_MAX_SIZE + 1, KMALLOC_MAX_SIZE * 2, KMALLOC_MAX_SIZE << 4, SIZE_MAX,
	};

	for (gfp_t gfp : flags) {
		for (size_t size : sizes) {
			KEXPECT_TRUE(kmalloc(runtime(size), gfp | __GFP_NOWARN) == nullptr);
			KEXPECT_TRUE(__kmalloc_large_node_noprof(size, gfp | __GFP_NOWARN, 0) ==
				     nullptr);
		}
	}

	/* Without __GFP_NOWARN the refusal is reported (once). */
	ktest_capture_start();
	void *p = __kmalloc_large_noprof(runtime(KMALLOC_MAX_SIZE + PAGE_SIZE), GFP_KERNEL);
	void *q = __kmalloc_large_noprof(runtime(KMALLOC_MAX_SIZE + PAGE_SIZE), GFP_KERNEL);
	ktest_capture_stop();
	KEXPECT_TRUE(p == nullptr && q == nullptr);
	KEXPECT_TRUE(ktest_captured_has("WARNING: "));

	/* kvmalloc goes on to vmalloc for every caller that may sleep. */
	for (gfp_t gfp : flags) {
		size_t size = KMALLOC_MAX_SIZE * 2;
		char *v = (char *)kvmalloc(runtime(size), gfp);

		if (!gfpflags_allow_blocking(gfp)) {
			KEXPECT_TRUE(v == nullptr);
			continue;
		}
		KASSERT_TRUE(v != nullptr);
		KEXPECT_TRUE(is_vmalloc_addr(v));
		v[0] = 1;
		v[size - 1] = 2;
		kvfree(v);
	}
}

KTEST(kmalloc, kfree_of_a_plain_page_frees_nothing)
{
	struct page *page = alloc_page(GFP_KERNEL);

	KASSERT_TRUE(page != nullptr);
	int refs = page_ref_count(page);
	ktest_capture_start();
	kfree(page_address(page));
	ktest_capture_stop();
	KEXPECT_TRUE(ktest_captured_has("Not a kmalloc allocation"));
	KEXPECT_EQ(page_ref_count(page), refs);
	KEXPECT_FALSE(PageBuddy(page));
	__free_page(page);
}

KTEST(kmalloc, invalid_gfp_bits_are_repaired)
{
	KEXPECT_EQ(kmalloc_fix_flags(GFP_KERNEL | __GFP_DMA32 | __GFP_HIGHMEM | (1u << 26)),
		   GFP_KERNEL);

	ktest_capture_start();
	void *p = kmalloc(runtime(20000), GFP_KERNEL | __GFP_HIGHMEM);
	ktest_capture_stop();
	KASSERT_TRUE(p != nullptr);
	KEXPECT_TRUE(ktest_captured_has("Unexpected gfp: 0x2 "));
	KEXPECT_TRUE(ktest_captured_has("Fix your code!"));
	/* A report with the caller's stack, not a warning that taints the kernel. */
	KEXPECT_TRUE(ktest_captured_has("ktest_kmalloc_invalid_gfp_bits_are_repaired"));
	KEXPECT_FALSE(ktest_captured_has("WARNING: "));
	KEXPECT_NE(page_zonenum(virt_to_page(p)), (int)ZONE_DMA);
	kfree(p);
}

KTEST(kmalloc, ksize_reports_the_usable_size)
{
	for (const auto &c : size_classes) {
		void *p = kmalloc(runtime(c.size), GFP_KERNEL);
		KASSERT_TRUE(p != nullptr);
		KEXPECT_EQ(ksize(p), (size_t)c.class_size);
		KEXPECT_EQ(__ksize(p), (size_t)c.class_size);
		KEXPECT_TRUE(bpf_get_kmem_cache((unsigned long)p + 1) == cache_of(p));
		kfree(p);
	}
}

KTEST(kmalloc, cache_of_an_address)
{
	void *large = kmalloc(runtime(20000), GFP_KERNEL);
	void *v = vmalloc(PAGE_SIZE);

	KASSERT_TRUE(large && v);
	KEXPECT_TRUE(bpf_get_kmem_cache((unsigned long)large) == nullptr);
	KEXPECT_TRUE(bpf_get_kmem_cache((unsigned long)v) == nullptr);
	KEXPECT_TRUE(bpf_get_kmem_cache(0) == nullptr);
	KEXPECT_TRUE(bpf_get_kmem_cache((unsigned long)kmem_cache) == kmem_cache);
	vfree(v);
	kfree(large);
}

/* ---------------------------------------------------------------------------------------- */
/* Resizing                                                                                 */
/* ---------------------------------------------------------------------------------------- */

KTEST(kmalloc, krealloc_grows_shrinks_and_stays_in_place)
{
	/* NULL allocates. */
	char *p = (char *)krealloc(nullptr, 20, GFP_KERNEL);
	KASSERT_TRUE(p != nullptr);
	KEXPECT_EQ(ksize(p), 32ul);
	memcpy(p, "0123456789abcdefghi", 20);

	/* Within the class: the same object. */
	KEXPECT_TRUE(krealloc(p, 32, GFP_KERNEL) == p);

	/* Shrinking keeps the object; with __GFP_ZERO the tail is cleared up to the capacity. */
	memset(p + 20, 0x77, 12);
	KEXPECT_TRUE(krealloc(p, 10, GFP_KERNEL | __GFP_ZERO) == p);
	KEXPECT_EQ(memcmp(p, "0123456789", 10), 0);
	KEXPECT_TRUE(all_bytes(p + 10, 22, 0));

	/* Growing moves to a larger class and keeps the contents. */
	char *q = (char *)krealloc(p, 1000, GFP_KERNEL);
	KASSERT_TRUE(q != nullptr);
	KEXPECT_TRUE(q != p);
	KEXPECT_EQ(ksize(q), 1024ul);
	KEXPECT_EQ(memcmp(q, "0123456789", 10), 0);

	/* To a large allocation and back down inside it. */
	char *l = (char *)krealloc(q, 10000, GFP_KERNEL);
	KASSERT_TRUE(l != nullptr);
	KEXPECT_TRUE(PageLargeKmalloc(virt_to_page(l)));
	KEXPECT_EQ(memcmp(l, "0123456789", 10), 0);
	memset(l + 10, 0x55, 9990);
	KEXPECT_TRUE(krealloc(l, 16384, GFP_KERNEL) == l);
	KEXPECT_TRUE(krealloc(l, 100, GFP_KERNEL) == l);
	char *l2 = (char *)krealloc(l, 20000, GFP_KERNEL);
	KASSERT_TRUE(l2 != nullptr);
	KEXPECT_EQ(ksize(l2), 32768ul);
	KEXPECT_EQ(memcmp(l2, "0123456789", 10), 0);
	KEXPECT_TRUE(all_bytes(l2 + 10, 10000 - 10, 0x55));

	/* A failed resize leaves the object alone. */
	KEXPECT_TRUE(krealloc(l2, KMALLOC_MAX_SIZE + 1, GFP_KERNEL | __GFP_NOWARN) == nullptr);
	KEXPECT_EQ(memcmp(l2, "0123456789", 10), 0);

	/* To zero frees. */
	KEXPECT_TRUE(krealloc(l2, 0, GFP_KERNEL) == ZERO_SIZE_PTR);
}

KTEST(kmalloc, krealloc_moves_a_misaligned_object)
{
	/* Objects of kmalloc-96 are 32-byte aligned; some are not 64-byte aligned. */
	void *objs[4];
	void *odd = nullptr;

	for (auto &o : objs) {
		o = kmalloc(runtime(96), GFP_KERNEL);
		KASSERT_TRUE(o != nullptr);
		if (!odd && ((unsigned long)o & 63))
			odd = o;
	}
	KASSERT_TRUE(odd != nullptr);
	memset(odd, 0x42, 96);
	void *moved = krealloc_node_align_noprof(odd, 64, 64, GFP_KERNEL, NUMA_NO_NODE);
	KASSERT_TRUE(moved != nullptr);
	KEXPECT_TRUE(moved != odd);
	KEXPECT_EQ((unsigned long)moved & 63, 0ul);
	KEXPECT_TRUE(all_bytes(moved, 64, 0x42));
	/* Aligned enough already: kept. */
	KEXPECT_TRUE(krealloc_node_align_noprof(moved, 32, 64, GFP_KERNEL, NUMA_NO_NODE) == moved);
	kfree(moved);
	for (auto o : objs) {
		if (o != odd)
			kfree(o);
	}
}

/* ---------------------------------------------------------------------------------------- */
/* kvmalloc and the freeing helpers                                                         */
/* ---------------------------------------------------------------------------------------- */

KTEST(kmalloc, kvmalloc_uses_kmalloc_first_then_vmalloc)
{
	void *small = kvmalloc(100, GFP_KERNEL);
	KASSERT_TRUE(small != nullptr);
	KEXPECT_FALSE(is_vmalloc_addr(small));
	KEXPECT_STREQ(cache_of(small)->name, "kmalloc-128");
	kvfree(small);

	void *mid = kvzalloc(1 << 20, GFP_KERNEL);
	KASSERT_TRUE(mid != nullptr);
	KEXPECT_TRUE(all_bytes(mid, 1 << 20, 0));
	kvfree(mid);

	/* Past the kmalloc limit the fallback is vmalloc, when the caller may sleep. */
	size_t big = KMALLOC_MAX_SIZE * 2;
	char *v = (char *)kvmalloc(big, GFP_KERNEL);
	KASSERT_TRUE(v != nullptr);
	KEXPECT_TRUE(is_vmalloc_addr(v));
	memset(v, 0x11, big);
	KEXPECT_EQ(v[big - 1], 0x11);
	KEXPECT_TRUE(kvmalloc(big, GFP_NOWAIT) == nullptr);
	KEXPECT_TRUE(kvmalloc(big, GFP_ATOMIC) == nullptr);

	/* Growing a kmalloc object past the limit moves it to vmalloc with its contents. */
	char *k = (char *)kvmalloc(64, GFP_KERNEL);
	KASSERT_TRUE(k != nullptr);
	memset(k, 0x66, 64);
	char *kv = (char *)kvrealloc(k, big, GFP_KERNEL);
	KASSERT_TRUE(kv != nullptr);
	KEXPECT_TRUE(is_vmalloc_addr(kv));
	KEXPECT_TRUE(all_bytes(kv, 64, 0x66));
	kvfree(kv);
	kvfree_sensitive(v, big);

	/* Above INT_MAX: refused, quietly with __GFP_NOWARN, else with one warning. */
	ktest_capture_start();
	KEXPECT_TRUE(kvmalloc(2147483648UL, GFP_KERNEL | __GFP_NOWARN) == nullptr);
	ktest_capture_stop();
	KEXPECT_FALSE(ktest_captured_has("WARNING: "));
	ktest_capture_start();
	KEXPECT_TRUE(kvmalloc(runtime(2147483648UL), GFP_KERNEL) == nullptr);
	KEXPECT_TRUE(kvmalloc(runtime(4294967296UL), GFP_KERNEL) == nullptr);
	ktest_capture_stop();
	KEXPECT_TRUE(ktest_captured_has("WARNING: "));
	ktest_capture_start();
	KEXPECT_TRUE(kvmalloc(runtime(2147483648UL), GFP_KERNEL) == nullptr);
	ktest_capture_stop();
	KEXPECT_FALSE(ktest_captured_has("WARNING: "));
	KEXPECT_TRUE(kvmalloc_array(SIZE_MAX / 2, 4, GFP_KERNEL) == nullptr);
}

KTEST(kmalloc, sensitive_frees_clear_the_object)
{
	struct kmem_cache *s = kmalloc_caches[KMALLOC_NORMAL][6];
	char *p = (char *)kmalloc(runtime(50), GFP_KERNEL);

	KASSERT_TRUE(p != nullptr);
	memset(p, 0xee, ksize(p));
	kfree_sensitive(p);
	/* Everything but the free pointer the allocator stores in a free object. */
	for (unsigned int i = 0; i < s->object_size; i++) {
		if (i >= s->offset && i < s->offset + sizeof(void *))
			continue;
		KEXPECT_EQ((unsigned int)(u8)p[i], 0u);
	}

	char *q = (char *)kvmalloc(runtime(40), GFP_KERNEL);
	KASSERT_TRUE(q != nullptr);
	memset(q, 0xee, 40);
	kvfree_sensitive(q, 24);
	for (unsigned int i = 0; i < 24; i++) {
		if (i >= s->offset && i < s->offset + sizeof(void *))
			continue;
		KEXPECT_EQ((unsigned int)(u8)q[i], 0u);
	}
}

/* ---------------------------------------------------------------------------------------- */
/* Private bucket sets                                                                      */
/* ---------------------------------------------------------------------------------------- */

KTEST(kmalloc, buckets_keep_objects_apart)
{
	kmem_buckets *b = kmem_buckets_create("kmalloc_test_b", 0, 16, 24, nullptr);

	KASSERT_TRUE(b != nullptr);
	KEXPECT_TRUE((*b)[0] == nullptr);
	for (int i = 1; i <= KMALLOC_SHIFT_HIGH; i++) {
		struct kmem_cache *s = (*b)[i];
		char name[48];

		KASSERT_TRUE(s != nullptr);
		KEXPECT_TRUE(s != kmalloc_caches[KMALLOC_NORMAL][i]);
		snprintf(name, sizeof(name), "kmalloc_test_b-%s",
			 strchr(kmalloc_info[i].name[KMALLOC_NORMAL], '-') + 1);
		KEXPECT_STREQ(s->name, name);
		KEXPECT_EQ(s->object_size, kmalloc_info[i].size);
		KEXPECT_TRUE(s->flags & SLAB_NO_MERGE);
	}
	/* The user-copy window, cut to each class. */
	KEXPECT_EQ((*b)[3]->useroffset, 0u);	/* 8: the window starts beyond it */
	KEXPECT_EQ((*b)[3]->usersize, 0u);
	KEXPECT_EQ((*b)[5]->useroffset, 16u);	/* 32 */
	KEXPECT_EQ((*b)[5]->usersize, 16u);
	KEXPECT_EQ((*b)[6]->useroffset, 16u);	/* 64 */
	KEXPECT_EQ((*b)[6]->usersize, 24u);

	/* The set decides, whatever the gfp flags say. */
	void *p = kmem_buckets_alloc(b, runtime(100), GFP_KERNEL);
	void *d = kmem_buckets_alloc(b, runtime(100), GFP_KERNEL | __GFP_RECLAIMABLE);
	void *l = kmem_buckets_alloc(b, runtime(10000), GFP_KERNEL);
	KASSERT_TRUE(p && d && l);
	KEXPECT_TRUE(cache_of(p) == (*b)[7]);
	KEXPECT_TRUE(cache_of(d) == (*b)[7]);
	KEXPECT_TRUE(PageLargeKmalloc(virt_to_page(l)));
	kfree(p);
	kfree(d);
	kfree(l);

	for (int i = 1; i <= KMALLOC_SHIFT_HIGH; i++)
		kmem_cache_destroy((*b)[i]);
	kfree(b);

	/* A set without caches (as every set is before start-up) gives nothing. */
	kmem_buckets empty = {};
	KEXPECT_TRUE(kmem_buckets_alloc(&empty, runtime(64), GFP_KERNEL) == nullptr);
	KEXPECT_TRUE(kmem_buckets_alloc(&empty, runtime(0), GFP_KERNEL) == ZERO_SIZE_PTR);
}

/* ---------------------------------------------------------------------------------------- */
/* Cache creation, merging and destruction                                                  */
/* ---------------------------------------------------------------------------------------- */

static void kmalloc_test_ctor(void *object)
{
	memset(object, 0, 8);
}

KTEST(kmalloc, compatible_caches_merge)
{
	struct kmem_cache *a = kmem_cache_create("kmalloc_test_m1", 1720, 0, 0, nullptr);
	KASSERT_TRUE(a != nullptr);
	KEXPECT_EQ(a->refcount, 1);

	/* Rounded to 1720: no byte wasted, merged. */
	struct kmem_cache *b = kmem_cache_create("kmalloc_test_m2", 1716, 0, 0, nullptr);
	KEXPECT_TRUE(b == a);
	KEXPECT_EQ(a->refcount, 2);
	KEXPECT_GE(kmem_cache_size(a), 1720u);

	/*
	 * Each of these would not: a word wasted, other flags, a constructor, a user-copy window,
	 * flags that never merge.
	 */
	struct kmem_cache_args rcu_args = {};
	struct kmem_cache *no[] = {
		kmem_cache_create("kmalloc_test_m3", 1712, 0, 0, nullptr),
		kmem_cache_create("kmalloc_test_m4", 1720, 0, SLAB_RECLAIM_ACCOUNT, nullptr),
		kmem_cache_create("kmalloc_test_m5", 1720, 0, 0, kmalloc_test_ctor),
		kmem_cache_create_usercopy("kmalloc_test_m6", 1720, 0, 0, 0, 16, nullptr),
		kmem_cache_create("kmalloc_test_m7", 1720, 0, SLAB_NO_MERGE, nullptr),
		kmem_cache_create("kmalloc_test_m8", 1720, 0, SLAB_TYPESAFE_BY_RCU, nullptr),
		__kmem_cache_create_args("kmalloc_test_m9", 1720, &rcu_args, SLAB_NOLEAKTRACE),
	};
	for (auto s : no) {
		KASSERT_TRUE(s != nullptr);
		KEXPECT_TRUE(s != a);
		KEXPECT_EQ(s->refcount, 1);
	}
	KEXPECT_EQ(a->refcount, 2);
	/* Caches with constructors, windows or no-merge flags never take others either. */
	KEXPECT_EQ(slab_unmergeable(no[2]), 1);
	KEXPECT_EQ(slab_unmergeable(no[3]), 1);
	KEXPECT_EQ(slab_unmergeable(no[4]), 1);
	KEXPECT_EQ(slab_unmergeable(a), 0);
	KEXPECT_EQ(slab_unmergeable(kmalloc_caches[KMALLOC_NORMAL][6]), 1);
	KEXPECT_EQ(slab_unmergeable(kmem_cache), 1);

	/* "slab_nomerge": every creation makes a new cache. */
	slab_nomerge = true;
	struct kmem_cache *c = kmem_cache_create("kmalloc_test_m10", 1716, 0, 0, nullptr);
	slab_nomerge = false;
	KASSERT_TRUE(c != nullptr);
	KEXPECT_TRUE(c != a);

	/* Destroying one name of a merged cache keeps it for the other. */
	kmem_cache_destroy(b);
	KEXPECT_EQ(a->refcount, 1);
	KEXPECT_TRUE(cache_listed(a));
	void *obj = kmem_cache_alloc(a, GFP_KERNEL);
	KASSERT_TRUE(obj != nullptr);
	kmem_cache_free(a, obj);
	kmem_cache_destroy(a);
	KEXPECT_FALSE(cache_listed(a));

	kmem_cache_destroy(c);
	for (auto s : no)
		kmem_cache_destroy(s);
}

KTEST(kmalloc, creation_checks_its_arguments)
{
	/* Internal or unknown flags. */
	KEXPECT_TRUE(kmem_cache_create("kmalloc_test_c1", 64, 0, SLAB_OBJECT_POISON, nullptr) ==
		     nullptr);
	KEXPECT_TRUE(kmem_cache_create("kmalloc_test_c2", 64, 0, SLAB_NO_OBJ_EXT, nullptr) ==
		     nullptr);
	KEXPECT_TRUE(kmem_cache_create("kmalloc_test_c3", 0, 0, 0, nullptr) == nullptr);
	KEXPECT_TRUE(kmem_cache_create(nullptr, 64, 0, 0, nullptr) == nullptr);

	/* A user-copy window outside the object is dropped with a warning. */
	struct kmem_cache *s = kmem_cache_create_usercopy("kmalloc_test_c4", 64, 0, 0, 60, 16,
							  nullptr);
	KASSERT_TRUE(s != nullptr);
	KEXPECT_EQ(s->useroffset, 0u);
	KEXPECT_EQ(s->usersize, 0u);
	kmem_cache_destroy(s);

	/* A free pointer of its own: inside the object, word-aligned, RCU caches only. */
	static const struct {
		unsigned int offset;
		slab_flags_t flags;
		bool ok;
	} cases[] = {
		{ 8, SLAB_TYPESAFE_BY_RCU, true },
		{ 8, 0, false },
		{ 12, SLAB_TYPESAFE_BY_RCU, false },
		{ 64, SLAB_TYPESAFE_BY_RCU, false },
	};
	for (const auto &c : cases) {
		struct kmem_cache_args args = {};

		args.use_freeptr_offset = true;
		args.freeptr_offset = c.offset;
		s = __kmem_cache_create_args("kmalloc_test_c5", 64, &args, c.flags);
		KEXPECT_EQ(s != nullptr, c.ok);
		kmem_cache_destroy(s);
	}
}

KTEST(kmalloc, destroying_a_cache_with_objects_reports_them)
{
	struct kmem_cache *s = kmem_cache_create("kmalloc_test_live", 200, 0, SLAB_NO_MERGE,
						 nullptr);
	KASSERT_TRUE(s != nullptr);
	void *obj = kmem_cache_alloc(s, GFP_KERNEL);
	KASSERT_TRUE(obj != nullptr);

	ktest_capture_start();
	kmem_cache_destroy(s);
	ktest_capture_stop();
	KEXPECT_TRUE(ktest_captured_has("kmem_cache_destroy kmalloc_test_live: "
					"Slab cache still has objects"));
	KEXPECT_TRUE(ktest_captured_has("Objects remaining on __kmem_cache_shutdown()"));
	/* Off the list, but left allocated: the object is still memory of the cache. */
	KEXPECT_FALSE(cache_listed(s));
	KEXPECT_STREQ(s->name, "kmalloc_test_live");
	memset(obj, 0, 200);
}

KTEST(kmalloc, a_tracking_cache_starts_the_stack_depot)
{
	unsigned long entries[2] = { (unsigned long)&kmem_cache_create_usercopy, _RET_IP_ };
	struct kmem_cache *s = kmem_cache_create("kmalloc_test_track", 40, 0,
						 SLAB_STORE_USER | SLAB_NO_MERGE, nullptr);

	KASSERT_TRUE(s != nullptr);
	/* The depot works once such a cache exists: stacks can be saved. */
	KEXPECT_NE(stack_depot_save(entries, 2, GFP_KERNEL), 0u);
	void *obj = kmem_cache_alloc(s, GFP_KERNEL);
	KEXPECT_TRUE(obj != nullptr);
	kmem_cache_free(s, obj);
	kmem_cache_destroy(s);
}

/* ---------------------------------------------------------------------------------------- */
/* Randomised run                                                                           */
/* ---------------------------------------------------------------------------------------- */

/* Random sizes across classes and large runs: allocate, resize, free; contents must hold. */
KTEST(kmalloc, randomised_against_a_record)
{
	struct live {
		u8 *p;
		size_t size;
		u8 fill;
	};
	static struct live live[64];
	u32 state = ktest_seed("kmalloc") | 1;
	auto next = [&state]() {
		state ^= state << 13;
		state ^= state >> 17;
		state ^= state << 5;
		return state;
	};
	auto holds = [](const struct live &l) { return all_bytes(l.p, l.size, l.fill); };

	for (unsigned int step = 0; step < 4000; step++) {
		struct live &l = live[next() % ARRAY_SIZE(live)];
		u32 r = next();
		size_t size = (r & 3) == 0 ? 8193 + next() % 40000 : 1 + next() % 8192;

		if (!l.p) {
			l.p = (u8 *)kmalloc(size, GFP_KERNEL);
			KASSERT_TRUE(l.p != nullptr);
			l.size = size;
			l.fill = (u8)next();
			KEXPECT_GE(ksize(l.p), size);
			memset(l.p, l.fill, size);
		} else if ((r >> 2) & 1) {
			KEXPECT_TRUE(holds(l));
			kfree(l.p);
			l.p = nullptr;
		} else {
			KEXPECT_TRUE(holds(l));
			u8 *n = (u8 *)krealloc(l.p, size, GFP_KERNEL);
			KASSERT_TRUE(n != nullptr);
			l.p = n;
			l.size = min(l.size, size);
			KEXPECT_TRUE(holds(l));
			memset(l.p, l.fill, size);
			l.size = size;
		}
	}
	for (auto &l : live) {
		if (!l.p)
			continue;
		KEXPECT_TRUE(holds(l));
		kfree(l.p);
		l.p = nullptr;
	}
	for (int i = 1; i <= KMALLOC_SHIFT_HIGH; i++)
		KEXPECT_EQ(slab_check_cache(kmalloc_caches[KMALLOC_NORMAL][i]), 0);
}

/* ---------------------------------------------------------------------------------------- */
/* Benchmark                                                                                */
/* ---------------------------------------------------------------------------------------- */

/* TSC cycles per second: calibrated against the PIT when the rate is not known yet. */
static u64 kmalloc_tsc_hz(void)
{
	if (tsc_khz)
		return (u64)tsc_khz * 1000;

	/* Channel 2, one-shot, 50 ms: the gate output rises at the end of the count. */
	const unsigned int latch = 1193182 / 20;

	outb((u8)((inb(0x61) & ~0x02) | 0x01), 0x61);
	outb(0xb0, 0x43);
	outb((u8)(latch & 0xff), 0x42);
	outb((u8)(latch >> 8), 0x42);
	u64 t1 = rdtsc_ordered();
	unsigned long spins = 0;

	while (!(inb(0x61) & 0x20) && ++spins < 100000000UL)
		;
	u64 t2 = rdtsc_ordered();

	return (t2 - t1) * 20;
}

/*
 * kmalloc/kfree pairs per second on this CPU, 16 allocations then their 16 frees.  Only the
 * boot CPU runs, so the figure for several CPUs at once cannot be taken yet.
 */
KTEST(kmalloc, bench)
{
	static const size_t sizes[] = { 8, 16, 32, 64, 96, 128, 192, 256, 512, 1024, 2048, 4096,
					8192 };
	const unsigned int rounds = 40000;
	u64 hz = kmalloc_tsc_hz();
	void *batch[16];

	KASSERT_GT(hz, (u64)0);
	for (size_t size : sizes) {
		size_t sz = runtime(size);
		u64 t1, t2;

		t1 = rdtsc_ordered();
		for (unsigned int r = 0; r < rounds / 16; r++) {
			for (auto &p : batch)
				p = kmalloc(sz, GFP_KERNEL);
			for (auto p : batch)
				kfree(p);
		}
		t2 = rdtsc_ordered();
		KEXPECT_TRUE(batch[0] != nullptr);
		u64 cycles = max(t2 - t1, (u64)1);

		printk(KERN_INFO "bench: kmalloc_%zu %llu ops/s\n", size,
		       (unsigned long long)((u64)rounds / 16 * 16 * hz / cycles));
	}
	printk(KERN_INFO "kmalloc: the 4-CPU figure is not measurable yet (one CPU runs)\n");
}
