/*
 * Page-table pages and entry helpers on x86: top-level tables with the kernel half copied from
 * the reference kernel table and kept on pgd_list, last-level tables, freeing through the
 * unmapping batch, huge kernel leaves, the accessed/dirty helpers of reclaim and faults, and the
 * fixed-address slots.
 *
 * Lock order: pgd_lock nests inside the kernel address space's mapping lock and the page
 * attribute lock, and outside any address space's page-table lock.
 */
#include <norvu/bug.h>
#include <norvu/gfp.h>
#include <norvu/kernel.h>
#include <norvu/list.h>
#include <norvu/mm.h>
#include <norvu/mm_types.h>
#include <norvu/panic.h>
#include <norvu/pgalloc.h>
#include <norvu/printk.h>
#include <norvu/spinlock.h>
#include <norvu/string.h>
#include <arch/cpufeature.h>
#include <arch/fixmap.h>
#include <arch/mtrr.h>
#include <arch/paravirt.h>
#include <arch/pgalloc.h>
#include <arch/pgtable.h>
#include <arch/tlb.h>
#include <arch/tlbflush.h>

/* Physical-address bits the processor implements (52 until the CPU says otherwise). */
u64 physical_mask = (1ULL << 52) - 1;
/* Bits that kernel mappings may carry (global pages stay allowed). */
u64 __default_kernel_pte_mask = ~0ULL;

#ifdef NORVU_HOST
/*
 * Host builds have no boot page tables and no processor set-up: a table of their own stands in
 * for the reference, and entries may carry no-execute.
 */
pgd_t init_top_pgt[PTRS_PER_PGD];
u64 __supported_pte_mask = ~0ULL;
#endif

/* All user top-level tables, newest first.  pgd_lock guards the list and the kernel-half copy. */
LIST_HEAD(pgd_list);
DEFINE_SPINLOCK(pgd_lock);
int fixmaps_set;

/* ---- Top-level tables ---- */

#ifndef NORVU_HOST

static bool pgd_isolated(void)
{
	return boot_cpu_has(X86_FEATURE_PTI);
}

static unsigned int pgd_order(void)
{
	/* With isolation, the user-mode table is the second page of the allocation. */
	return pgd_isolated() ? 1 : 0;
}

static pgd_t *kernel_to_user_pgdp(pgd_t *pgdp)
{
	return (pgd_t *)((unsigned long)pgdp + PAGE_SIZE);
}

static void pgd_set_mm(pgd_t *pgd, struct mm_struct *mm)
{
	virt_to_ptdesc(pgd)->pt_mm = mm;
}

struct mm_struct *pgd_page_get_mm(struct page *page)
{
	return page_ptdesc(page)->pt_mm;
}

static void pgd_list_add(pgd_t *pgd)
{
	list_add(&virt_to_ptdesc(pgd)->pt_list, &pgd_list);
}

static void pgd_list_del(pgd_t *pgd)
{
	list_del(&virt_to_ptdesc(pgd)->pt_list);
}

/* Copies the kernel half of the reference table (and of its user half under isolation). */
static void pgd_ctor(struct mm_struct *mm, pgd_t *pgd)
{
	unsigned int start = KERNEL_PGD_BOUNDARY;

	memcpy(pgd + start, init_top_pgt + start, KERNEL_PGD_PTRS * sizeof(pgd_t));
	if (pgd_isolated())
		memcpy(kernel_to_user_pgdp(pgd) + start, kernel_to_user_pgdp(init_top_pgt) + start,
		       KERNEL_PGD_PTRS * sizeof(pgd_t));
	pgd_set_mm(pgd, mm);
	pgd_list_add(pgd);
}

static void pgd_dtor(pgd_t *pgd)
{
	unsigned long flags;

	spin_lock_irqsave(&pgd_lock, flags);
	pgd_list_del(pgd);
	spin_unlock_irqrestore(&pgd_lock, flags);
}

