/*
 * The FPU: control registers and XCR0 as set up, the save-area size against CPUID, kernel SIMD
 * sections and the interrupt-context rule, register state kept per task across switches,
 * component queries, the reset after a faulting restore, and the idle reset.
 *
 * Kernel code has no SIMD registers of its own: the tests move values in and out of XMM/YMM
 * with inline assembly only.
 */
#include <norvu/kernel.h>
#include <norvu/bottom_half.h>
#include <norvu/errno.h>
#include <norvu/irq_work.h>
#include <norvu/irqflags.h>
#include <norvu/ktest.h>
#include <norvu/kthread.h>
#include <norvu/list.h>
#include <norvu/preempt.h>
#include <norvu/sched.h>
#include <norvu/sched/task.h>
#include <norvu/slab.h>
#include <norvu/string.h>
#include <arch/cpufeature.h>
#include <arch/irq.h>
#include <arch/nmi.h>
#include <arch/paravirt.h>
#include <arch/processor.h>
#include <arch/processor-flags.h>
#include <arch/special_insns.h>
#include <arch/fpu/api.h>
#include <arch/fpu/sched.h>
#include <arch/fpu/xstate.h>

#include "sched_test_util.h"

/* 16 registers of 32 bytes: YMM, or XMM (the low 16 bytes of each slot) without AVX. */
struct simd_regs {
	u8 r[16][32];
} __aligned(32);

static bool have_ymm(void)
{
	return fpu_kernel_cfg.user_features & XFEATURE_MASK_YMM;
}

static void load_simd(const struct simd_regs *v)
{
	if (have_ymm())
		__asm__ __volatile__(
			     "vmovdqu 0(%0), %%ymm0\n"
			     "vmovdqu 32(%0), %%ymm1\n"
			     "vmovdqu 64(%0), %%ymm2\n"
			     "vmovdqu 96(%0), %%ymm3\n"
			     "vmovdqu 128(%0), %%ymm4\n"
			     "vmovdqu 160(%0), %%ymm5\n"
			     "vmovdqu 192(%0), %%ymm6\n"
			     "vmovdqu 224(%0), %%ymm7\n"
			     "vmovdqu 256(%0), %%ymm8\n"
			     "vmovdqu 288(%0), %%ymm9\n"
			     "vmovdqu 320(%0), %%ymm10\n"
			     "vmovdqu 352(%0), %%ymm11\n"
			     "vmovdqu 384(%0), %%ymm12\n"
			     "vmovdqu 416(%0), %%ymm13\n"
			     "vmovdqu 448(%0), %%ymm14\n"
			     "vmovdqu 480(%0), %%ymm15\n"
			     : : "r"(v) : "memory");
	else
		__asm__ __volatile__(
			     "movdqu 0(%0), %%xmm0\n"
			     "movdqu 32(%0), %%xmm1\n"
			     "movdqu 64(%0), %%xmm2\n"
			     "movdqu 96(%0), %%xmm3\n"
			     "movdqu 128(%0), %%xmm4\n"
			     "movdqu 160(%0), %%xmm5\n"
			     "movdqu 192(%0), %%xmm6\n"
			     "movdqu 224(%0), %%xmm7\n"
			     "movdqu 256(%0), %%xmm8\n"
			     "movdqu 288(%0), %%xmm9\n"
			     "movdqu 320(%0), %%xmm10\n"
			     "movdqu 352(%0), %%xmm11\n"
			     "movdqu 384(%0), %%xmm12\n"
			     "movdqu 416(%0), %%xmm13\n"
			     "movdqu 448(%0), %%xmm14\n"
			     "movdqu 480(%0), %%xmm15\n"
			     : : "r"(v) : "memory");
}

