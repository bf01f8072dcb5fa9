/*
 * Memory statistics counters: per-CPU differences folding at their thresholds, overstep on
 * increments and decrements, byte items, snapshot and plain reads, the folds of the own and of
 * a dead processor, NUMA events, threshold computation, and a randomised check of many
 * processors updating at once against a plain sum.
 */
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "host_support.h"

#include <norvu/mm.h>
#include <norvu/mmzone.h>
#include <norvu/nodemask.h>
#include <norvu/smp.h>
#include <norvu/sysctl.h>
#include <norvu/vmstat.h>

/*
 * The page allocator's node walk and page-list upkeep, for test binaries that do not link the
 * allocator: the allocator's own definitions take precedence.
 */
__attribute__((weak)) nodemask_t node_states[NR_NODE_STATES];
__attribute__((weak)) struct pglist_data *node_data[MAX_NUMNODES];

__attribute__((weak)) struct pglist_data *first_online_pgdat(void)
{
	int nid = first_online_node;

	return nid < MAX_NUMNODES ? NODE_DATA(nid) : nullptr;
}

__attribute__((weak)) struct pglist_data *next_online_pgdat(struct pglist_data *pgdat)
{
	int nid = next_online_node(pgdat->node_id);

	return nid < MAX_NUMNODES ? NODE_DATA(nid) : nullptr;
}

__attribute__((weak)) struct zone *next_zone(struct zone *zone)
{
	struct pglist_data *pgdat = zone->zone_pgdat;

	if (zone < pgdat->node_zones + MAX_NR_ZONES - 1)
		return zone + 1;
	pgdat = next_online_pgdat(pgdat);
	return pgdat ? pgdat->node_zones : nullptr;
}

__attribute__((weak)) int decay_pcp_high(struct zone *, struct per_cpu_pages *)
{
	return 0;
}

__attribute__((weak)) void drain_zone_pages(struct zone *, struct per_cpu_pages *)
{
}

namespace {

struct test_pcp {
	struct per_cpu_zonestat zones[MAX_NR_ZONES];
	struct per_cpu_nodestat node;
	struct per_cpu_pages pageset[MAX_NR_ZONES];
};
DEFINE_PER_CPU(struct test_pcp, test_pcp);

/* A node of its own for each test: node 0 with a 1 GiB Normal zone and a 16 MiB DMA32 zone. */
class Vmstat : public ::testing::Test {
protected:
	struct pglist_data *pgdat = nullptr;
	struct pglist_data *saved_node0 = nullptr;
	nodemask_t saved_states[NR_NODE_STATES];

	struct zone *normal() { return &pgdat->node_zones[ZONE_NORMAL]; }
	struct zone *dma32() { return &pgdat->node_zones[ZONE_DMA32]; }

	void SetUp() override
	{
		int cpu;

		pgdat = (struct pglist_data *)aligned_alloc(64, ALIGN(sizeof(*pgdat), 64));
		ASSERT_NE(pgdat, nullptr);
		memset((void *)pgdat, 0, sizeof(*pgdat));
		pgdat->node_id = 0;
		pgdat->nr_zones = MAX_NR_ZONES;
		pgdat->per_cpu_nodestats = &test_pcp.node;
		for (int i = 0; i < MAX_NR_ZONES; i++) {
			struct zone *z = &pgdat->node_zones[i];

			z->zone_pgdat = pgdat;
			z->node = 0;
			z->per_cpu_zonestats = &test_pcp.zones[i];
			z->per_cpu_pageset = nullptr;
		}
		normal()->present_pages = 262144;
		atomic_long_set(&normal()->managed_pages, 262144);
		dma32()->present_pages = 4096;
		atomic_long_set(&dma32()->managed_pages, 4096);

		for_each_possible_cpu(cpu)
			memset((void *)per_cpu_ptr(&test_pcp, cpu), 0, sizeof(struct test_pcp));

		memcpy(saved_states, node_states, sizeof(saved_states));
		saved_node0 = node_data[0];
		for (int s = 0; s < NR_NODE_STATES; s++)
			nodes_clear(node_states[s]);
		node_set_state(0, N_POSSIBLE);
		node_set_state(0, N_ONLINE);
		node_data[0] = pgdat;

		for (auto &v : vm_zone_stat)
			atomic_long_set(&v, 0);
		for (auto &v : vm_node_stat)
			atomic_long_set(&v, 0);
		for (auto &v : vm_numa_event)
			atomic_long_set(&v, 0);
	}

	void TearDown() override
	{
		node_data[0] = saved_node0;
		memcpy(node_states, saved_states, sizeof(saved_states));
		free(pgdat);
	}

	static int me() { return raw_smp_processor_id(); }

	void set_thresholds(int t)
	{
		int cpu;

		for_each_possible_cpu(cpu) {
			for (int i = 0; i < MAX_NR_ZONES; i++) {
				struct zone *z = &pgdat->node_zones[i];

				per_cpu_ptr(z->per_cpu_zonestats, cpu)->stat_threshold = (s8)t;
			}
			per_cpu_ptr(pgdat->per_cpu_nodestats, cpu)->stat_threshold = (s8)t;
		}
	}

	s8 zone_diff(struct zone *z, enum zone_stat_item item, int cpu = me())
	{
		return per_cpu_ptr(z->per_cpu_zonestats, cpu)->vm_stat_diff[item];
	}

	s8 node_diff(enum node_stat_item item, int cpu = me())
	{
		return per_cpu_ptr(pgdat->per_cpu_nodestats, cpu)->vm_node_stat_diff[item];
	}

