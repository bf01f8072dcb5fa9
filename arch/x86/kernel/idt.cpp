/*
 * Interrupt descriptor tables.
 *
 * The boot IDT (bringup_idt_table, 32 gates) serves start-up until the exception entries can
 * run: every vector goes to its early stub.  The runtime IDT (idt_table, 256 gates) holds the
 * exception entries, with the IST stacks of the CPU entry area for #DF, NMI, #DB and #MC; it is
 * loaded through its read-only alias in the CPU entry area.  The interrupt gates come last: the
 * system vectors (marked in system_vectors), and every other vector from 0x20 up to its stub
 * of the device-interrupt entry or, in the system range, of the spurious catch-all.
 */
#include <norvu/kernel.h>
#include <norvu/bitmap.h>
#include <norvu/init.h>
#include <norvu/string.h>
#include <arch/cpu_entry_area.h>
#include <arch/desc.h>
#include <arch/idtentry.h>
#include <arch/irq_vectors.h>
#include <arch/pgtable_types.h>
#include <arch/segment.h>
#include <arch/traps.h>

#define IDT_ENTRIES		256
#define BRINGUP_IDT_ENTRIES	NUM_EXCEPTION_VECTORS

gate_desc idt_table[IDT_ENTRIES] __page_aligned_bss;
static_assert(sizeof(idt_table) == PAGE_SIZE);

struct desc_ptr idt_descr = {
	.size = IDT_ENTRIES * 16 - 1,
	.address = (unsigned long)idt_table,
};

static gate_desc bringup_idt_table[BRINGUP_IDT_ENTRIES] __aligned(16);

static const struct desc_ptr bringup_idt_descr = {
	.size = BRINGUP_IDT_ENTRIES * 16 - 1,	/* 0x1ff */
	.address = (unsigned long)bringup_idt_table,
};
static_assert(BRINGUP_IDT_ENTRIES * 16 - 1 == 0x1ff);

/* The gate type byte: present, DPL, type. */
#define DPL0	0
#define DPL3	3

static void init_gate(gate_desc *gate, const void *addr, unsigned int type, unsigned int dpl,
		      unsigned int ist)
{
	unsigned long a = (unsigned long)addr;

	gate->offset_low = (u16)a;
	gate->segment = __KERNEL_CS;
	gate->bits.ist = ist;
	gate->bits.zero = 0;
	gate->bits.type = type;
	gate->bits.dpl = dpl;
	gate->bits.p = 1;
	gate->offset_middle = (u16)(a >> 16);
	gate->offset_high = (u32)(a >> 32);
	gate->reserved = 0;
}

/*
 * Loads the boot IDT; with a @handler, the #VC gate (29) gets it first: a 64-bit interrupt
 * gate, kernel code selector, no IST.
 */
void startup_64_load_idt(const void *handler)
{
	if (handler)
		init_gate(&bringup_idt_table[X86_TRAP_VC], handler, GATE_INTERRUPT, DPL0, 0);
	load_idt(&bringup_idt_descr);
}

void __init idt_setup_early_handler(void)
{
	for (int i = 0; i < BRINGUP_IDT_ENTRIES; i++)
		init_gate(&bringup_idt_table[i], early_idt_handler_array[i], GATE_INTERRUPT,
			  DPL0, 0);
	startup_64_load_idt(nullptr);
}

struct idt_data {
	unsigned int vector;
	const void *addr;
	unsigned int type;
	unsigned int dpl;
	unsigned int ist;
};

#define INTG(vec, fn)		{ vec, (const void *)fn, GATE_INTERRUPT, DPL0, 0 }
#define SYSG(vec, fn)		{ vec, (const void *)fn, GATE_INTERRUPT, DPL3, 0 }
#define ISTG(vec, fn, ist)	{ vec, (const void *)fn, GATE_INTERRUPT, DPL0, (ist) + 1 }

/* Every exception entry.  int3 and into may be raised from user mode. */
static const struct idt_data def_idts[] = {
	INTG(X86_TRAP_DE, asm_exc_divide_error),
	ISTG(X86_TRAP_NMI, asm_exc_nmi, IST_INDEX_NMI),
	INTG(X86_TRAP_BR, asm_exc_bounds),
	INTG(X86_TRAP_UD, asm_exc_invalid_op),
	INTG(X86_TRAP_NM, asm_exc_device_not_available),
	INTG(X86_TRAP_OLD_MF, asm_exc_coproc_segment_overrun),
	INTG(X86_TRAP_TS, asm_exc_invalid_tss),
	INTG(X86_TRAP_NP, asm_exc_segment_not_present),
	INTG(X86_TRAP_SS, asm_exc_stack_segment),
	INTG(X86_TRAP_GP, asm_exc_general_protection),
	INTG(X86_TRAP_PF, asm_exc_page_fault),
	INTG(X86_TRAP_SPURIOUS, asm_exc_spurious_interrupt_bug),
	INTG(X86_TRAP_MF, asm_exc_coprocessor_error),
	INTG(X86_TRAP_AC, asm_exc_alignment_check),
	INTG(X86_TRAP_XF, asm_exc_simd_coprocessor_error),
	INTG(X86_TRAP_VE, asm_exc_virtualization_exception),
	INTG(X86_TRAP_CP, asm_exc_control_protection),
	ISTG(X86_TRAP_DF, asm_exc_double_fault, IST_INDEX_DF),
	ISTG(X86_TRAP_DB, asm_exc_debug, IST_INDEX_DB),
	ISTG(X86_TRAP_MC, asm_exc_machine_check, IST_INDEX_MCE),
	SYSG(X86_TRAP_OF, asm_exc_overflow),
	SYSG(X86_TRAP_BP, asm_exc_int3),
};

