/*
 * The registry of known PCI functions, resource lookup within a function, and the default VGA
 * device.
 */
#include <norvu/pci.h>
#include <norvu/spinlock.h>

static LIST_HEAD(pci_devices);
static DEFINE_SPINLOCK(pci_devices_lock);
static struct pci_dev *vga_default;

void pci_device_add(struct pci_dev *pdev)
{
	spin_lock(&pci_devices_lock);
	list_add_tail(&pdev->node, &pci_devices);
	spin_unlock(&pci_devices_lock);
}

void pci_device_remove(struct pci_dev *pdev)
{
	spin_lock(&pci_devices_lock);
	list_del(&pdev->node);
	if (vga_default == pdev)
		vga_default = NULL;
	spin_unlock(&pci_devices_lock);
}

bool dev_is_pci(const struct device *dev)
{
	struct pci_dev *pdev;
	bool found = false;

	spin_lock(&pci_devices_lock);
	list_for_each_entry(pdev, &pci_devices, node) {
		if (&pdev->dev == dev) {
			found = true;
			break;
		}
	}
	spin_unlock(&pci_devices_lock);
	return found;
}

/* Whether @r1 contains all of @r2 and both are of one kind. */
static bool resource_contains(const struct resource *r1, const struct resource *r2)
{
	unsigned long kinds = IORESOURCE_IO | IORESOURCE_MEM;

	if ((r1->flags & kinds) != (r2->flags & kinds) || !(r1->flags & kinds))
		return false;
	if (r1->flags & IORESOURCE_UNSET || r2->flags & IORESOURCE_UNSET)
		return false;
	return r1->start <= r2->start && r1->end >= r2->end;
}

struct resource *pci_find_resource(struct pci_dev *dev, struct resource *res)
{
	for (int i = 0; i < PCI_NUM_RESOURCES; i++) {
		struct resource *r = &dev->resource[i];

		if (r->start && resource_contains(r, res))
			return r;
	}
	return NULL;
}

struct pci_dev *vga_default_device(void)
{
	return vga_default;
}

void vga_set_default_device(struct pci_dev *pdev)
{
	vga_default = pdev;
}