	long zone_total(struct zone *z, enum zone_stat_item item)
	{
		return atomic_long_read(&z->vm_stat[item]);
	}

	long node_total(enum node_stat_item item)
	{
		return atomic_long_read(&pgdat->vm_stat[item]);
	}
};

TEST_F(Vmstat, ThresholdZeroFoldsEveryUpdateAtOnce)
{
	set_thresholds(0);

	__mod_zone_page_state(normal(), NR_FREE_PAGES, 3);
	__inc_zone_state(normal(), NR_FREE_PAGES);
	__dec_zone_state(normal(), NR_MLOCK);
	mod_zone_page_state(normal(), NR_ZSPAGES, -2);
	__mod_node_page_state(pgdat, NR_FILE_PAGES, 5);
	__inc_node_state(pgdat, NR_FILE_PAGES);
	inc_node_state(pgdat, NR_SHMEM);

	EXPECT_EQ(zone_total(normal(), NR_FREE_PAGES), 4);
	EXPECT_EQ(zone_total(normal(), NR_MLOCK), -1);
	EXPECT_EQ(zone_total(normal(), NR_ZSPAGES), -2);
	EXPECT_EQ(node_total(NR_FILE_PAGES), 6);
	EXPECT_EQ(node_total(NR_SHMEM), 1);
	EXPECT_EQ(atomic_long_read(&vm_zone_stat[NR_FREE_PAGES]), 4);
	EXPECT_EQ(atomic_long_read(&vm_node_stat[NR_FILE_PAGES]), 6);
	EXPECT_EQ(zone_diff(normal(), NR_FREE_PAGES), 0);
	EXPECT_EQ(node_diff(NR_FILE_PAGES), 0);
	EXPECT_FALSE(need_update(me()));
}

TEST_F(Vmstat, DifferencesStayPerCpuUpToTheThreshold)
{
	set_thresholds(10);

	__mod_zone_page_state(normal(), NR_FREE_PAGES, 10);	/* |10| is not above 10 */
	EXPECT_EQ(zone_diff(normal(), NR_FREE_PAGES), 10);
	EXPECT_EQ(zone_total(normal(), NR_FREE_PAGES), 0);
	EXPECT_TRUE(need_update(me()));

	__mod_zone_page_state(normal(), NR_FREE_PAGES, 1);	/* 11: folds all of it */
	EXPECT_EQ(zone_diff(normal(), NR_FREE_PAGES), 0);
	EXPECT_EQ(zone_total(normal(), NR_FREE_PAGES), 11);

	__mod_zone_page_state(normal(), NR_FREE_PAGES, -500);	/* larger than a byte */
	EXPECT_EQ(zone_total(normal(), NR_FREE_PAGES), -489);
	EXPECT_EQ(zone_diff(normal(), NR_FREE_PAGES), 0);
}

TEST_F(Vmstat, IncrementPastTheThresholdOversteps)
{
	set_thresholds(10);

	/* A difference of +t and one more increment folds t + 1 + t/2 and leaves -t/2. */
	__mod_zone_page_state(normal(), NR_FREE_PAGES, 10);
	__inc_zone_state(normal(), NR_FREE_PAGES);
	EXPECT_EQ(zone_total(normal(), NR_FREE_PAGES), 16);
	EXPECT_EQ(zone_diff(normal(), NR_FREE_PAGES), -5);
	EXPECT_EQ(zone_page_state_snapshot(normal(), NR_FREE_PAGES), 11u);

	/* The decrement mirrors it. */
	__mod_zone_page_state(normal(), NR_MLOCK, -10);
	__dec_zone_state(normal(), NR_MLOCK);
	EXPECT_EQ(zone_total(normal(), NR_MLOCK), -16);
	EXPECT_EQ(zone_diff(normal(), NR_MLOCK), 5);

	/* Node twins, and the safe forms through a page. */
	__mod_node_page_state(pgdat, NR_FILE_PAGES, 10);
	__inc_node_state(pgdat, NR_FILE_PAGES);
	EXPECT_EQ(node_total(NR_FILE_PAGES), 16);
	EXPECT_EQ(node_diff(NR_FILE_PAGES), -5);

	struct page page;
	memset((void *)&page, 0, sizeof(page));
	set_page_links(&page, ZONE_NORMAL, 0, 0);
	ASSERT_EQ(page_zone(&page), normal());

	mod_zone_page_state(normal(), NR_ZSPAGES, 10);
	inc_zone_page_state(&page, NR_ZSPAGES);
	EXPECT_EQ(zone_total(normal(), NR_ZSPAGES), 16);
	EXPECT_EQ(zone_diff(normal(), NR_ZSPAGES), -5);

	mod_node_page_state(pgdat, NR_SHMEM, -10);
	dec_node_page_state(&page, NR_SHMEM);
	EXPECT_EQ(node_total(NR_SHMEM), -16);
	EXPECT_EQ(node_diff(NR_SHMEM), 5);
}

TEST_F(Vmstat, ModUpdateCrossingTheThresholdLeavesZero)
{
	set_thresholds(10);

	mod_zone_page_state(normal(), NR_FREE_PAGES, 7);
	EXPECT_EQ(zone_diff(normal(), NR_FREE_PAGES), 7);
	mod_zone_page_state(normal(), NR_FREE_PAGES, 7);
	EXPECT_EQ(zone_diff(normal(), NR_FREE_PAGES), 0);
	EXPECT_EQ(zone_total(normal(), NR_FREE_PAGES), 14);

	mod_node_page_state(pgdat, NR_FILE_DIRTY, -11);
	EXPECT_EQ(node_diff(NR_FILE_DIRTY), 0);
	EXPECT_EQ(node_total(NR_FILE_DIRTY), -11);
}

TEST_F(Vmstat, SlabItemsAreGivenInBytesAndKeptInPages)
{
	set_thresholds(0);

	mod_node_page_state(pgdat, NR_SLAB_RECLAIMABLE_B, 8192);
	EXPECT_EQ(node_total(NR_SLAB_RECLAIMABLE_B), 2);
	__mod_node_page_state(pgdat, NR_SLAB_UNRECLAIMABLE_B, 3 * 4096);
	__mod_node_page_state(pgdat, NR_SLAB_UNRECLAIMABLE_B, -4096);
	EXPECT_EQ(node_total(NR_SLAB_UNRECLAIMABLE_B), 2);
	EXPECT_EQ(node_page_state_pages(pgdat, NR_SLAB_UNRECLAIMABLE_B), 2u);
	EXPECT_EQ(global_node_page_state_pages(NR_SLAB_UNRECLAIMABLE_B), 2u);

	/* Other node items are not shifted. */
	mod_node_page_state(pgdat, NR_KERNEL_STACK_KB, 8192);
	EXPECT_EQ(node_total(NR_KERNEL_STACK_KB), 8192);
}

TEST_F(Vmstat, ReadsClampAtZeroAndSnapshotsAddEveryCpu)
{
	set_thresholds(50);

	/* Differences on three other processors and this one. */
	per_cpu_ptr(normal()->per_cpu_zonestats, 1)->vm_stat_diff[NR_FREE_PAGES] = 20;
	per_cpu_ptr(normal()->per_cpu_zonestats, 2)->vm_stat_diff[NR_FREE_PAGES] = -5;
	per_cpu_ptr(normal()->per_cpu_zonestats, 63)->vm_stat_diff[NR_FREE_PAGES] = 7;
	zone_page_state_add(100, normal(), NR_FREE_PAGES);

	EXPECT_EQ(zone_page_state(normal(), NR_FREE_PAGES), 100u);
	EXPECT_EQ(global_zone_page_state(NR_FREE_PAGES), 100u);
	EXPECT_EQ(zone_page_state_snapshot(normal(), NR_FREE_PAGES), 122u);

	/* A true sum below zero reads 0, from both kinds of read. */
	zone_page_state_add(-200, normal(), NR_FREE_PAGES);
	EXPECT_EQ(zone_page_state(normal(), NR_FREE_PAGES), 0u);
	EXPECT_EQ(global_zone_page_state(NR_FREE_PAGES), 0u);
	EXPECT_EQ(zone_page_state_snapshot(normal(), NR_FREE_PAGES), 0u);

	node_page_state_add(-3, pgdat, NR_FILE_PAGES);
	EXPECT_EQ(node_page_state(pgdat, NR_FILE_PAGES), 0u);
	EXPECT_EQ(global_node_page_state(NR_FILE_PAGES), 0u);

	/* Sums over the node's zones. */
	zone_page_state_add(40, dma32(), NR_ZSPAGES);
	zone_page_state_add(2, normal(), NR_ZSPAGES);
	EXPECT_EQ(sum_zone_node_page_state(0, NR_ZSPAGES), 42u);
}

TEST_F(Vmstat, RefreshFoldsThisCpuAndReportsChanges)
{
	set_thresholds(100);

	__mod_zone_page_state(normal(), NR_FREE_PAGES, 30);
	__mod_zone_page_state(dma32(), NR_FREE_PAGES, -4);
	__mod_node_page_state(pgdat, NR_ACTIVE_FILE, 9);
	/* Another processor's differences are not this processor's to fold. */
	int other = me() == 5 ? 6 : 5;
	per_cpu_ptr(normal()->per_cpu_zonestats, other)->vm_stat_diff[NR_MLOCK] = 3;

	EXPECT_TRUE(need_update(me()));
	EXPECT_TRUE(refresh_cpu_vm_stats(false));
	EXPECT_EQ(zone_total(normal(), NR_FREE_PAGES), 30);
	EXPECT_EQ(zone_total(dma32(), NR_FREE_PAGES), -4);
	EXPECT_EQ(atomic_long_read(&vm_zone_stat[NR_FREE_PAGES]), 26);
	EXPECT_EQ(node_total(NR_ACTIVE_FILE), 9);
	EXPECT_EQ(atomic_long_read(&vm_node_stat[NR_ACTIVE_FILE]), 9);
	EXPECT_EQ(zone_diff(normal(), NR_FREE_PAGES), 0);
	EXPECT_EQ(node_diff(NR_ACTIVE_FILE), 0);
	EXPECT_EQ(zone_diff(normal(), NR_MLOCK, other), 3);
	EXPECT_FALSE(need_update(me()));
	EXPECT_TRUE(need_update(other));

	/* Nothing left: no change. */
	EXPECT_FALSE(refresh_cpu_vm_stats(false));
}

TEST_F(Vmstat, RefreshArmsTheExpiryOfPageListsAndClearsItOnTheOwnNode)
{
	int cpu;

	for (int i = 0; i < MAX_NR_ZONES; i++)
		pgdat->node_zones[i].per_cpu_pageset = &test_pcp.pageset[i];
	/* Limits that leave the lists alone when their high marks decay. */
	for_each_possible_cpu(cpu) {
		for (int i = 0; i < MAX_NR_ZONES; i++) {
			struct per_cpu_pages *p = &per_cpu_ptr(&test_pcp, cpu)->pageset[i];

			for (auto &list : p->lists)
				INIT_LIST_HEAD(&list);
			p->high = p->high_min = p->high_max = 1000;
			p->batch = 1;
		}
	}
	set_thresholds(100);

	struct per_cpu_pages *pcp = per_cpu_ptr(normal()->per_cpu_pageset, me());

	__mod_zone_page_state(normal(), NR_FREE_PAGES, 1);
	EXPECT_TRUE(refresh_cpu_vm_stats(false));
	EXPECT_EQ(pcp->expire, 3);

	/* Pages cached for the processor's own node are never drained as remote. */
	__mod_zone_page_state(normal(), NR_FREE_PAGES, 1);
	WRITE_ONCE(pcp->count, 0);
	refresh_cpu_vm_stats(true);
	EXPECT_EQ(pcp->expire, 3);	/* an empty list keeps its countdown */
	pcp->count = 5;
	refresh_cpu_vm_stats(true);
	EXPECT_EQ(pcp->expire, 0);
}

DEFINE_PER_CPU(struct per_cpu_nodestat, test_remote_nodestat);

TEST_F(Vmstat, RemotePageListsCountDownBeforeTheyAreDrained)
{
	struct pglist_data *remote;
	struct pglist_data *saved_node1 = node_data[1];
	struct per_cpu_pages *pcp;
	int cpu;

	remote = (struct pglist_data *)aligned_alloc(64, ALIGN(sizeof(*remote), 64));
	ASSERT_NE(remote, nullptr);
	memset((void *)remote, 0, sizeof(*remote));
	remote->node_id = 1;
	remote->nr_zones = MAX_NR_ZONES;
	remote->per_cpu_nodestats = &test_remote_nodestat;
	for (int i = 0; i < MAX_NR_ZONES; i++) {
		remote->node_zones[i].zone_pgdat = remote;
		remote->node_zones[i].node = 1;
		/* Node 0 leaves its Movable records unused: borrow them. */
		remote->node_zones[i].per_cpu_zonestats = &test_pcp.zones[ZONE_MOVABLE];
	}
	struct zone *zone = &remote->node_zones[ZONE_NORMAL];
	zone->present_pages = 1024;
	zone->per_cpu_pageset = &test_pcp.pageset[ZONE_MOVABLE];
	for_each_possible_cpu(cpu) {
		struct per_cpu_pages *p = per_cpu_ptr(zone->per_cpu_pageset, cpu);

		memset((void *)per_cpu_ptr(&test_remote_nodestat, cpu), 0,
		       sizeof(struct per_cpu_nodestat));
		for (auto &list : p->lists)
			INIT_LIST_HEAD(&list);
		p->high = p->high_min = p->high_max = 1000;
		p->batch = 1;
	}
	node_data[1] = remote;
	node_set_state(1, N_ONLINE);
	set_thresholds(100);

	pcp = per_cpu_ptr(zone->per_cpu_pageset, me());
	pcp->count = 5;

	/* A fold in the remote zone arms the countdown; each pass with pages counts down. */
	__mod_zone_page_state(zone, NR_FREE_PAGES, 1);
	EXPECT_TRUE(refresh_cpu_vm_stats(true));
	EXPECT_EQ(pcp->expire, 2);
	EXPECT_EQ(zone_total(zone, NR_FREE_PAGES), 1);
	EXPECT_TRUE(refresh_cpu_vm_stats(true));	/* the countdown is a change */
	EXPECT_EQ(pcp->expire, 1);
	/* Without pages there is nothing to drain: the countdown rests. */
	pcp->count = 0;
	EXPECT_FALSE(refresh_cpu_vm_stats(true));
	EXPECT_EQ(pcp->expire, 1);

	node_clear_state(1, N_ONLINE);
	node_data[1] = saved_node1;
	free(remote);
}

TEST_F(Vmstat, DeadCpuFoldMovesDifferencesAndNumaEvents)
{
	const int dead = 40;
	struct per_cpu_zonestat *pz = per_cpu_ptr(normal()->per_cpu_zonestats, dead);
	struct per_cpu_nodestat *pn = per_cpu_ptr(pgdat->per_cpu_nodestats, dead);

	pz->vm_stat_diff[NR_FREE_PAGES] = -12;
	pz->vm_stat_diff[NR_ZONE_ACTIVE_ANON] = 4;
	pz->vm_numa_event[NUMA_HIT] = 1000;
	pz->vm_numa_event[NUMA_LOCAL] = 7;
	pn->vm_node_stat_diff[NR_DIRTIED] = 55;
	zone_page_state_add(100, normal(), NR_FREE_PAGES);

	cpu_vm_stats_fold(dead);

	EXPECT_EQ(zone_total(normal(), NR_FREE_PAGES), 88);
	EXPECT_EQ(atomic_long_read(&vm_zone_stat[NR_FREE_PAGES]), 88);
	EXPECT_EQ(zone_total(normal(), NR_ZONE_ACTIVE_ANON), 4);
	EXPECT_EQ(node_total(NR_DIRTIED), 55);
	EXPECT_EQ(atomic_long_read(&vm_node_stat[NR_DIRTIED]), 55);
	EXPECT_EQ(zone_numa_event_state(normal(), NUMA_HIT), 1000u);
	EXPECT_EQ(global_numa_event_state(NUMA_HIT), 1000u);
	EXPECT_EQ(global_numa_event_state(NUMA_LOCAL), 7u);
	EXPECT_EQ(pz->vm_stat_diff[NR_FREE_PAGES], 0);
	EXPECT_EQ(pz->vm_numa_event[NUMA_HIT], 0u);
	EXPECT_EQ(pn->vm_node_stat_diff[NR_DIRTIED], 0);
	EXPECT_FALSE(need_update(dead));
}

TEST_F(Vmstat, DrainZonestatEmptiesOneRecord)
{
	struct per_cpu_zonestat *pz = per_cpu_ptr(dma32()->per_cpu_zonestats, 3);

	pz->vm_stat_diff[NR_FREE_CMA_PAGES] = 9;
	pz->vm_numa_event[NUMA_MISS] = 2;
	drain_zonestat(dma32(), pz);

	EXPECT_EQ(zone_total(dma32(), NR_FREE_CMA_PAGES), 9);
	EXPECT_EQ(atomic_long_read(&vm_zone_stat[NR_FREE_CMA_PAGES]), 9);
	EXPECT_EQ(zone_numa_event_state(dma32(), NUMA_MISS), 2u);
	EXPECT_EQ(global_numa_event_state(NUMA_MISS), 2u);
	EXPECT_EQ(pz->vm_stat_diff[NR_FREE_CMA_PAGES], 0);
	EXPECT_EQ(pz->vm_numa_event[NUMA_MISS], 0u);
}

TEST_F(Vmstat, NumaEventsFoldFromEveryCpu)
{
	int cpu;

	for_each_possible_cpu(cpu)
		per_cpu_ptr(normal()->per_cpu_zonestats, cpu)->vm_numa_event[NUMA_HIT] = 2;
	__count_numa_event(dma32(), NUMA_FOREIGN);
	__count_numa_events(dma32(), NUMA_FOREIGN, 4);

	fold_vm_numa_events();

	EXPECT_EQ(zone_numa_event_state(normal(), NUMA_HIT), 2UL * nr_cpu_ids);
	EXPECT_EQ(zone_numa_event_state(dma32(), NUMA_FOREIGN), 5u);
	EXPECT_EQ(global_numa_event_state(NUMA_HIT), 2UL * nr_cpu_ids);
	EXPECT_EQ(sum_zone_numa_event_state(0, NUMA_FOREIGN), 5u);
	EXPECT_EQ(per_cpu_ptr(normal()->per_cpu_zonestats, 17)->vm_numa_event[NUMA_HIT], 0u);

	/* Folding again adds nothing. */
	fold_vm_zone_numa_events(normal());
	EXPECT_EQ(zone_numa_event_state(normal(), NUMA_HIT), 2UL * nr_cpu_ids);
}

TEST_F(Vmstat, VmEventsSumOverCpusAndFoldFromADeadOne)
{
	unsigned long before[NR_VM_EVENT_ITEMS], after[NR_VM_EVENT_ITEMS];
	const int dead = 50;

	sum_vm_events(before);
	count_vm_event(PGFAULT);
	count_vm_events(PGFAULT, 4);
	__count_vm_events(PGALLOC_NORMAL, 2);
	__count_zid_vm_events(PGALLOC, ZONE_DMA32, 3);
	per_cpu(vm_event_states, dead).event[COMPACTSTALL] += 6;
	all_vm_events(after);

	EXPECT_EQ(after[PGFAULT] - before[PGFAULT], 5u);
	EXPECT_EQ(after[PGALLOC_NORMAL] - before[PGALLOC_NORMAL], 2u);
	EXPECT_EQ(after[PGALLOC_DMA32] - before[PGALLOC_DMA32], 3u);
	EXPECT_EQ(after[COMPACTSTALL] - before[COMPACTSTALL], 6u);

	unsigned long mine = per_cpu(vm_event_states, me()).event[COMPACTSTALL];
	vm_events_fold_cpu(dead);
	EXPECT_EQ(per_cpu(vm_event_states, dead).event[COMPACTSTALL], 0u);
	EXPECT_EQ(per_cpu(vm_event_states, me()).event[COMPACTSTALL], mine + 6);
	sum_vm_events(after);
	EXPECT_EQ(after[COMPACTSTALL] - before[COMPACTSTALL], 6u);
}

TEST(VmstatThreshold, NormalThresholdFollowsMemoryAndCpus)
{
	static const struct {
		unsigned long managed_pages;
		unsigned int cpus;
		int threshold;
	} cases[] = {
		{ 262144, 1, 10 },		/* 1 GiB, 1 CPU: 2 x 1 x (1 + 4) */
		{ 16UL << 20, 8, 88 },		/* 64 GiB, 8 CPUs: 2 x 4 x 11 */
		{ 16UL << 20, 64, 125 },	/* capped */
		{ 0, 1, 2 },			/* empty zone */
		{ 32767, 4, 6 },		/* below 128 MiB: fls(0) = 0 */
		{ 32768, 4, 12 },		/* 128 MiB: fls(1) = 1 */
		{ 262144, 3, 20 },		/* fls(3) = 2 */
		{ 262144, 0, 0 },
	};

	for (const auto &c : cases) {
		EXPECT_EQ(vmstat_normal_threshold(c.managed_pages, c.cpus), c.threshold)
			<< c.managed_pages << " pages, " << c.cpus << " cpus";
	}
}

TEST(VmstatThreshold, PressureThresholdSharesTheWatermarkGap)
{
	static const struct {
		unsigned long distance;
		unsigned int cpus;
		int threshold;
	} cases[] = {
		{ 0, 4, 1 },		/* equal watermarks */
		{ 3, 4, 1 },		/* rounds down to 0, at least 1 */
		{ 800, 8, 100 },
		{ 1000, 8, 125 },
		{ 100000, 1, 125 },
		{ 250, 64, 3 },
	};

	for (const auto &c : cases) {
		EXPECT_EQ(vmstat_pressure_threshold(c.distance, c.cpus), c.threshold)
			<< c.distance << " pages, " << c.cpus << " cpus";
	}
}

TEST_F(Vmstat, PressureThresholdOfAZone)
{
	normal()->_watermark[WMARK_MIN] = 500;
	normal()->_watermark[WMARK_LOW] = 500;
	EXPECT_EQ(calculate_pressure_threshold(normal()), 1);

	/* Low below min (inconsistent watermarks) leaves no room: the smallest threshold. */
	normal()->_watermark[WMARK_LOW] = 400;
	EXPECT_EQ(calculate_pressure_threshold(normal()), 1);

	normal()->_watermark[WMARK_LOW] = 500 + 64 * 7;
	normal()->watermark_boost = 1000;	/* the boost does not count */
	EXPECT_EQ(calculate_pressure_threshold(normal()), 7);
}

TEST_F(Vmstat, RefreshThresholdsSetsZonesNodesAndTheDriftMark)
{
	const unsigned int cpus = nr_cpu_ids;
	const int normal_t = vmstat_normal_threshold(262144, cpus);
	const int dma32_t = vmstat_normal_threshold(4096, cpus);
	int cpu;

	ASSERT_GT(normal_t, dma32_t);
	normal()->_watermark[WMARK_MIN] = 1000;
	normal()->_watermark[WMARK_LOW] = 1250;
	normal()->_watermark[WMARK_HIGH] = 1500;
	dma32()->_watermark[WMARK_MIN] = 10;
	dma32()->_watermark[WMARK_LOW] = 100000;
	dma32()->_watermark[WMARK_HIGH] = 200000;
	set_thresholds(99);

	refresh_zone_stat_thresholds();

	for_each_online_cpu(cpu) {
		EXPECT_EQ(per_cpu_ptr(normal()->per_cpu_zonestats, cpu)->stat_threshold, normal_t);
		EXPECT_EQ(per_cpu_ptr(dma32()->per_cpu_zonestats, cpu)->stat_threshold, dma32_t);
		/* The node takes its largest zone's threshold. */
		EXPECT_EQ(per_cpu_ptr(pgdat->per_cpu_nodestats, cpu)->stat_threshold, normal_t);
	}
	/* Unpopulated zones are left alone. */
	EXPECT_EQ(per_cpu_ptr(pgdat->node_zones[ZONE_MOVABLE].per_cpu_zonestats, 0)->stat_threshold,
		  99);
	EXPECT_EQ(normal()->percpu_drift_mark, 1500 + (unsigned long)cpus * normal_t);
	EXPECT_EQ(dma32()->percpu_drift_mark, 0u);

	/* Under pressure only zones with a drift mark change. */
	set_pgdat_percpu_threshold(pgdat, calculate_pressure_threshold);
	EXPECT_EQ(per_cpu_ptr(normal()->per_cpu_zonestats, 7)->stat_threshold,
		  vmstat_pressure_threshold(250, cpus));
	EXPECT_EQ(per_cpu_ptr(dma32()->per_cpu_zonestats, 7)->stat_threshold, dma32_t);

	set_pgdat_percpu_threshold(pgdat, calculate_normal_threshold);
	EXPECT_EQ(per_cpu_ptr(normal()->per_cpu_zonestats, 7)->stat_threshold, normal_t);
}

/*
 * Threads (each a processor) update the same counters at once with every form, folding their
 * own differences now and then; afterwards the totals plus every processor's differences equal
 * the plain sum of all deltas, and no difference is beyond its threshold.
 */
TEST_F(Vmstat, RandomisedConcurrentUpdatesAgainstPlainSums)
{
	const unsigned long seed = host::test_seed();
	const int nthreads = 8, nops = 20000, t = 24;
	std::vector<std::vector<long>> zone_sums(nthreads,
						 std::vector<long>(NR_VM_ZONE_STAT_ITEMS));
	std::vector<std::vector<long>> node_sums(nthreads,
						 std::vector<long>(NR_VM_NODE_STAT_ITEMS));
	std::vector<std::thread> threads;
	struct page page;
	int cpu;

	memset((void *)&page, 0, sizeof(page));
	set_page_links(&page, ZONE_NORMAL, 0, 0);
	set_thresholds(t);

	for (int n = 0; n < nthreads; n++) {
		threads.emplace_back([&, n] {
			std::mt19937_64 rng(seed + (unsigned long)n);
			std::vector<long> &zs = zone_sums[n], &ns = node_sums[n];

			for (int i = 0; i < nops; i++) {
				auto zi = (enum zone_stat_item)(rng() % 3);
				auto ni = (enum node_stat_item)(rng() % 2 ? NR_FILE_PAGES
								      : NR_SLAB_RECLAIMABLE_B);
				long d = (long)(rng() % 301) - 150;

				switch (rng() % 9) {
				case 0: __mod_zone_page_state(normal(), zi, d); zs[zi] += d; break;
				case 1: __inc_zone_state(normal(), zi); zs[zi]++; break;
				case 2: __dec_zone_state(normal(), zi); zs[zi]--; break;
				case 3: mod_zone_page_state(normal(), zi, d); zs[zi] += d; break;
				case 4: inc_zone_page_state(&page, zi); zs[zi]++; break;
				case 5: dec_zone_page_state(&page, zi); zs[zi]--; break;
				case 6:
					if (vmstat_item_in_bytes(ni)) {
						mod_node_page_state(pgdat, ni, d * 4096);
						ns[ni] += d;
					} else {
						__mod_node_page_state(pgdat, ni, d);
						ns[ni] += d;
					}
					break;
				case 7:
					if (!vmstat_item_in_bytes(ni)) {
						inc_node_state(pgdat, ni);
						ns[ni]++;
					}
					break;
				case 8: refresh_cpu_vm_stats(false); break;
				}
			}
		});
	}
	for (auto &th : threads)
		th.join();

	for (int item = 0; item < NR_VM_ZONE_STAT_ITEMS; item++) {
		long want = 0, got = zone_total(normal(), (enum zone_stat_item)item);

		for (int n = 0; n < nthreads; n++)
			want += zone_sums[n][item];
		for_each_possible_cpu(cpu) {
			s8 diff = zone_diff(normal(), (enum zone_stat_item)item, cpu);

			EXPECT_LE(diff < 0 ? -diff : diff, t) << "cpu " << cpu << " seed " << seed;
			got += diff;
		}
		EXPECT_EQ(got, want) << "zone item " << item << " seed " << seed;
		EXPECT_EQ(atomic_long_read(&vm_zone_stat[item]),
			  zone_total(normal(), (enum zone_stat_item)item));
	}
	for (int item = 0; item < NR_VM_NODE_STAT_ITEMS; item++) {
		long want = 0, got = node_total((enum node_stat_item)item);

		for (int n = 0; n < nthreads; n++)
			want += node_sums[n][item];
		for_each_possible_cpu(cpu)
			got += node_diff((enum node_stat_item)item, cpu);
		EXPECT_EQ(got, want) << "node item " << item << " seed " << seed;
	}

	/* Folding every processor leaves the exact sums in the totals. */
	for_each_possible_cpu(cpu)
		cpu_vm_stats_fold(cpu);
	for (int item = 0; item < 3; item++) {
		long want = 0;

		for (int n = 0; n < nthreads; n++)
			want += zone_sums[n][item];
		EXPECT_EQ(zone_total(normal(), (enum zone_stat_item)item), want);
	}
}

TEST(VmstatText, NamesFollowTheItemOrder)
{
	static const struct {
		const char *got, *want;
	} cases[] = {
		{ zone_stat_name(NR_FREE_PAGES), "nr_free_pages" },
		{ zone_stat_name(NR_FREE_CMA_PAGES), "nr_free_cma" },
		{ zone_stat_name(NR_UNACCEPTED), "nr_unaccepted" },
		{ numa_stat_name(NUMA_HIT), "numa_hit" },
		{ numa_stat_name(NUMA_INTERLEAVE_HIT), "numa_interleave" },
		{ numa_stat_name(NUMA_OTHER), "numa_other" },
		{ node_stat_name(NR_INACTIVE_ANON), "nr_inactive_anon" },
		{ node_stat_name(NR_SLAB_RECLAIMABLE_B), "nr_slab_reclaimable" },
		{ node_stat_name(NR_ANON_THPS), "nr_anon_transparent_hugepages" },
		{ node_stat_name(NR_KERNEL_FILE_PAGES), "nr_kernel_file_pages" },
		{ lru_list_name(LRU_ACTIVE_FILE), "active_file" },
		{ vm_stat_name(NR_DIRTY_THRESHOLD), "nr_dirty_threshold" },
		{ vm_stat_name(NR_MEMMAP_BOOT_PAGES), "nr_memmap_boot_pages" },
		{ vm_event_name(PGPGIN), "pgpgin" },
		{ vm_event_name(PGSCAN_SKIP_DEVICE), "pgskip_device" },
		{ vm_event_name(NUMA_PAGE_MIGRATE), "numa_pages_migrated" },
		{ vm_event_name(KCOMPACTD_WAKE), "compact_daemon_wake" },
		{ vm_event_name(THP_SCAN_EXCEED_SHARED_PTE), "thp_scan_exceed_share_pte" },
		{ vm_event_name(DIRECT_MAP_LEVEL3_COLLAPSE), "direct_map_level3_collapses" },
	};

	for (const auto &c : cases)
		EXPECT_STREQ(c.got, c.want);
	EXPECT_STREQ(vmstat_text[NR_VMSTAT_ITEMS - 1], "direct_map_level3_collapses");
	for (int i = 0; i < NR_VMSTAT_ITEMS; i++)
		EXPECT_NE(vmstat_text[i], nullptr) << i;
}

/* The "vm" controls, registered by the start-up of the statistics. */
class VmstatSysctl : public Vmstat {
protected:
	void SetUp() override
	{
		static bool initialised;

		Vmstat::SetUp();
		if (!initialised) {
			init_mm_internals();
			initialised = true;
		}
	}