void __init idt_setup_traps(void)
{
	for (const struct idt_data &d : def_idts)
		init_gate(&idt_table[d.vector], d.addr, d.type, d.dpl, d.ist);
}

/* The vectors whose gate is a system-vector entry. */
DECLARE_BITMAP(system_vectors, NR_VECTORS);

/* The system vectors and their entries. */
static const struct idt_data apic_idts[] = {
	INTG(RESCHEDULE_VECTOR, asm_sysvec_reschedule_ipi),
	INTG(CALL_FUNCTION_VECTOR, asm_sysvec_call_function),
	INTG(CALL_FUNCTION_SINGLE_VECTOR, asm_sysvec_call_function_single),
	INTG(REBOOT_VECTOR, asm_sysvec_reboot),
	INTG(THERMAL_APIC_VECTOR, asm_sysvec_thermal),
	INTG(THRESHOLD_APIC_VECTOR, asm_sysvec_threshold),
	INTG(DEFERRED_ERROR_VECTOR, asm_sysvec_deferred_error),
	INTG(LOCAL_TIMER_VECTOR, asm_sysvec_apic_timer_interrupt),
	INTG(X86_PLATFORM_IPI_VECTOR, asm_sysvec_x86_platform_ipi),
	INTG(POSTED_INTR_VECTOR, asm_sysvec_zph_posted_intr_ipi),
	INTG(POSTED_INTR_WAKEUP_VECTOR, asm_sysvec_zph_posted_intr_wakeup_ipi),
	INTG(POSTED_INTR_NESTED_VECTOR, asm_sysvec_zph_posted_intr_nested_ipi),
	INTG(IRQ_WORK_VECTOR, asm_sysvec_irq_work),
	INTG(SPURIOUS_APIC_VECTOR, asm_sysvec_spurious_apic_interrupt),
	INTG(ERROR_APIC_VECTOR, asm_sysvec_error_interrupt),
	INTG(POSTED_MSI_NOTIFICATION_VECTOR, asm_sysvec_posted_msi_notification),
};

/* The address a gate of the runtime IDT points at (tests). */
unsigned long idt_gate_address(unsigned int vector)
{
	const gate_desc *g = &idt_table[vector];

	return (unsigned long)g->offset_low | ((unsigned long)g->offset_middle << 16) |
	       ((unsigned long)g->offset_high << 32);
}

/* Installs the system-vector gates, then the device and spurious entries of the rest. */
void __init idt_setup_apic_and_irq_gates(void)
{
	unsigned int i;

	for (const struct idt_data &d : apic_idts) {
		init_gate(&idt_table[d.vector], d.addr, d.type, d.dpl, d.ist);
		__set_bit(d.vector, system_vectors);
	}
	for (i = FIRST_EXTERNAL_VECTOR; i < FIRST_SYSTEM_VECTOR; i++) {
		if (test_bit(i, system_vectors))
			continue;
		init_gate(&idt_table[i], irq_entries_start[i - FIRST_EXTERNAL_VECTOR],
			  GATE_INTERRUPT, DPL0, 0);
	}
	for (i = FIRST_SYSTEM_VECTOR; i < NR_VECTORS; i++) {
		if (test_bit(i, system_vectors))
			continue;
		init_gate(&idt_table[i], spurious_entries_start[i - FIRST_SYSTEM_VECTOR],
			  GATE_INTERRUPT, DPL0, 0);
	}
}

/* Installs a handler for a system vector (0x20 and up) into the runtime IDT. */
void idt_install_sysvec(unsigned int vector, const void *handler)
{
	if (vector < FIRST_EXTERNAL_VECTOR || vector >= IDT_ENTRIES) {
		pr_err("idt: refusing system vector 0x%x\n", vector);
		return;
	}
	__set_bit(vector, system_vectors);
	init_gate(&idt_table[vector], handler, GATE_INTERRUPT, DPL0, 0);
}

/* Maps the IDT read-only in the CPU entry area and loads it from there. */
void __init idt_map_in_cea(void)
{
	cea_set_pte((void *)CPU_ENTRY_AREA_RO_IDT, __pa(idt_table), __PAGE_KERNEL_RO);
	idt_descr.address = CPU_ENTRY_AREA_RO_IDT;
}

void load_current_idt(void)
{
	load_idt(&idt_descr);
}
