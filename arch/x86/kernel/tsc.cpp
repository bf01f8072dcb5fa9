/*
 * The time-stamp counter: frequency determination (CPUID, the PIT, the HPET and the ACPI PM
 * timer), the "tsc-early" and "tsc" clock sources, the refinement once real timers run, the
 * per-CPU cycles-to-nanoseconds conversion of the scheduler clock, and the unstable mark.
 */
#define pr_fmt(fmt) "tsc: " fmt

#include <norvu/kernel.h>
#include <norvu/init.h>
#include <norvu/printk.h>
#include <norvu/string.h>
#include <norvu/kstrtox.h>
#include <norvu/percpu.h>
#include <norvu/preempt.h>
#include <norvu/cpumask.h>
#include <norvu/smp.h>
#include <norvu/jiffies.h>
#include <norvu/jump_label.h>
#include <norvu/irqflags.h>
#include <norvu/workqueue.h>
#include <norvu/clocksource.h>
#include <norvu/sched/clock.h>
#include <norvu/bug.h>
#include <arch/tsc.h>
#include <arch/apic.h>
#include <arch/cpufeature.h>
#include <arch/delay.h>
#include <arch/hpet.h>
#include <arch/i8253.h>
#include <arch/i8259.h>
#include <arch/io.h>
#include <arch/msr.h>
#include <arch/msr-index.h>
#include <arch/processor.h>
#include <arch/time.h>
#include <arch/topology.h>
#include <arch/x86_init.h>

unsigned int cpu_khz;		/* TSC clocks per ms (processor frequency in kHz) */
unsigned int tsc_khz;
unsigned int tsc_early_khz;

#define KHZ	1000

#ifndef ULONG_MAX
#define ULONG_MAX	(~0UL)
#endif
#define ULLONG_MAX	(~0ULL)

static int tsc_unstable;
int tsc_clocksource_reliable;
static int no_sched_irq_time;
static int tsc_as_watchdog;
static int no_tsc_watchdog;
static int tsc_force_recalibrate;

static DEFINE_STATIC_KEY_FALSE(__use_tsc);

static struct clocksource_base art_base_clk = {
	.id = CSID_X86_ART,
	.freq_khz = 0,
	.offset = 0,
	.numerator = 0,
	.denominator = 0,
};
static bool have_art;

/* ---- Cycles to nanoseconds ---------------------------------------------------------------- */

struct cyc2ns_data {
	u32 cyc2ns_mul;
	u32 cyc2ns_shift;
	u64 cyc2ns_offset;
};

struct cyc2ns {
	struct cyc2ns_data data[2];
	unsigned int seq;
};

static DEFINE_PER_CPU(struct cyc2ns, cyc2ns);
static u64 cyc2ns_suspend;

static inline u64 mul_u64_u32_shr(u64 a, u32 mul, unsigned int shift)
{
	return (u64)(((__uint128_t)a * mul) >> shift);
}

static void cyc2ns_read(const struct cyc2ns *c2n, struct cyc2ns_data *data)
{
	unsigned int seq;

	do {
		seq = READ_ONCE(c2n->seq);
		barrier();
		data->cyc2ns_mul = READ_ONCE(c2n->data[seq & 1].cyc2ns_mul);
		data->cyc2ns_shift = READ_ONCE(c2n->data[seq & 1].cyc2ns_shift);
		data->cyc2ns_offset = READ_ONCE(c2n->data[seq & 1].cyc2ns_offset);
		barrier();
	} while (unlikely(seq != READ_ONCE(c2n->seq)));
}

static void cyc2ns_write(struct cyc2ns *c2n, const struct cyc2ns_data *data)
{
	/* Odd: readers use data[1] while data[0] changes; even: the other way round. */
	WRITE_ONCE(c2n->seq, c2n->seq + 1);
	barrier();
	c2n->data[0] = *data;
	barrier();
	WRITE_ONCE(c2n->seq, c2n->seq + 1);
	barrier();
	c2n->data[1] = *data;
}

static u64 cycles_2_ns_of(const struct cyc2ns *c2n, u64 cyc)
{
	struct cyc2ns_data data;

	cyc2ns_read(c2n, &data);
	return data.cyc2ns_offset + mul_u64_u32_shr(cyc, data.cyc2ns_mul, data.cyc2ns_shift);
}

static u64 cycles_2_ns(u64 cyc)
{
	return cycles_2_ns_of(this_cpu_ptr(&cyc2ns), cyc);
}

void cyc2ns_calc_scale(unsigned long khz, u32 *mul, u32 *shift)
{
	clocks_calc_mult_shift(mul, shift, (u32)khz, NSEC_PER_MSEC, 0);
	/*
	 * The shift is handed to user space through the perf mapping page, where it must stay
	 * below 32: trade one bit of precision.
	 */
	if (*shift == 32) {
		*shift = 31;
		*mul >>= 1;
	}
}

static void __set_cyc2ns_scale(unsigned long khz, int cpu, u64 tsc_now)
{
	struct cyc2ns *c2n = per_cpu_ptr(&cyc2ns, cpu);
	struct cyc2ns_data data;
	u64 ns_now;

	if (!khz)
		return;

	ns_now = cycles_2_ns_of(c2n, tsc_now);
	cyc2ns_calc_scale(khz, &data.cyc2ns_mul, &data.cyc2ns_shift);
	data.cyc2ns_offset = ns_now - mul_u64_u32_shr(tsc_now, data.cyc2ns_mul,
						      data.cyc2ns_shift);
	cyc2ns_write(c2n, &data);
}

