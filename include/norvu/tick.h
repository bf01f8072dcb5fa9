/*
 * The periodic tick.  Each CPU's tick device is the clock event device that raises its tick
 * interrupt 1000 times a second (HZ): in periodic mode when the device has one, else re-armed
 * one tick ahead from each event.  The tick runs update_process_times(): timers, then the
 * scheduler tick.  Jiffies stay derived from the TSC; the tick does not count them.
 */
#pragma once

#include <norvu/types.h>
#include <norvu/percpu.h>
#include <norvu/jiffies.h>

struct clock_event_device;

/* One tick in nanoseconds. */
#define TICK_NSEC	((u64)(NSEC_PER_SEC / HZ))

enum tick_device_mode {
	TICKDEV_MODE_PERIODIC,
	TICKDEV_MODE_ONESHOT,
};

struct tick_device {
	struct clock_event_device *evtdev;
	enum tick_device_mode mode;
};

DECLARE_PER_CPU(struct tick_device, tick_cpu_device);

/*
 * A clock event device was registered: it becomes this CPU's tick device if it serves this
 * CPU and rates better than the present one.  Until device interrupts can be requested, only
 * devices raised by a system vector (irq -1, the local APIC timer) are taken.
 */
void tick_check_new_device(struct clock_event_device *newdev);

/* The tick device's event handler. */
void tick_handle_periodic(struct clock_event_device *dev);

/*
 * Sets this CPU's tick device up again, after its timer was stopped or reprogrammed behind the
 * tick's back (suspend, or a test that borrowed it).
 */
void tick_resume_local(void);

/* How many ticks @cpu has run. */
unsigned long tick_count(int cpu);
