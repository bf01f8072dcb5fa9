/*
 * The "cluster x2apic" driver: logical destinations, sixteen CPUs to a cluster.  A CPU's
 * logical ID is (cluster << 16) | (1 << (APIC ID & 0xF)); all CPUs of one cluster share a CPU
 * mask, so that an IPI to any set of CPUs takes one ICR write per cluster involved.
 */
#include <norvu/kernel.h>
#include <norvu/cpuhotplug.h>
#include <norvu/cpumask.h>
#include <norvu/errno.h>
#include <norvu/irqflags.h>
#include <norvu/percpu.h>
#include <norvu/printk.h>
#include <norvu/slab.h>
#include <norvu/smp.h>
#include "local.h"

/* The logical ID of each possible CPU. */
u32 *x86_cpu_to_logical_apicid;

/* Each CPU's cluster mask (shared by the cluster) and its scratch mask for building IPIs. */
static DEFINE_PER_CPU(struct cpumask *, cluster_masks);
static DEFINE_PER_CPU(struct cpumask *, ipi_mask);

static int x2apic_acpi_madt_oem_check(char *oem_id, char *oem_table_id)
{
	return x2apic_enabled();
}

static void x2apic_send_IPI(int cpu, int vector)
{
	u32 dest = x86_cpu_to_logical_apicid[cpu];

	/* The memory stores before the IPI must be visible to the receiver. */
	weak_wrmsr_fence();
	__x2apic_send_IPI_dest(dest, vector, APIC_DEST_LOGICAL);
}

/*
 * One ICR write per cluster: the CPUs of @tmpmsk that share a cluster are collapsed into one
 * logical destination and leave the mask together.  Returns the number of ICR writes.
 */
unsigned int x2apic_cluster_send_walk(struct cpumask *tmpmsk, const u32 *logical_ids,
				      const struct cpumask *(*cluster_of)(unsigned int cpu),
				      int vector)
{
	unsigned int cpu, clustercpu, writes = 0;

	for_each_cpu(cpu, tmpmsk) {
		const struct cpumask *cmsk = cluster_of(cpu);
		u32 dest = 0;

		for_each_cpu_and(clustercpu, tmpmsk, cmsk)
			dest |= logical_ids[clustercpu];

		if (!dest)
			continue;

		__x2apic_send_IPI_dest(dest, vector, APIC_DEST_LOGICAL);
		writes++;
		/* Remove cluster CPUs from the scratch mask. */
		cpumask_andnot(tmpmsk, tmpmsk, cmsk);
	}
	return writes;
}

static const struct cpumask *x2apic_cluster_of(unsigned int cpu)
{
	return per_cpu(cluster_masks, cpu);
}

static void __cluster_send_IPI_mask(const struct cpumask *mask, int vector, int apic_dest)
{
	struct cpumask *tmpmsk;
	unsigned long flags;

	weak_wrmsr_fence();
	local_irq_save(flags);

	tmpmsk = this_cpu_read(ipi_mask);
	cpumask_copy(tmpmsk, mask);
	/* Unless including self, the sender leaves the mask. */
	if (apic_dest != APIC_DEST_ALLINC)
		__cpumask_clear_cpu((unsigned int)smp_processor_id(), tmpmsk);

	x2apic_cluster_send_walk(tmpmsk, x86_cpu_to_logical_apicid, x2apic_cluster_of, vector);

	local_irq_restore(flags);
}

static void x2apic_send_IPI_mask(const struct cpumask *mask, int vector)
{
	__cluster_send_IPI_mask(mask, vector, APIC_DEST_ALLINC);
}

static void x2apic_send_IPI_mask_allbutself(const struct cpumask *mask, int vector)
{
	__cluster_send_IPI_mask(mask, vector, APIC_DEST_ALLBUT);
}

u32 x2apic_calc_apicid(unsigned int cpu)
{
	return x86_cpu_to_logical_apicid[cpu];
}

void init_x2apic_ldr(void)
{
	struct cpumask *cmsk = this_cpu_read(cluster_masks);

	BUG_ON(!cmsk);

	cpumask_set_cpu((unsigned int)smp_processor_id(), cmsk);
}

/*
 * Give @cpu a cluster mask: during boot the first CPU of a cluster to be prepared allocates
 * the mask and hands it to every present CPU of the same cluster, so that their masks are set
 * up before any of them comes up.
 */
