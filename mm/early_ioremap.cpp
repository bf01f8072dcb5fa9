/*
 * Boot-time mappings of physical memory, before ioremap() and memremap() can work.
 *
 * FIX_BTMAPS_SLOTS mappings may exist at once, each of up to NR_FIX_BTMAPS pages, in the
 * fixed-address slots from FIX_BTMAP_BEGIN down; the architecture writes the slots with
 * __early_set_fixmap().  A mapping is undone with the address and size it was made with.
 */
#include <norvu/kernel.h>
#include <norvu/bug.h>
#include <norvu/init.h>
#include <norvu/io.h>
#include <norvu/mm.h>
#include <norvu/printk.h>
#include <arch/fixmap.h>
#include <arch/page_types.h>
#include <arch/pgtable_types.h>

static bool early_ioremap_debug;

static int __init early_ioremap_debug_setup(char *str)
{
	early_ioremap_debug = true;
	return 0;
}
early_param("early_ioremap_debug", early_ioremap_debug_setup);

static void __iomem *prev_map[FIX_BTMAPS_SLOTS];
static unsigned long prev_size[FIX_BTMAPS_SLOTS];
static unsigned long slot_virt[FIX_BTMAPS_SLOTS];

/* Kernel protection adjusted for memory encryption by the architecture. */
static pgprot_t early_memremap_pgprot(resource_size_t phys_addr, unsigned long size,
				      pgprot_t prot)
{
	return early_memremap_pgprot_adjust(phys_addr, size, prot);
}

void __init early_ioremap_setup(void)
{
	for (int i = 0; i < FIX_BTMAPS_SLOTS; i++) {
		WARN_ON_ONCE(prev_map[i]);
		slot_virt[i] = __fix_to_virt(FIX_BTMAP_BEGIN - NR_FIX_BTMAPS * i);
	}
}

/* Mappings still held once the allocators run are leaks of a start-up caller. */
static int __init check_early_ioremap_leak(void)
{
	int count = 0;

	for (int i = 0; i < FIX_BTMAPS_SLOTS; i++) {
		if (prev_map[i])
			count++;
	}
	if (WARN(count, KERN_WARNING "Debug warning: early ioremap leak of %d areas detected.\n"
		 "please boot with early_ioremap_debug and report the dmesg.\n", count))
		return 1;
	return 0;
}
early_initcall(check_early_ioremap_leak);

static void __iomem *__early_ioremap(resource_size_t phys_addr, unsigned long size,
				     pgprot_t prot)
{
	unsigned long offset;
	resource_size_t last_addr;
	unsigned int nrpages;
	unsigned int idx;
	int i, slot;

	slot = -1;
	for (i = 0; i < FIX_BTMAPS_SLOTS; i++) {
		if (!prev_map[i]) {
			slot = i;
			break;
		}
	}
	if (WARN(slot < 0, "%s(%pa, %08lx) not found slot\n", __func__, &phys_addr, size))
		return NULL;

	/* Don't allow wraparound or zero size. */
	last_addr = phys_addr + size - 1;
	if (WARN_ON(!size || last_addr < phys_addr))
		return NULL;

	prev_size[slot] = size;
	/* Mappings have to be page-aligned. */
	offset = phys_addr & ~PAGE_MASK;
	phys_addr &= PAGE_MASK;
	size = PAGE_ALIGN(last_addr + 1) - phys_addr;

	/* Mappings have to fit in the FIX_BTMAP area. */
	nrpages = (unsigned int)(size >> PAGE_SHIFT);
	if (WARN_ON(nrpages > NR_FIX_BTMAPS))
		return NULL;

	idx = FIX_BTMAP_BEGIN - NR_FIX_BTMAPS * slot;
	while (nrpages > 0) {
		__early_set_fixmap(idx, phys_addr, prot);
		phys_addr += PAGE_SIZE;
		--idx;
		--nrpages;
	}
	WARN(early_ioremap_debug, "%s(%pa, %08lx) [%d] => %08lx + %08lx\n", __func__,
	     &phys_addr, size, slot, offset, slot_virt[slot]);

	prev_map[slot] = (void __iomem *)(offset + slot_virt[slot]);
	return prev_map[slot];
}

void early_iounmap(void __iomem *addr, unsigned long size)
{
	unsigned long virt_addr;
	unsigned long offset;
	unsigned int nrpages;
	unsigned int idx;
	int i, slot;

	slot = -1;
	for (i = 0; i < FIX_BTMAPS_SLOTS; i++) {
		if (prev_map[i] == addr) {
			slot = i;
			break;
		}
	}

	if (WARN(slot < 0, "%s(%p, %08lx) not found slot\n", __func__, (void *)addr, size))
		return;

	if (WARN(prev_size[slot] != size, "%s(%p, %08lx) [%d] size not consistent %08lx\n",
		 __func__, (void *)addr, size, slot, prev_size[slot]))
		return;

	WARN(early_ioremap_debug, "%s(%p, %08lx) [%d]\n", __func__, (void *)addr, size, slot);

	virt_addr = (unsigned long)addr;
	if (WARN_ON(virt_addr < fix_to_virt(FIX_BTMAP_BEGIN)))
		return;

	offset = virt_addr & ~PAGE_MASK;
	nrpages = (unsigned int)(PAGE_ALIGN(offset + size) >> PAGE_SHIFT);

	idx = FIX_BTMAP_BEGIN - NR_FIX_BTMAPS * slot;
	while (nrpages > 0) {
		__early_set_fixmap(idx, 0, __pgprot(0));
		--idx;
		--nrpages;
	}
	prev_map[slot] = NULL;
}

/* Remap an I/O area (uncached) during start-up. */
void __iomem *early_ioremap(resource_size_t phys_addr, unsigned long size)
{
	return __early_ioremap(phys_addr, size, __pgprot(__PAGE_KERNEL_IO_NOCACHE));
}

/* Remap memory (write-back) during start-up. */
void *early_memremap(resource_size_t phys_addr, unsigned long size)
{
	pgprot_t prot = early_memremap_pgprot(phys_addr, size, PAGE_KERNEL);

	return (void *)__early_ioremap(phys_addr, size, prot);
}

void *early_memremap_ro(resource_size_t phys_addr, unsigned long size)
{
	pgprot_t prot = early_memremap_pgprot(phys_addr, size, PAGE_KERNEL_RO);

	return (void *)__early_ioremap(phys_addr, size, prot);
}

void *early_memremap_prot(resource_size_t phys_addr, unsigned long size, pgprot_t prot)
{
	return (void *)__early_ioremap(phys_addr, size, prot);
}

void early_memunmap(void *addr, unsigned long size)
{
	early_iounmap((void __iomem *)addr, size);
}
