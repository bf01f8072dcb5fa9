/*
 * Interrupt descriptors' hardware side: the per-chip interrupt data, its state flags and the
 * interrupt chip operations.  This is the least form the architecture's vector domain needs.
 */
#pragma once

#include <norvu/types.h>
#include <norvu/cpumask.h>
#include <norvu/bitops.h>
#include <arch/irq_vectors.h>

struct irq_desc;
struct irq_domain;
struct msi_msg;

typedef void (*irq_flow_handler_t)(struct irq_desc *desc);

/* Data shared by all chips of one interrupt. */
struct irq_common_data {
	unsigned int state_use_accessors;	/* IRQD_* */
	unsigned int node;
	struct cpumask affinity;
	struct cpumask effective_affinity;
};

/* One chip's view of one interrupt (a level of the domain hierarchy). */
struct irq_data {
	u32 mask;
	unsigned int irq;
	unsigned long hwirq;
	struct irq_common_data *common;
	struct irq_chip *chip;
	struct irq_domain *domain;
	struct irq_data *parent_data;
	void *chip_data;
};

/* Interrupt-data state flags. */
enum {
	IRQD_TRIGGER_MASK = 0xf,
	IRQD_SETAFFINITY_PENDING = BIT(8),
	IRQD_ACTIVATED = BIT(9),
	IRQD_NO_BALANCING = BIT(10),
	IRQD_PER_CPU = BIT(11),
	IRQD_AFFINITY_SET = BIT(12),
	IRQD_LEVEL = BIT(13),
	IRQD_WAKEUP_STATE = BIT(14),
	IRQD_MOVE_PCNTXT = BIT(15),
	IRQD_IRQ_DISABLED = BIT(16),
	IRQD_IRQ_MASKED = BIT(17),
	IRQD_IRQ_INPROGRESS = BIT(18),
	IRQD_WAKEUP_ARMED = BIT(19),
	IRQD_FORWARDED_TO_VCPU = BIT(20),
	IRQD_AFFINITY_MANAGED = BIT(21),
	IRQD_IRQ_STARTED = BIT(22),
	IRQD_MANAGED_SHUTDOWN = BIT(23),
	IRQD_SINGLE_TARGET = BIT(24),
	IRQD_DEFAULT_TRIGGER_SET = BIT(25),
	IRQD_CAN_RESERVE = BIT(26),
	IRQD_HANDLE_ENFORCE_IRQCTX = BIT(27),
	IRQD_AFFINITY_ON_ACTIVATE = BIT(28),
	IRQD_IRQ_ENABLED_ON_SUSPEND = BIT(29),
	IRQD_RESEND_WHEN_IN_PROGRESS = BIT(30),
};

#define __irqd_to_state(d)	((d)->common->state_use_accessors)

#define IRQD_ACCESSORS(name, flag)						\
	static inline bool irqd_is_##name(const struct irq_data *d)		\
	{ return __irqd_to_state(d) & (flag); }					\
	static inline void irqd_set_##name(struct irq_data *d)			\
	{ __irqd_to_state(d) |= (flag); }					\
	static inline void irqd_clr_##name(struct irq_data *d)			\
	{ __irqd_to_state(d) &= ~(flag); }

IRQD_ACCESSORS(activated, IRQD_ACTIVATED)
IRQD_ACCESSORS(managed_shutdown, IRQD_MANAGED_SHUTDOWN)
IRQD_ACCESSORS(single_target, IRQD_SINGLE_TARGET)
IRQD_ACCESSORS(can_reserve, IRQD_CAN_RESERVE)
IRQD_ACCESSORS(handle_enforce_irqctx, IRQD_HANDLE_ENFORCE_IRQCTX)
IRQD_ACCESSORS(affinity_on_activate, IRQD_AFFINITY_ON_ACTIVATE)
IRQD_ACCESSORS(started, IRQD_IRQ_STARTED)
IRQD_ACCESSORS(move_pcntxt, IRQD_MOVE_PCNTXT)

static inline bool irqd_affinity_is_managed(const struct irq_data *d)
{
	return __irqd_to_state(d) & IRQD_AFFINITY_MANAGED;
}

static inline void irqd_set_affinity_managed(struct irq_data *d)
{
	__irqd_to_state(d) |= IRQD_AFFINITY_MANAGED;
}

static inline unsigned int irqd_to_hwirq(const struct irq_data *d)
{
	return (unsigned int)d->hwirq;
}

static inline void *irq_data_get_irq_chip_data(const struct irq_data *d)
{
	return d->chip_data;
}

static inline struct cpumask *irq_data_get_affinity_mask(struct irq_data *d)
{
	return &d->common->affinity;
}

static inline struct cpumask *irq_data_get_effective_affinity_mask(struct irq_data *d)
{
	return &d->common->effective_affinity;
}

static inline void irq_data_update_effective_affinity(struct irq_data *d,
						      const struct cpumask *m)
{
	cpumask_copy(&d->common->effective_affinity, m);
}

static inline unsigned int irq_data_get_node(const struct irq_data *d)
{
	return d->common->node;
}

