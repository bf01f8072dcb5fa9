/*
 * Calls through the paravirtual operations table (<arch/paravirt_types.h>), under the names the
 * rest of the kernel uses for the privileged operations: read_cr2(), write_cr3(), the page-table
 * hooks, the TLB flushes, halting and the spinlock slots.  The native routines the slots hold by
 * default are declared here too.
 */
#pragma once

#include <norvu/compiler.h>
#include <norvu/types.h>
#include <norvu/jump_label.h>
#include <arch/paravirt_types.h>

/* Native routines and defaults of the table (arch/x86/kernel/paravirt.cpp). */
unsigned long pv_native_get_debugreg(int regno);
void pv_native_set_debugreg(int regno, unsigned long value);
unsigned long pv_native_read_cr3(void);
void pv_native_write_cr3(unsigned long value);
void pv_native_write_cr2(unsigned long value);
void pv_native_safe_halt(void);
void native_io_delay(void);
void native_load_tr_desc(void);
void native_set_ldt(const void *addr, unsigned int entries);
void native_load_tls(struct thread_struct *t, unsigned int cpu);
void native_load_gs_index(unsigned int selector);
void native_write_ldt_entry(struct desc_struct *ldt, int entry, const void *desc);
void native_write_gdt_entry(struct desc_struct *gdt, int entry, const void *desc, int type);
void native_write_idt_entry(struct gate_struct *idt, int entry, const struct gate_struct *gate);
void native_load_sp0(unsigned long sp0);
void native_tss_invalidate_io_bitmap(void);
void native_tss_update_io_bitmap(void);
u64 native_read_pmc(int counter);
void paravirt_nop(void);
int __paravirt_pgd_alloc(struct mm_struct *mm);
void native_set_pte(pte_t *ptep, pte_t pte);
void native_set_pmd(pmd_t *pmdp, pmd_t pmd);
void native_set_pud(pud_t *pudp, pud_t pud);
void native_set_p4d(p4d_t *p4dp, p4d_t p4d);
void native_set_pgd(pgd_t *pgdp, pgd_t pgd);
pte_t __ptep_modify_prot_start(struct vm_area_struct *vma, unsigned long addr, pte_t *ptep);
void __ptep_modify_prot_commit(struct vm_area_struct *vma, unsigned long addr, pte_t *ptep,
			       pte_t pte);

/* The callee-saved wrappers: they touch no register but rax. */
extern "C" {
unsigned long pv_native_save_fl(void);
void pv_native_irq_disable(void);
void pv_native_irq_enable(void);
unsigned long pv_native_read_cr2(void);
u64 _paravirt_ident_64(u64 x);
}

/* The native spinlock slots. */
extern "C" {
void native_queued_spin_unlock(struct qspinlock *lock);
bool __native_vcpu_is_preempted(long cpu);
/* Their callee-saved wrappers, the slots' defaults. */
void __raw_callee_save_native_queued_spin_unlock(struct qspinlock *lock);
bool __raw_callee_save___native_vcpu_is_preempted(long cpu);
}
void native_queued_spin_lock_slowpath(struct qspinlock *lock, u32 val);
void paravirt_nop_wait(u8 *ptr, u8 val);
void paravirt_nop_kick(int cpu);

/* Whether the lock slots still hold the native routines. */
bool pv_is_native_spin_unlock(void);
bool pv_is_native_vcpu_is_preempted(void);

/* Set while CPU buffers must be cleared before an idle halt (VERW). */
DECLARE_STATIC_KEY_FALSE(cpu_buf_idle_clear);

/* Control and debug registers. */
static __always_inline unsigned long read_cr0(void)
{
	return pv_ops.cpu.read_cr0();
}

static __always_inline void write_cr0(unsigned long x)
{
	pv_ops.cpu.write_cr0(x);
}

static __always_inline unsigned long read_cr2(void)
{
	return pv_ops.mmu.read_cr2();
}

static __always_inline void write_cr2(unsigned long x)
{
	pv_ops.mmu.write_cr2(x);
}

static __always_inline unsigned long __read_cr3(void)
{
	return pv_ops.mmu.read_cr3();
}

static __always_inline void write_cr3(unsigned long x)
{
	pv_ops.mmu.write_cr3(x);
}

