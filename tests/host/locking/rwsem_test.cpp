/*
 * Read-write semaphores with host threads as tasks: readers share and writers exclude, queued
 * writers keep new readers out, a reader at the head brings the queued readers in past a
 * writer, the hand-off bit, downgrade, trylocks and interruptible and killable waits.
 */
#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "lock_test_util.h"

#include <norvu/errno.h>
#include <norvu/preempt.h>
#include <norvu/rwsem.h>
#include <norvu/sched.h>

using namespace locktest;

namespace {

unsigned long count_word(struct rw_semaphore *s)
{
	return (unsigned long)atomic_long_read(&s->count);
}

unsigned long readers(struct rw_semaphore *s)
{
	return count_word(s) >> RWSEM_READER_SHIFT;
}

TEST(Rwsem, ReadersShareWritersExclude)
{
	static DECLARE_RWSEM(sem);
	split_counter c;
	std::atomic<long> bad{ 0 };
	const int n = contenders() * 2, rounds = 3000;

	run_threads(n, [&](int t) {
		for (int i = 0; i < rounds; i++) {
			if ((i + t) % 4 == 0) {
				down_write(&sem);
				c.bump();
				if (rwsem_owner(&sem) != current)
					bad++;
				up_write(&sem);
			} else {
				down_read(&sem);
				long a = c.value;
				if (count_word(&sem) & RWSEM_WRITER_LOCKED)
					bad++;
				if (c.value != a)
					bad++;
				up_read(&sem);
			}
		}
	});
	long writes = 0;
	for (int t = 0; t < n; t++)
		for (int i = 0; i < rounds; i++)
			writes += (i + t) % 4 == 0;
	EXPECT_EQ(bad.load(), 0);
	EXPECT_EQ(c.value, writes);
	EXPECT_EQ(count_word(&sem), 0ul);
	EXPECT_EQ(preempt_count(), 0);
}

TEST(Rwsem, Trylocks)
{
	struct rw_semaphore sem;

	init_rwsem(&sem);
	EXPECT_EQ(down_read_trylock(&sem), 1);
	EXPECT_TRUE(is_rwsem_reader_owned(&sem));
	EXPECT_EQ(rwsem_owner(&sem), current);
	EXPECT_EQ(down_read_trylock(&sem), 1);
	EXPECT_EQ(readers(&sem), 2ul);
	EXPECT_EQ(down_write_trylock(&sem), 0);
	up_read(&sem);
	up_read(&sem);
	EXPECT_EQ(count_word(&sem), 0ul);
	EXPECT_EQ(down_write_trylock(&sem), 1);
	EXPECT_EQ(count_word(&sem), RWSEM_WRITER_LOCKED);
	EXPECT_EQ(down_read_trylock(&sem), 0);
	EXPECT_EQ(count_word(&sem), RWSEM_WRITER_LOCKED);
	EXPECT_FALSE(is_rwsem_reader_owned(&sem));
	up_write(&sem);
	EXPECT_EQ(atomic_long_read(&sem.owner), 0);
}

TEST(Rwsem, QueuedWriterKeepsNewReadersOut)
{
	static DECLARE_RWSEM(sem);
	std::atomic<bool> writer_in{ false }, reader_in{ false };

	down_read(&sem);
	task_thread writer([&] {
		down_write(&sem);
		writer_in = true;
		up_write(&sem);
	});
	ASSERT_TRUE(wait_sleeping(writer.task()));
	EXPECT_TRUE(count_word(&sem) & RWSEM_FLAG_WAITERS);

	/* Readers own the lock, a writer is queued: a new reader queues rather than steals. */
	task_thread reader([&] {
		down_read(&sem);
		reader_in = true;
		EXPECT_TRUE(writer_in.load()) << "reader overtook the queued writer";
		up_read(&sem);
	});
	ASSERT_TRUE(wait_sleeping(reader.task()));
	EXPECT_FALSE(reader_in.load());
	EXPECT_EQ(down_read_trylock(&sem), 0);

	up_read(&sem);
	writer.join();
	reader.join();
	EXPECT_TRUE(reader_in.load());
	EXPECT_EQ(count_word(&sem), 0ul);
}

TEST(Rwsem, ReaderAtTheHeadBringsQueuedReadersPastAWriter)
{
	static DECLARE_RWSEM(sem);
	const int nreaders = 6;
	std::atomic<int> in{ 0 }, out{ 0 };
	std::atomic<bool> release{ false }, writer_in{ false };
	std::vector<std::unique_ptr<task_thread>> threads;

	down_write(&sem);
	auto reader = [&] {
		down_read(&sem);
		in++;
		wait_until([&] { return release.load(); });
		out++;
		up_read(&sem);
	};
	/* Queue: reader, writer, then more readers. */
	threads.emplace_back(new task_thread(reader));
	ASSERT_TRUE(wait_sleeping(threads[0]->task()));
	threads.emplace_back(new task_thread([&] {
		down_write(&sem);
		writer_in = true;
		EXPECT_EQ(out.load(), nreaders);
		up_write(&sem);
	}));
	ASSERT_TRUE(wait_sleeping(threads[1]->task()));
	for (int i = 1; i < nreaders; i++) {
		threads.emplace_back(new task_thread(reader));
		ASSERT_TRUE(wait_sleeping(threads.back()->task()));
	}

	/* One wake grants every queued reader; the writer stays queued. */
	up_write(&sem);
	ASSERT_TRUE(wait_until([&] { return in.load() == nreaders; }));
	EXPECT_FALSE(writer_in.load());
	EXPECT_EQ(readers(&sem), (unsigned long)nreaders);
	EXPECT_TRUE(count_word(&sem) & RWSEM_FLAG_WAITERS);
	release = true;
	threads.clear();
	EXPECT_TRUE(writer_in.load());
	EXPECT_EQ(count_word(&sem), 0ul);
}

TEST(Rwsem, RealTimeWriterSetsHandOff)
{
	static DECLARE_RWSEM(sem);
	std::atomic<bool> writer_in{ false };

	down_write(&sem);
	task_thread writer([&] {
		task_field_write(current, prio, 50);	/* real time: asks for a hand-off at once */
		down_write(&sem);
		writer_in = true;
		up_write(&sem);
		task_field_write(current, prio, DEFAULT_PRIO);
	});
	{
		off_cpu_scope off;	/* the writer stops spinning on us and queues */

		ASSERT_TRUE(wait_until([&] { return count_word(&sem) & RWSEM_FLAG_HANDOFF; }));
	}
	EXPECT_TRUE(count_word(&sem) & RWSEM_FLAG_WAITERS);
	/* From now on nobody may steal the lock: not a reader, not another writer. */
	std::thread([&] {
		EXPECT_EQ(down_read_trylock(&sem), 0);
	}).join();
	up_write(&sem);
	std::thread([&] {
		/* The lock is kept for the first waiter even if it is free for a moment. */
		for (int i = 0; i < 1000; i++) {
			if (down_read_trylock(&sem)) {
				EXPECT_TRUE(writer_in.load()) << "a reader stole a handed-off lock";
				up_read(&sem);
				break;
			}
		}
	}).join();
	writer.join();
	EXPECT_TRUE(writer_in.load());
	EXPECT_EQ(count_word(&sem), 0ul);
}

TEST(Rwsem, WaiterPastItsTimeoutGetsInDespiteStealers)
{
	static DECLARE_RWSEM(sem);
	std::atomic<bool> stop{ false }, writer_in{ false }, in_while_stealing{ false };
	std::atomic<bool> handoff_seen{ false };

	down_write(&sem);
	task_thread writer([&] {
		down_write(&sem);
		writer_in = true;
		in_while_stealing = !stop.load();
		up_write(&sem);
	});
	ASSERT_TRUE(wait_sleeping(writer.task()));

	/* Writers that spin and steal the lock whenever it comes free. */
	std::vector<std::thread> stealers;
	for (int i = 0; i < 3; i++) {
		stealers.emplace_back([&] {
			while (!stop.load()) {
				down_write(&sem);
				if (count_word(&sem) & RWSEM_FLAG_HANDOFF)
					handoff_seen = true;
				for (int k = 0; k < 100; k++)
					cpu_relax();
				up_write(&sem);
			}
		});
	}
	up_write(&sem);
	/* After its 4 jiffies the waiter sets the hand-off bit and the stealing ends. */
	wait_until([&] { return writer_in.load(); }, 10.0);
	stop = true;
	for (auto &t : stealers)
		t.join();
	writer.join();
	EXPECT_TRUE(in_while_stealing.load()) << "the waiter starved while writers stole (hand-off seen: " << handoff_seen.load() << ")";
	EXPECT_EQ(count_word(&sem), 0ul);
}

TEST(Rwsem, DowngradeWakesQueuedReadersNotWriters)
{
	static DECLARE_RWSEM(sem);
	std::atomic<bool> reader_in{ false }, writer_in{ false };

	down_write(&sem);
	task_thread reader([&] {
		down_read(&sem);
		reader_in = true;
		up_read(&sem);
	});
	ASSERT_TRUE(wait_sleeping(reader.task()));
	downgrade_write(&sem);
	EXPECT_TRUE(is_rwsem_reader_owned(&sem));
	reader.join();
	EXPECT_TRUE(reader_in.load());

	/* A writer at the head is not woken by a downgrade. */
	up_read(&sem);
	down_write(&sem);
	task_thread writer([&] {
		down_write(&sem);
		writer_in = true;
		up_write(&sem);
	});
	ASSERT_TRUE(wait_sleeping(writer.task()));
	downgrade_write(&sem);
	std::this_thread::sleep_for(std::chrono::milliseconds(10));
	EXPECT_TRUE(task_sleeps(writer.task()));
	EXPECT_FALSE(writer_in.load());
	EXPECT_EQ(readers(&sem), 1ul);
	up_read(&sem);
	writer.join();
	EXPECT_TRUE(writer_in.load());
	EXPECT_EQ(count_word(&sem), 0ul);
}

TEST(Rwsem, InterruptibleAndKillableWaits)
{
	static DECLARE_RWSEM(sem);
	std::atomic<int> rret{ 1 }, wret{ 1 };

	down_write(&sem);
	task_thread reader([&] {
		rret = down_read_interruptible(&sem);
		flush_signals(current);
	});
	ASSERT_TRUE(wait_sleeping(reader.task()));
	task_thread writer([&] {
		wret = down_write_killable(&sem);
		flush_signals(current);
	});
	ASSERT_TRUE(wait_sleeping(writer.task()));

	send_sig_pending(reader.task(), SIGINT);
	reader.join();
	EXPECT_EQ(rret.load(), -EINTR);

	send_sig_pending(writer.task(), SIGINT);
	std::this_thread::sleep_for(std::chrono::milliseconds(10));
	EXPECT_EQ(wret.load(), 1) << "a killable wait ends only for a fatal signal";
	send_sig_pending(writer.task(), SIGKILL);
	writer.join();
	EXPECT_EQ(wret.load(), -EINTR);

	/* Nobody waits any more: the waiter and hand-off bits are gone. */
	EXPECT_TRUE(list_empty(&sem.wait_list));
	EXPECT_EQ(count_word(&sem), RWSEM_WRITER_LOCKED);
	up_write(&sem);
	EXPECT_EQ(count_word(&sem), 0ul);
}

TEST(Rwsem, HungTaskBlockerNamesTheLock)
{
	static DECLARE_RWSEM(sem);
	std::atomic<unsigned long> seen{ 0 };

	down_write(&sem);
	task_thread reader([&] {
		down_read(&sem);
		up_read(&sem);
	});
	ASSERT_TRUE(wait_sleeping(reader.task()));
	seen = task_field_read(reader.task(), blocker);
	up_write(&sem);
	reader.join();
	EXPECT_EQ(seen.load(), (unsigned long)&sem | BLOCKER_TYPE_RWSEM_READER);
	EXPECT_EQ(task_field_read(reader.task(), blocker), 0ul);
}

} /* namespace */
