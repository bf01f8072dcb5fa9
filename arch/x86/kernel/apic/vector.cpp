/*
 * The vector domain: the root of the interrupt-domain hierarchy.  Every interrupt routed
 * through an IO-APIC, HPET or MSI gets a (CPU, vector) pair here, allocated from the vector
 * matrix; the pair moves when the affinity changes and the old one is released once no
 * interrupt can still arrive on it.
 *
 * vector_lock serialises every change of vector state.
 */
#include <norvu/kernel.h>
#include <norvu/bug.h>
#include <norvu/cpumask.h>
#include <norvu/err.h>
#include <norvu/errno.h>
#include <norvu/init.h>
#include <norvu/irqdesc.h>
#include <norvu/irqdomain.h>
#include <norvu/jiffies.h>
#include <norvu/list.h>
#include <norvu/msi.h>
#include <norvu/percpu.h>
#include <norvu/printk.h>
#include <norvu/slab.h>
#include <norvu/smp.h>
#include <norvu/spinlock.h>
#include <norvu/string.h>
#include <norvu/timer.h>
#include <arch/apic.h>
#include <arch/apicdef.h>
#include <arch/hw_irq.h>
#include <arch/i8259.h>
#include <arch/io_apic.h>
#include <arch/irq.h>

struct irq_domain *x86_vector_domain;
static DEFINE_RAW_SPINLOCK(vector_lock);
static cpumask_var_t vector_searchmask;
extern struct irq_chip lapic_controller;
struct irq_matrix *vector_matrix;

DEFINE_PER_CPU(vector_irq_t, vector_irq);

struct vector_cleanup {
	struct hlist_head head;
	struct timer_list timer;
};

/* Posted MSI is not set up: no vector is ever pending in a posted-interrupt descriptor. */
static bool posted_msi_pending(unsigned int vector)
{
	(void)vector;
	return false;
}

static DEFINE_PER_CPU(struct vector_cleanup, vector_cleanup);

void lock_vector_lock(void)
{
	/* Used by CPU bring-up so that no vector is assigned to a half-online CPU. */
	raw_spin_lock(&vector_lock);
}

void unlock_vector_lock(void)
{
	raw_spin_unlock(&vector_lock);
}

void init_irq_alloc_info(struct irq_alloc_info *info, const struct cpumask *mask)
{
	memset(info, 0, sizeof(*info));
	info->mask = mask;
}

static struct apic_chip_data *apic_chip_data(struct irq_data *irqd)
{
	if (!irqd)
		return nullptr;
	while (irqd->parent_data)
		irqd = irqd->parent_data;
	return (struct apic_chip_data *)irqd->chip_data;
}

struct irq_cfg *irqd_cfg(struct irq_data *irqd)
{
	struct apic_chip_data *apicd = apic_chip_data(irqd);

	return apicd ? &apicd->hw_irq_cfg : nullptr;
}

struct irq_cfg *irq_cfg(unsigned int irq)
{
	return irqd_cfg(irq_get_irq_data(irq));
}

struct apic_chip_data *irqd_apic_chip_data(struct irq_data *irqd)
{
	return apic_chip_data(irqd);
}

static struct apic_chip_data *alloc_apic_chip_data(int node)
{
	auto *apicd = (struct apic_chip_data *)kzalloc_node(sizeof(struct apic_chip_data),
							    GFP_KERNEL, node);
	if (apicd)
		INIT_HLIST_NODE(&apicd->clist);
	return apicd;
}

static void free_apic_chip_data(struct apic_chip_data *apicd)
{
	kfree(apicd);
}

static void apic_update_irq_cfg(struct irq_data *irqd, unsigned int vector, unsigned int cpu)
{
	struct apic_chip_data *apicd = apic_chip_data(irqd);

	lockdep_assert_held(&vector_lock);
	apicd->hw_irq_cfg.vector = vector;
	apicd->hw_irq_cfg.dest_apicid = apic->calc_dest_apicid(cpu);
	if (apic->update_vector)
		apic->update_vector(cpu, vector, true);
	irq_data_update_effective_affinity(irqd, cpumask_of(cpu));
}

