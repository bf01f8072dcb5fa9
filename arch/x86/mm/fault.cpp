/*
 * Page faults: the handler of vector 14, and the report of a kernel fault nothing resolves.
 *
 * A fault on a kernel address is only ever a stale TLB entry, an exception-table fix-up or a
 * bug: the address-space lock is never taken for it.  A fault on a user address is resolved by
 * handle_mm_fault() under the per-VMA lock or the address-space lock; what cannot be resolved
 * becomes a signal for user code, a fix-up or an oops for kernel code.
 *
 * The report diverts kernel stack overflows to the double-fault stack, offers the fault to the
 * EFI and KFENCE hooks, decodes the error code into the "#PF" lines, explains execution faults
 * on no-execute pages and (with SMEP) on user pages, prints the descriptor tables when the
 * processor faulted delivering an exception for user code, walks the page tables, and oopses.
 * Every page-table entry and descriptor it prints is read with the no-fault copy, so a corrupt
 * table gives a "BAD" line rather than a fault inside the report.
 */
#include <norvu/kernel.h>
#include <norvu/bug.h>
#include <norvu/cred.h>
#include <norvu/irq-entry-common.h>
#include <norvu/kprobes.h>
#include <norvu/mm.h>
#include <norvu/perf_event.h>
#include <norvu/preempt.h>
#include <norvu/printk.h>
#include <norvu/ratelimit.h>
#include <norvu/sched.h>
#include <norvu/sched/signal.h>
#include <norvu/smp.h>
#include <norvu/uaccess.h>
#include <norvu/vmalloc.h>
#include <arch/cpu_entry_area.h>
#include <arch/cpufeature.h>
#include <arch/desc.h>
#include <arch/extable.h>
#include <arch/page_types.h>
#include <arch/pgtable.h>
#include <arch/pgtable_types.h>
#include <arch/processor.h>
#include <arch/processor-flags.h>
#include <arch/sections.h>
#include <arch/special_insns.h>
#include <arch/trap_pf.h>
#include <arch/traps.h>
#include <arch/vdso.h>
#include <arch/vsyscall.h>

#ifndef _PAGE_PROTNONE
#define _PAGE_PROTNONE	_PAGE_GLOBAL	/* with present clear */
#endif

/* Hooks of other subsystems, present once they are built in. */
extern bool kfence_handle_page_fault(unsigned long addr, bool is_write,
				     struct pt_regs *regs) __weak;
extern void efi_crash_gracefully_on_page_fault(unsigned long phys_addr,
					       struct pt_regs *regs) __weak;
extern bool oops_may_print(void) __weak;
extern bool task_stack_end_corrupted(struct task_struct *task) __weak;
extern void snp_dump_hva_rmpentry(unsigned long address) __weak;
extern bool __zph_handle_async_pf(struct pt_regs *regs, u32 token) __weak;
extern int kmmio_handler(struct pt_regs *regs, unsigned long addr) __weak;
extern int kmmio_count __weak;
extern void pagefault_out_of_memory(void) __weak;
extern void print_vma_addr(const char *prefix, unsigned long ip) __weak;
extern unsigned int hstate_index_to_shift(unsigned int index) __weak;

/* The current page table's root, without the memory-encryption bit. */
static unsigned long current_pgd_phys(void)
{
	return __read_cr3() & PTE_PFN_MASK;
}

static bool pgtable_l5(void)
{
	return __read_cr4() & X86_CR4_LA57;
}

/* Reads entry @index of the table at physical @table; false when it cannot be read. */
static bool read_entry(unsigned long table, unsigned long index, unsigned long *entry)
{
	return !copy_from_kernel_nofault(entry, (unsigned long *)__va(table) + index,
					 sizeof(*entry));
}

enum walk_level { WALK_PGD, WALK_P4D, WALK_PUD, WALK_PMD, WALK_PTE, WALK_LEVELS };

/* With five-level paging the top level translates bits 48-56 and the P4D bits 39-47. */
#define PGDIR_SHIFT_L5	48

static const unsigned int walk_shift[WALK_LEVELS] = {
	PGDIR_SHIFT, PGDIR_SHIFT, PUD_SHIFT, PMD_SHIFT, PAGE_SHIFT,
};

/*
 * One entry of the walk for @address at @level below @table.  With four-level paging the P4D
 * is the PGD entry itself; with five levels the PGD is one level up (bits 48-56).
 */
static bool walk_entry(unsigned long table, enum walk_level level, unsigned long address,
		       unsigned long *entry, unsigned long pgd_entry)
{
	unsigned long shift = walk_shift[level];

	if (pgtable_l5()) {
		if (level == WALK_PGD)
			shift = PGDIR_SHIFT_L5;
	} else if (level == WALK_P4D) {
		*entry = pgd_entry;	/* folded */
		return true;
	}
	return read_entry(table, (address >> shift) & 511, entry);
}

