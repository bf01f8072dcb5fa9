/*
 * The paravirtual operations table: every privileged processor operation (control and debug
 * registers, descriptor tables, MSRs, the interrupt flag, halting, page-table writes, TLB
 * flushes, spinlock slow paths) is reached through one slot of pv_ops.  On bare metal the slots
 * hold the native routines; a hypervisor guest layer replaces some of them during early start-up,
 * before other processors run, and nothing writes the table afterwards.
 *
 * The groups and the slots within them are in a fixed order (cpu, irq, mmu, lock); the table's
 * layout is checked below.
 */
#pragma once

#include <norvu/compiler.h>
#include <norvu/types.h>
#include <arch/pgtable_types.h>

struct cpumask;
struct desc_ptr;
struct desc_struct;
struct gate_struct;
struct flush_tlb_info;
struct mm_struct;
struct qspinlock;
struct task_struct;
struct thread_struct;
struct vm_area_struct;

/*
 * A callee-saved slot: it holds a wrapper that preserves every register except the result
 * register (rax), so that hot call sites need not spill anything around the call.  Callers in
 * C++ call it like the plain function it wraps; the type keeps the wrapped signature.
 */
template <typename F>
struct paravirt_callee_save;

template <typename R, typename... Args>
struct paravirt_callee_save<R(Args...)> {
	R (*func)(Args...);

	constexpr paravirt_callee_save() : func(nullptr) {}
	constexpr paravirt_callee_save(R (*f)(Args...)) : func(f) {}

	R operator()(Args... args) const
	{
		return func(args...);
	}
};

/*
 * __raw_callee_save_<func>: a wrapper of the C-linkage function @func that saves and restores
 * all caller-saved registers but rax around the call.  Expands to a declaration and the
 * wrapper's code; used once per wrapped function, at file scope.
 */
#define PV_THUNK_NAME(func)	"__raw_callee_save_" #func
#define PV_CALLEE_SAVE_REGS_THUNK(func)						\
	extern "C" __typeof__(func) __raw_callee_save_##func;			\
	__asm__(".pushsection .text, \"ax\"\n"					\
		".globl " PV_THUNK_NAME(func) "\n"				\
		".type " PV_THUNK_NAME(func) ", @function\n"			\
		".p2align 4\n"							\
		PV_THUNK_NAME(func) ":\n"					\
		"push %rbp\n"							\
		"mov %rsp, %rbp\n"						\
		"push %rdi\n push %rsi\n push %rdx\n push %rcx\n"		\
		"push %r8\n push %r9\n push %r10\n push %r11\n"			\
		"call " #func "\n"						\
		"pop %r11\n pop %r10\n pop %r9\n pop %r8\n"			\
		"pop %rcx\n pop %rdx\n pop %rsi\n pop %rdi\n"			\
		"pop %rbp\n"							\
		"ret\n"								\
		".size " PV_THUNK_NAME(func) ", .-" PV_THUNK_NAME(func) "\n"	\
		".popsection\n")

#define PV_CALLEE_SAVE(func)	__raw_callee_save_##func
/* A function that already preserves every register but rax goes into the slot as it is. */
#define __PV_IS_CALLEE_SAVE(func)	(func)

struct pv_lazy_ops {
	void (*enter)(void);
	void (*leave)(void);
	void (*flush)(void);
};

struct pv_cpu_ops {
	void (*io_delay)(void);
	unsigned long (*get_debugreg)(int regno);
	void (*set_debugreg)(int regno, unsigned long value);
	unsigned long (*read_cr0)(void);
	void (*write_cr0)(unsigned long val);
	void (*write_cr4)(unsigned long val);
	void (*load_tr_desc)(void);
	void (*load_gdt)(const struct desc_ptr *dtr);
	void (*load_idt)(const struct desc_ptr *dtr);
	void (*set_ldt)(const void *desc, unsigned int entries);
	unsigned long (*store_tr)(void);
	void (*load_tls)(struct thread_struct *t, unsigned int cpu);
	void (*load_gs_index)(unsigned int idx);
	void (*write_ldt_entry)(struct desc_struct *ldt, int entrynum, const void *desc);
	void (*write_gdt_entry)(struct desc_struct *gdt, int entrynum, const void *desc,
				int type);
	void (*write_idt_entry)(struct gate_struct *idt, int entrynum,
				const struct gate_struct *gate);
	void (*alloc_ldt)(struct desc_struct *ldt, unsigned int entries);
	void (*free_ldt)(struct desc_struct *ldt, unsigned int entries);
	void (*load_sp0)(unsigned long sp0);
	void (*invalidate_io_bitmap)(void);
	void (*update_io_bitmap)(void);
	void (*cpuid)(unsigned int *eax, unsigned int *ebx, unsigned int *ecx, unsigned int *edx);
	u64 (*read_msr)(unsigned int msr);
	void (*write_msr)(unsigned int msr, u32 low, u32 high);
	u64 (*read_msr_safe)(unsigned int msr, int *err);
	int (*write_msr_safe)(unsigned int msr, u32 low, u32 high);
	u64 (*read_pmc)(int counter);
	void (*start_context_switch)(struct task_struct *prev);
	void (*end_context_switch)(struct task_struct *next);
};

