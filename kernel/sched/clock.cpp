/*
 * The scheduler clock.
 *
 * Stable: sched_clock() + __sched_clock_offset, one read and one addition.  Unstable: each
 * CPU's filtered clock, which follows the raw clock from its last tick, is anchored to
 * ktime_get() (+ __gtod_offset) at every tick, never goes backwards and never runs more than
 * one tick ahead of its anchor.  Records are updated lock-free, by compare-exchange of their
 * clock word; only their own CPU stamps tick_raw and tick_gtod, with interrupts off.
 *
 * Times are compared by signed difference, so that values that wrap still order correctly.
 */
#include <norvu/sched/clock.h>
#include <norvu/atomic.h>
#include <norvu/barrier.h>
#include <norvu/compiler.h>
#include <norvu/cpumask.h>
#include <norvu/irqflags.h>
#include <norvu/jiffies.h>
#include <norvu/preempt.h>
#include <norvu/printk.h>
#include <norvu/smp.h>
#include <norvu/timekeeping.h>
#include <norvu/workqueue.h>

/* One tick at 1000 Hz. */
#define SCHED_CLOCK_TICK_NSEC	1000000ULL

DEFINE_PER_CPU(struct sched_clock_data, sched_clock_data);

u64 __sched_clock_offset;
u64 __gtod_offset;
int __sched_clock_stable_early = 1;
DEFINE_STATIC_KEY_FALSE(__sched_clock_stable);
DEFINE_STATIC_KEY_FALSE(sched_clock_running);

static bool sched_clock_irqtime;

static void __sched_clock_work(struct work_struct *work);
static DECLARE_WORK(sched_clock_work, __sched_clock_work);

static inline struct sched_clock_data *this_scd(void)
{
	return this_cpu_ptr(&sched_clock_data);
}

static inline struct sched_clock_data *cpu_sdc(int cpu)
{
	return per_cpu_ptr(&sched_clock_data, cpu);
}

/* The later and the earlier of two times, by signed difference. */
static inline u64 wrap_max(u64 x, u64 y)
{
	return (s64)(x - y) > 0 ? x : y;
}

static inline u64 wrap_min(u64 x, u64 y)
{
	return (s64)(x - y) < 0 ? x : y;
}

int sched_clock_stable(void)
{
	return static_branch_likely(&__sched_clock_stable);
}

static int sched_clock_running_level(void)
{
	return static_key_count(&sched_clock_running.key);
}

/* Interrupts off: this CPU's record takes the current global and raw times. */
static void __scd_stamp(struct sched_clock_data *scd)
{
	WRITE_ONCE(scd->tick_gtod, ktime_get_ns());
	WRITE_ONCE(scd->tick_raw, sched_clock());
}

/* Interrupts off: stamp, and make the unstable clock agree with the stable one here. */
static void __sched_clock_gtod_offset(void)
{
	struct sched_clock_data *scd = this_scd();

	__scd_stamp(scd);
	WRITE_ONCE(__gtod_offset, (scd->tick_raw + __sched_clock_offset) - scd->tick_gtod);
}

static void __set_sched_clock_stable(void)
{
	struct sched_clock_data *scd;
	unsigned long flags;

	local_irq_save(flags);
	scd = this_scd();
	/* The stable clock continues from the unstable one. */
	WRITE_ONCE(__sched_clock_offset, (scd->tick_gtod + __gtod_offset) - scd->tick_raw);
	local_irq_restore(flags);

	pr_info("sched_clock: Marking stable (%lld, %lld)->(%lld, %lld)\n",
		(long long)scd->tick_gtod, (long long)__gtod_offset, (long long)scd->tick_raw,
		(long long)__sched_clock_offset);

	static_branch_enable(&__sched_clock_stable);
}

/*
 * The switch to unstable.  Every CPU's record starts from this CPU's current clock, so that a
 * task moving between CPUs never sees time go back.
 */
static void __sched_clock_work(struct work_struct *work)
{
	struct sched_clock_data *scd, snap;
	unsigned long flags;
	int cpu;

	(void)work;
	preempt_disable();
	local_irq_save(flags);
	scd = this_scd();
	/*
	 * __gtod_offset is recomputed from this stamp: an offset left from an earlier stamp
	 * would put the clock back by however much the raw clock gained on the global one since.
	 */
	__sched_clock_gtod_offset();
	WRITE_ONCE(scd->clock, scd->tick_gtod + __gtod_offset);
	snap = *scd;
	local_irq_restore(flags);
	preempt_enable();

	for_each_possible_cpu(cpu) {
		struct sched_clock_data *other = cpu_sdc(cpu);

		WRITE_ONCE(other->tick_raw, snap.tick_raw);
		WRITE_ONCE(other->tick_gtod, snap.tick_gtod);
		WRITE_ONCE(other->clock, snap.clock);
	}

	pr_warn("TSC found unstable after boot, most likely due to broken BIOS. Use 'tsc=unstable'.\n");
	pr_info("sched_clock: Marking unstable (%lld, %lld)<-(%lld, %lld)\n",
		(long long)snap.tick_gtod, (long long)__gtod_offset, (long long)snap.tick_raw,
		(long long)__sched_clock_offset);

	static_branch_disable(&__sched_clock_stable);
}

