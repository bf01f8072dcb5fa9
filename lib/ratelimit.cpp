/*
 * Rate limiting of noisy paths.
 *
 * ___ratelimit() only ever tries the state's lock.  The holder starts and refills windows; a
 * caller that finds the lock busy decides from rs_n_left alone, which it consumes with an
 * atomic decrement, so rs_n_left may dip below zero for a moment and a negative result of the
 * decrement means that nothing was left.
 */
#include <norvu/ratelimit.h>
#include <norvu/bug.h>
#include <norvu/irqflags.h>
#include <norvu/jiffies.h>
#include <norvu/printk.h>

/* Consumes one call of the window's allowance; false when none is left. */
static bool take_one(struct ratelimit_state *rs)
{
	return atomic_read(&rs->rs_n_left) > 0 && atomic_dec_return(&rs->rs_n_left) >= 0;
}

int ___ratelimit(struct ratelimit_state *rs, const char *func)
{
	/* Owners change these without the lock: read each once. */
	int interval = READ_ONCE(rs->interval);
	int burst = READ_ONCE(rs->burst);
	unsigned long flags;
	int ret = 0;

	if (interval <= 0 || burst <= 0) {
		WARN_ONCE(interval < 0 || burst < 0,
			  "Negative interval (%d) or burst (%d): Uninitialized ratelimit_state structure?\n",
			  interval, burst);
		ret = interval == 0 || burst > 0;
		/* Disarm, so that enabling the limiter again starts a fresh window. */
		if ((READ_ONCE(rs->flags) & RATELIMIT_WINDOW_ARMED) && (interval || burst)) {
			local_irq_save(flags);
			if (raw_spin_trylock(&rs->lock)) {
				rs->flags &= ~RATELIMIT_WINDOW_ARMED;
				raw_spin_unlock(&rs->lock);
			}
			local_irq_restore(flags);
		}
		goto out;
	}

	local_irq_save(flags);
	if (!raw_spin_trylock(&rs->lock)) {
		local_irq_restore(flags);
		ret = (READ_ONCE(rs->flags) & RATELIMIT_WINDOW_ARMED) && take_one(rs);
		goto out;
	}

	if (!(rs->flags & RATELIMIT_WINDOW_ARMED)) {
		rs->begin = jiffies;
		rs->flags |= RATELIMIT_WINDOW_ARMED;
		atomic_set(&rs->rs_n_left, rs->burst);
	}

	if (time_is_before_jiffies(rs->begin + interval)) {
		atomic_set(&rs->rs_n_left, rs->burst);
		rs->begin = jiffies;
		if (!(rs->flags & RATELIMIT_REPORT_ON_RELEASE)) {
			int missed = atomic_xchg(&rs->missed, 0);

			if (missed)
				pr_warn("%s: %d callbacks suppressed\n", func, missed);
		}
	}

	ret = take_one(rs);
	raw_spin_unlock(&rs->lock);
	local_irq_restore(flags);
out:
	if (!ret)
		atomic_inc(&rs->missed);
	return ret;
}
