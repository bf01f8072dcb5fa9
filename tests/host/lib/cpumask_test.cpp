/*
 * CPU masks: the mask operations in tables, the distributing pickers, the spread by NUMA
 * distance, and even CPU grouping against hand-computed groupings of small machines (one node
 * of 4 or 8 CPUs, two nodes of 4 with SMT siblings, uneven and many nodes, more groups than
 * CPUs, possible CPUs that are not present).
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "host_support.h"

#include <norvu/cpumask.h>
#include <norvu/group_cpus.h>
#include <norvu/percpu.h>
#include <norvu/slab.h>
#include <norvu/topology.h>

namespace {

struct cpumask make_mask(std::initializer_list<unsigned int> cpus)
{
	struct cpumask m = {};

	for (unsigned int c : cpus)
		cpumask_set_cpu(c, &m);
	return m;
}

std::vector<unsigned int> cpus_of(const struct cpumask *m)
{
	std::vector<unsigned int> v;
	unsigned int cpu;

	for_each_cpu(cpu, m)
		v.push_back(cpu);
	return v;
}

TEST(Cpumask, OperationsOnTables)
{
	struct cpumask a = make_mask({ 0, 3, 63 });
	struct cpumask b = make_mask({ 3, 4, 63 });
	struct cpumask d;

	EXPECT_EQ(nr_cpu_ids, host::NR_HOST_CPUS);
	EXPECT_EQ(cpumask_size(), 8u);		/* 64 CPUs: one word */
	EXPECT_EQ(cpumask_first(&a), 0u);
	EXPECT_EQ(cpumask_last(&a), 63u);
	EXPECT_EQ(cpumask_next(0, &a), 3u);
	EXPECT_EQ(cpumask_next(63, &a), nr_cpu_ids);
	EXPECT_EQ(cpumask_next_and(-1, &a, &b), 3u);
	EXPECT_EQ(cpumask_first_and(&a, &b), 3u);
	EXPECT_EQ(cpumask_next_zero(-1, &a), 1u);
	EXPECT_EQ(cpumask_nth(2, &a), 63u);
	EXPECT_GE(cpumask_nth(3, &a), nr_cpu_ids);
	EXPECT_EQ(cpumask_next_wrap(63, &a), 0u);
	EXPECT_EQ(cpumask_weight(&a), 3u);
	EXPECT_EQ(cpumask_weight_and(&a, &b), 2u);

	EXPECT_TRUE(cpumask_and(&d, &a, &b));
	EXPECT_EQ(cpus_of(&d), (std::vector<unsigned int>{ 3, 63 }));
	cpumask_or(&d, &a, &b);
	EXPECT_EQ(cpus_of(&d), (std::vector<unsigned int>{ 0, 3, 4, 63 }));
	cpumask_xor(&d, &a, &b);
	EXPECT_EQ(cpus_of(&d), (std::vector<unsigned int>{ 0, 4 }));
	EXPECT_TRUE(cpumask_andnot(&d, &a, &b));
	EXPECT_EQ(cpus_of(&d), (std::vector<unsigned int>{ 0 }));
	EXPECT_FALSE(cpumask_andnot(&d, &a, &a));
	EXPECT_TRUE(cpumask_empty(&d));
	EXPECT_TRUE(cpumask_intersects(&a, &b));
	EXPECT_FALSE(cpumask_subset(&a, &b));
	struct cpumask s = make_mask({ 3 });
	EXPECT_TRUE(cpumask_subset(&s, &a));
	cpumask_copy(&d, &a);
	EXPECT_TRUE(cpumask_equal(&d, &a));
	cpumask_setall(&d);
	EXPECT_TRUE(cpumask_full(&d));
	EXPECT_EQ(cpumask_weight(&d), nr_cpu_ids);
	cpumask_clear(&d);
	EXPECT_TRUE(cpumask_empty(&d));
	EXPECT_FALSE(cpumask_test_and_set_cpu(5, &d));
	EXPECT_TRUE(cpumask_test_and_set_cpu(5, &d));
	EXPECT_TRUE(cpumask_test_and_clear_cpu(5, &d));
	EXPECT_FALSE(cpumask_test_cpu(5, &d));

	for (unsigned int cpu : { 0U, 1U, 37U, 63U })
		EXPECT_EQ(cpus_of(cpumask_of(cpu)), std::vector<unsigned int>{ cpu });

	/* The global masks: every host processor is possible and online. */
	EXPECT_EQ(num_online_cpus(), nr_cpu_ids);
	EXPECT_EQ(num_possible_cpus(), nr_cpu_ids);
	EXPECT_TRUE(cpu_online(17));
}

