/*
 * TLB flushing and the per-CPU TLB state.
 *
 * Each CPU keeps a few recently used address spaces cached under their own PCIDs ("ASID slots",
 * TLB_NR_DYN_ASIDS of them).  Every address space carries a generation counter (tlb_gen) that a
 * flush request increments before touching any TLB; a CPU records, per slot, the generation
 * its TLB has caught up with, so a switch or a flush handler can tell whether that slot is
 * stale.  The hardware primitives are reached through pv_ops.mmu (__flush_tlb_local() and
 * friends, <arch/paravirt.h>); the native_* routines below are their bare-metal versions.
 *
 * The decision rules (slot choice, full or ranged flush, which CPUs a remote flush must reach,
 * what a flush handler does) are plain functions of explicit state, so they can be checked on
 * their own; tlb.cpp applies them to this CPU's state.
 */
#pragma once

#include <norvu/compiler.h>
#include <norvu/types.h>
#include <norvu/bug.h>
#include <norvu/percpu.h>
#include <norvu/cpumask.h>
#include <norvu/jump_label.h>
#include <arch/mmu.h>

struct mm_struct;
struct task_struct;

/* Dynamic ASID slots per CPU; a slot number at or above this is a global ASID. */
#define TLB_NR_DYN_ASIDS	6

/* CR3 bits: the PCID field, the user-copy PCID bit of page-table isolation, the no-flush bit. */
#define X86_CR3_PCID_MASK		0xfffUL
#define X86_CR3_PTI_PCID_USER_BIT	11
#define X86_CR3_PCID_NOFLUSH_BIT	63
#define X86_CR3_PCID_NOFLUSH		(1UL << X86_CR3_PCID_NOFLUSH_BIT)
/* Linear-address masking (bits 61 and 62): never set by this kernel. */
#define X86_CR3_LAM_U57			(1UL << 61)
#define X86_CR3_LAM_U48			(1UL << 62)

/* A flush request's end for "everything"; the generation of kernel and batch requests. */
#define TLB_FLUSH_ALL			(~0UL)
#define TLB_GENERATION_INVALID		0

/* loaded_mm while CR3 is being changed: neither the old nor the new address space. */
#define LOADED_MM_SWITCHING		((struct mm_struct *)1UL)

/* Remote flushes trim stale CPUs from an address space's mask at most this often (jiffies). */
#define TLB_TRIM_CPUMASK_INTERVAL	1000

/* Default of the ranged-versus-full flush threshold, in entries. */
#define TLB_SINGLE_PAGE_FLUSH_CEILING	33

/* What one ASID slot of a CPU holds. */
struct tlb_context {
	u64 ctx_id;		/* owner's ctx_id; 0: free or forcibly invalid */
	u64 tlb_gen;		/* the owner's generation this CPU's TLB has caught up with */
};

struct tlb_state {
	/*
	 * The address space CR3 points at: &init_mm when only kernel mappings are loaded,
	 * LOADED_MM_SWITCHING while CR3 changes.
	 */
	struct mm_struct *loaded_mm;

	/*
	 * The last user address space that ran here; the two low bits carry the speculation
	 * requests of the task that ran it (bit 0: barrier on switch, bit 1: L1D flush).
	 */
	union {
		struct mm_struct *last_user_mm;
		unsigned long last_user_mm_spec;
	};

	u16 loaded_mm_asid;	/* the slot in use now */
	u16 next_asid;		/* round-robin cursor of the next slot to evict */

	/*
	 * A kernel mapping was flushed here while kernel mappings are not global (page-table
	 * isolation): every other slot may still hold it and counts as stale.
	 */
	bool invalidate_other;

	/*
	 * One bit per hardware PCID whose user-mode copy must be flushed on the next return to
	 * user mode (page-table isolation); the entry code consumes it.
	 */
	unsigned short user_pcid_flush_mask;

	struct tlb_context ctxs[TLB_NR_DYN_ASIDS];
};
DECLARE_PER_CPU_ALIGNED(struct tlb_state, cpu_tlbstate);

/* The part of the TLB state that other CPUs read. */
struct tlb_state_shared {
	/*
	 * This CPU runs a kernel thread and keeps the previous user address space loaded only
	 * lazily: remote flushes may skip it, it catches up at its next switch.
	 */
	bool is_lazy;
};
DECLARE_PER_CPU(struct tlb_state_shared, cpu_tlbstate_shared);

/* One flush request; one per-CPU instance is filled and used with preemption disabled. */
struct flush_tlb_info {
	struct mm_struct *mm;		/* NULL: kernel addresses */
	unsigned long start;
	unsigned long end;		/* TLB_FLUSH_ALL: everything */
	u64 new_tlb_gen;		/* the generation the request brings mm to */
	unsigned int initiating_cpu;
	u8 stride_shift;		/* 12, 21 or 30 */
	u8 freed_tables;		/* page-table pages were freed: lazy CPUs flush too */
	u8 trim_cpumask;		/* CPUs with a stale mask bit flush and drop out */
};

