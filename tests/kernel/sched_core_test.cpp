/*
 * The scheduler core: run-queue locking and clock, load weights, dequeue for migration,
 * wake-up state matching and wake queues, reschedule requests, conditional rescheduling, the
 * report of scheduling while atomic, and sleeping and waking between real kernel threads.
 */
#include <norvu/kernel.h>
#include <norvu/errno.h>
#include <norvu/irqflags.h>
#include <norvu/jiffies.h>
#include <norvu/err.h>
#include <norvu/sprintf.h>
#include <norvu/kthread.h>
#include <norvu/ktest.h>
#include <norvu/poison.h>
#include <norvu/preempt.h>
#include <norvu/sched.h>
#include <norvu/sched/clock.h>
#include <norvu/sched/task.h>
#include <norvu/spinlock.h>
#include <norvu/string.h>
#include <norvu/wake_q.h>

#include "../../kernel/sched/sched.h"

/* A task record that no CPU runs: only the fields the tested paths read are set. */
static void fake_task_init(struct task_struct *t, unsigned int flags)
{
	memset(t, 0, sizeof(*t));
	raw_spin_lock_init(&t->pi_lock);
	refcount_set(&t->usage, 1);
	t->flags = flags;
	t->static_prio = t->prio = t->normal_prio = DEFAULT_PRIO;
	t->sched_class = &fair_sched_class;
	/* A CPU no test touches: requests to it must stay flags only. */
	t->thread_info.cpu = 0;
}

/* A run queue of a made-up CPU, locked by nobody else. */
static void fake_rq_init(struct rq *rq, int cpu, struct task_struct *curr)
{
	memset(rq, 0, sizeof(*rq));
	raw_spin_lock_init(&rq->__lock);
	rq->cpu = cpu;
	rq->core = rq;
	rq->curr = curr;
}

static struct task_struct fake_a, fake_b;
static struct rq fake_rq;

KTEST(sched_core, double_rq_lock_same_rq_takes_one_lock)
{
	struct rq *rq = this_rq();
	unsigned long flags;
	int pc;

	local_irq_save(flags);
	pc = preempt_count();
	double_rq_lock(rq, rq);
	KEXPECT_TRUE(raw_spin_is_locked(&rq->__lock));
	KEXPECT_EQ(preempt_count(), pc + 1);
	KEXPECT_EQ(rq->clock_update_flags & RQCLK_UPDATED, 0u);
	double_rq_unlock(rq, rq);
	KEXPECT_FALSE(raw_spin_is_locked(&rq->__lock));
	KEXPECT_EQ(preempt_count(), pc);
	local_irq_restore(flags);
}

KTEST(sched_core, update_rq_clock_never_goes_back)
{
	unsigned long flags;

	fake_task_init(&fake_a, 0);
	fake_rq_init(&fake_rq, 0, &fake_a);
	local_irq_save(flags);
	fake_rq.clock = sched_clock_cpu(0) + 1000000000000ULL;
	fake_rq.clock_task = 77;
	fake_rq.clock_pelt = 88;
	update_rq_clock(&fake_rq);
	KEXPECT_GT(fake_rq.clock, sched_clock_cpu(0));
	KEXPECT_EQ(fake_rq.clock_task, 77ULL);
	KEXPECT_EQ(fake_rq.clock_pelt, 88ULL);
	/* The update counts as made: the clock may be read. */
	KEXPECT_EQ(fake_rq.clock_update_flags, (unsigned int)RQCLK_UPDATED);
	local_irq_restore(flags);
}

KTEST(sched_core, update_rq_clock_active_skip_changes_nothing)
{
	fake_task_init(&fake_a, 0);
	fake_rq_init(&fake_rq, 0, &fake_a);
	fake_rq.clock_update_flags = RQCLK_ACT_SKIP;
	update_rq_clock(&fake_rq);
	update_rq_clock(&fake_rq);
	KEXPECT_EQ(fake_rq.clock, 0ULL);
	KEXPECT_EQ(fake_rq.clock_task, 0ULL);
	KEXPECT_EQ(fake_rq.clock_update_flags, (unsigned int)RQCLK_ACT_SKIP);
}

