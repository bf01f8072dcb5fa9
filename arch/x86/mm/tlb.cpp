/*
 * TLB flushing and address-space switching.
 *
 * Every CPU caches up to TLB_NR_DYN_ASIDS address spaces under their own PCIDs.  A switch
 * picks the slot that already holds the next address space (flushing it only if its
 * generation fell behind) or evicts one round-robin.  A flush request increments the address
 * space's generation and then runs the flush handler on the CPUs of its mask that may hold
 * its translations; a handler brings its slot up to the address space's generation, by a
 * ranged flush when that alone makes it current, otherwise by flushing the whole PCID.
 *
 * Kernel threads keep the previous user address space loaded ("lazy"): remote flushes skip
 * them unless page tables were freed, and they catch up when they switch back.
 *
 * Ordering without locks: a flusher increments tlb_gen (a full barrier) before it reads
 * mm_cpumask(); a switcher sets its bit in mm_cpumask() (or issues a full barrier) before it
 * reads tlb_gen.  Either the flusher sees the CPU or the CPU sees the new generation.
 */
#include <norvu/bug.h>
#include <norvu/cpumask.h>
#include <norvu/debugfs.h>
#include <norvu/errno.h>
#include <norvu/init.h>
#include <norvu/irqflags.h>
#include <norvu/jiffies.h>
#include <norvu/jump_label.h>
#include <norvu/kernel.h>
#include <norvu/kstrtox.h>
#include <norvu/mm_types.h>
#include <norvu/mmdebug.h>
#include <norvu/mmu_context.h>
#include <norvu/percpu.h>
#include <norvu/preempt.h>
#include <norvu/printk.h>
#include <norvu/sched.h>
#include <norvu/seq_file.h>
#include <norvu/smp.h>
#include <norvu/sprintf.h>
#include <norvu/uaccess.h>
#include <arch/cpufeature.h>
#include <arch/msr.h>
#include <arch/msr-index.h>
#include <arch/page.h>
#include <arch/paravirt.h>
#include <arch/processor.h>
#include <arch/processor-flags.h>
#include <arch/special_insns.h>
#include <arch/tlbflush.h>

#ifndef MSR_IA32_FLUSH_CMD
#define MSR_IA32_FLUSH_CMD	0x0000010b
#endif
#define L1D_FLUSH		(1UL << 0)
#ifndef PRED_CMD_IBPB
#define PRED_CMD_IBPB		(1UL << 0)
#endif

#define LAST_USER_MM_IBPB	0x1UL
#define LAST_USER_MM_L1D_FLUSH	0x2UL
#define LAST_USER_MM_SPEC_MASK	(LAST_USER_MM_IBPB | LAST_USER_MM_L1D_FLUSH)
/* The reset value: no address space, and nothing that compares equal to one. */
#define LAST_USER_MM_INIT	LAST_USER_MM_IBPB

DEFINE_PER_CPU_ALIGNED(struct tlb_state, cpu_tlbstate) = {
	.loaded_mm = &init_mm,
	.last_user_mm_spec = LAST_USER_MM_INIT,
	.loaded_mm_asid = 0,
	.next_asid = 1,
	.invalidate_other = false,
	.user_pcid_flush_mask = 0,
	.ctxs = {},
};

DEFINE_PER_CPU(struct tlb_state_shared, cpu_tlbstate_shared);

/* The flush request being issued from this CPU (valid while preemption is off). */
static DEFINE_PER_CPU(struct flush_tlb_info, flush_tlb_info);
/* It is never filled twice at once (an interrupt handler flushing mid-request would be). */
static DEFINE_PER_CPU(bool, flush_tlb_info_busy);

/* Ranged flushes of more entries than this become full flushes. */
unsigned long tlb_single_page_flush_ceiling = TLB_SINGLE_PAGE_FLUSH_CEILING;

/* init_mm has ctx_id 1; every new address space takes the next number, never reused. */
atomic64_t last_mm_ctx_id = ATOMIC64_INIT(1);

/* Switch-time speculation mitigations; the two low bits of last_user_mm_spec carry a task's. */
DEFINE_STATIC_KEY_FALSE(switch_mm_cond_ibpb);
DEFINE_STATIC_KEY_FALSE(switch_mm_always_ibpb);
DEFINE_STATIC_KEY_FALSE(switch_mm_cond_l1d_flush);

static_assert(TIF_SPEC_L1D_FLUSH == TIF_SPEC_IB + 1);

/*
 * The tlb_flush trace event: each switch and flush reports a reason and a page count (0 for
 * none, TLB_FLUSH_ALL for everything).  Until the tracing core exists the events are only
 * counted per CPU and reason, with the last one kept.
 */
