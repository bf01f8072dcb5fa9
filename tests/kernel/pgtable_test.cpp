/*
 * Page-table pages and entries on the running machine: top-level tables with the kernel half
 * and pgd_list, table-page accounting, the unmapping batch, the accessed/dirty helpers on a
 * live kernel mapping (the processor sets the bits), and the native slots of the paravirtual
 * table against the instructions themselves.
 */
#include <norvu/errno.h>
#include <norvu/irqflags.h>
#include <norvu/ktest.h>
#include <norvu/list.h>
#include <norvu/mm.h>
#include <norvu/mm_types.h>
#include <norvu/mmzone.h>
#include <norvu/pgalloc.h>
#include <norvu/smp.h>
#include <norvu/spinlock.h>
#include <norvu/string.h>
#include <norvu/vmstat.h>
#include <norvu/workqueue.h>
#include <arch/cpufeature.h>
#include <arch/fixmap.h>
#include <arch/msr.h>
#include <arch/paravirt.h>
#include <arch/pgalloc.h>
#include <arch/pgtable.h>
#include <arch/processor.h>
#include <arch/special_insns.h>
#include <arch/tlb.h>
#include <arch/tlbflush.h>

/* NR_PAGETABLE of node 0 with this CPU's unfolded difference added. */
static long nr_pagetable(void)
{
	struct pglist_data *pgdat = NODE_DATA(0);
	long x = atomic_long_read(&pgdat->vm_stat[NR_PAGETABLE]);
	int cpu;

	for_each_online_cpu(cpu)
		x += per_cpu_ptr(pgdat->per_cpu_nodestats, cpu)->vm_node_stat_diff[NR_PAGETABLE];
	return x;
}

static bool on_pgd_list(pgd_t *pgd)
{
	struct ptdesc *want = virt_to_ptdesc(pgd), *pt;
	unsigned long flags;
	bool found = false;

	spin_lock_irqsave(&pgd_lock, flags);
	list_for_each_entry(pt, &pgd_list, pt_list)
		if (pt == want)
			found = true;
	spin_unlock_irqrestore(&pgd_lock, flags);
	return found;
}

static unsigned int pgd_pages(void)
{
	return boot_cpu_has(X86_FEATURE_PTI) ? 2 : 1;
}

KTEST(pgtable, pgd_alloc_copies_the_kernel_half_and_joins_the_list)
{
	struct mm_struct mm = {};
	long before = nr_pagetable();
	pgd_t *pgd = pgd_alloc(&mm);

	KASSERT_NE(pgd, (pgd_t *)nullptr);
	KEXPECT_EQ(mm.pgd, pgd);
	KEXPECT_EQ(nr_pagetable(), before + (long)pgd_pages());
	KEXPECT_TRUE(PageTable(virt_to_page(pgd)));
	KEXPECT_FALSE(ptdesc_test_kernel(virt_to_ptdesc(pgd)));
	KEXPECT_EQ(pgd_page_get_mm(virt_to_page(pgd)), &mm);

	unsigned int boundary = KERNEL_PGD_BOUNDARY, differ = 0, user = 0;
	KEXPECT_EQ(boundary, (unsigned int)PGD_INDEX_PAGE_OFFSET);
	for (unsigned int i = 0; i < PTRS_PER_PGD; i++) {
		if (i >= boundary)
			differ += native_pgd_val(pgd[i]) != native_pgd_val(init_top_pgt[i]);
		else
			user += native_pgd_val(pgd[i]) != 0;
	}
	KEXPECT_EQ(differ, 0u);
	KEXPECT_EQ(user, 0u);
	/* The reference table has a kernel half to copy: the direct map at least. */
	KEXPECT_TRUE(pgd_present(pgd[boundary]));

	/* Newest first. */
	KEXPECT_TRUE(on_pgd_list(pgd));
	KEXPECT_EQ(list_first_entry(&pgd_list, struct ptdesc, pt_list), virt_to_ptdesc(pgd));

	pgd_free(&mm, pgd);
	KEXPECT_FALSE(on_pgd_list(pgd));
	KEXPECT_EQ(nr_pagetable(), before);
}