KTEST(sched_core, update_rq_clock_advances_task_and_pelt_clocks)
{
	u64 before;

	fake_task_init(&fake_a, 0);
	fake_rq_init(&fake_rq, 0, &fake_a);
	before = sched_clock_cpu(0) - 5000000;
	fake_rq.clock = before;
	fake_rq.clock_task = 100;
	fake_rq.clock_pelt = 100;
	update_rq_clock(&fake_rq);
	KEXPECT_GE(fake_rq.clock - before, 5000000ULL);
	if (!sched_clock_irqtime_enabled())
		KEXPECT_EQ(fake_rq.clock_task - 100, fake_rq.clock - before);
	/* Full capacity and frequency scales: the load-tracking clock moves as much. */
	KEXPECT_EQ(fake_rq.clock_pelt - 100, fake_rq.clock_task - 100);

	/* While the idle task runs the load-tracking clock is the task clock. */
	fake_task_init(&fake_b, PF_IDLE);
	fake_rq.curr = &fake_b;
	fake_rq.clock_update_flags = 0;
	fake_rq.lost_idle_time = 3;
	update_rq_clock(&fake_rq);
	KEXPECT_EQ(fake_rq.clock_pelt, fake_rq.clock_task);
	KEXPECT_EQ(fake_rq.clock_idle, fake_rq.clock);
	KEXPECT_EQ(fake_rq.clock_pelt_idle, fake_rq.clock_pelt - 3);
}

KTEST(sched_core, update_rq_clock_caps_irq_time_at_elapsed_time)
{
	bool was_on = sched_clock_irqtime_enabled();
	u64 saved_total, old_clock;
	unsigned long flags;

	fake_task_init(&fake_a, 0);
	fake_rq_init(&fake_rq, 0, &fake_a);
	local_irq_save(flags);
	saved_total = per_cpu(cpu_irqtime, 0).total;
	enable_sched_clock_irqtime();
	old_clock = sched_clock_cpu(0) - 2000000;
	fake_rq.clock = old_clock;
	fake_rq.clock_task = 500;
	fake_rq.prev_irq_time = 0;
	per_cpu(cpu_irqtime, 0).total = 1ULL << 50;
	update_rq_clock(&fake_rq);
	per_cpu(cpu_irqtime, 0).total = saved_total;
	if (!was_on)
		disable_sched_clock_irqtime();
	local_irq_restore(flags);

	KEXPECT_EQ(fake_rq.clock_task, 500ULL);
	KEXPECT_EQ(fake_rq.prev_irq_time, fake_rq.clock - old_clock);
}

KTEST(sched_core, idle_policy_weight_at_every_nice)
{
	fake_task_init(&fake_a, 0);
	fake_a.policy = POLICY_IDLE;
	for (int nice = MIN_NICE; nice <= MAX_NICE; nice++) {
		fake_a.static_prio = NICE_TO_PRIO(nice);
		fake_a.se.load.weight = 0;
		set_load_weight(&fake_a, false);
		KEXPECT_EQ(fake_a.se.load.weight, 3072UL);
		KEXPECT_EQ(fake_a.se.load.inv_weight, 0x55555555u);
	}
}

