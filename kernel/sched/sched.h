/*
 * The scheduler's internal records: the per-CPU run queue, the scheduling-class operation
 * table, the fair class's queue, and the flags that pass between the core and the classes.
 */
#pragma once

#include <norvu/compiler.h>
#include <norvu/types.h>
#include <norvu/atomic.h>
#include <norvu/cpumask.h>
#include <norvu/jump_label.h>
#include <norvu/list.h>
#include <norvu/percpu.h>
#include <norvu/rbtree.h>
#include <norvu/sched.h>
#include <norvu/spinlock.h>
#include <norvu/bug.h>
#include <norvu/irqflags.h>
#include <norvu/hrtimer.h>

struct rq;
struct rq_flags;
struct cpuidle_state;
struct root_domain;
struct sched_domain;

/* An affinity change request (flags AFF_*). */
struct affinity_context {
	const struct cpumask *new_mask;
	struct cpumask *user_mask;
	unsigned int flags;
};

#define AFF_CHECK			0x1
#define AFF_MIGRATE_DISABLE		0x2
#define AFF_MIGRATE_ENABLE		0x4
#define AFF_USER			0x8

/* Run-queue state of a task (task_struct.on_rq). */
#define ON_RQ_QUEUED			1
#define ON_RQ_MIGRATING			2

/* Enqueue flags; the low values pair with the dequeue flags of the same value. */
#define ENQ_WAKEUP			0x01
#define ENQ_RESTORE			0x02
#define ENQ_MOVE			0x04
#define ENQ_NOCLOCK			0x08
#define ENQ_HEAD			0x10
#define ENQ_REPLENISH			0x20
#define ENQ_MIGRATED			0x40
#define ENQ_INITIAL			0x80
#define ENQ_MIGRATING			0x100
#define ENQ_DELAYED			0x200
#define ENQ_RQ_SELECTED			0x400

/* Dequeue flags. */
#define DEQ_SLEEP			0x01
#define DEQ_SAVE			0x02
#define DEQ_MOVE			0x04
#define DEQ_NOCLOCK			0x08
#define DEQ_SPECIAL			0x10
#define DEQ_MIGRATING			0x100
#define DEQ_DELAYED			0x200

/* Wake flags. */
#define WKF_EXEC			0x02
#define WKF_FORK			0x04
#define WKF_TTWU			0x08
#define WKF_SYNC			0x10
#define WKF_MIGRATED			0x20
#define WKF_CURRENT_CPU			0x40
#define WKF_RQ_SELECTED			0x80

/* Run-queue clock update state (rq.clock_update_flags). */
#define RQCLK_REQ_SKIP			0x1
#define RQCLK_ACT_SKIP			0x2
#define RQCLK_UPDATED			0x4

/* Schedule modes, the argument of __schedule(). */
#define SM_IDLE				(-1)
#define SM_NONE				0
#define SM_PREEMPT			1
#define SM_RTLOCK_WAIT			2

/* Work to run before the run-queue lock is dropped. */
struct balance_callback {
	struct balance_callback *next;
	void (*func)(struct rq *rq);
};

/*
 * The fair class's queue: one per CPU (and, with task groups, per group and CPU).  The tree
 * holds the queued entities but the running one, ordered by virtual deadline and augmented
 * with the smallest vruntime and the smallest and largest slice of each subtree.
 */
struct cfs_rq {
	struct load_weight load;
	unsigned int nr_queued;
	unsigned int h_nr_queued;
	unsigned int h_nr_runnable;
	unsigned int h_nr_idle;

	s64 sum_w_vruntime;
	u64 sum_weight;
	u64 zero_vruntime;
	unsigned int forceidle_seq;
	u64 zero_vruntime_fi;

	struct rb_root_cached tasks_timeline;

	struct sched_entity *curr;
	struct sched_entity *next;

	struct sched_avg avg;
	struct {
		raw_spinlock_t lock __aligned(64);
		int nr;
		unsigned long load_avg;
		unsigned long util_avg;
		unsigned long runnable_avg;
	} removed;

	u64 last_update_tg_load_avg;
	unsigned long tg_load_avg_contrib;
	long propagate;
	long prop_runnable_sum;

	unsigned long h_load;
	u64 last_h_load_update;
	struct sched_entity *h_load_next;

	struct rq *rq;
	int on_list;
	struct list_head leaf_cfs_rq_list;
	struct task_group *tg;
	int idle;

	int runtime_enabled;
	s64 runtime_remaining;
	u64 throttled_pelt_idle;
	u64 throttled_clock;
	u64 throttled_clock_pelt;
	u64 throttled_clock_pelt_time;
	u64 throttled_clock_self;
	u64 throttled_clock_self_time;
	int throttled;
	int pelt_clock_throttled;
	int throttle_count;
	struct list_head throttled_list;
	struct list_head throttled_csd_list;
	struct list_head throttled_limbo_list;
};

