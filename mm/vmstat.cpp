/*
 * Memory statistics counters: the update and read paths of the zone and node state counters,
 * the NUMA and VM event counters, the per-CPU thresholds, and the folding of per-CPU
 * differences by the "vmstat_update" work, the shepherd that restarts it, idle entry and CPU
 * hot-unplug.  Also the "vm" sysctls "stat_interval", "stat_refresh" and "numa_stat".
 *
 * A processor changes only its own differences: the __ forms with interrupts off, the others
 * with a processor-local compare-exchange.  Its own folds exchange the differences with 0;
 * the folds of a dead processor's records use plain accesses, nobody else touches them.
 */
#include <norvu/vmstat.h>
#include <norvu/cpuhotplug.h>
#include <norvu/cpumask.h>
#include <norvu/errno.h>
#include <norvu/jiffies.h>
#include <norvu/mm.h>
#include <norvu/mmdebug.h>
#include <norvu/mutex.h>
#include <norvu/nodemask.h>
#include <norvu/preempt.h>
#include <norvu/printk.h>
#include <norvu/sched.h>
#include <norvu/sched/isolation.h>
#include <norvu/smp.h>
#include <norvu/string.h>
#include <norvu/sysctl.h>
#include <norvu/timer.h>
#include <norvu/workqueue.h>

/* The per-CPU page lists' upkeep (mm/page_alloc.cpp). */
int decay_pcp_high(struct zone *zone, struct per_cpu_pages *pcp);
void drain_zone_pages(struct zone *zone, struct per_cpu_pages *pcp);

/*
 * The report names of every item, in report order: zone items, NUMA events, node items, the
 * writeback thresholds and page-descriptor counts, then the VM events.
 */
const char * const vmstat_text[NR_VMSTAT_ITEMS] = {
	/* enum zone_stat_item */
	"nr_free_pages",
	"nr_free_pages_blocks",
	"nr_zone_inactive_anon",
	"nr_zone_active_anon",
	"nr_zone_inactive_file",
	"nr_zone_active_file",
	"nr_zone_unevictable",
	"nr_zone_write_pending",
	"nr_mlock",
	"nr_zspages",
	"nr_free_cma",
	"nr_unaccepted",

	/* enum numa_stat_item */
	"numa_hit",
	"numa_miss",
	"numa_foreign",
	"numa_interleave",
	"numa_local",
	"numa_other",

	/* enum node_stat_item */
	"nr_inactive_anon",
	"nr_active_anon",
	"nr_inactive_file",
	"nr_active_file",
	"nr_unevictable",
	"nr_slab_reclaimable",
	"nr_slab_unreclaimable",
	"nr_isolated_anon",
	"nr_isolated_file",
	"workingset_nodes",
	"workingset_refault_anon",
	"workingset_refault_file",
	"workingset_activate_anon",
	"workingset_activate_file",
	"workingset_restore_anon",
	"workingset_restore_file",
	"workingset_nodereclaim",
	"nr_anon_pages",
	"nr_mapped",
	"nr_file_pages",
	"nr_dirty",
	"nr_writeback",
	"nr_shmem",
	"nr_shmem_hugepages",
	"nr_shmem_pmdmapped",
	"nr_file_hugepages",
	"nr_file_pmdmapped",
	"nr_anon_transparent_hugepages",
	"nr_vmscan_write",
	"nr_vmscan_immediate_reclaim",
	"nr_dirtied",
	"nr_written",
	"nr_throttled_written",
	"nr_kernel_misc_reclaimable",
	"nr_foll_pin_acquired",
	"nr_foll_pin_released",
	"nr_kernel_stack",
	"nr_page_table_pages",
	"nr_sec_page_table_pages",
	"nr_iommu_pages",
	"nr_swapcached",
	"pgpromote_success",
	"pgpromote_candidate",
	"pgpromote_candidate_nrl",
	"pgdemote_kswapd",
	"pgdemote_direct",
	"pgdemote_khugepaged",
	"pgdemote_proactive",
	"nr_hugetlb",
	"nr_balloon_pages",
	"nr_kernel_file_pages",

	/* enum vm_stat_item */
	"nr_dirty_threshold",
	"nr_dirty_background_threshold",
	"nr_memmap_pages",
	"nr_memmap_boot_pages",

	/* enum vm_event_item */
	"pgpgin",
	"pgpgout",
	"pswpin",
	"pswpout",
	"pgalloc_dma",
	"pgalloc_dma32",
	"pgalloc_normal",
	"pgalloc_movable",
	"pgalloc_device",
	"allocstall_dma",
	"allocstall_dma32",
	"allocstall_normal",
	"allocstall_movable",
	"allocstall_device",
	"pgskip_dma",
	"pgskip_dma32",
	"pgskip_normal",
	"pgskip_movable",
	"pgskip_device",
	"pgfree",
	"pgactivate",
	"pgdeactivate",
	"pglazyfree",
	"pgfault",
	"pgmajfault",
	"pglazyfreed",
	"pgrefill",
	"pgreuse",
	"pgsteal_kswapd",
	"pgsteal_direct",
	"pgsteal_khugepaged",
	"pgsteal_proactive",
	"pgscan_kswapd",
	"pgscan_direct",
	"pgscan_khugepaged",
	"pgscan_proactive",
	"pgscan_direct_throttle",
	"pgscan_anon",
	"pgscan_file",
	"pgsteal_anon",
	"pgsteal_file",
	"zone_reclaim_success",
	"zone_reclaim_failed",
	"pginodesteal",
	"slabs_scanned",
	"kswapd_inodesteal",
	"kswapd_low_wmark_hit_quickly",
	"kswapd_high_wmark_hit_quickly",
	"pageoutrun",
	"pgrotated",
	"drop_pagecache",
	"drop_slab",
	"oom_kill",
	"numa_pte_updates",
	"numa_huge_pte_updates",
	"numa_hint_faults",
	"numa_hint_faults_local",
	"numa_pages_migrated",
	"pgmigrate_success",
	"pgmigrate_fail",
	"thp_migration_success",
	"thp_migration_fail",
	"thp_migration_split",
	"compact_migrate_scanned",
	"compact_free_scanned",
	"compact_isolated",
	"compact_stall",
	"compact_fail",
	"compact_success",
	"compact_daemon_wake",
	"compact_daemon_migrate_scanned",
	"compact_daemon_free_scanned",
	"htlb_buddy_alloc_success",
	"htlb_buddy_alloc_fail",
	"cma_alloc_success",
	"cma_alloc_fail",
	"unevictable_pgs_culled",
	"unevictable_pgs_scanned",
	"unevictable_pgs_rescued",
	"unevictable_pgs_mlocked",
	"unevictable_pgs_munlocked",
	"unevictable_pgs_cleared",
	"unevictable_pgs_stranded",
	"thp_fault_alloc",
	"thp_fault_fallback",
	"thp_fault_fallback_charge",
	"thp_collapse_alloc",
	"thp_collapse_alloc_failed",
	"thp_file_alloc",
	"thp_file_fallback",
	"thp_file_fallback_charge",
	"thp_file_mapped",
	"thp_split_page",
	"thp_split_page_failed",
	"thp_deferred_split_page",
	"thp_underused_split_page",
	"thp_split_pmd",
	"thp_scan_exceed_none_pte",
	"thp_scan_exceed_swap_pte",
	"thp_scan_exceed_share_pte",
	"thp_split_pud",
	"thp_zero_page_alloc",
	"thp_zero_page_alloc_failed",
	"thp_swpout",
	"thp_swpout_fallback",
	"balloon_inflate",
	"balloon_deflate",
	"balloon_migrate",
	"swap_ra",
	"swap_ra_hit",
	"swpin_zero",
	"swpout_zero",
	"ksm_swpin_copy",
	"cow_ksm",
	"zswpin",
	"zswpout",
	"zswpwb",
	"direct_map_level2_splits",
	"direct_map_level3_splits",
	"direct_map_level2_collapses",
	"direct_map_level3_collapses",
};

