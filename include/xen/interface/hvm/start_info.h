/*
 * The start-of-day record of the PVH boot protocol: what a hypervisor or QEMU's PVH loader
 * hands the kernel in %ebx (the physical address of a struct hvm_start_info).
 */
#pragma once


#define XEN_HVM_START_MAGIC_VALUE	0x336ec578

/* ELF note type that carries the 32-bit physical entry point. */
#define XEN_ELFNOTE_PHYS32_ENTRY	18

#ifndef __ASSEMBLY__
#include <norvu/types.h>

struct hvm_start_info {
	u32 magic;
	u32 version;
	u32 flags;
	u32 nr_modules;
	u64 modlist_paddr;
	u64 cmdline_paddr;
	u64 rsdp_paddr;
	u64 memmap_paddr;	/* version >= 1 */
	u32 memmap_entries;	/* version >= 1 */
	u32 reserved;		/* version >= 1 */
};
static_assert(sizeof(struct hvm_start_info) == 56);

struct hvm_modlist_entry {
	u64 paddr;
	u64 size;
	u64 cmdline_paddr;
	u64 reserved;
};
static_assert(sizeof(struct hvm_modlist_entry) == 32);

struct hvm_memmap_table_entry {
	u64 addr;
	u64 size;
	u32 type;
	u32 reserved;
};
static_assert(sizeof(struct hvm_memmap_table_entry) == 24);
#endif /* __ASSEMBLY__ */
