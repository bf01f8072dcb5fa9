/*
 * Memory statistics items: the zone, NUMA and node state counters and the VM event counters,
 * and the per-CPU records that hold each processor's not-yet-folded differences.
 *
 * The order of every enumeration is fixed: the reports print the items in this order, with the
 * names of vmstat_text (mm/vmstat.cpp).
 */
#pragma once

#include <norvu/types.h>

/* Zone state counters (pages). */
enum zone_stat_item {
	NR_FREE_PAGES,
	NR_FREE_PAGES_BLOCKS,
	NR_ZONE_LRU_BASE,			/* used only for compile-time checks */
	NR_ZONE_INACTIVE_ANON = NR_ZONE_LRU_BASE,
	NR_ZONE_ACTIVE_ANON,
	NR_ZONE_INACTIVE_FILE,
	NR_ZONE_ACTIVE_FILE,
	NR_ZONE_UNEVICTABLE,
	NR_ZONE_WRITE_PENDING,			/* dirty, writeback and unstable pages */
	NR_MLOCK,				/* mlock()ed pages found and moved off the LRU */
	NR_ZSPAGES,				/* allocated by the compressed-memory allocator */
	NR_FREE_CMA_PAGES,
	NR_UNACCEPTED,
	NR_VM_ZONE_STAT_ITEMS
};

/* NUMA allocation events, counted per zone. */
enum numa_stat_item {
	NUMA_HIT,				/* allocated on the intended node */
	NUMA_MISS,				/* allocated here, intended elsewhere */
	NUMA_FOREIGN,				/* intended here, allocated elsewhere */
	NUMA_INTERLEAVE_HIT,			/* interleave policy preferred this zone */
	NUMA_LOCAL,				/* allocated from the local node */
	NUMA_OTHER,				/* allocated from a remote node */
	NR_VM_NUMA_EVENT_ITEMS
};

/*
 * Node state counters.  NR_SLAB_RECLAIMABLE_B and NR_SLAB_UNRECLAIMABLE_B are given to the
 * update calls in bytes and kept in pages; NR_KERNEL_STACK_KB is kept in KiB.
 */
enum node_stat_item {
	NR_LRU_BASE,
	NR_INACTIVE_ANON = NR_LRU_BASE,
	NR_ACTIVE_ANON,
	NR_INACTIVE_FILE,
	NR_ACTIVE_FILE,
	NR_UNEVICTABLE,
	NR_SLAB_RECLAIMABLE_B,
	NR_SLAB_UNRECLAIMABLE_B,
	NR_ISOLATED_ANON,			/* temporarily isolated pages from the LRU */
	NR_ISOLATED_FILE,
	WORKINGSET_NODES,
	WORKINGSET_REFAULT_BASE,
	WORKINGSET_REFAULT_ANON = WORKINGSET_REFAULT_BASE,
	WORKINGSET_REFAULT_FILE,
	WORKINGSET_ACTIVATE_BASE,
	WORKINGSET_ACTIVATE_ANON = WORKINGSET_ACTIVATE_BASE,
	WORKINGSET_ACTIVATE_FILE,
	WORKINGSET_RESTORE_BASE,
	WORKINGSET_RESTORE_ANON = WORKINGSET_RESTORE_BASE,
	WORKINGSET_RESTORE_FILE,
	WORKINGSET_NODERECLAIM,
	NR_ANON_MAPPED,				/* mapped anonymous pages */
	NR_FILE_MAPPED,				/* pagecache pages mapped into page tables */
	NR_FILE_PAGES,
	NR_FILE_DIRTY,
	NR_WRITEBACK,
	NR_SHMEM,				/* shmem pages, included in NR_FILE_PAGES */
	NR_SHMEM_THPS,
	NR_SHMEM_PMDMAPPED,
	NR_FILE_THPS,
	NR_FILE_PMDMAPPED,
	NR_ANON_THPS,
	NR_VMSCAN_WRITE,
	NR_VMSCAN_IMMEDIATE,			/* prioritise for reclaim when writeback ends */
	NR_DIRTIED,				/* page dirtyings since boot */
	NR_WRITTEN,				/* page writings since boot */
	NR_THROTTLED_WRITTEN,			/* written while reclaim is throttled */
	NR_KERNEL_MISC_RECLAIMABLE,		/* reclaimable non-slab kernel pages */
	NR_FOLL_PIN_ACQUIRED,			/* pages pinned for DMA */
	NR_FOLL_PIN_RELEASED,			/* pages unpinned */
	NR_KERNEL_STACK_KB,
	NR_PAGETABLE,				/* page tables of user processes */
	NR_SECONDARY_PAGETABLE,			/* secondary (e.g. guest) page tables */
	NR_IOMMU_PAGES,				/* IOMMU page tables */
	NR_SWAPCACHE,
	PGPROMOTE_SUCCESS,			/* promoted successfully */
	PGPROMOTE_CANDIDATE,			/* candidates for promotion */
	PGPROMOTE_CANDIDATE_NRL,		/* candidates not rate limited */
	PGDEMOTE_KSWAPD,
	PGDEMOTE_DIRECT,
	PGDEMOTE_KHUGEPAGED,
	PGDEMOTE_PROACTIVE,
	NR_HUGETLB,
	NR_BALLOON_PAGES,
	NR_KERNEL_FILE_PAGES,
	NR_VM_NODE_STAT_ITEMS
};

