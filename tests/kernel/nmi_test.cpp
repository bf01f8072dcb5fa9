/*
 * NMI handler chains: registration rules, chain order and results, emergency handlers, the
 * handling order of one NMI (local chain, platform reason, swallowed back-to-back NMIs,
 * unknown NMIs), self-NMIs through the IDT and the local APIC, and the counter reservations.
 */
#include <norvu/ktest.h>
#include <norvu/errno.h>
#include <norvu/kernel.h>
#include <norvu/percpu.h>
#include <norvu/preempt.h>
#include <norvu/smp.h>
#include <norvu/string.h>
#include <arch/apic.h>
#include <arch/cpufeature.h>
#include <arch/delay.h>
#include <arch/io.h>
#include <arch/nmi.h>
#include <arch/processor.h>
#include <arch/ptrace.h>

/* Calls in chain order, as letters. */
static char order[16];
static unsigned int order_len;
static int ret_a = 1, ret_b, ret_c = 2;
static bool saw_nmi_context;

static void record(char ch)
{
	if (order_len < sizeof(order) - 1)
		order[order_len++] = ch;
	order[order_len] = '\0';
}

static void reset_order(void)
{
	order_len = 0;
	order[0] = '\0';
}

static int handler_a(unsigned int type, struct pt_regs *regs)
{
	record('a');
	return ret_a;
}

static int handler_b(unsigned int type, struct pt_regs *regs)
{
	record('b');
	return ret_b;
}

static int handler_c(unsigned int type, struct pt_regs *regs)
{
	record('c');
	saw_nmi_context = in_nmi() != 0;
	return ret_c;
}

static int handler_emerg(unsigned int type, struct pt_regs *regs)
{
	record('E');
	return 5;
}

static void init_action(struct nmiaction *a, nmi_handler_t h, const char *name,
			unsigned long flags)
{
	*a = {};
	INIT_LIST_HEAD(&a->list);
	a->handler = h;
	a->name = name;
	a->flags = flags;
}

static struct nmiaction act_a, act_b, act_c, act_d;

KTEST(nmi, register_refuses_bad_actions)
{
	struct nmiaction none;

	init_action(&none, nullptr, "ktest_none", 0);
	init_action(&act_a, handler_a, "ktest_a", 0);
	KEXPECT_EQ(__register_nmi_handler(NMI_UNKNOWN, &none), -EINVAL);
	KEXPECT_EQ(__register_nmi_handler(NMI_MAX, &act_a), -EINVAL);
	KASSERT_EQ(__register_nmi_handler(NMI_UNKNOWN, &act_a), 0);
	/* Already on a chain: on this one or another. */
	KEXPECT_EQ(__register_nmi_handler(NMI_UNKNOWN, &act_a), -EINVAL);
	KEXPECT_EQ(__register_nmi_handler(NMI_LOCAL, &act_a), -EINVAL);
	unregister_nmi_handler(NMI_UNKNOWN, "ktest_a");
	/* Removed: the node is reinitialised and may be registered again. */
	KEXPECT_TRUE(list_empty(&act_a.list));
	KEXPECT_EQ(__register_nmi_handler(NMI_UNKNOWN, &act_a), 0);
	unregister_nmi_handler(NMI_UNKNOWN, "ktest_a");

	/* A never-linked, all-zero node is accepted as well. */
	struct nmiaction zero = {};
	zero.handler = handler_b;
	zero.name = "ktest_zero";
	KEXPECT_EQ(__register_nmi_handler(NMI_UNKNOWN, &zero), 0);
	unregister_nmi_handler(NMI_UNKNOWN, "ktest_zero");
}

