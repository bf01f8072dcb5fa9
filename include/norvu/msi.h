/*
 * Message-signalled interrupts: the message a device writes, the domain description of MSI
 * domains and the parent description that an MSI parent domain offers.
 */
#pragma once

#include <norvu/types.h>
#include <norvu/irqdomain.h>

/* x86 MSI address (low 32 bits) and data layout. */
union arch_msi_msg_addr_lo {
	u32 value;
	struct {
		u32 reserved_0 : 2;
		u32 dest_mode_logical : 1;
		u32 redirect_hint : 1;
		u32 reserved_1 : 1;
		u32 virt_destid_8_14 : 7;
		u32 destid_0_7 : 8;
		u32 base_address : 12;
	};
};
static_assert(sizeof(union arch_msi_msg_addr_lo) == 4);

union arch_msi_msg_addr_hi {
	u32 value;
	struct {
		u32 reserved : 8;
		u32 destid_8_31 : 24;
	};
};
static_assert(sizeof(union arch_msi_msg_addr_hi) == 4);

union arch_msi_msg_data {
	u32 value;
	struct {
		u32 vector : 8;
		u32 delivery_mode : 3;
		u32 dest_mode_logical : 1;
		u32 reserved : 2;
		u32 active_low : 1;
		u32 is_level : 1;
	};
};
static_assert(sizeof(union arch_msi_msg_data) == 4);

#define X86_MSI_BASE_ADDRESS_LOW	(0xfee00000 >> 20)
#define X86_MSI_BASE_ADDRESS_HIGH	0

struct msi_msg {
	union {
		u32 address_lo;
		union arch_msi_msg_addr_lo arch_addr_lo;
	};
	union {
		u32 address_hi;
		union arch_msi_msg_addr_hi arch_addr_hi;
	};
	union {
		u32 data;
		union arch_msi_msg_data arch_data;
	};
};

/* MSI domain feature flags: the generic ones are the low 16 bits. */
enum {
	MSI_FLAG_USE_DEF_DOM_OPS = BIT(0),
	MSI_FLAG_USE_DEF_CHIP_OPS = BIT(1),
	MSI_FLAG_ACTIVATE_EARLY = BIT(2),
	MSI_FLAG_MUST_REACTIVATE = BIT(3),
	MSI_FLAG_DEV_SYSFS = BIT(4),
	MSI_FLAG_ALLOC_SIMPLE_MSI_DESCS = BIT(5),
	MSI_FLAG_FREE_MSI_DESCS = BIT(6),
	MSI_FLAG_USE_DEV_FWNODE = BIT(7),
	MSI_FLAG_PARENT_PM_DEV = BIT(8),
	MSI_FLAG_PCI_MSI_MASK_PARENT = BIT(9),
	MSI_GENERIC_FLAGS_MASK = 0xffff,
	MSI_DOMAIN_FLAGS_MASK = 0xffff0000u,
	MSI_FLAG_MULTI_PCI_MSI = BIT(16),
	MSI_FLAG_PCI_MSIX = BIT(17),
	MSI_FLAG_LEVEL_CAPABLE = BIT(18),
	MSI_FLAG_MSIX_CONTIGUOUS = BIT(19),
	MSI_FLAG_PCI_MSIX_ALLOC_DYN = BIT(20),
	MSI_FLAG_NO_AFFINITY = BIT(21),
};

/* The allocation request passed down an x86 interrupt hierarchy. */
enum irq_alloc_type {
	X86_IRQ_ALLOC_TYPE_IOAPIC = 1,
	X86_IRQ_ALLOC_TYPE_HPET,
	X86_IRQ_ALLOC_TYPE_PCI_MSI,
	X86_IRQ_ALLOC_TYPE_PCI_MSIX,
	X86_IRQ_ALLOC_TYPE_DMAR,
	X86_IRQ_ALLOC_TYPE_AMDVI,
	X86_IRQ_ALLOC_TYPE_UV,
};

#define X86_IRQ_ALLOC_LEGACY	0x1

struct irq_alloc_info {
	enum irq_alloc_type type;
	u32 flags;
	u32 devid;
	unsigned long hwirq;
	const struct cpumask *mask;
	void *data;
};
typedef struct irq_alloc_info msi_alloc_info_t;

struct device;
struct msi_domain_info;

struct msi_domain_ops {
	int (*msi_prepare)(struct irq_domain *domain, struct device *dev, int nvec,
			   msi_alloc_info_t *arg) = nullptr;
};

struct msi_domain_info {
	u32 flags = 0;
	enum irq_domain_bus_token bus_token = DOMAIN_BUS_ANY;
	struct msi_domain_ops *ops = nullptr;
	struct irq_chip *chip = nullptr;
	void *chip_data = nullptr;
	irq_flow_handler_t handler = 0;
	void *handler_data = nullptr;
	const char *handler_name = nullptr;
	void *data = nullptr;
};

struct msi_parent_ops {
	u32 supported_flags = 0;
	u32 required_flags = 0;
	u32 bus_select_token = 0;
	u32 bus_select_mask = 0;
	const char *prefix = nullptr;
	bool (*init_dev_msi_info)(struct device *dev, struct irq_domain *domain,
				  struct irq_domain *msi_parent_domain,
				  struct msi_domain_info *msi_child_info) = nullptr;
};

/* Generic MSI-parent helper: keeps only the parent's supported flags, adds the required. */
bool msi_parent_init_dev_msi_info(struct device *dev, struct irq_domain *domain,
				  struct irq_domain *msi_parent_domain,
				  struct msi_domain_info *msi_child_info);
