/*
 * Wait queues between kernel threads: every waiter of a wake-all wakes, exclusive waiters are
 * served in arrival order, wait_woken() leaves its sleep when the thread is asked to stop,
 * timed waits time out, and producers and consumers lose no wake-up.
 */
#include <norvu/kernel.h>
#include <norvu/errno.h>
#include <norvu/kthread.h>
#include <norvu/ktest.h>
#include <norvu/sched.h>
#include <norvu/wait.h>

#include "sched_test_util.h"

static DECLARE_WAIT_QUEUE_HEAD(wt_wq);

struct wt_state {
	int cond;
	int tokens;
	int done;
	int order[8];
	int norder;
	int produced;
};

static struct wt_state wt;

static int wt_waiter(void *data)
{
	long i = (long)data;

	if (i % 2)
		wait_event(wt_wq, READ_ONCE(wt.cond));
	else
		(void)wait_event_interruptible(wt_wq, READ_ONCE(wt.cond));
	__atomic_fetch_add(&wt.done, 1, __ATOMIC_SEQ_CST);
	return 0;
}

KTEST(wait, wake_all_wakes_every_waiter)
{
	struct task_struct *t[6];

	wt = {};
	for (long i = 0; i < 6; i++) {
		t[i] = kthread_run(wt_waiter, (void *)i, "wt-all/%ld", i);
		KASSERT_FALSE(IS_ERR(t[i]));
		get_task_struct(t[i]);
	}
	KEXPECT_TRUE(tick_wait_until(wq_count(&wt_wq) == 6));
	WRITE_ONCE(wt.cond, 1);
	/* No exclusive waiter among them. */
	KEXPECT_EQ(wake_up_all(&wt_wq), 0);
	KEXPECT_TRUE(tick_wait_until(READ_ONCE(wt.done) == 6));
	KEXPECT_FALSE(waitqueue_active(&wt_wq));
	for (int i = 0; i < 6; i++) {
		kthread_stop(t[i]);
		put_task_struct(t[i]);
	}
}

static bool wt_take(void)
{
	int t = READ_ONCE(wt.tokens);

	while (t > 0)
		if (__atomic_compare_exchange_n(&wt.tokens, &t, t - 1, false, __ATOMIC_SEQ_CST,
						__ATOMIC_RELAXED))
			return true;
	return false;
}

static int wt_exclusive(void *data)
{
	long i = (long)data;

	if (wait_event_killable_exclusive(wt_wq, wt_take()) == 0) {
		int n = __atomic_fetch_add(&wt.norder, 1, __ATOMIC_SEQ_CST);

		if (n < 8)
			wt.order[n] = (int)i;
	}
	return 0;
}

KTEST(wait, exclusive_waiters_in_arrival_order)
{
	struct task_struct *t[8];

	wt = {};
	for (long i = 0; i < 8; i++) {
		t[i] = kthread_run(wt_exclusive, (void *)i, "wt-excl/%ld", i);
		KASSERT_FALSE(IS_ERR(t[i]));
		get_task_struct(t[i]);
		KASSERT_TRUE(tick_wait_until(wq_count(&wt_wq) == i + 1));
	}
	for (int i = 0; i < 8; i++) {
		__atomic_fetch_add(&wt.tokens, 1, __ATOMIC_SEQ_CST);
		KEXPECT_EQ(wake_up(&wt_wq), 1);
		KEXPECT_TRUE(tick_wait_until(READ_ONCE(wt.norder) == i + 1));
	}
	for (int i = 0; i < 8; i++) {
		KEXPECT_EQ(wt.order[i], i);
		kthread_stop(t[i]);
		put_task_struct(t[i]);
	}
	KEXPECT_FALSE(waitqueue_active(&wt_wq));
}

static int wt_woken_loop(void *data)
{
	DEFINE_WAIT_FUNC(w, woken_wake_function);

	add_wait_queue(&wt_wq, &w);
	while (!kthread_should_stop()) {
		if (READ_ONCE(wt.cond)) {
			WRITE_ONCE(wt.cond, 0);
			__atomic_fetch_add(&wt.done, 1, __ATOMIC_SEQ_CST);
			continue;
		}
		wait_woken(&w, TASK_INTERRUPTIBLE, MAX_SCHEDULE_TIMEOUT);
	}
	remove_wait_queue(&wt_wq, &w);
	return 7;
}

