/*
 * Sleeps built on schedule() and schedule_timeout(): a sleep entered with preemption off, a
 * timed sleep in each task state, and sleeps counted as waiting for I/O.  The host test build
 * links this file over its own schedule() and schedule_timeout().
 */
#include <norvu/sched.h>
#include <norvu/preempt.h>

void schedule_preempt_disabled(void)
{
	preempt_enable_no_resched();
	schedule();
	preempt_disable();
}

static long schedule_timeout_state(unsigned int state, long timeout)
{
	__set_current_state(state);
	return schedule_timeout(timeout);
}

long schedule_timeout_interruptible(long timeout)
{
	return schedule_timeout_state(TASK_INTERRUPTIBLE, timeout);
}

long schedule_timeout_killable(long timeout)
{
	return schedule_timeout_state(TASK_KILLABLE, timeout);
}

long schedule_timeout_uninterruptible(long timeout)
{
	return schedule_timeout_state(TASK_UNINTERRUPTIBLE, timeout);
}

long schedule_timeout_idle(long timeout)
{
	return schedule_timeout_state(TASK_IDLE, timeout);
}

int io_schedule_prepare(void)
{
	int old_iowait = current->in_iowait;

	current->in_iowait = 1;
	return old_iowait;
}

void io_schedule_finish(int token)
{
	current->in_iowait = token;
}

void io_schedule(void)
{
	int token = io_schedule_prepare();

	schedule();
	io_schedule_finish(token);
}

long io_schedule_timeout(long timeout)
{
	int token = io_schedule_prepare();
	long ret = schedule_timeout(timeout);

	io_schedule_finish(token);
	return ret;
}
