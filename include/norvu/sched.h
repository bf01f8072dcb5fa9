/*
 * Tasks as the scheduler sees them: the task structure's scheduling fields, the current task,
 * sleep states, and the calls that give up the processor and wake tasks.
 *
 * A task that set a sleep state and calls schedule() does not return until somebody wakes it
 * (sets its state back to running) or, in an interruptible state, a signal is pending.  In
 * host builds every thread that runs kernel code is a task of its own and a sleeping task
 * keeps its thread, so that the lock hand-over and wake-up protocols run between real threads.
 */
#pragma once

#include <norvu/compiler.h>
#include <norvu/types.h>
#include <norvu/atomic.h>
#include <norvu/jump_label.h>
#include <norvu/barrier.h>
#include <norvu/percpu.h>
#include <norvu/refcount.h>
#include <norvu/spinlock_types.h>
#include <norvu/list.h>
#include <norvu/llist.h>
#include <norvu/rbtree_types.h>
#include <norvu/cpumask.h>
#include <norvu/smp_types.h>
#include <arch/processor.h>

/* Task states (__state); the sleep states are the bits a wake-up must match. */
#define TASK_RUNNING			0x00000000
#define TASK_INTERRUPTIBLE		0x00000001
#define TASK_UNINTERRUPTIBLE		0x00000002
#define __TASK_STOPPED			0x00000004
#define __TASK_TRACED			0x00000008
#define EXIT_DEAD			0x00000010
#define EXIT_ZOMBIE			0x00000020
#define TASK_PARKED			0x00000040
#define TASK_DEAD			0x00000080
#define TASK_WAKEKILL			0x00000100
#define TASK_WAKING			0x00000200
#define TASK_NOLOAD			0x00000400
#define TASK_NEW			0x00000800
#define TASK_RTLOCK_WAIT		0x00001000
#define TASK_FREEZABLE			0x00002000
#define TASK_FROZEN			0x00008000

#define TASK_KILLABLE			(TASK_WAKEKILL | TASK_UNINTERRUPTIBLE)
#define TASK_IDLE			(TASK_UNINTERRUPTIBLE | TASK_NOLOAD)
#define TASK_NORMAL			(TASK_INTERRUPTIBLE | TASK_UNINTERRUPTIBLE)

/* The states a blocking task leaves the load average alone in: stopped, traced, parked, dead, frozen. */
#define STATE_SPECIAL			(__TASK_STOPPED | __TASK_TRACED | TASK_PARKED | TASK_DEAD | \
					 TASK_FROZEN)

static_assert(TASK_KILLABLE == 0x102);
static_assert(STATE_SPECIAL == 0x80cc);

#define MAX_SCHEDULE_TIMEOUT		__LONG_MAX__

/* Priorities: below 0 deadline, 0..99 real time, 100..139 normal (nice -20..19). */
#define MAX_NICE			19
#define MIN_NICE			-20
#define NICE_WIDTH			(MAX_NICE - MIN_NICE + 1)
#define MAX_RT_PRIO			100
#define MAX_DL_PRIO			0
#define MAX_PRIO			(MAX_RT_PRIO + NICE_WIDTH)
#define DEFAULT_PRIO			(MAX_RT_PRIO + NICE_WIDTH / 2)
#define NICE_TO_PRIO(nice)		((nice) + DEFAULT_PRIO)
#define PRIO_TO_NICE(prio)		((prio) - DEFAULT_PRIO)

/* Scheduling policies. */
#define POLICY_NORMAL			0
#define POLICY_FIFO			1
#define POLICY_RR			2
#define POLICY_BATCH			3
#define POLICY_IDLE			5
#define POLICY_DEADLINE			6

/* Task flags (flags). */
#define PF_IDLE				0x00000002	/* an idle task */
#define PF_EXITING			0x00000004
#define PF_IO_WORKER			0x00000010
#define PF_WQ_WORKER			0x00000020
#define PF_NOFREEZE			0x00008000
#define PF_KTHREAD			0x00200000
#define PF_RANDOMIZE			0x00400000
#define PF_NO_SETAFFINITY		0x04000000
#define PF_BLOCK_TS			0x20000000	/* the block plug's cached time is set */

/*
 * Thread flags (thread_info.flags), set and cleared atomically by any CPU.  The need-resched
 * bits are the scheduler's requests (immediate, and lazy: at the next return to user space or
 * tick); an idle task that polls its flags sets TIF_POLLING_NRFLAG, so that a request needs no
 * interrupt to reach it.
 */
