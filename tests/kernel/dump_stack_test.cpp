/*
 * Stack dumps and NMI backtraces on the running kernel: the header line names this CPU, the
 * task, the taint state and the release; the hardware description is cut at 127 characters;
 * a backtrace request for this CPU alone prints its stack without raising an NMI, and one
 * that excludes this CPU prints nothing.
 */
#include <norvu/ktest.h>
#include <norvu/cpumask.h>
#include <norvu/dump_stack.h>
#include <norvu/nmi.h>
#include <norvu/printk.h>
#include <norvu/sched.h>
#include <norvu/smp.h>
#include <norvu/sprintf.h>
#include <norvu/string.h>
#include <generated/compile.h>

KTEST(dump_stack, header_and_trace)
{
	char line[96];

	snprintf(line, sizeof(line), "CPU: %d UID: 0 PID: %d Comm: %s ", raw_smp_processor_id(),
		 current->pid, current->comm);
	ktest_capture_start();
	dump_stack();
	ktest_capture_stop();
	KEXPECT_TRUE(ktest_captured_has(line));
	KEXPECT_TRUE(ktest_captured_has(" " UTS_RELEASE " #1 "));
	KEXPECT_TRUE(ktest_captured_has("Call Trace:"));
	KEXPECT_TRUE(ktest_captured_has("dump_stack"));
}

KTEST(dump_stack, arch_desc_keeps_127_characters)
{
	char saved[sizeof(dump_stack_arch_desc_str)];
	char longer[200];

	strscpy(saved, dump_stack_arch_desc_str, sizeof(saved));
	memset(longer, 'h', sizeof(longer) - 1);
	longer[sizeof(longer) - 1] = '\0';
	dump_stack_set_arch_desc("%s", longer);
	KEXPECT_EQ(strlen(dump_stack_arch_desc_str), (size_t)127);

	dump_stack_set_arch_desc("QEMU Standard PC (%s)", "ktest");
	ktest_capture_start();
	dump_stack_print_info(KERN_INFO);
	ktest_capture_stop();
	KEXPECT_TRUE(ktest_captured_has("Hardware name: QEMU Standard PC (ktest)"));
	dump_stack_set_arch_desc("%s", saved);
}

static int raised;

static void count_raise(struct cpumask *mask)
{
	raised++;
}

KTEST(nmi_backtrace, this_cpu_only_answers_directly)
{
	int cpu = raw_smp_processor_id();
	char line[48];

	snprintf(line, sizeof(line), "NMI backtrace for cpu %d\n", cpu);
	raised = 0;
	ktest_capture_start();
	nmi_trigger_cpumask_backtrace(cpumask_of((unsigned int)cpu), -1, count_raise);
	ktest_capture_stop();
	KEXPECT_TRUE(ktest_captured_has(line));
	KEXPECT_TRUE(ktest_captured_has("Call Trace:"));
	KEXPECT_FALSE(ktest_captured_has("Sending NMI"));
	KEXPECT_EQ(raised, 0);

	/* Excluding the only CPU asked leaves nothing to print or raise. */
	ktest_capture_start();
	nmi_trigger_cpumask_backtrace(cpumask_of((unsigned int)cpu), cpu, count_raise);
	ktest_capture_stop();
	KEXPECT_FALSE(ktest_captured_has("NMI backtrace for cpu"));
	KEXPECT_EQ(raised, 0);

	/* An NMI that is not a backtrace request is not handled here. */
	KEXPECT_FALSE(nmi_cpu_backtrace(nullptr));

	/* The architecture's request for all CPUs: this one answers. */
	ktest_capture_start();
	KEXPECT_TRUE(trigger_all_cpu_backtrace());
	ktest_capture_stop();
	KEXPECT_TRUE(ktest_captured_has(line));
}
