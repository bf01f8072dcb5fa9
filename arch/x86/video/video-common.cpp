/*
 * Frame-buffer helpers: the caching of a frame-buffer mapping, and which display device the
 * firmware booted on.
 */
#include <norvu/pci.h>
#include <norvu/screen_info.h>
#include <arch/bootparam.h>
#include <arch/processor.h>
#include <arch/pgtable_types.h>
#include <arch/video.h>

extern struct boot_params boot_params;

pgprot_t pgprot_framebuffer(pgprot_t prot, unsigned long vm_start, unsigned long vm_end,
			    unsigned long offset)
{
	(void)vm_start;
	(void)vm_end;
	(void)offset;

	pgprot_val(prot) &= ~(pgprotval_t)_PAGE_CACHE_MASK;
	if (boot_cpu_data.x86 > 3)
		pgprot_val(prot) |= cachemode2protval(_PAGE_CACHE_MODE_UC_MINUS);
	return prot;
}

bool video_is_primary_device(struct device *dev)
{
	struct resource res[3];
	struct pci_dev *pdev;
	ssize_t numres;

	if (!dev || !dev_is_pci(dev))
		return false;
	pdev = to_pci_dev(dev);
	if ((pdev->class_code >> 16) != PCI_BASE_CLASS_DISPLAY)
		return false;

	/* The device that holds the boot screen's memory is the primary one. */
	numres = screen_info_resources(&boot_params.screen_info, res, ARRAY_SIZE(res));
	for (ssize_t i = 0; i < numres; i++) {
		if (!(res[i].flags & IORESOURCE_MEM))
			continue;
		if (pci_find_resource(pdev, &res[i]))
			return true;
	}
	return pdev == vga_default_device();
}
