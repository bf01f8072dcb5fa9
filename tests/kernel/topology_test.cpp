/*
 * CPU topology: the boot CPU's place in the registered topology, the CPUID leaf parsers fed
 * with synthetic leaves (unknown level types, firmware shift fix-ups, legacy and AMD leaves),
 * and APIC registration, CPU numbering and the derived counts on a synthetic machine (the
 * real registration state is saved and put back around it).
 */
#include <norvu/ktest.h>
#include <norvu/cpumask.h>
#include <norvu/errno.h>
#include <norvu/kernel.h>
#include <norvu/smp.h>
#include <norvu/string.h>
#include <arch/cpufeature.h>
#include <arch/processor.h>
#include <arch/topology.h>

#include "../../arch/x86/kernel/cpu/topology.h"

KTEST(topology, boot_cpu)
{
	const struct cpuinfo_x86 *c = &boot_cpu_data;
	u32 apicid = c->topo.apicid;

	KEXPECT_EQ(cpuid_to_apicid_of(0), apicid);
	KEXPECT_TRUE(topology_apic_present(apicid));
	KEXPECT_TRUE(cpumask_test_cpu(0, cpu_present_mask));
	KEXPECT_TRUE(cpumask_test_cpu(0, cpu_possible_mask));
	KEXPECT_TRUE(cpumask_test_cpu(0, &cpu_sibling_setup_mask));
	KEXPECT_TRUE(cpumask_test_cpu(0, topology_sibling_cpumask(0)));
	KEXPECT_TRUE(cpumask_test_cpu(0, topology_core_cpumask(0)));
	KEXPECT_TRUE(cpumask_test_cpu(0, topology_die_cpumask(0)));
	KEXPECT_TRUE(cpumask_test_cpu(0, cpu_llc_shared_mask(0)));
	KEXPECT_TRUE(cpumask_test_cpu(0, cpu_l2c_shared_mask(0)));
	KEXPECT_EQ(c->booted_cores, 1);

	/* IDs from the system-wide shifts. */
	KEXPECT_EQ(c->topo.pkg_id, apicid >> x86_topo_system.dom_shifts[TOPO_DIEGRP_DOMAIN]);
	KEXPECT_EQ(c->topo.die_id, apicid >> x86_topo_system.dom_shifts[TOPO_TILE_DOMAIN]);
	KEXPECT_EQ(c->topo.core_id,
		   (apicid & ((1u << x86_topo_system.dom_shifts[TOPO_PKG_DOMAIN]) - 1)) >>
			   x86_topo_system.dom_shifts[TOPO_SMT_DOMAIN]);
	KEXPECT_EQ((int)c->topo.logical_pkg_id, topology_get_logical_id(apicid, TOPO_PKG_DOMAIN));
	KEXPECT_EQ((int)c->topo.logical_die_id, topology_get_logical_id(apicid, TOPO_DIE_DOMAIN));
	KEXPECT_EQ((int)c->topo.logical_core_id,
		   topology_get_logical_id(apicid, TOPO_CORE_DOMAIN));
	KEXPECT_EQ(topology_get_primary_thread(0), 0);
	KEXPECT_TRUE(topology_is_primary_thread(0));

	/* The counts agree with each other. */
	KEXPECT_GE(__max_logical_packages, 1u);
	KEXPECT_GE(__max_threads_per_core, 1u);
	KEXPECT_GE(__num_cores_per_package, 1u);
	KEXPECT_EQ(__num_threads_per_package, __num_cores_per_package * __max_threads_per_core);
	KEXPECT_GE(total_cpus, 1u);
	/* Sizes multiply up to the package. */
	unsigned int size = 1;
	for (unsigned int d = 0; d < TOPO_MAX_DOMAIN; d++)
		size *= x86_topo_system.dom_size[d];
	KEXPECT_EQ(size, 1u << x86_topo_system.dom_shifts[TOPO_PKG_DOMAIN]);
	KEXPECT_EQ(arch_scale_cpu_capacity(0), SCHED_CAPACITY_SCALE);
}

/* Synthetic CPUID: a table of (leaf, subleaf) -> registers; anything else reads zeroes. */
struct fake_leaf {
	u32 leaf, subleaf, eax, ebx, ecx, edx;
};
static const struct fake_leaf *fake_leaves;
static unsigned int nr_fake_leaves;