/* The real-time class's queue (filled in with the real-time class). */
struct rt_rq {
	unsigned int rt_nr_running;
	unsigned int rr_nr_running;
	int rt_queued;
	int rt_throttled;
	u64 rt_time;
	u64 rt_runtime;
};

/* The deadline class's queue (filled in with the deadline class). */
struct dl_rq {
	struct rb_root_cached root;
	unsigned int dl_nr_running;
	u64 running_bw;
	u64 this_bw;
};

/* A piece of work for a CPU's stopper thread. */
struct cpu_stop_work {
	struct list_head list;
	int (*fn)(void *arg);
	void *arg;
	void *done;
};

/* A wait for one task, as the CPU-hotplug code waits for a run queue to empty. */
struct rcuwait {
	struct task_struct *task;
};

/*
 * A CPU's run queue.  Protected by __lock (see raw_spin_rq_lock()); the fields that belong to
 * later parts of the scheduler (NUMA, balancing, core scheduling, bandwidth) are kept here so
 * the record keeps its shape as they are filled in.
 */
struct rq {
	raw_spinlock_t __lock;

	unsigned int nr_running;
	unsigned int nr_numa_running;
	unsigned int nr_preferred_running;
	unsigned int numa_migrate_on;
	unsigned long last_blocked_load_update_tick;
	unsigned int has_blocked_load;
	call_single_data_t nohz_csd;
	unsigned int nohz_tick_stopped;
	atomic_t nohz_flags;
	unsigned int ttwu_pending;
	u64 nr_switches;

	struct cfs_rq cfs;
	struct rt_rq rt;
	struct dl_rq dl;
	struct sched_dl_entity fair_server;
	struct list_head leaf_cfs_rq_list;
	struct list_head *tmp_alone_branch;

	unsigned long nr_uninterruptible;

	union {
		struct task_struct *donor;
		struct task_struct *curr;
	};
	struct sched_dl_entity *dl_server;
	struct task_struct *idle;
	struct task_struct *stop;
	unsigned long next_balance;
	struct mm_struct *prev_mm;

	unsigned int clock_update_flags;
	u64 clock;
	u64 clock_task __aligned(64);
	u64 clock_pelt;
	unsigned long lost_idle_time;
	u64 clock_pelt_idle;
	u64 clock_idle;

	atomic_t nr_iowait;
	u64 last_seen_need_resched_ns;
	int ticks_without_resched;
	int membarrier_state;

	struct root_domain *rd;
	struct sched_domain *sd;
	unsigned long cpu_capacity;
	struct balance_callback *balance_callback;
	unsigned char nohz_idle_balance;
	unsigned char idle_balance;
	unsigned long misfit_task_load;

	int active_balance;
	int push_cpu;
	struct cpu_stop_work active_balance_work;
	int cpu;
	int online;
	struct list_head cfs_tasks;

	struct sched_avg avg_rt;
	struct sched_avg avg_dl;
	struct sched_avg avg_irq;
	u64 idle_stamp;
	u64 avg_idle;
	u64 max_idle_balance_cost;
	struct rcuwait hotplug_wait;

	u64 prev_irq_time;
	u64 psi_irq_time;
	u64 prev_steal_time;

	unsigned long calc_load_update;
	long calc_load_active;

	call_single_data_t hrtick_csd;
	struct hrtimer hrtick_timer;	/* the high-resolution tick (see hrtick_start()) */
	ktime_t hrtick_time;

	struct sched_info rq_sched_info;
	unsigned long long rq_cpu_time;
	unsigned int yld_count;
	unsigned int sched_count;
	unsigned int sched_goidle;
	unsigned int ttwu_count;
	unsigned int ttwu_local;

	struct cpuidle_state *idle_state;
	unsigned int nr_pinned;
	unsigned int push_busy;
	struct cpu_stop_work push_work;

	struct rq *core;
	struct task_struct *core_pick;
	struct sched_dl_entity *core_dl_server;
	unsigned int core_enabled;
	unsigned int core_sched_seq;
	struct rb_root core_tree;
	unsigned int core_task_seq;
	unsigned int core_pick_seq;
	unsigned long core_cookie;
	unsigned int core_forceidle_count;
	unsigned int core_forceidle_seq;
	unsigned int core_forceidle_occupation;
	u64 core_forceidle_start;
	bool core_pick_in_flight;

	struct cpumask *scratch_mask;
	call_single_data_t cfsb_csd;
	struct list_head cfsb_csd_list;
};

/* What a run-queue locker keeps on its stack. */
struct rq_flags {
	unsigned long flags;
	unsigned int cookie;
	unsigned int clock_update_flags;
};

