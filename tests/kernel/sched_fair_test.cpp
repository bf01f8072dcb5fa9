/*
 * Tests of the fair class: weight scaling, the weighted average and eligibility, lag, placement,
 * the deadline tree with its augmented values, the pick, yield, wake-up preemption and
 * reweighting.  The queues are built by hand on a private run queue; no scheduler runs them.
 */
#include <norvu/ktest.h>
#include <norvu/err.h>
#include <norvu/jiffies.h>
#include <norvu/kernel.h>
#include <norvu/kthread.h>
#include <norvu/list.h>
#include <norvu/printk.h>
#include <norvu/rbtree.h>
#include <norvu/sched.h>
#include <norvu/smp.h>
#include <norvu/string.h>

#include "../../kernel/sched/sched.h"
#include "../../kernel/sched/stats.h"

namespace {

/* A run queue of our own and a few tasks on it; the clock is set by hand. */
struct fair_env {
	struct rq rq;
	struct task_struct t[4];
};

fair_env env;

/* Virtual times start just below the wrap of the counter, as a fresh queue's do. */
constexpr u64 BASE = (u64)(-(1LL << 20));

void env_task_init(struct task_struct *p)
{
	memset(p, 0, sizeof(*p));
	p->se.load.weight = NICE_0_LOAD;
	p->se.cfs_rq = &env.rq.cfs;
	p->se.slice = sysctl_sched_base_slice;
	RB_CLEAR_NODE(&p->se.run_node);
	INIT_LIST_HEAD(&p->se.group_node);
	p->policy = POLICY_NORMAL;
	p->prio = p->static_prio = p->normal_prio = 120;
	p->sched_class = &fair_sched_class;
}

void env_reset(void)
{
	memset(&env.rq, 0, sizeof(env.rq));
	raw_spin_lock_init(&env.rq.__lock);
	INIT_LIST_HEAD(&env.rq.cfs_tasks);
	init_cfs_rq(&env.rq.cfs);
	env.rq.cfs.rq = &env.rq;
	env.rq.cpu = smp_processor_id();
	/* Far ahead of the real clock, so that update_rq_clock() leaves it alone. */
	env.rq.clock = env.rq.clock_task = 1ULL << 62;
	env.rq.clock_update_flags = RQCLK_UPDATED;
	for (auto &t : env.t)
		env_task_init(&t);
	env.rq.curr = &env.t[0];
}

/* Hold the private run queue's lock around what may request a reschedule. */
struct env_locked {
	env_locked() { raw_spin_rq_lock_irq(&env.rq); env.rq.clock_update_flags = RQCLK_UPDATED; }
	~env_locked() { raw_spin_rq_unlock_irq(&env.rq); }
};

/* An entity of reduced weight @rw at virtual time BASE + @v with deadline BASE + @d. */
void ent_init(struct sched_entity *se, s64 v, unsigned long rw, u64 slice, s64 d)
{
	memset(se, 0, sizeof(*se));
	se->load.weight = scale_load(rw);
	se->vruntime = BASE + (u64)v;
	se->deadline = BASE + (u64)d;
	se->slice = slice;
	se->on_rq = 1;
	RB_CLEAR_NODE(&se->run_node);
	INIT_LIST_HEAD(&se->group_node);
}

void cfs_reset(struct cfs_rq *cfs_rq)
{
	memset(cfs_rq, 0, sizeof(*cfs_rq));
	init_cfs_rq(cfs_rq);
	cfs_rq->rq = &env.rq;
}

bool resched_requested(struct task_struct *p)
{
	return test_tsk_thread_flag(p, TIF_NEED_RESCHED) ||
	       test_tsk_thread_flag(p, TIF_NEED_RESCHED_LAZY);
}

void clear_resched(struct task_struct *p)
{
	clear_tsk_thread_flag(p, TIF_NEED_RESCHED);
	clear_tsk_thread_flag(p, TIF_NEED_RESCHED_LAZY);
}

u64 rnd_state;

u64 rnd(void)
{
	u64 x = rnd_state;

	x ^= x >> 12;
	x ^= x << 25;
	x ^= x >> 27;
	rnd_state = x;
	return x * 0x2545F4914F6CDD1DULL;
}

s64 floor_div(s64 a, s64 b)
{
	s64 q = a / b;

	if ((a % b) && ((a < 0) != (b < 0)))
		q--;
	return q;
}

} // namespace

namespace {

/* What activate_task()/deactivate_task() add around the class operations. */
void enq(struct task_struct *p, int flags)
{
	enqueue_task_fair(&env.rq, p, flags);
	p->on_rq = ON_RQ_QUEUED;
}

void deq(struct task_struct *p, int flags)
{
	dequeue_task_fair(&env.rq, p, flags);
	p->on_rq = 0;
}

} // namespace

KTEST(sched_fair, calc_delta_scales_by_weight)
{
	struct sched_entity se;

	ent_init(&se, 0, 1024, 0, 0);
	KEXPECT_EQ(calc_delta_fair(1000000, &se), 1000000ULL);

	/* Reduced weight 2048: half the rate (the inverse is truncated: within one unit). */
	ent_init(&se, 0, 2048, 0, 0);
	u64 half = calc_delta_fair(1000000, &se);
	KEXPECT_GE(half, 499999ULL);
	KEXPECT_LE(half, 500000ULL);
	KEXPECT_EQ(se.load.inv_weight, 4294967295U / 2048);

	/* Reduced weight 512: twice the rate; the factor overflows 32 bits and is normalised. */
	ent_init(&se, 0, 512, 0, 0);
	u64 dbl = calc_delta_fair(1000000, &se);
	KEXPECT_GE(dbl, 1999998ULL);
	KEXPECT_LE(dbl, 2000000ULL);

	/* Nice 19 (weight 15) and a large delta: the 128-bit product does not overflow. */
	ent_init(&se, 0, 15, 0, 0);
	u64 big = calc_delta_fair(1ULL << 50, &se);
	u64 want = (1ULL << 50) / 15 * 1024;
	KEXPECT_LE(big, want + want / 1000000);
	KEXPECT_GE(big, want - want / 1000000);

	/* Weight 0 and a tiny weight reduce sensibly. */
	struct load_weight lw = { 0, 0 };
	KEXPECT_EQ(__calc_delta(1000, NICE_0_LOAD, &lw), 1000ULL * 1024 * 4294967295ULL >> 32);
	KEXPECT_EQ(lw.inv_weight, 4294967295U);
	lw = { 1, 0 };	/* reduces to 2 */
	KEXPECT_EQ(__calc_delta(1000, NICE_0_LOAD, &lw),
		   1000ULL * 1024 * (4294967295ULL / 2) >> 32);
}