#define TIF_NOTIFY_RESUME		0
#define TIF_SIGPENDING			1
#define TIF_NOTIFY_SIGNAL		2
#define TIF_MEMDIE			3
#define TIF_NEED_RESCHED		4
#define TIF_NEED_RESCHED_LAZY		5
#define TIF_POLLING_NRFLAG		6

#define _TIF_NEED_RESCHED		(1UL << TIF_NEED_RESCHED)
#define _TIF_NEED_RESCHED_LAZY		(1UL << TIF_NEED_RESCHED_LAZY)
#define _TIF_POLLING_NRFLAG		(1UL << TIF_POLLING_NRFLAG)

/* The end of a task's stack (its lowest word) holds this while the stack has not overflowed. */
#define STACK_END_MAGIC			0x57AC6E9D

#define TASK_COMM_LEN			16

/* Signals the sleeping code tests for. */
#ifndef SIGINT
#define SIGINT				2
#endif
#ifndef SIGKILL
#define SIGKILL				9
#endif
#undef sigmask			/* the host C library's, in host test files */
#define sigmask(sig)			(1UL << ((sig) - 1))

struct task_struct;
struct mutex;

struct thread_info {
	unsigned long flags;		/* TIF_* bits */
	u32 cpu;			/* the processor the task runs on (or last ran on) */
};

/* A task's link in a deferred wake-up list (see <norvu/wake_q.h>). */
struct wake_q_node {
	struct wake_q_node *next;
};

/* The pending signals: one bit per signal number, sigmask(sig). */
struct sigpending {
	unsigned long signal;
};

/* A weight and its cached inverse (see the fair class). */
struct load_weight {
	unsigned long weight;
	u32 inv_weight;
};

/* Per-entity load tracking: geometric sums of runnable, running and load time. */
struct sched_avg {
	u64 last_update_time;
	u64 load_sum;
	u64 runnable_sum;
	u32 util_sum;
	u32 period_contrib;
	unsigned long load_avg;
	unsigned long runnable_avg;
	unsigned long util_avg;
	unsigned int util_est;
} __aligned(64);

/* Scheduler statistics of one entity (kept while statistics are switched on). */
struct sched_statistics {
	u64 wait_start;
	u64 wait_max;
	u64 wait_count;
	u64 wait_sum;
	u64 iowait_count;
	u64 iowait_sum;
	u64 sleep_start;
	u64 sleep_max;
	s64 sum_sleep_runtime;
	u64 block_start;
	u64 block_max;
	s64 sum_block_runtime;
	s64 exec_max;
	u64 slice_max;
	u64 nr_migrations_cold;
	u64 nr_failed_migrations_affine;
	u64 nr_failed_migrations_running;
	u64 nr_failed_migrations_hot;
	u64 nr_forced_migrations;
	u64 nr_wakeups;
	u64 nr_wakeups_sync;
	u64 nr_wakeups_migrate;
	u64 nr_wakeups_local;
	u64 nr_wakeups_remote;
	u64 nr_wakeups_affine;
	u64 nr_wakeups_affine_attempts;
	u64 nr_wakeups_passive;
	u64 nr_wakeups_idle;
};

struct cfs_rq;

/* A schedulable entity of the fair class: a task, or a group's queue one level down. */
struct sched_entity {
	struct load_weight load;
	struct rb_node run_node;
	u64 deadline;
	u64 min_vruntime;
	u64 min_slice;
	u64 max_slice;
	struct list_head group_node;
	unsigned char on_rq;
	unsigned char sched_delayed;
	unsigned char rel_deadline;
	unsigned char custom_slice;
	u64 exec_start;
	u64 sum_exec_runtime;
	u64 prev_sum_exec_runtime;
	u64 vruntime;
	s64 vlag;
	u64 vprot;
	u64 slice;
	u64 nr_migrations;
	int depth;
	struct sched_entity *parent;
	struct cfs_rq *cfs_rq;		/* the queue the entity is queued on */
	struct cfs_rq *my_q;		/* a group entity's own queue; NULL for a task */
	unsigned long runnable_weight;
	struct sched_avg avg;
};

/* The real-time class's entity. */
struct sched_rt_entity {
	struct list_head run_list;
	unsigned long timeout;
	unsigned long watchdog_stamp;
	unsigned int time_slice;
	unsigned short on_rq;
	unsigned short on_list;
	struct sched_rt_entity *back;
};

struct rq;
struct task_struct;

