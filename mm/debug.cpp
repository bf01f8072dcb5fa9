/*
 * The page dump: a fixed-format description of a page descriptor and its folio, printed when
 * the memory manager finds a page in a state it did not expect, and the page-flag names it
 * decodes the flags word with.
 *
 * The descriptor may change under the dump (nothing is locked), so everything is printed from
 * a copy that was checked to be consistent.
 */
#include <norvu/mmdebug.h>
#include <norvu/hexdump.h>
#include <norvu/kernel.h>
#include <norvu/mm.h>
#include <norvu/mmzone.h>
#include <norvu/page-flags.h>
#include <norvu/printk.h>
#include <norvu/sprintf.h>
#include <norvu/string.h>

#include "internal.h"

#define PAGEFLAG_NAME(flag)	{ 1UL << PG_##flag, #flag }

const struct trace_print_flags pageflag_names[] = {
	PAGEFLAG_NAME(locked),
	PAGEFLAG_NAME(waiters),
	PAGEFLAG_NAME(referenced),
	PAGEFLAG_NAME(uptodate),
	PAGEFLAG_NAME(dirty),
	PAGEFLAG_NAME(lru),
	PAGEFLAG_NAME(active),
	PAGEFLAG_NAME(workingset),
	PAGEFLAG_NAME(owner_priv_1),
	PAGEFLAG_NAME(owner_2),
	PAGEFLAG_NAME(arch_1),
	PAGEFLAG_NAME(reserved),
	PAGEFLAG_NAME(private),
	PAGEFLAG_NAME(private_2),
	PAGEFLAG_NAME(writeback),
	PAGEFLAG_NAME(head),
	PAGEFLAG_NAME(reclaim),
	PAGEFLAG_NAME(swapbacked),
	PAGEFLAG_NAME(unevictable),
	PAGEFLAG_NAME(dropbehind),
	PAGEFLAG_NAME(mlocked),
	PAGEFLAG_NAME(hwpoison),
	PAGEFLAG_NAME(idle),
	PAGEFLAG_NAME(young),
	PAGEFLAG_NAME(arch_2),
	{ 0, nullptr },
};
static_assert(ARRAY_SIZE(pageflag_names) == __NR_PAGEFLAGS + 1);

/* The name of a page type (its top byte), as the dump prints it. */
static const char *page_type_name(unsigned int page_type)
{
	switch (page_type >> 24) {
	case PGTY_buddy:	return "buddy";
	case PGTY_offline:	return "offline";
	case PGTY_table:	return "table";
	case PGTY_guard:	return "guard";
	case PGTY_hugetlb:	return "hugetlb";
	case PGTY_slab:		return "slab";
	case PGTY_zsmalloc:	return nullptr;		/* printed as the formatter's "(null)" */
	case PGTY_unaccepted:	return "unaccepted";
	default:		return "unknown";
	}
}

static unsigned int snapshot_folio_order(const struct folio *folio)
{
	if (!folio_test_large(folio))
		return 0;
	return (unsigned int)(folio->_flags_1 & 0xff);
}

/* How often a copy that moved between folios while it was taken is taken again. */
#define SNAPSHOT_TRIES	5