static pgd_t *_pgd_alloc(struct mm_struct *mm)
{
	gfp_t gfp = mm == &init_mm ? GFP_PGTABLE_KERNEL : GFP_PGTABLE_USER;
	struct ptdesc *pt = pagetable_alloc(gfp, pgd_order());

	if (!pt)
		return NULL;
	pagetable_ctor(pt);
	if (mm == &init_mm)
		ptdesc_set_kernel(pt);
	return (pgd_t *)ptdesc_address(pt);
}

static void _pgd_free(pgd_t *pgd)
{
	pagetable_dtor_free(virt_to_ptdesc(pgd));
}

pgd_t *pgd_alloc(struct mm_struct *mm)
{
	unsigned long flags;
	pgd_t *pgd = _pgd_alloc(mm);

	if (!pgd)
		return NULL;
	mm->pgd = pgd;
	if (paravirt_pgd_alloc(mm) != 0) {
		/* Leave no pointer to the freed table behind. */
		mm->pgd = NULL;
		_pgd_free(pgd);
		return NULL;
	}

	/*
	 * One hold of the lock covers the copy and the list insertion, so a kernel entry
	 * propagated over pgd_list cannot be missed by a table being set up.
	 */
	spin_lock_irqsave(&pgd_lock, flags);
	pgd_ctor(mm, pgd);
	spin_unlock_irqrestore(&pgd_lock, flags);
	return pgd;
}

void pgd_free(struct mm_struct *mm, pgd_t *pgd)
{
	pgd_dtor(pgd);
	paravirt_pgd_free(mm, pgd);
	_pgd_free(pgd);
}

/* ---- Lower tables ---- */

struct page *pte_alloc_one(struct mm_struct *mm)
{
	return __pte_alloc_one_noprof(mm, GFP_PGTABLE_USER);
}

void ___pte_free_tlb(struct mmu_gather *tlb, struct page *pte)
{
	paravirt_release_pte(page_to_pfn(pte));
	tlb_remove_table(tlb, page_ptdesc(pte));
}

void ___pmd_free_tlb(struct mmu_gather *tlb, pmd_t *pmd)
{
	struct page *page = virt_to_page(pmd);

	paravirt_release_pmd(page_to_pfn(page));
	tlb_remove_table(tlb, page_ptdesc(page));
}

void ___pud_free_tlb(struct mmu_gather *tlb, pud_t *pud)
{
	struct page *page = virt_to_page(pud);

	paravirt_release_pud(page_to_pfn(page));
	tlb_remove_table(tlb, page_ptdesc(page));
}

void ___p4d_free_tlb(struct mmu_gather *tlb, p4d_t *p4d)
{
	struct page *page = virt_to_page(p4d);

	paravirt_release_p4d(page_to_pfn(page));
	tlb_remove_table(tlb, page_ptdesc(page));
}

void pmd_populate_kernel(struct mm_struct *mm, pmd_t *pmd, pte_t *pte)
{
	paravirt_alloc_pte(mm, __pa(pte) >> PAGE_SHIFT);
	set_pmd(pmd, __pmd(__pa(pte) | _PAGE_TABLE));
}

void pmd_populate(struct mm_struct *mm, pmd_t *pmd, struct page *pte)
{
	unsigned long pfn = page_to_pfn(pte);

	paravirt_alloc_pte(mm, pfn);
	set_pmd(pmd, __pmd(((pteval_t)pfn << PAGE_SHIFT) | _PAGE_TABLE));
}

void pud_populate(struct mm_struct *mm, pud_t *pud, pmd_t *pmd)
{
	paravirt_alloc_pmd(mm, __pa(pmd) >> PAGE_SHIFT);
	set_pud(pud, __pud(__pa(pmd) | _PAGE_TABLE));
}

void p4d_populate(struct mm_struct *mm, p4d_t *p4d, pud_t *pud)
{
	paravirt_alloc_pud(mm, __pa(pud) >> PAGE_SHIFT);
	set_p4d(p4d, __p4d(__pa(pud) | _PAGE_TABLE));
}
#endif

/* ---- Entry helpers ---- */

