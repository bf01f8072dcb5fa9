/*
 * Boot memory blocks and the direct map on the machine: the kernel image is reserved, memory
 * matches the firmware's RAM, and the direct map reaches the last page of RAM (above 4 GiB
 * when the machine has that much).
 */
#include <norvu/ktest.h>
#include <norvu/memblock.h>
#include <norvu/mm.h>
#include <arch/e820.h>
#include <arch/page_types.h>
#include <arch/pgtable_types.h>
#include <arch/sections.h>
#include <arch/special_insns.h>

/* Whether kernel virtual address @addr has a present mapping in the current page tables. */
static bool kernel_addr_mapped(unsigned long addr)
{
	const u64 *table = (const u64 *)__va(__native_read_cr3() & PTE_PFN_MASK);
	const unsigned int shifts[] = { PGDIR_SHIFT, PUD_SHIFT, PMD_SHIFT, PAGE_SHIFT };

	for (unsigned int level = 0; level < 4; level++) {
		u64 e = table[(addr >> shifts[level]) & 511];

		if (!(e & _PAGE_PRESENT))
			return false;
		if (level == 3 || (level > 0 && (e & _PAGE_PSE)))
			return true;
		table = (const u64 *)__va(e & PTE_PFN_MASK);
	}
	return false;
}

KTEST(memblock, kernel_image_is_reserved)
{
	KEXPECT_TRUE(memblock_is_reserved(__pa(_text)));
	KEXPECT_TRUE(memblock_is_reserved(__pa(_end) - 1));
	KEXPECT_TRUE(memblock_is_region_reserved(0, PAGE_SIZE));
}

KTEST(memblock, memory_is_the_firmware_ram)
{
	phys_addr_t start, end;
	u64 i;

	KEXPECT_GT(memblock_phys_mem_size(), 0u);
	for_each_mem_range(i, &start, &end)
		KEXPECT_TRUE(e820__mapped_all(start, end, E820_TYPE_RAM));

	u64 ram_end = 0;
	for (u32 j = 0; j < e820_table->nr_entries; j++) {
		const struct e820_entry *e = &e820_table->entries[j];

		if (e->type == E820_TYPE_RAM)
			ram_end = max(ram_end, e->addr + e->size);
	}
	KEXPECT_EQ(memblock_end_of_DRAM(), ALIGN_DOWN(ram_end, (u64)PAGE_SIZE));
}

KTEST(direct_map, reaches_last_ram_page)
{
	phys_addr_t last = ALIGN_DOWN(memblock_end_of_DRAM() - 1, (phys_addr_t)PAGE_SIZE);
	volatile u64 *p = (volatile u64 *)__va(last + PAGE_SIZE - 8);

	KASSERT_TRUE(pfn_range_is_mapped(PFN_DOWN(last), PFN_DOWN(last) + 1));
	KEXPECT_GE(max_pfn_mapped, PFN_DOWN(last) + 1);
	KASSERT_TRUE(kernel_addr_mapped((unsigned long)p));

	/* Read and write the last word of RAM through the map, leaving it as it was. */
	u64 old = *p;
	*p = ~old;
	KEXPECT_EQ(*p, ~old);
	*p = old;
	KEXPECT_EQ(*p, old);

	/* Boot allocations may now come from anywhere that is mapped. */
	KEXPECT_EQ(memblock_get_current_limit(), PFN_PHYS(max_pfn_mapped));
}

KTEST(direct_map, every_ram_range_is_mapped)
{
	phys_addr_t start, end;
	u64 i;

	for_each_mem_range(i, &start, &end) {
		KEXPECT_TRUE(pfn_range_is_mapped(PFN_UP(start), PFN_DOWN(end)));
		KEXPECT_TRUE(kernel_addr_mapped((unsigned long)__va(start)));
		KEXPECT_TRUE(kernel_addr_mapped((unsigned long)__va(end - 1)));
	}
}
