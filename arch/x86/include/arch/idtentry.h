/*
 * Entries of the interrupt vectors: the device-interrupt entry common to 0x20-0xea, the
 * system-vector entries and their C bodies, and the catch-all of the unclaimed system vectors.
 *
 * asm_sysvec_X (entry_64.S) builds the register frame and calls sysvec_X(regs); sysvec_X
 * enters interrupt context and runs __sysvec_X(regs) between irq_enter_rcu and irq_exit_rcu.
 */
#pragma once

#include <norvu/types.h>
#include <arch/ptrace.h>
#include <arch/irq_vectors.h>

extern "C" {
/* Device vectors 0x20-0xea (and the unclaimed system vectors): one stub per vector, each
 * pushing its vector number; see irq_entries_start / spurious_entries_start. */
#define IRQ_ENTRY_SIZE	16
extern const char irq_entries_start[NR_EXTERNAL_VECTORS][IRQ_ENTRY_SIZE];
extern const char spurious_entries_start[NR_SYSTEM_VECTORS][IRQ_ENTRY_SIZE];
void common_interrupt(struct pt_regs *regs, unsigned long vector);
void spurious_interrupt(struct pt_regs *regs, unsigned long vector);

#define DECLARE_SYSVEC(name)					\
	void asm_##name(void);					\
	void name(struct pt_regs *regs)

DECLARE_SYSVEC(sysvec_spurious_apic_interrupt);
DECLARE_SYSVEC(sysvec_error_interrupt);
DECLARE_SYSVEC(sysvec_reschedule_ipi);
DECLARE_SYSVEC(sysvec_call_function);
DECLARE_SYSVEC(sysvec_call_function_single);
DECLARE_SYSVEC(sysvec_thermal);
DECLARE_SYSVEC(sysvec_threshold);
DECLARE_SYSVEC(sysvec_reboot);
DECLARE_SYSVEC(sysvec_x86_platform_ipi);
DECLARE_SYSVEC(sysvec_irq_work);
DECLARE_SYSVEC(sysvec_deferred_error);
DECLARE_SYSVEC(sysvec_zph_posted_intr_ipi);
DECLARE_SYSVEC(sysvec_zph_posted_intr_wakeup_ipi);
DECLARE_SYSVEC(sysvec_zph_posted_intr_nested_ipi);
DECLARE_SYSVEC(sysvec_apic_timer_interrupt);
DECLARE_SYSVEC(sysvec_posted_msi_notification);
}

/*
 * The bodies.  The timer, error and spurious bodies belong to the local APIC code
 * (apic.cpp: __sysvec_apic_timer_interrupt, __sysvec_error_interrupt,
 * handle_spurious_interrupt); the others to irq.cpp and their owners.
 */
void __sysvec_apic_timer_interrupt(struct pt_regs *regs);
void __sysvec_error_interrupt(struct pt_regs *regs);
void __sysvec_call_function(struct pt_regs *regs);
void __sysvec_call_function_single(struct pt_regs *regs);
void __sysvec_thermal(struct pt_regs *regs);
void __sysvec_threshold(struct pt_regs *regs);
void __sysvec_reboot(struct pt_regs *regs);
void __sysvec_x86_platform_ipi(struct pt_regs *regs);
void __sysvec_irq_work(struct pt_regs *regs);
void __sysvec_deferred_error(struct pt_regs *regs);
void __sysvec_zph_posted_intr_wakeup_ipi(struct pt_regs *regs);
void __sysvec_posted_msi_notification(struct pt_regs *regs);
/* The spurious handling of the local APIC (apic.cpp) for vector @vector. */
void handle_spurious_interrupt(u8 vector);
void __common_interrupt(struct pt_regs *regs, u32 vector);

/* Installs the system-vector gates and the device-vector entries into the IDT. */
void idt_setup_apic_and_irq_gates(void);
/* The address the runtime IDT's gate of @vector points at. */
unsigned long idt_gate_address(unsigned int vector);
