/*
 * Ending tasks, in the least form kernel threads need: the exiting task marks itself, gives
 * up its PID (kernel threads are reaped by nobody: they release themselves), tells a
 * kthread_stop() waiter, and switches away for the last time.  The scheduler then drops the
 * task's stack and its reference on itself.
 */
#include <norvu/kernel.h>
#include <norvu/bug.h>
#include <norvu/irqflags.h>
#include <norvu/kthread.h>
#include <norvu/panic.h>
#include <norvu/preempt.h>
#include <norvu/printk.h>
#include <norvu/sched.h>
#include <norvu/sched/task.h>

extern "C" __noreturn void do_exit(long code)
{
	struct task_struct *tsk = current;

	WARN_ON(irqs_disabled());
	WARN_ON(is_idle_task(tsk));
	if (unlikely(tsk->flags & PF_EXITING)) {
		pr_alert("Fixing recursive fault but reboot is needed!\n");
		/*
		 * The first exit stopped half-way: its PID and whatever else it had not yet given
		 * back still name this task, so the structure must never be freed.  An extra
		 * reference keeps it (and a kthread_stop() caller is not woken: it waits for good).
		 */
		tsk->exit_state = EXIT_DEAD;
		get_task_struct(tsk);
		preempt_disable();
		do_task_dead();
	}
	__atomic_fetch_or(&tsk->flags, PF_EXITING, __ATOMIC_SEQ_CST);

	exit_thread(tsk);
	if (tsk->flags & PF_KTHREAD)
		kthread_exit_notify(tsk, code);

	/* Nobody waits for a kernel thread: it is released at once. */
	free_pid_nr(tsk->pid);
	__atomic_fetch_sub(&nr_threads, 1, __ATOMIC_RELAXED);
	tsk->exit_state = EXIT_DEAD;

	/* The last switch away happens with preemption off, as in any call of the scheduler. */
	preempt_disable();
	do_task_dead();
}

/*
 * The end of a task that oopsed.  The idle task and the first thread cannot go: the machine
 * stops.  Any other task leaves with interrupts and preemption put right.
 */
__noreturn void make_task_dead(int signr)
{
	struct task_struct *tsk = current;

	if (unlikely(in_interrupt()))
		panic("Aiee, killing interrupt handler!");
	if (unlikely(!tsk->pid))
		panic("Attempted to kill the idle task!");
	if (unlikely(tsk->pid == 1))
		panic("Attempted to kill init! exitcode=0x%08x\n", signr);
	if (unlikely(irqs_disabled())) {
		pr_info("note: %s[%d] exited with irqs disabled\n", tsk->comm, tsk->pid);
		local_irq_enable();
	}
	if (unlikely(preempt_count())) {
		pr_info("note: %s[%d] exited with preempt_count %d\n", tsk->comm, tsk->pid,
			preempt_count());
		preempt_count_set(0);
	}
	do_exit(signr);
}
