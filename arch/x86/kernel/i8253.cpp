/*
 * The 8253/8254 PIT as a clock event device: channel 0 in periodic mode 2 or one-shot mode 4,
 * driving interrupt 0.
 */
#include <norvu/kernel.h>
#include <norvu/init.h>
#include <norvu/clockchips.h>
#include <norvu/smp.h>
#include <norvu/spinlock.h>
#include <arch/i8253.h>
#include <arch/apic.h>
#include <arch/tsc.h>
#include <arch/cpufeature.h>
#include <arch/delay.h>
#include <arch/io.h>

DEFINE_RAW_SPINLOCK(i8253_lock);

/* Zero the counter on shutdown; some hypervisors keep counting otherwise. */
bool i8253_clear_counter_on_shutdown = true;

static int pit_shutdown(struct clock_event_device *evt)
{
	unsigned long flags;

	raw_spin_lock_irqsave(&i8253_lock, flags);
	outb(0x30, PIT_MODE);
	if (i8253_clear_counter_on_shutdown) {
		outb(0, PIT_CH0);
		outb(0, PIT_CH0);
	}
	raw_spin_unlock_irqrestore(&i8253_lock, flags);
	return 0;
}

static int pit_set_oneshot(struct clock_event_device *evt)
{
	unsigned long flags;

	raw_spin_lock_irqsave(&i8253_lock, flags);
	outb(0x38, PIT_MODE);
	raw_spin_unlock_irqrestore(&i8253_lock, flags);
	return 0;
}

static int pit_set_periodic(struct clock_event_device *evt)
{
	unsigned long flags;

	raw_spin_lock_irqsave(&i8253_lock, flags);
	/* binary, mode 2, LSB/MSB, ch 0 */
	outb(0x34, PIT_MODE);
	outb(PIT_LATCH & 0xff, PIT_CH0);
	outb(PIT_LATCH >> 8, PIT_CH0);
	raw_spin_unlock_irqrestore(&i8253_lock, flags);
	return 0;
}

static int pit_next_event(unsigned long delta, struct clock_event_device *evt)
{
	unsigned long flags;

	raw_spin_lock_irqsave(&i8253_lock, flags);
	outb(delta & 0xff, PIT_CH0);
	outb((delta >> 8) & 0xff, PIT_CH0);
	raw_spin_unlock_irqrestore(&i8253_lock, flags);
	return 0;
}

static constexpr struct clock_event_device i8253_clockevent_init(void)
{
	struct clock_event_device evt{};

	evt.name = "pit";
	evt.features = CLOCK_EVT_FEAT_PERIODIC;
	evt.set_state_shutdown = pit_shutdown;
	evt.set_state_periodic = pit_set_periodic;
	evt.set_next_event = pit_next_event;
	return evt;
}

static struct clock_event_device i8253_clockevent = i8253_clockevent_init();

void clockevent_i8253_disable(void)
{
	unsigned long flags;

	raw_spin_lock_irqsave(&i8253_lock, flags);
	/* Mode 0 with no count loaded: the output stays low, no interrupt. */
	outb(0x30, PIT_MODE);
	if (i8253_clear_counter_on_shutdown) {
		outb(0, PIT_CH0);
		outb(0, PIT_CH0);
	}
	raw_spin_unlock_irqrestore(&i8253_lock, flags);
}

bool __init clockevent_i8253_init(bool oneshot)
{
	if (oneshot) {
		i8253_clockevent.features |= CLOCK_EVT_FEAT_ONESHOT;
		i8253_clockevent.set_state_oneshot = pit_set_oneshot;
	}
	i8253_clockevent.cpumask = cpumask_of(raw_smp_processor_id());
	/* A 16-bit counter; below 0xF the interrupt may come before the write ends. */
	clockevents_config_and_register(&i8253_clockevent, PIT_TICK_RATE, 0xF, 0x7FFF);
	return true;
}

/*
 * The local APIC timer can replace the PIT only when it runs in deep idle states (ARAT), its
 * rate is known without measuring it against the PIT, and the APIC routes interrupts.
 */
static bool apic_timer_replaces_pit(void)
{
	if (!boot_cpu_has(X86_FEATURE_APIC))
		return false;
	if (apic_intr_mode == APIC_PIC || apic_intr_mode == APIC_VIRTUAL_WIRE_NO_CONFIG)
		return false;
	if (!boot_cpu_has(X86_FEATURE_ARAT))
		return false;
	if (!tsc_khz || !cpu_khz)
		return false;
	if (boot_cpu_has(X86_FEATURE_TSC_DEADLINE_TIMER))
		return true;
	return lapic_timer_period != 0;
}

/* The PIT is needed without a TSC, and whenever the local APIC timer cannot run alone. */
static bool use_pit(void)
{
	if (!boot_cpu_has(X86_FEATURE_TSC))
		return true;
	return !apic_timer_replaces_pit();
}

bool __init pit_timer_init(void)
{
	if (!use_pit()) {
		/* Don't leave it running when the local APIC timer does the work. */
		clockevent_i8253_disable();
		return false;
	}
	clockevent_i8253_init(true);
	global_clock_event = &i8253_clockevent;
	return true;
}
