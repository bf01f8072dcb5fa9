/*
 * Speculation controls that follow the running task.  A task's thread flags ask for store
 * bypass disable or single-thread indirect branch prediction; the switch applies them when the
 * incoming task's flags differ from the outgoing one's.  No task flag selects either control
 * yet (_TIF_SPEC_MASK is empty), so the switch never calls the update.
 */
#pragma once

#define _TIF_SPEC_MASK		0UL

/* Brings this CPU's speculation controls in line with @tif; runs with preemption disabled. */
void speculation_ctrl_update(unsigned long tif);
