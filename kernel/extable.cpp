/*
 * Finding the exception-table entry of a faulting instruction: the kernel's own table, then the
 * loaded modules' tables, then the JIT-compiled BPF programs'.
 *
 * The kernel's table must be sorted for the binary search.  sort_main_extable() sorts it once
 * if needed; a lookup that comes before that sorts it itself (any CPU that looks meanwhile waits:
 * entries move during the sort).  Nothing here takes a lock or may fault, since lookups come
 * from exception context, NMIs included.
 */
#include <norvu/kernel.h>
#include <norvu/extable.h>
#include <norvu/printk.h>
#include <arch/extable.h>
#include <arch/processor.h>

/* 1 while the kernel's table may be unsorted; the build sets it to 0 when it sorted it. */
u32 main_extable_sort_needed = 1;

enum { EXTABLE_UNSORTED, EXTABLE_SORTING, EXTABLE_SORTED };
static int main_extable_state = EXTABLE_UNSORTED;

static size_t main_extable_size(void)
{
	return (size_t)(&__stop___ex_table[0] - &__start___ex_table[0]);
}

static void __sort_main_extable(bool verbose)
{
	int state = __atomic_load_n(&main_extable_state, __ATOMIC_ACQUIRE);

	if (state == EXTABLE_SORTED)
		return;
	if (state == EXTABLE_UNSORTED &&
	    __atomic_compare_exchange_n(&main_extable_state, &state, EXTABLE_SORTING, false,
					__ATOMIC_ACQUIRE, __ATOMIC_ACQUIRE)) {
		if (main_extable_sort_needed && main_extable_size()) {
			if (verbose)
				pr_notice("Sorting __ex_table...\n");
			sort_extable((struct exception_table_entry *)__start___ex_table,
				     (struct exception_table_entry *)__stop___ex_table);
		}
		main_extable_sort_needed = 0;
		__atomic_store_n(&main_extable_state, EXTABLE_SORTED, __ATOMIC_RELEASE);
		return;
	}
	/* Another CPU is sorting: its entries are on the move until it is done. */
	while (__atomic_load_n(&main_extable_state, __ATOMIC_ACQUIRE) != EXTABLE_SORTED)
		cpu_relax();
}

void sort_main_extable(void)
{
	__sort_main_extable(true);
}

const struct exception_table_entry *search_kernel_exception_table(unsigned long addr)
{
	__sort_main_extable(false);
	return search_extable(__start___ex_table, main_extable_size(), addr);
}

/* Modules and BPF programs bring their own tables; without them there is nothing to search. */
__weak const struct exception_table_entry *search_module_extables(unsigned long addr)
{
	return nullptr;
}

const struct exception_table_entry *search_exception_tables(unsigned long addr)
{
	const struct exception_table_entry *e;

	e = search_kernel_exception_table(addr);
	if (!e)
		e = search_module_extables(addr);
	if (!e)
		e = search_bpf_extables(addr);
	return e;
}
