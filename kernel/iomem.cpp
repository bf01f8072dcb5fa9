/*
 * memremap(): a mapping of memory that behaves like memory (no side effects of reads, unlike
 * device registers).  Write-back RAM is reached through the direct map when the architecture
 * allows it; anything else gets an ioremap() mapping of the caching mode asked for.
 */
#include <norvu/kernel.h>
#include <norvu/bug.h>
#include <norvu/io.h>
#include <norvu/memblock.h>
#include <norvu/mm.h>
#include <norvu/mmzone.h>
#include <norvu/printk.h>

enum {
	REGION_DISJOINT = 0,
	REGION_INTERSECTS,
	REGION_MIXED,
};

/*
 * How [offset, offset + size) meets system RAM.  Without a resource tree, the boot memory
 * blocks' memory regions are the system RAM.
 */
static int region_intersects_ram(resource_size_t offset, size_t size)
{
	if (memblock_is_region_memory(offset, size))
		return REGION_INTERSECTS;
	if (memblock_overlaps_region(&memblock.memory, offset, size))
		return REGION_MIXED;
	return REGION_DISJOINT;
}

static void *try_ram_remap(resource_size_t offset, size_t size, unsigned long flags)
{
	unsigned long pfn = offset >> PAGE_SHIFT;

	/* In the simple case just return the existing linear address. */
	if (pfn_valid(pfn) && arch_memremap_can_ram_remap(offset, size, flags))
		return __va(offset);
	return NULL;	/* fall back to arch_memremap_wb */
}

void *memremap(resource_size_t offset, size_t size, unsigned long flags)
{
	int is_ram = region_intersects_ram(offset, size);
	void *addr = NULL;

	if (!flags)
		return NULL;

	if (is_ram == REGION_MIXED) {
		WARN_ONCE(1, "memremap attempted on mixed range %pa size: %#lx\n", &offset,
			  (unsigned long)size);
		return NULL;
	}

	/* Try all mapping types requested until one returns non-NULL. */
	if (flags & MEMREMAP_WB) {
		/*
		 * If the requested range is System RAM, it is already mapped write-back: use the
		 * direct map.
		 */
		if (is_ram == REGION_INTERSECTS)
			addr = try_ram_remap(offset, size, flags);
		if (!addr)
			addr = arch_memremap_wb(offset, size, flags);
	}

	/*
	 * If we don't have a mapping yet and other request flags are present then we will be
	 * attempting to establish a new virtual address mapping.  Enforce that this mapping is
	 * not aliasing System RAM.
	 */
	if (!addr && is_ram == REGION_INTERSECTS && flags != MEMREMAP_WB) {
		WARN_ONCE(1, "memremap attempted on ram %pa size: %#lx\n", &offset,
			  (unsigned long)size);
		return NULL;
	}

	if (!addr && (flags & MEMREMAP_WT))
		addr = (void *)ioremap_wt(offset, size);
	if (!addr && (flags & MEMREMAP_WC))
		addr = (void *)ioremap_wc(offset, size);
	return addr;
}

void memunmap(void *addr)
{
	if (is_ioremap_addr(addr))
		iounmap((volatile void __iomem *)addr);
}