void set_cyc2ns_scale(unsigned long khz, int cpu, u64 tsc_now)
{
	unsigned long flags;

	local_irq_save(flags);
	sched_clock_idle_sleep_event();
	if (khz)
		__set_cyc2ns_scale(khz, cpu, tsc_now);
	sched_clock_idle_wakeup_event();
	local_irq_restore(flags);
}

static void cyc2ns_init_boot_cpu(void)
{
	struct cyc2ns *c2n = this_cpu_ptr(&cyc2ns);

	memset(c2n, 0, sizeof(*c2n));
	__set_cyc2ns_scale(tsc_khz, raw_smp_processor_id(), rdtsc());
}

/* Every other possible CPU starts with the boot CPU's conversion. */
static void cyc2ns_init_secondary_cpus(void)
{
	int cpu, this_cpu = raw_smp_processor_id();
	struct cyc2ns *c2n = this_cpu_ptr(&cyc2ns);
	struct cyc2ns_data data;

	cyc2ns_read(c2n, &data);
	for_each_possible_cpu(cpu) {
		struct cyc2ns *dst = per_cpu_ptr(&cyc2ns, cpu);

		if (cpu == this_cpu)
			continue;
		memset(dst, 0, sizeof(*dst));
		dst->data[0] = data;
		dst->data[1] = data;
	}
}

u64 native_sched_clock(void)
{
	if (static_branch_likely(&__use_tsc))
		return cycles_2_ns(rdtsc());
	/* No TSC: jiffies resolution. */
	return (get_jiffies_64() - INITIAL_JIFFIES) * (NSEC_PER_SEC / HZ);
}

u64 native_sched_clock_from_tsc(u64 tsc)
{
	return cycles_2_ns(tsc);
}

u64 sched_clock_noinstr(void)
{
	return native_sched_clock();
}

u64 sched_clock(void)
{
	u64 now;

	preempt_disable_notrace();
	now = sched_clock_noinstr();
	preempt_enable_notrace();
	return now;
}

bool using_native_sched_clock(void)
{
	return true;
}

void tsc_save_sched_clock_state(void)
{
	if (!sched_clock_stable())
		return;
	cyc2ns_suspend = sched_clock();
}

void tsc_restore_sched_clock_state(void)
{
	unsigned long flags;
	u64 offset;
	int cpu;

	if (!sched_clock_stable())
		return;

	local_irq_save(flags);
	/* Zero this CPU's offsets so that sched_clock() reads the raw conversion. */
	this_cpu_ptr(&cyc2ns)->data[0].cyc2ns_offset = 0;
	this_cpu_ptr(&cyc2ns)->data[1].cyc2ns_offset = 0;
	offset = cyc2ns_suspend - sched_clock();
	for_each_possible_cpu(cpu) {
		per_cpu(cyc2ns, cpu).data[0].cyc2ns_offset = offset;
		per_cpu(cyc2ns, cpu).data[1].cyc2ns_offset = offset;
	}
	local_irq_restore(flags);
}

void recalibrate_cpu_khz(void)
{
}

/* ---- Boot options --------------------------------------------------------------------------- */

/*
 * The options are read with the early ones, before the first calibration; each reports itself
 * handled.
 */
static int __init notsc_setup(char *str)
{
	mark_tsc_unstable("boot parameter notsc");
	return 0;
}
early_param("notsc", notsc_setup);

/* "apicpmtimer" asks the local APIC timer to calibrate against the PM timer: the same. */
static int __init apicpmtimer_setup(char *str)
{
	return notsc_setup(str);
}
early_param("apicpmtimer", apicpmtimer_setup);

int tsc_parse_option(const char *str)
{
	if (!str)
		return 1;
	if (!strcmp(str, "reliable"))
		tsc_clocksource_reliable = 1;
	if (!strncmp(str, "noirqtime", 9))
		no_sched_irq_time = 1;
	if (!strcmp(str, "unstable"))
		mark_tsc_unstable("boot parameter");
	if (!strcmp(str, "nowatchdog")) {
		no_tsc_watchdog = 1;
		if (tsc_as_watchdog)
			pr_alert("%s: Overriding earlier tsc=watchdog with tsc=nowatchdog\n",
				 "tsc_setup");
		tsc_as_watchdog = 0;
	}
	if (!strcmp(str, "recalibrate"))
		tsc_force_recalibrate = 1;
	if (!strcmp(str, "watchdog")) {
		if (no_tsc_watchdog)
			pr_alert("%s: tsc=watchdog overridden by earlier tsc=nowatchdog\n",
				 "tsc_setup");
		else
			tsc_as_watchdog = 1;
	}
	return 1;
}

static int __init tsc_setup(char *str)
{
	tsc_parse_option(str);
	return 0;
}
early_param("tsc", tsc_setup);

static int __init tsc_early_khz_setup(char *buf)
{
	if (!buf || kstrtouint(buf, 0, &tsc_early_khz))
		tsc_early_khz = 0;
	return 0;
}
early_param("tsc_early_khz", tsc_early_khz_setup);

void tsc_get_options(struct tsc_options *o)
{
	o->reliable = tsc_clocksource_reliable;
	o->no_sched_irq_time = no_sched_irq_time;
	o->as_watchdog = tsc_as_watchdog;
	o->no_watchdog = no_tsc_watchdog;
	o->force_recalibrate = tsc_force_recalibrate;
	o->unstable = tsc_unstable;
}