KTEST(nmi, chain_order_and_sum)
{
	struct pt_regs regs = {};

	init_action(&act_a, handler_a, "ktest_a", 0);
	init_action(&act_b, handler_b, "ktest_b", 0);
	init_action(&act_c, handler_c, "ktest_c", NMI_FLAG_FIRST);
	KASSERT_EQ(__register_nmi_handler(NMI_UNKNOWN, &act_a), 0);
	KASSERT_EQ(__register_nmi_handler(NMI_UNKNOWN, &act_b), 0);
	KASSERT_EQ(__register_nmi_handler(NMI_UNKNOWN, &act_c), 0);

	/* Every handler runs, even after one claimed it; the results add up. */
	reset_order();
	ret_a = 1, ret_b = 0, ret_c = 2;
	KEXPECT_EQ(nmi_handle(NMI_UNKNOWN, &regs), 3);
	KEXPECT_STREQ(order, "cab");

	/* A name that is not registered changes nothing. */
	unregister_nmi_handler(NMI_UNKNOWN, "ktest_nobody");
	unregister_nmi_handler(NMI_LOCAL, "ktest_a");
	reset_order();
	KEXPECT_EQ(nmi_handle(NMI_UNKNOWN, &regs), 3);
	KEXPECT_STREQ(order, "cab");

	/* The emergency handler runs alone; installing it twice is refused. */
	set_emergency_nmi_handler(NMI_UNKNOWN, handler_emerg);
	ktest_capture_start();
	set_emergency_nmi_handler(NMI_UNKNOWN, handler_emerg);
	ktest_capture_stop();
	KEXPECT_TRUE(ktest_captured_has("WARNING"));
	reset_order();
	KEXPECT_EQ(nmi_handle(NMI_UNKNOWN, &regs), 5);
	KEXPECT_STREQ(order, "E");
	set_emergency_nmi_handler(NMI_UNKNOWN, nullptr);
	reset_order();
	KEXPECT_EQ(nmi_handle(NMI_UNKNOWN, &regs), 3);
	KEXPECT_STREQ(order, "cab");

	unregister_nmi_handler(NMI_UNKNOWN, "ktest_a");
	reset_order();
	KEXPECT_EQ(nmi_handle(NMI_UNKNOWN, &regs), 2);
	KEXPECT_STREQ(order, "cb");
	unregister_nmi_handler(NMI_UNKNOWN, "ktest_c");
	unregister_nmi_handler(NMI_UNKNOWN, "ktest_b");
	reset_order();
	KEXPECT_EQ(nmi_handle(NMI_UNKNOWN, &regs), 0);
	KEXPECT_STREQ(order, "");
}

KTEST(nmi, second_platform_handler_warns)
{
	init_action(&act_a, handler_a, "ktest_a", 0);
	init_action(&act_b, handler_b, "ktest_b", 0);
	init_action(&act_c, handler_c, "ktest_c", 0);
	init_action(&act_d, handler_a, "ktest_d", 0);
	ktest_capture_start();
	KEXPECT_EQ(__register_nmi_handler(NMI_SERR, &act_a), 0);
	ktest_capture_stop();
	KEXPECT_FALSE(ktest_captured_has("WARNING"));
	ktest_capture_start();
	KEXPECT_EQ(__register_nmi_handler(NMI_SERR, &act_b), 0);
	ktest_capture_stop();
	KEXPECT_TRUE(ktest_captured_has("WARNING"));
	KEXPECT_EQ(__register_nmi_handler(NMI_IO_CHECK, &act_c), 0);
	ktest_capture_start();
	KEXPECT_EQ(__register_nmi_handler(NMI_IO_CHECK, &act_d), 0);
	ktest_capture_stop();
	KEXPECT_TRUE(ktest_captured_has("WARNING"));
	unregister_nmi_handler(NMI_SERR, "ktest_a");
	unregister_nmi_handler(NMI_SERR, "ktest_b");
	unregister_nmi_handler(NMI_IO_CHECK, "ktest_c");
	unregister_nmi_handler(NMI_IO_CHECK, "ktest_d");
}

/* The platform reason the tests feed default_do_nmi(): the port's low bits plus a source. */
static unsigned char fake_reason;
static unsigned char get_fake_reason(void)
{
	return (unsigned char)((inb(NMI_REASON_PORT) & NMI_REASON_CLEAR_MASK) | fake_reason);
}

