/*
 * Mutexes with host threads as tasks: exclusion, the owner word's flags, the hand-off protocol
 * between a sleeping first waiter and a spinner, interruptible and killable waits, trylock and
 * atomic_dec_and_mutex_lock.
 */
#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "lock_test_util.h"

#include <norvu/errno.h>
#include <norvu/mutex.h>
#include <norvu/preempt.h>
#include <norvu/sched.h>

using namespace locktest;

namespace {

unsigned long owner_word(struct mutex *m)
{
	return (unsigned long)atomic_long_read(&m->owner);
}

TEST(Mutex, ExcludesManyTasks)
{
	static DEFINE_MUTEX(m);
	split_counter c;
	const int n = contenders() * 2, rounds = 5000;

	run_threads(n, [&](int t) {
		for (int i = 0; i < rounds; i++) {
			if ((t + i) % 5 == 0) {
				while (!mutex_trylock(&m))
					cpu_relax();
			} else {
				mutex_lock(&m);
			}
			c.bump();
			mutex_unlock(&m);
		}
	});
	EXPECT_EQ(c.value, (long)n * rounds);
	EXPECT_EQ(owner_word(&m), 0ul);
	EXPECT_TRUE(list_empty(&m.wait_list));
	EXPECT_EQ(preempt_count(), 0);
}

TEST(Mutex, UncontendedOwnerWordIsTheTask)
{
	struct mutex m;

	mutex_init(&m);
	EXPECT_FALSE(mutex_is_locked(&m));
	mutex_lock(&m);
	EXPECT_EQ(owner_word(&m), (unsigned long)current);
	EXPECT_EQ(mutex_get_owner(&m), (unsigned long)current);
	EXPECT_EQ(mutex_trylock(&m), 0);
	mutex_unlock(&m);
	EXPECT_EQ(owner_word(&m), 0ul);
	{
		guard(mutex)(&m);
		EXPECT_TRUE(mutex_is_locked(&m));
	}
	EXPECT_FALSE(mutex_is_locked(&m));
}

TEST(Mutex, TrylockRespectsPickUp)
{
	struct mutex m;
	struct task_struct other {};

	mutex_init(&m);
	/* Handed to another task: nobody else may take it. */
	atomic_long_set(&m.owner, (long)&other | MUTEX_FLAG_PICKUP);
	EXPECT_EQ(mutex_trylock(&m), 0);
	EXPECT_EQ(owner_word(&m), (unsigned long)&other | MUTEX_FLAG_PICKUP);
	/* Handed to us: the trylock picks it up, keeping the waiters flag. */
	atomic_long_set(&m.owner, (long)current | MUTEX_FLAG_PICKUP | MUTEX_FLAG_WAITERS);
	EXPECT_EQ(mutex_trylock(&m), 1);
	EXPECT_EQ(owner_word(&m), (unsigned long)current | MUTEX_FLAG_WAITERS);
	atomic_long_set(&m.owner, 0);
}

TEST(Mutex, UnlockWithHandOffAndNoWaiterFreesTheLock)
{
	struct mutex m;

	mutex_init(&m);
	mutex_lock(&m);
	atomic_long_or(MUTEX_FLAG_HANDOFF, &m.owner);
	mutex_unlock(&m);
	EXPECT_EQ(owner_word(&m) & ~(unsigned long)MUTEX_FLAG_WAITERS, 0ul);
	EXPECT_FALSE(mutex_is_locked(&m));
}

TEST(Mutex, SleepingFirstWaiterGetsTheLockHandedOver)
{
	static DEFINE_MUTEX(m);
	bool handed = false;

	/* The waiter may win the race for the lock outright; then try again. */
	for (int attempt = 0; attempt < 50 && !handed; attempt++) {
		std::atomic<bool> waiter_has_it{ false };

		mutex_lock(&m);
		task_thread waiter([&] {
			mutex_lock(&m);
			waiter_has_it = true;
			mutex_unlock(&m);
		});
		ASSERT_TRUE(wait_sleeping(waiter.task()));
		EXPECT_TRUE(owner_word(&m) & MUTEX_FLAG_WAITERS);

		/* Unlock and take the lock again before the woken waiter can. */
		mutex_unlock(&m);
		if (!mutex_trylock(&m)) {
			waiter.join();
			continue;
		}
		/* The waiter may have come and gone before our trylock. */
		if (waiter_has_it.load()) {
			mutex_unlock(&m);
			waiter.join();
			continue;
		}
		/* It still waits: it wakes, fails once, and asks for the lock to be handed over. */
		ASSERT_TRUE(wait_until([&] { return owner_word(&m) & MUTEX_FLAG_HANDOFF; }));
		EXPECT_EQ(mutex_get_owner(&m), (unsigned long)current);

		/* Our unlock gives the lock to the waiter without a new contest. */
		mutex_unlock(&m);
		unsigned long w = owner_word(&m);
		EXPECT_TRUE((w & ~(unsigned long)MUTEX_FLAGS) == (unsigned long)waiter.task() ||
			    waiter_has_it.load())
			<< std::hex << w;
		waiter.join();
		EXPECT_TRUE(waiter_has_it.load());
		handed = true;
	}
	EXPECT_TRUE(handed) << "never saw a hand-off request";
	EXPECT_EQ(owner_word(&m), 0ul);
}

TEST(Mutex, InterruptibleWaitEndsOnASignal)
{
	static DEFINE_MUTEX(m);
	std::atomic<int> ret{ 1 };

	mutex_lock(&m);
	task_thread waiter([&] {
		ret = mutex_lock_interruptible(&m);
		flush_signals(current);
	});
	ASSERT_TRUE(wait_sleeping(waiter.task()));
	send_sig_pending(waiter.task(), SIGINT);
	waiter.join();
	EXPECT_EQ(ret.load(), -EINTR);
	/* The only waiter left: no flags, so our unlock is a fast-path unlock. */
	EXPECT_EQ(owner_word(&m), (unsigned long)current);
	EXPECT_TRUE(list_empty(&m.wait_list));
	mutex_unlock(&m);
	EXPECT_EQ(owner_word(&m), 0ul);
}

TEST(Mutex, KillableWaitIgnoresOrdinarySignals)
{
	static DEFINE_MUTEX(m);
	std::atomic<int> ret{ 1 };

	mutex_lock(&m);
	task_thread waiter([&] {
		ret = mutex_lock_killable(&m);
		flush_signals(current);
	});
	ASSERT_TRUE(wait_sleeping(waiter.task()));
	send_sig_pending(waiter.task(), SIGINT);
	/* Still waiting a while later. */
	std::this_thread::sleep_for(std::chrono::milliseconds(20));
	EXPECT_FALSE(waiter.done());
	EXPECT_EQ(ret.load(), 1);
	send_sig_pending(waiter.task(), SIGKILL);
	waiter.join();
	EXPECT_EQ(ret.load(), -EINTR);
	mutex_unlock(&m);
	EXPECT_EQ(owner_word(&m), 0ul);
}

TEST(Mutex, PendingSignalStillHonoursAHandOff)
{
	struct mutex m;

	mutex_init(&m);
	/* Handed to us before we look at the signal: the lock is ours. */
	atomic_long_set(&m.owner, (long)current | MUTEX_FLAG_PICKUP);
	send_sig_pending(current, SIGINT);
	EXPECT_EQ(mutex_lock_interruptible(&m), 0);
	flush_signals(current);
	EXPECT_EQ(owner_word(&m), (unsigned long)current);
	mutex_unlock(&m);
	/* Without a hand-off a pending signal fails the wait at once. */
	mutex_lock(&m);
	task_thread([&] {
		send_sig_pending(current, SIGINT);
		EXPECT_EQ(mutex_lock_interruptible(&m), -EINTR);
		flush_signals(current);
	}).join();
	mutex_unlock(&m);
}

TEST(Mutex, AtomicDecAndMutexLock)
{
	struct mutex m;
	atomic_t cnt = ATOMIC_INIT(3);

	mutex_init(&m);
	EXPECT_EQ(atomic_dec_and_mutex_lock(&cnt, &m), 0);
	EXPECT_EQ(atomic_read(&cnt), 2);
	EXPECT_FALSE(mutex_is_locked(&m));
	atomic_set(&cnt, 1);
	EXPECT_EQ(atomic_dec_and_mutex_lock(&cnt, &m), 1);
	EXPECT_EQ(atomic_read(&cnt), 0);
	EXPECT_EQ(mutex_get_owner(&m), (unsigned long)current);
	mutex_unlock(&m);
}

TEST(Mutex, EveryContenderProgressesUnderHandOff)
{
	static DEFINE_MUTEX(m);
	const int n = contenders() * 2, rounds = 2000;
	std::vector<long> done(n);

	run_threads(n, [&](int t) {
		for (int i = 0; i < rounds; i++) {
			mutex_lock(&m);
			done[t]++;
			/* Hold the lock a little, so that waiters sleep and hand-offs happen. */
			for (int k = 0; k < 50; k++)
				cpu_relax();
			mutex_unlock(&m);
		}
	});
	for (int t = 0; t < n; t++)
		EXPECT_EQ(done[t], rounds);
	EXPECT_EQ(owner_word(&m), 0ul);
}

} /* namespace */