struct tlb_flush_trace {
	unsigned long count[NR_TLB_FLUSH_REASONS];
	enum tlb_flush_reason last_reason;
	unsigned long last_pages;
};
static DEFINE_PER_CPU(struct tlb_flush_trace, tlb_flush_trace);

static inline void trace_tlb_flush(enum tlb_flush_reason reason, unsigned long pages)
{
	struct tlb_flush_trace *t = this_cpu_ptr(&tlb_flush_trace);

	t->count[reason]++;
	t->last_reason = reason;
	t->last_pages = pages;
}

/*
 * Page-table isolation (its own part of the kernel) keeps kernel mappings non-global and
 * runs user mode on a second PCID; this file only honours its switch.
 */
static inline bool pti_enabled(void)
{
	return boot_cpu_has(X86_FEATURE_PTI);
}

/* PCIDs are used once this CPU's CR4.PCIDE is on (tlb_cpu_init()). */
static inline bool pcid_enabled(void)
{
	return boot_cpu_has(X86_FEATURE_PCID);
}

/*
 * Broadcast invalidation (INVLPGB) takes over at the points below when the processor has it
 * and an address space has a global ASID.  This kernel does not use it yet: no address space
 * ever gets a global ASID, so these hooks all answer "none".
 */
static inline u16 mm_global_asid(struct mm_struct *mm)
{
	(void)mm;
	return 0;
}

static inline bool mm_in_asid_transition(struct mm_struct *mm)
{
	(void)mm;
	return false;
}

static inline bool mm_needs_global_asid(struct mm_struct *mm, u16 asid)
{
	u16 global_asid = mm_global_asid(mm);

	return global_asid && asid != global_asid;
}

/* Physical address of a top-level table, with the memory-encryption mask (none here). */
static inline unsigned long pgd_phys(pgd_t *pgd)
{
	return __pa(pgd);
}

static inline unsigned long build_cr3(pgd_t *pgd, u16 asid)
{
	return __build_cr3(pgd_phys(pgd), asid, pcid_enabled(), false);
}

static inline unsigned long build_cr3_noflush(pgd_t *pgd, u16 asid)
{
	/* Without PCIDs there is no way to keep the old translations. */
	VM_WARN_ON_ONCE(!pcid_enabled());
	return __build_cr3(pgd_phys(pgd), asid, true, true);
}

void invalidate_user_asid(u16 asid)
{
	/* Without PCIDs, or without a user copy, every CR3 write already flushed it. */
	if (!pcid_enabled() || !pti_enabled())
		return;
	if (WARN_ON_ONCE(is_global_asid(asid)))
		return;
	this_cpu_write(cpu_tlbstate.user_pcid_flush_mask,
		       (unsigned short)(this_cpu_read(cpu_tlbstate.user_pcid_flush_mask) |
					(1U << kern_pcid(asid))));
}

static void load_new_mm_cr3(pgd_t *pgdir, u16 new_asid, bool need_flush)
{
	unsigned long new_mm_cr3;

	if (need_flush) {
		invalidate_user_asid(new_asid);
		new_mm_cr3 = build_cr3(pgdir, new_asid);
	} else {
		new_mm_cr3 = build_cr3_noflush(pgdir, new_asid);
	}
	/* The paravirt slot, so that a hypervisor guest can track the switch. */
	write_cr3(new_mm_cr3);
}

static void choose_new_asid(struct mm_struct *next, u64 next_tlb_gen, u16 *new_asid,
			    bool *need_flush)
{
	struct tlb_asid_env env = {
		.pcid = pcid_enabled(),
		.pti = pti_enabled(),
		.global_asid = mm_global_asid(next),
	};

	*new_asid = tlb_choose_asid(this_cpu_ptr(&cpu_tlbstate), &env, next->context.ctx_id,
				    next_tlb_gen, need_flush);
}

/* ---- Hardware primitives (the native pv_ops.mmu slots) ---- */

static inline bool tlb_preemptible(void)
{
	return !preempt_count() && !irqs_disabled();
}

void native_flush_tlb_local(void)
{
	/* The loaded slot must not change under us. */
	WARN_ON_ONCE(tlb_preemptible());

	invalidate_user_asid(this_cpu_read(cpu_tlbstate.loaded_mm_asid));
	/* Reloading CR3 flushes every non-global entry of the current PCID. */
	native_write_cr3(__native_read_cr3());
}