/* The scheduling-class operation table, in slot order. */
struct sched_class {
	void (*enqueue_task)(struct rq *rq, struct task_struct *p, int flags);
	bool (*dequeue_task)(struct rq *rq, struct task_struct *p, int flags);
	void (*yield_task)(struct rq *rq);
	bool (*yield_to_task)(struct rq *rq, struct task_struct *p);
	void (*wakeup_preempt)(struct rq *rq, struct task_struct *p, int flags);
	int (*balance)(struct rq *rq, struct task_struct *prev, struct rq_flags *rf);
	struct task_struct *(*pick_task)(struct rq *rq);
	struct task_struct *(*pick_next_task)(struct rq *rq, struct task_struct *prev);
	void (*put_prev_task)(struct rq *rq, struct task_struct *p, struct task_struct *next);
	void (*set_next_task)(struct rq *rq, struct task_struct *p, bool first);
	int (*select_task_rq)(struct task_struct *p, int task_cpu, int flags);
	void (*migrate_task_rq)(struct task_struct *p, int new_cpu);
	void (*task_woken)(struct rq *this_rq, struct task_struct *task);
	void (*set_cpus_allowed)(struct task_struct *p, struct affinity_context *ctx);
	void (*rq_online)(struct rq *rq);
	void (*rq_offline)(struct rq *rq);
	struct rq *(*find_lock_rq)(struct task_struct *p, struct rq *rq);
	void (*task_tick)(struct rq *rq, struct task_struct *p, int queued);
	void (*task_fork)(struct task_struct *p);
	void (*task_dead)(struct task_struct *p);
	void (*switching_to)(struct rq *this_rq, struct task_struct *task);
	void (*switched_from)(struct rq *this_rq, struct task_struct *task);
	void (*switched_to)(struct rq *this_rq, struct task_struct *task);
	void (*reweight_task)(struct rq *this_rq, struct task_struct *task,
			      const struct load_weight *lw);
	void (*prio_changed)(struct rq *this_rq, struct task_struct *task, int oldprio);
	unsigned int (*get_rr_interval)(struct rq *rq, struct task_struct *task);
	void (*update_curr)(struct rq *rq);
	void (*task_change_group)(struct task_struct *p);
	int (*task_is_throttled)(struct task_struct *p, int cpu);
};

DECLARE_PER_CPU_ALIGNED(struct rq, runqueues);

#define cpu_rq(cpu)		(&per_cpu(runqueues, (cpu)))
#define this_rq()		this_cpu_ptr(&runqueues)
#define task_rq(p)		cpu_rq(task_cpu(p))
#define cpu_curr(cpu)		(cpu_rq(cpu)->curr)
#define raw_rq()		raw_cpu_ptr(&runqueues)

static inline int cpu_of(struct rq *rq)
{
	return rq->cpu;
}

/*
 * The five class tables lie next to each other in precedence order (stop, deadline, real
 * time, fair, idle): the class after a class is the next element, and a class is above
 * another exactly when its table comes first.
 */
extern const struct sched_class __sched_class_classes[5];
#define stop_sched_class	(__sched_class_classes[0])
#define dl_sched_class		(__sched_class_classes[1])
#define rt_sched_class		(__sched_class_classes[2])
#define fair_sched_class	(__sched_class_classes[3])
#define idle_sched_class	(__sched_class_classes[4])
#define __sched_class_highest	(&__sched_class_classes[0])
#define __sched_class_lowest	(&__sched_class_classes[5])

#define sched_class_above(a, b)	((a) < (b))

#define for_class_range(class, _from, _to)					\
	for (class = (_from); class < (_to); class++)
#define for_each_class(class)							\
	for_class_range(class, __sched_class_highest, __sched_class_lowest)

/* The nice-to-weight tables, indexed by static_prio - MAX_RT_PRIO. */
extern const int sched_prio_to_weight[40];
extern const u32 sched_prio_to_wmult[40];

/* Fixed-point weights carry 10 extra fraction bits. */
#define SCHED_FIXEDPOINT_SHIFT		10
#define NICE_0_LOAD_SHIFT		(SCHED_FIXEDPOINT_SHIFT + SCHED_FIXEDPOINT_SHIFT)
#define scale_load(w)			((unsigned long)(w) << SCHED_FIXEDPOINT_SHIFT)
#define scale_load_down(w)							\
({										\
	unsigned long __w = (w);						\
	if (__w)								\
		__w = __w >> SCHED_FIXEDPOINT_SHIFT > 2UL ?			\
			__w >> SCHED_FIXEDPOINT_SHIFT : 2UL;			\
	__w;									\
})
#define NICE_0_LOAD			(1UL << NICE_0_LOAD_SHIFT)
#define WEIGHT_IDLEPRIO			3
#define WMULT_IDLEPRIO			1431655765

