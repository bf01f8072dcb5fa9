/*
 * Processor numbers.  NR_CPUS is the most the kernel supports; nr_cpu_ids is the number of
 * possible processor ids of this machine.  Until the other processors are brought up only the
 * boot processor (0) runs the kernel.  In host builds each thread that runs kernel code is a
 * processor of its own, with a small number that stays fixed for the thread's life.
 */
#pragma once

#include <norvu/compiler.h>
#include <norvu/types.h>

#define NR_CPUS		8192

extern unsigned int nr_cpu_ids;

#ifdef NORVU_HOST
int raw_smp_processor_id(void);
#else
static __always_inline int raw_smp_processor_id(void)
{
	return 0;
}
#endif

/* The current processor; the caller keeps it from changing (preemption disabled). */
#define smp_processor_id()	raw_smp_processor_id()

/* get_cpu() and put_cpu() are in <norvu/preempt.h>. */

/* Every possible processor (all of them are online until processor hot-plug exists). */
#define for_each_possible_cpu(cpu)	for ((cpu) = 0; (cpu) < (int)nr_cpu_ids; (cpu)++)
#define for_each_online_cpu(cpu)	for_each_possible_cpu(cpu)
#define for_each_present_cpu(cpu)	for_each_possible_cpu(cpu)