void dump_pagetable(unsigned long address)
{
	static const char *const name[WALK_LEVELS] = { "PGD", "P4D", "PUD", "PMD", "PTE" };
	unsigned long table = current_pgd_phys();
	unsigned long entry = 0, pgd = 0;

	for (int level = WALK_PGD; level < WALK_LEVELS; level++) {
		if (!walk_entry(table, (enum walk_level)level, address, &entry, pgd))
			goto bad;
		if (level == WALK_PGD) {
			pgd = entry;
			printk(KERN_INFO "PGD %lx ", entry);
		} else {
			pr_cont("%s %lx%s", name[level], entry, level == WALK_PTE ? "" : " ");
		}
		/* Folded P4D: the PGD entry is printed again and tested as the P4D. */
		if (level == WALK_PGD && !pgtable_l5())
			continue;
		if (level == WALK_PMD) {
			if (!(entry & (_PAGE_PRESENT | _PAGE_PROTNONE | _PAGE_PSE)) ||
			    (entry & _PAGE_PSE))
				break;
		} else if (!(entry & _PAGE_PRESENT) ||
			   (level == WALK_PUD && (entry & _PAGE_PSE))) {
			break;
		}
		table = entry & PTE_PFN_MASK;
	}
	pr_cont("\n");
	return;
bad:
	pr_info("BAD\n");
}

/*
 * The leaf entry mapping @address in the current page table, and what the levels above say:
 * whether any has NX set, and whether the top-level entry is a user one.  False when there is
 * no present leaf.
 */
static bool lookup_leaf(unsigned long address, unsigned long *leaf, bool *upper_nx,
			bool *top_user)
{
	unsigned long table = current_pgd_phys(), entry, pgd = 0;

	*upper_nx = false;
	for (int level = WALK_PGD; level < WALK_LEVELS; level++) {
		if (!walk_entry(table, (enum walk_level)level, address, &entry, pgd))
			return false;
		if (level == WALK_PGD) {
			pgd = entry;
			*top_user = entry & _PAGE_USER;
			if (!pgtable_l5())
				continue;
		}
		bool present = entry & (_PAGE_PRESENT | (level >= WALK_PMD ? _PAGE_PROTNONE : 0));

		if (!present)
			return false;
		if (level == WALK_PTE || ((level == WALK_PUD || level == WALK_PMD) &&
					  (entry & _PAGE_PSE))) {
			*leaf = entry;
			return true;
		}
		if (entry & _PAGE_NX)
			*upper_nx = true;
		table = entry & PTE_PFN_MASK;
	}
	return false;
}

static int current_uid_in_init_ns(void)
{
	return (int)current_cred()->uid.val;
}

/*
 * Shows one system-segment selector of the GDT and its descriptor.  The descriptor is read
 * with the no-fault copy: the GDT may be what faulted.
 */
void show_ldttss(const struct desc_ptr *gdt, const char *name, u16 index)
{
	u32 offset = index & ~7;
	struct ldttss_desc desc;
	unsigned long addr;

	if (index == 0) {
		pr_alert("%s: NULL\n", name);
		return;
	}
	if (offset + sizeof(struct ldttss_desc) >= gdt->size) {
		pr_alert("%s: 0x%hx -- out of bounds\n", name, index);
		return;
	}
	if (copy_from_kernel_nofault(&desc, (void *)(gdt->address + offset),
				     sizeof(struct ldttss_desc))) {
		pr_alert("%s: 0x%hx -- GDT entry is not readable\n", name, index);
		return;
	}
	addr = desc.base0 | ((unsigned long)desc.base1 << 16) |
	       ((unsigned long)desc.base2 << 24) | ((unsigned long)desc.base3 << 32);
	pr_alert("%s: 0x%hx -- base=0x%lx limit=0x%x\n", name, index, addr,
		 desc.limit0 | ((unsigned int)desc.limit1 << 16));
}

static const char *pf_error_reason(unsigned long error_code)
{
	if (!(error_code & X86_PF_PROT))
		return "not-present page";
	if (error_code & X86_PF_RSVD)
		return "reserved bit violation";
	if (error_code & X86_PF_PK)
		return "protection keys violation";
	if (error_code & X86_PF_RMP)
		return "RMP violation";
	return "permissions violation";
}

