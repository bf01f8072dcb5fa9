/*
 * The TSC, its calibration references and the platform clocks: the calibration checks and
 * their limits, the cycles-to-nanoseconds conversion, the scheduler clock, the TSC_ADJUST
 * bookkeeping, the shared HPET read, the CMOS date and the registered clock sources.
 */
#include <norvu/ktest.h>
#include <norvu/clocksource.h>
#include <norvu/clockchips.h>
#include <norvu/jiffies.h>
#include <norvu/irqflags.h>
#include <norvu/string.h>
#include <norvu/errno.h>
#include <norvu/time.h>
#include <norvu/timer.h>
#include <norvu/workqueue.h>
#include <norvu/smp.h>
#include <arch/cpufeature.h>
#include <arch/hpet.h>
#include <arch/mc146818rtc.h>
#include <arch/msr.h>
#include <arch/msr-index.h>
#include <arch/time.h>
#include <arch/tsc.h>
#include <generated/compile.h>

static u64 absdiff(u64 a, u64 b)
{
	return a > b ? a - b : b - a;
}

KTEST(tsc, calibrated_at_boot)
{
	KASSERT_TRUE(boot_cpu_has(X86_FEATURE_TSC));
	KEXPECT_GT(tsc_khz, 100000u);		/* above 100 MHz */
	KEXPECT_GT(cpu_khz, 0u);
	/* Set from tsc_khz at boot (the refinement may move tsc_khz by up to 1% later). */
	KEXPECT_EQ(loops_per_jiffy, lpj_fine);
	KEXPECT_LE(absdiff(loops_per_jiffy, (u64)tsc_khz * 1000 / HZ) * 100, (u64)tsc_khz);
}

/* The TSC counted over a PM-timer interval gives tsc_khz within the 10% of the PIT check. */
KTEST(tsc, agrees_with_pm_timer)
{
	u32 p0, p1, ticks = PMTMR_TICKS_PER_SEC / 50;	/* 20 ms */
	u64 t0, t1, khz;
	unsigned long flags;

	/* A frequency forced with "tsc_early_khz=" is not expected to match the clocks. */
	if (tsc_early_khz) {
		KEXPECT_EQ(tsc_khz, tsc_early_khz);
		return;
	}

	if (!acpi_pm_read_early()) {
		KEXPECT_EQ(acpi_pm_read_verified(), 0u);
		return;
	}
	local_irq_save(flags);
	p0 = acpi_pm_read_verified();
	t0 = rdtsc_ordered();
	do {
		p1 = acpi_pm_read_verified();
	} while (((p1 - p0) & ACPI_PM_MASK) < ticks);
	t1 = rdtsc_ordered();
	local_irq_restore(flags);

	khz = (t1 - t0) * PMTMR_TICKS_PER_SEC / 1000 / ((p1 - p0) & ACPI_PM_MASK);
	KEXPECT_LE(absdiff(khz, tsc_khz) * 10, (u64)tsc_khz);
}

/* The HPET counter advances at the rate its period register gives. */
KTEST(tsc, hpet_counter_advances_at_its_period)
{
	u32 h0, h1;
	u64 t0, t1, ns_by_hpet, ns_by_tsc;

	/* A frequency forced with "tsc_early_khz=" is not expected to match the clocks. */
	if (tsc_early_khz) {
		KEXPECT_EQ(tsc_khz, tsc_early_khz);
		return;
	}

	if (!is_hpet_enabled())
		return;
	KASSERT_GE(hpet_period_fs(), (u32)HPET_MIN_PERIOD);
	KASSERT_LE(hpet_period_fs(), (u32)HPET_MAX_PERIOD);

	t0 = rdtsc_ordered();
	h0 = (u32)read_hpet(NULL);
	mdelay(20);
	h1 = (u32)read_hpet(NULL);
	t1 = rdtsc_ordered();
	KASSERT_NE(h0, h1);

	ns_by_hpet = (u64)(h1 - h0) * hpet_period_fs() / 1000000;
	ns_by_tsc = (t1 - t0) * 1000000 / tsc_khz;
	KEXPECT_LE(absdiff(ns_by_hpet, ns_by_tsc) * 10, ns_by_tsc);
}

