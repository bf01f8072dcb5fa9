/*
 * Interrupt remapping as the local APIC set-up sees it: prepare, enable (reporting whether
 * the unit runs in x2APIC mode) and fault reporting.
 */
#pragma once

enum irq_remap_mode {
	IRQ_REMAP_XAPIC_MODE,
	IRQ_REMAP_X2APIC_MODE,
};

/* Detects and prepares a remapping unit; negative when none can be used. */
int irq_remapping_prepare(void);
/* Enables remapping: IRQ_REMAP_X2APIC_MODE, IRQ_REMAP_XAPIC_MODE, or a negative error. */
int irq_remapping_enable(void);
/* Enables fault reporting of the remapping unit. */
void irq_remap_enable_fault_handling(void);
/* Whether remapping is on. */
extern int irq_remapping_enabled;
