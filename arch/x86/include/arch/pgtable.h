/*
 * Page-table entries: indexes and walks, the flag tests and changes on entries, building
 * entries from frames, and the entry helpers of arch/x86/mm/pgtable.cpp that the generic memory
 * code calls (access flags, the young bit, huge kernel leaves, invalidation).
 *
 * A non-present entry that still carries a frame (a PROT_NONE mapping, a swap entry) stores the
 * frame inverted, so that a speculative walk of it never reaches real memory; every helper that
 * builds or reads a frame undoes that for non-present, non-zero entries.
 */
#pragma once

#include <norvu/compiler.h>
#include <norvu/types.h>
#include <norvu/list.h>
#include <norvu/spinlock_types.h>
#include <arch/page_types.h>
#include <arch/pgtable_types.h>
#include <arch/paravirt.h>

struct mm_struct;
struct vm_area_struct;
struct page;
struct ptdesc;

#define P4D_SHIFT		PGDIR_SHIFT
#define PUD_SIZE		(_AC(1, UL) << PUD_SHIFT)
#define PUD_MASK		(~(PUD_SIZE - 1))
#define PMD_MASK		(~(PMD_SIZE - 1))
#define PGDIR_SIZE		(_AC(1, UL) << PGDIR_SHIFT)
#define PGDIR_MASK		(~(PGDIR_SIZE - 1))
#define HPAGE_PMD_SIZE		PMD_SIZE
#define HPAGE_PUD_SIZE		PUD_SIZE

/* Frame bits of an entry, within what the processor implements. */
#define PHYSICAL_PAGE_MASK	((pteval_t)PTE_PFN_MASK & physical_mask)
#define PTE_FLAGS_MASK		(~(pteval_t)PTE_PFN_MASK)
/* What a huge leaf's frame field holds: the PAT bit of a leaf (bit 12) is not part of it. */
#define PHYSICAL_PMD_PAGE_MASK	(PHYSICAL_PAGE_MASK & (pteval_t)PMD_MASK)
#define PHYSICAL_PUD_PAGE_MASK	(PHYSICAL_PAGE_MASK & (pteval_t)PUD_MASK)

/*
 * The kernel's reference top-level table (the boot table, kept for good), and the list of every
 * user top-level table.
 */
#ifndef NORVU_HOST
extern pgd_t init_top_pgt[PTRS_PER_PGD] __asm__("early_top_pgt");
#else
extern pgd_t init_top_pgt[PTRS_PER_PGD];
#endif
extern struct list_head pgd_list;
extern spinlock_t pgd_lock;
/* Slots of the fixed-address area installed so far. */
extern int fixmaps_set;

/* Index of the first top-level entry of the kernel half (the direct map's slot). */
static inline unsigned int kernel_pgd_index(void)
{
	return (unsigned int)((PAGE_OFFSET >> PGDIR_SHIFT) & (PTRS_PER_PGD - 1));
}
#define KERNEL_PGD_BOUNDARY	kernel_pgd_index()
#define KERNEL_PGD_PTRS		(PTRS_PER_PGD - KERNEL_PGD_BOUNDARY)

/* ---- Inverted frames of non-present entries ---- */

static inline bool __pte_needs_invert(u64 val)
{
	return val && !(val & _PAGE_PRESENT);
}

/* All ones when the frame of @val is stored inverted. */
static inline u64 protnone_mask(u64 val)
{
	return __pte_needs_invert(val) ? ~0ull : 0;
}

/* Inverts the frame bits of @val when @oldval says the entry is non-present. */
static inline u64 flip_protnone_guard(u64 oldval, u64 val, u64 mask)
{
	if (__pte_needs_invert(oldval) != __pte_needs_invert(val))
		val = (val & ~mask) | (~val & mask);
	return val;
}

/* ---- Flags ---- */

static inline pteval_t pte_flags(pte_t pte)
{
	return native_pte_val(pte) & PTE_FLAGS_MASK;
}

static inline pmdval_t pmd_flags(pmd_t pmd)
{
	return native_pmd_val(pmd) & PTE_FLAGS_MASK;
}

