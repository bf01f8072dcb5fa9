/* Locks, interrupt state, per-CPU data, RCU and warnings as the kernel image runs them. */
#include <norvu/ktest.h>
#include <norvu/atomic.h>
#include <norvu/bug.h>
#include <norvu/irqflags.h>
#include <norvu/percpu.h>
#include <norvu/preempt.h>
#include <norvu/rcupdate.h>
#include <norvu/spinlock.h>

/* Interrupts are never enabled here: nothing may handle them yet. */
KTEST(sync, spin_lock_irqsave_disables_and_restores_interrupts)
{
	DEFINE_SPINLOCK(lock);
	unsigned long flags, outer;

	local_save_flags(outer);
	spin_lock_irqsave(&lock, flags);
	KEXPECT_EQ(flags & X86_EFLAGS_IF, outer & X86_EFLAGS_IF);
	KEXPECT_TRUE(irqs_disabled());
	KEXPECT_TRUE(spin_is_locked(&lock));
	KEXPECT_EQ(preempt_count(), PREEMPT_OFFSET);
	KEXPECT_FALSE(spin_trylock(&lock));
	KEXPECT_EQ(preempt_count(), PREEMPT_OFFSET);
	spin_unlock_irqrestore(&lock, flags);
	KEXPECT_EQ(arch_local_save_flags() & X86_EFLAGS_IF, outer & X86_EFLAGS_IF);
	KEXPECT_FALSE(spin_is_locked(&lock));
	KEXPECT_EQ(preempt_count(), 0);

	spin_lock_bh(&lock);
	KEXPECT_EQ(preempt_count(), SOFTIRQ_DISABLE_OFFSET + PREEMPT_OFFSET);
	spin_unlock_bh(&lock);
	KEXPECT_EQ(preempt_count(), 0);
}

static DEFINE_PER_CPU(int, sync_test_counter) = 5;

KTEST(sync, boot_cpu_per_cpu_data)
{
	int cpu = get_cpu();

	KEXPECT_EQ(cpu, 0);
	this_cpu_inc(sync_test_counter);
	KEXPECT_EQ(per_cpu(sync_test_counter, 0), 6);
	KEXPECT_EQ(*per_cpu_ptr(&sync_test_counter, cpu), 6);
	put_cpu();
}

static int sync_test_callbacks;

static void sync_test_callback(struct rcu_head *head)
{
	sync_test_callbacks++;
}

KTEST(sync, rcu_callbacks_run_after_a_grace_period)
{
	struct rcu_head a, b;

	sync_test_callbacks = 0;
	rcu_read_lock();
	KEXPECT_TRUE(rcu_read_lock_held());
	call_rcu(&a, sync_test_callback);
	call_rcu(&b, sync_test_callback);
	KEXPECT_EQ(sync_test_callbacks, 0);
	rcu_read_unlock();
	KEXPECT_FALSE(rcu_read_lock_held());

	unsigned long cookie = get_state_synchronize_rcu();
	KEXPECT_FALSE(poll_state_synchronize_rcu(cookie));
	synchronize_rcu();
	KEXPECT_TRUE(poll_state_synchronize_rcu(cookie));
	KEXPECT_EQ(sync_test_callbacks, 2);
}

KTEST(sync, atomics_and_warnings_return_their_values)
{
	atomic_t v = ATOMIC_INIT(1);

	KEXPECT_TRUE(atomic_dec_and_test(&v));
	KEXPECT_FALSE(atomic_inc_not_zero(&v));
	KEXPECT_EQ(atomic_fetch_add_unless(&v, 1, 5), 0);
	KEXPECT_EQ(atomic_read(&v), 1);
	KEXPECT_FALSE(WARN_ON(atomic_read(&v) != 1));
	KEXPECT_TRUE(WARN(atomic_read(&v) == 1, "sync test: expected warning\n"));
}