/* The deadline class's entity (also the deadline servers of other classes). */
struct sched_dl_entity {
	struct rb_node rb_node;
	u64 dl_runtime;
	u64 dl_deadline;
	u64 dl_period;
	u64 dl_bw;
	u64 dl_density;
	s64 runtime;
	u64 deadline;
	unsigned int flags;
	unsigned int dl_throttled : 1;
	unsigned int dl_yielded : 1;
	unsigned int dl_non_contending : 1;
	unsigned int dl_overrun : 1;
	unsigned int dl_server : 1;
	unsigned int dl_server_active : 1;
	unsigned int dl_defer : 1;
	unsigned int dl_defer_armed : 1;
	unsigned int dl_defer_running : 1;
	struct rq *rq;				/* a server's run queue */
	struct task_struct *(*server_pick_task)(struct sched_dl_entity *dl_se);
	struct sched_dl_entity *pi_se;		/* the entity whose parameters are in force */
};

/* Run-delay statistics of a task (also kept for a whole CPU). */
struct sched_info {
	unsigned long pcount;			/* times run on a CPU */
	unsigned long long run_delay;		/* time spent waiting on a run queue */
	unsigned long long max_run_delay;
	unsigned long long min_run_delay;
	unsigned long long last_arrival;	/* when last run on a CPU */
	unsigned long long last_queued;		/* when queued to wait; 0 while not waiting */
};

struct sched_class;
struct task_group;
struct set_affinity_pending;
struct blk_plug;
struct task_delay_info;
struct rseq;

struct task_struct {
	struct thread_info thread_info;	/* first: the entry code finds it at the task */
	unsigned int __state;		/* TASK_* */
	unsigned int saved_state;	/* kept aside while waiting for a sleeping lock or frozen */
	void *stack;			/* the kernel stack (THREAD_SIZE bytes) */
	refcount_t usage;
	unsigned int flags;		/* PF_* */
	int on_cpu;			/* 1 from the pick until the switch-out has completed */
	struct __call_single_node wake_entry;	/* on the target CPU's wake list */
	unsigned int wakee_flips;
	unsigned long wakee_flip_decay_ts;
	struct task_struct *last_wakee;
	int recent_used_cpu;
	int wake_cpu;			/* the CPU to prefer at the next wake-up */
	int on_rq;			/* 0, ON_RQ_QUEUED or ON_RQ_MIGRATING */
	int prio;			/* effective priority */
	int static_prio;		/* from the nice value */
	int normal_prio;		/* from policy and static priority */
	unsigned int rt_priority;	/* 1..99 */
	struct sched_entity se;
	struct sched_rt_entity rt;
	struct sched_dl_entity dl;
	struct sched_dl_entity *dl_server;	/* the server the task was picked through */
	const struct sched_class *sched_class;
	struct task_group *sched_task_group;
	struct sched_statistics stats;
	struct hlist_head preempt_notifiers;
	unsigned int policy;
	int nr_cpus_allowed;
	const struct cpumask *cpus_ptr;	/* the mask in force */
	struct cpumask *user_cpus_ptr;	/* the mask user space asked for, or NULL */
	struct cpumask cpus_mask;	/* the task's own mask */
	struct set_affinity_pending *migration_pending;
	unsigned short migration_disabled;
	unsigned short migration_flags;
	struct sched_info sched_info;
	struct mm_struct *mm;		/* the user address space; NULL in kernel threads */
	struct mm_struct *active_mm;	/* the address space in use (borrowed by kernel threads) */
	int exit_state;
	/* Written under the scheduler's locks only. */
	unsigned sched_reset_on_fork : 1;
	unsigned sched_contributes_to_load : 1;
	unsigned sched_migrated : 1;
	/* Written by wakers, under pi_lock: a word of its own. */
	unsigned : 0;
	unsigned sched_remote_wakeup : 1;
	/* Written by the task itself. */
	unsigned : 0;
	unsigned in_iowait : 1;
	unsigned in_memstall : 1;
	unsigned int psi_flags;
	unsigned long nvcsw;		/* voluntary context switches */
	unsigned long nivcsw;		/* involuntary context switches */
	raw_spinlock_t pi_lock;		/* serialises wake-ups and affinity changes of this task */
	struct wake_q_node wake_q;
	struct task_struct *pi_top_task;
	struct mutex *blocked_on;	/* the mutex the task waits for */
	unsigned long blocker;		/* hung-task record: lock address | lock type */
	struct blk_plug *plug;
	struct task_delay_info *delays;	/* delay accounting, or NULL */
	struct rseq __user *rseq;	/* the registered restartable-sequences area, or NULL */
	unsigned long rseq_event_mask;	/* events that may abort a running sequence */
	int mm_cid;			/* concurrency ID in the address space, or -1 */
	int last_mm_cid;		/* the last one it had */
	int migrate_from_cpu;
	int mm_cid_active;		/* the task takes part in concurrency IDs */
	unsigned long core_cookie;	/* core scheduling: tasks that may share a core */
	struct rb_node core_node;	/* on the core tree while queued with a cookie */
	unsigned int core_occupation;
	struct sigpending pending;
	int __user *set_child_tid;
	u64 timer_slack_ns;
	u64 default_timer_slack_ns;
	int pid;
	char comm[TASK_COMM_LEN];
	struct callback_head rcu;
	int pagefault_disabled;
	void *worker_private;		/* a kernel thread's record (struct kthread) */
	struct thread_struct thread;	/* the architecture's register state: last */
};