/* The full PIT calibration with its reference lands within 10% of the boot value. */
KTEST(tsc, pit_calibration_within_tolerance)
{
	unsigned long khz;

	/* A frequency forced with "tsc_early_khz=" is not expected to match the clocks. */
	if (tsc_early_khz) {
		KEXPECT_EQ(tsc_khz, tsc_early_khz);
		return;
	}

	ktest_capture_start();
	khz = pit_hpet_ptimer_calibrate_cpu();
	ktest_capture_stop();
	KASSERT_GT(khz, 0ul);
	KEXPECT_LE(absdiff(khz, tsc_khz) * 10, (u64)tsc_khz);
	KEXPECT_TRUE(ktest_captured_has("tsc: PIT calibration matches ") ||
		     ktest_captured_has("tsc: Using PIT calibration value") ||
		     ktest_captured_has("tsc: using "));
}

KTEST(tsc, pit_poll_limits)
{
	static const struct {
		unsigned long pitcnt, loopmin;
		u64 tscmin, tscmax;
		bool sane;
	} cases[] = {
		{ 1000, 1000, 50, 500, true },		/* max exactly 10 x min */
		{ 1000, 1000, 50, 501, false },		/* an SMI-sized gap */
		{ 999, 1000, 50, 60, false },		/* too few polls */
		{ 5000, 5000, 7, 70, true },
		{ 4999, 5000, 7, 7, false },
	};

	for (const auto &c : cases)
		KEXPECT_EQ(pit_calibrate_sane(c.pitcnt, c.loopmin, c.tscmin, c.tscmax), c.sane);
}

KTEST(tsc, pit_reference_ratio)
{
	static const struct {
		unsigned long pit, ref;
		bool match;
	} cases[] = {
		{ 900, 1000, true }, { 1100, 1000, true }, { 899, 1000, false },
		{ 1110, 1000, false }, { 3000000, 3000000, true }, { 1000, 0, false },
		{ ~0UL, 1000, false },
	};

	for (const auto &c : cases)
		KEXPECT_EQ(pit_matches_reference(c.pit, c.ref), c.match);
}

KTEST(tsc, reference_conversions)
{
	/* 10 ms of a 14.318 MHz HPET (69841279 fs) and of the PM timer, TSC at 2 GHz. */
	u64 tsc = 20000000ULL * 1000000;

	KEXPECT_LE(absdiff(calc_hpet_ref_period(tsc, 100, 100 + 143182, 69841279), 2000000), 400u);
	/* The counter wrapped past 2^32. */
	KEXPECT_LE(absdiff(calc_hpet_ref_period(tsc, 0xFFFFFF00ULL, 143182 - 0x100, 69841279),
			   2000000), 400u);
	KEXPECT_LE(absdiff(calc_pmtimer_ref(tsc, 1000, 1000 + 35795), 2000000), 400u);
	/* A 24-bit wrap, and "no PM timer". */
	KEXPECT_LE(absdiff(calc_pmtimer_ref(tsc, 0xFFFF00, 35795 - 0x100), 2000000), 400u);
	KEXPECT_EQ(calc_pmtimer_ref(tsc, 0, 0), ~0UL);
	/* No reference time at all is no measurement, not a division by zero. */
	KEXPECT_EQ(calc_hpet_ref_period(tsc, 5, 5, 69841279), ~0UL);
}

KTEST(tsc, refinement_accepts_one_percent)
{
	KEXPECT_TRUE(tsc_refined_freq_acceptable(2000000, 2020000));
	KEXPECT_TRUE(tsc_refined_freq_acceptable(2000000, 1980000));
	KEXPECT_FALSE(tsc_refined_freq_acceptable(2000000, 2020001));
	KEXPECT_FALSE(tsc_refined_freq_acceptable(2000000, 1979999));
}

/* mult/shift at several rates: shift below 32, exact to the multiplier's precision. */
KTEST(tsc, cyc2ns_scale_table)
{
	static const unsigned long rates[] = { 1000, 1193182 / 1000, 1000000, 2400000, 2994375,
					       3579545, 4000000, 5600000 };

	for (unsigned long khz : rates) {
		u32 mul, shift, raw_mul, raw_shift;

		cyc2ns_calc_scale(khz, &mul, &shift);
		clocks_calc_mult_shift(&raw_mul, &raw_shift, (u32)khz, 1000000, 0);
		KEXPECT_LT(shift, 32u);
		if (raw_shift == 32) {
			KEXPECT_EQ(shift, 31u);
			KEXPECT_EQ(mul, raw_mul >> 1);
		} else {
			KEXPECT_EQ(shift, raw_shift);
			KEXPECT_EQ(mul, raw_mul);
		}

		/* One second and ten years of cycles, the product taken at 128 bits. */
		const u64 spans[] = { 1, 10ULL * 365 * 24 * 3600 };
		for (u64 secs : spans) {
			u64 cycles = (u64)khz * 1000 * secs;
			u64 ns = (u64)(((__uint128_t)cycles * mul) >> shift);
			u64 want = secs * 1000000000ULL;

			KEXPECT_LE(absdiff(ns, want), want / mul + 1);
		}
	}
}