KTEST(sched_core, set_load_weight_follows_the_tables)
{
	static const struct { int nice; unsigned long weight; u32 wmult; } cases[] = {
		{ -20, 88761, 48388 }, { -10, 9548, 449829 }, { -1, 1277, 3363326 },
		{ 0, 1024, 4194304 }, { 1, 820, 5237765 }, { 10, 110, 39045157 },
		{ 19, 15, 286331153 },
	};

	fake_task_init(&fake_a, 0);
	for (const auto &c : cases) {
		fake_a.static_prio = NICE_TO_PRIO(c.nice);
		set_load_weight(&fake_a, false);
		KEXPECT_EQ(fake_a.se.load.weight, c.weight << 10);
		KEXPECT_EQ(fake_a.se.load.inv_weight, c.wmult);
	}
	/* Every inverse is 2^32 / weight, and every step about a factor 1.25. */
	for (int i = 0; i < 40; i++) {
		u64 prod = (u64)sched_prio_to_weight[i] * sched_prio_to_wmult[i];

		KEXPECT_LE(prod, (1ULL << 32) + (u64)sched_prio_to_weight[i]);
		KEXPECT_GE(prod + (u64)sched_prio_to_weight[i], 1ULL << 32);
		if (i) {
			int prev = sched_prio_to_weight[i - 1], w = sched_prio_to_weight[i];

			KEXPECT_GT(prev * 100, w * 115);
			KEXPECT_LT(prev * 100, w * 135);
		}
	}
}

static int fake_dequeues;

static bool count_dequeue(struct rq *rq, struct task_struct *p, int flags)
{
	fake_dequeues++;
	return true;
}

KTEST(sched_core, deactivate_task_for_sleep_warns_once_and_dequeues)
{
	static struct sched_class counting;
	unsigned long flags;
	bool warned, warned_again;

	counting.dequeue_task = count_dequeue;
	fake_task_init(&fake_a, 0);
	fake_a.sched_class = &counting;
	fake_a.on_rq = ON_RQ_QUEUED;
	fake_rq_init(&fake_rq, 0, &fake_b);
	fake_dequeues = 0;

	local_irq_save(flags);
	ktest_capture_start();
	deactivate_task(&fake_rq, &fake_a, DEQ_SLEEP | DEQ_NOCLOCK);
	ktest_capture_stop();
	warned = ktest_captured_has("WARNING");
	fake_a.on_rq = ON_RQ_QUEUED;
	ktest_capture_start();
	deactivate_task(&fake_rq, &fake_a, DEQ_SLEEP | DEQ_NOCLOCK);
	ktest_capture_stop();
	warned_again = ktest_captured_has("WARNING");
	local_irq_restore(flags);

	KEXPECT_TRUE(warned);
	KEXPECT_FALSE(warned_again);
	KEXPECT_EQ(fake_dequeues, 2);
	KEXPECT_EQ(fake_a.on_rq, ON_RQ_MIGRATING);
}

KTEST(sched_core, wake_up_with_mismatching_state_does_nothing)
{
	fake_task_init(&fake_a, 0);
	fake_a.__state = TASK_UNINTERRUPTIBLE;
	KEXPECT_EQ(try_to_wake_up(&fake_a, TASK_INTERRUPTIBLE, 0), 0);
	KEXPECT_EQ(fake_a.__state, (unsigned int)TASK_UNINTERRUPTIBLE);
	KEXPECT_EQ(fake_a.on_rq, 0);

	fake_a.__state = TASK_INTERRUPTIBLE;
	KEXPECT_EQ(wake_up_state(&fake_a, __TASK_STOPPED), 0);
	KEXPECT_EQ(fake_a.__state, (unsigned int)TASK_INTERRUPTIBLE);
}

KTEST(sched_core, wake_up_matching_saved_state_leaves_task_alone)
{
	fake_task_init(&fake_a, 0);
	fake_a.__state = TASK_RTLOCK_WAIT;
	fake_a.saved_state = TASK_INTERRUPTIBLE;
	KEXPECT_EQ(wake_up_process(&fake_a), 1);
	KEXPECT_EQ(fake_a.saved_state, (unsigned int)TASK_RUNNING);
	KEXPECT_EQ(fake_a.__state, (unsigned int)TASK_RTLOCK_WAIT);
	KEXPECT_EQ(fake_a.on_rq, 0);
}

KTEST(sched_core, wake_up_of_current_task_takes_no_lock)
{
	set_current_state(TASK_INTERRUPTIBLE);
	KEXPECT_EQ(try_to_wake_up(current, TASK_UNINTERRUPTIBLE, 0), 0);
	KEXPECT_EQ(task_state(current), (unsigned int)TASK_INTERRUPTIBLE);
	KEXPECT_EQ(try_to_wake_up(current, TASK_INTERRUPTIBLE, 0), 1);
	KEXPECT_EQ(task_state(current), (unsigned int)TASK_RUNNING);
}

