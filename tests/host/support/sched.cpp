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

#include <norvu/sched.h>
#include <norvu/smp.h>
#include <norvu/spinlock.h>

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

void __sched_host_relax(void)
{
	sched_yield();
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
