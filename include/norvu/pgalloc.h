/*
 * Allocation and freeing of page-table pages below the top level, for user address spaces and
 * for the kernel's (init_mm).  Every such page is a "table" page counted in NR_PAGETABLE; user
 * tables are charged to the memory cgroup, kernel tables carry the kernel-table flag.
 */
#pragma once

#include <norvu/gfp.h>
#include <norvu/mm.h>
#include <norvu/mm_types.h>
#include <norvu/spinlock.h>
#include <arch/pgtable_types.h>

#define GFP_PGTABLE_KERNEL	(GFP_KERNEL | __GFP_ZERO)
#define GFP_PGTABLE_USER	(GFP_PGTABLE_KERNEL | __GFP_ACCOUNT)

/* A last-level table of a user address space is handed around by its page. */
typedef struct page *pgtable_t;

static inline pte_t *__pte_alloc_one_kernel_noprof(struct mm_struct *mm)
{
	struct ptdesc *pt = pagetable_alloc_noprof(GFP_PGTABLE_KERNEL, 0);

	(void)mm;
	if (!pt)
		return NULL;
	pagetable_pte_ctor(&init_mm, pt);
	ptdesc_set_kernel(pt);
	return (pte_t *)ptdesc_address(pt);
}
#define pte_alloc_one_kernel(mm)	__pte_alloc_one_kernel_noprof(mm)

static inline void pte_free_kernel(struct mm_struct *mm, pte_t *pte)
{
	(void)mm;
	pagetable_dtor_free(virt_to_ptdesc(pte));
}

static inline pgtable_t __pte_alloc_one_noprof(struct mm_struct *mm, gfp_t gfp)
{
	struct ptdesc *pt = pagetable_alloc_noprof(gfp, 0);

	if (!pt)
		return NULL;
	pagetable_pte_ctor(mm, pt);
	return ptdesc_page(pt);
}

static inline void pte_free(struct mm_struct *mm, struct page *pte_page)
{
	(void)mm;
	pagetable_dtor_free(page_ptdesc(pte_page));
}

/* Middle tables: kernel ones are not charged and carry the kernel-table flag. */
static inline void *__pgtable_alloc_mid(struct mm_struct *mm)
{
	gfp_t gfp = mm == &init_mm ? GFP_PGTABLE_KERNEL : GFP_PGTABLE_USER;
	struct ptdesc *pt = pagetable_alloc_noprof(gfp, 0);

	if (!pt)
		return NULL;
	if (mm != &init_mm)
		spin_lock_init(&pt->ptl);
	pagetable_ctor(pt);
	if (mm == &init_mm)
		ptdesc_set_kernel(pt);
	return ptdesc_address(pt);
}

static inline pmd_t *pmd_alloc_one(struct mm_struct *mm, unsigned long addr)
{
	(void)addr;
	return (pmd_t *)__pgtable_alloc_mid(mm);
}

static inline void pmd_free(struct mm_struct *mm, pmd_t *pmd)
{
	(void)mm;
	pagetable_dtor_free(virt_to_ptdesc(pmd));
}

static inline pud_t *pud_alloc_one(struct mm_struct *mm, unsigned long addr)
{
	(void)addr;
	return (pud_t *)__pgtable_alloc_mid(mm);
}

static inline void pud_free(struct mm_struct *mm, pud_t *pud)
{
	(void)mm;
	pagetable_dtor_free(virt_to_ptdesc(pud));
}

#include <arch/pgalloc.h>
