/*
 * Inter-processor interrupts through the memory-mapped (xAPIC) command register: the
 * shorthand senders (self, all, all-but-self) and the physical per-CPU senders used by the
 * physical flat driver.
 */
#include <norvu/kernel.h>
#include <norvu/cpumask.h>
#include <norvu/irqflags.h>
#include <norvu/smp.h>
#include <arch/delay.h>
#include <arch/processor.h>
#include "local.h"

/* Spin until the xAPIC has accepted the previous command. */
void apic_mem_wait_icr_idle(void)
{
	while (native_apic_mem_read(APIC_ICR) & APIC_ICR_BUSY)
		cpu_relax();
}

/* The same with a limit: returns the busy bit that is still set after about a second. */
u32 apic_mem_wait_icr_idle_timeout(void)
{
	u32 send_status;
	int timeout = 0;

	do {
		send_status = native_apic_mem_read(APIC_ICR) & APIC_ICR_BUSY;
		if (!send_status)
			break;
		udelay(100);
	} while (timeout++ < 1000);
	return send_status;
}

void __default_send_IPI_shortcut(unsigned int shortcut, int vector)
{
	/* Wait for the previous command, then send with the shorthand (no destination). */
	if (apic->wait_icr_idle)
		apic->wait_icr_idle();
	apic->icr_write(__prepare_ICR(shortcut, vector, APIC_DEST_PHYSICAL), 0);
}

void __default_send_IPI_dest_field(unsigned int dest, int vector, unsigned int dest_mode)
{
	if (apic->wait_icr_idle)
		apic->wait_icr_idle();
	apic->icr_write(__prepare_ICR(0, vector, dest_mode), dest);
}

void default_send_IPI_single_phys(int cpu, int vector)
{
	unsigned long flags;

	local_irq_save(flags);
	__default_send_IPI_dest_field(default_cpu_present_to_apicid(cpu), vector,
				      APIC_DEST_PHYSICAL);
	local_irq_restore(flags);
}

void default_send_IPI_mask_sequence_phys(const struct cpumask *mask, int vector)
{
	unsigned long flags;
	unsigned int cpu;

	local_irq_save(flags);
	for_each_cpu(cpu, mask)
		__default_send_IPI_dest_field(default_cpu_present_to_apicid((int)cpu), vector,
					      APIC_DEST_PHYSICAL);
	local_irq_restore(flags);
}

void default_send_IPI_mask_allbutself_phys(const struct cpumask *mask, int vector)
{
	unsigned long flags;
	unsigned int cpu;

	local_irq_save(flags);
	for_each_cpu(cpu, mask) {
		if (apic_is_self(cpu))
			continue;
		__default_send_IPI_dest_field(default_cpu_present_to_apicid((int)cpu), vector,
					      APIC_DEST_PHYSICAL);
	}
	local_irq_restore(flags);
}

void default_send_IPI_allbutself(int vector)
{
	__default_send_IPI_shortcut(APIC_DEST_ALLBUT, vector);
}

void default_send_IPI_all(int vector)
{
	__default_send_IPI_shortcut(APIC_DEST_ALLINC, vector);
}

void default_send_IPI_self(int vector)
{
	__default_send_IPI_shortcut(APIC_DEST_SELF, vector);
}