static void store_simd(struct simd_regs *v)
{
	if (have_ymm())
		__asm__ __volatile__(
			     "vmovdqu %%ymm0, 0(%0)\n"
			     "vmovdqu %%ymm1, 32(%0)\n"
			     "vmovdqu %%ymm2, 64(%0)\n"
			     "vmovdqu %%ymm3, 96(%0)\n"
			     "vmovdqu %%ymm4, 128(%0)\n"
			     "vmovdqu %%ymm5, 160(%0)\n"
			     "vmovdqu %%ymm6, 192(%0)\n"
			     "vmovdqu %%ymm7, 224(%0)\n"
			     "vmovdqu %%ymm8, 256(%0)\n"
			     "vmovdqu %%ymm9, 288(%0)\n"
			     "vmovdqu %%ymm10, 320(%0)\n"
			     "vmovdqu %%ymm11, 352(%0)\n"
			     "vmovdqu %%ymm12, 384(%0)\n"
			     "vmovdqu %%ymm13, 416(%0)\n"
			     "vmovdqu %%ymm14, 448(%0)\n"
			     "vmovdqu %%ymm15, 480(%0)\n"
			     : : "r"(v) : "memory");
	else
		__asm__ __volatile__(
			     "movdqu %%xmm0, 0(%0)\n"
			     "movdqu %%xmm1, 32(%0)\n"
			     "movdqu %%xmm2, 64(%0)\n"
			     "movdqu %%xmm3, 96(%0)\n"
			     "movdqu %%xmm4, 128(%0)\n"
			     "movdqu %%xmm5, 160(%0)\n"
			     "movdqu %%xmm6, 192(%0)\n"
			     "movdqu %%xmm7, 224(%0)\n"
			     "movdqu %%xmm8, 256(%0)\n"
			     "movdqu %%xmm9, 288(%0)\n"
			     "movdqu %%xmm10, 320(%0)\n"
			     "movdqu %%xmm11, 352(%0)\n"
			     "movdqu %%xmm12, 384(%0)\n"
			     "movdqu %%xmm13, 416(%0)\n"
			     "movdqu %%xmm14, 448(%0)\n"
			     "movdqu %%xmm15, 480(%0)\n"
			     : : "r"(v) : "memory");
}

/* The bytes of the registers in use: 32 per register with YMM, else 16. */
static bool simd_equal(const struct simd_regs *a, const struct simd_regs *b)
{
	size_t width = have_ymm() ? 32 : 16;

	for (int i = 0; i < 16; i++) {
		if (memcmp(a->r[i], b->r[i], width))
			return false;
	}
	return true;
}

static bool simd_zero(const struct simd_regs *a)
{
	static const struct simd_regs zero = {};

	return simd_equal(a, &zero);
}

/* A pattern distinct per seed, register and byte. */
static void fill_simd(struct simd_regs *v, unsigned long seed)
{
	for (int i = 0; i < 16; i++) {
		for (int j = 0; j < 32; j++)
			v->r[i][j] = (u8)(seed * 131 + (unsigned long)i * 29 +
					  (unsigned long)j * 7 + 1);
	}
}

static u32 read_mxcsr(void)
{
	u32 v;

	__asm__ __volatile__("stmxcsr %0" : "=m"(v));
	return v;
}

static void write_mxcsr(u32 v)
{
	__asm__ __volatile__("ldmxcsr %0" : : "m"(v));
}

KTEST(fpu, control_registers_and_xcr0)
{
	unsigned long cr4 = __read_cr4();
	unsigned int eax, ebx, ecx, edx;

	KEXPECT_TRUE(cr4 & X86_CR4_OSFXSR);
	KEXPECT_TRUE(cr4 & X86_CR4_OSXMMEXCPT);
	KEXPECT_EQ(read_cr0() & (X86_CR0_EM | X86_CR0_TS), 0UL);
	KASSERT_TRUE(boot_cpu_has(X86_FEATURE_XSAVE));
	KASSERT_TRUE(fpu_kernel_cfg.xsave);
	KEXPECT_TRUE(cr4 & X86_CR4_OSXSAVE);

	u64 xcr0 = xgetbv(0);
	KEXPECT_EQ(xcr0, fpu_kernel_cfg.user_features);
	KEXPECT_EQ(xcr0 & XFEATURE_MASK_FPSSE, XFEATURE_MASK_FPSSE);
	/* Where the CPU offers AVX its registers are saved too. */
	KEXPECT_EQ(!!(xcr0 & XFEATURE_MASK_YMM), boot_cpu_has(X86_FEATURE_AVX));
	/* Nothing the CPU does not report. */
	cpuid_count(0xd, 0, &eax, &ebx, &ecx, &edx);
	KEXPECT_EQ(xcr0 & ~(eax | ((u64)edx << 32)), 0ULL);
	/* CPUID mirrors the OS enable bit. */
	cpuid_count(1, 0, &eax, &ebx, &ecx, &edx);
	KEXPECT_TRUE(ecx & (1u << 27));
}