/* Global totals. */
atomic_long_t vm_zone_stat[NR_VM_ZONE_STAT_ITEMS];
atomic_long_t vm_node_stat[NR_VM_NODE_STAT_ITEMS];
atomic_long_t vm_numa_event[NR_VM_NUMA_EVENT_ITEMS];

DEFINE_PER_CPU(struct vm_event_state, vm_event_states);

DEFINE_STATIC_KEY_TRUE(vm_numa_stat_key);

/* "stat_interval": ticks between folds of the per-CPU differences. */
int sysctl_stat_interval = HZ;

struct workqueue_struct *mm_percpu_wq;

/* Pages of page descriptors allocated after and during start-up. */
static atomic_long_t nr_memmap_pages;
static atomic_long_t nr_memmap_boot_pages;

/* Thresholds stay 0, so every update folds at once, until late start-up computes them. */
static bool vmstat_late_init_done;

/* VM events. */

void sum_vm_events(unsigned long *ret)
{
	int cpu;

	memset(ret, 0, NR_VM_EVENT_ITEMS * sizeof(unsigned long));
	for_each_online_cpu(cpu) {
		struct vm_event_state *this_state = &per_cpu(vm_event_states, cpu);

		for (int i = 0; i < NR_VM_EVENT_ITEMS; i++)
			ret[i] += READ_ONCE(this_state->event[i]);
	}
}

/* Processors do not go offline yet: the CPU-hotplug read lock is not needed to sum them. */
void all_vm_events(unsigned long *ret)
{
	sum_vm_events(ret);
}

/* Moves a dead processor's events to the current one. */
void vm_events_fold_cpu(int cpu)
{
	struct vm_event_state *fold_state = &per_cpu(vm_event_states, cpu);

	for (int i = 0; i < NR_VM_EVENT_ITEMS; i++) {
		count_vm_events((enum vm_event_item)i, (long)fold_state->event[i]);
		fold_state->event[i] = 0;
	}
}

