/*
 * The paravirtual operations table with its native defaults, the native routines that exist
 * only to fill it, and the start-up choice of the native lock slow path's test-and-set mode.
 *
 * The callee-saved slots hold wrappers that change no register but rax: the flag, CR2 and
 * identity wrappers are single instructions written out below, the lock slots wrap their C++
 * routines with PV_CALLEE_SAVE_REGS_THUNK.
 */
#include <norvu/init.h>
#include <norvu/bug.h>
#include <norvu/string.h>
#include <norvu/spinlock.h>
#include <norvu/mm_types.h>
#include <arch/cpufeature.h>
#include <arch/desc.h>
#include <arch/io.h>
#include <arch/irqflags.h>
#include <arch/msr.h>
#include <arch/paravirt.h>
#include <arch/pgtable.h>
#include <arch/processor.h>
#include <arch/segment.h>
#include <arch/special_insns.h>
#include <arch/tlbflush.h>
#ifndef NORVU_HOST
#include <arch/cpu_entry_area.h>
#include <norvu/smp.h>
#endif

/* Set by the mitigation code when CPU buffers must be cleared before an idle halt. */
DEFINE_STATIC_KEY_FALSE(cpu_buf_idle_clear);

/* ---- Callee-saved wrappers ---- */

__asm__(".pushsection .text, \"ax\"\n"
	".globl pv_native_save_fl\n"
	".type pv_native_save_fl, @function\n"
	"pv_native_save_fl:\n"
	"pushf\n"
	"pop %rax\n"
	"ret\n"
	".size pv_native_save_fl, .-pv_native_save_fl\n"

	".globl pv_native_irq_disable\n"
	".type pv_native_irq_disable, @function\n"
	"pv_native_irq_disable:\n"
	"cli\n"
	"ret\n"
	".size pv_native_irq_disable, .-pv_native_irq_disable\n"

	".globl pv_native_irq_enable\n"
	".type pv_native_irq_enable, @function\n"
	"pv_native_irq_enable:\n"
	"sti\n"
	"ret\n"
	".size pv_native_irq_enable, .-pv_native_irq_enable\n"

	".globl pv_native_read_cr2\n"
	".type pv_native_read_cr2, @function\n"
	"pv_native_read_cr2:\n"
	"mov %cr2, %rax\n"
	"ret\n"
	".size pv_native_read_cr2, .-pv_native_read_cr2\n"

	".globl _paravirt_ident_64\n"
	".type _paravirt_ident_64, @function\n"
	"_paravirt_ident_64:\n"
	"mov %rdi, %rax\n"
	"ret\n"
	".size _paravirt_ident_64, .-_paravirt_ident_64\n"
	".popsection\n");

/* ---- Native routines of the table ---- */

void paravirt_nop(void)
{
}

static void paravirt_nop_ldt(struct desc_struct *ldt, unsigned int entries)
{
	(void)ldt;
	(void)entries;
}

static void paravirt_nop_task(struct task_struct *task)
{
	(void)task;
}

static void paravirt_nop_mm(struct mm_struct *mm)
{
	(void)mm;
}

static void paravirt_nop_enc_status(unsigned long pfn, int npages, bool enc)
{
	(void)pfn;
	(void)npages;
	(void)enc;
}

static void paravirt_nop_pgd_free(struct mm_struct *mm, pgd_t *pgd)
{
	(void)mm;
	(void)pgd;
}

static void paravirt_nop_alloc(struct mm_struct *mm, unsigned long pfn)
{
	(void)mm;
	(void)pfn;
}

static void paravirt_nop_release(unsigned long pfn)
{
	(void)pfn;
}

int __paravirt_pgd_alloc(struct mm_struct *mm)
{
	(void)mm;
	return 0;
}

/* The classic I/O delay: a write to the unused diagnostic port 0x80. */
void native_io_delay(void)
{
	outb(0, 0x80);
}

