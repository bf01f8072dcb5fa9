/*
 * Kernel threads under the scheduler: two threads ping-pong through sleeps and wake-ups while
 * their callee-saved registers keep distinct patterns; kthread_stop() returns the thread's
 * result (-EINTR when it never ran); a thread that loops without sleeping is preempted by the
 * tick, but nothing is preempted while preemption is off; a thread that returns from its
 * function is reaped (stack, structure and PID freed); binding, names and the blocking address
 * of a sleeping thread; the tests themselves run in the first thread (PID 1).
 */
#include <norvu/kernel.h>
#include <norvu/errno.h>
#include <norvu/irqflags.h>
#include <norvu/jiffies.h>
#include <norvu/kallsyms.h>
#include <norvu/kthread.h>
#include <norvu/preempt.h>
#include <norvu/ktest.h>
#include <norvu/rcupdate.h>
#include <norvu/sched.h>
#include <norvu/sched/task.h>
#include <norvu/string.h>
#include <norvu/vmalloc.h>
#include <norvu/vmstat.h>
#include <arch/page_types.h>

#include "sched_test_util.h"

extern "C" unsigned long call_keeping_patterns(void (*fn)(void *), void *arg, unsigned long seed);

#define PP_ROUNDS	500

struct pingpong {
	int turn;
	struct task_struct *task[2];
	int rounds[2];
};

struct pp_arg {
	struct pingpong *pp;
	int me;
};

static void pp_wait_turn(void *_arg)
{
	struct pp_arg *arg = (struct pp_arg *)_arg;

	wait_for_turn(&arg->pp->turn, arg->me);
}

/* Returns the rounds played with every register pattern kept, or -1. */
static int pp_thread(void *_arg)
{
	struct pp_arg *arg = (struct pp_arg *)_arg;
	struct pingpong *pp = arg->pp;
	unsigned long diff = 0;
	unsigned long seed = (arg->me ? 0x5a5a000000000000UL : 0x3c3c000000000000UL);

	for (int i = 0; i < PP_ROUNDS; i++) {
		diff |= call_keeping_patterns(pp_wait_turn, arg, seed + 16 * (unsigned long)i);
		pp->rounds[arg->me]++;
		WRITE_ONCE(pp->turn, 1 - arg->me);
		wake_up_process(pp->task[1 - arg->me]);
	}
	return diff ? -1 : pp->rounds[arg->me];
}

KTEST(kthread, ping_pong_keeps_register_patterns)
{
	static struct pingpong pp;
	static struct pp_arg args[2];

	pp = {};
	for (int i = 0; i < 2; i++) {
		args[i] = { &pp, i };
		pp.task[i] = kthread_create(pp_thread, &args[i], "pingpong/%d", i);
		KASSERT_FALSE(IS_ERR(pp.task[i]));
		get_task_struct(pp.task[i]);
	}
	KEXPECT_STREQ(pp.task[1]->comm, "pingpong/1");
	wake_up_process(pp.task[0]);
	wake_up_process(pp.task[1]);
	/*
	 * A stop before a thread got to its function would end it with -EINTR: let both play
	 * all their rounds first.
	 */
	for (int i = 0; i < 5000 && (READ_ONCE(pp.rounds[0]) < PP_ROUNDS ||
				     READ_ONCE(pp.rounds[1]) < PP_ROUNDS); i++)
		schedule_timeout_uninterruptible(1);
	KEXPECT_EQ(kthread_stop(pp.task[0]), PP_ROUNDS);
	KEXPECT_EQ(kthread_stop(pp.task[1]), PP_ROUNDS);
	KEXPECT_EQ(pp.rounds[0], PP_ROUNDS);
	KEXPECT_EQ(pp.rounds[1], PP_ROUNDS);
	put_task_struct(pp.task[0]);
	put_task_struct(pp.task[1]);
}

static int wait_for_stop(void *data)
{
	int *ran = (int *)data;

	WRITE_ONCE(*ran, 1);
	sleep_until_stopped();
	return 42;
}