static void prefill_clustermask(struct cpumask *cmsk, unsigned int cpu, u32 cluster)
{
	int cpu_i;

	for_each_present_cpu(cpu_i) {
		struct cpumask **cpu_cmsk = &per_cpu(cluster_masks, cpu_i);
		u32 apicid = apic->cpu_present_to_apicid(cpu_i);

		if ((unsigned int)cpu_i == cpu || apicid == BAD_APICID)
			continue;

		if ((apicid >> 4) != cluster)
			continue;

		WARN_ON_ONCE(*cpu_cmsk && *cpu_cmsk != cmsk);
		if (!*cpu_cmsk)
			*cpu_cmsk = cmsk;
	}
}

static int alloc_clustermask(unsigned int cpu, u32 cluster, int node)
{
	struct cpumask *cmsk = nullptr;

	if (per_cpu(cluster_masks, cpu))
		return 0;

	/*
	 * Without a notion of "boot is over" every preparation runs the boot path: a missing
	 * mask is allocated here and shared with the present CPUs of the cluster.
	 */
	cmsk = (struct cpumask *)kzalloc(cpumask_size(), GFP_KERNEL);
	if (!cmsk)
		return -ENOMEM;

	per_cpu(cluster_masks, cpu) = cmsk;
	prefill_clustermask(cmsk, cpu, cluster);

	return 0;
}

int x2apic_prepare_cpu(unsigned int cpu)
{
	u32 phys_apicid = apic->cpu_present_to_apicid((int)cpu);
	u32 cluster = phys_apicid >> 4;
	u32 logical_apicid = (cluster << 16) | (1u << (phys_apicid & 0xf));

	x86_cpu_to_logical_apicid[cpu] = logical_apicid;

	if (alloc_clustermask(cpu, cluster, 0) < 0)
		return -ENOMEM;

	if (!zalloc_cpumask_var(&per_cpu(ipi_mask, cpu), GFP_KERNEL))
		return -ENOMEM;

	return 0;
}

int x2apic_dead_cpu(unsigned int dead_cpu)
{
	struct cpumask *cmsk = per_cpu(cluster_masks, dead_cpu);

	if (cmsk)
		cpumask_clear_cpu(dead_cpu, cmsk);
	free_cpumask_var(per_cpu(ipi_mask, dead_cpu));
	per_cpu(ipi_mask, dead_cpu) = nullptr;
	return 0;
}

static int x2apic_cluster_probe(void)
{
	u32 slots;

	if (!x2apic_mode)
		return 0;

	slots = max_t(u32, nr_cpu_ids, 1);
	x86_cpu_to_logical_apicid = (u32 *)kcalloc(slots, sizeof(u32), GFP_KERNEL);
	if (!x86_cpu_to_logical_apicid)
		return 0;

	if (cpuhp_setup_state(CPUHP_X2APIC_PREPARE, "x86/x2apic:prepare",
			      x2apic_prepare_cpu, x2apic_dead_cpu) < 0) {
		pr_err("Failed to register X2APIC_PREPARE\n");
		kfree(x86_cpu_to_logical_apicid);
		x86_cpu_to_logical_apicid = nullptr;
		return 0;
	}
	init_x2apic_ldr();
	return 1;
}

struct apic apic_x2apic_cluster = {
	.eoi			= native_apic_msr_eoi,
	.native_eoi		= nullptr,
	.write			= native_apic_msr_write,
	.read			= native_apic_msr_read,
	.wait_icr_idle		= native_x2apic_wait_icr_idle,
	.safe_wait_icr_idle	= native_safe_x2apic_wait_icr_idle,
	.send_IPI		= x2apic_send_IPI,
	.send_IPI_mask		= x2apic_send_IPI_mask,
	.send_IPI_mask_allbutself = x2apic_send_IPI_mask_allbutself,
	.send_IPI_allbutself	= x2apic_send_IPI_allbutself,
	.send_IPI_all		= x2apic_send_IPI_all,
	.send_IPI_self		= x2apic_send_IPI_self,
	.disable_esr		= 0,
	.dest_mode_logical	= 1,
	.x2apic_set_max_apicid	= 1,
	.nmi_to_offline_cpu	= 1,
	.calc_dest_apicid	= x2apic_calc_apicid,
	.icr_read		= native_x2apic_icr_read,
	.icr_write		= native_x2apic_icr_write,
	.max_apic_id		= 0xFFFFFFFFu,
	.probe			= x2apic_cluster_probe,
	.setup			= nullptr,
	.teardown		= nullptr,
	.acpi_madt_oem_check	= x2apic_acpi_madt_oem_check,
	.init_apic_ldr		= init_x2apic_ldr,
	.cpu_present_to_apicid	= default_cpu_present_to_apicid,
	.get_apic_id		= x2apic_get_apic_id,
	.wakeup_secondary_cpu	= nullptr,
	.wakeup_secondary_cpu_64 = nullptr,
	.update_vector		= nullptr,
	.name			= "cluster x2apic",
};