static void show_fault_oops(struct pt_regs *regs, unsigned long error_code,
			    unsigned long address)
{
	if (error_code & X86_PF_INSTR) {
		unsigned long leaf;
		bool upper_nx, top_user = false;

		if (lookup_leaf(address, &leaf, &upper_nx, &top_user)) {
			if ((leaf & _PAGE_NX) || upper_nx)
				pr_crit("kernel tried to execute NX-protected page - exploit attempt? "
					"(uid: %d)\n", current_uid_in_init_ns());
			else if (top_user && (__read_cr4() & X86_CR4_SMEP))
				pr_crit("unable to execute userspace code (SMEP?) (uid: %d)\n",
					current_uid_in_init_ns());
		}
	}

	if (address < PAGE_SIZE && !user_mode(regs))
		pr_alert("BUG: kernel NULL pointer dereference, address: %px\n", (void *)address);
	else
		pr_alert("BUG: unable to handle page fault for address: %px\n", (void *)address);

	pr_alert("#PF: %s %s in %s mode\n",
		 (error_code & X86_PF_USER) ? "user" : "supervisor",
		 (error_code & X86_PF_INSTR) ? "instruction fetch" :
		 (error_code & X86_PF_WRITE) ? "write access" : "read access",
		 user_mode(regs) ? "user" : "kernel");
	pr_alert("#PF: error_code(0x%04lx) - %s\n", error_code, pf_error_reason(error_code));

	if (!(error_code & X86_PF_USER) && user_mode(regs)) {
		struct desc_ptr idt, gdt;
		u16 ldtr, tr;

		/* The processor faulted delivering an exception for user code. */
		store_idt(&idt);
		store_gdt(&gdt);
		pr_alert("IDT: 0x%lx (limit=0x%hx) GDT: 0x%lx (limit=0x%hx)\n",
			 idt.address, idt.size, gdt.address, gdt.size);
		__asm__ __volatile__("sldt %0" : "=r"(ldtr));
		show_ldttss(&gdt, "LDTR", ldtr);
		__asm__ __volatile__("str %0" : "=r"(tr));
		show_ldttss(&gdt, "TR", tr);
	}

	dump_pagetable(address);

	if ((error_code & X86_PF_RMP) && &snp_dump_hva_rmpentry)
		snp_dump_hva_rmpentry(address);
}

/* Switches to the top of this CPU's #DF stack and reports the overflow there. */
static void __noreturn handle_stack_overflow_on_df_stack(struct pt_regs *regs,
							 unsigned long address,
							 struct stack_info *info)
{
	unsigned long stack = __this_cpu_ist_top_va(DF) - sizeof(void *);

	__asm__ __volatile__("movq %[stack], %%rsp\n\t"
			     "call handle_stack_overflow_trampoline\n\t"
			     "ud2"
			     : : [stack] "rm"(stack), "D"(regs), "S"(address), "d"(info)
			     : "memory");
	__builtin_unreachable();
}

extern "C" __noreturn void handle_stack_overflow_trampoline(struct pt_regs *regs,
							    unsigned long address,
							    struct stack_info *info)
{
	handle_stack_overflow(regs, address, info);
}

void page_fault_oops(struct pt_regs *regs, unsigned long error_code, unsigned long address)
{
	unsigned long flags;
	int sig;

	if (user_mode(regs))
		goto oops;

	/*
	 * A vmalloc address not on any stack of ours, one page below one that is: the stack ran
	 * into its guard page.  There is no stack left to report on: use the #DF stack.
	 */
	if (is_vmalloc_addr((void *)address)) {
		struct stack_info info;

		if (!get_stack_info_noinstr((unsigned long *)address, current, &info) &&
		    get_stack_info_noinstr((unsigned long *)(address + PAGE_SIZE), current, &info))
			handle_stack_overflow_on_df_stack(regs, address, &info);
	}

	/* A fault inside EFI runtime firmware is the EFI layer's to handle. */
	if (&efi_crash_gracefully_on_page_fault)
		efi_crash_gracefully_on_page_fault(address, regs);

	/* A not-present access in the KFENCE pool is reported and resolved there. */
	if (!(error_code & X86_PF_PROT) && &kfence_handle_page_fault &&
	    kfence_handle_page_fault(address, error_code & X86_PF_WRITE, regs))
		return;

oops:
	flags = oops_begin();
	if (!&oops_may_print || oops_may_print())
		show_fault_oops(regs, error_code, address);

	if (&task_stack_end_corrupted && task_stack_end_corrupted(current))
		printk(KERN_EMERG "Thread overran stack, or stack corrupted\n");

	sig = SIGKILL;
	if (__die("Oops", regs, error_code))
		sig = 0;

	/* Executive summary in case the body of the oops scrolled away. */
	printk(KERN_DEFAULT "CR2: %016lx\n", address);
	oops_end(flags, regs, sig);
}

/*
 * A reserved bit set in a page-table entry of a user address: the page tables are corrupt,
 * which is fatal.
 */
