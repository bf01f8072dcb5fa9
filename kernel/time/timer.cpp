/*
 * Kernel timers before the timer wheel: rounding of expiry times to whole seconds, one list of
 * armed timers that each CPU's tick runs the expired ones of, and the tick's per-CPU work
 * (update_process_times()).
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
 * tick of that CPU runs them (run_local_timers()).  A timer whose callback runs is that CPU's
 * running_timer, which timer_delete_sync() waits on.
 */
#include <norvu/spinlock.h>
#include <norvu/list.h>
#include <norvu/bug.h>
#include <norvu/cpumask.h>
#include <norvu/hrtimer.h>
#include <norvu/percpu.h>
#include <norvu/preempt.h>
#include <arch/processor.h>
#include <norvu/sched/task.h>

static HLIST_HEAD(armed_timers);
static DEFINE_RAW_SPINLOCK(armed_timers_lock);
static DEFINE_PER_CPU(struct timer_list *, running_timer);

static void detach_timer_locked(struct timer_list *timer)
{
	if (timer_pending(timer)) {
		hlist_del(&timer->entry);
		timer->entry.pprev = NULL;
	}
}

static void enqueue_timer_locked(struct timer_list *timer, int cpu)
{
	timer->flags = (timer->flags & ~TIMER_BASEMASK) | ((u32)cpu & TIMER_CPUMASK);
	hlist_add_head(&timer->entry, &armed_timers);
}

void add_timer_on(struct timer_list *timer, int cpu)
{
	unsigned long flags;

	raw_spin_lock_irqsave(&armed_timers_lock, flags);
	detach_timer_locked(timer);
	enqueue_timer_locked(timer, cpu);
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
	enqueue_timer_locked(timer, raw_smp_processor_id());
	raw_spin_unlock_irqrestore(&armed_timers_lock, flags);
	return was_pending;
}

void add_timer(struct timer_list *timer)
{
	if (WARN_ON_ONCE(timer_pending(timer)))
		return;
	mod_timer(timer, timer->expires);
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

static bool timer_running_locked(const struct timer_list *timer)
{
	int cpu;

	for_each_possible_cpu(cpu)
		if (READ_ONCE(per_cpu(running_timer, cpu)) == timer)
			return true;
	return false;
}

/* Disarms @timer unless its callback runs: 1 or 0 as it was armed, -1 while it runs. */
static int try_to_del_timer_sync(struct timer_list *timer, bool shutdown)
{
	unsigned long flags;
	int ret = -1;

	raw_spin_lock_irqsave(&armed_timers_lock, flags);
	if (!timer_running_locked(timer)) {
		ret = timer_pending(timer);
		detach_timer_locked(timer);
		if (shutdown)
			timer->function = NULL;
	}
	raw_spin_unlock_irqrestore(&armed_timers_lock, flags);
	return ret;
}

static int __timer_delete_sync(struct timer_list *timer, bool shutdown)
{
	int ret;

	/* Waiting in interrupt context could wait on the interrupted callback: never done. */
	WARN_ON_ONCE(in_hardirq() && !(timer->flags & TIMER_IRQSAFE));

	/* A callback that re-arms its timer is waited for, then the timer is disarmed. */
	while ((ret = try_to_del_timer_sync(timer, shutdown)) < 0)
		cpu_relax();
	return ret;
}

int timer_delete_sync(struct timer_list *timer)
{
	return __timer_delete_sync(timer, false);
}

int timer_shutdown_sync(struct timer_list *timer)
{
	return __timer_delete_sync(timer, true);
}

/* The first expired timer that this CPU runs, detached; NULL when none is due. */
static struct timer_list *take_expired_timer_locked(int cpu, unsigned long now)
{
	struct timer_list *timer;

	hlist_for_each_entry(timer, &armed_timers, entry) {
		int tcpu = (int)(timer->flags & TIMER_CPUMASK);

		if (tcpu != cpu && cpu_online((unsigned int)tcpu))
			continue;
		if (!time_after_eq(now, timer->expires))
			continue;
		detach_timer_locked(timer);
		return timer;
	}
	return NULL;
}

static void run_timers(void)
{
	int cpu = raw_smp_processor_id();
	unsigned long now = jiffies;
	struct timer_list *timer;
	unsigned long flags;

	raw_spin_lock_irqsave(&armed_timers_lock, flags);
	while ((timer = take_expired_timer_locked(cpu, now))) {
		void (*fn)(struct timer_list *) = timer->function;

		if (!fn)
			continue;
		/* The callback may re-arm or delete its timer: it runs with the list unlocked. */
		WRITE_ONCE(per_cpu(running_timer, cpu), timer);
		raw_spin_unlock(&armed_timers_lock);
		fn(timer);
		raw_spin_lock(&armed_timers_lock);
		WRITE_ONCE(per_cpu(running_timer, cpu), NULL);

		/* Re-armed already due: it runs at the next tick, not over and over in this one. */
		if (timer_pending(timer) && time_after_eq(now, timer->expires))
			break;
	}
	raw_spin_unlock_irqrestore(&armed_timers_lock, flags);
}

void run_local_timers(void)
{
	hrtimer_run_queues();
	run_timers();
}

void update_process_times(int user_tick)
{
	/* CPU-time accounting by tick (user or system) comes with the accounting code. */
	(void)user_tick;
	run_local_timers();
	sched_tick();
}
