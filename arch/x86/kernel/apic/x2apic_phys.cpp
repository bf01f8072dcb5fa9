/*
 * The "physical x2apic" driver: x2APIC register access through MSRs with physical
 * destinations, one ICR write per destination CPU.  Also the x2APIC senders that the cluster
 * driver shares (shorthands and self-IPI).
 */
#include <norvu/kernel.h>
#include <norvu/acpi.h>
#include <norvu/cpumask.h>
#include <norvu/init.h>
#include <norvu/irqflags.h>
#include <norvu/printk.h>
#include <norvu/smp.h>
#include <norvu/string.h>
#include <arch/msr.h>
#include "local.h"

int x2apic_phys;
u32 x2apic_max_apicid = 0xFFFFFFFFu;

/* Every ICR write of the x2APIC senders goes through here (a test may catch them). */
void (*x2apic_icr_write_hook)(u32 low, u32 id) = native_x2apic_icr_write;

void x2apic_set_max_apicid(u32 val)
{
	x2apic_max_apicid = val;
	if (apic->x2apic_set_max_apicid)
		apic->max_apic_id = val;
}

static int __init set_x2apic_phys_mode(char *arg)
{
	x2apic_phys = 1;
	return 0;
}
early_param("x2apic_phys", set_x2apic_phys_mode);

/* The firmware asks for physical destination mode: FADT revision above 2 with the flag. */
int x2apic_phys_pkg_required(void)
{
	if (!acpi_gbl_FADT.header.length)
		return 0;
	if (acpi_gbl_FADT.header.revision > 2 && (acpi_gbl_FADT.flags & ACPI_FADT_APIC_PHYSICAL)) {
		printk(KERN_DEBUG "System requires x2apic physical mode\n");
		return 1;
	}
	return 0;
}

static int x2apic_acpi_madt_oem_check(char *oem_id, char *oem_table_id)
{
	return x2apic_enabled() && (x2apic_phys || x2apic_phys_pkg_required());
}

static int x2apic_phys_probe(void)
{
	if (!x2apic_mode)
		return 0;
	if (x2apic_phys || x2apic_phys_pkg_required())
		return 1;
	return apic == &apic_x2apic_phys;
}

u32 x2apic_get_apic_id(u32 id)
{
	return id;
}

/* One ICR write: destination in the high half, the NMI vector as NMI delivery. */
void __x2apic_send_IPI_dest(unsigned int apicid, int vector, unsigned int dest)
{
	u32 cfg = __prepare_ICR(0, vector, dest);

	x2apic_icr_write_hook(cfg, apicid);
}

void __x2apic_send_IPI_shorthand(int vector, u32 which)
{
	u32 cfg = __prepare_ICR(which, vector, 0);

	x2apic_icr_write_hook(cfg, 0);
}

static void x2apic_send_IPI(int cpu, int vector)
{
	u32 dest = default_cpu_present_to_apicid(cpu);

	weak_wrmsr_fence();
	__x2apic_send_IPI_dest(dest, vector, APIC_DEST_PHYSICAL);
}

void __x2apic_send_IPI_mask(const struct cpumask *mask, int vector, int apic_dest)
{
	unsigned long flags;
	unsigned int query_cpu;

	weak_wrmsr_fence();
	local_irq_save(flags);
	for_each_cpu(query_cpu, mask) {
		if (apic_dest == APIC_DEST_ALLBUT && apic_is_self(query_cpu))
			continue;
		__x2apic_send_IPI_dest(default_cpu_present_to_apicid((int)query_cpu), vector,
				       APIC_DEST_PHYSICAL);
	}
	local_irq_restore(flags);
}

static void x2apic_send_IPI_mask(const struct cpumask *mask, int vector)
{
	__x2apic_send_IPI_mask(mask, vector, APIC_DEST_ALLINC);
}

static void x2apic_send_IPI_mask_allbutself(const struct cpumask *mask, int vector)
{
	__x2apic_send_IPI_mask(mask, vector, APIC_DEST_ALLBUT);
}

void x2apic_send_IPI_allbutself(int vector)
{
	weak_wrmsr_fence();
	__x2apic_send_IPI_shorthand(vector, APIC_DEST_ALLBUT);
}

void x2apic_send_IPI_all(int vector)
{
	weak_wrmsr_fence();
	__x2apic_send_IPI_shorthand(vector, APIC_DEST_ALLINC);
}

void x2apic_send_IPI_self(int vector)
{
	apic_write(APIC_SELF_IPI, (u32)vector);
}

struct apic apic_x2apic_phys = {
	.eoi			= native_apic_msr_eoi,
	.native_eoi		= nullptr,
	.write			= native_apic_msr_write,
	.read			= native_apic_msr_read,
	.wait_icr_idle		= native_x2apic_wait_icr_idle,
	.safe_wait_icr_idle	= native_safe_x2apic_wait_icr_idle,
	.send_IPI		= x2apic_send_IPI,
	.send_IPI_mask		= x2apic_send_IPI_mask,
	.send_IPI_mask_allbutself = x2apic_send_IPI_mask_allbutself,
	.send_IPI_allbutself	= x2apic_send_IPI_allbutself,
	.send_IPI_all		= x2apic_send_IPI_all,
	.send_IPI_self		= x2apic_send_IPI_self,
	.disable_esr		= 0,
	.dest_mode_logical	= 0,
	.x2apic_set_max_apicid	= 1,
	.nmi_to_offline_cpu	= 1,
	.calc_dest_apicid	= apic_default_calc_apicid,
	.icr_read		= native_x2apic_icr_read,
	.icr_write		= native_x2apic_icr_write,
	.max_apic_id		= 0xFFFFFFFFu,
	.probe			= x2apic_phys_probe,
	.setup			= nullptr,
	.teardown		= nullptr,
	.acpi_madt_oem_check	= x2apic_acpi_madt_oem_check,
	.init_apic_ldr		= nullptr,
	.cpu_present_to_apicid	= default_cpu_present_to_apicid,
	.get_apic_id		= x2apic_get_apic_id,
	.wakeup_secondary_cpu	= nullptr,
	.wakeup_secondary_cpu_64 = nullptr,
	.update_vector		= nullptr,
	.name			= "physical x2apic",
};