/* Making an entry writable brings back the dirty state it kept while read-only. */
pte_t pte_mkwrite(pte_t pte, struct vm_area_struct *vma)
{
	(void)vma;
	pte = pte_mkwrite_novma(pte);
	if (pte_saved_dirty(pte))
		pte = pte_clear_flags(pte_set_flags(pte, _PAGE_DIRTY), _PAGE_SAVED_DIRTY);
	return pte;
}

pmd_t pmd_mkwrite(pmd_t pmd, struct vm_area_struct *vma)
{
	(void)vma;
	pmd = pmd_mkwrite_novma(pmd);
	if (pmd_flags(pmd) & _PAGE_SAVED_DIRTY)
		pmd = pmd_clear_flags(pmd_set_flags(pmd, _PAGE_DIRTY), _PAGE_SAVED_DIRTY);
	return pmd;
}

/*
 * Only ever called to make an entry more permissive (young, dirty, writable), which the
 * processor picks up by itself on the next access: no TLB flush.
 */
int ptep_set_access_flags(struct vm_area_struct *vma, unsigned long address, pte_t *ptep,
			  pte_t entry, int dirty)
{
	int changed = native_pte_val(ptep_get(ptep)) != native_pte_val(entry);

	(void)vma;
	(void)address;
	if (changed && dirty)
		set_pte(ptep, entry);
	return changed;
}

int pmdp_set_access_flags(struct vm_area_struct *vma, unsigned long address, pmd_t *pmdp,
			  pmd_t entry, int dirty)
{
	int changed = native_pmd_val(pmdp_get(pmdp)) != native_pmd_val(entry);

	(void)vma;
	(void)address;
	if (changed && dirty)
		set_pmd(pmdp, entry);
	return changed;
}

int pudp_set_access_flags(struct vm_area_struct *vma, unsigned long address, pud_t *pudp,
			  pud_t entry, int dirty)
{
	int changed = native_pud_val(pudp_get(pudp)) != native_pud_val(entry);

	(void)vma;
	(void)address;
	if (changed && dirty)
		set_pud(pudp, entry);
	return changed;
}

/* Clears the accessed bit of a live entry atomically; whether it was set. */
static int test_and_clear_accessed(u64 *entry)
{
	if (!(__atomic_load_n(entry, __ATOMIC_RELAXED) & _PAGE_ACCESSED))
		return 0;
	return (__atomic_fetch_and(entry, ~(u64)_PAGE_ACCESSED, __ATOMIC_SEQ_CST) &
		_PAGE_ACCESSED) != 0;
}

int ptep_test_and_clear_young(struct vm_area_struct *vma, unsigned long addr, pte_t *ptep)
{
	(void)vma;
	(void)addr;
	return test_and_clear_accessed(&ptep->pte);
}

int pmdp_test_and_clear_young(struct vm_area_struct *vma, unsigned long addr, pmd_t *pmdp)
{
	(void)vma;
	(void)addr;
	return test_and_clear_accessed(&pmdp->pmd);
}

int pudp_test_and_clear_young(struct vm_area_struct *vma, unsigned long addr, pud_t *pudp)
{
	(void)vma;
	(void)addr;
	return test_and_clear_accessed(&pudp->pud);
}

/*
 * No flush: a stale accessed bit in some TLB can only make reclaim think a page is older or
 * younger than it is, never corrupt data, and the next context switch drops it anyway.
 */
int ptep_clear_flush_young(struct vm_area_struct *vma, unsigned long address, pte_t *ptep)
{
	return ptep_test_and_clear_young(vma, address, ptep);
}

/* The non-present form of an entry: present and global (PROT_NONE marker) cleared. */
static u64 invalidated(u64 val)
{
	u64 inv = val & ~(u64)(_PAGE_PRESENT | _PAGE_PROTNONE);

	return flip_protnone_guard(val, inv, PHYSICAL_PMD_PAGE_MASK);
}

