/*
 * The time-stamp counter: its calibrated frequency, the scheduler clock built on it and the
 * checks that keep the counters of all CPUs in step.
 */
#pragma once

#include <norvu/types.h>
#include <arch/msr.h>
#include <arch/delay.h>		/* tsc_khz */

typedef u64 cycles_t;

/* CPU and TSC frequency in kHz; 0 while not determined. */
extern unsigned int cpu_khz;
extern unsigned int tsc_khz;
extern unsigned int tsc_early_khz;
extern int tsc_clocksource_reliable;
extern bool tsc_async_resets;

static inline cycles_t get_cycles(void)
{
	return rdtsc();
}

/* Ordered TSC read (load fence before RDTSC). */
extern u64 read_tsc_ordered(void);

void tsc_early_init(void);
void tsc_init(void);
int init_tsc_clocksource(void);
void mark_tsc_unstable(const char *reason);
int check_tsc_unstable(void);
void mark_tsc_async_resets(const char *reason);
int unsynchronized_tsc(void);
void recalibrate_cpu_khz(void);
unsigned long native_calibrate_cpu_early(void);
unsigned long native_calibrate_tsc(void);
unsigned long native_calibrate_cpu(void);
unsigned long calibrate_delay_is_known(void);

u64 native_sched_clock(void);
u64 sched_clock(void);
u64 sched_clock_noinstr(void);
bool using_native_sched_clock(void);
u64 native_sched_clock_from_tsc(u64 tsc);
void set_cyc2ns_scale(unsigned long khz, int cpu, u64 tsc_now);
void tsc_save_sched_clock_state(void);
void tsc_restore_sched_clock_state(void);
bool tsc_clocksource_watchdog_disabled(void);
u64 trace_clock_x86_tsc(void);

/* TSC_ADJUST bookkeeping and the warp test between CPUs. */
bool tsc_store_and_check_tsc_adjust(bool bootcpu);
bool tsc_verify_tsc_adjust(bool resume);
void check_tsc_sync_source(int cpu);
void check_tsc_sync_target(void);
void tsc_sync_mark_tsc_unstable(void);
int start_sync_check_timer(void);

/* The TSC_ADJUST values of a CPU, and the decisions made from them. */
struct tsc_adjust_vals {
	s64 bootval;
	s64 adjusted;
};
s64 tsc_adjust_first_in_package(unsigned int cpu, s64 bootval, bool bootcpu, bool async_resets,
				bool *write_zero);
bool tsc_adjust_follow_reference(struct tsc_adjust_vals *cur, const struct tsc_adjust_vals *ref);
void tsc_adjust_get(unsigned int cpu, struct tsc_adjust_vals *v);
void tsc_adjust_set(unsigned int cpu, const struct tsc_adjust_vals *v, unsigned long nextcheck,
		    bool warned);
void tsc_sync_check_timer_run(void);
struct timer_list *tsc_sync_timer(void);

/* Pieces of the calibration, exposed for their checks. */
unsigned long pit_hpet_ptimer_calibrate_cpu(void);
bool pit_calibrate_sane(unsigned long pitcnt, unsigned long loopmin, u64 tscmin, u64 tscmax);
bool pit_matches_reference(unsigned long pit_khz, unsigned long ref_khz);
unsigned long calc_hpet_ref_period(u64 deltatsc, u64 hpet1, u64 hpet2, u32 period_fs);
unsigned long calc_pmtimer_ref(u64 deltatsc, u64 pm1, u64 pm2);
bool tsc_refined_freq_acceptable(unsigned long old_khz, unsigned long freq);
void cyc2ns_calc_scale(unsigned long khz, u32 *mul, u32 *shift);
struct clocksource *tsc_clocksource(bool early);
struct delayed_work *tsc_refine_work(void);

/*
 * CPU frequency transitions (phase before or after the change, kHz): the body of the frequency
 * transition notifier, registered when the TSC is present and not constant-rate.
 */
#define TSC_CPUFREQ_PRECHANGE	0
#define TSC_CPUFREQ_POSTCHANGE	1
enum tsc_cpufreq_action {
	TSC_CPUFREQ_NONE,
	TSC_CPUFREQ_RESCALE,
	TSC_CPUFREQ_UNSTABLE_SMP,
};
enum tsc_cpufreq_action tsc_cpufreq_decide(unsigned long phase, unsigned int old_khz,
					    unsigned int new_khz, unsigned int online);
int tsc_cpufreq_transition(unsigned long phase, unsigned int cpu, unsigned int old_khz,
			   unsigned int new_khz, bool const_loops);

/* The "tsc=" option state. */
struct tsc_options {
	int reliable;
	int no_sched_irq_time;
	int as_watchdog;
	int no_watchdog;
	int force_recalibrate;
	int unstable;
};
int tsc_parse_option(const char *str);
void tsc_get_options(struct tsc_options *o);
void tsc_set_options(const struct tsc_options *o);

/* The TSC-deadline clock event devices follow a new tsc_khz (local APIC code). */
void lapic_update_tsc_freq(void);