KTEST(nmi, do_nmi_paths)
{
	struct nmi_stats *st = this_cpu_ptr(&nmi_stats);
	struct nmi_stats before;
	struct pt_regs regs = {};
	char text[80];

	unsigned char port = inb(NMI_REASON_PORT) & NMI_REASON_CLEAR_MASK;

	nmi_get_reason = get_fake_reason;
	fake_reason = 0;

	/* A local handler that handled two events; the next NMI at the same place is swallowed. */
	init_action(&act_a, handler_a, "ktest_a", 0);
	KASSERT_EQ(__register_nmi_handler(NMI_LOCAL, &act_a), 0);
	ret_a = 2;
	regs.ip = 0x1234;
	before = *st;
	default_do_nmi(&regs);
	KEXPECT_EQ(st->normal - before.normal, 2u);
	unregister_nmi_handler(NMI_LOCAL, "ktest_a");

	ktest_capture_start();
	default_do_nmi(&regs);
	ktest_capture_stop();
	KEXPECT_EQ(st->swallow - before.swallow, 1u);
	KEXPECT_EQ(st->unknown - before.unknown, 0u);
	KEXPECT_FALSE(ktest_captured_has("Uhhuh"));

	/* Elsewhere, nobody claims it: unknown, reported, survived. */
	regs.ip = 0x5678;
	ktest_capture_start();
	default_do_nmi(&regs);
	ktest_capture_stop();
	KEXPECT_EQ(st->unknown - before.unknown, 1u);
	snprintf(text, sizeof(text), "Uhhuh. NMI received for unknown reason %02x on CPU %d.",
		 get_fake_reason(), smp_processor_id());
	KEXPECT_TRUE(ktest_captured_has(text));
	KEXPECT_TRUE(ktest_captured_has("Dazed and confused, but trying to continue"));

	/* The unknown chain claims three events: counted, not reported. */
	init_action(&act_b, handler_b, "ktest_b", 0);
	KASSERT_EQ(__register_nmi_handler(NMI_UNKNOWN, &act_b), 0);
	ret_b = 3;
	regs.ip = 0x9abc;
	ktest_capture_start();
	default_do_nmi(&regs);
	ktest_capture_stop();
	KEXPECT_EQ(st->unknown - before.unknown, 4u);
	KEXPECT_FALSE(ktest_captured_has("Uhhuh"));
	unregister_nmi_handler(NMI_UNKNOWN, "ktest_b");
	ret_b = 0;

	/* SERR: the SERR chain first; unclaimed it is reported and the line is cleared. */
	fake_reason = NMI_REASON_SERR;
	init_action(&act_c, handler_c, "ktest_c", 0);
	KASSERT_EQ(__register_nmi_handler(NMI_SERR, &act_c), 0);
	ret_c = 1;
	reset_order();
	regs.ip = 0x1111;
	default_do_nmi(&regs);
	KEXPECT_STREQ(order, "c");
	KEXPECT_EQ(st->external - before.external, 1u);
	unregister_nmi_handler(NMI_SERR, "ktest_c");
	ktest_capture_start();
	default_do_nmi(&regs);
	ktest_capture_stop();
	KEXPECT_EQ(st->external - before.external, 2u);
	snprintf(text, sizeof(text), "NMI: PCI system error (SERR) for reason %02x on CPU %d.",
		 get_fake_reason(), smp_processor_id());
	KEXPECT_TRUE(ktest_captured_has(text));

	/* SERR wins over I/O check; I/O check alone goes to its chain. */
	fake_reason = NMI_REASON_SERR | NMI_REASON_IOCHK;
	init_action(&act_c, handler_c, "ktest_c", 0);
	init_action(&act_a, handler_a, "ktest_a", 0);
	KASSERT_EQ(__register_nmi_handler(NMI_SERR, &act_c), 0);
	KASSERT_EQ(__register_nmi_handler(NMI_IO_CHECK, &act_a), 0);
	ret_a = 1;
	reset_order();
	default_do_nmi(&regs);
	KEXPECT_STREQ(order, "c");
	fake_reason = NMI_REASON_IOCHK;
	reset_order();
	default_do_nmi(&regs);
	KEXPECT_STREQ(order, "a");
	KEXPECT_EQ(st->external - before.external, 4u);
	KEXPECT_EQ(st->unknown - before.unknown, 4u);
	unregister_nmi_handler(NMI_SERR, "ktest_c");
	unregister_nmi_handler(NMI_IO_CHECK, "ktest_a");

	fake_reason = 0;
	nmi_get_reason = default_get_nmi_reason;
	/* The unclaimed SERR disabled the SERR line: put the port back as it was. */
	outb(port, NMI_REASON_PORT);
	ret_a = 1, ret_b = 0, ret_c = 2;
}

