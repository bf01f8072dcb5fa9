/*
 * Sleeping with a timeout: the caller sets its sleep state, and schedule_timeout() gives up
 * the processor until a wake-up or until a timer that wakes it fires.
 */
#include <norvu/sched.h>
#include <norvu/bug.h>
#include <norvu/jiffies.h>
#include <norvu/kernel.h>
#include <norvu/printk.h>
#include <norvu/dump_stack.h>
#include <norvu/timer.h>

struct process_timer {
	struct timer_list timer;
	struct task_struct *task;
};

static void process_timeout(struct timer_list *t)
{
	struct process_timer *timeout = timer_container_of(timeout, t, timer);

	wake_up_process(timeout->task);
}

long schedule_timeout(long timeout)
{
	struct process_timer timer;
	unsigned long expire;

	switch (timeout) {
	case MAX_SCHEDULE_TIMEOUT:
		schedule();
		goto out;
	default:
		if (timeout < 0) {
			pr_err("%s: wrong timeout value %lx\n", __func__, timeout);
			dump_stack();
			__set_current_state(TASK_RUNNING);
			goto out;
		}
	}

	expire = (unsigned long)timeout + jiffies;

	timer.task = current;
	timer_setup(&timer.timer, process_timeout, 0);
	mod_timer(&timer.timer, expire);
	schedule();
	timer_delete_sync(&timer.timer);

	timeout = (long)(expire - jiffies);
out:
	return timeout < 0 ? 0 : timeout;
}
