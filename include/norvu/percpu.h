/*
 * Per-CPU variables.  DEFINE_PER_CPU() places the variable in the per-CPU section; each
 * processor has its own copy of the section, __per_cpu_offset[cpu] bytes away from it, made
 * when the processors are set up.  per_cpu_ptr() works on such a variable's address.
 *
 * The this_cpu_*() operations act on the current processor's copy; the caller keeps the
 * processor from changing under it (preemption off), as the raw_cpu_*() forms also require.
 */
#pragma once

#include <norvu/compiler.h>
#include <norvu/types.h>
#include <norvu/smp.h>

#define __percpu

#ifdef NORVU_HOST
#define PER_CPU_SECTION		"norvu_percpu"	/* __start_/__stop_ symbols bound it */
#else
#define PER_CPU_SECTION		".data..percpu"
#endif

#define DECLARE_PER_CPU(type, name)	extern __typeof__(type) name
#define DEFINE_PER_CPU(type, name)	__section(PER_CPU_SECTION) __typeof__(type) name
#define DECLARE_PER_CPU_ALIGNED(type, name)	DECLARE_PER_CPU(type, name)
#define DEFINE_PER_CPU_ALIGNED(type, name)					\
	__section(PER_CPU_SECTION) __aligned(64) __typeof__(type) name

extern unsigned long __per_cpu_offset[NR_CPUS];

/* Hides the address computation from the compiler, which knows nothing of the copies. */
#define RELOC_HIDE(ptr, off) ({							\
	unsigned long __ptr;							\
	__asm__("" : "=r"(__ptr) : "0"(ptr));					\
	(__typeof__(ptr))(__ptr + (off));					\
})

#define per_cpu_offset(cpu)		(__per_cpu_offset[cpu])
#define per_cpu_ptr(ptr, cpu)		RELOC_HIDE(ptr, per_cpu_offset(cpu))
#define per_cpu(var, cpu)		(*per_cpu_ptr(&(var), cpu))
#define raw_cpu_ptr(ptr)		per_cpu_ptr(ptr, raw_smp_processor_id())
#define this_cpu_ptr(ptr)		raw_cpu_ptr(ptr)

#define raw_cpu_read(var)		READ_ONCE(*raw_cpu_ptr(&(var)))
#define raw_cpu_write(var, val)		WRITE_ONCE(*raw_cpu_ptr(&(var)), val)
#define raw_cpu_add(var, val)		do { *raw_cpu_ptr(&(var)) += (val); } while (0)
#define raw_cpu_sub(var, val)		do { *raw_cpu_ptr(&(var)) -= (val); } while (0)
#define raw_cpu_inc(var)		raw_cpu_add(var, 1)
#define raw_cpu_dec(var)		raw_cpu_sub(var, 1)

#define this_cpu_read(var)		raw_cpu_read(var)
#define this_cpu_write(var, val)	raw_cpu_write(var, val)
#define this_cpu_add(var, val)		raw_cpu_add(var, val)
#define this_cpu_sub(var, val)		raw_cpu_sub(var, val)
#define this_cpu_inc(var)		raw_cpu_inc(var)
#define this_cpu_dec(var)		raw_cpu_dec(var)
#define __this_cpu_read(var)		raw_cpu_read(var)
#define __this_cpu_write(var, val)	raw_cpu_write(var, val)
#define __this_cpu_add(var, val)	raw_cpu_add(var, val)
#define __this_cpu_inc(var)		raw_cpu_inc(var)
#define __this_cpu_dec(var)		raw_cpu_dec(var)
