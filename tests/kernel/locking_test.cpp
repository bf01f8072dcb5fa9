/*
 * Locks on the boot processor: the uncontended paths, trylocks, reader recursion of
 * read-write spinlocks (also from interrupt context), mutexes, read-write semaphores with
 * downgrade, counting semaphores, notifier chains and context tracking.  Interrupts stay
 * disabled throughout (nothing handles them yet), so nothing here sleeps.
 */
#include <norvu/ktest.h>
#include <norvu/context_tracking.h>
#include <norvu/errno.h>
#include <norvu/irqflags.h>
#include <norvu/mutex.h>
#include <norvu/notifier.h>
#include <norvu/preempt.h>
#include <norvu/rwsem.h>
#include <norvu/sched.h>
#include <norvu/semaphore.h>
#include <norvu/spinlock.h>

KTEST(locking, spinlock_uncontended_word)
{
	DEFINE_RAW_SPINLOCK(lock);

	raw_spin_lock(&lock);
	KEXPECT_EQ(atomic_read(&lock.raw_lock.val), (int)_Q_LOCKED_VAL);
	KEXPECT_EQ(preempt_count(), PREEMPT_OFFSET);
	KEXPECT_FALSE(raw_spin_trylock(&lock));
	KEXPECT_EQ(preempt_count(), PREEMPT_OFFSET);
	raw_spin_unlock(&lock);
	KEXPECT_EQ(atomic_read(&lock.raw_lock.val), 0);
	KEXPECT_TRUE(raw_spin_trylock(&lock));
	raw_spin_unlock(&lock);
	KEXPECT_EQ(preempt_count(), 0);
	KEXPECT_TRUE(in_lock_functions((unsigned long)&_raw_spin_lock));
	KEXPECT_FALSE(in_lock_functions((unsigned long)&mutex_lock));
}

KTEST(locking, rwlock_reader_recursion_and_interrupt_readers)
{
	DEFINE_RWLOCK(lock);

	read_lock(&lock);
	read_lock(&lock);
	KEXPECT_EQ(atomic_read(&lock.raw_lock.cnts), (int)(2 * _QR_BIAS));
	KEXPECT_FALSE(write_trylock(&lock));
	/* A reader in interrupt context nests inside a task-context reader. */
	preempt_count_add(HARDIRQ_OFFSET);
	read_lock(&lock);
	read_unlock(&lock);
	preempt_count_sub(HARDIRQ_OFFSET);
	read_unlock(&lock);
	read_unlock(&lock);
	KEXPECT_TRUE(write_trylock(&lock));
	KEXPECT_FALSE(read_trylock(&lock));
	KEXPECT_EQ(atomic_read(&lock.raw_lock.cnts), (int)_QW_LOCKED);
	write_unlock(&lock);
	KEXPECT_EQ(atomic_read(&lock.raw_lock.cnts), 0);
	KEXPECT_EQ(preempt_count(), 0);
}

KTEST(locking, mutex_uncontended)
{
	DEFINE_MUTEX(m);

	mutex_lock(&m);
	KEXPECT_EQ(mutex_get_owner(&m), (unsigned long)current);
	KEXPECT_EQ(mutex_trylock(&m), 0);
	mutex_unlock(&m);
	KEXPECT_FALSE(mutex_is_locked(&m));
	KEXPECT_EQ(mutex_lock_interruptible(&m), 0);
	mutex_unlock(&m);
	KEXPECT_EQ(mutex_lock_killable(&m), 0);
	mutex_unlock(&m);
	KEXPECT_EQ(atomic_long_read(&m.owner), 0);
	KEXPECT_EQ(preempt_count(), 0);
}