KTEST(sched_fair, update_curr_advances_at_weighted_rate)
{
	env_reset();
	env_locked lock;
	struct cfs_rq *cfs_rq = &env.rq.cfs;
	struct sched_entity *se = &env.t[0].se;

	enq(&env.t[0], ENQ_WAKEUP);
	KASSERT_EQ(pick_task_fair(&env.rq), &env.t[0]);
	set_next_task_fair(&env.rq, &env.t[0], true);
	KEXPECT_EQ(cfs_rq->curr, se);

	u64 v0 = se->vruntime, sum0 = se->sum_exec_runtime;
	env.rq.clock_task += 300000;
	update_curr(cfs_rq);
	KEXPECT_EQ(se->vruntime - v0, 300000ULL);
	KEXPECT_EQ(se->sum_exec_runtime - sum0, 300000ULL);
	KEXPECT_EQ(se->exec_start, env.rq.clock_task);
	/* Alone on the queue: no reschedule, however long it runs. */
	env.rq.clock_task += 10 * (u64)sysctl_sched_base_slice;
	update_curr(cfs_rq);
	KEXPECT_FALSE(resched_requested(&env.t[0]));
	/* A lone running entity is its own average. */
	KEXPECT_EQ(avg_vruntime(cfs_rq), se->vruntime);

	/* The clock going backwards charges nothing. */
	u64 v1 = se->vruntime;
	env.rq.clock_task -= 1000;
	update_curr(cfs_rq);
	KEXPECT_EQ(se->vruntime, v1);

	/* Reduced weight 2048 runs at half the rate. */
	env_reset();
	env.t[1].se.load.weight = scale_load(2048);
	enq(&env.t[1], ENQ_WAKEUP);
	env.rq.curr = &env.t[1];
	KASSERT_EQ(pick_task_fair(&env.rq), &env.t[1]);
	set_next_task_fair(&env.rq, &env.t[1], true);
	v0 = env.t[1].se.vruntime;
	env.rq.clock_task += 400000;
	update_curr(cfs_rq);
	KEXPECT_GE(env.t[1].se.vruntime - v0, 199999ULL);
	KEXPECT_LE(env.t[1].se.vruntime - v0, 200000ULL);
	KEXPECT_EQ(env.t[1].se.sum_exec_runtime, 400000ULL);
}

KTEST(sched_fair, avg_vruntime_rounds_down)
{
	struct cfs_rq cfs_rq;

	/* A bare sum of -1 over weight 2 is -1, not 0. */
	cfs_reset(&cfs_rq);
	cfs_rq.zero_vruntime = BASE;
	cfs_rq.sum_w_vruntime = -1;
	cfs_rq.sum_weight = 2;
	KEXPECT_EQ(avg_vruntime(&cfs_rq), BASE - 1);
	KEXPECT_EQ(cfs_rq.sum_w_vruntime, 1LL);	/* -1 - 2 * (-1) */

	/* Keys -1 and 0 of equal weight: V = floor(-1/2) = -1, and V + 0 is eligible. */
	struct sched_entity a, b;
	cfs_reset(&cfs_rq);
	cfs_rq.zero_vruntime = BASE;
	ent_init(&a, -1, 1024, 700000, 10);
	ent_init(&b, 0, 1024, 700000, 20);
	__enqueue_entity(&cfs_rq, &a);
	__enqueue_entity(&cfs_rq, &b);
	cfs_rq.nr_queued = 2;
	KEXPECT_EQ(cfs_rq.sum_w_vruntime, -1024LL);
	KEXPECT_EQ(avg_vruntime(&cfs_rq), BASE - 1);
	KEXPECT_TRUE(entity_eligible(&cfs_rq, &a));
	KEXPECT_FALSE(entity_eligible(&cfs_rq, &b));

	/* Positive sums truncate: keys 0 and 1 give V = 0; an exact average is exact. */
	cfs_reset(&cfs_rq);
	cfs_rq.zero_vruntime = BASE;
	ent_init(&a, 0, 1024, 700000, 10);
	ent_init(&b, 1, 1024, 700000, 20);
	__enqueue_entity(&cfs_rq, &a);
	__enqueue_entity(&cfs_rq, &b);
	KEXPECT_EQ(avg_vruntime(&cfs_rq), BASE);
	KEXPECT_TRUE(entity_eligible(&cfs_rq, &a));
	KEXPECT_FALSE(entity_eligible(&cfs_rq, &b));

	/* Weighted: keys 0 (weight 3072) and 400 (weight 1024): V = 100, across the wrap. */
	cfs_reset(&cfs_rq);
	cfs_rq.zero_vruntime = BASE;
	ent_init(&a, (1LL << 20), 3072, 700000, 10);
	ent_init(&b, (1LL << 20) + 400, 1024, 700000, 20);
	__enqueue_entity(&cfs_rq, &a);
	__enqueue_entity(&cfs_rq, &b);
	KEXPECT_EQ(avg_vruntime(&cfs_rq), 100ULL);
	KEXPECT_EQ(cfs_rq.zero_vruntime, 100ULL);

	/* Empty queue: nothing moves. */
	cfs_reset(&cfs_rq);
	KEXPECT_EQ(avg_vruntime(&cfs_rq), BASE);
}

KTEST(sched_fair, lag_is_clamped)
{
	struct cfs_rq cfs_rq;
	struct sched_entity a, b, c;

	cfs_reset(&cfs_rq);
	cfs_rq.zero_vruntime = BASE;
	/* The largest slice on the queue is 3 ms: the bound is 4 ms of the entity's time. */
	ent_init(&a, 0, 1024, 3000000, 10);
	ent_init(&b, -100000000, 1024, 700000, 20);
	ent_init(&c, 100000000, 2048, 700000, 30);
	__enqueue_entity(&cfs_rq, &a);
	__enqueue_entity(&cfs_rq, &b);
	__enqueue_entity(&cfs_rq, &c);
	cfs_rq.nr_queued = 3;

	update_entity_lag(&cfs_rq, &b);
	KEXPECT_EQ(b.vlag, 4000000LL);
	update_entity_lag(&cfs_rq, &c);
	s64 limit_c = (s64)calc_delta_fair(4000000, &c);
	KEXPECT_EQ(c.vlag, -limit_c);
	KEXPECT_GE(limit_c, 1999999LL);
	KEXPECT_LE(limit_c, 2000000LL);

	u64 V = avg_vruntime(&cfs_rq);
	KEXPECT_EQ((s64)(V - a.vruntime), 25000000LL);
	update_entity_lag(&cfs_rq, &a);
	KEXPECT_EQ(a.vlag, 4000000LL);

	/* Within the bound the lag is V - vruntime exactly. */
	cfs_reset(&cfs_rq);
	cfs_rq.zero_vruntime = BASE;
	ent_init(&a, 0, 1024, 700000, 10);
	ent_init(&b, 2000, 1024, 700000, 20);
	__enqueue_entity(&cfs_rq, &a);
	__enqueue_entity(&cfs_rq, &b);
	cfs_rq.nr_queued = 2;
	update_entity_lag(&cfs_rq, &a);
	update_entity_lag(&cfs_rq, &b);
	KEXPECT_EQ(a.vlag, 1000LL);
	KEXPECT_EQ(b.vlag, -1000LL);
}

