/*
 * Even grouping of CPUs: all possible CPUs split into a requested number of groups that
 * respect NUMA nodes and keep SMT siblings together, present CPUs first.  Used for the
 * affinity of a device's interrupt vectors and to map hardware queues to CPUs.
 */
#pragma once

#include <norvu/cpumask.h>

/*
 * An array of numgrps masks (freed by the caller with kfree()); *nummasks is the number of
 * groups that received CPUs.  NULL when numgrps is 0 or memory is short.
 */
struct cpumask *group_cpus_evenly(unsigned int numgrps, unsigned int *nummasks);

/*
 * The same over an explicit split of the CPUs into nr_nodes nodes (node_to_cpumask[n]: the
 * CPUs of node n); group_cpus_evenly() passes the machine's.
 */
struct cpumask *group_cpus_evenly_nodes(unsigned int numgrps, unsigned int *nummasks,
					cpumask_var_t *node_to_cpumask, unsigned int nr_nodes);
