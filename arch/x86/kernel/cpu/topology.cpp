/*
 * CPU enumeration: firmware registers each APIC ID it knows; present APICs get CPU numbers in
 * the order they are seen (the boot CPU is 0), hot-pluggable ones get numbers only after all
 * present ones.  Every registered ID also marks its units at each topology level, from which
 * the package/die/core counts and dense logical IDs are derived.
 */
#define pr_fmt(fmt) "CPU topo: " fmt

#include <norvu/bitmap.h>
#include <norvu/cpumask.h>
#include <norvu/errno.h>
#include <norvu/init.h>
#include <norvu/kernel.h>
#include <norvu/kstrtox.h>
#include <norvu/printk.h>
#include <norvu/smp.h>
#include <arch/apic.h>
#include <arch/bitops.h>
#include <arch/msr.h>
#include <arch/msr-index.h>

#include "topology.h"

struct topo_registration topo_reg;
static bool topo_ids_initialised;

/* Nothing is registered: no CPU has an APIC ID, CPU number 0 is kept for the boot CPU. */
static void topo_init_ids(void)
{
	if (topo_ids_initialised)
		return;
	for (unsigned int cpu = 0; cpu < NR_CPUS; cpu++) {
		topo_reg.cpuid_to_apicid[cpu] = TOPO_NO_APICID;
		topo_reg.cpuid_to_acpiid[cpu] = ~0U;
	}
	topo_reg.nr_assigned_cpus = 1;
	topo_reg.boot_cpu_apic_id = TOPO_NO_APICID;
	topo_reg.real_bsp_apic_id = TOPO_NO_APICID;
	topo_ids_initialised = true;
}

unsigned int topology_cpu_limit = NR_CPUS;
unsigned int total_cpus;
unsigned int setup_max_cpus = NR_CPUS;

unsigned int __max_logical_packages = 1;
unsigned int __max_dies_per_package = 1;
unsigned int __num_threads_per_package = 1;
struct cpumask __cpu_primary_thread_mask;

static unsigned int max_possible_cpus = NR_CPUS;

u32 topo_apicid(u32 apicid, enum x86_topology_domains dom)
{
	if (dom == TOPO_SMT_DOMAIN)
		return apicid;
	return apicid & (~0U << x86_topo_system.dom_shifts[dom - 1]);
}

u32 cpuid_to_apicid_of(unsigned int cpu)
{
	topo_init_ids();
	return cpu < NR_CPUS ? topo_reg.cpuid_to_apicid[cpu] : TOPO_NO_APICID;
}

bool topology_apic_present(u32 apic_id)
{
	return apic_id < TOPO_MAX_APICID && test_bit(apic_id, topo_reg.phys_cpu_present_map);
}

static void cpu_mark_primary_thread(unsigned int cpu, u32 apicid)
{
	if (!(apicid & (__max_threads_per_core - 1)))
		cpumask_set_cpu(cpu, &__cpu_primary_thread_mask);
}

void topo_set_cpuids(unsigned int cpu, u32 apic_id, u32 acpi_id)
{
	topo_init_ids();
	if (cpu >= NR_CPUS)
		return;
	topo_reg.cpuid_to_acpiid[cpu] = acpi_id;
	/* Until secondary CPUs have records of their own only the boot CPU's is kept. */
	if (cpu == 0)
		boot_cpu_data.topo.apicid = apic_id;
	set_cpu_present(cpu, true);
}

static unsigned int topo_get_cpunr(u32 apic_id)
{
	for (unsigned int cpu = 0; cpu < topo_reg.nr_assigned_cpus; cpu++) {
		if (topo_reg.cpuid_to_apicid[cpu] == apic_id)
			return cpu;
	}
	return topo_reg.nr_assigned_cpus++;
}