KTEST(kthread, stop_returns_the_result)
{
	static int ran;
	struct task_struct *t;

	ran = 0;
	t = kthread_run(wait_for_stop, &ran, "stopme");
	KASSERT_FALSE(IS_ERR(t));
	/* A stop before the thread got to its function would give -EINTR: let it start. */
	for (int i = 0; i < 1000 && !READ_ONCE(ran); i++)
		schedule_timeout_uninterruptible(1);
	KEXPECT_EQ(kthread_stop(t), 42);
	KEXPECT_EQ(ran, 1);

	/* Stopped before its first wake-up: the function never runs. */
	ran = 0;
	t = kthread_create(wait_for_stop, &ran, "never-woken");
	KASSERT_FALSE(IS_ERR(t));
	KEXPECT_EQ(task_state(t), (unsigned int)TASK_UNINTERRUPTIBLE);
	KEXPECT_EQ(kthread_stop(t), -EINTR);
	KEXPECT_EQ(ran, 0);
}

static int spin_until_told(void *data)
{
	int *stop = (int *)data;

	while (!READ_ONCE(*stop))
		cpu_relax();
	return 7;
}

/* The spinner never sleeps: the test runs again only because the tick preempts it. */
KTEST(kthread, busy_thread_is_preempted)
{
	static int stop;
	struct task_struct *t;

	stop = 0;
	t = kthread_run(spin_until_told, &stop, "spinner");
	KASSERT_FALSE(IS_ERR(t));
	schedule_timeout_uninterruptible(5);
	WRITE_ONCE(stop, 1);
	KEXPECT_EQ(kthread_stop(t), 7);
}

static int quick_exit(void *data)
{
	WRITE_ONCE(*(int *)data, 1);
	return 0;
}

KTEST(kthread, returning_thread_is_reaped)
{
	static int done;

	for (int round = 0; round < 3; round++) {
		struct task_struct *t;
		void *stack;
		int pid;

		done = 0;
		t = kthread_create(quick_exit, &done, "quick/%d", round);
		KASSERT_FALSE(IS_ERR(t));
		get_task_struct(t);
		stack = t->stack;
		pid = t->pid;
		KEXPECT_TRUE(find_vm_area(stack) != nullptr);
		wake_up_process(t);
		/* It runs, ends and is switched away from; its stack goes after a grace period. */
		for (int i = 0; i < 1000 && READ_ONCE(t->stack); i++)
			schedule_timeout_uninterruptible(1);
		rcu_barrier();
		KEXPECT_EQ(READ_ONCE(done), 1);
		KEXPECT_TRUE(READ_ONCE(t->stack) == nullptr);
		KEXPECT_TRUE(find_vm_area(stack) == nullptr);
		KEXPECT_EQ(t->exit_state, EXIT_DEAD);
		KEXPECT_EQ(task_state(t), (unsigned int)TASK_DEAD);
		KEXPECT_TRUE(find_task_by_vpid(pid) == nullptr);
		/* Ours is the last reference now: the structure goes with it. */
		KEXPECT_EQ(refcount_read(&t->usage), 1u);
		put_task_struct(t);
	}

	/* A thread made with kernel_thread() alone is released the same way. */
	done = 0;
	int pid = kernel_thread(quick_exit, &done, "quick", 0);
	KASSERT_GT(pid, 1);
	for (int i = 0; i < 1000 && find_task_by_vpid(pid); i++)
		schedule_timeout_uninterruptible(1);
	KEXPECT_EQ(READ_ONCE(done), 1);
	KEXPECT_TRUE(find_task_by_vpid(pid) == nullptr);
}

static int sleep_in_thread(void *data)
{
	(void)data;
	sleep_until_stopped();
	return 0;
}

