/*
 * Platform time: the start-up timer set-up, the wall clock in CMOS and the ACPI PM timer.
 */
#pragma once

#include <norvu/types.h>

struct timespec64;

void time_init(void);
void hpet_time_init(void);
void x86_late_time_init(void);
unsigned long profile_pc(void *regs);
int timer_interrupt(int irq, void *dev_id);
bool legacy_timer_installed(void);
extern void (*late_time_init)(void);

/* The wall clock: CMOS by default. */
void mach_get_cmos_time(struct timespec64 *now);
int mach_set_cmos_time(const struct timespec64 *now);
void read_persistent_clock64(struct timespec64 *ts);
int update_persistent_clock64(struct timespec64 now);
int add_rtc_cmos(void);
bool rtc_pnp_id_is_cmos(const char *id);
void rtc_set_pnp_ids(const char *const *ids, unsigned int nr);
bool rtc_platform_device_registered(void);

/* The ACPI PM timer: a 24-bit counter at 3,579,545 Hz. */
#define PMTMR_TICKS_PER_SEC	3579545
#define ACPI_PM_MASK		0xffffffu
extern u32 pmtmr_ioport;
u32 acpi_pm_read_early(void);
u32 acpi_pm_read_verified(void);
bool acpi_pm_reads_ordered(u32 v1, u32 v2, u32 v3);
int init_acpi_pm_clocksource(void);
