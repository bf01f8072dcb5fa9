/* Where the kernel lives: page sizes, the kernel-image map and the direct map of physical memory. */
#pragma once

#define PAGE_SHIFT		12
#define PMD_SHIFT		21
#define PUD_SHIFT		30
#define PGDIR_SHIFT		39
#define PTRS_PER_PGD		512

#ifdef __ASSEMBLY__
#define _AC(x, y)		x
#else
#define _AC(x, y)		(x##y)
#endif

#define PAGE_SIZE		(_AC(1, UL) << PAGE_SHIFT)
#define PAGE_MASK		(~(PAGE_SIZE - 1))
#define PMD_SIZE		(_AC(1, UL) << PMD_SHIFT)

/* The kernel image is linked at __START_KERNEL_map + its physical load address. */
#define __START_KERNEL_map	_AC(0xffffffff80000000, UL)
#define __PHYSICAL_START	_AC(0x1000000, UL)
#define __START_KERNEL		(__START_KERNEL_map + __PHYSICAL_START)

/* All physical memory is mapped linearly from here. */
#define __PAGE_OFFSET		_AC(0xffff888000000000, UL)
#define PAGE_OFFSET		__PAGE_OFFSET
#define PGD_INDEX_PAGE_OFFSET	273	/* top-level slot of PAGE_OFFSET */

/* The vmalloc area: virtually contiguous kernel mappings built page by page. */
#define VMALLOC_START		_AC(0xffffc90000000000, UL)
#define VMALLOC_END		_AC(0xffffe8ffffffffff, UL)
#define PGD_INDEX_VMALLOC	402

/*
 * The boot task's stack, mapped at the start of the vmalloc area with 4 KiB pages: an unmapped
 * guard page below it and one above, so that running off either end faults.
 */
#define THREAD_SIZE_ORDER	2
#define THREAD_SIZE		(PAGE_SIZE << THREAD_SIZE_ORDER)
#define INIT_STACK_VADDR	(VMALLOC_START + PAGE_SIZE)
#define INIT_STACK_VADDR_END	(INIT_STACK_VADDR + THREAD_SIZE)

/* The CPU entry areas' top-level slot. */
#define PGD_INDEX_CPU_ENTRY_AREA 508

/* The boot page tables map this much of physical memory, at PAGE_OFFSET and at 0. */
#define EARLY_DIRECT_MAP_SIZE	(_AC(4, UL) << PUD_SHIFT)

#ifndef __ASSEMBLY__
#include <norvu/types.h>

static inline unsigned long __phys_addr(unsigned long x)
{
	/* Kernel-image addresses and direct-map addresses both translate. */
	if (x >= __START_KERNEL_map)
		return x - __START_KERNEL_map;
	return x - PAGE_OFFSET;
}

static_assert(((__PAGE_OFFSET >> PGDIR_SHIFT) & (PTRS_PER_PGD - 1)) == PGD_INDEX_PAGE_OFFSET);
static_assert(((VMALLOC_START >> PGDIR_SHIFT) & (PTRS_PER_PGD - 1)) == PGD_INDEX_VMALLOC);
static_assert(((0xfffffe0000000000UL >> PGDIR_SHIFT) & (PTRS_PER_PGD - 1)) ==
	      PGD_INDEX_CPU_ENTRY_AREA);

/* Whether @x lies in the vmalloc window (mm/vmalloc.cpp). */
bool is_vmalloc_addr(const void *x);

#define __pa(x)		__phys_addr((unsigned long)(x))
#define __va(x)		((void *)((unsigned long)(x) + PAGE_OFFSET))

/* The direct map of physical memory (arch/x86/mm/init.cpp). */
extern unsigned long max_low_pfn_mapped;
extern unsigned long max_pfn_mapped;
bool pfn_range_is_mapped(unsigned long start_pfn, unsigned long end_pfn);
unsigned long init_memory_mapping(unsigned long start, unsigned long end, u64 prot);
void init_mem_mapping(void);
void *alloc_low_pages(unsigned int num);
void early_alloc_pgt_buf(void);
extern unsigned long page_offset_base;
extern unsigned long phys_base;
extern int direct_gbpages;
extern unsigned int page_size_mask;
unsigned long kernel_physical_mapping_init(unsigned long paddr_start, unsigned long paddr_end,
					   unsigned int page_size_mask, u64 prot);
unsigned long kernel_physical_mapping_change(unsigned long paddr_start, unsigned long paddr_end,
					     unsigned int page_size_mask);
void sync_global_pgds(unsigned long start, unsigned long end);
bool __virt_addr_valid(unsigned long kaddr);
/* CR4 bits set here and in the copy further processors start with. */
extern unsigned long mmu_cr4_features;
void cr4_set_bits_and_update_boot(unsigned long mask);
#endif
