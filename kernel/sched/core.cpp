/*
 * The scheduler's entry points in their least form.  There are no run queues yet: a task that
 * sleeps keeps its processor and waits, off-CPU as far as lock spinners can tell, until a
 * waker sets its state back to running, a signal its sleep admits arrives, or its timeout
 * passes.  The wake-up side is final: a wake-up succeeds only against a matching sleep state
 * and is serialised per task by pi_lock.
 */
#include <norvu/sched.h>
#include <norvu/sched/task.h>
#include <norvu/bug.h>
#include <norvu/irqflags.h>
#include <norvu/jiffies.h>
#include <norvu/preempt.h>
#include <norvu/spinlock.h>
#include <arch/processor.h>

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
struct task_struct init_task = {
	.thread_info = { .flags = 0, .cpu = 0 },
	.__state = TASK_RUNNING,
	.usage = REFCOUNT_INIT(2),
	.flags = PF_KTHREAD,
	.on_cpu = 1,
	.wake_cpu = 0,
	.on_rq = 1,
	.prio = DEFAULT_PRIO,
	.static_prio = DEFAULT_PRIO,
	.normal_prio = DEFAULT_PRIO,
	.policy = 0,
	.pi_lock = __RAW_SPIN_LOCK_UNLOCKED(init_task.pi_lock),
	.wake_q = { nullptr },
	.blocked_on = nullptr,
	.blocker = 0,
	.pending = { 0 },
	.pid = 0,
	.comm = "swapper",
};
#pragma GCC diagnostic pop

#ifdef NORVU_HOST
/* Host threads wait politely: the host has more threads than processors. */
void __sched_host_relax(void);
#define sched_relax()	__sched_host_relax()
#else
DEFINE_PER_CPU(struct task_struct *, current_task) = &init_task;

#define sched_relax()	cpu_relax()

void __put_task_struct(struct task_struct *t)
{
	/* Only the boot task exists, and it holds a reference of its own forever. */
	WARN_ONCE(1, "sched: last reference to task %s dropped\n", t->comm);
}
#endif

int try_to_wake_up(struct task_struct *p, unsigned int state, int wake_flags)
{
	unsigned long flags;
	unsigned int cur;
	int success = 0;

	raw_spin_lock_irqsave(&p->pi_lock, flags);
	cur = __atomic_load_n(&p->__state, __ATOMIC_RELAXED);
	while (cur & state) {
		/* Release: the waker's changes are seen by the task that sees itself running. */
		if (__atomic_compare_exchange_n(&p->__state, &cur, TASK_RUNNING, false,
						__ATOMIC_SEQ_CST, __ATOMIC_RELAXED)) {
			success = 1;
			break;
		}
	}
	raw_spin_unlock_irqrestore(&p->pi_lock, flags);
	return success;
}

int wake_up_process(struct task_struct *p)
{
	return try_to_wake_up(p, TASK_NORMAL, 0);
}

int wake_up_state(struct task_struct *p, unsigned int state)
{
	return try_to_wake_up(p, state, 0);
}

/* The task gives up waiting: its own store of running races only with wakers' equal ones. */
static void set_self_running(struct task_struct *tsk)
{
	__atomic_store_n(&tsk->__state, TASK_RUNNING, __ATOMIC_SEQ_CST);
}

/*
 * Waits until the current task is running again, a signal its sleep state admits is pending,
 * or (with @expire non-zero) jiffies reach @expire.
 */
static void __schedule_wait(unsigned long expire)
{
	struct task_struct *tsk = current;
	unsigned int state = __atomic_load_n(&tsk->__state, __ATOMIC_RELAXED);

	clear_tsk_need_resched(tsk);
	if (state == TASK_RUNNING)
		return;

	__atomic_store_n(&tsk->on_cpu, 0, __ATOMIC_RELEASE);
	for (;;) {
		if (__atomic_load_n(&tsk->__state, __ATOMIC_ACQUIRE) == TASK_RUNNING)
			break;
		if (signal_pending_state(state, tsk) ||
		    (expire && time_after_eq(jiffies, expire))) {
			set_self_running(tsk);
			break;
		}
		sched_relax();
	}
	__atomic_store_n(&tsk->on_cpu, 1, __ATOMIC_RELEASE);
}

void schedule(void)
{
	__schedule_wait(0);
}

void schedule_preempt_disabled(void)
{
	preempt_enable_no_resched();
	schedule();
	preempt_disable();
}

long schedule_timeout(long timeout)
{
	unsigned long expire;
	long left;

	if (timeout == MAX_SCHEDULE_TIMEOUT) {
		schedule();
		return timeout;
	}
	if (timeout < 0) {
		WARN_ONCE(1, "schedule_timeout: wrong timeout value %lx\n", (unsigned long)timeout);
		set_self_running(current);
		return 0;
	}
	expire = jiffies + timeout;
	/* A zero expiry means "none" to the wait; one tick later is as good. */
	__schedule_wait(expire ? expire : 1);
	left = (long)(expire - jiffies);
	return left < 0 ? 0 : left;
}

long schedule_timeout_interruptible(long timeout)
{
	__set_current_state(TASK_INTERRUPTIBLE);
	return schedule_timeout(timeout);
}

long schedule_timeout_killable(long timeout)
{
	__set_current_state(TASK_KILLABLE);
	return schedule_timeout(timeout);
}

long schedule_timeout_uninterruptible(long timeout)
{
	__set_current_state(TASK_UNINTERRUPTIBLE);
	return schedule_timeout(timeout);
}

/* Preemption point of preempt_enable(): nothing else can run yet, so the request is met. */
void preempt_schedule(void)
{
	if (preempt_count() || irqs_disabled())
		return;
	clear_tsk_need_resched(current);
}

int __cond_resched(void)
{
	if (need_resched() && !preempt_count()) {
		preempt_schedule();
		return 1;
	}
	return 0;
}

int io_schedule_prepare(void)
{
	return 0;
}

void io_schedule_finish(int token)
{
}

void io_schedule(void)
{
	int token = io_schedule_prepare();

	schedule();
	io_schedule_finish(token);
}

void send_sig_pending(struct task_struct *t, int sig)
{
	unsigned long flags;

	raw_spin_lock_irqsave(&t->pi_lock, flags);
	__atomic_fetch_or(&t->pending.signal, sigmask(sig), __ATOMIC_SEQ_CST);
	set_tsk_thread_flag(t, TIF_SIGPENDING);
	raw_spin_unlock_irqrestore(&t->pi_lock, flags);
	wake_up_state(t, TASK_INTERRUPTIBLE | (sig == SIGKILL ? TASK_WAKEKILL : 0));
}

void flush_signals(struct task_struct *t)
{
	clear_tsk_thread_flag(t, TIF_SIGPENDING);
	__atomic_store_n(&t->pending.signal, 0UL, __ATOMIC_SEQ_CST);
}

#ifndef NORVU_HOST
/* Until run queues exist the tick has nothing to charge and an interrupt nothing to preempt. */
void sched_tick(void)
{
}

extern "C" void preempt_schedule_irq(void)
{
	clear_tsk_need_resched(current);
}
#endif
