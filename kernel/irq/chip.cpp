/* Interrupt chips: the dummy chips and the hierarchy helpers of stacked chips. */
#include <norvu/kernel.h>
#include <norvu/errno.h>
#include <norvu/irqdesc.h>

static void noop(struct irq_data *data)
{
	(void)data;
}

static unsigned int noop_ret(struct irq_data *data)
{
	(void)data;
	return 0;
}

/* The chip of a descriptor that nobody set up: every operation does nothing. */
struct irq_chip no_irq_chip = {
	.name = "none",
	.irq_startup = noop_ret,
	.irq_shutdown = noop,
	.irq_enable = noop,
	.irq_disable = noop,
	.irq_ack = noop,
	.flags = IRQCHIP_SKIP_SET_WAKE,
};

/* A chip for interrupts that need no hardware handling. */
struct irq_chip dummy_irq_chip = {
	.name = "dummy",
	.irq_startup = noop_ret,
	.irq_shutdown = noop,
	.irq_enable = noop,
	.irq_disable = noop,
	.irq_ack = noop,
	.irq_mask = noop,
	.irq_unmask = noop,
	.flags = IRQCHIP_SKIP_SET_WAKE,
};

void irq_chip_ack_parent(struct irq_data *data)
{
	data = data->parent_data;
	if (data && data->chip->irq_ack)
		data->chip->irq_ack(data);
}

/* Retriggers at the first level of the hierarchy that can. */
int irq_chip_retrigger_hierarchy(struct irq_data *data)
{
	for (data = data->parent_data; data; data = data->parent_data) {
		if (data->chip && data->chip->irq_retrigger)
			return data->chip->irq_retrigger(data);
	}
	return 0;
}