static int refuse_pgd(struct mm_struct *mm)
{
	(void)mm;
	return -ENOMEM;
}

KTEST(pgtable, pgd_alloc_refused_by_the_hook_leaves_nothing_behind)
{
	struct mm_struct mm = {};
	long before = nr_pagetable();
	int (*saved)(struct mm_struct *) = pv_ops.mmu.pgd_alloc;

	pv_ops.mmu.pgd_alloc = refuse_pgd;
	pgd_t *pgd = pgd_alloc(&mm);
	pv_ops.mmu.pgd_alloc = saved;
	KEXPECT_EQ(pgd, (pgd_t *)nullptr);
	KEXPECT_EQ(mm.pgd, (pgd_t *)nullptr);
	KEXPECT_EQ(nr_pagetable(), before);
}

KTEST(pgtable, kernel_top_level_table_is_flagged_and_uncharged)
{
	pgd_t *saved = init_mm.pgd;
	pgd_t *pgd = pgd_alloc(&init_mm);

	/* pgd_alloc() stores the new table: put the reference table back at once. */
	init_mm.pgd = saved;
	KASSERT_NE(pgd, (pgd_t *)nullptr);
	KEXPECT_TRUE(ptdesc_test_kernel(virt_to_ptdesc(pgd)));
	KEXPECT_EQ(pgd_page_get_mm(virt_to_page(pgd)), &init_mm);
	pgd_free(&init_mm, pgd);
	KEXPECT_FALSE(on_pgd_list(pgd));
}

KTEST(pgtable, lower_tables_are_zeroed_typed_and_counted)
{
	struct mm_struct mm = {};
	long before = nr_pagetable();

	struct page *pte_page = pte_alloc_one(&mm);
	KASSERT_NE(pte_page, (struct page *)nullptr);
	KEXPECT_TRUE(PageTable(pte_page));
	KEXPECT_EQ(memchr_inv(page_address(pte_page), 0, PAGE_SIZE), (void *)nullptr);
	KEXPECT_FALSE(ptdesc_test_kernel(page_ptdesc(pte_page)));
	KEXPECT_FALSE(spin_is_locked(&page_ptdesc(pte_page)->ptl));

	pte_t *kpte = pte_alloc_one_kernel(&init_mm);
	KASSERT_NE(kpte, (pte_t *)nullptr);
	KEXPECT_TRUE(ptdesc_test_kernel(virt_to_ptdesc(kpte)));

	pmd_t *pmd = pmd_alloc_one(&mm, 0);
	pud_t *pud = pud_alloc_one(&init_mm, 0);
	KASSERT_NE(pmd, (pmd_t *)nullptr);
	KASSERT_NE(pud, (pud_t *)nullptr);
	KEXPECT_FALSE(ptdesc_test_kernel(virt_to_ptdesc(pmd)));
	KEXPECT_TRUE(ptdesc_test_kernel(virt_to_ptdesc(pud)));
	KEXPECT_EQ(nr_pagetable(), before + 4);

	pte_free(&mm, pte_page);
	pte_free_kernel(&init_mm, kpte);
	pmd_free(&mm, pmd);
	pud_free(&init_mm, pud);
	KEXPECT_EQ(nr_pagetable(), before);
}

KTEST(pgtable, kernel_tables_are_freed_later_by_the_work_item)
{
	pte_t *kpte = pte_alloc_one_kernel(&init_mm);
	struct mm_struct mm = {};
	struct page *user = pte_alloc_one(&mm);

	KASSERT_NE(kpte, (pte_t *)nullptr);
	KASSERT_NE(user, (struct page *)nullptr);
	struct page *page = virt_to_page(kpte);

	pte_free_kernel(&init_mm, kpte);
	KEXPECT_FALSE(PageTable(page));
	KEXPECT_FALSE(ptdesc_test_kernel(page_ptdesc(page)));
	KEXPECT_EQ(page_ref_count(page), 1);	/* still held: queued */
	pte_free(&mm, user);
	KEXPECT_EQ(page_ref_count(user), 0);	/* user tables go at once */
	workqueue_run_pending();
	KEXPECT_EQ(page_ref_count(page), 0);
}