KTEST(fpu, xsave_size_matches_cpuid)
{
	unsigned int eax, ebx, ecx, edx;

	cpuid_count(0xd, 0, &eax, &ebx, &ecx, &edx);
	/* EBX: the standard-format size for the components now in XCR0. */
	KEXPECT_EQ(fpu_kernel_cfg.size, ebx);
	KEXPECT_LE(fpu_kernel_cfg.size, ecx);
	if (have_ymm())
		KEXPECT_GE(fpu_kernel_cfg.size, 832U);
	unsigned long frame = get_sigframe_size();
	KEXPECT_GT(frame, (unsigned long)fpu_kernel_cfg.size);
	KEXPECT_EQ(frame % 16, 0UL);
}

KTEST(fpu, kernel_section_keeps_values)
{
	static struct simd_regs in, out;

	KEXPECT_TRUE(irq_fpu_usable());
	fill_simd(&in, 1);
	kernel_fpu_begin();
	KEXPECT_FALSE(irq_fpu_usable());
	KEXPECT_EQ(read_mxcsr(), (u32)MXCSR_DEFAULT);
	KEXPECT_GT(preempt_count(), 0);
	load_simd(&in);
	store_simd(&out);
	kernel_fpu_end();
	KEXPECT_TRUE(simd_equal(&in, &out));
	KEXPECT_TRUE(irq_fpu_usable());

	/* Mask 2 alone resets MXCSR. */
	kernel_fpu_begin_mask(0);
	write_mxcsr(0x7f80);
	kernel_fpu_end();
	kernel_fpu_begin_mask(KFPU_MXCSR);
	KEXPECT_EQ(read_mxcsr(), (u32)MXCSR_DEFAULT);
	kernel_fpu_end();
}

/* ---- An interrupt that hits a section ----------------------------------------------- */

struct irq_simd {
	struct irq_work work;
	int ran;
	bool usable;
	bool in_hardirq;
	bool used_simd;
	bool simd_ok;
};

static void irq_simd_func(struct irq_work *w)
{
	struct irq_simd *s = container_of(w, struct irq_simd, work);
	static struct simd_regs in, out;

	s->in_hardirq = in_hardirq();
	s->usable = irq_fpu_usable();
	if (s->usable) {
		fill_simd(&in, 77);
		kernel_fpu_begin();
		load_simd(&in);
		store_simd(&out);
		kernel_fpu_end();
		s->used_simd = true;
		s->simd_ok = simd_equal(&in, &out);
	}
	WRITE_ONCE(s->ran, s->ran + 1);
}

static void run_irq_simd(struct irq_simd *s)
{
	*s = {};
	init_irq_work(&s->work, irq_simd_func);
	irq_work_queue(&s->work);
	for (int i = 0; i < 10000000 && !READ_ONCE(s->ran); i++)
		cpu_relax();
}

KTEST(fpu, interrupt_falls_back_inside_section)
{
	static struct irq_simd s;
	static struct simd_regs in, out;

	KASSERT_FALSE(irqs_disabled());
	KASSERT_TRUE(arch_irq_work_has_interrupt());

	/* Outside a section a hard interrupt over process context may use the registers. */
	run_irq_simd(&s);
	KEXPECT_EQ(s.ran, 1);
	KEXPECT_TRUE(s.in_hardirq);
	KEXPECT_TRUE(s.usable);
	KEXPECT_TRUE(s.used_simd);
	KEXPECT_TRUE(s.simd_ok);

	/* Inside one it must not, and the section's registers survive the interrupt. */
	fill_simd(&in, 5);
	kernel_fpu_begin();
	load_simd(&in);
	run_irq_simd(&s);
	store_simd(&out);
	kernel_fpu_end();
	KEXPECT_EQ(s.ran, 1);
	KEXPECT_TRUE(s.in_hardirq);
	KEXPECT_FALSE(s.usable);
	KEXPECT_FALSE(s.used_simd);
	KEXPECT_TRUE(simd_equal(&in, &out));

	/* Code holding off softirqs is not interrupted by SIMD users either. */
	local_bh_disable();
	run_irq_simd(&s);
	local_bh_enable();
	KEXPECT_EQ(s.ran, 1);
	KEXPECT_FALSE(s.usable);
}

/* ---- Tasks that own register state --------------------------------------------------- */

#define OWNER_ROUNDS	300