struct pv_irq_ops {
	paravirt_callee_save<unsigned long(void)> save_fl;
	paravirt_callee_save<void(void)> irq_disable;
	paravirt_callee_save<void(void)> irq_enable;
	void (*safe_halt)(void);
	void (*halt)(void);
};

struct pv_mmu_ops {
	/* TLB flushes. */
	void (*flush_tlb_user)(void);
	void (*flush_tlb_kernel)(void);
	void (*flush_tlb_one_user)(unsigned long addr);
	void (*flush_tlb_multi)(const struct cpumask *cpus, const struct flush_tlb_info *info);

	void (*exit_mmap)(struct mm_struct *mm);
	void (*notify_page_enc_status_changed)(unsigned long pfn, int npages, bool enc);

	paravirt_callee_save<unsigned long(void)> read_cr2;
	void (*write_cr2)(unsigned long val);
	unsigned long (*read_cr3)(void);
	void (*write_cr3)(unsigned long val);

	/* Address-space and page-table page life cycle. */
	void (*enter_mmap)(struct mm_struct *mm);
	int (*pgd_alloc)(struct mm_struct *mm);
	void (*pgd_free)(struct mm_struct *mm, pgd_t *pgd);
	void (*alloc_pte)(struct mm_struct *mm, unsigned long pfn);
	void (*alloc_pmd)(struct mm_struct *mm, unsigned long pfn);
	void (*alloc_pud)(struct mm_struct *mm, unsigned long pfn);
	void (*alloc_p4d)(struct mm_struct *mm, unsigned long pfn);
	void (*release_pte)(unsigned long pfn);
	void (*release_pmd)(unsigned long pfn);
	void (*release_pud)(unsigned long pfn);
	void (*release_p4d)(unsigned long pfn);

	/* Entry writes and conversions. */
	void (*set_pte)(pte_t *ptep, pte_t pteval);
	void (*set_pmd)(pmd_t *pmdp, pmd_t pmdval);
	pte_t (*ptep_modify_prot_start)(struct vm_area_struct *vma, unsigned long addr,
					pte_t *ptep);
	void (*ptep_modify_prot_commit)(struct vm_area_struct *vma, unsigned long addr,
					pte_t *ptep, pte_t pte);
	paravirt_callee_save<pteval_t(pteval_t)> pte_val;
	paravirt_callee_save<pteval_t(pteval_t)> make_pte;
	paravirt_callee_save<pgdval_t(pgdval_t)> pgd_val;
	paravirt_callee_save<pgdval_t(pgdval_t)> make_pgd;
	void (*set_pud)(pud_t *pudp, pud_t pudval);
	paravirt_callee_save<pmdval_t(pmdval_t)> pmd_val;
	paravirt_callee_save<pmdval_t(pmdval_t)> make_pmd;
	paravirt_callee_save<pudval_t(pudval_t)> pud_val;
	paravirt_callee_save<pudval_t(pudval_t)> make_pud;
	void (*set_p4d)(p4d_t *p4dp, p4d_t p4dval);
	paravirt_callee_save<p4dval_t(p4dval_t)> p4d_val;
	paravirt_callee_save<p4dval_t(p4dval_t)> make_p4d;
	void (*set_pgd)(pgd_t *pgdp, pgd_t pgdval);

	struct pv_lazy_ops lazy_mode;

	void (*set_fixmap)(unsigned int idx, phys_addr_t phys, pgprot_t flags);
};

struct pv_lock_ops {
	void (*queued_spin_lock_slowpath)(struct qspinlock *lock, u32 val);
	paravirt_callee_save<void(struct qspinlock *)> queued_spin_unlock;
	void (*wait)(u8 *ptr, u8 val);	/* halt while *ptr == val (may return early) */
	void (*kick)(int cpu);			/* wake @cpu from wait() */
	paravirt_callee_save<bool(long)> vcpu_is_preempted;
};

struct paravirt_patch_template {
	struct pv_cpu_ops cpu;
	struct pv_irq_ops irq;
	struct pv_mmu_ops mmu;
	struct pv_lock_ops lock;
};

/* Every slot is one pointer: the group sizes are the slot counts. */
static_assert(sizeof(struct pv_cpu_ops) == 29 * sizeof(void *));
static_assert(sizeof(struct pv_irq_ops) == 5 * sizeof(void *));
static_assert(sizeof(struct pv_mmu_ops) == 42 * sizeof(void *));
static_assert(sizeof(struct pv_lock_ops) == 5 * sizeof(void *));
static_assert(__builtin_offsetof(struct paravirt_patch_template, irq) == 29 * sizeof(void *));
static_assert(__builtin_offsetof(struct paravirt_patch_template, mmu) == 34 * sizeof(void *));
static_assert(__builtin_offsetof(struct paravirt_patch_template, lock) == 76 * sizeof(void *));
static_assert(__builtin_offsetof(struct pv_mmu_ops, lazy_mode) == 38 * sizeof(void *));
static_assert(__builtin_offsetof(struct pv_mmu_ops, set_fixmap) == 41 * sizeof(void *));

extern struct paravirt_patch_template pv_ops;