/* The kinds of lock a task can be blocked on, in the low two bits of blocker. */
#define BLOCKER_TYPE_MUTEX		0x0UL
#define BLOCKER_TYPE_SEM		0x1UL
#define BLOCKER_TYPE_RWSEM_READER	0x2UL
#define BLOCKER_TYPE_RWSEM_WRITER	0x3UL
#define BLOCKER_TYPE_MASK		0x3UL

extern struct task_struct init_task;

/* Accessors of fields that other tasks read while the owner changes them. */
#define task_field_read(p, field)	__atomic_load_n(&(p)->field, __ATOMIC_RELAXED)
#define task_field_write(p, field, v)	__atomic_store_n(&(p)->field, (v), __ATOMIC_RELAXED)

/* The current task. */
#ifdef NORVU_HOST
struct task_struct *get_current(void);
#else
DECLARE_PER_CPU(struct task_struct *, current_task);

static __always_inline struct task_struct *get_current(void)
{
	return this_cpu_read(current_task);
}
#endif

#define current		get_current()

static inline int task_cpu(const struct task_struct *p)
{
	return __atomic_load_n(&p->thread_info.cpu, __ATOMIC_RELAXED);
}

/* Task references: the last put frees the task. */
void __put_task_struct(struct task_struct *t);

static inline struct task_struct *get_task_struct(struct task_struct *t)
{
	refcount_inc(&t->usage);
	return t;
}

static inline void put_task_struct(struct task_struct *t)
{
	if (refcount_dec_and_test(&t->usage))
		__put_task_struct(t);
}

/* Thread flags: atomic, since wakers and signal senders change other tasks' flags. */
static inline void set_tsk_thread_flag(struct task_struct *t, int flag)
{
	__atomic_fetch_or(&t->thread_info.flags, 1UL << flag, __ATOMIC_SEQ_CST);
}

static inline void clear_tsk_thread_flag(struct task_struct *t, int flag)
{
	__atomic_fetch_and(&t->thread_info.flags, ~(1UL << flag), __ATOMIC_SEQ_CST);
}

static inline bool test_tsk_thread_flag(struct task_struct *t, int flag)
{
	return (__atomic_load_n(&t->thread_info.flags, __ATOMIC_RELAXED) >> flag) & 1;
}

static inline void set_tsk_need_resched(struct task_struct *t)
{
	set_tsk_thread_flag(t, TIF_NEED_RESCHED);
}

static inline void clear_tsk_need_resched(struct task_struct *t)
{
	clear_tsk_thread_flag(t, TIF_NEED_RESCHED);
}

static inline bool test_tsk_need_resched(struct task_struct *t)
{
	return test_tsk_thread_flag(t, TIF_NEED_RESCHED);
}

/* The scheduler wants the processor back. */
static __always_inline bool need_resched(void)
{
	return unlikely(test_tsk_need_resched(current));
}

/*
 * Signals (the least that sleeping code needs: pending bits and the pending flags).  A
 * notification (TIF_NOTIFY_SIGNAL) ends interruptible sleeps as a pending signal does.
 */
static inline int task_sigpending(struct task_struct *p)
{
	return unlikely(test_tsk_thread_flag(p, TIF_SIGPENDING));
}

static inline int signal_pending(struct task_struct *p)
{
	if (unlikely(test_tsk_thread_flag(p, TIF_NOTIFY_SIGNAL)))
		return 1;
	return task_sigpending(p);
}

static inline int __fatal_signal_pending(struct task_struct *p)
{
	return unlikely((__atomic_load_n(&p->pending.signal, __ATOMIC_RELAXED) &
			 sigmask(SIGKILL)) != 0);
}

static inline int fatal_signal_pending(struct task_struct *p)
{
	return signal_pending(p) && __fatal_signal_pending(p);
}

