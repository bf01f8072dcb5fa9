/*
 * The 8253/8254 programmable interval timer: channel 0 drives interrupt 0, channel 2 (gated
 * through port 0x61) serves calibration.
 */
#pragma once

#include <norvu/types.h>
#include <norvu/spinlock.h>

#define PIT_TICK_RATE		1193182UL	/* Hz */
#define PIT_LATCH		((PIT_TICK_RATE + HZ / 2) / HZ)

#define PIT_MODE		0x43
#define PIT_CH0			0x40
#define PIT_CH2			0x42

extern raw_spinlock_t i8253_lock;
extern bool i8253_clear_counter_on_shutdown;
extern struct clock_event_device *global_clock_event;

/* Whether a PIT exists (false on platforms without legacy devices). */
bool pit_timer_init(void);
bool clockevent_i8253_init(bool oneshot);
void clockevent_i8253_disable(void);
void setup_pit_timer(void);