KTEST(kthread, new_thread_state_binding_and_wchan)
{
	struct task_struct *t = kthread_create(sleep_in_thread, nullptr, "a-long-thread-name-%d", 12345);
	char name[KSYM_SYMBOL_LEN];

	KASSERT_FALSE(IS_ERR(t));
	KEXPECT_TRUE(t->flags & PF_KTHREAD);
	KEXPECT_GT(t->pid, 1);
	KEXPECT_TRUE(find_task_by_vpid(t->pid) == t);
	KEXPECT_EQ(strlen(t->comm), (size_t)TASK_COMM_LEN - 1);
	KEXPECT_EQ(*end_of_stack(t), (unsigned long)STACK_END_MAGIC);
	KEXPECT_TRUE(is_vmalloc_addr(t->stack));

	/* Asleep in the start-up code until the first wake-up. */
	unsigned long wchan = __get_wchan(t);
	KEXPECT_NE(wchan, 0ul);
	sprint_symbol_no_offset(name, wchan - 1);
	KEXPECT_STREQ(name, "kthread");

	KEXPECT_FALSE(kthread_is_per_cpu(t));
	kthread_bind(t, 0);
	KEXPECT_EQ(t->nr_cpus_allowed, 1);
	KEXPECT_TRUE(cpumask_test_cpu(0, &t->cpus_mask));
	KEXPECT_TRUE(t->flags & PF_NO_SETAFFINITY);
	kthread_set_per_cpu(t, 0);
	KEXPECT_TRUE(kthread_is_per_cpu(t));

	wake_up_process(t);
	/* Asleep, not merely preempted after setting its state: off the run queue. */
	for (int i = 0; i < 1000 && (task_state(t) != TASK_INTERRUPTIBLE || READ_ONCE(t->on_rq));
	     i++)
		schedule_timeout_uninterruptible(1);
	/* Now asleep in its own function. */
	wchan = __get_wchan(t);
	sprint_symbol_no_offset(name, wchan - 1);
	KEXPECT_STREQ(name, "sleep_in_thread");
	KEXPECT_EQ(kthread_stop(t), 0);
	KEXPECT_EQ(__get_wchan(current), 0ul);
}

static int mark_ran(void *data)
{
	WRITE_ONCE(*(int *)data, 1);
	return 3;
}

/* A pending reschedule waits while preemption is off, and happens once it is back on. */
KTEST(kthread, no_preemption_while_disabled)
{
	static int ran;
	struct task_struct *t;
	unsigned long end;

	ran = 0;
	t = kthread_create(mark_ran, &ran, "marker");
	KASSERT_FALSE(IS_ERR(t));
	get_task_struct(t);
	preempt_disable();
	wake_up_process(t);
	end = jiffies + 5;
	while (time_before(jiffies, end))
		cpu_relax();
	KEXPECT_EQ(READ_ONCE(ran), 0);
	preempt_enable();
	for (int i = 0; i < 1000 && !READ_ONCE(ran); i++)
		schedule_timeout_uninterruptible(1);
	KEXPECT_EQ(READ_ONCE(ran), 1);
	KEXPECT_EQ(kthread_stop(t), 3);
	put_task_struct(t);
}

/* The tests themselves run in the first thread, with interrupts and preemption on. */
KTEST(kthread, tests_run_in_the_first_thread)
{
	KEXPECT_EQ(current->pid, 1);
	KEXPECT_TRUE(current != &init_task);
	KEXPECT_TRUE(current->flags & PF_KTHREAD);
	KEXPECT_FALSE(irqs_disabled());
	KEXPECT_TRUE(preemptible());
	KEXPECT_TRUE(is_idle_task(&init_task));
	KEXPECT_TRUE(find_task_by_vpid(1) == current);
	KEXPECT_FALSE(task_stack_end_corrupted(current));
}

/* ---- parking, stopping a thread that ended, creation failures (audit-arch) ------------- */

struct park_state {
	int count;		/* rounds of work done */
	int parks;		/* times the function saw the park request */
};

static int park_worker(void *data)
{
	struct park_state *st = (struct park_state *)data;

	while (!kthread_should_stop()) {
		if (kthread_should_park()) {
			WRITE_ONCE(st->parks, st->parks + 1);
			kthread_parkme();
			continue;
		}
		WRITE_ONCE(st->count, st->count + 1);
		schedule_timeout_uninterruptible(1);
	}
	return 11;
}

