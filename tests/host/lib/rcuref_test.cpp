/*
 * rcuref_t and lockref: the zones of rcuref_t (one reference, many, saturated, dead) with the
 * warnings each misuse prints once, a get racing with the final put, lockref's lockless and
 * locked paths, and concurrent counting on both.
 */
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "host_support.h"

#include <norvu/lockref.h>
#include <norvu/rcuref.h>
#include <norvu/spinlock.h>

namespace {

unsigned int raw(rcuref_t *r)
{
	return (unsigned int)atomic_read(&r->refcnt);
}

TEST(Rcuref, LastPutReleasesAndDeadCountsStayDead)
{
	rcuref_t r;

	rcuref_init(&r, 1);
	EXPECT_EQ(raw(&r), 0u);
	EXPECT_EQ(rcuref_read(&r), 1u);
	EXPECT_TRUE(rcuref_put(&r));
	EXPECT_EQ(raw(&r), RCUREF_DEAD);
	EXPECT_EQ(rcuref_read(&r), 0u);
	EXPECT_FALSE(rcuref_get(&r));
	EXPECT_EQ(raw(&r), RCUREF_DEAD);

	/* A put on the dead count: "imbalanced put()", once per boot. */
	host::clear_log();
	EXPECT_FALSE(rcuref_put(&r));
	EXPECT_NE(host::log().find("rcuref - imbalanced put()"), std::string::npos);
	EXPECT_EQ(raw(&r), RCUREF_DEAD);
	host::clear_log();
	EXPECT_FALSE(rcuref_put(&r));
	EXPECT_EQ(host::log().find("rcuref - imbalanced put()"), std::string::npos);
}

TEST(Rcuref, TwoReferences)
{
	rcuref_t r = RCUREF_INIT(2);

	EXPECT_EQ(raw(&r), 1u);
	EXPECT_FALSE(rcuref_put(&r));
	EXPECT_EQ(raw(&r), 0u);
	EXPECT_TRUE(rcuref_get(&r));
	EXPECT_EQ(raw(&r), 1u);
	EXPECT_FALSE(rcuref_put_rcusafe(&r));
	EXPECT_TRUE(rcuref_put_rcusafe(&r));
}

TEST(Rcuref, SaturationLeaksAndWarnsOnce)
{
	rcuref_t r;

	atomic_set(&r.refcnt, (int)RCUREF_MAXREF);
	host::clear_log();
	EXPECT_TRUE(rcuref_get(&r));		/* 0x80000000: saturated */
	EXPECT_NE(host::log().find("rcuref saturated - leaking memory"), std::string::npos);
	EXPECT_EQ(raw(&r), RCUREF_SATURATED);
	host::clear_log();
	EXPECT_TRUE(rcuref_get(&r));
	EXPECT_EQ(raw(&r), RCUREF_SATURATED);
	EXPECT_EQ(host::log().find("rcuref saturated"), std::string::npos);
	/* Puts never bring a saturated count back. */
	for (int i = 0; i < 5; i++)
		EXPECT_FALSE(rcuref_put(&r));
	EXPECT_EQ(raw(&r), RCUREF_SATURATED);
}

/* A get that runs between the final decrement and the dead marking revives the count. */
TEST(Rcuref, GetBetweenFinalPutAndMarkingWins)
{
	rcuref_t r;

	atomic_set(&r.refcnt, (int)RCUREF_NOREF);	/* the last put has decremented */
	EXPECT_TRUE(rcuref_get(&r));			/* back to one reference */
	EXPECT_EQ(raw(&r), 0u);
	EXPECT_FALSE(rcuref_put_slowpath(&r, RCUREF_NOREF));	/* the put's cmpxchg fails */
	EXPECT_EQ(raw(&r), 0u);
	EXPECT_TRUE(rcuref_put(&r));
}

TEST(Rcuref, ConcurrentGetsAndPutsReleaseExactlyOnce)
{
	for (int round = 0; round < 20; round++) {
		rcuref_t r;
		std::atomic<int> released{ 0 };
		std::atomic<bool> go{ false };
		const int nthreads = 8;

		rcuref_init(&r, nthreads);
		std::vector<std::thread> threads;
		for (int t = 0; t < nthreads; t++) {
			threads.emplace_back([&] {
				while (!go)
					std::this_thread::yield();
				for (int i = 0; i < 1000; i++) {
					if (rcuref_get(&r)) {
						if (rcuref_put(&r))
							released++;
					}
				}
				if (rcuref_put(&r))
					released++;
			});
		}
		go = true;
		for (auto &t : threads)
			t.join();
		EXPECT_EQ(released, 1);
		EXPECT_EQ(raw(&r), RCUREF_DEAD);
	}
}

/* ---------------------------------------------------------------------------------------- */

TEST(Lockref, LocklessOperations)
{
	struct lockref l = {};

	spin_lock_init(&l.lock);
	l.count = 1;
	lockref_get(&l);
	EXPECT_EQ(l.count, 2);
	EXPECT_EQ(lockref_put_return(&l), 1);
	EXPECT_TRUE(lockref_get_not_zero(&l));
	EXPECT_EQ(l.count, 2);
	EXPECT_TRUE(lockref_put_or_lock(&l));
	EXPECT_EQ(l.count, 1);

	/* A count of 1: false with the lock held and the count unchanged. */
	EXPECT_FALSE(lockref_put_or_lock(&l));
	EXPECT_TRUE(spin_is_locked(&l.lock));
	EXPECT_EQ(l.count, 1);
	lockref_mark_dead(&l);
	EXPECT_EQ(l.count, -128);
	EXPECT_TRUE(__lockref_is_dead(&l));
	spin_unlock(&l.lock);
	EXPECT_FALSE(lockref_get_not_dead(&l));
	EXPECT_FALSE(lockref_get_not_zero(&l));
	EXPECT_EQ(lockref_put_return(&l), -1);
	EXPECT_EQ(l.count, -128);

	l.count = 0;
	EXPECT_FALSE(lockref_get_not_zero(&l));
	EXPECT_FALSE(spin_is_locked(&l.lock));
	EXPECT_EQ(lockref_put_return(&l), -1);
	EXPECT_TRUE(lockref_get_not_dead(&l));
	EXPECT_EQ(l.count, 1);
}

TEST(Lockref, WhileAnotherCpuHoldsTheLock)
{
	struct lockref l = {};
	std::atomic<int> step{ 0 };

	spin_lock_init(&l.lock);
	l.count = 5;
	std::thread holder([&] {
		spin_lock(&l.lock);
		step = 1;
		while (step != 2)
			std::this_thread::yield();
		spin_unlock(&l.lock);
	});
	while (step != 1)
		std::this_thread::yield();
	EXPECT_EQ(lockref_put_return(&l), -1);	/* no lockless path: -1, nothing changed */
	EXPECT_EQ(l.count, 5);
	std::thread getter([&] { lockref_get(&l); });	/* waits for the lock */
	std::this_thread::sleep_for(std::chrono::milliseconds(20));
	EXPECT_EQ(l.count, 5);
	step = 2;
	getter.join();
	holder.join();
	EXPECT_EQ(l.count, 6);
}

TEST(Lockref, ConcurrentUpdatesAreNeverLost)
{
	struct lockref l = {};
	const int nthreads = 8, iters = 20000;

	spin_lock_init(&l.lock);
	l.count = 1;
	std::vector<std::thread> threads;
	for (int t = 0; t < nthreads; t++) {
		threads.emplace_back([&, t] {
			for (int i = 0; i < iters; i++) {
				if (t == 0 && i % 16 == 0) {
					spin_lock(&l.lock);
					l.count += 2;
					spin_unlock(&l.lock);
					lockref_put_or_lock(&l);
					lockref_put_or_lock(&l);
					continue;
				}
				lockref_get(&l);
				if (!lockref_put_or_lock(&l)) {
					l.count--;
					spin_unlock(&l.lock);
				}
			}
		});
	}
	for (auto &t : threads)
		t.join();
	EXPECT_EQ(l.count, 1);
}

} /* namespace */
