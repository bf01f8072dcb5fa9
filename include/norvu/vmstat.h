/*
 * Memory statistics counters.
 *
 * Zone and node state counters are signed levels.  Each is an atomic total in the zone or node
 * and in the global array, plus a small signed difference per processor; an update changes only
 * the processor's difference until it passes the processor's threshold, then folds it into the
 * totals.  The true value is the total plus all differences; plain reads return the total
 * (clamped at 0), snapshot reads add the differences.  The differences are also folded by the
 * per-CPU "vmstat_update" work, when a processor goes idle and when one dies.
 *
 * NUMA events are per-CPU counts folded into the zone on demand; VM events are per-CPU sums.
 *
 * The __ update forms must be called with interrupts off, or for items never updated from
 * interrupts; the others may be called anywhere.
 */
#pragma once

#include <norvu/compiler.h>
#include <norvu/types.h>
#include <norvu/atomic.h>
#include <norvu/percpu.h>
#include <norvu/jump_label.h>
#include <norvu/mmzone.h>
#include <norvu/vm_event_item.h>

struct page;
struct work_struct;
struct workqueue_struct;

extern int sysctl_stat_interval;

/* The work queue of the per-CPU memory-management work items ("mm_percpu_wq"). */
extern struct workqueue_struct *mm_percpu_wq;

/* NUMA events are counted only while this key is on ("numa_stat"). */
DECLARE_STATIC_KEY_TRUE(vm_numa_stat_key);

/* The items of the "vmstat" report: every counter and event, and their names. */
#define NR_VMSTAT_ITEMS								\
	((int)NR_VM_ZONE_STAT_ITEMS + (int)NR_VM_NUMA_EVENT_ITEMS +			\
	 (int)NR_VM_NODE_STAT_ITEMS + (int)NR_VM_STAT_ITEMS + (int)NR_VM_EVENT_ITEMS)
static_assert(NR_VMSTAT_ITEMS == 194);

extern const char * const vmstat_text[NR_VMSTAT_ITEMS];

static inline const char *zone_stat_name(enum zone_stat_item item)
{
	return vmstat_text[item];
}

static inline const char *numa_stat_name(enum numa_stat_item item)
{
	return vmstat_text[(int)NR_VM_ZONE_STAT_ITEMS + (int)item];
}

static inline const char *node_stat_name(enum node_stat_item item)
{
	return vmstat_text[(int)NR_VM_ZONE_STAT_ITEMS + (int)NR_VM_NUMA_EVENT_ITEMS + (int)item];
}

static inline const char *lru_list_name(enum lru_list lru)
{
	/* The node item's name without its "nr_". */
	return node_stat_name((enum node_stat_item)((int)NR_LRU_BASE + (int)lru)) + 3;
}

static inline const char *vm_stat_name(enum vm_stat_item item)
{
	return vmstat_text[(int)NR_VM_ZONE_STAT_ITEMS + (int)NR_VM_NUMA_EVENT_ITEMS +
			   (int)NR_VM_NODE_STAT_ITEMS + (int)item];
}

static inline const char *vm_event_name(enum vm_event_item item)
{
	return vmstat_text[(int)NR_VM_ZONE_STAT_ITEMS + (int)NR_VM_NUMA_EVENT_ITEMS +
			   (int)NR_VM_NODE_STAT_ITEMS + (int)NR_VM_STAT_ITEMS + (int)item];
}

/* VM events: per-CPU sums, counted without locks or atomics. */
struct vm_event_state {
	unsigned long event[NR_VM_EVENT_ITEMS];
};

DECLARE_PER_CPU(struct vm_event_state, vm_event_states);

static inline void __count_vm_event(enum vm_event_item item)
{
	raw_cpu_inc(vm_event_states.event[item]);
}

static inline void count_vm_event(enum vm_event_item item)
{
	this_cpu_inc(vm_event_states.event[item]);
}

static inline void __count_vm_events(enum vm_event_item item, long delta)
{
	raw_cpu_add(vm_event_states.event[item], delta);
}