KTEST(tsc, sched_clock_monotonic)
{
	u64 prev = sched_clock(), now, start = prev;
	int i;

	KEXPECT_TRUE(using_native_sched_clock());
	for (i = 0; i < 10000; i++) {
		now = sched_clock();
		KASSERT_GE(now, prev);
		prev = now;
	}
	mdelay(2);
	now = sched_clock();
	KEXPECT_GE(now - start, 2000000ull);
	/* The TSC-based value agrees with the conversion of the counter. */
	KEXPECT_LE(native_sched_clock_from_tsc(rdtsc()) - now, 1000000000ull);
}

/* Rescaling keeps the clock continuous at the switch. */
KTEST(tsc, cyc2ns_rescale_is_continuous)
{
	int cpu = raw_smp_processor_id();
	u64 tsc = rdtsc(), before, after;

	before = native_sched_clock_from_tsc(tsc);
	set_cyc2ns_scale(tsc_khz / 2, cpu, tsc);
	after = native_sched_clock_from_tsc(tsc);
	KEXPECT_LE(absdiff(before, after), 1u);
	KEXPECT_GE(native_sched_clock_from_tsc(tsc + tsc_khz) - after, 1900000ull);
	set_cyc2ns_scale(tsc_khz, cpu, tsc);
	KEXPECT_LE(absdiff(native_sched_clock_from_tsc(tsc), before), 2u);
}

KTEST(tsc, clock_sources)
{
	struct clocksource *early = tsc_clocksource(true), *tsc = tsc_clocksource(false);
	struct clocksource *cur = clocksource_current();

	KEXPECT_STREQ(early->name, "tsc-early");
	KEXPECT_STREQ(tsc->name, "tsc");
	KEXPECT_EQ(early->rating, 299u);
	KEXPECT_EQ(tsc->rating, 300u);
	if (check_tsc_unstable()) {
		/* Both marked together, neither fit for high resolution any more. */
		KEXPECT_EQ(early->flags & (CLOCK_SOURCE_UNSTABLE | CLOCK_SOURCE_VALID_FOR_HRES),
			   (unsigned long)CLOCK_SOURCE_UNSTABLE);
		KEXPECT_EQ(tsc->flags & (CLOCK_SOURCE_UNSTABLE | CLOCK_SOURCE_VALID_FOR_HRES),
			   (unsigned long)CLOCK_SOURCE_UNSTABLE);
		KEXPECT_FALSE(early->registered);
	} else {
		KEXPECT_EQ(early->flags & ~(unsigned long)CLOCK_SOURCE_MUST_VERIFY, 0x1ul);
		KEXPECT_EQ(tsc->flags & ~(unsigned long)(CLOCK_SOURCE_MUST_VERIFY |
							 CLOCK_SOURCE_SUSPEND_NONSTOP), 0x221ul);
	}
	KASSERT_TRUE(cur != NULL);
	if (!check_tsc_unstable())
		KEXPECT_TRUE(cur == early || cur == tsc);
	/* The TSC source reads the counter, converted at tsc_khz. */
	if (cur == early || cur == tsc) {
		u64 c = cur->read(cur);
		KEXPECT_LE(absdiff(c, rdtsc()), (u64)tsc_khz * 1000);
		KEXPECT_EQ(cur->freq_khz, tsc_khz);
	}
}

/*
 * The refinement: a start sample, then a second run that measures against the same reference
 * and, within 1%, moves to "tsc" at the refined rate (else keeps the boot rate).
 */
KTEST(tsc, refinement_registers_tsc)
{
	struct clocksource *early = tsc_clocksource(true), *tsc = tsc_clocksource(false);
	unsigned int before = tsc_khz;

	if (check_tsc_unstable() || boot_cpu_has(X86_FEATURE_TSC_KNOWN_FREQ) || tsc_early_khz) {
		KEXPECT_FALSE(early->registered && clocksource_current() == tsc);
		return;
	}
	/* Device initialisation queues the refinement; its first run takes the start sample. */
	KEXPECT_EQ(init_tsc_clocksource(), 0);
	flush_delayed_work(tsc_refine_work());
	mdelay(50);
	ktest_capture_start();
	flush_delayed_work(tsc_refine_work());
	ktest_capture_stop();
	KEXPECT_FALSE(workqueue_busy());
	KEXPECT_TRUE(tsc->registered);
	KEXPECT_FALSE(early->registered);
	KEXPECT_TRUE(clocksource_current() == tsc);
	if (ktest_captured_has("tsc: Refined TSC clocksource calibration: "))
		KEXPECT_LE(absdiff(tsc_khz, before) * 100, (u64)before);
	else
		KEXPECT_EQ(tsc_khz, before);
	KEXPECT_EQ(tsc->freq_khz, tsc_khz);
}