static void apic_free_vector(unsigned int cpu, unsigned int vector, bool managed)
{
	if (apic->update_vector)
		apic->update_vector(cpu, vector, false);
	irq_matrix_free(vector_matrix, cpu, vector, managed);
}

static void chip_data_update(struct irq_data *irqd, unsigned int newvec, unsigned int newcpu)
{
	struct apic_chip_data *apicd = apic_chip_data(irqd);
	struct irq_desc *desc = irq_to_desc(irqd->irq);
	bool managed = irqd_affinity_is_managed(irqd);

	lockdep_assert_held(&vector_lock);

	/* Records the old vector for cleanup on an online CPU, frees it on an offline one. */
	apicd->prev_vector = 0;
	if (!apicd->vector || apicd->vector == MANAGED_IRQ_SHUTDOWN_VECTOR)
		goto setnew;
	if (cpu_online(apicd->cpu)) {
		apicd->move_in_progress = true;
		apicd->prev_vector = apicd->vector;
		apicd->prev_cpu = apicd->cpu;
		WARN_ON_ONCE(apicd->cpu == newcpu);
	} else {
		apic_free_vector(apicd->cpu, apicd->vector, managed);
	}

setnew:
	apicd->vector = newvec;
	apicd->cpu = newcpu;
	BUG_ON(!IS_ERR_OR_NULL(per_cpu(vector_irq, newcpu)[newvec]));
	per_cpu(vector_irq, newcpu)[newvec] = desc;
	apic_update_irq_cfg(irqd, newvec, newcpu);
}

static void vector_assign_managed_shutdown(struct irq_data *irqd)
{
	unsigned int cpu = cpumask_first(cpu_online_mask);

	apic_update_irq_cfg(irqd, MANAGED_IRQ_SHUTDOWN_VECTOR, cpu);
}

static int reserve_managed_vector(struct irq_data *irqd)
{
	const struct cpumask *affmsk = irq_data_get_affinity_mask(irqd);
	struct apic_chip_data *apicd = apic_chip_data(irqd);
	unsigned long flags;
	int ret;

	raw_spin_lock_irqsave(&vector_lock, flags);
	apicd->is_managed = true;
	ret = irq_matrix_reserve_managed(vector_matrix, affmsk);
	raw_spin_unlock_irqrestore(&vector_lock, flags);
	return ret;
}

static void reserve_irq_vector_locked(struct irq_data *irqd)
{
	struct apic_chip_data *apicd = apic_chip_data(irqd);

	irq_matrix_reserve(vector_matrix);
	apicd->can_reserve = true;
	apicd->has_reserved = true;
	irqd_set_can_reserve(irqd);
	vector_assign_managed_shutdown(irqd);
}

static int reserve_irq_vector(struct irq_data *irqd)
{
	unsigned long flags;

	raw_spin_lock_irqsave(&vector_lock, flags);
	reserve_irq_vector_locked(irqd);
	raw_spin_unlock_irqrestore(&vector_lock, flags);
	return 0;
}

static int assign_vector_locked(struct irq_data *irqd, const struct cpumask *dest)
{
	struct apic_chip_data *apicd = apic_chip_data(irqd);
	bool resvd = apicd->has_reserved;
	unsigned int cpu = apicd->cpu;
	int vector = (int)apicd->vector;

	lockdep_assert_held(&vector_lock);

	/* The current vector stays when its CPU is online and in the target mask. */
	if (vector && cpu_online(cpu) && cpumask_test_cpu(cpu, dest))
		return 0;
	/* One move at a time: wait until the old vector is cleaned up. */
	if (apicd->move_in_progress || !hlist_unhashed(&apicd->clist))
		return -EBUSY;

	vector = irq_matrix_alloc(vector_matrix, dest, resvd, &cpu);
	if (vector < 0)
		return vector;
	chip_data_update(irqd, (unsigned int)vector, cpu);
	return 0;
}

