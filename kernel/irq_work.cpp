/*
 * irq_work: functions queued on a CPU and run from its hard-interrupt context.  The
 * architecture raises the interrupt with a self-IPI (arch_irq_work_raise); without one the
 * items wait for the next irq_work_run.
 */
#include <norvu/kernel.h>
#include <norvu/irq_work.h>
#include <norvu/irqflags.h>
#include <norvu/percpu.h>
#include <arch/irq.h>

static DEFINE_PER_CPU(struct llist_head, raised_list);

bool irq_work_queue(struct irq_work *work)
{
	unsigned long flags;

	local_irq_save(flags);
	if (work->pending) {
		local_irq_restore(flags);
		return false;
	}
	work->pending = 1;
	if (llist_add(&work->llnode, this_cpu_ptr(&raised_list)))
		arch_irq_work_raise();
	local_irq_restore(flags);
	return true;
}

bool irq_work_needs_cpu(void)
{
	return !llist_empty(this_cpu_ptr(&raised_list));
}

void irq_work_run(void)
{
	struct llist_node *list = llist_del_all(this_cpu_ptr(&raised_list));
	struct irq_work *work, *tmp;

	list = llist_reverse_order(list);
	llist_for_each_entry_safe(work, tmp, list, llnode) {
		work->pending = 0;
		work->func(work);
	}
}