KTEST(tsc, options)
{
	struct tsc_options saved, o;

	tsc_get_options(&saved);

	/* "watchdog" then "nowatchdog": off, with the override alert. */
	o = saved;
	o.as_watchdog = 0;
	o.no_watchdog = 0;
	tsc_set_options(&o);
	ktest_capture_start();
	KEXPECT_EQ(tsc_parse_option("watchdog"), 1);
	KEXPECT_EQ(tsc_parse_option("nowatchdog"), 1);
	ktest_capture_stop();
	tsc_get_options(&o);
	KEXPECT_EQ(o.as_watchdog, 0);
	KEXPECT_EQ(o.no_watchdog, 1);
	KEXPECT_TRUE(ktest_captured_has(
		"tsc: tsc_setup: Overriding earlier tsc=watchdog with tsc=nowatchdog"));

	/* The other order: still off, the other alert. */
	o.as_watchdog = 0;
	o.no_watchdog = 0;
	tsc_set_options(&o);
	ktest_capture_start();
	tsc_parse_option("nowatchdog");
	tsc_parse_option("watchdog");
	ktest_capture_stop();
	tsc_get_options(&o);
	KEXPECT_EQ(o.as_watchdog, 0);
	KEXPECT_TRUE(ktest_captured_has(
		"tsc: tsc_setup: tsc=watchdog overridden by earlier tsc=nowatchdog"));

	/* Whole-value matches, except the "noirqtime" prefix; unknown values are handled too. */
	o = saved;
	o.reliable = 0;
	o.no_sched_irq_time = 0;
	o.force_recalibrate = 0;
	tsc_set_options(&o);
	KEXPECT_EQ(tsc_parse_option("reliablex"), 1);
	KEXPECT_EQ(tsc_parse_option("noirqtime-please"), 1);
	KEXPECT_EQ(tsc_parse_option("recalibrate"), 1);
	tsc_get_options(&o);
	KEXPECT_EQ(o.reliable, 0);
	KEXPECT_EQ(o.no_sched_irq_time, 1);
	KEXPECT_EQ(o.force_recalibrate, 1);

	tsc_set_options(&saved);
}

KTEST(tsc, cpufreq_decision)
{
	static const struct {
		unsigned long phase;
		unsigned int old_khz, new_khz, online;
		enum tsc_cpufreq_action want;
	} cases[] = {
		{ TSC_CPUFREQ_PRECHANGE, 1000, 2000, 1, TSC_CPUFREQ_RESCALE },
		{ TSC_CPUFREQ_POSTCHANGE, 1000, 2000, 1, TSC_CPUFREQ_NONE },
		{ TSC_CPUFREQ_POSTCHANGE, 2000, 1000, 1, TSC_CPUFREQ_RESCALE },
		{ TSC_CPUFREQ_PRECHANGE, 2000, 1000, 1, TSC_CPUFREQ_NONE },
		{ TSC_CPUFREQ_PRECHANGE, 1000, 1000, 1, TSC_CPUFREQ_NONE },
		/* Two CPUs online: the TSC is given up instead of rescaled. */
		{ TSC_CPUFREQ_PRECHANGE, 1000, 2000, 2, TSC_CPUFREQ_UNSTABLE_SMP },
		{ TSC_CPUFREQ_PRECHANGE, 2000, 1000, 2, TSC_CPUFREQ_UNSTABLE_SMP },
	};

	for (const auto &c : cases)
		KEXPECT_EQ(tsc_cpufreq_decide(c.phase, c.old_khz, c.new_khz, c.online), c.want);
}

