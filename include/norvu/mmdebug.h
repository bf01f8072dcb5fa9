/*
 * Memory-management assertions and the page dump.
 *
 * dump_page() prints a fixed-format description of a page descriptor and its folio to the
 * kernel log; the VM_BUG_ON_PAGE() family prints it before stopping or warning, so that the
 * report shows the page in question.
 */
#pragma once

#include <norvu/compiler.h>
#include <norvu/types.h>
#include <norvu/bug.h>
#include <norvu/mm_types.h>

struct page;
struct folio;

void dump_page(const struct page *page, const char *reason);
void __dump_page(const struct page *page);

/* A flag bit (or field mask) and its name, for decoding flag words by name. */
struct trace_print_flags {
	unsigned long mask;
	const char *name;
};

/* The page flags by name, in bit order; a null name ends the table. */
extern const struct trace_print_flags pageflag_names[];

/*
 * A consistent copy of a page descriptor and its folio, taken without locks from a page that
 * may be changing.  PAGE_SNAPSHOT_FAITHFUL is set when the page was seen inside the copied
 * folio; otherwise the folio copy is the page alone.
 */
struct page_snapshot {
	struct folio folio_snapshot;
	struct page page_snapshot;
	unsigned long pfn;
	unsigned long idx;
	unsigned long flags;
};
#define PAGE_SNAPSHOT_FAITHFUL	(1UL << 0)

void snapshot_page(struct page_snapshot *ps, const struct page *page);

static inline bool snapshot_page_is_faithful(const struct page_snapshot *ps)
{
	return ps->flags & PAGE_SNAPSHOT_FAITHFUL;
}

/* Assertions of the memory manager, with the page or folio dumped first. */
#define VM_BUG_ON(cond)		BUG_ON(cond)

#define VM_BUG_ON_PAGE(cond, page)						\
	do {									\
		if (unlikely(cond)) {						\
			dump_page(page, "VM_BUG_ON_PAGE(" __stringify(cond) ")");	\
			BUG();							\
		}								\
	} while (0)

#define VM_BUG_ON_FOLIO(cond, folio)						\
	do {									\
		if (unlikely(cond)) {						\
			dump_page(&(folio)->page,				\
				  "VM_BUG_ON_FOLIO(" __stringify(cond) ")");	\
			BUG();							\
		}								\
	} while (0)

#define VM_WARN_ON_ONCE_PAGE(cond, page) ({					\
	static bool __warned;							\
	bool __ret_warn_once = !!(cond);					\
										\
	if (unlikely(__ret_warn_once && !READ_ONCE(__warned))) {		\
		dump_page(page, "VM_WARN_ON_ONCE_PAGE(" __stringify(cond) ")");	\
		WRITE_ONCE(__warned, true);					\
		WARN_ON(1);							\
	}									\
	unlikely(__ret_warn_once);						\
})

#define VM_WARN_ON_FOLIO(cond, folio) ({					\
	bool __ret_warn = !!(cond);						\
										\
	if (unlikely(__ret_warn)) {						\
		dump_page(&(folio)->page,					\
			  "VM_WARN_ON_FOLIO(" __stringify(cond) ")");		\
		WARN_ON(1);							\
	}									\
	unlikely(__ret_warn);							\
})

#define VM_WARN_ON_ONCE_FOLIO(cond, folio) ({					\
	static bool __warned;							\
	bool __ret_warn_once = !!(cond);					\
										\
	if (unlikely(__ret_warn_once && !READ_ONCE(__warned))) {		\
		dump_page(&(folio)->page,					\
			  "VM_WARN_ON_ONCE_FOLIO(" __stringify(cond) ")");	\
		WRITE_ONCE(__warned, true);					\
		WARN_ON(1);							\
	}									\
	unlikely(__ret_warn_once);						\
})

#define VM_WARN_ON(cond)		((void)WARN_ON(cond))
#define VM_WARN_ON_ONCE(cond)		((void)WARN_ON_ONCE(cond))
#define VM_WARN_ONCE(cond, format...)	((void)WARN_ONCE(cond, format))
#define VM_WARN(cond, format...)	((void)WARN(cond, format))
