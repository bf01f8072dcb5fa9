/*
 * CPU bring-up: the sibling masks.  When a CPU comes online it is linked, in both directions,
 * with every CPU already set up that shares its core (threads), caches, die or package; when it
 * goes offline it is unlinked again.
 */
#include <norvu/bitmap.h>
#include <norvu/kernel.h>
#include <norvu/nodemask.h>
#include <norvu/printk.h>
#include <norvu/smp.h>
#include <arch/bitops.h>
#include <arch/cpufeature.h>
#include <arch/delay.h>
#include <arch/irqflags.h>
#include <arch/topology.h>

DEFINE_PER_CPU(struct cpumask, cpu_sibling_map);
DEFINE_PER_CPU(struct cpumask, cpu_core_map);
DEFINE_PER_CPU(struct cpumask, cpu_die_map);
DEFINE_PER_CPU(struct cpumask, cpu_llc_shared_map);
DEFINE_PER_CPU(struct cpumask, cpu_l2c_shared_map);

struct cpumask cpu_sibling_setup_mask;
/* Set by the topology set-up; what the sibling maps need of it. */
unsigned int __max_threads_per_core = 1;
unsigned int __num_cores_per_package = 1;
unsigned int __amd_nodes_per_pkg = 1;
unsigned int __max_smt_threads = 1;
bool x86_has_numa_in_package;
bool sysctl_sched_itmt_enabled;
static bool x86_topology_update;

static inline struct cpuinfo_x86 *V(const struct topo_sibling_view *v, unsigned int cpu)
{
	return v->cpuinfo(v, cpu);
}

static inline unsigned long *M(const struct topo_sibling_view *v, unsigned int cpu,
			       enum topo_sibling_kind kind)
{
	return cpumask_bits(v->mask(v, cpu, kind));
}

#define for_each_view_cpu(i, v, bits) for_each_set_bit(i, bits, (v)->nr_cpus)

/* Cache and thread links only within one NUMA node. */
static bool topology_sane(const struct topo_sibling_view *v, unsigned int cpu1,
			  unsigned int cpu2, const char *name)
{
	static bool warned;
	int n1 = v->node(v, cpu1), n2 = v->node(v, cpu2);

	if (n1 == n2)
		return true;
	if (!warned) {
		warned = true;
		pr_warn("sched: CPU #%d's %s-sibling CPU #%d is not on the same node! [node: %d != %d]. Ignoring dependency.\n",
			(int)cpu1, name, (int)cpu2, n1, n2);
	}
	return false;
}

static bool match_pkg(const struct cpuinfo_x86 *c, const struct cpuinfo_x86 *o)
{
	return c->topo.pkg_id == o->topo.pkg_id;
}

bool match_smt(const struct topo_sibling_view *v, unsigned int cpu1, unsigned int cpu2)
{
	const struct cpuinfo_x86 *c = V(v, cpu1), *o = V(v, cpu2);

	if (c->topo.pkg_id != o->topo.pkg_id || c->topo.die_id != o->topo.die_id)
		return false;
	if (cpu_has(c, X86_FEATURE_TOPOEXT)) {
		if (c->topo.amd_node_id != o->topo.amd_node_id || c->topo.llc_id != o->topo.llc_id)
			return false;
		if (c->topo.core_id == o->topo.core_id)
			return topology_sane(v, cpu1, cpu2, "smt");
		if (c->topo.cu_id != 0xff && o->topo.cu_id != 0xff && c->topo.cu_id == o->topo.cu_id)
			return topology_sane(v, cpu1, cpu2, "smt");
		return false;
	}
	if (c->topo.core_id == o->topo.core_id)
		return topology_sane(v, cpu1, cpu2, "smt");
	return false;
}

static bool match_l2c(const struct topo_sibling_view *v, unsigned int cpu1, unsigned int cpu2)
{
	const struct cpuinfo_x86 *c = V(v, cpu1), *o = V(v, cpu2);

	/* No L2 ID: the threads of one core share their L2. */
	if (c->topo.l2c_id == TOPO_NO_APICID)
		return match_smt(v, cpu1, cpu2);
	if (c->topo.l2c_id != o->topo.l2c_id)
		return false;
	return topology_sane(v, cpu1, cpu2, "l2c");
}