static void topo_register_apic(u32 apic_id, u32 acpi_id, bool present)
{
	/*
	 * Firmware may list one APIC twice (MADT and a hot-plug table).  A hot-pluggable ID is
	 * counted once, and not at all once it is known present; one that turns out to be
	 * present after all is no longer counted as hot-pluggable.
	 */
	bool known = test_bit(apic_id, topo_reg.apic_maps[TOPO_SMT_DOMAIN].map);
	bool was_present = test_bit(apic_id, topo_reg.phys_cpu_present_map);

	if (present) {
		unsigned int cpu;

		if (known && !was_present && topo_reg.nr_disabled_cpus)
			topo_reg.nr_disabled_cpus--;
		set_bit(apic_id, topo_reg.phys_cpu_present_map);
		/* The boot CPU registers before the firmware walk sees it again. */
		if (apic_id == topo_reg.boot_cpu_apic_id)
			cpu = 0;
		else
			cpu = topo_get_cpunr(apic_id);
		topo_reg.cpuid_to_apicid[cpu] = apic_id;
		topo_set_cpuids(cpu, apic_id, acpi_id);
	} else if (!known) {
		topo_reg.nr_disabled_cpus++;
	}

	for (unsigned int dom = TOPO_SMT_DOMAIN; dom < TOPO_MAX_DOMAIN; dom++)
		set_bit(topo_apicid(apic_id, (enum x86_topology_domains)dom),
			topo_reg.apic_maps[dom].map);
}

/*
 * Until the real BSP is known: a kexec'ed crash kernel may boot on another CPU than the one
 * firmware started; INIT to the real BSP would reset the machine, so it is never used.
 * True: reject @apic_id.
 */
static bool check_for_real_bsp(u32 apic_id)
{
	bool is_bsp = false, has_apic_base = boot_cpu_data.x86 >= 6;
	u64 msr;

	if (topo_reg.real_bsp_apic_id != TOPO_NO_APICID)
		return false;

	if (has_apic_base) {
		rdmsrq(MSR_IA32_APICBASE, msr);
		is_bsp = !!(msr & MSR_IA32_APICBASE_BSP);
	}

	if (apic_id == topo_reg.boot_cpu_apic_id) {
		if (!has_apic_base || is_bsp) {
			topo_reg.real_bsp_apic_id = apic_id;
			return false;
		}
		pr_warn("Enumerated BSP APIC %x is not marked in APICBASE MSR\n", apic_id);
		pr_warn("Assuming crash kernel. Limiting to one CPU to prevent machine INIT\n");
		topology_cpu_limit = 1;
		goto fwbug;
	}

	pr_warn("Boot CPU APIC ID not the first enumerated APIC ID: %x != %x\n",
		topo_reg.boot_cpu_apic_id, apic_id);
	if (is_bsp) {
		topo_reg.real_bsp_apic_id = topo_reg.boot_cpu_apic_id;
		goto fwbug;
	}
	pr_warn("Crash kernel detected. Disabling real BSP to prevent machine INIT\n");
	topo_reg.real_bsp_apic_id = apic_id;
	return true;

fwbug:
	pr_warn("[Firmware Bug]: APIC enumeration order not specification compliant\n");
	return false;
}

void topology_register_apic(u32 apic_id, u32 acpi_id, bool present)
{
	static bool warned_limit, warned_cpus;

	topo_init_ids();

	if (apic_id >= TOPO_MAX_APICID) {
		if (!warned_limit) {
			warned_limit = true;
			pr_err("APIC ID %x exceeds kernel limit of: %x\n", apic_id,
			       TOPO_MAX_APICID - 1);
		}
		topo_reg.nr_rejected_cpus++;
		return;
	}

	if (check_for_real_bsp(apic_id)) {
		topo_reg.nr_rejected_cpus++;
		return;
	}

	/* CPU numbers exhausted?  Only the boot CPU may still come. */
	if (apic_id != topo_reg.boot_cpu_apic_id &&
	    topo_reg.nr_assigned_cpus >= topology_cpu_limit) {
		if (!warned_cpus) {
			warned_cpus = true;
			pr_warn("CPU limit of %d reached. Ignoring further CPUs\n",
				(int)topology_cpu_limit);
		}
		topo_reg.nr_rejected_cpus++;
		return;
	}

	topo_register_apic(apic_id, acpi_id, present);
}

void topology_register_boot_apic(u32 apic_id)
{
	topo_init_ids();
	WARN_ON_ONCE(topo_reg.boot_cpu_apic_id != TOPO_NO_APICID);
	if (apic_id >= TOPO_MAX_APICID)
		return;
	topo_reg.boot_cpu_apic_id = apic_id;
	topo_register_apic(apic_id, ~0U, true);
}

