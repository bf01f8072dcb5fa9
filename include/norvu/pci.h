/*
 * PCI devices, as far as the rest of the kernel looks at them: a function's class and its
 * resources, the registry of known functions, and the default VGA device.
 */
#pragma once

#include <norvu/types.h>
#include <norvu/device.h>
#include <norvu/ioport.h>
#include <norvu/kernel.h>
#include <norvu/list.h>

/* Standard BARs, the ROM, and the bridge windows. */
#define PCI_STD_NUM_BARS	6
#define PCI_ROM_RESOURCE	6
#define PCI_NUM_RESOURCES	11

/* The base class of a function's class code (bits 16..23). */
#define PCI_BASE_CLASS_DISPLAY	0x03

struct pci_dev {
	struct device dev;
	struct list_head node;		/* on the registry of known functions */
	u16 vendor;
	u16 device;
	unsigned int devfn;
	unsigned int class_code;	/* base class, sub-class, programming interface */
	struct resource resource[PCI_NUM_RESOURCES];
};

static inline struct pci_dev *to_pci_dev(struct device *dev)
{
	return container_of(dev, struct pci_dev, dev);
}

/* Registers a function (its resources filled in) so that dev_is_pci() knows it. */
void pci_device_add(struct pci_dev *pdev);
void pci_device_remove(struct pci_dev *pdev);
/* Whether @dev is the device of a registered PCI function. */
bool dev_is_pci(const struct device *dev);

/* The resource of @dev that contains all of @res, or NULL. */
struct resource *pci_find_resource(struct pci_dev *dev, struct resource *res);

/* The VGA device the firmware booted with, or NULL. */
struct pci_dev *vga_default_device(void);
void vga_set_default_device(struct pci_dev *pdev);
