/*
 * The fair class: earliest eligible virtual deadline first (EEVDF).
 *
 * Each queue keeps its entities, but the running one, in a tree ordered by virtual deadline
 * and augmented with the smallest vruntime and the smallest and largest slice of each subtree.
 * The queue's weighted average of virtual time (V) is kept relative to zero_vruntime as a
 * weighted sum of keys, so that eligibility (vruntime <= V) is an exact test without a
 * division, and the pick of the eligible entity with the earliest deadline is logarithmic.
 *
 * Tasks live on their CPU's root queue: there are no task groups yet, sleeping tasks leave
 * the queue at once (no delayed dequeue), and load tracking is not kept.
 */
#include "sched.h"
#include "stats.h"

#include <norvu/bitops.h>
#include <norvu/bug.h>
#include <norvu/cpumask.h>
#include <norvu/jiffies.h>
#include <norvu/kernel.h>
#include <norvu/list.h>
#include <norvu/log2.h>
#include <norvu/rbtree_augmented.h>
#include <norvu/sched.h>
#include <norvu/trace/sched.h>

/* Slice of an entity without a custom slice: 0.7 ms times the CPU scaling factor. */
unsigned int sysctl_sched_base_slice = 700000;
unsigned int normalized_sysctl_sched_base_slice = 700000;
/* 0: no scaling, 1: 1 + log2(CPUs), 2: CPUs (at most 8 CPUs count). */
unsigned int sysctl_sched_tunable_scaling = SCHED_TUNABLESCALING_LOG;
/* How long a task stays cache-hot after it ran. */
unsigned int sysctl_sched_migration_cost = 500000;

/* ---- tunables ------------------------------------------------------------------------------ */

static unsigned int get_update_sysctl_factor(void)
{
	unsigned int cpus = min(num_online_cpus(), 8U);
	unsigned int factor;

	if (!cpus)
		cpus = 1;
	switch (sysctl_sched_tunable_scaling) {
	case SCHED_TUNABLESCALING_NONE:
		factor = 1;
		break;
	case SCHED_TUNABLESCALING_LINEAR:
		factor = cpus;
		break;
	case SCHED_TUNABLESCALING_LOG:
	default:
		factor = 1 + ilog2(cpus);
		break;
	}
	return factor;
}

static void update_sysctl(void)
{
	sysctl_sched_base_slice = get_update_sysctl_factor() * normalized_sysctl_sched_base_slice;
}

void sched_init_granularity(void)
{
	update_sysctl();
}

int sched_update_scaling(void)
{
	normalized_sysctl_sched_base_slice = sysctl_sched_base_slice / get_update_sysctl_factor();
	return 0;
}

/* ---- weights ------------------------------------------------------------------------------- */

#define WMULT_CONST	(~0U)
#define WMULT_SHIFT	32

static void __update_inv_weight(struct load_weight *lw)
{
	unsigned long w;

	if (likely(lw->inv_weight))
		return;

	w = scale_load_down(lw->weight);
	if (w >= WMULT_CONST)
		lw->inv_weight = 1;
	else if (unlikely(!w))
		lw->inv_weight = WMULT_CONST;
	else
		lw->inv_weight = WMULT_CONST / w;
}

/*
 * delta_exec * weight / lw->weight, with the cached inverse of lw's reduced weight and a
 * 128-bit product instead of a division.
 */
u64 __calc_delta(u64 delta_exec, unsigned long weight, struct load_weight *lw)
{
	u64 fact = scale_load_down(weight);
	u32 fact_hi = (u32)(fact >> 32);
	int shift = WMULT_SHIFT;
	int fs;

	__update_inv_weight(lw);

	if (unlikely(fact_hi)) {
		fs = fls(fact_hi);
		shift -= fs;
		fact >>= fs;
	}

	fact = (u64)(u32)fact * lw->inv_weight;

	fact_hi = (u32)(fact >> 32);
	if (fact_hi) {
		fs = fls(fact_hi);
		shift -= fs;
		fact >>= fs;
	}

	return (u64)(((unsigned __int128)delta_exec * fact) >> shift);
}

/* Real time turned into the virtual time of @se. */
u64 calc_delta_fair(u64 delta, struct sched_entity *se)
{
	if (unlikely(se->load.weight != NICE_0_LOAD))
		delta = __calc_delta(delta, NICE_0_LOAD, &se->load);
	return delta;
}

static inline void update_load_add(struct load_weight *lw, unsigned long inc)
{
	lw->weight += inc;
	lw->inv_weight = 0;
}

static inline void update_load_sub(struct load_weight *lw, unsigned long dec)
{
	lw->weight -= dec;
	lw->inv_weight = 0;
}

static inline void update_load_set(struct load_weight *lw, unsigned long w)
{
	lw->weight = w;
	lw->inv_weight = 0;
}

/* ---- entities and queues ------------------------------------------------------------------- */

static inline bool entity_is_task(const struct sched_entity *se)
{
	return !se->my_q;
}

static inline struct task_struct *task_of(struct sched_entity *se)
{
	WARN_ON_ONCE(!entity_is_task(se));
	return container_of(se, struct task_struct, se);
}

/* A CPU's root queue is its rq's cfs member; other queues name their rq. */
static inline struct rq *rq_of(struct cfs_rq *cfs_rq)
{
	return cfs_rq->rq ? cfs_rq->rq : container_of(cfs_rq, struct rq, cfs);
}

static inline struct cfs_rq *task_cfs_rq(struct task_struct *p)
{
	return &task_rq(p)->cfs;
}

static inline struct cfs_rq *cfs_rq_of(struct sched_entity *se)
{
	return se->cfs_rq ? se->cfs_rq : task_cfs_rq(task_of(se));
}

#define for_each_sched_entity(se) \
	for (; se; se = se->parent)

static inline bool entity_before(const struct sched_entity *a, const struct sched_entity *b)
{
	return (s64)(a->deadline - b->deadline) < 0;
}

static inline s64 entity_key(struct cfs_rq *cfs_rq, struct sched_entity *se)
{
	return (s64)(se->vruntime - cfs_rq->zero_vruntime);
}

#define __node_2_se(node) rb_entry((node), struct sched_entity, run_node)

/* ---- the weighted average of virtual time --------------------------------------------------- */

/*
 * With keys v_i - zero_vruntime and reduced weights w_i the queue keeps
 * sum_w_vruntime = \Sum w_i * key_i and sum_weight = \Sum w_i over the tree; then
 * V = zero_vruntime + sum_w_vruntime / sum_weight.
 */
static void sum_w_vruntime_add(struct cfs_rq *cfs_rq, struct sched_entity *se)
{
	unsigned long weight = scale_load_down(se->load.weight);
	s64 key = entity_key(cfs_rq, se);

	cfs_rq->sum_w_vruntime += key * (s64)weight;
	cfs_rq->sum_weight += weight;
}