struct owner_pair {
	int turn;
	struct task_struct *task[2];
	int rounds[2];
	int mismatches[2];
	int not_flagged[2];
};

struct owner_arg {
	struct owner_pair *pp;
	int me;
};

static void owner_wait_turn(struct owner_arg *arg)
{
	wait_for_turn(&arg->pp->turn, arg->me);
}

/*
 * Acts as a user task would: its registers are loaded as on the way to user mode, hold its
 * own pattern while it is switched away and back, and meanwhile a kernel section clobbers them
 * now and then.  Returns the rounds played.
 */
static int owner_thread(void *_arg)
{
	struct owner_arg *arg = (struct owner_arg *)_arg;
	struct owner_pair *pp = arg->pp;
	struct simd_regs *want, *got, *junk;
	int err;

	want = (struct simd_regs *)kmalloc(3 * sizeof(*want), GFP_KERNEL);
	if (!want)
		return -ENOMEM;
	got = want + 1;
	junk = want + 2;
	err = fpstate_alloc(current);
	if (err) {
		kfree(want);
		return err;
	}
	fill_simd(junk, 999);
	for (int i = 0; i < OWNER_ROUNDS; i++) {
		owner_wait_turn(arg);
		preempt_disable();
		/* Switched away and back: the registers are to be loaded again. */
		if (i > 0 && !test_tsk_thread_flag(current, TIF_NEED_FPU_LOAD))
			pp->not_flagged[arg->me]++;
		switch_fpu_return();
		if (i > 0) {
			store_simd(got);
			if (!simd_equal(want, got))
				pp->mismatches[arg->me]++;
		}
		fill_simd(want, (unsigned long)(arg->me * 100000 + i));
		load_simd(want);
		preempt_enable();
		if (i % 5 == 4) {
			/* A kernel section saves them first; the return loads them back. */
			kernel_fpu_begin();
			load_simd(junk);
			kernel_fpu_end();
		}
		pp->rounds[arg->me]++;
		WRITE_ONCE(pp->turn, 1 - arg->me);
		wake_up_process(pp->task[1 - arg->me]);
	}
	/* The last check, after the other thread's last round. */
	owner_wait_turn(arg);
	preempt_disable();
	switch_fpu_return();
	store_simd(got);
	if (!simd_equal(want, got))
		pp->mismatches[arg->me]++;
	preempt_enable();
	WRITE_ONCE(pp->turn, 1 - arg->me);
	wake_up_process(pp->task[1 - arg->me]);
	kfree(want);
	return pp->rounds[arg->me];
}

KTEST(fpu, owners_keep_registers_across_switches)
{
	static struct owner_pair pp;
	static struct owner_arg args[2];

	pp = {};
	for (int i = 0; i < 2; i++) {
		args[i] = { &pp, i };
		pp.task[i] = kthread_create(owner_thread, &args[i], "fpu-owner/%d", i);
		KASSERT_FALSE(IS_ERR(pp.task[i]));
		get_task_struct(pp.task[i]);
		/* Kernel threads start without register state. */
		KEXPECT_TRUE(pp.task[i]->thread.fpu.fpstate == nullptr);
	}
	wake_up_process(pp.task[0]);
	wake_up_process(pp.task[1]);
	for (int i = 0; i < 5000 && (READ_ONCE(pp.rounds[0]) < OWNER_ROUNDS ||
				     READ_ONCE(pp.rounds[1]) < OWNER_ROUNDS); i++)
		schedule_timeout_uninterruptible(1);
	KEXPECT_EQ(kthread_stop(pp.task[0]), OWNER_ROUNDS);
	KEXPECT_EQ(kthread_stop(pp.task[1]), OWNER_ROUNDS);
	KEXPECT_EQ(pp.mismatches[0], 0);
	KEXPECT_EQ(pp.mismatches[1], 0);
	KEXPECT_EQ(pp.not_flagged[0], 0);
	KEXPECT_EQ(pp.not_flagged[1], 0);
	/* The exit released the buffers. */
	KEXPECT_TRUE(pp.task[0]->thread.fpu.fpstate == nullptr);
	KEXPECT_TRUE(pp.task[1]->thread.fpu.fpstate == nullptr);
	put_task_struct(pp.task[0]);
	put_task_struct(pp.task[1]);
}