void native_flush_tlb_global(void)
{
	unsigned long flags, cr4;

	if (boot_cpu_has(X86_FEATURE_INVPCID)) {
		/* All PCIDs, global entries included, without touching CR4. */
		__invpcid(0, 0, INVPCID_TYPE_ALL_INCL_GLOBAL);
		return;
	}

	/* Toggling CR4.PGE drops every entry; no interrupt may see the transient value. */
	local_irq_save(flags);
	cr4 = cr4_read_shadow();
	/* Long mode always has CR4.PAE: a zero shadow has not been written yet. */
	if (!cr4)
		cr4 = __read_cr4();
	__write_cr4(cr4 ^ X86_CR4_PGE);
	__write_cr4(cr4);
	local_irq_restore(flags);
}

void native_flush_tlb_one_user(unsigned long addr)
{
	u16 loaded_mm_asid = this_cpu_read(cpu_tlbstate.loaded_mm_asid);

	invlpg(addr);

	if (!pti_enabled())
		return;

	/* The user copy of this address space runs on its own PCID. */
	if (boot_cpu_has(X86_FEATURE_INVPCID) && (cr4_read_shadow() & X86_CR4_PCIDE))
		__invpcid(user_pcid(loaded_mm_asid), addr, INVPCID_TYPE_INDIV_ADDR);
	else
		invalidate_user_asid(loaded_mm_asid);
}

void flush_tlb_one_user(unsigned long addr)
{
	__flush_tlb_one_user(addr);
}

void flush_tlb_local(void)
{
	__flush_tlb_local();
}

void __flush_tlb_all(void)
{
	WARN_ON_ONCE(tlb_preemptible());

	if (boot_cpu_has(X86_FEATURE_PGE))
		__flush_tlb_global();
	else
		/* Without global pages a CR3 reload flushes kernel entries too. */
		flush_tlb_local();
}

void flush_tlb_one_kernel(unsigned long addr)
{
	flush_tlb_one_user(addr);

	if (!pti_enabled())
		return;
	/*
	 * Under isolation kernel mappings are not global: the other slots of this CPU may still
	 * hold the old translation.  Make them all stale.
	 */
	this_cpu_write(cpu_tlbstate.invalidate_other, true);
}

/* ---- Address-space switching ---- */

static unsigned long mm_mangle_tif_spec_bits(struct task_struct *next)
{
	unsigned long next_tif = READ_ONCE(next->thread_info.flags);
	unsigned long spec_bits = (next_tif >> TIF_SPEC_IB) & LAST_USER_MM_SPEC_MASK;

	return (unsigned long)next->mm | spec_bits;
}

static void l1d_flush_evaluate(unsigned long prev_mm, unsigned long next_mm,
			       struct task_struct *next)
{
	/* Flush L1D when leaving a task that asked for it. */
	if (prev_mm & LAST_USER_MM_L1D_FLUSH)
		wrmsrq(MSR_IA32_FLUSH_CMD, L1D_FLUSH);

	/*
	 * A task that asked for L1D flushing must not share its core with another thread: it
	 * loses the request.  (Its SIGBUS on the way back to user mode is queued task work,
	 * which comes with the task-work machinery.)
	 */
	if ((next_mm & LAST_USER_MM_L1D_FLUSH) && cpu_data(smp_processor_id()).smt_active)
		__atomic_fetch_and(&next->thread_info.flags, ~(1UL << TIF_SPEC_L1D_FLUSH),
				   __ATOMIC_RELAXED);
}

static void indirect_branch_prediction_barrier(void)
{
	wrmsrq(MSR_IA32_PRED_CMD, PRED_CMD_IBPB);
}

static void cond_mitigation(struct task_struct *next)
{
	unsigned long prev_mm, next_mm;

	if (!next || !next->mm)
		return;

	next_mm = mm_mangle_tif_spec_bits(next);
	prev_mm = this_cpu_read(cpu_tlbstate.last_user_mm_spec);

	if (static_branch_likely(&switch_mm_cond_ibpb)) {
		/*
		 * A barrier only between different address spaces, and only if one of the two
		 * tasks asked for it.
		 */
		if (next_mm != prev_mm && ((next_mm | prev_mm) & LAST_USER_MM_IBPB))
			indirect_branch_prediction_barrier();
	}

	if (static_branch_unlikely(&switch_mm_always_ibpb)) {
		if ((prev_mm & ~LAST_USER_MM_SPEC_MASK) != (unsigned long)next->mm)
			indirect_branch_prediction_barrier();
	}

	if (static_branch_unlikely(&switch_mm_cond_l1d_flush)) {
		if ((prev_mm | next_mm) & LAST_USER_MM_L1D_FLUSH)
			l1d_flush_evaluate(prev_mm, next_mm, next);
	}

	this_cpu_write(cpu_tlbstate.last_user_mm_spec, next_mm);
}