static void fake_cpuid(u32 leaf, u32 subleaf, u32 *eax, u32 *ebx, u32 *ecx, u32 *edx)
{
	*eax = *ebx = *ecx = *edx = 0;
	for (unsigned int i = 0; i < nr_fake_leaves; i++) {
		if (fake_leaves[i].leaf == leaf && fake_leaves[i].subleaf == subleaf) {
			*eax = fake_leaves[i].eax;
			*ebx = fake_leaves[i].ebx;
			*ecx = fake_leaves[i].ecx;
			*edx = fake_leaves[i].edx;
		}
	}
}

template <unsigned int N> static void use_leaves(const struct fake_leaf (&t)[N])
{
	fake_leaves = t;
	nr_fake_leaves = N;
	topo_cpuid = fake_cpuid;
}

static void restore_cpuid(struct topo_scan *t)
{
	(void)t;
	fake_leaves = nullptr;
	nr_fake_leaves = 0;
}

static void scan_init(struct topo_scan *t, struct cpuinfo_x86 *c)
{
	*t = {};
	t->c = c;
	t->amd_nodes_per_pkg = 1;
	topology_set_dom(t, TOPO_SMT_DOMAIN, 0, 1);
	topology_set_dom(t, TOPO_CORE_DOMAIN, 0, 1);
}

/* Level type in ECX[15:8], shift in EAX, logical CPUs in EBX, x2APIC ID in EDX. */
#define LVL(leaf, sub, type, shift, ncpus, id)	{ leaf, sub, shift, ncpus, (type) << 8 | (sub), id }

KTEST(topology, leaf_1f_unknown_type_one_above_last)
{
	static const struct fake_leaf leaves[] = {
		LVL(0x1f, 0, 1, 1, 2, 0x25),
		LVL(0x1f, 1, 2, 4, 16, 0x25),
		LVL(0x1f, 2, 7, 6, 64, 0x25),
	};
	struct cpuinfo_x86 c = {};
	struct topo_scan t;
	topo_cpuid_fn saved = topo_cpuid;

	c.x86_vendor = X86_VENDOR_INTEL;
	c.cpuid_level = 0x1f;
	scan_init(&t, &c);
	use_leaves(leaves);
	ktest_capture_start();
	bool ok = parse_topology_leaf(&t, 0x1f);
	ktest_capture_stop();
	topo_cpuid = saved;
	restore_cpuid(&t);

	KEXPECT_TRUE(ok);
	KEXPECT_TRUE(ktest_captured_has("Topology: leaf 0x1f:2 Unknown domain type 7"));
	KEXPECT_EQ(c.topo.initial_apicid, 0x25u);
	KEXPECT_EQ(t.dom_shifts[TOPO_SMT_DOMAIN], 1u);
	KEXPECT_EQ(t.dom_shifts[TOPO_CORE_DOMAIN], 4u);
	/* Placed in the module domain (above core) and propagated up. */
	KEXPECT_EQ(t.dom_shifts[TOPO_MODULE_DOMAIN], 6u);
	KEXPECT_EQ(t.dom_shifts[TOPO_PKG_DOMAIN], 6u);
	KEXPECT_EQ(t.dom_ncpus[TOPO_PKG_DOMAIN], 64u);
	KEXPECT_TRUE(cpu_has(&c, X86_FEATURE_XTOPOLOGY));
}

KTEST(topology, leaf_0b_shift_zero_fixed_up)
{
	static const struct fake_leaf leaves[] = {
		LVL(0x0b, 0, 1, 0, 2, 3),
		LVL(0x0b, 1, 2, 3, 8, 3),
	};
	struct cpuinfo_x86 c = {};
	struct topo_scan t;
	topo_cpuid_fn saved = topo_cpuid;

	c.x86_vendor = X86_VENDOR_INTEL;
	c.cpuid_level = 0x0b;
	scan_init(&t, &c);
	use_leaves(leaves);
	ktest_capture_start();
	bool ok = cpu_parse_topology_ext(&t);
	ktest_capture_stop();
	topo_cpuid = saved;
	restore_cpuid(&t);

	KEXPECT_TRUE(ok);
	KEXPECT_TRUE(ktest_captured_has(
		"[Firmware Bug]: CPUID leaf 0xb subleaf 0 has shift level 0 but 2 CPUs. Fixing it up."));
	KEXPECT_EQ(t.dom_shifts[TOPO_SMT_DOMAIN], 1u);
	KEXPECT_EQ(t.dom_shifts[TOPO_CORE_DOMAIN], 3u);
	KEXPECT_EQ(t.dom_shifts[TOPO_PKG_DOMAIN], 3u);

	/*
	 * Only the SMT subleaf: the levels above were propagated from its shift of 0 and must
	 * cover the core too, or the two threads would be two packages.
	 */
	static const struct fake_leaf smt_only[] = {
		LVL(0x0b, 0, 1, 0, 2, 6),
	};
	scan_init(&t, &c);
	use_leaves(smt_only);
	ok = cpu_parse_topology_ext(&t);
	topo_cpuid = saved;
	restore_cpuid(&t);
	KEXPECT_TRUE(ok);
	KEXPECT_EQ(t.dom_shifts[TOPO_SMT_DOMAIN], 1u);
	for (unsigned int d = TOPO_CORE_DOMAIN; d < TOPO_MAX_DOMAIN; d++)
		KEXPECT_EQ(t.dom_shifts[d], 1u);
	KEXPECT_EQ(6u >> t.dom_shifts[TOPO_DIEGRP_DOMAIN], 7u >> t.dom_shifts[TOPO_DIEGRP_DOMAIN]);
}

