/*
 * Fault signals sent to the current task.
 *
 * Signals are a pending bit per signal number so far: a forced signal marks itself pending
 * (SIGKILL included, which ends the task on its way back to user mode).  No handlers can be
 * installed yet, so the details a handler would read (code, address, key) are not kept, and
 * every signal counts as unhandled.
 */
#include <norvu/sched.h>
#include <norvu/sched/signal.h>
#include <norvu/spinlock.h>

int show_unhandled_signals = 1;

static int force_sig_pending(int sig)
{
	struct task_struct *t = current;

	__atomic_fetch_or(&t->pending.signal, sigmask(sig), __ATOMIC_RELAXED);
	set_tsk_thread_flag(t, TIF_SIGPENDING);
	return 0;
}

int force_sig_fault(int sig, int code, void __user *addr)
{
	(void)code;
	(void)addr;
	return force_sig_pending(sig);
}

int force_sig_pkuerr(void __user *addr, u32 pkey)
{
	(void)pkey;
	return force_sig_fault(SIGSEGV, SEGV_PKUERR, addr);
}

int force_sig_mceerr(int code, void __user *addr, short lsb)
{
	(void)lsb;
	return force_sig_fault(SIGBUS, code, addr);
}

void force_sig(int sig)
{
	force_sig_pending(sig);
}

bool unhandled_signal(struct task_struct *tsk, int sig)
{
	(void)tsk;
	(void)sig;
	return true;
}

void send_sig_pending(struct task_struct *t, int sig)
{
	unsigned long flags;

	raw_spin_lock_irqsave(&t->pi_lock, flags);
	__atomic_fetch_or(&t->pending.signal, sigmask(sig), __ATOMIC_SEQ_CST);
	set_tsk_thread_flag(t, TIF_SIGPENDING);
	raw_spin_unlock_irqrestore(&t->pi_lock, flags);
	/* A sleep that admits the signal ends: interruptible, or killable for SIGKILL. */
	wake_up_state(t, TASK_INTERRUPTIBLE | (sig == SIGKILL ? TASK_WAKEKILL : 0));
}

void flush_signals(struct task_struct *t)
{
	clear_tsk_thread_flag(t, TIF_SIGPENDING);
	__atomic_store_n(&t->pending.signal, 0UL, __ATOMIC_SEQ_CST);
}

/* Recomputes whether the current task has a signal pending (after it was created or moved). */
void calculate_sigpending(void)
{
	unsigned long flags;

	local_irq_save(flags);
	if (__atomic_load_n(&current->pending.signal, __ATOMIC_RELAXED))
		set_tsk_thread_flag(current, TIF_SIGPENDING);
	local_irq_restore(flags);
}
