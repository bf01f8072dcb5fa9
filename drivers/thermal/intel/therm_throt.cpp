/*
 * Thermal throttling reports of Intel processors.  Least form: reporting is never set up, so
 * the thermal vector's handler reports an unexpected interrupt.
 */
#include <norvu/kernel.h>
#include <arch/thermal.h>

static bool thermal_reporting_enabled;

bool x86_thermal_enabled(void)
{
	return thermal_reporting_enabled;
}

void intel_thermal_interrupt(void)
{
}
