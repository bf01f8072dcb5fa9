/*
 * High-resolution timers, least form: per-CPU queues ordered by expiry, run from the tick.
 *
 * The expiry is checked at each tick of the queue's CPU, so a timer fires within one tick
 * (1 ms at 1000 Hz) after its time, never before.  One lock serialises every queue: there is
 * one ticking CPU today, and it keeps moving a timer between queues simple.  A callback runs
 * with the lock dropped, as its CPU's `running` timer; hrtimer_cancel() waits while it runs.
 */
#include <norvu/hrtimer.h>
#include <norvu/bug.h>
#include <norvu/cpumask.h>
#include <norvu/percpu.h>
#include <norvu/smp.h>
#include <norvu/spinlock.h>
#include <norvu/string.h>
#include <arch/processor.h>

struct hrtimer_cpu_base {
	struct timerqueue_head active;
	struct hrtimer *running;
};

static DEFINE_PER_CPU(struct hrtimer_cpu_base, hrtimer_bases);
static DEFINE_RAW_SPINLOCK(hrtimer_lock);

unsigned int hrtimer_resolution = 1;

void hrtimer_setup(struct hrtimer *timer, enum hrtimer_restart (*function)(struct hrtimer *),
		   clockid_t clock_id, enum hrtimer_mode mode)
{
	WARN_ON_ONCE(!function);
	memset(timer, 0, sizeof(*timer));
	timerqueue_init(&timer->node);
	timer->function = function;
	timer->clockid = clock_id;
	timer->cpu = -1;
	timer->state = HRTIMER_STATE_INACTIVE;
	timer->is_rel = (mode & HRTIMER_MODE_REL) != 0;
	timer->is_soft = (mode & HRTIMER_MODE_SOFT) != 0;
	timer->is_hard = (mode & HRTIMER_MODE_HARD) != 0;
}

void hrtimer_setup_on_stack(struct hrtimer *timer,
			    enum hrtimer_restart (*function)(struct hrtimer *),
			    clockid_t clock_id, enum hrtimer_mode mode)
{
	hrtimer_setup(timer, function, clock_id, mode);
}

ktime_t hrtimer_cb_get_time(const struct hrtimer *timer)
{
	(void)timer;
	return ktime_get();
}

static struct hrtimer_cpu_base *cpu_base_of(int cpu)
{
	return per_cpu_ptr(&hrtimer_bases, cpu);
}

static void enqueue_hrtimer_locked(struct hrtimer *timer, int cpu)
{
	timer->cpu = cpu;
	timerqueue_add(&cpu_base_of(cpu)->active, &timer->node);
	__atomic_store_n(&timer->state, (u8)HRTIMER_STATE_ENQUEUED, __ATOMIC_RELAXED);
}

static bool remove_hrtimer_locked(struct hrtimer *timer)
{
	if (!(timer->state & HRTIMER_STATE_ENQUEUED))
		return false;
	timerqueue_del(&cpu_base_of(timer->cpu)->active, &timer->node);
	__atomic_store_n(&timer->state, (u8)HRTIMER_STATE_INACTIVE, __ATOMIC_RELAXED);
	return true;
}

static bool hrtimer_running_locked(const struct hrtimer *timer)
{
	int cpu;

	for_each_possible_cpu(cpu)
		if (READ_ONCE(cpu_base_of(cpu)->running) == timer)
			return true;
	return false;
}

void hrtimer_start_range_ns(struct hrtimer *timer, ktime_t tim, u64 range_ns,
			    const enum hrtimer_mode mode)
{
	unsigned long flags;

	if (mode & HRTIMER_MODE_REL)
		tim = ktime_add_safe(tim < 0 ? 0 : tim, hrtimer_cb_get_time(timer));

	raw_spin_lock_irqsave(&hrtimer_lock, flags);
	remove_hrtimer_locked(timer);
	hrtimer_set_expires_range_ns(timer, tim, range_ns);
	enqueue_hrtimer_locked(timer, raw_smp_processor_id());
	raw_spin_unlock_irqrestore(&hrtimer_lock, flags);
}