/* The named features (kernel/sched/features.h): bit i of sysctl_sched_features is feature i. */
#define SCHED_FEAT(name, enabled)	__SCHED_FEAT_##name,
enum {
#include "features.h"
	__SCHED_FEAT_NR,
};
#undef SCHED_FEAT

#define SCHED_FEAT(name, enabled)	((unsigned int)(enabled) << __SCHED_FEAT_##name) |
constexpr unsigned int SCHED_FEAT_DEFAULTS = (
#include "features.h"
	0);
#undef SCHED_FEAT

static_assert(__SCHED_FEAT_NR == 27 && SCHED_FEAT_DEFAULTS == 0x05f0e7df);

extern unsigned int sysctl_sched_features;
extern const char * const sched_feat_names[__SCHED_FEAT_NR];

/*
 * One static key per feature, switched together with its bit (sched_feat_set()).  A plain test
 * of the bit stands in for the patched branch.
 */
extern struct static_key sched_feat_keys[__SCHED_FEAT_NR];
void sched_feat_set(unsigned int feat, bool enable);

#define sched_feat(x)	(!!(READ_ONCE(sysctl_sched_features) & (1U << __SCHED_FEAT_##x)))

/* ---- core ------------------------------------------------------------------------------- */

struct hrtimer;

/* Core scheduling: SMT siblings share the lock of their core's run queue while it is on. */
extern bool __sched_core_enabled;

static inline bool sched_core_enabled(struct rq *rq)
{
	return READ_ONCE(__sched_core_enabled) && rq->core_enabled;
}

static inline raw_spinlock_t *__rq_lockp(struct rq *rq)
{
	if (sched_core_enabled(rq))
		return &rq->core->__lock;
	return &rq->__lock;
}
#define rq_lockp(rq)	__rq_lockp(rq)

void raw_spin_rq_lock_nested(struct rq *rq, int subclass);
bool raw_spin_rq_trylock(struct rq *rq);
void raw_spin_rq_unlock(struct rq *rq);

static inline void raw_spin_rq_lock(struct rq *rq)
{
	raw_spin_rq_lock_nested(rq, 0);
}

static inline void raw_spin_rq_lock_irq(struct rq *rq)
{
	local_irq_disable();
	raw_spin_rq_lock(rq);
}

static inline void raw_spin_rq_unlock_irq(struct rq *rq)
{
	raw_spin_rq_unlock(rq);
	local_irq_enable();
}

static inline unsigned long _raw_spin_rq_lock_irqsave(struct rq *rq)
{
	unsigned long flags;

	local_irq_save(flags);
	raw_spin_rq_lock(rq);
	return flags;
}

static inline void raw_spin_rq_unlock_irqrestore(struct rq *rq, unsigned long flags)
{
	raw_spin_rq_unlock(rq);
	local_irq_restore(flags);
}

#define raw_spin_rq_lock_irqsave(rq, flags)				\
	do { flags = _raw_spin_rq_lock_irqsave(rq); } while (0)

/*
 * Pinning: the clock state of one hold of the lock.  A lock taken through an rq_flags starts
 * with the clock not updated (only the skip requests survive); unpin hands the state to the
 * record and repin gives it back.
 */
static inline void rq_pin_lock(struct rq *rq, struct rq_flags *rf)
{
	rq->clock_update_flags &= (RQCLK_REQ_SKIP | RQCLK_ACT_SKIP);
	rf->clock_update_flags = 0;
}

static inline void rq_unpin_lock(struct rq *rq, struct rq_flags *rf)
{
	if (rq->clock_update_flags > RQCLK_ACT_SKIP)
		rf->clock_update_flags = RQCLK_UPDATED;
}

static inline void rq_repin_lock(struct rq *rq, struct rq_flags *rf)
{
	rq->clock_update_flags |= rf->clock_update_flags;
}

static inline void rq_lock(struct rq *rq, struct rq_flags *rf)
{
	raw_spin_rq_lock(rq);
	rq_pin_lock(rq, rf);
}

static inline void rq_unlock(struct rq *rq, struct rq_flags *rf)
{
	rq_unpin_lock(rq, rf);
	raw_spin_rq_unlock(rq);
}

static inline void rq_lock_irq(struct rq *rq, struct rq_flags *rf)
{
	raw_spin_rq_lock_irq(rq);
	rq_pin_lock(rq, rf);
}

static inline void rq_unlock_irq(struct rq *rq, struct rq_flags *rf)
{
	rq_unpin_lock(rq, rf);
	raw_spin_rq_unlock_irq(rq);
}

