/*
 * Interrupt descriptors: one per interrupt number, holding the outermost interrupt data, the
 * flow handler and the per-CPU counts.  Least form: a static table of NR_IRQS descriptors.
 */
#pragma once

#include <norvu/irq.h>
#include <norvu/spinlock_types.h>

struct irq_desc {
	struct irq_common_data irq_common_data;
	struct irq_data irq_data;
	irq_flow_handler_t handle_irq;
	raw_spinlock_t lock;
	unsigned int depth;
	unsigned long tot_count;
	const char *name;
	bool allocated;
};

struct irq_desc *irq_to_desc(unsigned int irq);
static inline struct irq_data *irq_desc_get_irq_data(struct irq_desc *desc)
{
	return &desc->irq_data;
}
static inline struct irq_chip *irq_desc_get_chip(struct irq_desc *desc)
{
	return desc->irq_data.chip;
}
static inline unsigned int irq_desc_get_irq(struct irq_desc *desc)
{
	return desc->irq_data.irq;
}
static inline struct irq_data *irq_desc_get_irq_data_checked(struct irq_desc *desc)
{
	return desc ? &desc->irq_data : nullptr;
}

/* Runs the flow handler of @desc. */
static inline void generic_handle_irq_desc(struct irq_desc *desc)
{
	desc->handle_irq(desc);
}
/* Handles interrupt @irq; -EINVAL when it has no descriptor. */
int generic_handle_irq(unsigned int irq);

/* Allocates @cnt consecutive free interrupt numbers from @from up; the first, or -ENOSPC. */
int irq_alloc_descs(int irq, unsigned int from, unsigned int cnt, int node);
void irq_free_descs(unsigned int irq, unsigned int cnt);

/* Start-up: the legacy descriptors and the architecture's root domain. */
int early_irq_init(void);
