/* The XArray in the running kernel: its node cache, stores, searches and ID allocation. */
#include <norvu/ktest.h>
#include <norvu/rcupdate.h>
#include <norvu/xarray.h>

/* Runs first in this file: nothing here has created the cache yet. */
KTEST(xarray, start_up_creates_the_node_cache)
{
	KEXPECT_TRUE(radix_tree_node_cachep != nullptr);
}

static void xarray_ktest_init(void)
{
	if (!radix_tree_node_cachep)
		radix_tree_init();
}

KTEST(xarray, store_load_erase_dense_and_sparse)
{
	static const unsigned long sparse[] = { 0, 1, 63, 64, 4096, 1UL << 40, ~0UL };
	struct xarray xa;

	xarray_ktest_init();
	xa_init(&xa);
	for (unsigned long i = 0; i < 300; i++)
		KASSERT_TRUE(xa_store(&xa, i, xa_mk_value(i), GFP_KERNEL) == nullptr);
	for (unsigned long i : sparse)
		xa_store(&xa, i, xa_mk_value(i & 0xffff), GFP_KERNEL);
	for (unsigned long i = 0; i < 300; i++)
		KEXPECT_TRUE(xa_load(&xa, i) == xa_mk_value(i));
	KEXPECT_TRUE(xa_load(&xa, ~0UL) == xa_mk_value(0xffff));
	KEXPECT_TRUE(xa_load(&xa, 1UL << 39) == nullptr);

	unsigned long index, count = 0;
	void *entry;
	xa_for_each(&xa, index, entry)
		count++;
	KEXPECT_EQ(count, 300ul + 3);

	for (unsigned long i = 0; i < 300; i++)
		xa_erase(&xa, i);
	for (unsigned long i : sparse)
		xa_erase(&xa, i);
	KEXPECT_TRUE(xa_empty(&xa));
	rcu_barrier();
}

KTEST(xarray, alloc_and_marks)
{
	struct xarray xa;
	u32 id = 0;

	xarray_ktest_init();
	xa_init_flags(&xa, XA_ALLOC_FROM1);
	for (u32 want = 1; want <= 100; want++) {
		KASSERT_EQ(xa_alloc(&xa, &id, xa_mk_value(want), xa_limit_32b, GFP_KERNEL), 0);
		KEXPECT_EQ(id, want);
	}
	xa_set_mark(&xa, 50, XA_MARK_1);
	KEXPECT_TRUE(xa_get_mark(&xa, 50, XA_MARK_1));
	{
		unsigned long index = 0;
		KEXPECT_TRUE(xa_find(&xa, &index, ~0UL, XA_MARK_1) == xa_mk_value(50));
		KEXPECT_EQ(index, 50ul);
	}
	xa_erase(&xa, 7);
	KEXPECT_EQ(xa_alloc(&xa, &id, nullptr, XA_LIMIT(1, 100), GFP_KERNEL), 0);
	KEXPECT_EQ(id, 7u);
	KEXPECT_EQ(xa_alloc(&xa, &id, nullptr, XA_LIMIT(1, 100), GFP_KERNEL), -EBUSY);
	xa_destroy(&xa);
	KEXPECT_TRUE(xa_empty(&xa));
	rcu_barrier();
}
