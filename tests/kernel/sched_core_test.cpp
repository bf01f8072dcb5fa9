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
#include <norvu/rwlock.h>
#include <norvu/smp.h>
#include <norvu/smp_types.h>
#include <norvu/hrtimer.h>
#include <norvu/sched/loadavg.h>

#include "../../kernel/sched/sched.h"
#include "sched_test_util.h"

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
	int resched = 0;

	preempt_disable();
	set_tsk_need_resched(current);
	set_preempt_need_resched();
	KEXPECT_EQ(__cond_resched(), 0);
	local_irq_disable();
	preempt_enable_no_resched();
	KEXPECT_EQ(__cond_resched(), 0);
	KEXPECT_TRUE(need_resched());
	/*
	 * An interrupt that comes between enabling interrupts and the call preempts on its
	 * way out and serves the request first; then the call rightly finds nothing to do.
	 * Only such a round is repeated (the request must be gone), with a new request.
	 */
	for (int round = 0; round < 100; round++) {
		local_irq_enable();
		resched = __cond_resched();
		if (resched)
			break;
		KEXPECT_FALSE(need_resched());
		local_irq_disable();
		set_tsk_need_resched(current);
		set_preempt_need_resched();
	}
	KEXPECT_EQ(resched, 1);
	KEXPECT_FALSE(need_resched());
	/* Nothing requested: nothing done (unless the tick just ended the slice: once more). */
	for (int round = 0; round < 100 && resched; round++)
		resched = __cond_resched();
	KEXPECT_EQ(resched, 0);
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
	sleep_until_stopped();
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

/* Starts a thread that sleeps in @state until @s->go is set; an error pointer if it cannot. */
static struct task_struct *start_sleeper(struct sleeper *s, unsigned int state, const char *name)
{
	s->state = state;
	s->go = 0;
	s->woke = 0;
	return kthread_run(sleeper_fn, s, name);
}

KTEST(sched_core, sleeping_thread_blocks_and_is_woken)
{
	struct rq *rq = this_rq();
	static struct sleeper s;
	long before = (long)READ_ONCE(rq->nr_uninterruptible);
	struct task_struct *t = start_sleeper(&s, TASK_UNINTERRUPTIBLE, "sleeper");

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
	KEXPECT_TRUE(tick_wait_until(READ_ONCE(s.woke) == 1));
	KEXPECT_EQ((long)READ_ONCE(rq->nr_uninterruptible), before);
	KEXPECT_EQ(kthread_stop(t), 7);
}

