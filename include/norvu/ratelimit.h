/*
 * Rate limiting: a ratelimit_state lets a noisy path go ahead at most `burst` times per
 * `interval` jiffies and counts the calls it held back.  ___ratelimit() (through __ratelimit(),
 * which passes the caller's function name) answers 1 to go ahead and 0 to stay quiet, and
 * reports the held-back count once the window in which they happened has passed.  It never
 * waits, so it may be called in any context.
 */
#pragma once

#include <norvu/types.h>
#include <norvu/atomic.h>
#include <norvu/jiffies.h>
#include <norvu/printk.h>
#include <norvu/spinlock.h>

#define DEFAULT_RATELIMIT_INTERVAL	(5 * HZ)
#define DEFAULT_RATELIMIT_BURST		10

/* The owner reports the held-back count itself when it releases the state. */
#define RATELIMIT_REPORT_ON_RELEASE	(1U << 0)
/* A window has been started: begin and rs_n_left are valid. */
#define RATELIMIT_WINDOW_ARMED		(1U << 1)

struct ratelimit_state {
	raw_spinlock_t lock;		/* only ever tried, with interrupts disabled */
	int interval;			/* jiffies; 0: never limit */
	int burst;			/* calls per window; 0 with an interval: always limit */
	atomic_t rs_n_left;		/* calls still allowed in this window */
	atomic_t missed;		/* held-back calls not yet reported */
	unsigned int flags;
	unsigned long begin;		/* jiffies at the start of this window */
};

#define RATELIMIT_STATE_INIT_FLAGS(name, interval_init, burst_init, flags_init) {	\
		.lock = __RAW_SPIN_LOCK_UNLOCKED(name.lock),			\
		.interval = (interval_init),					\
		.burst = (burst_init),						\
		.rs_n_left = ATOMIC_INIT(0),					\
		.missed = ATOMIC_INIT(0),					\
		.flags = (flags_init),						\
		.begin = 0,							\
	}

#define RATELIMIT_STATE_INIT(name, interval_init, burst_init)			\
	RATELIMIT_STATE_INIT_FLAGS(name, interval_init, burst_init, 0)

#define RATELIMIT_STATE_INIT_DISABLED						\
	RATELIMIT_STATE_INIT(ratelimit_state, 0, DEFAULT_RATELIMIT_BURST)

#define DEFINE_RATELIMIT_STATE(name, interval_init, burst_init)			\
	struct ratelimit_state name = RATELIMIT_STATE_INIT(name, interval_init, burst_init)

static inline void ratelimit_state_init(struct ratelimit_state *rs, int interval, int burst)
{
	raw_spin_lock_init(&rs->lock);
	rs->interval = interval;
	rs->burst = burst;
	atomic_set(&rs->rs_n_left, 0);
	atomic_set(&rs->missed, 0);
	rs->flags = 0;
	rs->begin = 0;
}

static inline void ratelimit_default_init(struct ratelimit_state *rs)
{
	ratelimit_state_init(rs, DEFAULT_RATELIMIT_INTERVAL, DEFAULT_RATELIMIT_BURST);
}

static inline void ratelimit_set_flags(struct ratelimit_state *rs, unsigned long flags)
{
	rs->flags = (unsigned int)flags;
}

static inline void ratelimit_state_inc_miss(struct ratelimit_state *rs)
{
	atomic_inc(&rs->missed);
}

static inline int ratelimit_state_get_miss(struct ratelimit_state *rs)
{
	return atomic_read(&rs->missed);
}

/* Takes the held-back count, leaving 0. */
static inline int ratelimit_state_reset_miss(struct ratelimit_state *rs)
{
	return atomic_xchg(&rs->missed, 0);
}

/*
 * Releases a state whose owner reports the held-back count itself: prints it under @name
 * (the owner's name for the messages) when calls were held back.
 */
static inline void ratelimit_state_report_release(struct ratelimit_state *rs, const char *name)
{
	int m;

	if (!(rs->flags & RATELIMIT_REPORT_ON_RELEASE))
		return;
	m = ratelimit_state_reset_miss(rs);
	if (m)
		pr_warn("%s: %d output lines suppressed due to ratelimiting\n", name, m);
}

int ___ratelimit(struct ratelimit_state *rs, const char *func);
#define __ratelimit(state)	___ratelimit(state, __func__)

/* One limit shared by every caller of printk_ratelimit(). */
extern struct ratelimit_state printk_ratelimit_state;
int __printk_ratelimit(const char *func);
#define printk_ratelimit()	__printk_ratelimit(__func__)

#ifndef printk_ratelimited
/* printk() at most DEFAULT_RATELIMIT_BURST times per DEFAULT_RATELIMIT_INTERVAL per call site. */
#define printk_ratelimited(fmt, ...) ({						\
	static DEFINE_RATELIMIT_STATE(_rs, DEFAULT_RATELIMIT_INTERVAL,		\
				      DEFAULT_RATELIMIT_BURST);			\
	if (__ratelimit(&_rs))							\
		printk(fmt, ##__VA_ARGS__);					\
})

#define pr_emerg_ratelimited(fmt, ...)					\
	printk_ratelimited(KERN_EMERG pr_fmt(fmt), ##__VA_ARGS__)
#define pr_alert_ratelimited(fmt, ...)					\
	printk_ratelimited(KERN_ALERT pr_fmt(fmt), ##__VA_ARGS__)
#define pr_crit_ratelimited(fmt, ...)					\
	printk_ratelimited(KERN_CRIT pr_fmt(fmt), ##__VA_ARGS__)
#define pr_err_ratelimited(fmt, ...)					\
	printk_ratelimited(KERN_ERR pr_fmt(fmt), ##__VA_ARGS__)
#define pr_warn_ratelimited(fmt, ...)					\
	printk_ratelimited(KERN_WARNING pr_fmt(fmt), ##__VA_ARGS__)
#define pr_notice_ratelimited(fmt, ...)					\
	printk_ratelimited(KERN_NOTICE pr_fmt(fmt), ##__VA_ARGS__)
#define pr_info_ratelimited(fmt, ...)					\
	printk_ratelimited(KERN_INFO pr_fmt(fmt), ##__VA_ARGS__)
#endif
