/*
 * NMI handler chains.  Every NMI first asks the CPU-local chain; an NMI nobody there claims is
 * checked against the platform's reason port (PCI SERR, I/O channel check), and else is either
 * the latched duplicate of a multi-event NMI (swallowed) or reported as unknown.
 *
 * Chains are walked from NMI context without locks (RCU lists); registration takes the chain's
 * raw spinlock, and removal waits a grace period before the action may be reused.
 */
#include <norvu/barrier.h>
#include <norvu/bitmap.h>
#include <norvu/bitops.h>
#include <norvu/errno.h>
#include <norvu/debugfs.h>
#include <norvu/init.h>
#include <norvu/jiffies.h>
#include <norvu/kernel.h>
#include <norvu/panic.h>
#include <norvu/preempt.h>
#include <norvu/printk.h>
#include <norvu/ratelimit.h>
#include <norvu/rculist.h>
#include <norvu/rcupdate.h>
#include <norvu/sched/clock.h>
#include <norvu/smp.h>
#include <norvu/spinlock.h>
#include <norvu/string.h>
#include <arch/bitops.h>
#include <arch/cpufeature.h>
#include <arch/delay.h>
#include <arch/io.h>
#include <arch/msr-index.h>
#include <arch/nmi.h>
#include <arch/processor.h>
#include <arch/ptrace.h>
#include <arch/special_insns.h>
#include <arch/traps.h>

struct nmi_desc {
	raw_spinlock_t lock;
	nmi_handler_t emerg_handler;
	struct list_head head;
};

#define NMI_DESC_INIT(d) {						\
	.lock = __RAW_SPIN_LOCK_UNLOCKED(d.lock),			\
	.emerg_handler = nullptr,					\
	.head = LIST_HEAD_INIT(d.head),					\
}

static struct nmi_desc nmi_desc[NMI_MAX] = {
	NMI_DESC_INIT(nmi_desc[0]),
	NMI_DESC_INIT(nmi_desc[1]),
	NMI_DESC_INIT(nmi_desc[2]),
	NMI_DESC_INIT(nmi_desc[3]),
};

DEFINE_PER_CPU(struct nmi_stats, nmi_stats);
DEFINE_PER_CPU(unsigned int, nmi_count);
static DEFINE_PER_CPU(unsigned long, last_nmi_rip);
static DEFINE_PER_CPU(bool, swallow_nmi);

int ignore_nmis;
int unknown_nmi_panic;
int panic_on_unrecovered_nmi;
int panic_on_io_nmi;
u64 nmi_longest_ns = 1 * NSEC_PER_MSEC;

/* Any CPU may receive the platform NMI: the reason port is read under this lock. */
static DEFINE_RAW_SPINLOCK(nmi_reason_lock);

unsigned char default_get_nmi_reason(void)
{
	return inb(NMI_REASON_PORT);
}

unsigned char (*nmi_get_reason)(void) = default_get_nmi_reason;

static int __init setup_unknown_nmi_panic(char *str)
{
	(void)str;
	unknown_nmi_panic = 1;
	return 0;
}
__setup("unknown_nmi_panic", setup_unknown_nmi_panic);

static int __init nmi_debugfs_init(void)
{
	struct dentry *dir = debugfs_lookup("x86", NULL);

	if (!dir)
		dir = debugfs_create_dir("x86", NULL);
	debugfs_create_u64("nmi_longest_ns", 0644, dir, &nmi_longest_ns);
	return 0;
}
early_initcall(nmi_debugfs_init);

static void nmi_check_duration(struct nmiaction *action, u64 duration)
{
	u64 msecs;
	int decimal_msecs;

	if (duration <= nmi_longest_ns || duration <= action->max_duration)
		return;
	action->max_duration = duration;
	msecs = duration / NSEC_PER_MSEC;
	decimal_msecs = (int)((duration % NSEC_PER_MSEC) / NSEC_PER_USEC);
	pr_info("INFO: NMI handler (%ps) took too long to run: %lld.%03d msecs\n",
		(void *)action->handler, (long long)msecs, decimal_msecs);
}

int nmi_handle(unsigned int type, struct pt_regs *regs)
{
	struct nmi_desc *desc = &nmi_desc[type];
	nmi_handler_t ehandler;
	struct nmiaction *a;
	int handled = 0;

	/* An emergency handler (crash, reboot) runs alone. */
	ehandler = READ_ONCE(desc->emerg_handler);
	if (ehandler)
		return ehandler(type, regs);

	rcu_read_lock();
	/*
	 * Every handler runs, even after one claimed the NMI: several events may have been
	 * merged into this one NMI.
	 */
	list_for_each_entry_rcu(a, &desc->head, list) {
		u64 delta = sched_clock();
		int thishandled = a->handler(type, regs);

		handled += thishandled;
		delta = sched_clock() - delta;
		nmi_check_duration(a, delta);
	}
	rcu_read_unlock();
	return handled;
}