int hrtimer_try_to_cancel(struct hrtimer *timer)
{
	unsigned long flags;
	int ret;

	/* Neither queued nor running: nothing to lock for. */
	if (!hrtimer_active(timer))
		return 0;

	raw_spin_lock_irqsave(&hrtimer_lock, flags);
	if (hrtimer_running_locked(timer))
		ret = -1;
	else
		ret = remove_hrtimer_locked(timer) ? 1 : 0;
	raw_spin_unlock_irqrestore(&hrtimer_lock, flags);
	return ret;
}

int hrtimer_cancel(struct hrtimer *timer)
{
	int ret;

	while ((ret = hrtimer_try_to_cancel(timer)) < 0)
		cpu_relax();
	return ret;
}

bool hrtimer_callback_running(const struct hrtimer *timer)
{
	unsigned long flags;
	bool running;

	raw_spin_lock_irqsave(&hrtimer_lock, flags);
	running = hrtimer_running_locked(timer);
	raw_spin_unlock_irqrestore(&hrtimer_lock, flags);
	return running;
}

bool hrtimer_active(const struct hrtimer *timer)
{
	unsigned long flags;
	bool active;

	raw_spin_lock_irqsave(&hrtimer_lock, flags);
	active = (timer->state & HRTIMER_STATE_ENQUEUED) || hrtimer_running_locked(timer);
	raw_spin_unlock_irqrestore(&hrtimer_lock, flags);
	return active;
}

u64 hrtimer_forward(struct hrtimer *timer, ktime_t now, ktime_t interval)
{
	u64 orun = 1;
	ktime_t delta;

	delta = ktime_sub(now, hrtimer_get_expires(timer));
	if (delta < 0)
		return 0;

	/* A queued timer would sit in its queue at the old expiry. */
	if (WARN_ON_ONCE(timer->state & HRTIMER_STATE_ENQUEUED))
		return 0;

	if (interval < (ktime_t)hrtimer_resolution)
		interval = hrtimer_resolution;

	if (unlikely(delta >= interval)) {
		s64 incr = ktime_to_ns(interval);

		orun = (u64)(delta / incr);
		hrtimer_add_expires_ns(timer, (u64)incr * orun);
		if (hrtimer_get_expires(timer) > now)
			return orun;
		/* Landed exactly on now: one more interval. */
		orun++;
	}
	hrtimer_add_expires_ns(timer, (u64)interval);
	return orun;
}

void hrtimer_run_queues(void)
{
	int cpu = raw_smp_processor_id();
	struct hrtimer_cpu_base *base = cpu_base_of(cpu);
	struct timerqueue_node *node;
	unsigned long flags;
	ktime_t now = ktime_get();

	raw_spin_lock_irqsave(&hrtimer_lock, flags);
	while ((node = timerqueue_getnext(&base->active))) {
		struct hrtimer *timer = container_of(node, struct hrtimer, node);
		enum hrtimer_restart (*fn)(struct hrtimer *) = timer->function;
		enum hrtimer_restart restart;

		if (now < hrtimer_get_softexpires(timer))
			break;

		remove_hrtimer_locked(timer);
		WRITE_ONCE(base->running, timer);
		raw_spin_unlock(&hrtimer_lock);
		restart = fn(timer);
		raw_spin_lock(&hrtimer_lock);

		/* Unless the callback started it again itself, a restart queues it here. */
		if (restart != HRTIMER_NORESTART && !(timer->state & HRTIMER_STATE_ENQUEUED))
			enqueue_hrtimer_locked(timer, cpu);
		WRITE_ONCE(base->running, NULL);

		/* A timer restarted without moving past now waits for the next tick. */
		if ((timer->state & HRTIMER_STATE_ENQUEUED) &&
		    now >= hrtimer_get_softexpires(timer))
			break;
	}
	raw_spin_unlock_irqrestore(&hrtimer_lock, flags);
}