KTEST(sched_core, noload_sleep_does_not_count_uninterruptible)
{
	struct rq *rq = this_rq();
	static struct sleeper s;
	long before = (long)READ_ONCE(rq->nr_uninterruptible);
	struct task_struct *t = start_sleeper(&s, TASK_IDLE, "idle-sleeper");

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

/* ---- core1: queries, features, accounting hooks and the preemption of sleepers --------- */

#include <norvu/delayacct.h>
#include <norvu/panic.h>
#include <norvu/psi.h>

#include "../../kernel/sched/stats.h"

KTEST(sched_core, schedule_while_atomic_lists_modules_and_taints)
{
	preempt_disable();
	ktest_capture_start();
	schedule();
	ktest_capture_stop();
	KEXPECT_TRUE(ktest_captured_has("BUG: scheduling while atomic"));
	KEXPECT_TRUE(ktest_captured_has("Modules linked in:"));
	KEXPECT_TRUE(test_taint(TAINT_WARN));
	KEXPECT_EQ(preempt_count(), 0);
}

KTEST(sched_core, cache_and_capacity_queries)
{
	int cpu = smp_processor_id();
	int saved = per_cpu(sd_llc_id, cpu), saved_share = per_cpu(sd_share_id, cpu);

	/* A CPU always shares with itself, whatever its identifiers say. */
	per_cpu(sd_llc_id, cpu) = -5;
	per_cpu(sd_share_id, cpu) = -6;
	KEXPECT_TRUE(cpus_share_cache(cpu, cpu));
	KEXPECT_TRUE(cpus_share_resources(cpu, cpu));
	per_cpu(sd_llc_id, cpu) = saved;
	per_cpu(sd_share_id, cpu) = saved_share;
	/* Without domains each CPU is its own cache domain. */
	KEXPECT_EQ(per_cpu(sd_llc_id, cpu), cpu);
	KEXPECT_EQ(per_cpu(sd_share_id, cpu), cpu);
	for (unsigned int other = 0; other < nr_cpu_ids; other++) {
		if ((int)other == cpu || !cpu_possible(other))
			continue;
		KEXPECT_FALSE(cpus_share_cache(cpu, (int)other));
		KEXPECT_FALSE(cpus_share_resources(cpu, (int)other));
	}
	/* Equal capacities unless the system is asymmetric, and a CPU equals itself. */
	KEXPECT_TRUE(cpus_equal_capacity(cpu, cpu));
	KEXPECT_TRUE(cpus_equal_capacity(cpu, cpu + 1));
	static_branch_enable(&sched_asym_cpucapacity);
	KEXPECT_TRUE(cpus_equal_capacity(cpu, cpu));
	static_branch_disable(&sched_asym_cpucapacity);
}

KTEST(sched_core, feature_keys_follow_their_bits)
{
	/* Every key starts as its bit says. */
	for (unsigned int i = 0; i < __SCHED_FEAT_NR; i++)
		KEXPECT_EQ(static_key_enabled(&sched_feat_keys[i]),
			   !!(sysctl_sched_features & (1U << i)));

	KEXPECT_FALSE(sched_feat(WARN_DOUBLE_CLOCK));
	sched_feat_set(__SCHED_FEAT_WARN_DOUBLE_CLOCK, true);
	KEXPECT_TRUE(sched_feat(WARN_DOUBLE_CLOCK));
	KEXPECT_TRUE(static_key_enabled(&sched_feat_keys[__SCHED_FEAT_WARN_DOUBLE_CLOCK]));
	sched_feat_set(__SCHED_FEAT_WARN_DOUBLE_CLOCK, false);
	KEXPECT_FALSE(sched_feat(WARN_DOUBLE_CLOCK));
	KEXPECT_FALSE(static_key_enabled(&sched_feat_keys[__SCHED_FEAT_WARN_DOUBLE_CLOCK]));
	KEXPECT_EQ(sysctl_sched_features, SCHED_FEAT_DEFAULTS);
}

KTEST(sched_core, irq_time_is_charged_to_the_running_tasks_delays)
{
	bool was_on = sched_clock_irqtime_enabled();
	static struct task_delay_info d;
	u64 saved_total, old_clock;
	unsigned long flags;

	memset(&d, 0, sizeof(d));
	raw_spin_lock_init(&d.lock);
	fake_task_init(&fake_a, 0);
	fake_a.delays = &d;
	fake_rq_init(&fake_rq, 0, &fake_a);
	local_irq_save(flags);
	saved_total = per_cpu(cpu_irqtime, 0).total;
	enable_sched_clock_irqtime();
	static_branch_enable(&delayacct_key);
	old_clock = sched_clock_cpu(0) - 2000000;
	fake_rq.clock = old_clock;
	fake_rq.clock_task = 0;
	fake_rq.prev_irq_time = 0;
	per_cpu(cpu_irqtime, 0).total = 1500;
	update_rq_clock(&fake_rq);
	static_branch_disable(&delayacct_key);
	per_cpu(cpu_irqtime, 0).total = saved_total;
	if (!was_on)
		disable_sched_clock_irqtime();
	local_irq_restore(flags);

	KEXPECT_EQ(d.irq_delay, 1500ULL);
	KEXPECT_EQ(d.irq_count, 1U);
	KEXPECT_EQ(fake_rq.prev_irq_time, 1500ULL);
	KEXPECT_EQ(fake_rq.clock_task, fake_rq.clock - old_clock - 1500);
}

static int core1_busy_fn(void *data)
{
	(void)data;
	while (!kthread_should_stop())
		cpu_relax();
	return 0;
}

KTEST(sched_core, preempted_interruptible_task_stays_queued)
{
	unsigned long nvcsw, nivcsw;
	struct task_struct *busy;
	bool switched = false;

	busy = kthread_run(core1_busy_fn, nullptr, "core1-busy");
	KASSERT_FALSE(IS_ERR(busy));
	/* Creating the thread waited for it: count from here. */
	nvcsw = current->nvcsw;
	nivcsw = current->nivcsw;
	for (int i = 0; i < 500 && !switched; i++) {
		unsigned long start = jiffies, before;

		nvcsw = current->nvcsw;
		before = current->nivcsw;
		set_current_state(TASK_INTERRUPTIBLE);
		set_tsk_need_resched(current);
		set_preempt_need_resched();
		preempt_schedule();
		/* Nobody woke it: it ran again because it never left the queue. */
		KEXPECT_EQ(task_state(current), (unsigned int)TASK_INTERRUPTIBLE);
		KEXPECT_EQ(current->on_rq, ON_RQ_QUEUED);
		__set_current_state(TASK_RUNNING);
		KEXPECT_EQ(current->nvcsw, nvcsw);
		switched = current->nivcsw != before;
		/* Use up CPU time so that the busy thread becomes the better pick. */
		while (!switched && jiffies == start)
			cpu_relax();
	}
	KEXPECT_TRUE(switched);
	KEXPECT_GT(current->nivcsw, nivcsw);
	KEXPECT_EQ(kthread_stop(busy), 0);
}

static int core1_iowait_fn(void *data)
{
	int *go = (int *)data;

	for (;;) {
		set_current_state(TASK_UNINTERRUPTIBLE);
		if (READ_ONCE(*go))
			break;
		io_schedule();
	}
	__set_current_state(TASK_RUNNING);
	sleep_until_stopped();
	return 3;
}

KTEST(sched_core, pressure_flags_follow_sleep_and_wake)
{
	static int go;
	struct task_struct *t;
	int iowait_before = atomic_read(&this_rq()->nr_iowait);

	/* The running task is runnable and on its CPU. */
	KEXPECT_EQ(current->psi_flags & (TSK_RUNNING | TSK_ONCPU),
		   (unsigned int)(TSK_RUNNING | TSK_ONCPU));

	go = 0;
	t = kthread_run(core1_iowait_fn, &go, "core1-iowait");
	KASSERT_FALSE(IS_ERR(t));
	KASSERT_TRUE(wait_until_asleep(t));
	/* Asleep in I/O wait: only the I/O-wait condition stays with it. */
	KEXPECT_EQ(t->psi_flags, (unsigned int)TSK_IOWAIT);
	KEXPECT_EQ(atomic_read(&this_rq()->nr_iowait) - iowait_before, 1);

	WRITE_ONCE(go, 1);
	/* The woken task must not run before its flags are read. */
	preempt_disable();
	KEXPECT_EQ(wake_up_process(t), 1);
	KEXPECT_EQ(atomic_read(&this_rq()->nr_iowait), iowait_before);
	/* Woken: I/O wait ends and the task is runnable. */
	KEXPECT_EQ(t->psi_flags, (unsigned int)TSK_RUNNING);
	preempt_enable();
	KASSERT_TRUE(wait_until_asleep(t));
	/* An ordinary sleep keeps no condition. */
	KEXPECT_EQ(t->psi_flags, 0U);
	KEXPECT_EQ(kthread_stop(t), 3);
}

/* ---- core2: wake-up, call-single queue, rescheduling requests, tick ---------------------- */

KTEST(sched_core, wake_up_of_queued_task_checks_preemption_only_when_preempted)
{
	struct rq *rq = this_rq();
	bool skip_requested, requested;
	unsigned long flags;

	/* A queued task of a class above the running one's: its preemption check reschedules. */
	fake_task_init(&fake_a, 0);
	fake_a.thread_info.cpu = (u32)smp_processor_id();
	fake_a.sched_class = &stop_sched_class;
	fake_a.on_rq = ON_RQ_QUEUED;

	local_irq_save(flags);
	clear_tsk_need_resched(current);
	clear_preempt_need_resched();

	/* Queued and running on a CPU: only its state changes. */
	fake_a.on_cpu = 1;
	fake_a.__state = TASK_INTERRUPTIBLE;
	KEXPECT_EQ(wake_up_process(&fake_a), 1);
	KEXPECT_EQ(fake_a.__state, (unsigned int)TASK_RUNNING);
	KEXPECT_FALSE(test_tsk_need_resched(current));

	/* Preempted (queued, on no CPU): the check asks the running task to reschedule. */
	fake_a.on_cpu = 0;
	fake_a.__state = TASK_UNINTERRUPTIBLE;
	raw_spin_rq_lock(rq);
	rq->clock_update_flags &= ~RQCLK_REQ_SKIP;
	raw_spin_rq_unlock(rq);
	KEXPECT_EQ(wake_up_process(&fake_a), 1);
	requested = test_tsk_need_resched(current) && test_preempt_need_resched();
	/* The schedule that follows needs no clock update of its own. */
	skip_requested = rq->clock_update_flags & RQCLK_REQ_SKIP;
	local_irq_restore(flags);

	KEXPECT_EQ(fake_a.__state, (unsigned int)TASK_RUNNING);
	KEXPECT_TRUE(requested);
	KEXPECT_TRUE(skip_requested);
	/* The request is served here; the made-up task was never on a run queue to be picked. */
	preempt_disable();
	preempt_enable();
	KEXPECT_FALSE(need_resched());
}

KTEST(sched_core, wake_up_q_of_an_empty_queue_does_nothing)
{
	DEFINE_WAKE_Q(q);

	wake_up_q(&q);
	KEXPECT_TRUE(wake_q_empty(&q));
	KEXPECT_TRUE(q.lastp == &q.first);
}

static int csd_calls[4];
static int csd_ncalls;

static void record_call(void *info)
{
	if (csd_ncalls < (int)ARRAY_SIZE(csd_calls))
		csd_calls[csd_ncalls] = (int)(long)info;
	WRITE_ONCE(csd_ncalls, csd_ncalls + 1);
}

KTEST(sched_core, call_single_queue_runs_queued_calls_in_order)
{
	static call_single_data_t c1 = CSD_INIT(record_call, (void *)1);
	static call_single_data_t c2 = CSD_INIT(record_call, (void *)2);
	int cpu = smp_processor_id();
	unsigned long flags, start;

	/* For the calling CPU the call runs at once, and the record is free again. */
	csd_ncalls = 0;
	KEXPECT_EQ(smp_call_function_single_async(cpu, &c1), 0);
	KEXPECT_EQ(csd_ncalls, 1);
	KEXPECT_EQ(c1.node.u_flags & CSD_FLAG_LOCK, 0u);

	/* Queued records wait for the flush and run in the order they were queued. */
	local_irq_save(flags);
	csd_ncalls = 0;
	c1.node.u_flags = CSD_FLAG_LOCK | CSD_TYPE_ASYNC;
	c2.node.u_flags = CSD_FLAG_LOCK | CSD_TYPE_SYNC;
	__smp_call_single_queue(cpu, &c2.node.llist);
	__smp_call_single_queue(cpu, &c1.node.llist);
	/* A record still queued may not be used again. */
	KEXPECT_EQ(smp_call_function_single_async(cpu, &c1), -EBUSY);
	KEXPECT_EQ(csd_ncalls, 0);
	flush_smp_call_function_queue();
	KEXPECT_EQ(csd_ncalls, 2);
	KEXPECT_EQ(csd_calls[0], 2);
	KEXPECT_EQ(csd_calls[1], 1);
	KEXPECT_EQ(c1.node.u_flags & CSD_FLAG_LOCK, 0u);
	KEXPECT_EQ(c2.node.u_flags & CSD_FLAG_LOCK, 0u);
	local_irq_restore(flags);

	/* Left to the call-function interrupt, which the first push sends. */
	csd_ncalls = 0;
	c1.node.u_flags = CSD_FLAG_LOCK | CSD_TYPE_ASYNC;
	preempt_disable();
	__smp_call_single_queue(cpu, &c1.node.llist);
	preempt_enable();
	start = jiffies;
	while (!READ_ONCE(csd_ncalls) && jiffies - start < 100)
		cpu_relax();
	KEXPECT_EQ(READ_ONCE(csd_ncalls), 1);
	KEXPECT_EQ(c1.node.u_flags & CSD_FLAG_LOCK, 0u);
}

KTEST(sched_core, idle_cpu_is_0_while_a_task_runs)
{
	KEXPECT_EQ(idle_cpu(smp_processor_id()), 0);
	KEXPECT_FALSE(is_idle_task(current));
}

KTEST(sched_core, hrtick_start_raises_short_delays_to_10us)
{
	static const u64 delays[] = { 1, 9999, 10000, 250000 };
	struct rq *rq = this_rq();

	for (unsigned int i = 0; i < ARRAY_SIZE(delays); i++) {
		u64 want = max(delays[i], (u64)10000);
		struct rq_flags rf;
		ktime_t before;
		s64 ahead;
		bool armed;

		rq_lock_irqsave(rq, &rf);
		before = hrtimer_cb_get_time(&rq->hrtick_timer);
		hrtick_start(rq, delays[i]);
		ahead = (s64)(rq->hrtick_time - before);
		armed = hrtimer_active(&rq->hrtick_timer) &&
			hrtimer_get_expires(&rq->hrtick_timer) == rq->hrtick_time;
		hrtimer_try_to_cancel(&rq->hrtick_timer);
		rq_unlock_irqrestore(rq, &rf);

		KEXPECT_GE(ahead, (s64)want);
		/* Interrupts were off: the clock moved a little at most. */
		KEXPECT_LT(ahead, (s64)want + 1000000);
		KEXPECT_TRUE(armed);
	}
}

KTEST(sched_core, lazy_request_waits_for_the_tick_in_lazy_mode)
{
	struct rq *rq = this_rq();
	bool lazy, immediate, upgraded;
	unsigned long start;

	preempt_disable();
	WRITE_ONCE(sk_dynamic_preempt_lazy, true);
	raw_spin_rq_lock_irq(rq);
	clear_tsk_need_resched(current);
	clear_preempt_need_resched();
	resched_curr_lazy(rq);
	lazy = test_tsk_thread_flag(current, TIF_NEED_RESCHED_LAZY);
	immediate = test_tsk_need_resched(current) || test_preempt_need_resched();
	raw_spin_rq_unlock_irq(rq);

	/* The next tick of this CPU turns it into an immediate request. */
	start = jiffies;
	while (!need_resched() && jiffies - start < 100)
		cpu_relax();
	upgraded = need_resched() && test_preempt_need_resched();
	WRITE_ONCE(sk_dynamic_preempt_lazy, false);
	preempt_enable();

	KEXPECT_TRUE(lazy);
	KEXPECT_FALSE(immediate);
	KEXPECT_TRUE(upgraded);
	/* The schedule clears both requests. */
	KEXPECT_FALSE(test_tsk_thread_flag(current, TIF_NEED_RESCHED_LAZY));
}

KTEST(sched_core, cond_resched_lock_breaks_for_a_request_or_contention)
{
	static DEFINE_SPINLOCK(lock);
	static DEFINE_RWLOCK(rw);
	int quiet, requested, contended;

	/* Interrupts off: no tick can add a request behind the test's back. */
	spin_lock_irq(&lock);
	quiet = __cond_resched_lock(&lock);
	KEXPECT_TRUE(spin_is_locked(&lock));
	set_tsk_need_resched(current);
	set_preempt_need_resched();
	/* Only the lock is held and a request is pending: the lock is dropped and taken again. */
	requested = __cond_resched_lock(&lock);
	KEXPECT_TRUE(spin_is_locked(&lock));
	spin_unlock_irq(&lock);
	KEXPECT_EQ(quiet, 0);
	KEXPECT_EQ(requested, 1);

	/* A read-write lock whose wait lock is held is contended (full preemption). */
	read_lock_irq(&rw);
	quiet = __cond_resched_rwlock_read(&rw);
	arch_spin_lock(&rw.raw_lock.wait_lock);
	contended = __cond_resched_rwlock_read(&rw);
	arch_spin_unlock(&rw.raw_lock.wait_lock);
	read_unlock_irq(&rw);
	KEXPECT_EQ(quiet, 0);
	KEXPECT_EQ(contended, 1);
}

KTEST(sched_core, tick_folds_the_active_count_once_per_period)
{
	unsigned long flags, due;
	long before, first, early, later;

	fake_rq_init(&fake_rq, smp_processor_id(), &fake_a);
	fake_rq.nr_running = 2;
	fake_rq.nr_uninterruptible = 1;

	local_irq_save(flags);
	due = jiffies;
	fake_rq.calc_load_update = due;
	before = atomic_long_read(&calc_load_tasks);
	calc_global_load_tick(&fake_rq);
	first = atomic_long_read(&calc_load_tasks) - before;
	/* The next fold waits for the next period, whatever changed meanwhile. */
	fake_rq.nr_running = 5;
	calc_global_load_tick(&fake_rq);
	early = atomic_long_read(&calc_load_tasks) - before;
	fake_rq.calc_load_update = due;
	calc_global_load_tick(&fake_rq);
	later = atomic_long_read(&calc_load_tasks) - before;
	/* Take the made-up CPU's contribution out again. */
	atomic_long_sub(fake_rq.calc_load_active, &calc_load_tasks);
	local_irq_restore(flags);

	KEXPECT_EQ(first, 3L);
	KEXPECT_EQ(early, 3L);
	KEXPECT_EQ(later, 6L);
	KEXPECT_EQ(fake_rq.calc_load_update, due + LOAD_FREQ);
	KEXPECT_EQ(fake_rq.calc_load_active, 6L);
}

KTEST(sched_core, switch_counts_an_arrival_only_after_a_wait)
{
	static struct task_struct idle;

	fake_task_init(&fake_a, 0);
	fake_task_init(&fake_b, 0);
	fake_task_init(&idle, PF_IDLE);
	fake_rq_init(&fake_rq, 0, &fake_a);
	fake_rq.idle = &idle;
	fake_rq.clock = 10000;
	fake_rq.clock_update_flags = RQCLK_UPDATED;

	/* fake_b never waited (a preempted sleeper): no arrival, no delay. */
	fake_a.sched_info.last_arrival = 4000;
	fake_a.__state = TASK_RUNNING;
	sched_info_switch(&fake_rq, &fake_a, &fake_b);
	KEXPECT_EQ(fake_b.sched_info.pcount, 0UL);
	KEXPECT_EQ(fake_b.sched_info.last_arrival, 0ULL);
	KEXPECT_EQ(fake_rq.rq_sched_info.pcount, 0UL);
	/* fake_a ran 6000 ns and, still runnable, starts waiting now. */
	KEXPECT_EQ(fake_rq.rq_cpu_time, 6000ULL);
	KEXPECT_EQ(fake_a.sched_info.last_queued, 10000ULL);

	/* fake_a comes back after 2500 ns of waiting. */
	fake_rq.clock = 12500;
	fake_b.__state = TASK_INTERRUPTIBLE;
	sched_info_switch(&fake_rq, &fake_b, &fake_a);
	KEXPECT_EQ(fake_a.sched_info.pcount, 1UL);
	KEXPECT_EQ(fake_a.sched_info.last_arrival, 12500ULL);
	KEXPECT_EQ(fake_a.sched_info.run_delay, 2500ULL);
	KEXPECT_EQ(fake_a.sched_info.last_queued, 0ULL);
	KEXPECT_EQ(fake_rq.rq_sched_info.pcount, 1UL);
	KEXPECT_EQ(fake_rq.rq_sched_info.run_delay, 2500ULL);
	/* A sleeper leaving starts no wait. */
	KEXPECT_EQ(fake_b.sched_info.last_queued, 0ULL);
}