/* The performance-event core switches these (its rdpmc attribute). */
DEFINE_STATIC_KEY_FALSE(rdpmc_never_available_key);
DEFINE_STATIC_KEY_FALSE(rdpmc_always_available_key);

/*
 * CR4.PCE: user mode may read performance counters when the system allows it always, or when
 * it does not forbid it and the address space allows it.  (Counters left dirty by another
 * task would be cleared first; no counter is in use before the performance-event core.)
 */
static void cr4_update_pce_mm(struct mm_struct *mm)
{
	if (static_branch_unlikely(&rdpmc_always_available_key) ||
	    (!static_branch_unlikely(&rdpmc_never_available_key) &&
	     atomic_read(&mm->context.perf_rdpmc_allowed)))
		cr4_set_bits_irqsoff(X86_CR4_PCE);
	else
		cr4_clear_bits_irqsoff(X86_CR4_PCE);
}

void cr4_update_pce(void *ignored)
{
	(void)ignored;
	cr4_update_pce_mm(this_cpu_read(cpu_tlbstate.loaded_mm));
}

void switch_mm_irqs_off(struct mm_struct *unused, struct mm_struct *next,
			struct task_struct *tsk)
{
	struct mm_struct *prev = this_cpu_read(cpu_tlbstate.loaded_mm);
	u16 prev_asid = this_cpu_read(cpu_tlbstate.loaded_mm_asid);
	bool was_lazy = this_cpu_read(cpu_tlbstate_shared.is_lazy);
	unsigned int cpu = (unsigned int)smp_processor_id();
	u64 next_tlb_gen;
	bool need_flush;
	u16 new_asid;

	(void)unused;
	WARN_ON_ONCE(!irqs_disabled());

	/* CR3 must be what the state says; otherwise recover with a full flush. */
	if (WARN_ON_ONCE(__read_cr3() != build_cr3(prev->pgd, prev_asid))) {
		__flush_tlb_all();
	}

	if (was_lazy)
		this_cpu_write(cpu_tlbstate_shared.is_lazy, false);

	if (prev == next) {
		/* The slot still belongs to this address space. */
		VM_WARN_ON(!is_global_asid(prev_asid) &&
			   this_cpu_read(cpu_tlbstate.ctxs[prev_asid].ctx_id) !=
				   next->context.ctx_id);

		/* Even a lazy CPU stays in the mask of the address space it keeps loaded. */
		if (WARN_ON_ONCE(prev != &init_mm && !cpumask_test_cpu(cpu, mm_cpumask(next))))
			cpumask_set_cpu(cpu, mm_cpumask(next));

		/* The address space moved to a global ASID: follow it. */
		if (mm_needs_global_asid(next, prev_asid)) {
			next_tlb_gen = (u64)atomic64_read(&next->context.tlb_gen);
			choose_new_asid(next, next_tlb_gen, &new_asid, &need_flush);
			goto reload_tlb;
		}

		/* Broadcast invalidation keeps a global ASID current. */
		if (is_global_asid(prev_asid))
			return;

		/* A switch between threads of one process: nothing changed. */
		if (!was_lazy)
			return;

		/*
		 * Back from lazy mode: flushes may have skipped this CPU.  The barrier orders
		 * clearing is_lazy against reading tlb_gen (flushers order their increment
		 * before reading is_lazy).
		 */
		smp_mb();
		next_tlb_gen = (u64)atomic64_read(&next->context.tlb_gen);
		if (this_cpu_read(cpu_tlbstate.ctxs[prev_asid].tlb_gen) == next_tlb_gen)
			return;

		/* Stale while lazy: flush, in the same slot. */
		new_asid = prev_asid;
		need_flush = true;
	} else {
		cond_mitigation(tsk);

		/*
		 * Neither address space is fully loaded while CR3 changes: NMI-context user
		 * copies must refuse, remote flushers must include this CPU.
		 */
		this_cpu_write(cpu_tlbstate.loaded_mm, LOADED_MM_SWITCHING);
		barrier();

		/*
		 * Join the mask before reading the generation (the atomic set is a full
		 * barrier); pairs with the flusher's increment before it reads the mask.
		 */
		if (next != &init_mm && !cpumask_test_cpu(cpu, mm_cpumask(next)))
			cpumask_set_cpu(cpu, mm_cpumask(next));
		else
			smp_mb();
		next_tlb_gen = (u64)atomic64_read(&next->context.tlb_gen);

		choose_new_asid(next, next_tlb_gen, &new_asid, &need_flush);
	}

reload_tlb:
	if (need_flush) {
		if (!is_global_asid(new_asid)) {
			this_cpu_write(cpu_tlbstate.ctxs[new_asid].ctx_id, next->context.ctx_id);
			this_cpu_write(cpu_tlbstate.ctxs[new_asid].tlb_gen, next_tlb_gen);
		}
		load_new_mm_cr3(next->pgd, new_asid, true);
		trace_tlb_flush(TLB_FLUSH_ON_TASK_SWITCH, TLB_FLUSH_ALL);
	} else {
		load_new_mm_cr3(next->pgd, new_asid, false);
		trace_tlb_flush(TLB_FLUSH_ON_TASK_SWITCH, 0);
	}