/* Reasons carried by the tlb_flush trace event. */
enum tlb_flush_reason {
	TLB_FLUSH_ON_TASK_SWITCH,
	TLB_REMOTE_SHOOTDOWN,
	TLB_LOCAL_SHOOTDOWN,
	TLB_LOCAL_MM_SHOOTDOWN,
	TLB_REMOTE_SEND_IPI,
	TLB_REMOTE_WRONG_CPU,
	NR_TLB_FLUSH_REASONS,
};
static_assert(TLB_REMOTE_WRONG_CPU == 5);

/* The flush that page reclaim accumulates while it unmaps (embedded in the task). */
struct arch_tlbflush_unmap_batch {
	struct cpumask cpumask;		/* CPUs to flush */
	bool unmapped_pages;		/* user pages were unmapped into the batch */
};

/* The ranged-versus-full threshold (debugfs "tlb_single_page_flush_ceiling"). */
extern unsigned long tlb_single_page_flush_ceiling;

/* ---- Decision rules, free of per-CPU state ---- */

/* The hardware PCIDs of a slot: the kernel one, and the user copy's under isolation. */
static inline u16 kern_pcid(u16 asid)
{
	/* PCID 0 is never used by a live address space; global ASIDs stay within 11 bits. */
	return asid + 1;
}

static inline u16 user_pcid(u16 asid)
{
	return kern_pcid(asid) | (1U << X86_CR3_PTI_PCID_USER_BIT);
}

/*
 * The CR3 value for the top-level table at physical address @pgd_pa in slot @asid: without
 * PCIDs the slot must be 0 and the value is the address; with them the kernel PCID is ORed in,
 * and @noflush keeps that PCID's cached translations.
 */
static inline unsigned long __build_cr3(unsigned long pgd_pa, u16 asid, bool pcid, bool noflush)
{
	unsigned long cr3 = pgd_pa;

	if (pcid) {
		cr3 |= kern_pcid(asid);
		if (noflush)
			cr3 |= X86_CR3_PCID_NOFLUSH;
	} else {
		/* Without PCIDs there is one slot, and every load flushes. */
		WARN_ON_ONCE(asid != 0 || noflush);
	}
	return cr3;
}

/* A slot number is a global ASID (broadcast invalidation) rather than a dynamic slot. */
static inline bool is_global_asid(u16 asid)
{
	return asid >= TLB_NR_DYN_ASIDS;
}

/* The processor features the slot choice depends on. */
struct tlb_asid_env {
	bool pcid;		/* PCIDs enabled */
	bool pti;		/* page-table isolation on */
	u16 global_asid;	/* the address space's global ASID (broadcast invalidation), or 0 */
};

/*
 * Chooses the slot for an address space with @next_ctx_id whose generation is @next_tlb_gen
 * on the CPU whose state is @ts; sets *@need_flush when the slot's translations are stale.
 * Updates the slot cursor and, when a kernel mapping was flushed under isolation, forgets every
 * other slot.
 */
static inline u16 tlb_choose_asid(struct tlb_state *ts, const struct tlb_asid_env *env,
				  u64 next_ctx_id, u64 next_tlb_gen, bool *need_flush)
{
	u16 asid;

	if (!env->pcid) {
		*need_flush = true;
		return 0;
	}

	/* Broadcast invalidation keeps a global ASID current on every CPU. */
	if (env->global_asid) {
		*need_flush = false;
		return env->global_asid;
	}

	/*
	 * Only a non-global kernel mapping (isolation) leaves other slots stale; without
	 * isolation the request is a bug of its sender, reported and otherwise ignored.
	 */
	if (ts->invalidate_other && !WARN_ON_ONCE(!env->pti)) {
		for (asid = 0; asid < TLB_NR_DYN_ASIDS; asid++) {
			if (asid == ts->loaded_mm_asid)
				continue;
			ts->ctxs[asid].ctx_id = 0;
		}
		ts->invalidate_other = false;
	}

	for (asid = 0; asid < TLB_NR_DYN_ASIDS; asid++) {
		if (ts->ctxs[asid].ctx_id != next_ctx_id)
			continue;
		*need_flush = ts->ctxs[asid].tlb_gen < next_tlb_gen;
		return asid;
	}

	/* Not cached here: evict round-robin.  Nobody is told; the next user flushes. */
	asid = ts->next_asid++;
	if (asid >= TLB_NR_DYN_ASIDS) {
		asid = 0;
		ts->next_asid = 1;
	}
	*need_flush = true;
	return asid;
}

/* Whether a request over [start, end) in steps of 1 << stride_shift becomes a full flush. */
static inline bool tlb_flush_is_full(unsigned long start, unsigned long end,
				     unsigned int stride_shift, unsigned long ceiling)
{
	return ((end - start) >> stride_shift) > ceiling;
}

/*
 * Whether a remote CPU must run a flush: @is_lazy and @loaded_mm are that CPU's state (each
 * read once).  A lazy CPU catches up at its next switch; a CPU in the middle of a switch may
 * hold either state; one with a stale mask bit flushes and drops out when trimming.
 */