static inline void rq_lock_irqsave(struct rq *rq, struct rq_flags *rf)
{
	rf->flags = _raw_spin_rq_lock_irqsave(rq);
	rq_pin_lock(rq, rf);
}

static inline void rq_unlock_irqrestore(struct rq *rq, struct rq_flags *rf)
{
	rq_unpin_lock(rq, rf);
	raw_spin_rq_unlock_irqrestore(rq, rf->flags);
}

struct rq *this_rq_lock_irq(struct rq_flags *rf);
void double_rq_lock(struct rq *rq1, struct rq *rq2);
void double_rq_unlock(struct rq *rq1, struct rq *rq2);
struct rq *__task_rq_lock(struct task_struct *p, struct rq_flags *rf);
struct rq *task_rq_lock(struct task_struct *p, struct rq_flags *rf);

static inline void __task_rq_unlock(struct rq *rq, struct task_struct *p, struct rq_flags *rf)
{
	(void)p;
	rq_unpin_lock(rq, rf);
	raw_spin_rq_unlock(rq);
}

static inline void task_rq_unlock(struct rq *rq, struct task_struct *p, struct rq_flags *rf)
{
	rq_unpin_lock(rq, rf);
	raw_spin_rq_unlock(rq);
	raw_spin_unlock_irqrestore(&p->pi_lock, rf->flags);
}

/* The run-queue clock: read only under the lock, after an update (or a skip) in this hold. */
void update_rq_clock(struct rq *rq);

static inline void assert_clock_updated(struct rq *rq)
{
	WARN_ON_ONCE(rq->clock_update_flags < RQCLK_ACT_SKIP);
}

static inline u64 rq_clock(struct rq *rq)
{
	assert_clock_updated(rq);
	return rq->clock;
}

static inline u64 rq_clock_task(struct rq *rq)
{
	assert_clock_updated(rq);
	return rq->clock_task;
}

static inline u64 rq_clock_pelt(struct rq *rq)
{
	assert_clock_updated(rq);
	return rq->clock_pelt - rq->lost_idle_time;
}

static inline void rq_clock_skip_update(struct rq *rq)
{
	rq->clock_update_flags |= RQCLK_REQ_SKIP;
}

static inline void rq_clock_cancel_skipupdate(struct rq *rq)
{
	rq->clock_update_flags &= ~RQCLK_REQ_SKIP;
}

/* Interrupt time of each CPU (kept by CPU-time accounting), read by the clock update. */
struct irqtime {
	u64 total;
	u64 tick_delta;
	u64 irq_start_time;
};
DECLARE_PER_CPU(struct irqtime, cpu_irqtime);
u64 irq_time_read(int cpu);

/* Interrupt time feeds the interrupt load average (load tracking). */
int update_irq_load_avg(struct rq *rq, u64 running);

/* Core scheduling: the core tree of cookied tasks and the core's forced-idle accounting. */
void sched_core_enqueue(struct rq *rq, struct task_struct *p);
void sched_core_dequeue(struct rq *rq, struct task_struct *p, int flags);
void __sched_core_tick(struct rq *rq);

static inline bool sched_core_enqueued(struct task_struct *p)
{
	return p->core_cookie && !RB_EMPTY_NODE(&p->core_node);
}

/* Cache topology (scheduling domains): the identifiers of shared caches and resources. */
DECLARE_PER_CPU(int, sd_llc_id);
DECLARE_PER_CPU(int, sd_share_id);
DECLARE_STATIC_KEY_FALSE(sched_asym_cpucapacity);
void update_top_cache_domain(int cpu);
bool cpus_share_cache(int this_cpu, int that_cpu);
bool cpus_share_resources(int this_cpu, int that_cpu);
bool cpus_equal_capacity(int this_cpu, int that_cpu);

/*
 * Memory-map concurrency IDs.  No address space takes part yet (mm_cid_active stays 0):
 * these are the steps the switch and the migration take once one does.
 */
#define MM_CID_UNSET		(-1)

void sched_mm_cid_migrate_to(struct rq *dst_rq, struct task_struct *t);
int mm_cid_get(struct rq *rq, struct task_struct *t, struct mm_struct *mm);
void switch_mm_cid(struct rq *rq, struct task_struct *prev, struct task_struct *next);

/* Affinity of a task with migration disabled. */
void __do_set_cpus_allowed(struct task_struct *p, struct affinity_context *ctx);

/* Task and run-queue predicates. */
static inline int task_on_rq_queued(const struct task_struct *p)
{
	return READ_ONCE(p->on_rq) == ON_RQ_QUEUED;
}

static inline int task_on_rq_migrating(const struct task_struct *p)
{
	return READ_ONCE(p->on_rq) == ON_RQ_MIGRATING;
}

static inline int task_on_cpu(struct rq *rq, struct task_struct *p)
{
	(void)rq;
	return READ_ONCE(p->on_cpu);
}

