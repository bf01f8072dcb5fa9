/*
 * The architecture's part of a task's life: copying the task structure, the first frame of a
 * new task and its first code (ret_from_fork), what a dead task leaves behind, where a
 * sleeping task sleeps, and the idle loop's halt.
 */
#include <norvu/kernel.h>
#include <norvu/bug.h>
#include <norvu/errno.h>
#include <norvu/irqflags.h>
#include <norvu/kallsyms.h>
#include <norvu/rcupdate.h>
#include <norvu/sched.h>
#include <norvu/sched/task.h>
#include <norvu/string.h>
#include <arch/irqflags.h>
#include <arch/page_types.h>
#include <arch/paravirt.h>
#include <arch/processor.h>
#include <arch/segment.h>
#include <arch/spec-ctrl.h>
#include <arch/switch_to.h>
#include <arch/fpu/sched.h>

int arch_dup_task_struct(struct task_struct *dst, struct task_struct *src)
{
	memcpy(dst, src, sizeof(*dst));
	/* The register buffer is the source's: the copy gets its own in copy_thread(), if any. */
	dst->thread.fpu.fpstate = nullptr;
	/* The CPU's user-return notifiers stay with the task that runs on it, not with a copy. */
	dst->thread_info.flags &= ~(_TIF_NEED_FPU_LOAD | _TIF_USER_RETURN_NOTIFY);
	return 0;
}

/*
 * Builds the frame a new task's first switch pops: registers for ret_from_fork_asm (a kernel
 * thread's function and argument), a zero frame pointer that ends every stack walk, and the
 * register frame at the top of the stack.
 */
int copy_thread(struct task_struct *p, const struct kernel_clone_args *args)
{
	struct fork_frame *fork_frame = container_of(task_pt_regs(p), struct fork_frame, regs);
	struct inactive_task_frame *frame = &fork_frame->frame;
	struct pt_regs *childregs = &fork_frame->regs;

	memset(fork_frame, 0, sizeof(*fork_frame));
	frame->ret_addr = (unsigned long)ret_from_fork_asm;
	p->thread.sp = (unsigned long)frame;
	p->thread.es = 0;
	p->thread.ds = 0;
	p->thread.fsindex = 0;
	p->thread.gsindex = 0;
	p->thread.fsbase = 0;
	p->thread.gsbase = 0;
	p->thread.cr2 = 0;
	p->thread.trap_nr = 0;
	p->thread.error_code = 0;

	if (!args->fn)
		return -EINVAL;	/* user tasks come with the user address space */

	/* A kernel thread: its register frame says kernel mode and is never returned to. */
	frame->bx = (unsigned long)args->fn;
	frame->r12 = (unsigned long)args->fn_arg;
	childregs->cs = __KERNEL_CS;
	childregs->ss = __KERNEL_DS;
	childregs->flags = X86_EFLAGS_FIXED;
	childregs->orig_ax = (unsigned long)-1;
	return 0;
}

/*
 * The C part of a new task's first code.  @prev is the task the switch came from; the switch
 * is completed before anything else.  A kernel thread then runs its function and ends when it
 * returns.
 */
extern "C" void ret_from_fork(struct task_struct *prev, struct pt_regs *regs,
			      int (*fn)(void *), void *fn_arg)
{
	schedule_tail(prev);
	if (likely(fn)) {
		do_exit(fn(fn_arg));
	}
	/* A user task returns to user mode through @regs. */
	(void)regs;
}

/* Releases what is attached to a thread beyond its stack and structure: the FPU buffer. */
void exit_thread(struct task_struct *tsk)
{
	fpstate_free(tsk);
}

void release_thread(struct task_struct *dead_task)
{
	/* Already gone unless the task never got as far as exit_thread(). */
	fpstate_free(dead_task);
}

/*
 * Functions that only wait for the processor: a sleeping task's blocking address is the first
 * return address outside them.
 */
static bool in_sched_functions(unsigned long addr)
{
	static const char *const prefixes[] = {
		"schedule", "__schedule", "preempt_schedule", "io_schedule", "__cond_resched",
		"__switch_to", "context_switch", "finish_task_switch", "do_task_dead", "do_nanosleep", "usleep_range",
		"wait_for_completion", "__wait_for_common", "wait_for_common", "do_wait_for_common",
		"__mutex_lock", "mutex_lock", "rwsem_down", "__down", "down", "kthread_stop",
		"kthread_parkme", "__kthread_parkme", "rt_mutex",
	};
	char name[KSYM_SYMBOL_LEN];

	sprint_symbol_no_offset(name, addr - 1);
	for (const char *prefix : prefixes) {
		if (!strncmp(name, prefix, strlen(prefix)))
			return true;
	}
	return false;
}

/*
 * Where a sleeping task waits: walks the frame pointers from its switch frame (the frame
 * pointer at saved sp + 40) past the scheduler's own functions.  0 for a running task, or when
 * the walk leaves the stack.  The task may die meanwhile: its stack is freed only after a grace
 * period, so the walk runs inside an RCU read-side section on the stack it found.
 */
unsigned long __get_wchan(struct task_struct *p)
{
	unsigned long bottom, top, sp, bp, ip, wchan = 0;

	if (p == current || task_state(p) == TASK_RUNNING)
		return 0;
	rcu_read_lock();
	bottom = (unsigned long)READ_ONCE(p->stack);
	top = bottom + THREAD_SIZE;
	if (!bottom)
		goto out;
	sp = READ_ONCE(p->thread.sp);
	if (sp < bottom || sp > top - sizeof(struct inactive_task_frame))
		goto out;
	bp = READ_ONCE(((struct inactive_task_frame *)sp)->bp);
	ip = READ_ONCE(((struct inactive_task_frame *)sp)->ret_addr);
	for (int count = 0; count < 16; count++) {
		if (!in_sched_functions(ip)) {
			wchan = ip;
			break;
		}
		if (bp < sp || bp > top - 2 * sizeof(unsigned long) || (bp & 7))
			break;
		ip = READ_ONCE(((unsigned long *)bp)[1]);
		sp = bp;
		bp = READ_ONCE(((unsigned long *)bp)[0]);
	}
out:
	rcu_read_unlock();
	return wchan;
}

/*
 * Applies the speculation controls @tif asks for to this CPU.  The register writes belong to
 * the mitigations; with no control selected by any flag there is nothing to write, but the
 * CPU must not change under the caller.
 */
static void __speculation_ctrl_update(unsigned long tifp, unsigned long tifn)
{
	(void)tifp;
	(void)tifn;
}

void speculation_ctrl_update(unsigned long tif)
{
	preempt_disable();
	__speculation_ctrl_update(~tif, tif);
	preempt_enable();
}

/* ---- The idle loop's halt ------------------------------------------------------------- */

void arch_cpu_idle_enter(void)
{
}

void arch_cpu_idle_exit(void)
{
}

/* Halts until an interrupt arrives; returns with interrupts enabled. */
void arch_cpu_idle(void)
{
	arch_safe_halt();
}

/* An offline CPU stops here for good. */
void arch_cpu_idle_dead(void)
{
	stop_this_cpu_forever();
}