unsigned long pv_native_get_debugreg(int regno)
{
	unsigned long val;

	switch (regno) {
	case 0:
		__asm__ __volatile__("mov %%db0, %0" : "=r"(val));
		break;
	case 1:
		__asm__ __volatile__("mov %%db1, %0" : "=r"(val));
		break;
	case 2:
		__asm__ __volatile__("mov %%db2, %0" : "=r"(val));
		break;
	case 3:
		__asm__ __volatile__("mov %%db3, %0" : "=r"(val));
		break;
	case 6:
		__asm__ __volatile__("mov %%db6, %0" : "=r"(val));
		break;
	case 7:
		__asm__ __volatile__("mov %%db7, %0" : "=r"(val));
		break;
	default:
		BUG();
	}
	return val;
}

void pv_native_set_debugreg(int regno, unsigned long value)
{
	switch (regno) {
	case 0:
		__asm__ __volatile__("mov %0, %%db0" : : "r"(value));
		break;
	case 1:
		__asm__ __volatile__("mov %0, %%db1" : : "r"(value));
		break;
	case 2:
		__asm__ __volatile__("mov %0, %%db2" : : "r"(value));
		break;
	case 3:
		__asm__ __volatile__("mov %0, %%db3" : : "r"(value));
		break;
	case 6:
		__asm__ __volatile__("mov %0, %%db6" : : "r"(value));
		break;
	case 7:
		__asm__ __volatile__("mov %0, %%db7" : : "r"(value));
		break;
	default:
		BUG();
	}
}

unsigned long pv_native_read_cr3(void)
{
	return __native_read_cr3();
}

void pv_native_write_cr3(unsigned long value)
{
	native_write_cr3(value);
}

void pv_native_write_cr2(unsigned long value)
{
	native_write_cr2(value);
}

static unsigned long pv_native_read_cr0(void)
{
	return native_read_cr0();
}

static void pv_native_write_cr0(unsigned long value)
{
	native_write_cr0(value);
}

static void pv_native_write_cr4(unsigned long value)
{
	native_write_cr4(value);
}

/* VERW on a data-segment selector clears the CPU buffers on affected processors. */
static __always_inline void x86_idle_clear_cpu_buffers(void)
{
	static const u16 ds = __KERNEL_DS;

	__asm__ __volatile__("verw %[ds]" : : [ds] "m"(ds) : "cc");
}

void pv_native_safe_halt(void)
{
	if (static_branch_unlikely(&cpu_buf_idle_clear))
		x86_idle_clear_cpu_buffers();
	native_safe_halt();
}

static void pv_native_halt(void)
{
	native_halt();
}

static void pv_native_load_gdt(const struct desc_ptr *dtr)
{
	native_load_gdt(dtr);
}

static void pv_native_load_idt(const struct desc_ptr *dtr)
{
	native_load_idt(dtr);
}

static unsigned long pv_native_store_tr(void)
{
	return store_tr();
}

static void pv_native_cpuid(unsigned int *eax, unsigned int *ebx, unsigned int *ecx,
			    unsigned int *edx)
{
	native_cpuid(eax, ebx, ecx, edx);
}

static u64 pv_native_read_msr(unsigned int msr)
{
	return native_read_msr(msr);
}

static void pv_native_write_msr(unsigned int msr, u32 low, u32 high)
{
	native_write_msr(msr, low, high);
}

static u64 pv_native_read_msr_safe(unsigned int msr, int *err)
{
	return native_read_msr_safe(msr, err);
}

static int pv_native_write_msr_safe(unsigned int msr, u32 low, u32 high)
{
	return native_write_msr_safe(msr, low, high);
}

u64 native_read_pmc(int counter)
{
	u32 low, high;

	__asm__ __volatile__("rdpmc" : "=a"(low), "=d"(high) : "c"(counter));
	return low | ((u64)high << 32);
}

void native_write_ldt_entry(struct desc_struct *ldt, int entry, const void *desc)
{
	memcpy(&ldt[entry], desc, sizeof(struct desc_struct));
}

/* System descriptors (TSS, LDT) take two GDT slots. */
void native_write_gdt_entry(struct desc_struct *gdt, int entry, const void *desc, int type)
{
	size_t size = (type == DESC_TSS || type == DESC_LDT) ? sizeof(struct ldttss_desc)
							      : sizeof(struct desc_struct);

	memcpy(&gdt[entry], desc, size);
}