static inline pudval_t pud_flags(pud_t pud)
{
	return native_pud_val(pud) & PTE_FLAGS_MASK;
}

static inline bool pte_none(pte_t pte) { return !native_pte_val(pte); }
static inline bool pte_present(pte_t pte)
{
	return pte_flags(pte) & (_PAGE_PRESENT | _PAGE_PROTNONE);
}

static inline bool pte_young(pte_t pte) { return pte_flags(pte) & _PAGE_ACCESSED; }
static inline bool pte_dirty(pte_t pte) { return pte_flags(pte) & _PAGE_DIRTY; }
static inline bool pte_write(pte_t pte) { return pte_flags(pte) & _PAGE_RW; }
static inline bool pte_saved_dirty(pte_t pte) { return pte_flags(pte) & _PAGE_SAVED_DIRTY; }
static inline bool pte_global(pte_t pte) { return pte_flags(pte) & _PAGE_GLOBAL; }
static inline bool pte_exec(pte_t pte) { return !(pte_flags(pte) & _PAGE_NX); }

static inline pte_t pte_set_flags(pte_t pte, pteval_t set)
{
	return native_make_pte(native_pte_val(pte) | set);
}

static inline pte_t pte_clear_flags(pte_t pte, pteval_t clear)
{
	return native_make_pte(native_pte_val(pte) & ~clear);
}

static inline pte_t pte_mkyoung(pte_t pte) { return pte_set_flags(pte, _PAGE_ACCESSED); }
static inline pte_t pte_mkold(pte_t pte) { return pte_clear_flags(pte, _PAGE_ACCESSED); }
static inline pte_t pte_mkdirty(pte_t pte) { return pte_set_flags(pte, _PAGE_DIRTY); }
static inline pte_t pte_mkclean(pte_t pte)
{
	return pte_clear_flags(pte, _PAGE_DIRTY | _PAGE_SAVED_DIRTY);
}

static inline pte_t pte_wrprotect(pte_t pte) { return pte_clear_flags(pte, _PAGE_RW); }

/* Writable, without looking at the saved-dirty bit (pte_mkwrite() folds it back). */
static inline pte_t pte_mkwrite_novma(pte_t pte)
{
	return pte_set_flags(pte, _PAGE_RW);
}

static inline bool pmd_none(pmd_t pmd)
{
	/* Only the accessed and dirty bits may be left in an empty entry. */
	return (native_pmd_val(pmd) & ~(pmdval_t)(_PAGE_ACCESSED | _PAGE_DIRTY)) == 0;
}

/* Present for the purposes of the memory code: a leaf being split is still present. */
static inline bool pmd_present(pmd_t pmd)
{
	return pmd_flags(pmd) & (_PAGE_PRESENT | _PAGE_PROTNONE | _PAGE_PSE);
}

static inline bool pmd_leaf(pmd_t pmd) { return pmd_flags(pmd) & _PAGE_PSE; }
static inline bool pmd_young(pmd_t pmd) { return pmd_flags(pmd) & _PAGE_ACCESSED; }
static inline bool pmd_dirty(pmd_t pmd) { return pmd_flags(pmd) & _PAGE_DIRTY; }
static inline bool pmd_write(pmd_t pmd) { return pmd_flags(pmd) & _PAGE_RW; }

static inline pmd_t pmd_set_flags(pmd_t pmd, pmdval_t set)
{
	return native_make_pmd(native_pmd_val(pmd) | set);
}

static inline pmd_t pmd_clear_flags(pmd_t pmd, pmdval_t clear)
{
	return native_make_pmd(native_pmd_val(pmd) & ~clear);
}

static inline pmd_t pmd_mkyoung(pmd_t pmd) { return pmd_set_flags(pmd, _PAGE_ACCESSED); }
static inline pmd_t pmd_mkold(pmd_t pmd) { return pmd_clear_flags(pmd, _PAGE_ACCESSED); }
static inline pmd_t pmd_mkdirty(pmd_t pmd) { return pmd_set_flags(pmd, _PAGE_DIRTY); }
static inline pmd_t pmd_wrprotect(pmd_t pmd) { return pmd_clear_flags(pmd, _PAGE_RW); }
static inline pmd_t pmd_mkwrite_novma(pmd_t pmd) { return pmd_set_flags(pmd, _PAGE_RW); }