void pgtable_bad(struct pt_regs *regs, unsigned long error_code, unsigned long address)
{
	unsigned long flags = oops_begin();
	int sig = SIGKILL;

	pr_alert("%s: Corrupted page table at address %lx\n", current->comm, address);
	dump_pagetable(address);
	if (__die("Bad pagetable", regs, error_code))
		sig = 0;
	oops_end(flags, regs, sig);
}

/* ---- Processor errata ---- */

static bool amd_family_0f(void)
{
	return boot_cpu_data.x86_vendor == X86_VENDOR_AMD && boot_cpu_data.x86 == 0xf;
}

#define MODULES_VADDR	0xffffffffc0000000UL
#define MODULES_END	0xffffffffff000000UL

/* Reads one byte of the faulting code the way the faulting context could: false on failure. */
static bool read_code_byte(struct pt_regs *regs, const unsigned char *at, unsigned char *byte)
{
	if (user_mode(regs))
		return !copy_from_user(byte, (const unsigned char __user *)at, 1);
	return !copy_from_kernel_nofault(byte, at, 1);
}

/*
 * One byte of a possible prefetch instruction: true to go on scanning (a prefix), false to
 * stop; *prefetch is set when the bytes were PREFETCH (0f 0d) or PREFETCHh (0f 18).
 */
static bool check_prefetch_opcode(struct pt_regs *regs, const unsigned char *instr,
				  unsigned char opcode, int *prefetch)
{
	unsigned char instr_hi = opcode & 0xf0;
	unsigned char instr_lo = opcode & 0x0f;
	unsigned char next;

	switch (instr_hi) {
	case 0x20:
	case 0x30:
		/* es, cs, ss and ds segment prefixes: 0x26, 0x2e, 0x36, 0x3e. */
		return (instr_lo & 7) == 0x6;
	case 0x40:
		/* A REX prefix in 64-bit code only. */
		return !user_mode(regs) || regs->cs == __USER_CS;
	case 0x60:
		/* fs, gs, operand-size and address-size prefixes: 0x64 to 0x67. */
		return (instr_lo & 0xc) == 0x4;
	case 0xf0:
		/* lock, repne and rep: 0xf0, 0xf2, 0xf3. */
		return !instr_lo || (instr_lo >> 1) == 1;
	case 0x00:
		if (!read_code_byte(regs, instr, &next))
			return false;
		*prefetch = instr_lo == 0xf && (next == 0x0d || next == 0x18);
		return false;
	default:
		return false;
	}
}

/* AMD erratum #91: a software prefetch on family 0Fh can raise a spurious fault. */
int is_prefetch(struct pt_regs *regs, unsigned long error_code, unsigned long addr)
{
	const unsigned char *instr, *max_instr;
	int prefetch = 0;

	(void)addr;
	if (error_code & X86_PF_INSTR)
		return 0;
	if (!amd_family_0f() || boot_cpu_data.x86_model >= 0x40)
		return 0;

	/* In 64-bit mode the segment bases of code are zero: ip is the linear address. */
	instr = (const unsigned char *)regs->ip;
	max_instr = instr + 15;

	pagefault_disable();
	while (instr < max_instr) {
		unsigned char opcode;

		if (!read_code_byte(regs, instr, &opcode))
			break;
		instr++;
		if (!check_prefetch_opcode(regs, instr, opcode, &prefetch))
			break;
	}
	pagefault_enable();
	return prefetch;
}

static const char errata93_warning[] =
	KERN_ERR "******* Your BIOS seems to not contain a fix for K8 errata #93\n"
	"******* Working around it, but it may cause SEGVs or burn power.\n"
	"******* Please consider a BIOS update.\n"
	"******* Disabling USB legacy in the BIOS may also help.\n";

/*
 * AMD erratum #93: on family 0Fh the upper half of rip can be lost on a return to kernel code,
 * which then faults fetching at the truncated address.  Restore it when that lands in kernel
 * text or a module.
 */
static int is_errata93(struct pt_regs *regs, unsigned long address)
{
	static bool warned;

	if (!amd_family_0f() || user_mode(regs))
		return 0;
	if (address != regs->ip || (address >> 32))
		return 0;
	address |= 0xffffffffUL << 32;
	if ((address >= (unsigned long)_stext && address <= (unsigned long)_etext) ||
	    (address >= MODULES_VADDR && address <= MODULES_END)) {
		if (!warned) {
			warned = true;
			printk(errata93_warning);
		}
		regs->ip = address;
		return 1;
	}
	return 0;
}

/*
 * AMD erratum #100: 32-bit user code on family 0Fh can fault at an address with bits set above
 * 4 GiB.  Such a fault is retried, not signalled.
 */