/* A list node that was never linked may be all zeroes as well as pointing at itself. */
static bool nmiaction_linked(const struct nmiaction *action)
{
	return action->list.next && action->list.next != &action->list;
}

int __register_nmi_handler(unsigned int type, struct nmiaction *action)
{
	struct nmi_desc *desc;
	unsigned long flags;

	if (WARN_ON_ONCE(type >= NMI_MAX || !action->handler || nmiaction_linked(action)))
		return -EINVAL;
	desc = &nmi_desc[type];

	raw_spin_lock_irqsave(&desc->lock, flags);
	/* SERR and I/O check are platform-wide: one handler each is expected. */
	WARN_ON_ONCE(type == NMI_SERR && !list_empty(&desc->head));
	WARN_ON_ONCE(type == NMI_IO_CHECK && !list_empty(&desc->head));
	if (action->flags & NMI_FLAG_FIRST)
		list_add_rcu(&action->list, &desc->head);
	else
		list_add_tail_rcu(&action->list, &desc->head);
	raw_spin_unlock_irqrestore(&desc->lock, flags);
	return 0;
}

void unregister_nmi_handler(unsigned int type, const char *name)
{
	struct nmiaction *n, *found = nullptr;
	struct nmi_desc *desc;
	unsigned long flags;

	if (type >= NMI_MAX || !name)
		return;
	desc = &nmi_desc[type];

	raw_spin_lock_irqsave(&desc->lock, flags);
	list_for_each_entry_rcu(n, &desc->head, list) {
		/* The same name may be on several chains: remove it from this one only. */
		if (!strcmp(n->name, name)) {
			WARN(in_nmi(), "Trying to free NMI (%s) from NMI context!\n", n->name);
			list_del_rcu(&n->list);
			found = n;
			break;
		}
	}
	raw_spin_unlock_irqrestore(&desc->lock, flags);

	if (found) {
		synchronize_rcu();
		INIT_LIST_HEAD(&found->list);
	}
}

void set_emergency_nmi_handler(unsigned int type, nmi_handler_t handler)
{
	struct nmi_desc *desc;

	if (type >= NMI_MAX)
		return;
	desc = &nmi_desc[type];
	if (WARN_ON_ONCE(desc->emerg_handler == handler))
		return;
	desc->emerg_handler = handler;
	/* Other CPUs see the new handler before this returns. */
	smp_wmb();
}

static void nmi_panic(struct pt_regs *regs, const char *msg)
{
	(void)regs;
	panic("%s", msg);
}

void pci_serr_error(unsigned char reason, struct pt_regs *regs)
{
	/* Anyone registered for this kind of error? */
	if (nmi_handle(NMI_SERR, regs))
		return;

	pr_emerg("NMI: PCI system error (SERR) for reason %02x on CPU %d.\n", reason,
		 smp_processor_id());
	if (panic_on_unrecovered_nmi)
		nmi_panic(regs, "NMI: Not continuing");
	pr_emerg("Dazed and confused, but trying to continue\n");

	/* Clear and disable the PCI SERR error line. */
	reason = (reason & NMI_REASON_CLEAR_MASK) | NMI_REASON_CLEAR_SERR;
	outb(reason, NMI_REASON_PORT);
}

void io_check_error(unsigned char reason, struct pt_regs *regs)
{
	if (nmi_handle(NMI_IO_CHECK, regs))
		return;

	pr_emerg("NMI: IOCK error (debug interrupt?) for reason %02x on CPU %d.\n", reason,
		 smp_processor_id());
	show_regs(regs);
	if (panic_on_io_nmi)
		nmi_panic(regs, "NMI IOCK error: Not continuing");

	/* Re-enable the IOCK line after two seconds. */
	reason = (reason & NMI_REASON_CLEAR_MASK) | NMI_REASON_CLEAR_IOCHK;
	outb(reason, NMI_REASON_PORT);
	mdelay(2000);
	reason &= ~NMI_REASON_CLEAR_IOCHK;
	outb(reason, NMI_REASON_PORT);
}

void unknown_nmi_error(unsigned char reason, struct pt_regs *regs)
{
	static DEFINE_RATELIMIT_STATE(unknown_rs, DEFAULT_RATELIMIT_INTERVAL,
				      DEFAULT_RATELIMIT_BURST);
	static DEFINE_RATELIMIT_STATE(dazed_rs, DEFAULT_RATELIMIT_INTERVAL,
				      DEFAULT_RATELIMIT_BURST);
	int handled;

	/* A handler of unclaimed NMIs (a watchdog that cannot tell its own) may know it. */
	handled = nmi_handle(NMI_UNKNOWN, regs);
	if (handled) {
		__this_cpu_add(nmi_stats.unknown, (unsigned int)handled);
		return;
	}
	__this_cpu_add(nmi_stats.unknown, 1);

	if (__ratelimit(&unknown_rs))
		pr_emerg("Uhhuh. NMI received for unknown reason %02x on CPU %d.\n", reason,
			 smp_processor_id());
	if (unknown_nmi_panic || panic_on_unrecovered_nmi)
		nmi_panic(regs, "NMI: Not continuing");
	if (__ratelimit(&dazed_rs))
		pr_emerg("Dazed and confused, but trying to continue\n");
}

