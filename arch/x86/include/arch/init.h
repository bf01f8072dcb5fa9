/*
 * Identity maps for special page tables (kexec, resume from hibernation, the wake-up mailbox):
 * virtual = physical + offset, with 2 MiB or 1 GiB leaves, tables from the caller's allocator.
 */
#pragma once

#include <norvu/types.h>
#include <arch/pgtable_types.h>

struct x86_mapping_info {
	void *(*alloc_pgt_page)(void *context);	/* a zeroed table page, or NULL */
	void (*free_pgt_page)(void *page, void *context);
	void *context;				/* passed to both */
	unsigned long page_flag;		/* flags of the 2 MiB / 1 GiB leaves */
	unsigned long offset;			/* virtual minus physical */
	bool direct_gbpages;			/* 1 GiB leaves allowed */
	unsigned long kernpg_flag;		/* flags of table entries; 0: the kernel's */
};

int kernel_ident_mapping_init(struct x86_mapping_info *info, pgd_t *pgd_page,
			      unsigned long pstart, unsigned long pend);
void kernel_ident_mapping_free(struct x86_mapping_info *info, pgd_t *pgd);

/* Start-up: 2 MiB-aligned extra ranges of the direct map, and tables for one address. */
void init_extra_mapping_wb(unsigned long phys, unsigned long size);
void init_extra_mapping_uc(unsigned long phys, unsigned long size);
void populate_extra_pte(unsigned long vaddr);
/* The image mapping trimmed to the image itself. */
void cleanup_highmap(void);

/* Set once the kernel image is read-only (the attribute code then guards it). */
extern int kernel_set_to_readonly;