TEST(Cpumask, AllocatedMasksHoldOnlyNrCpuIdsBits)
{
	cpumask_var_t m;

	ASSERT_TRUE(zalloc_cpumask_var(&m, GFP_KERNEL));
	EXPECT_TRUE(cpumask_empty(m));
	cpumask_set_cpu(63, m);
	EXPECT_EQ(cpumask_first(m), 63u);
	free_cpumask_var(m);
	free_cpumask_var(nullptr);
}

TEST(Cpumask, DistributeRotatesPerCpu)
{
	struct cpumask m = make_mask({ 0, 5 });
	struct cpumask empty = {};
	struct cpumask other = make_mask({ 5, 9 });

	this_cpu_write(distribute_cpu_mask_prev, 0);
	EXPECT_EQ(cpumask_any_distribute(&m), 5u);
	EXPECT_EQ(cpumask_any_distribute(&m), 0u);
	EXPECT_EQ(cpumask_any_distribute(&m), 5u);
	EXPECT_EQ(cpumask_any_distribute(&empty), nr_cpu_ids);
	EXPECT_EQ(this_cpu_read(distribute_cpu_mask_prev), 5u);

	/* The AND form: only CPU 5 is in both. */
	EXPECT_EQ(cpumask_any_and_distribute(&m, &other), 5u);
	EXPECT_EQ(cpumask_any_and_distribute(&m, &other), 5u);
	EXPECT_EQ(cpumask_any_and_distribute(&m, &empty), nr_cpu_ids);

	/* Only CPU 0 in the mask: the first pick returns it. */
	struct cpumask zero = make_mask({ 0 });
	this_cpu_write(distribute_cpu_mask_prev, 0);
	EXPECT_EQ(cpumask_any_distribute(&zero), 0u);
}

TEST(Cpumask, LocalSpreadWrapsOverOnlineCpus)
{
	EXPECT_EQ(cpumask_local_spread(0, -1), 0u);
	EXPECT_EQ(cpumask_local_spread(5, -1), 5u);
	EXPECT_EQ(cpumask_local_spread(nr_cpu_ids, -1), cpumask_local_spread(0, -1));
	EXPECT_EQ(cpumask_local_spread(nr_cpu_ids + 3, 0), 3u);
	EXPECT_EQ(sched_numa_find_nth_cpu(cpu_online_mask, (int)nr_cpu_ids, 0), (int)nr_cpu_ids);
}

/*
 * A small machine for the grouping tests: possible and present CPUs, SMT sibling pairs and a
 * node split; the fixture restores the host machine afterwards.
 */
class Grouping : public ::testing::Test {
protected:
	struct cpumask saved_possible, saved_present;
	std::vector<cpumask_var_t> nodes;

	void SetUp() override
	{
		cpumask_copy(&saved_possible, cpu_possible_mask);
		cpumask_copy(&saved_present, cpu_present_mask);
	}

	void TearDown() override
	{
		init_cpu_possible(&saved_possible);
		init_cpu_present(&saved_present);
		for (unsigned int cpu = 0; cpu < nr_cpu_ids; cpu++)
			cpumask_clear(topology_sibling_cpumask(cpu));
		for (auto m : nodes)
			free_cpumask_var(m);
	}

	void machine(unsigned int possible, unsigned int present,
		     std::vector<std::vector<unsigned int>> node_cpus,
		     std::vector<std::vector<unsigned int>> siblings)
	{
		struct cpumask m = {};

		for (unsigned int c = 0; c < possible; c++)
			cpumask_set_cpu(c, &m);
		init_cpu_possible(&m);
		cpumask_clear(&m);
		for (unsigned int c = 0; c < present; c++)
			cpumask_set_cpu(c, &m);
		init_cpu_present(&m);
		for (auto &n : node_cpus) {
			cpumask_var_t mask;
			ASSERT_TRUE(zalloc_cpumask_var(&mask, GFP_KERNEL));
			for (unsigned int c : n)
				cpumask_set_cpu(c, mask);
			nodes.push_back(mask);
		}
		for (auto &group : siblings)
			for (unsigned int c : group)
				for (unsigned int s : group)
					cpumask_set_cpu(s, topology_sibling_cpumask(c));
	}

	void expect_groups(unsigned int numgrps,
			   std::vector<std::vector<unsigned int>> expect, unsigned int nummasks)
	{
		unsigned int n = 12345;
		struct cpumask *masks = group_cpus_evenly_nodes(numgrps, &n, nodes.data(),
								(unsigned int)nodes.size());
		ASSERT_NE(masks, nullptr);
		EXPECT_EQ(n, nummasks);
		ASSERT_EQ(expect.size(), numgrps);
		for (unsigned int g = 0; g < numgrps; g++)
			EXPECT_EQ(cpus_of(&masks[g]), expect[g]) << "group " << g;
		kfree(masks);
	}
};

