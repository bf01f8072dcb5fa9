/*
 * The ACPI power-management timer: a 24-bit counter at 3.579545 MHz at the I/O port the FADT
 * names.  Some chipsets latch it badly, so the verified read takes three reads and accepts the
 * middle one only when the three are in order.
 */
#include <norvu/kernel.h>
#include <norvu/init.h>
#include <norvu/printk.h>
#include <norvu/acpi.h>
#include <norvu/errno.h>
#include <norvu/clocksource.h>
#include <arch/io.h>
#include <arch/time.h>

u32 pmtmr_ioport;

static inline u32 read_pmtmr(void)
{
	/* mask the output to 24 bits */
	return inl((u16)pmtmr_ioport) & ACPI_PM_MASK;
}

/* Picks the port from the FADT on first use. */
static u32 pmtmr_port(void)
{
	if (!pmtmr_ioport) {
		u32 port = acpi_pm_timer_port;

		if (!port && acpi_gbl_FADT.header.length &&
		    acpi_gbl_FADT.pm_timer_length == 4)
			port = acpi_gbl_FADT.pm_timer_block;
		if (port > 0xffff)
			port = 0;
		pmtmr_ioport = port;
	}
	return pmtmr_ioport;
}

/*
 * The middle of three reads is good when v1 <= v2 <= v3, with 24-bit wrap around; otherwise
 * read again (a bad latch shows as a value out of order).
 */
bool acpi_pm_reads_ordered(u32 v1, u32 v2, u32 v3)
{
	return !((v1 > v2 && v1 < v3) || (v2 > v3 && v2 < v1) || (v3 > v1 && v3 < v2));
}

u32 acpi_pm_read_verified(void)
{
	u32 v1, v2, v3;

	if (!pmtmr_port())
		return 0;
	do {
		v1 = read_pmtmr();
		v2 = read_pmtmr();
		v3 = read_pmtmr();
	} while (unlikely(!acpi_pm_reads_ordered(v1, v2, v3)));
	return v2;
}

/* The early read for calibration: 0 without a PM timer. */
u32 acpi_pm_read_early(void)
{
	if (!pmtmr_port())
		return 0;
	return acpi_pm_read_verified();
}

static u64 acpi_pm_read(struct clocksource *cs)
{
	return (u64)read_pmtmr();
}

static constexpr struct clocksource acpi_pm_clocksource_init(void)
{
	struct clocksource cs{};

	cs.read = acpi_pm_read;
	cs.mask = CLOCKSOURCE_MASK(24);
	cs.name = "acpi_pm";
	cs.rating = 200;
	cs.flags = CLOCK_SOURCE_IS_CONTINUOUS;
	return cs;
}

static struct clocksource clocksource_acpi_pm = acpi_pm_clocksource_init();

int init_acpi_pm_clocksource(void)
{
	if (!pmtmr_port())
		return -ENODEV;
	return clocksource_register_hz(&clocksource_acpi_pm, PMTMR_TICKS_PER_SEC);
}
