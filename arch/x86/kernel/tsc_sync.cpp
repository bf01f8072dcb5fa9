/*
 * TSC synchronisation: the TSC_ADJUST bookkeeping that keeps the CPUs of a package in step and
 * undoes firmware changes, its periodic check, and the warp test between a starting CPU and an
 * online one.
 */
#include <norvu/kernel.h>
#include <norvu/init.h>
#include <norvu/printk.h>
#include <norvu/percpu.h>
#include <norvu/cpumask.h>
#include <norvu/smp.h>
#include <norvu/jiffies.h>
#include <norvu/timer.h>
#include <norvu/atomic.h>
#include <norvu/spinlock.h>
#include <norvu/bug.h>
#include <arch/tsc.h>
#include <arch/cpufeature.h>
#include <arch/msr.h>
#include <arch/msr-index.h>
#include <arch/processor.h>
#include <arch/topology.h>

#define FW_BUG_PREFIX	"[Firmware Bug]: "

struct tsc_adjust {
	s64 bootval;
	s64 adjusted;
	unsigned long nextcheck;
	bool warned;
};

static DEFINE_PER_CPU(struct tsc_adjust, tsc_adjust);
static struct timer_list tsc_sync_check_timer;

/* Sockets reset asynchronously: socket 0 may carry a non-zero TSC_ADJUST. */
bool tsc_async_resets;

void mark_tsc_async_resets(const char *reason)
{
	if (tsc_async_resets)
		return;
	tsc_async_resets = true;
	pr_info("tsc: Marking TSC async resets true due to %s\n", reason);
}

/* Restores TSC_ADJUST when it changed; true when it was restored. */
bool tsc_verify_tsc_adjust(bool resume)
{
	struct tsc_adjust *adj = this_cpu_ptr(&tsc_adjust);
	s64 curval;

	if (!boot_cpu_has(X86_FEATURE_TSC_ADJUST))
		return false;

	/* Skip unnecessary error messages if TSC already unstable */
	if (check_tsc_unstable())
		return false;

	/* Rate limit the MSR check */
	if (!resume && time_before(jiffies, adj->nextcheck))
		return false;

	adj->nextcheck = jiffies + HZ;

	rdmsrq(MSR_IA32_TSC_ADJUST, curval);
	if (adj->adjusted == curval)
		return false;

	/* Restore the original value */
	wrmsrq(MSR_IA32_TSC_ADJUST, (u64)adj->adjusted);

	if (!adj->warned || resume) {
		pr_warn(FW_BUG_PREFIX "TSC ADJUST differs: CPU%u %lld --> %lld. Restoring\n",
			raw_smp_processor_id(), adj->adjusted, curval);
		adj->warned = true;
	}
	return true;
}

/* Ten minutes at the 1000 Hz tick. */
#define SYNC_CHECK_INTERVAL	(HZ * 600)

static void tsc_sync_check_timer_fn(struct timer_list *unused)
{
	int next_cpu;

	tsc_verify_tsc_adjust(false);

	/* Run the check for all onlined CPUs in turn */
	next_cpu = (int)cpumask_next(raw_smp_processor_id(), cpu_online_mask);
	if (next_cpu >= (int)nr_cpu_ids)
		next_cpu = (int)cpumask_first(cpu_online_mask);

	tsc_sync_check_timer.expires += SYNC_CHECK_INTERVAL;
	add_timer_on(&tsc_sync_check_timer, next_cpu);
}

/* One round of the periodic check (the timer's own body). */
void tsc_sync_check_timer_run(void)
{
	tsc_sync_check_timer_fn(&tsc_sync_check_timer);
}

struct timer_list *tsc_sync_timer(void)
{
	return &tsc_sync_check_timer;
}

int __init start_sync_check_timer(void)
{
	if (!boot_cpu_has(X86_FEATURE_TSC_ADJUST) || tsc_clocksource_reliable)
		return 0;

	timer_setup(&tsc_sync_check_timer, tsc_sync_check_timer_fn, 0);
	tsc_sync_check_timer.expires = jiffies + SYNC_CHECK_INTERVAL;
	add_timer_on(&tsc_sync_check_timer, raw_smp_processor_id());
	return 0;
}

/*
 * The first CPU of a package decides its TSC_ADJUST: the boot CPU's must be 0 unless the
 * sockets are reset asynchronously; a hot-added package keeps its (compensating) value.
 * Returns the value to use.
 */