/*
 * Sub-NUMA clustering on Intel splits a package's LLC into nodes that do not share it; the
 * cluster-on-die parts (Haswell-X 0x3F, Broadwell-X 0x4F) are checked like any other.
 */
static bool intel_snc(const struct cpuinfo_x86 *c)
{
	return c->x86_vendor == X86_VENDOR_INTEL &&
	       !(c->x86 == 6 && (c->x86_model == 0x3f || c->x86_model == 0x4f));
}

static bool match_llc(const struct topo_sibling_view *v, unsigned int cpu1, unsigned int cpu2)
{
	const struct cpuinfo_x86 *c = V(v, cpu1), *o = V(v, cpu2);

	if (c->topo.llc_id == TOPO_NO_APICID)
		return false;
	if (c->topo.llc_id != o->topo.llc_id)
		return false;
	if (match_pkg(c, o) && v->node(v, cpu1) != v->node(v, cpu2) && intel_snc(c))
		return false;
	return topology_sane(v, cpu1, cpu2, "llc");
}

static bool match_die(const struct topo_sibling_view *v, const struct cpuinfo_x86 *c,
		      const struct cpuinfo_x86 *o)
{
	if (c->topo.pkg_id != o->topo.pkg_id || c->topo.die_id != o->topo.die_id)
		return false;
	if (cpu_has(c, X86_FEATURE_TOPOEXT) && v->amd_nodes_per_pkg > 1)
		return c->topo.amd_node_id == o->topo.amd_node_id;
	return true;
}

static void link_mask(const struct topo_sibling_view *v, enum topo_sibling_kind kind,
		      unsigned int c1, unsigned int c2)
{
	set_bit(c1, M(v, c2, kind));
	set_bit(c2, M(v, c1, kind));
}

void __set_cpu_sibling_map(const struct topo_sibling_view *v, unsigned int cpu)
{
	bool has_smt = v->threads_per_core > 1;
	bool has_mp = has_smt || v->cores_per_package > 1;
	struct cpuinfo_x86 *c = V(v, cpu);
	unsigned long i;
	unsigned int threads;

	set_bit(cpu, cpumask_bits(v->setup_mask));

	if (!has_mp) {
		for (unsigned int k = 0; k < TOPO_SIBLING_NR; k++)
			set_bit(cpu, M(v, cpu, (enum topo_sibling_kind)k));
		c->booted_cores = 1;
		return;
	}

	for_each_view_cpu(i, v, cpumask_bits(v->setup_mask)) {
		const struct cpuinfo_x86 *o = V(v, (unsigned int)i);
		bool self = i == cpu;

		if (match_pkg(c, o) && v->node(v, cpu) != v->node(v, (unsigned int)i))
			*v->numa_in_package = true;

		if (self || (has_smt && match_smt(v, cpu, (unsigned int)i)))
			link_mask(v, TOPO_SIBLING_SMT, cpu, (unsigned int)i);
		if (self || match_llc(v, cpu, (unsigned int)i))
			link_mask(v, TOPO_SIBLING_LLC, cpu, (unsigned int)i);
		if (self || match_l2c(v, cpu, (unsigned int)i))
			link_mask(v, TOPO_SIBLING_L2C, cpu, (unsigned int)i);
		if (self || match_die(v, c, o))
			link_mask(v, TOPO_SIBLING_DIE, cpu, (unsigned int)i);
	}

	threads = bitmap_weight(M(v, cpu, TOPO_SIBLING_SMT), v->nr_cpus);
	if (threads > *v->max_smt_threads)
		*v->max_smt_threads = threads;

	for_each_view_cpu(i, v, M(v, cpu, TOPO_SIBLING_SMT))
		V(v, (unsigned int)i)->smt_active = threads > 1;

	/* A second pass: it relies on all thread-sibling links being set up. */
	for_each_view_cpu(i, v, cpumask_bits(v->setup_mask)) {
		struct cpuinfo_x86 *o = V(v, (unsigned int)i);

		if (i != cpu && !match_pkg(c, o))
			continue;
		link_mask(v, TOPO_SIBLING_CORE, cpu, (unsigned int)i);

		if (threads == 1) {
			/* This CPU brings up a new core: count every core of the package. */
			if (find_first_bit(M(v, (unsigned int)i, TOPO_SIBLING_SMT), v->nr_cpus) == i)
				c->booted_cores++;
			/* ... and count it in every other CPU of the package. */
			if (i != cpu)
				o->booted_cores++;
		} else if (i != cpu && !c->booted_cores) {
			c->booted_cores = o->booted_cores;
		}
	}
}