void tsc_set_options(const struct tsc_options *o)
{
	tsc_clocksource_reliable = o->reliable;
	no_sched_irq_time = o->no_sched_irq_time;
	tsc_as_watchdog = o->as_watchdog;
	no_tsc_watchdog = o->no_watchdog;
	tsc_force_recalibrate = o->force_recalibrate;
}

/* ---- Calibration ---------------------------------------------------------------------------- */

#define MAX_RETRIES		5
#define TSC_DEFAULT_THRESHOLD	0x20000

/*
 * Reads the TSC around the reference counter; returns the second TSC value when the two were
 * close enough that the reference read was not disturbed (by an SMI, say), else ULLONG_MAX.
 */
static u64 tsc_read_refs(u64 *p, int hpet)
{
	u64 t1, t2;
	u64 thresh = tsc_khz ? tsc_khz >> 5 : TSC_DEFAULT_THRESHOLD;
	int i;

	for (i = 0; i < MAX_RETRIES; i++) {
		t1 = get_cycles();
		if (hpet)
			*p = hpet_readl(HPET_COUNTER) & 0xFFFFFFFF;
		else
			*p = acpi_pm_read_early();
		t2 = get_cycles();
		if ((t2 - t1) < thresh)
			return t2;
	}
	return ULLONG_MAX;
}

unsigned long calc_hpet_ref_period(u64 deltatsc, u64 hpet1, u64 hpet2, u32 period_fs)
{
	u64 tmp;

	if (hpet2 < hpet1)
		hpet2 += 0x100000000ULL;
	hpet2 -= hpet1;
	tmp = hpet2 * period_fs;
	tmp /= 1000000;
	/* Less than a microsecond of reference time is no measurement. */
	if (!tmp)
		return ULONG_MAX;
	return (unsigned long)(deltatsc / tmp);
}

static unsigned long calc_hpet_ref(u64 deltatsc, u64 hpet1, u64 hpet2)
{
	return calc_hpet_ref_period(deltatsc, hpet1, hpet2, hpet_readl(HPET_PERIOD));
}

#define ACPI_PM_OVRRUN	(1 << 24)

unsigned long calc_pmtimer_ref(u64 deltatsc, u64 pm1, u64 pm2)
{
	u64 tmp;

	if (!pm1 && !pm2)
		return ULONG_MAX;
	if (pm2 < pm1)
		pm2 += (u64)ACPI_PM_OVRRUN;
	pm2 -= pm1;
	tmp = pm2 * 1000000000LL;
	tmp /= PMTMR_TICKS_PER_SEC;
	if (!tmp)
		return ULONG_MAX;
	return (unsigned long)(deltatsc / tmp);
}

#define CAL_MS			10
#define CAL_LATCH		(PIT_TICK_RATE / (1000 / CAL_MS))
#define CAL_PIT_LOOPS		1000

#define CAL2_MS			50
#define CAL2_LATCH		(PIT_TICK_RATE / (1000 / CAL2_MS))
#define CAL2_PIT_LOOPS		5000

static_assert(CAL_LATCH == 11931 && CAL2_LATCH == 59659);

bool pit_calibrate_sane(unsigned long pitcnt, unsigned long loopmin, u64 tscmin, u64 tscmax)
{
	/* Too few polls, or one poll took far longer than the others: an SMI hit. */
	return pitcnt >= loopmin && tscmax <= 10 * tscmin;
}

bool pit_matches_reference(unsigned long pit_khz, unsigned long ref_khz)
{
	u64 delta = (u64)pit_khz * 100;
	u32 div = (u32)ref_khz;

	if (!div)
		return false;
	delta /= div;
	return delta >= 90 && delta <= 110;
}

/*
 * Times channel 2 of the PIT counting down @latch ticks (@ms milliseconds) against the TSC;
 * returns kHz or ULONG_MAX when the measurement is not trustworthy.
 */
static unsigned long pit_calibrate_tsc(u32 latch, unsigned long ms, int loopmin)
{
	u64 tsc, t1, t2, delta;
	unsigned long tscmin, tscmax;
	int pitcnt;

	if (!has_legacy_pic()) {
		/* No 8254: wait as long as the measurement would have, and fail. */
		int i;

		for (i = 0; i < 5; i++)
			mdelay(10);
		return ULONG_MAX;
	}

	/* Gate high, speaker off. */
	outb((inb(0x61) & ~0x02) | 0x01, 0x61);

	/* Channel 2, low then high byte, mode 0 (interrupt on terminal count), binary. */
	outb(0xb0, 0x43);
	outb(latch & 0xff, 0x42);
	outb(latch >> 8, 0x42);

	tsc = t1 = t2 = get_cycles();

	pitcnt = 0;
	tscmax = 0;
	tscmin = ULONG_MAX;
	while ((inb(0x61) & 0x20) == 0) {
		t2 = get_cycles();
		delta = t2 - tsc;
		tsc = t2;
		if ((unsigned long)delta < tscmin)
			tscmin = (unsigned long)delta;
		if ((unsigned long)delta > tscmax)
			tscmax = (unsigned long)delta;
		pitcnt++;
	}

	if (!pit_calibrate_sane(pitcnt, loopmin, tscmin, tscmax))
		return ULONG_MAX;

	delta = t2 - t1;
	return (unsigned long)(delta / ms);
}

/*
 * The quick calibration: count the TSC while the PIT's high byte steps down, until the error
 * of the two edges falls below 500 ppm; at most 50 ms.
 */