static void sum_w_vruntime_sub(struct cfs_rq *cfs_rq, struct sched_entity *se)
{
	unsigned long weight = scale_load_down(se->load.weight);
	s64 key = entity_key(cfs_rq, se);

	cfs_rq->sum_w_vruntime -= key * (s64)weight;
	cfs_rq->sum_weight -= weight;
}

static inline void update_zero_vruntime(struct cfs_rq *cfs_rq, s64 delta)
{
	/* v' = v + d  ==>  sum_w_vruntime' = sum_w_vruntime - d * sum_weight */
	cfs_rq->sum_w_vruntime -= (s64)cfs_rq->sum_weight * delta;
	cfs_rq->zero_vruntime += delta;
}

static inline struct sched_entity *queued_curr(struct cfs_rq *cfs_rq)
{
	struct sched_entity *curr = cfs_rq->curr;

	return curr && curr->on_rq ? curr : nullptr;
}

u64 avg_vruntime(struct cfs_rq *cfs_rq)
{
	struct sched_entity *curr = queued_curr(cfs_rq);
	s64 runtime = cfs_rq->sum_w_vruntime;
	u64 weight = cfs_rq->sum_weight;
	s64 delta = 0;

	if (weight) {
		if (curr) {
			unsigned long w = scale_load_down(curr->load.weight);

			runtime += entity_key(cfs_rq, curr) * (s64)w;
			weight += w;
		}
		/* Round toward minus infinity, so that V + 0 is always eligible. */
		if (runtime < 0)
			runtime -= (s64)(weight - 1);
		delta = runtime / (s64)(s32)weight;
	} else if (curr) {
		/* A lone running entity is its own average. */
		delta = (s64)(curr->vruntime - cfs_rq->zero_vruntime);
	}

	update_zero_vruntime(cfs_rq, delta);
	return cfs_rq->zero_vruntime;
}

/*
 * Eligible: vruntime <= V, i.e. (vruntime - zero) * \Sum w_i <= \Sum w_i * key_i, which needs no
 * division and so is exact.
 */
static int vruntime_eligible(struct cfs_rq *cfs_rq, u64 vruntime)
{
	struct sched_entity *curr = queued_curr(cfs_rq);
	s64 avg = cfs_rq->sum_w_vruntime;
	s64 load = (s64)cfs_rq->sum_weight;

	if (curr) {
		unsigned long w = scale_load_down(curr->load.weight);

		avg += entity_key(cfs_rq, curr) * (s64)w;
		load += (s64)w;
	}

	return avg >= (s64)(vruntime - cfs_rq->zero_vruntime) * load;
}

int entity_eligible(struct cfs_rq *cfs_rq, struct sched_entity *se)
{
	return vruntime_eligible(cfs_rq, se->vruntime);
}

/* ---- the augmented tree -------------------------------------------------------------------- */

static inline struct sched_entity *__pick_root_entity_node(struct rb_node *root)
{
	return root ? __node_2_se(root) : nullptr;
}

struct sched_entity *__pick_root_entity(struct cfs_rq *cfs_rq)
{
	return __pick_root_entity_node(cfs_rq->tasks_timeline.rb_root.rb_node);
}

struct sched_entity *__pick_first_entity(struct cfs_rq *cfs_rq)
{
	struct rb_node *left = cfs_rq->tasks_timeline.rb_leftmost;

	return left ? __node_2_se(left) : nullptr;
}

struct sched_entity *__pick_last_entity(struct cfs_rq *cfs_rq)
{
	struct rb_node *last = rb_last(&cfs_rq->tasks_timeline.rb_root);

	return last ? __node_2_se(last) : nullptr;
}

/* The largest slice on the queue, the running entity included (0 when empty). */
static u64 cfs_rq_max_slice(struct cfs_rq *cfs_rq)
{
	struct sched_entity *root = __pick_root_entity(cfs_rq);
	struct sched_entity *curr = queued_curr(cfs_rq);
	u64 max_slice = 0;

	if (curr)
		max_slice = curr->slice;
	if (root)
		max_slice = max(max_slice, root->max_slice);
	return max_slice;
}

u64 cfs_rq_min_slice(struct cfs_rq *cfs_rq)
{
	struct sched_entity *root = __pick_root_entity(cfs_rq);
	struct sched_entity *curr = queued_curr(cfs_rq);
	u64 min_slice = ~0ULL;

	if (curr)
		min_slice = curr->slice;
	if (root)
		min_slice = min(min_slice, root->min_slice);
	return min_slice;
}

static inline void __min_vruntime_update(struct sched_entity *se, struct rb_node *node)
{
	if (node) {
		struct sched_entity *rse = __node_2_se(node);

		if ((s64)(rse->min_vruntime - se->min_vruntime) < 0)
			se->min_vruntime = rse->min_vruntime;
	}
}

static inline void __min_slice_update(struct sched_entity *se, struct rb_node *node)
{
	if (node) {
		struct sched_entity *rse = __node_2_se(node);

		if (rse->min_slice < se->min_slice)
			se->min_slice = rse->min_slice;
	}
}

static inline void __max_slice_update(struct sched_entity *se, struct rb_node *node)
{
	if (node) {
		struct sched_entity *rse = __node_2_se(node);

		if (rse->max_slice > se->max_slice)
			se->max_slice = rse->max_slice;
	}
}

/* Recompute the three subtree values of @se; with @exit, report (and keep) unchanged values. */
static inline bool min_vruntime_update(struct sched_entity *se, bool exit)
{
	u64 old_min_vruntime = se->min_vruntime;
	u64 old_min_slice = se->min_slice;
	u64 old_max_slice = se->max_slice;
	struct rb_node *node = &se->run_node;

	se->min_vruntime = se->vruntime;
	__min_vruntime_update(se, node->rb_right);
	__min_vruntime_update(se, node->rb_left);

	se->min_slice = se->slice;
	__min_slice_update(se, node->rb_right);
	__min_slice_update(se, node->rb_left);

	se->max_slice = se->slice;
	__max_slice_update(se, node->rb_right);
	__max_slice_update(se, node->rb_left);

	return exit && se->min_vruntime == old_min_vruntime && se->min_slice == old_min_slice &&
	       se->max_slice == old_max_slice;
}

static void min_vruntime_cb_propagate(struct rb_node *rb, struct rb_node *stop)
{
	while (rb != stop) {
		struct sched_entity *se = __node_2_se(rb);

		if (min_vruntime_update(se, true))
			break;
		rb = rb_parent(&se->run_node);
	}
}

/* @rb_new takes @rb_old's place in the tree, and with it all three subtree values. */
static void min_vruntime_cb_copy(struct rb_node *rb_old, struct rb_node *rb_new)
{
	struct sched_entity *old = __node_2_se(rb_old);
	struct sched_entity *new_ = __node_2_se(rb_new);

	new_->min_vruntime = old->min_vruntime;
	new_->min_slice = old->min_slice;
	new_->max_slice = old->max_slice;
}