/*
 * A CPU that crashes while holding nmi_reason_lock would keep every other CPU spinning here.
 * The crash shoot-down sets its callback before it sends the NMIs; run it while waiting.
 */
static void (*crash_ipi_callback)(struct pt_regs *regs);

static void run_crash_ipi_callback(struct pt_regs *regs)
{
	void (*cb)(struct pt_regs *regs) = READ_ONCE(crash_ipi_callback);

	if (cb)
		cb(regs);
}

void default_do_nmi(struct pt_regs *regs)
{
	unsigned char reason = 0;
	int handled;
	bool b2b = false;

	/*
	 * Back to back: a second NMI latched while the first ran arrives at the same
	 * instruction.  When the first handled several events, the second is probably the
	 * latched duplicate of one of them and nobody will claim it.
	 */
	if (regs->ip == __this_cpu_read(last_nmi_rip))
		b2b = true;
	else
		__this_cpu_write(swallow_nmi, false);
	__this_cpu_write(last_nmi_rip, regs->ip);

	handled = nmi_handle(NMI_LOCAL, regs);
	__this_cpu_add(nmi_stats.normal, (unsigned int)handled);
	if (handled) {
		if (handled > 1)
			__this_cpu_write(swallow_nmi, true);
		return;
	}

	/* Platform NMIs go to any CPU. */
	while (!raw_spin_trylock(&nmi_reason_lock)) {
		run_crash_ipi_callback(regs);
		cpu_relax();
	}

	reason = nmi_get_reason();
	if (reason & NMI_REASON_MASK) {
		if (reason & NMI_REASON_SERR)
			pci_serr_error(reason, regs);
		else if (reason & NMI_REASON_IOCHK)
			io_check_error(reason, regs);
		__this_cpu_add(nmi_stats.external, 1);
		raw_spin_unlock(&nmi_reason_lock);
		return;
	}
	raw_spin_unlock(&nmi_reason_lock);

	if (b2b && __this_cpu_read(swallow_nmi))
		__this_cpu_add(nmi_stats.swallow, 1);
	else
		unknown_nmi_error(reason, regs);
}

/*
 * Nesting.  An exception inside the handler returns with IRET, which lets the next NMI in
 * before this one is done.  Such a nested NMI only records that it came (latched); the outer
 * one runs the handling again when it finishes.  CR2 is kept for a page fault the NMI
 * interrupted.
 */
enum nmi_states {
	NMI_NOT_RUNNING = 0,
	NMI_EXECUTING,
	NMI_LATCHED,
};
static DEFINE_PER_CPU(enum nmi_states, nmi_state);
static DEFINE_PER_CPU(unsigned long, nmi_cr2);

void exc_nmi(struct pt_regs *regs)
{
	struct nmi_stats *nsp = this_cpu_ptr(&nmi_stats);

	if (this_cpu_read(nmi_state) != NMI_NOT_RUNNING) {
		this_cpu_write(nmi_state, NMI_LATCHED);
		return;
	}
	this_cpu_write(nmi_state, NMI_EXECUTING);
	this_cpu_write(nmi_cr2, native_read_cr2());

	for (;;) {
		nsp->idt_seq++;
		nsp->recv_jiffies = jiffies;
		preempt_count_add(NMI_OFFSET + HARDIRQ_OFFSET);
		this_cpu_inc(nmi_count);
		if (READ_ONCE(ignore_nmis)) {
			nsp->idt_ignored++;
		} else {
			nsp->idt_nmi_seq++;
			default_do_nmi(regs);
			nsp->idt_nmi_seq++;
		}
		preempt_count_sub(NMI_OFFSET + HARDIRQ_OFFSET);

		if (this_cpu_read(nmi_cr2) != native_read_cr2())
			native_write_cr2(this_cpu_read(nmi_cr2));
		nsp->idt_seq++;

		/* LATCHED -> EXECUTING: run again; EXECUTING -> NOT_RUNNING: done. */
		if (this_cpu_read(nmi_state) == NMI_LATCHED) {
			this_cpu_write(nmi_state, NMI_EXECUTING);
			continue;
		}
		this_cpu_write(nmi_state, NMI_NOT_RUNNING);
		break;
	}
}

void stop_nmi(void)
{
	ignore_nmis++;
}

void restart_nmi(void)
{
	ignore_nmis--;
}