static inline int pit_verify_msb(unsigned char val)
{
	inb(0x42);	/* low byte: ignored */
	return inb(0x42) == val;
}

static inline int pit_expect_msb(unsigned char val, u64 *tscp, unsigned long *deltap)
{
	int count;
	u64 tsc = 0, prev_tsc = 0;

	for (count = 0; count < 50000; count++) {
		if (!pit_verify_msb(val))
			break;
		prev_tsc = tsc;
		tsc = get_cycles();
	}
	*deltap = (unsigned long)(get_cycles() - prev_tsc);
	*tscp = tsc;
	/* A handful of reads of the old value, or the timing is worthless. */
	return count > 5;
}

#define MAX_QUICK_PIT_MS		50
#define MAX_QUICK_PIT_ITERATIONS	(MAX_QUICK_PIT_MS * PIT_TICK_RATE / 1000 / 256)

static unsigned long quick_pit_calibrate(void)
{
	int i;
	u64 tsc, delta;
	unsigned long d1, d2;

	if (!has_legacy_pic())
		return 0;

	outb((inb(0x61) & ~0x02) | 0x01, 0x61);
	outb(0xb0, 0x43);
	outb(0xff, 0x42);
	outb(0xff, 0x42);

	/* The counter only loads on the next PIT clock: wait for it to show. */
	pit_verify_msb(0);

	if (pit_expect_msb(0xff, &tsc, &d1)) {
		for (i = 1; i <= (int)MAX_QUICK_PIT_ITERATIONS; i++) {
			if (!pit_expect_msb((unsigned char)(0xff - i), &delta, &d2))
				break;

			delta -= tsc;

			/* Hopelessly slow edges: give up at once. */
			if (i == 1 && d1 + d2 >= (delta * MAX_QUICK_PIT_ITERATIONS) >> 11)
				return 0;

			/* Error above 500 ppm: keep counting. */
			if (d1 + d2 >= delta >> 11)
				continue;

			/* The next value must not have come already. */
			if (!pit_verify_msb((unsigned char)(0xfe - i)))
				break;
			goto success;
		}
	}
	pr_info("Fast TSC calibration failed\n");
	return 0;

success:
	/* delta cycles over i × 256 PIT ticks: kHz = delta × PIT rate / (i × 256 × 1000). */
	delta *= PIT_TICK_RATE;
	delta /= (u64)i * 256 * 1000;
	pr_info("Fast TSC calibration using PIT\n");
	return (unsigned long)delta;
}

static unsigned long cpu_khz_from_cpuid(void)
{
	unsigned int eax_base_mhz, ebx_max_mhz, ecx_bus_mhz, edx;

	if (boot_cpu_data.x86_vendor != X86_VENDOR_INTEL)
		return 0;
	if (boot_cpu_data.cpuid_level < 0x16)
		return 0;

	eax_base_mhz = ebx_max_mhz = ecx_bus_mhz = edx = 0;
	cpuid(0x16, &eax_base_mhz, &ebx_max_mhz, &ecx_bus_mhz, &edx);
	return (unsigned long)eax_base_mhz * 1000;
}

/*
 * The frequency from the platform-information MSRs of the processors that report it there
 * but not in CPUID; none of the processors this kernel knows needs it.
 */
static unsigned long cpu_khz_from_msr(void)
{
	return 0;
}

unsigned long native_calibrate_tsc(void)
{
	unsigned int eax_denominator, ebx_numerator, ecx_hz, edx;
	unsigned long crystal_khz;

	if (boot_cpu_data.x86_vendor != X86_VENDOR_INTEL)
		return 0;
	if (boot_cpu_data.cpuid_level < 0x15)
		return 0;

	eax_denominator = ebx_numerator = ecx_hz = edx = 0;
	cpuid(0x15, &eax_denominator, &ebx_numerator, &ecx_hz, &edx);
	if (ebx_numerator == 0 || eax_denominator == 0)
		return 0;

	crystal_khz = ecx_hz / 1000;

	/* A crystal reported by CPUID makes the frequency known: no refinement needed. */
	if (crystal_khz != 0)
		setup_force_cpu_cap(X86_FEATURE_TSC_KNOWN_FREQ);

	/*
	 * This Atom does not report its 25 MHz crystal.  An assumed crystal does not make the
	 * frequency known: the refinement still checks it.
	 */
	if (crystal_khz == 0 && boot_cpu_data.x86 == 6 && boot_cpu_data.x86_model == 0x5F)
		crystal_khz = 25000;

	/* Otherwise derive it from the base frequency. */
	if (crystal_khz == 0 && boot_cpu_data.cpuid_level >= 0x16) {
		unsigned int eax_base_mhz, ebx, ecx, edx2;

		cpuid(0x16, &eax_base_mhz, &ebx, &ecx, &edx2);
		crystal_khz = (unsigned long)((u64)eax_base_mhz * 1000 * eax_denominator /
					      ebx_numerator);
	}

	if (crystal_khz == 0)
		return 0;

	/* The TSC of this Atom is reliable. */
	if (boot_cpu_data.x86 == 6 && boot_cpu_data.x86_model == 0x5C)
		setup_force_cpu_cap(X86_FEATURE_TSC_RELIABLE);

	/* The local APIC timer runs from the crystal. */
	lapic_timer_period = (unsigned int)(crystal_khz * 1000 / HZ);

	return (unsigned long)((u64)crystal_khz * ebx_numerator / eax_denominator);
}

