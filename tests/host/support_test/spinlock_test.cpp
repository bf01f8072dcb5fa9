/* Spinlocks, their guards, and the interrupt and preemption state they change. */
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <norvu/irqflags.h>
#include <norvu/preempt.h>
#include <norvu/spinlock.h>

namespace {

DEFINE_SPINLOCK(counter_lock);
DEFINE_RAW_SPINLOCK(raw_counter_lock);

/* A counter read and written in separate steps: only the lock keeps increments whole. */
struct split_counter {
	volatile long value;
	volatile long shadow;
};

TEST(Spinlock, ExcludesUnderContention)
{
	split_counter c = { 0, 0 };
	std::vector<std::thread> threads;
	const int per_thread = 20000;
	const int nthreads = 8;

	for (int t = 0; t < nthreads; t++)
		threads.emplace_back([&, t] {
			for (int i = 0; i < per_thread; i++) {
				unsigned long flags;

				switch ((t + i) % 4) {
				case 0:
					spin_lock(&counter_lock);
					break;
				case 1:
					spin_lock_irqsave(&counter_lock, flags);
					break;
				case 2:
					spin_lock_bh(&counter_lock);
					break;
				default:
					while (!spin_trylock(&counter_lock))
						cpu_relax();
					break;
				}
				long v = c.value;
				c.shadow = v;
				c.value = v + 1;
				EXPECT_EQ(c.shadow + 1, c.value);
				switch ((t + i) % 4) {
				case 1:
					spin_unlock_irqrestore(&counter_lock, flags);
					break;
				case 2:
					spin_unlock_bh(&counter_lock);
					break;
				default:
					spin_unlock(&counter_lock);
					break;
				}
			}
		});
	for (auto &t : threads)
		t.join();
	EXPECT_EQ(c.value, (long)per_thread * nthreads);
	EXPECT_FALSE(spin_is_locked(&counter_lock));
}

TEST(Spinlock, GuardsReleaseAtTheEndOfTheirScope)
{
	split_counter c = { 0, 0 };
	std::vector<std::thread> threads;

	for (int t = 0; t < 4; t++)
		threads.emplace_back([&] {
			for (int i = 0; i < 20000; i++) {
				if (i & 1) {
					guard(raw_spinlock_irqsave)(&raw_counter_lock);
					c.value = c.value + 1;
				} else {
					scoped_guard(raw_spinlock, &raw_counter_lock)
						c.value = c.value + 1;
				}
			}
		});
	for (auto &t : threads)
		t.join();
	EXPECT_EQ(c.value, 4 * 20000);
	EXPECT_FALSE(raw_spin_is_locked(&raw_counter_lock));
}

TEST(Spinlock, TrylockFailsWhileHeldAndStateIsRestored)
{
	spinlock_t lock;
	unsigned long flags;

	spin_lock_init(&lock);
	EXPECT_EQ(preempt_count(), 0);
	EXPECT_FALSE(irqs_disabled());

	spin_lock_irqsave(&lock, flags);
	EXPECT_TRUE(irqs_disabled());
	EXPECT_TRUE(in_atomic());
	assert_spin_locked(&lock);
	std::thread([&] { EXPECT_FALSE(spin_trylock(&lock)); }).join();
	spin_unlock_irqrestore(&lock, flags);
	EXPECT_FALSE(irqs_disabled());
	EXPECT_EQ(preempt_count(), 0);

	/* irqsave inside irq-disabled code leaves interrupts disabled at restore. */
	local_irq_disable();
	spin_lock_irqsave(&lock, flags);
	spin_unlock_irqrestore(&lock, flags);
	EXPECT_TRUE(irqs_disabled());
	local_irq_enable();

	spin_lock_bh(&lock);
	EXPECT_EQ(preempt_count(), SOFTIRQ_DISABLE_OFFSET + PREEMPT_OFFSET);
	EXPECT_TRUE(in_softirq());
	spin_unlock_bh(&lock);

	spin_lock_irq(&lock);
	EXPECT_TRUE(irqs_disabled());
	spin_unlock_irq(&lock);
	EXPECT_FALSE(irqs_disabled());
	EXPECT_EQ(preempt_count(), 0);

	EXPECT_TRUE(spin_trylock(&lock));
	EXPECT_EQ(preempt_count(), PREEMPT_OFFSET);
	spin_unlock(&lock);
	EXPECT_EQ(preempt_count(), 0);
}

TEST(SpinlockDeathTest, AssertingAFreeLockStops)
{
	GTEST_FLAG_SET(death_test_style, "threadsafe");
	spinlock_t lock;
	spin_lock_init(&lock);
	EXPECT_DEATH(assert_spin_locked(&lock), "Fatal exception");
}

} /* namespace */