static __always_inline void __write_cr4(unsigned long x)
{
	pv_ops.cpu.write_cr4(x);
}

static __always_inline unsigned long get_debugreg(int reg)
{
	return pv_ops.cpu.get_debugreg(reg);
}

static __always_inline void set_debugreg(unsigned long val, int reg)
{
	pv_ops.cpu.set_debugreg(reg, val);
}

/* Halting (the interrupt-flag calls are in <arch/irqflags.h>). */
/* Enables interrupts and halts until one arrives, with no window in between. */
static inline void arch_safe_halt(void)
{
	pv_ops.irq.safe_halt();
}

static inline void halt(void)
{
	pv_ops.irq.halt();
}

/* MSRs and performance counters. */
static __always_inline u64 paravirt_read_msr(unsigned int msr)
{
	return pv_ops.cpu.read_msr(msr);
}

static __always_inline void paravirt_write_msr(unsigned int msr, u32 low, u32 high)
{
	pv_ops.cpu.write_msr(msr, low, high);
}

static __always_inline u64 paravirt_read_msr_safe(unsigned int msr, int *err)
{
	return pv_ops.cpu.read_msr_safe(msr, err);
}

static __always_inline int paravirt_write_msr_safe(unsigned int msr, u32 low, u32 high)
{
	return pv_ops.cpu.write_msr_safe(msr, low, high);
}

static __always_inline u64 paravirt_read_pmc(int counter)
{
	return pv_ops.cpu.read_pmc(counter);
}

/* TLB flushes. */
static inline void __flush_tlb_local(void)
{
	pv_ops.mmu.flush_tlb_user();
}

static inline void __flush_tlb_global(void)
{
	pv_ops.mmu.flush_tlb_kernel();
}

static inline void __flush_tlb_one_user(unsigned long addr)
{
	pv_ops.mmu.flush_tlb_one_user(addr);
}

static inline void __flush_tlb_multi(const struct cpumask *cpumask,
				     const struct flush_tlb_info *info)
{
	pv_ops.mmu.flush_tlb_multi(cpumask, info);
}

/* Address spaces and page-table pages. */
static inline void paravirt_enter_mmap(struct mm_struct *next)
{
	pv_ops.mmu.enter_mmap(next);
}

static inline void paravirt_arch_exit_mmap(struct mm_struct *mm)
{
	pv_ops.mmu.exit_mmap(mm);
}

static inline int paravirt_pgd_alloc(struct mm_struct *mm)
{
	return pv_ops.mmu.pgd_alloc(mm);
}

static inline void paravirt_pgd_free(struct mm_struct *mm, pgd_t *pgd)
{
	pv_ops.mmu.pgd_free(mm, pgd);
}

static inline void paravirt_alloc_pte(struct mm_struct *mm, unsigned long pfn)
{
	pv_ops.mmu.alloc_pte(mm, pfn);
}

static inline void paravirt_release_pte(unsigned long pfn)
{
	pv_ops.mmu.release_pte(pfn);
}

static inline void paravirt_alloc_pmd(struct mm_struct *mm, unsigned long pfn)
{
	pv_ops.mmu.alloc_pmd(mm, pfn);
}

static inline void paravirt_release_pmd(unsigned long pfn)
{
	pv_ops.mmu.release_pmd(pfn);
}

static inline void paravirt_alloc_pud(struct mm_struct *mm, unsigned long pfn)
{
	pv_ops.mmu.alloc_pud(mm, pfn);
}

static inline void paravirt_release_pud(unsigned long pfn)
{
	pv_ops.mmu.release_pud(pfn);
}

static inline void paravirt_alloc_p4d(struct mm_struct *mm, unsigned long pfn)
{
	pv_ops.mmu.alloc_p4d(mm, pfn);
}

static inline void paravirt_release_p4d(unsigned long pfn)
{
	pv_ops.mmu.release_p4d(pfn);
}

/* Entry values and writes. */
static inline pte_t __pte(pteval_t val)
{
	return native_make_pte(pv_ops.mmu.make_pte(val));
}

static inline pteval_t pte_val(pte_t pte)
{
	return pv_ops.mmu.pte_val(pte.pte);
}