void native_write_idt_entry(struct gate_struct *idt, int entry, const struct gate_struct *gate)
{
	memcpy(&idt[entry], gate, sizeof(*gate));
}

/*
 * Tasks carry no TLS descriptors of their own yet, so there is nothing to copy into the GDT's
 * TLS slots on a switch.
 */
void native_load_tls(struct thread_struct *t, unsigned int cpu)
{
	(void)t;
	(void)cpu;
}

/* Loads the user GS selector; the kernel's GS base is kept by swapping around the load. */
void native_load_gs_index(unsigned int selector)
{
	unsigned long flags = native_save_fl();

	native_irq_disable();
	native_swapgs();
	__asm__ __volatile__("mov %k0, %%gs" : : "r"(selector) : "memory");
	native_swapgs();
	if (flags & X86_EFLAGS_IF)
		native_irq_enable();
}

#ifndef NORVU_HOST
void native_set_ldt(const void *addr, unsigned int entries)
{
	if (!entries) {
		__asm__ __volatile__("lldt %w0" : : "q"(0));
		return;
	}

	unsigned int cpu = smp_processor_id();
	struct ldttss_desc ldt;

	set_tssldt_descriptor(&ldt, (unsigned long)addr, DESC_LDT, entries * 8 - 1);
	native_write_gdt_entry(get_cpu_gdt_rw((int)cpu), GDT_ENTRY_LDT, &ldt, DESC_LDT);
	__asm__ __volatile__("lldt %w0" : : "q"(GDT_ENTRY_LDT * 8));
}

/*
 * LTR marks the TSS descriptor busy, so it must write the GDT: when the read-only alias is the
 * loaded GDT, load the writable one around it.
 */
void native_load_tr_desc(void)
{
	struct desc_ptr gdt;
	int cpu = (int)smp_processor_id();
	bool restore = false;

	native_store_gdt(&gdt);
	if (gdt.address == (unsigned long)get_cpu_gdt_ro(cpu)) {
		load_direct_gdt(cpu);
		restore = true;
	}
	load_tr(GDT_ENTRY_TSS * 8);
	if (restore)
		load_fixmap_gdt(cpu);
}

void native_load_sp0(unsigned long sp0)
{
	this_cpu_ptr(&cpu_tss_rw)->x86_tss.sp0 = sp0;
}

/* An offset past the TSS limit: every port access from user mode faults. */
void native_tss_invalidate_io_bitmap(void)
{
	this_cpu_ptr(&cpu_tss_rw)->x86_tss.io_bitmap_base = IO_BITMAP_OFFSET_INVALID;
}

/* No task holds an I/O permission bitmap yet: user mode may use no port. */
void native_tss_update_io_bitmap(void)
{
	native_tss_invalidate_io_bitmap();
}
#else
/* Host builds have no descriptor tables or TSS of their own; the slots must still resolve. */
void native_set_ldt(const void *addr, unsigned int entries)
{
	(void)addr;
	(void)entries;
}

void native_load_tr_desc(void)
{
}

void native_load_sp0(unsigned long sp0)
{
	(void)sp0;
}

void native_tss_invalidate_io_bitmap(void)
{
}

void native_tss_update_io_bitmap(void)
{
}
#endif

void native_set_pte(pte_t *ptep, pte_t pte)
{
	__atomic_store_n(&ptep->pte, native_pte_val(pte), __ATOMIC_RELAXED);
}

void native_set_pmd(pmd_t *pmdp, pmd_t pmd)
{
	__atomic_store_n(&pmdp->pmd, native_pmd_val(pmd), __ATOMIC_RELAXED);
}

void native_set_pud(pud_t *pudp, pud_t pud)
{
	__atomic_store_n(&pudp->pud, native_pud_val(pud), __ATOMIC_RELAXED);
}

void native_set_p4d(p4d_t *p4dp, p4d_t p4d)
{
	__atomic_store_n(&p4dp->pgd.pgd, native_p4d_val(p4d), __ATOMIC_RELAXED);
}

void native_set_pgd(pgd_t *pgdp, pgd_t pgd)
{
	__atomic_store_n(&pgdp->pgd, native_pgd_val(pgd), __ATOMIC_RELAXED);
}

