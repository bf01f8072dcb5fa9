/*
 * Installing an APIC driver: the chosen driver becomes `apic`, with the overrides that
 * platform code registered before applied on top of it.
 */
#include <norvu/kernel.h>
#include <norvu/printk.h>
#include "local.h"

/* The driver in use; the no-op driver until a real one is chosen. */
struct apic *apic = &apic_noop;

/* Operation overrides registered by platform code before the driver is chosen. */
struct apic_override __x86_apic_override;

#define apply_override(name)						\
	do {								\
		if (__x86_apic_override.name)				\
			apic->name = __x86_apic_override.name;		\
	} while (0)

static void restore_override_callbacks(void)
{
	apply_override(eoi);
	apply_override(native_eoi);
	apply_override(write);
	apply_override(read);
	apply_override(send_IPI);
	apply_override(send_IPI_mask);
	apply_override(send_IPI_mask_allbutself);
	apply_override(send_IPI_allbutself);
	apply_override(send_IPI_all);
	apply_override(send_IPI_self);
	apply_override(icr_read);
	apply_override(icr_write);
	apply_override(wakeup_secondary_cpu);
	apply_override(wakeup_secondary_cpu_64);
}

void apic_install_driver(struct apic *driver)
{
	if (apic == driver)
		return;

	apic = driver;

	if (apic->x2apic_set_max_apicid)
		apic->max_apic_id = x2apic_max_apicid;

	/* A driver without a native EOI uses its EOI. */
	if (!apic->native_eoi)
		apic->native_eoi = apic->eoi;

	/* Apply any already installed callback overrides. */
	restore_override_callbacks();

	pr_info("APIC: Switched APIC routing to: %s\n", driver->name);
}
