/*
 * Mapping memory that is not simply in the direct map: memremap() for memory that behaves
 * like memory (firmware tables, persistent memory), ioremap() (<arch/io.h>) for device
 * registers, and the boot-time fixed-slot mappings used before the allocators run.
 */
#pragma once

#include <norvu/types.h>
#include <arch/io.h>

/* memremap() flags: the caching wanted, and whether the mapping must be (un)encrypted. */
enum {
	MEMREMAP_WB = 1 << 0,
	MEMREMAP_WT = 1 << 1,
	MEMREMAP_WC = 1 << 2,
	MEMREMAP_ENC = 1 << 3,
	MEMREMAP_DEC = 1 << 4,
};

void *memremap(resource_size_t offset, size_t size, unsigned long flags);
void memunmap(void *addr);

/*
 * Boot-time mappings (mm/early_ioremap.cpp): up to FIX_BTMAPS_SLOTS at once, each of up to
 * NR_FIX_BTMAPS pages, in the fixed-address slots.  Unmapped in reverse order of mapping.
 */
void early_ioremap_setup(void);
void __iomem *early_ioremap(resource_size_t phys_addr, unsigned long size);
void *early_memremap(resource_size_t phys_addr, unsigned long size);
void *early_memremap_ro(resource_size_t phys_addr, unsigned long size);
void *early_memremap_prot(resource_size_t phys_addr, unsigned long size, pgprot_t prot);
void early_iounmap(void __iomem *addr, unsigned long size);
void early_memunmap(void *addr, unsigned long size);
/* The architecture's slot writer: an empty protection clears the slot. */
void __early_set_fixmap(unsigned int idx, phys_addr_t phys, pgprot_t flags);
