/*
 * RCU read-side sections and grace periods while only the boot processor runs.  A read-side
 * section disables preemption, so no task is ever switched out inside one (sleeping in one is
 * "scheduling while atomic"): whenever a task runs outside a section in process context, or
 * the CPU idles, every section that began earlier has ended and a grace period has elapsed.
 *
 * Callbacks queued by call_rcu() run, in order, in the grace-period thread "rcu_preempt" once
 * the CPU has gone idle (rcu_idle_enter() wakes it), or earlier at the next synchronize_rcu()
 * or rcu_barrier().  kfree_rcu() comes with the allocator.
 */
#include <norvu/bug.h>
#include <norvu/irqflags.h>
#include <norvu/percpu.h>
#include <norvu/preempt.h>
#include <norvu/rcupdate.h>
#include <norvu/err.h>
#include <norvu/init.h>
#include <norvu/kthread.h>
#include <norvu/mutex.h>
#include <norvu/sched.h>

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
 * Grace periods end one at a time: a barrier or synchronize in one task never returns while
 * another task runs an earlier batch.  Callbacks run in process context with preemption
 * enabled (they may free memory that needs to sleep, such as a dead task's stack).
 */
static DEFINE_MUTEX(rcu_gp_mutex);

/*
 * A grace period has elapsed: the caller is a task outside every read-side section.  Runs
 * the callbacks queued so far; ones queued meanwhile wait for the next grace period.
 */
static void rcu_gp_done(void)
{
	struct rcu_head *list;
	unsigned long flags;

	mutex_lock(&rcu_gp_mutex);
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
	mutex_unlock(&rcu_gp_mutex);
}

/*
 * The grace-period thread: it runs when the CPU has gone idle with callbacks queued, so every
 * read-side section that began before they were queued has ended.
 */
static struct task_struct *rcu_gp_kthread_task;

static int rcu_gp_kthread(void *unused)
{
	(void)unused;
	for (;;) {
		set_current_state(TASK_IDLE);
		if (!READ_ONCE(rcu_cb_head)) {
			schedule();
			continue;
		}
		__set_current_state(TASK_RUNNING);
		rcu_gp_done();
	}
	return 0;
}

void __init rcu_spawn_gp_kthread(void)
{
	struct task_struct *t = kthread_run(rcu_gp_kthread, nullptr, "rcu_preempt");

	if (WARN_ON_ONCE(IS_ERR(t)))
		return;
	WRITE_ONCE(rcu_gp_kthread_task, t);
}

/*
 * The idle loop, before it halts: an idle CPU is in a quiescent state, so what was queued has
 * waited long enough; the grace-period thread runs it.
 */
void rcu_idle_enter(void)
{
	struct task_struct *t = READ_ONCE(rcu_gp_kthread_task);

	if (READ_ONCE(rcu_cb_head) && t)
		wake_up_process(t);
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
