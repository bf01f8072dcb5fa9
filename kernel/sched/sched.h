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

struct rq;
struct rq_flags;
struct affinity_context;
struct cpuidle_state;
struct root_domain;
struct sched_domain;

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

/* The call-single record of a cross-CPU call (the kick of an idle CPU, the hrtick start). */
struct __call_single_data {
	struct __call_single_node node;
	void (*func)(void *info);
	void *info;
};
typedef struct __call_single_data call_single_data_t;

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
	struct hrtimer *hrtick_timer_p;	/* the high-resolution tick (see hrtick_start()) */
	s64 hrtick_time;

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
	unsigned int core_enabled;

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

/* A plain test of the feature's bit stands in for its patched branch. */
#define sched_feat(x)	(!!(READ_ONCE(sysctl_sched_features) & (1U << __SCHED_FEAT_##x)))