/*
 * VM event counters.  The per-zone-type groups follow the zone types in order: DMA, DMA32,
 * NORMAL, MOVABLE, DEVICE.
 */
enum vm_event_item {
	PGPGIN,
	PGPGOUT,
	PSWPIN,
	PSWPOUT,
	PGALLOC_DMA,
	PGALLOC_DMA32,
	PGALLOC_NORMAL,
	PGALLOC_MOVABLE,
	PGALLOC_DEVICE,
	ALLOCSTALL_DMA,
	ALLOCSTALL_DMA32,
	ALLOCSTALL_NORMAL,
	ALLOCSTALL_MOVABLE,
	ALLOCSTALL_DEVICE,
	PGSCAN_SKIP_DMA,
	PGSCAN_SKIP_DMA32,
	PGSCAN_SKIP_NORMAL,
	PGSCAN_SKIP_MOVABLE,
	PGSCAN_SKIP_DEVICE,
	PGFREE,
	PGACTIVATE,
	PGDEACTIVATE,
	PGLAZYFREE,
	PGFAULT,
	PGMAJFAULT,
	PGLAZYFREED,
	PGREFILL,
	PGREUSE,
	PGSTEAL_KSWAPD,
	PGSTEAL_DIRECT,
	PGSTEAL_KHUGEPAGED,
	PGSTEAL_PROACTIVE,
	PGSCAN_KSWAPD,
	PGSCAN_DIRECT,
	PGSCAN_KHUGEPAGED,
	PGSCAN_PROACTIVE,
	PGSCAN_DIRECT_THROTTLE,
	PGSCAN_ANON,
	PGSCAN_FILE,
	PGSTEAL_ANON,
	PGSTEAL_FILE,
	PGSCAN_ZONE_RECLAIM_SUCCESS,
	PGSCAN_ZONE_RECLAIM_FAILED,
	PGINODESTEAL,
	SLABS_SCANNED,
	KSWAPD_INODESTEAL,
	KSWAPD_LOW_WMARK_HIT_QUICKLY,
	KSWAPD_HIGH_WMARK_HIT_QUICKLY,
	PAGEOUTRUN,
	PGROTATED,
	DROP_PAGECACHE,
	DROP_SLAB,
	OOM_KILL,
	NUMA_PTE_UPDATES,
	NUMA_HUGE_PTE_UPDATES,
	NUMA_HINT_FAULTS,
	NUMA_HINT_FAULTS_LOCAL,
	NUMA_PAGE_MIGRATE,
	PGMIGRATE_SUCCESS,
	PGMIGRATE_FAIL,
	THP_MIGRATION_SUCCESS,
	THP_MIGRATION_FAIL,
	THP_MIGRATION_SPLIT,
	COMPACTMIGRATE_SCANNED,
	COMPACTFREE_SCANNED,
	COMPACTISOLATED,
	COMPACTSTALL,
	COMPACTFAIL,
	COMPACTSUCCESS,
	KCOMPACTD_WAKE,
	KCOMPACTD_MIGRATE_SCANNED,
	KCOMPACTD_FREE_SCANNED,
	HTLB_BUDDY_PGALLOC,
	HTLB_BUDDY_PGALLOC_FAIL,
	CMA_ALLOC_SUCCESS,
	CMA_ALLOC_FAIL,
	UNEVICTABLE_PGCULLED,			/* culled to the unevictable list */
	UNEVICTABLE_PGSCANNED,			/* scanned for reclaimability */
	UNEVICTABLE_PGRESCUED,			/* rescued from the unevictable list */
	UNEVICTABLE_PGMLOCKED,
	UNEVICTABLE_PGMUNLOCKED,
	UNEVICTABLE_PGCLEARED,			/* on munmap */
	UNEVICTABLE_PGSTRANDED,			/* unable to isolate on unlock */
	THP_FAULT_ALLOC,
	THP_FAULT_FALLBACK,
	THP_FAULT_FALLBACK_CHARGE,
	THP_COLLAPSE_ALLOC,
	THP_COLLAPSE_ALLOC_FAILED,
	THP_FILE_ALLOC,
	THP_FILE_FALLBACK,
	THP_FILE_FALLBACK_CHARGE,
	THP_FILE_MAPPED,
	THP_SPLIT_PAGE,
	THP_SPLIT_PAGE_FAILED,
	THP_DEFERRED_SPLIT_PAGE,
	THP_UNDERUSED_SPLIT_PAGE,
	THP_SPLIT_PMD,
	THP_SCAN_EXCEED_NONE_PTE,
	THP_SCAN_EXCEED_SWAP_PTE,
	THP_SCAN_EXCEED_SHARED_PTE,
	THP_SPLIT_PUD,
	THP_ZERO_PAGE_ALLOC,
	THP_ZERO_PAGE_ALLOC_FAILED,
	THP_SWPOUT,
	THP_SWPOUT_FALLBACK,
	BALLOON_INFLATE,
	BALLOON_DEFLATE,
	BALLOON_MIGRATE,
	SWAP_RA,
	SWAP_RA_HIT,
	SWPIN_ZERO,
	SWPOUT_ZERO,
	KSM_SWPIN_COPY,
	COW_KSM,
	ZSWPIN,
	ZSWPOUT,
	ZSWPWB,
	DIRECT_MAP_LEVEL2_SPLIT,
	DIRECT_MAP_LEVEL3_SPLIT,
	DIRECT_MAP_LEVEL2_COLLAPSE,
	DIRECT_MAP_LEVEL3_COLLAPSE,
	NR_VM_EVENT_ITEMS
};