static inline void count_vm_events(enum vm_event_item item, long delta)
{
	this_cpu_add(vm_event_states.event[item], delta);
}

/* The per-zone-type events (PGALLOC_, ALLOCSTALL_, PGSCAN_SKIP_) of zone index @zid. */
#define __count_zid_vm_events(item, zid, delta)					\
	__count_vm_events((enum vm_event_item)((int)item##_NORMAL - (int)ZONE_NORMAL +	\
					       (int)(zid)), delta)

void all_vm_events(unsigned long *ret);
void sum_vm_events(unsigned long *ret);
void vm_events_fold_cpu(int cpu);

/* Global totals. */
extern atomic_long_t vm_zone_stat[NR_VM_ZONE_STAT_ITEMS];
extern atomic_long_t vm_node_stat[NR_VM_NODE_STAT_ITEMS];
extern atomic_long_t vm_numa_event[NR_VM_NUMA_EVENT_ITEMS];

/* Items handed to the node updates in bytes and kept in pages. */
static __always_inline bool vmstat_item_in_bytes(int idx)
{
	return idx == NR_SLAB_RECLAIMABLE_B || idx == NR_SLAB_UNRECLAIMABLE_B;
}

/* NUMA events: counted per CPU in the zone, folded by fold_vm_numa_events(). */
static inline void __count_numa_event(struct zone *zone, enum numa_stat_item item)
{
	raw_cpu_inc(zone->per_cpu_zonestats->vm_numa_event[item]);
}

static inline void __count_numa_events(struct zone *zone, enum numa_stat_item item, long delta)
{
	raw_cpu_add(zone->per_cpu_zonestats->vm_numa_event[item], delta);
}

static inline unsigned long zone_numa_event_state(const struct zone *zone,
						  enum numa_stat_item item)
{
	return (unsigned long)atomic_long_read(&zone->vm_numa_event[item]);
}

static inline unsigned long global_numa_event_state(enum numa_stat_item item)
{
	return (unsigned long)atomic_long_read(&vm_numa_event[item]);
}

void fold_vm_numa_events(void);
void fold_vm_zone_numa_events(struct zone *zone);
unsigned long sum_zone_numa_event_state(int node, enum numa_stat_item item);

/* Adds @x to the zone's (node's) total and to the global total. */
static inline void zone_page_state_add(long x, struct zone *zone, enum zone_stat_item item)
{
	atomic_long_add(x, &zone->vm_stat[item]);
	atomic_long_add(x, &vm_zone_stat[item]);
}

static inline void node_page_state_add(long x, struct pglist_data *pgdat,
				       enum node_stat_item item)
{
	atomic_long_add(x, &pgdat->vm_stat[item]);
	atomic_long_add(x, &vm_node_stat[item]);
}

/* Plain reads: the totals, which lag the differences; never negative. */
static inline unsigned long global_zone_page_state(enum zone_stat_item item)
{
	long x = atomic_long_read(&vm_zone_stat[item]);

	return x < 0 ? 0 : (unsigned long)x;
}

static inline unsigned long global_node_page_state_pages(enum node_stat_item item)
{
	long x = atomic_long_read(&vm_node_stat[item]);

	return x < 0 ? 0 : (unsigned long)x;
}

/* For items not kept in bytes (all of them are pages, or KiB for the kernel stacks). */
static inline unsigned long global_node_page_state(enum node_stat_item item)
{
	return global_node_page_state_pages(item);
}

static inline unsigned long zone_page_state(const struct zone *zone, enum zone_stat_item item)
{
	long x = atomic_long_read(&zone->vm_stat[item]);

	return x < 0 ? 0 : (unsigned long)x;
}

/* The total plus the differences of every online processor; never negative. */
unsigned long zone_page_state_snapshot(const struct zone *zone, enum zone_stat_item item);

unsigned long node_page_state_pages(struct pglist_data *pgdat, enum node_stat_item item);
unsigned long node_page_state(struct pglist_data *pgdat, enum node_stat_item item);
unsigned long sum_zone_node_page_state(int node, enum zone_stat_item item);