namespace {

struct pick_ent {
	s64 v;
	unsigned long w;	/* reduced weight */
	u64 slice;
	s64 d;
};

struct pick_case {
	const char *name;
	int n;
	pick_ent e[6];
	int curr;		/* index of the running entity, or -1 */
	s64 vprot;		/* the running entity's protection (relative to BASE) */
	int next;		/* buddy, or -1 */
	bool protect;
	int expect;		/* -1: none */
};

const pick_case pick_cases[] = {
	{ "single", 1, { { 500, 1024, 700000, 10 } }, -1, 0, -1, true, 0 },
	{ "single_curr_ineligible_ignored", 1, { { 500, 1024, 700000, 10 } }, 0, 0, -1, true, 0 },
	{ "earliest_deadline", 2, { { 0, 1024, 700000, 100 }, { 0, 1024, 700000, 50 } },
	  -1, 0, -1, true, 1 },
	{ "ineligible_earliest_skipped", 2,
	  { { -10, 1024, 700000, 100 }, { 10, 1024, 700000, 50 } },
	  -1, 0, -1, true, 0 },
	{ "at_average_is_eligible", 3,
	  { { -5, 1024, 700000, 300 }, { 5, 1024, 700000, 200 }, { 0, 1024, 700000, 100 } },
	  -1, 0, -1, true, 2 },
	{ "weighted_eligibility", 2, { { -10, 3072, 700000, 300 }, { 20, 1024, 700000, 100 } },
	  -1, 0, -1, true, 0 },
	{ "weighted_eligibility_tie", 2, { { -10, 3072, 700000, 300 }, { 30, 1024, 700000, 100 } },
	  -1, 0, -1, true, 0 },
	{ "weighted_eligible_exact", 3,
	  { { -10, 3072, 700000, 300 }, { 30, 1024, 700000, 200 }, { 0, 1024, 700000, 100 } },
	  -1, 0, -1, true, 2 },
	{ "weighted_just_ineligible", 3,
	  { { -10, 3072, 700000, 300 }, { 30, 1024, 700000, 200 }, { 1, 1024, 700000, 100 } },
	  -1, 0, -1, true, 0 },
	{ "equal_deadlines_fifo", 3,
	  { { 0, 1024, 700000, 100 }, { 0, 1024, 700000, 100 }, { 0, 1024, 700000, 100 } },
	  -1, 0, -1, true, 0 },
	{ "buddy_eligible", 2, { { 0, 1024, 700000, 50 }, { 0, 1024, 700000, 100 } },
	  -1, 0, 1, true, 1 },
	{ "buddy_ineligible", 2, { { -10, 1024, 700000, 50 }, { 10, 1024, 700000, 100 } },
	  -1, 0, 1, true, 0 },
	{ "protected_curr", 2, { { 0, 1024, 700000, 500 }, { 0, 1024, 700000, 100 } },
	  0, 50, -1, true, 0 },
	{ "protection_off", 2, { { 0, 1024, 700000, 500 }, { 0, 1024, 700000, 100 } },
	  0, 50, -1, false, 1 },
	{ "protection_used_up", 2, { { 0, 1024, 700000, 500 }, { 0, 1024, 700000, 100 } },
	  0, 0, -1, true, 1 },
	{ "curr_earlier_deadline", 2, { { 0, 1024, 700000, 50 }, { 0, 1024, 700000, 100 } },
	  0, 0, -1, true, 0 },
	{ "curr_ineligible", 2, { { 10, 1024, 700000, 50 }, { -10, 1024, 700000, 100 } },
	  0, 100, -1, true, 1 },
	{ "deep_search", 6,
	  { { 100, 1024, 700000, 10 }, { 90, 1024, 700000, 20 }, { 80, 1024, 700000, 30 },
	    { -270, 1024, 700000, 60 }, { 0, 1024, 700000, 50 }, { 0, 1024, 700000, 40 } },
	  -1, 0, -1, true, 5 },
	{ "none_eligible_but_curr", 2, { { -100, 1024, 700000, 500 }, { 100, 1024, 700000, 10 } },
	  0, 0, -1, true, 0 },
};

} // namespace

KTEST(sched_fair, pick_eevdf_table)
{
	static struct cfs_rq cfs_rq;
	static struct sched_entity se[6];

	for (const auto &c : pick_cases) {
		cfs_reset(&cfs_rq);
		cfs_rq.zero_vruntime = BASE;
		for (int i = 0; i < c.n; i++) {
			ent_init(&se[i], c.e[i].v, c.e[i].w, c.e[i].slice, c.e[i].d);
			if (i == c.curr) {
				cfs_rq.curr = &se[i];
				se[i].vprot = BASE + (u64)c.vprot;
			} else {
				__enqueue_entity(&cfs_rq, &se[i]);
			}
		}
		cfs_rq.nr_queued = (unsigned int)c.n;
		if (c.next >= 0)
			cfs_rq.next = &se[c.next];

		struct sched_entity *got = pick_eevdf(&cfs_rq, c.protect);
		int idx = got ? (int)(got - se) : -1;
		if (idx != c.expect)
			pr_info("sched_fair: case %s: picked %d, expected %d\n", c.name, idx,
				c.expect);
		KEXPECT_EQ(idx, c.expect);
	}

	cfs_reset(&cfs_rq);
	KEXPECT_EQ(pick_eevdf(&cfs_rq, true), (struct sched_entity *)nullptr);
}