static int is_errata100(struct pt_regs *regs, unsigned long address)
{
	return (regs->cs == __USER32_CS || (regs->cs & (1 << 2))) && (address >> 32);
}

/* ---- Kernel-address faults ---- */

bool fault_in_kernel_space(unsigned long address)
{
	/* The vsyscall page is emulated like user code: it is user space here. */
	if ((address & PAGE_MASK) == VSYSCALL_ADDR)
		return false;
	return address >= TASK_SIZE_MAX;
}

/* Whether @entry permits the access that faulted: if it does, only the TLB was stale. */
int spurious_kernel_fault_check(unsigned long error_code, u64 entry)
{
	if ((error_code & X86_PF_WRITE) && !(entry & _PAGE_RW)) {
		/* A shadow-stack entry is read-only and dirty, and writable by shadow-stack use. */
		if (!boot_cpu_has(X86_FEATURE_USER_SHSTK) ||
		    (entry & (_PAGE_RW | _PAGE_DIRTY)) != _PAGE_DIRTY)
			return 0;
	}
	if ((error_code & X86_PF_INSTR) && (entry & _PAGE_NX))
		return 0;
	return 1;
}

/*
 * A protection fault on a kernel address whose entries now permit the access: another CPU made
 * the page more permissive without flushing this CPU's TLB (the kernel does not flush on
 * upgrades).  Retrying the instruction reloads the entry.
 */
int spurious_kernel_fault(unsigned long error_code, unsigned long address)
{
	pgd_t *pgd;
	p4d_t *p4d;
	pud_t *pud;
	pmd_t *pmd;
	pte_t *pte;
	int ret;

	if (error_code != (X86_PF_WRITE | X86_PF_PROT) &&
	    error_code != (X86_PF_INSTR | X86_PF_PROT))
		return 0;

	pgd = pgd_offset_pgd(init_mm.pgd, address);
	if (!pgd_present(*pgd))
		return 0;
	p4d = p4d_offset(pgd, address);
	if (!p4d_present(*p4d))
		return 0;
	pud = pud_offset(p4d, address);
	if (!pud_present(*pud))
		return 0;
	if (pud_leaf(*pud))
		return spurious_kernel_fault_check(error_code, native_pud_val(*pud));
	pmd = pmd_offset(pud, address);
	if (!pmd_present(*pmd))
		return 0;
	if (pmd_leaf(*pmd))
		return spurious_kernel_fault_check(error_code, native_pmd_val(*pmd));
	pte = pte_offset_kernel(pmd, address);
	if (!pte_present(*pte))
		return 0;
	ret = spurious_kernel_fault_check(error_code, native_pte_val(*pte));
	if (!ret)
		return 0;

	/* The PTE allows it; the PMD above must too, or the fault is real. */
	ret = spurious_kernel_fault_check(error_code, native_pmd_val(*pmd));
	WARN_ONCE(!ret, "PMD has incorrect permission bits\n");
	return ret;
}

/* A kernel probe being single-stepped may own the fault. */
static bool kprobe_page_fault(struct pt_regs *regs, int trap)
{
	if (user_mode(regs))
		return false;
	if (preempt_count() == 0 && !irqs_disabled())
		return false;
	if (!kprobe_running())
		return false;
	return kprobe_fault_handler(regs, trap) != 0;
}

/* ---- Refusals ---- */

/* The error code a user task is shown: kernel addresses always look present. */
unsigned long sanitize_error_code(unsigned long address, unsigned long error_code)
{
	if (address >= TASK_SIZE_MAX)
		error_code |= X86_PF_PROT;
	return error_code;
}

/* The last resort in kernel mode: an exception-table fix-up, the prefetch erratum, or an oops. */
void kernelmode_fixup_or_oops(struct pt_regs *regs, unsigned long error_code,
			      unsigned long address)
{
	WARN_ON_ONCE(user_mode(regs));

	if (fixup_exception(regs, X86_TRAP_PF, error_code, address))
		return;
	/* A prefetch the erratum made fault: just go on. */
	if (is_prefetch(regs, error_code, address))
		return;
	page_fault_oops(regs, error_code, address);
}

/* The console line about a segmentation fault nobody will handle. */
static void show_signal_msg(struct pt_regs *regs, unsigned long error_code,
			    unsigned long address, struct task_struct *tsk)
{
	const char *loglvl = tsk->pid > 1 ? KERN_INFO : KERN_EMERG;
	int cpu = raw_smp_processor_id();

	if (!unhandled_signal(tsk, SIGSEGV))
		return;
	if (!__printk_ratelimit("show_signal_msg"))
		return;

	printk("%s%s[%d]: segfault at %lx ip %px sp %px error %lx", loglvl, tsk->comm, tsk->pid,
	       address, (void *)regs->ip, (void *)regs->sp, error_code);
	if (&print_vma_addr)
		print_vma_addr(KERN_CONT " in ", regs->ip);
	pr_cont(" likely on CPU %d (core %d, socket %d)", cpu, (int)cpu_data(cpu).topo.core_id,
		(int)cpu_data(cpu).topo.pkg_id);
	pr_cont("\n");
	show_opcodes(regs, loglvl);
}

