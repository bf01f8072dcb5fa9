/*
 * The FPU registers and their owners.
 *
 * A task with user register state (a register buffer, fpu->fpstate) keeps it in the registers
 * while it runs.  A switch away saves the registers to the buffer and sets the task's
 * TIF_NEED_FPU_LOAD; the registers are loaded again only on the way back to user mode, and not
 * at all when this CPU's registers still hold that state (the per-CPU owner record and the
 * task's last CPU both match).  Kernel threads own no state: a switch to or from one does not
 * touch the registers.
 *
 * Kernel code uses the registers between kernel_fpu_begin_mask() and kernel_fpu_end(), which
 * first save the current task's registers, with preemption (and, when interrupts are enabled,
 * bottom halves) off, and with a per-CPU flag set that keeps interrupt code out.
 */
#include <norvu/kernel.h>
#include <norvu/bottom_half.h>
#include <norvu/bug.h>
#include <norvu/errno.h>
#include <norvu/irqflags.h>
#include <norvu/percpu.h>
#include <norvu/preempt.h>
#include <norvu/sched.h>
#include <norvu/slab.h>
#include <norvu/smp.h>
#include <norvu/string.h>
#include <arch/cpufeature.h>
#include <arch/extable.h>
#include <arch/paravirt.h>
#include <arch/processor-flags.h>
#include <arch/special_insns.h>
#include <arch/processor.h>
#include <arch/fpu/api.h>
#include <arch/fpu/sched.h>
#include <arch/fpu/xstate.h>

/* The FPU record whose state this CPU's registers hold, or null. */
static DEFINE_PER_CPU(struct fpu *, fpu_fpregs_owner_ctx);
/* A kernel SIMD section is running on this CPU. */
static DEFINE_PER_CPU(bool, in_kernel_fpu);

/* ---- Save and restore instructions ---------------------------------------------------- */

void os_xsave(struct xregs_state *xstate)
{
	u64 mask = fpu_kernel_cfg.user_features;

	if (fpu_kernel_cfg.xsave)
		__asm__ __volatile__("xsave64 (%0)"
				     : : "r"(xstate), "a"((u32)mask), "d"((u32)(mask >> 32))
				     : "memory");
	else
		__asm__ __volatile__("fxsave64 (%0)" : : "r"(xstate) : "memory");
}

void os_xrstor(struct xregs_state *xstate, u64 mask)
{
	if (fpu_kernel_cfg.xsave)
		__asm__ __volatile__("1: xrstor64 (%0)\n"
				     "2:\n"
				     _ASM_EXTABLE_TYPE(1b, 2b, EX_TYPE_FPU_RESTORE)
				     : : "r"(xstate), "a"((u32)mask), "d"((u32)(mask >> 32))
				     : "memory");
	else
		__asm__ __volatile__("1: fxrstor64 (%0)\n"
				     "2:\n"
				     _ASM_EXTABLE_TYPE(1b, 2b, EX_TYPE_FPU_RESTORE)
				     : : "r"(xstate) : "memory");
}

/*
 * The registers to their initial state after a restore of a bad area faulted.  Before the FPU
 * is set up there is no XSAVE: then reinitialise x87 and MXCSR only.
 */
void fpu_reset_from_exception_fixup(void)
{
	if (fpu_kernel_cfg.initialized) {
		os_xrstor(&init_fpstate, fpu_kernel_cfg.user_features);
		return;
	}
	if (read_cr0() & (X86_CR0_EM | X86_CR0_TS))
		return;
	__asm__ __volatile__("fninit");
	if (__read_cr4() & X86_CR4_OSFXSR) {
		const u32 mxcsr = MXCSR_DEFAULT;

		__asm__ __volatile__("ldmxcsr %0" : : "m"(mxcsr));
	}
}

/* ---- Owners ----------------------------------------------------------------------------- */

static inline void fpregs_activate(struct fpu *fpu, int cpu)
{
	this_cpu_write(fpu_fpregs_owner_ctx, fpu);
	fpu->last_cpu = (unsigned int)cpu;
}

static inline bool fpregs_state_valid(struct fpu *fpu, int cpu)
{
	return this_cpu_read(fpu_fpregs_owner_ctx) == fpu && fpu->last_cpu == (unsigned int)cpu;
}

static inline void cpu_invalidate_fpregs_state(void)
{
	this_cpu_write(fpu_fpregs_owner_ctx, nullptr);
}

/* Saves @tsk's live registers (current, interrupts or preemption off) and marks them saved. */
static void save_fpregs_to_fpstate(struct task_struct *tsk, int cpu)
{
	struct fpu *fpu = &tsk->thread.fpu;

	os_xsave(&fpu->fpstate->regs);
	fpu->last_cpu = (unsigned int)cpu;
	set_tsk_thread_flag(tsk, TIF_NEED_FPU_LOAD);
}

static inline bool task_regs_live(struct task_struct *tsk)
{
	return tsk->thread.fpu.fpstate && !test_tsk_thread_flag(tsk, TIF_NEED_FPU_LOAD);
}

void switch_fpu_prepare(struct task_struct *prev, int cpu)
{
	if (task_regs_live(prev))
		save_fpregs_to_fpstate(prev, cpu);
}

void switch_fpu_finish(struct task_struct *next)
{
	if (next->thread.fpu.fpstate)
		set_tsk_thread_flag(next, TIF_NEED_FPU_LOAD);
}

/*
 * Interrupts off throughout: a kernel SIMD section in an interrupt between the load and the
 * clearing of the flag would clobber the registers just loaded, and the flag would then say
 * they are live.  Preemption off alone does not keep interrupt code out.
 */