static int assign_irq_vector(struct irq_data *irqd, const struct cpumask *dest)
{
	unsigned long flags;
	int ret;

	raw_spin_lock_irqsave(&vector_lock, flags);
	cpumask_and(vector_searchmask, dest, cpu_online_mask);
	ret = assign_vector_locked(irqd, vector_searchmask);
	raw_spin_unlock_irqrestore(&vector_lock, flags);
	return ret;
}

static int assign_irq_vector_any_locked(struct irq_data *irqd)
{
	const struct cpumask *affmsk = irq_data_get_affinity_mask(irqd);

	/* Without node information the node steps of the search have nothing to offer. */
	cpumask_and(vector_searchmask, affmsk, cpu_online_mask);
	if (!assign_vector_locked(irqd, vector_searchmask))
		return 0;
	/* Last resort: any online CPU. */
	return assign_vector_locked(irqd, cpu_online_mask);
}

static int assign_irq_vector_policy(struct irq_data *irqd, struct irq_alloc_info *info)
{
	if (irqd_affinity_is_managed(irqd))
		return reserve_managed_vector(irqd);
	if (info->mask)
		return assign_irq_vector(irqd, info->mask);
	/* No affinity request: a global reservation, the vector comes at activation. */
	return reserve_irq_vector(irqd);
}

static int assign_managed_vector(struct irq_data *irqd, const struct cpumask *dest)
{
	const struct cpumask *affmsk = irq_data_get_affinity_mask(irqd);
	struct apic_chip_data *apicd = apic_chip_data(irqd);
	int vector;
	unsigned int cpu;

	cpumask_and(vector_searchmask, dest, affmsk);

	/* Nothing to do when the current vector already lies in the mask. */
	if (apicd->vector && cpumask_test_cpu(apicd->cpu, vector_searchmask))
		return 0;
	vector = irq_matrix_alloc_managed(vector_matrix, vector_searchmask, &cpu);
	if (vector < 0)
		return vector;
	chip_data_update(irqd, (unsigned int)vector, cpu);
	return 0;
}

static void clear_irq_vector(struct irq_data *irqd)
{
	struct apic_chip_data *apicd = apic_chip_data(irqd);
	bool managed = irqd_affinity_is_managed(irqd);
	unsigned int vector = apicd->vector;

	lockdep_assert_held(&vector_lock);

	if (!vector)
		return;
	if (vector != MANAGED_IRQ_SHUTDOWN_VECTOR) {
		per_cpu(vector_irq, apicd->cpu)[vector] = VECTOR_SHUTDOWN;
		apic_free_vector(apicd->cpu, vector, managed);
	}
	apicd->vector = 0;

	/* Clean up a move in progress. */
	vector = apicd->prev_vector;
	if (!vector)
		return;
	per_cpu(vector_irq, apicd->prev_cpu)[vector] = VECTOR_SHUTDOWN;
	apic_free_vector(apicd->prev_cpu, vector, managed);
	apicd->prev_vector = 0;
	apicd->move_in_progress = 0;
	hlist_del_init(&apicd->clist);
}

static void x86_vector_deactivate(struct irq_domain *dom, struct irq_data *irqd)
{
	struct apic_chip_data *apicd = apic_chip_data(irqd);
	unsigned long flags;

	(void)dom;
	/* Regular interrupts and ones holding a global reservation: nothing to do. */
	if (!apicd->is_managed && !apicd->can_reserve)
		return;
	if (apicd->has_reserved)
		return;

	raw_spin_lock_irqsave(&vector_lock, flags);
	clear_irq_vector(irqd);
	if (apicd->can_reserve)
		reserve_irq_vector_locked(irqd);
	else
		vector_assign_managed_shutdown(irqd);
	raw_spin_unlock_irqrestore(&vector_lock, flags);
}

static int activate_reserved(struct irq_data *irqd)
{
	struct apic_chip_data *apicd = apic_chip_data(irqd);
	int ret;

	ret = assign_irq_vector_any_locked(irqd);
	if (!ret) {
		apicd->has_reserved = false;
		/* Reservation mode no longer allowed: the vector stays for good. */
		if (!irqd_is_can_reserve(irqd))
			apicd->can_reserve = false;
	}

	/* The vector may have landed outside the requested CPUs. */
	if (!cpumask_subset(irq_data_get_effective_affinity_mask(irqd),
			    irq_data_get_affinity_mask(irqd))) {
		pr_warn("irq %u: Affinity broken due to vector space exhaustion.\n", irqd->irq);
	}
	return ret;
}