static void __bad_area_nosemaphore(struct pt_regs *regs, unsigned long error_code,
				   unsigned long address, u32 pkey, int si_code)
{
	struct task_struct *tsk = current;

	if (!user_mode(regs)) {
		kernelmode_fixup_or_oops(regs, error_code, address);
		return;
	}
	if (!(error_code & X86_PF_USER)) {
		/* An implicit supervisor access for user code (a descriptor table, say). */
		page_fault_oops(regs, error_code, address);
		return;
	}

	/* User mode accessed memory it has no business with. */
	local_irq_enable();

	if (is_prefetch(regs, error_code, address))
		return;
	if (is_errata100(regs, address))
		return;

	error_code = sanitize_error_code(address, error_code);
	if (fixup_vdso_exception(regs, X86_TRAP_PF, error_code, address))
		return;
	if (show_unhandled_signals)
		show_signal_msg(regs, error_code, address, tsk);

	if (si_code == SEGV_PKUERR)
		force_sig_pkuerr((void __user *)address, pkey);
	else
		force_sig_fault(SIGSEGV, si_code, (void __user *)address);
}

void bad_area_nosemaphore(struct pt_regs *regs, unsigned long error_code, unsigned long address)
{
	__bad_area_nosemaphore(regs, error_code, address, 0, SEGV_MAPERR);
}

static void __bad_area(struct pt_regs *regs, unsigned long error_code, unsigned long address,
		       struct mm_struct *mm, struct vm_area_struct *vma, u32 pkey, int si_code)
{
	/* Nothing is held past here: the refusal may sleep, print or oops. */
	if (mm)
		mmap_read_unlock(mm);
	else
		vma_end_read(vma);
	__bad_area_nosemaphore(regs, error_code, address, pkey, si_code);
}

/* ---- Access rights ---- */

static u32 vma_pkey(struct vm_area_struct *vma)
{
	return (vma->vm_flags & ARCH_VM_PKEY_FLAGS) >> VM_PKEY_SHIFT;
}

static u32 read_pkru(void)
{
	u32 eax, edx;

	__asm__ __volatile__(".byte 0x0f, 0x01, 0xee" : "=a"(eax), "=d"(edx) : "c"(0));
	return eax;
}

/*
 * Whether the protection key of @vma forbids the access: only data accesses to the current
 * task's own address space are checked against this CPU's PKRU.
 */
static bool pkey_forbids(struct vm_area_struct *vma, bool write, bool execute)
{
	u32 pkru, shift;

	if (!boot_cpu_has(X86_FEATURE_OSPKE) || execute || vma->vm_mm != current->mm)
		return false;
	pkru = read_pkru();
	shift = 2 * vma_pkey(vma);
	if (pkru & (1U << shift))			/* access disabled */
		return true;
	if (write && (pkru & (3U << shift)))		/* write disabled */
		return true;
	return false;
}

static bool bad_area_access_from_pkeys(unsigned long error_code, struct vm_area_struct *vma)
{
	if (!boot_cpu_has(X86_FEATURE_OSPKE))
		return false;
	if (error_code & X86_PF_PK)
		return true;
	return pkey_forbids(vma, error_code & X86_PF_WRITE, error_code & X86_PF_INSTR);
}

static void bad_area_access_error(struct pt_regs *regs, unsigned long error_code,
				  unsigned long address, struct mm_struct *mm,
				  struct vm_area_struct *vma)
{
	if (bad_area_access_from_pkeys(error_code, vma))
		__bad_area(regs, error_code, address, mm, vma, vma_pkey(vma), SEGV_PKUERR);
	else
		__bad_area(regs, error_code, address, mm, vma, 0, SEGV_ACCERR);
}

/* Non-zero when @vma does not permit the access of @error_code. */
bool access_error(unsigned long error_code, struct vm_area_struct *vma)
{
	/* The hardware refused the access for reasons the mapping cannot change. */
	if (error_code & (X86_PF_PK | X86_PF_SGX))
		return true;
	if (pkey_forbids(vma, error_code & X86_PF_WRITE, error_code & X86_PF_INSTR))
		return true;
	/* Shadow-stack accesses need a writable shadow-stack mapping (VM_SHADOW_STACK). */
	if (error_code & X86_PF_SHSTK)
		return !(vma->vm_flags & VM_SHADOW_STACK) || !(vma->vm_flags & VM_WRITE);
	if (error_code & X86_PF_WRITE)
		return (vma->vm_flags & VM_SHADOW_STACK) || !(vma->vm_flags & VM_WRITE);
	/* A read of a present page can only fault on a protection. */
	if (error_code & X86_PF_PROT)
		return true;
	return !(vma->vm_flags & VM_ACCESS_FLAGS);
}

