/*
 * Stack dumps: the header that names the CPU, the task and the kernel, then the current stack,
 * printed by one CPU at a time.  The cross-CPU print serialisation lives here too, for the
 * reports made of many lines (this dump, the NMI backtraces).
 *
 * The kernel log's taint state, crash-kernel state, preemption model and the work-queue and
 * stop-machine descriptions of a task are printed when their subsystems provide them.
 */
#include <norvu/dump_stack.h>
#include <norvu/atomic.h>
#include <norvu/cred.h>
#include <norvu/kernel.h>
#include <norvu/printk.h>
#include <norvu/sched.h>
#include <norvu/smp.h>
#include <norvu/sprintf.h>
#include <norvu/string.h>
#include <arch/processor.h>
#include <arch/traps.h>
#include <generated/compile.h>

#include "printk_cpu_sync.h"

/* What other subsystems may provide; absent, the header says less. */
extern atomic_t panic_cpu __weak;
extern const char *print_tainted(void) __weak;
extern const char *print_tainted_verbose(void) __weak;
extern bool kexec_crash_loaded(void) __weak;
extern const char *preempt_model_str(void) __weak;
extern void print_worker_info(const char *log_lvl, struct task_struct *task) __weak;
extern void print_stop_info(const char *log_lvl, struct task_struct *task) __weak;

char dump_stack_arch_desc_str[128];

/* The build ID of the kernel image is not printed. */
#define BUILD_ID_VAL	""

/* The CPU that owns the print serialisation, -1 for none, and its nesting depth. */
static atomic_t printk_cpu_sync_owner = ATOMIC_INIT(-1);
static atomic_t printk_cpu_sync_nested = ATOMIC_INIT(0);

int __printk_cpu_sync_try_get(void)
{
	int cpu = raw_smp_processor_id();
	int old = -1;

	if (atomic_try_cmpxchg_acquire(&printk_cpu_sync_owner, &old, cpu))
		return 1;
	if (old == cpu) {
		/* Nested on the owning CPU (an NMI during a dump). */
		atomic_inc(&printk_cpu_sync_nested);
		return 1;
	}
	return 0;
}

void __printk_cpu_sync_wait(void)
{
	do {
		cpu_relax();
	} while (atomic_read(&printk_cpu_sync_owner) != -1);
}

void __printk_cpu_sync_put(void)
{
	if (atomic_read(&printk_cpu_sync_nested)) {
		atomic_dec(&printk_cpu_sync_nested);
		return;
	}
	atomic_set_release(&printk_cpu_sync_owner, -1);
}

/* Whether this CPU is the one reporting a panic: it prints without waiting for anybody. */
static bool this_cpu_in_panic(void)
{
	return &panic_cpu && atomic_read(&panic_cpu) == raw_smp_processor_id();
}

/* The taint state: the kernel log's, or whether an oops was reported. */
static const char *dump_stack_tainted(void)
{
	if (print_tainted)
		return print_tainted();
	return die_tainted ? "Tainted: G D" : "Not tainted";
}

static bool dump_stack_is_tainted(void)
{
	if (print_tainted)
		return strcmp(print_tainted(), "Not tainted") != 0;
	return die_tainted;
}

static const char *dump_stack_tainted_verbose(void)
{
	if (print_tainted_verbose)
		return print_tainted_verbose();
	return "Tainted: [D]=DIE";
}

void dump_stack_set_arch_desc(const char *fmt, ...)
{
	va_list args;

	va_start(args, fmt);
	vsnprintf(dump_stack_arch_desc_str, sizeof(dump_stack_arch_desc_str), fmt, args);
	va_end(args);
}

void dump_stack_print_info(const char *log_lvl)
{
	static const char version[] = UTS_VERSION;
	struct task_struct *task = current;

	printk("%sCPU: %d UID: %u PID: %d Comm: %.20s %s%s %s %.*s %s %s\n", log_lvl,
	       raw_smp_processor_id(), current_cred()->euid.val, task->pid, task->comm,
	       kexec_crash_loaded && kexec_crash_loaded() ? "Kdump: loaded " : "",
	       dump_stack_tainted(), UTS_RELEASE, (int)strcspn(version, " "), version,
	       preempt_model_str ? preempt_model_str() : "", BUILD_ID_VAL);

	if (dump_stack_is_tainted())
		printk("%s%s\n", log_lvl, dump_stack_tainted_verbose());

	if (dump_stack_arch_desc_str[0] != '\0')
		printk("%sHardware name: %s\n", log_lvl, dump_stack_arch_desc_str);

	if (print_worker_info)
		print_worker_info(log_lvl, task);
	if (print_stop_info)
		print_stop_info(log_lvl, task);
}

void show_regs_print_info(const char *log_lvl)
{
	dump_stack_print_info(log_lvl);
}

static void __dump_stack(const char *log_lvl)
{
	dump_stack_print_info(log_lvl);
	show_stack(nullptr, nullptr, log_lvl);
}

void dump_stack_lvl(const char *log_lvl)
{
	bool in_panic = this_cpu_in_panic();
	unsigned long flags = 0;

	/* One CPU's dump at a time; the panicking CPU does not wait for the others. */
	if (!in_panic)
		printk_cpu_sync_get_irqsave(flags);
	__dump_stack(log_lvl);
	if (!in_panic)
		printk_cpu_sync_put_irqrestore(flags);
}

void dump_stack(void)
{
	dump_stack_lvl(KERN_DEFAULT);
}
