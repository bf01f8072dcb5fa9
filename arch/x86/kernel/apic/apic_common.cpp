/*
 * Helpers common to the APIC drivers: the x2APIC register access through MSRs, the default
 * destination-ID calculation and the no-op driver used when the machine has no local APIC.
 */
#include <norvu/kernel.h>
#include <norvu/smp.h>
#include <arch/msr.h>
#include <arch/topology.h>
#include "local.h"

/* ---- x2APIC register access ------------------------------------------------------------- */

/* ID, version, logical destination and destination format are read-only (or absent) in x2APIC. */
bool x2apic_reg_write_ignored(u32 reg)
{
	return reg == APIC_ID || reg == APIC_LVR || reg == APIC_LDR || reg == APIC_DFR;
}

void native_apic_msr_write(u32 reg, u32 v)
{
	if (x2apic_reg_write_ignored(reg))
		return;
	wrmsrq(apic_reg_to_msr(reg), v);
}

u32 native_apic_msr_read(u32 reg)
{
	u64 msr;

	if (reg == APIC_DFR)
		return APIC_DFR_FLAT;
	rdmsrq(apic_reg_to_msr(reg), msr);
	return (u32)msr;
}

void native_apic_msr_eoi(void)
{
	wrmsrq(apic_reg_to_msr(APIC_EOI), APIC_EOI_ACK);
}

u64 native_x2apic_icr_read(void)
{
	u64 val;

	rdmsrq(apic_reg_to_msr(APIC_ICR), val);
	return val;
}

void native_x2apic_icr_write(u32 low, u32 id)
{
	wrmsrq(apic_reg_to_msr(APIC_ICR), ((u64)id << 32) | low);
}

/* The x2APIC ICR has no busy bit: a write is accepted at once. */
void native_x2apic_wait_icr_idle(void)
{
}

u32 native_safe_x2apic_wait_icr_idle(void)
{
	return 0;
}

/* ---- Destination IDs -------------------------------------------------------------------- */

u32 default_cpu_present_to_apicid(int mps_cpu)
{
	if (mps_cpu >= 0 && (unsigned int)mps_cpu < nr_cpu_ids) {
		u32 id = cpuid_to_apicid_of((unsigned int)mps_cpu);

		if (id != TOPO_NO_APICID)
			return id;
	}
	return BAD_APICID;
}

u32 apic_default_calc_apicid(unsigned int cpu)
{
	return default_cpu_present_to_apicid((int)cpu);
}

u32 apic_flat_calc_apicid(unsigned int cpu)
{
	return 1U << cpu;
}

/* ---- The no-op driver ------------------------------------------------------------------- */

static void noop_send_IPI(int cpu, int vector) { }
static void noop_send_IPI_mask(const struct cpumask *cpumask, int vector) { }
static void noop_send_IPI_mask_allbutself(const struct cpumask *cpumask, int vector) { }
static void noop_send_IPI_allbutself(int vector) { }
static void noop_send_IPI_all(int vector) { }
static void noop_send_IPI_self(int vector) { }
static void noop_apic_icr_write(u32 low, u32 id) { }
static u64 noop_apic_icr_read(void) { return 0; }
static u32 noop_get_apic_id(u32 apicid) { return 0; }
static void noop_apic_eoi(void) { }
static void noop_apic_write(u32 reg, u32 val) { }
static u32 noop_apic_read(u32 reg) { return 0; }
static u32 noop_phys_pkg_id(unsigned int cpu) { return 0; }
static int noop_wakeup_secondary_cpu(u32 apicid, unsigned long start_eip, unsigned int cpu)
{
	return -1;
}

struct apic apic_noop = {
	.eoi			= noop_apic_eoi,
	.native_eoi		= noop_apic_eoi,
	.write			= noop_apic_write,
	.read			= noop_apic_read,
	.wait_icr_idle		= nullptr,
	.safe_wait_icr_idle	= nullptr,
	.send_IPI		= noop_send_IPI,
	.send_IPI_mask		= noop_send_IPI_mask,
	.send_IPI_mask_allbutself = noop_send_IPI_mask_allbutself,
	.send_IPI_allbutself	= noop_send_IPI_allbutself,
	.send_IPI_all		= noop_send_IPI_all,
	.send_IPI_self		= noop_send_IPI_self,
	.disable_esr		= 0,
	.dest_mode_logical	= 1,
	.x2apic_set_max_apicid	= 0,
	.nmi_to_offline_cpu	= 0,
	.calc_dest_apicid	= noop_phys_pkg_id,
	.icr_read		= noop_apic_icr_read,
	.icr_write		= noop_apic_icr_write,
	.max_apic_id		= 0xFE,
	.probe			= nullptr,
	.setup			= nullptr,
	.teardown		= nullptr,
	.acpi_madt_oem_check	= nullptr,
	.init_apic_ldr		= nullptr,
	.cpu_present_to_apicid	= default_cpu_present_to_apicid,
	.get_apic_id		= noop_get_apic_id,
	.wakeup_secondary_cpu	= noop_wakeup_secondary_cpu,
	.wakeup_secondary_cpu_64 = nullptr,
	.update_vector		= nullptr,
	.name			= "noop",
};
