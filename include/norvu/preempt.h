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

DECLARE_PER_CPU(int, __preempt_count);

static __always_inline int preempt_count(void)
{
	return raw_cpu_read(__preempt_count);
}

static __always_inline void preempt_count_add(int val)
{
	raw_cpu_add(__preempt_count, val);
}

static __always_inline void preempt_count_sub(int val)
{
	raw_cpu_sub(__preempt_count, val);
}

#define preempt_count_inc()	preempt_count_add(PREEMPT_OFFSET)
#define preempt_count_dec()	preempt_count_sub(PREEMPT_OFFSET)

/* Drops one level of preemption disabling; true when none is left. */
static __always_inline bool __preempt_count_dec_and_test(void)
{
	preempt_count_dec();
	return preempt_count() == 0;
}

/* The last enable with a reschedule pending lets the scheduler run (preempt_schedule()). */
#define preempt_disable()		do { preempt_count_inc(); barrier(); } while (0)
#define preempt_enable_no_resched()	do { barrier(); preempt_count_dec(); } while (0)
#define preempt_enable()							\
	do {									\
		barrier();							\
		if (__preempt_count_dec_and_test() && need_resched())		\
			preempt_schedule();					\
	} while (0)
#define preempt_check_resched()							\
	do {									\
		if (need_resched())						\
			preempt_schedule();					\
	} while (0)
#define preempt_disable_notrace()	preempt_disable()
#define preempt_enable_notrace()	preempt_enable()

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