static int activate_managed(struct irq_data *irqd)
{
	const struct cpumask *dest = irq_data_get_affinity_mask(irqd);
	int ret;

	cpumask_and(vector_searchmask, dest, cpu_online_mask);
	if (WARN_ON_ONCE(cpumask_empty(vector_searchmask))) {
		pr_err("Managed startup for irq %u, but no CPU\n", irqd->irq);
		return -EINVAL;
	}

	ret = assign_managed_vector(irqd, vector_searchmask);
	/* The managed reservation made at allocation must cover this. */
	if (WARN_ON_ONCE(ret < 0)) {
		pr_err("Managed startup irq %u, no vector available\n", irqd->irq);
	}
	return ret;
}

static int x86_vector_activate(struct irq_domain *dom, struct irq_data *irqd, bool reserve)
{
	struct apic_chip_data *apicd = apic_chip_data(irqd);
	unsigned long flags;
	int ret = 0;

	(void)dom;
	raw_spin_lock_irqsave(&vector_lock, flags);
	if (!apicd->can_reserve && !apicd->is_managed)
		assign_irq_vector_any_locked(irqd);
	else if (reserve || irqd_is_managed_shutdown(irqd))
		vector_assign_managed_shutdown(irqd);
	else if (apicd->is_managed)
		ret = activate_managed(irqd);
	else if (apicd->has_reserved)
		ret = activate_reserved(irqd);
	raw_spin_unlock_irqrestore(&vector_lock, flags);
	return ret;
}

static void vector_free_reserved_and_managed(struct irq_data *irqd)
{
	const struct cpumask *dest = irq_data_get_affinity_mask(irqd);
	struct apic_chip_data *apicd = apic_chip_data(irqd);

	if (apicd->has_reserved)
		irq_matrix_remove_reserved(vector_matrix);
	if (apicd->is_managed)
		irq_matrix_remove_managed(vector_matrix, dest);
}

static void x86_vector_free_irqs(struct irq_domain *domain, unsigned int virq,
				 unsigned int nr_irqs)
{
	unsigned long flags;

	for (unsigned int i = 0; i < nr_irqs; i++) {
		struct irq_data *irqd = irq_domain_get_irq_data(x86_vector_domain, virq + i);

		(void)domain;
		if (irqd && irqd->chip_data) {
			struct apic_chip_data *apicd = (struct apic_chip_data *)irqd->chip_data;

			raw_spin_lock_irqsave(&vector_lock, flags);
			clear_irq_vector(irqd);
			vector_free_reserved_and_managed(irqd);
			irq_domain_reset_irq_data(irqd);
			raw_spin_unlock_irqrestore(&vector_lock, flags);
			free_apic_chip_data(apicd);
		}
	}
}

static bool vector_configure_legacy(unsigned int virq, struct irq_data *irqd,
				    struct apic_chip_data *apicd)
{
	unsigned long flags;
	bool realloc = false;

	apicd->vector = ISA_IRQ_VECTOR(virq);
	apicd->cpu = 0;

	raw_spin_lock_irqsave(&vector_lock, flags);
	/*
	 * An already activated legacy interrupt (normally the timer) keeps its vector; only the
	 * hardware configuration is updated.  Otherwise the vector is released and the interrupt
	 * is treated as an ordinary one.
	 */
	if (irqd_is_activated(irqd)) {
		apic_update_irq_cfg(irqd, apicd->vector, apicd->cpu);
	} else {
		apicd->can_reserve = true;
		irqd_set_can_reserve(irqd);
		clear_irq_vector(irqd);
		realloc = true;
	}
	raw_spin_unlock_irqrestore(&vector_lock, flags);
	return realloc;
}

