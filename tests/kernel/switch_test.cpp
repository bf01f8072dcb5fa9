/*
 * The context switch itself, without the scheduler: the test switches back and forth between
 * itself and a hand-made task whose first frame returns into a loop, with interrupts off.
 * Each side loads its own patterns into the callee-saved registers before every switch and
 * checks them after; the switch returns the task that ran before; the per-CPU current task
 * and stack top follow the switch; a suspended task's frame pointer is at saved sp + 40.
 */
#include <norvu/kernel.h>
#include <norvu/errno.h>
#include <norvu/irqflags.h>
#include <norvu/kallsyms.h>
#include <norvu/ktest.h>
#include <norvu/percpu.h>
#include <norvu/sched.h>
#include <norvu/sched/task.h>
#include <norvu/slab.h>
#include <norvu/string.h>
#include <norvu/vmalloc.h>
#include <arch/cpu_entry_area.h>
#include <arch/msr.h>
#include <arch/msr-index.h>
#include <arch/paravirt.h>
#include <arch/page_types.h>
#include <arch/processor.h>
#include <arch/resctrl.h>
#include <arch/spec-ctrl.h>
#include <arch/segment.h>
#include <arch/switch_to.h>

/*
 * unsigned long call_keeping_patterns(fn, arg, seed): loads seed+1 .. seed+6 into rbx, rbp,
 * r12-r15, calls fn(arg), and returns the bits in which those registers came back different
 * (0 when all six kept their values).
 */
extern "C" unsigned long call_keeping_patterns(void (*fn)(void *), void *arg, unsigned long seed);
__asm__(".pushsection .text\n"
	".globl call_keeping_patterns\n"
	".type call_keeping_patterns, @function\n"
	"call_keeping_patterns:\n"
	"	pushq %rbp\n"
	"	pushq %rbx\n"
	"	pushq %r12\n"
	"	pushq %r13\n"
	"	pushq %r14\n"
	"	pushq %r15\n"
	"	pushq %rdx\n"
	"	movq %rdi, %rax\n"
	"	movq %rsi, %rdi\n"
	"	leaq 1(%rdx), %rbx\n"
	"	leaq 2(%rdx), %rbp\n"
	"	leaq 3(%rdx), %r12\n"
	"	leaq 4(%rdx), %r13\n"
	"	leaq 5(%rdx), %r14\n"
	"	leaq 6(%rdx), %r15\n"
	"	call *%rax\n"
	"	popq %rdx\n"
	"	leaq 1(%rdx), %rax\n"
	"	xorq %rax, %rbx\n"
	"	leaq 2(%rdx), %rax\n"
	"	xorq %rax, %rbp\n"
	"	orq %rbp, %rbx\n"
	"	leaq 3(%rdx), %rax\n"
	"	xorq %rax, %r12\n"
	"	orq %r12, %rbx\n"
	"	leaq 4(%rdx), %rax\n"
	"	xorq %rax, %r13\n"
	"	orq %r13, %rbx\n"
	"	leaq 5(%rdx), %rax\n"
	"	xorq %rax, %r14\n"
	"	orq %r14, %rbx\n"
	"	leaq 6(%rdx), %rax\n"
	"	xorq %rax, %r15\n"
	"	orq %r15, %rbx\n"
	"	movq %rbx, %rax\n"
	"	popq %r15\n"
	"	popq %r14\n"
	"	popq %r13\n"
	"	popq %r12\n"
	"	popq %rbx\n"
	"	popq %rbp\n"
	"	ret\n"
	".size call_keeping_patterns, . - call_keeping_patterns\n"
	".popsection\n");

/* The test's patterns and the hand-made task's, far apart in every register. */
#define SEED_MAIN	0x1111000000000000UL
#define SEED_OTHER	0x7777000000000000UL
#define ROUNDS		2000

struct switch_pair {
	struct task_struct *main;
	struct task_struct *other;
	struct task_struct *last;	/* what the latest switch returned */
};

static struct switch_pair pair;

/* Results the hand-made task records (the test checks them on its own side). */
static unsigned long other_diff;
static unsigned long other_rounds;
static unsigned long other_wrong_last;
static unsigned long other_wrong_current;
static unsigned long other_wrong_top;

