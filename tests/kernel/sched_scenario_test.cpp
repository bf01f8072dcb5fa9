/*
 * The scheduler with real kernel threads: sleepers on a wait queue woken in every order, plain
 * and exclusive sleepers together in every arrival order, a dead task's stack kept until the
 * task after it runs, RCU readers that cannot be preempted and callbacks that run once the CPU
 * idles; and the context-switch benchmark (suite "sched_bench"): two threads ping-pong through
 * a wait queue.
 */
#include <norvu/kernel.h>
#include <norvu/errno.h>
#include <norvu/jiffies.h>
#include <norvu/kthread.h>
#include <norvu/ktest.h>
#include <norvu/preempt.h>
#include <norvu/printk.h>
#include <norvu/rcupdate.h>
#include <norvu/sched.h>
#include <norvu/sched/task.h>
#include <norvu/string.h>
#include <norvu/timekeeping.h>
#include <norvu/vmalloc.h>
#include <norvu/wait.h>
#include <arch/setup.h>

#include "sched_test_util.h"

namespace {

/* The next permutation of a[0..n) in lexicographic order; false after the last one. */
bool next_perm(int *a, int n)
{
	int i = n - 2, j = n - 1;

	while (i >= 0 && a[i] >= a[i + 1])
		i--;
	if (i < 0)
		return false;
	while (a[j] <= a[i])
		j--;
	int tmp = a[i];

	a[i] = a[j];
	a[j] = tmp;
	for (int l = i + 1, r = n - 1; l < r; l++, r--) {
		tmp = a[l];
		a[l] = a[r];
		a[r] = tmp;
	}
	return true;
}

#define SS_N	4

DECLARE_WAIT_QUEUE_HEAD(ss_wq);

struct ss_state {
	int flag[SS_N];		/* sleeper i's condition */
	int tokens;		/* taken one at a time by exclusive sleepers */
	int gen;		/* plain sleeper i of the mixed test waits for gen > i */
	int order[SS_N];	/* who finished, in order */
	int ndone;
};

struct ss_state ss;

void ss_finish(int me)
{
	int n = __atomic_fetch_add(&ss.ndone, 1, __ATOMIC_SEQ_CST);

	if (n < SS_N)
		WRITE_ONCE(ss.order[n], me);
}

/* Each sleeper waits for its own flag, with a different kind of sleep. */
int ss_sleeper(void *data)
{
	int me = (int)(long)data;

	switch (me % 3) {
	case 0:
		wait_event(ss_wq, READ_ONCE(ss.flag[me]));
		break;
	case 1:
		(void)wait_event_interruptible(ss_wq, READ_ONCE(ss.flag[me]));
		break;
	default:
		wait_event_idle(ss_wq, READ_ONCE(ss.flag[me]));
		break;
	}
	ss_finish(me);
	return 0;
}

bool ss_take_token(void)
{
	int t = READ_ONCE(ss.tokens);

	while (t > 0)
		if (__atomic_compare_exchange_n(&ss.tokens, &t, t - 1, false, __ATOMIC_SEQ_CST,
						__ATOMIC_RELAXED))
			return true;
	return false;
}

/* Sleepers 0 and 1 are exclusive and take a token; 2 and 3 are plain and wait for gen. */
int ss_mixed_sleeper(void *data)
{
	int me = (int)(long)data;

	if (me < 2)
		(void)wait_event_interruptible_exclusive(ss_wq, ss_take_token());
	else
		wait_event(ss_wq, READ_ONCE(ss.gen) > me - 2);
	ss_finish(me);
	return 0;
}

/* Starts the sleepers in the order @arrival, each one on the queue before the next starts. */
bool ss_start(struct ktest *test, int (*fn)(void *), const int *arrival,
	      struct task_struct **t)
{
	for (int k = 0; k < SS_N; k++) {
		int i = arrival[k];

		t[i] = kthread_run(fn, (void *)(long)i, "ss/%d", i);
		if (IS_ERR(t[i])) {
			KEXPECT_FALSE(IS_ERR(t[i]));
			return false;
		}
		get_task_struct(t[i]);
		if (!tick_wait_until(wq_count(&ss_wq) == k + 1)) {
			KEXPECT_EQ(wq_count(&ss_wq), k + 1);
			return false;
		}
	}
	return true;
}

void ss_reap(struct task_struct **t)
{
	for (int i = 0; i < SS_N; i++) {
		kthread_stop(t[i]);
		put_task_struct(t[i]);
	}
}

} // namespace

/*
 * Four sleepers wait on one queue for their own conditions; they are released one at a time
 * in each of the 24 orders (arriving in a different order each time).  A wake-up wakes them
 * all; only the one whose condition holds leaves, the others go back to sleep.
 */