KTEST(topology, leaf_mismatch_and_absent_leaves)
{
	static const struct fake_leaf leaves[] = {
		LVL(0x0b, 0, 1, 1, 2, 4),
		LVL(0x0b, 1, 2, 2, 4, 5),
	};
	struct cpuinfo_x86 c = {};
	struct topo_scan t;
	topo_cpuid_fn saved = topo_cpuid;

	c.x86_vendor = X86_VENDOR_INTEL;
	c.cpuid_level = 0x1f;
	scan_init(&t, &c);
	use_leaves(leaves);
	ktest_capture_start();
	/* Leaf 0x1F reads all zeroes: absent, 0xB is used. */
	KEXPECT_FALSE(parse_topology_leaf(&t, 0x1f));
	bool ok = cpu_parse_topology_ext(&t);
	ktest_capture_stop();
	KEXPECT_TRUE(ok);
	KEXPECT_TRUE(ktest_captured_has(
		"[Firmware Bug]: CPUID leaf 0xb subleaf 1 APIC ID mismatch 4 != 5"));
	KEXPECT_EQ(t.dom_shifts[TOPO_CORE_DOMAIN], 2u);

	/* A CPUID level below both leaves: nothing is parsed. */
	c.cpuid_level = 0xa;
	scan_init(&t, &c);
	KEXPECT_FALSE(cpu_parse_topology_ext(&t));
	topo_cpuid = saved;
	restore_cpuid(&t);
}

KTEST(topology, legacy_leaves)
{
	/* Leaf 4: 4 cores; leaf 1: 8 logical processors and HT: 2 threads per core. */
	static const struct fake_leaf leaves[] = {
		{ 4, 0, (3u << 26) | 0x21, 0, 0, 0 },
	};
	struct cpuinfo_x86 c = {};
	struct topo_scan t;
	topo_cpuid_fn saved = topo_cpuid;

	c.x86_vendor = X86_VENDOR_CENTAUR;
	c.cpuid_level = 4;
	set_cpu_cap(&c, X86_FEATURE_HT);
	scan_init(&t, &c);
	t.ebx1_nproc_shift = 3;
	use_leaves(leaves);
	parse_legacy(&t);
	topo_cpuid = saved;
	restore_cpuid(&t);
	KEXPECT_EQ(t.dom_shifts[TOPO_SMT_DOMAIN], 1u);
	KEXPECT_EQ(t.dom_ncpus[TOPO_SMT_DOMAIN], 2u);
	KEXPECT_EQ(t.dom_shifts[TOPO_CORE_DOMAIN], 3u);
	KEXPECT_EQ(t.dom_ncpus[TOPO_CORE_DOMAIN], 8u);

	/* Without HT and leaf 4: one thread, one core. */
	struct cpuinfo_x86 d = {};
	d.x86_vendor = X86_VENDOR_ZHAOXIN;
	d.cpuid_level = 1;
	scan_init(&t, &d);
	parse_legacy(&t);
	KEXPECT_EQ(t.dom_shifts[TOPO_SMT_DOMAIN], 0u);
	KEXPECT_EQ(t.dom_shifts[TOPO_CORE_DOMAIN], 0u);
}