	/* Only now, after the CR3 write, is next the loaded address space. */
	barrier();
	this_cpu_write(cpu_tlbstate.loaded_mm, next);
	this_cpu_write(cpu_tlbstate.loaded_mm_asid, new_asid);

	if (next != prev) {
		cr4_update_pce_mm(next);
		switch_ldt(prev, next);
	}
}

void switch_mm(struct mm_struct *prev, struct mm_struct *next, struct task_struct *tsk)
{
	unsigned long flags;

	local_irq_save(flags);
	switch_mm_irqs_off(prev, next, tsk);
	local_irq_restore(flags);
}

void enter_lazy_tlb(struct mm_struct *mm, struct task_struct *tsk)
{
	(void)mm;
	(void)tsk;
	if (this_cpu_read(cpu_tlbstate.loaded_mm) == &init_mm)
		return;
	this_cpu_write(cpu_tlbstate_shared.is_lazy, true);
}

void leave_mm(void)
{
	struct mm_struct *loaded_mm = this_cpu_read(cpu_tlbstate.loaded_mm);

	if (loaded_mm == &init_mm)
		return;

	/* Only a lazy CPU keeps an address space nobody runs here. */
	WARN_ON(!this_cpu_read(cpu_tlbstate_shared.is_lazy));

	switch_mm(NULL, &init_mm, NULL);
}

struct mm_struct *use_temporary_mm(struct mm_struct *temp_mm)
{
	struct mm_struct *prev_mm;
	unsigned long flags;

	WARN_ON_ONCE(tlb_preemptible());

	local_irq_save(flags);
	/* A lazily kept address space would otherwise come back after the temporary one. */
	if (this_cpu_read(cpu_tlbstate_shared.is_lazy))
		leave_mm();

	prev_mm = this_cpu_read(cpu_tlbstate.loaded_mm);
	switch_mm_irqs_off(NULL, temp_mm, current);
	local_irq_restore(flags);
	return prev_mm;
}

void unuse_temporary_mm(struct mm_struct *prev_mm)
{
	unsigned long flags;

	WARN_ON_ONCE(tlb_preemptible());

	local_irq_save(flags);
	/* No flush is ever sent for the temporary address space once it is left. */
	cpumask_clear_cpu((unsigned int)smp_processor_id(),
			  mm_cpumask(this_cpu_read(cpu_tlbstate.loaded_mm)));
	switch_mm_irqs_off(NULL, prev_mm, current);
	local_irq_restore(flags);
}

unsigned long __get_current_cr3_fast(void)
{
	unsigned long cr3 = build_cr3(this_cpu_read(cpu_tlbstate.loaded_mm)->pgd,
				      this_cpu_read(cpu_tlbstate.loaded_mm_asid));

	VM_WARN_ON_ONCE(cr3 != __read_cr3());
	return cr3;
}

bool nmi_uaccess_okay(void)
{
	struct mm_struct *loaded_mm = this_cpu_read(cpu_tlbstate.loaded_mm);
	struct mm_struct *current_mm = current->mm;

	VM_WARN_ON_ONCE(!loaded_mm);

	/*
	 * The switching marker never equals a task's address space: during a switch CR3 may
	 * point at either, so user memory is off limits.
	 */
	if (loaded_mm != current_mm)
		return false;

	VM_WARN_ON_ONCE(pgd_phys(current_mm->pgd) != (__read_cr3() & PTE_PFN_MASK));
	return true;
}