static int x86_vector_alloc_irqs(struct irq_domain *domain, unsigned int virq,
				 unsigned int nr_irqs, void *arg)
{
	auto *info = (struct irq_alloc_info *)arg;
	struct apic_chip_data *apicd;
	struct irq_data *irqd;
	int i, err, node;

	if (apic_is_disabled)
		return -ENXIO;

	/* The PIC cascade is never handed out as a legacy interrupt. */
	if (WARN_ON_ONCE(info->flags & X86_IRQ_ALLOC_LEGACY && virq == PIC_CASCADE_IR))
		return -EINVAL;

	for (i = 0; i < (int)nr_irqs; i++) {
		irqd = irq_domain_get_irq_data(domain, virq + i);
		BUG_ON(!irqd);
		node = (int)irq_data_get_node(irqd);
		WARN_ON_ONCE(irqd->chip_data);
		apicd = alloc_apic_chip_data(node);
		if (!apicd) {
			err = -ENOMEM;
			goto error;
		}

		apicd->irq = virq + i;
		irqd->chip = &lapic_controller;
		irqd->chip_data = apicd;
		irqd->hwirq = virq + i;
		irqd_set_single_target(irqd);
		/* Enforce handling in interrupt context and setting affinity at activation. */
		irqd_set_handle_enforce_irqctx(irqd);
		irqd_set_affinity_on_activate(irqd);

		/* Legacy interrupts start on their ISA vector of CPU 0. */
		if (info->flags & X86_IRQ_ALLOC_LEGACY) {
			if (!vector_configure_legacy(virq + i, irqd, apicd))
				continue;
		}

		err = assign_irq_vector_policy(irqd, info);
		if (err) {
			irqd->chip_data = nullptr;
			free_apic_chip_data(apicd);
			goto error;
		}
	}
	return 0;

error:
	x86_vector_free_irqs(domain, virq, i);
	return err;
}

/* The decimal number after @prefix in @name equals @param. */
static bool fwnode_name_matches(const struct fwnode_handle *fwnode, const char *prefix,
				u32 param)
{
	const char *name = irqchip_fwnode_name(fwnode);
	size_t plen = strlen(prefix);
	unsigned long val = 0;

	if (!name || strncmp(name, prefix, plen))
		return false;
	name += plen;
	if (!*name)
		return false;
	for (; *name; name++) {
		if (*name < '0' || *name > '9')
			return false;
		val = val * 10 + (unsigned long)(*name - '0');
		if (val > 0xffffffffUL)
			return false;
	}
	return val == param;
}

bool x86_fwspec_is_ioapic(struct irq_fwspec *fwspec)
{
	if (fwspec->param_count != 1)
		return false;
	if (!is_fwnode_irqchip(fwspec->fwnode))
		return false;
	return fwnode_name_matches(fwspec->fwnode, "IO-APIC-", fwspec->param[0]);
}

bool x86_fwspec_is_hpet(struct irq_fwspec *fwspec)
{
	if (fwspec->param_count != 1)
		return false;
	if (!is_fwnode_irqchip(fwspec->fwnode))
		return false;
	return fwnode_name_matches(fwspec->fwnode, "HPET-MSI-", fwspec->param[0]);
}

static int x86_vector_select(struct irq_domain *d, struct irq_fwspec *fwspec,
			     enum irq_domain_bus_token bus_token)
{
	(void)d;
	(void)bus_token;
	/* Systems with APIC IDs of 32768 or more need interrupt remapping. */
	if (apic->max_apic_id >= 32768)
		return 0;
	return x86_fwspec_is_ioapic(fwspec) || x86_fwspec_is_hpet(fwspec);
}

static const struct irq_domain_ops x86_vector_domain_ops = {
	.select = x86_vector_select,
	.alloc = x86_vector_alloc_irqs,
	.free = x86_vector_free_irqs,
	.activate = x86_vector_activate,
	.deactivate = x86_vector_deactivate,
};

int nr_irqs = NR_IRQS;

