/*
 * Scheduler topology: the identifiers of the caches and resources CPUs share, and the NUMA
 * distance order of CPUs.  Scheduling domains are not built yet, so every CPU is its own
 * last-level-cache and shared-resource domain, all CPUs have one capacity, and every other
 * node counts as one hop away.
 */
#include <norvu/topology.h>
#include <norvu/rcupdate.h>
#include <norvu/jump_label.h>
#include <norvu/percpu.h>

/* The first CPU of the domain sharing the last-level cache, and of the one sharing resources. */
DEFINE_PER_CPU(int, sd_llc_id);
DEFINE_PER_CPU(int, sd_share_id);

/* On when the system has CPUs of different capacities. */
DEFINE_STATIC_KEY_FALSE(sched_asym_cpucapacity);

/* Sets @cpu's cache identifiers from its domains: without domains, the CPU alone. */
void update_top_cache_domain(int cpu)
{
	per_cpu(sd_llc_id, cpu) = cpu;
	per_cpu(sd_share_id, cpu) = cpu;
}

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
