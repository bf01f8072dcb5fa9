/*
 * Counting semaphores with host threads as tasks: counting, FIFO hand-over to sleepers,
 * trylock's sense, timeouts, interruptible and killable waits, and the last holder.
 */
#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "lock_test_util.h"

#include <norvu/errno.h>
#include <norvu/jiffies.h>
#include <norvu/sched.h>
#include <norvu/semaphore.h>

using namespace locktest;

namespace {

TEST(Semaphore, CountsUnitsUnderContention)
{
	static DEFINE_SEMAPHORE(sem, 3);
	std::atomic<int> inside{ 0 }, most{ 0 };
	const int n = contenders() * 2, rounds = 2000;

	run_threads(n, [&](int) {
		for (int i = 0; i < rounds; i++) {
			down(&sem);
			int now = ++inside;
			int m = most.load();
			while (now > m && !most.compare_exchange_weak(m, now))
				;
			inside--;
			up(&sem);
		}
	});
	EXPECT_LE(most.load(), 3);
	EXPECT_GE(most.load(), 1);
	EXPECT_EQ(sem.count, 3u);
	EXPECT_TRUE(list_empty(&sem.wait_list));
}

TEST(Semaphore, TrylockReturnsOneWhenNoUnitIsFree)
{
	struct semaphore sem;

	sema_init(&sem, 1);
	EXPECT_EQ(down_trylock(&sem), 0);
	EXPECT_EQ(sem.count, 0u);
	EXPECT_EQ(sem_last_holder(&sem), (unsigned long)current);
	EXPECT_EQ(down_trylock(&sem), 1);
	EXPECT_EQ(sem.count, 0u);
	up(&sem);
	EXPECT_EQ(sem.count, 1u);
	EXPECT_EQ(sem_last_holder(&sem), 0ul);
}

TEST(Semaphore, UpHandsUnitsToSleepersOldestFirst)
{
	static DEFINE_SEMAPHORE(sem, 0);
	std::vector<int> order;
	std::mutex order_lock;
	std::vector<std::unique_ptr<task_thread>> sleepers;

	for (int i = 0; i < 3; i++) {
		sleepers.emplace_back(new task_thread([&, i] {
			down(&sem);
			std::lock_guard<std::mutex> hold(order_lock);
			order.push_back(i);
		}));
		ASSERT_TRUE(wait_sleeping(sleepers.back()->task()));
	}
	for (int i = 0; i < 3; i++) {
		up(&sem);
		/* The unit went to a sleeper: the count stays 0. */
		EXPECT_EQ(sem.count, 0u);
		ASSERT_TRUE(wait_until([&] {
			std::lock_guard<std::mutex> hold(order_lock);
			return (int)order.size() == i + 1;
		}));
	}
	sleepers.clear();
	EXPECT_EQ(order, (std::vector<int>{ 0, 1, 2 }));
	EXPECT_TRUE(list_empty(&sem.wait_list));
}

TEST(Semaphore, TimeoutsExpire)
{
	struct semaphore sem;

	sema_init(&sem, 0);
	EXPECT_EQ(down_timeout(&sem, 0), -ETIME);
	EXPECT_EQ(down_timeout(&sem, -5), -ETIME);
	unsigned long start = jiffies;
	EXPECT_EQ(down_timeout(&sem, 5), -ETIME);
	EXPECT_GE((long)(jiffies - start), 5);
	EXPECT_TRUE(list_empty(&sem.wait_list));
	up(&sem);
	EXPECT_EQ(down_timeout(&sem, 5), 0);
}

TEST(Semaphore, InterruptibleWaitAndPendingSignals)
{
	struct semaphore sem;

	sema_init(&sem, 1);
	send_sig_pending(current, SIGINT);
	/* A free unit is taken without looking at the signal. */
	EXPECT_EQ(down_interruptible(&sem), 0);
	/* No unit: the pending signal ends the wait at once, leaving no waiter behind. */
	EXPECT_EQ(down_interruptible(&sem), -EINTR);
	EXPECT_TRUE(list_empty(&sem.wait_list));
	flush_signals(current);
	up(&sem);
}

TEST(Semaphore, KillableWaitEndsOnlyForSigkill)
{
	static DEFINE_SEMAPHORE(sem, 0);
	std::atomic<int> ret{ 1 };

	task_thread sleeper([&] {
		ret = down_killable(&sem);
		flush_signals(current);
	});
	ASSERT_TRUE(wait_sleeping(sleeper.task()));
	send_sig_pending(sleeper.task(), SIGINT);
	std::this_thread::sleep_for(std::chrono::milliseconds(10));
	EXPECT_EQ(ret.load(), 1);
	send_sig_pending(sleeper.task(), SIGKILL);
	sleeper.join();
	EXPECT_EQ(ret.load(), -EINTR);
	EXPECT_TRUE(list_empty(&sem.wait_list));
	EXPECT_EQ(sem.count, 0u);
}

TEST(Semaphore, UpByAnotherTaskKeepsTheLastHolder)
{
	static DEFINE_SEMAPHORE(sem, 1);

	down(&sem);
	std::thread([&] { up(&sem); }).join();
	EXPECT_EQ(sem_last_holder(&sem), (unsigned long)current);
	EXPECT_EQ(sem.count, 1u);
}

TEST(Semaphore, SleeperRecordsItsBlocker)
{
	static DEFINE_SEMAPHORE(sem, 0);

	task_thread sleeper([&] { down(&sem); });
	ASSERT_TRUE(wait_sleeping(sleeper.task()));
	EXPECT_EQ(task_field_read(sleeper.task(), blocker), (unsigned long)&sem | BLOCKER_TYPE_SEM);
	up(&sem);
	sleeper.join();
	EXPECT_EQ(task_field_read(sleeper.task(), blocker), 0ul);
	EXPECT_EQ(sem_last_holder(&sem), (unsigned long)sleeper.task());
}

} /* namespace */