KTEST(sched_scenario, sleepers_woken_in_every_order)
{
	int wake[SS_N] = { 0, 1, 2, 3 };
	int rounds = 0;

	do {
		struct task_struct *t[SS_N];
		int arrival[SS_N];

		for (int k = 0; k < SS_N; k++)
			arrival[k] = wake[(SS_N - 1 - k + rounds) % SS_N];
		ss = {};
		KASSERT_TRUE(ss_start(test, ss_sleeper, arrival, t));
		for (int k = 0; k < SS_N; k++) {
			WRITE_ONCE(ss.flag[wake[k]], 1);
			wake_up(&ss_wq);
			KEXPECT_TRUE(tick_wait_until(READ_ONCE(ss.ndone) == k + 1 &&
						     wq_count(&ss_wq) == SS_N - 1 - k));
			KEXPECT_EQ(READ_ONCE(ss.ndone), k + 1);
			KEXPECT_EQ(READ_ONCE(ss.order[k]), wake[k]);
		}
		KEXPECT_FALSE(waitqueue_active(&ss_wq));
		ss_reap(t);
		rounds++;
	} while (next_perm(wake, SS_N));
	KEXPECT_EQ(rounds, 24);
}

/*
 * Two exclusive and two plain sleepers in each of the 24 arrival orders.  One wake-up wakes
 * every plain sleeper and the exclusive one that came first; the second wake-up the other.
 */
KTEST(sched_scenario, exclusive_and_plain_sleepers_in_every_arrival_order)
{
	int arrival[SS_N] = { 0, 1, 2, 3 };
	int rounds = 0;

	do {
		struct task_struct *t[SS_N];
		int first_excl = -1, second_excl = -1;

		for (int k = 0; k < SS_N; k++) {
			if (arrival[k] >= 2)
				continue;
			if (first_excl < 0)
				first_excl = arrival[k];
			else
				second_excl = arrival[k];
		}
		ss = {};
		KASSERT_TRUE(ss_start(test, ss_mixed_sleeper, arrival, t));

		/* Round one: plain sleeper 2 leaves, 3 goes back to sleep; one token. */
		WRITE_ONCE(ss.tokens, 1);
		WRITE_ONCE(ss.gen, 1);
		KEXPECT_EQ(wake_up(&ss_wq), 1);	/* one exclusive sleeper woken */
		KEXPECT_TRUE(tick_wait_until(READ_ONCE(ss.ndone) == 2 && wq_count(&ss_wq) == 2));
		KEXPECT_EQ(READ_ONCE(ss.ndone), 2);
		int a = READ_ONCE(ss.order[0]), b = READ_ONCE(ss.order[1]);

		KEXPECT_TRUE((a == 2 && b == first_excl) || (a == first_excl && b == 2));
		KEXPECT_EQ(READ_ONCE(ss.tokens), 0);

		/* Round two: the rest. */
		WRITE_ONCE(ss.tokens, 1);
		WRITE_ONCE(ss.gen, 2);
		wake_up(&ss_wq);
		KEXPECT_TRUE(tick_wait_until(READ_ONCE(ss.ndone) == 4));
		a = READ_ONCE(ss.order[2]);
		b = READ_ONCE(ss.order[3]);
		KEXPECT_TRUE((a == 3 && b == second_excl) || (a == second_excl && b == 3));
		KEXPECT_FALSE(waitqueue_active(&ss_wq));
		ss_reap(t);
		rounds++;
	} while (next_perm(arrival, SS_N));
	KEXPECT_EQ(rounds, 24);
}

namespace {

struct ss_dead {
	void *stack;
	int stack_ok;
};

int ss_exit_fn(void *data)
{
	struct ss_dead *d = (struct ss_dead *)data;

	WRITE_ONCE(d->stack_ok, current->stack == d->stack && !task_stack_end_corrupted(current));
	return 0;
}

} // namespace

/*
 * A task that ends switches away for the last time on its own stack: the stack is given back
 * by the task that runs next, and freed only after a grace period, so nothing reuses it while
 * the dead task still stands on it.
 */
KTEST(sched_scenario, dead_task_released_after_the_next_task_runs)
{
	static struct ss_dead d;
	struct task_struct *t;

	for (int round = 0; round < 3; round++) {
		d = {};
		t = kthread_create(ss_exit_fn, &d, "ss-dead/%d", round);
		KASSERT_FALSE(IS_ERR(t));
		get_task_struct(t);
		d.stack = t->stack;
		wake_up_process(t);
		/* Stay runnable (no idle, so no grace period) until it is gone. */
		for (int i = 0; i < 100000 && (task_state(t) != TASK_DEAD || READ_ONCE(t->on_cpu));
		     i++)
			schedule();
		KEXPECT_EQ(READ_ONCE(d.stack_ok), 1);
		KEXPECT_EQ(task_state(t), (unsigned int)TASK_DEAD);
		KEXPECT_EQ(READ_ONCE(t->on_cpu), 0);
		/* Given back by the switch away from it, but still mapped until a grace period. */
		KEXPECT_TRUE(READ_ONCE(t->stack) == nullptr);
		KEXPECT_TRUE(find_vm_area(d.stack) != nullptr);
		rcu_barrier();
		KEXPECT_TRUE(find_vm_area(d.stack) == nullptr);
		put_task_struct(t);
	}
}

