/*
 * The timekeeper, least form: the monotonic clock ktime_get().
 *
 * The clock is a base in nanoseconds plus the cycles of the current clock source since the
 * base was taken, converted with the mult/shift the base was taken with.  Whenever the source
 * or its conversion changes, the base moves to the current time under the old conversion, so
 * the clock continues without a jump.  Without any source the base follows sched_clock().
 * Every reading is checked against the last one returned, so the clock never goes backwards
 * whatever the sources do.
 */
#include <norvu/timekeeping.h>
#include <norvu/clocksource.h>
#include <norvu/sched/clock.h>
#include <norvu/spinlock.h>
#include <norvu/time.h>

int timekeeping_suspended;

static struct {
	struct clocksource *cs;	/* the source the base was taken from, or NULL */
	u64 cycle_last;		/* its count at the base */
	u32 mult;
	u32 shift;
	u64 base_ns;		/* the clock at the base */
	u64 last_ns;		/* the last value returned */
	u64 raw_last;		/* without a source: sched_clock() at the base */
} tk;

static DEFINE_RAW_SPINLOCK(timekeeper_lock);

static u64 tk_cycles_to_ns(u64 cycles, u32 mult, u32 shift)
{
	return (u64)(((__uint128_t)cycles * mult) >> shift);
}

/* The clock now, with the base moved to now when @rebase or when the source changed. */
static u64 timekeeping_advance(bool rebase)
{
	struct clocksource *cs = clocksource_current();
	u64 now;

	if (!tk.cs) {
		u64 raw = sched_clock();

		now = tk.base_ns + ((s64)(raw - tk.raw_last) > 0 ? raw - tk.raw_last : 0);
		tk.base_ns = now;
		tk.raw_last = raw;
	} else {
		u64 cycles = tk.cs->read(tk.cs);

		now = tk.base_ns +
		      tk_cycles_to_ns((cycles - tk.cycle_last) & tk.cs->mask, tk.mult, tk.shift);
		if (rebase || cs != tk.cs || tk.cs->mult != tk.mult || tk.cs->shift != tk.shift) {
			tk.base_ns = now;
			tk.cycle_last = cycles;
		}
	}

	if (cs != tk.cs) {
		tk.cs = cs;
		if (cs) {
			tk.cycle_last = cs->read(cs);
			tk.mult = cs->mult;
			tk.shift = cs->shift;
		} else {
			tk.raw_last = sched_clock();
		}
		tk.base_ns = now;
	} else if (cs && (cs->mult != tk.mult || cs->shift != tk.shift)) {
		tk.mult = cs->mult;
		tk.shift = cs->shift;
	}

	if ((s64)(now - tk.last_ns) < 0)
		now = tk.last_ns;
	tk.last_ns = now;
	return now;
}

ktime_t ktime_get(void)
{
	unsigned long flags;
	u64 now;

	raw_spin_lock_irqsave(&timekeeper_lock, flags);
	now = timekeeping_advance(false);
	raw_spin_unlock_irqrestore(&timekeeper_lock, flags);
	return (ktime_t)now;
}

void ktime_get_ts64(struct timespec64 *ts)
{
	u64 ns = (u64)ktime_get();

	ts->tv_sec = (time64_t)(ns / NSEC_PER_SEC);
	ts->tv_nsec = (long)(ns % NSEC_PER_SEC);
}

void update_wall_time(void)
{
	unsigned long flags;

	raw_spin_lock_irqsave(&timekeeper_lock, flags);
	timekeeping_advance(true);
	raw_spin_unlock_irqrestore(&timekeeper_lock, flags);
}