/* The watchdog's "this CPU is alive" mark: the last NMI was not a back-to-back one. */
void local_touch_nmi(void)
{
	__this_cpu_write(last_nmi_rip, 0);
}

/*
 * Counter reservations.  The NMI watchdog and perf both program the performance counters;
 * the bitmaps say which counter and event-select MSRs are taken.
 */
static DECLARE_BITMAP(perfctr_nmi_owner, NMI_MAX_COUNTER_BITS);
static DECLARE_BITMAP(evntsel_nmi_owner, NMI_MAX_COUNTER_BITS);

#define MSR_K7_EVNTSEL0_		0xc0010000u
#define MSR_K7_PERFCTR0_		0xc0010004u
#define MSR_F15H_PERF_CTL_		0xc0010200u
#define MSR_F15H_PERF_CTR_		0xc0010201u
#define MSR_ARCH_PERFMON_PERFCTR0_	0xc1u
#define MSR_ARCH_PERFMON_EVENTSEL0_	0x186u
#define MSR_KNC_PERFCTR0_		0x20u
#define MSR_KNC_EVNTSEL0_		0x28u
#define MSR_P4_BPU_PERFCTR0_		0x300u
#define MSR_P4_BSU_ESCR0_		0x3a0u

unsigned int nmi_perfctr_msr_to_bit(const struct cpuinfo_x86 *c, unsigned int msr)
{
	switch (c->x86_vendor) {
	case X86_VENDOR_HYGON:
	case X86_VENDOR_AMD:
		if (msr >= MSR_F15H_PERF_CTR_)
			return (msr - MSR_F15H_PERF_CTR_) >> 1;
		return msr - MSR_K7_PERFCTR0_;
	case X86_VENDOR_INTEL:
		if (cpu_has(c, X86_FEATURE_ARCH_PERFMON))
			return msr - MSR_ARCH_PERFMON_PERFCTR0_;
		switch (c->x86) {
		case 6:
			return msr - MSR_ARCH_PERFMON_PERFCTR0_;
		case 11:
			return msr - MSR_KNC_PERFCTR0_;
		case 15:
			return msr - MSR_P4_BPU_PERFCTR0_;
		}
		break;
	case X86_VENDOR_ZHAOXIN:
	case X86_VENDOR_CENTAUR:
		return msr - MSR_ARCH_PERFMON_PERFCTR0_;
	}
	return 0;
}

unsigned int nmi_evntsel_msr_to_bit(const struct cpuinfo_x86 *c, unsigned int msr)
{
	switch (c->x86_vendor) {
	case X86_VENDOR_HYGON:
	case X86_VENDOR_AMD:
		if (msr >= MSR_F15H_PERF_CTL_)
			return (msr - MSR_F15H_PERF_CTL_) >> 1;
		return msr - MSR_K7_EVNTSEL0_;
	case X86_VENDOR_INTEL:
		if (cpu_has(c, X86_FEATURE_ARCH_PERFMON))
			return msr - MSR_ARCH_PERFMON_EVENTSEL0_;
		switch (c->x86) {
		case 6:
			return msr - MSR_ARCH_PERFMON_EVENTSEL0_;
		case 11:
			return msr - MSR_KNC_EVNTSEL0_;
		case 15:
			return msr - MSR_P4_BSU_ESCR0_;
		}
		break;
	case X86_VENDOR_ZHAOXIN:
	case X86_VENDOR_CENTAUR:
		return msr - MSR_ARCH_PERFMON_EVENTSEL0_;
	}
	return 0;
}

int reserve_perfctr_nmi(unsigned int msr)
{
	unsigned int counter = nmi_perfctr_msr_to_bit(&boot_cpu_data, msr);

	/* Beyond the bitmap: not managed here. */
	if (counter >= NMI_MAX_COUNTER_BITS)
		return 1;
	return !test_and_set_bit(counter, perfctr_nmi_owner);
}

void release_perfctr_nmi(unsigned int msr)
{
	unsigned int counter = nmi_perfctr_msr_to_bit(&boot_cpu_data, msr);

	if (counter >= NMI_MAX_COUNTER_BITS)
		return;
	clear_bit(counter, perfctr_nmi_owner);
}

int reserve_evntsel_nmi(unsigned int msr)
{
	unsigned int counter = nmi_evntsel_msr_to_bit(&boot_cpu_data, msr);

	if (counter >= NMI_MAX_COUNTER_BITS)
		return 1;
	return !test_and_set_bit(counter, evntsel_nmi_owner);
}

void release_evntsel_nmi(unsigned int msr)
{
	unsigned int counter = nmi_evntsel_msr_to_bit(&boot_cpu_data, msr);

	if (counter >= NMI_MAX_COUNTER_BITS)
		return;
	clear_bit(counter, evntsel_nmi_owner);
}