KTEST(topology, amd_leaves)
{
	/* Family 0x17 with TOPOEXT, no 0xB/0x80000026: 0x80000008 gives 8 cores, 0x8000001E
	 * two threads per core, node 1 of 2. */
	static const struct fake_leaf leaves[] = {
		{ 0x80000008, 0, 0, 0, 7, 0 },
		{ 0x8000001e, 0, 0x13, (1u << 8) | 9, (1u << 8) | 1, 0 },
	};
	struct cpuinfo_x86 c = {};
	struct topo_scan t;
	topo_cpuid_fn saved = topo_cpuid;

	c.x86_vendor = X86_VENDOR_AMD;
	c.x86 = 0x17;
	c.cpuid_level = 0xd;
	c.extended_cpuid_level = 0x8000001f;
	set_cpu_cap(&c, X86_FEATURE_TOPOEXT);
	scan_init(&t, &c);
	use_leaves(leaves);
	cpu_parse_topology_amd(&t);
	topo_cpuid = saved;
	restore_cpuid(&t);
	KEXPECT_EQ(t.dom_shifts[TOPO_CORE_DOMAIN], 3u);
	KEXPECT_EQ(t.dom_ncpus[TOPO_CORE_DOMAIN], 8u);
	KEXPECT_EQ(t.dom_shifts[TOPO_SMT_DOMAIN], 1u);
	KEXPECT_EQ(c.topo.initial_apicid, 0x13u);
	KEXPECT_EQ(t.amd_nodes_per_pkg, 2);
	KEXPECT_EQ(t.amd_node_id, 1);
	KEXPECT_TRUE(cpu_has(&c, X86_FEATURE_AMD_DCM));
	KEXPECT_EQ(c.topo.llc_id, 0x13u >> 3);

	/* Without any of them: the defaults stay. */
	struct cpuinfo_x86 k8 = {};
	k8.x86_vendor = X86_VENDOR_AMD;
	k8.x86 = 0xf;
	k8.cpuid_level = 1;
	scan_init(&t, &k8);
	k8.topo.llc_id = TOPO_NO_APICID;
	cpu_parse_topology_amd(&t);
	KEXPECT_EQ(t.dom_shifts[TOPO_CORE_DOMAIN], 0u);
	KEXPECT_EQ(t.amd_nodes_per_pkg, 1);
}

/* The registration state, put back after the synthetic machines. */
static struct topo_registration saved_reg;
static struct x86_topology_system saved_sys;
static struct cpumask saved_present, saved_possible, saved_primary;
static unsigned int saved_vals[9];

static void save_state(void)
{
	saved_reg = topo_reg;
	saved_sys = x86_topo_system;
	cpumask_copy(&saved_present, cpu_present_mask);
	cpumask_copy(&saved_possible, cpu_possible_mask);
	saved_primary = __cpu_primary_thread_mask;
	saved_vals[0] = topology_cpu_limit;
	saved_vals[1] = total_cpus;
	saved_vals[2] = __max_logical_packages;
	saved_vals[3] = __max_dies_per_package;
	saved_vals[4] = __max_threads_per_core;
	saved_vals[5] = __num_cores_per_package;
	saved_vals[6] = __num_threads_per_package;
	saved_vals[7] = boot_cpu_data.topo.apicid;
	saved_vals[8] = setup_max_cpus;
}

static void restore_state(void)
{
	topo_reg = saved_reg;
	x86_topo_system = saved_sys;
	init_cpu_present(&saved_present);
	init_cpu_possible(&saved_possible);
	__cpu_primary_thread_mask = saved_primary;
	topology_cpu_limit = saved_vals[0];
	total_cpus = saved_vals[1];
	__max_logical_packages = saved_vals[2];
	__max_dies_per_package = saved_vals[3];
	__max_threads_per_core = saved_vals[4];
	__num_cores_per_package = saved_vals[5];
	__num_threads_per_package = saved_vals[6];
	boot_cpu_data.topo.apicid = saved_vals[7];
	setup_max_cpus = saved_vals[8];
}

/* An empty registration with the given shifts (SMT, core, then the rest equal to package). */
static void fresh_machine(unsigned int smt_shift, unsigned int pkg_shift)
{
	memset(&topo_reg, 0, sizeof(topo_reg));
	for (unsigned int cpu = 0; cpu < NR_CPUS; cpu++) {
		topo_reg.cpuid_to_apicid[cpu] = TOPO_NO_APICID;
		topo_reg.cpuid_to_acpiid[cpu] = ~0U;
	}
	topo_reg.nr_assigned_cpus = 1;
	topo_reg.boot_cpu_apic_id = TOPO_NO_APICID;
	topo_reg.real_bsp_apic_id = TOPO_NO_APICID;
	x86_topo_system.dom_shifts[TOPO_SMT_DOMAIN] = smt_shift;
	for (unsigned int d = TOPO_CORE_DOMAIN; d < TOPO_MAX_DOMAIN; d++)
		x86_topo_system.dom_shifts[d] = pkg_shift;
	topology_cpu_limit = NR_CPUS;
	setup_max_cpus = NR_CPUS;
}

