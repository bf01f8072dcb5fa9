/*
 * Tasks as the scheduler sees them: the task structure's scheduling fields, the current task,
 * sleep states, and the calls that give up the processor and wake tasks.
 *
 * The scheduler proper is not built yet.  Its entry points keep their final meaning: a task
 * that set a sleep state and calls schedule() does not return until somebody wakes it (sets
 * its state back to running) or, in an interruptible state, a signal is pending.  Until run
 * queues exist the waiting task keeps its processor and polls its state.  In the kernel image
 * there is one task, init_task; in host builds every thread that runs kernel code is a task of
 * its own, so that the lock hand-over and wake-up protocols run between real threads.
 */
#pragma once

#include <norvu/compiler.h>
#include <norvu/types.h>
#include <norvu/atomic.h>
#include <norvu/barrier.h>
#include <norvu/percpu.h>
#include <norvu/refcount.h>
#include <norvu/spinlock_types.h>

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
#define TASK_FREEZABLE			0x00002000

#define TASK_KILLABLE			(TASK_WAKEKILL | TASK_UNINTERRUPTIBLE)
#define TASK_IDLE			(TASK_UNINTERRUPTIBLE | TASK_NOLOAD)
#define TASK_NORMAL			(TASK_INTERRUPTIBLE | TASK_UNINTERRUPTIBLE)

static_assert(TASK_KILLABLE == 0x102);

#define MAX_SCHEDULE_TIMEOUT		__LONG_MAX__

/* Priorities: 0..99 real time, 100..139 normal (nice -20..19), below 0 deadline. */
#define MAX_RT_PRIO			100
#define MAX_PRIO			(MAX_RT_PRIO + 40)
#define DEFAULT_PRIO			(MAX_RT_PRIO + 20)

/* Task flags (flags). */
#define PF_IDLE				0x00000002
#define PF_KTHREAD			0x00200000

/* Thread flags (thread_info.flags). */
#define TIF_SIGPENDING			2
#define TIF_NEED_RESCHED		3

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

struct task_struct {
	struct thread_info thread_info;	/* first: the entry code finds it at the task */
	unsigned int __state;		/* TASK_* */
	refcount_t usage;
	unsigned int flags;		/* PF_* */
	int on_cpu;			/* running on a processor now */
	int on_rq;
	int wake_cpu;
	int prio;
	int static_prio;
	int normal_prio;
	unsigned int policy;
	raw_spinlock_t pi_lock;		/* serialises wake-ups of this task */
	struct wake_q_node wake_q;
	struct mutex *blocked_on;	/* the mutex the task waits for */
	unsigned long blocker;		/* hung-task record: lock address | lock type */
	struct sigpending pending;
	struct mm_struct *mm;		/* the user address space; NULL in kernel threads */
	int pid;
	char comm[TASK_COMM_LEN];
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

/* Signals (the least that sleeping code needs: pending bits and the pending flag). */
static inline int signal_pending(struct task_struct *p)
{
	return unlikely(test_tsk_thread_flag(p, TIF_SIGPENDING));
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
#define __set_current_state(state_value)					\
	__atomic_store_n(&current->__state, (unsigned int)(state_value), __ATOMIC_RELAXED)
#define set_current_state(state_value)						\
	((void)__xchg_order(&current->__state, (unsigned int)(state_value), __ATOMIC_SEQ_CST))

static inline unsigned int task_state(struct task_struct *p)
{
	return __atomic_load_n(&p->__state, __ATOMIC_RELAXED);
}

/* Whether @p runs on a processor now. */
static inline bool task_curr(const struct task_struct *p)
{
	return __atomic_load_n(&p->on_cpu, __ATOMIC_RELAXED) != 0;
}

/* Giving up the processor. */
void schedule(void);
void schedule_preempt_disabled(void);
long schedule_timeout(long timeout);
long schedule_timeout_interruptible(long timeout);
long schedule_timeout_killable(long timeout);
long schedule_timeout_uninterruptible(long timeout);
void preempt_schedule(void);
int io_schedule_prepare(void);
void io_schedule_finish(int token);
void io_schedule(void);

/* Voluntary preemption points. */
int __cond_resched(void);
#define cond_resched()	__cond_resched()
#define might_resched()	do { } while (0)
#define might_sleep()	might_resched()

/* Wake-ups: 1 when the task was woken, 0 when its state did not match (it was not asleep). */
int try_to_wake_up(struct task_struct *p, unsigned int state, int wake_flags);
int wake_up_process(struct task_struct *p);
int wake_up_state(struct task_struct *p, unsigned int state);