/* A protection change: the entry is cleared (so the hardware sets no bits meanwhile) ... */
pte_t __ptep_modify_prot_start(struct vm_area_struct *vma, unsigned long addr, pte_t *ptep)
{
	return ptep_get_and_clear(vma->vm_mm, addr, ptep);
}

/* ... and written back with the new protection. */
void __ptep_modify_prot_commit(struct vm_area_struct *vma, unsigned long addr, pte_t *ptep,
			       pte_t pte)
{
	set_pte_at(vma->vm_mm, addr, ptep, pte);
}

/* ---- Lock slots ---- */

extern "C" void native_queued_spin_unlock(struct qspinlock *lock)
{
	__atomic_store_n(&lock->locked, (u8)0, __ATOMIC_RELEASE);
}
PV_CALLEE_SAVE_REGS_THUNK(native_queued_spin_unlock);

extern "C" bool __native_vcpu_is_preempted(long cpu)
{
	(void)cpu;
	return false;
}
PV_CALLEE_SAVE_REGS_THUNK(__native_vcpu_is_preempted);

void paravirt_nop_wait(u8 *ptr, u8 val)
{
	(void)ptr;
	(void)val;
}

void paravirt_nop_kick(int cpu)
{
	(void)cpu;
}

bool pv_is_native_spin_unlock(void)
{
	return pv_ops.lock.queued_spin_unlock.func ==
	       PV_CALLEE_SAVE(native_queued_spin_unlock);
}

bool pv_is_native_vcpu_is_preempted(void)
{
	return pv_ops.lock.vcpu_is_preempted.func ==
	       PV_CALLEE_SAVE(__native_vcpu_is_preempted);
}

/* ---- The table ---- */

#ifndef NORVU_HOST
#define PV_FLUSH_TLB_LOCAL	native_flush_tlb_local
#define PV_FLUSH_TLB_GLOBAL	native_flush_tlb_global
#define PV_FLUSH_TLB_ONE_USER	native_flush_tlb_one_user
#define PV_FLUSH_TLB_MULTI	native_flush_tlb_multi
#else
/* Host builds have no TLB code (arch/x86/mm/tlb.cpp): the flush slots must never be called. */
static void host_flush_tlb(void)
{
	BUG();
}

static void host_flush_tlb_one_user(unsigned long addr)
{
	(void)addr;
	BUG();
}

static void host_flush_tlb_multi(const struct cpumask *cpumask,
				 const struct flush_tlb_info *info)
{
	(void)cpumask;
	(void)info;
	BUG();
}
#define PV_FLUSH_TLB_LOCAL	host_flush_tlb
#define PV_FLUSH_TLB_GLOBAL	host_flush_tlb
#define PV_FLUSH_TLB_ONE_USER	host_flush_tlb_one_user
#define PV_FLUSH_TLB_MULTI	host_flush_tlb_multi
#endif

