/*
 * Context tracking for idle.  Transitions change the state word only by atomic add-and-return
 * (a full barrier), which orders the RCU read-side accesses before and after a transition
 * against the grace-period machinery reading the word from other CPUs.  The nesting counts
 * are written only by their own CPU, with interrupts disabled.
 */
#include <norvu/context_tracking.h>
#include <norvu/bug.h>
#include <norvu/irqflags.h>

DEFINE_PER_CPU(struct context_tracking, context_tracking) = {
	.state = ATOMIC_INIT(CT_RCU_WATCHING),
	.nesting = 1,
	.nmi_nesting = CT_NESTING_IRQ_NONIDLE,
};

static __always_inline struct context_tracking *this_ct(void)
{
	return this_cpu_ptr(&context_tracking);
}

/* Adds @offset to this CPU's state word (fully ordered); returns the new value. */
static __always_inline int ct_state_inc(int offset)
{
	return atomic_add_return(offset, &this_ct()->state);
}

/* RCU stops watching: the counter advances, bit 2 clears, the context becomes idle. */
static void ct_kernel_exit_state(int offset)
{
	int seq = ct_state_inc(offset);

	WARN_ON_ONCE(seq & CT_RCU_WATCHING);
}

/* RCU watches again. */
static void ct_kernel_enter_state(int offset)
{
	int seq = ct_state_inc(offset);

	WARN_ON_ONCE(!(seq & CT_RCU_WATCHING));
}

void ct_idle_enter(void)
{
	struct context_tracking *ct = this_ct();

	WARN_ON_ONCE(ct->nmi_nesting != CT_NESTING_IRQ_NONIDLE);

	/*
	 * A nested entry only unnests: the CPU stays out of idle, so its interrupt nesting keeps
	 * the not-idle mark (clearing it here would make the next real idle entry warn).
	 */
	if (ct->nesting != 1) {
		WRITE_ONCE(ct->nesting, ct->nesting - 1);
		return;
	}

	WRITE_ONCE(ct->nmi_nesting, 0);
	/* (A deferred quiescent state of the current task would be reported here.) */
	WRITE_ONCE(ct->nesting, 0);
	ct_kernel_exit_state(CT_RCU_WATCHING + CT_STATE_IDLE);
}

void ct_idle_exit(void)
{
	struct context_tracking *ct;
	unsigned long flags;

	local_irq_save(flags);
	ct = this_ct();
	if (ct->nesting) {
		WRITE_ONCE(ct->nesting, ct->nesting + 1);
		local_irq_restore(flags);
		return;
	}
	ct_kernel_enter_state(CT_RCU_WATCHING - CT_STATE_IDLE);
	WRITE_ONCE(ct->nesting, 1);
	WARN_ON_ONCE(ct->nmi_nesting);
	WRITE_ONCE(ct->nmi_nesting, CT_NESTING_IRQ_NONIDLE);
	local_irq_restore(flags);
}

void ct_nmi_enter(void)
{
	struct context_tracking *ct = this_ct();
	long incby = 2;

	WARN_ON_ONCE(ct->nmi_nesting < 0);

	/* An idle CPU: RCU must watch while the handler runs. */
	if (!rcu_is_watching_curr_cpu()) {
		ct_kernel_enter_state(CT_RCU_WATCHING);
		incby = 1;
	}
	WRITE_ONCE(ct->nmi_nesting, ct->nmi_nesting + incby);
}

void ct_nmi_exit(void)
{
	struct context_tracking *ct = this_ct();

	WARN_ON_ONCE(ct->nmi_nesting <= 0);
	WARN_ON_ONCE(!rcu_is_watching_curr_cpu());

	/* Not the outermost handler of an idle period: just unnest. */
	if (ct->nmi_nesting != 1) {
		WRITE_ONCE(ct->nmi_nesting, ct->nmi_nesting - 2);
		return;
	}

	WRITE_ONCE(ct->nmi_nesting, 0);
	ct_kernel_exit_state(CT_RCU_WATCHING);
}

void ct_irq_enter(void)
{
	ct_nmi_enter();
}

void ct_irq_exit(void)
{
	ct_nmi_exit();
}

void ct_irq_enter_irqson(void)
{
	unsigned long flags;

	local_irq_save(flags);
	if (!irqs_disabled_flags(flags)) {
		trace_hardirqs_off();
		ct_irq_enter();
		trace_hardirqs_on();
	} else {
		ct_irq_enter();
	}
	local_irq_restore(flags);
}

void ct_irq_exit_irqson(void)
{
	unsigned long flags;

	local_irq_save(flags);
	if (!irqs_disabled_flags(flags)) {
		trace_hardirqs_off();
		ct_irq_exit();
		trace_hardirqs_on();
	} else {
		ct_irq_exit();
	}
	local_irq_restore(flags);
}