static int slow_handler(unsigned int type, struct pt_regs *regs)
{
	udelay(3000);
	return 0;
}

KTEST(nmi, slow_handler_reported)
{
	struct nmiaction slow;
	struct pt_regs regs = {};
	u64 saved = nmi_longest_ns;

	init_action(&slow, slow_handler, "ktest_slow", 0);

	KASSERT_EQ(__register_nmi_handler(NMI_UNKNOWN, &slow), 0);
	nmi_longest_ns = 1000000;
	ktest_capture_start();
	nmi_handle(NMI_UNKNOWN, &regs);
	ktest_capture_stop();
	KEXPECT_TRUE(ktest_captured_has("INFO: NMI handler (slow_handler"));
	KEXPECT_TRUE(ktest_captured_has(") took too long to run: "));
	KEXPECT_GT(slow.max_duration, 2000000ull);

	/* Not longer than the longest seen: not reported again. */
	slow.max_duration = ~0ull;
	ktest_capture_start();
	nmi_handle(NMI_UNKNOWN, &regs);
	ktest_capture_stop();
	KEXPECT_FALSE(ktest_captured_has("took too long"));
	nmi_longest_ns = saved;
	unregister_nmi_handler(NMI_UNKNOWN, "ktest_slow");
}

static int self_nmi_hits;
static int self_nmi_handler(unsigned int type, struct pt_regs *regs)
{
	WRITE_ONCE(self_nmi_hits, self_nmi_hits + 1);
	saw_nmi_context = in_nmi() != 0;
	return 1;
}

KTEST(nmi, self_nmi_reaches_handlers)
{
	struct nmiaction self;
	unsigned int count = this_cpu_read(nmi_count);

	init_action(&self, self_nmi_handler, "ktest_self", 0);
	KASSERT_EQ(__register_nmi_handler(NMI_LOCAL, &self), 0);
	self_nmi_hits = 0;
	saw_nmi_context = false;
	/* Through the IDT gate of vector 2. */
	__asm__ __volatile__("int $2" ::: "memory");
	KEXPECT_EQ(self_nmi_hits, 1);
	KEXPECT_TRUE(saw_nmi_context);
	KEXPECT_EQ(this_cpu_read(nmi_count), count + 1);
	KEXPECT_EQ(preempt_count() & NMI_MASK, 0);

	/* While NMIs are stopped the entry ignores them. */
	stop_nmi();
	__asm__ __volatile__("int $2" ::: "memory");
	restart_nmi();
	KEXPECT_EQ(self_nmi_hits, 1);

	/* A real NMI through the local APIC when it is running. */
	if (apic && !apic_is_disabled) {
		self_nmi_hits = 0;
		__apic_send_IPI_self(2 /* NMI_VECTOR */);
		for (int i = 0; i < 1000000 && !READ_ONCE(self_nmi_hits); i++)
			cpu_relax();
		KEXPECT_EQ(self_nmi_hits, 1);
	}
	unregister_nmi_handler(NMI_LOCAL, "ktest_self");
}