void clear_sched_clock_stable(void)
{
	WRITE_ONCE(__sched_clock_stable_early, 0);

	smp_mb();	/* pairs with sched_clock_init_late() */

	/* Before late start-up the early flag alone keeps the clock from becoming stable. */
	if (sched_clock_running_level() >= 2 && sched_clock_stable())
		schedule_work(&sched_clock_work);
}

/* Brings @scd up to date from the raw clock and returns its clock. */
static __always_inline u64 sched_clock_local(struct sched_clock_data *scd, u64 now)
{
	u64 clock, old_clock, min_clock, max_clock, gtod;
	s64 delta;

	for (;;) {
		delta = (s64)(now - READ_ONCE(scd->tick_raw));
		if (unlikely(delta < 0))
			delta = 0;

		old_clock = READ_ONCE(scd->clock);
		gtod = READ_ONCE(scd->tick_gtod) + READ_ONCE(__gtod_offset);

		/*
		 * The clock follows the raw clock from the last tick, but is at least the
		 * anchor and the last value returned, and at most one tick past the anchor
		 * (or the last value, if that is later).
		 */
		clock = gtod + (u64)delta;
		min_clock = wrap_max(gtod, old_clock);
		max_clock = wrap_max(old_clock, gtod + SCHED_CLOCK_TICK_NSEC);

		clock = wrap_max(clock, min_clock);
		clock = wrap_min(clock, max_clock);

		if (try_cmpxchg(&scd->clock, &old_clock, clock))
			return clock;
		/* Another update came between: read everything again. */
		now = sched_clock();
	}
}

/* Reads @scd from this CPU: both clocks end at the later of the two. */
static u64 sched_clock_remote(struct sched_clock_data *scd)
{
	struct sched_clock_data *my_scd = this_scd();
	u64 this_clock, remote_clock;
	u64 *ptr, old_val, val;

	sched_clock_local(my_scd, sched_clock());
	for (;;) {
		this_clock = READ_ONCE(my_scd->clock);
		remote_clock = READ_ONCE(scd->clock);

		/* Move whichever is behind forward to the other. */
		if (likely((s64)(remote_clock - this_clock) < 0)) {
			ptr = &scd->clock;
			old_val = remote_clock;
			val = this_clock;
		} else {
			ptr = &my_scd->clock;
			old_val = this_clock;
			val = remote_clock;
		}
		if (try_cmpxchg(ptr, &old_val, val))
			return val;
	}
}

u64 sched_clock_cpu(int cpu)
{
	struct sched_clock_data *scd;
	u64 clock;

	if (sched_clock_stable())
		return sched_clock() + READ_ONCE(__sched_clock_offset);

	if (!static_branch_likely(&sched_clock_running))
		return sched_clock();

	preempt_disable_notrace();
	scd = cpu_sdc(cpu);
	if (cpu != smp_processor_id())
		clock = sched_clock_remote(scd);
	else
		clock = sched_clock_local(scd, sched_clock());
	preempt_enable_notrace();

	return clock;
}

u64 local_clock_noinstr(void)
{
	if (static_branch_likely(&__sched_clock_stable))
		return sched_clock_noinstr() + READ_ONCE(__sched_clock_offset);

	if (!static_branch_likely(&sched_clock_running))
		return sched_clock_noinstr();

	return sched_clock_local(this_scd(), sched_clock_noinstr());
}

u64 local_clock(void)
{
	u64 now;

	preempt_disable_notrace();
	now = local_clock_noinstr();
	preempt_enable_notrace();
	return now;
}

u64 running_clock(void)
{
	return local_clock();
}

void sched_clock_tick(void)
{
	struct sched_clock_data *scd;

	if (sched_clock_stable())
		return;

	if (!static_branch_likely(&sched_clock_running))
		return;

	scd = this_scd();
	__scd_stamp(scd);
	sched_clock_local(scd, sched_clock());
}

void sched_clock_tick_stable(void)
{
	unsigned long flags;

	if (!sched_clock_stable())
		return;

	/* Keep the unstable clock's offset current, for a switch later. */
	local_irq_save(flags);
	__sched_clock_gtod_offset();
	local_irq_restore(flags);
}

void sched_clock_idle_sleep_event(void)
{
	sched_clock_cpu(smp_processor_id());
}

void sched_clock_idle_wakeup_event(void)
{
	unsigned long flags;

	if (sched_clock_stable())
		return;

	if (unlikely(timekeeping_suspended))
		return;

	local_irq_save(flags);
	sched_clock_tick();
	local_irq_restore(flags);
}

void sched_clock_init(void)
{
	unsigned long flags;

	/* Interrupts stay as the caller has them: start-up runs with them off. */
	local_irq_save(flags);
	__sched_clock_gtod_offset();
	local_irq_restore(flags);

	static_branch_inc(&sched_clock_running);
}

int sched_clock_init_late(void)
{
	static_branch_inc(&sched_clock_running);

	/* Pairs with clear_sched_clock_stable(): either it sees level 2 or we see its report. */
	smp_mb();

	if (READ_ONCE(__sched_clock_stable_early))
		__set_sched_clock_stable();

	return 0;
}

void enable_sched_clock_irqtime(void)
{
	WRITE_ONCE(sched_clock_irqtime, true);
}

void disable_sched_clock_irqtime(void)
{
	WRITE_ONCE(sched_clock_irqtime, false);
}

bool sched_clock_irqtime_enabled(void)
{
	return READ_ONCE(sched_clock_irqtime);
}