unsigned int fault_flags_of(unsigned long error_code, bool user)
{
	unsigned int flags = FAULT_FLAG_DEFAULT;

	if (error_code & (X86_PF_SHSTK | X86_PF_WRITE))
		flags |= FAULT_FLAG_WRITE;
	if (error_code & X86_PF_INSTR)
		flags |= FAULT_FLAG_INSTRUCTION;
	if (user)
		flags |= FAULT_FLAG_USER;
	return flags;
}

/* ---- User-address faults ---- */

static void do_sigbus(struct pt_regs *regs, unsigned long error_code, unsigned long address,
		      vm_fault_t fault)
{
	if (!user_mode(regs)) {
		kernelmode_fixup_or_oops(regs, error_code, address);
		return;
	}
	if (is_prefetch(regs, error_code, address))
		return;

	error_code = sanitize_error_code(address, error_code);
	if (fixup_vdso_exception(regs, X86_TRAP_PF, error_code, address))
		return;

	if (fault & (VM_FAULT_HWPOISON | VM_FAULT_HWPOISON_LARGE)) {
		struct task_struct *tsk = current;
		unsigned int lsb = 0;

		pr_err("MCE: Killing %s:%d due to hardware memory corruption fault at %lx\n",
		       tsk->comm, tsk->pid, address);
		if (fault & VM_FAULT_HWPOISON_LARGE) {
			unsigned int index = VM_FAULT_GET_HINDEX(fault);

			/* Without a huge-page pool: the sizes in their usual order, 2M and 1G. */
			lsb = &hstate_index_to_shift ? hstate_index_to_shift(index) :
			      index ? PUD_SHIFT : PMD_SHIFT;
		}
		if (fault & VM_FAULT_HWPOISON)
			lsb = PAGE_SHIFT;
		force_sig_mceerr(BUS_MCEERR_AR, (void __user *)address, (short)lsb);
		return;
	}
	force_sig_fault(SIGBUS, BUS_ADRERR, (void __user *)address);
}

/*
 * Whether the fault must end now for a signal: the handler dropped the lock to wait and a fatal
 * signal, or for user mode any signal, is pending.
 */
static bool fault_signal_pending(vm_fault_t fault, struct pt_regs *regs)
{
	if (!(fault & VM_FAULT_RETRY))
		return false;
	if (fatal_signal_pending(current))
		return true;
	return user_mode(regs) && signal_pending(current);
}

static bool faulthandler_disabled(void)
{
	return pagefault_disabled() || in_atomic();
}

