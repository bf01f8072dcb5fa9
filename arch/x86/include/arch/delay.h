/*
 * Busy-wait delays.  __const_udelay() takes its argument in units of 2^-32 seconds per
 * microsecond scaled by 10^6: one microsecond is 4295 units (2^32 / 10^6), one millisecond
 * 0x418958.  udelay() and ndelay() convert; mdelay() waits one millisecond at a time.
 */
#pragma once

#include <norvu/types.h>

#define HZ			1000

void __delay(unsigned long loops);
void __const_udelay(unsigned long xloops);
void __udelay(unsigned long usecs);
void __ndelay(unsigned long nsecs);

#define udelay(n)	__udelay(n)
#define ndelay(n)	__ndelay(n)

static inline void mdelay(unsigned long msecs)
{
	while (msecs--)
		__const_udelay(0x418958);
}

/* Delay-loop calibration: loops per jiffy, the TSC frequency in kHz (0 while unknown). */
extern unsigned long loops_per_jiffy;
extern unsigned long lpj_fine;
extern unsigned int tsc_khz;

/* Stores the TSC in *timer_val and returns 0 when the delay loop runs on the TSC, else -1. */
int read_current_timer(unsigned long *timer_val);
void use_tsc_delay(void);
void use_tpause_delay(void);