/*
 * The exchange keeps every accessed and dirty bit the hardware set up to the moment the entry
 * went non-present; after that it can set none.  The caller flushes.
 */
pmd_t pmdp_invalidate_ad(struct vm_area_struct *vma, unsigned long address, pmd_t *pmdp)
{
	u64 old = __atomic_load_n(&pmdp->pmd, __ATOMIC_RELAXED);

	(void)vma;
	(void)address;
	while (!__atomic_compare_exchange_n(&pmdp->pmd, &old, invalidated(old), false,
					    __ATOMIC_SEQ_CST, __ATOMIC_RELAXED))
		;
	return native_make_pmd(old);
}

void arch_check_zapped_pte(struct vm_area_struct *vma, pte_t pte)
{
	(void)vma;
	(void)pte;
}

void arch_check_zapped_pmd(struct vm_area_struct *vma, pmd_t pmd)
{
	(void)vma;
	(void)pmd;
}

void arch_check_zapped_pud(struct vm_area_struct *vma, pud_t pud)
{
	(void)vma;
	(void)pud;
}

/* ---- Huge kernel leaves ---- */

int p4d_set_huge(p4d_t *p4d, phys_addr_t addr, pgprot_t prot)
{
	(void)p4d;
	(void)addr;
	(void)prot;
	return 0;
}

void p4d_clear_huge(p4d_t *p4d)
{
	(void)p4d;
}

/* Whether [addr, addr + size) has one memory type as far as the MTRRs are concerned. */
static bool huge_range_uniform(phys_addr_t addr, unsigned long size)
{
	u8 uniform = 1;
	u8 mtrr = mtrr_type_lookup(addr, addr + size, &uniform);

	return mtrr == MTRR_TYPE_INVALID || uniform;
}

/* The protection of a huge leaf from 4 KiB form; warns once on dirty-but-read-only. */
static pgprot_t huge_leaf_prot(pgprot_t prot)
{
	pgprotval_t val = protval_4k_2_large(pgprot_val(prot)) | _PAGE_PSE;

	WARN_ON_ONCE((val & (_PAGE_DIRTY | _PAGE_RW)) == _PAGE_DIRTY);
	return __pgprot(val);
}

int pud_set_huge(pud_t *pud, phys_addr_t addr, pgprot_t prot)
{
	pudval_t old = native_pud_val(pudp_get(pud));

	if (!huge_range_uniform(addr, PUD_SIZE))
		return 0;
	/* A present table pointer would be leaked: refuse it; an old leaf is replaced. */
	if ((old & _PAGE_PRESENT) && !(old & _PAGE_PSE))
		return 0;
	set_pte((pte_t *)pud, native_make_pte(native_pud_val(
		pfn_pud((unsigned long)(addr >> PAGE_SHIFT), huge_leaf_prot(prot)))));
	return 1;
}

int pmd_set_huge(pmd_t *pmd, phys_addr_t addr, pgprot_t prot)
{
	static bool mtrr_warned;
	pmdval_t old = native_pmd_val(pmdp_get(pmd));

	if (!huge_range_uniform(addr, PMD_SIZE)) {
		if (!mtrr_warned) {
			mtrr_warned = true;
			pr_warn("%s: Cannot satisfy [mem %#010llx-%#010llx] with a huge-page mapping due to MTRR override.\n",
				__func__, (unsigned long long)addr,
				(unsigned long long)(addr + PMD_SIZE));
		}
		return 0;
	}
	if ((old & (_PAGE_PRESENT | _PAGE_PSE | _PAGE_PROTNONE)) && !(old & _PAGE_PSE))
		return 0;
	set_pte((pte_t *)pmd, native_make_pte(native_pmd_val(
		pfn_pmd((unsigned long)(addr >> PAGE_SHIFT), huge_leaf_prot(prot)))));
	return 1;
}

int pud_clear_huge(pud_t *pud)
{
	if (pud_leaf(pudp_get(pud))) {
		pud_clear(pud);
		return 1;
	}
	return 0;
}

