/*
 * Cross-CPU function calls on the boot CPU: the mask, the condition and the "run locally"
 * choice decide whether the function runs, and it runs with interrupts off.
 */
#include <norvu/cpumask.h>
#include <norvu/errno.h>
#include <norvu/irqflags.h>
#include <norvu/ktest.h>
#include <norvu/preempt.h>
#include <norvu/smp.h>

struct smp_call_record {
	unsigned int calls;
	bool irqs_were_off;
	int cpu;
	int cond_calls;
	bool cond_answer;
};

static void record_call(void *info)
{
	struct smp_call_record *r = (struct smp_call_record *)info;

	r->calls++;
	r->irqs_were_off = irqs_disabled();
	r->cpu = smp_processor_id();
}

static bool record_cond(int cpu, void *info)
{
	struct smp_call_record *r = (struct smp_call_record *)info;

	(void)cpu;
	r->cond_calls++;
	return r->cond_answer;
}

static struct cpumask empty_mask;

KTEST(smp, on_each_cpu_cond_mask_table)
{
	struct {
		const char *what;
		const struct cpumask *mask;
		bool use_cond, cond_answer;
		unsigned int calls;
		int cond_calls;
	} cases[] = {
		{ "all online, no condition", cpu_online_mask, false, false, 1, 0 },
		{ "condition true", cpu_online_mask, true, true, 1, 1 },
		{ "condition false", cpu_online_mask, true, false, 0, 1 },
		{ "this CPU only", cpumask_of(0), false, false, 1, 0 },
		{ "empty mask", &empty_mask, true, true, 0, 0 },
	};

	for (const auto &c : cases) {
		struct smp_call_record r = {};

		r.cond_answer = c.cond_answer;
		r.cpu = -1;
		on_each_cpu_cond_mask(c.use_cond ? record_cond : NULL, record_call, &r, true,
				      c.mask);
		if (!KEXPECT_EQ(r.calls, c.calls) || !KEXPECT_EQ(r.cond_calls, c.cond_calls))
			continue;
		if (c.calls) {
			KEXPECT_TRUE(r.irqs_were_off);
			KEXPECT_EQ(r.cpu, 0);
		}
	}
}

KTEST(smp, many_cond_runs_locally_only_on_request)
{
	struct smp_call_record r = {};

	preempt_disable();
	smp_call_function_many_cond(cpu_online_mask, record_call, &r, SCF_WAIT, NULL);
	KEXPECT_EQ(r.calls, 0u);	/* the caller's share only with SCF_RUN_LOCAL */
	smp_call_function_many(cpu_online_mask, record_call, &r, true);
	KEXPECT_EQ(r.calls, 0u);
	smp_call_function_many_cond(cpu_online_mask, record_call, &r, SCF_WAIT | SCF_RUN_LOCAL,
				    NULL);
	KEXPECT_EQ(r.calls, 1u);
	preempt_enable();

	/* The caller's interrupt state is restored afterwards. */
	unsigned long flags;
	local_save_flags(flags);
	on_each_cpu(record_call, &r, true);
	KEXPECT_EQ(r.calls, 2u);
	unsigned long after;
	local_save_flags(after);
	/* Only the interrupt flag: the arithmetic flags differ with the code path. */
	KEXPECT_EQ(irqs_disabled_flags(flags), irqs_disabled_flags(after));
}

KTEST(smp, call_function_single)
{
	struct smp_call_record r = {};

	KEXPECT_EQ(smp_call_function_single(0, record_call, &r, 1), 0);
	KEXPECT_EQ(r.calls, 1u);
	KEXPECT_EQ(smp_call_function_single((int)nr_cpu_ids, record_call, &r, 1), -ENXIO);
	KEXPECT_EQ(smp_call_function_single(-1, record_call, &r, 1), -ENXIO);
	KEXPECT_EQ(r.calls, 1u);
}
