/*
 * Interrupt set-up of the boot CPU: the legacy interrupts' descriptors on their ISA vectors,
 * the 8259 initialised and fully masked, the system-vector and device-vector gates, and the
 * system vectors reserved in the vector matrix.
 */
#include <norvu/kernel.h>
#include <norvu/bug.h>
#include <norvu/init.h>
#include <norvu/irqdesc.h>
#include <norvu/percpu.h>
#include <norvu/smp.h>
#include <arch/apic.h>
#include <arch/hw_irq.h>
#include <arch/i8259.h>
#include <arch/idtentry.h>
#include <arch/irq.h>


void __init init_ISA_irqs(void)
{
	struct irq_chip *chip = legacy_pic->chip;
	int i;

	/* The local APIC in virtual-wire mode first. */
	init_bsp_APIC();

	legacy_pic->init(0);

	for (i = 0; i < nr_legacy_irqs(); i++)
		irq_set_chip_and_handler_name((unsigned int)i, chip, handle_level_irq, nullptr);
}

void __init native_init_IRQ(void)
{
	init_ISA_irqs();

	idt_setup_apic_and_irq_gates();
	lapic_assign_system_vectors();
}

void __init init_IRQ(void)
{
	int i;

	/*
	 * On CPU 0, assign ISA_IRQ_VECTOR(irq) to IRQ 0..15.  With an IO-APIC these vectors
	 * are released and reused dynamically as the interrupts move.
	 */
	for (i = 0; i < nr_legacy_irqs(); i++)
		per_cpu(vector_irq, 0)[ISA_IRQ_VECTOR(i)] = irq_to_desc((unsigned int)i);

	BUG_ON(irq_init_percpu_irqstack((unsigned int)smp_processor_id()));

	native_init_IRQ();
}