/* After a rotation @rb_new roots @rb_old's former subtree; @rb_old has a smaller one now. */
static void min_vruntime_cb_rotate(struct rb_node *rb_old, struct rb_node *rb_new)
{
	min_vruntime_cb_copy(rb_old, rb_new);
	min_vruntime_update(__node_2_se(rb_old), false);
}

static const struct rb_augment_callbacks min_vruntime_cb = {
	.propagate = min_vruntime_cb_propagate,
	.copy = min_vruntime_cb_copy,
	.rotate = min_vruntime_cb_rotate,
};

void __enqueue_entity(struct cfs_rq *cfs_rq, struct sched_entity *se)
{
	struct rb_node **link = &cfs_rq->tasks_timeline.rb_root.rb_node;
	struct rb_node *parent = nullptr;
	bool leftmost = true;

	sum_w_vruntime_add(cfs_rq, se);
	se->min_vruntime = se->vruntime;
	se->min_slice = se->slice;
	se->max_slice = se->slice;

	while (*link) {
		parent = *link;
		if (entity_before(se, __node_2_se(parent))) {
			link = &parent->rb_left;
		} else {
			link = &parent->rb_right;
			leftmost = false;
		}
	}

	rb_link_node(&se->run_node, parent, link);
	min_vruntime_cb_propagate(parent, nullptr);
	rb_insert_augmented_cached(&se->run_node, &cfs_rq->tasks_timeline, leftmost,
				   &min_vruntime_cb);
}

void __dequeue_entity(struct cfs_rq *cfs_rq, struct sched_entity *se)
{
	rb_erase_augmented_cached(&se->run_node, &cfs_rq->tasks_timeline, &min_vruntime_cb);
	sum_w_vruntime_sub(cfs_rq, se);
}

/* ---- lag, deadlines, placement ------------------------------------------------------------- */

/* V - vruntime, clamped to the largest slice on the queue plus a tick, in @se's virtual time. */
static s64 entity_lag(struct cfs_rq *cfs_rq, struct sched_entity *se, u64 avruntime)
{
	s64 vlag, limit;

	limit = (s64)calc_delta_fair(cfs_rq_max_slice(cfs_rq) + (NSEC_PER_SEC / HZ), se);
	vlag = (s64)(avruntime - se->vruntime);
	return clamp(vlag, -limit, limit);
}

void update_entity_lag(struct cfs_rq *cfs_rq, struct sched_entity *se)
{
	WARN_ON_ONCE(!se->on_rq);
	se->vlag = entity_lag(cfs_rq, se, avg_vruntime(cfs_rq));
}

/* Renew the request of @se once it has used it up; true when it did. */
static bool update_deadline(struct cfs_rq *cfs_rq, struct sched_entity *se)
{
	if ((s64)(se->vruntime - se->deadline) < 0)
		return false;

	if (!se->custom_slice)
		se->slice = sysctl_sched_base_slice;
	se->deadline = se->vruntime + calc_delta_fair(se->slice, se);
	avg_vruntime(cfs_rq);
	return true;
}

void place_entity(struct cfs_rq *cfs_rq, struct sched_entity *se, int flags)
{
	u64 vslice, vruntime = avg_vruntime(cfs_rq);
	s64 lag = 0;

	if (!se->custom_slice)
		se->slice = sysctl_sched_base_slice;
	vslice = calc_delta_fair(se->slice, se);

	/*
	 * Placing at V - vlag would shift V itself once se's weight joins the average; inflate
	 * the lag so that afterwards V' - v = vlag:  lag = vlag * (W + w) / W.
	 */
	if (sched_feat(PLACE_LAG) && cfs_rq->nr_queued && se->vlag) {
		struct sched_entity *curr = queued_curr(cfs_rq);
		s64 load = (s64)cfs_rq->sum_weight;

		if (curr)
			load += (s64)scale_load_down(curr->load.weight);

		lag = se->vlag * (load + (s64)scale_load_down(se->load.weight));
		if (WARN_ON_ONCE(!load))
			load = 1;
		lag = lag / (s64)(s32)load;
	}

	se->vruntime = vruntime - lag;

	if (sched_feat(PLACE_REL_DEADLINE) && se->rel_deadline) {
		se->deadline += se->vruntime;
		se->rel_deadline = 0;
		return;
	}

	/* A new task starts with half a request, so that it does not gain by forking. */
	if (sched_feat(PLACE_DEADLINE_INITIAL) && (flags & ENQ_INITIAL))
		vslice /= 2;

	se->deadline = se->vruntime + vslice;
}

/* ---- slice protection ---------------------------------------------------------------------- */

static inline void set_protect_slice(struct cfs_rq *cfs_rq, struct sched_entity *se)
{
	u64 slice = normalized_sysctl_sched_base_slice;
	u64 vprot = se->deadline;

	if (sched_feat(RUN_TO_PARITY))
		slice = cfs_rq_min_slice(cfs_rq);

	slice = min(slice, se->slice);
	if (slice != se->slice) {
		u64 v = se->vruntime + calc_delta_fair(slice, se);

		if ((s64)(v - vprot) < 0)
			vprot = v;
	}
	se->vprot = vprot;
}

static inline void update_protect_slice(struct cfs_rq *cfs_rq, struct sched_entity *se)
{
	u64 v = se->vruntime + calc_delta_fair(cfs_rq_min_slice(cfs_rq), se);

	if ((s64)(v - se->vprot) < 0)
		se->vprot = v;
}

static inline bool protect_slice(struct sched_entity *se)
{
	return (s64)(se->vruntime - se->vprot) < 0;
}

static inline void cancel_protect_slice(struct sched_entity *se)
{
	if (protect_slice(se))
		se->vprot = se->vruntime;
}

/* ---- the pick ------------------------------------------------------------------------------ */

static bool se_is_idle(struct sched_entity *se)
{
	if (entity_is_task(se))
		return task_of(se)->policy == POLICY_IDLE;
	return se->my_q->idle > 0;
}

struct sched_entity *pick_eevdf(struct cfs_rq *cfs_rq, bool protect)
{
	struct rb_node *node = cfs_rq->tasks_timeline.rb_root.rb_node;
	struct sched_entity *se = __pick_first_entity(cfs_rq);
	struct sched_entity *curr = cfs_rq->curr;
	struct sched_entity *best = nullptr;

	/* A queue of one needs no eligibility test. */
	if (cfs_rq->nr_queued == 1)
		return curr && curr->on_rq ? curr : se;

