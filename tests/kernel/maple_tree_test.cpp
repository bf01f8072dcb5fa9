/* The maple tree in the running kernel: its node cache, stores, loads, erases and iteration. */
#include <norvu/errno.h>
#include <norvu/ktest.h>
#include <norvu/maple_tree.h>
#include <norvu/rcupdate.h>

static void *mt_ktest_entry(unsigned long i)
{
	return (void *)((i << 3) | 1);
}

KTEST(maple_tree, start_up_creates_the_node_cache)
{
	KEXPECT_TRUE(maple_node_cache != nullptr);
}

KTEST(maple_tree, store_load_erase)
{
	struct maple_tree mt;

	mt_init_flags(&mt, MT_TRACK_GAPS | MT_RCU_MODE);
	for (unsigned long i = 0; i < 1000; i++)
		KASSERT_EQ(mtree_store_range(&mt, i * 10, i * 10 + 7, mt_ktest_entry(i), GFP_KERNEL),
			   0);
	KEXPECT_GE(mt_height(&mt), 3u);
	KEXPECT_EQ(mt_validate(&mt), 0);
	for (unsigned long i = 0; i < 1000; i++) {
		KEXPECT_TRUE(mtree_load(&mt, i * 10 + 3) == mt_ktest_entry(i));
		KEXPECT_TRUE(mtree_load(&mt, i * 10 + 8) == nullptr);
	}
	KEXPECT_EQ(mtree_insert(&mt, 25, mt_ktest_entry(1), GFP_KERNEL), -EEXIST);
	KEXPECT_EQ(mtree_insert(&mt, 28, mt_ktest_entry(1), GFP_KERNEL), 0);
	for (unsigned long i = 0; i < 1000; i += 2)
		KEXPECT_TRUE(mtree_erase(&mt, i * 10 + 5) == mt_ktest_entry(i));
	KEXPECT_TRUE(mtree_load(&mt, 25) == nullptr);
	KEXPECT_TRUE(mtree_load(&mt, 15) == mt_ktest_entry(1));
	KEXPECT_EQ(mt_validate(&mt), 0);

	unsigned long start;
	KEXPECT_EQ(mtree_alloc_range(&mt, &start, mt_ktest_entry(7), 10, 0, ~0UL, GFP_KERNEL), 0);
	KEXPECT_EQ(start, 0ul);
	mtree_destroy(&mt);
	KEXPECT_TRUE(mtree_empty(&mt));
}

KTEST(maple_tree, iteration_both_ways)
{
	struct maple_tree mt;
	unsigned long count = 0, index = 0, expect;
	void *entry;

	mt_init(&mt);
	for (unsigned long i = 1; i <= 300; i++)
		KASSERT_EQ(mtree_store_range(&mt, i * 100, i * 100 + 49, mt_ktest_entry(i), GFP_KERNEL),
			   0);
	mt_for_each(&mt, entry, index, ~0UL)
		KEXPECT_TRUE(entry == mt_ktest_entry(++count));
	KEXPECT_EQ(count, 300ul);

	MA_STATE(mas, &mt, ~0UL, ~0UL);
	expect = 300;
	rcu_read_lock();
	mas_for_each_rev(&mas, entry, 0) {
		KEXPECT_TRUE(entry == mt_ktest_entry(expect));
		KEXPECT_EQ(mas.index, expect * 100);
		expect--;
		if (expect % 7 == 0)
			mas_pause(&mas);
	}
	rcu_read_unlock();
	KEXPECT_EQ(expect, 0ul);
	mtree_destroy(&mt);
}