static inline bool pud_none(pud_t pud)
{
	return (native_pud_val(pud) & ~(pudval_t)(_PAGE_ACCESSED | _PAGE_DIRTY)) == 0;
}

static inline bool pud_present(pud_t pud) { return pud_flags(pud) & _PAGE_PRESENT; }
static inline bool pud_leaf(pud_t pud) { return pud_flags(pud) & _PAGE_PSE; }
static inline bool pud_young(pud_t pud) { return pud_flags(pud) & _PAGE_ACCESSED; }

static inline bool p4d_none(p4d_t p4d) { return native_p4d_val(p4d) == 0; }
static inline bool p4d_present(p4d_t p4d) { return native_p4d_val(p4d) & _PAGE_PRESENT; }
static inline bool pgd_none(pgd_t pgd) { return native_pgd_val(pgd) == 0; }
static inline bool pgd_present(pgd_t pgd) { return native_pgd_val(pgd) & _PAGE_PRESENT; }

/* ---- Frames ---- */

static inline unsigned long pte_pfn(pte_t pte)
{
	pteval_t val = native_pte_val(pte);

	val ^= protnone_mask(val);
	return (unsigned long)((val & PHYSICAL_PAGE_MASK) >> PAGE_SHIFT);
}

static inline unsigned long pmd_pfn(pmd_t pmd)
{
	pmdval_t val = native_pmd_val(pmd);
	u64 mask = (val & _PAGE_PSE) ? PHYSICAL_PMD_PAGE_MASK : PHYSICAL_PAGE_MASK;

	val ^= protnone_mask(val);
	return (unsigned long)((val & mask) >> PAGE_SHIFT);
}

static inline unsigned long pud_pfn(pud_t pud)
{
	pudval_t val = native_pud_val(pud);
	u64 mask = (val & _PAGE_PSE) ? PHYSICAL_PUD_PAGE_MASK : PHYSICAL_PAGE_MASK;

	val ^= protnone_mask(val);
	return (unsigned long)((val & mask) >> PAGE_SHIFT);
}

/* Protection bits of a present entry keep only what the processor supports (bit 63). */
static inline pgprotval_t check_pgprot(pgprot_t pgprot)
{
	pgprotval_t val = pgprot_val(pgprot);

	if (val & _PAGE_PRESENT)
		val &= __supported_pte_mask;
	return val;
}

static inline pte_t pfn_pte(unsigned long page_nr, pgprot_t pgprot)
{
	phys_addr_t pfn = (phys_addr_t)page_nr << PAGE_SHIFT;

	pfn ^= protnone_mask(pgprot_val(pgprot));
	pfn &= PHYSICAL_PAGE_MASK;
	return native_make_pte(pfn | check_pgprot(pgprot));
}

static inline pmd_t pfn_pmd(unsigned long page_nr, pgprot_t pgprot)
{
	phys_addr_t pfn = (phys_addr_t)page_nr << PAGE_SHIFT;

	pfn ^= protnone_mask(pgprot_val(pgprot));
	pfn &= PHYSICAL_PMD_PAGE_MASK;
	return native_make_pmd(pfn | check_pgprot(pgprot));
}

static inline pud_t pfn_pud(unsigned long page_nr, pgprot_t pgprot)
{
	phys_addr_t pfn = (phys_addr_t)page_nr << PAGE_SHIFT;

	pfn ^= protnone_mask(pgprot_val(pgprot));
	pfn &= PHYSICAL_PUD_PAGE_MASK;
	return native_make_pud(pfn | check_pgprot(pgprot));
}

/* Protections of a 4 KiB entry and of a huge leaf differ in where the PAT bit is. */
static inline pgprotval_t protval_4k_2_large(pgprotval_t val)
{
	return (val & ~(pgprotval_t)(_PAGE_PAT | _PAGE_PAT_LARGE)) |
	       ((val & _PAGE_PAT) << (_PAGE_BIT_PAT_LARGE - _PAGE_BIT_PAT));
}