	if (sched_feat(PICK_BUDDY) && cfs_rq->next &&
	    vruntime_eligible(cfs_rq, cfs_rq->next->vruntime)) {
		WARN_ON_ONCE(cfs_rq->next->sched_delayed);
		return cfs_rq->next;
	}

	if (curr && (!curr->on_rq || !entity_eligible(cfs_rq, curr)))
		curr = nullptr;

	if (curr && protect && protect_slice(curr))
		return curr;

	/* The earliest deadline is eligible: no search. */
	if (se && entity_eligible(cfs_rq, se)) {
		best = se;
		goto found;
	}

	/* The leftmost subtree holding an eligible entity leads to the earliest such deadline. */
	while (node) {
		struct rb_node *left = node->rb_left;

		if (left && vruntime_eligible(cfs_rq, __node_2_se(left)->min_vruntime)) {
			node = left;
			continue;
		}

		se = __node_2_se(node);
		if (entity_eligible(cfs_rq, se)) {
			best = se;
			break;
		}

		node = node->rb_right;
	}
found:
	if (!best || (curr && entity_before(curr, best)))
		best = curr;

	return best;
}

/* ---- buddies ------------------------------------------------------------------------------- */

void set_next_buddy(struct sched_entity *se)
{
	for_each_sched_entity(se) {
		if (WARN_ON_ONCE(!se->on_rq))
			return;
		if (se_is_idle(se))
			return;
		cfs_rq_of(se)->next = se;
	}
}

static void __clear_buddies_next(struct sched_entity *se)
{
	for_each_sched_entity(se) {
		struct cfs_rq *cfs_rq = cfs_rq_of(se);

		if (cfs_rq->next != se)
			break;
		cfs_rq->next = nullptr;
	}
}

void clear_buddies(struct cfs_rq *cfs_rq, struct sched_entity *se)
{
	if (cfs_rq->next == se)
		__clear_buddies_next(se);
}

/* ---- bandwidth control --------------------------------------------------------------------- */

/*
 * Bandwidth control is switched on by the first task group given a quota; there are no task
 * groups yet, so the key stays off, no queue has runtime_enabled set and the hooks below are
 * skipped on every path.
 */
DEFINE_STATIC_KEY_FALSE(__cfs_bandwidth_used);

static inline bool cfs_bandwidth_used(void)
{
	return static_branch_unlikely(&__cfs_bandwidth_used);
}

/* Take @cfs_rq off its parent's queue until its group gets run time again. */
static bool throttle_cfs_rq(struct cfs_rq *cfs_rq)
{
	/* Without task groups there is no pool to refill from and no parent to leave. */
	cfs_rq->throttled = 1;
	return true;
}

static void __account_cfs_rq_runtime(struct cfs_rq *cfs_rq, u64 delta_exec)
{
	cfs_rq->runtime_remaining -= (s64)delta_exec;
	if (likely(cfs_rq->runtime_remaining > 0))
		return;
	if (cfs_rq->throttled)
		return;
	/* Out of run time: the running entity must leave so that the queue can be throttled. */
	if (cfs_rq->curr)
		resched_curr(rq_of(cfs_rq));
}

static inline void account_cfs_rq_runtime(struct cfs_rq *cfs_rq, u64 delta_exec)
{
	if (!cfs_bandwidth_used() || !cfs_rq->runtime_enabled)
		return;
	__account_cfs_rq_runtime(cfs_rq, delta_exec);
}

/* ---- charging run time --------------------------------------------------------------------- */

/* Charging of cgroup CPU time; there are no control groups yet. */
static inline void cpuacct_charge(struct task_struct *tsk, u64 cputime)
{
	(void)tsk;
	(void)cputime;
}

static inline void __cgroup_account_cputime(struct task_struct *tsk, u64 delta_exec)
{
	(void)tsk;
	(void)delta_exec;
}

/* The thread group's CPU timers; process CPU timers do not exist yet. */
static inline void account_group_exec_runtime(struct task_struct *tsk, u64 ns)
{
	(void)tsk;
	(void)ns;
}

/* Statistics of an entity: only tasks keep them until task groups exist. */
static inline struct sched_statistics *__schedstats_from_se(struct sched_entity *se)
{
	return entity_is_task(se) ? &task_of(se)->stats : nullptr;
}

static s64 update_se(struct rq *rq, struct sched_entity *se)
{
	u64 now = rq_clock_task(rq);	/* warns when the clock was not updated */
	s64 delta_exec;

	delta_exec = (s64)(now - se->exec_start);
	if (unlikely(delta_exec <= 0))
		return delta_exec;

	se->exec_start = now;
	if (entity_is_task(se)) {
		struct task_struct *donor = task_of(se);
		struct task_struct *running = rq->curr;

		/* The running task is the one charged for the run time. */
		running->se.exec_start = now;
		running->se.sum_exec_runtime += (u64)delta_exec;
		trace_sched_stat_runtime(running, (u64)delta_exec);
		account_group_exec_runtime(running, (u64)delta_exec);
		cpuacct_charge(donor, (u64)delta_exec);
		__cgroup_account_cputime(donor, (u64)delta_exec);
	} else {
		se->sum_exec_runtime += (u64)delta_exec;
	}

	if (schedstat_enabled()) {
		struct sched_statistics *stats = __schedstats_from_se(se);

		if (stats)
			stats->exec_max = max(stats->exec_max, delta_exec);
	}
	return delta_exec;
}

s64 update_curr_common(struct rq *rq)
{
	return update_se(rq, &rq->donor->se);
}

void update_curr(struct cfs_rq *cfs_rq)
{
	struct sched_entity *curr = cfs_rq->curr;
	struct rq *rq = rq_of(cfs_rq);
	s64 delta_exec;
	bool resched;

	if (unlikely(!curr))
		return;

	delta_exec = update_se(rq, curr);
	if (unlikely(delta_exec <= 0))
		return;

	curr->vruntime += calc_delta_fair((u64)delta_exec, curr);
	resched = update_deadline(cfs_rq, curr);

	/* Fair run time is charged to the fair server while it is started. */
	if (entity_is_task(curr) && dl_server_active(&rq->fair_server))
		dl_server_update(&rq->fair_server, delta_exec);

	account_cfs_rq_runtime(cfs_rq, (u64)delta_exec);

	if (cfs_rq->nr_queued == 1)
		return;

	if (resched || !protect_slice(curr)) {
		resched_curr_lazy(rq);
		clear_buddies(cfs_rq, curr);
	}
}

void update_curr_fair(struct rq *rq)
{
	update_curr(cfs_rq_of(&rq->donor->se));
}

/* ---- load tracking hooks (kept as no-ops until load tracking is kept) ----------------------- */

#define PELT_UPDATE_GROUP	0x1
#define PELT_SKIP_AGE_LOAD	0x2
#define PELT_ATTACH		0x4
#define PELT_DETACH		0x8