unsigned long native_calibrate_cpu_early(void)
{
	unsigned long flags, fast_calibrate = cpu_khz_from_cpuid();

	if (!fast_calibrate)
		fast_calibrate = cpu_khz_from_msr();
	if (!fast_calibrate) {
		local_irq_save(flags);
		fast_calibrate = quick_pit_calibrate();
		local_irq_restore(flags);
	}
	return fast_calibrate;
}

/* Calibrates against the PIT, checked by the HPET or the PM timer; kHz, 0 on failure. */
unsigned long pit_hpet_ptimer_calibrate_cpu(void)
{
	u64 tsc1, tsc2, delta, ref1, ref2;
	unsigned long tsc_pit_min = ULONG_MAX, tsc_ref_min = ULONG_MAX;
	unsigned long flags, latch, ms;
	int hpet = is_hpet_enabled(), i, loopmin;

	latch = CAL_LATCH;
	ms = CAL_MS;
	loopmin = CAL_PIT_LOOPS;

	for (i = 0; i < 3; i++) {
		unsigned long tsc_pit_khz;

		local_irq_save(flags);
		tsc1 = tsc_read_refs(&ref1, hpet);
		tsc_pit_khz = pit_calibrate_tsc((u32)latch, ms, loopmin);
		tsc2 = tsc_read_refs(&ref2, hpet);
		local_irq_restore(flags);

		tsc_pit_min = min(tsc_pit_min, tsc_pit_khz);

		/* A reference that did not move (or none), or a disturbed read: no check. */
		if (ref1 != ref2 && tsc1 != ULLONG_MAX && tsc2 != ULLONG_MAX) {
			delta = (tsc2 - tsc1) * 1000000LL;
			if (hpet)
				delta = calc_hpet_ref(delta, ref1, ref2);
			else
				delta = calc_pmtimer_ref(delta, ref1, ref2);

			tsc_ref_min = min(tsc_ref_min, (unsigned long)delta);

			if (tsc_pit_min != ULONG_MAX &&
			    pit_matches_reference(tsc_pit_min, tsc_ref_min)) {
				pr_info("PIT calibration matches %s. %d loops\n",
					hpet ? "HPET" : "PMTIMER", i + 1);
				return tsc_ref_min;
			}
		}

		/*
		 * Two failed PIT measurements are typical of virtual machines: give the last one
		 * a longer window.
		 */
		if (i == 1 && tsc_pit_min == ULONG_MAX) {
			latch = CAL2_LATCH;
			ms = CAL2_MS;
			loopmin = CAL2_PIT_LOOPS;
		}
	}

	if (tsc_pit_min == ULONG_MAX) {
		pr_warn("Unable to calibrate against PIT\n");

		if (!hpet && !ref1 && !ref2) {
			pr_notice("No reference (HPET/PMTIMER) available\n");
			return 0;
		}
		if (tsc_ref_min == ULONG_MAX) {
			pr_warn("HPET/PMTIMER calibration failed\n");
			return 0;
		}
		pr_info("using %s reference calibration\n", hpet ? "HPET" : "PMTIMER");
		return tsc_ref_min;
	}

	if (!hpet && !ref1 && !ref2) {
		pr_info("Using PIT calibration value\n");
		return tsc_pit_min;
	}

	if (tsc_ref_min == ULONG_MAX) {
		pr_warn("HPET/PMTIMER calibration failed. Using PIT calibration.\n");
		return tsc_pit_min;
	}

	pr_warn("PIT calibration deviates from %s: %lu %lu\n",
		hpet ? "HPET" : "PMTIMER", tsc_pit_min, tsc_ref_min);
	pr_info("Using PIT calibration value\n");
	return tsc_pit_min;
}

unsigned long native_calibrate_cpu(void)
{
	unsigned long tsc_freq = native_calibrate_cpu_early();

	if (!tsc_freq)
		tsc_freq = pit_hpet_ptimer_calibrate_cpu();
	return tsc_freq;
}

/* ---- Clock sources ------------------------------------------------------------------------- */

static u64 read_tsc(struct clocksource *cs)
{
	return rdtsc_ordered();
}

u64 read_tsc_ordered(void)
{
	return rdtsc_ordered();
}

u64 trace_clock_x86_tsc(void)
{
	return rdtsc_ordered();
}

static bool tsc_vdso_used;

static int tsc_cs_enable(struct clocksource *cs)
{
	WRITE_ONCE(tsc_vdso_used, true);
	return 0;
}

static void tsc_resume(struct clocksource *cs)
{
	tsc_verify_tsc_adjust(true);
}

static void tsc_cs_mark_unstable(struct clocksource *cs)
{
	if (tsc_unstable)
		return;

	tsc_unstable = 1;
	if (using_native_sched_clock())
		clear_sched_clock_stable();
	disable_sched_clock_irqtime();
	pr_info("Marking TSC unstable due to clocksource watchdog\n");
}

static void tsc_cs_tick_stable(struct clocksource *cs)
{
	if (tsc_unstable)
		return;
	if (using_native_sched_clock())
		sched_clock_tick_stable();
}

