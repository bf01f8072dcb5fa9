/*
 * Interrupt descriptors.  Least form: a static table of NR_IRQS descriptors, a bitmap of the
 * numbers in use, and allocation of consecutive free numbers.
 */
#include <norvu/kernel.h>
#include <norvu/bitmap.h>
#include <norvu/errno.h>
#include <norvu/irqdesc.h>
#include <norvu/spinlock.h>
#include <norvu/init.h>
#include <norvu/string.h>
#include <arch/irq.h>

static struct irq_desc irq_desc[NR_IRQS];
static DECLARE_BITMAP(allocated_irqs, NR_IRQS);
static DEFINE_RAW_SPINLOCK(sparse_irq_lock);

static void desc_set_defaults(unsigned int irq, struct irq_desc *desc, int node)
{
	memset(desc, 0, sizeof(*desc));
	desc->irq_data.irq = irq;
	desc->irq_data.common = &desc->irq_common_data;
	desc->irq_data.chip = &no_irq_chip;
	desc->irq_common_data.node = node < 0 ? 0 : (unsigned int)node;
	cpumask_setall(&desc->irq_common_data.affinity);
	desc->handle_irq = handle_bad_irq;
	desc->depth = 1;
	raw_spin_lock_init(&desc->lock);
}

struct irq_desc *irq_to_desc(unsigned int irq)
{
	if (irq >= NR_IRQS || !test_bit(irq, allocated_irqs))
		return nullptr;
	return &irq_desc[irq];
}

struct irq_data *irq_get_irq_data(unsigned int irq)
{
	struct irq_desc *desc = irq_to_desc(irq);

	return desc ? &desc->irq_data : nullptr;
}

int irq_alloc_descs(int irq, unsigned int from, unsigned int cnt, int node)
{
	unsigned long flags;
	int start;

	if (!cnt)
		return -EINVAL;
	if (cnt > NR_IRQS)
		return -ENOSPC;
	if (irq >= 0) {
		if ((unsigned int)irq < from)
			return -EINVAL;
		from = (unsigned int)irq;
	}
	raw_spin_lock_irqsave(&sparse_irq_lock, flags);
	start = (int)bitmap_find_next_zero_area(allocated_irqs, NR_IRQS, from, cnt, 0);
	if (irq >= 0 && start != irq) {
		raw_spin_unlock_irqrestore(&sparse_irq_lock, flags);
		return -EEXIST;
	}
	if (start + cnt > NR_IRQS) {
		raw_spin_unlock_irqrestore(&sparse_irq_lock, flags);
		return -ENOSPC;
	}
	for (unsigned int i = 0; i < cnt; i++)
		desc_set_defaults(start + i, &irq_desc[start + i], node);
	bitmap_set(allocated_irqs, start, cnt);
	raw_spin_unlock_irqrestore(&sparse_irq_lock, flags);
	return start;
}

void irq_free_descs(unsigned int irq, unsigned int cnt)
{
	unsigned long flags;

	/* Written so that a huge @cnt cannot wrap past the check. */
	if (irq >= NR_IRQS || cnt > NR_IRQS - irq)
		return;
	raw_spin_lock_irqsave(&sparse_irq_lock, flags);
	bitmap_clear(allocated_irqs, irq, cnt);
	raw_spin_unlock_irqrestore(&sparse_irq_lock, flags);
}

int irq_set_chip_data(unsigned int irq, void *data)
{
	struct irq_desc *desc = irq_to_desc(irq);

	if (!desc)
		return -EINVAL;
	desc->irq_data.chip_data = data;
	return 0;
}

void irq_set_chip_and_handler_name(unsigned int irq, const struct irq_chip *chip,
				   irq_flow_handler_t handle, const char *name)
{
	struct irq_desc *desc = irq_to_desc(irq);

	if (!desc)
		return;
	desc->irq_data.chip = (struct irq_chip *)(chip ? chip : &no_irq_chip);
	desc->handle_irq = handle ? handle : handle_bad_irq;
	desc->name = name;
}

int generic_handle_irq(unsigned int irq)
{
	struct irq_desc *desc = irq_to_desc(irq);

	if (!desc)
		return -EINVAL;
	generic_handle_irq_desc(desc);
	return 0;
}

/* Preallocates the legacy interrupts' descriptors and sets up the architecture's domain. */
int __init early_irq_init(void)
{
	int count = arch_probe_nr_irqs();

	if (count > 0 && irq_alloc_descs(0, 0, (unsigned int)count, 0) < 0)
		return -ENOMEM;
	return arch_early_irq_init();
}