static inline void update_load_avg(struct cfs_rq *, struct sched_entity *, int) {}
static inline void se_update_runnable(struct sched_entity *) {}
static inline void update_cfs_group(struct sched_entity *) {}
static inline void enqueue_load_avg(struct cfs_rq *, struct sched_entity *) {}
static inline void dequeue_load_avg(struct cfs_rq *, struct sched_entity *) {}
static inline void attach_entity_cfs_rq(struct sched_entity *) {}
static inline void detach_entity_cfs_rq(struct sched_entity *) {}
static inline void remove_entity_load_avg(struct sched_entity *) {}
static inline void util_est_enqueue(struct cfs_rq *, struct task_struct *) {}
static inline void util_est_dequeue(struct cfs_rq *, struct task_struct *) {}

/* ---- current entity ------------------------------------------------------------------------ */

static void set_next_entity(struct cfs_rq *cfs_rq, struct sched_entity *se, bool first)
{
	clear_buddies(cfs_rq, se);

	if (se->on_rq) {
		__dequeue_entity(cfs_rq, se);
		update_load_avg(cfs_rq, se, PELT_UPDATE_GROUP);
		if (first)
			set_protect_slice(cfs_rq, se);
	}

	se->exec_start = rq_clock_task(rq_of(cfs_rq));
	WARN_ON_ONCE(cfs_rq->curr);
	cfs_rq->curr = se;

	/* The longest stretch run while at most half of the CPU's weight. */
	if (schedstat_enabled() && rq_of(cfs_rq)->cfs.load.weight >= 2 * se->load.weight) {
		struct sched_statistics *stats = __schedstats_from_se(se);

		if (stats)
			stats->slice_max = max(stats->slice_max,
					       se->sum_exec_runtime - se->prev_sum_exec_runtime);
	}
	se->prev_sum_exec_runtime = se->sum_exec_runtime;
}

static void put_prev_entity(struct cfs_rq *cfs_rq, struct sched_entity *prev)
{
	if (prev->on_rq)
		update_curr(cfs_rq);

	/* A queue that ran out of run time is throttled once its entity is off the CPU. */
	if (cfs_bandwidth_used() && cfs_rq->runtime_enabled && cfs_rq->runtime_remaining <= 0 &&
	    !cfs_rq->throttled)
		throttle_cfs_rq(cfs_rq);

	if (prev->on_rq) {
		__enqueue_entity(cfs_rq, prev);
		update_load_avg(cfs_rq, prev, 0);
	}
	WARN_ON_ONCE(cfs_rq->curr != prev);
	cfs_rq->curr = nullptr;
}

/* ---- reweighting --------------------------------------------------------------------------- */

void reweight_entity(struct cfs_rq *cfs_rq, struct sched_entity *se, unsigned long weight)
{
	bool curr = cfs_rq->curr == se;
	bool rel_vprot = false;
	s64 old_weight = (s64)se->load.weight;
	u64 avruntime = 0;

	if (se->on_rq) {
		update_curr(cfs_rq);
		avruntime = avg_vruntime(cfs_rq);
		se->vlag = entity_lag(cfs_rq, se, avruntime);
		se->deadline -= avruntime;
		se->rel_deadline = 1;
		if (curr && protect_slice(se)) {
			se->vprot -= avruntime;
			rel_vprot = true;
		}
		cfs_rq->nr_queued--;
		if (!curr)
			__dequeue_entity(cfs_rq, se);
		update_load_sub(&cfs_rq->load, se->load.weight);
	}
	dequeue_load_avg(cfs_rq, se);

	/* Keep lag, relative deadline and relative protection in real time: scale by w/w'. */
	se->vlag = se->vlag * old_weight / (s64)weight;
	if (se->rel_deadline)
		se->deadline = (u64)((s64)se->deadline * old_weight / (s64)weight);
	if (rel_vprot)
		se->vprot = (u64)((s64)se->vprot * old_weight / (s64)weight);

	update_load_set(&se->load, weight);
	se->avg.load_avg = scale_load_down(se->load.weight) * se->avg.load_sum /
			   (46718 + se->avg.period_contrib);
	enqueue_load_avg(cfs_rq, se);

	if (se->on_rq) {
		if (rel_vprot)
			se->vprot += avruntime;
		se->deadline += avruntime;
		se->rel_deadline = 0;
		se->vruntime = avruntime - (u64)se->vlag;

		update_load_add(&cfs_rq->load, se->load.weight);
		if (!curr)
			__enqueue_entity(cfs_rq, se);
		cfs_rq->nr_queued++;
	}
}

void reweight_task_fair(struct rq *rq, struct task_struct *p, const struct load_weight *lw)
{
	struct sched_entity *se = &p->se;

	(void)rq;
	reweight_entity(cfs_rq_of(se), se, lw->weight);
	se->load.inv_weight = lw->inv_weight;
}

/* ---- wake-up preemption -------------------------------------------------------------------- */

static void find_matching_se(struct sched_entity **se, struct sched_entity **pse)
{
	int se_depth = (*se)->depth, pse_depth = (*pse)->depth;

	while (se_depth > pse_depth) {
		se_depth--;
		*se = (*se)->parent;
	}
	while (pse_depth > se_depth) {
		pse_depth--;
		*pse = (*pse)->parent;
	}
	while (*se && *pse && cfs_rq_of(*se) != cfs_rq_of(*pse)) {
		*se = (*se)->parent;
		*pse = (*pse)->parent;
	}
}

enum preempt_wakeup_action {
	PREEMPT_WAKEUP_NONE,
	PREEMPT_WAKEUP_SHORT,
	PREEMPT_WAKEUP_PICK,
	PREEMPT_WAKEUP_RESCHED,
};