	static int call(const char *name, int write, std::string *text)
	{
		const struct ctl_table *table = sysctl_find_entry("vm", name);
		char buf[64] = {};
		size_t len = write ? text->size() : sizeof(buf);
		loff_t pos = 0;
		int ret;

		EXPECT_NE(table, nullptr) << name;
		if (!table)
			return -1;
		if (write)
			memcpy(buf, text->data(), text->size());
		ret = table->proc_handler(table, write, buf, &len, &pos);
		if (!write)
			*text = std::string(buf, len);
		else
			EXPECT_TRUE(ret || len == text->size()) << name << ": writes consume all";
		return ret;
	}
};

TEST_F(VmstatSysctl, StatIntervalIsShownInSeconds)
{
	std::string text;

	ASSERT_EQ(call("stat_interval", 0, &text), 0);
	EXPECT_EQ(text, "1\n");
	text = "3";
	EXPECT_EQ(call("stat_interval", 1, &text), 0);
	EXPECT_EQ(sysctl_stat_interval, 3000);
	text = "1";
	EXPECT_EQ(call("stat_interval", 1, &text), 0);
	EXPECT_EQ(sysctl_stat_interval, 1000);

	/* A negative interval is refused and changes nothing. */
	text = "-1";
	EXPECT_EQ(call("stat_interval", 1, &text), -EINVAL);
	EXPECT_EQ(sysctl_stat_interval, 1000);
}

TEST_F(VmstatSysctl, NumaStatSwitchesCountingAndClearsOnlyOnAChange)
{
	std::string text;
	int cpu;

	set_thresholds(0);
	for_each_possible_cpu(cpu)
		per_cpu_ptr(normal()->per_cpu_zonestats, cpu)->vm_numa_event[NUMA_HIT] = 1;
	fold_vm_zone_numa_events(normal());
	per_cpu_ptr(normal()->per_cpu_zonestats, 3)->vm_numa_event[NUMA_MISS] = 4;
	ASSERT_TRUE(static_branch_likely(&vm_numa_stat_key));

	/* Turning it off clears zone, pending and global NUMA counts. */
	host::clear_log();
	text = "0";
	EXPECT_EQ(call("numa_stat", 1, &text), 0);
	EXPECT_FALSE(static_branch_likely(&vm_numa_stat_key));
	EXPECT_NE(host::log().find("disable numa statistics, and clear numa counters"),
		  std::string::npos);
	EXPECT_EQ(zone_numa_event_state(normal(), NUMA_HIT), 0u);
	EXPECT_EQ(global_numa_event_state(NUMA_HIT), 0u);
	EXPECT_EQ(per_cpu_ptr(normal()->per_cpu_zonestats, 3)->vm_numa_event[NUMA_MISS], 0u);

	/* Writing 0 again prints nothing and clears nothing. */
	per_cpu_ptr(normal()->per_cpu_zonestats, 3)->vm_numa_event[NUMA_MISS] = 4;
	host::clear_log();
	EXPECT_EQ(call("numa_stat", 1, &text), 0);
	EXPECT_EQ(host::log(), "");
	EXPECT_EQ(per_cpu_ptr(normal()->per_cpu_zonestats, 3)->vm_numa_event[NUMA_MISS], 4u);

	/* Out of range: refused, nothing changes. */
	text = "2";
	EXPECT_EQ(call("numa_stat", 1, &text), -EINVAL);
	EXPECT_FALSE(static_branch_likely(&vm_numa_stat_key));

	text = "1";
	EXPECT_EQ(call("numa_stat", 1, &text), 0);
	EXPECT_TRUE(static_branch_likely(&vm_numa_stat_key));
	EXPECT_NE(host::log().find("enable numa statistics"), std::string::npos);
	EXPECT_EQ(call("numa_stat", 0, &text), 0);
	EXPECT_EQ(text, "1\n");
}

TEST_F(VmstatSysctl, StatRefreshWarnsAboutNegativeTotalsAndReadsEmpty)
{
	std::string text;

	atomic_long_set(&vm_zone_stat[NR_FREE_PAGES], -5);
	atomic_long_set(&vm_zone_stat[NR_ZONE_WRITE_PENDING], -3);	/* may be negative */
	atomic_long_set(&vm_zone_stat[NR_FREE_CMA_PAGES], -3);		/* may be negative */
	atomic_long_set(&vm_node_stat[NR_WRITEBACK], -2);		/* may be negative */
	atomic_long_set(&vm_node_stat[NR_SHMEM], -7);

	host::clear_log();
	EXPECT_EQ(call("stat_refresh", 0, &text), 0);
	EXPECT_EQ(text, "");
	std::string log = host::log();
	EXPECT_NE(log.find("vmstat_refresh: nr_free_pages -5\n"), std::string::npos) << log;
	EXPECT_NE(log.find("vmstat_refresh: nr_shmem -7\n"), std::string::npos) << log;
	EXPECT_EQ(log.find("nr_zone_write_pending"), std::string::npos) << log;
	EXPECT_EQ(log.find("nr_free_cma"), std::string::npos) << log;
	EXPECT_EQ(log.find("nr_writeback"), std::string::npos) << log;

	text = "1\n";
	EXPECT_EQ(call("stat_refresh", 1, &text), 0);
}

TEST_F(VmstatSysctl, HotplugCallbacksRefreshThresholdsAndKeepTheNodeState)
{
	const int normal_t = vmstat_normal_threshold(262144, nr_cpu_ids);

	set_thresholds(99);
	node_clear_state(0, N_CPU);

	EXPECT_EQ(vmstat_cpu_down_prep(5), 0);
	EXPECT_EQ(vmstat_cpu_online(5), 0);
	EXPECT_TRUE(node_state(0, N_CPU));

	/* A processor's death recomputes the thresholds; the node keeps its other processors. */
	EXPECT_EQ(vmstat_cpu_dead(5), 0);
	EXPECT_EQ(per_cpu_ptr(normal()->per_cpu_zonestats, 9)->stat_threshold, normal_t);
	EXPECT_TRUE(node_state(0, N_CPU));
}

} /* namespace */