static inline int task_current(struct rq *rq, struct task_struct *p)
{
	return rq->curr == p;
}

static inline bool idle_policy(int policy)
{
	return policy == POLICY_IDLE;
}

static inline bool task_has_idle_policy(struct task_struct *p)
{
	return idle_policy((int)p->policy);
}

static inline bool sched_task_on_rq(struct task_struct *p)
{
	return task_on_rq_queued(p);
}

void call_trace_sched_update_nr_running(struct rq *rq, int count);

static inline void add_nr_running(struct rq *rq, unsigned int count)
{
	rq->nr_running += count;
	call_trace_sched_update_nr_running(rq, (int)count);
}

static inline void sub_nr_running(struct rq *rq, unsigned int count)
{
	rq->nr_running -= count;
	call_trace_sched_update_nr_running(rq, -(int)count);
}

/* Putting tasks on and off run queues (rq lock held). */
void set_load_weight(struct task_struct *p, bool update_load);
void enqueue_task(struct rq *rq, struct task_struct *p, int flags);
bool dequeue_task(struct rq *rq, struct task_struct *p, int flags);
void activate_task(struct rq *rq, struct task_struct *p, int flags);
void deactivate_task(struct rq *rq, struct task_struct *p, int flags);
void set_task_cpu(struct task_struct *p, unsigned int new_cpu);
const struct sched_class *__setscheduler_class(int policy, int prio);

/* Rescheduling requests and preemption (rq lock held). */
void __resched_curr(struct rq *rq, int tif);
void resched_curr(struct rq *rq);
void resched_curr_lazy(struct rq *rq);
void resched_cpu(int cpu);
void wakeup_preempt(struct rq *rq, struct task_struct *p, int flags);
extern int preempt_dynamic_mode;
extern bool sk_dynamic_preempt_lazy;

static inline bool dynamic_preempt_lazy(void)
{
	return READ_ONCE(sk_dynamic_preempt_lazy);
}

/* Reports of reschedule requests that waited too long (feature LATENCY_WARN). */
extern int sysctl_resched_latency_warn_ms;
extern int sysctl_resched_latency_warn_once;
void resched_latency_warn(int cpu, u64 latency);

/* Balance callbacks: queued under the rq lock, run before it is dropped. */
extern struct balance_callback balance_push_callback;

static inline void queue_balance_callback(struct rq *rq, struct balance_callback *head,
					  void (*func)(struct rq *rq))
{
	if (unlikely(head->next || rq->balance_callback == &balance_push_callback))
		return;
	head->func = func;
	head->next = rq->balance_callback;
	rq->balance_callback = head;
}

struct balance_callback *splice_balance_callbacks(struct rq *rq);
void balance_callbacks(struct rq *rq, struct balance_callback *head);

/* The wake list: wake-ups another CPU handed to this one. */
bool ttwu_queue_wakelist(struct task_struct *p, int cpu, int wake_flags);
void sched_ttwu_pending(void *arg);
bool call_function_single_prep_ipi(int cpu);

/* The high-resolution tick. */
void hrtick_start(struct rq *rq, u64 delay);
void __hrtick_start(void *arg);
enum hrtimer_restart hrtick(struct hrtimer *timer);

static inline int hrtick_enabled(struct rq *rq)
{
	return cpu_active((unsigned int)cpu_of(rq)) && hrtimer_is_hres_active(&rq->hrtick_timer);
}

static inline int hrtick_enabled_fair(struct rq *rq)
{
	return sched_feat(HRTICK) && hrtick_enabled(rq);
}

static inline int hrtick_enabled_dl(struct rq *rq)
{
	return sched_feat(HRTICK_DL) && hrtick_enabled(rq);
}

/* Trace entry points used by inline code; the trace points they emit are not built yet. */
void __trace_set_need_resched(struct task_struct *curr, int tif);
void __trace_set_current_state(int state_value);
void call_trace_sched_update_nr_running(struct rq *rq, int count);

/* The idle class (kernel/sched/idle.cpp). */
bool dequeue_task_idle(struct rq *rq, struct task_struct *p, int flags);
void wakeup_preempt_idle(struct rq *rq, struct task_struct *p, int flags);
int balance_idle(struct rq *rq, struct task_struct *prev, struct rq_flags *rf);
struct task_struct *pick_task_idle(struct rq *rq);
void put_prev_task_idle(struct rq *rq, struct task_struct *prev, struct task_struct *next);
void set_next_task_idle(struct rq *rq, struct task_struct *next, bool first);
int select_task_rq_idle(struct task_struct *p, int cpu, int flags);
void task_tick_idle(struct rq *rq, struct task_struct *curr, int queued);
void switched_to_idle(struct rq *rq, struct task_struct *p);
void prio_changed_idle(struct rq *rq, struct task_struct *p, int oldprio);
void update_curr_idle(struct rq *rq);

