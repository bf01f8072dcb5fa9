/*
 * Helpers shared by the tests of sleeping and waking: how many entries a wait queue holds, a
 * bounded wait for a condition another thread makes true, a thread's sleep until it is
 * stopped, and the turn-taking of two threads that play ping-pong.
 */
#ifndef _TESTS_KERNEL_SCHED_TEST_UTIL_H
#define _TESTS_KERNEL_SCHED_TEST_UTIL_H

#include <norvu/kthread.h>
#include <norvu/list.h>
#include <norvu/sched.h>
#include <norvu/spinlock.h>
#include <norvu/wait.h>

/* The number of entries on @wq. */
static inline int wq_count(struct wait_queue_head *wq)
{
	struct wait_queue_entry *e;
	unsigned long flags;
	int n = 0;

	spin_lock_irqsave(&wq->lock, flags);
	list_for_each_entry(e, &wq->head, entry)
		n++;
	spin_unlock_irqrestore(&wq->lock, flags);
	return n;
}

/* Sleeps a tick at a time until @cond holds or about two seconds pass; the value of @cond. */
#define tick_wait_until(cond) ({						\
	int __i;								\
	for (__i = 0; __i < 2000 && !(cond); __i++)				\
		schedule_timeout_uninterruptible(1);				\
	(cond);									\
})

/*
 * Sleeps interruptibly until the thread is asked to stop.  Always inlined: the thread sleeps
 * in its own function, which is what its wait channel names.
 */
static __always_inline void sleep_until_stopped(void)
{
	for (;;) {
		set_current_state(TASK_INTERRUPTIBLE);
		if (kthread_should_stop())
			break;
		schedule();
	}
	__set_current_state(TASK_RUNNING);
}

/* Sleeps until *@turn names @me (the other player wakes this one after passing the turn). */
static inline void wait_for_turn(const int *turn, int me)
{
	for (;;) {
		set_current_state(TASK_UNINTERRUPTIBLE);
		if (READ_ONCE(*turn) == me)
			break;
		schedule();
	}
	__set_current_state(TASK_RUNNING);
}

#endif
