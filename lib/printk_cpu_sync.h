/*
 * Serialisation of multi-line reports across CPUs: one CPU at a time owns the right to print,
 * nested owners on the same CPU succeed at once.  Taken with interrupts disabled; safe in NMI
 * context (it only spins, it never sleeps or takes a lock).
 */
#pragma once

#include <norvu/irqflags.h>

int __printk_cpu_sync_try_get(void);
void __printk_cpu_sync_wait(void);
void __printk_cpu_sync_put(void);

#define printk_cpu_sync_get_irqsave(flags)					\
	for (;;) {								\
		local_irq_save(flags);						\
		if (__printk_cpu_sync_try_get())				\
			break;							\
		local_irq_restore(flags);					\
		__printk_cpu_sync_wait();					\
	}

#define printk_cpu_sync_put_irqrestore(flags)					\
	do {									\
		__printk_cpu_sync_put();					\
		local_irq_restore(flags);					\
	} while (0)
