/*
 * Clock event devices: configuration from a frequency, registration and state changes.
 *
 * Each registered device is kept on one list and offered to the tick code, which makes it the
 * tick device of its CPU when it serves better than the present one (tick-common.cpp).
 */
#include <norvu/clockchips.h>
#include <norvu/clocksource.h>
#include <norvu/kernel.h>
#include <norvu/list.h>
#include <norvu/spinlock.h>
#include <norvu/errno.h>
#include <norvu/jiffies.h>
#include <norvu/smp.h>
#include <norvu/bug.h>
#include <norvu/tick.h>

static LIST_HEAD(clockevent_devices);
static DEFINE_RAW_SPINLOCK(clockevents_lock);

struct clock_event_device *global_clock_event;

static u64 cev_delta2ns(unsigned long latch, struct clock_event_device *evt, bool ismax)
{
	u64 clc = (u64)latch << evt->shift;
	u64 rnd;

	if (WARN_ON(!evt->mult))
		evt->mult = 1;
	rnd = (u64)evt->mult - 1;

	/* Overflow of the shifted latch: clamp. */
	if ((clc >> evt->shift) != (u64)latch)
		clc = ~0ULL;

	/*
	 * Round up so that programming the result back never fires early; but never round up a
	 * maximum that would then overflow the device's range.
	 */
	if ((~0ULL - clc > rnd) && (!ismax || evt->mult <= (1ULL << evt->shift)))
		clc += rnd;

	clc /= evt->mult;

	/* Deltas below a microsecond make no sense. */
	return clc > 1000 ? clc : 1000;
}

u64 clockevent_delta2ns(unsigned long latch, struct clock_event_device *evt)
{
	return cev_delta2ns(latch, evt, false);
}

static void clockevents_config(struct clock_event_device *dev, u32 freq)
{
	u64 sec;

	if (!(dev->features & CLOCK_EVT_FEAT_ONESHOT))
		return;

	/* The longest programmable time, at most 600 seconds, at least one. */
	sec = dev->max_delta_ticks / freq;
	if (!sec)
		sec = 1;
	else if (sec > 600 && dev->max_delta_ticks > 0xffffffffUL)
		sec = 600;

	clocks_calc_mult_shift(&dev->mult, &dev->shift, NSEC_PER_SEC, freq, (u32)sec);
	dev->min_delta_ns = cev_delta2ns(dev->min_delta_ticks, dev, false);
	dev->max_delta_ns = cev_delta2ns(dev->max_delta_ticks, dev, true);
}

void clockevents_register_device(struct clock_event_device *dev)
{
	unsigned long flags;

	dev->state_use_accessors = CLOCK_EVT_STATE_DETACHED;
	if (!dev->cpumask) {
		WARN_ON(num_possible_cpus() > 1);
		dev->cpumask = cpumask_of(raw_smp_processor_id());
	}

	raw_spin_lock_irqsave(&clockevents_lock, flags);
	list_add(&dev->list, &clockevent_devices);
	raw_spin_unlock_irqrestore(&clockevents_lock, flags);

	tick_check_new_device(dev);
}

void clockevents_config_and_register(struct clock_event_device *dev, u32 freq,
				     unsigned long min_delta, unsigned long max_delta)
{
	dev->min_delta_ticks = min_delta;
	dev->max_delta_ticks = max_delta;
	clockevents_config(dev, freq);
	clockevents_register_device(dev);
}

int clockevents_update_freq(struct clock_event_device *dev, u32 freq)
{
	clockevents_config(dev, freq);
	return 0;
}

int clockevents_switch_state(struct clock_event_device *dev, enum clock_event_state state)
{
	int ret = 0;

	if (clockevent_state(dev) == state)
		return 0;
	switch (state) {
	case CLOCK_EVT_STATE_DETACHED:
	case CLOCK_EVT_STATE_SHUTDOWN:
		if (dev->set_state_shutdown)
			ret = dev->set_state_shutdown(dev);
		break;
	case CLOCK_EVT_STATE_PERIODIC:
		if (!(dev->features & CLOCK_EVT_FEAT_PERIODIC))
			return -ENOSYS;
		if (dev->set_state_periodic)
			ret = dev->set_state_periodic(dev);
		break;
	case CLOCK_EVT_STATE_ONESHOT:
		if (!(dev->features & CLOCK_EVT_FEAT_ONESHOT))
			return -ENOSYS;
		if (dev->set_state_oneshot)
			ret = dev->set_state_oneshot(dev);
		break;
	case CLOCK_EVT_STATE_ONESHOT_STOPPED:
		if (WARN_ON(!clockevent_state_oneshot(dev)))
			return -EINVAL;
		if (dev->set_state_oneshot_stopped)
			ret = dev->set_state_oneshot_stopped(dev);
		break;
	}
	if (!ret)
		dev->state_use_accessors = state;
	return ret;
}

int clockevents_program_delta(struct clock_event_device *dev, u64 delta_ns)
{
	u64 clc;

	if (clockevent_state_shutdown(dev) || !dev->set_next_event)
		return -ETIME;
	delta_ns = min(delta_ns, dev->max_delta_ns);
	delta_ns = max(delta_ns, dev->min_delta_ns);
	clc = (u64)(((__uint128_t)delta_ns * dev->mult) >> dev->shift);
	return dev->set_next_event((unsigned long)clc, dev);
}

struct clock_event_device *tick_get_device_of(int cpu)
{
	struct clock_event_device *dev, *best = NULL;
	unsigned long flags;

	raw_spin_lock_irqsave(&clockevents_lock, flags);
	list_for_each_entry(dev, &clockevent_devices, list) {
		if (dev->features & CLOCK_EVT_FEAT_DUMMY)
			continue;
		if (!cpumask_test_cpu(cpu, dev->cpumask))
			continue;
		if (!best || dev->rating > best->rating)
			best = dev;
	}
	raw_spin_unlock_irqrestore(&clockevents_lock, flags);
	return best;
}
