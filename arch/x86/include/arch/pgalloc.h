/*
 * The x86 side of page-table page life cycle (arch/x86/mm/pgtable.cpp): top-level tables with
 * the kernel half copied in and kept on pgd_list, last-level tables of user address spaces,
 * freeing through the unmapping batch, and linking a new table into its parent entry (with the
 * paravirt hooks that a guest uses to track table pages).
 */
#pragma once

#include <norvu/types.h>
#include <arch/page_types.h>
#include <arch/pgtable_types.h>
#include <arch/paravirt.h>

struct mm_struct;
struct mmu_gather;
struct page;

/* Entry flags of a link to a lower table: user tables may be reached from user mode. */
#define _PAGE_TABLE		(_KERNPG_TABLE | _PAGE_USER)

pgd_t *pgd_alloc(struct mm_struct *mm);
void pgd_free(struct mm_struct *mm, pgd_t *pgd);
struct page *pte_alloc_one(struct mm_struct *mm);

void ___pte_free_tlb(struct mmu_gather *tlb, struct page *pte);
void ___pmd_free_tlb(struct mmu_gather *tlb, pmd_t *pmd);
void ___pud_free_tlb(struct mmu_gather *tlb, pud_t *pud);
void ___p4d_free_tlb(struct mmu_gather *tlb, p4d_t *p4d);

static inline void __pte_free_tlb(struct mmu_gather *tlb, struct page *pte, unsigned long addr)
{
	(void)addr;
	___pte_free_tlb(tlb, pte);
}

static inline void __pmd_free_tlb(struct mmu_gather *tlb, pmd_t *pmd, unsigned long addr)
{
	(void)addr;
	___pmd_free_tlb(tlb, pmd);
}

static inline void __pud_free_tlb(struct mmu_gather *tlb, pud_t *pud, unsigned long addr)
{
	(void)addr;
	___pud_free_tlb(tlb, pud);
}

/* Links a new table below an entry: the hook first, then the entry. */
void pmd_populate_kernel(struct mm_struct *mm, pmd_t *pmd, pte_t *pte);
void pmd_populate(struct mm_struct *mm, pmd_t *pmd, struct page *pte);
void pud_populate(struct mm_struct *mm, pud_t *pud, pmd_t *pmd);
void p4d_populate(struct mm_struct *mm, p4d_t *p4d, pud_t *pud);
