/*
 * Symbol lookup for reports: which function an address lies in.
 *
 * The table is made from the image itself after linking (scripts/kallsyms.py) and linked in on
 * a second pass; it lies after all text, so it moves no function.  Lookup is a binary search
 * over the sorted start addresses; an address counts as inside a symbol only below its start
 * plus its size.  The table is read-only, so lookups need no lock and run in any context.
 */
#include <norvu/kallsyms.h>
#include <norvu/kernel.h>
#include <norvu/rcupdate.h>
#include <norvu/sprintf.h>
#include <norvu/string.h>

static bool have_table(void)
{
	return &kallsyms_num_syms && &kallsyms_addresses && &kallsyms_sizes &&
	       &kallsyms_name_offsets && &kallsyms_names && kallsyms_num_syms;
}

/* The index of the symbol containing @addr, or -1. */
static long lookup_index(unsigned long addr)
{
	unsigned long lo = 0, hi;

	if (!have_table())
		return -1;
	hi = kallsyms_num_syms;
	/* The last symbol starting at or below @addr. */
	while (lo < hi) {
		unsigned long mid = lo + (hi - lo) / 2;

		if (kallsyms_addresses[mid] <= addr)
			lo = mid + 1;
		else
			hi = mid;
	}
	if (!lo)
		return -1;
	lo--;
	if (addr - kallsyms_addresses[lo] >= kallsyms_sizes[lo])
		return -1;
	return (long)lo;
}

int kallsyms_lookup_size_offset(unsigned long addr, unsigned long *symbolsize,
				unsigned long *offset)
{
	long i = lookup_index(addr);

	if (i < 0)
		return 0;
	if (symbolsize)
		*symbolsize = kallsyms_sizes[i];
	if (offset)
		*offset = addr - kallsyms_addresses[i];
	return 1;
}

/*
 * The text of @address looked up as @address + @symbol_offset (-1 for return addresses), with
 * or without the offset and size.
 */
static int __sprint_symbol(char *buffer, unsigned long address, int symbol_offset,
			   bool add_offset)
{
	unsigned long lookup = address + (unsigned long)(long)symbol_offset;
	long i;
	int len;

	rcu_read_lock();
	i = lookup_index(lookup);
	if (i < 0) {
		rcu_read_unlock();
		return snprintf(buffer, KSYM_SYMBOL_LEN, "0x%lx", address);
	}
	len = (int)strscpy(buffer, kallsyms_names + kallsyms_name_offsets[i], KSYM_NAME_LEN);
	if (len < 0)
		len = KSYM_NAME_LEN - 1;
	if (add_offset)
		len += snprintf(buffer + len, KSYM_SYMBOL_LEN - (size_t)len, "+%#lx/%#lx",
				lookup - kallsyms_addresses[i] - (unsigned long)(long)symbol_offset,
				(unsigned long)kallsyms_sizes[i]);
	rcu_read_unlock();
	return len;
}

int sprint_symbol(char *buffer, unsigned long address)
{
	return __sprint_symbol(buffer, address, 0, true);
}

int sprint_symbol_build_id(char *buffer, unsigned long address)
{
	return __sprint_symbol(buffer, address, 0, true);
}

int sprint_symbol_no_offset(char *buffer, unsigned long address)
{
	return __sprint_symbol(buffer, address, 0, false);
}

int sprint_backtrace(char *buffer, unsigned long address)
{
	return __sprint_symbol(buffer, address, -1, true);
}

int sprint_backtrace_build_id(char *buffer, unsigned long address)
{
	return __sprint_symbol(buffer, address, -1, true);
}