static void switch_to_other(void *arg)
{
	(void)arg;
	pair.last = __switch_to_asm(pair.main, pair.other);
}

static void switch_to_main(void *arg)
{
	(void)arg;
	pair.last = __switch_to_asm(pair.other, pair.main);
}

/*
 * Makes @other, a zeroed kernel thread on @stack, the partner of the current task: its first
 * switch-in pops a zeroed register frame and returns into @loop (16-byte aligned).
 */
static void pair_with_other(struct task_struct *other, void *stack, void (*loop)(void))
{
	unsigned long top = (unsigned long)stack + THREAD_SIZE;
	struct inactive_task_frame *frame = (struct inactive_task_frame *)(top - 64);

	other->stack = stack;
	other->flags = PF_KTHREAD;
	memset(frame, 0, 64);
	frame->ret_addr = (unsigned long)loop;
	other->thread.sp = (unsigned long)frame;
	pair.main = current;
	pair.other = other;
}

/* The hand-made task's code: its first frame returns here with the test in %rax. */
static __noreturn void other_task_loop(void)
{
	unsigned long top = (unsigned long)pair.other->stack + THREAD_SIZE;

	for (unsigned long i = 0;; i++) {
		if (current != pair.other)
			other_wrong_current++;
		if (this_cpu_read(cpu_current_top_of_stack) != top ||
		    this_cpu_ptr(&cpu_tss_rw)->x86_tss.sp0 != top)
			other_wrong_top++;
		other_diff |= call_keeping_patterns(switch_to_main, nullptr, SEED_OTHER + 16 * i);
		/* Back here from the test's next switch. */
		if (pair.last != pair.main)
			other_wrong_last++;
		other_rounds++;
	}
}

KTEST(switch, raw_switch_keeps_callee_saved_registers)
{
	struct task_struct *other = (struct task_struct *)kzalloc(sizeof(*other), GFP_KERNEL);
	void *stack = vmalloc(THREAD_SIZE);
	unsigned long main_diff = 0, wrong_last = 0, flags;
	unsigned long main_top = (unsigned long)current->stack + THREAD_SIZE;

	KASSERT_TRUE(other && stack);
	pair_with_other(other, stack, other_task_loop);
	strscpy(other->comm, "switch-other", sizeof(other->comm));
	other_diff = other_rounds = other_wrong_last = other_wrong_current = other_wrong_top = 0;

	local_irq_save(flags);
	for (unsigned long i = 0; i < ROUNDS; i++) {
		main_diff |= call_keeping_patterns(switch_to_other, nullptr, SEED_MAIN + 16 * i);
		if (pair.last != other)
			wrong_last++;
	}
	local_irq_restore(flags);

	KEXPECT_EQ(main_diff, 0ul);
	KEXPECT_EQ(other_diff, 0ul);
	KEXPECT_EQ(wrong_last, 0ul);
	KEXPECT_EQ(other_wrong_last, 0ul);
	KEXPECT_EQ(other_wrong_current, 0ul);
	KEXPECT_EQ(other_wrong_top, 0ul);
	/* The hand-made task ran once per switch; it stays suspended in its last switch. */
	KEXPECT_EQ(other_rounds, (unsigned long)ROUNDS - 1);
	KEXPECT_TRUE(current == pair.main);
	KEXPECT_EQ(this_cpu_read(cpu_current_top_of_stack), main_top);
	KEXPECT_EQ(this_cpu_ptr(&cpu_tss_rw)->x86_tss.sp0, main_top);

	/*
	 * The suspended task's switch frame: at sp + 40 the frame pointer of switch_to_main(),
	 * whose frame holds the caller's frame pointer (the pattern) and a return address into
	 * call_keeping_patterns().  The other registers hold the patterns themselves.
	 */
	unsigned long *saved = (unsigned long *)other->thread.sp;
	unsigned long bp = saved[FRAME_BP / 8];
	KEXPECT_EQ(((struct inactive_task_frame *)saved)->bp, saved[5]);
	KEXPECT_GT(bp, (unsigned long)saved);
	KEXPECT_LT(bp, (unsigned long)stack + THREAD_SIZE);
	KEXPECT_EQ(((unsigned long *)bp)[0], SEED_OTHER + 16 * (ROUNDS - 1) + 2);
	KEXPECT_GT(((unsigned long *)bp)[1], (unsigned long)call_keeping_patterns);
	KEXPECT_LT(((unsigned long *)bp)[1], (unsigned long)call_keeping_patterns + 256);
	KEXPECT_EQ(saved[FRAME_R15 / 8], SEED_OTHER + 16 * (ROUNDS - 1) + 6);
	KEXPECT_EQ(saved[FRAME_R12 / 8], SEED_OTHER + 16 * (ROUNDS - 1) + 3);

	vfree(stack);
	kfree(other);
}

