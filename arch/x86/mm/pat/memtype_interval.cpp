/*
 * The interval tree of memory-type reservations.
 *
 * Reservations of non-RAM ranges are kept as [start, end - 1] intervals, keyed by start; the
 * same or overlapping ranges may be reserved many times, each reservation one node.  The first
 * reservation of a range decides its mode: a later one must agree with every reservation it
 * overlaps, or take their mode when the caller accepts that.
 */
#include <norvu/interval_tree_generic.h>
#include <norvu/kernel.h>
#include <norvu/mm.h>
#include <norvu/errno.h>
#include <norvu/printk.h>
#include <norvu/sched.h>
#include <arch/pat.h>
#include "memtype.h"

static inline u64 interval_start(struct memtype *entry)
{
	return entry->start;
}

static inline u64 interval_end(struct memtype *entry)
{
	return entry->end - 1;
}

INTERVAL_TREE_DEFINE(struct memtype, rb, u64, subtree_max_end, interval_start, interval_end,
		     static, interval)

static struct rb_root_cached memtype_rbroot = RB_ROOT_CACHED;

/* The first reservation overlapping [start, end). */
static struct memtype *memtype_match_first(u64 start, u64 end)
{
	return interval_iter_first(&memtype_rbroot, start, end - 1);
}

int memtype_check_insert(struct memtype *entry_new, enum page_cache_mode *ret_type)
{
	u64 start = entry_new->start, end = entry_new->end;
	enum page_cache_mode found_type = entry_new->type;
	struct memtype *entry_match = memtype_match_first(start, end);

	if (entry_match) {
		if (entry_match->type != found_type && !ret_type)
			goto conflict;
		dprintk("x86/PAT: Overlap at 0x%Lx-0x%Lx\n", entry_match->start, entry_match->end);
		found_type = entry_match->type;
		for (entry_match = interval_iter_next(entry_match, start, end - 1); entry_match;
		     entry_match = interval_iter_next(entry_match, start, end - 1)) {
			if (entry_match->type != found_type)
				goto conflict;
		}
	}

	if (ret_type)
		*ret_type = found_type;
	entry_new->type = found_type;
	interval_insert(entry_new, &memtype_rbroot);
	return 0;

conflict:
	pr_info("x86/PAT: %s:%d conflicting memory types %Lx-%Lx %s<->%s\n", current->comm,
		current->pid, start, end, cattr_name(found_type), cattr_name(entry_match->type));
	return -EBUSY;
}

/* Removes the reservation of exactly [start, end); NULL when there is none. */
struct memtype *memtype_erase(u64 start, u64 end)
{
	struct memtype *entry;

	for (entry = memtype_match_first(start, end); entry && entry->start < end;
	     entry = interval_iter_next(entry, start, end - 1)) {
		if (entry->start == start && entry->end == end) {
			interval_remove(entry, &memtype_rbroot);
			return entry;
		}
	}
	return NULL;
}

/* The first reservation of the page at @addr. */
struct memtype *memtype_lookup(u64 addr)
{
	return interval_iter_first(&memtype_rbroot, addr, addr + PAGE_SIZE - 1);
}

/* Copies the @pos-th reservation (from 1) in address order: 0, or -1 when there is none. */
int memtype_copy_nth_element(struct memtype *entry_out, unsigned long pos)
{
	struct memtype *entry;
	unsigned long i = 1;

	entry = interval_iter_first(&memtype_rbroot, 0, ~0ULL);
	while (entry && pos > i) {
		entry = interval_iter_next(entry, 0, ~0ULL);
		i++;
	}
	if (!entry)
		return -1;
	*entry_out = *entry;
	return 0;
}