int topology_hotplug_apic(u32 apic_id, u32 acpi_id)
{
	unsigned int cpu;

	if (apic_id >= TOPO_MAX_APICID)
		return -EINVAL;
	/* Not enumerated at boot? */
	if (!test_bit(apic_id, topo_reg.apic_maps[TOPO_SMT_DOMAIN].map))
		return -ENODEV;

	topo_init_ids();
	for (cpu = 0; cpu < topo_reg.nr_assigned_cpus && cpu < NR_CPUS; cpu++) {
		if (topo_reg.cpuid_to_apicid[cpu] == apic_id)
			break;
	}
	if (cpu >= topo_reg.nr_assigned_cpus || cpu >= NR_CPUS)
		return -ENOSPC;

	set_bit(apic_id, topo_reg.phys_cpu_present_map);
	topo_set_cpuids(cpu, apic_id, acpi_id);
	cpu_mark_primary_thread(cpu, apic_id);
	return (int)cpu;
}

void topology_hotunplug_apic(unsigned int cpu)
{
	u32 apic_id = cpuid_to_apicid_of(cpu);

	if (apic_id == TOPO_NO_APICID)
		return;
	if (cpu == 0)
		boot_cpu_data.topo.apicid = TOPO_NO_APICID;
	clear_bit(apic_id, topo_reg.phys_cpu_present_map);
	set_cpu_present(cpu, false);
}

int topology_get_logical_id(u32 apic_id, enum x86_topology_domains at_level)
{
	/* Remove the bits below at_level to get the proper level ID of @apic_id. */
	u32 lvlid = topo_apicid(apic_id, at_level);

	if (lvlid >= TOPO_MAX_APICID)
		return -ERANGE;
	if (!test_bit(lvlid, topo_reg.apic_maps[at_level].map))
		return -ENODEV;
	/* The number of units below this one: dense IDs in APIC-ID order. */
	return (int)bitmap_weight(topo_reg.apic_maps[at_level].map, lvlid);
}

unsigned int topology_unit_count(u32 apic_id, enum x86_topology_domains which_units,
				 enum x86_topology_domains at_level)
{
	u32 base = topo_apicid(apic_id, at_level);
	unsigned long end, n = 0;

	if (base >= TOPO_MAX_APICID || which_units > at_level)
		return 0;
	if (!test_bit(base, topo_reg.apic_maps[at_level].map))
		return 0;
	if (which_units == at_level)
		return 1;

	end = (unsigned long)base + (1UL << x86_topo_system.dom_shifts[at_level]);
	if (end > TOPO_MAX_APICID)
		end = TOPO_MAX_APICID;
	for (unsigned long id = base; id < end; id++)
		n += test_bit(id, topo_reg.apic_maps[which_units].map);
	return (unsigned int)n;
}

int topology_get_primary_thread(unsigned int cpu)
{
	u32 apic_id = cpuid_to_apicid_of(cpu);	/* initialises the table */

	if (apic_id == TOPO_NO_APICID)
		return -ENODEV;
	/* Clear the thread bits: the core's first thread. */
	apic_id = topo_apicid(apic_id, TOPO_CORE_DOMAIN);
	for (unsigned int i = 0; i < topo_reg.nr_assigned_cpus && i < NR_CPUS; i++) {
		if (topo_reg.cpuid_to_apicid[i] == apic_id)
			return (int)i;
	}
	return -ENODEV;
}

/* One CPU only: no MP table or MADT described the processors, or the APIC is off. */
static bool restrict_to_up(void)
{
	return !smp_found_config || apic_is_disabled;
}

