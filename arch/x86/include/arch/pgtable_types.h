/*
 * Page-table entry bits and the entry types of the four paging levels (PTE, PMD, PUD, PGD, with
 * P4D folded into PGD): 512 eight-byte entries per table page.
 */
#pragma once

#define _PAGE_BIT_PRESENT	0
#define _PAGE_BIT_RW		1
#define _PAGE_BIT_ACCESSED	5
#define _PAGE_BIT_DIRTY		6
#define _PAGE_BIT_PSE		7	/* leaf at PMD/PUD level */
#define _PAGE_BIT_PAT		7	/* PAT at PTE level */
#define _PAGE_BIT_GLOBAL	8
#define _PAGE_BIT_PAT_LARGE	12	/* PAT of a PMD/PUD leaf */
#define _PAGE_BIT_SAVED_DIRTY	58	/* software: dirty state of a read-only entry */
#define _PAGE_BIT_NX		63

#define _PAGE_PRESENT		0x001
#define _PAGE_RW		0x002
#define _PAGE_USER		0x004
#define _PAGE_PWT		0x008
#define _PAGE_PCD		0x010
#define _PAGE_ACCESSED		0x020
#define _PAGE_DIRTY		0x040
#define _PAGE_PSE		0x080
#define _PAGE_GLOBAL		0x100
#define _PAGE_PAT		0x080
#define _PAGE_PAT_LARGE		0x1000
#define _PAGE_PROTNONE		_PAGE_GLOBAL	/* with present clear */

#ifdef __ASSEMBLY__
#define _PAGE_NX		(1 << 63)
#else
#define _PAGE_NX		(1ULL << _PAGE_BIT_NX)
#endif

#define _KERNPG_TABLE		(_PAGE_PRESENT | _PAGE_RW | _PAGE_ACCESSED | _PAGE_DIRTY)
#define __PAGE_KERNEL_LARGE_EXEC (_PAGE_PRESENT | _PAGE_RW | _PAGE_ACCESSED | _PAGE_DIRTY | _PAGE_PSE)
#define __PAGE_KERNEL_EXEC	(_KERNPG_TABLE | _PAGE_GLOBAL)
#define __PAGE_KERNEL		(__PAGE_KERNEL_EXEC | _PAGE_NX)
#define __PAGE_KERNEL_RO	(_PAGE_PRESENT | _PAGE_ACCESSED | _PAGE_GLOBAL | _PAGE_NX)

/* Physical-address bits of an entry (4 KiB frames, 52-bit physical addresses). */
#define PTE_PFN_MASK		0x000ffffffffff000ULL
#define PTRS_PER_PTE		512
#define PTRS_PER_PMD		512
#define PTRS_PER_PUD		512

#ifndef __ASSEMBLY__
#include <norvu/types.h>

#define _PAGE_SAVED_DIRTY	(1ULL << _PAGE_BIT_SAVED_DIRTY)
#define PTRS_PER_P4D		1

typedef u64 pteval_t;
typedef u64 pmdval_t;
typedef u64 pudval_t;
typedef u64 p4dval_t;
typedef u64 pgdval_t;
typedef u64 pgprotval_t;

typedef struct { pteval_t pte; } pte_t;
typedef struct { pmdval_t pmd; } pmd_t;
typedef struct { pudval_t pud; } pud_t;
typedef struct { pgdval_t pgd; } pgd_t;
typedef struct { pgprotval_t pgprot; } pgprot_t;
/* Four-level paging: the P4D level is the PGD entry itself. */
typedef struct { pgd_t pgd; } p4d_t;

static_assert(sizeof(pte_t) == 8 && sizeof(pmd_t) == 8 && sizeof(pud_t) == 8 &&
	      sizeof(p4d_t) == 8 && sizeof(pgd_t) == 8);

#define pgprot_val(x)		((x).pgprot)
#define __pgprot(x)		((pgprot_t){ (x) })

static inline pte_t native_make_pte(pteval_t val) { return (pte_t){ val }; }
static inline pteval_t native_pte_val(pte_t pte) { return pte.pte; }
static inline pmd_t native_make_pmd(pmdval_t val) { return (pmd_t){ val }; }
static inline pmdval_t native_pmd_val(pmd_t pmd) { return pmd.pmd; }
static inline pud_t native_make_pud(pudval_t val) { return (pud_t){ val }; }
static inline pudval_t native_pud_val(pud_t pud) { return pud.pud; }
static inline pgd_t native_make_pgd(pgdval_t val) { return (pgd_t){ val }; }
static inline pgdval_t native_pgd_val(pgd_t pgd) { return pgd.pgd; }
static inline p4d_t native_make_p4d(p4dval_t val) { return (p4d_t){ native_make_pgd(val) }; }
static inline p4dval_t native_p4d_val(p4d_t p4d) { return p4d.pgd.pgd; }

/* Physical-address bits the processor implements, and what entries may carry of bit 63. */
extern u64 physical_mask;
extern u64 __supported_pte_mask;
extern u64 __default_kernel_pte_mask;
#endif
