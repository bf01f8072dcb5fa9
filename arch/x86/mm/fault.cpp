/*
 * Page faults.  Until the memory manager handles them, every page fault is resolved by the
 * exception tables or is a bug: the report below names the address, decodes the error code
 * and walks the page tables, then the kernel oopses.
 */
#include <norvu/kernel.h>
#include <norvu/bug.h>
#include <arch/cpu_entry_area.h>
#include <arch/desc.h>
#include <arch/extable.h>
#include <arch/page_types.h>
#include <arch/pgtable_types.h>
#include <arch/processor.h>
#include <arch/sections.h>
#include <arch/special_insns.h>
#include <arch/traps.h>

/* Whether the page-table page at physical @pa can be read through the direct map. */
static bool table_readable(unsigned long pa)
{
	return pa < EARLY_DIRECT_MAP_SIZE;
}

void dump_pagetable(unsigned long address)
{
	static const char *const names[] = { "PGD", "P4D", "PUD", "PMD", "PTE" };
	static const int shifts[] = { PGDIR_SHIFT, PGDIR_SHIFT, PUD_SHIFT, PMD_SHIFT, PAGE_SHIFT };
	unsigned long table = __read_cr3() & PTE_PFN_MASK;
	unsigned long entry = 0;

	for (int level = 0; level < 5; level++) {
		if (level != 1) {	/* the P4D level is folded into the PGD */
			if (!table_readable(table)) {
				printk(KERN_INFO "BAD\n");
				return;
			}
			entry = ((unsigned long *)__va(table))[(address >> shifts[level]) & 511];
		}
		if (level == 0)
			printk(KERN_INFO "%s %lx ", names[level], entry);
		else
			pr_cont("%s %lx%s", names[level], entry, level == 4 ? "" : " ");
		if (!(entry & _PAGE_PRESENT) || (level >= 2 && level < 4 && (entry & _PAGE_PSE)))
			break;
		table = entry & PTE_PFN_MASK;
	}
	pr_cont("\n");
}

static void show_ldttss(const struct desc_ptr *gdt, const char *name, u16 index)
{
	u32 offset = (index >> 3) * 8;
	const struct ldttss_desc *desc;

	if (index == 0) {
		printk(KERN_ALERT "%s: NULL\n", name);
		return;
	}
	if (offset + sizeof(struct ldttss_desc) >= gdt->size) {
		printk(KERN_ALERT "%s: 0x%hx -- out of bounds\n", name, index);
		return;
	}
	desc = (const struct ldttss_desc *)(gdt->address + offset);
	unsigned long addr = desc->base0 | ((unsigned long)desc->base1 << 16) |
			     ((unsigned long)desc->base2 << 24) |
			     ((unsigned long)desc->base3 << 32);
	printk(KERN_ALERT "%s: 0x%hx -- base=0x%lx limit=0x%x\n", name, index, addr,
	       desc->limit0 | ((unsigned int)desc->limit1 << 16));
}

static void show_fault_oops(struct pt_regs *regs, unsigned long error_code,
			    unsigned long address)
{
	if (address < PAGE_SIZE && !user_mode(regs))
		printk(KERN_ALERT "BUG: kernel NULL pointer dereference, address: %016lx\n",
		       address);
	else
		printk(KERN_ALERT "BUG: unable to handle page fault for address: %016lx\n",
		       address);

	printk(KERN_ALERT "#PF: %s %s in %s mode\n",
	       (error_code & X86_PF_USER) ? "user" : "supervisor",
	       (error_code & X86_PF_INSTR) ? "instruction fetch" :
	       (error_code & X86_PF_WRITE) ? "write access" : "read access",
	       user_mode(regs) ? "user" : "kernel");
	printk(KERN_ALERT "#PF: error_code(0x%04lx) - %s\n", error_code,
	       !(error_code & X86_PF_PROT) ? "not-present page" :
	       (error_code & X86_PF_RSVD) ? "reserved bit violation" :
	       (error_code & X86_PF_PK) ? "protection keys violation" :
	       (error_code & X86_PF_RMP) ? "RMP violation" : "permissions violation");

	if (!(error_code & X86_PF_USER) && user_mode(regs)) {
		struct desc_ptr idt, gdt;
		u16 ldtr, tr;

		store_idt(&idt);
		store_gdt(&gdt);
		printk(KERN_ALERT "IDT: 0x%lx (limit=0x%hx) GDT: 0x%lx (limit=0x%hx)\n",
		       idt.address, idt.size, gdt.address, gdt.size);
		__asm__ __volatile__("sldt %0" : "=r"(ldtr));
		show_ldttss(&gdt, "LDTR", ldtr);
		__asm__ __volatile__("str %0" : "=r"(tr));
		show_ldttss(&gdt, "TR", tr);
	}
	dump_pagetable(address);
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

	if (!user_mode(regs) && is_vmalloc_addr((void *)address)) {
		struct stack_info info;

		/* A stack that ran into the guard page below it. */
		if (!get_stack_info_noinstr((unsigned long *)address, nullptr, &info) &&
		    get_stack_info_noinstr((unsigned long *)(address + PAGE_SIZE), nullptr, &info))
			handle_stack_overflow_on_df_stack(regs, address, &info);
	}

	flags = oops_begin();
	show_fault_oops(regs, error_code, address);
	sig = 9;	/* SIGKILL */
	if (__die("Oops", regs, error_code))
		sig = 0;
	printk(KERN_DEFAULT "CR2: %016lx\n", address);
	oops_end(flags, regs, sig);
}

void exc_page_fault(struct pt_regs *regs, unsigned long error_code)
{
	unsigned long address = read_cr2();

	/* Nothing maps pages on demand yet: a fix-up, or a bug. */
	if (!user_mode(regs) && fixup_exception(regs, X86_TRAP_PF, error_code, address))
		return;
	page_fault_oops(regs, error_code, address);
}