KTEST(sched_fair, place_entity_lag_and_initial_slice)
{
	env_reset();
	env_locked lock;
	struct cfs_rq *cfs_rq = &env.rq.cfs;
	u64 base = sysctl_sched_base_slice;

	/* First enqueue after fork: half a slice of deadline. */
	enq(&env.t[0], ENQ_INITIAL);
	KEXPECT_EQ(env.t[0].se.deadline - env.t[0].se.vruntime, base / 2);
	KEXPECT_EQ(env.t[0].se.slice, base);
	KEXPECT_EQ(env.rq.nr_running, 1U);
	KEXPECT_EQ(cfs_rq->h_nr_queued, 1U);
	KEXPECT_EQ(cfs_rq->nr_queued, 1U);
	KEXPECT_EQ(cfs_rq->load.weight, NICE_0_LOAD);
	KEXPECT_EQ(env.rq.cfs_tasks.next, &env.t[0].se.group_node);

	/* A wake-up gets a whole slice. */
	enq(&env.t[1], ENQ_WAKEUP);
	KEXPECT_EQ(env.t[1].se.deadline - env.t[1].se.vruntime, base);

	/* Placed with lag: the stored lag holds against the average that includes the entity. */
	env.t[2].se.vlag = 300000;
	enq(&env.t[2], ENQ_WAKEUP);
	u64 V = avg_vruntime(cfs_rq);
	KEXPECT_EQ((s64)(V - env.t[2].se.vruntime), 300000LL);

	/* Dequeue keeps the lag; re-enqueue gives it back. */
	bool ok = dequeue_task_fair(&env.rq, &env.t[2], DEQ_SLEEP);
	env.t[2].on_rq = 0;
	KEXPECT_TRUE(ok);
	KEXPECT_EQ(env.t[2].se.on_rq, 0);
	KEXPECT_EQ(env.t[2].se.vlag, 300000LL);
	KEXPECT_EQ(env.rq.nr_running, 2U);
	KEXPECT_EQ(cfs_rq->nr_queued, 2U);
	KEXPECT_TRUE(list_empty(&env.t[2].se.group_node));
	enq(&env.t[2], ENQ_WAKEUP);
	V = avg_vruntime(cfs_rq);
	KEXPECT_EQ((s64)(V - env.t[2].se.vruntime), 300000LL);

	/* A migration dequeue keeps the deadline relative; the next placement restores it. */
	u64 rel = env.t[1].se.deadline - env.t[1].se.vruntime;
	deq(&env.t[1], DEQ_MIGRATING);
	KEXPECT_EQ(env.t[1].se.rel_deadline, 1);
	KEXPECT_EQ(env.t[1].se.deadline, rel);
	enq(&env.t[1], ENQ_MIGRATED);
	KEXPECT_EQ(env.t[1].se.rel_deadline, 0);
	KEXPECT_EQ(env.t[1].se.deadline - env.t[1].se.vruntime, rel);
	KEXPECT_EQ(env.t[1].se.exec_start, 0ULL);
}

KTEST(sched_fair, pick_next_switches_current)
{
	env_reset();
	env_locked lock;
	struct cfs_rq *cfs_rq = &env.rq.cfs;

	KEXPECT_EQ(pick_task_fair(&env.rq), (struct task_struct *)nullptr);
	KEXPECT_EQ(pick_next_task_fair(&env.rq, &env.t[0], nullptr),
		   (struct task_struct *)nullptr);

	enq(&env.t[0], ENQ_WAKEUP);
	enq(&env.t[1], ENQ_WAKEUP);
	struct task_struct *p = pick_task_fair(&env.rq);
	KASSERT_TRUE(p == &env.t[0] || p == &env.t[1]);
	set_next_task_fair(&env.rq, p, true);
	KEXPECT_EQ(cfs_rq->curr, &p->se);
	KEXPECT_NE(cfs_rq->tasks_timeline.rb_leftmost, &p->se.run_node);
	KEXPECT_EQ(cfs_rq->sum_weight, 1024ULL);
	KEXPECT_EQ(env.rq.cfs_tasks.next, &p->se.group_node);
	/* Protected for its slice (alone at the minimum slice: the whole request). */
	KEXPECT_EQ(p->se.vprot, p->se.deadline);

	/* Run past the slice: a lazy reschedule is asked for, and the other task is next. */
	struct task_struct *other = p == &env.t[0] ? &env.t[1] : &env.t[0];
	clear_resched(p);
	env.rq.clock_task += 2 * (u64)sysctl_sched_base_slice;
	task_tick_fair(&env.rq, p, 0);
	KEXPECT_TRUE(resched_requested(p));
	clear_resched(p);
	struct task_struct *q = pick_next_task_fair(&env.rq, p, nullptr);
	KEXPECT_EQ(q, other);
	KEXPECT_EQ(cfs_rq->curr, &other->se);
	KEXPECT_EQ(p->se.on_rq, 1);
	KEXPECT_EQ(cfs_rq->sum_weight, 1024ULL);

	/* put_prev + set_next round trip keeps the queue consistent. */
	put_prev_task_fair(&env.rq, other, other);
	KEXPECT_EQ(cfs_rq->curr, (struct sched_entity *)nullptr);
	KEXPECT_EQ(cfs_rq->sum_weight, 2048ULL);
	set_next_task_fair(&env.rq, other, false);
	KEXPECT_EQ(cfs_rq->curr, &other->se);
	KEXPECT_EQ(get_rr_interval_fair(&env.rq, other), (unsigned int)(other->se.slice / 1000000));
}

KTEST(sched_fair, yield)
{
	env_reset();
	env_locked lock;
	struct cfs_rq *cfs_rq = &env.rq.cfs;
	struct sched_entity *se = &env.t[0].se;

	/* The only runnable task: nothing happens. */
	enq(&env.t[0], ENQ_WAKEUP);
	set_next_task_fair(&env.rq, &env.t[0], true);
	u64 v = se->vruntime, d = se->deadline;
	env.rq.clock_update_flags = 0;
	yield_task_fair(&env.rq);
	KEXPECT_EQ(se->vruntime, v);
	KEXPECT_EQ(se->deadline, d);
	KEXPECT_FALSE(env.rq.clock_update_flags & RQCLK_REQ_SKIP);

	/* Eligible: it gives up the rest of its request. */
	env.rq.clock_update_flags = RQCLK_UPDATED;
	enq(&env.t[1], ENQ_WAKEUP);
	KASSERT_TRUE(entity_eligible(cfs_rq, se));
	d = se->deadline;
	env.rq.clock_update_flags = 0;
	yield_task_fair(&env.rq);
	KEXPECT_TRUE(env.rq.clock_update_flags & RQCLK_REQ_SKIP);
	KEXPECT_EQ(se->vruntime, d);
	KEXPECT_EQ(se->deadline, d + sysctl_sched_base_slice);
	KEXPECT_FALSE(entity_eligible(cfs_rq, se));

	/* Ineligible: only the clock skip. */
	v = se->vruntime;
	d = se->deadline;
	env.rq.clock_update_flags = 0;
	yield_task_fair(&env.rq);
	KEXPECT_TRUE(env.rq.clock_update_flags & RQCLK_REQ_SKIP);
	KEXPECT_EQ(se->deadline, d);
	KEXPECT_LT(se->vruntime - v, 1000000ULL);	/* the clock moved a little, no more */

	/* yield_to: an unqueued target refuses; a queued one becomes the buddy. */
	env.rq.clock_update_flags = RQCLK_UPDATED;
	KEXPECT_FALSE(yield_to_task_fair(&env.rq, &env.t[2]));
	env.rq.clock_update_flags = 0;
	KEXPECT_TRUE(yield_to_task_fair(&env.rq, &env.t[1]));
	KEXPECT_EQ(cfs_rq->next, &env.t[1].se);
	env.rq.clock_update_flags = RQCLK_UPDATED;
	KEXPECT_EQ(pick_task_fair(&env.rq), &env.t[1]);
}

