/*
 * Stand-ins for tables the image gets from elsewhere, for the pointer-extension tests: a small
 * symbol table (in the image it is generated after linking) and the memory manager's page-flag
 * names.  Kept apart from the tests so that these definitions override the weak references.
 */
#include <norvu/mmdebug.h>

extern const unsigned int kallsyms_num_syms = 3;
extern const unsigned long kallsyms_addresses[] = { 0x1000, 0x2000, 0x3000 };
extern const unsigned int kallsyms_sizes[] = { 0x40, 0x100, 0x10 };
extern const unsigned int kallsyms_name_offsets[] = { 0, 11, 23 };
extern const char kallsyms_names[] = "first_func\0second_func\0third_func";

const struct trace_print_flags pageflag_names[] = {
	{ 0x1, "locked" }, { 0x80, "waiters" }, { 0x4, "referenced" }, { 0x8, "uptodate" },
	{ 0x10, "dirty" }, { 0x20, "lru" }, { 0x100, "active" }, { 0x200, "workingset" },
	{ 0x400, "owner_priv_1" }, { 0x800, "owner_2" }, { 0x1000, "arch_1" },
	{ 0x2000, "reserved" }, { 0x4000, "private" }, { 0x8000, "private_2" },
	{ 0x2, "writeback" }, { 0x40, "head" }, { 0x10000, "reclaim" },
	{ 0x20000, "swapbacked" }, { 0x40000, "unevictable" }, { 0x80000, "dropbehind" },
	{ 0x100000, "mlocked" }, { 0x200000, "hwpoison" }, { 0x800000, "idle" },
	{ 0x400000, "young" }, { 0x1000000, "arch_2" }, { 0, nullptr },
};