/* NUMA events. */

static void zone_numa_event_add(long x, struct zone *zone, enum numa_stat_item item)
{
	atomic_long_add(x, &zone->vm_numa_event[item]);
	atomic_long_add(x, &vm_numa_event[item]);
}

void fold_vm_zone_numa_events(struct zone *zone)
{
	unsigned long zone_numa_events[NR_VM_NUMA_EVENT_ITEMS] = {};
	int cpu;

	for_each_online_cpu(cpu) {
		struct per_cpu_zonestat *pzstats = per_cpu_ptr(zone->per_cpu_zonestats, cpu);

		for (int item = 0; item < NR_VM_NUMA_EVENT_ITEMS; item++)
			zone_numa_events[item] += xchg(&pzstats->vm_numa_event[item], 0UL);
	}

	for (int item = 0; item < NR_VM_NUMA_EVENT_ITEMS; item++)
		zone_numa_event_add((long)zone_numa_events[item], zone,
				    (enum numa_stat_item)item);
}

void fold_vm_numa_events(void)
{
	struct zone *zone;

	for_each_populated_zone(zone)
		fold_vm_zone_numa_events(zone);
}

unsigned long sum_zone_numa_event_state(int node, enum numa_stat_item item)
{
	struct zone *zones = NODE_DATA(node)->node_zones;
	unsigned long count = 0;

	for (int i = 0; i < MAX_NR_ZONES; i++)
		count += zone_numa_event_state(zones + i, item);
	return count;
}

/* Reads. */

unsigned long zone_page_state_snapshot(const struct zone *zone, enum zone_stat_item item)
{
	struct per_cpu_zonestat __percpu *pzstats = zone->per_cpu_zonestats;
	long x = atomic_long_read(&zone->vm_stat[item]);
	int cpu;

	for_each_online_cpu(cpu)
		x += READ_ONCE(per_cpu_ptr(pzstats, cpu)->vm_stat_diff[item]);
	return x < 0 ? 0 : (unsigned long)x;
}

unsigned long node_page_state_pages(struct pglist_data *pgdat, enum node_stat_item item)
{
	long x = atomic_long_read(&pgdat->vm_stat[item]);

	return x < 0 ? 0 : (unsigned long)x;
}

unsigned long node_page_state(struct pglist_data *pgdat, enum node_stat_item item)
{
	VM_WARN_ON_ONCE(vmstat_item_in_bytes(item));
	return node_page_state_pages(pgdat, item);
}

unsigned long sum_zone_node_page_state(int node, enum zone_stat_item item)
{
	struct zone *zones = NODE_DATA(node)->node_zones;
	unsigned long count = 0;

	for (int i = 0; i < MAX_NR_ZONES; i++)
		count += zone_page_state(zones + i, item);
	return count;
}

/* Interrupt-unsafe updates: the caller keeps interrupt-time updaters of the item away. */

static inline long labs_(long x)
{
	return x < 0 ? -x : x;
}

/*
 * Add @delta to the per-CPU difference at @p; the caller has disabled preemption.  Past the
 * threshold (either way for __mod_, upwards for __inc_, downwards for __dec_: @overstep_mode
 * 0, 1 or -1), the difference goes to the global counter and is left @overstep_mode half
 * thresholds on the other side of 0: increments and decrements overstep it, so the counter
 * can move on in its usual direction for a while before the next fold.  Returns the amount
 * to fold into the global counter, 0 when none.
 */
static __always_inline long __step_diff(s8 __percpu *p, s8 __percpu *threshold, long delta,
					int overstep_mode)
{
	long x = delta + __this_cpu_read(*p);
	long t = __this_cpu_read(*threshold);
	bool past = overstep_mode > 0 ? x > t : overstep_mode < 0 ? x < -t : labs_(x) > t;
	long z = 0;

	if (unlikely(past)) {
		long os = overstep_mode * (t >> 1);

		z = x + os;
		x = -os;
	}
	__this_cpu_write(*p, (s8)x);
	return z;
}

static __always_inline void __mod_zone_state(struct zone *zone, enum zone_stat_item item,
					     long delta, int overstep_mode)
{
	struct per_cpu_zonestat __percpu *pcp = zone->per_cpu_zonestats;
	long z;

	preempt_disable();
	z = __step_diff(pcp->vm_stat_diff + item, &pcp->stat_threshold, delta, overstep_mode);
	if (z)
		zone_page_state_add(z, zone, item);
	preempt_enable();
}

static __always_inline void __mod_node_state(struct pglist_data *pgdat,
					     enum node_stat_item item, long delta,
					     int overstep_mode)
{
	struct per_cpu_nodestat __percpu *pcp = pgdat->per_cpu_nodestats;
	long z;

	preempt_disable();
	z = __step_diff(pcp->vm_node_stat_diff + item, &pcp->stat_threshold, delta,
			overstep_mode);
	if (z)
		node_page_state_add(z, pgdat, item);
	preempt_enable();
}