int __init arch_probe_nr_irqs(void)
{
	int nr;

	if (nr_irqs > (NR_VECTORS * (int)nr_cpu_ids))
		nr_irqs = NR_VECTORS * (int)nr_cpu_ids;

	nr = (int)gsi_top + nr_legacy_irqs() + 8 * (int)nr_cpu_ids;
	if (gsi_top <= NR_IRQS_LEGACY)
		nr += 8 * (int)nr_cpu_ids;
	else
		nr += (int)gsi_top * 16;
	if (nr < nr_irqs)
		nr_irqs = nr;

	/* The legacy interrupts to preallocate: those of the PIC that is really there. */
	return legacy_pic->probe();
}

void lapic_assign_legacy_vector(unsigned int irq, bool replace)
{
	/* As a system vector: neither counted as allocated nor ever moved. */
	irq_matrix_assign_system(vector_matrix, ISA_IRQ_VECTOR(irq), replace);
}

void __init lapic_update_legacy_vectors(void)
{
	unsigned int i;

	if (nr_ioapics > 0)
		return;
	/*
	 * Without an IO-APIC the legacy vectors of the PIC must stay free on every CPU: mark
	 * them as system vectors.
	 */
	for (i = 0; i < (unsigned int)nr_legacy_irqs(); i++) {
		if (i != PIC_CASCADE_IR)
			lapic_assign_legacy_vector(i, true);
	}
}

void __init lapic_assign_system_vectors(void)
{
	unsigned int i, vector;

	for_each_set_bit(vector, system_vectors, NR_VECTORS)
		irq_matrix_assign_system(vector_matrix, vector, false);

	if (nr_legacy_irqs() > 1)
		lapic_assign_legacy_vector(PIC_CASCADE_IR, false);

	/* With the system vectors taken, the boot CPU joins allocation. */
	irq_matrix_online(vector_matrix);

	/* The legacy interrupts sit on their ISA vectors of the boot CPU. */
	for (i = 0; i < (unsigned int)nr_legacy_irqs(); i++) {
		/* The cascade input never carries a device interrupt. */
		if (i != PIC_CASCADE_IR)
			irq_matrix_assign(vector_matrix, ISA_IRQ_VECTOR(i));
	}
}

int __init arch_early_irq_init(void)
{
	struct fwnode_handle *fn;

	fn = irq_domain_alloc_named_fwnode("VECTOR");
	BUG_ON(!fn);
	x86_vector_domain = irq_domain_create_tree(fn, &x86_vector_domain_ops, nullptr);
	BUG_ON(x86_vector_domain == nullptr);
	irq_set_default_domain(x86_vector_domain);

	BUG_ON(!alloc_cpumask_var(&vector_searchmask, GFP_KERNEL));

	/* The matrix: 256 vectors, allocation range 0x20..0xea. */
	vector_matrix = irq_alloc_matrix(NR_VECTORS, FIRST_EXTERNAL_VECTOR, FIRST_SYSTEM_VECTOR);
	BUG_ON(!vector_matrix);

	/* The vector domain is the parent of PCI MSI domains (no remapping unit between). */
	x86_create_pci_msi_domain();
	return arch_early_ioapic_init();
}

static struct irq_desc *__setup_vector_irq(unsigned int vector)
{
	unsigned int isairq = vector - ISA_IRQ_VECTOR(0);

	if (isairq >= (unsigned int)nr_legacy_irqs())
		return VECTOR_UNUSED;
	/* Legacy interrupts the PIC delivers keep their slot; the IO-APIC's do not. */
	if (test_bit(isairq, &io_apic_irqs))
		return VECTOR_UNUSED;
	return irq_to_desc(isairq);
}

/* Online the local APIC infrastructure and initialize the vectors */
void lapic_online(void)
{
	unsigned int vector;

	lockdep_assert_held(&vector_lock);

	irq_matrix_online(vector_matrix);

	/* The interrupt affinity logic never targets interrupts to offline CPUs; only the
	 * legacy vectors that the PIC delivers to the boot CPU need a slot. */
	for (vector = 0; vector < NR_VECTORS; vector++)
		this_cpu_write(vector_irq[vector], __setup_vector_irq(vector));
}

static void __vector_cleanup(struct vector_cleanup *cl, bool check_irr);