static inline pmd_t __pmd(pmdval_t val)
{
	return native_make_pmd(pv_ops.mmu.make_pmd(val));
}

static inline pmdval_t pmd_val(pmd_t pmd)
{
	return pv_ops.mmu.pmd_val(pmd.pmd);
}

static inline pud_t __pud(pudval_t val)
{
	return native_make_pud(pv_ops.mmu.make_pud(val));
}

static inline pudval_t pud_val(pud_t pud)
{
	return pv_ops.mmu.pud_val(pud.pud);
}

static inline p4d_t __p4d(p4dval_t val)
{
	return native_make_p4d(pv_ops.mmu.make_p4d(val));
}

static inline p4dval_t p4d_val(p4d_t p4d)
{
	return pv_ops.mmu.p4d_val(native_p4d_val(p4d));
}

static inline pgd_t __pgd(pgdval_t val)
{
	return native_make_pgd(pv_ops.mmu.make_pgd(val));
}

static inline pgdval_t pgd_val(pgd_t pgd)
{
	return pv_ops.mmu.pgd_val(pgd.pgd);
}

static inline void set_pte(pte_t *ptep, pte_t pte)
{
	pv_ops.mmu.set_pte(ptep, pte);
}

static inline void set_pmd(pmd_t *pmdp, pmd_t pmd)
{
	pv_ops.mmu.set_pmd(pmdp, pmd);
}

static inline void set_pud(pud_t *pudp, pud_t pud)
{
	pv_ops.mmu.set_pud(pudp, pud);
}

static inline void set_p4d(p4d_t *p4dp, p4d_t p4d)
{
	pv_ops.mmu.set_p4d(p4dp, p4d);
}

static inline void set_pgd(pgd_t *pgdp, pgd_t pgd)
{
	pv_ops.mmu.set_pgd(pgdp, pgd);
}

static inline pte_t ptep_modify_prot_start(struct vm_area_struct *vma, unsigned long addr,
					   pte_t *ptep)
{
	return pv_ops.mmu.ptep_modify_prot_start(vma, addr, ptep);
}

static inline void ptep_modify_prot_commit(struct vm_area_struct *vma, unsigned long addr,
					   pte_t *ptep, pte_t old_pte, pte_t pte)
{
	(void)old_pte;
	pv_ops.mmu.ptep_modify_prot_commit(vma, addr, ptep, pte);
}

static inline void __set_fixmap(unsigned int idx, phys_addr_t phys, pgprot_t flags)
{
	pv_ops.mmu.set_fixmap(idx, phys, flags);
}

/* Batches of page-table updates (a guest may queue them until leave or flush). */
static inline void arch_enter_lazy_mmu_mode(void)
{
	pv_ops.mmu.lazy_mode.enter();
}

static inline void arch_leave_lazy_mmu_mode(void)
{
	pv_ops.mmu.lazy_mode.leave();
}

static inline void arch_flush_lazy_mmu_mode(void)
{
	pv_ops.mmu.lazy_mode.flush();
}

/* Spinlock slots. */
static __always_inline bool vcpu_is_preempted(long cpu)
{
	return pv_ops.lock.vcpu_is_preempted(cpu);
}

/*
 * Test-and-set mode of the native slow path, for guests of a hypervisor that installs no
 * paravirtual slow path.
 */
DECLARE_STATIC_KEY_FALSE(virt_spin_lock_key);

/* "nopvspin": a guest keeps the native lock slots. */
extern bool nopvspin;

/* Start-up: test-and-set mode under a hypervisor. */
void native_pv_lock_init(void);

/* Paravirtual slow path and its lock hash (installed by a guest's spinlock set-up). */
void __pv_init_lock_hash(void);
void __pv_queued_spin_lock_slowpath(struct qspinlock *lock, u32 val);
void __pv_queued_spin_unlock(struct qspinlock *lock);
void __pv_queued_spin_unlock_slowpath(struct qspinlock *lock, u8 locked);

/* The start of a context switch away from @prev (lazy hypervisor updates begin here). */
static inline void arch_start_context_switch(struct task_struct *prev)
{
	pv_ops.cpu.start_context_switch(prev);
}