KTEST(sched_fair, wakeup_preemption_short_slice)
{
	env_reset();
	env_locked lock;
	struct cfs_rq *cfs_rq = &env.rq.cfs;
	struct task_struct *curr = &env.t[0], *p = &env.t[1];

	curr->se.slice = 3000000;
	curr->se.custom_slice = 1;
	enq(curr, ENQ_WAKEUP);
	set_next_task_fair(&env.rq, curr, true);
	KASSERT_EQ(cfs_rq->curr, &curr->se);
	KEXPECT_EQ(curr->se.vprot, curr->se.deadline);

	/* An equal slice does not break the protection. */
	p->se.slice = 3000000;
	p->se.custom_slice = 1;
	enq(p, ENQ_WAKEUP);
	check_preempt_wakeup_fair(&env.rq, p, WKF_TTWU);
	KEXPECT_FALSE(resched_requested(curr));
	deq(p, DEQ_SLEEP);

	/* A shorter slice does, and cancels it. */
	p->se.slice = 100000;
	p->se.vlag = 0;
	enq(p, ENQ_WAKEUP);
	check_preempt_wakeup_fair(&env.rq, p, WKF_TTWU);
	KEXPECT_TRUE(resched_requested(curr));
	KEXPECT_EQ(curr->se.vprot, curr->se.vruntime);
	clear_resched(curr);

	/* A batch task never preempts. */
	deq(p, DEQ_SLEEP);
	p->policy = POLICY_BATCH;
	curr->se.vprot = curr->se.deadline;
	enq(p, ENQ_WAKEUP);
	check_preempt_wakeup_fair(&env.rq, p, WKF_TTWU);
	KEXPECT_FALSE(resched_requested(curr));

	/* An idle-policy current task gives way to a normal one at once. */
	deq(p, DEQ_SLEEP);
	p->policy = POLICY_NORMAL;
	p->se.slice = 3000000;
	curr->policy = POLICY_IDLE;
	enq(p, ENQ_WAKEUP);
	check_preempt_wakeup_fair(&env.rq, p, WKF_TTWU);
	KEXPECT_TRUE(resched_requested(curr));
	clear_resched(curr);

	/*
	 * An unprotected current task and a waking task with lag and the earlier deadline: a
	 * fork never preempts, a wake-up does.
	 */
	deq(p, DEQ_SLEEP);
	curr->policy = POLICY_NORMAL;
	curr->se.vprot = curr->se.vruntime;
	p->se.vlag = 1000000;
	enq(p, ENQ_WAKEUP);
	KASSERT_TRUE((s64)(p->se.deadline - curr->se.deadline) < 0);
	check_preempt_wakeup_fair(&env.rq, p, WKF_FORK);
	KEXPECT_FALSE(resched_requested(curr));
	check_preempt_wakeup_fair(&env.rq, p, WKF_TTWU);
	KEXPECT_TRUE(resched_requested(curr));
	/* Already asked to reschedule: nothing more to do. */
	u64 vprot = curr->se.vprot;
	check_preempt_wakeup_fair(&env.rq, p, WKF_TTWU);
	KEXPECT_EQ(curr->se.vprot, vprot);
	clear_resched(curr);
}

KTEST(sched_fair, reweight_keeps_lag_and_relative_deadline)
{
	env_reset();
	env_locked lock;
	struct cfs_rq *cfs_rq = &env.rq.cfs;
	struct sched_entity *se = &env.t[1].se;

	enq(&env.t[0], ENQ_WAKEUP);
	env.t[1].se.vlag = -200000;
	enq(&env.t[1], ENQ_WAKEUP);
	enq(&env.t[2], ENQ_WAKEUP);

	u64 V = avg_vruntime(cfs_rq);
	s64 lag = (s64)(V - se->vruntime);
	s64 rel = (s64)(se->deadline - V);
	reweight_entity(cfs_rq, se, scale_load(2048));
	KEXPECT_EQ(se->load.weight, scale_load(2048));
	KEXPECT_EQ(se->vlag, lag / 2);
	KEXPECT_EQ(se->vruntime, V - (u64)(lag / 2));
	KEXPECT_EQ((s64)(se->deadline - V), rel / 2);
	KEXPECT_EQ(se->rel_deadline, 0);
	KEXPECT_EQ(cfs_rq->load.weight, 2 * NICE_0_LOAD + scale_load(2048));
	KEXPECT_EQ(cfs_rq->nr_queued, 3U);
	KEXPECT_EQ(cfs_rq->sum_weight, 4096ULL);

	/* Through the class operation, with the table's inverse. */
	struct load_weight lw = { scale_load(sched_prio_to_weight[25]), sched_prio_to_wmult[25] };
	reweight_task_fair(&env.rq, &env.t[1], &lw);
	KEXPECT_EQ(se->load.weight, scale_load(335UL));
	KEXPECT_EQ(se->load.inv_weight, sched_prio_to_wmult[25]);

	/* A dequeued entity only has its lag scaled. */
	deq(&env.t[2], DEQ_SLEEP);
	env.t[2].se.vlag = 1000;
	u64 v2 = env.t[2].se.vruntime;
	reweight_entity(cfs_rq, &env.t[2].se, scale_load(512));
	KEXPECT_EQ(env.t[2].se.vlag, 2000LL);
	KEXPECT_EQ(env.t[2].se.vruntime, v2);
}

KTEST(sched_fair, tunables)
{
	unsigned int saved = sysctl_sched_base_slice;
	unsigned int saved_norm = normalized_sysctl_sched_base_slice;
	unsigned int saved_scaling = sysctl_sched_tunable_scaling;
	unsigned int n = min(num_online_cpus(), 8U);

	sysctl_sched_tunable_scaling = SCHED_TUNABLESCALING_NONE;
	sched_init_granularity();
	KEXPECT_EQ(sysctl_sched_base_slice, normalized_sysctl_sched_base_slice);
	sysctl_sched_tunable_scaling = SCHED_TUNABLESCALING_LINEAR;
	sched_init_granularity();
	KEXPECT_EQ(sysctl_sched_base_slice, n * normalized_sysctl_sched_base_slice);
	sysctl_sched_base_slice = 3000000;
	KEXPECT_EQ(sched_update_scaling(), 0);
	KEXPECT_EQ(normalized_sysctl_sched_base_slice, 3000000 / n);

	sysctl_sched_tunable_scaling = saved_scaling;
	normalized_sysctl_sched_base_slice = saved_norm;
	sysctl_sched_base_slice = saved;
}

