/*
 * Clock event devices: the programmable timers that raise the tick and the one-shot timer
 * interrupts.  A driver fills a clock_event_device with its operations, features and limits
 * and registers it; clockevents_config_and_register() derives mult/shift and the nanosecond
 * limits from the device frequency.
 */
#pragma once

#include <norvu/types.h>
#include <norvu/list.h>
#include <norvu/cpumask.h>

struct clock_event_device;

enum clock_event_state {
	CLOCK_EVT_STATE_DETACHED,
	CLOCK_EVT_STATE_SHUTDOWN,
	CLOCK_EVT_STATE_PERIODIC,
	CLOCK_EVT_STATE_ONESHOT,
	CLOCK_EVT_STATE_ONESHOT_STOPPED,
};

/* Device features. */
#define CLOCK_EVT_FEAT_PERIODIC		0x000001
#define CLOCK_EVT_FEAT_ONESHOT		0x000002
#define CLOCK_EVT_FEAT_KTIME		0x000004
#define CLOCK_EVT_FEAT_C3STOP		0x000008	/* stops in deep idle states */
#define CLOCK_EVT_FEAT_DUMMY		0x000010	/* placeholder (broadcast) device */
#define CLOCK_EVT_FEAT_DYNIRQ		0x000020
#define CLOCK_EVT_FEAT_PERCPU		0x000040
#define CLOCK_EVT_FEAT_HRTIMER		0x000080

struct clock_event_device {
	void (*event_handler)(struct clock_event_device *);
	int (*set_next_event)(unsigned long evt, struct clock_event_device *);
	int (*set_next_ktime)(s64 expires, struct clock_event_device *);
	s64 next_event;
	u64 max_delta_ns;
	u64 min_delta_ns;
	u32 mult;
	u32 shift;
	enum clock_event_state state_use_accessors;
	unsigned int features;
	unsigned long retries;

	int (*set_state_periodic)(struct clock_event_device *);
	int (*set_state_oneshot)(struct clock_event_device *);
	int (*set_state_oneshot_stopped)(struct clock_event_device *);
	int (*set_state_shutdown)(struct clock_event_device *);
	int (*tick_resume)(struct clock_event_device *);

	void (*broadcast)(const struct cpumask *mask);
	void (*suspend)(struct clock_event_device *);
	void (*resume)(struct clock_event_device *);
	unsigned long min_delta_ticks;
	unsigned long max_delta_ticks;

	const char *name;
	int rating;
	int irq;
	int bound_on;
	const struct cpumask *cpumask;
	struct list_head list;
	void *owner;
};

static inline enum clock_event_state clockevent_state(const struct clock_event_device *dev)
{
	return dev->state_use_accessors;
}

static inline bool clockevent_state_oneshot(const struct clock_event_device *dev)
{
	return dev->state_use_accessors == CLOCK_EVT_STATE_ONESHOT;
}

static inline bool clockevent_state_periodic(const struct clock_event_device *dev)
{
	return dev->state_use_accessors == CLOCK_EVT_STATE_PERIODIC;
}

static inline bool clockevent_state_shutdown(const struct clock_event_device *dev)
{
	return dev->state_use_accessors == CLOCK_EVT_STATE_SHUTDOWN;
}

static inline bool clockevent_state_detached(const struct clock_event_device *dev)
{
	return dev->state_use_accessors == CLOCK_EVT_STATE_DETACHED;
}

/* Converts @latch device ticks into nanoseconds, rounded up and clamped. */
u64 clockevent_delta2ns(unsigned long latch, struct clock_event_device *evt);

/* Registers a device whose mult, shift and limits are set. */
void clockevents_register_device(struct clock_event_device *dev);

/* Computes mult/shift and the limits for @freq Hz, then registers the device. */
void clockevents_config_and_register(struct clock_event_device *dev, u32 freq,
				     unsigned long min_delta, unsigned long max_delta);

/* Recomputes mult/shift and the limits of a registered device for a new @freq. */
int clockevents_update_freq(struct clock_event_device *dev, u32 freq);

/* Changes the device's state through its operations. */
int clockevents_switch_state(struct clock_event_device *dev, enum clock_event_state state);

/* Programs the device to fire after @delta_ns nanoseconds. */
int clockevents_program_delta(struct clock_event_device *dev, u64 delta_ns);

/* The tick device chosen for @cpu (highest rating registered for it), or NULL. */
struct clock_event_device *tick_get_device_of(int cpu);

/* The frequency mult/shift pair: converts @from units per second into @to units. */
void clocks_calc_mult_shift(u32 *mult, u32 *shift, u32 from, u32 to, u32 maxsec);

/* The device driven by the legacy timer interrupt 0 (HPET or PIT). */
extern struct clock_event_device *global_clock_event;