KTEST(pgtable, unmapping_batch_frees_tables_after_the_flush)
{
	struct mm_struct mm = {};
	struct mmu_gather tlb;
	long before = nr_pagetable();
	pgd_t *pgd = pgd_alloc(&mm);
	struct page *pte_page = pte_alloc_one(&mm);
	pmd_t *pmd = pmd_alloc_one(&mm, 0);

	KASSERT_NE(pgd, (pgd_t *)nullptr);
	KASSERT_NE(pte_page, (struct page *)nullptr);
	KASSERT_NE(pmd, (pmd_t *)nullptr);
	u64 gen = (u64)atomic64_read(&mm.context.tlb_gen);

	tlb_gather_mmu(&tlb, &mm);
	pte_free_tlb(&tlb, pte_page, 0x400000);
	__pmd_free_tlb(&tlb, pmd, 0x400000);
	KEXPECT_TRUE(tlb.freed_tables);
	KEXPECT_EQ(tlb.start, 0x400000ul);
	KEXPECT_EQ(tlb.end, 0x600000ul);
	/* Queued, not yet freed. */
	KEXPECT_TRUE(PageTable(pte_page));
	KEXPECT_EQ(nr_pagetable(), before + (long)pgd_pages() + 2);
	tlb_finish_mmu(&tlb);
	KEXPECT_GT((u64)atomic64_read(&mm.context.tlb_gen), gen);
	KEXPECT_EQ(nr_pagetable(), before + (long)pgd_pages());
	pgd_free(&mm, pgd);
	KEXPECT_EQ(nr_pagetable(), before);
}

KTEST(pgtable, freeing_tables_below_kernel_entries)
{
	long before = nr_pagetable();
	pud_t *pud = pud_alloc_one(&init_mm, 0);
	pmd_t *pmd = pmd_alloc_one(&init_mm, 0);
	pte_t *pte1 = pte_alloc_one_kernel(&init_mm);
	pte_t *pte2 = pte_alloc_one_kernel(&init_mm);

	KASSERT_NE(pud, (pud_t *)nullptr);
	KASSERT_NE(pmd, (pmd_t *)nullptr);
	KASSERT_NE(pte1, (pte_t *)nullptr);
	KASSERT_NE(pte2, (pte_t *)nullptr);
	pud_populate(&init_mm, &pud[3], pmd);
	pmd_populate_kernel(&init_mm, &pmd[0], pte1);
	pmd_populate_kernel(&init_mm, &pmd[511], pte2);
	KEXPECT_EQ(nr_pagetable(), before + 4);

	/* One PTE table out from under its PMD entry. */
	pte_t *pte3 = pte_alloc_one_kernel(&init_mm);
	KASSERT_NE(pte3, (pte_t *)nullptr);
	pmd_populate_kernel(&init_mm, &pmd[7], pte3);
	KEXPECT_EQ(pmd_free_pte_page(&pmd[7], fix_to_virt(FIX_DBGP_BASE)), 1);
	KEXPECT_TRUE(pmd_none(pmd[7]));
	KEXPECT_EQ(nr_pagetable(), before + 4);

	/* The PMD table and both PTE tables below the PUD entry. */
	KEXPECT_EQ(pud_free_pmd_page(&pud[3], fix_to_virt(FIX_DBGP_BASE)), 1);
	KEXPECT_TRUE(pud_none(pud[3]));
	KEXPECT_EQ(nr_pagetable(), before + 1);
	pud_free(&init_mm, pud);
	KEXPECT_EQ(nr_pagetable(), before);
}