KTEST(sched_core, wake_q_adds_a_task_once)
{
	DEFINE_WAKE_Q(q1);
	DEFINE_WAKE_Q(q2);

	/* A running task: the wake-ups find nothing to do but drop the references. */
	fake_task_init(&fake_a, 0);
	wake_q_add(&q1, &fake_a);
	wake_q_add(&q2, &fake_a);
	KEXPECT_EQ(refcount_read(&fake_a.usage), 2u);
	KEXPECT_TRUE(wake_q_empty(&q2));
	KEXPECT_FALSE(wake_q_empty(&q1));

	get_task_struct(&fake_a);
	wake_q_add_safe(&q2, &fake_a);
	KEXPECT_EQ(refcount_read(&fake_a.usage), 2u);
	KEXPECT_TRUE(wake_q_empty(&q2));

	wake_up_q(&q2);
	wake_up_q(&q1);
	KEXPECT_EQ(refcount_read(&fake_a.usage), 1u);
	KEXPECT_TRUE(wake_q_empty(&q1));
	KEXPECT_EQ(fake_a.wake_q.next, (struct wake_q_node *)nullptr);

	/* Free again: the next add queues it. */
	wake_q_add(&q2, &fake_a);
	KEXPECT_FALSE(wake_q_empty(&q2));
	wake_up_q(&q2);
	KEXPECT_EQ(refcount_read(&fake_a.usage), 1u);
}

KTEST(sched_core, resched_curr_local_sets_flag_and_preempt_bit)
{
	struct rq *rq = this_rq();

	raw_spin_rq_lock_irq(rq);
	clear_tsk_need_resched(current);
	clear_preempt_need_resched();
	resched_curr(rq);
	KEXPECT_TRUE(test_tsk_need_resched(current));
	KEXPECT_TRUE(test_preempt_need_resched());
	raw_spin_rq_unlock_irq(rq);

	/* The next preemption point acts on the request and clears both. */
	preempt_disable();
	preempt_enable();
	KEXPECT_FALSE(test_tsk_need_resched(current));
	KEXPECT_FALSE(test_preempt_need_resched());
}

KTEST(sched_core, resched_curr_remote_lazy_and_idle)
{
	/* Another CPU's run queue whose tasks poll, so that no interrupt is sent. */
	fake_task_init(&fake_a, 0);
	fake_rq_init(&fake_rq, smp_processor_id() + 1, &fake_a);

	__resched_curr(&fake_rq, TIF_NEED_RESCHED_LAZY);
	KEXPECT_TRUE(test_tsk_thread_flag(&fake_a, TIF_NEED_RESCHED_LAZY));
	KEXPECT_FALSE(test_tsk_thread_flag(&fake_a, TIF_NEED_RESCHED));

	/* Outside the lazy model a lazy request is an immediate one. */
	set_tsk_thread_flag(&fake_a, TIF_POLLING_NRFLAG);
	clear_tsk_thread_flag(&fake_a, TIF_NEED_RESCHED_LAZY);
	resched_curr_lazy(&fake_rq);
	KEXPECT_TRUE(test_tsk_thread_flag(&fake_a, TIF_NEED_RESCHED));
	KEXPECT_FALSE(test_tsk_thread_flag(&fake_a, TIF_NEED_RESCHED_LAZY));
	/* A second request finds the flag set and changes nothing. */
	resched_curr(&fake_rq);
	KEXPECT_EQ(fake_a.thread_info.flags, _TIF_NEED_RESCHED | _TIF_POLLING_NRFLAG);

	/* A lazy request to an idle task is an immediate one. */
	fake_task_init(&fake_b, PF_IDLE);
	set_tsk_thread_flag(&fake_b, TIF_POLLING_NRFLAG);
	fake_rq.curr = &fake_b;
	__resched_curr(&fake_rq, TIF_NEED_RESCHED_LAZY);
	KEXPECT_TRUE(test_tsk_thread_flag(&fake_b, TIF_NEED_RESCHED));
	KEXPECT_FALSE(test_tsk_thread_flag(&fake_b, TIF_NEED_RESCHED_LAZY));
}

