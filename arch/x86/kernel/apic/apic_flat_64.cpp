/*
 * The "physical flat" driver: the memory-mapped xAPIC page, physical destination mode, one
 * ICR write per destination CPU.  It accepts every machine and is the last resort of the probe.
 */
#include <norvu/kernel.h>
#include <norvu/io.h>
#include <norvu/irqflags.h>
#include <arch/fixmap.h>
#include "local.h"

/* ---- Memory-mapped register access ------------------------------------------------------ */

void native_apic_mem_write(u32 reg, u32 v)
{
	volatile u32 *addr = (volatile u32 *)(APIC_BASE + reg);

	*addr = v;
}

u32 native_apic_mem_read(u32 reg)
{
	return *((volatile u32 *)(APIC_BASE + reg));
}

void native_apic_mem_eoi(void)
{
	native_apic_mem_write(APIC_EOI, APIC_EOI_ACK);
}

/* The destination goes in first: writing the low half sends the IPI. */
void native_apic_icr_write(u32 low, u32 id)
{
	unsigned long flags;

	local_irq_save(flags);
	native_apic_mem_write(APIC_ICR2, SET_XAPIC_DEST_FIELD(id));
	native_apic_mem_write(APIC_ICR, low);
	local_irq_restore(flags);
}

u64 native_apic_icr_read(void)
{
	u32 icr1 = native_apic_mem_read(APIC_ICR);
	u32 icr2 = native_apic_mem_read(APIC_ICR2);

	return icr1 | ((u64)icr2 << 32);
}

/* ---- The driver ------------------------------------------------------------------------- */

static int physflat_acpi_madt_oem_check(char *oem_id, char *oem_table_id)
{
	return 1;
}

static int physflat_probe(void)
{
	return 1;
}

static u32 physflat_get_apic_id(u32 x)
{
	return (x >> 24) & 0xFF;
}

struct apic apic_physflat = {
	.eoi			= native_apic_mem_eoi,
	.native_eoi		= nullptr,
	.write			= native_apic_mem_write,
	.read			= native_apic_mem_read,
	.wait_icr_idle		= apic_mem_wait_icr_idle,
	.safe_wait_icr_idle	= apic_mem_wait_icr_idle_timeout,
	.send_IPI		= default_send_IPI_single_phys,
	.send_IPI_mask		= default_send_IPI_mask_sequence_phys,
	.send_IPI_mask_allbutself = default_send_IPI_mask_allbutself_phys,
	.send_IPI_allbutself	= default_send_IPI_allbutself,
	.send_IPI_all		= default_send_IPI_all,
	.send_IPI_self		= default_send_IPI_self,
	.disable_esr		= 0,
	.dest_mode_logical	= 0,
	.x2apic_set_max_apicid	= 0,
	.nmi_to_offline_cpu	= 1,
	.calc_dest_apicid	= apic_default_calc_apicid,
	.icr_read		= native_apic_icr_read,
	.icr_write		= native_apic_icr_write,
	.max_apic_id		= 0xFE,
	.probe			= physflat_probe,
	.setup			= nullptr,
	.teardown		= nullptr,
	.acpi_madt_oem_check	= physflat_acpi_madt_oem_check,
	.init_apic_ldr		= nullptr,
	.cpu_present_to_apicid	= default_cpu_present_to_apicid,
	.get_apic_id		= physflat_get_apic_id,
	.wakeup_secondary_cpu	= nullptr,
	.wakeup_secondary_cpu_64 = nullptr,
	.update_vector		= nullptr,
	.name			= "physical flat",
};
