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

/*
 * Caching modes.  The page tables select one of the eight PAT entries with PWT, PCD and the
 * PAT bit; the rest of the memory code speaks of the modes below, translated through
 * __cachemode2pte_tbl and __pte2cachemode_tbl, which init_cache_modes() fills from the PAT.
 */
#define _PAGE_BIT_PWT		3
#define _PAGE_BIT_PCD		4
#define _PAGE_CACHE_MASK	(_PAGE_PWT | _PAGE_PCD | _PAGE_PAT)
#define _PAGE_LARGE_CACHE_MASK	(_PAGE_PWT | _PAGE_PCD | _PAGE_PAT_LARGE)

#ifndef __ASSEMBLY__
enum page_cache_mode {
	_PAGE_CACHE_MODE_WB = 0,
	_PAGE_CACHE_MODE_WC = 1,
	_PAGE_CACHE_MODE_UC_MINUS = 2,
	_PAGE_CACHE_MODE_UC = 3,
	_PAGE_CACHE_MODE_WT = 4,
	_PAGE_CACHE_MODE_WP = 5,

	_PAGE_CACHE_MODE_NUM = 8
};

/* Mode -> cache bits (4 KiB layout), and PAT index -> mode. */
extern u16 __cachemode2pte_tbl[_PAGE_CACHE_MODE_NUM];
extern u8 __pte2cachemode_tbl[8];

static inline unsigned long cachemode2protval(enum page_cache_mode pcm)
{
	if (pcm == _PAGE_CACHE_MODE_WB)
		return 0;
	return __cachemode2pte_tbl[pcm];
}

static inline pgprot_t cachemode2pgprot(enum page_cache_mode pcm)
{
	return __pgprot(cachemode2protval(pcm));
}

/* The PAT index of a 4 KiB protection: PWT is bit 0, PCD bit 1, PAT bit 2. */
static inline unsigned int __pte2cm_idx(unsigned long pteval)
{
	return (unsigned int)(((pteval & _PAGE_PWT) >> _PAGE_BIT_PWT) |
			      (((pteval & _PAGE_PCD) >> _PAGE_BIT_PCD) << 1) |
			      (((pteval & _PAGE_PAT) >> _PAGE_BIT_PAT) << 2));
}

/* The cache bits that select PAT entry @idx. */
static inline unsigned long __cm_idx2pte(unsigned int idx)
{
	return ((idx & 1) << _PAGE_BIT_PWT) | ((idx & 2) << (_PAGE_BIT_PCD - 1)) |
	       ((idx & 4) << (_PAGE_BIT_PAT - 2));
}

static inline enum page_cache_mode pgprot2cachemode(pgprot_t pgprot)
{
	unsigned long masked = pgprot_val(pgprot) & _PAGE_CACHE_MASK;

	if (!masked)
		return _PAGE_CACHE_MODE_WB;
	return (enum page_cache_mode)__pte2cachemode_tbl[__pte2cm_idx(masked)];
}

/* Cache bits of the common modes, as the PAT set-up chose them. */
#define _PAGE_CACHE_WP		(cachemode2protval(_PAGE_CACHE_MODE_WP))
#define _PAGE_NOCACHE		(cachemode2protval(_PAGE_CACHE_MODE_UC))

#define __PAGE_KERNEL_NOCACHE	(__PAGE_KERNEL | _PAGE_NOCACHE)
#define __PAGE_KERNEL_LARGE	(__PAGE_KERNEL | _PAGE_PSE)
#define __PAGE_KERNEL_RX	(_PAGE_PRESENT | _PAGE_ACCESSED | _PAGE_GLOBAL)
#define __PAGE_KERNEL_ROX	(_PAGE_PRESENT | _PAGE_ACCESSED | _PAGE_GLOBAL)
#define __PAGE_KERNEL_IO	__PAGE_KERNEL
#define __PAGE_KERNEL_IO_NOCACHE __PAGE_KERNEL_NOCACHE

/* Protections limited to what this processor supports and kernel mappings may carry. */
#define __pgprot_mask(x)	__pgprot((x) & __default_kernel_pte_mask)
#define PAGE_KERNEL		__pgprot_mask(__PAGE_KERNEL)
#define PAGE_KERNEL_RO		__pgprot_mask(__PAGE_KERNEL_RO)
#define PAGE_KERNEL_EXEC	__pgprot_mask(__PAGE_KERNEL_EXEC)
#define PAGE_KERNEL_RX		__pgprot_mask(__PAGE_KERNEL_RX)
#define PAGE_KERNEL_ROX		__pgprot_mask(__PAGE_KERNEL_ROX)
#define PAGE_KERNEL_NOCACHE	__pgprot_mask(__PAGE_KERNEL_NOCACHE)
#define PAGE_KERNEL_LARGE	__pgprot_mask(__PAGE_KERNEL_LARGE)
#define PAGE_KERNEL_IO		__pgprot_mask(__PAGE_KERNEL_IO)
#define PAGE_KERNEL_IO_NOCACHE	__pgprot_mask(__PAGE_KERNEL_IO_NOCACHE)

/* A protection with its cache bits replaced by those of @pcm. */
static inline pgprot_t pgprot_set_cachemode(pgprot_t prot, enum page_cache_mode pcm)
{
	return __pgprot((pgprot_val(prot) & ~(pgprotval_t)_PAGE_CACHE_MASK) |
			cachemode2protval(pcm));
}

#define pgprot_writecombine(prot)	pgprot_set_cachemode(prot, _PAGE_CACHE_MODE_WC)
#define pgprot_writethrough(prot)	pgprot_set_cachemode(prot, _PAGE_CACHE_MODE_WT)
#define pgprot_noncached(prot)		pgprot_set_cachemode(prot, _PAGE_CACHE_MODE_UC_MINUS)
#define pgprot_device(prot)		pgprot_noncached(prot)

/* Protections of user mappings by their read, write, execute and shared flags. */
extern pgprot_t protection_map[16];
pgprot_t vm_get_page_prot(unsigned long vm_flags);
void add_encrypt_protection_map(void);

/* Whether the PAT holds a write-protected entry. */
bool x86_has_pat_wp(void);
void update_cache_mode_entry(unsigned int entry, enum page_cache_mode cache);
#endif

/*
 * Paging levels as the attribute code and the direct-map counts name them, and the walks that
 * find the entry mapping a kernel address (arch/x86/mm/pat/set_memory.cpp).
 */
#ifndef __ASSEMBLY__
enum pg_level {
	PG_LEVEL_NONE,
	PG_LEVEL_4K,
	PG_LEVEL_2M,
	PG_LEVEL_1G,
	PG_LEVEL_512G,
	PG_LEVEL_256T,
	PG_LEVEL_NUM
};
static_assert(PG_LEVEL_2M == 2 && PG_LEVEL_256T == 5);

/* Mappings of each size that make up the direct map, under pgd_lock. */
void update_page_count(int level, unsigned long pages);

pte_t *lookup_address(unsigned long address, unsigned int *level);
pte_t *lookup_address_in_pgd(pgd_t *pgd, unsigned long address, unsigned int *level);
pte_t *lookup_address_in_pgd_attr(pgd_t *pgd, unsigned long address, unsigned int *level,
				  bool *nx, bool *rw);
pmd_t *lookup_pmd_address(unsigned long address);
phys_addr_t slow_virt_to_phys(void *address);
int kernel_map_pages_in_pgd(pgd_t *pgd, u64 pfn, unsigned long address, unsigned long numpages,
			    unsigned long page_flags);
int kernel_unmap_pages_in_pgd(pgd_t *pgd, unsigned long address, unsigned long numpages);
#endif
