/*
 * Pressure-stall information: windows in which a task is stalled waiting for memory.
 *
 * The pressure accounting itself is not built yet: entering and leaving a stall only marks
 * the task, so that nested windows are recognised.
 */
#pragma once

void psi_memstall_enter(unsigned long *flags);
void psi_memstall_leave(unsigned long *flags);