void __mod_zone_page_state(struct zone *zone, enum zone_stat_item item, long delta)
{
	__mod_zone_state(zone, item, delta, 0);
}

/* A byte item's delta in pages. */
static inline long node_delta_pages(enum node_stat_item item, long delta)
{
	if (vmstat_item_in_bytes(item)) {
		VM_WARN_ON_ONCE(delta & (PAGE_SIZE - 1));
		delta >>= PAGE_SHIFT;
	}
	return delta;
}

void __mod_node_page_state(struct pglist_data *pgdat, enum node_stat_item item, long delta)
{
	__mod_node_state(pgdat, item, node_delta_pages(item, delta), 0);
}

void __inc_zone_state(struct zone *zone, enum zone_stat_item item)
{
	__mod_zone_state(zone, item, 1, 1);
}

void __dec_zone_state(struct zone *zone, enum zone_stat_item item)
{
	__mod_zone_state(zone, item, -1, -1);
}

void __inc_node_state(struct pglist_data *pgdat, enum node_stat_item item)
{
	VM_WARN_ON_ONCE(vmstat_item_in_bytes(item));
	__mod_node_state(pgdat, item, 1, 1);
}

void __dec_node_state(struct pglist_data *pgdat, enum node_stat_item item)
{
	VM_WARN_ON_ONCE(vmstat_item_in_bytes(item));
	__mod_node_state(pgdat, item, -1, -1);
}

void __inc_zone_page_state(struct page *page, enum zone_stat_item item)
{
	__inc_zone_state(page_zone(page), item);
}

void __dec_zone_page_state(struct page *page, enum zone_stat_item item)
{
	__dec_zone_state(page_zone(page), item);
}

void __inc_node_page_state(struct page *page, enum node_stat_item item)
{
	__inc_node_state(page_pgdat(page), item);
}

void __dec_node_page_state(struct page *page, enum node_stat_item item)
{
	__dec_node_state(page_pgdat(page), item);
}

/*
 * Interrupt-safe updates.  The new difference is stored with a compare-exchange against the
 * one read; an interrupt-time update in between makes it fail and the step is redone.
 *
 * @overstep_mode: 0 for mod_, 1 for inc_ and -1 for dec_: how far past 0 the difference is
 * left after a fold, in half thresholds.
 */
static long mod_diff(s8 __percpu *p, s8 __percpu *threshold, long delta,
		     int overstep_mode)
{
	long z, n;
	s8 o;

	preempt_disable();
	o = __this_cpu_read(*p);
	for (;;) {
		long t = __this_cpu_read(*threshold);

		z = 0;
		n = delta + o;
		if (labs_(n) > t) {
			long os = overstep_mode * (t >> 1);

			z = n + os;
			n = -os;
		}
		s8 *slot = this_cpu_ptr(p);

		if (try_cmpxchg_relaxed(slot, &o, (s8)n))
			break;
	}
	preempt_enable();
	return z;
}

static void mod_zone_state(struct zone *zone, enum zone_stat_item item, long delta,
			   int overstep_mode)
{
	struct per_cpu_zonestat __percpu *pcp = zone->per_cpu_zonestats;
	long z = mod_diff(pcp->vm_stat_diff + item, &pcp->stat_threshold, delta, overstep_mode);

	if (z)
		zone_page_state_add(z, zone, item);
}

static void mod_node_state(struct pglist_data *pgdat, enum node_stat_item item, long delta,
			   int overstep_mode)
{
	struct per_cpu_nodestat __percpu *pcp = pgdat->per_cpu_nodestats;
	long z;

	delta = node_delta_pages(item, delta);
	z = mod_diff(pcp->vm_node_stat_diff + item, &pcp->stat_threshold, delta, overstep_mode);
	if (z)
		node_page_state_add(z, pgdat, item);
}

void mod_zone_page_state(struct zone *zone, enum zone_stat_item item, long delta)
{
	mod_zone_state(zone, item, delta, 0);
}

void inc_zone_page_state(struct page *page, enum zone_stat_item item)
{
	mod_zone_state(page_zone(page), item, 1, 1);
}

void dec_zone_page_state(struct page *page, enum zone_stat_item item)
{
	mod_zone_state(page_zone(page), item, -1, -1);
}

void mod_node_page_state(struct pglist_data *pgdat, enum node_stat_item item, long delta)
{
	mod_node_state(pgdat, item, delta, 0);
}

void inc_node_state(struct pglist_data *pgdat, enum node_stat_item item)
{
	mod_node_state(pgdat, item, 1, 1);
}

void inc_node_page_state(struct page *page, enum node_stat_item item)
{
	mod_node_state(page_pgdat(page), item, 1, 1);
}

void dec_node_page_state(struct page *page, enum node_stat_item item)
{
	mod_node_state(page_pgdat(page), item, -1, -1);
}

/* Thresholds. */

/*
 * The threshold while memory is plentiful: it grows with the number of processors and
 * logarithmically with the zone's size.
 */
