/*
 * Sorting and searching exception tables.
 *
 * Entries hold the instruction and resume addresses relative to their own fields, so the sort
 * compares absolute instruction addresses and its swap rewrites the displacements of the two
 * entries it moves; the data word is absolute and moves unchanged.
 */
#include <norvu/kernel.h>
#include <norvu/bsearch.h>
#include <norvu/extable.h>
#include <norvu/sort.h>
#include <arch/extable.h>

static inline unsigned long ex_to_insn(const struct exception_table_entry *x)
{
	return ex_insn_addr(x);
}

int cmp_ex_sort(const void *a, const void *b)
{
	unsigned long addr_a = ex_to_insn((const struct exception_table_entry *)a);
	unsigned long addr_b = ex_to_insn((const struct exception_table_entry *)b);

	if (addr_a > addr_b)
		return 1;
	if (addr_a < addr_b)
		return -1;
	return 0;
}

void swap_ex(void *a, void *b, int size)
{
	struct exception_table_entry *x = (struct exception_table_entry *)a;
	struct exception_table_entry *y = (struct exception_table_entry *)b;
	struct exception_table_entry tmp;
	/* 32-bit arithmetic: the displacements wrap exactly as the fields do. */
	u32 delta = (u32)((char *)b - (char *)a);

	(void)size;
	tmp = *x;
	x->insn = (int)((u32)y->insn + delta);
	x->fixup = (int)((u32)y->fixup + delta);
	x->data = y->data;
	y->insn = (int)((u32)tmp.insn - delta);
	y->fixup = (int)((u32)tmp.fixup - delta);
	y->data = tmp.data;
}

void sort_extable(struct exception_table_entry *start, struct exception_table_entry *finish)
{
	sort(start, finish - start, sizeof(struct exception_table_entry), cmp_ex_sort, swap_ex);
}

int cmp_ex_search(const void *key, const void *elt)
{
	unsigned long addr = *(const unsigned long *)key;
	unsigned long insn = ex_to_insn((const struct exception_table_entry *)elt);

	if (addr > insn)
		return 1;
	if (addr < insn)
		return -1;
	return 0;
}

const struct exception_table_entry *search_extable(const struct exception_table_entry *base,
						   size_t num, unsigned long value)
{
	return (const struct exception_table_entry *)
		__inline_bsearch(&value, base, num, sizeof(struct exception_table_entry),
				 cmp_ex_search);
}