/* Results of irq_set_affinity. */
enum {
	IRQ_SET_MASK_OK = 0,
	IRQ_SET_MASK_OK_NOCOPY,
	IRQ_SET_MASK_OK_DONE,
};

/* Hardware interrupt chip operations. */
struct irq_chip {
	const char *name = nullptr;
	unsigned int (*irq_startup)(struct irq_data *data) = nullptr;
	void (*irq_shutdown)(struct irq_data *data) = nullptr;
	void (*irq_enable)(struct irq_data *data) = nullptr;
	void (*irq_disable)(struct irq_data *data) = nullptr;
	void (*irq_ack)(struct irq_data *data) = nullptr;
	void (*irq_mask)(struct irq_data *data) = nullptr;
	void (*irq_mask_ack)(struct irq_data *data) = nullptr;
	void (*irq_unmask)(struct irq_data *data) = nullptr;
	void (*irq_eoi)(struct irq_data *data) = nullptr;
	int (*irq_set_affinity)(struct irq_data *data, const struct cpumask *dest, bool force) = nullptr;
	int (*irq_retrigger)(struct irq_data *data) = nullptr;
	int (*irq_set_type)(struct irq_data *data, unsigned int flow_type) = nullptr;
	void (*irq_compose_msi_msg)(struct irq_data *data, struct msi_msg *msg) = nullptr;
	void (*irq_force_complete_move)(struct irq_data *data) = nullptr;
	unsigned long flags = 0;
};

/* irq_chip flags. */
enum {
	IRQCHIP_SET_TYPE_MASKED = BIT(0),
	IRQCHIP_EOI_IF_HANDLED = BIT(1),
	IRQCHIP_MASK_ON_SUSPEND = BIT(2),
	IRQCHIP_ONOFFLINE_ENABLED = BIT(3),
	IRQCHIP_SKIP_SET_WAKE = BIT(4),
	IRQCHIP_ONESHOT_SAFE = BIT(5),
	IRQCHIP_EOI_THREADED = BIT(6),
	IRQCHIP_SUPPORTS_LEVEL_MSI = BIT(7),
	IRQCHIP_SUPPORTS_NMI = BIT(8),
	IRQCHIP_ENABLE_WAKEUP_ON_SUSPEND = BIT(9),
	IRQCHIP_AFFINITY_PRE_STARTUP = BIT(10),
	IRQCHIP_IMMUTABLE = BIT(11),
	IRQCHIP_MOVE_DEFERRED = BIT(12),
};

extern struct irq_chip dummy_irq_chip;
extern struct irq_chip no_irq_chip;

/* Parent-chip helpers of hierarchical domains. */
void irq_chip_ack_parent(struct irq_data *data);
int irq_chip_retrigger_hierarchy(struct irq_data *data);

/* Flow handlers. */
void handle_edge_irq(struct irq_desc *desc);
void handle_level_irq(struct irq_desc *desc);
void handle_bad_irq(struct irq_desc *desc);

struct irq_data *irq_get_irq_data(unsigned int irq);
void irq_set_chip_and_handler_name(unsigned int irq, const struct irq_chip *chip,
				   irq_flow_handler_t handle, const char *name);
int irq_set_chip_data(unsigned int irq, void *data);

/* Per-CPU vector allocation bitmaps. */
struct irq_matrix;
struct irq_matrix *irq_alloc_matrix(unsigned int matrix_bits, unsigned int alloc_start,
				    unsigned int alloc_end);
void irq_matrix_online(struct irq_matrix *m);
void irq_matrix_offline(struct irq_matrix *m);
void irq_matrix_assign_system(struct irq_matrix *m, unsigned int bit, bool replace);
int irq_matrix_reserve_managed(struct irq_matrix *m, const struct cpumask *msk);
void irq_matrix_remove_managed(struct irq_matrix *m, const struct cpumask *msk);
int irq_matrix_alloc_managed(struct irq_matrix *m, const struct cpumask *msk,
			     unsigned int *mapped_cpu);
void irq_matrix_reserve(struct irq_matrix *m);
void irq_matrix_remove_reserved(struct irq_matrix *m);
int irq_matrix_alloc(struct irq_matrix *m, const struct cpumask *msk, bool reserved,
		     unsigned int *mapped_cpu);
void irq_matrix_free(struct irq_matrix *m, unsigned int cpu, unsigned int bit, bool managed);
void irq_matrix_assign(struct irq_matrix *m, unsigned int bit);
unsigned int irq_matrix_available(struct irq_matrix *m, bool cpudown);
unsigned int irq_matrix_allocated(struct irq_matrix *m);
unsigned int irq_matrix_reserved(struct irq_matrix *m);
/* Test helpers: the number of managed/allocated bits on @cpu, and whether @bit is in use. */
unsigned int irq_matrix_cpu_allocated(struct irq_matrix *m, unsigned int cpu);
unsigned int irq_matrix_cpu_managed(struct irq_matrix *m, unsigned int cpu);
bool irq_matrix_bit_used(struct irq_matrix *m, unsigned int cpu, unsigned int bit);
void irq_free_matrix(struct irq_matrix *m);
