/*
 * The least scheduler: sleeping until woken, wake-up state matching, deferred wake-up lists
 * and wait queues, with host threads as tasks.
 */
#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "lock_test_util.h"

#include <norvu/errno.h>
#include <norvu/sched.h>
#include <norvu/wait.h>
#include <norvu/wake_q.h>

using namespace locktest;

namespace {

/* A task that sleeps uninterruptibly until woken, then notes that it woke. */
struct sleeping_task {
	std::atomic<bool> woke{ false };
	task_thread thread{ [this] {
		set_current_state(TASK_UNINTERRUPTIBLE);
		schedule();
		woke = true;
	} };

	struct task_struct *task() const { return thread.task(); }
	void join() { thread.join(); }
};

TEST(Sched, WakeUpMatchesTheSleepState)
{
	sleeping_task sleeper;
	ASSERT_TRUE(wait_sleeping(sleeper.task()));
	/* An interruptible-only wake-up does not wake an uninterruptible sleep. */
	EXPECT_EQ(wake_up_state(sleeper.task(), TASK_INTERRUPTIBLE), 0);
	EXPECT_FALSE(sleeper.woke.load());
	EXPECT_EQ(wake_up_process(sleeper.task()), 1);
	sleeper.join();
	EXPECT_TRUE(sleeper.woke.load());
	/* A running task is not woken again. */
	EXPECT_EQ(wake_up_process(current), 0);
}

TEST(Sched, TimedSleepReturnsTheRemainder)
{
	set_current_state(TASK_UNINTERRUPTIBLE);
	EXPECT_EQ(schedule_timeout(3), 0);
	EXPECT_EQ(task_state(current), (unsigned int)TASK_RUNNING);
	/* A signal ends an interruptible sleep early. */
	send_sig_pending(current, SIGINT);
	EXPECT_GT(schedule_timeout_interruptible(1000), 0);
	flush_signals(current);
}

TEST(WakeQ, QueuesATaskOnceAndWakesItAfterTheLock)
{
	sleeping_task sleeper;
	ASSERT_TRUE(wait_sleeping(sleeper.task()));

	DEFINE_WAKE_Q(a);
	DEFINE_WAKE_Q(b);
	unsigned int refs = refcount_read(&sleeper.task()->usage);
	wake_q_add(&a, sleeper.task());
	wake_q_add(&b, sleeper.task());		/* already on a list: nothing */
	EXPECT_FALSE(wake_q_empty(&a));
	EXPECT_TRUE(wake_q_empty(&b));
	EXPECT_EQ(refcount_read(&sleeper.task()->usage), refs + 1);
	EXPECT_FALSE(sleeper.woke.load());
	wake_up_q(&a);
	sleeper.join();
	EXPECT_TRUE(sleeper.woke.load());
	EXPECT_TRUE(wake_q_empty(&a));
}

TEST(WaitQueue, WaitEventAndWakeUp)
{
	static DECLARE_WAIT_QUEUE_HEAD(wq);
	std::atomic<int> cond{ 0 };
	std::atomic<int> done{ 0 };

	std::vector<std::thread> waiters;
	for (int i = 0; i < 4; i++)
		waiters.emplace_back([&] {
			wait_event(wq, cond.load() != 0);
			done++;
		});
	ASSERT_TRUE(wait_until([&] {
		unsigned long flags;
		int n = 0;
		struct wait_queue_entry *e;

		spin_lock_irqsave(&wq.lock, flags);
		list_for_each_entry(e, &wq.head, entry)
			n++;
		spin_unlock_irqrestore(&wq.lock, flags);
		return n == 4;
	}));
	cond = 1;
	wake_up_all(&wq);
	for (auto &t : waiters)
		t.join();
	EXPECT_EQ(done.load(), 4);
	EXPECT_FALSE(waitqueue_active(&wq));
}

TEST(WaitQueue, TimedWait)
{
	static DECLARE_WAIT_QUEUE_HEAD(wq);
	std::atomic<int> cond{ 0 };

	EXPECT_EQ(wait_event_timeout(wq, cond.load() != 0, 3), 0);
	cond = 1;
	EXPECT_GE(wait_event_timeout(wq, cond.load() != 0, 3), 1);
	EXPECT_FALSE(waitqueue_active(&wq));
}

TEST(WaitQueue, InterruptibleWaitEndsOnASignal)
{
	static DECLARE_WAIT_QUEUE_HEAD(wq);
	std::atomic<int> ret{ 1 };

	task_thread waiter([&] {
		ret = wait_event_interruptible(wq, false);
		flush_signals(current);
	});
	ASSERT_TRUE(wait_sleeping(waiter.task()));
	send_sig_pending(waiter.task(), SIGINT);
	waiter.join();
	EXPECT_EQ(ret.load(), -ERESTARTSYS);
	EXPECT_FALSE(waitqueue_active(&wq));
}

} /* namespace */
