/*
 * Scheduler topology: the NUMA distance order of CPUs.  Node distances are not read from the
 * firmware yet, so every other node counts as one hop away.
 */
#include <norvu/topology.h>
#include <norvu/rcupdate.h>

int sched_numa_find_nth_cpu(const struct cpumask *cpus, int cpu, int node)
{
	unsigned int c, n = (unsigned int)cpu;
	int ret = (int)nr_cpu_ids;

	rcu_read_lock();
	if (node == NUMA_NO_NODE) {
		ret = (int)cpumask_nth_and(n, cpus, cpu_online_mask);
		goto out;
	}
	/* The node's own CPUs, then the rest, each level in ascending order. */
	for (int level = 0; level < 2; level++) {
		for_each_cpu(c, cpus) {
			if ((cpu_to_node((int)c) == node) != (level == 0))
				continue;
			if (!n--) {
				ret = (int)c;
				goto out;
			}
		}
	}
out:
	rcu_read_unlock();
	return ret;
}
