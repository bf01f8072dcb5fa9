/*
 * Modules: code and data loaded into the running kernel.  This is the part of the module
 * descriptor that the library code of the kernel reads so far: the name and the module's
 * bug table, which the loader hands to module_bug_finalize() after relocation and takes
 * back with module_bug_cleanup() before the module's memory goes (after an RCU grace period).
 */
#pragma once

#include <norvu/types.h>
#include <norvu/list.h>
#include <norvu/elf.h>

#define MODULE_NAME_LEN	56

struct bug_entry;

struct module {
	char name[MODULE_NAME_LEN];

	/* The "__bug_table" section, and the link in module_bug_list (lib/bug.cpp). */
	struct list_head bug_list;
	struct bug_entry *bug_table;
	unsigned int num_bugs;
};

/* Called by the loader, serialised by its own lock. */
void module_bug_finalize(const Elf_Ehdr *hdr, const Elf_Shdr *sechdrs, struct module *mod);
void module_bug_cleanup(struct module *mod);
