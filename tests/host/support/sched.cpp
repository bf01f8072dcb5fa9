/*
 * Tasks on the host: every thread that runs kernel code is a task, made on its first use of
 * `current` and released when the thread ends.  Task structures are reference counted as in
 * the kernel, so a waker that still holds a reference may wake a task whose thread is gone.
 *
 * As in the kernel, where the last put frees a task only after an RCU grace period, a released
 * task stays readable for code that looked at it without a reference (a lock spinner reading
 * its owner's on_cpu): released tasks are kept until the program ends.
 */
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <sched.h>
#include <vector>

#include "host_support.h"

#include <norvu/sched.h>
#include <norvu/sched/task.h>
#include <norvu/jiffies.h>
#include <norvu/preempt.h>
#include <norvu/smp.h>
#include <norvu/spinlock.h>
#include <norvu/wait.h>

namespace {

int next_pid = 1;

std::mutex released_lock;
std::vector<struct task_struct *> *released_tasks;

struct release_all {
	~release_all()
	{
		std::lock_guard<std::mutex> hold(released_lock);
		if (!released_tasks)
			return;
		for (struct task_struct *t : *released_tasks)
			delete t;
		delete released_tasks;
		released_tasks = nullptr;
	}
} release_at_exit;

struct thread_task {
	struct task_struct *task = nullptr;

	~thread_task()
	{
		if (task)
			put_task_struct(task);
	}
};

thread_local thread_task this_thread_task;

/*
 * Task structures come zeroed from a static pool, and the fields other threads read are set
 * with atomic stores: a lock spinner may look at a task it found in a lock word without any
 * ordering against the task's creation (in the kernel, creation is long past).
 */
constexpr unsigned int TASK_POOL = 16384;
struct task_struct task_pool[TASK_POOL];
unsigned int task_pool_used;

#define SET(field, v)	__atomic_store_n(&(field), (v), __ATOMIC_RELAXED)

struct task_struct *new_host_task()
{
	unsigned int slot = __atomic_fetch_add(&task_pool_used, 1, __ATOMIC_RELAXED);
	struct task_struct *t = slot < TASK_POOL ? &task_pool[slot] : new task_struct{};
	int pid = __atomic_fetch_add(&next_pid, 1, __ATOMIC_RELAXED);
	u32 cpu = raw_smp_processor_id();

	SET(t->thread_info.cpu, cpu);
	SET(t->__state, (unsigned int)TASK_RUNNING);
	refcount_set(&t->usage, 1);
	SET(t->on_cpu, 1);
	SET(t->on_rq, 1);
	SET(t->wake_cpu, (int)cpu);
	SET(t->prio, DEFAULT_PRIO);
	SET(t->static_prio, DEFAULT_PRIO);
	SET(t->normal_prio, DEFAULT_PRIO);
	raw_spin_lock_init(&t->pi_lock);
	SET(t->pid, pid);
	snprintf(t->comm, sizeof(t->comm), "host/%d", pid);
	return t;
}

bool from_pool(struct task_struct *t)
{
	return t >= task_pool && t < task_pool + TASK_POOL;
}

} /* namespace */

struct task_struct *get_current(void)
{
	struct task_struct *t = this_thread_task.task;

	if (unlikely(!t))
		t = this_thread_task.task = new_host_task();
	return t;
}

void __put_task_struct(struct task_struct *t)
{
	std::lock_guard<std::mutex> hold(released_lock);

	if (from_pool(t))
		return;
	if (!released_tasks)
		released_tasks = new std::vector<struct task_struct *>;
	released_tasks->push_back(t);
}


/*
 * A spinning host thread may wait for one that the host has preempted: after a short spin it
 * gives its time slice away, so oversubscribed runs (tests beside a build) still progress.
 */
void host_cpu_relax(void)
{
	static thread_local unsigned int spins;

	__asm__ __volatile__("pause" : : : "memory");
	if (!(++spins & 63))
		sched_yield();
}

/*
 * The scheduler's entry points on the host.  A task that sleeps keeps its thread and waits,
 * off-CPU as far as lock spinners can tell, until a waker sets its state back to running, a
 * signal its sleep admits arrives, or its timeout passes.  The wake-up side matches the
 * kernel's: a wake-up succeeds only against a matching sleep state and is serialised per task
 * by pi_lock.
 */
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

int try_to_wake_up(struct task_struct *p, unsigned int state, int wake_flags)
{
	unsigned long flags;
	unsigned int cur;
	int success = 0;

	(void)wake_flags;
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

int default_wake_function(struct wait_queue_entry *wq_entry, unsigned int mode, int flags,
			  void *key)
{
	(void)key;
	return try_to_wake_up((struct task_struct *)wq_entry->private_, mode, flags);
}

namespace {

/* The task gives up waiting: its own store of running races only with wakers' equal ones. */
void set_self_running(struct task_struct *tsk)
{
	__atomic_store_n(&tsk->__state, TASK_RUNNING, __ATOMIC_SEQ_CST);
}

/*
 * Waits until the current task is running again, a signal its sleep state admits is pending,
 * or (with @expire non-zero) jiffies reach @expire.
 */
void schedule_wait(unsigned long expire)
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
		sched_yield();
	}
	__atomic_store_n(&tsk->on_cpu, 1, __ATOMIC_RELEASE);
}

} /* namespace */

void schedule(void)
{
	schedule_wait(0);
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
		set_self_running(current);
		return 0;
	}
	expire = jiffies + timeout;
	/* A zero expiry means "none" to the wait; one tick later is as good. */
	schedule_wait(expire ? expire : 1);
	left = (long)(expire - jiffies);
	return left < 0 ? 0 : left;
}

/* Nothing else can take the host thread's place: the request is met. */
void preempt_schedule(void)
{
	if (preempt_count() || irqs_disabled())
		return;
	clear_tsk_need_resched(current);
	clear_preempt_need_resched();
}

void preempt_schedule_notrace(void)
{
	preempt_schedule();
}

int __cond_resched(void)
{
	if (need_resched() && !preempt_count() && !irqs_disabled()) {
		preempt_schedule();
		return 1;
	}
	return 0;
}

namespace host {
thread_local void (*set_state_hook)(int state);
}

/* The task-state trace point: the thread's test hook listens, if any. */
void __trace_set_current_state(int state_value)
{
	if (host::set_state_hook)
		host::set_state_hook(state_value);
}

/* The tick has no run queue to charge on the host. */
void sched_tick(void)
{
}