int calculate_normal_threshold(struct zone *zone)
{
	return vmstat_normal_threshold(zone_managed_pages(zone), num_online_cpus());
}

/*
 * The threshold under memory pressure: small enough that the worst-case drift of the free-page
 * counter (processors x threshold) stays within the gap between the low and min watermarks.
 */
int calculate_pressure_threshold(struct zone *zone)
{
	unsigned long distance = zone->_watermark[WMARK_LOW] - zone->_watermark[WMARK_MIN];

	/* Watermarks set inconsistently (low below min) leave no room for drift at all. */
	if (zone->_watermark[WMARK_LOW] < zone->_watermark[WMARK_MIN])
		distance = 0;
	return vmstat_pressure_threshold(distance, num_online_cpus());
}

void refresh_zone_stat_thresholds(void)
{
	struct pglist_data *pgdat;
	struct zone *zone;
	int cpu;

	/* A node takes the threshold of its largest zone: start from 0. */
	for_each_online_pgdat(pgdat) {
		for_each_online_cpu(cpu)
			per_cpu_ptr(pgdat->per_cpu_nodestats, cpu)->stat_threshold = 0;
	}

	for_each_populated_zone(zone) {
		struct pglist_data *zpgdat = zone->zone_pgdat;
		unsigned long max_drift, tolerate_drift;
		int threshold = calculate_normal_threshold(zone);

		for_each_online_cpu(cpu) {
			struct per_cpu_nodestat *nstat;

			nstat = per_cpu_ptr(zpgdat->per_cpu_nodestats, cpu);

			per_cpu_ptr(zone->per_cpu_zonestats, cpu)->stat_threshold = (s8)threshold;
			if (nstat->stat_threshold < threshold)
				nstat->stat_threshold = (s8)threshold;
		}

		/*
		 * When the differences can add up to more than the gap between the low and min
		 * watermarks, the allocator must read exact counts below this mark.
		 */
		tolerate_drift = low_wmark_pages(zone) - min_wmark_pages(zone);
		max_drift = num_online_cpus() * (unsigned long)threshold;
		if (max_drift > tolerate_drift)
			zone->percpu_drift_mark = high_wmark_pages(zone) + max_drift;
	}
}

void set_pgdat_percpu_threshold(pg_data_t *pgdat, int (*calculate)(struct zone *))
{
	for (int i = 0; i < pgdat->nr_zones; i++) {
		struct zone *zone = &pgdat->node_zones[i];
		int threshold, cpu;

		if (!zone->percpu_drift_mark)
			continue;

		threshold = calculate(zone);
		for_each_online_cpu(cpu)
			per_cpu_ptr(zone->per_cpu_zonestats, cpu)->stat_threshold = (s8)threshold;
	}
}

/* Folding. */

/* Adds the nonzero entries of @diff to @total; whether there were any. */
static bool fold_into(const long *diff, atomic_long_t *total, int nr)
{
	bool changes = false;

	for (int i = 0; i < nr; i++) {
		if (diff[i]) {
			atomic_long_add(diff[i], &total[i]);
			changes = true;
		}
	}
	return changes;
}

static bool fold_diff(const long *zone_diff, const long *node_diff)
{
	bool zone_changes = fold_into(zone_diff, vm_zone_stat, NR_VM_ZONE_STAT_ITEMS);
	bool node_changes = fold_into(node_diff, vm_node_stat, NR_VM_NODE_STAT_ITEMS);

	return zone_changes || node_changes;
}

/* Moves the differences of a dead processor into the zone's or node's @stat and @global_diff. */
static void fold_dead_diff(s8 *diff, atomic_long_t *stat, long *global_diff, int nr)
{
	for (int i = 0; i < nr; i++) {
		if (diff[i]) {
			long v = diff[i];

			diff[i] = 0;
			atomic_long_add(v, &stat[i]);
			global_diff[i] += v;
		}
	}
}

/*
 * Takes this processor's differences out of @diff (interrupt-time updates may race) into the
 * zone's or node's @stat and @global_diff; preemption is disabled.  Whether any was nonzero.
 */
static bool fold_this_cpu_diff(s8 __percpu *diff, atomic_long_t *stat, long *global_diff,
			       int nr)
{
	bool changed = false;

	for (int i = 0; i < nr; i++) {
		s8 *slot = this_cpu_ptr(&diff[i]);
		long v = xchg(slot, (s8)0);

		if (v) {
			atomic_long_add(v, &stat[i]);
			global_diff[i] += v;
			changed = true;
		}
	}
	return changed;
}

/*
 * Folds this processor's differences into the zone, node and global totals.  With
 * @do_pagesets it also looks after the zones' per-CPU page lists: decays their high marks and
 * gives back pages cached from remote nodes that sat unused for three passes.
 * Returns whether anything changed.
 */