void check_preempt_wakeup_fair(struct rq *rq, struct task_struct *p, int wake_flags)
{
	enum preempt_wakeup_action preempt_action = PREEMPT_WAKEUP_PICK;
	struct task_struct *donor = rq->donor;
	struct sched_entity *se = &donor->se, *pse = &p->se;
	struct sched_entity *nse;
	struct cfs_rq *cfs_rq;
	bool cse_is_idle, pse_is_idle;

	if (unlikely(se == pse))
		return;
	if (test_tsk_need_resched(rq->curr))
		return;
	if (!sched_feat(WAKEUP_PREEMPTION))
		return;

	find_matching_se(&se, &pse);
	if (WARN_ON_ONCE(!pse) || !se)
		return;

	cse_is_idle = se_is_idle(se);
	pse_is_idle = se_is_idle(pse);

	/* An idle entity gives way to a non-idle one at once. */
	if (cse_is_idle && !pse_is_idle) {
		preempt_action = PREEMPT_WAKEUP_SHORT;
		goto preempt;
	}
	if (cse_is_idle != pse_is_idle)
		return;

	/* Batch and idle tasks never preempt. */
	if (unlikely(p->policy != POLICY_NORMAL))
		return;

	cfs_rq = cfs_rq_of(se);
	update_curr(cfs_rq);

	if (sched_feat(PREEMPT_SHORT) && pse->slice < se->slice) {
		preempt_action = PREEMPT_WAKEUP_SHORT;
		goto pick;
	}

	if (wake_flags & WKF_FORK || pse->sched_delayed)
		return;

	if (sched_feat(NEXT_BUDDY) &&
	    !(cfs_rq->next && entity_before(cfs_rq->next, pse))) {
		set_next_buddy(pse);
		if (wake_flags & WKF_SYNC) {
			u64 threshold = sysctl_sched_migration_cost;
			s64 ran = (s64)(rq_clock_task(rq) - se->exec_start);

			WARN_ON_ONCE(!(wake_flags & WKF_TTWU));
			if (ran < 0)
				ran = 0;
			if (wake_flags & WKF_RQ_SELECTED)
				threshold >>= 2;
			if (entity_before(pse, se) && (u64)ran >= threshold) {
				preempt_action = PREEMPT_WAKEUP_RESCHED;
				goto preempt;
			}
			return;
		}
	}

pick:
	nse = pick_eevdf(cfs_rq, preempt_action != PREEMPT_WAKEUP_SHORT);
	/* A delayed winner only had its dequeue pending: finish it and pick again. */
	while (nse && nse->sched_delayed) {
		dequeue_entities(rq, nse, DEQ_SLEEP | DEQ_DELAYED);
		if (!cfs_rq->nr_queued)
			break;
		nse = pick_eevdf(cfs_rq, preempt_action != PREEMPT_WAKEUP_SHORT);
	}
	if (nse == pse)
		goto preempt;

	if (sched_feat(RUN_TO_PARITY))
		update_protect_slice(cfs_rq, se);
	return;

preempt:
	if (preempt_action == PREEMPT_WAKEUP_SHORT)
		cancel_protect_slice(se);
	resched_curr_lazy(rq);
}

/* ---- yield --------------------------------------------------------------------------------- */

void yield_task_fair(struct rq *rq)
{
	struct task_struct *curr = rq->donor;
	struct sched_entity *se = &curr->se;
	struct cfs_rq *cfs_rq = cfs_rq_of(se);

	/* Nothing to yield to. */
	if (unlikely(rq->nr_running == 1))
		return;

	clear_buddies(cfs_rq, se);

	update_rq_clock(rq);
	update_curr(cfs_rq);
	/* The schedule that follows must not update the clock again. */
	rq_clock_skip_update(rq);

	/* An eligible entity gives up the rest of its request; an ineligible one has none. */
	if (entity_eligible(cfs_rq, se)) {
		se->vruntime = se->deadline;
		update_deadline(cfs_rq, se);
	}
}

bool yield_to_task_fair(struct rq *rq, struct task_struct *p)
{
	struct sched_entity *se = &p->se;

	if (!se->on_rq)
		return false;

	set_next_buddy(se);
	yield_task_fair(rq);
	return true;
}

/* ---- high-resolution tick ------------------------------------------------------------------ */

static void hrtick_start_fair(struct rq *rq, struct task_struct *p)
{
	struct sched_entity *se = &p->se;

	WARN_ON_ONCE(task_rq(p) != rq);

	if (rq->cfs.h_nr_queued > 1) {
		s64 delta = (s64)(se->slice + se->prev_sum_exec_runtime - se->sum_exec_runtime);

		if (delta < 0) {
			if (task_current(rq, p))
				resched_curr(rq);
			return;
		}
		hrtick_start(rq, (u64)delta);
	}
}

static void hrtick_update(struct rq *rq)
{
	struct task_struct *donor = rq->donor;

	if (!hrtick_enabled_fair(rq) || donor->sched_class != &fair_sched_class)
		return;

	hrtick_start_fair(rq, donor);
}

unsigned int get_rr_interval_fair(struct rq *rq, struct task_struct *task)
{
	struct sched_entity *se = &task->se;

	if (!rq->cfs.load.weight)
		return 0;
	return (unsigned int)(se->slice / NSEC_PER_MSEC);
}

/* ---- class operations ---------------------------------------------------------------------- */

void init_cfs_rq(struct cfs_rq *cfs_rq)
{
	cfs_rq->tasks_timeline = RB_ROOT_CACHED;
	cfs_rq->zero_vruntime = (u64)(-(1LL << 20));
	raw_spin_lock_init(&cfs_rq->removed.lock);
}

static void account_entity_enqueue(struct cfs_rq *cfs_rq, struct sched_entity *se)
{
	update_load_add(&cfs_rq->load, se->load.weight);
	if (entity_is_task(se)) {
		struct rq *rq = rq_of(cfs_rq);

		list_add(&se->group_node, &rq->cfs_tasks);
	}
	cfs_rq->nr_queued++;
}

static void account_entity_dequeue(struct cfs_rq *cfs_rq, struct sched_entity *se)
{
	update_load_sub(&cfs_rq->load, se->load.weight);
	if (entity_is_task(se))
		list_del_init(&se->group_node);
	cfs_rq->nr_queued--;
}

static void enqueue_entity(struct cfs_rq *cfs_rq, struct sched_entity *se, int flags)
{
	bool curr = cfs_rq->curr == se;

	/* The running entity is placed before update_curr() charges it. */
	if (curr)
		place_entity(cfs_rq, se, flags);

	update_curr(cfs_rq);

	update_load_avg(cfs_rq, se, PELT_UPDATE_GROUP | PELT_ATTACH);
	se_update_runnable(se);
	update_cfs_group(se);

	if (!curr)
		place_entity(cfs_rq, se, flags);

	account_entity_enqueue(cfs_rq, se);

	/* Not cache-hot any more. */
	if (flags & ENQ_MIGRATED)
		se->exec_start = 0;

	if (!curr)
		__enqueue_entity(cfs_rq, se);
	se->on_rq = 1;
}

/* A delayed task counts as runnable again at every level (dequeue_entities() then drops it). */
static void clear_delayed(struct sched_entity *se)
{
	se->sched_delayed = 0;
	if (!entity_is_task(se))
		return;
	for_each_sched_entity(se)
		cfs_rq_of(se)->h_nr_runnable++;
}

static void finish_delayed_dequeue_entity(struct sched_entity *se)
{
	clear_delayed(se);
	/* A delayed entity forfeits positive lag but keeps negative lag. */
	if (sched_feat(DELAY_ZERO) && se->vlag > 0)
		se->vlag = 0;
}

