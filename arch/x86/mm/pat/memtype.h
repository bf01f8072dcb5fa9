/* The tree of memory-type reservations of non-RAM ranges, shared by memtype.cpp. */
#pragma once

#include <norvu/rbtree.h>
#include <norvu/types.h>
#include <arch/pgtable_types.h>

/* One reservation of [start, end). */
struct memtype {
	u64 start;
	u64 end;		/* exclusive */
	u64 subtree_max_end;	/* largest end - 1 below this node */
	enum page_cache_mode type;
	struct rb_node rb;
};

#define dprintk(fmt, ...)							\
	do {									\
		if (pat_debug_enable)						\
			pr_info(fmt, ##__VA_ARGS__);				\
	} while (0)

/* All called with memtype_lock held. */
int memtype_check_insert(struct memtype *entry_new, enum page_cache_mode *new_type);
struct memtype *memtype_erase(u64 start, u64 end);
struct memtype *memtype_lookup(u64 addr);
int memtype_copy_nth_element(struct memtype *entry_out, unsigned long pos);
