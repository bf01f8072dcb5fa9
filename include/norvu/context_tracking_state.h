/*
 * The per-CPU context-tracking record: which context the CPU is in and whether RCU is watching
 * it.  The state word holds the context in bits 0-1 and, from bit 2 up, the RCU-watching
 * counter, advanced by 4 at every transition into or out of watching: RCU watches the CPU
 * exactly when bit 2 is set, and two snapshots with different counters prove that the CPU
 * passed through an extended quiescent state in between.
 */
#pragma once

#include <norvu/atomic.h>
#include <norvu/percpu.h>

enum ctx_state {
	CT_STATE_DISABLED = -1,	/* returned only */
	CT_STATE_KERNEL = 0,
	CT_STATE_IDLE = 1,
	CT_STATE_USER = 2,	/* defined, never entered: tracking is built for idle only */
	CT_STATE_GUEST = 3,
	CT_STATE_MAX = 4,
};

#define CT_STATE_MASK		(CT_STATE_MAX - 1)
#define CT_RCU_WATCHING		CT_STATE_MAX
#define CT_RCU_WATCHING_MASK	(~CT_STATE_MASK)

/* nmi_nesting while the CPU is not idle and no handler interrupted an idle period. */
#define CT_NESTING_IRQ_NONIDLE	((__LONG_MAX__ / 2) + 1)

static_assert(CT_NESTING_IRQ_NONIDLE == 0x4000000000000000L);

struct context_tracking {
	atomic_t state;
	long nesting;		/* process-level non-idle nesting: 1 in the kernel, 0 idle */
	long nmi_nesting;	/* interrupt and NMI nesting while idle */
};

DECLARE_PER_CPU(struct context_tracking, context_tracking);

/* The watching counter (context bits cleared) of this CPU and of any CPU. */
static __always_inline int ct_rcu_watching(void)
{
	return atomic_read(this_cpu_ptr(&context_tracking.state)) & CT_RCU_WATCHING_MASK;
}

static __always_inline int ct_rcu_watching_cpu(int cpu)
{
	return atomic_read(&per_cpu_ptr(&context_tracking, cpu)->state) & CT_RCU_WATCHING_MASK;
}

static __always_inline int ct_rcu_watching_cpu_acquire(int cpu)
{
	return atomic_read_acquire(&per_cpu_ptr(&context_tracking, cpu)->state) &
	       CT_RCU_WATCHING_MASK;
}

static __always_inline long ct_nesting(void)
{
	return __this_cpu_read(context_tracking.nesting);
}

static __always_inline long ct_nesting_cpu(int cpu)
{
	return per_cpu_ptr(&context_tracking, cpu)->nesting;
}

static __always_inline long ct_nmi_nesting(void)
{
	return __this_cpu_read(context_tracking.nmi_nesting);
}

static __always_inline long ct_nmi_nesting_cpu(int cpu)
{
	return per_cpu_ptr(&context_tracking, cpu)->nmi_nesting;
}

static __always_inline int ct_state_cpu(int cpu)
{
	return atomic_read(&per_cpu_ptr(&context_tracking, cpu)->state) & CT_STATE_MASK;
}

/* Whether RCU watches the current CPU. */
static __always_inline bool rcu_is_watching_curr_cpu(void)
{
	return ct_rcu_watching() & CT_RCU_WATCHING;
}

/* Whether a snapshot of the state word shows the CPU in an extended quiescent state. */
static inline bool rcu_watching_snap_in_eqs(int snap)
{
	return !(snap & CT_RCU_WATCHING);
}

/* Whether the CPU passed through a quiescent state since @snap (its counter moved). */
static inline bool rcu_watching_snap_stopped_since(int cpu, int snap)
{
	return snap != ct_rcu_watching_cpu_acquire(cpu);
}
