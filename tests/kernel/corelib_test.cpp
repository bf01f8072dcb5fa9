/*
 * The core library in the running kernel: the array sort and binary search, CPU masks and
 * grouping on the boot CPU, per-CPU counters and refs, the IDR with a preloaded node reserve
 * and the IDA.
 */
#include <norvu/bsearch.h>
#include <norvu/cpumask.h>
#include <norvu/group_cpus.h>
#include <norvu/idr.h>
#include <norvu/ktest.h>
#include <norvu/percpu-refcount.h>
#include <norvu/percpu_counter.h>
#include <norvu/radix-tree.h>
#include <norvu/rcupdate.h>
#include <norvu/rcuref.h>
#include <norvu/slab.h>
#include <norvu/sort.h>

static int cmp_int(const void *a, const void *b)
{
	int x = *(const int *)a, y = *(const int *)b;

	return x < y ? -1 : x > y;
}

KTEST(corelib, sort_and_bsearch)
{
	int a[100];

	for (int i = 0; i < 100; i++)
		a[i] = (i * 37) % 101;
	sort(a, 100, sizeof(int), cmp_int, nullptr);
	for (int i = 1; i < 100; i++)
		KEXPECT_TRUE(a[i - 1] <= a[i]);
	int key = a[42];
	KEXPECT_TRUE(bsearch(&key, a, 100, sizeof(int), cmp_int) == &a[42]);
	key = 1000;
	KEXPECT_TRUE(bsearch(&key, a, 100, sizeof(int), cmp_int) == nullptr);
}

KTEST(corelib, boot_cpu_masks_and_grouping)
{
	unsigned int n = 0;
	struct cpumask *masks;

	KEXPECT_EQ(num_online_cpus(), nr_cpu_ids);
	KEXPECT_TRUE(cpu_online(0));
	KEXPECT_EQ(cpumask_local_spread(3, -1), 0u);
	masks = group_cpus_evenly(2, &n);
	KASSERT_TRUE(masks != nullptr);
	KEXPECT_EQ(n, 1u);
	KEXPECT_TRUE(cpumask_test_cpu(0, &masks[0]));
	KEXPECT_TRUE(cpumask_empty(&masks[1]));
	kfree(masks);
}

KTEST(corelib, percpu_counter_and_ref)
{
	struct percpu_counter fbc;
	struct percpu_ref ref;
	rcuref_t r;

	KASSERT_EQ(percpu_counter_init(&fbc, 5, GFP_KERNEL), 0);
	for (int i = 0; i < 100; i++)
		percpu_counter_inc(&fbc);
	KEXPECT_EQ(percpu_counter_sum(&fbc), 105);
	KEXPECT_EQ(percpu_counter_compare(&fbc, 105), 0);
	percpu_counter_destroy(&fbc);

	KASSERT_EQ(percpu_ref_init(&ref, nullptr, PERCPU_REF_INIT_ATOMIC, GFP_KERNEL), 0);
	percpu_ref_get(&ref);
	KEXPECT_EQ(atomic_long_read(&ref.data->count), 2);
	percpu_ref_put(&ref);
	KEXPECT_FALSE(percpu_ref_is_zero(&ref));
	percpu_ref_exit(&ref);

	rcuref_init(&r, 1);
	KEXPECT_TRUE(rcuref_get(&r));
	KEXPECT_FALSE(rcuref_put(&r));
	KEXPECT_TRUE(rcuref_put(&r));
	KEXPECT_FALSE(rcuref_get(&r));
}

KTEST(corelib, idr_and_ida)
{
	DEFINE_IDR(idr);
	DEFINE_IDA(ida);
	static int objs[3];

	idr_preload(GFP_KERNEL);
	KEXPECT_EQ(idr_alloc(&idr, &objs[0], 0, 0, GFP_NOWAIT), 0);
	KEXPECT_EQ(idr_alloc(&idr, &objs[1], 100, 0, GFP_NOWAIT), 100);
	idr_preload_end();
	KEXPECT_TRUE(idr_find(&idr, 100) == &objs[1]);
	KEXPECT_TRUE(idr_remove(&idr, 0) == &objs[0]);
	KEXPECT_TRUE(idr_find(&idr, 0) == nullptr);
	idr_destroy(&idr);

	for (int i = 0; i < 70; i++)
		KEXPECT_EQ(ida_alloc(&ida, GFP_KERNEL), i);
	ida_free(&ida, 5);
	KEXPECT_EQ(ida_alloc(&ida, GFP_KERNEL), 5);
	ida_destroy(&ida);
	KEXPECT_TRUE(ida_is_empty(&ida));
	rcu_barrier();
}
