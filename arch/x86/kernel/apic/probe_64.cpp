/*
 * Choosing the APIC driver: the first built-in driver, in probe order, that accepts the
 * machine.  The choice is made once while the MADT is read (by the OEM check) and again when
 * the interrupt mode is set up (by the probe); the later one wins.
 */
#include <norvu/kernel.h>
#include "local.h"

/* Probe order: physical x2APIC, cluster x2APIC, physical flat (the last resort). */
struct apic *const __apicdrivers[] = {
	&apic_x2apic_phys,
	&apic_x2apic_cluster,
	&apic_physflat,
	nullptr,
};

void __init x86_64_probe_apic(void)
{
	struct apic *const *drv;

	enable_IR_x2apic();

	for (drv = __apicdrivers; *drv; drv++) {
		if ((*drv)->probe && (*drv)->probe()) {
			apic_install_driver(*drv);
			break;
		}
	}
}

int __init default_acpi_madt_oem_check(char *oem_id, char *oem_table_id)
{
	struct apic *const *drv;

	for (drv = __apicdrivers; *drv; drv++) {
		if ((*drv)->acpi_madt_oem_check &&
		    (*drv)->acpi_madt_oem_check(oem_id, oem_table_id)) {
			apic_install_driver(*drv);
			return 1;
		}
	}
	return 0;
}