/* Whether a task sleeping in @state is to be woken by its pending signals. */
static inline int signal_pending_state(unsigned int state, struct task_struct *p)
{
	if (!(state & (TASK_INTERRUPTIBLE | TASK_WAKEKILL)))
		return 0;
	if (!signal_pending(p))
		return 0;
	return (state & TASK_INTERRUPTIBLE) || __fatal_signal_pending(p);
}

/* Marks @sig pending for @t and wakes it if its sleep admits the signal. */
void send_sig_pending(struct task_struct *t, int sig);
/* Forgets every pending signal of @t. */
void flush_signals(struct task_struct *t);

/* Priorities. */
static inline bool rt_or_dl_prio(int prio)
{
	return unlikely(prio < MAX_RT_PRIO);
}

static inline bool rt_or_dl_task(struct task_struct *p)
{
	return rt_or_dl_prio(__atomic_load_n(&p->prio, __ATOMIC_RELAXED));
}

/*
 * Setting the current task's state before a sleep: set_current_state() orders the store
 * before the condition the caller then tests (a full barrier), so that a waker that changes
 * the condition and then wakes the task cannot be missed.
 */
/*
 * Each store is first reported to the task-state trace point, and only while that trace point
 * has listeners: with its key off the store is not instrumented.
 */
inline DEFINE_STATIC_KEY_FALSE(sched_set_state_tp_key);
void __trace_set_current_state(int state_value);

#define __set_current_state(state_value) ({					\
	unsigned int __scs_state = (unsigned int)(state_value);			\
	if (static_branch_unlikely(&sched_set_state_tp_key))			\
		__trace_set_current_state((int)__scs_state);			\
	__atomic_store_n(&current->__state, __scs_state, __ATOMIC_RELAXED);	\
})
#define set_current_state(state_value) ({					\
	unsigned int __scs_state = (unsigned int)(state_value);			\
	if (static_branch_unlikely(&sched_set_state_tp_key))			\
		__trace_set_current_state((int)__scs_state);			\
	(void)__xchg_order(&current->__state, __scs_state, __ATOMIC_SEQ_CST);	\
})

static inline unsigned int task_state(struct task_struct *p)
{
	return __atomic_load_n(&p->__state, __ATOMIC_RELAXED);
}

/* Whether @p runs on a processor now. */
#ifdef NORVU_HOST
static inline bool task_curr(const struct task_struct *p)
{
	return __atomic_load_n(&p->on_cpu, __ATOMIC_RELAXED) != 0;
}
#else
bool task_curr(const struct task_struct *p);
#endif
struct task_struct *curr_task(int cpu);

/* Keep the current task on this CPU (nesting); it may still be preempted. */
void migrate_disable(void);
void migrate_enable(void);

/* Giving up the processor. */
void schedule(void);
void schedule_preempt_disabled(void);
long schedule_timeout(long timeout);
long schedule_timeout_interruptible(long timeout);
long schedule_timeout_killable(long timeout);
long schedule_timeout_uninterruptible(long timeout);
long schedule_timeout_idle(long timeout);
void schedule_idle(void);
void preempt_schedule(void);
void preempt_schedule_notrace(void);
int io_schedule_prepare(void);
void io_schedule_finish(int token);
void io_schedule(void);
long io_schedule_timeout(long timeout);

/* Voluntary preemption points: 1 when the processor was given up (or the lock dropped). */
struct spinlock;
struct rwlock;
int __cond_resched(void);
int __cond_resched_lock(struct spinlock *lock);
int __cond_resched_rwlock_read(struct rwlock *lock);
int __cond_resched_rwlock_write(struct rwlock *lock);
#define cond_resched()	__cond_resched()
#define might_resched()	do { } while (0)
#define might_sleep()	might_resched()

/* Wake-ups: 1 when the task was woken, 0 when its state did not match (it was not asleep). */
int try_to_wake_up(struct task_struct *p, unsigned int state, int wake_flags);
int wake_up_process(struct task_struct *p);
int wake_up_state(struct task_struct *p, unsigned int state);
/* Makes @p, running on another processor, pass through the kernel's exit path soon. */
void kick_process(struct task_struct *p);
/* Makes @cpu's idle task look for work, if it runs the idle task. */
void wake_up_if_idle(int cpu);
/* Runs the wake-ups other processors handed to this one (reschedule interrupt, idle loop). */
void scheduler_ipi(void);
/* 1 when @cpu runs its idle task with nothing queued and no wake-up pending. */
int idle_cpu(int cpu);