static inline bool tlb_should_flush(bool is_lazy, const struct mm_struct *loaded_mm,
				    const struct flush_tlb_info *info)
{
	if (is_lazy)
		return false;
	if (!info->mm)
		return true;
	if (loaded_mm == LOADED_MM_SWITCHING)
		return true;
	if (loaded_mm == info->mm)
		return true;
	if (info->trim_cpumask)
		return true;
	return false;
}

/* What the flush handler does for the loaded slot. */
enum tlb_flush_action {
	TLB_ACTION_NONE,	/* already at or past the request's generation */
	TLB_ACTION_UP_TO_DATE,	/* the slot already matches the address space: only trace */
	TLB_ACTION_RANGE,	/* one INVLPG per stride over [start, end) */
	TLB_ACTION_FULL,	/* flush the whole PCID */
};

/*
 * The handler's choice from the slot's generation @local_gen and the address space's
 * generation @mm_gen (read as late as possible).  A ranged flush is done only when it brings
 * the slot fully up to date: the request is the very next generation and the last one, so a
 * CPU's generation never moves past a flush it has not done.
 */
static inline enum tlb_flush_action tlb_flush_decide(u64 local_gen, u64 mm_gen,
						     const struct flush_tlb_info *f)
{
	if (f->new_tlb_gen != TLB_GENERATION_INVALID && f->new_tlb_gen <= local_gen)
		return TLB_ACTION_NONE;
	if (local_gen == mm_gen)
		return TLB_ACTION_UP_TO_DATE;
	if (f->end != TLB_FLUSH_ALL && f->new_tlb_gen == local_gen + 1 && f->new_tlb_gen == mm_gen)
		return TLB_ACTION_RANGE;
	return TLB_ACTION_FULL;
}

/* ---- Hardware primitives ---- */

#define INVPCID_TYPE_INDIV_ADDR		0
#define INVPCID_TYPE_SINGLE_CTXT	1
#define INVPCID_TYPE_ALL_INCL_GLOBAL	2
#define INVPCID_TYPE_ALL_NON_GLOBAL	3

static __always_inline void __invpcid(unsigned long pcid, unsigned long addr, unsigned long type)
{
	struct { u64 d[2]; } desc = { { pcid, addr } };

	__asm__ __volatile__("invpcid %[desc], %[type]"
			     : : [desc] "m"(desc), [type] "r"(type) : "memory");
}

static __always_inline void invlpg(unsigned long addr)
{
	__asm__ __volatile__("invlpg (%0)" : : "r"(addr) : "memory");
}

/* The native routines behind pv_ops.mmu; callers use __flush_tlb_local() and friends. */
void native_flush_tlb_local(void);
void native_flush_tlb_global(void);
void native_flush_tlb_one_user(unsigned long addr);
void native_flush_tlb_multi(const struct cpumask *cpumask, const struct flush_tlb_info *info);

/* Everything on this CPU, global entries included when the processor has them. */
void __flush_tlb_all(void);

/* ---- Flush requests ---- */

#define flush_tlb_mm(mm)	flush_tlb_mm_range(mm, 0UL, TLB_FLUSH_ALL, 12, true)

void flush_tlb_mm_range(struct mm_struct *mm, unsigned long start, unsigned long end,
			unsigned int stride_shift, bool freed_tables);
void flush_tlb_kernel_range(unsigned long start, unsigned long end);
void flush_tlb_all(void);
/* Performs the flush reclaim accumulated, and empties the batch. */
void arch_tlbbatch_flush(struct arch_tlbflush_unmap_batch *batch);
/* One user page of the loaded address space, on this CPU only. */
void flush_tlb_one_user(unsigned long addr);
/* One kernel page, on this CPU only. */
void flush_tlb_one_kernel(unsigned long addr);
/* This CPU's TLB for the running address space (the caller keeps preemption off). */
void flush_tlb_local(void);

/* Marks a slot's user copy for flushing on the way out to user mode (isolation). */
void invalidate_user_asid(u16 asid);

/* The CR3 value the loaded address space and slot imply. */
unsigned long __get_current_cr3_fast(void);

/* Bring-up of a CPU and resume from sleep: CR3 reloaded into slot 0, slot state reset. */
void initialize_tlbstate_and_flush(void);

/* Per-CPU bring-up: turns PCIDs on where the processor has them, then the state above. */
void tlb_cpu_init(void);

/* Whether NMI-context user copies may touch the current task's address space. */
bool nmi_uaccess_okay(void);

/* Cross-CPU callback of the performance-event code: re-evaluates CR4.PCE. */
void cr4_update_pce(void *ignored);

/*
 * Switch-time speculation mitigations (barrier when one of the tasks asked for it, barrier
 * on every change of address space, L1D flush on request); the mitigation selection turns
 * them on.
 */
DECLARE_STATIC_KEY_FALSE(switch_mm_cond_ibpb);
DECLARE_STATIC_KEY_FALSE(switch_mm_always_ibpb);
DECLARE_STATIC_KEY_FALSE(switch_mm_cond_l1d_flush);

/* Thread-flag numbers of the per-task speculation requests that a switch honours. */
#define TIF_SPEC_IB		9	/* indirect-branch barrier on switch */
#define TIF_SPEC_L1D_FLUSH	10	/* flush L1D on switch */