void fpregs_restore_userregs(void)
{
	struct task_struct *tsk = current;
	struct fpu *fpu = &tsk->thread.fpu;
	unsigned long flags;

	local_irq_save(flags);
	if (test_tsk_thread_flag(tsk, TIF_NEED_FPU_LOAD)) {
		int cpu = smp_processor_id();

		if (fpu->fpstate && !fpregs_state_valid(fpu, cpu)) {
			/* A bad area (from user memory, later) leaves the initial state instead. */
			os_xrstor(&fpu->fpstate->regs, fpu_kernel_cfg.user_features);
			fpregs_activate(fpu, cpu);
		}
		clear_tsk_thread_flag(tsk, TIF_NEED_FPU_LOAD);
	}
	local_irq_restore(flags);
}

void switch_fpu_return(void)
{
	fpregs_restore_userregs();
}

/* ---- Kernel SIMD sections --------------------------------------------------------------- */

bool irq_fpu_usable(void)
{
	if (WARN_ON_ONCE(in_nmi()))
		return false;
	if (this_cpu_read(in_kernel_fpu))
		return false;
	if (!in_hardirq())
		return true;
	/* A hard interrupt may use it unless it hit code serving (or holding off) softirqs. */
	return !softirq_count();
}

void kernel_fpu_begin_mask(unsigned int kfpu_mask)
{
	if (!irqs_disabled())
		local_bh_disable();
	preempt_disable();
	WARN_ON_ONCE(!irq_fpu_usable());
	this_cpu_write(in_kernel_fpu, true);
	if (task_regs_live(current))
		save_fpregs_to_fpstate(current, smp_processor_id());
	cpu_invalidate_fpregs_state();
	if (likely(kfpu_mask & KFPU_MXCSR)) {
		const u32 mxcsr = MXCSR_DEFAULT;

		__asm__ __volatile__("ldmxcsr %0" : : "m"(mxcsr));
	}
	if (unlikely(kfpu_mask & KFPU_387))
		__asm__ __volatile__("fninit");
}

void kernel_fpu_end(void)
{
	WARN_ON_ONCE(!this_cpu_read(in_kernel_fpu));
	this_cpu_write(in_kernel_fpu, false);
	preempt_enable();
	if (!irqs_disabled())
		local_bh_enable();
}

/* Deep idle may lose the registers: leave them in the initial state, owned by nobody. */
void fpu_idle_fpregs(void)
{
	WARN_ON_ONCE(!irqs_disabled());
	if (task_regs_live(current))
		save_fpregs_to_fpstate(current, smp_processor_id());
	os_xrstor(&init_fpstate, fpu_kernel_cfg.user_features);
	cpu_invalidate_fpregs_state();
}

/* ---- Task buffers ----------------------------------------------------------------------- */

static struct fpstate *fpstate_new(void)
{
	size_t size = offsetof(struct fpstate, regs) + fpu_kernel_cfg.size;
	void *mem = kzalloc(size + alignof(struct fpstate) - 1, GFP_KERNEL);
	struct fpstate *fps;

	if (!mem)
		return nullptr;
	fps = (struct fpstate *)ALIGN((unsigned long)mem, alignof(struct fpstate));
	fps->mem = mem;
	fps->size = fpu_kernel_cfg.size;
	fps->xfeatures = fpu_kernel_cfg.user_features;
	return fps;
}

int fpstate_alloc(struct task_struct *tsk)
{
	struct fpstate *fps;

	if (WARN_ON_ONCE(tsk->thread.fpu.fpstate))
		return -EBUSY;
	fps = fpstate_new();
	if (!fps)
		return -ENOMEM;
	/* An FXSAVE-only area is the 512-byte legacy image: no XSAVE header to copy. */
	memcpy(&fps->regs, &init_fpstate, min((size_t)fps->size, sizeof(init_fpstate)));
	tsk->thread.fpu.last_cpu = ~0u;
	set_tsk_thread_flag(tsk, TIF_NEED_FPU_LOAD);
	/* Published last: a switch of @tsk (current) sees a complete buffer or none. */
	WRITE_ONCE(tsk->thread.fpu.fpstate, fps);
	return 0;
}

int fpu_clone(struct task_struct *dst, struct task_struct *src)
{
	struct fpstate *fps;

	dst->thread.fpu.fpstate = nullptr;
	dst->thread.fpu.last_cpu = ~0u;
	clear_tsk_thread_flag(dst, TIF_NEED_FPU_LOAD);
	if (!src->thread.fpu.fpstate)
		return 0;
	fps = fpstate_new();
	if (!fps)
		return -ENOMEM;
	/* The source's live registers first go to its buffer. */
	preempt_disable();
	if (src == current && task_regs_live(src)) {
		unsigned long flags;

		local_irq_save(flags);
		if (task_regs_live(src))
			save_fpregs_to_fpstate(src, smp_processor_id());
		local_irq_restore(flags);
	}
	memcpy(&fps->regs, &src->thread.fpu.fpstate->regs, fps->size);
	preempt_enable();
	set_tsk_thread_flag(dst, TIF_NEED_FPU_LOAD);
	dst->thread.fpu.fpstate = fps;
	return 0;
}

void fpstate_free(struct task_struct *tsk)
{
	struct fpu *fpu = &tsk->thread.fpu;
	struct fpstate *fps = fpu->fpstate;
	unsigned long flags;

	if (!fps)
		return;
	/* No switch may save into the buffer once it is gone; no CPU may think it holds it. */
	local_irq_save(flags);
	fpu->fpstate = nullptr;
	if (this_cpu_read(fpu_fpregs_owner_ctx) == fpu)
		cpu_invalidate_fpregs_state();
	clear_tsk_thread_flag(tsk, TIF_NEED_FPU_LOAD);
	local_irq_restore(flags);
	kfree(fps->mem);
}
