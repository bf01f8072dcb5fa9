/*
 * CPU topology: the APIC IDs firmware enumerates and the CPU numbers they get, the system-wide
 * domain shifts (thread, core, module, tile, die, die group, package) derived from CPUID, the
 * per-CPU package/die/core IDs, and the sibling masks kept as CPUs come and go.
 */
#pragma once

#include <norvu/cpumask.h>
#include <norvu/percpu.h>
#include <norvu/types.h>
#include <arch/processor.h>

/* The topology domains, from the thread up to the package. */
enum x86_topology_domains {
	TOPO_SMT_DOMAIN,
	TOPO_CORE_DOMAIN,
	TOPO_MODULE_DOMAIN,
	TOPO_TILE_DOMAIN,
	TOPO_DIE_DOMAIN,
	TOPO_DIEGRP_DOMAIN,
	TOPO_PKG_DOMAIN,
	TOPO_MAX_DOMAIN,
};

struct x86_topology_system {
	unsigned int dom_shifts[TOPO_MAX_DOMAIN];
	unsigned int dom_size[TOPO_MAX_DOMAIN];
};

extern struct x86_topology_system x86_topo_system;

/* APIC IDs at or above this are rejected; "no APIC ID". */
#define TOPO_MAX_APICID		32768u
#define TOPO_NO_APICID		0xFFFFu

static inline unsigned int topology_get_domain_size(enum x86_topology_domains dom)
{
	return x86_topo_system.dom_size[dom];
}

static inline unsigned int topology_get_domain_shift(enum x86_topology_domains dom)
{
	return dom == TOPO_SMT_DOMAIN ? 0 : x86_topo_system.dom_shifts[dom - 1];
}

/* The kind of a hybrid processor's core. */
enum x86_topology_cpu_type {
	TOPO_CPU_TYPE_PERFORMANCE,
	TOPO_CPU_TYPE_EFFICIENCY,
	TOPO_CPU_TYPE_UNKNOWN,
};

enum x86_topology_cpu_type get_topology_cpu_type(const struct cpuinfo_x86 *c);

/* CPUID topology of a CPU: early for the boot CPU (sets the domain shifts), late for each CPU. */
void cpu_init_topology(struct cpuinfo_x86 *c);
void cpu_parse_topology(struct cpuinfo_x86 *c);

/* Boot-time registration of the APICs firmware enumerates (MADT or MP table). */
void topology_register_apic(u32 apic_id, u32 acpi_id, bool present);
void topology_register_boot_apic(u32 apic_id);
/* After enumeration: the possible and present CPUs and the domain counts. */
void topology_init_possible_cpus(void);
/* Physical CPU hot-add and removal. */
int topology_hotplug_apic(u32 apic_id, u32 acpi_id);
void topology_hotunplug_apic(unsigned int cpu);
void topo_set_cpuids(unsigned int cpu, u32 apic_id, u32 acpi_id);

int topology_get_logical_id(u32 apic_id, enum x86_topology_domains at_level);
unsigned int topology_unit_count(u32 apic_id, enum x86_topology_domains which_units,
				 enum x86_topology_domains at_level);
int topology_get_primary_thread(unsigned int cpu);
/* The APIC ID of a CPU number, TOPO_NO_APICID when it has none. */
u32 cpuid_to_apicid_of(unsigned int cpu);
/* The APIC IDs present now. */
bool topology_apic_present(u32 apic_id);
/* The CPU-number limit ("possible_cpus", "nosmp") and the CPUs allowed after set-up. */
extern unsigned int topology_cpu_limit;
extern unsigned int total_cpus;
/* CPUs brought up at boot ("maxcpus=", 0 with "nosmp"). */
extern unsigned int setup_max_cpus;
void topology_apply_cmdline_limits_early(void);

/* Derived system-wide counts. */
extern unsigned int __max_logical_packages;
extern unsigned int __max_dies_per_package;
extern unsigned int __max_threads_per_core;
extern unsigned int __num_cores_per_package;
extern unsigned int __num_threads_per_package;
extern unsigned int __max_smt_threads;
extern struct cpumask __cpu_primary_thread_mask;
#define cpu_primary_thread_mask	((const struct cpumask *)&__cpu_primary_thread_mask)

static inline unsigned int topology_max_packages(void) { return __max_logical_packages; }
static inline unsigned int topology_max_dies_per_package(void) { return __max_dies_per_package; }
static inline unsigned int topology_num_cores_per_package(void) { return __num_cores_per_package; }
static inline unsigned int topology_num_threads_per_package(void)
{
	return __num_threads_per_package;
}
static inline unsigned int topology_max_smt_threads(void) { return __max_smt_threads; }
static inline bool topology_is_primary_thread(unsigned int cpu)
{
	return cpumask_test_cpu(cpu, cpu_primary_thread_mask);
}
static inline bool topology_smt_supported(void) { return __max_threads_per_core > 1; }

/* Per-CPU IDs. */
#define topology_logical_package_id(cpu)	(cpu_data(cpu).topo.logical_pkg_id)
#define topology_physical_package_id(cpu)	(cpu_data(cpu).topo.pkg_id)
#define topology_logical_die_id(cpu)		(cpu_data(cpu).topo.logical_die_id)
#define topology_logical_core_id(cpu)		(cpu_data(cpu).topo.logical_core_id)
#define topology_die_id(cpu)			(cpu_data(cpu).topo.die_id)
#define topology_core_id(cpu)			(cpu_data(cpu).topo.core_id)
#define topology_ppin(cpu)			(cpu_data(cpu).ppin)
#define topology_amd_node_id(cpu)		(cpu_data(cpu).topo.amd_node_id)