void initialize_tlbstate_and_flush(void)
{
	struct mm_struct *mm = this_cpu_read(cpu_tlbstate.loaded_mm);
	/*
	 * The CR3 write below flushes the slot: it is current with the loaded address space's
	 * own generation (init_mm's at bring-up; another one's is what resume must record).
	 */
	u64 tlb_gen = (u64)atomic64_read(&mm->context.tlb_gen);
	unsigned long cr3 = __read_cr3();
	int i;

	/* CR3 must already point at the loaded address space's top-level table. */
	WARN_ON((cr3 & PTE_PFN_MASK) != pgd_phys(mm->pgd));
	/* Linear-address masking is never on in kernel mode. */
	WARN_ON(cr3 & (X86_CR3_LAM_U48 | X86_CR3_LAM_U57));
	/* PCIDs must be enabled in CR4 before this. */
	WARN_ON(pcid_enabled() && !(cr4_read_shadow() & X86_CR4_PCIDE));

	/* Force slot 0, flushing whatever the earlier code left. */
	write_cr3(build_cr3(mm->pgd, 0));

	this_cpu_write(cpu_tlbstate.last_user_mm_spec, LAST_USER_MM_INIT);
	this_cpu_write(cpu_tlbstate.loaded_mm_asid, 0);
	this_cpu_write(cpu_tlbstate.next_asid, 1);
	this_cpu_write(cpu_tlbstate.ctxs[0].ctx_id, mm->context.ctx_id);
	this_cpu_write(cpu_tlbstate.ctxs[0].tlb_gen, tlb_gen);

	for (i = 1; i < TLB_NR_DYN_ASIDS; i++)
		this_cpu_write(cpu_tlbstate.ctxs[i].ctx_id, 0);
}

void tlb_cpu_init(void)
{
	unsigned long flags;

	local_irq_save(flags);
	if (pcid_enabled()) {
		/*
		 * Kernel mappings must be global for PCIDs to pay: without global pages every
		 * kernel flush would have to reach every PCID.
		 */
		if (boot_cpu_has(X86_FEATURE_PGE))
			cr4_set_bits_irqsoff(X86_CR4_PCIDE);
		else
			setup_clear_cpu_cap(X86_FEATURE_PCID);
	}
	initialize_tlbstate_and_flush();
	local_irq_restore(flags);
	enter_lazy_tlb(&init_mm, current);
}

/* ---- Flush requests ---- */

/*
 * The handler of a flush request, on the initiating CPU or in the function-call interrupt;
 * interrupts are off.
 */
static void flush_tlb_func(void *info)
{
	const struct flush_tlb_info *f = (const struct flush_tlb_info *)info;
	struct mm_struct *loaded_mm = this_cpu_read(cpu_tlbstate.loaded_mm);
	u16 loaded_mm_asid = this_cpu_read(cpu_tlbstate.loaded_mm_asid);
	bool local = (unsigned int)smp_processor_id() == f->initiating_cpu;
	unsigned long nr_invalidate = 0;
	u64 local_tlb_gen, mm_tlb_gen;
	enum tlb_flush_reason reason;

	WARN_ON_ONCE(!irqs_disabled());

	/* This CPU no longer runs that address space: drop out of its mask. */
	if (f->mm && f->mm != loaded_mm) {
		cpumask_clear_cpu((unsigned int)smp_processor_id(), mm_cpumask(f->mm));
		trace_tlb_flush(TLB_REMOTE_WRONG_CPU, 0);
		return;
	}

	/* Only kernel mappings are loaded; kernel flushes do not come this way. */
	if (loaded_mm == &init_mm)
		return;

	VM_WARN_ON(!is_global_asid(loaded_mm_asid) &&
		   this_cpu_read(cpu_tlbstate.ctxs[loaded_mm_asid].ctx_id) !=
			   loaded_mm->context.ctx_id);

	/* The address space moved to a global ASID: follow it first. */
	if (mm_needs_global_asid(loaded_mm, loaded_mm_asid)) {
		switch_mm_irqs_off(NULL, loaded_mm, NULL);
		loaded_mm_asid = this_cpu_read(cpu_tlbstate.loaded_mm_asid);
	}
	/* Broadcast invalidation already did the work. */
	if (is_global_asid(loaded_mm_asid))
		return;

	/*
	 * A lazy CPU reached here only because page tables were freed (or its mask bit is
	 * being trimmed): it must not keep walking them.  Leave the address space.
	 */
	if (this_cpu_read(cpu_tlbstate_shared.is_lazy)) {
		switch_mm_irqs_off(NULL, &init_mm, NULL);
		return;
	}

	local_tlb_gen = this_cpu_read(cpu_tlbstate.ctxs[loaded_mm_asid].tlb_gen);

	/* A later request already brought this slot past this one. */
	if (f->new_tlb_gen != TLB_GENERATION_INVALID && f->new_tlb_gen <= local_tlb_gen)
		return;

	/* As late as possible, so that one flush covers as many requests as it can. */
	mm_tlb_gen = (u64)atomic64_read(&loaded_mm->context.tlb_gen);
	WARN_ON_ONCE(local_tlb_gen > mm_tlb_gen);

	switch (tlb_flush_decide(local_tlb_gen, mm_tlb_gen, f)) {
	case TLB_ACTION_NONE:
		return;
	case TLB_ACTION_UP_TO_DATE:
		goto done;
	case TLB_ACTION_RANGE: {
		unsigned long addr;

		for (addr = f->start; addr < f->end; addr += 1UL << f->stride_shift)
			flush_tlb_one_user(addr);
		nr_invalidate = (f->end - f->start) >> f->stride_shift;
		break;
	}
	case TLB_ACTION_FULL:
		flush_tlb_local();
		nr_invalidate = TLB_FLUSH_ALL;
		break;
	}

	/* Both ways the slot is now current with mm_tlb_gen. */
	this_cpu_write(cpu_tlbstate.ctxs[loaded_mm_asid].tlb_gen, mm_tlb_gen);

done:
	if (!local)
		reason = TLB_REMOTE_SHOOTDOWN;
	else if (!f->mm)
		reason = TLB_LOCAL_SHOOTDOWN;
	else
		reason = TLB_LOCAL_MM_SHOOTDOWN;
	trace_tlb_flush(reason, nr_invalidate);
}