KTEST(topology, register_two_packages)
{
	save_state();
	/* 2 packages x 2 cores x 2 threads; APIC IDs 0..7 present, 8..9 hot-pluggable. */
	fresh_machine(1, 2);
	u32 boot = saved_reg.boot_cpu_apic_id == TOPO_NO_APICID ? 0 : saved_reg.boot_cpu_apic_id;
	boot = boot < 8 ? boot : 0;
	topology_register_boot_apic(boot);
	for (u32 id = 0; id < 8; id++)
		topology_register_apic(id, id, true);
	topology_register_apic(8, 8, false);
	topology_register_apic(9, 9, false);
	KEXPECT_EQ(topo_reg.nr_assigned_cpus, 8u);
	KEXPECT_EQ(topo_reg.nr_disabled_cpus, 2u);
	KEXPECT_EQ(topo_reg.cpuid_to_apicid[0], boot);
	/* Firmware IDs recorded with the numbers; the boot CPU's first registration has none. */
	for (unsigned int cpu = 1; cpu < 8; cpu++)
		KEXPECT_EQ(topo_reg.cpuid_to_acpiid[cpu], topo_reg.cpuid_to_apicid[cpu]);

	ktest_capture_start();
	topology_init_possible_cpus();
	ktest_capture_stop();
	KEXPECT_TRUE(ktest_captured_has("CPU topo: Max. logical packages:   3"));
	KEXPECT_TRUE(ktest_captured_has("CPU topo: Max. logical dies:       3"));
	KEXPECT_TRUE(ktest_captured_has("CPU topo: Max. dies per package:   1"));
	KEXPECT_TRUE(ktest_captured_has("CPU topo: Max. threads per core:   2"));
	KEXPECT_TRUE(ktest_captured_has("CPU topo: Num. cores per package:     2"));
	KEXPECT_TRUE(ktest_captured_has("CPU topo: Num. threads per package:   4"));
	KEXPECT_TRUE(ktest_captured_has("CPU topo: Allowing 8 present CPUs plus 2 hotplug CPUs"));
	KEXPECT_FALSE(ktest_captured_has("Rejected CPUs"));
	KEXPECT_EQ(total_cpus, 10u);
	/* Hot-pluggable IDs get the numbers after the present ones, in ascending order. */
	KEXPECT_EQ(topo_reg.cpuid_to_apicid[8], 8u);
	KEXPECT_EQ(topo_reg.cpuid_to_apicid[9], 9u);
	KEXPECT_TRUE(cpumask_test_cpu(7, cpu_present_mask));
	KEXPECT_FALSE(cpumask_test_cpu(8, cpu_present_mask));
	KEXPECT_TRUE(cpumask_test_cpu(9, cpu_possible_mask));

	/* Dense logical IDs in APIC-ID order. */
	KEXPECT_EQ(topology_get_logical_id(6, TOPO_PKG_DOMAIN), 1);
	KEXPECT_EQ(topology_get_logical_id(9, TOPO_PKG_DOMAIN), 2);
	KEXPECT_EQ(topology_get_logical_id(5, TOPO_CORE_DOMAIN), 2);
	KEXPECT_EQ(topology_get_logical_id(12, TOPO_PKG_DOMAIN), -ENODEV);
	KEXPECT_EQ(topology_get_logical_id(0x8000, TOPO_SMT_DOMAIN), -ERANGE);
	KEXPECT_EQ(topology_unit_count(5, TOPO_SMT_DOMAIN, TOPO_PKG_DOMAIN), 4u);
	KEXPECT_EQ(topology_unit_count(5, TOPO_CORE_DOMAIN, TOPO_PKG_DOMAIN), 2u);
	KEXPECT_EQ(topology_unit_count(5, TOPO_PKG_DOMAIN, TOPO_PKG_DOMAIN), 1u);
	KEXPECT_EQ(topology_unit_count(5, TOPO_PKG_DOMAIN, TOPO_CORE_DOMAIN), 0u);
	KEXPECT_EQ(topology_unit_count(12, TOPO_SMT_DOMAIN, TOPO_PKG_DOMAIN), 0u);

	/* Primary threads: even APIC IDs. */
	for (unsigned int cpu = 0; cpu < 8; cpu++) {
		u32 id = topo_reg.cpuid_to_apicid[cpu];
		KEXPECT_EQ(topology_is_primary_thread(cpu), !(id & 1));
		int prim = topology_get_primary_thread(cpu);
		KASSERT_GE(prim, 0);
		KEXPECT_EQ(topo_reg.cpuid_to_apicid[prim], id & ~1u);
	}

	/* Hot-add: only what was enumerated, and only with a reserved number. */
	KEXPECT_EQ(topology_hotplug_apic(0x8000, 0), -EINVAL);
	KEXPECT_EQ(topology_hotplug_apic(12, 12), -ENODEV);
	KEXPECT_EQ(topology_hotplug_apic(9, 9), 9);
	KEXPECT_TRUE(topology_apic_present(9));
	KEXPECT_TRUE(cpumask_test_cpu(9, cpu_present_mask));
	topology_hotunplug_apic(9);
	KEXPECT_FALSE(topology_apic_present(9));
	KEXPECT_FALSE(cpumask_test_cpu(9, cpu_present_mask));
	KEXPECT_EQ(topo_reg.cpuid_to_apicid[9], 9u);
	KEXPECT_EQ(topology_hotplug_apic(9, 9), 9);
	restore_state();
}