void lapic_offline(void)
{
	struct vector_cleanup *cl = this_cpu_ptr(&vector_cleanup);

	lock_vector_lock();

	/* Whatever still waits for cleanup goes now, without looking at the IRR. */
	__vector_cleanup(cl, false);

	irq_matrix_offline(vector_matrix);
	/* A cleanup timer armed before the flush has nothing left to do. */
	timer_delete(&cl->timer);
	WARN_ON_ONCE(!hlist_empty(&cl->head));

	unlock_vector_lock();
}

static int apic_set_affinity(struct irq_data *irqd, const struct cpumask *dest, bool force)
{
	int err;

	(void)force;
	if (WARN_ON_ONCE(!irqd_is_activated(irqd)))
		return -EIO;

	raw_spin_lock(&vector_lock);
	cpumask_and(vector_searchmask, dest, cpu_online_mask);
	if (irqd_affinity_is_managed(irqd))
		err = assign_managed_vector(irqd, vector_searchmask);
	else
		err = assign_vector_locked(irqd, vector_searchmask);
	raw_spin_unlock(&vector_lock);
	return err ? err : IRQ_SET_MASK_OK;
}

static int apic_retrigger_irq(struct irq_data *irqd)
{
	struct apic_chip_data *apicd = apic_chip_data(irqd);
	unsigned long flags;

	raw_spin_lock_irqsave(&vector_lock, flags);
	__apic_send_IPI((int)apicd->cpu, (int)apicd->vector);
	raw_spin_unlock_irqrestore(&vector_lock, flags);
	return 1;
}

void apic_ack_irq(struct irq_data *irqd)
{
	(void)irqd;
	apic_eoi();
}

void apic_ack_edge(struct irq_data *irqd)
{
	irq_complete_move(irqd_cfg(irqd));
	apic_ack_irq(irqd);
}

static void x86_vector_msi_compose_msg(struct irq_data *data, struct msi_msg *msg)
{
	__irq_msi_compose_msg(irqd_cfg(data), msg, false);
}

static void free_moved_vector(struct apic_chip_data *apicd)
{
	unsigned int vector = apicd->prev_vector;
	unsigned int cpu = apicd->prev_cpu;
	bool managed = apicd->is_managed;

	/*
	 * Managed interrupts are usually not migrated away from an online CPU, but CPU hotplug
	 * can move them; their bit then goes back to the managed reservation.
	 */
	apic_free_vector(cpu, vector, managed);
	per_cpu(vector_irq, cpu)[vector] = VECTOR_UNUSED;
	hlist_del_init(&apicd->clist);
	apicd->prev_vector = 0;
	apicd->move_in_progress = 0;
}

/* Whether @vector is still pending in this CPU's IRR. */
static bool vector_pending_in_irr(unsigned int vector)
{
	u32 irr = apic_read(APIC_IRR + (vector / 32 * 0x10));

	return irr & (1u << (vector % 32));
}

bool (*vector_irr_hook)(unsigned int vector) = vector_pending_in_irr;

/* Arms (or re-arms) @cl's timer for the next jiffy on @cpu. */
static void vector_cleanup_arm(struct vector_cleanup *cl, unsigned int cpu)
{
	if (!cl->timer.function)
		timer_setup(&cl->timer, vector_cleanup_callback, TIMER_PINNED);
	cl->timer.expires = jiffies + 1;
	add_timer_on(&cl->timer, (int)cpu);
}

static void __vector_cleanup(struct vector_cleanup *cl, bool check_irr)
{
	struct apic_chip_data *apicd;
	struct hlist_node *tmp;
	bool rearm = false;

	lockdep_assert_held(&vector_lock);

	hlist_for_each_entry_safe(apicd, tmp, &cl->head, clist) {
		unsigned int irr, vector = apicd->prev_vector;

		if (WARN_ON_ONCE(vector < FIRST_EXTERNAL_VECTOR || vector >= NR_VECTORS)) {
			free_moved_vector(apicd);
			continue;
		}
		/*
		 * An interrupt raised on the old vector but not yet handled keeps the entry on
		 * the list; the timer looks again next jiffy.
		 */
		irr = check_irr && vector_irr_hook(vector);
		if (irr || (check_irr && posted_msi_pending(vector))) {
			static bool warned;

			if (!warned) {
				warned = true;
				pr_warn("Moved interrupt pending in old target APIC %u\n", apicd->irq);
			}
			rearm = true;
			continue;
		}
		free_moved_vector(apicd);
	}

	/* The list belongs to this CPU: its IRR is the one that was read. */
	if (rearm)
		vector_cleanup_arm(cl, smp_processor_id());
}

