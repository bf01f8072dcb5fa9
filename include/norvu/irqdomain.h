/*
 * Interrupt domains: translate a firmware specifier into a hardware interrupt number and
 * allocate it along a hierarchy of domains (child to parent).  Least form: tree domains,
 * hierarchy allocation, activation and the default domain.
 */
#pragma once

#include <norvu/irq.h>
#include <norvu/fwnode.h>

#define IRQ_DOMAIN_IRQ_SPEC_PARAMS	16

struct irq_fwspec {
	struct fwnode_handle *fwnode;
	int param_count;
	u32 param[IRQ_DOMAIN_IRQ_SPEC_PARAMS];
};

enum irq_domain_bus_token {
	DOMAIN_BUS_ANY = 0,
	DOMAIN_BUS_WIRED,
	DOMAIN_BUS_GENERIC_MSI,
	DOMAIN_BUS_PCI_MSI,
	DOMAIN_BUS_PLATFORM_MSI,
	DOMAIN_BUS_NEXUS,
	DOMAIN_BUS_IPI,
	DOMAIN_BUS_FSL_MC_MSI,
	DOMAIN_BUS_TI_SCI_INTA_MSI,
	DOMAIN_BUS_WAKEUP,
	DOMAIN_BUS_VMD_MSI,
	DOMAIN_BUS_PCI_DEVICE_MSI,
	DOMAIN_BUS_PCI_DEVICE_MSIX,
	DOMAIN_BUS_DMAR,
	DOMAIN_BUS_AMDVI,
	DOMAIN_BUS_DEVICE_MSI,
	DOMAIN_BUS_WIRED_TO_MSI,
};

struct irq_domain_ops {
	int (*select)(struct irq_domain *d, struct irq_fwspec *fwspec,
		      enum irq_domain_bus_token bus_token) = nullptr;
	int (*alloc)(struct irq_domain *d, unsigned int virq, unsigned int nr_irqs, void *arg) = nullptr;
	void (*free)(struct irq_domain *d, unsigned int virq, unsigned int nr_irqs) = nullptr;
	int (*activate)(struct irq_domain *d, struct irq_data *irqd, bool reserve) = nullptr;
	void (*deactivate)(struct irq_domain *d, struct irq_data *irq_data) = nullptr;
};

struct msi_parent_ops;

struct irq_domain {
	const char *name;
	const struct irq_domain_ops *ops;
	void *host_data;
	unsigned int flags;
	struct fwnode_handle *fwnode;
	enum irq_domain_bus_token bus_token;
	struct irq_domain *parent;
	const struct msi_parent_ops *msi_parent_ops;
};

/* irq_domain flags. */
enum {
	IRQ_DOMAIN_FLAG_HIERARCHY = BIT(0),
	IRQ_DOMAIN_FLAG_MSI_PARENT = BIT(8),
	IRQ_DOMAIN_FLAG_MSI_DEVICE = BIT(9),
};

/* A named firmware node for domains that no firmware table describes. */
struct irqchip_fwid {
	struct fwnode_handle fwnode;
	unsigned int type;
	char name[32];
};

enum {
	IRQCHIP_FWNODE_REAL,
	IRQCHIP_FWNODE_NAMED,
	IRQCHIP_FWNODE_NAMED_ID,
};

struct fwnode_handle *__irq_domain_alloc_fwnode(unsigned int type, int id, const char *name,
						void *pa);
static inline struct fwnode_handle *irq_domain_alloc_named_fwnode(const char *name)
{
	return __irq_domain_alloc_fwnode(IRQCHIP_FWNODE_NAMED, 0, name, nullptr);
}
static inline struct fwnode_handle *irq_domain_alloc_named_id_fwnode(const char *name, int id)
{
	return __irq_domain_alloc_fwnode(IRQCHIP_FWNODE_NAMED_ID, id, name, nullptr);
}
void irq_domain_free_fwnode(struct fwnode_handle *fwnode);
bool is_fwnode_irqchip(const struct fwnode_handle *fwnode);
/* The name of an irqchip firmware node (or NULL). */
const char *irqchip_fwnode_name(const struct fwnode_handle *fwnode);

struct irq_domain *irq_domain_create_tree(struct fwnode_handle *fwnode,
					  const struct irq_domain_ops *ops, void *host_data);
struct irq_domain *irq_domain_create_hierarchy(struct irq_domain *parent, unsigned int flags,
					       unsigned int size, struct fwnode_handle *fwnode,
					       const struct irq_domain_ops *ops, void *host_data);
void irq_domain_remove(struct irq_domain *domain);
void irq_set_default_domain(struct irq_domain *domain);
struct irq_domain *irq_get_default_domain(void);
static inline void irq_domain_update_bus_token(struct irq_domain *d,
					       enum irq_domain_bus_token bus_token)
{
	d->bus_token = bus_token;
}

struct irq_data *irq_domain_get_irq_data(struct irq_domain *domain, unsigned int virq);
void irq_domain_reset_irq_data(struct irq_data *irq_data);
int irq_domain_set_hwirq_and_chip(struct irq_domain *domain, unsigned int virq,
				  unsigned long hwirq, const struct irq_chip *chip,
				  void *chip_data);
int irq_domain_alloc_irqs_parent(struct irq_domain *domain, unsigned int irq_base,
				 unsigned int nr_irqs, void *arg);
void irq_domain_free_irqs_parent(struct irq_domain *domain, unsigned int irq_base,
				 unsigned int nr_irqs);
/* The affinity of one interrupt to allocate; managed ones are spread by the core. */
struct irq_affinity_desc {
	struct cpumask mask;
	unsigned int is_managed : 1;
};

/*
 * Allocates @nr_irqs interrupts in @domain and its parents (with @affinity, one entry per
 * interrupt); the first number or an errno.
 */
int __irq_domain_alloc_irqs(struct irq_domain *domain, int irq_base, unsigned int nr_irqs,
			    int node, void *arg, bool realloc,
			    const struct irq_affinity_desc *affinity);
static inline int irq_domain_alloc_irqs(struct irq_domain *domain, unsigned int nr_irqs,
					int node, void *arg)
{
	return __irq_domain_alloc_irqs(domain, -1, nr_irqs, node, arg, false, nullptr);
}
void irq_domain_free_irqs(unsigned int virq, unsigned int nr_irqs);
int irq_domain_activate_irq(struct irq_data *irq_data, bool reserve);
void irq_domain_deactivate_irq(struct irq_data *irq_data);
