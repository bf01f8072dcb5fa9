/*
 * Interrupt domains.  Least form: tree domains with a parent, the per-level interrupt data of
 * a hierarchy (the outermost level lives in the descriptor, the inner ones are allocated),
 * hierarchy allocation, freeing, activation, named firmware nodes and the default domain.
 */
#include <norvu/kernel.h>
#include <norvu/errno.h>
#include <norvu/irqdesc.h>
#include <norvu/irqdomain.h>
#include <norvu/mutex.h>
#include <norvu/printk.h>
#include <norvu/slab.h>
#include <norvu/sprintf.h>
#include <norvu/string.h>

static struct irq_domain *irq_default_domain;
static DEFINE_MUTEX(irq_domain_mutex);

static const struct fwnode_operations irqchip_fwnode_ops = {};

struct fwnode_handle *__irq_domain_alloc_fwnode(unsigned int type, int id, const char *name,
						void *pa)
{
	(void)pa;
	auto *fwid = (struct irqchip_fwid *)kzalloc(sizeof(struct irqchip_fwid), GFP_KERNEL);
	if (!fwid)
		return nullptr;
	switch (type) {
	case IRQCHIP_FWNODE_NAMED:
		snprintf(fwid->name, sizeof(fwid->name), "%s", name);
		break;
	case IRQCHIP_FWNODE_NAMED_ID:
		snprintf(fwid->name, sizeof(fwid->name), "%s-%d", name, id);
		break;
	default:
		snprintf(fwid->name, sizeof(fwid->name), "irqchip@%p", pa);
		break;
	}
	fwid->type = type;
	fwid->fwnode.ops = &irqchip_fwnode_ops;
	return &fwid->fwnode;
}

bool is_fwnode_irqchip(const struct fwnode_handle *fwnode)
{
	return fwnode && fwnode->ops == &irqchip_fwnode_ops;
}

const char *irqchip_fwnode_name(const struct fwnode_handle *fwnode)
{
	if (!is_fwnode_irqchip(fwnode))
		return nullptr;
	return container_of(fwnode, struct irqchip_fwid, fwnode)->name;
}

void irq_domain_free_fwnode(struct fwnode_handle *fwnode)
{
	if (!is_fwnode_irqchip(fwnode))
		return;
	kfree(container_of(fwnode, struct irqchip_fwid, fwnode));
}

struct irq_domain *irq_domain_create_hierarchy(struct irq_domain *parent, unsigned int flags,
					       unsigned int size, struct fwnode_handle *fwnode,
					       const struct irq_domain_ops *ops, void *host_data)
{
	(void)size;
	auto *d = (struct irq_domain *)kzalloc(sizeof(struct irq_domain), GFP_KERNEL);
	if (!d)
		return nullptr;
	d->ops = ops;
	d->host_data = host_data;
	d->fwnode = fwnode;
	d->parent = parent;
	d->flags = flags | IRQ_DOMAIN_FLAG_HIERARCHY;
	d->name = irqchip_fwnode_name(fwnode);
	if (!d->name)
		d->name = "unknown";
	return d;
}

struct irq_domain *irq_domain_create_tree(struct fwnode_handle *fwnode,
					  const struct irq_domain_ops *ops, void *host_data)
{
	return irq_domain_create_hierarchy(nullptr, 0, 0, fwnode, ops, host_data);
}

void irq_domain_remove(struct irq_domain *domain)
{
	if (irq_default_domain == domain)
		irq_default_domain = nullptr;
	kfree(domain);
}

void irq_set_default_domain(struct irq_domain *domain)
{
	irq_default_domain = domain;
}

struct irq_domain *irq_get_default_domain(void)
{
	return irq_default_domain;
}

/* The interrupt data of @virq at the level of @domain. */
struct irq_data *irq_domain_get_irq_data(struct irq_domain *domain, unsigned int virq)
{
	for (struct irq_data *d = irq_get_irq_data(virq); d; d = d->parent_data) {
		if (d->domain == domain)
			return d;
	}
	return nullptr;
}

void irq_domain_reset_irq_data(struct irq_data *irq_data)
{
	irq_data->hwirq = 0;
	irq_data->chip = &no_irq_chip;
	irq_data->chip_data = nullptr;
}

int irq_domain_set_hwirq_and_chip(struct irq_domain *domain, unsigned int virq,
				  unsigned long hwirq, const struct irq_chip *chip,
				  void *chip_data)
{
	struct irq_data *d = irq_domain_get_irq_data(domain, virq);

	if (!d)
		return -ENOENT;
	d->hwirq = hwirq;
	d->chip = (struct irq_chip *)(chip ? chip : &no_irq_chip);
	d->chip_data = chip_data;
	return 0;
}