void vector_cleanup_callback(struct timer_list *tmr)
{
	struct vector_cleanup *cl = container_of(tmr, struct vector_cleanup, timer);
	unsigned long flags;

	raw_spin_lock_irqsave(&vector_lock, flags);
	__vector_cleanup(cl, true);
	raw_spin_unlock_irqrestore(&vector_lock, flags);
}

static void __vector_schedule_cleanup(struct apic_chip_data *apicd)
{
	unsigned int cpu = apicd->prev_cpu;

	raw_spin_lock(&vector_lock);
	apicd->move_in_progress = 0;
	if (cpu_online(cpu)) {
		struct vector_cleanup *cl = per_cpu_ptr(&vector_cleanup, cpu);

		hlist_add_head(&apicd->clist, &cl->head);
		if (!timer_pending(&cl->timer))
			vector_cleanup_arm(cl, cpu);
	} else {
		pr_warn("IRQ %u schedule cleanup for offline CPU %u\n", apicd->irq, cpu);
		free_moved_vector(apicd);
	}
	raw_spin_unlock(&vector_lock);
}

void vector_schedule_cleanup(struct irq_cfg *cfg)
{
	struct apic_chip_data *apicd = container_of(cfg, struct apic_chip_data, hw_irq_cfg);

	if (apicd->move_in_progress)
		__vector_schedule_cleanup(apicd);
}

void irq_complete_move(struct irq_cfg *cfg)
{
	struct apic_chip_data *apicd;

	if (!cfg)
		return;
	apicd = container_of(cfg, struct apic_chip_data, hw_irq_cfg);
	if (likely(!apicd->move_in_progress))
		return;

	/* The first interrupt on the new CPU: no more can come on the old vector. */
	if (apicd->cpu == (unsigned int)smp_processor_id())
		__vector_schedule_cleanup(apicd);
}

/* Finishes a move whose old CPU is going offline. */
static void apic_force_complete_move(struct irq_data *irqd)
{
	struct apic_chip_data *apicd;
	unsigned int vector;

	raw_spin_lock(&vector_lock);
	apicd = apic_chip_data(irqd);
	if (!apicd)
		goto unlock;

	/* Only a move that involves the outgoing CPU needs finishing. */
	vector = apicd->prev_vector;
	if (!vector || (apicd->cpu != (unsigned int)smp_processor_id() &&
			apicd->prev_cpu != (unsigned int)smp_processor_id()))
		goto unlock;

	if (apicd->move_in_progress)
		pr_warn("IRQ fixup: irq %u move in progress, old vector %u\n", irqd->irq, vector);
	free_moved_vector(apicd);
unlock:
	raw_spin_unlock(&vector_lock);
}

struct irq_chip lapic_controller = {
	.name = "APIC",
	.irq_ack = apic_ack_edge,
	.irq_set_affinity = apic_set_affinity,
	.irq_retrigger = apic_retrigger_irq,
	.irq_compose_msi_msg = x86_vector_msi_compose_msg,
	.irq_force_complete_move = apic_force_complete_move,
};

/* The vector_cleanup record of @cpu (tests). */
struct vector_cleanup_view vector_cleanup_state(unsigned int cpu)
{
	struct vector_cleanup *cl = per_cpu_ptr(&vector_cleanup, cpu);

	return { !hlist_empty(&cl->head), timer_pending(&cl->timer) != 0, cl->timer.expires,
		 &cl->timer };
}

/* Runs @cpu's cleanup now, as its timer would (the timer core disarms it first). */
void vector_cleanup_run(unsigned int cpu)
{
	struct vector_cleanup *cl = per_cpu_ptr(&vector_cleanup, cpu);

	timer_delete(&cl->timer);
	vector_cleanup_callback(&cl->timer);
}
