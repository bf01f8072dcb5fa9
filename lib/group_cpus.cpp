/*
 * Even grouping of CPUs.
 *
 * Present CPUs are grouped first, then the possible CPUs that are not present, continuing
 * after the groups the first stage filled.  Within a stage, groups are allotted to NUMA nodes
 * in proportion to their CPU counts, smallest node first, so that every node with CPUs gets at
 * least one group and no node more groups than CPUs; a node's CPUs are then dealt out lowest
 * first, each CPU pulling its SMT siblings into the same group while there is room.
 */
#include <norvu/group_cpus.h>
#include <norvu/errno.h>
#include <norvu/kernel.h>
#include <norvu/nodemask.h>
#include <norvu/slab.h>
#include <norvu/sort.h>
#include <norvu/topology.h>

/* Move up to cpus_per_grp CPUs from nmsk to irqmsk, siblings together. */
static void grp_spread_init_one(struct cpumask *irqmsk, struct cpumask *nmsk,
				unsigned int cpus_per_grp)
{
	const struct cpumask *siblmsk;
	unsigned int cpu, sibl;

	while (cpus_per_grp > 0) {
		cpu = cpumask_first(nmsk);
		if (cpu >= nr_cpu_ids)
			return;

		cpumask_clear_cpu(cpu, nmsk);
		cpumask_set_cpu(cpu, irqmsk);
		cpus_per_grp--;

		siblmsk = topology_sibling_cpumask(cpu);
		for (sibl = cpumask_next(-1, siblmsk); cpus_per_grp > 0 && sibl < nr_cpu_ids;
		     sibl = cpumask_next((int)sibl, siblmsk)) {
			if (!cpumask_test_and_clear_cpu(sibl, nmsk))
				continue;
			cpumask_set_cpu(sibl, irqmsk);
			cpus_per_grp--;
		}
	}
}

static cpumask_var_t *alloc_node_to_cpumask(unsigned int nr_nodes)
{
	cpumask_var_t *masks;
	unsigned int node;

	masks = (cpumask_var_t *)kcalloc(nr_nodes, sizeof(cpumask_var_t), GFP_KERNEL);
	if (!masks)
		return nullptr;

	for (node = 0; node < nr_nodes; node++) {
		if (!zalloc_cpumask_var(&masks[node], GFP_KERNEL))
			goto out_unwind;
	}
	return masks;

out_unwind:
	while (node-- > 0)
		free_cpumask_var(masks[node]);
	kfree(masks);
	return nullptr;
}

static void free_node_to_cpumask(cpumask_var_t *masks, unsigned int nr_nodes)
{
	for (unsigned int node = 0; node < nr_nodes; node++)
		free_cpumask_var(masks[node]);
	kfree(masks);
}

/* The nodes whose CPUs meet mask; returns their number. */
static unsigned int get_nodes_in_cpumask(cpumask_var_t *node_to_cpumask, unsigned int nr_nodes,
					 const struct cpumask *mask, nodemask_t *nodemsk)
{
	unsigned int n, nodes = 0;

	for (n = 0; n < nr_nodes; n++) {
		if (cpumask_intersects(mask, node_to_cpumask[n])) {
			node_set(n, *nodemsk);
			nodes++;
		}
	}
	return nodes;
}

struct node_groups {
	unsigned int id;
	union {
		unsigned int ngroups;
		unsigned int ncpus;
	};
};

static_assert(sizeof(struct node_groups) == 8);

/* Ascending CPU count; the unused entries (UINT_MAX) compare below everything. */
static int ncpus_cmp_func(const void *l, const void *r)
{
	const struct node_groups *ln = (const struct node_groups *)l;
	const struct node_groups *rn = (const struct node_groups *)r;

	return (int)(ln->ncpus - rn->ncpus);
}