/* A constant-loops driver doubling then restoring the frequency scales tsc_khz both ways. */
KTEST(tsc, cpufreq_rescale)
{
	unsigned int khz0 = tsc_khz;
	unsigned long lpj0 = boot_cpu_data.loops_per_jiffy;
	int unstable0 = check_tsc_unstable();
	unsigned long flags;
	u64 t0, t1, t2, c0, c2;

	KASSERT_TRUE(khz0 != 0);
	KASSERT_EQ(num_online_cpus(), 1u);
	local_irq_save(flags);
	c0 = rdtsc();
	t0 = sched_clock();
	KEXPECT_EQ(tsc_cpufreq_transition(TSC_CPUFREQ_PRECHANGE, 0, 1000000, 2000000, true), 0);
	KEXPECT_EQ(tsc_khz, 2 * khz0);
	KEXPECT_EQ(boot_cpu_data.loops_per_jiffy, 2 * lpj0);
	t1 = sched_clock();
	/* The slowing down is applied only after the change. */
	tsc_cpufreq_transition(TSC_CPUFREQ_PRECHANGE, 0, 2000000, 1000000, true);
	KEXPECT_EQ(tsc_khz, 2 * khz0);
	tsc_cpufreq_transition(TSC_CPUFREQ_POSTCHANGE, 0, 2000000, 1000000, true);
	t2 = sched_clock();
	c2 = rdtsc();
	local_irq_restore(flags);
	KEXPECT_EQ(tsc_khz, khz0);
	KEXPECT_EQ(boot_cpu_data.loops_per_jiffy, lpj0);
	KEXPECT_EQ(check_tsc_unstable(), unstable0);
	KEXPECT_GE(t1, t0);
	KEXPECT_GE(t2, t1);
	/*
	 * Both rescales kept the clock continuous: it advanced no more than the time that really
	 * passed (counted at the original rate; the doubled rate only slows it) plus a
	 * millisecond.  A rescale without its offset would jump by a good part of the uptime.
	 */
	u64 passed_ns = (c2 - c0) * 1000000ull / khz0;

	KEXPECT_LT(t2 - t0, passed_ns + 1000000ull);
}

KTEST(tsc_sync, first_cpu_of_package)
{
	bool wz;

	ktest_capture_start();
	KEXPECT_EQ(tsc_adjust_first_in_package(0, 5, true, false, &wz), 0ll);
	ktest_capture_stop();
	KEXPECT_TRUE(wz);
	KEXPECT_TRUE(ktest_captured_has("[Firmware Bug]: TSC ADJUST: CPU0: 5 force to 0"));

	ktest_capture_start();
	KEXPECT_EQ(tsc_adjust_first_in_package(0, 5, true, true, &wz), 5ll);
	ktest_capture_stop();
	KEXPECT_FALSE(wz);
	KEXPECT_TRUE(ktest_captured_has("TSC ADJUST: CPU0: 5 NOT forced to 0"));

	/* A hot-added package keeps its compensating value; zero needs nothing. */
	KEXPECT_EQ(tsc_adjust_first_in_package(4, -77, false, false, &wz), -77ll);
	KEXPECT_FALSE(wz);
	KEXPECT_EQ(tsc_adjust_first_in_package(0, 0, true, false, &wz), 0ll);
	KEXPECT_FALSE(wz);
}

KTEST(tsc_sync, later_cpu_follows_reference)
{
	struct tsc_adjust_vals ref = { 3, 0 }, cur = { 9, 9 }, same = { 0, 0 };
	int reports = 0;

	ktest_capture_start();
	KEXPECT_TRUE(tsc_adjust_follow_reference(&cur, &ref));
	ktest_capture_stop();
	KEXPECT_EQ(cur.adjusted, 0ll);
	reports += ktest_captured_has("TSC ADJUST differs within socket(s), fixing all errors");

	/* Reported only once system-wide. */
	cur = { 9, 9 };
	ktest_capture_start();
	KEXPECT_TRUE(tsc_adjust_follow_reference(&cur, &ref));
	ktest_capture_stop();
	KEXPECT_FALSE(ktest_captured_has("differs within socket"));
	KEXPECT_LE(reports, 1);

	KEXPECT_FALSE(tsc_adjust_follow_reference(&same, &ref));
}

