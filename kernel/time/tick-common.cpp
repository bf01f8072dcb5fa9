/*
 * The periodic tick: choosing each CPU's tick device and handling its events.
 *
 * The handler advances the timekeeper (on the CPU that keeps time), then runs
 * update_process_times() with whether the tick interrupted user mode.  A device without a
 * periodic mode is programmed one tick ahead at each event; ticks missed meanwhile are not
 * made up (jiffies come from the TSC, not from counting ticks).
 */
#include <norvu/tick.h>
#include <norvu/clockchips.h>
#include <norvu/cpumask.h>
#include <norvu/ktime.h>
#include <norvu/smp.h>
#include <norvu/timekeeping.h>
#include <norvu/timer.h>
#include <arch/irq_regs.h>
#include <arch/ptrace.h>

DEFINE_PER_CPU(struct tick_device, tick_cpu_device);
static DEFINE_PER_CPU(unsigned long, tick_counts);

/* The CPU that advances the timekeeper; -1 until a tick device exists. */
static int tick_do_timer_cpu = -1;

unsigned long tick_count(int cpu)
{
	return READ_ONCE(per_cpu(tick_counts, cpu));
}

static void tick_periodic(int cpu)
{
	struct pt_regs *regs = get_irq_regs();

	if (READ_ONCE(tick_do_timer_cpu) == cpu)
		update_wall_time();

	WRITE_ONCE(per_cpu(tick_counts, cpu), per_cpu(tick_counts, cpu) + 1);
	update_process_times(regs ? user_mode(regs) : 0);
}

/* Programs @dev for its next tick, one tick after the last (or after now, if that passed). */
static void tick_program_next(struct clock_event_device *dev)
{
	ktime_t now = ktime_get();
	ktime_t next = dev->next_event + (ktime_t)TICK_NSEC;

	if (next <= now)
		next = now + (ktime_t)TICK_NSEC;
	dev->next_event = next;
	clockevents_program_delta(dev, (u64)(next - now));
}

void tick_handle_periodic(struct clock_event_device *dev)
{
	tick_periodic(smp_processor_id());

	if (clockevent_state_oneshot(dev))
		tick_program_next(dev);
}

static void tick_setup_periodic(struct clock_event_device *dev)
{
	dev->event_handler = tick_handle_periodic;

	if ((dev->features & CLOCK_EVT_FEAT_PERIODIC) &&
	    !clockevents_switch_state(dev, CLOCK_EVT_STATE_PERIODIC))
		return;

	/* No periodic mode: one event per tick. */
	if (clockevents_switch_state(dev, CLOCK_EVT_STATE_ONESHOT))
		return;
	dev->next_event = ktime_get();
	tick_program_next(dev);
}

void tick_check_new_device(struct clock_event_device *newdev)
{
	int cpu = smp_processor_id();
	struct tick_device *td = this_cpu_ptr(&tick_cpu_device);
	struct clock_event_device *curdev = td->evtdev;

	if (!newdev->cpumask || !cpumask_test_cpu((unsigned int)cpu, newdev->cpumask))
		return;
	if (newdev->features & CLOCK_EVT_FEAT_DUMMY)
		return;
	/* A device behind an interrupt line: its interrupt is not requested yet. */
	if (newdev->irq >= 0)
		return;
	if (!(newdev->features & (CLOCK_EVT_FEAT_PERIODIC | CLOCK_EVT_FEAT_ONESHOT)))
		return;
	if (curdev && curdev->rating >= newdev->rating)
		return;

	if (curdev) {
		clockevents_switch_state(curdev, CLOCK_EVT_STATE_SHUTDOWN);
		curdev->event_handler = NULL;
	}

	td->evtdev = newdev;
	if (READ_ONCE(tick_do_timer_cpu) < 0)
		WRITE_ONCE(tick_do_timer_cpu, cpu);
	tick_setup_periodic(newdev);
	td->mode = clockevent_state_oneshot(newdev) ? TICKDEV_MODE_ONESHOT :
						      TICKDEV_MODE_PERIODIC;
}

void tick_resume_local(void)
{
	struct tick_device *td = this_cpu_ptr(&tick_cpu_device);
	struct clock_event_device *dev = td->evtdev;

	if (!dev)
		return;
	clockevents_switch_state(dev, CLOCK_EVT_STATE_SHUTDOWN);
	tick_setup_periodic(dev);
}