/* Builds the chain of interrupt data from the outermost level (@domain) to the root. */
static int irq_domain_alloc_irq_data(struct irq_domain *domain, unsigned int virq,
				     unsigned int nr_irqs)
{
	for (unsigned int i = 0; i < nr_irqs; i++) {
		struct irq_data *d = irq_get_irq_data(virq + i);

		d->domain = domain;
		for (struct irq_domain *p = domain->parent; p; p = p->parent) {
			auto *pd = (struct irq_data *)kzalloc(sizeof(struct irq_data), GFP_KERNEL);
			if (!pd)
				return -ENOMEM;
			pd->irq = virq + i;
			pd->common = d->common;
			pd->domain = p;
			pd->chip = &no_irq_chip;
			d->parent_data = pd;
			d = pd;
		}
	}
	return 0;
}

static void irq_domain_free_irq_data(unsigned int virq, unsigned int nr_irqs)
{
	for (unsigned int i = 0; i < nr_irqs; i++) {
		struct irq_data *d = irq_get_irq_data(virq + i);
		struct irq_data *pd = d->parent_data;

		d->parent_data = nullptr;
		d->domain = nullptr;
		irq_domain_reset_irq_data(d);
		while (pd) {
			struct irq_data *next = pd->parent_data;

			kfree(pd);
			pd = next;
		}
	}
}

int irq_domain_alloc_irqs_parent(struct irq_domain *domain, unsigned int irq_base,
				 unsigned int nr_irqs, void *arg)
{
	if (!domain->parent)
		return -ENOSYS;
	return domain->parent->ops->alloc(domain->parent, irq_base, nr_irqs, arg);
}

void irq_domain_free_irqs_parent(struct irq_domain *domain, unsigned int irq_base,
				 unsigned int nr_irqs)
{
	if (domain->parent && domain->parent->ops->free)
		domain->parent->ops->free(domain->parent, irq_base, nr_irqs);
}

int __irq_domain_alloc_irqs(struct irq_domain *domain, int irq_base, unsigned int nr_irqs,
			    int node, void *arg, bool realloc,
			    const struct irq_affinity_desc *affinity)
{
	int virq, ret;

	if (!domain)
		domain = irq_default_domain;
	if (!domain || !domain->ops->alloc)
		return -EINVAL;
	if (realloc && irq_base >= 0)
		virq = irq_base;
	else
		virq = irq_alloc_descs(irq_base, NR_IRQS_LEGACY, nr_irqs, node);
	if (virq < 0)
		return virq;
	for (unsigned int i = 0; affinity && i < nr_irqs; i++) {
		struct irq_data *d = irq_get_irq_data(virq + i);

		cpumask_copy(irq_data_get_affinity_mask(d), &affinity[i].mask);
		if (affinity[i].is_managed)
			irqd_set_affinity_managed(d);
	}

	mutex_lock(&irq_domain_mutex);
	ret = irq_domain_alloc_irq_data(domain, virq, nr_irqs);
	if (!ret)
		ret = domain->ops->alloc(domain, virq, nr_irqs, arg);
	if (ret) {
		irq_domain_free_irq_data(virq, nr_irqs);
		mutex_unlock(&irq_domain_mutex);
		irq_free_descs(virq, nr_irqs);
		return ret;
	}
	mutex_unlock(&irq_domain_mutex);
	return virq;
}

void irq_domain_free_irqs(unsigned int virq, unsigned int nr_irqs)
{
	struct irq_data *d = irq_get_irq_data(virq);

	if (!d || !d->domain)
		return;
	mutex_lock(&irq_domain_mutex);
	if (d->domain->ops->free)
		d->domain->ops->free(d->domain, virq, nr_irqs);
	irq_domain_free_irq_data(virq, nr_irqs);
	mutex_unlock(&irq_domain_mutex);
	irq_free_descs(virq, nr_irqs);
}

static void __irq_domain_deactivate_irq(struct irq_data *irqd)
{
	if (irqd && irqd->domain) {
		struct irq_domain *domain = irqd->domain;

		if (domain->ops->deactivate)
			domain->ops->deactivate(domain, irqd);
		if (irqd->parent_data)
			__irq_domain_deactivate_irq(irqd->parent_data);
	}
}

/*
 * Activates from the root outwards; a failure deactivates every level that was activated
 * below it, down to the root.
 */
static int __irq_domain_activate_irq(struct irq_data *irqd, bool reserve)
{
	int ret = 0;

	if (irqd && irqd->domain) {
		struct irq_domain *domain = irqd->domain;

		if (irqd->parent_data)
			ret = __irq_domain_activate_irq(irqd->parent_data, reserve);
		if (!ret && domain->ops->activate) {
			ret = domain->ops->activate(domain, irqd, reserve);
			if (ret && irqd->parent_data)
				__irq_domain_deactivate_irq(irqd->parent_data);
		}
	}
	return ret;
}

int irq_domain_activate_irq(struct irq_data *irq_data, bool reserve)
{
	int ret = 0;

	if (!irqd_is_activated(irq_data))
		ret = __irq_domain_activate_irq(irq_data, reserve);
	if (!ret)
		irqd_set_activated(irq_data);
	return ret;
}

void irq_domain_deactivate_irq(struct irq_data *irq_data)
{
	if (irqd_is_activated(irq_data)) {
		__irq_domain_deactivate_irq(irq_data);
		irqd_clr_activated(irq_data);
	}
}