/* The boot CPU's stored value, and a firmware change undone (reported on resume). */
KTEST(tsc_sync, boot_cpu_verify_restores)
{
	struct tsc_adjust_vals v;
	unsigned int cpu = (unsigned int)raw_smp_processor_id();
	s64 now;

	if (!boot_cpu_has(X86_FEATURE_TSC_ADJUST) || check_tsc_unstable()) {
		KEXPECT_FALSE(tsc_verify_tsc_adjust(true));
		return;
	}
	tsc_adjust_get(cpu, &v);
	rdmsrq(MSR_IA32_TSC_ADJUST, now);
	KEXPECT_EQ(now, v.adjusted);
	KEXPECT_FALSE(tsc_verify_tsc_adjust(true));

	wrmsrq(MSR_IA32_TSC_ADJUST, (u64)(v.adjusted + 1000));
	ktest_capture_start();
	KEXPECT_TRUE(tsc_verify_tsc_adjust(true));
	ktest_capture_stop();
	rdmsrq(MSR_IA32_TSC_ADJUST, now);
	KEXPECT_EQ(now, v.adjusted);
	KEXPECT_TRUE(ktest_captured_has("[Firmware Bug]: TSC ADJUST differs: CPU"));
	KEXPECT_TRUE(ktest_captured_has("Restoring"));

	/* Without resume the check is rate limited: nothing before the next-check time. */
	wrmsrq(MSR_IA32_TSC_ADJUST, (u64)(v.adjusted + 1000));
	KEXPECT_FALSE(tsc_verify_tsc_adjust(false));
	KEXPECT_TRUE(tsc_verify_tsc_adjust(true));
	rdmsrq(MSR_IA32_TSC_ADJUST, now);
	KEXPECT_EQ(now, v.adjusted);
}

KTEST(tsc_sync, check_timer_moves_on)
{
	struct timer_list *t = tsc_sync_timer();
	unsigned long expires;

	if (!boot_cpu_has(X86_FEATURE_TSC_ADJUST) || tsc_clocksource_reliable) {
		KEXPECT_FALSE(timer_pending(t));
		return;
	}
	KASSERT_TRUE(timer_pending(t));
	expires = t->expires;
	tsc_sync_check_timer_run();
	KEXPECT_TRUE(timer_pending(t));
	KEXPECT_EQ(t->expires - expires, 600000ul);
	KEXPECT_EQ(t->flags & TIMER_CPUMASK, 0u);	/* the only online CPU */
}

static union hpet_lock test_hl;
static int counter_reads, relax_calls, relax_release_at;
static u32 relax_new_value;

static u32 fake_counter(void)
{
	counter_reads++;
	return 0x1234;
}

static void fake_relax(void)
{
	if (++relax_calls == relax_release_at) {
		if (relax_new_value)
			test_hl.value = relax_new_value;
		test_hl.lock = 0;
	}
}

KTEST(hpet, shared_read)
{
	/* Free lock: this reader reads the counter and leaves the value. */
	test_hl.lockval = 0;
	counter_reads = relax_calls = 0;
	KEXPECT_EQ(hpet_shared_read(&test_hl, fake_counter, fake_relax), 0x1234u);
	KEXPECT_EQ(counter_reads, 1);
	KEXPECT_EQ(test_hl.value, 0x1234u);
	KEXPECT_EQ(test_hl.lock, 0u);

	/* Lock held, released with the value unchanged: the stored value, no counter read. */
	test_hl.value = 77;
	test_hl.lock = 1;
	counter_reads = relax_calls = 0;
	relax_release_at = 3;
	relax_new_value = 0;
	KEXPECT_EQ(hpet_shared_read(&test_hl, fake_counter, fake_relax), 77u);
	KEXPECT_EQ(counter_reads, 0);
	KEXPECT_EQ(relax_calls, 3);

	/* Lock held, the holder stores a new value: that value. */
	test_hl.value = 77;
	test_hl.lock = 1;
	counter_reads = relax_calls = 0;
	relax_release_at = 2;
	relax_new_value = 99;
	KEXPECT_EQ(hpet_shared_read(&test_hl, fake_counter, fake_relax), 99u);
	KEXPECT_EQ(counter_reads, 0);
}

KTEST(acpi_pm, read_order_check)
{
	KEXPECT_TRUE(acpi_pm_reads_ordered(1, 2, 3));
	KEXPECT_TRUE(acpi_pm_reads_ordered(5, 5, 5));
	KEXPECT_TRUE(acpi_pm_reads_ordered(0xFFFFFE, 0xFFFFFF, 1));	/* wrapped */
	KEXPECT_FALSE(acpi_pm_reads_ordered(1, 9, 5));
	KEXPECT_FALSE(acpi_pm_reads_ordered(5, 1, 9));
	KEXPECT_FALSE(acpi_pm_reads_ordered(5, 9, 7));
	KEXPECT_TRUE(acpi_pm_reads_ordered(9, 5, 7));			/* wrapped between */
}

