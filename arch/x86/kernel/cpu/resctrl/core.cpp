/*
 * Resource control's per-CPU state and its umbrella switch: off until resource control is set
 * up on a CPU that has it.
 */
#include <norvu/percpu.h>
#include <arch/resctrl.h>

DEFINE_PER_CPU(struct resctrl_pqr_state, pqr_state);
DEFINE_STATIC_KEY_FALSE(rdt_enable_key);