KTEST(sched_core, cond_resched_needs_preemption_and_interrupts_on)
{
	unsigned long nvcsw = current->nvcsw;

	preempt_disable();
	set_tsk_need_resched(current);
	set_preempt_need_resched();
	KEXPECT_EQ(__cond_resched(), 0);
	local_irq_disable();
	preempt_enable_no_resched();
	KEXPECT_EQ(__cond_resched(), 0);
	KEXPECT_TRUE(need_resched());
	local_irq_enable();
	KEXPECT_EQ(__cond_resched(), 1);
	KEXPECT_FALSE(need_resched());
	/* Nothing requested: nothing done. */
	KEXPECT_EQ(__cond_resched(), 0);
	/* A preemption never counts as a voluntary switch. */
	KEXPECT_EQ(current->nvcsw, nvcsw);
}

KTEST(sched_core, schedule_while_atomic_is_reported_and_repaired)
{
	char expect[64];

	snprintf(expect, sizeof(expect), "BUG: scheduling while atomic: %s/%d/0x00000002",
		 current->comm, current->pid);
	preempt_disable();
	ktest_capture_start();
	schedule();
	ktest_capture_stop();
	KEXPECT_TRUE(ktest_captured_has(expect));
	/* The count was repaired to the loop's own disable: the caller's is gone. */
	KEXPECT_EQ(preempt_count(), 0);
}

KTEST(sched_core, interruptible_sleep_with_signal_pending_does_not_block)
{
	unsigned long nvcsw = current->nvcsw;

	set_current_state(TASK_INTERRUPTIBLE);
	set_tsk_thread_flag(current, TIF_SIGPENDING);
	schedule();
	clear_tsk_thread_flag(current, TIF_SIGPENDING);
	KEXPECT_EQ(task_state(current), (unsigned int)TASK_RUNNING);
	KEXPECT_EQ(current->on_rq, ON_RQ_QUEUED);
	/* Counted voluntary only if another task ran meanwhile. */
	KEXPECT_GE(current->nvcsw, nvcsw);
}

/* ---- sleeping and waking between threads ---------------------------------------------- */

struct sleeper {
	unsigned int state;
	int go;
	int woke;
};

static int sleeper_fn(void *data)
{
	struct sleeper *s = (struct sleeper *)data;

	for (;;) {
		set_current_state(s->state);
		if (READ_ONCE(s->go))
			break;
		schedule();
	}
	__set_current_state(TASK_RUNNING);
	WRITE_ONCE(s->woke, 1);
	while (!kthread_should_stop()) {
		set_current_state(TASK_INTERRUPTIBLE);
		if (kthread_should_stop())
			break;
		schedule();
	}
	__set_current_state(TASK_RUNNING);
	return 7;
}

/* Lets other tasks run until @t is off its run queue (asleep); false if it never is. */
static bool wait_until_asleep(struct task_struct *t)
{
	for (int i = 0; i < 2000; i++) {
		if (!READ_ONCE(t->on_rq) && !READ_ONCE(t->on_cpu))
			return true;
		schedule_timeout_uninterruptible(1);
	}
	return false;
}