KTEST(pgtable, flushing_young_and_invalidate_helpers)
{
	struct mm_struct mm = {};
	struct vm_area_struct vma = { 0x40000000UL, 0x80000000UL, &mm, 0 };
	u64 gen = (u64)atomic64_read(&mm.context.tlb_gen);

	pmd_t pmd = native_make_pmd(0x40200000UL | _PAGE_PRESENT | _PAGE_PSE | _PAGE_ACCESSED);
	KEXPECT_EQ(pmdp_clear_flush_young(&vma, 0x40200000UL, &pmd), 1);
	KEXPECT_FALSE(pmd_young(pmd));
	u64 after_young = (u64)atomic64_read(&mm.context.tlb_gen);
	KEXPECT_EQ(after_young, gen + 1);
	/* Not young: no flush. */
	KEXPECT_EQ(pmdp_clear_flush_young(&vma, 0x40200000UL, &pmd), 0);
	KEXPECT_EQ((u64)atomic64_read(&mm.context.tlb_gen), after_young);

	pud_t pud = native_make_pud(0x40000000UL | _PAGE_PRESENT | _PAGE_PSE | _PAGE_RW);
	pud_t old = pudp_invalidate(&vma, 0x40000000UL, &pud);
	KEXPECT_EQ(native_pud_val(old), 0x40000000UL | _PAGE_PRESENT | _PAGE_PSE | _PAGE_RW);
	KEXPECT_FALSE(pud_present(pud));
	KEXPECT_EQ(pud_pfn(pud), 0x40000000UL >> PAGE_SHIFT);
	KEXPECT_EQ((u64)atomic64_read(&mm.context.tlb_gen), after_young + 1);
}

/* The last-level entry of a kernel address mapped with 4 KiB pages. */
static pte_t *kernel_pte(unsigned long addr)
{
	pgd_t *pgd = pgd_offset_k(addr);

	if (!pgd_present(*pgd))
		return NULL;
	pud_t *pud = pud_offset(p4d_offset(pgd, addr), addr);
	if (!pud_present(*pud) || pud_leaf(*pud))
		return NULL;
	pmd_t *pmd = pmd_offset(pud, addr);
	if (!(native_pmd_val(*pmd) & _PAGE_PRESENT) || pmd_leaf(*pmd))
		return NULL;
	return pte_offset_kernel(pmd, addr);
}

/*
 * The live mapping: a fixed-address slot, the one kernel mapping made with a 4 KiB entry of its
 * own, over a page of our own.
 */
KTEST(pgtable, young_and_dirty_helpers_on_a_live_mapping)
{
	unsigned long *page = (unsigned long *)get_zeroed_page(GFP_KERNEL);
	unsigned long addr = fix_to_virt(FIX_DBGP_BASE);
	volatile char *buf = (volatile char *)addr;
	struct vm_area_struct vma = { addr, addr + PAGE_SIZE, &init_mm, 0 };

	KASSERT_NE(page, (unsigned long *)nullptr);
	set_fixmap(FIX_DBGP_BASE, __pa(page));
	pte_t *ptep = kernel_pte(addr);
	KASSERT_NE(ptep, (pte_t *)nullptr);
	KEXPECT_EQ(pte_pfn(ptep_get(ptep)), page_to_pfn(virt_to_page(page)));

	/* Start clean and old, with no cached translation. */
	set_pte(ptep, pte_mkold(pte_mkclean(ptep_get(ptep))));
	flush_tlb_one_kernel(addr);
	KEXPECT_EQ(ptep_test_and_clear_young(&vma, addr, ptep), 0);

	/* A read makes the processor set the accessed bit, but not the dirty bit. */
	(void)buf[0];
	KEXPECT_TRUE(pte_young(ptep_get(ptep)));
	KEXPECT_FALSE(pte_dirty(ptep_get(ptep)));
	KEXPECT_EQ(ptep_test_and_clear_young(&vma, addr, ptep), 1);
	KEXPECT_EQ(ptep_test_and_clear_young(&vma, addr, ptep), 0);

	/* A write, after the flush, sets both. */
	flush_tlb_one_kernel(addr);
	buf[1] = 7;
	KEXPECT_TRUE(pte_dirty(ptep_get(ptep)));
	KEXPECT_EQ(ptep_clear_flush_young(&vma, addr, ptep), 1);
	KEXPECT_EQ(((volatile char *)page)[1], 7);

	/* Access flags: a differing entry is reported, and stored only when dirty is asked. */
	pte_t young = pte_mkyoung(ptep_get(ptep));
	KEXPECT_EQ(ptep_set_access_flags(&vma, addr, ptep, young, 0), 1);
	KEXPECT_FALSE(pte_young(ptep_get(ptep)));
	KEXPECT_EQ(ptep_set_access_flags(&vma, addr, ptep, young, 1), 1);
	KEXPECT_TRUE(pte_young(ptep_get(ptep)));
	KEXPECT_EQ(ptep_set_access_flags(&vma, addr, ptep, young, 1), 0);

	clear_fixmap(FIX_DBGP_BASE);
	KEXPECT_TRUE(pte_none(ptep_get(ptep)));
	free_page((unsigned long)page);
}

