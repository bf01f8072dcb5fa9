/*
 * The vector domain as the parent of MSI domains: composing the message from a vector and a
 * destination, and the preparation of per-device MSI and MSI-X domains that sit directly on
 * the vector domain.
 */
#include <norvu/kernel.h>
#include <norvu/bug.h>
#include <norvu/errno.h>
#include <norvu/init.h>
#include <norvu/irqdomain.h>
#include <norvu/msi.h>
#include <norvu/printk.h>
#include <norvu/string.h>
#include <arch/apic.h>
#include <arch/hw_irq.h>

void __irq_msi_compose_msg(struct irq_cfg *cfg, struct msi_msg *msg, bool dmar)
{
	memset(msg, 0, sizeof(*msg));

	msg->arch_addr_lo.base_address = X86_MSI_BASE_ADDRESS_LOW;
	msg->arch_addr_lo.dest_mode_logical = apic->dest_mode_logical;
	msg->arch_addr_lo.destid_0_7 = cfg->dest_apicid & 0xFF;

	msg->arch_data.vector = cfg->vector;

	msg->address_hi = X86_MSI_BASE_ADDRESS_HIGH;
	/*
	 * Destination bits 8-31 in the high address only reach an interrupt-remapping unit's
	 * own messages; anything else needs remapping for IDs beyond 255 (or 32767).
	 */
	if (dmar)
		msg->arch_addr_hi.destid_8_31 = cfg->dest_apicid >> 8;
	else if (virt_ext_dest_id && cfg->dest_apicid < 0x8000)
		msg->arch_addr_lo.virt_destid_8_14 = cfg->dest_apicid >> 8;
	else	/* beyond 255, or beyond 32767 with extended IDs: not expressible */
		WARN_ON_ONCE(cfg->dest_apicid > 0xFF);
}

int x86_msi_prepare(struct irq_domain *domain, struct device *dev, int nvec,
		    msi_alloc_info_t *arg)
{
	(void)dev;
	(void)nvec;
	init_irq_alloc_info(arg, nullptr);

	switch (domain->bus_token) {
	case DOMAIN_BUS_PCI_DEVICE_MSI:
		arg->type = X86_IRQ_ALLOC_TYPE_PCI_MSI;
		return 0;
	case DOMAIN_BUS_PCI_DEVICE_MSIX:
		arg->type = X86_IRQ_ALLOC_TYPE_PCI_MSIX;
		return 0;
	default:
		return -EINVAL;
	}
}

static struct msi_domain_ops x86_msi_domain_ops = {
	.msi_prepare = x86_msi_prepare,
};

/* The affinity setter of non-remapped MSI (the vector domain's, through the hierarchy). */
static int msi_set_affinity(struct irq_data *irqd, const struct cpumask *mask, bool force)
{
	struct irq_data *parent = irqd->parent_data;

	if (!parent || !parent->chip->irq_set_affinity)
		return -EINVAL;
	return parent->chip->irq_set_affinity(parent, mask, force);
}

bool x86_init_dev_msi_info(struct device *dev, struct irq_domain *domain,
			   struct irq_domain *real_parent, struct msi_domain_info *info)
{
	const struct msi_parent_ops *pops = real_parent->msi_parent_ops;

	(void)dev;
	(void)domain;
	switch (real_parent->bus_token) {
	case DOMAIN_BUS_ANY:
		/* Only the vector domain itself carries the "any" token as an MSI parent. */
		if (WARN_ON_ONCE(real_parent != x86_vector_domain))
			return false;
		info->chip->irq_set_affinity = msi_set_affinity;
		info->chip->flags |= IRQCHIP_MOVE_DEFERRED;
		break;
	case DOMAIN_BUS_DMAR:
	case DOMAIN_BUS_AMDVI:
		break;
	default:
		WARN_ON_ONCE(1);
		return false;
	}

	switch (info->bus_token) {
	case DOMAIN_BUS_PCI_DEVICE_MSI:
	case DOMAIN_BUS_PCI_DEVICE_MSIX:
		break;
	default:
		WARN_ON_ONCE(1);
		return false;
	}

	/* Only what the parent supports, plus what it requires. */
	info->flags &= pops->supported_flags;
	info->flags |= MSI_FLAG_USE_DEF_DOM_OPS | MSI_FLAG_USE_DEF_CHIP_OPS;

	info->ops = &x86_msi_domain_ops;
	info->chip->irq_ack = irq_chip_ack_parent;
	info->chip->irq_retrigger = irq_chip_retrigger_hierarchy;
	info->chip->flags |= IRQCHIP_SKIP_SET_WAKE | IRQCHIP_AFFINITY_PRE_STARTUP;
	info->handler = handle_edge_irq;
	info->handler_name = "edge";
	return true;
}

#define X86_VECTOR_MSI_FLAGS_SUPPORTED						\
	(MSI_GENERIC_FLAGS_MASK | MSI_FLAG_PCI_MSIX | MSI_FLAG_PCI_MSIX_ALLOC_DYN)

const struct msi_parent_ops x86_vector_msi_parent_ops = {
	.supported_flags = X86_VECTOR_MSI_FLAGS_SUPPORTED,
	.required_flags = 0,
	.prefix = nullptr,
	.init_dev_msi_info = x86_init_dev_msi_info,
};
static_assert(!(X86_VECTOR_MSI_FLAGS_SUPPORTED & MSI_FLAG_MULTI_PCI_MSI));

/* The default PCI MSI parent: the vector domain, unless the platform installs another. */
struct irq_domain *x86_pci_msi_default_domain;

struct irq_domain *__init native_create_pci_msi_domain(void)
{
	if (apic_is_disabled)
		return nullptr;

	x86_vector_domain->flags |= IRQ_DOMAIN_FLAG_MSI_PARENT;
	x86_vector_domain->msi_parent_ops = &x86_vector_msi_parent_ops;
	return x86_vector_domain;
}

void __init x86_create_pci_msi_domain(void)
{
	x86_pci_msi_default_domain = native_create_pci_msi_domain();
}