/*
 * Allot numgrps groups to the nodes of nodemsk in proportion to their CPUs in cpu_mask.
 * Taking the smallest node first, each gets max(1, numgrps * ncpus / remaining), with
 * numgrps and remaining reduced by what the earlier nodes took: a node with few CPUs still
 * gets one group, and rounding down never gives a node more groups than it has CPUs.
 */
static void alloc_nodes_groups(unsigned int numgrps, cpumask_var_t *node_to_cpumask,
			       unsigned int nr_nodes, const struct cpumask *cpu_mask,
			       const nodemask_t nodemsk, struct cpumask *nmsk,
			       struct node_groups *node_groups)
{
	unsigned int n, remaining_ncpus = 0;

	for (n = 0; n < nr_nodes; n++) {
		node_groups[n].id = n;
		node_groups[n].ncpus = ~0U;
	}

	for (n = 0; n < nr_nodes; n++) {
		unsigned int ncpus;

		if (!node_isset(n, nodemsk))
			continue;
		cpumask_and(nmsk, cpu_mask, node_to_cpumask[n]);
		ncpus = cpumask_weight(nmsk);
		if (!ncpus)
			continue;
		remaining_ncpus += ncpus;
		node_groups[n].ncpus = ncpus;
	}

	numgrps = min(numgrps, remaining_ncpus);

	sort(node_groups, nr_nodes, sizeof(node_groups[0]), ncpus_cmp_func, nullptr);

	for (n = 0; n < nr_nodes; n++) {
		unsigned int ngroups, ncpus;

		if (node_groups[n].ncpus == ~0U)
			continue;

		WARN_ON_ONCE(numgrps == 0);

		ncpus = node_groups[n].ncpus;
		ngroups = max(1U, numgrps * ncpus / remaining_ncpus);
		WARN_ON_ONCE(ngroups > ncpus);

		node_groups[n].ngroups = ngroups;

		remaining_ncpus -= ncpus;
		numgrps -= ngroups;
	}
}

/* Fill groups from startgrp (wrapping at numgrps) with cpu_mask; the number filled. */
static int __group_cpus_evenly(unsigned int startgrp, unsigned int numgrps,
			       cpumask_var_t *node_to_cpumask, unsigned int nr_nodes,
			       const struct cpumask *cpu_mask, struct cpumask *nmsk,
			       struct cpumask *masks)
{
	unsigned int i, n, nodes, done = 0;
	unsigned int last_grp = numgrps;
	unsigned int curgrp = startgrp;
	nodemask_t nodemsk;
	struct node_groups *node_groups;

	if (cpumask_empty(cpu_mask))
		return 0;

	nodes_clear(nodemsk);
	nodes = get_nodes_in_cpumask(node_to_cpumask, nr_nodes, cpu_mask, &nodemsk);

	/* Fewer groups than nodes: whole nodes share groups. */
	if (numgrps <= nodes) {
		for_each_node_mask(n, nodemsk) {
			cpumask_and(nmsk, cpu_mask, node_to_cpumask[n]);
			cpumask_or(&masks[curgrp], &masks[curgrp], nmsk);
			if (++curgrp == last_grp)
				curgrp = 0;
		}
		return (int)numgrps;
	}

	node_groups = (struct node_groups *)kcalloc(nr_nodes, sizeof(struct node_groups),
						    GFP_KERNEL);
	if (!node_groups)
		return -ENOMEM;

	alloc_nodes_groups(numgrps, node_to_cpumask, nr_nodes, cpu_mask, nodemsk, nmsk,
			   node_groups);