/* Affinity installation shared by several classes. */
void set_cpus_allowed_common(struct task_struct *p, struct affinity_context *ctx);

/* The stop class (kernel/sched/stop_task.cpp). */
void enqueue_task_stop(struct rq *rq, struct task_struct *p, int flags);
bool dequeue_task_stop(struct rq *rq, struct task_struct *p, int flags);
void yield_task_stop(struct rq *rq);
void wakeup_preempt_stop(struct rq *rq, struct task_struct *p, int flags);
int balance_stop(struct rq *rq, struct task_struct *prev, struct rq_flags *rf);
struct task_struct *pick_task_stop(struct rq *rq);
void put_prev_task_stop(struct rq *rq, struct task_struct *prev, struct task_struct *next);
void set_next_task_stop(struct rq *rq, struct task_struct *stop, bool first);
int select_task_rq_stop(struct task_struct *p, int cpu, int flags);
void task_tick_stop(struct rq *rq, struct task_struct *curr, int queued);
void switched_to_stop(struct rq *rq, struct task_struct *p);
void prio_changed_stop(struct rq *rq, struct task_struct *p, int oldprio);
void update_curr_stop(struct rq *rq);

/* The real-time class (kernel/sched/rt.cpp). */
void enqueue_task_rt(struct rq *rq, struct task_struct *p, int flags);
bool dequeue_task_rt(struct rq *rq, struct task_struct *p, int flags);
void yield_task_rt(struct rq *rq);
void wakeup_preempt_rt(struct rq *rq, struct task_struct *p, int flags);
int balance_rt(struct rq *rq, struct task_struct *prev, struct rq_flags *rf);
struct task_struct *pick_task_rt(struct rq *rq);
void put_prev_task_rt(struct rq *rq, struct task_struct *p, struct task_struct *next);
void set_next_task_rt(struct rq *rq, struct task_struct *p, bool first);
int select_task_rq_rt(struct task_struct *p, int cpu, int flags);
void task_woken_rt(struct rq *rq, struct task_struct *p);
void rq_online_rt(struct rq *rq);
void rq_offline_rt(struct rq *rq);
struct rq *find_lock_lowest_rq(struct task_struct *task, struct rq *rq);
void task_tick_rt(struct rq *rq, struct task_struct *p, int queued);
void switched_from_rt(struct rq *rq, struct task_struct *p);
void switched_to_rt(struct rq *rq, struct task_struct *p);
void prio_changed_rt(struct rq *rq, struct task_struct *p, int oldprio);
unsigned int get_rr_interval_rt(struct rq *rq, struct task_struct *task);
void update_curr_rt(struct rq *rq);
int task_is_throttled_rt(struct task_struct *p, int cpu);

/* The deadline class (kernel/sched/deadline.cpp). */
void enqueue_task_dl(struct rq *rq, struct task_struct *p, int flags);
bool dequeue_task_dl(struct rq *rq, struct task_struct *p, int flags);
void yield_task_dl(struct rq *rq);
void wakeup_preempt_dl(struct rq *rq, struct task_struct *p, int flags);
int balance_dl(struct rq *rq, struct task_struct *prev, struct rq_flags *rf);
struct task_struct *pick_task_dl(struct rq *rq);
void put_prev_task_dl(struct rq *rq, struct task_struct *p, struct task_struct *next);
void set_next_task_dl(struct rq *rq, struct task_struct *p, bool first);
int select_task_rq_dl(struct task_struct *p, int cpu, int flags);
void migrate_task_rq_dl(struct task_struct *p, int new_cpu);
void task_woken_dl(struct rq *rq, struct task_struct *p);
void set_cpus_allowed_dl(struct task_struct *p, struct affinity_context *ctx);
void rq_online_dl(struct rq *rq);
void rq_offline_dl(struct rq *rq);
struct rq *find_lock_later_rq(struct task_struct *task, struct rq *rq);
void task_tick_dl(struct rq *rq, struct task_struct *p, int queued);
void task_fork_dl(struct task_struct *p);
void switched_from_dl(struct rq *rq, struct task_struct *p);
void switched_to_dl(struct rq *rq, struct task_struct *p);
void prio_changed_dl(struct rq *rq, struct task_struct *p, int oldprio);
void update_curr_dl(struct rq *rq);
int task_is_throttled_dl(struct task_struct *p, int cpu);

static inline bool dl_prio(int prio)
{
	return unlikely(prio < MAX_DL_PRIO);
}

static inline bool rt_prio(int prio)
{
	return unlikely(prio < MAX_RT_PRIO && prio >= MAX_DL_PRIO);
}