struct paravirt_patch_template pv_ops = {
	.cpu = {
		.io_delay = native_io_delay,
		.get_debugreg = pv_native_get_debugreg,
		.set_debugreg = pv_native_set_debugreg,
		.read_cr0 = pv_native_read_cr0,
		.write_cr0 = pv_native_write_cr0,
		.write_cr4 = pv_native_write_cr4,
		.load_tr_desc = native_load_tr_desc,
		.load_gdt = pv_native_load_gdt,
		.load_idt = pv_native_load_idt,
		.set_ldt = native_set_ldt,
		.store_tr = pv_native_store_tr,
		.load_tls = native_load_tls,
		.load_gs_index = native_load_gs_index,
		.write_ldt_entry = native_write_ldt_entry,
		.write_gdt_entry = native_write_gdt_entry,
		.write_idt_entry = native_write_idt_entry,
		.alloc_ldt = paravirt_nop_ldt,
		.free_ldt = paravirt_nop_ldt,
		.load_sp0 = native_load_sp0,
		.invalidate_io_bitmap = native_tss_invalidate_io_bitmap,
		.update_io_bitmap = native_tss_update_io_bitmap,
		.cpuid = pv_native_cpuid,
		.read_msr = pv_native_read_msr,
		.write_msr = pv_native_write_msr,
		.read_msr_safe = pv_native_read_msr_safe,
		.write_msr_safe = pv_native_write_msr_safe,
		.read_pmc = native_read_pmc,
		.start_context_switch = paravirt_nop_task,
		.end_context_switch = paravirt_nop_task,
	},
	.irq = {
		.save_fl = __PV_IS_CALLEE_SAVE(pv_native_save_fl),
		.irq_disable = __PV_IS_CALLEE_SAVE(pv_native_irq_disable),
		.irq_enable = __PV_IS_CALLEE_SAVE(pv_native_irq_enable),
		.safe_halt = pv_native_safe_halt,
		.halt = pv_native_halt,
	},
	.mmu = {
		.flush_tlb_user = PV_FLUSH_TLB_LOCAL,
		.flush_tlb_kernel = PV_FLUSH_TLB_GLOBAL,
		.flush_tlb_one_user = PV_FLUSH_TLB_ONE_USER,
		.flush_tlb_multi = PV_FLUSH_TLB_MULTI,
		.exit_mmap = paravirt_nop_mm,
		.notify_page_enc_status_changed = paravirt_nop_enc_status,
		.read_cr2 = __PV_IS_CALLEE_SAVE(pv_native_read_cr2),
		.write_cr2 = pv_native_write_cr2,
		.read_cr3 = pv_native_read_cr3,
		.write_cr3 = pv_native_write_cr3,
		.enter_mmap = paravirt_nop_mm,
		.pgd_alloc = __paravirt_pgd_alloc,
		.pgd_free = paravirt_nop_pgd_free,
		.alloc_pte = paravirt_nop_alloc,
		.alloc_pmd = paravirt_nop_alloc,
		.alloc_pud = paravirt_nop_alloc,
		.alloc_p4d = paravirt_nop_alloc,
		.release_pte = paravirt_nop_release,
		.release_pmd = paravirt_nop_release,
		.release_pud = paravirt_nop_release,
		.release_p4d = paravirt_nop_release,
		.set_pte = native_set_pte,
		.set_pmd = native_set_pmd,
		.ptep_modify_prot_start = __ptep_modify_prot_start,
		.ptep_modify_prot_commit = __ptep_modify_prot_commit,
		.pte_val = __PV_IS_CALLEE_SAVE(_paravirt_ident_64),
		.make_pte = __PV_IS_CALLEE_SAVE(_paravirt_ident_64),
		.pgd_val = __PV_IS_CALLEE_SAVE(_paravirt_ident_64),
		.make_pgd = __PV_IS_CALLEE_SAVE(_paravirt_ident_64),
		.set_pud = native_set_pud,
		.pmd_val = __PV_IS_CALLEE_SAVE(_paravirt_ident_64),
		.make_pmd = __PV_IS_CALLEE_SAVE(_paravirt_ident_64),
		.pud_val = __PV_IS_CALLEE_SAVE(_paravirt_ident_64),
		.make_pud = __PV_IS_CALLEE_SAVE(_paravirt_ident_64),
		.set_p4d = native_set_p4d,
		.p4d_val = __PV_IS_CALLEE_SAVE(_paravirt_ident_64),
		.make_p4d = __PV_IS_CALLEE_SAVE(_paravirt_ident_64),
		.set_pgd = native_set_pgd,
		.lazy_mode = {
			.enter = paravirt_nop,
			.leave = paravirt_nop,
			.flush = paravirt_nop,
		},
		.set_fixmap = native_set_fixmap,
	},
	.lock = {
		.queued_spin_lock_slowpath = native_queued_spin_lock_slowpath,
		.queued_spin_unlock = PV_CALLEE_SAVE(native_queued_spin_unlock),
		.wait = paravirt_nop_wait,
		.kick = paravirt_nop_kick,
		.vcpu_is_preempted = PV_CALLEE_SAVE(__native_vcpu_is_preempted),
	},
};

#ifndef NORVU_HOST
void __init native_pv_lock_init(void)
{
	if (boot_cpu_has(X86_FEATURE_HYPERVISOR))
		static_branch_enable(&virt_spin_lock_key);
}

static int __init parse_nopvspin(char *arg)
{
	(void)arg;
	nopvspin = true;
	return 0;
}
early_param("nopvspin", parse_nopvspin);
#endif
