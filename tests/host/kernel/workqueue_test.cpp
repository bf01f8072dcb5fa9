/*
 * Work queues: items run on the worker, never inside queue_work(); pending items are not
 * queued twice; delayed items wait for their delay on a held clock; mod, cancel, flush,
 * disable and enable; an item that queues itself again; private work queues.
 */
#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "host_support.h"

#include <norvu/jiffies.h>
#include <norvu/workqueue.h>

namespace {

void count_fn(struct work_struct *work);

/* A work item that counts its runs. */
struct counted_work {
	struct work_struct work;
	std::atomic<int> runs{ 0 };
	std::mutex *gate = nullptr;	/* taken by the function, when set */

	counted_work() { INIT_WORK(&work, count_fn); }
};

void count_fn(struct work_struct *work)
{
	auto *cw = container_of(work, struct counted_work, work);

	if (cw->gate) {
		std::lock_guard<std::mutex> hold(*cw->gate);
	}
	cw->runs++;
}

void count_dfn(struct work_struct *work);

/* A delayed item that counts its runs. */
struct counted_dwork {
	struct delayed_work dwork;
	std::atomic<int> runs{ 0 };

	counted_dwork() { INIT_DELAYED_WORK(&dwork, count_dfn); }
};

void count_dfn(struct work_struct *work)
{
	container_of(to_delayed_work(work), struct counted_dwork, dwork)->runs++;
}

class Workqueue : public testing::Test {
protected:
	void TearDown() override
	{
		host::release_jiffies();
		host::flush_all_work();
	}
};

TEST_F(Workqueue, InitialisedItemIsIdle)
{
	struct work_struct w;
	struct delayed_work d;

	INIT_WORK(&w, count_fn);
	EXPECT_EQ((unsigned long)atomic_long_read(&w.data), WORK_STRUCT_NO_POOL);
	EXPECT_TRUE(list_empty(&w.entry));
	EXPECT_EQ(w.func, count_fn);
	EXPECT_FALSE(work_pending(&w));

	INIT_DEFERRABLE_WORK(&d, count_dfn);
	EXPECT_TRUE(d.timer.flags & TIMER_DEFERRABLE);
	EXPECT_FALSE(timer_pending(&d.timer));
	EXPECT_EQ(d.timer.function, delayed_work_timer_fn);
	EXPECT_FALSE(delayed_work_pending(&d));
}

TEST_F(Workqueue, QueueNeverRunsTheFunctionInTheCaller)
{
	std::mutex gate;
	counted_work cw;

	cw.gate = &gate;
	{
		std::lock_guard<std::mutex> hold(gate);	/* as a caller holding a lock */
		EXPECT_TRUE(schedule_work(&cw.work));
		std::this_thread::sleep_for(std::chrono::milliseconds(5));
		EXPECT_EQ(cw.runs.load(), 0);
	}
	flush_work(&cw.work);
	EXPECT_EQ(cw.runs.load(), 1);
	EXPECT_FALSE(work_pending(&cw.work));
	EXPECT_FALSE(flush_work(&cw.work));
}

TEST_F(Workqueue, PendingItemIsQueuedOnce)
{
	std::mutex gate;
	counted_work blocker, cw;

	blocker.gate = &gate;
	gate.lock();
	/* The worker is stuck in the blocker, so cw stays pending. */
	ASSERT_TRUE(queue_work_on(WORK_CPU_UNBOUND, system_percpu_wq, &blocker.work));
	EXPECT_TRUE(queue_work(system_unbound_wq, &cw.work));
	EXPECT_FALSE(queue_work(system_unbound_wq, &cw.work));
	EXPECT_FALSE(schedule_work(&cw.work));
	EXPECT_TRUE(work_pending(&cw.work));
	gate.unlock();
	flush_work(&cw.work);
	EXPECT_EQ(cw.runs.load(), 1);
	EXPECT_EQ(blocker.runs.load(), 1);
}

TEST_F(Workqueue, CancelPendingItem)
{
	std::mutex gate;
	counted_work blocker, cw;

	blocker.gate = &gate;
	gate.lock();
	ASSERT_TRUE(schedule_work(&blocker.work));
	ASSERT_TRUE(schedule_work(&cw.work));
	EXPECT_TRUE(cancel_work_sync(&cw.work));
	EXPECT_FALSE(work_pending(&cw.work));
	EXPECT_FALSE(cancel_work_sync(&cw.work));
	gate.unlock();
	host::flush_all_work();
	EXPECT_EQ(cw.runs.load(), 0);
	/* A cancelled item can be queued again. */
	EXPECT_TRUE(schedule_work(&cw.work));
	flush_work(&cw.work);
	EXPECT_EQ(cw.runs.load(), 1);
}

TEST_F(Workqueue, CancelSyncWaitsForTheRunningFunction)
{
	std::mutex gate;
	counted_work cw;

	cw.gate = &gate;
	gate.lock();
	ASSERT_TRUE(schedule_work(&cw.work));
	/* Wait until the worker has taken it off the queue and is blocked in it. */
	while (work_pending(&cw.work))
		std::this_thread::sleep_for(std::chrono::milliseconds(1));
	std::thread release([&] {
		std::this_thread::sleep_for(std::chrono::milliseconds(20));
		gate.unlock();
	});
	EXPECT_FALSE(cancel_work_sync(&cw.work));
	EXPECT_EQ(cw.runs.load(), 1);
	release.join();
}

TEST_F(Workqueue, DelayedItemWaitsForItsDelay)
{
	counted_dwork cd;

	host::set_jiffies(50000);
	ASSERT_TRUE(schedule_delayed_work(&cd.dwork, 100));
	EXPECT_FALSE(schedule_delayed_work(&cd.dwork, 5));
	EXPECT_TRUE(delayed_work_pending(&cd.dwork));
	EXPECT_EQ(cd.dwork.timer.expires, 50100ul);

	host::advance_jiffies(99);
	std::this_thread::sleep_for(std::chrono::milliseconds(10));
	EXPECT_EQ(cd.runs.load(), 0);
	host::advance_jiffies(1);
	for (int i = 0; i < 5000 && cd.runs == 0; i++)
		std::this_thread::sleep_for(std::chrono::milliseconds(1));
	EXPECT_EQ(cd.runs.load(), 1);
	EXPECT_FALSE(delayed_work_pending(&cd.dwork));
}

TEST_F(Workqueue, ZeroDelayQueuesAtOnce)
{
	counted_dwork cd;

	host::set_jiffies(7);
	ASSERT_TRUE(queue_delayed_work(system_wq, &cd.dwork, 0));
	EXPECT_FALSE(timer_pending(&cd.dwork.timer));
	flush_work(&cd.dwork.work);
	EXPECT_EQ(cd.runs.load(), 1);
}

TEST_F(Workqueue, ModCancelAndFlushDelayedItems)
{
	counted_dwork cd;

	host::set_jiffies(1000);
	EXPECT_FALSE(mod_delayed_work(system_wq, &cd.dwork, 500));
	EXPECT_EQ(cd.dwork.timer.expires, 1500ul);
	EXPECT_TRUE(mod_delayed_work(system_wq, &cd.dwork, 50));
	EXPECT_EQ(cd.dwork.timer.expires, 1050ul);

	EXPECT_TRUE(cancel_delayed_work_sync(&cd.dwork));
	EXPECT_FALSE(delayed_work_pending(&cd.dwork));
	EXPECT_FALSE(cancel_delayed_work(&cd.dwork));
	host::advance_jiffies(100);
	std::this_thread::sleep_for(std::chrono::milliseconds(5));
	EXPECT_EQ(cd.runs.load(), 0);

	/* flush_delayed_work() runs a waiting item now. */
	ASSERT_TRUE(schedule_delayed_work(&cd.dwork, 10000));
	EXPECT_TRUE(flush_delayed_work(&cd.dwork));
	EXPECT_EQ(cd.runs.load(), 1);
	EXPECT_FALSE(flush_delayed_work(&cd.dwork));
}

TEST_F(Workqueue, DisabledItemIsNotQueuedUntilEnabled)
{
	counted_dwork cd;

	host::set_jiffies(1000);
	ASSERT_TRUE(schedule_delayed_work(&cd.dwork, 100));
	EXPECT_TRUE(disable_delayed_work_sync(&cd.dwork));
	EXPECT_FALSE(schedule_delayed_work(&cd.dwork, 0));
	EXPECT_FALSE(mod_delayed_work(system_wq, &cd.dwork, 0));
	EXPECT_FALSE(disable_delayed_work_sync(&cd.dwork));	/* twice disabled */
	EXPECT_FALSE(enable_delayed_work(&cd.dwork));
	EXPECT_FALSE(schedule_delayed_work(&cd.dwork, 0));
	EXPECT_TRUE(enable_delayed_work(&cd.dwork));
	EXPECT_TRUE(schedule_delayed_work(&cd.dwork, 0));
	flush_delayed_work(&cd.dwork);
	EXPECT_EQ(cd.runs.load(), 1);
}

struct requeue_work {
	struct work_struct work;
	std::atomic<int> runs{ 0 };
	int limit;
};

void requeue_fn(struct work_struct *work)
{
	auto *rw = container_of(work, struct requeue_work, work);

	/* No longer pending while it runs: it can be queued again. */
	if (++rw->runs < rw->limit) {
		EXPECT_TRUE(schedule_work(work));
	}
}

TEST_F(Workqueue, ItemMayQueueItselfWhileRunning)
{
	requeue_work rw;

	rw.limit = 5;
	INIT_WORK(&rw.work, requeue_fn);
	ASSERT_TRUE(schedule_work(&rw.work));
	host::flush_all_work();
	EXPECT_EQ(rw.runs.load(), 5);
}

TEST_F(Workqueue, PrivateQueueIsFlushedAndDestroyed)
{
	struct workqueue_struct *wq = alloc_workqueue("test_wq/%d", WQ_UNBOUND, 0, 3);
	counted_work items[8];

	ASSERT_NE(wq, nullptr);
	for (auto &cw : items)
		ASSERT_TRUE(queue_work(wq, &cw.work));
	flush_workqueue(wq);
	for (auto &cw : items)
		EXPECT_EQ(cw.runs.load(), 1);
	for (auto &cw : items)
		ASSERT_TRUE(queue_work(wq, &cw.work));
	destroy_workqueue(wq);
	for (auto &cw : items)
		EXPECT_EQ(cw.runs.load(), 2);
}

} /* namespace */