s64 tsc_adjust_first_in_package(unsigned int cpu, s64 bootval, bool bootcpu, bool async_resets,
				bool *write_zero)
{
	*write_zero = false;
	if (bootcpu && bootval != 0) {
		if (!async_resets) {
			pr_warn(FW_BUG_PREFIX "TSC ADJUST: CPU%u: %lld force to 0\n", cpu, bootval);
			*write_zero = true;
			return 0;
		}
		pr_info("TSC ADJUST: CPU%u: %lld NOT forced to 0\n", cpu, bootval);
	}
	return bootval;
}

/*
 * A later CPU of a package takes the reference CPU's adjusted value; returns true when it
 * must be written.
 */
bool tsc_adjust_follow_reference(struct tsc_adjust_vals *cur, const struct tsc_adjust_vals *ref)
{
	static bool differs_reported;

	if (cur->bootval != ref->bootval && !differs_reported) {
		differs_reported = true;
		pr_warn(FW_BUG_PREFIX "TSC ADJUST differs within socket(s), fixing all errors\n");
	}
	if (cur->bootval != ref->adjusted) {
		cur->adjusted = ref->adjusted;
		return true;
	}
	return false;
}

bool tsc_store_and_check_tsc_adjust(bool bootcpu)
{
	struct tsc_adjust *ref, *cur = this_cpu_ptr(&tsc_adjust);
	unsigned int refcpu, cpu = raw_smp_processor_id();
	const struct cpumask *mask;
	s64 bootval;

	if (!boot_cpu_has(X86_FEATURE_TSC_ADJUST))
		return false;

	rdmsrq(MSR_IA32_TSC_ADJUST, bootval);
	cur->bootval = bootval;
	cur->nextcheck = jiffies + HZ;
	cur->warned = false;
	cur->adjusted = bootval;

	/* Another CPU of this package, when the sibling map is set up. */
	mask = topology_core_cpumask(cpu);
	refcpu = nr_cpu_ids;
	if (mask) {
		unsigned int c;

		for_each_cpu(c, mask) {
			if (c != cpu) {
				refcpu = c;
				break;
			}
		}
	}

	if (refcpu >= nr_cpu_ids) {
		bool write_zero;

		cur->adjusted = tsc_adjust_first_in_package(cpu, bootval, bootcpu,
							    tsc_async_resets, &write_zero);
		if (write_zero)
			wrmsrq(MSR_IA32_TSC_ADJUST, 0);
		return false;
	}

	ref = per_cpu_ptr(&tsc_adjust, refcpu);
	{
		struct tsc_adjust_vals c = { cur->bootval, cur->adjusted };
		const struct tsc_adjust_vals r = { ref->bootval, ref->adjusted };

		if (tsc_adjust_follow_reference(&c, &r)) {
			cur->adjusted = c.adjusted;
			wrmsrq(MSR_IA32_TSC_ADJUST, (u64)cur->adjusted);
		}
	}
	/* The package was forced in sync: no warp test needed. */
	return true;
}

void tsc_adjust_get(unsigned int cpu, struct tsc_adjust_vals *v)
{
	v->bootval = per_cpu(tsc_adjust, cpu).bootval;
	v->adjusted = per_cpu(tsc_adjust, cpu).adjusted;
}

void tsc_adjust_set(unsigned int cpu, const struct tsc_adjust_vals *v, unsigned long nextcheck,
		    bool warned)
{
	per_cpu(tsc_adjust, cpu).bootval = v->bootval;
	per_cpu(tsc_adjust, cpu).adjusted = v->adjusted;
	per_cpu(tsc_adjust, cpu).nextcheck = nextcheck;
	per_cpu(tsc_adjust, cpu).warned = warned;
}

/* ---- The warp test between a starting CPU and an online one ----------------------------- */

static atomic_t start_count;
static atomic_t stop_count;
static atomic_t test_runs;

static DEFINE_RAW_SPINLOCK(sync_lock);
static u64 last_tsc;
static u64 max_warp;
static int nr_warps;
static int random_warps;

/* Both CPUs read the TSC under one lock and look for time going backwards. */
static u64 check_tsc_warp(unsigned int timeout_ms)
{
	u64 start, now, prev, end, cur_max_warp = 0;
	int i, cur_warps = 0;

	start = rdtsc_ordered();
	end = start + (u64)tsc_khz * timeout_ms;

	for (i = 0; ; i++) {
		raw_spin_lock(&sync_lock);
		prev = last_tsc;
		now = rdtsc_ordered();
		last_tsc = now;
		raw_spin_unlock(&sync_lock);

		if (unlikely(!(i & 7))) {
			if (now > end || i > 10000000)
				break;
		}
		if (unlikely(prev > now)) {
			raw_spin_lock(&sync_lock);
			max_warp = max(max_warp, prev - now);
			cur_max_warp = max_warp;
			if (cur_warps != nr_warps)
				random_warps++;
			nr_warps++;
			cur_warps = nr_warps;
			raw_spin_unlock(&sync_lock);
		}
	}
	WARN(!(now - start), "Warning: zero tsc calibration delta: %lld [max: %lld]\n",
	     (long long)(now - start), (long long)(end - start));
	return cur_max_warp;
}

