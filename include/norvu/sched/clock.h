/*
 * The scheduler clock: nanoseconds since boot from the architecture's sched_clock(), with the
 * stability bookkeeping the architecture updates (an unstable clock is not used across CPUs).
 */
#pragma once

#include <norvu/types.h>

u64 sched_clock(void);
u64 local_clock(void);

int sched_clock_stable(void);
void clear_sched_clock_stable(void);
void sched_clock_tick_stable(void);
void sched_clock_idle_sleep_event(void);
void sched_clock_idle_wakeup_event(void);

/* Interrupt-time accounting from the scheduler clock. */
void enable_sched_clock_irqtime(void);
void disable_sched_clock_irqtime(void);
bool sched_clock_irqtime_enabled(void);