TEST_F(Grouping, OneNodeFourCpusThreeGroups)
{
	machine(4, 4, { { 0, 1, 2, 3 } }, {});
	expect_groups(3, { { 0, 1 }, { 2 }, { 3 } }, 3);
}

TEST_F(Grouping, OneNodeEightCpusKeepsSiblingsTogether)
{
	machine(8, 8, { { 0, 1, 2, 3, 4, 5, 6, 7 } }, { { 0, 1 }, { 2, 3 }, { 4, 5 }, { 6, 7 } });
	expect_groups(3, { { 0, 1, 2 }, { 3, 4, 5 }, { 6, 7 } }, 3);
}

TEST_F(Grouping, SiblingsFarApartInNumberGoTogether)
{
	machine(8, 8, { { 0, 1, 2, 3, 4, 5, 6, 7 } }, { { 0, 4 }, { 1, 5 }, { 2, 6 }, { 3, 7 } });
	expect_groups(4, { { 0, 4 }, { 1, 5 }, { 2, 6 }, { 3, 7 } }, 4);
}

TEST_F(Grouping, TwoNodesOfFourWithSiblings)
{
	machine(8, 8, { { 0, 1, 2, 3 }, { 4, 5, 6, 7 } },
		{ { 0, 1 }, { 2, 3 }, { 4, 5 }, { 6, 7 } });
	/*
	 * Equal node sizes: the sort leaves node 1 first, which gets max(1, 3 x 4 / 8) = 1
	 * group; node 0 gets the remaining 2.
	 */
	expect_groups(3, { { 4, 5, 6, 7 }, { 0, 1 }, { 2, 3 } }, 3);
	expect_groups(8, { { 4 }, { 5 }, { 6 }, { 7 }, { 0 }, { 1 }, { 2 }, { 3 } }, 8);
	/* Two groups or fewer: whole nodes per group, in node order. */
	expect_groups(2, { { 0, 1, 2, 3 }, { 4, 5, 6, 7 } }, 2);
	expect_groups(1, { { 0, 1, 2, 3, 4, 5, 6, 7 } }, 1);
}

TEST_F(Grouping, UnevenNodesGetProportionalGroups)
{
	machine(8, 8, { { 0, 1 }, { 2, 3, 4, 5, 6, 7 } }, {});
	expect_groups(4, { { 0, 1 }, { 2, 3 }, { 4, 5 }, { 6, 7 } }, 4);
}

TEST_F(Grouping, FourNodesIntoTwoGroups)
{
	machine(8, 8, { { 0, 1 }, { 2, 3 }, { 4, 5 }, { 6, 7 } }, {});
	expect_groups(2, { { 0, 1, 4, 5 }, { 2, 3, 6, 7 } }, 2);
}

TEST_F(Grouping, MoreGroupsThanCpus)
{
	machine(4, 4, { { 0, 1, 2, 3 } }, {});
	expect_groups(6, { { 0 }, { 1 }, { 2 }, { 3 }, {}, {} }, 4);
}

TEST_F(Grouping, PossibleButNotPresentCpusFollowThePresentOnes)
{
	machine(8, 4, { { 0, 1, 2, 3, 4, 5, 6, 7 } }, {});
	/* Present CPUs fill groups 0-3; the others start at group 4 and wrap to 0. */
	expect_groups(6, { { 0, 6 }, { 1, 7 }, { 2 }, { 3 }, { 4 }, { 5 } }, 6);
	/* All groups used by the present CPUs: the others start again at group 0. */
	expect_groups(2, { { 0, 1, 4, 5 }, { 2, 3, 6, 7 } }, 2);
}

TEST_F(Grouping, MachineGroupingOfTheHost)
{
	unsigned int n = 0;

	EXPECT_EQ(group_cpus_evenly(0, &n), nullptr);
	struct cpumask *masks = group_cpus_evenly(4, &n);
	ASSERT_NE(masks, nullptr);
	EXPECT_EQ(n, 4u);
	struct cpumask all = {};
	for (unsigned int g = 0; g < 4; g++) {
		EXPECT_EQ(cpumask_weight(&masks[g]), nr_cpu_ids / 4);
		EXPECT_FALSE(cpumask_intersects(&all, &masks[g]));
		cpumask_or(&all, &all, &masks[g]);
	}
	EXPECT_TRUE(cpumask_equal(&all, cpu_possible_mask));
	kfree(masks);
}

} /* namespace */
