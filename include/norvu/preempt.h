/*
 * The preemption count of each processor: preemption, softirq and hard-interrupt nesting in
 * one per-CPU word.  Code runs atomically (may not sleep) while it is non-zero.
 */
#pragma once

#include <norvu/compiler.h>
#include <norvu/percpu.h>
#include <norvu/irqflags.h>
#include <norvu/sched.h>

#define PREEMPT_OFFSET		0x1
#define PREEMPT_MASK		0xff
#define SOFTIRQ_OFFSET		0x100
#define SOFTIRQ_DISABLE_OFFSET	(2 * SOFTIRQ_OFFSET)
#define SOFTIRQ_MASK		0xff00
#define HARDIRQ_OFFSET		0x10000
#define HARDIRQ_MASK		0xf0000
#define NMI_OFFSET		0x100000
#define NMI_MASK		0xf00000

/* What a spinlock's _bh forms add: softirqs and preemption off in one step. */
#define SOFTIRQ_LOCK_OFFSET	(SOFTIRQ_DISABLE_OFFSET + PREEMPT_OFFSET)

/*
 * The top bit of the word is an inverted copy of the current task's TIF_NEED_RESCHED: set
 * while no reschedule is pending.  A test of the whole word against 0 (or against the count a
 * caller holds) tells at once that preemption is allowed and requested.
 */
#define PREEMPT_NEED_RESCHED	0x80000000u
#define PREEMPT_ENABLED		PREEMPT_NEED_RESCHED
#define PREEMPT_DISABLED	(PREEMPT_OFFSET + PREEMPT_ENABLED)
/* A processor starts with nothing disabled and nothing pending. */
#define INIT_PREEMPT_COUNT	PREEMPT_ENABLED
/* A new task starts inside the schedule loop (its caller's disable and the run-queue lock). */
#define FORK_PREEMPT_COUNT	(2 * PREEMPT_OFFSET + PREEMPT_ENABLED)

DECLARE_PER_CPU(int, __preempt_count);

/* The whole word (need-resched bit included); changed only by this processor. */
static __always_inline unsigned int *__preempt_count_ptr(void)
{
	return (unsigned int *)raw_cpu_ptr(&__preempt_count);
}

static __always_inline int preempt_count(void)
{
	return (int)(__atomic_load_n(__preempt_count_ptr(), __ATOMIC_RELAXED) &
		     ~PREEMPT_NEED_RESCHED);
}

/* Sets the count, keeping the need-resched bit. */
static __always_inline void preempt_count_set(int pc)
{
	unsigned int *p = __preempt_count_ptr();
	unsigned int old = __atomic_load_n(p, __ATOMIC_RELAXED), val;

	do {
		val = (old & PREEMPT_NEED_RESCHED) | ((unsigned int)pc & ~PREEMPT_NEED_RESCHED);
	} while (!__atomic_compare_exchange_n(p, &old, val, false, __ATOMIC_RELAXED,
					      __ATOMIC_RELAXED));
}

/* Single read-modify-write instructions: an interrupt may change the bit in between. */
static __always_inline void set_preempt_need_resched(void)
{
	__atomic_fetch_and(__preempt_count_ptr(), ~PREEMPT_NEED_RESCHED, __ATOMIC_RELAXED);
}

static __always_inline void clear_preempt_need_resched(void)
{
	__atomic_fetch_or(__preempt_count_ptr(), PREEMPT_NEED_RESCHED, __ATOMIC_RELAXED);
}

static __always_inline bool test_preempt_need_resched(void)
{
	return !(__atomic_load_n(__preempt_count_ptr(), __ATOMIC_RELAXED) & PREEMPT_NEED_RESCHED);
}

static __always_inline void preempt_count_add(int val)
{
	__atomic_fetch_add(__preempt_count_ptr(), (unsigned int)val, __ATOMIC_RELAXED);
}

static __always_inline void preempt_count_sub(int val)
{
	__atomic_fetch_sub(__preempt_count_ptr(), (unsigned int)val, __ATOMIC_RELAXED);
}

#define preempt_count_inc()	preempt_count_add(PREEMPT_OFFSET)
#define preempt_count_dec()	preempt_count_sub(PREEMPT_OFFSET)

/* Drops one level of disabling; true when none is left and a reschedule is pending. */
static __always_inline bool __preempt_count_dec_and_test(void)
{
	return __atomic_sub_fetch(__preempt_count_ptr(), 1u, __ATOMIC_RELAXED) == 0;
}

/* Whether the caller, holding @offset of the count, should reschedule now. */
static __always_inline bool should_resched(int offset)
{
	return __atomic_load_n(__preempt_count_ptr(), __ATOMIC_RELAXED) == (unsigned int)offset;
}

/* The last enable with a reschedule pending lets the scheduler run (preempt_schedule()). */
#define preempt_disable()		do { preempt_count_inc(); barrier(); } while (0)
#define preempt_enable_no_resched()	do { barrier(); preempt_count_dec(); } while (0)
#define preempt_enable()							\
	do {									\
		barrier();							\
		if (unlikely(__preempt_count_dec_and_test()))			\
			preempt_schedule();					\
	} while (0)
#define preempt_check_resched()							\
	do {									\
		if (should_resched(0))						\
			preempt_schedule();					\
	} while (0)
#define preempt_disable_notrace()	preempt_disable()
#define preempt_enable_notrace()	preempt_enable()
#define preempt_enable_no_resched_notrace()	preempt_enable_no_resched()

/* The current processor, with preemption disabled until put_cpu(). */
#define get_cpu()	({ preempt_disable(); smp_processor_id(); })
#define put_cpu()	preempt_enable()

#define nmi_count()		(preempt_count() & NMI_MASK)
#define hardirq_count()		(preempt_count() & HARDIRQ_MASK)
#define softirq_count()		(preempt_count() & SOFTIRQ_MASK)
#define irq_count()		(nmi_count() | hardirq_count() | softirq_count())

#define in_nmi()		(nmi_count())
#define in_hardirq()		(hardirq_count())
#define in_serving_softirq()	(softirq_count() & SOFTIRQ_OFFSET)
#define in_softirq()		(softirq_count())
#define in_interrupt()		(irq_count())
#define in_task()		(!(nmi_count() | hardirq_count() | in_serving_softirq()))
#define in_atomic()		(preempt_count() != 0)
#define preemptible()		(preempt_count() == 0 && !irqs_disabled())

/*
 * Preempt notifiers: a subsystem follows its task on and off the processor.  sched_out() runs
 * before the switch away (with the task that comes next), sched_in() after the switch back.
 */
struct preempt_notifier;
struct preempt_ops {
	void (*sched_in)(struct preempt_notifier *notifier, int cpu);
	void (*sched_out)(struct preempt_notifier *notifier, struct task_struct *next);
};

struct preempt_notifier {
	struct hlist_node link;
	struct preempt_ops *ops;
};

void preempt_notifier_inc(void);
void preempt_notifier_dec(void);
void preempt_notifier_register(struct preempt_notifier *notifier);
void preempt_notifier_unregister(struct preempt_notifier *notifier);

static inline void preempt_notifier_init(struct preempt_notifier *notifier,
					 struct preempt_ops *ops)
{
	INIT_HLIST_NODE(&notifier->link);
	notifier->ops = ops;
}
