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

/*
 * Dynamic per-CPU variables.  An allocation reserves the same offset in every processor's
 * unit; the per-CPU pointer it returns is used with per_cpu_ptr() and the this_cpu_*()
 * operations like the address of a static per-CPU variable.  Memory is zero-filled.
 */
#include <norvu/gfp.h>

#define PCPU_MIN_ALLOC_SIZE	4		/* bytes per allocation-map bit */
#define PCPU_MIN_UNIT_SIZE	(32 << 10)	/* the largest single allocation */

void __percpu *pcpu_alloc_noprof(size_t size, size_t align, bool reserved, gfp_t gfp);
void free_percpu(void __percpu *ptr);
bool __is_kernel_percpu_address(unsigned long addr, unsigned long *can_addr);
bool is_kernel_percpu_address(unsigned long addr);
unsigned long pcpu_nr_pages(void);

/*
 * Sets up the dynamic part of the first chunk: the unit of processor 0 starts at @base_addr,
 * its first @static_size bytes hold the copy of the static section, and every unit is
 * @unit_size bytes with the same layout at per_cpu_offset(cpu) from the static section.
 */
void pcpu_setup_first_chunk_dynamic(void *base_addr, size_t static_size, size_t unit_size);

#define __alloc_percpu_gfp(size, align, gfp)	pcpu_alloc_noprof(size, align, false, gfp)
#define __alloc_percpu(size, align)		pcpu_alloc_noprof(size, align, false, GFP_KERNEL)
#define __alloc_reserved_percpu(size, align)	pcpu_alloc_noprof(size, align, true, GFP_KERNEL)

#define alloc_percpu_gfp(type, gfp)						\
	((__typeof__(type) __percpu *)__alloc_percpu_gfp(sizeof(type), __alignof__(type), gfp))
#define alloc_percpu(type)							\
	((__typeof__(type) __percpu *)__alloc_percpu(sizeof(type), __alignof__(type)))
