/*
 * The kernel's symbol table: the names of the functions of the image, for reports that show
 * code addresses as name+offset/size.
 */
#pragma once

#include <norvu/types.h>

#define KSYM_NAME_LEN		512
/* "name+0xoffset/0xsize [module]" with its NUL: the name, two 64-bit numbers, a module name. */
#define KSYM_SYMBOL_LEN		(KSYM_NAME_LEN + 128)

/*
 * The size of the symbol containing @addr and @addr's offset into it.  Returns non-zero when a
 * symbol was found, 0 otherwise (the outputs are then left alone).
 */
int kallsyms_lookup_size_offset(unsigned long addr, unsigned long *symbolsize,
				unsigned long *offset);

/*
 * The symbol text of @address in @buffer (KSYM_SYMBOL_LEN bytes): "name+0xoff/0xsize", the
 * name alone for the no-offset form, or "0x" and the address in hex when no symbol contains
 * it.  The backtrace forms are for return addresses: they look up @address - 1 (the call
 * instruction) but print the offset of @address.  The build-ID forms are the plain ones here.
 * Each returns the length of the text.
 */
int sprint_symbol(char *buffer, unsigned long address);
int sprint_symbol_build_id(char *buffer, unsigned long address);
int sprint_symbol_no_offset(char *buffer, unsigned long address);
int sprint_backtrace(char *buffer, unsigned long address);
int sprint_backtrace_build_id(char *buffer, unsigned long address);

/*
 * The table, generated from the linked image (scripts/kallsyms.py) and linked into it: symbol
 * start addresses in ascending order, their sizes, and their names (offsets into one blob of
 * NUL-terminated names).  An image linked without a table has none of them (weak references
 * resolve to NULL) and prints every address in hex.
 */
extern const unsigned int kallsyms_num_syms __attribute__((weak));
extern const unsigned long kallsyms_addresses[] __attribute__((weak));
extern const unsigned int kallsyms_sizes[] __attribute__((weak));
extern const unsigned int kallsyms_name_offsets[] __attribute__((weak));
extern const char kallsyms_names[] __attribute__((weak));
