/*
 * The 64-bit context switch's C part, __switch_to(): runs on the incoming task's stack right
 * after __switch_to_asm() has swapped the stacks.  It makes the incoming task the CPU's
 * current task, points the entry from user mode at its stack, and swaps the user segment
 * state (selectors and FS/GS bases) where the two tasks differ.  Kernel threads have none:
 * all zero, so a switch between them touches no segment register.
 */
#include <norvu/kernel.h>
#include <norvu/percpu.h>
#include <norvu/sched.h>
#include <norvu/smp.h>
#include <norvu/sched/task.h>
#include <arch/msr.h>
#include <arch/msr-index.h>
#include <arch/page_types.h>
#include <arch/paravirt.h>
#include <arch/processor.h>
#include <arch/resctrl.h>
#include <arch/spec-ctrl.h>
#include <arch/switch_to.h>
#include <arch/fpu/sched.h>

/*
 * The offsets the assembly code uses, as absolute symbols (the C++ layout is the only source
 * of truth; the switch code links against these).
 */
#define TASK_threadsp	(offsetof(struct task_struct, thread) + offsetof(struct thread_struct, sp))
static_assert(TASK_threadsp % 8 == 0);

/* The word of boot_cpu_data's capabilities that holds the switch's refill bit. */
#define CPUINFO_rsb_ctxsw_word							\
	(offsetof(struct cpuinfo_x86, x86_capability) + RSB_CTXSW_WORD * sizeof(u32))

static __used void switch_asm_offsets(void)
{
	__asm__ __volatile__(".globl TASK_threadsp\n\t"
			     ".set TASK_threadsp, %c0\n\t"
			     ".globl CPUINFO_rsb_ctxsw_word\n\t"
			     ".set CPUINFO_rsb_ctxsw_word, %c1\n\t"
			     : : "i"(TASK_threadsp), "i"(CPUINFO_rsb_ctxsw_word));
}

#define savesegment(seg, value)						\
	__asm__ __volatile__("mov %%" #seg ", %k0" : "=r"(value) : : "memory")
#define loadsegment(seg, value)						\
	__asm__ __volatile__("mov %k0, %%" #seg : : "r"((unsigned int)(value)) : "memory")

/* The top of @task's kernel stack: where the entry from user mode starts its frame. */
static inline unsigned long task_top_of_stack(struct task_struct *task)
{
	return (unsigned long)task->stack + THREAD_SIZE;
}

/* Keeps a user task's live segment state in its thread structure. */
static void save_fsgs(struct task_struct *task)
{
	unsigned int sel;

	savesegment(es, sel);
	task->thread.es = (unsigned short)sel;
	savesegment(ds, sel);
	task->thread.ds = (unsigned short)sel;
	savesegment(fs, sel);
	task->thread.fsindex = (unsigned short)sel;
	savesegment(gs, sel);
	task->thread.gsindex = (unsigned short)sel;
	task->thread.fsbase = paravirt_read_msr(MSR_FS_BASE);
	/* In the kernel the user's GS base is the swapped-out one. */
	task->thread.gsbase = paravirt_read_msr(MSR_KERNEL_GS_BASE);
}

/* Loads @next's segment state where it differs from @prev's (a selector load clears a base). */
static void load_fsgs(struct thread_struct *prev, struct thread_struct *next)
{
	if (prev->es != next->es)
		loadsegment(es, next->es);
	if (prev->ds != next->ds)
		loadsegment(ds, next->ds);
	if (prev->fsindex != next->fsindex || prev->fsbase != next->fsbase) {
		loadsegment(fs, next->fsindex);
		if (!next->fsindex || next->fsbase)
			wrmsrq(MSR_FS_BASE, next->fsbase);
	}
	if (prev->gsindex != next->gsindex || prev->gsbase != next->gsbase) {
		pv_ops.cpu.load_gs_index(next->gsindex);
		if (!next->gsindex || next->gsbase)
			wrmsrq(MSR_KERNEL_GS_BASE, next->gsbase);
	}
}

/*
 * The user-return notifiers registered on this CPU run at the next return to user mode of
 * whichever task the CPU runs: the flag that asks for them moves to the incoming task.
 */
static void hand_on_user_return_notify(struct task_struct *prev_p, struct task_struct *next_p)
{
	if (test_tsk_thread_flag(prev_p, TIF_USER_RETURN_NOTIFY)) {
		clear_tsk_thread_flag(prev_p, TIF_USER_RETURN_NOTIFY);
		set_tsk_thread_flag(next_p, TIF_USER_RETURN_NOTIFY);
	}
}

extern "C" struct task_struct *__switch_to(struct task_struct *prev_p,
					   struct task_struct *next_p)
{
	struct thread_struct *prev = &prev_p->thread;
	struct thread_struct *next = &next_p->thread;
	int cpu = smp_processor_id();

	/* A user task's live FPU registers go to its buffer; the next task's load lazily. */
	switch_fpu_prepare(prev_p, cpu);
	/* Only a task with a user address space can have changed its segments. */
	if (prev_p->mm)
		save_fsgs(prev_p);
	/* The TLS descriptors go in before any selector that may name one is loaded. */
	pv_ops.cpu.load_tls(next, cpu);
	/* A paravirtualised CPU ends the batch of switch work that context_switch() began. */
	pv_ops.cpu.end_context_switch(next_p);
	load_fsgs(prev, next);

	this_cpu_write(current_task, next_p);
	this_cpu_write(cpu_current_top_of_stack, task_top_of_stack(next_p));
	pv_ops.cpu.load_sp0(task_top_of_stack(next_p));
	hand_on_user_return_notify(prev_p, next_p);
	switch_fpu_finish(next_p);
	/* Speculation controls that follow the task (none are defined yet). */
	unsigned long next_tif = READ_ONCE(next_p->thread_info.flags);

	if ((READ_ONCE(prev_p->thread_info.flags) ^ next_tif) & _TIF_SPEC_MASK)
		speculation_ctrl_update(next_tif);
	/* The incoming task's resource-control group. */
	resctrl_arch_sched_in(next_p);
	return prev_p;
}