void snapshot_page(struct page_snapshot *ps, const struct page *page)
{
	memset(ps, 0, sizeof(*ps));
	ps->pfn = page_to_pfn(page);

	for (int tries = 0; tries < SNAPSHOT_TRIES; tries++) {
		unsigned long head;
		const struct folio *foliop;

		memcpy(&ps->page_snapshot, page, sizeof(*page));
		head = ps->page_snapshot.compound_head;

		if (!(head & 1)) {
			/* The page is the first of its folio. */
			memcpy(&ps->folio_snapshot.page, &ps->page_snapshot, sizeof(*page));
			if (folio_test_large(&ps->folio_snapshot))
				memcpy(&ps->folio_snapshot.__page_1, page + 1, sizeof(*page));
			ps->idx = 0;
			ps->flags = PAGE_SNAPSHOT_FAITHFUL;
			return;
		}

		foliop = (const struct folio *)(head - 1);
		memcpy(&ps->folio_snapshot, foliop, sizeof(struct folio));
		ps->idx = (unsigned long)(page - &foliop->page);

		/* Faithful when the page still belongs to the copied folio and lies inside it. */
		if (folio_test_large(&ps->folio_snapshot) &&
		    ps->idx < (1UL << snapshot_folio_order(&ps->folio_snapshot)) &&
		    READ_ONCE(page->compound_head) == head) {
			ps->flags = PAGE_SNAPSHOT_FAITHFUL;
			return;
		}
	}

	/* No consistent copy: describe the page as a folio of its own. */
	memset(&ps->folio_snapshot, 0, sizeof(ps->folio_snapshot));
	memcpy(&ps->folio_snapshot.page, &ps->page_snapshot, sizeof(struct page));
	ps->folio_snapshot.page.compound_head = 0;
	ps->folio_snapshot.flags.f &= ~(1UL << PG_head);
	ps->idx = 0;
}

static bool dump_page_is_cma(const struct page *page, unsigned long pfn)
{
	if (!pfn_valid(pfn))
		return false;
	return get_pfnblock_migratetype(page, pfn) == MIGRATE_CMA;
}

static void __dump_folio(const struct folio *folio, const struct page *page,
			 const struct page *orig, unsigned long pfn, unsigned long idx)
{
	const struct address_space *mapping = folio_mapping(folio);
	int mapcount = atomic_read(&page->_mapcount) + 1;
	const char *type = "";

	/* A typed page keeps its type where the map count would be. */
	if (page_has_type(page))
		mapcount = 0;

	pr_warn("page: refcount:%d mapcount:%d mapping:%p index:%#lx pfn:%#lx\n",
		atomic_read(&folio->_refcount), mapcount, mapping, folio->index + idx, pfn);
	if (folio_test_large(folio)) {
		pr_warn("head: order:%u mapcount:%d entire_mapcount:%d nr_pages_mapped:%d "
			"pincount:%d\n",
			snapshot_folio_order(folio), atomic_read(&folio->_large_mapcount) + 1,
			atomic_read(&folio->_entire_mapcount) + 1,
			atomic_read(&folio->_nr_pages_mapped), atomic_read(&folio->_pincount));
	}
	if (folio->memcg_data)
		pr_warn("memcg:%lx\n", folio->memcg_data);

	if (folio_test_ksm(folio))
		type = "ksm ";
	else if (folio_test_anon(folio))
		type = "anon ";

	pr_warn("%sflags: %pGp%s\n", type, &folio->flags.f,
		dump_page_is_cma(orig, pfn) ? " CMA" : "");
	if (page_has_type(&folio->page)) {
		pr_warn("page_type: %x(%s)\n", folio->page.page_type >> 24,
			page_type_name(folio->page.page_type));
	}

	print_hex_dump(KERN_WARNING, "raw: ", DUMP_PREFIX_NONE, 32, sizeof(unsigned long), page,
		       sizeof(struct page), false);
	if (folio_test_large(folio)) {
		print_hex_dump(KERN_WARNING, "head: ", DUMP_PREFIX_NONE, 32,
			       sizeof(unsigned long), folio, 2 * sizeof(struct page), false);
	}
}

void __dump_page(const struct page *page)
{
	struct page_snapshot ps;

	snapshot_page(&ps, page);
	if (!snapshot_page_is_faithful(&ps))
		pr_warn("page does not match folio\n");
	__dump_folio(&ps.folio_snapshot, &ps.page_snapshot, page, ps.pfn, ps.idx);
}

/* A descriptor whose flags word is all ones was never initialised. */
static bool dump_page_poisoned(const struct page *page)
{
	return READ_ONCE(page->flags.f) == ~0UL;
}

void dump_page(const struct page *page, const char *reason)
{
	if (dump_page_poisoned(page))
		pr_warn("page:%p is uninitialized and poisoned\n", page);
	else
		__dump_page(page);
	if (reason)
		pr_warn("page dumped because: %s\n", reason);
}