KTEST(fpu, clone_copies_live_registers)
{
	static struct simd_regs want;
	struct task_struct *copy;

	copy = (struct task_struct *)kzalloc(sizeof(*copy), GFP_KERNEL);
	KASSERT_TRUE(copy != nullptr);
	/* Without state there is nothing to copy. */
	KEXPECT_EQ(fpu_clone(copy, current), 0);
	KEXPECT_TRUE(copy->thread.fpu.fpstate == nullptr);

	KASSERT_EQ(fpstate_alloc(current), 0);
	fill_simd(&want, 42);
	preempt_disable();
	switch_fpu_return();
	load_simd(&want);
	/* The live registers, not the stale buffer, are what the copy gets. */
	KEXPECT_EQ(fpu_clone(copy, current), 0);
	preempt_enable();
	KASSERT_TRUE(copy->thread.fpu.fpstate != nullptr);
	KEXPECT_TRUE(test_tsk_thread_flag(copy, TIF_NEED_FPU_LOAD));
	const u8 *xmm = (const u8 *)copy->thread.fpu.fpstate->regs.i387.xmm_space;
	bool same = true;
	for (int i = 0; i < 16; i++)
		same &= !memcmp(xmm + 16 * i, want.r[i], 16);
	KEXPECT_TRUE(same);
	KEXPECT_EQ((unsigned long)&copy->thread.fpu.fpstate->regs % 64, 0UL);
	fpstate_free(copy);
	KEXPECT_TRUE(copy->thread.fpu.fpstate == nullptr);
	kfree(copy);
	fpstate_free(current);
	KEXPECT_TRUE(current->thread.fpu.fpstate == nullptr);
	KEXPECT_FALSE(test_tsk_thread_flag(current, TIF_NEED_FPU_LOAD));
}

KTEST(fpu, cpu_has_xfeatures_names_missing)
{
	const char *name = nullptr;

	if (boot_cpu_has(X86_FEATURE_AVX)) {
		KEXPECT_EQ(cpu_has_xfeatures(XFEATURE_MASK_SSE | XFEATURE_MASK_YMM, &name), 1);
		KEXPECT_TRUE(name == nullptr);
	} else {
		KEXPECT_EQ(cpu_has_xfeatures(XFEATURE_MASK_SSE | XFEATURE_MASK_YMM, &name), 0);
		KEXPECT_STREQ(name, "AVX registers");
	}
	KEXPECT_EQ(cpu_has_xfeatures(XFEATURE_MASK_FPSSE, nullptr), 1);
	/* Tile data is never enabled (it needs a permission first). */
	KEXPECT_EQ(cpu_has_xfeatures(XFEATURE_MASK_SSE | (1ULL << XFEATURE_XTILE_DATA), &name), 0);
	KEXPECT_STREQ(name, "AMX Tile data");
	/* With several missing, the highest one is named. */
	name = nullptr;
	KEXPECT_EQ(cpu_has_xfeatures(XFEATURE_MASK_PKRU | (1ULL << XFEATURE_XTILE_CFG), &name), 0);
	KEXPECT_STREQ(name, "AMX Tile config");
	KEXPECT_EQ(cpu_has_xfeatures(XFEATURE_MASK_PKRU, &name), 0);
	KEXPECT_STREQ(name, "Protection Keys User registers");
	KEXPECT_EQ(cpu_has_xfeatures(XFEATURE_MASK_PKRU, nullptr), 0);
}

KTEST(fpu, bad_xsave_header_resets_registers)
{
	static struct simd_regs in, out;
	size_t size = fpu_kernel_cfg.size;
	void *mem = kzalloc(size + 63, GFP_KERNEL);

	KASSERT_TRUE(mem != nullptr);
	struct xregs_state *bad = (struct xregs_state *)ALIGN((unsigned long)mem, 64);

	/* A good area first: its values load. */
	fill_simd(&in, 3);
	kernel_fpu_begin();
	load_simd(&in);
	os_xsave(bad);
	load_simd(&out);	/* zeros */
	os_xrstor(bad, fpu_kernel_cfg.user_features);
	store_simd(&out);
	kernel_fpu_end();
	KEXPECT_TRUE(simd_equal(&in, &out));

	/* A component the CPU does not have enabled marked present: XRSTOR faults. */
	bad->header.xfeatures |= 1ULL << 62;
	kernel_fpu_begin();
	load_simd(&in);
	write_mxcsr(0x7f80);
	os_xrstor(bad, fpu_kernel_cfg.user_features);
	store_simd(&out);
	u32 mxcsr = read_mxcsr();
	kernel_fpu_end();
	KEXPECT_TRUE(simd_zero(&out));
	KEXPECT_EQ(mxcsr, (u32)MXCSR_DEFAULT);
	kfree(mem);
}