KTEST(nmi, counter_msr_to_bit_tables)
{
	struct cpuinfo_x86 amd = {}, hygon = {}, intel_arch = {}, p6 = {}, knc = {}, p4 = {};
	struct cpuinfo_x86 centaur = {}, zhaoxin = {}, other = {}, intel5 = {};

	amd.x86_vendor = X86_VENDOR_AMD;
	hygon.x86_vendor = X86_VENDOR_HYGON;
	intel_arch.x86_vendor = X86_VENDOR_INTEL;
	intel_arch.x86 = 6;
	set_cpu_cap(&intel_arch, X86_FEATURE_ARCH_PERFMON);
	p6.x86_vendor = X86_VENDOR_INTEL;
	p6.x86 = 6;
	knc.x86_vendor = X86_VENDOR_INTEL;
	knc.x86 = 11;
	p4.x86_vendor = X86_VENDOR_INTEL;
	p4.x86 = 15;
	intel5.x86_vendor = X86_VENDOR_INTEL;
	intel5.x86 = 5;
	centaur.x86_vendor = X86_VENDOR_CENTAUR;
	zhaoxin.x86_vendor = X86_VENDOR_ZHAOXIN;
	other.x86_vendor = X86_VENDOR_UNKNOWN;

	static const struct {
		const struct cpuinfo_x86 *c;
		unsigned int msr, ctr_bit, sel_msr, sel_bit;
	} cases[] = {
		{ &amd, 0xc0010004, 0, 0xc0010000, 0 },
		{ &amd, 0xc0010007, 3, 0xc0010003, 3 },
		{ &amd, 0xc0010201, 0, 0xc0010200, 0 },
		{ &amd, 0xc001020b, 5, 0xc001020a, 5 },
		{ &hygon, 0xc0010203, 1, 0xc0010202, 1 },
		{ &intel_arch, 0xc1, 0, 0x186, 0 },
		{ &intel_arch, 0xc4, 3, 0x189, 3 },
		{ &p6, 0xc2, 1, 0x187, 1 },
		{ &knc, 0x21, 1, 0x29, 1 },
		{ &p4, 0x305, 5, 0x3a2, 2 },
		{ &centaur, 0xc3, 2, 0x188, 2 },
		{ &zhaoxin, 0xc1, 0, 0x186, 0 },
		{ &other, 0xc3, 0, 0x188, 0 },
		{ &intel5, 0xc3, 0, 0x188, 0 },
	};
	for (const auto &t : cases) {
		KEXPECT_EQ(nmi_perfctr_msr_to_bit(t.c, t.msr), t.ctr_bit);
		KEXPECT_EQ(nmi_evntsel_msr_to_bit(t.c, t.sel_msr), t.sel_bit);
	}
}

/* A counter MSR of this CPU whose bit is @bit, 0 when the vendor has none. */
static unsigned int perfctr_msr_for_bit(unsigned int bit)
{
	switch (boot_cpu_data.x86_vendor) {
	case X86_VENDOR_AMD:
	case X86_VENDOR_HYGON:
		return 0xc0010004 + bit;
	case X86_VENDOR_INTEL:
	case X86_VENDOR_CENTAUR:
	case X86_VENDOR_ZHAOXIN:
		if (boot_cpu_has(X86_FEATURE_ARCH_PERFMON) || boot_cpu_data.x86 == 6 ||
		    boot_cpu_data.x86_vendor != X86_VENDOR_INTEL)
			return 0xc1 + bit;
	}
	return 0;
}

KTEST(nmi, counter_reservation)
{
	unsigned int msr = perfctr_msr_for_bit(5), big = perfctr_msr_for_bit(67);

	KASSERT_NE(msr, 0u);
	KASSERT_EQ(nmi_perfctr_msr_to_bit(&boot_cpu_data, msr), 5u);
	KEXPECT_EQ(reserve_perfctr_nmi(msr), 1);
	KEXPECT_EQ(reserve_perfctr_nmi(msr), 0);
	/* Bit 67 is beyond the bitmap: always granted. */
	KEXPECT_EQ(reserve_perfctr_nmi(big), 1);
	KEXPECT_EQ(reserve_perfctr_nmi(big), 1);
	release_perfctr_nmi(big);
	release_perfctr_nmi(msr);
	KEXPECT_EQ(reserve_perfctr_nmi(msr), 1);
	release_perfctr_nmi(msr);

	/* The event-select bitmap is separate. */
	unsigned int sel = boot_cpu_data.x86_vendor == X86_VENDOR_AMD ||
			   boot_cpu_data.x86_vendor == X86_VENDOR_HYGON ? 0xc0010005 : 0x18b;
	unsigned int selbit = nmi_evntsel_msr_to_bit(&boot_cpu_data, sel);
	KASSERT_EQ(selbit, 5u);
	KEXPECT_EQ(reserve_perfctr_nmi(msr), 1);
	KEXPECT_EQ(reserve_evntsel_nmi(sel), 1);
	KEXPECT_EQ(reserve_evntsel_nmi(sel), 0);
	release_evntsel_nmi(sel);
	KEXPECT_EQ(reserve_evntsel_nmi(sel), 1);
	release_evntsel_nmi(sel);
	release_perfctr_nmi(msr);
}