bool refresh_cpu_vm_stats(bool do_pagesets)
{
	long global_zone_diff[NR_VM_ZONE_STAT_ITEMS] = {};
	long global_node_diff[NR_VM_NODE_STAT_ITEMS] = {};
	struct pglist_data *pgdat;
	struct zone *zone;
	bool changes = false;

	for_each_populated_zone(zone) {
		struct per_cpu_zonestat __percpu *pzstats = zone->per_cpu_zonestats;
		struct per_cpu_pages __percpu *pcp = zone->per_cpu_pageset;

		preempt_disable();
		/* Three passes without use before remote pages are drained. */
		if (fold_this_cpu_diff(pzstats->vm_stat_diff, zone->vm_stat, global_zone_diff,
				       NR_VM_ZONE_STAT_ITEMS) &&
		    pcp)
			__this_cpu_write(pcp->expire, 3);
		preempt_enable();

		if (do_pagesets && pcp) {
			struct per_cpu_pages *this_pcp;

			cond_resched();
			this_pcp = this_cpu_ptr(pcp);
			if (decay_pcp_high(zone, this_pcp))
				changes = true;

			/* Pages of a remote node that nobody used lately go back. */
			if (!READ_ONCE(this_pcp->expire) || !READ_ONCE(this_pcp->count))
				continue;
			if (zone_to_nid(zone) == numa_node_id()) {
				WRITE_ONCE(this_pcp->expire, 0);
				continue;
			}
			WRITE_ONCE(this_pcp->expire, this_pcp->expire - 1);
			if (this_pcp->expire) {
				changes = true;
				continue;
			}
			if (READ_ONCE(this_pcp->count)) {
				drain_zone_pages(zone, this_pcp);
				changes = true;
			}
		}
	}

	for_each_online_pgdat(pgdat) {
		struct per_cpu_nodestat __percpu *p = pgdat->per_cpu_nodestats;

		preempt_disable();
		fold_this_cpu_diff(p->vm_node_stat_diff, pgdat->vm_stat, global_node_diff,
				   NR_VM_NODE_STAT_ITEMS);
		preempt_enable();
	}

	if (fold_diff(global_zone_diff, global_node_diff))
		changes = true;
	return changes;
}

/* Folds the differences and pending NUMA events of @cpu, which is dead. */
void cpu_vm_stats_fold(int cpu)
{
	long global_zone_diff[NR_VM_ZONE_STAT_ITEMS] = {};
	long global_node_diff[NR_VM_NODE_STAT_ITEMS] = {};
	struct pglist_data *pgdat;
	struct zone *zone;

	for_each_populated_zone(zone) {
		struct per_cpu_zonestat *pzstats = per_cpu_ptr(zone->per_cpu_zonestats, cpu);

		fold_dead_diff(pzstats->vm_stat_diff, zone->vm_stat, global_zone_diff,
			       NR_VM_ZONE_STAT_ITEMS);
		for (int i = 0; i < NR_VM_NUMA_EVENT_ITEMS; i++) {
			if (pzstats->vm_numa_event[i]) {
				unsigned long v = pzstats->vm_numa_event[i];

				pzstats->vm_numa_event[i] = 0;
				zone_numa_event_add((long)v, zone, (enum numa_stat_item)i);
			}
		}
	}

	for_each_online_pgdat(pgdat) {
		struct per_cpu_nodestat *p = per_cpu_ptr(pgdat->per_cpu_nodestats, cpu);

		fold_dead_diff(p->vm_node_stat_diff, pgdat->vm_stat, global_node_diff,
			       NR_VM_NODE_STAT_ITEMS);
	}

	fold_diff(global_zone_diff, global_node_diff);
}

/* Moves one processor-zone record into the totals; its zone's per-CPU data is going away. */
void drain_zonestat(struct zone *zone, struct per_cpu_zonestat *pzstats)
{
	for (int i = 0; i < NR_VM_ZONE_STAT_ITEMS; i++) {
		if (pzstats->vm_stat_diff[i]) {
			long v = pzstats->vm_stat_diff[i];

			pzstats->vm_stat_diff[i] = 0;
			zone_page_state_add(v, zone, (enum zone_stat_item)i);
		}
	}
	for (int i = 0; i < NR_VM_NUMA_EVENT_ITEMS; i++) {
		if (pzstats->vm_numa_event[i]) {
			unsigned long v = pzstats->vm_numa_event[i];

			pzstats->vm_numa_event[i] = 0;
			zone_numa_event_add((long)v, zone, (enum numa_stat_item)i);
		}
	}
}

/* Whether @cpu holds any difference not yet folded. */
bool need_update(int cpu)
{
	struct pglist_data *last_pgdat = nullptr;
	struct zone *zone;

	for_each_populated_zone(zone) {
		struct per_cpu_zonestat *pzstats = per_cpu_ptr(zone->per_cpu_zonestats, cpu);
		struct per_cpu_nodestat *n;

		if (memchr_inv(pzstats->vm_stat_diff, 0, sizeof(pzstats->vm_stat_diff)))
			return true;

		/* A node's zones come one after the other: check each node once. */
		if (last_pgdat == zone->zone_pgdat)
			continue;
		last_pgdat = zone->zone_pgdat;
		n = per_cpu_ptr(zone->zone_pgdat->per_cpu_nodestats, cpu);
		if (memchr_inv(n->vm_node_stat_diff, 0, sizeof(n->vm_node_stat_diff)))
			return true;
	}
	return false;
}

