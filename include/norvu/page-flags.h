/*
 * Page flags, page types and the compound-page structure: how a descriptor tells what it is
 * and where its folio begins.
 */
#pragma once

#include <norvu/compiler.h>
#include <norvu/types.h>
#include <norvu/mm_types.h>
#include <norvu/bitops.h>

/* Bits 0 to 24 of the flags word. */
enum pageflags {
	PG_locked,
	PG_writeback,
	PG_referenced,
	PG_uptodate,
	PG_dirty,
	PG_lru,
	PG_head,
	PG_waiters,
	PG_active,
	PG_workingset,
	PG_owner_priv_1,
	PG_owner_2,
	PG_arch_1,
	PG_reserved,
	PG_private,
	PG_private_2,
	PG_reclaim,
	PG_swapbacked,
	PG_unevictable,
	PG_dropbehind,
	PG_mlocked,
	PG_hwpoison,
	PG_young,
	PG_idle,
	PG_arch_2,
	__NR_PAGEFLAGS,
};

/*
 * Second names of bits whose meaning depends on the owner of the page.  A free block that
 * free-page reporting has already reported shares PG_uptodate with pages of movable operations.
 */
#define PG_reported		PG_uptodate
#define PG_movable_ops		PG_uptodate
#define PG_savepinned		PG_dirty
#define PG_checked		PG_owner_priv_1		/* file systems */
#define PG_swapcache		PG_owner_priv_1		/* swap-backed folios */
#define PG_pinned		PG_owner_priv_1		/* Xen page tables */
#define PG_foreign		PG_owner_priv_1		/* Xen: grant-mapped */
#define PG_xen_remapped		PG_owner_priv_1
#define PG_vmemmap_self_hosted	PG_owner_priv_1		/* memory-map pages on their own memory */
#define PG_anon_exclusive	PG_owner_2		/* anonymous pages */
#define PG_mappedtodisk		PG_owner_2		/* file pages */
#define PG_fscache		PG_private_2
#define PG_readahead		PG_reclaim
#define PG_movable_ops_isolated	PG_reclaim
/* In the second page of a large folio. */
#define PG_has_hwpoisoned	PG_active
#define PG_partially_mapped	PG_reclaim
static_assert(__NR_PAGEFLAGS == 25);

/* Owners of typed pages keep the type in the top byte of page_type. */
enum pagetype {
	PGTY_buddy		= 0xf0,
	PGTY_offline		= 0xf1,
	PGTY_table		= 0xf2,
	PGTY_guard		= 0xf3,
	PGTY_hugetlb		= 0xf4,
	PGTY_slab		= 0xf5,
	PGTY_zsmalloc		= 0xf6,
	PGTY_unaccepted		= 0xf7,
	PGTY_large_kmalloc	= 0xf8,
	PGTY_mapcount_underflow	= 0xff,
};

/* The head page of @page's folio: itself unless bit 0 of compound_head marks a tail page. */
static inline unsigned long _compound_head(const struct page *page)
{
	unsigned long head = READ_ONCE(page->compound_head);

	if (head & 1)
		return head - 1;
	return (unsigned long)page;
}
#define compound_head(page)	((__typeof__(page))_compound_head(page))

static inline bool PageTail(const struct page *page)
{
	return READ_ONCE(page->compound_head) & 1;
}

static inline bool PageHead(const struct page *page)
{
	return page->flags.f & (1UL << PG_head);
}

/* The folio that @page belongs to. */
#define page_folio(p)		((struct folio *)_compound_head(p))

/* A folio of order 1 or more. */
static inline bool folio_test_large(const struct folio *folio)
{
	return PageHead(&folio->page);
}

static inline bool folio_has_type(const struct folio *folio, enum pagetype type)
{
	return (folio->page.page_type >> 24) == (unsigned int)type;
}

static inline bool folio_test_hugetlb(const struct folio *folio)
{
	return folio_has_type(folio, PGTY_hugetlb);
}

static inline bool folio_test_slab(const struct folio *folio)
{
	return folio_has_type(folio, PGTY_slab);
}

/*
 * The low bits of a folio's mapping word: an anonymous folio's word points at its anon_vma
 * with bit 0 set; a KSM folio's has both low bits set.
 */
#define FOLIO_MAPPING_ANON	0x1UL
#define FOLIO_MAPPING_ANON_KSM	0x2UL
#define FOLIO_MAPPING_KSM	(FOLIO_MAPPING_ANON | FOLIO_MAPPING_ANON_KSM)
#define FOLIO_MAPPING_FLAGS	FOLIO_MAPPING_KSM

static inline bool folio_test_anon(const struct folio *folio)
{
	return ((unsigned long)folio->mapping & FOLIO_MAPPING_ANON) != 0;
}

static inline bool folio_test_ksm(const struct folio *folio)
{
	return ((unsigned long)folio->mapping & FOLIO_MAPPING_FLAGS) == FOLIO_MAPPING_KSM;
}

/* In the swap cache: swap-backed with the owner bit standing for "swap cache". */
static inline bool folio_test_swapcache(const struct folio *folio)
{
	return test_bit(PG_swapbacked, &folio->flags.f) && test_bit(PG_swapcache, &folio->flags.f);
}

/*
 * Tests and updates of single page flags.  The __ forms are non-atomic: only for descriptors
 * that nobody else can see or change at the time (fresh, free or locked pages).
 */