/* Sibling masks: threads, package ("core"), die, last-level cache and L2 sharers. */
DECLARE_PER_CPU(struct cpumask, cpu_sibling_map);
DECLARE_PER_CPU(struct cpumask, cpu_core_map);
DECLARE_PER_CPU(struct cpumask, cpu_die_map);
DECLARE_PER_CPU(struct cpumask, cpu_llc_shared_map);
DECLARE_PER_CPU(struct cpumask, cpu_l2c_shared_map);
extern struct cpumask cpu_sibling_setup_mask;

#define topology_sibling_cpumask(cpu)	(&per_cpu(cpu_sibling_map, cpu))
#define topology_core_cpumask(cpu)	(&per_cpu(cpu_core_map, cpu))
#define topology_die_cpumask(cpu)	(&per_cpu(cpu_die_map, cpu))
#define cpu_llc_shared_mask(cpu)	(&per_cpu(cpu_llc_shared_map, cpu))
#define cpu_l2c_shared_mask(cpu)	(&per_cpu(cpu_l2c_shared_map, cpu))
#define topology_cluster_cpumask(cpu)	cpu_l2c_shared_mask(cpu)

/* Some package spans several NUMA nodes. */
extern bool x86_has_numa_in_package;
/* Nodes per package on AMD (1 elsewhere). */
extern unsigned int __amd_nodes_per_pkg;

/* A CPU comes online / goes offline: link it into / out of its siblings' masks. */
void set_cpu_sibling_map(unsigned int cpu);
void remove_siblinginfo(unsigned int cpu);

/*
 * The sibling-map algorithms work on a view of the CPUs: their records, their masks and nodes,
 * the set-up mask, and the system-wide counts.  The real view is cpu_data(), the per-CPU masks
 * and cpu_to_node(); another view describes CPUs that are not (yet) running.
 */
enum topo_sibling_kind {
	TOPO_SIBLING_SMT,	/* thread siblings */
	TOPO_SIBLING_CORE,	/* package mates */
	TOPO_SIBLING_DIE,
	TOPO_SIBLING_LLC,
	TOPO_SIBLING_L2C,
	TOPO_SIBLING_NR,
};

struct topo_sibling_view {
	struct cpuinfo_x86 *(*cpuinfo)(const struct topo_sibling_view *v, unsigned int cpu);
	struct cpumask *(*mask)(const struct topo_sibling_view *v, unsigned int cpu,
				enum topo_sibling_kind kind);
	int (*node)(const struct topo_sibling_view *v, unsigned int cpu);
	struct cpumask *setup_mask;
	unsigned int nr_cpus;			/* CPU numbers below this */
	unsigned int threads_per_core;		/* __max_threads_per_core */
	unsigned int cores_per_package;		/* __num_cores_per_package */
	unsigned int amd_nodes_per_pkg;		/* __amd_nodes_per_pkg */
	unsigned int *max_smt_threads;		/* &__max_smt_threads */
	bool *numa_in_package;			/* &x86_has_numa_in_package */
	void *priv;
};

void __set_cpu_sibling_map(const struct topo_sibling_view *v, unsigned int cpu);
void __remove_siblinginfo(const struct topo_sibling_view *v, unsigned int cpu);
/* The thread-sibling test of two CPUs' records. */
bool match_smt(const struct topo_sibling_view *v, unsigned int cpu1, unsigned int cpu2);

/*
 * An offline CPU parked in MWAIT: it writes CPUDEAD_MWAIT_WAIT to status and waits on its
 * line; CPUDEAD_MWAIT_KEXEC_HLT written to control moves it to HLT, which it acknowledges in
 * status (kexec must not leave CPUs monitoring memory the new kernel reuses).
 */
#define CPUDEAD_MWAIT_WAIT	0xDEADBEEFu
#define CPUDEAD_MWAIT_KEXEC_HLT	0x4A17DEADu

struct mwait_cpu_dead {
	unsigned int control;
	unsigned int status;
};
DECLARE_PER_CPU(struct mwait_cpu_dead, mwait_cpu_dead);

void mwait_play_dead(unsigned int eax_hint) __noreturn;
void smp_kick_mwait_play_dead(void);
/* The same over @cpus, each CPU's state from @md; @delay waits the given microseconds. */
void __smp_kick_mwait_play_dead(const struct cpumask *cpus, unsigned int nr_cpus,
				struct mwait_cpu_dead *(*md)(unsigned int cpu),
				void (*delay)(unsigned long usecs));

/* Scheduler-domain flags of the x86 levels. */
#define SD_ASYM_PACKING		2048
extern bool sysctl_sched_itmt_enabled;
int x86_sched_itmt_flags(void);
int x86_core_flags(void);
int x86_cluster_flags(void);
int x86_smt_flags(void);
/* The scheduler's topology changed; cleared when reported. */
int arch_update_cpu_topology(void);

/* Scheduler capacity: full capacity on every CPU (no asymmetric frequency scaling). */
#define SCHED_CAPACITY_SHIFT	10
#define SCHED_CAPACITY_SCALE	(1UL << SCHED_CAPACITY_SHIFT)
static inline unsigned long arch_scale_cpu_capacity(int cpu)
{
	(void)cpu;
	return SCHED_CAPACITY_SCALE;
}
static inline unsigned long arch_scale_freq_capacity(int cpu)
{
	(void)cpu;
	return SCHED_CAPACITY_SCALE;
}
/* Refreshes this CPU's frequency scale at the tick (while frequency invariance is on). */
void arch_scale_freq_tick(void);