KTEST(pgtable, fixmap_slot_maps_the_page_it_is_given)
{
	unsigned long *page = (unsigned long *)get_zeroed_page(GFP_KERNEL);
	int before = fixmaps_set;

	KASSERT_NE(page, (unsigned long *)nullptr);
	page[3] = 0x5a5a1234UL;
	set_fixmap(FIX_DBGP_BASE, __pa(page));
	KEXPECT_EQ(fixmaps_set, before + 1);
	KEXPECT_EQ(((volatile unsigned long *)fix_to_virt(FIX_DBGP_BASE))[3], 0x5a5a1234UL);
	clear_fixmap(FIX_DBGP_BASE);
	free_page((unsigned long)page);
}

KTEST(pvops, native_cpu_slots_return_what_the_instructions_give)
{
	KEXPECT_EQ(read_cr0(), native_read_cr0());
	KEXPECT_EQ(__read_cr3(), __native_read_cr3());
	KEXPECT_EQ(get_debugreg(7), native_read_dr7());
	KEXPECT_EQ(get_debugreg(6), native_read_dr6());
	KEXPECT_EQ(paravirt_read_msr(MSR_EFER), native_read_msr(MSR_EFER));

	int err = -1;
	KEXPECT_EQ(paravirt_read_msr_safe(MSR_EFER, &err), native_read_msr(MSR_EFER));
	KEXPECT_EQ(err, 0);

	unsigned int a = 0, b, c = 0, d, na = 0, nb, nc = 0, nd;
	pv_ops.cpu.cpuid(&a, &b, &c, &d);
	native_cpuid(&na, &nb, &nc, &nd);
	KEXPECT_EQ(a, na);
	KEXPECT_EQ(b, nb);
	KEXPECT_EQ(d, nd);

	/* CR2 round trip, interrupts off so that no fault changes it meanwhile. */
	unsigned long flags, cr2;
	local_irq_save(flags);
	cr2 = read_cr2();
	write_cr2(0x12345000UL);
	unsigned long seen = pv_native_read_cr2();
	unsigned long seen_native = native_read_cr2();
	write_cr2(cr2);
	local_irq_restore(flags);
	KEXPECT_EQ(seen, 0x12345000UL);
	KEXPECT_EQ(seen_native, 0x12345000UL);

	KEXPECT_TRUE(pv_is_native_spin_unlock());
	KEXPECT_TRUE(pv_is_native_vcpu_is_preempted());
}

/*
 * Interrupts stay off here: the legacy timer would arrive on an exception vector.  So the flag
 * slots are checked against the flag as it is, and the enabling wrapper by its code.
 */
KTEST(pvops, native_irq_slots_follow_the_interrupt_flag)
{
	unsigned long flags;

	local_irq_save(flags);
	KEXPECT_EQ(pv_ops.irq.save_fl(), native_save_fl());
	KEXPECT_EQ(pv_ops.irq.save_fl() & X86_EFLAGS_IF, 0ul);
	KEXPECT_TRUE(irqs_disabled());
	pv_ops.irq.irq_disable();
	KEXPECT_EQ(native_save_fl() & X86_EFLAGS_IF, 0ul);
	KEXPECT_EQ(arch_local_save_flags(), native_save_fl());

	/* sti; ret and cli; ret: nothing else is touched. */
	const u8 *enable = (const u8 *)pv_ops.irq.irq_enable.func;
	const u8 *disable = (const u8 *)pv_ops.irq.irq_disable.func;
	KEXPECT_EQ(enable[0], 0xfb);
	KEXPECT_EQ(enable[1], 0xc3);
	KEXPECT_EQ(disable[0], 0xfa);
	KEXPECT_EQ(disable[1], 0xc3);
	local_irq_restore(flags);
	KEXPECT_EQ(arch_local_save_flags() & X86_EFLAGS_IF, flags & X86_EFLAGS_IF);
}
