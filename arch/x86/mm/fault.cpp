/*
 * Page faults, and the report of a kernel fault nothing resolves.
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
#include <norvu/sched.h>
#include <norvu/uaccess.h>
#include <arch/cpu_entry_area.h>
#include <arch/desc.h>
#include <arch/extable.h>
#include <arch/page_types.h>
#include <arch/pgtable_types.h>
#include <arch/processor.h>
#include <arch/processor-flags.h>
#include <arch/sections.h>
#include <arch/special_insns.h>
#include <arch/traps.h>

#define SIGKILL		9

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

void exc_page_fault(struct pt_regs *regs, unsigned long error_code)
{
	unsigned long address = read_cr2();

	/*
	 * Nothing maps pages on demand yet.  A reserved bit in a user address's tables means they
	 * are corrupt, whoever touched them; otherwise a fix-up, or a bug.
	 */
	if ((error_code & X86_PF_RSVD) && address < TASK_SIZE_MAX) {
		pgtable_bad(regs, error_code, address);
		return;
	}
	if (!user_mode(regs) && fixup_exception(regs, X86_TRAP_PF, error_code, address))
		return;
	page_fault_oops(regs, error_code, address);
}
