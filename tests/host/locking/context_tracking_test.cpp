/*
 * Context tracking for idle: the state word's watching counter and context, and the nesting
 * counts through idle entry and exit, interrupts and NMIs.  Each test runs on a thread of its
 * own, a CPU whose record starts in the initial state.
 */
#include <thread>

#include <gtest/gtest.h>

#include "host_support.h"

#include <norvu/context_tracking.h>
#include <norvu/irqflags.h>
#include <norvu/smp.h>

namespace {

struct snapshot {
	int state;
	long nesting;
	long nmi_nesting;
};

snapshot snap()
{
	int cpu = smp_processor_id();

	return { atomic_read(&per_cpu_ptr(&context_tracking, cpu)->state), ct_nesting_cpu(cpu),
		 ct_nmi_nesting_cpu(cpu) };
}

/* Runs @fn on a fresh CPU with interrupts disabled, leaving its record as it found it. */
template <typename F>
void on_cpu(F fn)
{
	std::thread([&] {
		local_irq_disable();
		snapshot s = snap();
		ASSERT_TRUE(s.state & CT_RCU_WATCHING);
		ASSERT_EQ(s.state & CT_STATE_MASK, CT_STATE_KERNEL);
		ASSERT_EQ(s.nesting, 1);
		ASSERT_EQ(s.nmi_nesting, CT_NESTING_IRQ_NONIDLE);
		fn(s);
		local_irq_enable();
	}).join();
}

TEST(ContextTracking, IdleEntryAndExitAdvanceTheCounter)
{
	on_cpu([](snapshot start) {
		ct_idle_enter();
		snapshot idle = snap();
		EXPECT_EQ(idle.state, start.state + 5);
		EXPECT_FALSE(rcu_is_watching_curr_cpu());
		EXPECT_EQ(idle.state & CT_STATE_MASK, CT_STATE_IDLE);
		EXPECT_EQ(idle.nesting, 0);
		EXPECT_EQ(idle.nmi_nesting, 0);
		EXPECT_TRUE(rcu_watching_snap_in_eqs(ct_rcu_watching_cpu_acquire(smp_processor_id())));

		ct_idle_exit();
		snapshot back = snap();
		EXPECT_EQ(back.state, start.state + 8);
		EXPECT_TRUE(rcu_is_watching_curr_cpu());
		EXPECT_EQ(back.state & CT_STATE_MASK, CT_STATE_KERNEL);
		EXPECT_EQ(back.nesting, 1);
		EXPECT_EQ(back.nmi_nesting, CT_NESTING_IRQ_NONIDLE);
		EXPECT_TRUE(rcu_watching_snap_stopped_since(smp_processor_id(),
							    start.state & CT_RCU_WATCHING_MASK));
		/* Idle exit restored the interrupt state it found. */
		EXPECT_TRUE(irqs_disabled());
	});
}

TEST(ContextTracking, InterruptAndNmiOnAnIdleCpu)
{
	on_cpu([](snapshot start) {
		ct_idle_enter();
		int idle_state = snap().state;

		ct_irq_enter();
		EXPECT_TRUE(rcu_is_watching_curr_cpu());
		EXPECT_EQ(snap().nmi_nesting, 1);
		EXPECT_EQ(snap().state, idle_state + 4);
		EXPECT_EQ(snap().state & CT_STATE_MASK, CT_STATE_IDLE);

		int irq_state = snap().state;
		ct_nmi_enter();
		EXPECT_EQ(snap().nmi_nesting, 3);
		EXPECT_EQ(snap().state, irq_state);
		ct_nmi_exit();
		EXPECT_EQ(snap().nmi_nesting, 1);
		EXPECT_EQ(snap().state, irq_state);
		EXPECT_TRUE(rcu_is_watching_curr_cpu());

		ct_irq_exit();
		EXPECT_FALSE(rcu_is_watching_curr_cpu());
		EXPECT_EQ(snap().nmi_nesting, 0);
		EXPECT_EQ(snap().state, idle_state + 8);

		ct_idle_exit();
		EXPECT_EQ(snap().state, start.state + 16);
		EXPECT_TRUE(rcu_is_watching_curr_cpu());
	});
}

TEST(ContextTracking, InterruptOnABusyCpuLeavesTheState)
{
	on_cpu([](snapshot start) {
		ct_irq_enter();
		EXPECT_EQ(snap().nmi_nesting, CT_NESTING_IRQ_NONIDLE + 2);
		EXPECT_EQ(snap().state, start.state);
		ct_nmi_enter();
		EXPECT_EQ(snap().nmi_nesting, CT_NESTING_IRQ_NONIDLE + 4);
		ct_nmi_exit();
		ct_irq_exit();
		EXPECT_EQ(snap().nmi_nesting, CT_NESTING_IRQ_NONIDLE);
		EXPECT_EQ(snap().state, start.state);
	});
}

TEST(ContextTracking, NestedIdleEntryKeepsWatching)
{
	on_cpu([](snapshot start) {
		ct_idle_exit();		/* nesting 1 -> 2 */
		EXPECT_EQ(snap().nesting, 2);
		ct_idle_enter();	/* only decrements */
		EXPECT_EQ(snap().nesting, 1);
		EXPECT_TRUE(rcu_is_watching_curr_cpu());
		EXPECT_EQ(snap().state, start.state);
		/* Still not idle: the interrupt nesting keeps its not-idle mark. */
		EXPECT_EQ(snap().nmi_nesting, CT_NESTING_IRQ_NONIDLE);
		/* So the next real idle round trip goes through without complaint. */
		host::clear_log();
		ct_idle_enter();
		EXPECT_FALSE(rcu_is_watching_curr_cpu());
		ct_idle_exit();
		EXPECT_EQ(host::log().find("WARNING"), std::string::npos) << host::log();
		EXPECT_EQ(snap().state, start.state + 8);
	});
}

TEST(ContextTracking, IrqsonFormsFromInterruptsEnabled)
{
	std::thread([] {
		ASSERT_FALSE(irqs_disabled());
		int before = snap().state;
		ct_irq_enter_irqson();
		EXPECT_FALSE(irqs_disabled());
		EXPECT_EQ(snap().nmi_nesting, CT_NESTING_IRQ_NONIDLE + 2);
		ct_irq_exit_irqson();
		EXPECT_EQ(snap().nmi_nesting, CT_NESTING_IRQ_NONIDLE);
		EXPECT_EQ(snap().state, before);
	}).join();
}

} /* namespace */