/* ---- fair class ---------------------------------------------------------------------------- */

#define RETRY_TASK		((struct task_struct *)-1UL)

extern unsigned int sysctl_sched_base_slice;
extern unsigned int normalized_sysctl_sched_base_slice;
extern unsigned int sysctl_sched_tunable_scaling;
extern unsigned int sysctl_sched_migration_cost;

/* Values of sysctl_sched_tunable_scaling: how the base slice grows with the CPUs. */
#define SCHED_TUNABLESCALING_NONE	0
#define SCHED_TUNABLESCALING_LOG	1
#define SCHED_TUNABLESCALING_LINEAR	2

void init_cfs_rq(struct cfs_rq *cfs_rq);
void sched_init_granularity(void);
int sched_update_scaling(void);
s64 update_curr_common(struct rq *rq);

void enqueue_task_fair(struct rq *rq, struct task_struct *p, int flags);
bool dequeue_task_fair(struct rq *rq, struct task_struct *p, int flags);
void yield_task_fair(struct rq *rq);
bool yield_to_task_fair(struct rq *rq, struct task_struct *p);
void check_preempt_wakeup_fair(struct rq *rq, struct task_struct *p, int wake_flags);
int balance_fair(struct rq *rq, struct task_struct *prev, struct rq_flags *rf);
struct task_struct *pick_task_fair(struct rq *rq);
struct task_struct *pick_next_task_fair(struct rq *rq, struct task_struct *prev,
					struct rq_flags *rf);
struct task_struct *__pick_next_task_fair(struct rq *rq, struct task_struct *prev);
void put_prev_task_fair(struct rq *rq, struct task_struct *prev, struct task_struct *next);
void set_next_task_fair(struct rq *rq, struct task_struct *p, bool first);
int select_task_rq_fair(struct task_struct *p, int prev_cpu, int wake_flags);
void migrate_task_rq_fair(struct task_struct *p, int new_cpu);
void set_cpus_allowed_fair(struct task_struct *p, struct affinity_context *ctx);
void rq_online_fair(struct rq *rq);
void rq_offline_fair(struct rq *rq);
void task_tick_fair(struct rq *rq, struct task_struct *curr, int queued);
void task_fork_fair(struct task_struct *p);
void task_dead_fair(struct task_struct *p);
void switched_from_fair(struct rq *rq, struct task_struct *p);
void switched_to_fair(struct rq *rq, struct task_struct *p);
void reweight_task_fair(struct rq *rq, struct task_struct *p, const struct load_weight *lw);
void prio_changed_fair(struct rq *rq, struct task_struct *p, int oldprio);
unsigned int get_rr_interval_fair(struct rq *rq, struct task_struct *task);
void update_curr_fair(struct rq *rq);
void task_change_group_fair(struct task_struct *p);
int task_is_throttled_fair(struct task_struct *p, int cpu);

/* Pieces of the fair queue the tests and the rest of the scheduler reach. */
void __enqueue_entity(struct cfs_rq *cfs_rq, struct sched_entity *se);
void __dequeue_entity(struct cfs_rq *cfs_rq, struct sched_entity *se);
struct sched_entity *__pick_root_entity(struct cfs_rq *cfs_rq);
struct sched_entity *__pick_first_entity(struct cfs_rq *cfs_rq);
struct sched_entity *__pick_last_entity(struct cfs_rq *cfs_rq);
struct sched_entity *pick_eevdf(struct cfs_rq *cfs_rq, bool protect);
u64 avg_vruntime(struct cfs_rq *cfs_rq);
int entity_eligible(struct cfs_rq *cfs_rq, struct sched_entity *se);
u64 cfs_rq_min_slice(struct cfs_rq *cfs_rq);
u64 __calc_delta(u64 delta_exec, unsigned long weight, struct load_weight *lw);
u64 calc_delta_fair(u64 delta, struct sched_entity *se);
void update_entity_lag(struct cfs_rq *cfs_rq, struct sched_entity *se);
void place_entity(struct cfs_rq *cfs_rq, struct sched_entity *se, int flags);
void update_curr(struct cfs_rq *cfs_rq);
void reweight_entity(struct cfs_rq *cfs_rq, struct sched_entity *se, unsigned long weight);
void set_next_buddy(struct sched_entity *se);
void clear_buddies(struct cfs_rq *cfs_rq, struct sched_entity *se);
int dequeue_entities(struct rq *rq, struct sched_entity *se, int flags);
void sched_balance_trigger(struct rq *rq);

/* The deadline server that fair run time is charged to (deadline.cpp). */
bool dl_server_active(struct sched_dl_entity *dl_se);
void dl_server_update(struct sched_dl_entity *dl_se, s64 delta_exec);