#define PAGEFLAG_OPS(uname, lname)						\
static inline bool Page##uname(const struct page *page)				\
{										\
	return test_bit(PG_##lname, &page->flags.f);				\
}										\
static inline void SetPage##uname(struct page *page)				\
{										\
	__atomic_fetch_or(&page->flags.f, 1UL << PG_##lname, __ATOMIC_RELAXED);	\
}										\
static inline void ClearPage##uname(struct page *page)				\
{										\
	__atomic_fetch_and(&page->flags.f, ~(1UL << PG_##lname), __ATOMIC_RELAXED); \
}										\
static inline void __SetPage##uname(struct page *page)				\
{										\
	__set_bit(PG_##lname, &page->flags.f);					\
}										\
static inline void __ClearPage##uname(struct page *page)			\
{										\
	__clear_bit(PG_##lname, &page->flags.f);				\
}										\
static inline bool TestClearPage##uname(struct page *page)			\
{										\
	return __atomic_fetch_and(&page->flags.f, ~(1UL << PG_##lname),	\
				  __ATOMIC_RELAXED) & (1UL << PG_##lname);	\
}

PAGEFLAG_OPS(Locked, locked)
PAGEFLAG_OPS(Writeback, writeback)
PAGEFLAG_OPS(Dirty, dirty)
PAGEFLAG_OPS(LRU, lru)
PAGEFLAG_OPS(Active, active)
PAGEFLAG_OPS(Reserved, reserved)
PAGEFLAG_OPS(Private, private)
PAGEFLAG_OPS(Unevictable, unevictable)
PAGEFLAG_OPS(Mlocked, mlocked)
PAGEFLAG_OPS(HWPoison, hwpoison)
PAGEFLAG_OPS(Reported, reported)
PAGEFLAG_OPS(Referenced, referenced)
#undef PAGEFLAG_OPS

static inline void __SetPageHead(struct page *page)
{
	__set_bit(PG_head, &page->flags.f);
}

/* Page flags 0 to 29: the flags proper and the LRU generation fields above them. */
#define __PG_HWPOISON		(1UL << PG_hwpoison)
#define LRU_GEN_PGOFF		27
#define LRU_GEN_WIDTH		3
#define LRU_GEN_MASK		(((1UL << LRU_GEN_WIDTH) - 1) << LRU_GEN_PGOFF)
#define LRU_REFS_PGOFF		25
#define LRU_REFS_WIDTH		2

/* Flags that a page being freed must not carry. */
#define PAGE_FLAGS_CHECK_AT_FREE						\
	(1UL << PG_lru | 1UL << PG_locked | 1UL << PG_private | 1UL << PG_private_2 |	\
	 1UL << PG_writeback | 1UL << PG_reserved | 1UL << PG_active |		\
	 1UL << PG_unevictable | 1UL << PG_mlocked | LRU_GEN_MASK)

/* Flags cleared when a page is freed and checked clear when it is handed out. */
#define PAGE_FLAGS_CHECK_AT_PREP	(((1UL << 30) - 1) & ~__PG_HWPOISON)
#define PAGE_FLAGS_PREP_ALL		((1UL << 30) - 1)

/* Typed pages: the type in the top byte of page_type, all ones when untyped and unmapped. */
#define PAGE_TYPE_NONE		0xffffffffu

static inline bool page_has_type(const struct page *page)
{
	return (int)page->page_type < (int)(PGTY_mapcount_underflow << 24);
}

static inline bool page_type_is(const struct page *page, enum pagetype type)
{
	return (page->page_type >> 24) == (unsigned int)type;
}

#define PAGE_TYPE_OPS(uname, lname)						\
static inline bool Page##uname(const struct page *page)				\
{										\
	return page_type_is(page, PGTY_##lname);				\
}										\
static inline void __SetPage##uname(struct page *page)				\
{										\
	page->page_type = (unsigned int)PGTY_##lname << 24;			\
}										\
static inline void __ClearPage##uname(struct page *page)			\
{										\
	page->page_type = PAGE_TYPE_NONE;					\
}

PAGE_TYPE_OPS(Buddy, buddy)
PAGE_TYPE_OPS(Offline, offline)
PAGE_TYPE_OPS(Table, table)
PAGE_TYPE_OPS(Guard, guard)
PAGE_TYPE_OPS(Slab, slab)
PAGE_TYPE_OPS(Zsmalloc, zsmalloc)
PAGE_TYPE_OPS(Unaccepted, unaccepted)
PAGE_TYPE_OPS(LargeKmalloc, large_kmalloc)
#undef PAGE_TYPE_OPS

/* The second page of a large folio: the reverse map may map it. */
#define PG_large_rmappable	PG_workingset

static inline void folio_set_large_rmappable(struct folio *folio)
{
	__set_bit(PG_large_rmappable, &folio->_flags_1);
}

static inline bool folio_test_large_rmappable(const struct folio *folio)
{
	return folio_test_large(folio) && test_bit(PG_large_rmappable, &folio->_flags_1);
}

/*
 * A page handed out from the emergency reserves: bit 1 of its list link's first word says so
 * while the owner has not used the link yet.
 */
static inline bool page_is_pfmemalloc(const struct page *page)
{
	return (unsigned long)page->lru.next & 2UL;
}

static inline void set_page_pfmemalloc(struct page *page)
{
	page->lru.next = (struct list_head *)2UL;
}

static inline void clear_page_pfmemalloc(struct page *page)
{
	page->lru.next = NULL;
}