namespace {

constexpr int MODEL_N = 48;

struct model {
	struct cfs_rq cfs_rq;
	struct sched_entity se[MODEL_N];
	u64 seq[MODEL_N];
	bool in[MODEL_N];
};

model m;

void check_subtree(struct ktest *test, struct rb_node *node, u64 *minv, u64 *mins, u64 *maxs,
		   bool *ok)
{
	struct sched_entity *se = rb_entry(node, struct sched_entity, run_node);
	u64 mv = se->vruntime, ms = se->slice, xs = se->slice;

	if (node->rb_left) {
		u64 a, b, c;

		check_subtree(test, node->rb_left, &a, &b, &c, ok);
		if ((s64)(a - mv) < 0)
			mv = a;
		ms = min(ms, b);
		xs = max(xs, c);
	}
	if (node->rb_right) {
		u64 a, b, c;

		check_subtree(test, node->rb_right, &a, &b, &c, ok);
		if ((s64)(a - mv) < 0)
			mv = a;
		ms = min(ms, b);
		xs = max(xs, c);
	}
	if (se->min_vruntime != mv || se->min_slice != ms || se->max_slice != xs)
		*ok = false;
	*minv = mv;
	*mins = ms;
	*maxs = xs;
}

} // namespace

KTEST(sched_fair, augmented_tree_model)
{
	rnd_state = ktest_seed("sched_fair") | 1ULL << 40;
	cfs_reset(&m.cfs_rq);
	for (int i = 0; i < MODEL_N; i++)
		m.in[i] = false;
	static const unsigned long weights[] = { 2, 15, 335, 1024, 3121, 88761 };
	u64 seq = 0;
	int bad_aug = 0, bad_pick = 0, bad_sum = 0, bad_avg = 0, bad_order = 0;

	for (int step = 0; step < 4000; step++) {
		struct cfs_rq *cfs_rq = &m.cfs_rq;
		int i = (int)(rnd() % MODEL_N);

		if (m.in[i]) {
			__dequeue_entity(cfs_rq, &m.se[i]);
			m.in[i] = false;
			cfs_rq->nr_queued--;
		} else {
			s64 v = (s64)(rnd() % (1ULL << 26)) - (1LL << 25);
			s64 d = v + (s64)(rnd() % (1ULL << 24));
			if (rnd() % 4 == 0)	/* many equal deadlines */
				d = (s64)(rnd() % 8) * 1000;
			ent_init(&m.se[i], v, weights[rnd() % ARRAY_SIZE(weights)],
				 100000 + rnd() % 10000000, d);
			m.se[i].vruntime = m.cfs_rq.zero_vruntime + (u64)v;
			m.se[i].deadline = m.cfs_rq.zero_vruntime + (u64)d;
			__enqueue_entity(cfs_rq, &m.se[i]);
			m.in[i] = true;
			m.seq[i] = seq++;
			cfs_rq->nr_queued++;
		}

		/* Sums, leftmost, order. */
		s64 sum = 0;
		u64 weight = 0;
		struct sched_entity *first = nullptr;
		for (int j = 0; j < MODEL_N; j++) {
			if (!m.in[j])
				continue;
			u64 w = scale_load_down(m.se[j].load.weight);
			sum += (s64)(m.se[j].vruntime - cfs_rq->zero_vruntime) * (s64)w;
			weight += w;
			if (!first || (s64)(m.se[j].deadline - first->deadline) < 0 ||
			    (m.se[j].deadline == first->deadline && m.seq[j] < m.seq[first - m.se]))
				first = &m.se[j];
		}
		if (sum != cfs_rq->sum_w_vruntime || weight != cfs_rq->sum_weight)
			bad_sum++;
		if (__pick_first_entity(cfs_rq) != first)
			bad_order++;
		struct rb_node *root = cfs_rq->tasks_timeline.rb_root.rb_node;
		if (root) {
			bool ok = true;
			u64 a, b, c;
			check_subtree(test, root, &a, &b, &c, &ok);
			if (!ok)
				bad_aug++;
			/* In-order: deadlines non-decreasing, equal ones in queueing order. */
			struct sched_entity *prev = nullptr;
			for (struct rb_node *n = rb_first(&cfs_rq->tasks_timeline.rb_root); n;
			     n = rb_next(n)) {
				struct sched_entity *se =
					rb_entry(n, struct sched_entity, run_node);
				if (prev && ((s64)(se->deadline - prev->deadline) < 0 ||
					     (se->deadline == prev->deadline &&
					      m.seq[se - m.se] < m.seq[prev - m.se])))
					bad_order++;
				prev = se;
			}
			if (__pick_last_entity(cfs_rq) != prev)
				bad_order++;
			if (cfs_rq_min_slice(cfs_rq) != b)
				bad_aug++;
		}

		/* The pick against a brute-force scan of eligible entities. */
		struct sched_entity *best = nullptr;
		for (int j = 0; j < MODEL_N; j++) {
			if (!m.in[j])
				continue;
			s64 key = (s64)(m.se[j].vruntime - cfs_rq->zero_vruntime);
			if (cfs_rq->nr_queued > 1 && sum < key * (s64)weight)
				continue;
			if (!best || (s64)(m.se[j].deadline - best->deadline) < 0 ||
			    (m.se[j].deadline == best->deadline && m.seq[j] < m.seq[best - m.se]))
				best = &m.se[j];
		}
		if (cfs_rq->nr_queued == 1)
			best = first;
		if (pick_eevdf(cfs_rq, true) != best)
			bad_pick++;

		/* Now and then move the reference point to V and check it exactly. */
		if (step % 7 == 0) {
			u64 zero = cfs_rq->zero_vruntime;
			u64 want = weight ? zero + (u64)floor_div(sum, (s64)weight) : zero;
			u64 V = avg_vruntime(cfs_rq);
			struct sched_entity probe;
			ent_init(&probe, 0, 1024, 1, 0);
			probe.vruntime = V;
			if (V != want || (weight && !entity_eligible(cfs_rq, &probe)))
				bad_avg++;
			probe.vruntime = V + 1;
			/* V + 1 is eligible only when the average is not below it. */
			if (weight && entity_eligible(cfs_rq, &probe) &&
			    cfs_rq->sum_w_vruntime < (s64)weight)
				bad_avg++;
		}
	}
	KEXPECT_EQ(bad_sum, 0);
	KEXPECT_EQ(bad_order, 0);
	KEXPECT_EQ(bad_aug, 0);
	KEXPECT_EQ(bad_pick, 0);
	KEXPECT_EQ(bad_avg, 0);
}

