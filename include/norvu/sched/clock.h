/*
 * The scheduler clock: nanoseconds for the scheduler, tracing and time stamps.
 *
 * The raw source is the architecture's sched_clock().  While that is synchronised across CPUs
 * (the clock is "stable") sched_clock_cpu() is the raw value plus __sched_clock_offset.
 * Otherwise each CPU keeps a filtered clock (sched_clock_data) that follows the raw clock
 * between ticks, is anchored to ktime_get() at each tick, never goes backwards and never runs
 * more than one tick ahead of its anchor; reading another CPU's clock couples the two.
 *
 * sched_clock_running is 0 before sched_clock_init() (every read is the raw clock), 1 after
 * it, 2 after sched_clock_init_late() (which marks the clock stable unless instability was
 * reported before).  clear_sched_clock_stable() switches to the filtered clocks at run time
 * through a work item; the offsets are chosen so that the clock is continuous at each switch.
 */
#pragma once

#include <norvu/types.h>
#include <norvu/jump_label.h>
#include <norvu/percpu.h>

u64 sched_clock(void);
u64 sched_clock_noinstr(void);

/* Per-CPU state of the filtered clock, nanoseconds. */
struct sched_clock_data {
	u64 tick_raw;	/* sched_clock() at the last tick */
	u64 tick_gtod;	/* ktime_get() at the last tick */
	u64 clock;	/* the last value this CPU's clock returned */
};

DECLARE_PER_CPU(struct sched_clock_data, sched_clock_data);

extern u64 __sched_clock_offset;	/* stable mode: added to the raw clock */
extern u64 __gtod_offset;		/* unstable mode: added to tick_gtod */
extern int __sched_clock_stable_early;	/* cleared by the first instability report */
DECLARE_STATIC_KEY_FALSE(__sched_clock_stable);
DECLARE_STATIC_KEY_FALSE(sched_clock_running);	/* counted: 0, 1 or 2 */

/* The scheduler clock of @cpu. */
u64 sched_clock_cpu(int cpu);

/* This CPU's clock; the _noinstr form is for any context, preemption already disabled. */
u64 local_clock(void);
u64 local_clock_noinstr(void);
u64 running_clock(void);

int sched_clock_stable(void);
void clear_sched_clock_stable(void);

/* From the scheduler tick (interrupts off) and from the clock-source watchdog. */
void sched_clock_tick(void);
void sched_clock_tick_stable(void);

/* Idle entry and exit. */
void sched_clock_idle_sleep_event(void);
void sched_clock_idle_wakeup_event(void);

/* Start-up: from sched_init(), and at the end of start-up (the "late" initcall level). */
void sched_clock_init(void);
int sched_clock_init_late(void);

/* Interrupt-time accounting from the scheduler clock. */
void enable_sched_clock_irqtime(void);
void disable_sched_clock_irqtime(void);
bool sched_clock_irqtime_enabled(void);