KTEST(topology, register_limits)
{
	save_state();
	fresh_machine(0, 1);
	topology_register_boot_apic(0);

	ktest_capture_start();
	topology_register_apic(0x8000, 0, true);
	ktest_capture_stop();
	KEXPECT_TRUE(ktest_captured_has("CPU topo: APIC ID 8000 exceeds kernel limit of: 7fff"));
	KEXPECT_EQ(topo_reg.nr_rejected_cpus, 1u);
	/*
	 * Firmware lists another APIC first; the boot CPU carries the BSP bit, so it is the
	 * real BSP and the other one is a normal CPU.
	 */
	ktest_capture_start();
	topology_register_apic(0x7fff, 0, true);
	ktest_capture_stop();
	KEXPECT_TRUE(ktest_captured_has(
		"CPU topo: Boot CPU APIC ID not the first enumerated APIC ID: 0 != 7fff"));
	KEXPECT_TRUE(ktest_captured_has(
		"CPU topo: [Firmware Bug]: APIC enumeration order not specification compliant"));
	KEXPECT_FALSE(ktest_captured_has("Crash kernel detected"));
	KEXPECT_EQ(topo_reg.real_bsp_apic_id, 0u);
	KEXPECT_EQ(topo_reg.nr_rejected_cpus, 1u);
	KEXPECT_EQ(topo_reg.nr_assigned_cpus, 2u);
	KEXPECT_EQ(topo_reg.cpuid_to_apicid[1], 0x7fffu);
	/* The same ID again keeps its number. */
	topology_register_apic(0x7fff, 0, true);
	KEXPECT_EQ(topo_reg.nr_assigned_cpus, 2u);

	/* The CPU-number limit: further CPUs are rejected, the boot CPU still registers. */
	topology_cpu_limit = 3;
	topology_register_apic(2, 2, true);
	ktest_capture_start();
	topology_register_apic(4, 4, true);
	ktest_capture_stop();
	/* Printed once: at start-up already when the command line limited the CPUs. */
	KEXPECT_TRUE(ktest_captured_has("CPU topo: CPU limit of 3 reached. Ignoring further CPUs") ||
		     saved_reg.nr_rejected_cpus);
	KEXPECT_EQ(topo_reg.nr_rejected_cpus, 2u);
	topology_register_apic(0, 0, true);
	KEXPECT_EQ(topo_reg.nr_rejected_cpus, 2u);
	KEXPECT_EQ(topo_reg.nr_assigned_cpus, 3u);

	ktest_capture_start();
	topology_init_possible_cpus();
	ktest_capture_stop();
	KEXPECT_TRUE(ktest_captured_has("CPU topo: Allowing 3 present CPUs plus 0 hotplug CPUs"));
	KEXPECT_TRUE(ktest_captured_has("CPU topo: Rejected CPUs 2"));
	KEXPECT_EQ(total_cpus, 3u);
	restore_state();
}

KTEST(topology, set_ids_from_shifts)
{
	struct cpuinfo_x86 c = {};
	struct topo_scan t;

	save_state();
	/* SMT 1, core 3, module and tile 3, die 4, die group and package 5. */
	static const unsigned int shifts[TOPO_MAX_DOMAIN] = { 1, 3, 3, 3, 4, 5, 5 };
	memcpy(x86_topo_system.dom_shifts, shifts, sizeof(shifts));
	c.x86_vendor = X86_VENDOR_INTEL;
	scan_init(&t, &c);
	c.topo.apicid = 0x5b;	/* package 2, die 11 (1 of the package), core 13, thread 1 */
	topo_set_ids(&t, true);
	KEXPECT_EQ(c.topo.pkg_id, 2u);
	KEXPECT_EQ(c.topo.die_id, 11u);
	KEXPECT_EQ(c.topo.core_id, 0xdu);
	restore_state();
}