/* Updates; see the comment at the top for which form to use. */
void __mod_zone_page_state(struct zone *zone, enum zone_stat_item item, long delta);
void __inc_zone_state(struct zone *zone, enum zone_stat_item item);
void __dec_zone_state(struct zone *zone, enum zone_stat_item item);
void __inc_zone_page_state(struct page *page, enum zone_stat_item item);
void __dec_zone_page_state(struct page *page, enum zone_stat_item item);

void __mod_node_page_state(struct pglist_data *pgdat, enum node_stat_item item, long delta);
void __inc_node_state(struct pglist_data *pgdat, enum node_stat_item item);
void __dec_node_state(struct pglist_data *pgdat, enum node_stat_item item);
void __inc_node_page_state(struct page *page, enum node_stat_item item);
void __dec_node_page_state(struct page *page, enum node_stat_item item);

void mod_zone_page_state(struct zone *zone, enum zone_stat_item item, long delta);
void inc_zone_page_state(struct page *page, enum zone_stat_item item);
void dec_zone_page_state(struct page *page, enum zone_stat_item item);

void mod_node_page_state(struct pglist_data *pgdat, enum node_stat_item item, long delta);
void inc_node_state(struct pglist_data *pgdat, enum node_stat_item item);
void inc_node_page_state(struct page *page, enum node_stat_item item);
void dec_node_page_state(struct page *page, enum node_stat_item item);

/* Thresholds. */
int calculate_normal_threshold(struct zone *zone);
int calculate_pressure_threshold(struct zone *zone);
void refresh_zone_stat_thresholds(void);
void set_pgdat_percpu_threshold(pg_data_t *pgdat, int (*calculate)(struct zone *));

/* The largest threshold: differences are signed bytes. */
#define MAX_STAT_THRESHOLD	125

/*
 * The normal threshold for a zone of @managed_pages on @cpus online processors:
 * 2 x fls(cpus) x (1 + fls(managed_pages / 128 MiB)), at most MAX_STAT_THRESHOLD.
 */
static inline int vmstat_normal_threshold(unsigned long managed_pages, unsigned int cpus)
{
	unsigned long mem = managed_pages >> (27 - PAGE_SHIFT);
	int cpu_bits = cpus ? 32 - __builtin_clz(cpus) : 0;
	int mem_bits = mem ? 64 - __builtin_clzl(mem) : 0;
	int threshold = 2 * cpu_bits * (1 + mem_bits);

	return threshold < MAX_STAT_THRESHOLD ? threshold : MAX_STAT_THRESHOLD;
}

/*
 * The pressure threshold: the gap between the low and min watermarks shared among @cpus
 * processors, at least 1 and at most MAX_STAT_THRESHOLD.
 */
static inline int vmstat_pressure_threshold(unsigned long watermark_distance, unsigned int cpus)
{
	unsigned long threshold = cpus ? watermark_distance / cpus : watermark_distance;

	if (threshold < 1)
		threshold = 1;
	return threshold < MAX_STAT_THRESHOLD ? (int)threshold : MAX_STAT_THRESHOLD;
}

/* Folding. */
bool refresh_cpu_vm_stats(bool do_pagesets);
void cpu_vm_stats_fold(int cpu);
void drain_zonestat(struct zone *zone, struct per_cpu_zonestat *pzstats);
void quiet_vmstat(void);
bool need_update(int cpu);

/* CPU hotplug. */
int vmstat_cpu_online(unsigned int cpu);
int vmstat_cpu_down_prep(unsigned int cpu);
int vmstat_cpu_dead(unsigned int cpu);

/* Pages used by page descriptors, after and during start-up. */
void memmap_boot_pages_add(long delta);
void memmap_pages_add(long delta);

/* Start-up: the work queue, the hotplug states, the shepherd and the sysctls. */
void init_mm_internals(void);
/* Late start-up: the first thresholds. */
int vmstat_late_init(void);