static void recompute_smt_state(const struct topo_sibling_view *v)
{
	unsigned int max_threads = 1;
	unsigned long cpu;

	for_each_view_cpu(cpu, v, cpumask_bits(v->setup_mask)) {
		unsigned int threads = bitmap_weight(M(v, (unsigned int)cpu, TOPO_SIBLING_SMT),
						     v->nr_cpus);

		if (threads > max_threads)
			max_threads = threads;
	}
	*v->max_smt_threads = max_threads;
}

void __remove_siblinginfo(const struct topo_sibling_view *v, unsigned int cpu)
{
	struct cpuinfo_x86 *c = V(v, cpu);
	unsigned long sibling;
	unsigned int threads = bitmap_weight(M(v, cpu, TOPO_SIBLING_SMT), v->nr_cpus);

	for_each_view_cpu(sibling, v, M(v, cpu, TOPO_SIBLING_CORE)) {
		clear_bit(cpu, M(v, (unsigned int)sibling, TOPO_SIBLING_CORE));
		/* The last thread of its core goes: the package has one core less. */
		if (threads == 1 && sibling != cpu)
			V(v, (unsigned int)sibling)->booted_cores--;
	}
	for_each_view_cpu(sibling, v, M(v, cpu, TOPO_SIBLING_DIE))
		clear_bit(cpu, M(v, (unsigned int)sibling, TOPO_SIBLING_DIE));
	for_each_view_cpu(sibling, v, M(v, cpu, TOPO_SIBLING_SMT)) {
		clear_bit(cpu, M(v, (unsigned int)sibling, TOPO_SIBLING_SMT));
		if (sibling != cpu &&
		    bitmap_weight(M(v, (unsigned int)sibling, TOPO_SIBLING_SMT), v->nr_cpus) == 1)
			V(v, (unsigned int)sibling)->smt_active = false;
	}
	for_each_view_cpu(sibling, v, M(v, cpu, TOPO_SIBLING_LLC))
		clear_bit(cpu, M(v, (unsigned int)sibling, TOPO_SIBLING_LLC));
	for_each_view_cpu(sibling, v, M(v, cpu, TOPO_SIBLING_L2C))
		clear_bit(cpu, M(v, (unsigned int)sibling, TOPO_SIBLING_L2C));

	for (unsigned int k = 0; k < TOPO_SIBLING_NR; k++)
		bitmap_zero(M(v, cpu, (enum topo_sibling_kind)k), v->nr_cpus);
	c->topo.core_id = 0;
	c->booted_cores = 0;
	c->smt_active = false;
	clear_bit(cpu, cpumask_bits(v->setup_mask));
	recompute_smt_state(v);
}

/* The running system's view. */
static struct cpuinfo_x86 *real_cpuinfo(const struct topo_sibling_view *v, unsigned int cpu)
{
	(void)v;
	return &cpu_data(cpu);
}

static struct cpumask *real_mask(const struct topo_sibling_view *v, unsigned int cpu,
				 enum topo_sibling_kind kind)
{
	(void)v;
	switch (kind) {
	case TOPO_SIBLING_SMT:
		return topology_sibling_cpumask(cpu);
	case TOPO_SIBLING_CORE:
		return topology_core_cpumask(cpu);
	case TOPO_SIBLING_DIE:
		return topology_die_cpumask(cpu);
	case TOPO_SIBLING_LLC:
		return cpu_llc_shared_mask(cpu);
	default:
		return cpu_l2c_shared_mask(cpu);
	}
}

static int real_node(const struct topo_sibling_view *v, unsigned int cpu)
{
	(void)v;
	return cpu_to_node((int)cpu);
}

static void real_view(struct topo_sibling_view *v)
{
	*v = {};
	v->cpuinfo = real_cpuinfo;
	v->mask = real_mask;
	v->node = real_node;
	v->setup_mask = &cpu_sibling_setup_mask;
	v->nr_cpus = nr_cpu_ids;
	v->threads_per_core = __max_threads_per_core;
	v->cores_per_package = __num_cores_per_package;
	v->amd_nodes_per_pkg = __amd_nodes_per_pkg;
	v->max_smt_threads = &__max_smt_threads;
	v->numa_in_package = &x86_has_numa_in_package;
}