/* Kicking MWAIT-parked CPUs before kexec: synthetic CPUs, a counting delay. */
static struct mwait_cpu_dead fake_dead[3];
static unsigned int md_calls, delay_calls, delay_us;

static struct mwait_cpu_dead *fake_md(unsigned int cpu)
{
	md_calls++;
	return &fake_dead[cpu];
}

static void fake_delay(unsigned long usecs)
{
	delay_calls++;
	delay_us += (unsigned int)usecs;
	/* CPU 2 answers after its third wake-up. */
	if (fake_dead[2].control == CPUDEAD_MWAIT_KEXEC_HLT && delay_calls > 1000 + 2)
		fake_dead[2].status = CPUDEAD_MWAIT_KEXEC_HLT;
}

KTEST(topology, kick_mwait_play_dead)
{
	struct cpumask cpus = {};

	fake_dead[0] = { 0, CPUDEAD_MWAIT_WAIT };	/* parked, never answers */
	fake_dead[1] = { 0, 0 };			/* not parked */
	fake_dead[2] = { 0, CPUDEAD_MWAIT_WAIT };	/* parked, answers */
	for (unsigned int cpu = 0; cpu < 3; cpu++)
		cpumask_set_cpu(cpu, &cpus);
	md_calls = delay_calls = delay_us = 0;

	ktest_capture_start();
	__smp_kick_mwait_play_dead(&cpus, 3, fake_md, fake_delay);
	ktest_capture_stop();
	KEXPECT_TRUE(ktest_captured_has("smpboot: CPU0 is stuck in mwait_play_dead()"));
	KEXPECT_FALSE(ktest_captured_has("CPU2 is stuck"));
	KEXPECT_EQ(fake_dead[0].control, CPUDEAD_MWAIT_KEXEC_HLT);
	KEXPECT_EQ(fake_dead[1].control, 0u);
	KEXPECT_EQ(fake_dead[2].status, CPUDEAD_MWAIT_KEXEC_HLT);
	/* 1000 tries of 5 us for the stuck one, three for the one that answers. */
	KEXPECT_EQ(delay_calls, 1003u);
	KEXPECT_EQ(delay_us, 5015u);

	/* Once only. */
	ktest_capture_start();
	fake_dead[2].status = CPUDEAD_MWAIT_WAIT;
	fake_dead[2].control = 0;
	cpumask_clear_cpu(2, &cpus);
	__smp_kick_mwait_play_dead(&cpus, 3, fake_md, fake_delay);
	ktest_capture_stop();
	KEXPECT_FALSE(ktest_captured_has("is stuck"));
}

/* A leaf whose subleaves never end (every subleaf a valid core level): the walk stops. */
static unsigned int endless_reads;

static void endless_cpuid(u32 leaf, u32 subleaf, u32 *eax, u32 *ebx, u32 *ecx, u32 *edx)
{
	endless_reads++;
	*eax = leaf == 0x0b ? 2 : 0;
	*ebx = leaf == 0x0b ? 4 : 0;
	*ecx = leaf == 0x0b ? (subleaf ? 2u : 1u) << 8 | (subleaf & 0xff) : 0;
	*edx = 0;
}

KTEST(topology, endless_leaf_walk_is_bounded)
{
	struct cpuinfo_x86 c = {};
	struct topo_scan t;
	topo_cpuid_fn saved = topo_cpuid;

	c.x86_vendor = X86_VENDOR_INTEL;
	c.cpuid_level = 0x0b;
	scan_init(&t, &c);
	endless_reads = 0;
	topo_cpuid = endless_cpuid;
	bool ok = parse_topology_leaf(&t, 0x0b);
	topo_cpuid = saved;

	KEXPECT_TRUE(ok);
	KEXPECT_LE(endless_reads, 256u);
	KEXPECT_EQ(t.dom_shifts[TOPO_CORE_DOMAIN], 2u);
}

