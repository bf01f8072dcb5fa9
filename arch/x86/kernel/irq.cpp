/*
 * Interrupt entry of the architecture: the C side of the device-interrupt entry and of every
 * system vector, the hard-interrupt stack, the per-CPU interrupt statistics and their lines
 * of /proc/interrupts.
 */
#include <norvu/kernel.h>
#include <norvu/bug.h>
#include <norvu/errno.h>
#include <norvu/hardirq.h>
#include <norvu/init.h>
#include <norvu/interrupt.h>
#include <norvu/irq-entry-common.h>
#include <norvu/irq_work.h>
#include <norvu/irqdesc.h>
#include <norvu/percpu.h>
#include <norvu/printk.h>
#include <norvu/ratelimit.h>
#include <norvu/sched.h>
#include <norvu/seq_file.h>
#include <norvu/slab.h>
#include <norvu/smp.h>
#include <arch/apic.h>
#include <arch/apicdef.h>
#include <arch/cpufeature.h>
#include <arch/nmi.h>
#include <arch/hw_irq.h>
#include <arch/idtentry.h>
#include <arch/irq.h>
#include <arch/processor.h>
#include <arch/thermal.h>

DEFINE_PER_CPU(irq_cpustat_t, irq_stat);

void (*x86_platform_ipi_callback)(void);
void (*zph_posted_intr_wakeup_handler)(void);
bool smp_no_nmi_ipi;

/* "nonmi_ipi": stopping the other CPUs uses only the reboot vector, never an NMI. */
static int __init nonmi_ipi_setup(char *str)
{
	(void)str;
	smp_no_nmi_ipi = true;
	return 1;
}
__setup("nonmi_ipi", nonmi_ipi_setup);
int stopping_cpu = -1;

/* ---- The hard-interrupt stack ----------------------------------------------------------- */

#define IRQ_STACK_SIZE		(16 * 1024)

/* The top word of each CPU's hard-interrupt stack, and whether the CPU runs on it. */
static DEFINE_PER_CPU(unsigned long, hardirq_stack_ptr);
static DEFINE_PER_CPU(bool, hardirq_stack_inuse);

int irq_init_percpu_irqstack(unsigned int cpu)
{
	if (per_cpu(hardirq_stack_ptr, cpu))
		return 0;
	void *stack = kmalloc(IRQ_STACK_SIZE, GFP_KERNEL);
	if (!stack)
		return -ENOMEM;
	/* The top 16 bytes hold the interrupted stack pointer; the rest stays 16-aligned. */
	per_cpu(hardirq_stack_ptr, cpu) = (unsigned long)stack + IRQ_STACK_SIZE - 16;
	return 0;
}

/* Whether the running code is on this CPU's hard-interrupt stack (tests). */
bool on_hardirq_stack(void)
{
	unsigned long top = this_cpu_read(hardirq_stack_ptr) + 16;
	unsigned long sp = (unsigned long)__builtin_frame_address(0);

	return top != 16 && sp < top && sp >= top - IRQ_STACK_SIZE;
}

/*
 * Calls @func(@regs, @arg) on the hard-interrupt stack: the current stack pointer goes into
 * the stack's top word, and comes back from there after the call.
 */
static void call_on_irqstack(void *func, struct pt_regs *regs, unsigned long arg)
{
	unsigned long tos = this_cpu_read(hardirq_stack_ptr);
	unsigned long rdi = (unsigned long)regs, rsi = arg;

	__asm__ __volatile__("movq %%rsp, (%[tos])\n\t"
			     "movq %[tos], %%rsp\n\t"
			     "call *%[fn]\n\t"
			     "popq %%rsp\n\t"
			     : "+D"(rdi), "+S"(rsi), [tos] "+r"(tos), [fn] "+r"(func)
			     :
			     : "rax", "rcx", "rdx", "r8", "r9", "r10", "r11", "memory", "cc");
}

/*
 * Runs @func on the hard-interrupt stack unless the interrupted context was user mode, the
 * CPU is already on it, or it does not exist yet.
 */
