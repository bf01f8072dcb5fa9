/*
 * Address-space switching on x86: loading another address space's page tables into CR3 (with
 * its PCID slot), the lazy mode of kernel threads, temporary address spaces, and the set-up of
 * an address space's TLB identity.
 */
#pragma once

#include <norvu/compiler.h>
#include <norvu/types.h>
#include <norvu/atomic.h>
#include <norvu/jump_label.h>
#include <norvu/mm_types.h>
#include <arch/tlbflush.h>

struct task_struct;

/*
 * System-wide overrides of an address space's perf_rdpmc_allowed for user-mode counter reads
 * (CR4.PCE): "always" lets every address space read them, "never" none.
 */
DECLARE_STATIC_KEY_FALSE(rdpmc_never_available_key);
DECLARE_STATIC_KEY_FALSE(rdpmc_always_available_key);

/* ctx_id of the most recently created address space (init_mm has 1). */
extern atomic64_t last_mm_ctx_id;

/* Gives a new address space its never-reused identity and a fresh generation. */
static inline int init_new_context(struct task_struct *tsk, struct mm_struct *mm)
{
	(void)tsk;
	mm->context.ctx_id = (u64)atomic64_inc_return(&last_mm_ctx_id);
	atomic64_set(&mm->context.tlb_gen, 0);
	mm->context.next_trim_cpumask = 0;
	atomic_set(&mm->context.perf_rdpmc_allowed, 0);
	mm->context.global_asid = 0;
	mm->context.asid_transition = false;
	return 0;
}

static inline void destroy_context(struct mm_struct *mm)
{
	(void)mm;
}

/*
 * Loads the local descriptor table of @next if either address space has one.  No address
 * space has an LDT of its own yet (the LDT system call is not built), so every switch keeps
 * the empty default.
 */
static inline void switch_ldt(struct mm_struct *prev, struct mm_struct *next)
{
	(void)prev;
	(void)next;
}

/* A kernel thread starts on this CPU, keeping @mm loaded (lazily unless it is init_mm). */
void enter_lazy_tlb(struct mm_struct *mm, struct task_struct *tsk);

/* Switches this CPU to @next; interrupts must be off.  @tsk may be NULL. */
void switch_mm_irqs_off(struct mm_struct *unused, struct mm_struct *next,
			struct task_struct *tsk);
/* The same with interrupts saved, disabled and restored around it. */
void switch_mm(struct mm_struct *prev, struct mm_struct *next, struct task_struct *tsk);

/* Drops a lazily kept user address space: this CPU goes to init_mm. */
void leave_mm(void);

/*
 * A temporary address space (text patching, firmware calls), preemption disabled: use
 * returns the address space that was loaded, unuse switches back to it.
 */
struct mm_struct *use_temporary_mm(struct mm_struct *temp_mm);
void unuse_temporary_mm(struct mm_struct *prev_mm);