void topology_init_possible_cpus(void)
{
	unsigned int assigned, disabled, total, cnta, cntb, cpu, allowed = 1;
	u32 apicid, firstid;

	topo_init_ids();
	/* Nothing registered the boot CPU: fake APIC ID 0 so that the maps are populated. */
	if (topo_reg.boot_cpu_apic_id == TOPO_NO_APICID)
		topology_register_boot_apic(0);

	assigned = topo_reg.nr_assigned_cpus;
	disabled = topo_reg.nr_disabled_cpus;
	total = assigned + disabled;

	if (!restrict_to_up()) {
		if (WARN_ON_ONCE(assigned > topology_cpu_limit)) {
			disabled += assigned - topology_cpu_limit;
			assigned = topology_cpu_limit;
		}
		allowed = min(total, topology_cpu_limit);
	}

	if (total > allowed)
		pr_warn("%u possible CPUs exceed the limit of %u\n", total, allowed);

	assigned = min(allowed, assigned);
	disabled = allowed - assigned;

	topo_reg.nr_assigned_cpus = assigned;
	topo_reg.nr_disabled_cpus = disabled;

	total_cpus = allowed;
	topology_cpu_limit = allowed;

	cnta = bitmap_weight(topo_reg.apic_maps[TOPO_PKG_DOMAIN].map, TOPO_MAX_APICID);
	cntb = bitmap_weight(topo_reg.apic_maps[TOPO_DIE_DOMAIN].map, TOPO_MAX_APICID);
	__max_logical_packages = cnta;
	__max_dies_per_package = 1U << (topo_count_order(cntb) - topo_count_order(cnta));

	pr_info("Max. logical packages: %3u\n", cnta);
	pr_info("Max. logical dies:     %3u\n", cntb);
	pr_info("Max. dies per package: %3u\n", __max_dies_per_package);

	cnta = bitmap_weight(topo_reg.apic_maps[TOPO_CORE_DOMAIN].map, TOPO_MAX_APICID);
	cntb = bitmap_weight(topo_reg.apic_maps[TOPO_SMT_DOMAIN].map, TOPO_MAX_APICID);
	/* Not the order delta: the orders of cnta and cntb may be equal when they differ. */
	__max_threads_per_core = DIV_ROUND_UP(cntb, cnta);
	pr_info("Max. threads per core: %3u\n", __max_threads_per_core);

	firstid = (u32)find_first_bit(topo_reg.apic_maps[TOPO_SMT_DOMAIN].map, TOPO_MAX_APICID);
	__num_cores_per_package = topology_unit_count(firstid, TOPO_CORE_DOMAIN, TOPO_PKG_DOMAIN);
	pr_info("Num. cores per package:   %3u\n", __num_cores_per_package);
	__num_threads_per_package = topology_unit_count(firstid, TOPO_SMT_DOMAIN, TOPO_PKG_DOMAIN);
	pr_info("Num. threads per package: %3u\n", __num_threads_per_package);

	pr_info("Allowing %u present CPUs plus %u hotplug CPUs\n", assigned, disabled);
	if (topo_reg.nr_rejected_cpus)
		pr_info("Rejected CPUs %u\n", topo_reg.nr_rejected_cpus);

	init_cpu_present(cpumask_of(0));
	init_cpu_possible(cpumask_of(0));
	cpumask_clear(&__cpu_primary_thread_mask);

	/* CPU numbers for the hot-pluggable APIC IDs, after the present ones. */
	for (apicid = 0; disabled; disabled--, apicid++) {
		apicid = (u32)find_next_andnot_bit(topo_reg.apic_maps[TOPO_SMT_DOMAIN].map,
						   topo_reg.phys_cpu_present_map, TOPO_MAX_APICID,
						   apicid);
		if (apicid >= TOPO_MAX_APICID)
			break;
		topo_reg.cpuid_to_apicid[topo_reg.nr_assigned_cpus++] = apicid;
	}

	for (cpu = 0; cpu < allowed; cpu++) {
		apicid = topo_reg.cpuid_to_apicid[cpu];
		set_cpu_possible(cpu, true);
		if (apicid == TOPO_NO_APICID)
			continue;
		cpu_mark_primary_thread(cpu, apicid);
		set_cpu_present(cpu, test_bit(apicid, topo_reg.phys_cpu_present_map));
	}
}

/* "possible_cpus=", "maxcpus=", "nosmp" and a disabled APIC lower the CPU-number limit. */
void topology_apply_cmdline_limits_early(void)
{
	unsigned int possible = topology_cpu_limit;

	if (!setup_max_cpus || apic_is_disabled)
		possible = 1;
	possible = min(max_possible_cpus, possible);
	if (possible < topology_cpu_limit) {
		pr_info("Limiting to %u possible CPUs\n", possible);
		topology_cpu_limit = possible;
	}
}

static int __init setup_possible_cpus(char *str)
{
	unsigned int n;

	if (!str || kstrtouint(str, 0, &n))
		return -EINVAL;
	max_possible_cpus = n ? min(n, (unsigned int)NR_CPUS) : 1;
	return 0;
}
early_param("possible_cpus", setup_possible_cpus);

static int __init nosmp(char *str)
{
	(void)str;
	setup_max_cpus = 0;
	return 0;
}
early_param("nosmp", nosmp);

static int __init maxcpus(char *str)
{
	unsigned int n;

	if (!str || kstrtouint(str, 0, &n))
		return -EINVAL;
	setup_max_cpus = n;
	return 0;
}
early_param("maxcpus", maxcpus);