KTEST(fpu, idle_reset)
{
	static struct simd_regs in, out;

	fill_simd(&in, 9);
	local_irq_disable();
	kernel_fpu_begin();
	load_simd(&in);
	write_mxcsr(0x7f80);
	kernel_fpu_end();
	fpu_idle_fpregs();
	store_simd(&out);
	u32 mxcsr = read_mxcsr();
	local_irq_enable();
	KEXPECT_TRUE(simd_zero(&out));
	KEXPECT_EQ(mxcsr, (u32)MXCSR_DEFAULT);
}

/* ---- NMI --------------------------------------------------------------------------------- */

static int nmi_calls;
static bool nmi_usable[2];

static int fpu_nmi_handler(unsigned int type, struct pt_regs *regs)
{
	if (nmi_calls < 2)
		nmi_usable[nmi_calls] = irq_fpu_usable();
	WRITE_ONCE(nmi_calls, nmi_calls + 1);
	return 1;
}

KTEST(fpu, not_usable_in_nmi_warns_once)
{
	static struct nmiaction act;

	act = {};
	INIT_LIST_HEAD(&act.list);
	act.handler = fpu_nmi_handler;
	act.name = "ktest_fpu";
	KASSERT_EQ(__register_nmi_handler(NMI_LOCAL, &act), 0);
	nmi_calls = 0;
	nmi_usable[0] = nmi_usable[1] = true;
	ktest_capture_start();
	__asm__ __volatile__("int $2" ::: "memory");
	__asm__ __volatile__("int $2" ::: "memory");
	ktest_capture_stop();
	unregister_nmi_handler(NMI_LOCAL, "ktest_fpu");
	KEXPECT_EQ(nmi_calls, 2);
	KEXPECT_FALSE(nmi_usable[0]);
	KEXPECT_FALSE(nmi_usable[1]);
	KEXPECT_TRUE(ktest_captured_has("arch/x86/kernel/fpu/core.cpp"));
	/* Back in process context. */
	KEXPECT_TRUE(irq_fpu_usable());
}

/* ---- Supervisor components ------------------------------------------------------------ */

KTEST(fpu, xsaves_refuses_components_not_independent)
{
	size_t size = fpu_kernel_cfg.size;
	u8 *mem = (u8 *)kmalloc(size + 63, GFP_KERNEL);

	KASSERT_TRUE(mem != nullptr);
	struct xregs_state *area = (struct xregs_state *)ALIGN((unsigned long)mem, 64);

	memset(area, 0xa5, size);
	/* User components are never saved this way; the area stays as it was. */
	xsaves(area, XFEATURE_MASK_SSE);
	bool untouched = true;
	for (size_t i = 0; i < size; i++)
		untouched &= ((u8 *)area)[i] == 0xa5;
	KEXPECT_TRUE(untouched);
	/* Only what IA32_XSS holds may be named, and only with XSAVES. */
	KEXPECT_EQ(fpu_kernel_cfg.independent_features & ~XFEATURE_MASK_INDEPENDENT, 0ULL);
	if (!boot_cpu_has(X86_FEATURE_XSAVES))
		KEXPECT_EQ(fpu_kernel_cfg.independent_features, 0ULL);
	kfree(mem);
}

/* ---- Buffer life cycle ------------------------------------------------------------------ */

/* An FXSAVE-sized buffer gets the 512-byte legacy image only, nothing past its end. */
KTEST(fpu, alloc_copies_no_more_than_the_area)
{
	const u64 marker = 0x5eed5eed5eed5eedULL;
	const unsigned int size = fpu_kernel_cfg.size;

	KASSERT_TRUE(current->thread.fpu.fpstate == nullptr);
	/* Only this test allocates buffers meanwhile; nothing restores from init_fpstate. */
	fpu_kernel_cfg.size = sizeof(struct fxregs_state);
	init_fpstate.header.reserved[5] = marker;
	int err = fpstate_alloc(current);
	init_fpstate.header.reserved[5] = 0;
	fpu_kernel_cfg.size = size;
	KASSERT_EQ(err, 0);

	struct fpstate *fps = current->thread.fpu.fpstate;
	const u8 *past = (const u8 *)&fps->regs.header.reserved[5];
	KEXPECT_EQ(fps->size, (unsigned int)sizeof(struct fxregs_state));
	KEXPECT_EQ(fps->regs.i387.cwd, (u16)0x37f);
	KEXPECT_EQ(fps->regs.i387.mxcsr, (u32)MXCSR_DEFAULT);
	/* The slab object is larger than asked for: the bytes past the area are readable. */
	if (past + 8 <= (const u8 *)fps->mem + ksize(fps->mem))
		KEXPECT_NE(fps->regs.header.reserved[5], marker);
	fpstate_free(current);
	KEXPECT_TRUE(current->thread.fpu.fpstate == nullptr);
}

