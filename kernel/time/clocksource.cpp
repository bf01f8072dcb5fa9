/*
 * Clock sources: registration, rating order and the unstable mark.
 *
 * The registered sources sit on one list ordered by rating; the current source is the best one
 * not marked unstable.  There is no watchdog yet: a source marked "must verify" is trusted
 * until its owner (or a failed check) marks it unstable.
 */
#include <norvu/clocksource.h>
#include <norvu/kernel.h>
#include <norvu/list.h>
#include <norvu/printk.h>
#include <norvu/spinlock.h>
#include <norvu/string.h>
#include <norvu/errno.h>
#include <norvu/bug.h>

static LIST_HEAD(clocksource_list);
static DEFINE_RAW_SPINLOCK(clocksource_lock);
static struct clocksource *curr_clocksource;

void clocks_calc_mult_shift(u32 *mult, u32 *shift, u32 from, u32 to, u32 maxsec)
{
	u64 tmp;
	u32 sft, sftacc = 32;

	/* How many bits the conversion range leaves for precision. */
	tmp = ((u64)maxsec * from) >> 32;
	while (tmp) {
		tmp >>= 1;
		sftacc--;
	}

	/* The largest shift whose multiplier still fits the accuracy bits. */
	for (sft = 32; sft > 0; sft--) {
		tmp = (u64)to << sft;
		tmp += from / 2;
		tmp /= from;
		if ((tmp >> sftacc) == 0)
			break;
	}
	*mult = (u32)tmp;
	*shift = sft;
}

static void clocksource_select_locked(void)
{
	struct clocksource *cs, *best = NULL;

	list_for_each_entry(cs, &clocksource_list, list) {
		if (cs->flags & CLOCK_SOURCE_UNSTABLE)
			continue;
		best = cs;
		break;
	}
	if (best != curr_clocksource && best)
		pr_info("clocksource: Switched to clocksource %s\n", best->name);
	curr_clocksource = best;
}

static void clocksource_enqueue(struct clocksource *cs)
{
	struct list_head *entry = &clocksource_list;
	struct clocksource *tmp;

	list_for_each_entry(tmp, &clocksource_list, list) {
		if (tmp->rating < cs->rating)
			break;
		entry = &tmp->list;
	}
	list_add(&cs->list, entry);
}

int __clocksource_register_scale(struct clocksource *cs, u32 scale, u32 freq)
{
	unsigned long flags;

	if (!cs || !cs->read || !freq || !scale)
		return -EINVAL;

	/* Conversion valid for at least 10 minutes or one wrap of the counter, if shorter. */
	{
		u64 sec = cs->mask / freq / scale;
		u32 maxsec;

		if (!sec)
			sec = 1;
		else if (sec > 600 && cs->mask > UINT32_MAX)
			sec = 600;
		maxsec = (u32)min_t(u64, sec, 600);
		clocks_calc_mult_shift(&cs->mult, &cs->shift, freq, (u32)(NSEC_PER_SEC_CS / scale),
				       maxsec * scale);
	}
	cs->freq_khz = (u32)((u64)freq * scale / 1000);
	cs->max_cycles = cs->mask;

	raw_spin_lock_irqsave(&clocksource_lock, flags);
	if (cs->registered) {
		list_del(&cs->list);
		cs->registered = false;
	}
	if (cs->enable && cs->enable(cs)) {
		raw_spin_unlock_irqrestore(&clocksource_lock, flags);
		return -EBUSY;
	}
	clocksource_enqueue(cs);
	cs->registered = true;
	clocksource_select_locked();
	raw_spin_unlock_irqrestore(&clocksource_lock, flags);
	return 0;
}

int clocksource_unregister(struct clocksource *cs)
{
	unsigned long flags;

	raw_spin_lock_irqsave(&clocksource_lock, flags);
	if (cs->registered) {
		list_del_init(&cs->list);
		cs->registered = false;
		if (cs->disable)
			cs->disable(cs);
		if (curr_clocksource == cs)
			curr_clocksource = NULL;
		clocksource_select_locked();
	}
	raw_spin_unlock_irqrestore(&clocksource_lock, flags);
	return 0;
}

void clocksource_mark_unstable(struct clocksource *cs)
{
	unsigned long flags;

	raw_spin_lock_irqsave(&clocksource_lock, flags);
	if (!(cs->flags & CLOCK_SOURCE_UNSTABLE)) {
		cs->flags &= ~CLOCK_SOURCE_VALID_FOR_HRES;
		cs->flags |= CLOCK_SOURCE_UNSTABLE;
		if (cs->registered)
			clocksource_select_locked();
	}
	raw_spin_unlock_irqrestore(&clocksource_lock, flags);
}

struct clocksource *clocksource_current(void)
{
	return READ_ONCE(curr_clocksource);
}

struct clocksource *clocksource_find(const char *name)
{
	struct clocksource *cs, *found = NULL;
	unsigned long flags;

	raw_spin_lock_irqsave(&clocksource_lock, flags);
	list_for_each_entry(cs, &clocksource_list, list) {
		if (!strcmp(cs->name, name)) {
			found = cs;
			break;
		}
	}
	raw_spin_unlock_irqrestore(&clocksource_lock, flags);
	return found;
}
