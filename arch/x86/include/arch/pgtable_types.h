/* Page-table entry bits. */
#pragma once

#define _PAGE_BIT_NX		63

#define _PAGE_PRESENT		0x001
#define _PAGE_RW		0x002
#define _PAGE_USER		0x004
#define _PAGE_PWT		0x008
#define _PAGE_PCD		0x010
#define _PAGE_ACCESSED		0x020
#define _PAGE_DIRTY		0x040
#define _PAGE_PSE		0x080
#define _PAGE_GLOBAL		0x100

#ifdef __ASSEMBLY__
#define _PAGE_NX		(1 << 63)
#else
#define _PAGE_NX		(1ULL << _PAGE_BIT_NX)
#endif

#define _KERNPG_TABLE		(_PAGE_PRESENT | _PAGE_RW | _PAGE_ACCESSED | _PAGE_DIRTY)
#define __PAGE_KERNEL_LARGE_EXEC (_PAGE_PRESENT | _PAGE_RW | _PAGE_ACCESSED | _PAGE_DIRTY | _PAGE_PSE)
#define __PAGE_KERNEL_EXEC	(_KERNPG_TABLE | _PAGE_GLOBAL)
#define __PAGE_KERNEL		(__PAGE_KERNEL_EXEC | _PAGE_NX)
#define __PAGE_KERNEL_RO	(_PAGE_PRESENT | _PAGE_ACCESSED | _PAGE_GLOBAL | _PAGE_NX)

/* Physical-address bits of an entry (4 KiB frames, 52-bit physical addresses). */
#define PTE_PFN_MASK		0x000ffffffffff000ULL
#define PTRS_PER_PTE		512
#define PTRS_PER_PMD		512
#define PTRS_PER_PUD		512
