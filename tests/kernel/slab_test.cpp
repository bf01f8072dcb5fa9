/* The start-up object allocator: size classes, alignment, reuse, caches, reallocation. */
#include <norvu/ktest.h>
#include <norvu/slab.h>
#include <norvu/string.h>

KTEST(slab, kmalloc_objects_are_naturally_aligned_and_reused)
{
	static const size_t sizes[] = { 1, 8, 9, 24, 64, 100, 2048, 3000, 4096, 10000, 65536 };

	for (size_t size : sizes) {
		char *p = (char *)kmalloc(size, GFP_KERNEL);
		KASSERT_TRUE(p != nullptr);
		size_t got = ksize(p);
		KEXPECT_GE(got, size);
		KEXPECT_EQ(got & (got - 1), 0ul);
		KEXPECT_EQ((unsigned long)p & (min(got, (size_t)4096) - 1), 0ul);
		memset(p, 0xa5, size);
		kfree(p);
		/* The next object of the class is the one just freed. */
		char *q = (char *)kzalloc(size, GFP_KERNEL);
		KEXPECT_TRUE(q == p);
		KEXPECT_EQ(q[size - 1], 0);
		kfree(q);
	}
	KEXPECT_TRUE(kmalloc(0, GFP_KERNEL) == ZERO_SIZE_PTR);
	KEXPECT_TRUE(kmalloc(KMALLOC_MAX_SIZE + 1, GFP_KERNEL) == nullptr);
	kfree(nullptr);
	kfree(ZERO_SIZE_PTR);
}

static int slab_test_ctor_calls;

static void slab_test_ctor(void *object)
{
	slab_test_ctor_calls++;
	memset(object, 0x5a, 40);
}

KTEST(slab, caches_keep_alignment_and_construct_objects)
{
	struct kmem_cache_args args = {};
	args.align = 256;
	args.ctor = slab_test_ctor;
	struct kmem_cache *s = __kmem_cache_create_args("slab_test", 40, &args, 0);
	KASSERT_TRUE(s != nullptr);
	KEXPECT_EQ(kmem_cache_size(s), 40u);

	void *objs[4];
	for (void *&o : objs) {
		o = kmem_cache_alloc(s, GFP_KERNEL);
		KASSERT_TRUE(o != nullptr);
		KEXPECT_EQ((unsigned long)o & 255, 0ul);
		KEXPECT_EQ(((unsigned char *)o)[39], 0x5a);
	}
	KEXPECT_EQ(slab_test_ctor_calls, 4);
	kmem_cache_free_bulk(s, 4, objs);
	kmem_cache_destroy(s);
}

KTEST(slab, krealloc_keeps_the_contents)
{
	char *p = (char *)kmalloc(16, GFP_KERNEL);
	KASSERT_TRUE(p != nullptr);
	memcpy(p, "0123456789abcde", 16);
	char *q = (char *)krealloc(p, 8, GFP_KERNEL);
	KEXPECT_TRUE(q == p);
	q = (char *)krealloc(q, 1000, GFP_KERNEL);
	KASSERT_TRUE(q != nullptr);
	KEXPECT_STREQ(q, "0123456789abcde");
	KEXPECT_GE(ksize(q), 1000ul);
	kfree(q);
}
