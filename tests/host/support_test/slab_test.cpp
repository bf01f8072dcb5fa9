/* kmalloc() and its family, caches and vmalloc() as the host supplies them. */
#include <cstdint>
#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "host_support.h"

#include <norvu/rcupdate.h>
#include <norvu/slab.h>
#include <norvu/vmalloc.h>

namespace {

bool all_zero(const void *p, size_t n)
{
	const unsigned char *c = (const unsigned char *)p;

	for (size_t i = 0; i < n; i++)
		if (c[i])
			return false;
	return true;
}

TEST(Slab, ZeroingFlagZeroesAndNaturalAlignmentHolds)
{
	for (size_t size : {1, 7, 8, 24, 64, 100, 256, 4096, 10000}) {
		/* Dirty the heap first so that zeroing is not an accident. */
		void *dirty = kmalloc(size, GFP_KERNEL);
		ASSERT_NE(dirty, nullptr);
		memset(dirty, 0xa5, size);
		kfree(dirty);

		char *p = (char *)kzalloc(size, GFP_KERNEL);
		ASSERT_NE(p, nullptr) << size;
		EXPECT_TRUE(all_zero(p, size)) << size;
		EXPECT_EQ((uintptr_t)p % ARCH_KMALLOC_MINALIGN, 0u);
		if ((size & (size - 1)) == 0) {
			EXPECT_EQ((uintptr_t)p % (size < 4096 ? size : 4096), 0u) << size;
		}
		EXPECT_GE(ksize(p), size);
		kfree(p);
	}
}

TEST(Slab, ZeroSizeAndNullAreNotFailures)
{
	void *p = kmalloc(0, GFP_KERNEL);

	EXPECT_EQ(p, ZERO_SIZE_PTR);
	EXPECT_TRUE(ZERO_OR_NULL_PTR(p));
	kfree(p);
	kfree(nullptr);
	kvfree(nullptr);
	vfree(nullptr);
	kmem_cache_destroy(nullptr);
	EXPECT_EQ(ksize(nullptr), 0u);
}

TEST(Slab, ArrayAllocationRefusesOverflow)
{
	EXPECT_EQ(kmalloc_array(SIZE_MAX / 2, 3, GFP_KERNEL), nullptr);
	EXPECT_EQ(kcalloc(SIZE_MAX / 8, 16, GFP_KERNEL), nullptr);
	EXPECT_EQ(kvmalloc_array(SIZE_MAX, 2, GFP_KERNEL), nullptr);
	EXPECT_EQ(kvmalloc(SIZE_MAX, GFP_KERNEL), nullptr);
	EXPECT_EQ(kmalloc(KMALLOC_MAX_SIZE + 1, GFP_KERNEL | __GFP_NOWARN), nullptr);

	int *a = (int *)kcalloc(10, sizeof(int), GFP_KERNEL);
	ASSERT_NE(a, nullptr);
	EXPECT_TRUE(all_zero(a, 10 * sizeof(int)));
	kfree(a);
}

TEST(Slab, KreallocKeepsContentsAndZeroesTheGrowth)
{
	char *p = (char *)krealloc(nullptr, 4, GFP_KERNEL);

	ASSERT_NE(p, nullptr);
	memcpy(p, "abc", 4);
	p = (char *)krealloc(p, 64, GFP_KERNEL | __GFP_ZERO);
	ASSERT_NE(p, nullptr);
	EXPECT_STREQ(p, "abc");
	EXPECT_TRUE(all_zero(p + 4, 60));
	p = (char *)krealloc(p, 2, GFP_KERNEL);
	ASSERT_NE(p, nullptr);
	EXPECT_EQ(memcmp(p, "ab", 2), 0);
	EXPECT_EQ(krealloc(p, 0, GFP_KERNEL), ZERO_SIZE_PTR);	/* frees p */
}

TEST(Slab, DuplicatesOfStringsAndMemory)
{
	char *s = kstrdup("hello", GFP_KERNEL);
	char *n = kstrndup("hello", 3, GFP_KERNEL);
	char *m = kmemdup_nul("xyz", 2, GFP_KERNEL);
	int v[3] = { 1, 2, 3 };
	int *d = (int *)kmemdup(v, sizeof(v), GFP_KERNEL);

	EXPECT_STREQ(s, "hello");
	EXPECT_STREQ(n, "hel");
	EXPECT_STREQ(m, "xy");
	ASSERT_NE(d, nullptr);
	EXPECT_EQ(memcmp(d, v, sizeof(v)), 0);
	EXPECT_EQ(kstrdup(nullptr, GFP_KERNEL), nullptr);
	EXPECT_EQ(kstrndup(nullptr, 4, GFP_KERNEL), nullptr);
	kfree(s);
	kfree(n);
	kfree(m);
	kfree(d);
}

int ctor_calls;

void count_ctor(void *object)
{
	ctor_calls++;
	memset(object, 0x5a, 48);
}

TEST(Slab, CacheRecordsSizeAlignmentAndConstructor)
{
	struct kmem_cache *c = kmem_cache_create("test_obj", 48, 256, 0, count_ctor);

	ASSERT_NE(c, nullptr);
	EXPECT_EQ(kmem_cache_size(c), 48u);
	ctor_calls = 0;

	std::vector<void *> objs;
	for (int i = 0; i < 16; i++) {
		unsigned char *o = (unsigned char *)kmem_cache_alloc(c, GFP_KERNEL);
		ASSERT_NE(o, nullptr);
		EXPECT_EQ((uintptr_t)o % 256, 0u);
		EXPECT_EQ(o[0], 0x5a);
		EXPECT_EQ(o[47], 0x5a);
		objs.push_back(o);
	}
	EXPECT_EQ(ctor_calls, 16);
	kmem_cache_free_bulk(c, 8, objs.data());
	for (size_t i = 8; i < objs.size(); i++)
		kmem_cache_free(c, objs[i]);
	host::clear_log();
	kmem_cache_destroy(c);
	EXPECT_EQ(host::log().find("still has objects"), std::string::npos);
}

TEST(Slab, CacheZallocAndDestroyWithObjectsWarns)
{
	struct kmem_cache *c = kmem_cache_create("leaky", 100, 0, SLAB_HWCACHE_ALIGN, nullptr);
	ASSERT_NE(c, nullptr);
	char *o = (char *)kmem_cache_zalloc(c, GFP_KERNEL);
	ASSERT_NE(o, nullptr);
	EXPECT_TRUE(all_zero(o, 100));
	EXPECT_EQ((uintptr_t)o % 64, 0u);

	host::clear_log();
	kmem_cache_destroy(c);
	EXPECT_NE(host::log().find("kmem_cache_destroy leaky: Slab cache still has objects"),
		  std::string::npos);
	kfree(o);	/* the host's caches hand out heap blocks */
}

TEST(Slab, RcuTypesafeCacheFreesAfterAGracePeriod)
{
	struct kmem_cache *c = kmem_cache_create("typesafe", 32, 0, SLAB_TYPESAFE_BY_RCU, nullptr);
	ASSERT_NE(c, nullptr);
	int *o = (int *)kmem_cache_alloc(c, GFP_KERNEL);
	ASSERT_NE(o, nullptr);
	*o = 1;

	rcu_read_lock();
	kmem_cache_free(c, o);
	EXPECT_EQ(READ_ONCE(*o), 1);	/* still valid inside the section */
	rcu_read_unlock();
	kmem_cache_destroy(c);		/* waits for the deferred free */
}

TEST(Slab, VmallocAreasAreKnown)
{
	char *v = (char *)vzalloc(3 * 4096 + 5);
	ASSERT_NE(v, nullptr);
	EXPECT_TRUE(all_zero(v, 3 * 4096 + 5));
	EXPECT_TRUE(is_vmalloc_addr(v));
	EXPECT_TRUE(is_vmalloc_addr(v + 3 * 4096 + 4));
	EXPECT_FALSE(is_vmalloc_addr(v + 3 * 4096 + 5));

	void *k = kvzalloc(64, GFP_KERNEL);
	ASSERT_NE(k, nullptr);
	EXPECT_FALSE(is_vmalloc_addr(k));
	kvfree(k);
	kvfree(v);
	EXPECT_FALSE(is_vmalloc_addr(v));
}

TEST(Slab, KvmallocAndKvreallocFollowTheKernelLimits)
{
	const size_t big = KMALLOC_MAX_SIZE * 2;

	/* Past kmalloc's limit only callers that may sleep get memory (the kernel's vmalloc). */
	char *v = (char *)kvmalloc(big, GFP_KERNEL);
	ASSERT_NE(v, nullptr);
	v[big - 1] = 1;
	kvfree(v);
	EXPECT_EQ(kvmalloc(big, GFP_NOWAIT), nullptr);
	EXPECT_EQ(kvmalloc(big, GFP_ATOMIC), nullptr);

	/* Above INT_MAX: refused, with one warning unless quiet. */
	host::clear_log();
	EXPECT_EQ(kvmalloc(2147483648UL, GFP_KERNEL | __GFP_NOWARN), nullptr);
	EXPECT_EQ(host::log().find("WARNING"), std::string::npos);
	EXPECT_EQ(kvmalloc(2147483648UL, GFP_KERNEL), nullptr);
	EXPECT_NE(host::log().find("WARNING"), std::string::npos);

	/* kvrealloc grows past kmalloc's limit, keeps the contents and zeroes the growth. */
	char *p = (char *)kvmalloc(16, GFP_KERNEL);
	ASSERT_NE(p, nullptr);
	memcpy(p, "0123456789abcdef", 16);
	char *q = (char *)kvrealloc(p, big, GFP_KERNEL | __GFP_ZERO);
	ASSERT_NE(q, nullptr);
	EXPECT_EQ(memcmp(q, "0123456789abcdef", 16), 0);
	EXPECT_TRUE(all_zero(q + 16, big - 16));
	/* A refused resize leaves the object alone. */
	EXPECT_EQ(kvrealloc(q, big, GFP_NOWAIT), nullptr);
	EXPECT_EQ(memcmp(q, "0123456789abcdef", 16), 0);
	q = (char *)kvrealloc(q, 8, GFP_KERNEL);
	ASSERT_NE(q, nullptr);
	EXPECT_EQ(memcmp(q, "01234567", 8), 0);
	EXPECT_EQ(kvrealloc(q, 0, GFP_KERNEL), ZERO_SIZE_PTR);	/* frees q */
}

TEST(SlabDeathTest, UseAfterFreeIsCaught)
{
	EXPECT_DEATH({
		volatile char *p = (volatile char *)kmalloc(16, GFP_KERNEL);
		kfree((void *)p);
		p[0] = 1;
	}, "heap-use-after-free");
}

TEST(SlabDeathTest, OverflowOfACacheObjectIsCaught)
{
	EXPECT_DEATH({
		struct kmem_cache *c = kmem_cache_create("small", 24, 0, 0, nullptr);
		volatile char *p = (volatile char *)kmem_cache_alloc(c, GFP_KERNEL);
		p[24] = 1;
	}, "heap-buffer-overflow");
}

} /* namespace */