/* The periodic work. */

static void vmstat_update(struct work_struct *w);
static DEFINE_PER_CPU(struct delayed_work, vmstat_work);

/*
 * The interval between passes, ending on a whole second of the tick count so that the work of
 * all processors (and other such timers) wakes up together.
 */
static unsigned long vmstat_interval(void)
{
	return round_jiffies_relative((unsigned long)READ_ONCE(sysctl_stat_interval));
}

/*
 * Folds this processor's differences and looks after its page lists; comes back after
 * "stat_interval" while something changes, otherwise stays off until the shepherd sees new
 * differences.
 */
static void vmstat_update(struct work_struct *w)
{
	if (refresh_cpu_vm_stats(true) && mm_percpu_wq) {
		queue_delayed_work_on(smp_processor_id(), mm_percpu_wq,
				      this_cpu_ptr(&vmstat_work), vmstat_interval());
	}
}

/* The work-item form used by "stat_refresh". */
static void refresh_vm_stats(struct work_struct *work)
{
	refresh_cpu_vm_stats(true);
}

/*
 * A processor stops its tick to go idle: fold its differences now rather than wake it later.
 * The page-list upkeep is left to its pending work.
 */
void quiet_vmstat(void)
{
	if (!mm_percpu_wq)		/* start-up has not armed the work yet */
		return;
	if (!delayed_work_pending(this_cpu_ptr(&vmstat_work)))
		return;
	if (!need_update(smp_processor_id()))
		return;
	refresh_cpu_vm_stats(false);
}

static void vmstat_shepherd(struct work_struct *w);
static DECLARE_DEFERRABLE_WORK(shepherd, vmstat_shepherd);

/*
 * Restarts the work of every processor that has differences to fold, except processors kept
 * free of kernel housekeeping.
 */
static void vmstat_shepherd(struct work_struct *w)
{
	int cpu;

	for_each_online_cpu(cpu) {
		struct delayed_work *dw = &per_cpu(vmstat_work, cpu);

		if (cpu_is_isolated(cpu))
			continue;
		if (!delayed_work_pending(dw) && need_update(cpu))
			queue_delayed_work_on(cpu, mm_percpu_wq, dw, 0);
		cond_resched();
	}

	schedule_delayed_work(&shepherd, vmstat_interval());
}

static void __init start_shepherd_timer(void)
{
	int cpu;

	for_each_possible_cpu(cpu) {
		struct delayed_work *dw = per_cpu_ptr(&vmstat_work, cpu);

		INIT_DEFERRABLE_WORK(dw, vmstat_update);
		/* Coming online enables it again. */
		if (!cpu_online((unsigned int)cpu))
			disable_delayed_work_sync(dw);
	}
	schedule_delayed_work(&shepherd, vmstat_interval());
}

/* CPU hotplug. */

static bool node_has_other_cpus(int node, unsigned int except)
{
	int cpu;

	for_each_online_cpu(cpu) {
		if ((unsigned int)cpu != except && cpu_to_node(cpu) == node)
			return true;
	}
	return false;
}

int vmstat_cpu_online(unsigned int cpu)
{
	int node = cpu_to_node((int)cpu);

	if (vmstat_late_init_done)
		refresh_zone_stat_thresholds();
	if (!node_state(node, N_CPU))
		node_set_state(node, N_CPU);
	enable_delayed_work(&per_cpu(vmstat_work, cpu));
	return 0;
}

int vmstat_cpu_down_prep(unsigned int cpu)
{
	disable_delayed_work_sync(&per_cpu(vmstat_work, cpu));
	return 0;
}

int vmstat_cpu_dead(unsigned int cpu)
{
	int node = cpu_to_node((int)cpu);

	refresh_zone_stat_thresholds();
	if (!node_has_other_cpus(node, cpu))
		node_clear_state(node, N_CPU);
	return 0;
}

/* Page descriptors. */

void memmap_boot_pages_add(long delta)
{
	atomic_long_add(delta, &nr_memmap_boot_pages);
}

void memmap_pages_add(long delta)
{
	atomic_long_add(delta, &nr_memmap_pages);
}

/* Sysctls. */

/*
 * "stat_refresh": folds every processor's differences now, then warns about totals that are
 * negative although they never should be.  Reading returns nothing.
 */