int pmd_clear_huge(pmd_t *pmd)
{
	if (pmd_leaf(pmdp_get(pmd))) {
		pmd_clear(pmd);
		return 1;
	}
	return 0;
}

#ifndef NORVU_HOST
/* Flush stride of a mapping: its huge-page size for hugetlb mappings, else 4 KiB. */
static unsigned int vma_stride_shift(struct vm_area_struct *vma)
{
	return (vma->vm_flags & VM_HUGETLB) ? PMD_SHIFT : PAGE_SHIFT;
}

static void flush_vma_range(struct vm_area_struct *vma, unsigned long start, unsigned long end)
{
	flush_tlb_mm_range(vma->vm_mm, start, end, vma_stride_shift(vma), true);
}

int pmdp_clear_flush_young(struct vm_area_struct *vma, unsigned long address, pmd_t *pmdp)
{
	int young = pmdp_test_and_clear_young(vma, address, pmdp);

	if (young)
		flush_vma_range(vma, address, address + HPAGE_PMD_SIZE);
	return young;
}

pud_t pudp_invalidate(struct vm_area_struct *vma, unsigned long address, pud_t *pudp)
{
	u64 old = __atomic_load_n(&pudp->pud, __ATOMIC_RELAXED);
	u64 inv;

	do {
		inv = old & ~(u64)(_PAGE_PRESENT | _PAGE_PROTNONE);
		inv = flip_protnone_guard(old, inv, PHYSICAL_PUD_PAGE_MASK);
	} while (!__atomic_compare_exchange_n(&pudp->pud, &old, inv, false, __ATOMIC_SEQ_CST,
					      __ATOMIC_RELAXED));
	flush_vma_range(vma, address, address + HPAGE_PUD_SIZE);
	return native_make_pud(old);
}

static void free_kernel_table(void *table)
{
	pagetable_dtor_free(virt_to_ptdesc(table));
}

/*
 * Takes the PTE table below a kernel PMD entry out and frees it.  The one-page flush also
 * drops the paging-structure caches that may still hold the table.
 */
int pmd_free_pte_page(pmd_t *pmd, unsigned long addr)
{
	pte_t *pte = (pte_t *)pgtable_entry_table(native_pmd_val(pmdp_get(pmd)));

	pmd_clear(pmd);
	flush_tlb_kernel_range(addr, addr + PAGE_SIZE - 1);
	free_kernel_table(pte);
	return 1;
}

/* The same one level up: the PMD table and every PTE table below it (there are no leaves). */
int pud_free_pmd_page(pud_t *pud, unsigned long addr)
{
	pmd_t *pmd = (pmd_t *)pgtable_entry_table(native_pud_val(pudp_get(pud)));

	pud_clear(pud);
	flush_tlb_kernel_range(addr, addr + PAGE_SIZE - 1);
	for (unsigned int i = 0; i < PTRS_PER_PMD; i++) {
		if (!pmd_none(pmd[i]))
			free_kernel_table(pgtable_entry_table(native_pmd_val(pmd[i])));
	}
	free_kernel_table(pmd);
	return 1;
}

/* ---- Fixed-address slots ---- */

void __native_set_fixmap(unsigned int idx, pte_t pte)
{
	unsigned long address = __fix_to_virt(idx);

	if (idx >= __end_of_fixed_addresses)
		panic("fixmap: index %u out of range\n", idx);
	set_pte_vaddr(address, pte);
	fixmaps_set++;
}

void native_set_fixmap(unsigned int idx, phys_addr_t phys, pgprot_t flags)
{
	/* Kernel mappings may be denied some bits (global pages under isolation). */
	pgprot_val(flags) &= __default_kernel_pte_mask;
	__native_set_fixmap(idx, pfn_pte((unsigned long)(phys >> PAGE_SHIFT), flags));
}
#else
/* Host builds have no fixed-address area; the slot must still resolve. */
void native_set_fixmap(unsigned int idx, phys_addr_t phys, pgprot_t flags)
{
	(void)idx;
	(void)phys;
	(void)flags;
}
#endif
