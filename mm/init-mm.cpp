/*
 * init_mm: the kernel's own address space.  Its top-level table is the reference kernel table
 * whose kernel half every new address space copies; kernel threads run on it.
 */
#include <norvu/mm_types.h>
#include <norvu/spinlock.h>
#include <arch/mmu.h>
#include <arch/pgtable.h>

/* Fields not named here start as zero (bounds, CPU mask), as for any static object. */
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

struct mm_struct init_mm = {
	.pgd = init_top_pgt,
	.mm_users = ATOMIC_INIT(2),
	.mm_count = ATOMIC_INIT(1),
	.page_table_lock = __SPIN_LOCK_UNLOCKED(init_mm.page_table_lock),
	INIT_MM_CONTEXT(init_mm),
};
