/*
 * Fixed-address mappings: kernel virtual pages at addresses known at build time, counted down
 * from FIXADDR_TOP one page per slot.  The permanent slots come first; the boot-time slots
 * (FIX_BTMAP_*) are for temporary mappings before the memory allocators run.
 */
#pragma once

#include <norvu/types.h>
#include <arch/page_types.h>
#include <arch/pgtable_types.h>
/* __set_fixmap(); and its slot must be declared before the set_fixmap() macro exists. */
#include <arch/paravirt.h>

#define FIXADDR_TOP		_AC(0xffffffffff7ff000, UL)
#define MAX_IO_APICS		128
#define NR_FIX_BTMAPS		64
#define FIX_BTMAPS_SLOTS	8
#define TOTAL_FIX_BTMAPS	(NR_FIX_BTMAPS * FIX_BTMAPS_SLOTS)

enum fixed_addresses : unsigned int {
	VSYSCALL_PAGE = (FIXADDR_TOP - 0xffffffffff600000UL) >> PAGE_SHIFT,
	FIX_DBGP_BASE,
	FIX_EARLYCON_MEM_BASE,
	FIX_APIC_BASE,
	FIX_IO_APIC_BASE_0,
	FIX_IO_APIC_BASE_END = FIX_IO_APIC_BASE_0 + MAX_IO_APICS - 1,
	FIX_PARAVIRT_BOOTMAP,
	FIX_APEI_GHES_IRQ,
	FIX_APEI_GHES_NMI,
	__end_of_permanent_fixed_addresses,
	/*
	 * The boot-time slots start on a 512-slot boundary when they would otherwise cross
	 * one, so that they share one last-level table.
	 */
	FIX_BTMAP_END = ((__end_of_permanent_fixed_addresses ^
			  (__end_of_permanent_fixed_addresses + TOTAL_FIX_BTMAPS - 1)) &
			 ~(unsigned int)(PTRS_PER_PTE - 1)) ?
			__end_of_permanent_fixed_addresses + TOTAL_FIX_BTMAPS -
				(__end_of_permanent_fixed_addresses & (TOTAL_FIX_BTMAPS - 1)) :
			__end_of_permanent_fixed_addresses,
	FIX_BTMAP_BEGIN = FIX_BTMAP_END + TOTAL_FIX_BTMAPS - 1,
	FIX_TBOOT_BASE,
	__end_of_fixed_addresses
};

static_assert(VSYSCALL_PAGE == 511 && FIX_APIC_BASE == 514 && FIX_IO_APIC_BASE_END == 642);
static_assert(FIX_APEI_GHES_NMI == 645 && __end_of_permanent_fixed_addresses == 646);
static_assert(FIX_BTMAP_END == 1024 && FIX_BTMAP_BEGIN == 1535 && FIX_TBOOT_BASE == 1536);
static_assert(__end_of_fixed_addresses == 1537);

#define __fix_to_virt(x)	(FIXADDR_TOP - ((unsigned long)(x) << PAGE_SHIFT))
#define __virt_to_fix(x)	((FIXADDR_TOP - ((x) & PAGE_MASK)) >> PAGE_SHIFT)

static inline unsigned long fix_to_virt(enum fixed_addresses idx)
{
	return __fix_to_virt(idx);
}

#define set_fixmap(idx, phys)	__set_fixmap(idx, phys, __pgprot(__PAGE_KERNEL))
#define clear_fixmap(idx)	__set_fixmap(idx, 0, __pgprot(0))