/* A new task's first frame: returns into ret_from_fork_asm with the function and argument. */
static int never_run(void *arg)
{
	return (int)(unsigned long)arg;
}

KTEST(switch, copy_thread_builds_the_fork_frame)
{
	struct task_struct *p = (struct task_struct *)kzalloc(sizeof(*p), GFP_KERNEL);
	void *stack = vmalloc(THREAD_SIZE);
	struct kernel_clone_args args = {};

	KASSERT_TRUE(p && stack);
	p->stack = stack;
	args.fn = never_run;
	args.fn_arg = (void *)5;
	args.kthread = 1;
	KEXPECT_EQ(copy_thread(p, &args), 0);

	struct inactive_task_frame *frame = (struct inactive_task_frame *)p->thread.sp;
	struct pt_regs *regs = task_pt_regs(p);
	KEXPECT_EQ(frame->ret_addr, (unsigned long)ret_from_fork_asm);
	KEXPECT_EQ(frame->bx, (unsigned long)never_run);
	KEXPECT_EQ(frame->r12, 5ul);
	KEXPECT_EQ(frame->bp, 0ul);	/* ends every stack walk */
	KEXPECT_EQ((unsigned long)(frame + 1), (unsigned long)regs);
	KEXPECT_EQ((unsigned long)(regs + 1), (unsigned long)stack + THREAD_SIZE);
	KEXPECT_EQ(regs->cs, (unsigned long)__KERNEL_CS);
	/* A task that never ran blocks where it will start; a running one has no address. */
	p->__state = TASK_UNINTERRUPTIBLE;
	KEXPECT_EQ(__get_wchan(p), (unsigned long)ret_from_fork_asm);
	p->__state = TASK_RUNNING;
	KEXPECT_EQ(__get_wchan(p), 0ul);

	/* Without a function there is no user address space to start in yet. */
	args.fn = nullptr;
	KEXPECT_EQ(copy_thread(p, &args), -EINVAL);
	vfree(stack);
	kfree(p);
}

KTEST(switch, stack_end_magic)
{
	KEXPECT_EQ(*end_of_stack(&init_task), (unsigned long)STACK_END_MAGIC);
	KEXPECT_FALSE(task_stack_end_corrupted(current));
	KEXPECT_TRUE(init_task.stack == (void *)INIT_STACK_VADDR);
}

/*
 * The user segment state follows the switch: the incoming task's FS base and (swapped-out)
 * user GS base are live while it runs, the outgoing task's are put back when it runs again,
 * and a task with an address space has the values it changed saved into its thread state.
 */
static unsigned long seg_seen_fs, seg_seen_user_gs;

static __noreturn void segment_task_loop(void)
{
	for (;;) {
		seg_seen_fs = paravirt_read_msr(MSR_FS_BASE);
		seg_seen_user_gs = paravirt_read_msr(MSR_KERNEL_GS_BASE);
		/* What this task changes is saved at the switch away (it has an address space). */
		wrmsrq(MSR_FS_BASE, 0x5555000UL);
		wrmsrq(MSR_KERNEL_GS_BASE, 0x6666000UL);
		__switch_to_asm(pair.other, pair.main);
	}
}

