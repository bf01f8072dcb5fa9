/*
 * Processor numbers and per-CPU areas before the other processors are brought up: one
 * possible processor, the boot processor, which uses the per-CPU section itself.
 */
#include <norvu/percpu.h>
#include <norvu/preempt.h>
#include <norvu/smp.h>

unsigned int nr_cpu_ids = 1;

unsigned long __per_cpu_offset[NR_CPUS];

DEFINE_PER_CPU(int, __preempt_count);
