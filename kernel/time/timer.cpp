/*
 * Timer-wheel services that need no wheel: rounding of expiry times to whole seconds.
 */
#include <norvu/jiffies.h>
#include <norvu/smp.h>
#include <norvu/timer.h>

static unsigned long round_jiffies_common(unsigned long j, int cpu, bool force_up)
{
	unsigned long original = j;
	unsigned long rem;

	/*
	 * Skew each processor's second by 3 jiffies per processor number, round, and undo the
	 * skew: processors then do not all fire on the same tick.
	 */
	j += cpu * 3;
	rem = j % HZ;

	/*
	 * Less than a quarter second past a whole second: round down (unless asked to round
	 * up), otherwise up.
	 */
	if (rem < HZ / 4 && !force_up)
		j = j - rem;
	else
		j = j - rem + HZ;
	j -= cpu * 3;

	/* Rounding down must not move a timer into the past. */
	return time_is_after_jiffies(j) ? j : original;
}

/* The relative forms round the absolute time, then hand back the distance from now. */
static unsigned long round_jiffies_relative_common(unsigned long j, int cpu, bool force_up)
{
	unsigned long j0 = jiffies;

	return round_jiffies_common(j + j0, cpu, force_up) - j0;
}

unsigned long __round_jiffies(unsigned long j, int cpu)
{
	return round_jiffies_common(j, cpu, false);
}

unsigned long __round_jiffies_relative(unsigned long j, int cpu)
{
	return round_jiffies_relative_common(j, cpu, false);
}

unsigned long round_jiffies(unsigned long j)
{
	return round_jiffies_common(j, raw_smp_processor_id(), false);
}

unsigned long round_jiffies_relative(unsigned long j)
{
	return round_jiffies_relative_common(j, raw_smp_processor_id(), false);
}

unsigned long __round_jiffies_up(unsigned long j, int cpu)
{
	return round_jiffies_common(j, cpu, true);
}

unsigned long __round_jiffies_up_relative(unsigned long j, int cpu)
{
	return round_jiffies_relative_common(j, cpu, true);
}

unsigned long round_jiffies_up(unsigned long j)
{
	return round_jiffies_common(j, raw_smp_processor_id(), true);
}

unsigned long round_jiffies_up_relative(unsigned long j)
{
	return round_jiffies_relative_common(j, raw_smp_processor_id(), true);
}

/*
 * Arming without a wheel: armed timers wait on one list with their expiry and CPU until the
 * tick runs them (run_expired_timers(), from the tick once it exists).
 */
#include <norvu/spinlock.h>
#include <norvu/list.h>

static HLIST_HEAD(armed_timers);
static DEFINE_RAW_SPINLOCK(armed_timers_lock);

static void detach_timer_locked(struct timer_list *timer)
{
	if (timer_pending(timer)) {
		hlist_del(&timer->entry);
		timer->entry.pprev = NULL;
	}
}

void add_timer_on(struct timer_list *timer, int cpu)
{
	unsigned long flags;

	raw_spin_lock_irqsave(&armed_timers_lock, flags);
	detach_timer_locked(timer);
	timer->flags = (timer->flags & ~TIMER_BASEMASK) | ((u32)cpu & TIMER_CPUMASK);
	hlist_add_head(&timer->entry, &armed_timers);
	raw_spin_unlock_irqrestore(&armed_timers_lock, flags);
}

int mod_timer(struct timer_list *timer, unsigned long expires)
{
	unsigned long flags;
	int was_pending;

	raw_spin_lock_irqsave(&armed_timers_lock, flags);
	was_pending = timer_pending(timer);
	detach_timer_locked(timer);
	timer->expires = expires;
	hlist_add_head(&timer->entry, &armed_timers);
	raw_spin_unlock_irqrestore(&armed_timers_lock, flags);
	return was_pending;
}

int timer_delete(struct timer_list *timer)
{
	unsigned long flags;
	int was_pending;

	raw_spin_lock_irqsave(&armed_timers_lock, flags);
	was_pending = timer_pending(timer);
	detach_timer_locked(timer);
	raw_spin_unlock_irqrestore(&armed_timers_lock, flags);
	return was_pending;
}