KTEST(switch, segment_bases_follow_the_switch)
{
	struct task_struct *other = (struct task_struct *)kzalloc(sizeof(*other), GFP_KERNEL);
	void *stack = vmalloc(THREAD_SIZE);
	unsigned long flags, fs_after, user_gs_after;

	KASSERT_TRUE(other && stack);
	KASSERT_TRUE(current->mm == nullptr);
	KEXPECT_EQ(current->thread.fsbase, 0UL);
	pair_with_other(other, stack, segment_task_loop);
	/* Any non-null address space: only its presence is looked at. */
	other->mm = (struct mm_struct *)&init_task;
	other->thread.fsbase = 0x1234000UL;
	other->thread.gsbase = 0x789a000UL;
	seg_seen_fs = seg_seen_user_gs = 0;

	local_irq_save(flags);
	__switch_to_asm(current, other);
	fs_after = paravirt_read_msr(MSR_FS_BASE);
	user_gs_after = paravirt_read_msr(MSR_KERNEL_GS_BASE);
	local_irq_restore(flags);

	KEXPECT_EQ(seg_seen_fs, 0x1234000UL);
	KEXPECT_EQ(seg_seen_user_gs, 0x789a000UL);
	KEXPECT_EQ(other->thread.fsbase, 0x5555000UL);
	KEXPECT_EQ(other->thread.gsbase, 0x6666000UL);
	KEXPECT_EQ(fs_after, 0UL);
	KEXPECT_EQ(user_gs_after, 0UL);
	KEXPECT_TRUE(current == pair.main);
	vfree(stack);
	kfree(other);
}

/*
 * The user-return-notifier flag belongs to the CPU's next return to user mode: a switch hands
 * it from the outgoing task to the incoming one, and a copy of a task never inherits it.
 */
static int urn_seen_other, urn_seen_main;

static __noreturn void user_return_task_loop(void)
{
	for (;;) {
		urn_seen_other = test_tsk_thread_flag(pair.other, TIF_USER_RETURN_NOTIFY);
		urn_seen_main = test_tsk_thread_flag(pair.main, TIF_USER_RETURN_NOTIFY);
		__switch_to_asm(pair.other, pair.main);
	}
}

KTEST(switch, user_return_notify_flag_moves_with_the_cpu)
{
	struct task_struct *other = (struct task_struct *)kzalloc(sizeof(*other), GFP_KERNEL);
	void *stack = vmalloc(THREAD_SIZE);
	unsigned long flags;
	bool main_after, other_after;

	KASSERT_TRUE(other && stack);
	pair_with_other(other, stack, user_return_task_loop);
	urn_seen_other = urn_seen_main = -1;

	local_irq_save(flags);
	set_tsk_thread_flag(current, TIF_USER_RETURN_NOTIFY);
	__switch_to_asm(current, other);
	main_after = test_tsk_thread_flag(current, TIF_USER_RETURN_NOTIFY);
	other_after = test_tsk_thread_flag(other, TIF_USER_RETURN_NOTIFY);
	clear_tsk_thread_flag(current, TIF_USER_RETURN_NOTIFY);
	local_irq_restore(flags);

	KEXPECT_EQ(urn_seen_other, 1);
	KEXPECT_EQ(urn_seen_main, 0);
	KEXPECT_TRUE(main_after);
	KEXPECT_FALSE(other_after);
	KEXPECT_TRUE(current == pair.main);
	vfree(stack);
	kfree(other);
}

KTEST(switch, task_copy_drops_the_user_return_notify_flag)
{
	struct task_struct *src = (struct task_struct *)kzalloc(sizeof(*src), GFP_KERNEL);
	struct task_struct *dst = (struct task_struct *)kzalloc(sizeof(*dst), GFP_KERNEL);

	KASSERT_TRUE(src && dst);
	src->thread_info.flags = _TIF_USER_RETURN_NOTIFY | (1UL << TIF_NOTIFY_RESUME);
	KEXPECT_EQ(arch_dup_task_struct(dst, src), 0);
	KEXPECT_FALSE(test_tsk_thread_flag(dst, TIF_USER_RETURN_NOTIFY));
	KEXPECT_TRUE(test_tsk_thread_flag(dst, TIF_NOTIFY_RESUME));
	KEXPECT_TRUE(test_tsk_thread_flag(src, TIF_USER_RETURN_NOTIFY));
	kfree(dst);
	kfree(src);
}

