/*
 * The CMOS clock: raw register access through ports 0x70/0x71, the wall-clock read and write,
 * and the platform RTC device registered when firmware names no PNP RTC.
 */
#include <norvu/kernel.h>
#include <norvu/init.h>
#include <norvu/printk.h>
#include <norvu/string.h>
#include <norvu/errno.h>
#include <norvu/spinlock.h>
#include <norvu/time.h>
#include <norvu/acpi.h>
#include <norvu/jiffies.h>
#include <arch/mc146818rtc.h>
#include <arch/io.h>
#include <arch/processor.h>
#include <arch/time.h>
#include <arch/x86_init.h>

DEFINE_SPINLOCK(rtc_lock);

unsigned char rtc_cmos_read(unsigned char addr)
{
	outb(addr, RTC_PORT(0));
	return inb(RTC_PORT(1));
}

void rtc_cmos_write(unsigned char val, unsigned char addr)
{
	outb(addr, RTC_PORT(0));
	outb(val, RTC_PORT(1));
}

static inline unsigned int bcd2bin(u8 val)
{
	return (val & 0x0f) + (val >> 4) * 10;
}

static inline u8 bin2bcd(unsigned int val)
{
	return (u8)(((val / 10) << 4) | (val % 10));
}

/* Days from 1970-01-01 to the given proleptic Gregorian date (month 1-12). */
static s64 days_from_civil(s64 y, unsigned int m, unsigned int d)
{
	s64 era;
	unsigned int yoe, doy, doe;

	y -= m <= 2;
	era = (y >= 0 ? y : y - 399) / 400;
	yoe = (unsigned int)(y - era * 400);
	doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
	doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
	return era * 146097 + (s64)doe - 719468;
}

static const u8 days_in_month[12] = { 31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31 };

/*
 * The hours register in 12-hour mode (register B without RTC_24H) counts 12, 1, ..., 11 with
 * bit 7 set in the afternoon.
 */
#define RTC_HOURS_PM		0x80

s64 cmos_regs_to_time64(const u8 regs[6], u8 century, u8 regb)
{
	unsigned int sec = regs[0], min = regs[1], hour = regs[2], day = regs[3];
	unsigned int mon = regs[4], year = regs[5], cent = century;
	bool pm = false;

	if (!(regb & RTC_24H)) {
		pm = hour & RTC_HOURS_PM;
		hour &= ~RTC_HOURS_PM;
	}

	if (!(regb & RTC_DM_BINARY)) {
		sec = bcd2bin((u8)sec);
		min = bcd2bin((u8)min);
		hour = bcd2bin((u8)hour);
		day = bcd2bin((u8)day);
		mon = bcd2bin((u8)mon);
		year = bcd2bin((u8)year);
		if (cent)
			cent = bcd2bin((u8)cent);
	}

	if (!(regb & RTC_24H)) {
		if (hour < 1 || hour > 12)
			return -1;
		hour %= 12;
		if (pm)
			hour += 12;
	}

	/* Without a century register (or with a stale one), years before 1970 are 20xx. */
	year += cent ? cent * 100 : 1900;
	if (year < 1970)
		year += 100;

	if (sec > 59 || min > 59 || hour > 23 || mon < 1 || mon > 12 || day < 1 ||
	    day > days_in_month[mon - 1])
		return -1;

	return ((days_from_civil(year, mon, day) * 24 + hour) * 60 + min) * 60 + sec;
}

int cmos_time64_to_regs(s64 t, u8 regb, u8 regs[6], u8 *century)
{
	unsigned int hour, cent;
	struct tm tm;
	long year;
	int i;

	time64_to_tm(t, 0, &tm);
	year = tm.tm_year + 1900;
	if (year < 1970 || year > 9999)
		return -EINVAL;

	hour = (unsigned int)tm.tm_hour;
	if (!(regb & RTC_24H))
		hour = hour % 12 ? hour % 12 : 12;

	regs[0] = (u8)tm.tm_sec;
	regs[1] = (u8)tm.tm_min;
	regs[2] = (u8)hour;
	regs[3] = (u8)tm.tm_mday;
	regs[4] = (u8)(tm.tm_mon + 1);
	regs[5] = (u8)(year % 100);
	cent = (unsigned int)(year / 100);

	if (!(regb & RTC_DM_BINARY)) {
		for (i = 0; i < 6; i++)
			regs[i] = bin2bcd(regs[i]);
		cent = bin2bcd(cent);
	}
	if (!(regb & RTC_24H) && tm.tm_hour >= 12)
		regs[2] |= RTC_HOURS_PM;
	*century = (u8)cent;
	return 0;
}