/* kthread_park() returns only once the thread sleeps parked; it does no work until unparked. */
KTEST(kthread, park_waits_until_parked)
{
	static struct park_state st;
	struct task_struct *t;

	st = {};
	t = kthread_run(park_worker, &st, "parker");
	KASSERT_FALSE(IS_ERR(t));
	for (int i = 0; i < 1000 && READ_ONCE(st.count) < 3; i++)
		schedule_timeout_uninterruptible(1);
	KEXPECT_EQ(kthread_park(t), 0);
	KEXPECT_EQ(task_state(t), (unsigned int)TASK_PARKED);
	KEXPECT_EQ(READ_ONCE(t->on_rq), 0);
	KEXPECT_EQ(READ_ONCE(st.parks), 1);
	int count = READ_ONCE(st.count);
	schedule_timeout_uninterruptible(5);
	KEXPECT_EQ(READ_ONCE(st.count), count);
	KEXPECT_EQ(task_state(t), (unsigned int)TASK_PARKED);

	kthread_unpark(t);
	for (int i = 0; i < 1000 && READ_ONCE(st.count) == count; i++)
		schedule_timeout_uninterruptible(1);
	KEXPECT_GT(READ_ONCE(st.count), count);
	/* Parking again works the same; stopping a parked thread unparks it first. */
	KEXPECT_EQ(kthread_park(t), 0);
	KEXPECT_EQ(task_state(t), (unsigned int)TASK_PARKED);
	KEXPECT_EQ(kthread_stop(t), 11);
	KEXPECT_EQ(READ_ONCE(st.parks), 2);
}

/* A thread parked before its first run sleeps parked and has not entered its function. */
KTEST(kthread, park_before_the_first_run)
{
	static struct park_state st;
	struct task_struct *t;

	st = {};
	t = kthread_create(park_worker, &st, "parked-early");
	KASSERT_FALSE(IS_ERR(t));
	KEXPECT_EQ(kthread_park(t), 0);
	KEXPECT_EQ(task_state(t), (unsigned int)TASK_PARKED);
	KEXPECT_EQ(READ_ONCE(st.count), 0);
	kthread_unpark(t);
	for (int i = 0; i < 1000 && !READ_ONCE(st.count); i++)
		schedule_timeout_uninterruptible(1);
	KEXPECT_GT(READ_ONCE(st.count), 0);
	KEXPECT_EQ(kthread_stop(t), 11);
}

static int end_after(void *data)
{
	int spins = *(int *)data;

	for (int i = 0; i < spins; i++)
		cpu_relax();
	return 9;
}

/*
 * kthread_stop() of a thread that ends by itself, before the stop and (with the spins varied)
 * around the same moment: the result is the function's, and the stop never hangs.
 */
KTEST(kthread, stop_races_with_a_thread_ending_by_itself)
{
	static int spins;

	spins = 0;
	struct task_struct *t = kthread_run(end_after, &spins, "ends-first");
	KASSERT_FALSE(IS_ERR(t));
	get_task_struct(t);
	for (int i = 0; i < 1000 && !READ_ONCE(t->exit_state); i++)
		schedule_timeout_uninterruptible(1);
	KEXPECT_EQ(t->exit_state, EXIT_DEAD);
	KEXPECT_EQ(kthread_stop(t), 9);
	put_task_struct(t);

	for (int round = 0; round < 40; round++) {
		spins = (round * 3779) % 20000;
		t = kthread_run(end_after, &spins, "ends-racing/%d", round);
		KASSERT_FALSE(IS_ERR(t));
		get_task_struct(t);
		if (round & 1)
			schedule_timeout_uninterruptible(1);
		int ret = kthread_stop(t);
		/* Stopped before it ran (-EINTR) or its own result; never anything else. */
		KEXPECT_TRUE(ret == 9 || ret == -EINTR);
		put_task_struct(t);
	}
}

