/*
 * Interrupt remapping.  No remapping unit is driven yet: preparation reports that none can be
 * used, so the local APIC stays in xAPIC mode unless the firmware or a hypervisor says
 * otherwise.
 */
#include <norvu/errno.h>
#include <arch/irq_remapping.h>

int irq_remapping_enabled;

int irq_remapping_prepare(void)
{
	return -ENODEV;
}

int irq_remapping_enable(void)
{
	return -ENODEV;
}

void irq_remap_enable_fault_handling(void)
{
}
