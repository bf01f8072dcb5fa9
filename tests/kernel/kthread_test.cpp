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
#include <arch/page_types.h>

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

	for (;;) {
		set_current_state(TASK_UNINTERRUPTIBLE);
		if (READ_ONCE(arg->pp->turn) == arg->me)
			break;
		schedule();
	}
	__set_current_state(TASK_RUNNING);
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
	for (;;) {
		set_current_state(TASK_INTERRUPTIBLE);
		if (kthread_should_stop())
			break;
		schedule();
	}
	__set_current_state(TASK_RUNNING);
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
	for (;;) {
		set_current_state(TASK_INTERRUPTIBLE);
		if (kthread_should_stop())
			break;
		schedule();
	}
	__set_current_state(TASK_RUNNING);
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
