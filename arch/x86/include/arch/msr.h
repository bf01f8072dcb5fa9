/*
 * Model-specific registers and the time-stamp counter.
 *
 * The plain accessors fault (#GP) on a register the processor does not have; the exception
 * table turns that into a one-time warning and a read of 0.  The _safe forms return -EIO
 * instead, silently.
 */
#pragma once

#include <norvu/types.h>
#include <norvu/errno.h>
#include <arch/extable.h>
#include <arch/msr-index.h>

struct msr {
	union {
		struct {
			u32 l;
			u32 h;
		};
		u64 q;
	};
};

static __always_inline u64 native_read_msr(unsigned int msr)
{
	u32 low, high;

	__asm__ __volatile__("1: rdmsr\n"
			     "2:\n"
			     _ASM_EXTABLE_TYPE(1b, 2b, EX_TYPE_RDMSR)
			     : "=a"(low), "=d"(high) : "c"(msr));
	return low | ((u64)high << 32);
}

/* Reads @msr; *err is 0, or -EIO when the register does not exist (the value is then 0). */
static __always_inline u64 native_read_msr_safe(unsigned int msr, int *err)
{
	u32 low, high;
	int e;

	/* The fix-up writes -EIO into di (register 7) and zeroes ax and dx. */
	__asm__ __volatile__("1: rdmsr\n"
			     "xor %%edi, %%edi\n"
			     "2:\n"
			     _ASM_EXTABLE_TYPE_REG(1b, 2b, EX_TYPE_RDMSR_SAFE, 7)
			     : "=a"(low), "=d"(high), "=D"(e) : "c"(msr));
	*err = e;
	return low | ((u64)high << 32);
}

static __always_inline void native_write_msr(unsigned int msr, u32 low, u32 high)
{
	__asm__ __volatile__("1: wrmsr\n"
			     "2:\n"
			     _ASM_EXTABLE_TYPE(1b, 2b, EX_TYPE_WRMSR)
			     : : "c"(msr), "a"(low), "d"(high) : "memory");
}

/* Writes @msr; 0, or -EIO when the register does not exist or refuses the value. */
static __always_inline int native_write_msr_safe(unsigned int msr, u32 low, u32 high)
{
	int err;

	__asm__ __volatile__("1: wrmsr\n"
			     "xor %%edi, %%edi\n"
			     "2:\n"
			     _ASM_EXTABLE_TYPE_REG(1b, 2b, EX_TYPE_WRMSR_SAFE, 7)
			     : "=D"(err) : "c"(msr), "a"(low), "d"(high) : "memory");
	return err;
}

/*
 * The accessors the kernel uses go through the paravirtual operations table, whose default
 * slots are the native_ routines above.
 */
#include <arch/paravirt.h>

#define rdmsr(msr, low, high)					\
	do {							\
		u64 __val = paravirt_read_msr(msr);		\
		(void)((low) = (u32)__val);			\
		(void)((high) = (u32)(__val >> 32));		\
	} while (0)

#define rdmsrq(msr, val)	((val) = paravirt_read_msr(msr))

static inline void wrmsr(unsigned int msr, u32 low, u32 high)
{
	paravirt_write_msr(msr, low, high);
}

static inline void wrmsrq(unsigned int msr, u64 val)
{
	paravirt_write_msr(msr, (u32)val, (u32)(val >> 32));
}

static inline int wrmsr_safe(unsigned int msr, u32 low, u32 high)
{
	return paravirt_write_msr_safe(msr, low, high);
}

static inline int wrmsrq_safe(unsigned int msr, u64 val)
{
	return paravirt_write_msr_safe(msr, (u32)val, (u32)(val >> 32));
}

static inline int rdmsrq_safe(unsigned int msr, u64 *p)
{
	int err;

	*p = paravirt_read_msr_safe(msr, &err);
	return err;
}

static inline int rdmsr_safe(unsigned int msr, u32 *low, u32 *high)
{
	int err;
	u64 val = paravirt_read_msr_safe(msr, &err);

	*low = (u32)val;
	*high = (u32)(val >> 32);
	return err;
}

/*
 * Set or clear one bit of an MSR of this CPU: negative on a fault, 0 when the bit already had
 * that value, 1 when it was changed; -EINVAL for a bit number of 64 or more.
 */
int msr_set_bit(u32 msr, u8 bit);
int msr_clear_bit(u32 msr, u8 bit);

/*
 * The same on a given CPU: 0, or a negative error (-ENXIO for a CPU that is not online; the
 * access faulting gives -EIO for the _safe forms).  Until other CPUs run, only the boot CPU
 * can be reached.
 */
int rdmsr_on_cpu(unsigned int cpu, u32 msr, u32 *l, u32 *h);
int wrmsr_on_cpu(unsigned int cpu, u32 msr, u32 l, u32 h);
int rdmsrq_on_cpu(unsigned int cpu, u32 msr, u64 *q);
int wrmsrq_on_cpu(unsigned int cpu, u32 msr, u64 q);
int rdmsr_safe_on_cpu(unsigned int cpu, u32 msr, u32 *l, u32 *h);
int wrmsr_safe_on_cpu(unsigned int cpu, u32 msr, u32 l, u32 h);
int rdmsrq_safe_on_cpu(unsigned int cpu, u32 msr, u64 *q);
int wrmsrq_safe_on_cpu(unsigned int cpu, u32 msr, u64 q);

static __always_inline u64 rdtsc(void)
{
	u32 low, high;

	__asm__ __volatile__("rdtsc" : "=a"(low), "=d"(high));
	return low | ((u64)high << 32);
}

/* The time-stamp counter, read after every earlier instruction has completed. */
static __always_inline u64 rdtsc_ordered(void)
{
	u32 low, high;

	__asm__ __volatile__("lfence; rdtsc" : "=a"(low), "=d"(high) : : "memory");
	return low | ((u64)high << 32);
}
