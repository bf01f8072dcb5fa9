/*
 * Resource control's part in the context switch: the class of service (closid) and the
 * monitoring id (rmid) of the running task live in this CPU's PQR_ASSOC register.  The
 * register is written only when the pair changes, and only once resource control is enabled
 * (rdt_enable_key).  Tasks do not carry groups of their own yet: every task runs with the
 * CPU's default pair.
 */
#pragma once

#include <norvu/compiler.h>
#include <norvu/jump_label.h>
#include <norvu/percpu.h>
#include <norvu/types.h>
#include <arch/msr.h>

#define MSR_IA32_PQR_ASSOC	0x0c8f

struct task_struct;

/* This CPU's PQR_ASSOC as last written, and the pair of its default group. */
struct resctrl_pqr_state {
	u32 cur_rmid;
	u32 cur_closid;
	u32 default_rmid;
	u32 default_closid;
};

DECLARE_PER_CPU(struct resctrl_pqr_state, pqr_state);
DECLARE_STATIC_KEY_FALSE(rdt_enable_key);

static inline void __resctrl_sched_in(struct task_struct *tsk)
{
	struct resctrl_pqr_state *state = this_cpu_ptr(&pqr_state);
	u32 closid = READ_ONCE(state->default_closid);
	u32 rmid = READ_ONCE(state->default_rmid);

	(void)tsk;
	if (closid != state->cur_closid || rmid != state->cur_rmid) {
		state->cur_closid = closid;
		state->cur_rmid = rmid;
		wrmsr(MSR_IA32_PQR_ASSOC, rmid, closid);
	}
}

/* Called with interrupts off by the switch for the incoming task. */
static inline void resctrl_arch_sched_in(struct task_struct *tsk)
{
	if (static_branch_likely(&rdt_enable_key))
		__resctrl_sched_in(tsk);
}