static_assert(NR_VM_ZONE_STAT_ITEMS == 12);
static_assert(NR_VM_NUMA_EVENT_ITEMS == 6);
static_assert(NR_VM_NODE_STAT_ITEMS == 51);
static_assert(NR_VM_EVENT_ITEMS == 121);
static_assert(NR_SLAB_RECLAIMABLE_B == 5 && NR_SLAB_UNRECLAIMABLE_B == 6);

/* The items of the "vmstat" report between the node items and the events. */
enum vm_stat_item {
	NR_DIRTY_THRESHOLD,
	NR_DIRTY_BG_THRESHOLD,
	NR_MEMMAP_PAGES,			/* page descriptors */
	NR_MEMMAP_BOOT_PAGES,			/* page descriptors allocated at boot */
	NR_VM_STAT_ITEMS,
};

/*
 * One processor's view of one zone: the differences not yet folded into the zone's totals,
 * the threshold past which they are folded, and the NUMA events not yet folded.
 */
struct per_cpu_zonestat {
	s8 vm_stat_diff[NR_VM_ZONE_STAT_ITEMS];
	s8 stat_threshold;
	unsigned long vm_numa_event[NR_VM_NUMA_EVENT_ITEMS];
};

/* One processor's view of one node. */
struct per_cpu_nodestat {
	s8 stat_threshold;
	s8 vm_node_stat_diff[NR_VM_NODE_STAT_ITEMS];
};