static bool dequeue_entity(struct cfs_rq *cfs_rq, struct sched_entity *se, int flags)
{
	update_curr(cfs_rq);
	clear_buddies(cfs_rq, se);

	/*
	 * Sleeping entities leave at once: delayed dequeue is not kept yet, so no entity is ever
	 * left delayed and a request to finish a delayed dequeue is a plain one.
	 */
	if (flags & DEQ_DELAYED)
		WARN_ON_ONCE(!se->sched_delayed);

	update_load_avg(cfs_rq, se, PELT_UPDATE_GROUP);
	se_update_runnable(se);

	update_entity_lag(cfs_rq, se);
	if (sched_feat(PLACE_REL_DEADLINE) && !(flags & DEQ_SLEEP)) {
		se->deadline -= se->vruntime;
		se->rel_deadline = 1;
	}

	if (se != cfs_rq->curr)
		__dequeue_entity(cfs_rq, se);
	se->on_rq = 0;
	account_entity_dequeue(cfs_rq, se);

	update_cfs_group(se);

	if (flags & DEQ_DELAYED)
		finish_delayed_dequeue_entity(se);
	return true;
}

/*
 * What one dequeue or enqueue changes in the hierarchy counts of each level it passes.  Above
 * an idle group every queued task of it counts as idle.
 */
struct h_nr_delta {
	int queued;
	int runnable;
	int idle;
};

/* Adds (@sign 1) or removes (@sign -1) @d at @cfs_rq, and carries the idle count upwards. */
static void h_nr_account(struct cfs_rq *cfs_rq, struct h_nr_delta *d, int sign)
{
	cfs_rq->h_nr_runnable += sign * d->runnable;
	cfs_rq->h_nr_queued += sign * d->queued;
	cfs_rq->h_nr_idle += sign * d->idle;
	if (cfs_rq->idle > 0)
		d->idle = d->queued;
}

/*
 * The levels from @se up that stay queued after a change below them: their load, runnable and
 * group share are brought up to date, their slice becomes @slice (then the shortest below each
 * level), and the change @d is counted (@sign as for h_nr_account()).
 */
static void update_queued_levels(struct sched_entity *se, u64 slice, struct h_nr_delta *d, int sign)
{
	for_each_sched_entity(se) {
		struct cfs_rq *cfs_rq = cfs_rq_of(se);

		update_load_avg(cfs_rq, se, PELT_UPDATE_GROUP);
		se_update_runnable(se);
		update_cfs_group(se);
		se->slice = slice;
		if (se != cfs_rq->curr)
			min_vruntime_cb_propagate(&se->run_node, nullptr);
		slice = cfs_rq_min_slice(cfs_rq);

		h_nr_account(cfs_rq, d, sign);
	}
}

void enqueue_task_fair(struct rq *rq, struct task_struct *p, int flags)
{
	struct sched_entity *se = &p->se;
	struct h_nr_delta d = { .queued = 1, .runnable = 1, .idle = p->policy == POLICY_IDLE };
	u64 slice = 0;

	util_est_enqueue(&rq->cfs, p);

	for_each_sched_entity(se) {
		struct cfs_rq *cfs_rq;

		if (se->on_rq)
			break;
		cfs_rq = cfs_rq_of(se);
		if (slice) {
			se->slice = slice;
			se->custom_slice = 1;
		}
		enqueue_entity(cfs_rq, se, flags);
		slice = cfs_rq_min_slice(cfs_rq);

		h_nr_account(cfs_rq, &d, 1);

		flags = ENQ_WAKEUP;
	}

	update_queued_levels(se, slice, &d, 1);

	/* There is no fair deadline server yet to start for the first fair task. */
	add_nr_running(rq, 1);
	hrtick_update(rq);
}

/* Every runnable task of the CPU is of idle policy (or in an idle group). */
static inline bool sched_idle_rq(struct rq *rq)
{
	return unlikely(rq->nr_running && rq->nr_running == rq->cfs.h_nr_idle);
}

/*
 * Dequeue @se and, level by level, the group entities whose queues it leaves empty.  Returns 1
 * when the dequeue completed and -1 when the task's own entity was delayed instead.
 */
int dequeue_entities(struct rq *rq, struct sched_entity *se, int flags)
{
	bool was_sched_idle = sched_idle_rq(rq);
	bool task_sleep = flags & DEQ_SLEEP;
	bool task_delayed = flags & DEQ_DELAYED;
	struct task_struct *p = nullptr;
	struct h_nr_delta d = {};
	struct cfs_rq *cfs_rq;
	u64 slice = 0;

	if (entity_is_task(se)) {
		p = task_of(se);
		d.queued = 1;
		d.idle = p->policy == POLICY_IDLE;
		/* A delayed task already left h_nr_runnable when it was delayed. */
		if (task_sleep || task_delayed || !se->sched_delayed)
			d.runnable = 1;
	}

	for_each_sched_entity(se) {
		cfs_rq = cfs_rq_of(se);

		if (!dequeue_entity(cfs_rq, se, flags)) {
			if (p && &p->se == se)
				return -1;
			slice = cfs_rq_min_slice(cfs_rq);
			se = se->parent;
			break;
		}

		h_nr_account(cfs_rq, &d, -1);

		/* Other entities remain: the levels above stay queued. */
		if (cfs_rq->load.weight) {
			slice = cfs_rq_min_slice(cfs_rq);
			se = se->parent;
			/* A sleep makes the next pick prefer this group. */
			if (task_sleep && se)
				set_next_buddy(se);
			break;
		}
		flags = (flags & ~(DEQ_DELAYED | DEQ_SPECIAL)) | DEQ_SLEEP;
	}

	update_queued_levels(se, slice, &d, -1);

	sub_nr_running(rq, (unsigned int)d.queued);

	/* The CPU now runs only idle-policy tasks: let balancing pull work soon. */
	if (!was_sched_idle && sched_idle_rq(rq))
		rq->next_balance = jiffies;

	if (p && task_delayed) {
		/* Finishing a delayed dequeue completes the blocking skipped at sleep. */
		WARN_ON_ONCE(!task_sleep);
		WARN_ON_ONCE(p->on_rq != 1);
		hrtick_update(rq);
		smp_store_release(&p->on_rq, 0);
	}
	return 1;
}

bool dequeue_task_fair(struct rq *rq, struct task_struct *p, int flags)
{
	if (!p->se.sched_delayed)
		util_est_dequeue(&rq->cfs, p);

	if (dequeue_entities(rq, &p->se, flags) < 0)
		return false;

	hrtick_update(rq);
	return true;
}

struct task_struct *pick_task_fair(struct rq *rq)
{
	struct cfs_rq *cfs_rq = &rq->cfs;
	struct sched_entity *se;

again:
	cfs_rq = &rq->cfs;
	if (!cfs_rq->nr_queued)
		return nullptr;