static bool should_flush_tlb(int cpu, void *data)
{
	const struct flush_tlb_info *info = (const struct flush_tlb_info *)data;

	/* Pairs with the switcher's barrier between clearing is_lazy and reading tlb_gen. */
	smp_rmb();
	return tlb_should_flush(READ_ONCE(per_cpu(cpu_tlbstate_shared, cpu).is_lazy),
				READ_ONCE(per_cpu(cpu_tlbstate, cpu).loaded_mm), info);
}

void native_flush_tlb_multi(const struct cpumask *cpumask, const struct flush_tlb_info *info)
{
	if (info->end == TLB_FLUSH_ALL)
		trace_tlb_flush(TLB_REMOTE_SEND_IPI, TLB_FLUSH_ALL);
	else
		trace_tlb_flush(TLB_REMOTE_SEND_IPI, (info->end - info->start) >> PAGE_SHIFT);

	/*
	 * Freed page tables must leave every TLB and paging-structure cache, lazy ones
	 * included: speculative walks could otherwise reach freed memory.
	 */
	if (info->freed_tables || mm_in_asid_transition(info->mm))
		on_each_cpu_mask(cpumask, flush_tlb_func, (void *)info, true);
	else
		on_each_cpu_cond_mask(should_flush_tlb, flush_tlb_func, (void *)info, true,
				      cpumask);
}

static void flush_tlb_multi(const struct cpumask *cpumask, const struct flush_tlb_info *info)
{
	__flush_tlb_multi(cpumask, info);
}

static struct flush_tlb_info *get_flush_tlb_info(struct mm_struct *mm, unsigned long start,
						 unsigned long end, unsigned int stride_shift,
						 bool freed_tables, u64 new_tlb_gen)
{
	struct flush_tlb_info *info = this_cpu_ptr(&flush_tlb_info);

	WARN_ON_ONCE(this_cpu_read(flush_tlb_info_busy));
	this_cpu_write(flush_tlb_info_busy, true);

	/* Past the ceiling one full flush is cheaper than many single ones. */
	if (tlb_flush_is_full(start, end, stride_shift, tlb_single_page_flush_ceiling)) {
		start = 0;
		end = TLB_FLUSH_ALL;
	}

	info->start = start;
	info->end = end;
	info->mm = mm;
	info->stride_shift = (u8)stride_shift;
	info->freed_tables = freed_tables;
	info->new_tlb_gen = new_tlb_gen;
	info->initiating_cpu = (unsigned int)smp_processor_id();
	info->trim_cpumask = 0;
	return info;
}

static void put_flush_tlb_info(void)
{
	this_cpu_write(flush_tlb_info_busy, false);
}

/* Whether @mask holds a CPU other than @cpu. */
static bool mask_has_other_cpu(const struct cpumask *mask, unsigned int cpu)
{
	unsigned int first = cpumask_first(mask);

	if (first == cpu)
		first = cpumask_next((int)cpu, mask);
	return first < nr_cpu_ids;
}

/* Trimming stale CPUs from the mask costs extra flushes: at most once a second. */
static bool should_trim_cpumask(struct mm_struct *mm)
{
	if (time_after(jiffies, READ_ONCE(mm->context.next_trim_cpumask))) {
		WRITE_ONCE(mm->context.next_trim_cpumask, jiffies + TLB_TRIM_CPUMASK_INTERVAL);
		return true;
	}
	return false;
}

