/*
 * Machine topology seen from generic code: SMT siblings and packages (from the architecture)
 * and the NUMA ordering of CPUs that the scheduler provides.
 */
#pragma once

#include <norvu/cpumask.h>
#include <norvu/nodemask.h>
#include <arch/topology.h>

/*
 * The n-th CPU (from 0) of cpus when CPUs are ordered by NUMA distance from node: the node's
 * own CPUs first, then each farther hop, ascending CPU numbers within a level.  With node -1,
 * the n-th CPU of cpus that is online.  nr_cpu_ids or more when there is none.
 */
int sched_numa_find_nth_cpu(const struct cpumask *cpus, int cpu, int node);
