/*
 * RCU read-side sections and grace periods while only the boot processor runs.  A read-side
 * section disables preemption, so no task is ever switched out inside one (sleeping in one is
 * "scheduling while atomic"): whenever a task runs outside a section in process context, or
 * the CPU idles, every section that began earlier has ended and a grace period has elapsed.
 *
 * Callbacks queued by call_rcu() run, in order, from the idle loop (rcu_idle_enter()), or
 * earlier at the next synchronize_rcu() or rcu_barrier().  A batch runs with preemption
 * disabled, so a barrier in one task never overtakes a batch half run by another; callbacks
 * must not sleep.  kfree_rcu() comes with the allocator.
 */
#include <norvu/bug.h>
#include <norvu/irqflags.h>
#include <norvu/percpu.h>
#include <norvu/preempt.h>
#include <norvu/rcupdate.h>

static DEFINE_PER_CPU(int, rcu_read_lock_nesting);

void __rcu_read_lock(void)
{
	preempt_disable();
	raw_cpu_inc(rcu_read_lock_nesting);
	barrier();
}

void __rcu_read_unlock(void)
{
	barrier();
	WARN_ON_ONCE(raw_cpu_read(rcu_read_lock_nesting) <= 0);
	raw_cpu_dec(rcu_read_lock_nesting);
	preempt_enable();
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

/*
 * A grace period has elapsed: the caller is outside every read-side section and not in an
 * interrupt.  Runs the callbacks queued so far; ones queued meanwhile (by interrupts) wait
 * for the next grace period.
 */
static void rcu_gp_done(void)
{
	struct rcu_head *list;
	unsigned long flags;

	preempt_disable();
	smp_mb();
	WRITE_ONCE(rcu_gp_completed, rcu_gp_completed + 1);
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
	preempt_enable();
}

/*
 * The idle loop, before it halts: an idle CPU is in a quiescent state, so what was queued
 * has waited long enough.  Dead tasks' stacks and the like are freed here without anyone
 * waiting for a grace period.
 */
void rcu_idle_enter(void)
{
	if (!READ_ONCE(rcu_cb_head))
		return;
	if (WARN_ON_ONCE(in_interrupt() || rcu_read_lock_held()))
		return;
	rcu_gp_done();
}

void synchronize_rcu(void)
{
	if (WARN_ON_ONCE(rcu_read_lock_held()))
		return;
	rcu_gp_done();
}

void rcu_barrier(void)
{
	if (WARN_ON_ONCE(rcu_read_lock_held()))
		return;
	rcu_gp_done();
}

unsigned long get_state_synchronize_rcu(void)
{
	return READ_ONCE(rcu_gp_completed) + 1;
}

bool poll_state_synchronize_rcu(unsigned long oldstate)
{
	return (long)(READ_ONCE(rcu_gp_completed) - oldstate) >= 0;
}