static void run_on_irqstack_cond(void *func, struct pt_regs *regs, unsigned long arg)
{
	if (user_mode(regs) || this_cpu_read(hardirq_stack_inuse) ||
	    !this_cpu_read(hardirq_stack_ptr)) {
		((void (*)(struct pt_regs *, unsigned long))func)(regs, arg);
		return;
	}
	this_cpu_write(hardirq_stack_inuse, true);
	call_on_irqstack(func, regs, arg);
	this_cpu_write(hardirq_stack_inuse, false);
}

/* ---- Entry sequences ----------------------------------------------------------------- */

/* Tells the hypervisor that an interrupt ran here since the last guest entry. */
static __always_inline void zph_set_cpu_l1tf_flush_l1d(void)
{
	this_cpu_write(irq_stat.zph_cpu_l1tf_flush_l1d, 1);
}

template <void (*body)(struct pt_regs *)>
static void sysvec_thunk(struct pt_regs *regs, unsigned long unused)
{
	(void)unused;
	body(regs);
}

/* The common entry of an interrupt: @body runs on the hard-interrupt stack with @vector. */
template <void (*body)(struct pt_regs *, unsigned long)>
static __always_inline void run_irq(struct pt_regs *regs, unsigned long vector)
{
	irqentry_state_t state = irqentry_enter(regs);

	zph_set_cpu_l1tf_flush_l1d();
	irq_enter_rcu();
	run_on_irqstack_cond((void *)body, regs, vector);
	irq_exit_rcu();
	irqentry_exit(regs, state);
}

/* The common entry of a system vector. */
template <void (*body)(struct pt_regs *)>
static __always_inline void run_sysvec(struct pt_regs *regs)
{
	run_irq<sysvec_thunk<body>>(regs, 0);
}

/* The simple entry: raw hard-interrupt accounting, no stack switch, no softirqs. */
template <void (*body)(struct pt_regs *)>
static __always_inline void run_sysvec_simple(struct pt_regs *regs)
{
	irqentry_state_t state = irqentry_enter(regs);

	zph_set_cpu_l1tf_flush_l1d();
	__irq_enter_raw();
	body(regs);
	__irq_exit_raw();
	irqentry_exit(regs, state);
}