static constexpr struct clocksource tsc_clocksource_init(const char *name, u32 rating,
							enum clocksource_ids id,
							unsigned long flags)
{
	struct clocksource cs{};

	cs.read = read_tsc;
	cs.mask = CLOCKSOURCE_MASK(64);
	cs.name = name;
	cs.rating = rating;
	cs.id = id;
	cs.vdso_clock_mode = VDSO_CLOCKMODE_TSC;
	cs.flags = flags;
	cs.enable = tsc_cs_enable;
	cs.resume = tsc_resume;
	cs.mark_unstable = tsc_cs_mark_unstable;
	cs.tick_stable = tsc_cs_tick_stable;
	return cs;
}

static struct clocksource clocksource_tsc_early =
	tsc_clocksource_init("tsc-early", 299, CSID_X86_TSC_EARLY,
			     CLOCK_SOURCE_IS_CONTINUOUS | CLOCK_SOURCE_MUST_VERIFY);

static struct clocksource clocksource_tsc =
	tsc_clocksource_init("tsc", 300, CSID_X86_TSC,
			     CLOCK_SOURCE_IS_CONTINUOUS | CLOCK_SOURCE_MUST_VERIFY |
			     CLOCK_SOURCE_VALID_FOR_HRES | CLOCK_SOURCE_VERIFY_PERCPU);
static_assert((CLOCK_SOURCE_IS_CONTINUOUS | CLOCK_SOURCE_MUST_VERIFY) == 0x3);
static_assert((CLOCK_SOURCE_IS_CONTINUOUS | CLOCK_SOURCE_MUST_VERIFY |
	       CLOCK_SOURCE_VALID_FOR_HRES | CLOCK_SOURCE_VERIFY_PERCPU) == 0x223);

struct clocksource *tsc_clocksource(bool early)
{
	return early ? &clocksource_tsc_early : &clocksource_tsc;
}

void mark_tsc_unstable(const char *reason)
{
	if (tsc_unstable)
		return;

	tsc_unstable = 1;
	if (using_native_sched_clock())
		clear_sched_clock_stable();
	disable_sched_clock_irqtime();
	pr_info("Marking TSC unstable due to %s\n", reason);

	clocksource_mark_unstable(&clocksource_tsc_early);
	clocksource_mark_unstable(&clocksource_tsc);
}

int check_tsc_unstable(void)
{
	return tsc_unstable;
}

static void tsc_disable_clocksource_watchdog(void)
{
	clocksource_tsc_early.flags &= ~CLOCK_SOURCE_MUST_VERIFY;
	clocksource_tsc.flags &= ~CLOCK_SOURCE_MUST_VERIFY;
}

bool tsc_clocksource_watchdog_disabled(void)
{
	return !(clocksource_tsc.flags & CLOCK_SOURCE_MUST_VERIFY) &&
	       tsc_as_watchdog && !no_tsc_watchdog;
}

static void __init check_system_tsc_reliable(void)
{
	if (boot_cpu_has(X86_FEATURE_TSC_RELIABLE))
		tsc_clocksource_reliable = 1;

	/*
	 * A constant-rate, non-stop TSC with TSC_ADJUST on a machine of at most four packages
	 * is trusted without a watchdog; TSC_ADJUST catches firmware tampering.
	 */
	if (boot_cpu_has(X86_FEATURE_CONSTANT_TSC) && boot_cpu_has(X86_FEATURE_NONSTOP_TSC) &&
	    boot_cpu_has(X86_FEATURE_TSC_ADJUST) && topology_max_packages() <= 4)
		tsc_disable_clocksource_watchdog();
}

int unsynchronized_tsc(void)
{
	if (!boot_cpu_has(X86_FEATURE_TSC) || tsc_unstable)
		return 1;
	if (apic_is_clustered_box())
		return 1;
	if (boot_cpu_has(X86_FEATURE_CONSTANT_TSC))
		return 0;
	if (tsc_clocksource_reliable)
		return 0;
	/* Intel keeps the TSCs of its packages in step; others may not. */
	if (boot_cpu_data.x86_vendor != X86_VENDOR_INTEL && topology_max_packages() > 1)
		return 1;
	return 0;
}

/* ---- Refinement ----------------------------------------------------------------------------- */

static void tsc_refine_calibration_work(struct work_struct *work);
static DECLARE_DELAYED_WORK(tsc_irqwork, tsc_refine_calibration_work);

struct delayed_work *tsc_refine_work(void)
{
	return &tsc_irqwork;
}

bool tsc_refined_freq_acceptable(unsigned long old_khz, unsigned long freq)
{
	unsigned long diff = old_khz > freq ? old_khz - freq : freq - old_khz;

	return diff <= old_khz / 100;
}

