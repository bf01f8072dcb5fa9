/*
 * Platform timer start-up: the late-time-init sequence, the global timer (HPET, else PIT) and
 * its interrupt 0 handler, and the profiling PC.
 */
#include <norvu/kernel.h>
#include <norvu/init.h>
#include <norvu/printk.h>
#include <norvu/clockchips.h>
#include <arch/apic.h>
#include <arch/cpufeature.h>
#include <arch/delay.h>
#include <arch/hpet.h>
#include <arch/i8253.h>
#include <arch/ptrace.h>
#include <arch/time.h>
#include <arch/tsc.h>
#include <arch/x86_init.h>

void (*late_time_init)(void);

unsigned long profile_pc(void *regs)
{
	return ((struct pt_regs *)regs)->ip;
}

/* Interrupt 0: the global clock event device's tick. */
int timer_interrupt(int irq, void *dev_id)
{
	if (global_clock_event && global_clock_event->event_handler)
		global_clock_event->event_handler(global_clock_event);
	return 1;	/* handled */
}

static bool legacy_timer_requested;

bool legacy_timer_installed(void)
{
	return legacy_timer_requested;
}

/*
 * Timer class, never balanced, polled by "irqpoll", kept across suspend, never threaded, and
 * one-shot handling when a sharer of the line needs it.
 */
#define TIMER_IRQ_FLAGS		0x215A00UL
static_assert(TIMER_IRQ_FLAGS == (0x200 | 0x800 | 0x1000 | 0x4000 | 0x10000 | 0x200000));

static void __init setup_default_timer_irq(void)
{
	/* Interrupt 0 is requested once the interrupt core offers request_irq(). */
	legacy_timer_requested = false;
}

/* Default timer init function */
void __init hpet_time_init(void)
{
	if (!hpet_enable()) {
		if (!pit_timer_init())
			return;
	}
	setup_default_timer_irq();
}

void __init x86_late_time_init(void)
{
	/* The interrupt mode decides whether the PIT must be set up. */
	apic_intr_mode_select();

	/* Setup the legacy timers */
	x86_init.timers.timer_init();

	/* The APIC driver, the boot CPU's local APIC, the ESR. */
	apic_intr_mode_init();

	tsc_init();

	if (boot_cpu_has(X86_FEATURE_WAITPKG))
		use_tpause_delay();
}

/* The timer set-up runs later, from late_time_init, once the memory allocators work. */
void __init time_init(void)
{
	late_time_init = x86_late_time_init;
}