static inline pgprotval_t protval_large_2_4k(pgprotval_t val)
{
	return (val & ~(pgprotval_t)(_PAGE_PAT | _PAGE_PAT_LARGE)) |
	       ((val & _PAGE_PAT_LARGE) >> (_PAGE_BIT_PAT_LARGE - _PAGE_BIT_PAT));
}

static inline pgprot_t pgprot_4k_2_large(pgprot_t pgprot)
{
	return __pgprot(protval_4k_2_large(pgprot_val(pgprot)));
}

static inline pgprot_t pgprot_large_2_4k(pgprot_t pgprot)
{
	return __pgprot(protval_large_2_4k(pgprot_val(pgprot)));
}

/* ---- Indexes and walks ---- */

static inline unsigned long pgd_index(unsigned long addr)
{
	return (addr >> PGDIR_SHIFT) & (PTRS_PER_PGD - 1);
}

static inline unsigned long pud_index(unsigned long addr)
{
	return (addr >> PUD_SHIFT) & (PTRS_PER_PUD - 1);
}

static inline unsigned long pmd_index(unsigned long addr)
{
	return (addr >> PMD_SHIFT) & (PTRS_PER_PMD - 1);
}

static inline unsigned long pte_index(unsigned long addr)
{
	return (addr >> PAGE_SHIFT) & (PTRS_PER_PTE - 1);
}

/* The table an entry points at, by its kernel address. */
static inline void *pgtable_entry_table(u64 val)
{
	return __va((phys_addr_t)(val & PHYSICAL_PAGE_MASK));
}

static inline pgd_t *pgd_offset_pgd(pgd_t *pgd, unsigned long addr)
{
	return pgd + pgd_index(addr);
}

#define pgd_offset_k(addr)	pgd_offset_pgd(init_top_pgt, (addr))

/* Four-level paging: the P4D entry is the PGD entry. */
static inline p4d_t *p4d_offset(pgd_t *pgd, unsigned long addr)
{
	(void)addr;
	return (p4d_t *)pgd;
}

static inline pud_t *pud_offset(p4d_t *p4d, unsigned long addr)
{
	return (pud_t *)pgtable_entry_table(native_p4d_val(*p4d)) + pud_index(addr);
}

static inline pmd_t *pmd_offset(pud_t *pud, unsigned long addr)
{
	return (pmd_t *)pgtable_entry_table(native_pud_val(*pud)) + pmd_index(addr);
}

static inline pte_t *pte_offset_kernel(pmd_t *pmd, unsigned long addr)
{
	return (pte_t *)pgtable_entry_table(native_pmd_val(*pmd)) + pte_index(addr);
}

/* ---- Reads and writes of live entries ---- */

static inline pte_t ptep_get(pte_t *ptep)
{
	return native_make_pte(__atomic_load_n(&ptep->pte, __ATOMIC_RELAXED));
}

static inline pmd_t pmdp_get(pmd_t *pmdp)
{
	return native_make_pmd(__atomic_load_n(&pmdp->pmd, __ATOMIC_RELAXED));
}

static inline pud_t pudp_get(pud_t *pudp)
{
	return native_make_pud(__atomic_load_n(&pudp->pud, __ATOMIC_RELAXED));
}

static inline pte_t native_ptep_get_and_clear(pte_t *ptep)
{
	return native_make_pte(__atomic_exchange_n(&ptep->pte, (pteval_t)0, __ATOMIC_SEQ_CST));
}

static inline pmd_t native_pmdp_get_and_clear(pmd_t *pmdp)
{
	return native_make_pmd(__atomic_exchange_n(&pmdp->pmd, (pmdval_t)0, __ATOMIC_SEQ_CST));
}

static inline void set_pte_at(struct mm_struct *mm, unsigned long addr, pte_t *ptep, pte_t pte)
{
	(void)mm;
	(void)addr;
	set_pte(ptep, pte);
}