/* Every failure point of process creation unwinds completely. */
KTEST(kthread, creation_failures_leak_nothing)
{
	static const int expected[] = { -ENOMEM, -ENOMEM, -ENOMEM, -ENOMEM, -ENOMEM, -EAGAIN };
	static int ran;

	for (unsigned int nth = 1; nth <= ARRAY_SIZE(expected); nth++) {
		rcu_barrier();
		unsigned long stack_kb = global_node_page_state(NR_KERNEL_STACK_KB);
		unsigned long vm_pages = vmalloc_nr_pages();
		int threads = READ_ONCE(nr_threads);

		ran = 0;
		fork_inject_failure((int)nth);
		struct task_struct *t = kthread_create(mark_ran, &ran, "never/%u", nth);
		fork_inject_failure(0);
		KEXPECT_TRUE(IS_ERR(t));
		if (!IS_ERR(t)) {
			kthread_stop(t);	/* never woken: it cannot have ended */
			continue;
		}
		KEXPECT_EQ(PTR_ERR(t), (long)expected[nth - 1]);
		rcu_barrier();
		KEXPECT_EQ(global_node_page_state(NR_KERNEL_STACK_KB), stack_kb);
		KEXPECT_EQ(vmalloc_nr_pages(), vm_pages);
		KEXPECT_EQ(READ_ONCE(nr_threads), threads);
		KEXPECT_EQ(ran, 0);
	}

	/* Past the last failure point the thread is made, with a record of its own. */
	fork_inject_failure(ARRAY_SIZE(expected) + 1);
	struct task_struct *t = kthread_create(mark_ran, &ran, "made");
	fork_inject_failure(0);
	KASSERT_FALSE(IS_ERR(t));
	KEXPECT_TRUE(t->worker_private != nullptr);
	KEXPECT_TRUE(t->worker_private != current->worker_private);
	KEXPECT_TRUE(kthread_data(t) == &ran);
	get_task_struct(t);	/* it ends by itself */
	wake_up_process(t);
	for (int i = 0; i < 1000 && !READ_ONCE(ran); i++)
		schedule_timeout_uninterruptible(1);
	KEXPECT_EQ(kthread_stop(t), 3);
	KEXPECT_EQ(ran, 1);
	put_task_struct(t);
}

static int exit_while_exiting(void *data)
{
	WRITE_ONCE(*(int *)data, 1);
	/* As if a first exit had faulted half-way. */
	__atomic_fetch_or(&current->flags, PF_EXITING, __ATOMIC_SEQ_CST);
	return 0;
}

/*
 * A task that exits a second time ends at once but is never freed: its PID still names it, so
 * the structure must stay valid (this test leaves one such task behind on purpose).
 */
KTEST(kthread, recursive_exit_keeps_the_task)
{
	static int ran;

	ran = 0;
	int pid = kernel_thread(exit_while_exiting, &ran, "exit-twice", 0);
	KASSERT_GT(pid, 1);
	struct task_struct *t = find_task_by_vpid(pid);
	KASSERT_TRUE(t != nullptr);
	for (int i = 0; i < 1000 && task_state(t) != TASK_DEAD; i++)
		schedule_timeout_uninterruptible(1);
	rcu_barrier();
	KEXPECT_EQ(READ_ONCE(ran), 1);
	KEXPECT_EQ(task_state(t), (unsigned int)TASK_DEAD);
	KEXPECT_EQ(t->exit_state, EXIT_DEAD);
	KEXPECT_TRUE(find_task_by_vpid(pid) == t);
	KEXPECT_EQ(refcount_read(&t->usage), 1u);
	KEXPECT_STREQ(t->comm, "exit-twice");
}

/* ---- kernel-thread workers ------------------------------------------------------------- */

struct kw_test {
	struct kthread_worker worker;
	struct kthread_work slow, b, c;
	int order[8];
	int n;
	int slow_started, slow_finished;
};

static struct kw_test kw;

static void kw_record(int id)
{
	if (kw.n < (int)ARRAY_SIZE(kw.order))
		kw.order[kw.n] = id;
	WRITE_ONCE(kw.n, kw.n + 1);
}

static void kw_slow(struct kthread_work *work)
{
	(void)work;
	WRITE_ONCE(kw.slow_started, 1);
	schedule_timeout_uninterruptible(3);
	kw_record(1);
	WRITE_ONCE(kw.slow_finished, 1);
}