KTEST(wait, wait_woken_sees_wake_ups_and_stop)
{
	struct task_struct *t;

	wt = {};
	t = kthread_run(wt_woken_loop, nullptr, "wt-woken");
	KASSERT_FALSE(IS_ERR(t));
	get_task_struct(t);
	KASSERT_TRUE(tick_wait_until(waitqueue_active(&wt_wq)));
	for (int i = 0; i < 20; i++) {
		WRITE_ONCE(wt.cond, 1);
		wake_up_interruptible(&wt_wq);
		KEXPECT_TRUE(tick_wait_until(READ_ONCE(wt.done) == i + 1));
	}
	/* The stop request ends the sleep: wait_woken() does not sleep again. */
	KEXPECT_EQ(kthread_stop(t), 7);
	put_task_struct(t);
	KEXPECT_FALSE(waitqueue_active(&wt_wq));
}

KTEST(wait, timed_wait_times_out)
{
	wt = {};
	KEXPECT_EQ(wait_event_timeout(wt_wq, READ_ONCE(wt.cond), 3), 0);
	KEXPECT_EQ(wait_event_interruptible_timeout(wt_wq, READ_ONCE(wt.cond), 2), 0);
	WRITE_ONCE(wt.cond, 1);
	KEXPECT_EQ(wait_event_timeout(wt_wq, READ_ONCE(wt.cond), 5), 5);
	KEXPECT_FALSE(waitqueue_active(&wt_wq));
}

#define WT_ITEMS	2000

static int wt_consumer(void *data)
{
	while (!kthread_should_stop()) {
		bool got = false;

		wait_event_idle_exclusive(wt_wq, (got = wt_take()) || kthread_should_stop());
		if (got)
			__atomic_fetch_add(&wt.done, 1, __ATOMIC_SEQ_CST);
	}
	return 0;
}

static int wt_producer(void *data)
{
	for (int i = 0; i < WT_ITEMS; i++) {
		__atomic_fetch_add(&wt.tokens, 1, __ATOMIC_SEQ_CST);
		if (i % 3)
			wake_up(&wt_wq);
		else if (wq_has_sleeper(&wt_wq))
			wake_up_all(&wt_wq);
		if (i % 50 == 0)
			schedule_timeout_uninterruptible(1);
		else
			cond_resched();
	}
	__atomic_fetch_add(&wt.produced, 1, __ATOMIC_SEQ_CST);
	return 0;
}

KTEST(wait, producers_and_consumers_lose_no_wake_up)
{
	struct task_struct *t[5];

	wt = {};
	for (long i = 0; i < 5; i++) {
		if (i < 3)
			t[i] = kthread_run(wt_consumer, nullptr, "wt-cons/%ld", i);
		else
			t[i] = kthread_run(wt_producer, nullptr, "wt-prod/%ld", i - 3);
		KASSERT_FALSE(IS_ERR(t[i]));
		get_task_struct(t[i]);
	}
	KEXPECT_TRUE(tick_wait_until(READ_ONCE(wt.produced) == 2));
	KEXPECT_TRUE(tick_wait_until(READ_ONCE(wt.done) == 2 * WT_ITEMS));
	KEXPECT_EQ(READ_ONCE(wt.tokens), 0);
	for (int i = 0; i < 5; i++) {
		kthread_stop(t[i]);
		put_task_struct(t[i]);
	}
	KEXPECT_FALSE(waitqueue_active(&wt_wq));
}

static int wt_notified(void *data)
{
	long ret = wait_event_interruptible(wt_wq, READ_ONCE(wt.cond));

	clear_tsk_thread_flag(current, TIF_NOTIFY_SIGNAL);
	__atomic_store_n(&wt.done, ret == -ERESTARTSYS ? 1 : 2, __ATOMIC_SEQ_CST);
	return 0;
}

/* A notification ends an interruptible wait as a pending signal does; nothing is queued. */
KTEST(wait, notification_ends_interruptible_wait)
{
	struct task_struct *t;

	wt = {};
	t = kthread_run(wt_notified, nullptr, "wt-notify");
	KASSERT_FALSE(IS_ERR(t));
	get_task_struct(t);
	KASSERT_TRUE(tick_wait_until(waitqueue_active(&wt_wq)));
	set_tsk_thread_flag(t, TIF_NOTIFY_SIGNAL);
	wake_up_state(t, TASK_INTERRUPTIBLE);
	KEXPECT_TRUE(tick_wait_until(READ_ONCE(wt.done) != 0));
	KEXPECT_EQ(READ_ONCE(wt.done), 1);
	KEXPECT_FALSE(waitqueue_active(&wt_wq));
	kthread_stop(t);
	put_task_struct(t);
}
