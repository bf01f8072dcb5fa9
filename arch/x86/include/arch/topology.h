/*
 * CPU topology as CPU bring-up records it: per CPU, the mask of its SMT siblings (the CPU
 * itself included) and the mask of all CPUs in the same physical package.
 */
#pragma once

#include <norvu/cpumask.h>
#include <norvu/percpu.h>

DECLARE_PER_CPU(struct cpumask, cpu_sibling_map);
DECLARE_PER_CPU(struct cpumask, cpu_core_map);

#define topology_sibling_cpumask(cpu)	(&per_cpu(cpu_sibling_map, cpu))
#define topology_core_cpumask(cpu)	(&per_cpu(cpu_core_map, cpu))

/* Record cpu as a package of its own with no siblings but itself. */
void set_cpu_sibling_map(unsigned int cpu);