static void kw_b(struct kthread_work *work)
{
	(void)work;
	kw_record(2);
}

static void kw_c(struct kthread_work *work)
{
	(void)work;
	kw_record(3);
}

static void kw_wait_slow_started(void)
{
	for (int i = 0; i < 1000 && !READ_ONCE(kw.slow_started); i++)
		schedule_timeout_uninterruptible(1);
}

/* Items run in order, one queueing at a time; cancel and flush wait as they promise. */
KTEST(kthread, worker_queue_flush_cancel)
{
	kw = {};
	kthread_init_worker(&kw.worker);
	kthread_init_work(&kw.slow, kw_slow);
	kthread_init_work(&kw.b, kw_b);
	kthread_init_work(&kw.c, kw_c);
	struct task_struct *t = kthread_run(kthread_worker_fn, &kw.worker, "kworker-test");
	KASSERT_FALSE(IS_ERR(t));

	KEXPECT_TRUE(kthread_queue_work(&kw.worker, &kw.slow));
	kw_wait_slow_started();
	KEXPECT_TRUE(kthread_queue_work(&kw.worker, &kw.b));
	KEXPECT_FALSE(kthread_queue_work(&kw.worker, &kw.b));	/* already queued */
	KEXPECT_TRUE(kthread_queue_work(&kw.worker, &kw.c));
	KEXPECT_TRUE(kthread_cancel_work_sync(&kw.c));		/* taken off the queue */
	kthread_flush_worker(&kw.worker);
	KEXPECT_EQ(kw.n, 2);
	KEXPECT_EQ(kw.order[0], 1);
	KEXPECT_EQ(kw.order[1], 2);

	/* Cancelling a running item waits for it to finish; it was not queued. */
	kw.slow_started = kw.slow_finished = 0;
	KEXPECT_TRUE(kthread_queue_work(&kw.worker, &kw.slow));
	kw_wait_slow_started();
	KEXPECT_FALSE(kthread_cancel_work_sync(&kw.slow));
	KEXPECT_EQ(READ_ONCE(kw.slow_finished), 1);

	/* Flushing one item waits for it (and for nothing when it is idle). */
	KEXPECT_TRUE(kthread_queue_work(&kw.worker, &kw.c));
	kthread_flush_work(&kw.c);
	KEXPECT_EQ(kw.n, 4);
	KEXPECT_EQ(kw.order[3], 3);
	kthread_flush_work(&kw.c);
	KEXPECT_EQ(kw.n, 4);

	KEXPECT_EQ(kthread_stop(t), 0);
	KEXPECT_TRUE(kw.worker.task == nullptr);
}

/* A task's ids: its PID while it has one, 0 after it gave it back. */
KTEST(kthread, task_pid_nr_follows_the_pid)
{
	KEXPECT_EQ(__task_pid_nr_ns(current, PIDTYPE_PID, nullptr), 1);
	KEXPECT_EQ(__task_pid_nr_ns(current, PIDTYPE_TGID, nullptr), 1);

	struct task_struct *t = kthread_create(sleep_in_thread, nullptr, "pid-nr");
	KASSERT_FALSE(IS_ERR(t));
	get_task_struct(t);
	int pid = t->pid;
	KEXPECT_EQ(__task_pid_nr_ns(t, PIDTYPE_PID, nullptr), pid);
	KEXPECT_EQ(__task_pid_nr_ns(t, PIDTYPE_SID, nullptr), pid);
	KEXPECT_EQ(kthread_stop(t), -EINTR);
	/*
	 * kthread_stop() may return before the thread has given its PID back; the tick lets it
	 * finish while this spins.
	 */
	unsigned long end = jiffies + 1000;
	while (!READ_ONCE(t->exit_state) && time_before(jiffies, end))
		cpu_relax();
	KEXPECT_EQ(__task_pid_nr_ns(t, PIDTYPE_PID, nullptr), 0);
	put_task_struct(t);

	/* The task lists' lock can be taken for reading while nothing writes. */
	read_lock(&tasklist_lock);
	read_unlock(&tasklist_lock);
}