	do {
		if (cfs_rq->curr && cfs_rq->curr->on_rq)
			update_curr(cfs_rq);
		se = pick_eevdf(cfs_rq, true);
		/* An inconsistent queue: give up rather than loop. */
		if (WARN_ON_ONCE(!se))
			return nullptr;
		/* The pick finishes a pending delayed dequeue and looks again. */
		if (se->sched_delayed) {
			dequeue_entities(rq, se, DEQ_SLEEP | DEQ_DELAYED);
			goto again;
		}
		cfs_rq = se->my_q;
	} while (cfs_rq);

	return task_of(se);
}

static void __set_next_task_fair(struct rq *rq, struct task_struct *p, bool first)
{
	struct sched_entity *se = &p->se;

	if (task_on_rq_queued(p))
		list_move(&se->group_node, &rq->cfs_tasks);

	if (!first)
		return;

	WARN_ON_ONCE(se->sched_delayed);
	if (hrtick_enabled_fair(rq))
		hrtick_start_fair(rq, p);
}

struct task_struct *pick_next_task_fair(struct rq *rq, struct task_struct *prev,
					struct rq_flags *rf)
{
	struct task_struct *p;

	(void)rf;
	p = pick_task_fair(rq);
	if (!p)
		return nullptr;	/* no new-idle balancing yet: nothing to pull */

	if (prev->sched_class != &fair_sched_class) {
		WARN_ON_ONCE(rq->curr != prev);
		prev->dl_server = nullptr;
		p->dl_server = rq->dl_server;
		rq->dl_server = nullptr;
		if (p != prev) {
			prev->sched_class->put_prev_task(rq, prev, p);
			set_next_task_fair(rq, p, true);
		}
		return p;
	}

	prev->dl_server = nullptr;
	p->dl_server = rq->dl_server;
	rq->dl_server = nullptr;
	if (prev == p)
		return p;

	{
		struct sched_entity *se = &p->se, *pse = &prev->se;

		while (cfs_rq_of(se) != cfs_rq_of(pse)) {
			int se_depth = se->depth, pse_depth = pse->depth;

			if (se_depth <= pse_depth) {
				put_prev_entity(cfs_rq_of(pse), pse);
				pse = pse->parent;
			}
			if (se_depth >= pse_depth) {
				set_next_entity(cfs_rq_of(se), se, true);
				se = se->parent;
			}
		}
		put_prev_entity(cfs_rq_of(pse), pse);
		set_next_entity(cfs_rq_of(se), se, true);
	}
	__set_next_task_fair(rq, p, true);
	return p;
}

struct task_struct *__pick_next_task_fair(struct rq *rq, struct task_struct *prev)
{
	return pick_next_task_fair(rq, prev, nullptr);
}

void put_prev_task_fair(struct rq *rq, struct task_struct *prev, struct task_struct *next)
{
	struct sched_entity *se = &prev->se;

	(void)rq;
	(void)next;
	for_each_sched_entity(se)
		put_prev_entity(cfs_rq_of(se), se);
}

void set_next_task_fair(struct rq *rq, struct task_struct *p, bool first)
{
	struct sched_entity *se = &p->se;

	for_each_sched_entity(se) {
		struct cfs_rq *cfs_rq = cfs_rq_of(se);

		set_next_entity(cfs_rq, se, first);
		/* Ask for run time for the queue that now runs. */
		if (cfs_bandwidth_used() && cfs_rq->runtime_enabled)
			__account_cfs_rq_runtime(cfs_rq, 0);
	}
	__set_next_task_fair(rq, p, first);
}

int balance_fair(struct rq *rq, struct task_struct *prev, struct rq_flags *rf)
{
	(void)prev;
	(void)rf;
	return rq->cfs.nr_queued ? 1 : 0;
}

void task_tick_fair(struct rq *rq, struct task_struct *curr, int queued)
{
	struct sched_entity *se = &curr->se;

	for_each_sched_entity(se) {
		struct cfs_rq *cfs_rq = cfs_rq_of(se);

		update_curr(cfs_rq);
		update_load_avg(cfs_rq, se, PELT_UPDATE_GROUP);
		update_cfs_group(se);
		/* The slice timer fired: the slice is over. */
		if (queued)
			resched_curr_lazy(rq);
	}
}

void task_fork_fair(struct task_struct *p)
{
	/* A new task is placed at its first enqueue (ENQ_INITIAL). */
	(void)p;
}

void task_dead_fair(struct task_struct *p)
{
	struct sched_entity *se = &p->se;

	if (se->sched_delayed) {
		struct rq_flags rf;
		struct rq *rq = task_rq_lock(p, &rf);

		if (se->sched_delayed) {
			update_rq_clock(rq);
			dequeue_entities(rq, se, DEQ_SLEEP | DEQ_DELAYED);
		}
		task_rq_unlock(rq, p, &rf);
	}
	remove_entity_load_avg(se);
}

/* Periodic load balancing, run from every tick; there is one CPU to balance yet. */
void sched_balance_trigger(struct rq *rq)
{
	(void)rq;
}

int select_task_rq_fair(struct task_struct *p, int prev_cpu, int wake_flags)
{
	(void)wake_flags;
	if (cpumask_test_cpu((unsigned int)prev_cpu, p->cpus_ptr) && cpu_online(prev_cpu))
		return prev_cpu;
	return (int)cpumask_any_and(p->cpus_ptr, cpu_online_mask);
}

void migrate_task_rq_fair(struct task_struct *p, int new_cpu)
{
	(void)new_cpu;
	/* Not cache-hot on the new CPU. */
	p->se.exec_start = 0;
}

void set_cpus_allowed_fair(struct task_struct *p, struct affinity_context *ctx)
{
	set_cpus_allowed_common(p, ctx);
}

void rq_online_fair(struct rq *rq)
{
	(void)rq;
	update_sysctl();
}

void rq_offline_fair(struct rq *rq)
{
	(void)rq;
	update_sysctl();
}

void switched_from_fair(struct rq *rq, struct task_struct *p)
{
	(void)rq;
	detach_entity_cfs_rq(&p->se);
}

void switched_to_fair(struct rq *rq, struct task_struct *p)
{
	WARN_ON_ONCE(p->se.sched_delayed);
	attach_entity_cfs_rq(&p->se);

	if (task_on_rq_queued(p)) {
		if (task_current(rq, p))
			resched_curr(rq);
		else
			wakeup_preempt(rq, p, 0);
	}
}

void prio_changed_fair(struct rq *rq, struct task_struct *p, int oldprio)
{
	if (!task_on_rq_queued(p))
		return;
	if (rq->cfs.nr_queued <= 1)
		return;

	if (task_current(rq, p)) {
		if (p->prio > oldprio)
			resched_curr(rq);
	} else {
		wakeup_preempt(rq, p, 0);
	}
}

void task_change_group_fair(struct task_struct *p)
{
	(void)p;
}

int task_is_throttled_fair(struct task_struct *p, int cpu)
{
	(void)p;
	(void)cpu;
	return 0;
}