	for (i = 0; i < nr_nodes; i++) {
		unsigned int ncpus, v;
		struct node_groups *nv = &node_groups[i];

		if (nv->ngroups == ~0U)
			continue;

		cpumask_and(nmsk, cpu_mask, node_to_cpumask[nv->id]);
		ncpus = cpumask_weight(nmsk);
		if (!ncpus)
			continue;

		WARN_ON_ONCE(nv->ngroups > ncpus);

		/* The first (ncpus mod ngroups) groups take one CPU more. */
		unsigned int extra_grps = ncpus - nv->ngroups * (ncpus / nv->ngroups);

		for (v = 0; v < nv->ngroups; v++, curgrp++) {
			unsigned int cpus_per_grp = ncpus / nv->ngroups;

			if (extra_grps) {
				cpus_per_grp++;
				--extra_grps;
			}

			/* Wrap when stage 2 starts in the middle of the array. */
			if (curgrp >= last_grp)
				curgrp = 0;
			grp_spread_init_one(&masks[curgrp], nmsk, cpus_per_grp);
		}
		done += nv->ngroups;
	}
	kfree(node_groups);
	return (int)done;
}

struct cpumask *group_cpus_evenly_nodes(unsigned int numgrps, unsigned int *nummasks,
					cpumask_var_t *node_to_cpumask, unsigned int nr_nodes)
{
	unsigned int curgrp = 0, nr_present = 0, nr_others = 0;
	cpumask_var_t nmsk, npresmsk;
	int ret = -ENOMEM;
	struct cpumask *masks = nullptr;

	if (numgrps == 0)
		return nullptr;

	if (!zalloc_cpumask_var(&nmsk, GFP_KERNEL))
		return nullptr;

	if (!zalloc_cpumask_var(&npresmsk, GFP_KERNEL))
		goto fail_nmsk;

	masks = (struct cpumask *)kcalloc(numgrps, sizeof(*masks), GFP_KERNEL);
	if (!masks)
		goto fail_npresmsk;

	/*
	 * One snapshot of the present CPUs for both stages, without the hotplug lock: a CPU
	 * that becomes present meanwhile is grouped by one stage or the other.
	 */
	cpumask_copy(npresmsk, cpu_present_mask);

	/* Present CPUs first. */
	ret = __group_cpus_evenly(curgrp, numgrps, node_to_cpumask, nr_nodes, npresmsk, nmsk,
				  masks);
	if (ret < 0)
		goto fail_build;
	nr_present = (unsigned int)ret;

	/* Then the possible CPUs that are not present, after the present ones. */
	if (nr_present >= numgrps)
		curgrp = 0;
	else
		curgrp = nr_present;
	cpumask_andnot(npresmsk, cpu_possible_mask, npresmsk);
	ret = __group_cpus_evenly(curgrp, numgrps, node_to_cpumask, nr_nodes, npresmsk, nmsk,
				  masks);
	if (ret >= 0)
		nr_others = (unsigned int)ret;

fail_build:
fail_npresmsk:
	free_cpumask_var(npresmsk);

fail_nmsk:
	free_cpumask_var(nmsk);
	if (ret < 0) {
		kfree(masks);
		return nullptr;
	}
	*nummasks = min(nr_present + nr_others, numgrps);
	return masks;
}

struct cpumask *group_cpus_evenly(unsigned int numgrps, unsigned int *nummasks)
{
	cpumask_var_t *node_to_cpumask;
	struct cpumask *masks;
	unsigned int cpu, nr_nodes = 1;

	if (numgrps == 0)
		return nullptr;

	/* One node past the highest node of a possible CPU. */
	for_each_cpu(cpu, cpu_possible_mask)
		nr_nodes = max(nr_nodes, (unsigned int)cpu_to_node((int)cpu) + 1);

	node_to_cpumask = alloc_node_to_cpumask(nr_nodes);
	if (!node_to_cpumask)
		return nullptr;

	for_each_cpu(cpu, cpu_possible_mask)
		cpumask_set_cpu(cpu, node_to_cpumask[cpu_to_node((int)cpu)]);

	masks = group_cpus_evenly_nodes(numgrps, nummasks, node_to_cpumask, nr_nodes);
	free_node_to_cpumask(node_to_cpumask, nr_nodes);
	return masks;
}