struct fork_child {
	struct fpstate *seen;
	int ran;
};

static int fork_child_fn(void *arg)
{
	struct fork_child *c = (struct fork_child *)arg;

	c->seen = current->thread.fpu.fpstate;
	WRITE_ONCE(c->ran, 1);
	return 0;
}

/* Whether @fps is still ours: a freed buffer comes back from the next allocation, zeroed. */
static bool buffer_intact(struct fpstate *fps, u32 pattern)
{
	void *probe = kzalloc(offsetof(struct fpstate, regs) + fps->size + 63, GFP_KERNEL);
	bool ok = probe != fps->mem && fps->regs.i387.sw_reserved[0] == pattern;

	kfree(probe);
	return ok;
}

/*
 * A task with register state that starts kernel threads: no failure point of process creation
 * frees or shares its buffer, and the thread made owns none.
 */
KTEST(fpu, fork_failures_keep_parent_state)
{
	static struct fork_child child;
	const u32 pattern = 0xfeedf00d;

	KASSERT_EQ(fpstate_alloc(current), 0);
	struct fpstate *fps = current->thread.fpu.fpstate;
	fps->regs.i387.sw_reserved[0] = pattern;

	for (int nth = 1; nth <= 6; nth++) {
		child = {};
		fork_inject_failure(nth);
		int pid = kernel_thread(fork_child_fn, &child, "fpu-fork", 0);
		fork_inject_failure(0);
		KEXPECT_LT(pid, 0);
		KEXPECT_TRUE(current->thread.fpu.fpstate == fps);
		KEXPECT_TRUE(buffer_intact(fps, pattern));
	}

	child = {};
	int pid = kernel_thread(fork_child_fn, &child, "fpu-fork", 0);
	KEXPECT_GT(pid, 0);
	for (int i = 0; pid > 0 && i < 1000 && !READ_ONCE(child.ran); i++)
		schedule_timeout_uninterruptible(1);
	KEXPECT_EQ(READ_ONCE(child.ran), 1);
	KEXPECT_TRUE(child.seen == nullptr);
	/* Let it exit and be reaped; its exit must not free our buffer. */
	schedule_timeout_uninterruptible(20);
	KEXPECT_TRUE(current->thread.fpu.fpstate == fps);
	KEXPECT_TRUE(buffer_intact(fps, pattern));
	fpstate_free(current);
}

/* The load on the way to user mode keeps interrupt code out by itself, whatever its caller. */
KTEST(fpu, restore_with_interrupts_on)
{
	static struct simd_regs want, got;

	KASSERT_FALSE(irqs_disabled());
	KASSERT_EQ(fpstate_alloc(current), 0);
	fill_simd(&want, 77);
	u8 *xmm = (u8 *)current->thread.fpu.fpstate->regs.i387.xmm_space;
	for (int i = 0; i < 16; i++)
		memcpy(xmm + 16 * i, want.r[i], 16);
	/* XRSTOR loads SSE from the area only when the header says it is not in its init state. */
	current->thread.fpu.fpstate->regs.header.xfeatures |= XFEATURE_MASK_SSE;
	preempt_disable();
	fpregs_restore_userregs();
	KEXPECT_FALSE(irqs_disabled());
	KEXPECT_FALSE(test_tsk_thread_flag(current, TIF_NEED_FPU_LOAD));
	got = {};
	store_simd(&got);
	preempt_enable();
	bool same = true;
	for (int i = 0; i < 16; i++)
		same &= !memcmp(got.r[i], want.r[i], 16);
	KEXPECT_TRUE(same);
	fpstate_free(current);
}