void flush_tlb_mm_range(struct mm_struct *mm, unsigned long start, unsigned long end,
			unsigned int stride_shift, bool freed_tables)
{
	struct flush_tlb_info *info;
	unsigned long flags;
	u64 new_tlb_gen;
	unsigned int cpu;

	preempt_disable();
	cpu = (unsigned int)smp_processor_id();

	/* The increment is a full barrier: it is ordered before reading mm_cpumask(). */
	new_tlb_gen = (u64)atomic64_inc_return(&mm->context.tlb_gen);

	info = get_flush_tlb_info(mm, start, end, stride_shift, freed_tables, new_tlb_gen);

	if (mm_global_asid(mm)) {
		/* Broadcast invalidation takes over here. */
	} else if (mask_has_other_cpu(mm_cpumask(mm), cpu)) {
		info->trim_cpumask = should_trim_cpumask(mm);
		flush_tlb_multi(mm_cpumask(mm), info);
	} else if (mm == this_cpu_read(cpu_tlbstate.loaded_mm)) {
		local_irq_save(flags);
		flush_tlb_func(info);
		local_irq_restore(flags);
	}

	put_flush_tlb_info();
	preempt_enable();
	/*
	 * Secondary TLBs (IOMMU shared virtual addressing, hypervisors) would be told about
	 * [start, end) here; no address space has such subscribers yet.
	 */
}

static void do_flush_tlb_all(void *info)
{
	(void)info;
	__flush_tlb_all();
}

void flush_tlb_all(void)
{
	on_each_cpu(do_flush_tlb_all, NULL, true);
}

static void do_kernel_range_flush(void *info)
{
	const struct flush_tlb_info *f = (const struct flush_tlb_info *)info;
	unsigned long addr;

	for (addr = f->start; addr < f->end; addr += PAGE_SIZE)
		flush_tlb_one_kernel(addr);
}

void flush_tlb_kernel_range(unsigned long start, unsigned long end)
{
	struct flush_tlb_info *info;

	preempt_disable();
	info = get_flush_tlb_info(NULL, start, end, PAGE_SHIFT, false, TLB_GENERATION_INVALID);

	if (info->end == TLB_FLUSH_ALL)
		on_each_cpu(do_flush_tlb_all, NULL, true);
	else
		on_each_cpu(do_kernel_range_flush, info, true);
	put_flush_tlb_info();
	preempt_enable();
}

void arch_tlbbatch_flush(struct arch_tlbflush_unmap_batch *batch)
{
	struct flush_tlb_info *info;
	unsigned long flags;
	unsigned int cpu;

	preempt_disable();
	cpu = (unsigned int)smp_processor_id();
	info = get_flush_tlb_info(NULL, 0, TLB_FLUSH_ALL, 0, false, TLB_GENERATION_INVALID);

	if (mask_has_other_cpu(&batch->cpumask, cpu)) {
		flush_tlb_multi(&batch->cpumask, info);
	} else if (cpumask_test_cpu(cpu, &batch->cpumask)) {
		local_irq_save(flags);
		flush_tlb_func(info);
		local_irq_restore(flags);
	}
	cpumask_clear(&batch->cpumask);
	put_flush_tlb_info();
	preempt_enable();
}

/* ---- debugfs "tlb_single_page_flush_ceiling" ---- */

static ssize_t tlbflush_read_file(struct file *file, char __user *user_buf, size_t count,
				  loff_t *ppos)
{
	char buf[32];
	int len;

	(void)file;
	len = snprintf(buf, sizeof(buf), "%ld\n", (long)tlb_single_page_flush_ceiling);
	return simple_read_from_buffer(user_buf, count, ppos, buf, (size_t)len);
}

static ssize_t tlbflush_write_file(struct file *file, const char __user *user_buf, size_t count,
				   loff_t *ppos)
{
	char buf[32];
	size_t len;
	int ceiling;

	(void)file;
	(void)ppos;
	len = min(count, sizeof(buf) - 1);
	if (copy_from_user(buf, user_buf, len))
		return -EFAULT;
	buf[len] = '\0';

	if (kstrtoint(buf, 0, &ceiling))
		return -EINVAL;
	if (ceiling < 0)
		return -EINVAL;

	tlb_single_page_flush_ceiling = (unsigned long)ceiling;
	return (ssize_t)count;
}

static const struct file_operations fops_tlbflush = {
	.read = tlbflush_read_file,
	.write = tlbflush_write_file,
};

static int __init create_tlb_single_page_flush_ceiling(void)
{
	/* The architecture's debugfs directory. */
	struct dentry *dir = debugfs_lookup("x86", NULL);

	if (!dir)
		dir = debugfs_create_dir("x86", NULL);
	debugfs_create_file("tlb_single_page_flush_ceiling", S_IRUSR | S_IWUSR, dir, NULL,
			    &fops_tlbflush);
	return 0;
}
early_initcall(create_tlb_single_page_flush_ceiling);
