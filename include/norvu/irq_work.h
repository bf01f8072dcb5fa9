/*
 * Work run from hard-interrupt context on the CPU that queued it, raised by a self-IPI.
 * Least form: a per-CPU list, run by the irq_work vector.
 */
#pragma once

#include <norvu/llist.h>
#include <norvu/types.h>

struct irq_work {
	struct llist_node llnode;
	unsigned int pending;
	void (*func)(struct irq_work *work);
};

static inline void init_irq_work(struct irq_work *work, void (*func)(struct irq_work *))
{
	work->llnode.next = nullptr;
	work->pending = 0;
	work->func = func;
}

/* Queues @work on this CPU; false when it was already pending. */
bool irq_work_queue(struct irq_work *work);
/* Runs this CPU's pending items (from the irq_work vector). */
void irq_work_run(void);
bool irq_work_needs_cpu(void);