KTEST(sched_fair, update_curr_charges_server_and_clears_buddy)
{
	env_reset();
	env_locked lock;
	struct cfs_rq *cfs_rq = &env.rq.cfs;
	struct sched_entity *se = &env.t[0].se;
	struct sched_dl_entity *srv = &env.rq.fair_server;

	enq(&env.t[0], ENQ_WAKEUP);
	enq(&env.t[1], ENQ_WAKEUP);
	set_next_task_fair(&env.rq, &env.t[0], true);

	/* A stopped server is not charged; a started one is; a disabled one (no runtime) not. */
	srv->dl_runtime = srv->runtime = 50000000;
	env.rq.clock_task += 100000;
	update_curr(cfs_rq);
	KEXPECT_EQ(srv->runtime, 50000000LL);
	srv->dl_server_active = 1;
	env.rq.clock_task += 100000;
	update_curr(cfs_rq);
	KEXPECT_EQ(srv->runtime, 50000000LL - 100000);
	srv->dl_runtime = 0;
	env.rq.clock_task += 100000;
	update_curr(cfs_rq);
	KEXPECT_EQ(srv->runtime, 50000000LL - 100000);

	/* The largest single charge is kept when statistics are on. */
	bool saved = sched_schedstats;
	sched_schedstats = true;
	env.t[0].stats.exec_max = 0;
	env.rq.clock_task += 123456;
	update_curr(cfs_rq);
	KEXPECT_EQ(env.t[0].stats.exec_max, 123456LL);
	env.rq.clock_task += 1000;
	update_curr(cfs_rq);
	KEXPECT_EQ(env.t[0].stats.exec_max, 123456LL);
	sched_schedstats = saved;

	/* Once its request is used up the running buddy asks to go and stops being the buddy. */
	cfs_rq->next = se;
	KEXPECT_FALSE(resched_requested(&env.t[0]));
	env.rq.clock_task += 2 * (u64)sysctl_sched_base_slice;
	update_curr(cfs_rq);
	KEXPECT_TRUE(resched_requested(&env.t[0]));
	KEXPECT_EQ(cfs_rq->next, (struct sched_entity *)nullptr);
	clear_resched(&env.t[0]);
}

KTEST(sched_fair, dequeue_entities_counts)
{
	env_reset();
	env_locked lock;
	struct cfs_rq *cfs_rq = &env.rq.cfs;

	env.t[1].policy = POLICY_IDLE;
	enq(&env.t[0], ENQ_WAKEUP);
	enq(&env.t[1], ENQ_WAKEUP);
	KEXPECT_EQ(cfs_rq->h_nr_queued, 2U);
	KEXPECT_EQ(cfs_rq->h_nr_runnable, 2U);
	KEXPECT_EQ(cfs_rq->h_nr_idle, 1U);
	KEXPECT_EQ(env.rq.nr_running, 2U);

	/* Only the idle-policy task is left: balancing is asked to look soon. */
	env.rq.next_balance = 0;
	unsigned long j0 = jiffies;
	KEXPECT_EQ(dequeue_entities(&env.rq, &env.t[0].se, DEQ_SLEEP), 1);
	env.t[0].on_rq = 0;
	unsigned long j1 = jiffies;
	KEXPECT_GE(env.rq.next_balance, j0);
	KEXPECT_LE(env.rq.next_balance, j1);
	KEXPECT_EQ(cfs_rq->h_nr_queued, 1U);
	KEXPECT_EQ(cfs_rq->h_nr_runnable, 1U);
	KEXPECT_EQ(cfs_rq->h_nr_idle, 1U);
	KEXPECT_EQ(cfs_rq->nr_queued, 1U);
	KEXPECT_EQ(env.rq.nr_running, 1U);
	KEXPECT_TRUE(list_empty(&env.t[0].se.group_node));

	/* A migration dequeue keeps the rest of the request as a relative deadline. */
	u64 rel = env.t[1].se.deadline - env.t[1].se.vruntime;
	KEXPECT_TRUE(dequeue_task_fair(&env.rq, &env.t[1], DEQ_MIGRATING));
	env.t[1].on_rq = 0;
	KEXPECT_EQ(env.t[1].se.rel_deadline, 1);
	KEXPECT_EQ(env.t[1].se.deadline, rel);
	KEXPECT_EQ(cfs_rq->h_nr_idle, 0U);
	KEXPECT_EQ(env.rq.nr_running, 0U);
	/* ...which the next enqueue turns back into an absolute one. */
	enq(&env.t[1], ENQ_MIGRATED);
	KEXPECT_EQ(env.t[1].se.rel_deadline, 0);
	KEXPECT_EQ(env.t[1].se.deadline - env.t[1].se.vruntime, rel);
	KEXPECT_EQ(env.t[1].se.exec_start, 0ULL);
}

namespace {

/* Mark @p delayed as a sleep that left it queued would: no longer runnable for the counters. */
void make_delayed(struct task_struct *p)
{
	p->se.sched_delayed = 1;
	env.rq.cfs.h_nr_runnable--;
}

} // namespace

KTEST(sched_fair, picking_delayed_entity_finishes_its_dequeue)
{
	env_reset();
	env_locked lock;
	struct cfs_rq *cfs_rq = &env.rq.cfs;
	struct task_struct *a = &env.t[1], *b = &env.t[2];

	/* a is the only eligible entity; b is placed behind with negative lag. */
	enq(a, ENQ_WAKEUP);
	b->se.vlag = -2000000;
	enq(b, ENQ_WAKEUP);
	KASSERT_TRUE(entity_eligible(cfs_rq, &a->se));
	KASSERT_FALSE(entity_eligible(cfs_rq, &b->se));
	KASSERT_TRUE((s64)(avg_vruntime(cfs_rq) - a->se.vruntime) > 0);
	make_delayed(a);

	/* The pick completes a's dequeue (dropping its positive lag) and looks again. */
	KEXPECT_EQ(pick_task_fair(&env.rq), b);
	KEXPECT_EQ(a->on_rq, 0);
	KEXPECT_EQ(a->se.on_rq, 0);
	KEXPECT_EQ(a->se.sched_delayed, 0);
	KEXPECT_EQ(a->se.vlag, 0LL);
	KEXPECT_EQ(cfs_rq->nr_queued, 1U);
	KEXPECT_EQ(cfs_rq->h_nr_queued, 1U);
	KEXPECT_EQ(cfs_rq->h_nr_runnable, 1U);
	KEXPECT_EQ(env.rq.nr_running, 1U);

	/* A queue left empty by the finished dequeue yields none. */
	make_delayed(b);
	KEXPECT_EQ(pick_task_fair(&env.rq), (struct task_struct *)nullptr);
	KEXPECT_EQ(b->on_rq, 0);
	KEXPECT_EQ(cfs_rq->nr_queued, 0U);
	KEXPECT_EQ(cfs_rq->h_nr_queued, 0U);
	KEXPECT_EQ(cfs_rq->h_nr_runnable, 0U);
	KEXPECT_EQ(env.rq.nr_running, 0U);
	KEXPECT_EQ(cfs_rq->sum_weight, 0ULL);
}

