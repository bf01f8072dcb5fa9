/*
 * Per-CPU variables on x86-64: the kernel image's side of <norvu/percpu.h>.
 *
 * Per-CPU variables are linked into the section .data..percpu like ordinary variables; the
 * linked copy is the template.  At start-up every CPU gets its own copy of the section (its
 * per-CPU area), __per_cpu_offset[cpu] bytes away from the template, and its GS base holds
 * that offset.  So %gs:var addresses this CPU's instance of var with one instruction, and
 * this_cpu_off, itself per-CPU, holds the offset for code that needs a plain pointer.
 *
 * Before the areas exist the GS base is 0 and %gs:var is the template itself: early start-up
 * code on the boot CPU works on the template, which the boot CPU's area then starts from.
 */
#pragma once

#include <norvu/compiler.h>
#include <norvu/types.h>
#include <norvu/percpu.h>

/* Page-aligned per-CPU objects (GDT, TSS, stacks) have a section of their own. */
#define DECLARE_PER_CPU_PAGE_ALIGNED(type, name)				\
	extern __aligned(4096) __typeof__(type) name
#define DEFINE_PER_CPU_PAGE_ALIGNED(type, name)				\
	__section(".data..percpu..page_aligned") __aligned(4096) __typeof__(type) name

/* The template section, as the linker placed it. */
extern char __per_cpu_load[], __per_cpu_start[], __per_cpu_end[];

DECLARE_PER_CPU(unsigned long, this_cpu_off);
DECLARE_PER_CPU(int, cpu_number);

/* Reads and writes of this CPU's instance of a scalar per-CPU variable, through %gs. */
template <typename T> static __always_inline T __percpu_gs_read(const T &var)
{
	static_assert(sizeof(T) == 1 || sizeof(T) == 2 || sizeof(T) == 4 || sizeof(T) == 8);
	T ret;
	__asm__ __volatile__("mov %%gs:%1, %0" : "=r"(ret) : "m"(var));
	return ret;
}

template <typename T, typename V> static __always_inline void __percpu_gs_write(T &var, V val)
{
	static_assert(sizeof(T) == 1 || sizeof(T) == 2 || sizeof(T) == 4 || sizeof(T) == 8);
	T v = (T)val;
	__asm__ __volatile__("mov %1, %%gs:%0" : "+m"(var) : "r"(v) : "memory");
}

#define arch_this_cpu_read(var)		__percpu_gs_read(var)
#define arch_this_cpu_write(var, val)	__percpu_gs_write(var, val)

/* This CPU's instance of the per-CPU object at @ptr (a template address). */
#define arch_raw_cpu_ptr(ptr)							\
	((__typeof__(ptr))((unsigned long)(ptr) + __percpu_gs_read(this_cpu_off)))

/* CPU @cpu's instance of the per-CPU object at @ptr. */
#define arch_per_cpu_ptr(ptr, cpu)						\
	((__typeof__(ptr))((unsigned long)(ptr) + per_cpu_offset(cpu)))

/* The number of the CPU this code runs on, read through %gs. */
static __always_inline int arch_smp_processor_id(void)
{
	return __percpu_gs_read(cpu_number);
}

/* The boot CPU's per-CPU area (until other CPUs are brought up). */
void setup_per_cpu_areas(void);

/* Loads CPU @cpu's own GDT and points the GS base at its per-CPU area. */
void switch_gdt_and_percpu_base(int cpu);
