/*
 * Hard-interrupt accounting and the flow handlers.  Least form: the edge and level handlers
 * acknowledge or mask through the chip and count; there are no actions yet, so an interrupt is
 * handled by acknowledging it.
 */
#include <norvu/kernel.h>
#include <norvu/hardirq.h>
#include <norvu/irqdesc.h>
#include <norvu/printk.h>
#include <norvu/ratelimit.h>
#include <norvu/spinlock.h>
#include <arch/irq.h>

void irq_enter_rcu(void)
{
	__irq_enter_raw();
}

/* Softirqs do not exist yet: leaving only drops the hard-interrupt count. */
void irq_exit_rcu(void)
{
	__irq_exit_raw();
}

void irq_enter(void)
{
	irq_enter_rcu();
}

void irq_exit(void)
{
	irq_exit_rcu();
}

/*
 * An interrupt without a flow handler: counted and acknowledged by the architecture (which
 * reports it), or the interrupt controller would keep it in service and block everything of
 * the same or lower priority.
 */
void handle_bad_irq(struct irq_desc *desc)
{
	desc->tot_count++;
	ack_bad_irq(irq_desc_get_irq(desc));
}

void handle_edge_irq(struct irq_desc *desc)
{
	struct irq_chip *chip = desc->irq_data.chip;

	raw_spin_lock(&desc->lock);
	desc->tot_count++;
	if (chip->irq_ack)
		chip->irq_ack(&desc->irq_data);
	raw_spin_unlock(&desc->lock);
}

void handle_level_irq(struct irq_desc *desc)
{
	struct irq_chip *chip = desc->irq_data.chip;

	raw_spin_lock(&desc->lock);
	if (chip->irq_mask_ack)
		chip->irq_mask_ack(&desc->irq_data);
	else if (chip->irq_mask)
		chip->irq_mask(&desc->irq_data);
	desc->tot_count++;
	if (chip->irq_unmask)
		chip->irq_unmask(&desc->irq_data);
	raw_spin_unlock(&desc->lock);
}