/*
 * With capability 7:19 set, the switch refills the return-stack buffer on the incoming stack:
 * the return addresses of its calls (inside __switch_to_asm) are left below the incoming
 * task's frame, and the callee-saved registers still come through every switch unchanged.
 */
static unsigned long refill_marks_below(unsigned long sp)
{
	char name[KSYM_SYMBOL_LEN];
	unsigned long marks = 0;

	for (unsigned long *p = (unsigned long *)(sp - RSB_FILL_LOOPS * 2 * 8);
	     p < (unsigned long *)sp; p++) {
		sprint_symbol_no_offset(name, *p);
		if (!strcmp(name, "__switch_to_asm"))
			marks++;
	}
	return marks;
}

KTEST(switch, return_buffer_refill_follows_the_capability)
{
	static const bool cases[] = { false, true };

	for (bool refill : cases) {
		struct task_struct *other = (struct task_struct *)kzalloc(sizeof(*other), GFP_KERNEL);
		void *stack = vmalloc(THREAD_SIZE);
		u32 *word = &boot_cpu_data.x86_capability[RSB_CTXSW_WORD];
		u32 saved_word = *word;
		unsigned long main_diff = 0, flags;
		const unsigned long rounds = 64;

		KASSERT_TRUE(other && stack);
		memset(stack, 0, THREAD_SIZE);
		pair_with_other(other, stack, other_task_loop);
		other_diff = other_rounds = other_wrong_last = other_wrong_current = 0;
		other_wrong_top = 0;

		local_irq_save(flags);
		if (refill)
			*word |= 1U << RSB_CTXSW_BIT;
		else
			*word &= ~(1U << RSB_CTXSW_BIT);
		for (unsigned long i = 0; i < rounds; i++)
			main_diff |= call_keeping_patterns(switch_to_other, nullptr,
							   SEED_MAIN + 16 * i);
		*word = saved_word;
		local_irq_restore(flags);

		KEXPECT_EQ(main_diff, 0ul);
		KEXPECT_EQ(other_diff, 0ul);
		KEXPECT_EQ(other_wrong_current, 0ul);
		KEXPECT_EQ(other_rounds, rounds - 1);
		KEXPECT_TRUE(current == pair.main);
		KEXPECT_EQ(refill_marks_below(other->thread.sp) > 0, refill);
		vfree(stack);
		kfree(other);
	}
}

/*
 * Resource control's switch hook writes PQR_ASSOC only under its umbrella key: with the key
 * off (no resource control here) a changed default pair is not loaded, and the CPU's record
 * of the register stays as it was.  The speculation update leaves the preemption count as it
 * found it.
 */
KTEST(switch, resctrl_hook_waits_for_its_key)
{
	struct resctrl_pqr_state *state;
	struct resctrl_pqr_state saved;
	unsigned long flags;
	int count = preempt_count();

	KASSERT_FALSE(static_branch_likely(&rdt_enable_key));
	local_irq_save(flags);
	state = this_cpu_ptr(&pqr_state);
	saved = *state;
	state->default_closid = saved.cur_closid + 3;
	state->default_rmid = saved.cur_rmid + 5;
	resctrl_arch_sched_in(current);
	KEXPECT_EQ(state->cur_closid, saved.cur_closid);
	KEXPECT_EQ(state->cur_rmid, saved.cur_rmid);
	/* Same pair as last written: nothing to do even for an enabled key. */
	state->default_closid = saved.cur_closid;
	state->default_rmid = saved.cur_rmid;
	__resctrl_sched_in(current);
	KEXPECT_EQ(state->cur_closid, saved.cur_closid);
	KEXPECT_EQ(state->cur_rmid, saved.cur_rmid);
	*state = saved;
	local_irq_restore(flags);

	speculation_ctrl_update(READ_ONCE(current->thread_info.flags));
	KEXPECT_EQ(preempt_count(), count);
}