/* Pre-Zen AMD core IDs are made node-relative; more nodes than cores must not divide by 0. */
KTEST(topology, amd_node_relative_core_id)
{
	static const struct {
		unsigned int ncores, nodes, core_id, expect;
	} cases[] = {
		{ 8, 2, 5, 1 },		/* four cores per node */
		{ 1, 2, 3, 3 },		/* firmware claims more nodes than cores */
		{ 8, 1, 5, 5 },		/* one node: unchanged */
	};

	for (const auto &tc : cases) {
		struct cpuinfo_x86 c = {};
		struct topo_scan t;

		c.x86_vendor = X86_VENDOR_AMD;
		c.x86 = 0x15;
		scan_init(&t, &c);
		t.dom_ncpus[TOPO_CORE_DOMAIN] = tc.ncores;
		t.amd_nodes_per_pkg = (u16)tc.nodes;
		c.topo.core_id = tc.core_id;
		cpu_topology_fixup_amd(&t);
		KEXPECT_EQ(c.topo.core_id, tc.expect);
	}
}

/* One APIC listed twice by firmware is one CPU, present or hot-pluggable. */
KTEST(topology, register_duplicates)
{
	save_state();
	fresh_machine(0, 2);
	topology_register_boot_apic(0);

	/* Hot-pluggable twice: counted once. */
	topology_register_apic(5, 5, false);
	topology_register_apic(5, 5, false);
	KEXPECT_EQ(topo_reg.nr_disabled_cpus, 1u);

	/* Hot-pluggable, then present: a present CPU, no longer hot-pluggable. */
	topology_register_apic(6, 6, false);
	KEXPECT_EQ(topo_reg.nr_disabled_cpus, 2u);
	topology_register_apic(6, 6, true);
	KEXPECT_EQ(topo_reg.nr_disabled_cpus, 1u);
	KEXPECT_EQ(topo_reg.nr_assigned_cpus, 2u);
	KEXPECT_EQ(topo_reg.cpuid_to_apicid[1], 6u);

	/* Present, then listed as hot-pluggable: stays one present CPU. */
	topology_register_apic(0, 0, false);
	topology_register_apic(6, 6, false);
	KEXPECT_EQ(topo_reg.nr_disabled_cpus, 1u);
	KEXPECT_EQ(topo_reg.nr_assigned_cpus, 2u);

	ktest_capture_start();
	topology_init_possible_cpus();
	ktest_capture_stop();
	KEXPECT_TRUE(ktest_captured_has("CPU topo: Allowing 2 present CPUs plus 1 hotplug CPUs"));
	KEXPECT_EQ(topo_reg.cpuid_to_apicid[2], 5u);
	KEXPECT_EQ(total_cpus, 3u);
	restore_state();
}

/* The system-wide sizes: a level whose shift firmware reports below the one under it. */
KTEST(topology, domain_sizes_from_boot_cpu)
{
	static const struct fake_leaf leaves[] = {
		{ 1, 0, 0, 0x0a000000, 0, 0 },		/* initial APIC ID 0x0a */
		LVL(0x1f, 0, 1, 1, 2, 0x0a),
		LVL(0x1f, 1, 2, 4, 16, 0x0a),
		LVL(0x1f, 2, 5, 3, 16, 0x0a),		/* die below the core shift */
	};
	struct cpuinfo_x86 c = {};
	struct topo_scan t;
	topo_cpuid_fn saved = topo_cpuid;
	unsigned int saved_nodes = __amd_nodes_per_pkg;

	save_state();
	c.x86_vendor = X86_VENDOR_INTEL;
	c.cpuid_level = 0x1f;
	scan_init(&t, &c);
	use_leaves(leaves);
	cpu_init_topology(&c);
	topo_cpuid = saved;
	restore_cpuid(&t);

	struct x86_topology_system sys = x86_topo_system;
	restore_state();
	__amd_nodes_per_pkg = saved_nodes;

	KEXPECT_EQ(c.topo.apicid, 0x0au);
	KEXPECT_EQ(sys.dom_shifts[TOPO_CORE_DOMAIN], 4u);
	KEXPECT_EQ(sys.dom_size[TOPO_SMT_DOMAIN], 2u);
	KEXPECT_EQ(sys.dom_size[TOPO_CORE_DOMAIN], 8u);
	KEXPECT_EQ(sys.dom_size[TOPO_MODULE_DOMAIN], 1u);
	KEXPECT_EQ(sys.dom_size[TOPO_DIE_DOMAIN], 1u);
	KEXPECT_EQ(sys.dom_size[TOPO_PKG_DOMAIN], 1u);
	KEXPECT_EQ(c.topo.core_id, 1u);	/* package shift 3 from the die level */
}
