/* Architecture interrupt set-up and statistics. */
#pragma once

#include <norvu/types.h>
#include <arch/irq_vectors.h>

struct seq_file;
struct pt_regs;

void init_IRQ(void);
void native_init_IRQ(void);
void init_ISA_irqs(void);
int arch_probe_nr_irqs(void);
int arch_early_irq_init(void);
unsigned int arch_dynirq_lower_bound(unsigned int from);
void ack_bad_irq(unsigned int irq);
int arch_show_interrupts(struct seq_file *p, int prec);
u64 arch_irq_stat_cpu(unsigned int cpu);
u64 arch_irq_stat(void);
void arch_irq_work_raise(void);
bool arch_irq_work_has_interrupt(void);
/* Set by the "nonmi_ipi" option: stopping CPUs uses only the reboot vector. */
extern bool smp_no_nmi_ipi;
int smp_stop_nmi_callback(unsigned int val, struct pt_regs *regs);
/* The CPU that is stopping the others (published before it sends NMIs). */
extern int stopping_cpu;
/* Interrupt numbers reachable by the generic layer. */
extern int nr_irqs;
/* Sets up the hard-interrupt stack of @cpu; 0 or -ENOMEM. */
int irq_init_percpu_irqstack(unsigned int cpu);
/* Whether the caller runs on this CPU's hard-interrupt stack. */
bool on_hardirq_stack(void);
