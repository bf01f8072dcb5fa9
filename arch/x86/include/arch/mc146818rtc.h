/*
 * The MC146818-compatible CMOS clock: index port 0x70, data port 0x71, and its registers.
 */
#pragma once

#include <norvu/types.h>
#include <norvu/spinlock.h>

#define RTC_PORT(x)		(0x70 + (x))

#define RTC_SECONDS		0
#define RTC_MINUTES		2
#define RTC_HOURS		4
#define RTC_DAY_OF_WEEK		6
#define RTC_DAY_OF_MONTH	7
#define RTC_MONTH		8
#define RTC_YEAR		9
#define RTC_REG_A		10
#define RTC_REG_B		11
#define RTC_REG_C		12
#define RTC_REG_D		13

#define RTC_UIP			0x80	/* register A: update in progress */
#define RTC_DM_BINARY		0x04	/* register B: binary, not BCD */
#define RTC_24H			0x02

#define CMOS_READ(addr)		rtc_cmos_read(addr)
#define CMOS_WRITE(val, addr)	rtc_cmos_write(val, addr)

/* Callers hold rtc_lock. */
extern spinlock_t rtc_lock;
unsigned char rtc_cmos_read(unsigned char addr);
void rtc_cmos_write(unsigned char val, unsigned char addr);

struct rtc_time;
/*
 * Decodes the CMOS date registers (seconds, minutes, hours, day, month, year; BCD or binary
 * and 12- or 24-hour as register B @regb says) with the FADT century register value @century
 * (0 when none) into seconds since the epoch; -1 for an impossible date.
 */
s64 cmos_regs_to_time64(const u8 regs[6], u8 century, u8 regb);
/* The reverse, in the format of @regb; -EINVAL outside the years 1970-9999. */
int cmos_time64_to_regs(s64 t, u8 regb, u8 regs[6], u8 *century);