KTEST(locking, rwsem_uncontended_and_downgrade)
{
	DECLARE_RWSEM(sem);

	down_read(&sem);
	down_read(&sem);
	KEXPECT_EQ(atomic_long_read(&sem.count), (long)(2 * RWSEM_READER_BIAS));
	KEXPECT_EQ(down_write_trylock(&sem), 0);
	up_read(&sem);
	up_read(&sem);
	down_write(&sem);
	KEXPECT_EQ(rwsem_owner(&sem), current);
	KEXPECT_EQ(down_read_trylock(&sem), 0);
	downgrade_write(&sem);
	KEXPECT_EQ(atomic_long_read(&sem.count), (long)RWSEM_READER_BIAS);
	KEXPECT_TRUE(is_rwsem_reader_owned(&sem));
	up_read(&sem);
	KEXPECT_EQ(atomic_long_read(&sem.count), 0);
	KEXPECT_EQ(down_write_killable(&sem), 0);
	up_write(&sem);
	KEXPECT_EQ(preempt_count(), 0);
}

KTEST(locking, semaphore_counts)
{
	struct semaphore sem;

	sema_init(&sem, 2);
	down(&sem);
	KEXPECT_EQ(down_interruptible(&sem), 0);
	KEXPECT_EQ(sem.count, 0u);
	KEXPECT_EQ(down_trylock(&sem), 1);
	/* No sleeping: that would enable interrupts, which nothing handles here yet. */
	KEXPECT_EQ(down_timeout(&sem, 0), -ETIME);
	KEXPECT_EQ(sem_last_holder(&sem), (unsigned long)current);
	up(&sem);
	KEXPECT_EQ(sem_last_holder(&sem), 0ul);
	up(&sem);
	KEXPECT_EQ(sem.count, 2u);
	KEXPECT_EQ(down_trylock(&sem), 0);
	up(&sem);
}

static int locking_test_order[4], locking_test_calls;

static int locking_test_notifier(struct notifier_block *nb, unsigned long action, void *data)
{
	locking_test_order[locking_test_calls++] = nb->priority;
	return nb->priority == 5 ? NOTIFY_STOP : NOTIFY_OK;
}

KTEST(notifier, priority_and_stop)
{
	BLOCKING_NOTIFIER_HEAD(chain);
	struct notifier_block nb[4] = {
		{ locking_test_notifier, nullptr, 0 },
		{ locking_test_notifier, nullptr, 10 },
		{ locking_test_notifier, nullptr, 5 },
		{ locking_test_notifier, nullptr, 7 },
	};

	for (auto &b : nb)
		KASSERT_EQ(blocking_notifier_chain_register(&chain, &b), 0);
	KEXPECT_EQ(blocking_notifier_chain_register(&chain, &nb[0]), -EEXIST);
	locking_test_calls = 0;
	KEXPECT_EQ(blocking_notifier_call_chain(&chain, 1, nullptr), NOTIFY_STOP);
	KEXPECT_EQ(locking_test_calls, 3);
	KEXPECT_EQ(locking_test_order[0], 10);
	KEXPECT_EQ(locking_test_order[1], 7);
	KEXPECT_EQ(locking_test_order[2], 5);
	for (auto &b : nb)
		KEXPECT_EQ(blocking_notifier_chain_unregister(&chain, &b), 0);
	KEXPECT_EQ(blocking_notifier_chain_unregister(&chain, &nb[0]), -ENOENT);
}

KTEST(context_tracking, idle_round_trip)
{
	unsigned long flags;
	int before;

	local_irq_save(flags);
	before = atomic_read(this_cpu_ptr(&context_tracking.state));
	KEXPECT_TRUE(rcu_is_watching_curr_cpu());
	ct_idle_enter();
	KEXPECT_FALSE(rcu_is_watching_curr_cpu());
	ct_irq_enter();
	KEXPECT_TRUE(rcu_is_watching_curr_cpu());
	ct_irq_exit();
	KEXPECT_FALSE(rcu_is_watching_curr_cpu());
	ct_idle_exit();
	KEXPECT_TRUE(rcu_is_watching_curr_cpu());
	KEXPECT_EQ(atomic_read(this_cpu_ptr(&context_tracking.state)), before + 16);
	KEXPECT_EQ(ct_nesting(), 1);
	KEXPECT_EQ(ct_nmi_nesting(), CT_NESTING_IRQ_NONIDLE);
	local_irq_restore(flags);
}
