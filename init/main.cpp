/*
 * start_kernel: the generic start-up sequence, entered once on the boot processor with
 * interrupts off, after the architecture's early code.
 */
#include <norvu/kernel.h>
#include <norvu/extable.h>
#include <norvu/init.h>
#include <norvu/sprintf.h>
#include <norvu/xarray.h>
#include <norvu/maple_tree.h>
#include <norvu/mm.h>
#include <norvu/irqdesc.h>
#include <norvu/percpu_counter.h>
#include <norvu/scatterlist.h>
#include <norvu/rcupdate.h>
#include <norvu/workqueue.h>
#include <norvu/panic.h>
#include <norvu/preempt.h>
#include <norvu/sched.h>
#include <norvu/sched/clock.h>
#include <norvu/sched/task.h>
#include <arch/apic.h>
#include <arch/irq.h>
#include <arch/irqflags.h>
#include <arch/page_types.h>
#include <arch/paravirt.h>
#include <arch/percpu.h>
#include <arch/processor.h>
#include <arch/setup.h>
#include <arch/time.h>
#include <arch/tsc.h>
#include <arch/tlbflush.h>
#include <arch/traps.h>
#include <arch/x86_init.h>

extern const char norvu_banner[];

/* The command line as the boot loader gave it, kept for /proc and the log. */
char *saved_command_line;

/* The in-kernel test image runs its tests here; the plain image has none. */
extern void ktest_run_all(void) __weak;

/*
 * The first thread, PID 1: finishes start-up with interrupts on and the scheduler running.
 * The start-up code and data are freed, the kernel image becomes read-only and
 * non-executable where it holds no text.
 */
static noinline int kernel_init(void *unused)
{
	(void)unused;
	/* RCU's grace-period thread, the first service thread. */
	rcu_spawn_gp_kthread();
	if (ktest_run_all)
		ktest_run_all();
	/* Device initialisation: the TSC clock source, refined once real timers run. */
	init_tsc_clocksource();
	sched_clock_init_late();
	free_initmem();
	mark_rodata_ro();
	return 0;
}

/*
 * The end of start-up, outside the start-up sections kernel_init() gives back: the boot task
 * makes the first thread, lets it run, and becomes this CPU's idle loop.  Nothing returns into
 * start_kernel() after this.
 */
static noinline __noreturn void rest_init(void)
{
	int pid;

	preempt_disable();
	pid = kernel_thread(kernel_init, nullptr, nullptr, CLONE_FS);
	if (pid < 0)
		panic("Cannot start the first thread: %d\n", pid);
	/* The boot task must schedule at least once to get things moving. */
	schedule_preempt_disabled();
	cpu_startup_entry(0);
}

asmlinkage __init void start_kernel(void)
{
	char *command_line;

	/* The boot task's stack (the mapping at INIT_STACK_VADDR), its lowest word a canary. */
	init_task.stack = (void *)INIT_STACK_VADDR;
	set_task_stack_end_magic(&init_task);
	local_irq_disable();

	pr_notice("%s", norvu_banner);
	setup_arch(&command_line);
	saved_command_line = boot_command_line;
	parse_early_param();
	setup_per_cpu_areas();
	native_pv_lock_init();
	pr_notice("Kernel command line: %s\n", saved_command_line);

	sort_main_extable();
	trap_init();
	tlb_cpu_init();		/* the boot CPU's TLB state, PCIDs on */
	mm_core_init();
	/*
	 * The scheduler, before any interrupt can want it: the boot task becomes this CPU's
	 * idle task and keeps running start-up.
	 */
	sched_init();
	radix_tree_init();
	percpu_counter_startup();
	maple_tree_init();
	do_early_initcalls();
	sg_pool_init();
	early_irq_init();
	init_IRQ();
	arch_cpu_finalize_init();
	setup_per_cpu_pageset();
	init_per_zone_wmark_min();
	page_alloc_init_late();
	kmem_cache_init_late();
	fork_init();
	time_init();
	if (late_time_init)
		late_time_init();	/* also selects and sets up the interrupt mode */
	start_sync_check_timer();
	workqueue_run_pending();	/* start-up work, until worker threads run it */
	/* The per-CPU clock event device of the boot CPU (the local APIC timer). */
	x86_init.timers.setup_percpu_clockev();

	local_irq_enable();
	rest_init();
}