void set_cpu_sibling_map(unsigned int cpu)
{
	struct topo_sibling_view v;

	real_view(&v);
	__set_cpu_sibling_map(&v, cpu);
	x86_topology_update = true;
}

void remove_siblinginfo(unsigned int cpu)
{
	struct topo_sibling_view v;

	real_view(&v);
	__remove_siblinginfo(&v, cpu);
	x86_topology_update = true;
}

DEFINE_PER_CPU(struct mwait_cpu_dead, mwait_cpu_dead);

void __smp_kick_mwait_play_dead(const struct cpumask *cpus, unsigned int nr_cpus,
				struct mwait_cpu_dead *(*md)(unsigned int cpu),
				void (*delay)(unsigned long usecs))
{
	static bool warned;
	unsigned long cpu;

	for_each_set_bit(cpu, cpumask_bits(cpus), nr_cpus) {
		struct mwait_cpu_dead *d = md((unsigned int)cpu);
		int i;

		/* Not parked in MWAIT. */
		if (READ_ONCE(d->status) != CPUDEAD_MWAIT_WAIT)
			continue;

		/* Wait up to 5 ms for it to move to HLT. */
		for (i = 0; READ_ONCE(d->status) != CPUDEAD_MWAIT_KEXEC_HLT && i < 1000; i++) {
			/* Any write to the monitored line wakes it. */
			WRITE_ONCE(d->control, CPUDEAD_MWAIT_KEXEC_HLT);
			delay(5);
		}
		if (READ_ONCE(d->status) != CPUDEAD_MWAIT_KEXEC_HLT && !warned) {
			warned = true;
			pr_err("smpboot: CPU%u is stuck in mwait_play_dead()\n", (unsigned int)cpu);
		}
	}
}

#ifndef NORVU_HOST
static struct mwait_cpu_dead *real_mwait_cpu_dead(unsigned int cpu)
{
	return &per_cpu(mwait_cpu_dead, cpu);
}

static void real_udelay(unsigned long usecs)
{
	udelay(usecs);
}

/* Before kexec: the present, offline CPUs leave MWAIT for HLT. */
void smp_kick_mwait_play_dead(void)
{
	struct cpumask offline;

	cpumask_andnot(&offline, cpu_present_mask, cpu_online_mask);
	__smp_kick_mwait_play_dead(&offline, nr_cpu_ids, real_mwait_cpu_dead, real_udelay);
}

void mwait_play_dead(unsigned int eax_hint)
{
	struct mwait_cpu_dead *md = this_cpu_ptr(&mwait_cpu_dead);

	local_irq_disable();
	WRITE_ONCE(md->status, CPUDEAD_MWAIT_WAIT);
	WRITE_ONCE(md->control, 0);
	for (;;) {
		/* Watch the control word; a write to it ends the MWAIT. */
		__asm__ __volatile__("monitor" : : "a"(&md->control), "c"(0), "d"(0) : "memory");
		if (READ_ONCE(md->control) == CPUDEAD_MWAIT_KEXEC_HLT) {
			WRITE_ONCE(md->status, CPUDEAD_MWAIT_KEXEC_HLT);
			for (;;)
				native_halt();
		}
		__asm__ __volatile__("mwait" : : "a"(eax_hint), "c"(0) : "memory");
	}
}
#endif

int arch_update_cpu_topology(void)
{
	int retval = x86_topology_update;

	x86_topology_update = false;
	return retval;
}

int x86_sched_itmt_flags(void)
{
	return sysctl_sched_itmt_enabled ? SD_ASYM_PACKING : 0;
}

/* The generic core and cluster level flags: sharing of capacity and of the cache. */
#define SD_SHARE_CPUCAPACITY	0x0080
#define SD_CLUSTER		0x0100
#define SD_SHARE_LLC		0x0200

int x86_smt_flags(void)
{
	return SD_SHARE_CPUCAPACITY | SD_SHARE_LLC | x86_sched_itmt_flags();
}

int x86_core_flags(void)
{
	return SD_SHARE_LLC | x86_sched_itmt_flags();
}

int x86_cluster_flags(void)
{
	return SD_CLUSTER | SD_SHARE_LLC | x86_sched_itmt_flags();
}