static void tsc_refine_calibration_work(struct work_struct *work)
{
	static u64 tsc_start = ULLONG_MAX, ref_start;
	static int hpet;
	u64 tsc_stop, ref_stop, delta;
	unsigned long freq;
	int cpu;

	/* Don't bother refining a TSC that is already out. */
	if (tsc_unstable)
		goto unreg;

	/*
	 * First run: choose the reference, take the start sample, come back in a second.  A
	 * disturbed start sample leaves tsc_start at ULLONG_MAX: the next run starts again.
	 */
	if (tsc_start == ULLONG_MAX) {
restart:
		hpet = is_hpet_enabled();
		tsc_start = tsc_read_refs(&ref_start, hpet);
		schedule_delayed_work(&tsc_irqwork, HZ);
		return;
	}

	tsc_stop = tsc_read_refs(&ref_stop, hpet);

	/* No reference: nothing to refine against. */
	if (ref_start == ref_stop)
		goto out;

	if (tsc_stop == ULLONG_MAX)
		goto restart;

	delta = tsc_stop - tsc_start;
	delta *= 1000000LL;
	if (hpet)
		freq = calc_hpet_ref(delta, ref_start, ref_stop);
	else
		freq = calc_pmtimer_ref(delta, ref_start, ref_stop);
	tsc_start = ULLONG_MAX;

	/* Forced recalibration of a known frequency: report only. */
	if (boot_cpu_has(X86_FEATURE_TSC_KNOWN_FREQ)) {
		unsigned long diff = tsc_khz > freq ? tsc_khz - freq : freq - tsc_khz;

		if (diff > (tsc_khz >> 11)) {
			pr_warn("Warning: TSC freq calibrated by CPUID/MSR differs from what is calibrated by HW timer, please check with vendor!!\n");
			pr_info("Previous calibrated TSC freq:\t %lu.%03lu MHz\n",
				(unsigned long)tsc_khz / 1000, (unsigned long)tsc_khz % 1000);
		}
		pr_info("TSC freq recalibrated by [%s]:\t %lu.%03lu MHz\n",
			hpet ? "HPET" : "PM_TIMER", freq / 1000, freq % 1000);
		return;
	}

	/* More than 1% off: keep the boot value. */
	if (!tsc_refined_freq_acceptable(tsc_khz, freq))
		goto out;

	tsc_khz = (unsigned int)freq;
	pr_info("Refined TSC clocksource calibration: %lu.%03lu MHz\n",
		(unsigned long)tsc_khz / 1000, (unsigned long)tsc_khz % 1000);

	/* Inform the TSC-deadline clock event devices. */
	lapic_update_tsc_freq();

	/* Rescale the scheduler clock of every CPU at the end sample. */
	for_each_possible_cpu(cpu)
		set_cyc2ns_scale(tsc_khz, cpu, tsc_stop);

out:
	if (tsc_unstable)
		goto unreg;

	if (boot_cpu_has(X86_FEATURE_ART)) {
		have_art = true;
		clocksource_tsc.base = &art_base_clk;
	}
	clocksource_register_khz(&clocksource_tsc, tsc_khz);
unreg:
	clocksource_unregister(&clocksource_tsc_early);
}

int init_tsc_clocksource(void)
{
	if (!boot_cpu_has(X86_FEATURE_TSC) || !tsc_khz)
		return 0;

	if (tsc_unstable) {
		clocksource_unregister(&clocksource_tsc_early);
		return 0;
	}

	if (boot_cpu_has(X86_FEATURE_NONSTOP_TSC_S3))
		clocksource_tsc.flags |= CLOCK_SOURCE_SUSPEND_NONSTOP;

	/* A frequency known from CPUID needs no refinement. */
	if (boot_cpu_has(X86_FEATURE_TSC_KNOWN_FREQ)) {
		if (boot_cpu_has(X86_FEATURE_ART)) {
			have_art = true;
			clocksource_tsc.base = &art_base_clk;
		}
		clocksource_register_khz(&clocksource_tsc, tsc_khz);
		clocksource_unregister(&clocksource_tsc_early);

		if (!tsc_force_recalibrate)
			return 0;
	}

	schedule_delayed_work(&tsc_irqwork, 0);
	return 0;
}

/* ---- CPU frequency changes ------------------------------------------------------------------ */

/*
 * A TSC that is not constant-rate follows the CPU frequency: with one CPU online the boot CPU's
 * delay calibration, tsc_khz and the scheduler clock are scaled from the values at the first
 * change; with more CPUs no single conversion can describe them all.
 */
static unsigned int ref_freq;
static unsigned long loops_per_jiffy_ref;
static unsigned int tsc_khz_ref;

static unsigned long cpufreq_scale(unsigned long old, unsigned int div, unsigned int mult)
{
	return (unsigned long)((u64)old * mult / div);
}

enum tsc_cpufreq_action tsc_cpufreq_decide(unsigned long phase, unsigned int old_khz,
					    unsigned int new_khz, unsigned int online)
{
	if (online > 1)
		return TSC_CPUFREQ_UNSTABLE_SMP;
	/* Before the change when speeding up, after it when slowing down. */
	if ((phase == TSC_CPUFREQ_PRECHANGE && old_khz < new_khz) ||
	    (phase == TSC_CPUFREQ_POSTCHANGE && old_khz > new_khz))
		return TSC_CPUFREQ_RESCALE;
	return TSC_CPUFREQ_NONE;
}

int tsc_cpufreq_transition(unsigned long phase, unsigned int cpu, unsigned int old_khz,
			   unsigned int new_khz, bool const_loops)
{
	switch (tsc_cpufreq_decide(phase, old_khz, new_khz, num_online_cpus())) {
	case TSC_CPUFREQ_UNSTABLE_SMP:
		mark_tsc_unstable("cpufreq changes on SMP");
		return 0;
	case TSC_CPUFREQ_NONE:
		break;
	case TSC_CPUFREQ_RESCALE:
		if (!ref_freq) {
			ref_freq = old_khz;
			loops_per_jiffy_ref = boot_cpu_data.loops_per_jiffy;
			tsc_khz_ref = tsc_khz;
		}
		if (!ref_freq)
			return 0;
		boot_cpu_data.loops_per_jiffy = cpufreq_scale(loops_per_jiffy_ref, ref_freq,
							      new_khz);
		tsc_khz = (unsigned int)cpufreq_scale(tsc_khz_ref, ref_freq, new_khz);
		if (!const_loops)
			mark_tsc_unstable("cpufreq changes");
		set_cyc2ns_scale(tsc_khz, (int)cpu, rdtsc());
		break;
	}
	return 0;
}

