/* The thermal LVT interrupt of the local APIC. */
#pragma once

/* Handles the Intel thermal LVT interrupt (throttling events, thresholds). */
void intel_thermal_interrupt(void);
/* Whether thermal reporting was set up. */
bool x86_thermal_enabled(void);