KTEST(sched_core, sleeping_thread_blocks_and_is_woken)
{
	struct rq *rq = this_rq();
	static struct sleeper s;
	struct task_struct *t;
	long before;

	s.state = TASK_UNINTERRUPTIBLE;
	s.go = 0;
	s.woke = 0;
	before = (long)READ_ONCE(rq->nr_uninterruptible);
	t = kthread_run(sleeper_fn, &s, "sleeper");
	KASSERT_FALSE(IS_ERR(t));
	KASSERT_TRUE(wait_until_asleep(t));
	KEXPECT_EQ(task_state(t), (unsigned int)TASK_UNINTERRUPTIBLE);
	KEXPECT_EQ((long)READ_ONCE(rq->nr_uninterruptible) - before, 1L);
	KEXPECT_GE(t->nvcsw, 1UL);

	/* A wake-up for other states leaves it asleep. */
	KEXPECT_EQ(wake_up_state(t, TASK_INTERRUPTIBLE), 0);
	KEXPECT_EQ(t->on_rq, 0);

	WRITE_ONCE(s.go, 1);
	KEXPECT_EQ(wake_up_process(t), 1);
	for (int i = 0; i < 2000 && !READ_ONCE(s.woke); i++)
		schedule_timeout_uninterruptible(1);
	KEXPECT_EQ(READ_ONCE(s.woke), 1);
	KEXPECT_EQ((long)READ_ONCE(rq->nr_uninterruptible), before);
	KEXPECT_EQ(kthread_stop(t), 7);
}

KTEST(sched_core, noload_sleep_does_not_count_uninterruptible)
{
	struct rq *rq = this_rq();
	static struct sleeper s;
	struct task_struct *t;
	long before;

	s.state = TASK_IDLE;
	s.go = 0;
	s.woke = 0;
	before = (long)READ_ONCE(rq->nr_uninterruptible);
	t = kthread_run(sleeper_fn, &s, "idle-sleeper");
	KASSERT_FALSE(IS_ERR(t));
	KASSERT_TRUE(wait_until_asleep(t));
	KEXPECT_EQ((long)READ_ONCE(rq->nr_uninterruptible), before);
	WRITE_ONCE(s.go, 1);
	KEXPECT_EQ(wake_up_process(t), 1);
	KEXPECT_EQ(kthread_stop(t), 7);
	KEXPECT_EQ(READ_ONCE(s.woke), 1);
}

KTEST(sched_core, schedule_timeout_sleeps_until_the_timer)
{
	unsigned long start = jiffies;
	long left;

	left = schedule_timeout_uninterruptible(5);
	KEXPECT_EQ(left, 0L);
	KEXPECT_GE(jiffies - start, 5UL);

	/* A wake-up before the expiry returns the time left. */
	set_current_state(TASK_INTERRUPTIBLE);
	__set_current_state(TASK_RUNNING);
	left = schedule_timeout(1000);
	KEXPECT_GT(left, 0L);
	KEXPECT_LE(left, 1000L);
}

KTEST(sched_core, boot_task_is_the_idle_task)
{
	struct task_struct *idle = this_rq()->idle;

	KASSERT_TRUE(idle != nullptr);
	KEXPECT_TRUE(is_idle_task(idle));
	KEXPECT_STREQ(idle->comm, "swapper/0");
	KEXPECT_TRUE(idle->sched_class == &idle_sched_class);
	KEXPECT_FALSE(is_idle_task(current));
	KEXPECT_TRUE(task_curr(current));
	KEXPECT_TRUE(curr_task(smp_processor_id()) == current);
}

static int notifier_ins, notifier_outs;

static void count_sched_in(struct preempt_notifier *notifier, int cpu)
{
	notifier_ins++;
}

static void count_sched_out(struct preempt_notifier *notifier, struct task_struct *next)
{
	if (next != current)
		notifier_outs++;
}