static inline void set_pmd_at(struct mm_struct *mm, unsigned long addr, pmd_t *pmdp, pmd_t pmd)
{
	(void)mm;
	(void)addr;
	set_pmd(pmdp, pmd);
}

static inline pte_t ptep_get_and_clear(struct mm_struct *mm, unsigned long addr, pte_t *ptep)
{
	(void)mm;
	(void)addr;
	return native_ptep_get_and_clear(ptep);
}

static inline void pte_clear(struct mm_struct *mm, unsigned long addr, pte_t *ptep)
{
	(void)mm;
	(void)addr;
	set_pte(ptep, native_make_pte(0));
}

static inline void pmd_clear(pmd_t *pmd)
{
	set_pmd(pmd, native_make_pmd(0));
}

static inline void pud_clear(pud_t *pud)
{
	set_pud(pud, native_make_pud(0));
}

static inline void p4d_clear(p4d_t *p4d)
{
	set_p4d(p4d, native_make_p4d(0));
}

/* ---- Entry helpers (arch/x86/mm/pgtable.cpp) ---- */

pte_t pte_mkwrite(pte_t pte, struct vm_area_struct *vma);
pmd_t pmd_mkwrite(pmd_t pmd, struct vm_area_struct *vma);

int ptep_set_access_flags(struct vm_area_struct *vma, unsigned long address, pte_t *ptep,
			  pte_t entry, int dirty);
int pmdp_set_access_flags(struct vm_area_struct *vma, unsigned long address, pmd_t *pmdp,
			  pmd_t entry, int dirty);
int pudp_set_access_flags(struct vm_area_struct *vma, unsigned long address, pud_t *pudp,
			  pud_t entry, int dirty);
int ptep_test_and_clear_young(struct vm_area_struct *vma, unsigned long addr, pte_t *ptep);
int pmdp_test_and_clear_young(struct vm_area_struct *vma, unsigned long addr, pmd_t *pmdp);
int pudp_test_and_clear_young(struct vm_area_struct *vma, unsigned long addr, pud_t *pudp);
int ptep_clear_flush_young(struct vm_area_struct *vma, unsigned long address, pte_t *ptep);
int pmdp_clear_flush_young(struct vm_area_struct *vma, unsigned long address, pmd_t *pmdp);
pmd_t pmdp_invalidate_ad(struct vm_area_struct *vma, unsigned long address, pmd_t *pmdp);
pud_t pudp_invalidate(struct vm_area_struct *vma, unsigned long address, pud_t *pudp);
void arch_check_zapped_pte(struct vm_area_struct *vma, pte_t pte);
void arch_check_zapped_pmd(struct vm_area_struct *vma, pmd_t pmd);
void arch_check_zapped_pud(struct vm_area_struct *vma, pud_t pud);

/* Huge kernel leaves: 1 installed or removed, 0 refused. */
int p4d_set_huge(p4d_t *p4d, phys_addr_t addr, pgprot_t prot);
void p4d_clear_huge(p4d_t *p4d);
int pud_set_huge(pud_t *pud, phys_addr_t addr, pgprot_t prot);
int pmd_set_huge(pmd_t *pmd, phys_addr_t addr, pgprot_t prot);
int pud_clear_huge(pud_t *pud);
int pmd_clear_huge(pmd_t *pmd);
int pud_free_pmd_page(pud_t *pud, unsigned long addr);
int pmd_free_pte_page(pmd_t *pmd, unsigned long addr);

/* The address space a top-level table page belongs to. */
struct mm_struct *pgd_page_get_mm(struct page *page);

/* Installs a kernel entry at a fixed kernel address (the direct-map code, <arch/fixmap.h>). */
void set_pte_vaddr(unsigned long vaddr, pte_t pte);
/* Copies new kernel top-level entries of [start, end) into every address space. */
void arch_sync_kernel_mappings(unsigned long start, unsigned long end);
void __native_set_fixmap(unsigned int idx, pte_t pte);
void native_set_fixmap(unsigned int idx, phys_addr_t phys, pgprot_t flags);
