/*
 * Exception tables, architecture-neutral side: sorting and searching a table, and the lookup of
 * a faulting instruction in the kernel's table, the modules' and the BPF programs'.
 */
#pragma once

#include <norvu/types.h>

struct exception_table_entry;

/* Sorts the entries [@start, @finish) by instruction address, keeping what each designates. */
void sort_extable(struct exception_table_entry *start, struct exception_table_entry *finish);

/* The entry of @num sorted ones from @base whose instruction is at @value, or NULL. */
const struct exception_table_entry *search_extable(const struct exception_table_entry *base,
						   size_t num, unsigned long value);

/* The comparison and swap the sort uses (a and b are entries, size is 12). */
int cmp_ex_sort(const void *a, const void *b);
void swap_ex(void *a, void *b, int size);
/* The search's comparison: @key points to an address. */
int cmp_ex_search(const void *key, const void *elt);

/* Whole-kernel lookup: the kernel's table, then the modules', then BPF's. */
const struct exception_table_entry *search_exception_tables(unsigned long addr);
const struct exception_table_entry *search_kernel_exception_table(unsigned long addr);
const struct exception_table_entry *search_module_extables(unsigned long addr);
const struct exception_table_entry *search_bpf_extables(unsigned long addr);

/* Sorts the kernel's own table once if the build did not. */
void sort_main_extable(void);

extern const struct exception_table_entry __start___ex_table[], __stop___ex_table[];
