/*
 * The CPU entry areas.  The region has one top-level slot; its page tables are static until
 * there is a page allocator to take them from: they cover the IDT alias and the boot CPU's
 * area, which is all that runs before other CPUs are brought up.
 */
#include <norvu/kernel.h>
#include <norvu/init.h>
#include <norvu/string.h>
#include <arch/cpu_entry_area.h>
#include <arch/cpufeature.h>
#include <arch/desc.h>
#include <arch/pgtable_types.h>
#include <arch/processor.h>
#include <arch/special_insns.h>

DEFINE_PER_CPU(struct cea_exception_stacks *, cea_exception_stacks);
DEFINE_PER_CPU(unsigned int, _cea_offset);

/* The backing store of each CPU's exception stacks and entry stack. */
static DEFINE_PER_CPU_PAGE_ALIGNED(struct exception_stacks, exception_stacks);
static DEFINE_PER_CPU_PAGE_ALIGNED(struct entry_stack_page, entry_stack_storage);

extern "C" unsigned long early_top_pgt[PTRS_PER_PGD];

/* Page tables of the region: one PUD, one PMD and one PTE page reach the first 2 MiB. */
static unsigned long cea_pud[PTRS_PER_PUD] __page_aligned_bss;
static unsigned long cea_pmd[PTRS_PER_PMD] __page_aligned_bss;
static unsigned long cea_pte[PTRS_PER_PTE] __page_aligned_bss;

/* The first 2 MiB of the region: the IDT page and the boot CPU's area. */
#define CEA_STATIC_SIZE		(PTRS_PER_PTE * PAGE_SIZE)
static_assert(PAGE_SIZE + CPU_ENTRY_AREA_SIZE <= CEA_STATIC_SIZE);

struct cpu_entry_area *get_cpu_entry_area(int cpu)
{
	unsigned long va = CPU_ENTRY_AREA_PER_CPU +
			   (unsigned long)per_cpu(_cea_offset, cpu) * CPU_ENTRY_AREA_SIZE;

	return (struct cpu_entry_area *)va;
}

void cea_set_pte(void *cea_vaddr, phys_addr_t pa, u64 prot)
{
	unsigned long va = (unsigned long)cea_vaddr;
	unsigned long idx = (va - CPU_ENTRY_AREA_BASE) >> PAGE_SHIFT;

	if (va < CPU_ENTRY_AREA_BASE || idx >= PTRS_PER_PTE)
		panic("cpu_entry_area: %#lx beyond the boot area", va);

	/* Global only where the processor has global pages, and only on present entries. */
	if (!boot_cpu_has(X86_FEATURE_PGE) || !(prot & _PAGE_PRESENT))
		prot &= ~(u64)_PAGE_GLOBAL;
	prot &= __supported_pte_mask;
	cea_pte[idx] = (pa & PTE_PFN_MASK) | prot;
	__asm__ __volatile__("invlpg (%0)" : : "r"(va) : "memory");
}

static void __init cea_map_percpu_pages(void *cea_vaddr, void *ptr, int pages, u64 prot)
{
	for (; pages; pages--, cea_vaddr = (char *)cea_vaddr + PAGE_SIZE,
		      ptr = (char *)ptr + PAGE_SIZE)
		cea_set_pte(cea_vaddr, __pa(ptr), prot);
}

static void __init setup_cpu_entry_area(int cpu)
{
	struct cpu_entry_area *cea = get_cpu_entry_area(cpu);
	struct exception_stacks *estacks = &per_cpu(exception_stacks, cpu);

	cea_set_pte(cea->gdt, __pa(get_cpu_gdt_rw(cpu)), __PAGE_KERNEL_RO);
	cea_map_percpu_pages(&cea->entry_stack_page, &per_cpu(entry_stack_storage, cpu), 1,
			     __PAGE_KERNEL);
	/* The processor never writes the TSS in long mode: read-only is enough. */
	cea_map_percpu_pages(&cea->tss, &per_cpu(cpu_tss_rw, cpu),
			     sizeof(struct tss_struct) / PAGE_SIZE, __PAGE_KERNEL_RO);

	/* The exception stacks; the guards and the VC stacks (SEV-ES only) stay unmapped. */
	cea_map_percpu_pages(cea->estacks.DF_stack, estacks->DF_stack, EXCEPTION_STKSZ / PAGE_SIZE,
			     __PAGE_KERNEL);
	cea_map_percpu_pages(cea->estacks.NMI_stack, estacks->NMI_stack,
			     EXCEPTION_STKSZ / PAGE_SIZE, __PAGE_KERNEL);
	cea_map_percpu_pages(cea->estacks.DB_stack, estacks->DB_stack, EXCEPTION_STKSZ / PAGE_SIZE,
			     __PAGE_KERNEL);
	cea_map_percpu_pages(cea->estacks.MCE_stack, estacks->MCE_stack,
			     EXCEPTION_STKSZ / PAGE_SIZE, __PAGE_KERNEL);
	per_cpu(cea_exception_stacks, cpu) = &cea->estacks;
}

void __init setup_cpu_entry_areas(void)
{
	memset(cea_pud, 0, sizeof(cea_pud));
	memset(cea_pmd, 0, sizeof(cea_pmd));
	memset(cea_pte, 0, sizeof(cea_pte));
	cea_pud[0] = __pa(cea_pmd) | _KERNPG_TABLE;
	cea_pmd[0] = __pa(cea_pte) | _KERNPG_TABLE;
	early_top_pgt[PGD_INDEX_CPU_ENTRY_AREA] = __pa(cea_pud) | _KERNPG_TABLE;

	/* Only the boot CPU so far: slot 0. */
	per_cpu(_cea_offset, 0) = 0;
	setup_cpu_entry_area(0);
}