KTEST(sched_fair, wakeup_pick_skips_delayed_entity)
{
	env_reset();
	env_locked lock;
	struct cfs_rq *cfs_rq = &env.rq.cfs;
	struct task_struct *curr = &env.t[0], *d = &env.t[1], *p = &env.t[2];

	enq(curr, ENQ_WAKEUP);
	set_next_task_fair(&env.rq, curr, true);
	/* d owes nothing and has the earliest deadline, but it is asleep (delayed). */
	d->se.vlag = 1500000;
	enq(d, ENQ_WAKEUP);
	make_delayed(d);

	/* A short-slice wake-up: the pick finishes d's dequeue and then picks p. */
	p->se.slice = 100000;
	p->se.custom_slice = 1;
	enq(p, ENQ_WAKEUP);
	KASSERT_EQ(pick_eevdf(cfs_rq, false), &d->se);
	check_preempt_wakeup_fair(&env.rq, p, WKF_TTWU);
	KEXPECT_EQ(d->on_rq, 0);
	KEXPECT_EQ(d->se.on_rq, 0);
	KEXPECT_EQ(cfs_rq->nr_queued, 2U);
	KEXPECT_TRUE(resched_requested(curr));
	KEXPECT_EQ(curr->se.vprot, curr->se.vruntime);
	clear_resched(curr);
}

KTEST(sched_fair, reweight_current_keeps_relative_protection)
{
	env_reset();
	env_locked lock;
	struct cfs_rq *cfs_rq = &env.rq.cfs;
	struct sched_entity *se = &env.t[0].se;

	enq(&env.t[0], ENQ_WAKEUP);
	enq(&env.t[1], ENQ_WAKEUP);
	set_next_task_fair(&env.rq, &env.t[0], true);
	KASSERT_TRUE((s64)(se->vprot - se->vruntime) > 0);

	u64 V = avg_vruntime(cfs_rq);
	s64 prot = (s64)(se->vprot - V), rel = (s64)(se->deadline - V);
	reweight_entity(cfs_rq, se, scale_load(4096));
	KEXPECT_EQ(cfs_rq->curr, se);
	KEXPECT_EQ((s64)(se->vprot - V), prot / 4);
	KEXPECT_EQ((s64)(se->deadline - V), rel / 4);
	KEXPECT_EQ(cfs_rq->nr_queued, 2U);
	KEXPECT_EQ(cfs_rq->sum_weight, 1024ULL);	/* the current entity stays out of the tree */
	KEXPECT_EQ(cfs_rq->load.weight, NICE_0_LOAD + scale_load(4096));
}

namespace {

/* CPU-bound threads that give the processor up whenever a reschedule is asked of them. */
int spin_fn(void *data)
{
	while (!kthread_should_stop()) {
		if (test_tsk_thread_flag(current, TIF_NEED_RESCHED) ||
		    test_tsk_thread_flag(current, TIF_NEED_RESCHED_LAZY))
			schedule();
		cpu_relax();
	}
	return 0;
}

/* Run two spinners at the given nice values on this CPU for about a second. */
bool run_pair(struct ktest *test, int nice_a, int nice_b, u64 *a_ns, u64 *b_ns)
{
	struct task_struct *t[2];
	int nice[2] = { nice_a, nice_b };
	unsigned int cpu = (unsigned int)smp_processor_id();

	for (int i = 0; i < 2; i++) {
		t[i] = kthread_create(spin_fn, nullptr, "fair_spin/%d", i);
		if (IS_ERR(t[i])) {
			KEXPECT_FALSE(IS_ERR(t[i]));
			return false;
		}
		get_task_struct(t[i]);
		t[i]->static_prio = NICE_TO_PRIO(nice[i]);
		t[i]->prio = t[i]->normal_prio = t[i]->static_prio;
		set_load_weight(t[i], false);
		kthread_bind(t[i], cpu);
	}
	for (int i = 0; i < 2; i++)
		wake_up_process(t[i]);

	/* Let them settle, then measure over a second. */
	schedule_timeout_uninterruptible(HZ / 10);
	u64 a0 = READ_ONCE(t[0]->se.sum_exec_runtime), b0 = READ_ONCE(t[1]->se.sum_exec_runtime);
	schedule_timeout_uninterruptible(HZ);
	*a_ns = READ_ONCE(t[0]->se.sum_exec_runtime) - a0;
	*b_ns = READ_ONCE(t[1]->se.sum_exec_runtime) - b0;

	for (int i = 0; i < 2; i++) {
		kthread_stop(t[i]);
		put_task_struct(t[i]);
	}
	pr_info("sched_fair: nice %d ran %llu us, nice %d ran %llu us\n", nice_a,
		(unsigned long long)(*a_ns / 1000), nice_b, (unsigned long long)(*b_ns / 1000));
	return true;
}

/*
 * Equal nice values share within 5 %; nice 0 against nice 5 shares 1024 : 335 within 10 %.
 * The guest clock keeps running while the host does not run the guest, and such a stall is
 * charged whole to the thread that happened to be on the CPU; the scheduler pays it back over
 * the following slices, but a stall near the end of the window skews one measurement.  So a
 * measurement off the mark is repeated a few times: a scheduler that shares wrongly misses
 * every time.
 */
bool share_ok(int nice_b, u64 a, u64 b)
{
	if (!b)
		return false;
	if (nice_b == 0)
		return (a > b ? a - b : b - a) < (a + b) / 20;
	u64 ratio_x1000 = a * 1000 / b;
	return ratio_x1000 > 3057ULL * 9 / 10 && ratio_x1000 < 3057ULL * 11 / 10;
}

constexpr int SHARE_ATTEMPTS = 5;

} // namespace

KTEST(sched_fair, kthreads_share_by_weight)
{
	static const int nice_b[] = { 0, 5 };

	for (int nb : nice_b) {
		u64 a = 0, b = 0;
		bool ok = false;

		for (int attempt = 0; attempt < SHARE_ATTEMPTS && !ok; attempt++) {
			KASSERT_TRUE(run_pair(test, 0, nb, &a, &b));
			KASSERT_GT(a + b, 500000000ULL);	/* they did get the CPU */
			ok = share_ok(nb, a, b);
			if (!ok)
				pr_info("sched_fair: nice 0 vs %d off the mark, attempt %d\n", nb,
					attempt + 1);
		}
		KEXPECT_TRUE(ok);
	}
}