KTEST(sched_core, preempt_notifiers_follow_the_task)
{
	static struct preempt_ops ops = { count_sched_in, count_sched_out };
	static struct preempt_notifier notifier;
	bool warned;

	preempt_notifier_init(&notifier, &ops);
	/* Registering while the notifiers are switched off is reported. */
	ktest_capture_start();
	preempt_notifier_register(&notifier);
	ktest_capture_stop();
	warned = ktest_captured_has("registering preempt_notifier while notifiers disabled");
	preempt_notifier_unregister(&notifier);
	KEXPECT_TRUE(warned);

	notifier_ins = notifier_outs = 0;
	preempt_notifier_inc();
	preempt_notifier_register(&notifier);
	/* A sleep switches away and back: one call each way. */
	schedule_timeout_uninterruptible(2);
	preempt_notifier_unregister(&notifier);
	preempt_notifier_dec();
	KEXPECT_GE(notifier_outs, 1);
	KEXPECT_EQ(notifier_ins, notifier_outs);
	KEXPECT_TRUE(notifier.link.next == (struct hlist_node *)LIST_POISON1);

	/* Unregistered: further switches are not seen. */
	notifier_ins = notifier_outs = 0;
	schedule_timeout_uninterruptible(1);
	KEXPECT_EQ(notifier_outs, 0);
}

KTEST(sched_core, killable_sleep_blocks_unless_killed)
{
	long left;

	/* An ordinary signal does not end a killable sleep: the timer does. */
	__atomic_fetch_or(&current->pending.signal, sigmask(SIGINT), __ATOMIC_SEQ_CST);
	set_tsk_thread_flag(current, TIF_SIGPENDING);
	left = schedule_timeout_killable(3);
	KEXPECT_EQ(left, 0L);

	/* The kill signal does: the task is not dequeued and returns at once. */
	__atomic_fetch_or(&current->pending.signal, sigmask(SIGKILL), __ATOMIC_SEQ_CST);
	left = schedule_timeout_killable(1000);
	KEXPECT_GT(left, 900L);
	KEXPECT_EQ(task_state(current), (unsigned int)TASK_RUNNING);
	flush_signals(current);
	KEXPECT_FALSE(signal_pending(current));
}

static int finish_migration(void *data)
{
	struct task_struct *p = (struct task_struct *)data;

	schedule_timeout_uninterruptible(3);
	WRITE_ONCE(p->on_rq, ON_RQ_QUEUED);
	return 0;
}

KTEST(sched_core, task_rq_lock_waits_for_a_migration_to_end)
{
	struct task_struct *helper;
	struct rq_flags rf;
	struct rq *rq;

	fake_task_init(&fake_a, 0);
	fake_a.thread_info.cpu = (u32)smp_processor_id();
	fake_a.on_rq = ON_RQ_MIGRATING;
	helper = kthread_run(finish_migration, &fake_a, "migrator");
	KASSERT_FALSE(IS_ERR(helper));
	get_task_struct(helper);

	/* Spins (preemptibly) until the helper ends the move. */
	rq = task_rq_lock(&fake_a, &rf);
	KEXPECT_EQ(fake_a.on_rq, ON_RQ_QUEUED);
	KEXPECT_TRUE(rq == cpu_rq(task_cpu(&fake_a)));
	KEXPECT_TRUE(raw_spin_is_locked(&fake_a.pi_lock));
	KEXPECT_TRUE(irqs_disabled());
	task_rq_unlock(rq, &fake_a, &rf);
	KEXPECT_FALSE(irqs_disabled());
	put_task_struct(helper);
}

KTEST(sched_core, late_reschedule_is_reported_by_the_tick)
{
	unsigned int bit = 1U << __SCHED_FEAT_LATENCY_WARN;
	unsigned long start;
	bool reported;

	preempt_disable();
	set_tsk_need_resched(current);
	set_preempt_need_resched();
	WRITE_ONCE(sysctl_sched_features, sysctl_sched_features | bit);
	ktest_capture_start();
	start = jiffies;
	while (jiffies - start < 150 && !ktest_captured_has("without schedule"))
		cpu_relax();
	ktest_capture_stop();
	WRITE_ONCE(sysctl_sched_features, sysctl_sched_features & ~bit);
	reported = ktest_captured_has("need_resched set for > ");
	/* The request is served here, and the next schedule forgets when it was seen. */
	preempt_enable();
	KEXPECT_TRUE(reported);
	KEXPECT_FALSE(need_resched());
	KEXPECT_EQ(this_rq()->last_seen_need_resched_ns, 0ULL);
}