static int vmstat_refresh(const struct ctl_table *table, int write, void *buffer,
			  size_t *lenp, loff_t *ppos)
{
	int err;

	err = schedule_on_each_cpu(refresh_vm_stats);
	if (err)
		return err;

	for (int i = 0; i < NR_VM_ZONE_STAT_ITEMS; i++) {
		long val;

		/* These two may go negative transiently in normal operation. */
		if (i == NR_ZONE_WRITE_PENDING || i == NR_FREE_CMA_PAGES)
			continue;
		val = atomic_long_read(&vm_zone_stat[i]);
		if (val < 0)
			pr_warn("%s: %s %ld\n", __func__, zone_stat_name((enum zone_stat_item)i),
				val);
	}
	for (int i = 0; i < NR_VM_NODE_STAT_ITEMS; i++) {
		long val;

		if (i == NR_WRITEBACK)
			continue;
		val = atomic_long_read(&vm_node_stat[i]);
		if (val < 0)
			pr_warn("%s: %s %ld\n", __func__, node_stat_name((enum node_stat_item)i),
				val);
	}

	if (write)
		*ppos += (loff_t)*lenp;
	else
		*lenp = 0;
	return 0;
}

#define ENABLE_NUMA_STAT	1
static int sysctl_vm_numa_stat = ENABLE_NUMA_STAT;
static DEFINE_MUTEX(vm_numa_stat_lock);

static void zero_zone_numa_counters(struct zone *zone)
{
	int cpu;

	for (int item = 0; item < NR_VM_NUMA_EVENT_ITEMS; item++) {
		atomic_long_set(&zone->vm_numa_event[item], 0);
		for_each_online_cpu(cpu)
			WRITE_ONCE(per_cpu_ptr(zone->per_cpu_zonestats, cpu)->vm_numa_event[item],
				   0UL);
	}
}

static void invalid_numa_statistics(void)
{
	struct zone *zone;

	for_each_populated_zone(zone)
		zero_zone_numa_counters(zone);
	for (int item = 0; item < NR_VM_NUMA_EVENT_ITEMS; item++)
		atomic_long_set(&vm_numa_event[item], 0);
}

/* "numa_stat": 1 counts NUMA events; 0 stops counting them and clears them. */
static int sysctl_vm_numa_stat_handler(const struct ctl_table *table, int write, void *buffer,
				       size_t *length, loff_t *ppos)
{
	int ret, oldval;

	guard(mutex)(&vm_numa_stat_lock);
	oldval = sysctl_vm_numa_stat;
	ret = proc_dointvec_minmax(table, write, buffer, length, ppos);
	if (ret || !write || oldval == sysctl_vm_numa_stat)
		return ret;

	if (sysctl_vm_numa_stat == ENABLE_NUMA_STAT) {
		static_branch_enable(&vm_numa_stat_key);
		pr_info("enable numa statistics\n");
	} else {
		static_branch_disable(&vm_numa_stat_key);
		invalid_numa_statistics();
		pr_info("disable numa statistics, and clear numa counters\n");
	}
	return 0;
}

static const struct ctl_table vmstat_table[] = {
	{
		.procname	= "stat_interval",
		.data		= &sysctl_stat_interval,
		.maxlen		= sizeof(sysctl_stat_interval),
		.mode		= 0644,
		.proc_handler	= proc_dointvec_jiffies,
		/*
		 * A negative interval would put the next pass (and the shepherd's) out of reach
		 * for good, even after the value is set right again: refused.
		 */
		.extra1		= SYSCTL_ZERO,
		.extra2		= nullptr,
	},
	{
		.procname	= "stat_refresh",
		.data		= nullptr,
		.maxlen		= 0,
		.mode		= 0600,
		.proc_handler	= vmstat_refresh,
		.extra1		= nullptr,
		.extra2		= nullptr,
	},
	{
		.procname	= "numa_stat",
		.data		= &sysctl_vm_numa_stat,
		.maxlen		= sizeof(int),
		.mode		= 0644,
		.proc_handler	= sysctl_vm_numa_stat_handler,
		.extra1		= SYSCTL_ZERO,
		.extra2		= SYSCTL_ONE,
	},
};

/* Start-up. */

void __init init_mm_internals(void)
{
	int ret, cpu;

	mm_percpu_wq = alloc_workqueue("mm_percpu_wq", WQ_MEM_RECLAIM | WQ_PERCPU, 0);

	ret = cpuhp_setup_state_nocalls(CPUHP_MM_VMSTAT_DEAD, "mm/vmstat:dead", nullptr,
					vmstat_cpu_dead);
	if (ret < 0)
		pr_err("vmstat: failed to register 'dead' hotplug state\n");

	ret = cpuhp_setup_state_nocalls(CPUHP_AP_MM_VMSTAT_ONLINE, "mm/vmstat:online",
					vmstat_cpu_online, vmstat_cpu_down_prep);
	if (ret < 0)
		pr_err("vmstat: failed to register 'online' hotplug state\n");

	for_each_online_cpu(cpu)
		node_set_state(cpu_to_node(cpu), N_CPU);

	start_shepherd_timer();
	register_sysctl_init("vm", vmstat_table);
}

int __init vmstat_late_init(void)
{
	refresh_zone_stat_thresholds();
	vmstat_late_init_done = true;
	return 0;
}