void do_user_addr_fault(struct pt_regs *regs, unsigned long error_code, unsigned long address)
{
	struct task_struct *tsk = current;
	struct mm_struct *mm = tsk->mm;
	struct vm_area_struct *vma;
	unsigned int flags;
	vm_fault_t fault;

	/* The kernel never executes user code: an erratum, or a bug (no fix-up applies). */
	if ((error_code & (X86_PF_USER | X86_PF_INSTR)) == X86_PF_INSTR) {
		if (is_errata93(regs, address))
			return;
		page_fault_oops(regs, error_code, address);
		return;
	}

	if (WARN_ON_ONCE(kprobe_page_fault(regs, X86_TRAP_PF)))
		return;

	/* A reserved bit in a user page table: the tables are corrupt. */
	if (error_code & X86_PF_RSVD) {
		pgtable_bad(regs, error_code, address);
		return;
	}

	/*
	 * With SMAP, kernel code touches user memory only inside a user-access window (EFLAGS.AC
	 * set).  Outside one it is a bug, exception-table entry or not.
	 */
	if ((__read_cr4() & X86_CR4_SMAP) && !(error_code & X86_PF_USER) &&
	    !(regs->flags & X86_EFLAGS_AC)) {
		page_fault_oops(regs, error_code, address);
		return;
	}

	/* In atomic context, with faults disabled, or without an address space: no waiting. */
	if (faulthandler_disabled() || !mm) {
		bad_area_nosemaphore(regs, error_code, address);
		return;
	}

	/* Sleeping to resolve a fault needs interrupts; a caller that had them off is wrong. */
	if (WARN_ON_ONCE(!(regs->flags & X86_EFLAGS_IF))) {
		bad_area_nosemaphore(regs, error_code, address);
		return;
	}

	local_irq_enable();
	perf_sw_event(PERF_COUNT_SW_PAGE_FAULTS, 1, regs, address);

	flags = fault_flags_of(error_code, user_mode(regs));

	if ((address & PAGE_MASK) == VSYSCALL_ADDR) {
		if (emulate_vsyscall(error_code, regs, address))
			return;
	}

	if (!(flags & FAULT_FLAG_USER))
		goto lock_mmap;

	vma = lock_vma_under_rcu(mm, address);
	if (!vma)
		goto lock_mmap;

	if (access_error(error_code, vma)) {
		bad_area_access_error(regs, error_code, address, NULL, vma);
		return;
	}
	fault = handle_mm_fault(vma, address, flags | FAULT_FLAG_VMA_LOCK, regs);
	if (!(fault & (VM_FAULT_RETRY | VM_FAULT_COMPLETED)))
		vma_end_read(vma);
	if (!(fault & VM_FAULT_RETRY))
		goto done;
	if (fault & VM_FAULT_MAJOR)
		flags |= FAULT_FLAG_TRIED;
	if (fault_signal_pending(fault, regs)) {
		if (!user_mode(regs))
			kernelmode_fixup_or_oops(regs, error_code, address);
		return;
	}

lock_mmap:
retry:
	vma = lock_mm_and_find_vma(mm, address, regs);
	if (!vma) {
		bad_area_nosemaphore(regs, error_code, address);
		return;
	}
	if (access_error(error_code, vma)) {
		bad_area_access_error(regs, error_code, address, mm, vma);
		return;
	}

	/* The handler may drop the lock (RETRY, COMPLETED): then it is not ours to release. */
	fault = handle_mm_fault(vma, address, flags, regs);
	if (fault_signal_pending(fault, regs)) {
		if (!user_mode(regs))
			kernelmode_fixup_or_oops(regs, error_code, address);
		return;
	}
	if (fault & VM_FAULT_COMPLETED)
		return;
	if (fault & VM_FAULT_RETRY) {
		flags |= FAULT_FLAG_TRIED;
		goto retry;
	}
	mmap_read_unlock(mm);

done:
	if (!(fault & VM_FAULT_ERROR))
		return;

	if (fatal_signal_pending(current) && !user_mode(regs)) {
		kernelmode_fixup_or_oops(regs, error_code, address);
		return;
	}

	if (fault & VM_FAULT_OOM) {
		if (!user_mode(regs)) {
			kernelmode_fixup_or_oops(regs, error_code, address);
			return;
		}
		/* The task retries the access, or the out-of-memory killer ends it. */
		if (&pagefault_out_of_memory)
			pagefault_out_of_memory();
	} else if (fault & (VM_FAULT_SIGBUS | VM_FAULT_HWPOISON | VM_FAULT_HWPOISON_LARGE)) {
		do_sigbus(regs, error_code, address, fault);
	} else if (fault & VM_FAULT_SIGSEGV) {
		bad_area_nosemaphore(regs, error_code, address);
	} else {
		BUG();
	}
}

void do_kern_addr_fault(struct pt_regs *regs, unsigned long error_code, unsigned long address)
{
	/* Protection keys apply to user pages only. */
	WARN_ON_ONCE(error_code & X86_PF_PK);

	if (spurious_kernel_fault(error_code, address))
		return;
	if (WARN_ON_ONCE(kprobe_page_fault(regs, X86_TRAP_PF)))
		return;
	/* Kernel addresses have no VMAs: a fix-up, or a bug. */
	bad_area_nosemaphore(regs, error_code, address);
}

/* A fault on a page the MMIO tracer armed is the tracer's. */
static int kmmio_fault(struct pt_regs *regs, unsigned long addr)
{
	if (&kmmio_count && &kmmio_handler && kmmio_count)
		return kmmio_handler(regs, addr);
	return 0;
}

static void handle_page_fault(struct pt_regs *regs, unsigned long error_code,
			      unsigned long address)
{
	if (fault_in_kernel_space(address))
		do_kern_addr_fault(regs, error_code, address);
	else
		do_user_addr_fault(regs, error_code, address);
	/* The user-address leg may have enabled interrupts. */
	local_irq_disable();
}

void exc_page_fault(struct pt_regs *regs, unsigned long error_code)
{
	/* Without FRED, the processor leaves the address in CR2. */
	unsigned long address = read_cr2();
	irqentry_state_t state;

	/* The hypervisor's "page not present yet" notification is not a fault of ours. */
	if (&__zph_handle_async_pf && __zph_handle_async_pf(regs, (u32)address))
		return;

	state = irqentry_enter(regs);
	if (kmmio_fault(regs, address) == 1) {
		irqentry_exit(regs, state);
		return;
	}
	handle_page_fault(regs, error_code, address);
	irqentry_exit(regs, state);
}
