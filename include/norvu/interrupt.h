/* Interrupt services for drivers and the architecture: the hard-interrupt accounting. */
#pragma once

#include <norvu/hardirq.h>
#include <norvu/irqdesc.h>

/* Interrupt statistics of the architecture (irq.cpp). */
u64 arch_irq_stat_cpu(unsigned int cpu);
u64 arch_irq_stat(void);
