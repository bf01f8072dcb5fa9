/*
 * Queued spinlocks, read-write spinlocks and the optimistic spin queue, with host threads as
 * the CPUs: exclusion under contention, the lock word through the pending and queueing phases,
 * the test-and-set and paravirtual modes, reader and writer rules, and the entry points'
 * preemption, bottom-half and interrupt bookkeeping.
 */
#include <atomic>
#include <cstring>
#include <thread>

#include <gtest/gtest.h>

#include "host_support.h"
#include "lock_test_util.h"

#include <norvu/osq_lock.h>
#include <norvu/preempt.h>
#include <norvu/smp.h>
#include <norvu/spinlock.h>
#include <arch/paravirt.h>

using namespace locktest;

namespace {

u32 word(raw_spinlock_t *l)
{
	return (u32)atomic_read(&l->raw_lock.val);
}

TEST(QueuedSpinlock, ExcludesManyContenders)
{
	static DEFINE_RAW_SPINLOCK(lock);
	split_counter c;
	const int rounds = 20000, n = contenders();

	run_threads(n, [&](int t) {
		for (int i = 0; i < rounds; i++) {
			unsigned long flags;

			switch ((t + i) % 3) {
			case 0:
				raw_spin_lock(&lock);
				c.bump();
				raw_spin_unlock(&lock);
				break;
			case 1:
				raw_spin_lock_irqsave(&lock, flags);
				c.bump();
				raw_spin_unlock_irqrestore(&lock, flags);
				break;
			default:
				while (!raw_spin_trylock(&lock))
					cpu_relax();
				c.bump();
				raw_spin_unlock(&lock);
				break;
			}
		}
	});
	EXPECT_EQ(c.value, (long)rounds * n);
	EXPECT_EQ(word(&lock), 0u);
}

TEST(QueuedSpinlock, SecondContenderPendsThirdQueues)
{
	static DEFINE_RAW_SPINLOCK(lock);
	std::atomic<int> got{ 0 };

	raw_spin_lock(&lock);
	EXPECT_EQ(word(&lock), _Q_LOCKED_VAL);

	std::thread second([&] {
		raw_spin_lock(&lock);
		got++;
		raw_spin_unlock(&lock);
	});
	/* The second contender spins on the pending bit, without a queue node. */
	ASSERT_TRUE(wait_until([&] { return word(&lock) == (_Q_PENDING_VAL | _Q_LOCKED_VAL); }));

	std::atomic<int> third_cpu{ -1 };
	std::thread third([&] {
		third_cpu = smp_processor_id();
		raw_spin_lock(&lock);
		got++;
		raw_spin_unlock(&lock);
	});
	/* The third queues: the tail names its CPU and node 0. */
	ASSERT_TRUE(wait_until([&] { return (word(&lock) & _Q_TAIL_MASK) != 0; }));
	u32 w = word(&lock);
	EXPECT_EQ(w & _Q_LOCKED_PENDING_MASK, _Q_PENDING_VAL | _Q_LOCKED_VAL);
	EXPECT_EQ((w & _Q_TAIL_IDX_MASK) >> _Q_TAIL_IDX_OFFSET, 0u);
	EXPECT_EQ((int)(w >> _Q_TAIL_CPU_OFFSET) - 1, third_cpu.load());

	raw_spin_unlock(&lock);
	second.join();
	third.join();
	EXPECT_EQ(got.load(), 2);
	/* The last waiter cleared the tail as it took the lock. */
	EXPECT_EQ(word(&lock), 0u);
}

TEST(QueuedSpinlock, ContenderFindingOnlyPendingQueuesAfterAWhile)
{
	static DEFINE_RAW_SPINLOCK(lock);
	std::atomic<bool> got{ false };

	/* A hand-over in progress: pending set, the lock not yet taken. */
	atomic_set(&lock.raw_lock.val, _Q_PENDING_VAL);
	std::thread contender([&] {
		raw_spin_lock(&lock);
		got = true;
		raw_spin_unlock(&lock);
	});
	/* It waits a bounded while for the hand-over, then queues behind it. */
	ASSERT_TRUE(wait_until([&] { return (word(&lock) & _Q_TAIL_MASK) != 0; }));
	EXPECT_EQ(word(&lock) & _Q_LOCKED_PENDING_MASK, _Q_PENDING_VAL);
	EXPECT_FALSE(got.load());
	/* The hand-over completes and the lock is released: the queue head takes it. */
	__atomic_store_n(&lock.raw_lock.locked_pending, (u16)0, __ATOMIC_RELEASE);
	contender.join();
	EXPECT_TRUE(got.load());
	EXPECT_EQ(word(&lock), 0u);
}

TEST(QueuedSpinlock, TailEncodingFitsTheLargestCpu)
{
	u32 tail = ((u32)(NR_CPUS - 1 + 1) << _Q_TAIL_CPU_OFFSET) | (3u << _Q_TAIL_IDX_OFFSET);

	EXPECT_EQ(tail >> _Q_TAIL_CPU_OFFSET, (u32)NR_CPUS);
	EXPECT_EQ(tail & _Q_LOCKED_PENDING_MASK, 0u);
	EXPECT_LT((u64)NR_CPUS, 1ULL << _Q_TAIL_CPU_BITS);
}

/* @n threads each take and drop @lock @rounds times, bumping @c while they hold it. */
void hammer(raw_spinlock_t *lock, split_counter &c, int n, int rounds)
{
	run_threads(n, [&](int) {
		for (int i = 0; i < rounds; i++) {
			raw_spin_lock(lock);
			c.bump();
			raw_spin_unlock(lock);
		}
	});
}

TEST(QueuedSpinlock, TestAndSetModeNeverPendsOrQueues)
{
	static DEFINE_RAW_SPINLOCK(lock);
	split_counter c;
	std::atomic<bool> stop{ false };
	std::atomic<u32> bad{ 0 };
	const int n = 4, rounds = 5000;

	static_branch_enable(&virt_spin_lock_key);
	std::thread watcher([&] {
		while (!stop.load()) {
			u32 w = word(&lock);
			if (w & ~_Q_LOCKED_MASK)
				bad.store(w);
		}
	});
	hammer(&lock, c, n, rounds);
	stop.store(true);
	watcher.join();
	static_branch_disable(&virt_spin_lock_key);

	EXPECT_EQ(c.value, (long)n * rounds);
	EXPECT_EQ(bad.load(), 0u) << "pending or tail bits seen in test-and-set mode";
}

/* Host forms of the hypervisor's halt and kick: a halted CPU polls its byte. */
std::atomic<long> pv_waits, pv_kicks;

void host_pv_wait(u8 *ptr, u8 val)
{
	pv_waits++;
	for (int i = 0; i < 1000 && __atomic_load_n(ptr, __ATOMIC_ACQUIRE) == val; i++)
		std::this_thread::yield();
}

void host_pv_kick(int cpu)
{
	pv_kicks++;
}

TEST(QueuedSpinlock, ParavirtualSlowPathExcludes)
{
	static DEFINE_RAW_SPINLOCK(lock);
	struct pv_lock_ops saved = pv_ops.lock;
	split_counter c;
	const int n = contenders(), rounds = 5000;

	__pv_init_lock_hash();
	pv_ops.lock.queued_spin_lock_slowpath = __pv_queued_spin_lock_slowpath;
	pv_ops.lock.queued_spin_unlock = __pv_queued_spin_unlock;
	pv_ops.lock.wait = host_pv_wait;
	pv_ops.lock.kick = host_pv_kick;

	hammer(&lock, c, n, rounds);
	pv_ops.lock = saved;

	EXPECT_EQ(c.value, (long)n * rounds);
	EXPECT_EQ(word(&lock), 0u);
}

TEST(QueuedSpinlock, ParavirtualUnlockOfACorruptedLockWarns)
{
	static DEFINE_RAW_SPINLOCK(lock);

	atomic_set(&lock.raw_lock.val, 2);
	host::clear_log();
	__pv_queued_spin_unlock(&lock.raw_lock);
	EXPECT_EQ(word(&lock), 2u) << "the lock word must not change";
	char expect[80];
	snprintf(expect, sizeof(expect), "pvqspinlock: lock 0x%lx has corrupted value 0x2!",
		 (unsigned long)&lock.raw_lock);
	EXPECT_NE(host::log().find(expect), std::string::npos) << host::log();
}

TEST(SpinlockEntryPoints, PreemptionBottomHalvesAndInterrupts)
{
	static DEFINE_SPINLOCK(lock);
	unsigned long flags;

	EXPECT_EQ(preempt_count(), 0);
	spin_lock(&lock);
	EXPECT_EQ(preempt_count(), PREEMPT_OFFSET);
	EXPECT_FALSE(spin_trylock(&lock));
	EXPECT_EQ(preempt_count(), PREEMPT_OFFSET);
	spin_unlock(&lock);
	EXPECT_EQ(preempt_count(), 0);

	spin_lock_bh(&lock);
	EXPECT_EQ(preempt_count(), SOFTIRQ_LOCK_OFFSET);
	spin_unlock_bh(&lock);
	EXPECT_EQ(preempt_count(), 0);
	EXPECT_TRUE(spin_trylock_bh(&lock));
	EXPECT_EQ(preempt_count(), 0x201);
	spin_unlock_bh(&lock);

	spin_lock_irq(&lock);
	EXPECT_TRUE(irqs_disabled());
	spin_unlock_irq(&lock);
	EXPECT_FALSE(irqs_disabled());

	/* Saved flags without the interrupt bit leave interrupts disabled at unlock. */
	local_irq_disable();
	spin_lock_irqsave(&lock, flags);
	EXPECT_TRUE(irqs_disabled_flags(flags));
	spin_unlock_irqrestore(&lock, flags);
	EXPECT_TRUE(irqs_disabled());
	local_irq_enable();
	EXPECT_EQ(preempt_count(), 0);
}

TEST(SpinlockEntryPoints, InLockFunctions)
{
	EXPECT_TRUE(in_lock_functions((unsigned long)&_raw_spin_lock));
	EXPECT_TRUE(in_lock_functions((unsigned long)&_raw_write_unlock_irqrestore));
	EXPECT_TRUE(in_lock_functions((unsigned long)&_raw_read_trylock));
	EXPECT_FALSE(in_lock_functions((unsigned long)&in_lock_functions));
	EXPECT_FALSE(in_lock_functions((unsigned long)&osq_lock));
}

/*
 * Read-write spinlocks.
 */
u32 cnts(rwlock_t *l)
{
	return (u32)atomic_read(&l->raw_lock.cnts);
}

TEST(QueuedRwlock, ReadersShareWritersExclude)
{
	static DEFINE_RWLOCK(lock);
	split_counter c;
	std::atomic<long> bad{ 0 };
	const int n = contenders(), rounds = 10000;

	run_threads(n, [&](int t) {
		for (int i = 0; i < rounds; i++) {
			if ((i + t) % 4 == 0) {
				write_lock(&lock);
				c.bump();
				write_unlock(&lock);
			} else {
				read_lock(&lock);
				long a = c.value;
				if (cnts(&lock) & _QW_LOCKED)
					bad++;
				if (c.value != a)
					bad++;
				read_unlock(&lock);
			}
		}
	});
	EXPECT_EQ(bad.load(), 0);
	long writes = 0;
	for (int t = 0; t < n; t++)
		for (int i = 0; i < rounds; i++)
			writes += (i + t) % 4 == 0;
	EXPECT_EQ(c.value, writes);
	EXPECT_EQ(cnts(&lock), 0u);
}

TEST(QueuedRwlock, WaitingWriterBlocksTaskReadersNotInterruptReaders)
{
	static DEFINE_RWLOCK(lock);
	std::atomic<bool> writer_in{ false }, task_reader_in{ false }, irq_reader_in{ false };

	read_lock(&lock);
	std::thread writer([&] {
		write_lock(&lock);
		writer_in = true;
		write_unlock(&lock);
	});
	ASSERT_TRUE(wait_until([&] { return cnts(&lock) & _QW_WAITING; }));

	/* A trylock fails on the waiting bit alone and leaves the count as it was. */
	u32 before = cnts(&lock);
	std::thread([&] { EXPECT_FALSE(read_trylock(&lock)); }).join();
	EXPECT_EQ(cnts(&lock), before);
	EXPECT_FALSE(write_trylock(&lock));

	/* A reader in interrupt context gets in while no writer holds the lock. */
	std::thread([&] {
		preempt_count_add(HARDIRQ_OFFSET);
		read_lock(&lock);
		irq_reader_in = true;
		read_unlock(&lock);
		preempt_count_sub(HARDIRQ_OFFSET);
	}).join();
	EXPECT_TRUE(irq_reader_in.load());

	/* A task-context reader queues behind the writer. */
	std::thread task_reader([&] {
		read_lock(&lock);
		task_reader_in = true;
		EXPECT_TRUE(writer_in.load()) << "reader overtook the waiting writer";
		read_unlock(&lock);
	});
	ASSERT_TRUE(wait_until([&] { return queued_spin_is_locked(&lock.raw_lock.wait_lock); }));
	EXPECT_FALSE(task_reader_in.load());
	EXPECT_FALSE(writer_in.load());

	read_unlock(&lock);
	writer.join();
	task_reader.join();
	EXPECT_TRUE(task_reader_in.load());
	EXPECT_EQ(cnts(&lock), 0u);
}

TEST(QueuedRwlock, ReaderRecursionAndTrylocks)
{
	static DEFINE_RWLOCK(lock);

	read_lock(&lock);
	read_lock(&lock);
	EXPECT_EQ(cnts(&lock), 2 * _QR_BIAS);
	EXPECT_FALSE(write_trylock(&lock));
	read_unlock(&lock);
	read_unlock(&lock);
	EXPECT_TRUE(write_trylock(&lock));
	EXPECT_EQ(cnts(&lock), (u32)_QW_LOCKED);
	EXPECT_FALSE(read_trylock(&lock));
	EXPECT_EQ(cnts(&lock), (u32)_QW_LOCKED);
	write_unlock(&lock);
	EXPECT_EQ(preempt_count(), 0);
}

/*
 * The optimistic spin queue.
 */
TEST(OptimisticSpinQueue, EmptyQueueIsTakenAtOnce)
{
	struct optimistic_spin_queue q = OSQ_LOCK_UNLOCKED;

	preempt_disable();
	EXPECT_TRUE(osq_lock(&q));
	EXPECT_EQ(atomic_read(&q.tail), smp_processor_id() + 1);
	osq_unlock(&q);
	EXPECT_EQ(atomic_read(&q.tail), 0);
	preempt_enable();
}

TEST(OptimisticSpinQueue, QueueHeadsExcludeEachOther)
{
	static struct optimistic_spin_queue q = OSQ_LOCK_UNLOCKED;
	split_counter c;
	std::atomic<long> taken{ 0 };
	/* Few: a host thread the host preempts in the queue holds up everybody behind it. */
	const int n = 4, rounds = 1000;

	run_threads(n, [&](int) {
		for (int i = 0; i < rounds; i++) {
			preempt_disable();
			if (osq_lock(&q)) {
				c.bump();
				taken++;
				osq_unlock(&q);
			}
			preempt_enable();
		}
	});
	EXPECT_EQ(c.value, taken.load());
	EXPECT_EQ(taken.load(), (long)n * rounds) << "nobody needed to reschedule";
	EXPECT_EQ(atomic_read(&q.tail), 0);
}

TEST(OptimisticSpinQueue, SpinnersThatMustRescheduleLeaveCleanly)
{
	static struct optimistic_spin_queue q = OSQ_LOCK_UNLOCKED;
	split_counter c;
	std::atomic<long> taken{ 0 }, left{ 0 };
	const int n = 4, rounds = 1000;

	run_threads(n, [&](int t) {
		for (int i = 0; i < rounds; i++) {
			/* Some spinners are asked to reschedule while they wait. */
			if ((i + t) % 3 == 0)
				set_tsk_need_resched(current);
			preempt_disable();
			if (osq_lock(&q)) {
				c.bump();
				taken++;
				osq_unlock(&q);
			} else {
				left++;
			}
			preempt_enable_no_resched();
			clear_tsk_need_resched(current);
		}
	});
	EXPECT_EQ(c.value, taken.load());
	EXPECT_EQ(taken.load() + left.load(), (long)n * rounds);
	EXPECT_EQ(atomic_read(&q.tail), 0);
}

} /* namespace */
