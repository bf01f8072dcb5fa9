/*
 * RCU read-side sections and grace periods while only the boot processor runs and nothing
 * preempts: a reader cannot be interrupted by an updater, so a grace period has elapsed
 * whenever synchronize_rcu() is called outside a read-side section.  Callbacks queued by
 * call_rcu() run, in order, at the next synchronize_rcu() or rcu_barrier(); kfree_rcu() comes
 * with the allocator.
 */
#include <norvu/bug.h>
#include <norvu/irqflags.h>
#include <norvu/percpu.h>
#include <norvu/rcupdate.h>

static DEFINE_PER_CPU(int, rcu_read_lock_nesting);

void __rcu_read_lock(void)
{
	raw_cpu_inc(rcu_read_lock_nesting);
	barrier();
}

void __rcu_read_unlock(void)
{
	barrier();
	WARN_ON_ONCE(raw_cpu_read(rcu_read_lock_nesting) <= 0);
	raw_cpu_dec(rcu_read_lock_nesting);
}

int rcu_read_lock_held(void)
{
	return raw_cpu_read(rcu_read_lock_nesting) > 0;
}

static unsigned long rcu_gp_completed;
static struct rcu_head *rcu_cb_head;
static struct rcu_head **rcu_cb_tail = &rcu_cb_head;

void call_rcu(struct rcu_head *head, rcu_callback_t func)
{
	unsigned long flags;

	head->func = func;
	head->next = nullptr;
	local_irq_save(flags);
	*rcu_cb_tail = head;
	rcu_cb_tail = &head->next;
	local_irq_restore(flags);
}

/* Runs the callbacks queued so far: a grace period has elapsed for all of them. */
static void rcu_do_batch(void)
{
	struct rcu_head *list;
	unsigned long flags;

	local_irq_save(flags);
	list = rcu_cb_head;
	rcu_cb_head = nullptr;
	rcu_cb_tail = &rcu_cb_head;
	local_irq_restore(flags);
	while (list) {
		struct rcu_head *next = list->next;

		list->func(list);
		list = next;
	}
}

void synchronize_rcu(void)
{
	WARN_ON_ONCE(rcu_read_lock_held());
	smp_mb();
	WRITE_ONCE(rcu_gp_completed, rcu_gp_completed + 1);
	rcu_do_batch();
}

void rcu_barrier(void)
{
	WARN_ON_ONCE(rcu_read_lock_held());
	rcu_do_batch();
}

unsigned long get_state_synchronize_rcu(void)
{
	return READ_ONCE(rcu_gp_completed) + 1;
}

bool poll_state_synchronize_rcu(unsigned long oldstate)
{
	return (long)(READ_ONCE(rcu_gp_completed) - oldstate) >= 0;
}
