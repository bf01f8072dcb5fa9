/*
 * Per-task delay accounting.  Records are not allocated yet (no task has one), so the
 * accounting below runs only for a task that was given one.
 */
#include <norvu/delayacct.h>
#include <norvu/sched.h>
#include <norvu/sched/clock.h>

DEFINE_STATIC_KEY_FALSE(delayacct_key);
int delayacct_on;

/* Adds the time since *start to *total, counts it and keeps the extremes. */
static void delayacct_end(raw_spinlock_t *lock, u64 *start, u64 *total, u32 *count, u64 *max,
			  u64 *min)
{
	s64 ns = (s64)(local_clock() - *start);
	unsigned long flags;

	if (ns > 0) {
		raw_spin_lock_irqsave(lock, flags);
		*total += (u64)ns;
		(*count)++;
		if ((u64)ns > *max)
			*max = (u64)ns;
		if (*min == 0 || (u64)ns < *min)
			*min = (u64)ns;
		raw_spin_unlock_irqrestore(lock, flags);
	}
}

void __delayacct_blkio_start(void)
{
	current->delays->blkio_start = local_clock();
}

void __delayacct_blkio_end(struct task_struct *p)
{
	struct task_delay_info *d = p->delays;

	delayacct_end(&d->lock, &d->blkio_start, &d->blkio_delay, &d->blkio_count,
		      &d->blkio_delay_max, &d->blkio_delay_min);
}

void __delayacct_irq(struct task_struct *task, u32 delta)
{
	struct task_delay_info *d = task->delays;
	unsigned long flags;

	raw_spin_lock_irqsave(&d->lock, flags);
	d->irq_delay += delta;
	d->irq_count++;
	if (delta > d->irq_delay_max)
		d->irq_delay_max = delta;
	if (delta && (!d->irq_delay_min || delta < d->irq_delay_min))
		d->irq_delay_min = delta;
	raw_spin_unlock_irqrestore(&d->lock, flags);
}