#define DEFINE_IDTENTRY_SYSVEC(name)						\
	extern "C" void name(struct pt_regs *regs) { run_sysvec<__##name>(regs); }
#define DEFINE_IDTENTRY_SYSVEC_SIMPLE(name)					\
	extern "C" void name(struct pt_regs *regs) { run_sysvec_simple<__##name>(regs); }

/* ---- Device interrupts --------------------------------------------------------------- */

struct irq_desc *reevaluate_vector(int vector)
{
	struct irq_desc *desc = this_cpu_read(vector_irq[vector]);

	if (irq_desc_valid(desc))
		return desc;
	if (desc == VECTOR_UNUSED)
		pr_emerg_ratelimited("No irq handler for %d.%u\n", smp_processor_id(),
				     (unsigned int)vector);
	else
		this_cpu_write(vector_irq[vector], VECTOR_UNUSED);
	return nullptr;
}

static void handle_irq(struct irq_desc *desc)
{
	generic_handle_irq_desc(desc);
}

static bool call_irq_handler(int vector)
{
	struct irq_desc *desc = this_cpu_read(vector_irq[vector]);

	if (likely(irq_desc_valid(desc))) {
		handle_irq(desc);
		return true;
	}
	/* The slot may have been changed under vector_lock: look again with it held. */
	lock_vector_lock();
	desc = reevaluate_vector(vector);
	unlock_vector_lock();
	if (!desc)
		return false;
	handle_irq(desc);
	return true;
}

void __common_interrupt(struct pt_regs *regs, u32 vector)
{
	(void)regs;
	if (unlikely(!call_irq_handler((int)vector)))
		apic_eoi();
}

static void common_interrupt_body(struct pt_regs *regs, unsigned long vector)
{
	__common_interrupt(regs, (u32)vector);
}

extern "C" void common_interrupt(struct pt_regs *regs, unsigned long vector)
{
	run_irq<common_interrupt_body>(regs, vector);
}

static void spurious_interrupt_body(struct pt_regs *regs, unsigned long vector)
{
	(void)regs;
	handle_spurious_interrupt((u8)vector);
}

/* The catch-all of the system vectors that no handler claims. */
extern "C" void spurious_interrupt(struct pt_regs *regs, unsigned long vector)
{
	run_irq<spurious_interrupt_body>(regs, vector);
}

void ack_bad_irq(unsigned int irq)
{
	pr_crit_ratelimited("unexpected IRQ trap at vector %02x\n", irq);
	/* A missing EOI would block interrupts of the same or lower priority. */
	apic_eoi();
}

/* ---- System-vector bodies ------------------------------------------------------------- */

static void __sysvec_spurious_apic(struct pt_regs *regs)
{
	(void)regs;
	handle_spurious_interrupt(SPURIOUS_APIC_VECTOR);
}

extern "C" void sysvec_spurious_apic_interrupt(struct pt_regs *regs)
{
	run_sysvec<__sysvec_spurious_apic>(regs);
}

DEFINE_IDTENTRY_SYSVEC(sysvec_apic_timer_interrupt)
DEFINE_IDTENTRY_SYSVEC(sysvec_error_interrupt)

/*
 * Reschedule: fold the current task's need-resched flag into the preemption count and run the
 * wake-ups other CPUs queued for this one.
 */
static void __sysvec_reschedule_ipi(struct pt_regs *regs)
{
	(void)regs;
	apic_eoi();
	inc_irq_stat(irq_resched_count);
	if (test_tsk_need_resched(current))
		set_preempt_need_resched();
	scheduler_ipi();
}
DEFINE_IDTENTRY_SYSVEC_SIMPLE(sysvec_reschedule_ipi)

void __sysvec_call_function(struct pt_regs *regs)
{
	(void)regs;
	apic_eoi();
	inc_irq_stat(irq_call_count);
	generic_smp_call_function_interrupt();
}
DEFINE_IDTENTRY_SYSVEC(sysvec_call_function)

void __sysvec_call_function_single(struct pt_regs *regs)
{
	(void)regs;
	apic_eoi();
	inc_irq_stat(irq_call_count);
	generic_smp_call_function_single_interrupt();
}
DEFINE_IDTENTRY_SYSVEC(sysvec_call_function_single)

void __sysvec_thermal(struct pt_regs *regs)
{
	(void)regs;
	inc_irq_stat(irq_thermal_count);
	if (x86_thermal_enabled())
		intel_thermal_interrupt();
	else
		pr_err("CPU%d: Unexpected LVT thermal interrupt!\n", smp_processor_id());
	apic_eoi();
}
DEFINE_IDTENTRY_SYSVEC(sysvec_thermal)

/* The machine-check threshold and deferred-error handlers, until their owners install some. */
static void default_threshold_interrupt(void)
{
	pr_err("Unexpected threshold interrupt at vector %x\n", THRESHOLD_APIC_VECTOR);
}

static void default_deferred_error_interrupt(void)
{
	pr_err("Unexpected deferred interrupt at vector %x\n", DEFERRED_ERROR_VECTOR);
}

void (*mce_threshold_vector)(void) = default_threshold_interrupt;
void (*deferred_error_int_vector)(void) = default_deferred_error_interrupt;

void __sysvec_threshold(struct pt_regs *regs)
{
	(void)regs;
	inc_irq_stat(irq_threshold_count);
	mce_threshold_vector();
	apic_eoi();
}
DEFINE_IDTENTRY_SYSVEC(sysvec_threshold)

void __sysvec_deferred_error(struct pt_regs *regs)
{
	(void)regs;
	inc_irq_stat(irq_deferred_error_count);
	deferred_error_int_vector();
	apic_eoi();
}
DEFINE_IDTENTRY_SYSVEC(sysvec_deferred_error)

/* Reboot: stop this CPU for good. */
void __sysvec_reboot(struct pt_regs *regs)
{
	(void)regs;
	apic_eoi();
	/* No hardware virtualisation is ever switched on: nothing to disable. */
	stop_this_cpu_forever();
}
DEFINE_IDTENTRY_SYSVEC(sysvec_reboot)

void __sysvec_x86_platform_ipi(struct pt_regs *regs)
{
	(void)regs;
	apic_eoi();
	inc_irq_stat(x86_platform_ipis);
	if (x86_platform_ipi_callback)
		x86_platform_ipi_callback();
}
DEFINE_IDTENTRY_SYSVEC(sysvec_x86_platform_ipi)

void __sysvec_irq_work(struct pt_regs *regs)
{
	(void)regs;
	apic_eoi();
	inc_irq_stat(apic_irq_work_irqs);
	irq_work_run();
}
DEFINE_IDTENTRY_SYSVEC(sysvec_irq_work)

/* Posted-interrupt notifications of the built-in hypervisor: counted only. */
static void __sysvec_zph_posted_intr_ipi(struct pt_regs *regs)
{
	(void)regs;
	apic_eoi();
	inc_irq_stat(zph_posted_intr_ipis);
}
DEFINE_IDTENTRY_SYSVEC_SIMPLE(sysvec_zph_posted_intr_ipi)

void __sysvec_zph_posted_intr_wakeup_ipi(struct pt_regs *regs)
{
	(void)regs;
	apic_eoi();
	inc_irq_stat(zph_posted_intr_wakeup_ipis);
	if (zph_posted_intr_wakeup_handler)
		zph_posted_intr_wakeup_handler();
}
DEFINE_IDTENTRY_SYSVEC(sysvec_zph_posted_intr_wakeup_ipi)

static void __sysvec_zph_posted_intr_nested_ipi(struct pt_regs *regs)
{
	(void)regs;
	apic_eoi();
	inc_irq_stat(zph_posted_intr_nested_ipis);
}
DEFINE_IDTENTRY_SYSVEC_SIMPLE(sysvec_zph_posted_intr_nested_ipi)

/* Posted MSI is never set up: a notification is counted and acknowledged. */
void __sysvec_posted_msi_notification(struct pt_regs *regs)
{
	(void)regs;
	inc_irq_stat(posted_msi_notification_count);
	apic_eoi();
}
DEFINE_IDTENTRY_SYSVEC(sysvec_posted_msi_notification)

/* ---- irq_work and stopping CPUs ------------------------------------------------------- */

bool arch_irq_work_has_interrupt(void)
{
	return boot_cpu_has(X86_FEATURE_APIC) && !apic_is_disabled;
}

void arch_irq_work_raise(void)
{
	if (!arch_irq_work_has_interrupt())
		return;
	__apic_send_IPI_self(IRQ_WORK_VECTOR);
	apic_wait_icr_idle();
}

int smp_stop_nmi_callback(unsigned int val, struct pt_regs *regs)
{
	(void)val;
	(void)regs;
	/* The stopping CPU gets the NMI too: it just carries on. */
	if (smp_processor_id() == READ_ONCE(stopping_cpu))
		return NMI_HANDLED;
	stop_this_cpu_forever();
}

/* ---- Statistics ---------------------------------------------------------------------- */

static void irq_stats_line(struct seq_file *p, int prec, const char *label,
			   unsigned int (*count)(unsigned int cpu), const char *desc)
{
	unsigned int j;

	seq_printf(p, "%*s: ", prec, label);
	for_each_cpu(j, cpu_online_mask)
		seq_printf(p, "%10u ", count(j));
	seq_puts(p, desc);
}

#define IRQ_STAT_READER(field)							\
	static unsigned int irq_stat_##field(unsigned int cpu)			\
	{ return per_cpu(irq_stat, cpu).field; }

IRQ_STAT_READER(__nmi_count)
IRQ_STAT_READER(irq_resched_count)
IRQ_STAT_READER(irq_call_count)
IRQ_STAT_READER(irq_tlb_count)
IRQ_STAT_READER(irq_thermal_count)
IRQ_STAT_READER(irq_threshold_count)
IRQ_STAT_READER(irq_deferred_error_count)
IRQ_STAT_READER(x86_platform_ipis)
IRQ_STAT_READER(apic_perf_irqs)
IRQ_STAT_READER(apic_irq_work_irqs)
IRQ_STAT_READER(icr_read_retry_count)
IRQ_STAT_READER(zph_posted_intr_ipis)
IRQ_STAT_READER(zph_posted_intr_nested_ipis)
IRQ_STAT_READER(zph_posted_intr_wakeup_ipis)
IRQ_STAT_READER(posted_msi_notification_count)

/* The local APIC code counts its timer and spurious interrupts itself. */
static unsigned int irq_stat_apic_timer_irqs(unsigned int cpu)
{
	return per_cpu(irq_stat, cpu).apic_timer_irqs + lapic_timer_irqs(cpu);
}

static unsigned int irq_stat_irq_spurious_count(unsigned int cpu)
{
	return per_cpu(irq_stat, cpu).irq_spurious_count + lapic_spurious_count(cpu);
}

/* The architecture lines of /proc/interrupts. */
int arch_show_interrupts(struct seq_file *p, int prec)
{
	irq_stats_line(p, prec, "NMI", irq_stat___nmi_count, "  Non-maskable interrupts\n");
	irq_stats_line(p, prec, "LOC", irq_stat_apic_timer_irqs, "  Local timer interrupts\n");
	irq_stats_line(p, prec, "SPU", irq_stat_irq_spurious_count, "  Spurious interrupts\n");
	irq_stats_line(p, prec, "PMI", irq_stat_apic_perf_irqs,
		       "  Performance monitoring interrupts\n");
	irq_stats_line(p, prec, "IWI", irq_stat_apic_irq_work_irqs, "  IRQ work interrupts\n");
	irq_stats_line(p, prec, "RTR", irq_stat_icr_read_retry_count,
		       "  APIC ICR read retries\n");
	if (x86_platform_ipi_callback)
		irq_stats_line(p, prec, "PLT", irq_stat_x86_platform_ipis,
			       "  Platform interrupts\n");
	irq_stats_line(p, prec, "RES", irq_stat_irq_resched_count,
		       "  Rescheduling interrupts\n");
	irq_stats_line(p, prec, "CAL", irq_stat_irq_call_count,
		       "  Function call interrupts\n");
	irq_stats_line(p, prec, "TLB", irq_stat_irq_tlb_count, "  TLB shootdowns\n");
	irq_stats_line(p, prec, "TRM", irq_stat_irq_thermal_count,
		       "  Thermal event interrupts\n");
	irq_stats_line(p, prec, "THR", irq_stat_irq_threshold_count,
		       "  Threshold APIC interrupts\n");
	irq_stats_line(p, prec, "DFR", irq_stat_irq_deferred_error_count,
		       "  Deferred Error APIC interrupts\n");
	seq_printf(p, "%*s: %10u\n", prec, "ERR", irq_err_count);
	seq_printf(p, "%*s: %10u\n", prec, "MIS", 0u);
	irq_stats_line(p, prec, "PIN", irq_stat_zph_posted_intr_ipis,
		       "  Posted-interrupt notification event\n");
	irq_stats_line(p, prec, "NPI", irq_stat_zph_posted_intr_nested_ipis,
		       "  Nested posted-interrupt event\n");
	irq_stats_line(p, prec, "PIW", irq_stat_zph_posted_intr_wakeup_ipis,
		       "  Posted-interrupt wakeup event\n");
	irq_stats_line(p, prec, "PMN", irq_stat_posted_msi_notification_count,
		       "  Posted MSI notification event\n");
	return 0;
}

/* The interrupts counted on @cpu by the architecture. */
u64 arch_irq_stat_cpu(unsigned int cpu)
{
	irq_cpustat_t *s = &per_cpu(irq_stat, cpu);
	u64 sum = s->__nmi_count;

	sum += irq_stat_apic_timer_irqs(cpu);
	sum += irq_stat_irq_spurious_count(cpu);
	sum += s->apic_perf_irqs;
	sum += s->apic_irq_work_irqs;
	sum += s->icr_read_retry_count;
	if (x86_platform_ipi_callback)
		sum += s->x86_platform_ipis;
	sum += s->irq_resched_count;
	sum += s->irq_call_count;
	sum += s->irq_thermal_count;
	sum += s->irq_threshold_count;
	sum += s->irq_deferred_error_count;
	return sum;
}

u64 arch_irq_stat(void)
{
	return irq_err_count;
}