/* ---- Start-up ------------------------------------------------------------------------------- */

static bool __init determine_cpu_tsc_frequencies(bool early)
{
	/* Make sure that cpu and tsc are not already calibrated. */
	WARN_ON(cpu_khz || tsc_khz);

	if (early) {
		cpu_khz = (unsigned int)x86_platform.calibrate_cpu();
		if (tsc_early_khz) {
			tsc_khz = tsc_early_khz;
		} else {
			tsc_khz = (unsigned int)x86_platform.calibrate_tsc();
			clocksource_tsc.freq_khz = tsc_khz;
		}
	} else {
		/* The early platform calibration has been replaced by now. */
		WARN_ON(x86_platform.calibrate_cpu != native_calibrate_cpu);
		cpu_khz = (unsigned int)pit_hpet_ptimer_calibrate_cpu();
	}

	/* The TSC frequency is authoritative: a CPU frequency more than 10% off follows it. */
	if (tsc_khz == 0)
		tsc_khz = cpu_khz;
	else if ((u64)(cpu_khz > tsc_khz ? cpu_khz - tsc_khz : tsc_khz - cpu_khz) * 10 > tsc_khz)
		cpu_khz = tsc_khz;

	if (tsc_khz == 0)
		return false;

	pr_info("Detected %lu.%03lu MHz processor\n",
		(unsigned long)cpu_khz / KHZ, (unsigned long)cpu_khz % KHZ);

	if (cpu_khz != tsc_khz) {
		pr_info("Detected %lu.%03lu MHz TSC\n",
			(unsigned long)tsc_khz / KHZ, (unsigned long)tsc_khz % KHZ);
	}
	return true;
}

static unsigned long __init get_loops_per_jiffy(void)
{
	u64 lpj = (u64)tsc_khz * KHZ;

	return (unsigned long)(lpj / HZ);
}

static void __init tsc_enable_sched_clock(void)
{
	loops_per_jiffy = get_loops_per_jiffy();
	use_tsc_delay();

	/* Sanitize TSC ADJUST before cyc2ns gets initialized */
	tsc_store_and_check_tsc_adjust(true);
	cyc2ns_init_boot_cpu();
	static_branch_enable(&__use_tsc);
}

void __init tsc_early_init(void)
{
	if (!boot_cpu_has(X86_FEATURE_TSC))
		return;
	if (!determine_cpu_tsc_frequencies(true))
		return;
	tsc_enable_sched_clock();
}

static void __init detect_art(void)
{
	unsigned int unused;

	if (boot_cpu_data.cpuid_level < 0x15)
		return;

	/*
	 * The ART is unusable under a hypervisor, without a non-stop TSC or TSC_ADJUST, and
	 * where the TSCs may be reset asynchronously.
	 */
	if (boot_cpu_has(X86_FEATURE_HYPERVISOR) || !boot_cpu_has(X86_FEATURE_NONSTOP_TSC) ||
	    !boot_cpu_has(X86_FEATURE_TSC_ADJUST) || tsc_async_resets)
		return;

	cpuid(0x15, &art_base_clk.denominator, &art_base_clk.numerator, &art_base_clk.freq_khz,
	      &unused);
	art_base_clk.freq_khz /= KHZ;
	if (art_base_clk.denominator < 1)
		return;

	rdmsrq(MSR_IA32_TSC_ADJUST, art_base_clk.offset);

	/* Make this sticky over multiple CPU init calls */
	setup_force_cpu_cap(X86_FEATURE_ART);
}

void __init tsc_init(void)
{
	if (!boot_cpu_has(X86_FEATURE_TSC)) {
		setup_clear_cpu_cap(X86_FEATURE_TSC_DEADLINE_TIMER);
		return;
	}

	/* The early calibration gives way to the full one. */
	if (x86_platform.calibrate_cpu == native_calibrate_cpu_early)
		x86_platform.calibrate_cpu = native_calibrate_cpu;

	if (!tsc_khz) {
		/* We failed to determine frequencies earlier, try again */
		if (!determine_cpu_tsc_frequencies(false)) {
			mark_tsc_unstable("could not calculate TSC khz");
			setup_clear_cpu_cap(X86_FEATURE_TSC_DEADLINE_TIMER);
			return;
		}
		tsc_enable_sched_clock();
	}

	cyc2ns_init_secondary_cpus();

	if (!no_sched_irq_time)
		enable_sched_clock_irqtime();

	lpj_fine = get_loops_per_jiffy();

	check_system_tsc_reliable();

	if (unsynchronized_tsc()) {
		mark_tsc_unstable("TSCs unsynchronized");
		return;
	}

	if (tsc_clocksource_reliable || no_tsc_watchdog)
		tsc_disable_clocksource_watchdog();

	clocksource_register_khz(&clocksource_tsc_early, tsc_khz);
	detect_art();
}

/* With a constant-rate TSC the other CPUs of a package need no delay calibration. */
unsigned long calibrate_delay_is_known(void)
{
	unsigned int sibling, cpu = raw_smp_processor_id();
	const struct cpumask *mask = topology_core_cpumask(cpu);

	if (!boot_cpu_has(X86_FEATURE_CONSTANT_TSC) || !mask)
		return 0;

	for_each_cpu(sibling, mask) {
		if (sibling != cpu)
			return cpu_data(sibling).loops_per_jiffy;
	}
	return 0;
}
