/*
 * Kernel timers: a function called once a given jiffies value has passed.
 *
 * Armed timers wait on one list (the timer wheel comes later); the tick runs the expired ones
 * of its CPU from run_local_timers(), in interrupt context, one callback at a time with the
 * list unlocked.  The work-queue code keeps the expiry of a delayed work item in its timer and
 * fires it itself.
 */
#pragma once

#include <norvu/types.h>
#include <norvu/list.h>
#include <norvu/kernel.h>

struct timer_list {
	/* Link on the list of armed timers; unhashed (pprev null) while not armed. */
	struct hlist_node entry;
	unsigned long expires;
	void (*function)(struct timer_list *);
	u32 flags;
};

/* Timer flags: the low bits name the CPU the timer is queued on. */
#define TIMER_CPUMASK		0x0003FFFF
#define TIMER_MIGRATING		0x00040000
#define TIMER_BASEMASK		(TIMER_CPUMASK | TIMER_MIGRATING)
#define TIMER_DEFERRABLE	0x00080000	/* need not wake an idle CPU */
#define TIMER_PINNED		0x00100000	/* stays on the CPU it was armed on */
#define TIMER_IRQSAFE		0x00200000	/* runs with interrupts disabled */
#define TIMER_INIT_FLAGS	(TIMER_DEFERRABLE | TIMER_PINNED | TIMER_IRQSAFE)

#define __TIMER_INITIALIZER(_function, _flags) {				\
		.entry = { .next = NULL, .pprev = NULL },			\
		.expires = 0,							\
		.function = (_function),					\
		.flags = (_flags),						\
	}

#define DEFINE_TIMER(_name, _function)						\
	struct timer_list _name = __TIMER_INITIALIZER(_function, 0)

static inline void timer_setup(struct timer_list *timer, void (*func)(struct timer_list *),
			       unsigned int flags)
{
	timer->entry.next = NULL;
	timer->entry.pprev = NULL;
	timer->expires = 0;
	timer->function = func;
	timer->flags = flags & TIMER_INIT_FLAGS;
}

/* Whether the timer is armed. */
static inline int timer_pending(const struct timer_list *timer)
{
	return READ_ONCE(timer->entry.pprev) != NULL;
}

/*
 * Arming: add_timer_on() arms @timer (expiry already set) to run on @cpu; mod_timer() re-arms
 * it for @expires and returns whether it was armed; timer_delete() disarms it.
 */
void add_timer_on(struct timer_list *timer, int cpu);
int mod_timer(struct timer_list *timer, unsigned long expires);
int timer_delete(struct timer_list *timer);

/* Arms @timer (expiry already set) on this CPU. */
void add_timer(struct timer_list *timer);

/*
 * Disarms @timer and waits until its callback, if running, has returned; returns whether it
 * was armed.  Not from interrupt context, nor from the callback itself.  The _shutdown form
 * also clears the callback, so that the timer cannot be armed again until timer_setup().
 */
int timer_delete_sync(struct timer_list *timer);
int timer_shutdown_sync(struct timer_list *timer);

/*
 * From the tick, interrupts off: runs the expired timers armed on this CPU (or on a CPU that
 * is not online) and the expired high-resolution timers.
 */
void run_local_timers(void);

/* The tick's per-CPU work: timers, then the scheduler tick.  @user_tick: it hit user mode. */
void update_process_times(int user_tick);

/* The structure embedding a timer, from the timer a callback receives. */
#define timer_container_of(var, callback_timer, timer_fieldname)		\
	container_of(callback_timer, __typeof__(*var), timer_fieldname)
#define from_timer(var, callback_timer, timer_fieldname)			\
	timer_container_of(var, callback_timer, timer_fieldname)

/*
 * Rounding of expiry times to whole seconds, so that timers that need not be exact expire
 * together and wake an idle processor less often.  Each processor's second is skewed by three
 * jiffies per processor number so that they do not all fire on the same tick.  A time that
 * would round into the past is returned unchanged; the _up forms always round up.  The
 * relative forms take and return a delay from now; the __ forms name the processor.
 */
unsigned long __round_jiffies(unsigned long j, int cpu);
unsigned long __round_jiffies_relative(unsigned long j, int cpu);
unsigned long round_jiffies(unsigned long j);
unsigned long round_jiffies_relative(unsigned long j);
unsigned long __round_jiffies_up(unsigned long j, int cpu);
unsigned long __round_jiffies_up_relative(unsigned long j, int cpu);
unsigned long round_jiffies_up(unsigned long j);
unsigned long round_jiffies_up_relative(unsigned long j);
