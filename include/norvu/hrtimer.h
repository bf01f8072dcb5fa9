/*
 * High-resolution timers: a callback at an absolute or relative time in nanoseconds.
 *
 * Least form: each CPU keeps its armed timers in a time-ordered queue, and the tick of that CPU
 * (1000 Hz) runs the expired ones, so a timer fires up to one millisecond late (never early).
 * Hard and soft timers both run from the tick, in hard-interrupt context.  Every clock reads
 * the monotonic clock (ktime_get()).  A timer is queued on the CPU that starts it, pinned or
 * not.  hrtimer_is_hres_active() says so: false.
 */
#pragma once

#include <norvu/types.h>
#include <norvu/ktime.h>
#include <norvu/timekeeping.h>
#include <norvu/timerqueue.h>

enum hrtimer_mode {
	HRTIMER_MODE_ABS	= 0x00,
	HRTIMER_MODE_REL	= 0x01,
	HRTIMER_MODE_PINNED	= 0x02,
	HRTIMER_MODE_SOFT	= 0x04,
	HRTIMER_MODE_HARD	= 0x08,

	HRTIMER_MODE_ABS_PINNED		= HRTIMER_MODE_ABS | HRTIMER_MODE_PINNED,
	HRTIMER_MODE_REL_PINNED		= HRTIMER_MODE_REL | HRTIMER_MODE_PINNED,
	HRTIMER_MODE_ABS_SOFT		= HRTIMER_MODE_ABS | HRTIMER_MODE_SOFT,
	HRTIMER_MODE_REL_SOFT		= HRTIMER_MODE_REL | HRTIMER_MODE_SOFT,
	HRTIMER_MODE_ABS_PINNED_SOFT	= HRTIMER_MODE_ABS_PINNED | HRTIMER_MODE_SOFT,
	HRTIMER_MODE_REL_PINNED_SOFT	= HRTIMER_MODE_REL_PINNED | HRTIMER_MODE_SOFT,
	HRTIMER_MODE_ABS_HARD		= HRTIMER_MODE_ABS | HRTIMER_MODE_HARD,
	HRTIMER_MODE_REL_HARD		= HRTIMER_MODE_REL | HRTIMER_MODE_HARD,
	HRTIMER_MODE_ABS_PINNED_HARD	= HRTIMER_MODE_ABS_PINNED | HRTIMER_MODE_HARD,
	HRTIMER_MODE_REL_PINNED_HARD	= HRTIMER_MODE_REL_PINNED | HRTIMER_MODE_HARD,
};

/* What a callback returns: stop, or run again at the expiry it has set (hrtimer_forward). */
enum hrtimer_restart {
	HRTIMER_NORESTART,
	HRTIMER_RESTART,
};

/* state: bit 0 while queued. */
#define HRTIMER_STATE_INACTIVE	0x00
#define HRTIMER_STATE_ENQUEUED	0x01

struct hrtimer {
	struct timerqueue_node node;	/* node.expires: the expiry */
	ktime_t _softexpires;		/* the earliest expiry (slack before node.expires) */
	enum hrtimer_restart (*function)(struct hrtimer *);
	clockid_t clockid;
	int cpu;			/* the CPU whose queue holds it */
	u8 state;
	u8 is_rel;
	u8 is_soft;
	u8 is_hard;
};

/* Time resolution of the timers' clock, nanoseconds. */
extern unsigned int hrtimer_resolution;

void hrtimer_setup(struct hrtimer *timer, enum hrtimer_restart (*function)(struct hrtimer *),
		   clockid_t clock_id, enum hrtimer_mode mode);
void hrtimer_setup_on_stack(struct hrtimer *timer,
			    enum hrtimer_restart (*function)(struct hrtimer *),
			    clockid_t clock_id, enum hrtimer_mode mode);
static inline void destroy_hrtimer_on_stack(struct hrtimer *timer)
{
	(void)timer;
}

/*
 * Arms (or re-arms) @timer at @tim, absolute or relative to now as @mode says, to expire
 * between @tim and @tim + @range_ns.  A relative time saturates at KTIME_MAX.
 */
void hrtimer_start_range_ns(struct hrtimer *timer, ktime_t tim, u64 range_ns,
			    const enum hrtimer_mode mode);

static inline void hrtimer_start(struct hrtimer *timer, ktime_t tim,
				 const enum hrtimer_mode mode)
{
	hrtimer_start_range_ns(timer, tim, 0, mode);
}

/* 1 if it removed a pending timer, 0 if the timer was not queued, -1 if its callback runs. */
int hrtimer_try_to_cancel(struct hrtimer *timer);

/* Disarms @timer, waiting for a running callback; returns whether it was queued. */
int hrtimer_cancel(struct hrtimer *timer);

/* Queued, or its callback runs. */
bool hrtimer_active(const struct hrtimer *timer);

static inline bool hrtimer_is_queued(const struct hrtimer *timer)
{
	return __atomic_load_n(&timer->state, __ATOMIC_RELAXED) & HRTIMER_STATE_ENQUEUED;
}

bool hrtimer_callback_running(const struct hrtimer *timer);

static inline bool hrtimer_is_hres_active(const struct hrtimer *timer)
{
	(void)timer;
	return false;
}

/*
 * Moves the expiry forward by whole @intervals until it is after @now; returns how many (0 when
 * @now is before the expiry).  For a timer that is not queued (typically from its callback).
 */
u64 hrtimer_forward(struct hrtimer *timer, ktime_t now, ktime_t interval);

/* The current time of @timer's clock. */
ktime_t hrtimer_cb_get_time(const struct hrtimer *timer);

static inline u64 hrtimer_forward_now(struct hrtimer *timer, ktime_t interval)
{
	return hrtimer_forward(timer, hrtimer_cb_get_time(timer), interval);
}

static inline void hrtimer_set_expires(struct hrtimer *timer, ktime_t time)
{
	timer->node.expires = time;
	timer->_softexpires = time;
}

static inline void hrtimer_set_expires_range_ns(struct hrtimer *timer, ktime_t time, u64 delta)
{
	timer->_softexpires = time;
	timer->node.expires = ktime_add_safe(time, ns_to_ktime(delta));
}

static inline void hrtimer_add_expires_ns(struct hrtimer *timer, u64 ns)
{
	timer->node.expires = ktime_add_safe(timer->node.expires, (ktime_t)ns);
	timer->_softexpires = ktime_add_safe(timer->_softexpires, (ktime_t)ns);
}

static inline ktime_t hrtimer_get_expires(const struct hrtimer *timer)
{
	return timer->node.expires;
}

static inline ktime_t hrtimer_get_softexpires(const struct hrtimer *timer)
{
	return timer->_softexpires;
}

static inline void hrtimer_start_expires(struct hrtimer *timer, enum hrtimer_mode mode)
{
	u64 delta = (u64)(timer->node.expires - timer->_softexpires);

	hrtimer_start_range_ns(timer, timer->_softexpires, delta, mode);
}

/* Time left until the expiry (negative once past). */
static inline ktime_t hrtimer_get_remaining(const struct hrtimer *timer)
{
	return ktime_sub(hrtimer_get_expires(timer), hrtimer_cb_get_time(timer));
}

/* From the tick, interrupts off: runs this CPU's expired timers. */
void hrtimer_run_queues(void);