static u8 cmos_century_reg(void)
{
	return acpi_gbl_FADT.header.revision >= 1 ? acpi_gbl_FADT.century : 0;
}

void mach_get_cmos_time(struct timespec64 *now)
{
	u8 regs[6], century = 0, centreg = cmos_century_reg(), status;
	unsigned long flags;
	s64 t;
	int i;

	spin_lock_irqsave(&rtc_lock, flags);

	/* Wait out an update in progress (at most about 2 ms), then read in one go. */
	for (i = 0; i < 100000 && (rtc_cmos_read(RTC_REG_A) & RTC_UIP); i++)
		cpu_relax();

	regs[0] = rtc_cmos_read(RTC_SECONDS);
	regs[1] = rtc_cmos_read(RTC_MINUTES);
	regs[2] = rtc_cmos_read(RTC_HOURS);
	regs[3] = rtc_cmos_read(RTC_DAY_OF_MONTH);
	regs[4] = rtc_cmos_read(RTC_MONTH);
	regs[5] = rtc_cmos_read(RTC_YEAR);
	if (centreg)
		century = rtc_cmos_read(centreg);
	status = rtc_cmos_read(RTC_REG_B);

	spin_unlock_irqrestore(&rtc_lock, flags);

	t = cmos_regs_to_time64(regs, century, status);
	now->tv_sec = t < 0 ? 0 : t;
	now->tv_nsec = 0;
}

int mach_set_cmos_time(const struct timespec64 *now)
{
	u8 regs[6], centreg = cmos_century_reg(), status, century;
	unsigned long flags;
	int ret;

	spin_lock_irqsave(&rtc_lock, flags);
	status = rtc_cmos_read(RTC_REG_B);
	ret = cmos_time64_to_regs(now->tv_sec, status, regs, &century);
	if (ret) {
		spin_unlock_irqrestore(&rtc_lock, flags);
		return ret;
	}
	/* Freeze updates while the registers change. */
	rtc_cmos_write(status | 0x80, RTC_REG_B);
	rtc_cmos_write(regs[0], RTC_SECONDS);
	rtc_cmos_write(regs[1], RTC_MINUTES);
	rtc_cmos_write(regs[2], RTC_HOURS);
	rtc_cmos_write(regs[3], RTC_DAY_OF_MONTH);
	rtc_cmos_write(regs[4], RTC_MONTH);
	rtc_cmos_write(regs[5], RTC_YEAR);
	if (centreg)
		rtc_cmos_write(century, centreg);
	rtc_cmos_write(status, RTC_REG_B);
	spin_unlock_irqrestore(&rtc_lock, flags);
	return 0;
}

void read_persistent_clock64(struct timespec64 *ts)
{
	ts->tv_sec = 0;
	ts->tv_nsec = 0;
	if (x86_platform.get_wallclock)
		x86_platform.get_wallclock(ts);
}

int update_persistent_clock64(struct timespec64 now)
{
	if (!x86_platform.set_wallclock)
		return -ENODEV;
	return x86_platform.set_wallclock(&now);
}

/* ---- The platform RTC device ------------------------------------------------------------- */

static const char *const rtc_pnp_ids[] = { "PNP0b00", "PNP0b01", "PNP0b02" };

bool rtc_pnp_id_is_cmos(const char *id)
{
	unsigned int i;

	for (i = 0; i < ARRAY_SIZE(rtc_pnp_ids); i++) {
		if (!strcmp(id, rtc_pnp_ids[i]))
			return true;
	}
	return false;
}

/* The PNP IDs firmware reported (none while there is no PNP layer), and the device. */
static const char *const *pnp_device_ids;
static unsigned int nr_pnp_device_ids;
static bool cmos_rtc_from_firmware;
static bool rtc_device_registered;

void rtc_set_pnp_ids(const char *const *ids, unsigned int nr)
{
	pnp_device_ids = ids;
	nr_pnp_device_ids = nr;
}

bool rtc_platform_device_registered(void)
{
	return rtc_device_registered;
}

int add_rtc_cmos(void)
{
	unsigned int i;

	for (i = 0; i < nr_pnp_device_ids; i++) {
		if (rtc_pnp_id_is_cmos(pnp_device_ids[i]))
			return 0;
	}
	if (cmos_rtc_from_firmware)
		return 0;

	if (!x86_platform.legacy.rtc)
		return -ENODEV;

	if (!rtc_device_registered) {
		rtc_device_registered = true;
		pr_info("rtc_cmos rtc_cmos: registered platform RTC device (no PNP device found)\n");
	}
	return 0;
}
