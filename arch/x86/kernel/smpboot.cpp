/*
 * CPU bring-up: the topology masks.  Until the other processors are started, each CPU that is
 * recorded forms a package of its own.
 */
#include <arch/topology.h>

DEFINE_PER_CPU(struct cpumask, cpu_sibling_map);
DEFINE_PER_CPU(struct cpumask, cpu_core_map);

void set_cpu_sibling_map(unsigned int cpu)
{
	cpumask_set_cpu(cpu, topology_sibling_cpumask(cpu));
	cpumask_set_cpu(cpu, topology_core_cpumask(cpu));
}