KTEST(clockevents, delta2ns)
{
	struct clock_event_device dev;

	memset(&dev, 0, sizeof(dev));
	dev.features = CLOCK_EVT_FEAT_ONESHOT;
	/* A 1 MHz device: 1000 ns per tick, and at least 1 µs. */
	clocks_calc_mult_shift(&dev.mult, &dev.shift, 1000000000, 1000000, 600);
	KEXPECT_GE(clockevent_delta2ns(1, &dev), 1000ull);
	KEXPECT_LE(clockevent_delta2ns(1, &dev), 1001ull);
	KEXPECT_GE(clockevent_delta2ns(1000, &dev), 1000000ull);
	KEXPECT_LE(clockevent_delta2ns(1000, &dev), 1000001ull);
	/* A 10 MHz device: 100 ns a tick, clamped to 1 µs; rounds up. */
	clocks_calc_mult_shift(&dev.mult, &dev.shift, 1000000000, 10000000, 600);
	KEXPECT_EQ(clockevent_delta2ns(1, &dev), 1000ull);
	KEXPECT_GE(clockevent_delta2ns(12345, &dev), 1234500ull);
	KEXPECT_LE(clockevent_delta2ns(12345, &dev), 1234502ull);
	/* Never rounds down: programming the result back gives at least the ticks asked for. */
	KEXPECT_GE((clockevent_delta2ns(777, &dev) * dev.mult) >> dev.shift, 777ull);
}

KTEST(time, legacy_timer)
{
	/* QEMU has an HPET or at least a PIT: one of them drives interrupt 0. */
	KASSERT_TRUE(global_clock_event != NULL);
	KEXPECT_TRUE(!strcmp(global_clock_event->name, "hpet") ||
		     !strcmp(global_clock_event->name, "pit"));
	KEXPECT_NE(global_clock_event->mult, 0u);
}

KTEST(rtc, bcd_and_binary_dates)
{
	const u8 bcd = RTC_24H, bin = RTC_24H | RTC_DM_BINARY;
	const u8 bcd12 = 0, bin12 = RTC_DM_BINARY;
	const struct {
		u8 regs[6];
		u8 century;
		u8 regb;
		s64 want;
	} cases[] = {
		{ { 0x00, 0x00, 0x03, 0x18, 0x12, 0x26 }, 0x20, bcd, 1797562800 },
		{ { 0, 0, 3, 18, 12, 26 }, 20, bin, 1797562800 },
		{ { 0x00, 0x00, 0x03, 0x18, 0x12, 0x26 }, 0, bcd, 1797562800 },
		{ { 0x59, 0x59, 0x23, 0x28, 0x02, 0x99 }, 0, bcd, 920246399 },
		{ { 0x45, 0x30, 0x12, 0x29, 0x02, 0x00 }, 0x20, bcd, 951827445 },
		{ { 0, 0, 0, 31, 12, 69 }, 0, bin, 3155673600 },
		{ { 0, 0, 0, 1, 1, 70 }, 0, bin, 0 },
		/* A stale century register: years before 1970 are still this century. */
		{ { 0x00, 0x00, 0x03, 0x18, 0x12, 0x26 }, 0x19, bcd, 1797562800 },
		/* 12-hour mode: 3 AM, 12 AM (midnight), 12 PM (noon), 11 PM. */
		{ { 0x00, 0x00, 0x03, 0x18, 0x12, 0x26 }, 0x20, bcd12, 1797562800 },
		{ { 0x00, 0x00, 0x12, 0x18, 0x12, 0x26 }, 0x20, bcd12, 1797552000 },
		{ { 0x00, 0x00, 0x92, 0x18, 0x12, 0x26 }, 0x20, bcd12, 1797552000 + 12 * 3600 },
		{ { 0, 0, 0x80 | 11, 18, 12, 26 }, 20, bin12, 1797552000 + 23 * 3600 },
		{ { 0x00, 0x00, 0x13, 0x18, 0x12, 0x26 }, 0x20, bcd12, -1 },	/* hour 13 */
		{ { 0x00, 0x00, 0x80, 0x18, 0x12, 0x26 }, 0x20, bcd12, -1 },	/* PM hour 0 */
		{ { 0x00, 0x00, 0x00, 0x01, 0x13, 0x26 }, 0x20, bcd, -1 },	/* month 13 */
		{ { 0x60, 0x00, 0x00, 0x01, 0x01, 0x26 }, 0x20, bcd, -1 },	/* second 60 */
		{ { 0, 0, 0, 30, 2, 26 }, 20, bin, -1 },			/* 30 February */
	};

	for (const auto &c : cases)
		KEXPECT_EQ(cmos_regs_to_time64(c.regs, c.century, c.regb), c.want);
}

