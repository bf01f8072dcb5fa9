/*
 * The architecture's part of an address space (mm_context_t, embedded in mm_struct): the
 * identity and page-table generation that TLB flushing and context switching use.
 */
#pragma once

#include <norvu/types.h>
#include <norvu/atomic.h>

typedef struct {
	/*
	 * ctx_id names this address space for the life of the system: it is handed out once and
	 * never reused, so a CPU's ASID slot whose ctx_id matches really holds this space's
	 * translations.  0 is never a valid ctx_id.
	 */
	u64 ctx_id;

	/*
	 * The generation of the page tables.  Every flush request increments it before any TLB
	 * is touched; each CPU records, per slot, the generation its TLB has caught up with.
	 */
	atomic64_t tlb_gen;

	/* jiffies after which the next remote flush may trim stale CPUs from the CPU mask. */
	unsigned long next_trim_cpumask;

	/* Non-zero lets user mode read performance counters (CR4.PCE). */
	atomic_t perf_rdpmc_allowed;

	/* Broadcast invalidation: the system-wide ASID (0: none), and the move onto it. */
	u16 global_asid;
	bool asid_transition;
} mm_context_t;

/* The kernel's own address space takes ctx_id 1; user address spaces count on from there. */
#define INIT_MM_CONTEXT(mm)							\
	.context = {								\
		.ctx_id = 1,							\
		.tlb_gen = ATOMIC64_INIT(1),					\
	}