namespace {

int ss_spin_count(void *data)
{
	unsigned long *count = (unsigned long *)data;

	while (!kthread_should_stop()) {
		WRITE_ONCE(*count, *count + 1);
		cpu_relax();
	}
	return 0;
}

int ss_rcu_cb_ran;

void ss_rcu_cb(struct rcu_head *head)
{
	(void)head;
	WRITE_ONCE(ss_rcu_cb_ran, ss_rcu_cb_ran + 1);
}

} // namespace

/*
 * An RCU reader is never preempted, even across ticks with another thread runnable; and
 * callbacks run once the CPU idles, without anyone waiting for a grace period.
 */
KTEST(sched_scenario, rcu_readers_hold_the_cpu_and_idle_runs_callbacks)
{
	static unsigned long count;
	static struct rcu_head head;
	struct task_struct *t;

	count = 0;
	t = kthread_run(ss_spin_count, &count, "ss-spin");
	KASSERT_FALSE(IS_ERR(t));
	KEXPECT_TRUE(tick_wait_until(READ_ONCE(count) != 0));

	rcu_read_lock();
	KEXPECT_TRUE(preempt_count() > 0);
	unsigned long before = READ_ONCE(count), end = jiffies + 4;

	while (time_before(jiffies, end))
		cpu_relax();
	KEXPECT_EQ(READ_ONCE(count), before);
	rcu_read_unlock();
	KEXPECT_EQ(preempt_count(), 0);
	kthread_stop(t);

	ss_rcu_cb_ran = 0;
	call_rcu(&head, ss_rcu_cb);
	KEXPECT_EQ(READ_ONCE(ss_rcu_cb_ran), 0);
	KEXPECT_TRUE(tick_wait_until(READ_ONCE(ss_rcu_cb_ran) == 1));
	KEXPECT_EQ(READ_ONCE(ss_rcu_cb_ran), 1);
}

/* ---- the context-switch benchmark ----------------------------------------------------- */

namespace {

DECLARE_WAIT_QUEUE_HEAD(ctxsw_wq);

struct ctxsw_state {
	int turn;
	int stop;
	unsigned long switches;
};

struct ctxsw_state ctxsw;

int ctxsw_fn(void *data)
{
	int me = (int)(long)data;

	for (;;) {
		wait_event(ctxsw_wq, READ_ONCE(ctxsw.turn) == me || READ_ONCE(ctxsw.stop));
		if (READ_ONCE(ctxsw.stop))
			break;
		WRITE_ONCE(ctxsw.switches, ctxsw.switches + 1);
		WRITE_ONCE(ctxsw.turn, 1 - me);
		wake_up(&ctxsw_wq);
	}
	while (!kthread_should_stop())
		schedule_timeout_interruptible(1);
	return 0;
}

} // namespace

/*
 * Two threads hand a turn back and forth through one wait queue; every hand-over is a switch.
 * It measures a second when run alone (ktest.filter=sched_bench), a fifth of one otherwise.
 */
KTEST(sched_bench, ctxsw_waitqueue)
{
	bool alone = strstr(boot_command_line, "ktest.filter=sched_bench") != nullptr;
	struct task_struct *t[2];

	ctxsw = {};
	for (long i = 0; i < 2; i++) {
		t[i] = kthread_create(ctxsw_fn, (void *)i, "ctxsw/%ld", i);
		KASSERT_FALSE(IS_ERR(t[i]));
		get_task_struct(t[i]);
		kthread_bind(t[i], (unsigned int)smp_processor_id());
	}
	u64 t0 = ktime_get_ns();

	wake_up_process(t[0]);
	wake_up_process(t[1]);
	schedule_timeout_uninterruptible(alone ? HZ : HZ / 5);
	WRITE_ONCE(ctxsw.stop, 1);
	unsigned long n = READ_ONCE(ctxsw.switches);
	u64 ns = max(ktime_get_ns() - t0, (u64)1);

	wake_up_all(&ctxsw_wq);
	for (int i = 0; i < 2; i++) {
		kthread_stop(t[i]);
		put_task_struct(t[i]);
	}
	KEXPECT_GT(n, 100UL);
	printk(KERN_INFO "bench: sched_ctxsw_waitqueue %llu switches/s\n",
	       (unsigned long long)((u64)n * 1000000000ULL / ns));
}
