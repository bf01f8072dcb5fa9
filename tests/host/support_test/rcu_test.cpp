/*
 * RCU on the host: readers racing with writers that replace and free objects.  A reader that
 * touched freed memory would be stopped by AddressSanitizer; a reader that saw a torn or
 * recycled object fails the checks on its contents.
 */
#include <atomic>
#include <chrono>
#include <thread>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "host_support.h"

#include <norvu/kernel.h>
#include <norvu/rcupdate.h>
#include <norvu/slab.h>
#include <norvu/spinlock.h>

namespace {

struct item {
	unsigned long seq;
	unsigned long check;	/* ~seq while the object is live */
	struct rcu_head rcu;
};

struct item __rcu *current_item;
DEFINE_SPINLOCK(item_lock);
std::atomic<long> freed_by_callback;

void free_item(struct rcu_head *head)
{
	struct item *it = container_of(head, struct item, rcu);

	it->check = 0;	/* a reader that still held it would notice */
	kfree(it);
	freed_by_callback++;
}

struct item *new_item(unsigned long seq)
{
	struct item *it = (struct item *)kmalloc(sizeof(*it), GFP_KERNEL);

	it->seq = seq;
	it->check = ~seq;
	return it;
}

/* Replaces the current item; frees the old one in one of three ways by turn. */
void replace_item(unsigned long seq)
{
	struct item *old;

	spin_lock(&item_lock);
	old = rcu_replace_pointer(current_item, new_item(seq), lockdep_is_held(&item_lock));
	spin_unlock(&item_lock);
	switch (seq % 3) {
	case 0:
		synchronize_rcu();
		old->check = 0;
		kfree(old);
		break;
	case 1:
		call_rcu(&old->rcu, free_item);
		break;
	default:
		kfree_rcu(old, rcu);
		break;
	}
}

TEST(Rcu, ReadersNeverSeeFreedObjects)
{
	const int nreaders = 6;
	const unsigned long nupdates = 3000;
	std::atomic<bool> stop{false};
	std::atomic<long> reads{0};
	std::vector<std::thread> threads;

	RCU_INIT_POINTER(current_item, new_item(0));
	for (int r = 0; r < nreaders; r++)
		threads.emplace_back([&] {
			unsigned long last = 0;

			while (!stop.load()) {
				rcu_read_lock();
				struct item *it = rcu_dereference(current_item);
				unsigned long seq = READ_ONCE(it->seq);
				/* Keep the object in hand for a while, nested section included. */
				for (int spin = 0; spin < 50; spin++) {
					rcu_read_lock();
					EXPECT_EQ(READ_ONCE(it->check), ~seq);
					rcu_read_unlock();
				}
				rcu_read_unlock();
				EXPECT_GE(seq, last);	/* versions only move forward */
				last = seq;
				reads++;
			}
		});
	std::thread writer([&] {
		for (unsigned long seq = 1; seq <= nupdates; seq++)
			replace_item(seq);
	});
	writer.join();
	stop = true;
	for (auto &t : threads)
		t.join();

	rcu_barrier();
	EXPECT_GT(reads.load(), 0);
	EXPECT_EQ(freed_by_callback.load(), (long)(nupdates + 2) / 3);

	struct item *last = rcu_dereference_protected(current_item, 1);
	EXPECT_EQ(last->seq, nupdates);
	RCU_INIT_POINTER(current_item, nullptr);
	kfree(last);
}

TEST(Rcu, SynchronizeWaitsForAReaderThatBeganBefore)
{
	std::atomic<bool> in_section{false}, sync_returned{false}, reader_saw_return{false};

	std::thread reader([&] {
		rcu_read_lock();
		in_section = true;
		std::this_thread::sleep_for(std::chrono::milliseconds(100));
		reader_saw_return = sync_returned.load();
		rcu_read_unlock();
	});
	while (!in_section.load())
		std::this_thread::yield();
	synchronize_rcu();
	sync_returned = true;
	reader.join();
	EXPECT_FALSE(reader_saw_return.load());
}

TEST(Rcu, ReadersDoNotWaitForEachOther)
{
	std::atomic<int> inside{0};
	std::vector<std::thread> threads;

	for (int t = 0; t < 4; t++)
		threads.emplace_back([&] {
			rcu_read_lock();
			inside++;
			/* Every reader gets in while the others are still inside. */
			while (inside.load() < 4)
				std::this_thread::yield();
			rcu_read_unlock();
		});
	for (auto &t : threads)
		t.join();
	EXPECT_EQ(inside.load(), 4);
}

TEST(Rcu, GracePeriodCookies)
{
	unsigned long cookie = get_state_synchronize_rcu();

	EXPECT_FALSE(poll_state_synchronize_rcu(cookie));
	synchronize_rcu();
	EXPECT_TRUE(poll_state_synchronize_rcu(cookie));

	unsigned long before = host::rcu_grace_periods();
	cond_synchronize_rcu(cookie);	/* already elapsed: no new grace period */
	EXPECT_EQ(host::rcu_grace_periods(), before);
}

struct counted {
	int value;
	struct rcu_head rcu;
};

std::atomic<int> callbacks_run;

void count_callback(struct rcu_head *head)
{
	struct counted *c = container_of(head, struct counted, rcu);

	callbacks_run += c->value;
	kfree(c);
}

TEST(Rcu, CallbacksRunAfterAGracePeriodAndBarrierWaitsForThem)
{
	callbacks_run = 0;
	rcu_read_lock();
	EXPECT_TRUE(rcu_read_lock_held());
	for (int i = 1; i <= 100; i++) {
		struct counted *c = (struct counted *)kzalloc(sizeof(*c), GFP_KERNEL);
		c->value = i;
		c->rcu.func = (rcu_callback_t)~0UL;	/* unqueued, as owners mark it */
		call_rcu(&c->rcu, count_callback);
		EXPECT_EQ(c->rcu.func, count_callback);
	}
	/* This thread is still a reader: none of them may run yet. */
	std::this_thread::sleep_for(std::chrono::milliseconds(20));
	EXPECT_EQ(callbacks_run.load(), 0);
	rcu_read_unlock();
	EXPECT_FALSE(rcu_read_lock_held());
	rcu_barrier();
	EXPECT_EQ(callbacks_run.load(), 5050);
}

TEST(Rcu, GuardAndBhAndSchedSectionsAreReaders)
{
	{
		guard(rcu)();
		EXPECT_TRUE(rcu_read_lock_held());
	}
	EXPECT_FALSE(rcu_read_lock_held());
	rcu_read_lock_bh();
	EXPECT_TRUE(rcu_read_lock_bh_held());
	EXPECT_TRUE(in_softirq());
	rcu_read_unlock_bh();
	rcu_read_lock_sched();
	EXPECT_TRUE(rcu_read_lock_sched_held());
	EXPECT_TRUE(in_atomic());
	rcu_read_unlock_sched();
	EXPECT_FALSE(rcu_read_lock_held());
	EXPECT_EQ(preempt_count(), 0);
}

TEST(Rcu, PointerPublication)
{
	int a = 1, b = 2;
	int __rcu *p = nullptr;

	rcu_assign_pointer(p, &a);
	EXPECT_EQ(rcu_access_pointer(p), &a);
	EXPECT_EQ(rcu_replace_pointer(p, &b, true), &a);
	rcu_read_lock();
	EXPECT_EQ(*rcu_dereference(p), 2);
	rcu_read_unlock();
	RCU_INIT_POINTER(p, nullptr);
	EXPECT_EQ(rcu_dereference_raw(p), nullptr);
	kfree_rcu((struct counted *)nullptr, rcu);	/* NULL is ignored */
}

TEST(RcuDeathTest, ForkedChildHasWorkingCallbacks)
{
	/* The parent's callback thread exists; the forked child must run its own callbacks. */
	callbacks_run = 0;
	struct counted *c = (struct counted *)kzalloc(sizeof(*c), GFP_KERNEL);
	c->value = 1;
	call_rcu(&c->rcu, count_callback);
	rcu_barrier();
	GTEST_FLAG_SET(death_test_style, "fast");
	EXPECT_EXIT({
		struct counted *d = (struct counted *)kzalloc(sizeof(*d), GFP_KERNEL);
		d->value = 41;
		call_rcu(&d->rcu, count_callback);
		rcu_barrier();
		synchronize_rcu();
		_exit(callbacks_run.load());
	}, testing::ExitedWithCode(42), "");
	GTEST_FLAG_SET(death_test_style, "threadsafe");
}

TEST(RcuDeathTest, SynchronizeInsideAReaderStops)
{
	GTEST_FLAG_SET(death_test_style, "threadsafe");
	EXPECT_DEATH({
		rcu_read_lock();
		synchronize_rcu();
	}, "inside an RCU read-side section");
}

TEST(RcuDeathTest, FreeingWithoutAGracePeriodIsCaught)
{
	GTEST_FLAG_SET(death_test_style, "threadsafe");
	/* The broken writer: frees at once while a reader still holds the object. */
	EXPECT_DEATH({
		struct item *it = new_item(1);
		rcu_read_lock();
		struct item *held = it;
		kfree(it);
		EXPECT_EQ(READ_ONCE(held->check), ~1UL);
		rcu_read_unlock();
	}, "heap-use-after-free");
}

} /* namespace */
