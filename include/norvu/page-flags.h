/*
 * Page flags, page types and the compound-page structure: how a descriptor tells what it is
 * and where its folio begins.
 */
#pragma once

#include <norvu/compiler.h>
#include <norvu/types.h>
#include <norvu/mm_types.h>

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