static inline unsigned int loop_timeout(int cpu)
{
	return (cpumask_weight(topology_core_cpumask(cpu)) > 1) ? 2 : 20;
}

static bool tsc_sync_skip(void)
{
	return tsc_clocksource_reliable || check_tsc_unstable();
}

static unsigned int sync_target_cpu;
static bool sync_skip_target;

void tsc_sync_mark_tsc_unstable(void)
{
	mark_tsc_unstable("check_tsc_sync_source failed");
}

/* Source side: runs on an online CPU while @cpu starts. */
void check_tsc_sync_source(int cpu)
{
	int cpus = 2;

	if (tsc_sync_skip())
		return;

	/* One run with TSC_ADJUST to compensate the target, else a single try. */
	atomic_set(&test_runs, boot_cpu_has(X86_FEATURE_TSC_ADJUST) ? 3 : 1);
retry:
	/* Wait for the target to start or to skip the test. */
	while (atomic_read(&start_count) != cpus - 1) {
		if (READ_ONCE(sync_skip_target)) {
			WRITE_ONCE(sync_skip_target, false);
			return;
		}
		cpu_relax();
	}

	/* Trigger the target to continue into the measurement too. */
	atomic_inc(&start_count);

	check_tsc_warp(loop_timeout(cpu));

	while (atomic_read(&stop_count) != cpus - 1)
		cpu_relax();

	/*
	 * Success ends the runs; a failure uses up one run, and random warps (which no
	 * compensation can fix) end them at once.
	 */
	if (!nr_warps) {
		atomic_set(&test_runs, 0);
	} else if (atomic_dec_and_test(&test_runs) || random_warps) {
		atomic_set(&test_runs, 0);
		pr_warn("TSC synchronization [CPU#%d -> CPU#%u]:\n", raw_smp_processor_id(), cpu);
		if (random_warps)
			pr_warn("TSC warped randomly between CPUs\n");
		else
			pr_warn("Measured %Ld cycles TSC warp between CPUs, turning off TSC clock.\n",
				(long long)max_warp);
		tsc_sync_mark_tsc_unstable();
	}

	/* Reset it - just in case we boot another CPU later: */
	atomic_set(&start_count, 0);
	random_warps = 0;
	nr_warps = 0;
	max_warp = 0;
	last_tsc = 0;

	/* Let the target continue with the bootup: */
	atomic_inc(&stop_count);

	/* Another run after the target compensated its TSC_ADJUST. */
	if (atomic_read(&test_runs) > 0)
		goto retry;
}

/* Target side: runs on the starting CPU. */
void check_tsc_sync_target(void)
{
	struct tsc_adjust *cur = this_cpu_ptr(&tsc_adjust);
	unsigned int cpu = raw_smp_processor_id();
	u64 cur_max_warp, gbl_max_warp;
	int cpus = 2;

	if (tsc_sync_skip())
		return;

	/* A package forced in sync by TSC_ADJUST needs no test. */
	if (tsc_store_and_check_tsc_adjust(false)) {
		WRITE_ONCE(sync_target_cpu, cpu);
		WRITE_ONCE(sync_skip_target, true);
		return;
	}

retry:
	atomic_inc(&start_count);
	while (atomic_read(&start_count) != cpus)
		cpu_relax();

	cur_max_warp = check_tsc_warp(loop_timeout((int)cpu));
	gbl_max_warp = max_warp;

	atomic_inc(&stop_count);
	while (atomic_read(&stop_count) != cpus)
		cpu_relax();

	/* Reset it for the next sync test: */
	atomic_set(&stop_count, 0);

	/* Without TSC_ADJUST, or a retry already done, nothing can be compensated. */
	if (!atomic_read(&test_runs))
		return;
	if (!boot_cpu_has(X86_FEATURE_TSC_ADJUST))
		return;

	/*
	 * A warp seen by this CPU means its TSC is behind: move it forward; otherwise the
	 * source saw the warp and this TSC is ahead.
	 */
	if (!cur_max_warp)
		cur_max_warp = (u64)(-(s64)gbl_max_warp);

	cur->adjusted += (s64)cur_max_warp;
	pr_warn("TSC ADJUST compensate: CPU%u observed %lld warp. Adjust: %lld\n", cpu,
		(long long)cur_max_warp, cur->adjusted);
	wrmsrq(MSR_IA32_TSC_ADJUST, (u64)cur->adjusted);
	goto retry;
}