/* Writing then reading the registers gives the time back, in every register format. */
KTEST(rtc, register_round_trip)
{
	static const u8 formats[] = { RTC_24H, RTC_24H | RTC_DM_BINARY, 0, RTC_DM_BINARY };
	static const s64 times[] = { 0, 1797552000, 1797552000 + 12 * 3600 + 59,
				     1797552000 + 23 * 3600 + 3599, 951827445, 4102444800 };
	u8 regs[6], century;

	for (u8 regb : formats) {
		for (s64 t : times) {
			KASSERT_EQ(cmos_time64_to_regs(t, regb, regs, &century), 0);
			KEXPECT_EQ(cmos_regs_to_time64(regs, century, regb), t);
		}
	}
	/* 1 PM in 12-hour BCD is 0x81; noon is 0x92 with the century 0x20. */
	KASSERT_EQ(cmos_time64_to_regs(1797552000 + 13 * 3600, 0, regs, &century), 0);
	KEXPECT_EQ(regs[2], 0x81);
	KEXPECT_EQ(century, 0x20);
	KASSERT_EQ(cmos_time64_to_regs(1797552000 + 12 * 3600, 0, regs, &century), 0);
	KEXPECT_EQ(regs[2], 0x92);
	KASSERT_EQ(cmos_time64_to_regs(1797552000, RTC_DM_BINARY, regs, &century), 0);
	KEXPECT_EQ(regs[2], 12);
	KEXPECT_EQ(cmos_time64_to_regs(-1, RTC_24H, regs, &century), -EINVAL);
}

/* QEMU's RTC holds the host time: within a day of this image's build. */
KTEST(rtc, persistent_clock_near_build_time)
{
	static const char *const months[] = { "Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul",
					       "Aug", "Sep", "Oct", "Nov", "Dec" };
	const char *v = strstr(UTS_VERSION, "PREEMPT_DYNAMIC ");
	struct timespec64 ts;
	struct tm tm;
	char want[16];

	read_persistent_clock64(&ts);
	time64_to_tm(ts.tv_sec, 0, &tm);
	KEXPECT_GE(tm.tm_year + 1900, 2024l);
	KASSERT_TRUE(v != NULL);
	/* "Fri Dec 18 03:03:14 UTC 2026": the date one day either side of now. */
	for (int d = -1; d <= 1; d++) {
		struct tm t2;

		time64_to_tm(ts.tv_sec, d * 86400, &t2);
		snprintf(want, sizeof(want), "%s %02d", months[t2.tm_mon], t2.tm_mday);
		if (strstr(v, want))
			return;
	}
	KEXPECT_TRUE(!"persistent clock more than a day from the build date");
}

KTEST(rtc, pnp_ids)
{
	KEXPECT_TRUE(rtc_pnp_id_is_cmos("PNP0b00"));
	KEXPECT_TRUE(rtc_pnp_id_is_cmos("PNP0b01"));
	KEXPECT_TRUE(rtc_pnp_id_is_cmos("PNP0b02"));
	KEXPECT_FALSE(rtc_pnp_id_is_cmos("PNP0b03"));
	KEXPECT_FALSE(rtc_pnp_id_is_cmos("PNP0B00"));
}

KTEST(rtc, platform_device_only_without_pnp)
{
	static const char *const ids[] = { "PNP0303", "PNP0b01" };

	rtc_set_pnp_ids(ids, 2);
	KEXPECT_EQ(add_rtc_cmos(), 0);
	KEXPECT_FALSE(rtc_platform_device_registered());

	rtc_set_pnp_ids(ids, 1);
	ktest_capture_start();
	KEXPECT_EQ(add_rtc_cmos(), 0);
	ktest_capture_stop();
	KEXPECT_TRUE(rtc_platform_device_registered());
	KEXPECT_TRUE(ktest_captured_has("registered platform RTC device (no PNP device found)"));
	rtc_set_pnp_ids(NULL, 0);
}

KTEST(rtc, cmos_register_access)
{
	unsigned long flags;
	u8 a, b;

	spin_lock_irqsave(&rtc_lock, flags);
	a = rtc_cmos_read(RTC_REG_B);
	/* Register D bit 7: the clock has power. */
	b = rtc_cmos_read(RTC_REG_D);
	spin_unlock_irqrestore(&rtc_lock, flags);
	KEXPECT_EQ(b & 0x80, 0x80);
	KEXPECT_EQ(a & RTC_24H, RTC_24H);
}
