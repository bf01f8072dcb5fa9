/* Read-modify-write of one MSR bit on this CPU, and MSR accesses on a given CPU. */
#include <norvu/kernel.h>
#include <norvu/errno.h>
#include <arch/msr.h>
#include <arch/percpu.h>

static int __flip_bit(u32 msr, u8 bit, bool set)
{
	u64 val, new_val;
	int err;

	if (bit > 63)
		return -EINVAL;

	err = rdmsrq_safe(msr, &val);
	if (err)
		return err;

	new_val = set ? val | (1ULL << bit) : val & ~(1ULL << bit);
	if (new_val == val)
		return 0;

	err = wrmsrq_safe(msr, new_val);
	if (err)
		return err;
	return 1;
}

int msr_set_bit(u32 msr, u8 bit)
{
	return __flip_bit(msr, bit, true);
}

int msr_clear_bit(u32 msr, u8 bit)
{
	return __flip_bit(msr, bit, false);
}

/* Whether @cpu is the one we run on: the only one reachable until cross-CPU calls exist. */
static bool this_cpu_is(unsigned int cpu)
{
	return cpu == (unsigned int)arch_smp_processor_id();
}

int rdmsrq_on_cpu(unsigned int cpu, u32 msr, u64 *q)
{
	if (!this_cpu_is(cpu))
		return -ENXIO;
	*q = native_read_msr(msr);
	return 0;
}

int wrmsrq_on_cpu(unsigned int cpu, u32 msr, u64 q)
{
	if (!this_cpu_is(cpu))
		return -ENXIO;
	wrmsrq(msr, q);
	return 0;
}

int rdmsr_on_cpu(unsigned int cpu, u32 msr, u32 *l, u32 *h)
{
	u64 q = 0;
	int err = rdmsrq_on_cpu(cpu, msr, &q);

	*l = (u32)q;
	*h = (u32)(q >> 32);
	return err;
}

int wrmsr_on_cpu(unsigned int cpu, u32 msr, u32 l, u32 h)
{
	return wrmsrq_on_cpu(cpu, msr, l | ((u64)h << 32));
}

int rdmsrq_safe_on_cpu(unsigned int cpu, u32 msr, u64 *q)
{
	if (!this_cpu_is(cpu))
		return -ENXIO;
	return rdmsrq_safe(msr, q);
}

int wrmsrq_safe_on_cpu(unsigned int cpu, u32 msr, u64 q)
{
	if (!this_cpu_is(cpu))
		return -ENXIO;
	return wrmsrq_safe(msr, q);
}

int rdmsr_safe_on_cpu(unsigned int cpu, u32 msr, u32 *l, u32 *h)
{
	u64 q = 0;
	int err = rdmsrq_safe_on_cpu(cpu, msr, &q);

	*l = (u32)q;
	*h = (u32)(q >> 32);
	return err;
}

int wrmsr_safe_on_cpu(unsigned int cpu, u32 msr, u32 l, u32 h)
{
	return wrmsrq_safe_on_cpu(cpu, msr, l | ((u64)h << 32));
}
