/*
 * Interrupt vectors: the vector matrix, the vector domain (reservation, activation, managed
 * and legacy interrupts, moves and their cleanup), MSI messages, the system-vector gates and
 * entries, a self-IPI delivered to its handler, the 8259 masks, an IO-APIC save/mask/restore
 * round trip and the /proc/interrupts lines of the architecture.
 */
#include <norvu/cpumask.h>
#include <norvu/errno.h>
#include <norvu/irq_work.h>
#include <norvu/irqdesc.h>
#include <norvu/irqdomain.h>
#include <norvu/irqflags.h>
#include <norvu/ktest.h>
#include <norvu/msi.h>
#include <norvu/preempt.h>
#include <norvu/printk.h>
#include <norvu/seq_file.h>
#include <norvu/slab.h>
#include <norvu/smp.h>
#include <norvu/sprintf.h>
#include <norvu/string.h>
#include <norvu/timer.h>
#include <arch/apic.h>
#include <arch/apicdef.h>
#include <arch/hw_irq.h>
#include <arch/i8259.h>
#include <arch/idtentry.h>
#include <arch/io.h>
#include <arch/io_apic.h>
#include <arch/irq.h>
#include <arch/segment.h>

/* ---- The matrix ------------------------------------------------------------------------ */

KTEST(vector, matrix_system_reserve_alloc_free)
{
	struct irq_matrix *m = irq_alloc_matrix(NR_VECTORS, 0x20, 0xeb);
	unsigned int cpu = ~0u;

	KASSERT_TRUE(m != nullptr);
	irq_matrix_assign_system(m, 0xec, false);	/* outside the allocation range */
	irq_matrix_assign_system(m, 0x32, false);	/* inside it */
	irq_matrix_online(m);
	KEXPECT_EQ(irq_matrix_available(m, false), 0xebu - 0x20 - 1);

	int bit = irq_matrix_alloc(m, cpumask_of(0), false, &cpu);
	KEXPECT_EQ(bit, 0x20);
	KEXPECT_EQ(cpu, 0u);
	KEXPECT_EQ(irq_matrix_alloc(m, cpumask_of(0), false, &cpu), 0x21);
	irq_matrix_free(m, 0, 0x20, false);
	KEXPECT_EQ(irq_matrix_alloc(m, cpumask_of(0), false, &cpu), 0x20);

	/* Global reservations are consumed by a reserved allocation. */
	irq_matrix_reserve(m);
	irq_matrix_reserve(m);
	KEXPECT_EQ(irq_matrix_reserved(m), 2u);
	KEXPECT_EQ(irq_matrix_alloc(m, cpumask_of(0), true, &cpu), 0x22);
	KEXPECT_EQ(irq_matrix_reserved(m), 1u);
	irq_matrix_remove_reserved(m);
	KEXPECT_EQ(irq_matrix_reserved(m), 0u);

	/* An empty mask is refused. */
	struct cpumask empty;
	cpumask_clear(&empty);
	KEXPECT_EQ(irq_matrix_alloc(m, &empty, false, &cpu), -EINVAL);
	KEXPECT_EQ(irq_matrix_alloc_managed(m, &empty, &cpu), -EINVAL);

	/* The system bit is never handed out. */
	KEXPECT_TRUE(irq_matrix_bit_used(m, 0, 0x32));
	irq_free_matrix(m);
}

KTEST(vector, matrix_managed)
{
	struct irq_matrix *m = irq_alloc_matrix(NR_VECTORS, 0x20, 0xeb);
	unsigned int cpu = ~0u;

	KASSERT_TRUE(m != nullptr);
	irq_matrix_online(m);
	unsigned int avail = irq_matrix_available(m, false);

	KEXPECT_EQ(irq_matrix_reserve_managed(m, cpumask_of(0)), 0);
	KEXPECT_EQ(irq_matrix_cpu_managed(m, 0), 1u);
	KEXPECT_EQ(irq_matrix_available(m, false), avail - 1);
	/* An ordinary allocation does not take the managed bit. */
	KEXPECT_EQ(irq_matrix_alloc(m, cpumask_of(0), false, &cpu), 0x21);
	int bit = irq_matrix_alloc_managed(m, cpumask_of(0), &cpu);
	KEXPECT_EQ(bit, 0x20);
	KEXPECT_EQ(irq_matrix_cpu_allocated(m, 0), 2u);
	/* Freeing a managed bit keeps it reserved; only its removal returns it. */
	irq_matrix_free(m, 0, 0x20, true);
	KEXPECT_EQ(irq_matrix_available(m, false), avail - 2);
	KEXPECT_TRUE(irq_matrix_bit_used(m, 0, 0x20));
	irq_matrix_remove_managed(m, cpumask_of(0));
	KEXPECT_EQ(irq_matrix_cpu_managed(m, 0), 0u);
	KEXPECT_FALSE(irq_matrix_bit_used(m, 0, 0x20));
	KEXPECT_EQ(irq_matrix_available(m, false), avail - 1);
	irq_free_matrix(m);
}

KTEST(vector, matrix_exhaustion_and_random_model)
{
	struct irq_matrix *m = irq_alloc_matrix(NR_VECTORS, 0x20, 0xeb);
	static bool used[NR_VECTORS];
	unsigned int cpu, n = 0;
	int bit;

	KASSERT_TRUE(m != nullptr);
	irq_matrix_online(m);
	memset(used, 0, sizeof(used));
	while ((bit = irq_matrix_alloc(m, cpumask_of(0), false, &cpu)) >= 0) {
		KASSERT_FALSE(used[bit]);
		KASSERT_TRUE(bit >= 0x20 && bit < 0xeb);
		used[bit] = true;
		n++;
	}
	KEXPECT_EQ(bit, -ENOSPC);
	KEXPECT_EQ(n, 0xebu - 0x20);
	KEXPECT_EQ(irq_matrix_available(m, false), 0u);
	KEXPECT_EQ(irq_matrix_reserve_managed(m, cpumask_of(0)), -ENOSPC);

	/* Random frees and allocations against a model: allocation takes the lowest free bit. */
	u32 seed = 0x5eed1234;
	pr_info("vector: matrix model seed %#x\n", seed);
	for (int i = 0; i < 2000; i++) {
		seed = seed * 1103515245u + 12345u;
		unsigned int b = 0x20 + (seed >> 8) % (0xeb - 0x20);

		if (used[b] && (seed & 1)) {
			irq_matrix_free(m, 0, b, false);
			used[b] = false;
			continue;
		}
		unsigned int expect = 0x20;
		while (expect < 0xeb && used[expect])
			expect++;
		bit = irq_matrix_alloc(m, cpumask_of(0), false, &cpu);
		if (expect == 0xeb) {
			KASSERT_EQ(bit, -ENOSPC);
		} else {
			KASSERT_EQ(bit, (int)expect);
			used[expect] = true;
		}
	}
	irq_free_matrix(m);
}

/* ---- The vector domain ----------------------------------------------------------------- */

static int alloc_vector_irq(const struct cpumask *mask, const struct irq_affinity_desc *aff)
{
	struct irq_alloc_info info;

	init_irq_alloc_info(&info, mask);
	return __irq_domain_alloc_irqs(x86_vector_domain, -1, 1, 0, &info, false, aff);
}

KTEST(vector, domain_assign_with_mask)
{
	KASSERT_TRUE(x86_vector_domain != nullptr);
	unsigned int allocated = irq_matrix_allocated(vector_matrix);
	int irq = alloc_vector_irq(cpumask_of(0), nullptr);

	KASSERT_GE(irq, NR_IRQS_LEGACY);
	struct irq_data *d = irq_get_irq_data((unsigned int)irq);
	struct apic_chip_data *apicd = irqd_apic_chip_data(d);
	KASSERT_TRUE(apicd != nullptr);
	KEXPECT_STREQ(d->chip->name, "APIC");
	KEXPECT_GE(apicd->vector, (unsigned int)FIRST_EXTERNAL_VECTOR);
	KEXPECT_LT(apicd->vector, (unsigned int)FIRST_SYSTEM_VECTOR);
	KEXPECT_EQ(irqd_cfg(d)->vector, apicd->vector);
	KEXPECT_EQ(irqd_cfg(d)->dest_apicid, apic->calc_dest_apicid(0));
	KEXPECT_TRUE(per_cpu(vector_irq, 0)[apicd->vector] == irq_to_desc((unsigned int)irq));
	KEXPECT_EQ(irq_matrix_allocated(vector_matrix), allocated + 1);
	KEXPECT_TRUE(__irqd_to_state(d) & IRQD_SINGLE_TARGET);
	KEXPECT_TRUE(__irqd_to_state(d) & IRQD_AFFINITY_ON_ACTIVATE);

	/* An affinity change to the CPU it is on keeps the vector. */
	unsigned int vector = apicd->vector;
	KEXPECT_EQ(irq_domain_activate_irq(d, false), 0);
	KEXPECT_EQ(d->chip->irq_set_affinity(d, cpumask_of(0), false), IRQ_SET_MASK_OK);
	KEXPECT_EQ(apicd->vector, vector);
	irq_domain_deactivate_irq(d);

	irq_domain_free_irqs((unsigned int)irq, 1);
	KEXPECT_EQ(irq_matrix_allocated(vector_matrix), allocated);
	KEXPECT_TRUE(per_cpu(vector_irq, 0)[vector] == VECTOR_SHUTDOWN);
	per_cpu(vector_irq, 0)[vector] = VECTOR_UNUSED;
}

KTEST(vector, domain_reservation_until_activation)
{
	unsigned int allocated = irq_matrix_allocated(vector_matrix);
	unsigned int reserved = irq_matrix_reserved(vector_matrix);
	int irq = alloc_vector_irq(nullptr, nullptr);

	KASSERT_GE(irq, NR_IRQS_LEGACY);
	struct irq_data *d = irq_get_irq_data((unsigned int)irq);
	struct apic_chip_data *apicd = irqd_apic_chip_data(d);
	/* Only a global reservation, pointed at the managed-shutdown vector. */
	KEXPECT_EQ(irq_matrix_reserved(vector_matrix), reserved + 1);
	KEXPECT_EQ(irq_matrix_allocated(vector_matrix), allocated);
	KEXPECT_EQ(irqd_cfg(d)->vector, (unsigned int)MANAGED_IRQ_SHUTDOWN_VECTOR);
	KEXPECT_TRUE(apicd->has_reserved && apicd->can_reserve);

	/* Activation with reservation mode requested keeps it reserved. */
	KEXPECT_EQ(x86_vector_domain->ops->activate(x86_vector_domain, d, true), 0);
	KEXPECT_EQ(irqd_cfg(d)->vector, (unsigned int)MANAGED_IRQ_SHUTDOWN_VECTOR);

	/* Real activation takes a vector and consumes the reservation. */
	cpumask_copy(irq_data_get_affinity_mask(d), cpumask_of(0));
	KEXPECT_EQ(irq_domain_activate_irq(d, false), 0);
	KEXPECT_EQ(irq_matrix_reserved(vector_matrix), reserved);
	KEXPECT_EQ(irq_matrix_allocated(vector_matrix), allocated + 1);
	KEXPECT_NE(irqd_cfg(d)->vector, (unsigned int)MANAGED_IRQ_SHUTDOWN_VECTOR);
	KEXPECT_FALSE(apicd->has_reserved);

	/* Deactivation gives the vector back and reserves again. */
	irq_domain_deactivate_irq(d);
	KEXPECT_EQ(irq_matrix_reserved(vector_matrix), reserved + 1);
	KEXPECT_EQ(irq_matrix_allocated(vector_matrix), allocated);
	KEXPECT_EQ(irqd_cfg(d)->vector, (unsigned int)MANAGED_IRQ_SHUTDOWN_VECTOR);

	irq_domain_free_irqs((unsigned int)irq, 1);
	KEXPECT_EQ(irq_matrix_reserved(vector_matrix), reserved);
}

KTEST(vector, domain_managed)
{
	struct irq_affinity_desc aff;
	unsigned int avail = irq_matrix_available(vector_matrix, false);

	cpumask_copy(&aff.mask, cpumask_of(0));
	aff.is_managed = 1;
	int irq = alloc_vector_irq(nullptr, &aff);
	KASSERT_GE(irq, NR_IRQS_LEGACY);
	struct irq_data *d = irq_get_irq_data((unsigned int)irq);
	KEXPECT_EQ(irq_matrix_cpu_managed(vector_matrix, 0) > 0, true);
	KEXPECT_EQ(irq_matrix_available(vector_matrix, false), avail - 1);

	/* Marked shut down: pointed at 0xef without a vector. */
	__irqd_to_state(d) |= IRQD_MANAGED_SHUTDOWN;
	KEXPECT_EQ(irq_domain_activate_irq(d, false), 0);
	KEXPECT_EQ(irqd_cfg(d)->vector, (unsigned int)MANAGED_IRQ_SHUTDOWN_VECTOR);
	irq_domain_deactivate_irq(d);
	__irqd_to_state(d) &= ~IRQD_MANAGED_SHUTDOWN;

	/* Started: the reserved managed vector. */
	KEXPECT_EQ(irq_domain_activate_irq(d, false), 0);
	unsigned int vector = irqd_cfg(d)->vector;
	KEXPECT_GE(vector, (unsigned int)FIRST_EXTERNAL_VECTOR);
	KEXPECT_LT(vector, (unsigned int)FIRST_SYSTEM_VECTOR);
	irq_domain_deactivate_irq(d);
	KEXPECT_EQ(irqd_cfg(d)->vector, (unsigned int)MANAGED_IRQ_SHUTDOWN_VECTOR);
	irq_domain_free_irqs((unsigned int)irq, 1);
	KEXPECT_EQ(irq_matrix_available(vector_matrix, false), avail);
	per_cpu(vector_irq, 0)[vector] = VECTOR_UNUSED;

	/* Managed with no online CPU in its affinity: -EINVAL. */
	cpumask_clear(&aff.mask);
	irq = alloc_vector_irq(nullptr, &aff);
	KASSERT_GE(irq, NR_IRQS_LEGACY);
	d = irq_get_irq_data((unsigned int)irq);
	KEXPECT_EQ(irq_domain_activate_irq(d, false), -EINVAL);
	irq_domain_free_irqs((unsigned int)irq, 1);
}

KTEST(vector, domain_legacy_cascade_refused)
{
	struct irq_alloc_info info;

	init_irq_alloc_info(&info, nullptr);
	info.flags = X86_IRQ_ALLOC_LEGACY;
	KEXPECT_EQ(x86_vector_domain->ops->alloc(x86_vector_domain, PIC_CASCADE_IR, 1, &info),
		   -EINVAL);
}

KTEST(vector, domain_legacy_active_keeps_isa_vector)
{
	const unsigned int isairq = 5, vec = ISA_IRQ_VECTOR(5);
	struct irq_data *d = irq_get_irq_data(isairq);
	struct irq_alloc_info info;

	KASSERT_TRUE(d != nullptr);
	KASSERT_TRUE(d->domain == nullptr && d->chip_data == nullptr);
	struct irq_desc *saved_slot = per_cpu(vector_irq, 0)[vec];
	struct irq_chip *saved_chip = d->chip;
	unsigned long saved_hwirq = d->hwirq;
	unsigned int allocated = irq_matrix_allocated(vector_matrix);
	KASSERT_TRUE(irq_matrix_bit_used(vector_matrix, 0, vec));

	/* Taken over while already active (as the timer would be): keeps 0x35 on CPU 0. */
	d->domain = x86_vector_domain;
	irqd_set_activated(d);
	init_irq_alloc_info(&info, nullptr);
	info.flags = X86_IRQ_ALLOC_LEGACY;
	KEXPECT_EQ(x86_vector_domain->ops->alloc(x86_vector_domain, isairq, 1, &info), 0);
	struct apic_chip_data *apicd = (struct apic_chip_data *)d->chip_data;
	KASSERT_TRUE(apicd != nullptr);
	KEXPECT_EQ(apicd->vector, vec);
	KEXPECT_EQ(apicd->cpu, 0u);
	KEXPECT_EQ(irqd_cfg(d)->vector, vec);
	KEXPECT_FALSE(apicd->has_reserved);
	KEXPECT_EQ(irq_matrix_allocated(vector_matrix), allocated);

	/* Undo: the free releases the vector; the boot state is put back by hand. */
	x86_vector_domain->ops->free(x86_vector_domain, isairq, 1);
	irqd_clr_activated(d);
	d->domain = nullptr;
	d->chip = saved_chip;
	d->hwirq = saved_hwirq;
	__irqd_to_state(d) &= ~(IRQD_SINGLE_TARGET | IRQD_HANDLE_ENFORCE_IRQCTX |
				IRQD_AFFINITY_ON_ACTIVATE);
	irq_matrix_assign(vector_matrix, vec);
	per_cpu(vector_irq, 0)[vec] = saved_slot;
	KEXPECT_EQ(irq_matrix_allocated(vector_matrix), allocated);
}

static bool irr_pending;
static bool test_irr_hook(unsigned int vector)
{
	(void)vector;
	return irr_pending;
}

KTEST(vector, move_and_cleanup)
{
	int irq = alloc_vector_irq(cpumask_of(0), nullptr);
	unsigned int cpu;

	KASSERT_GE(irq, NR_IRQS_LEGACY);
	struct irq_data *d = irq_get_irq_data((unsigned int)irq);
	struct apic_chip_data *apicd = irqd_apic_chip_data(d);
	unsigned int oldvec = apicd->vector;

	/* A move to a new vector (one CPU here: both on CPU 0). */
	int newvec = irq_matrix_alloc(vector_matrix, cpumask_of(0), false, &cpu);
	KASSERT_GE(newvec, FIRST_EXTERNAL_VECTOR);
	lock_vector_lock();
	apicd->prev_vector = oldvec;
	apicd->prev_cpu = 0;
	apicd->vector = (unsigned int)newvec;
	apicd->move_in_progress = 1;
	apicd->hw_irq_cfg.vector = (unsigned int)newvec;
	per_cpu(vector_irq, 0)[newvec] = irq_to_desc((unsigned int)irq);
	unlock_vector_lock();

	/* The first interrupt on the new vector queues the old one for cleanup. */
	irq_complete_move(irqd_cfg(d));
	KEXPECT_FALSE(apicd->move_in_progress);
	struct vector_cleanup_view v = vector_cleanup_state(0);
	KEXPECT_TRUE(v.queued);
	KEXPECT_TRUE(v.armed);
	KEXPECT_TRUE(v.timer->function == vector_cleanup_callback);
	KEXPECT_EQ(v.timer->flags & TIMER_CPUMASK, 0u);
	KEXPECT_TRUE(v.timer->flags & TIMER_PINNED);

	/* Still pending in the IRR: kept, timer re-armed. */
	bool (*saved_hook)(unsigned int) = vector_irr_hook;
	vector_irr_hook = test_irr_hook;
	irr_pending = true;
	vector_cleanup_run(0);
	v = vector_cleanup_state(0);
	KEXPECT_TRUE(v.queued);
	KEXPECT_TRUE(v.armed);
	KEXPECT_EQ(apicd->prev_vector, oldvec);
	KEXPECT_TRUE(irq_matrix_bit_used(vector_matrix, 0, oldvec));

	/* Cleared: released. */
	irr_pending = false;
	vector_cleanup_run(0);
	vector_irr_hook = saved_hook;
	v = vector_cleanup_state(0);
	KEXPECT_FALSE(v.queued);
	KEXPECT_FALSE(v.armed);
	KEXPECT_EQ(apicd->prev_vector, 0u);
	KEXPECT_FALSE(irq_matrix_bit_used(vector_matrix, 0, oldvec));
	KEXPECT_TRUE(per_cpu(vector_irq, 0)[oldvec] == VECTOR_UNUSED);

	irq_domain_free_irqs((unsigned int)irq, 1);
	per_cpu(vector_irq, 0)[newvec] = VECTOR_UNUSED;
}

KTEST(vector, fwspec_select)
{
	struct fwnode_handle *fn = irq_domain_alloc_named_id_fwnode("IO-APIC", 3);
	struct fwnode_handle *hpet = irq_domain_alloc_named_id_fwnode("HPET-MSI", 2);
	struct fwnode_handle other = {};
	struct irq_fwspec spec = {};

	KASSERT_TRUE(fn && hpet);
	spec.fwnode = fn;
	spec.param_count = 1;
	spec.param[0] = 3;
	KEXPECT_TRUE(x86_fwspec_is_ioapic(&spec));
	KEXPECT_EQ(x86_vector_domain->ops->select(x86_vector_domain, &spec, DOMAIN_BUS_ANY), 1);
	spec.param[0] = 4;
	KEXPECT_FALSE(x86_fwspec_is_ioapic(&spec));
	spec.param[0] = 3;
	spec.param_count = 2;
	KEXPECT_FALSE(x86_fwspec_is_ioapic(&spec));
	spec.param_count = 1;
	spec.fwnode = &other;
	KEXPECT_FALSE(x86_fwspec_is_ioapic(&spec));
	spec.fwnode = hpet;
	spec.param[0] = 2;
	KEXPECT_TRUE(x86_fwspec_is_hpet(&spec));
	KEXPECT_FALSE(x86_fwspec_is_ioapic(&spec));

	/* APIC IDs of 32768 and more need remapping: the vector domain selects nothing. */
	spec.fwnode = fn;
	spec.param[0] = 3;
	u32 saved = apic->max_apic_id;
	apic->max_apic_id = 0x8000;
	KEXPECT_EQ(x86_vector_domain->ops->select(x86_vector_domain, &spec, DOMAIN_BUS_ANY), 0);
	apic->max_apic_id = saved;
	irq_domain_free_fwnode(fn);
	irq_domain_free_fwnode(hpet);
}

/* ---- MSI ------------------------------------------------------------------------------- */

KTEST(vector, msi_compose_table)
{
	static const struct {
		u32 dest, vector;
		bool dmar;
		int ext;
		u32 lo, hi, data;
	} cases[] = {
		{ 0x00, 0x41, false, 0, 0xfee00000, 0, 0x41 },
		{ 0x12, 0x30, false, 0, 0xfee12000, 0, 0x30 },
		{ 0xff, 0xea, false, 0, 0xfeeff000, 0, 0xea },
		{ 0x1234, 0x40, false, 1, 0xfee34000 | (0x12 << 5), 0, 0x40 },
		{ 0x7fff, 0x40, false, 1, 0xfeeff000 | (0x7f << 5), 0, 0x40 },
		{ 0x123456, 0x50, true, 0, 0xfee56000, 0x123400, 0x50 },
		/* Not expressible: destination truncated (and a warning). */
		{ 0x1ff, 0x60, false, 0, 0xfeeff000, 0, 0x60 },
	};
	int saved_ext = virt_ext_dest_id;
	u32 logical = apic->dest_mode_logical ? 4 : 0;

	for (const auto &c : cases) {
		struct irq_cfg cfg = { c.dest, c.vector };
		struct msi_msg msg;

		memset(&msg, 0xa5, sizeof(msg));
		virt_ext_dest_id = c.ext;
		__irq_msi_compose_msg(&cfg, &msg, c.dmar);
		KEXPECT_EQ(msg.address_lo, c.lo | logical);
		KEXPECT_EQ(msg.address_hi, c.hi);
		KEXPECT_EQ(msg.data, c.data);
	}
	virt_ext_dest_id = saved_ext;
}

KTEST(vector, msi_prepare_and_parent)
{
	struct irq_domain dom = {};
	msi_alloc_info_t info;

	dom.bus_token = DOMAIN_BUS_PCI_DEVICE_MSIX;
	KEXPECT_EQ(x86_msi_prepare(&dom, nullptr, 1, &info), 0);
	KEXPECT_EQ(info.type, X86_IRQ_ALLOC_TYPE_PCI_MSIX);
	dom.bus_token = DOMAIN_BUS_PCI_DEVICE_MSI;
	KEXPECT_EQ(x86_msi_prepare(&dom, nullptr, 1, &info), 0);
	KEXPECT_EQ(info.type, X86_IRQ_ALLOC_TYPE_PCI_MSI);
	dom.bus_token = DOMAIN_BUS_WIRED;
	memset(&info, 0x5a, sizeof(info));
	KEXPECT_EQ(x86_msi_prepare(&dom, nullptr, 1, &info), -EINVAL);
	KEXPECT_EQ((int)info.type, 0);
	KEXPECT_EQ(info.flags, 0u);

	/* Set up at boot: the vector domain is the MSI parent and the default PCI MSI domain. */
	KEXPECT_TRUE(x86_vector_domain->flags & IRQ_DOMAIN_FLAG_MSI_PARENT);
	KEXPECT_TRUE(x86_vector_domain->msi_parent_ops == &x86_vector_msi_parent_ops);
	KEXPECT_TRUE(x86_pci_msi_default_domain == x86_vector_domain);

	/* A per-device MSI-X domain on the vector domain. */
	struct irq_chip chip = {};
	struct msi_domain_info mi = {};
	struct irq_domain child = {};
	child.parent = x86_vector_domain;
	mi.chip = &chip;
	mi.bus_token = DOMAIN_BUS_PCI_DEVICE_MSIX;
	mi.flags = MSI_FLAG_MULTI_PCI_MSI | MSI_FLAG_PCI_MSIX | MSI_FLAG_ACTIVATE_EARLY;
	const struct msi_parent_ops *saved = x86_vector_domain->msi_parent_ops;
	x86_vector_domain->msi_parent_ops = &x86_vector_msi_parent_ops;
	KEXPECT_TRUE(x86_init_dev_msi_info(nullptr, &child, x86_vector_domain, &mi));
	KEXPECT_EQ(mi.flags, (u32)(MSI_FLAG_PCI_MSIX | MSI_FLAG_ACTIVATE_EARLY |
				   MSI_FLAG_USE_DEF_DOM_OPS | MSI_FLAG_USE_DEF_CHIP_OPS));
	KEXPECT_STREQ(mi.handler_name, "edge");
	KEXPECT_TRUE(mi.handler == handle_edge_irq);
	KEXPECT_TRUE(mi.ops->msi_prepare == x86_msi_prepare);
	KEXPECT_TRUE(chip.flags & IRQCHIP_MOVE_DEFERRED);
	KEXPECT_TRUE(chip.flags & IRQCHIP_AFFINITY_PRE_STARTUP);
	x86_vector_domain->msi_parent_ops = saved;
}

/* ---- System vectors -------------------------------------------------------------------- */

KTEST(vector, system_vector_table)
{
	static const struct {
		unsigned int vector;
		void (*entry)(void);
	} table[] = {
		{ 0xff, asm_sysvec_spurious_apic_interrupt },
		{ 0xfe, asm_sysvec_error_interrupt },
		{ 0xfd, asm_sysvec_reschedule_ipi },
		{ 0xfc, asm_sysvec_call_function },
		{ 0xfb, asm_sysvec_call_function_single },
		{ 0xfa, asm_sysvec_thermal },
		{ 0xf9, asm_sysvec_threshold },
		{ 0xf8, asm_sysvec_reboot },
		{ 0xf7, asm_sysvec_x86_platform_ipi },
		{ 0xf6, asm_sysvec_irq_work },
		{ 0xf4, asm_sysvec_deferred_error },
		{ 0xf2, asm_sysvec_zph_posted_intr_ipi },
		{ 0xf1, asm_sysvec_zph_posted_intr_wakeup_ipi },
		{ 0xf0, asm_sysvec_zph_posted_intr_nested_ipi },
		{ 0xec, asm_sysvec_apic_timer_interrupt },
		{ 0xeb, asm_sysvec_posted_msi_notification },
	};
	static_assert(SPURIOUS_APIC_VECTOR == 0xff && ERROR_APIC_VECTOR == 0xfe &&
		      RESCHEDULE_VECTOR == 0xfd && CALL_FUNCTION_VECTOR == 0xfc &&
		      CALL_FUNCTION_SINGLE_VECTOR == 0xfb && THERMAL_APIC_VECTOR == 0xfa &&
		      THRESHOLD_APIC_VECTOR == 0xf9 && REBOOT_VECTOR == 0xf8 &&
		      X86_PLATFORM_IPI_VECTOR == 0xf7 && IRQ_WORK_VECTOR == 0xf6 &&
		      DEFERRED_ERROR_VECTOR == 0xf4 && POSTED_INTR_VECTOR == 0xf2 &&
		      POSTED_INTR_WAKEUP_VECTOR == 0xf1 && POSTED_INTR_NESTED_VECTOR == 0xf0 &&
		      MANAGED_IRQ_SHUTDOWN_VECTOR == 0xef && LOCAL_TIMER_VECTOR == 0xec &&
		      POSTED_MSI_NOTIFICATION_VECTOR == 0xeb);

	for (const auto &t : table) {
		KEXPECT_EQ(idt_gate_address(t.vector), (unsigned long)t.entry);
		KEXPECT_TRUE(test_bit(t.vector, system_vectors));
	}
	/* Unclaimed system vectors go to the spurious catch-all, device vectors to theirs. */
	KEXPECT_EQ(idt_gate_address(0xef), (unsigned long)spurious_entries_start[0xef - 0xeb]);
	KEXPECT_EQ(idt_gate_address(0xf3), (unsigned long)spurious_entries_start[0xf3 - 0xeb]);
	KEXPECT_EQ(idt_gate_address(0xf5), (unsigned long)spurious_entries_start[0xf5 - 0xeb]);
	for (unsigned int v = 0x20; v < 0xeb; v++)
		KEXPECT_EQ(idt_gate_address(v), (unsigned long)irq_entries_start[v - 0x20]);
	/* The cascade's vector stays free on every CPU. */
	if (nr_legacy_irqs() > 1)
		KEXPECT_TRUE(irq_matrix_bit_used(vector_matrix, 0, ISA_IRQ_VECTOR(PIC_CASCADE_IR)));
}

static struct pt_regs kernel_regs(void)
{
	struct pt_regs regs;

	memset(&regs, 0, sizeof(regs));
	regs.cs = __KERNEL_CS;
	regs.ss = __KERNEL_DS;
	return regs;
}

static int stack_depth;
static bool stack_seen[2];

static void platform_ipi_probe(void)
{
	int depth = stack_depth++;

	stack_seen[depth] = on_hardirq_stack();
	if (depth == 0) {
		struct pt_regs regs = kernel_regs();

		/* Nested: already on the stack, runs on it without switching again. */
		sysvec_x86_platform_ipi(&regs);
	}
}

KTEST(vector, sysvec_bodies_and_stack)
{
	struct pt_regs regs = kernel_regs();
	unsigned int resched = this_cpu_read(irq_stat.irq_resched_count);
	int pc = preempt_count();

	sysvec_reschedule_ipi(&regs);
	KEXPECT_EQ(this_cpu_read(irq_stat.irq_resched_count), resched + 1);
	KEXPECT_EQ(preempt_count(), pc);
	KEXPECT_EQ((int)this_cpu_read(irq_stat.zph_cpu_l1tf_flush_l1d), 1);

	unsigned int thermal = this_cpu_read(irq_stat.irq_thermal_count);
	ktest_capture_start();
	sysvec_thermal(&regs);
	ktest_capture_stop();
	KEXPECT_EQ(this_cpu_read(irq_stat.irq_thermal_count), thermal + 1);
	KEXPECT_TRUE(ktest_captured_has("CPU0: Unexpected LVT thermal interrupt!"));

	unsigned int plt = this_cpu_read(irq_stat.x86_platform_ipis);
	stack_depth = 0;
	stack_seen[0] = stack_seen[1] = false;
	x86_platform_ipi_callback = platform_ipi_probe;
	sysvec_x86_platform_ipi(&regs);
	x86_platform_ipi_callback = nullptr;
	KEXPECT_EQ(stack_depth, 2);
	KEXPECT_TRUE(stack_seen[0]);
	KEXPECT_TRUE(stack_seen[1]);
	KEXPECT_FALSE(on_hardirq_stack());
	KEXPECT_EQ(this_cpu_read(irq_stat.x86_platform_ipis), plt + 2);
	KEXPECT_EQ(preempt_count(), pc);
}

KTEST(vector, reevaluate_markers)
{
	unsigned int v = 0;

	for (unsigned int i = FIRST_SYSTEM_VECTOR - 1; i >= FIRST_EXTERNAL_VECTOR; i--) {
		if (!per_cpu(vector_irq, 0)[i] && !irq_matrix_bit_used(vector_matrix, 0, i)) {
			v = i;
			break;
		}
	}
	KASSERT_NE(v, 0u);
	this_cpu_write(vector_irq[v], VECTOR_SHUTDOWN);
	KEXPECT_TRUE(reevaluate_vector((int)v) == nullptr);
	KEXPECT_TRUE(this_cpu_read(vector_irq[v]) == VECTOR_UNUSED);
	this_cpu_write(vector_irq[v], VECTOR_RETRIGGERED);
	KEXPECT_TRUE(reevaluate_vector((int)v) == nullptr);
	KEXPECT_TRUE(this_cpu_read(vector_irq[v]) == VECTOR_UNUSED);
	/* Empty: the rate-limited message, still empty. */
	ktest_capture_start();
	KEXPECT_TRUE(reevaluate_vector((int)v) == nullptr);
	ktest_capture_stop();
	KEXPECT_TRUE(this_cpu_read(vector_irq[v]) == VECTOR_UNUSED);
	char msg[32];
	snprintf(msg, sizeof(msg), "No irq handler for 0.%u", v);
	KEXPECT_TRUE(ktest_captured_has(msg));

	/* A real interrupt on a shut-down slot: reset silently and acknowledged. */
	if (!(apic_read(APIC_SPIV) & APIC_SPIV_APIC_ENABLED))
		return;
	this_cpu_write(vector_irq[v], VECTOR_SHUTDOWN);
	__apic_send_IPI_self((int)v);
	local_irq_enable();
	for (int i = 0; i < 1000000 && this_cpu_read(vector_irq[v]) == VECTOR_SHUTDOWN; i++)
		cpu_relax();
	local_irq_disable();
	KEXPECT_TRUE(this_cpu_read(vector_irq[v]) == VECTOR_UNUSED);
	/* Acknowledged: nothing left in service. */
	KEXPECT_EQ(apic_read(APIC_ISR + (v / 32) * 0x10) & (1u << (v % 32)), 0u);
}

/* ---- A real self-IPI ------------------------------------------------------------------- */

static int work_ran;
static bool work_in_hardirq;
static void self_ipi_work(struct irq_work *w)
{
	(void)w;
	work_in_hardirq = in_hardirq();
	WRITE_ONCE(work_ran, work_ran + 1);
}

static int device_irqs;
static void test_flow_handler(struct irq_desc *desc)
{
	WRITE_ONCE(device_irqs, device_irqs + 1);
	handle_edge_irq(desc);	/* acknowledges through the vector domain's chip (EOI) */
}

KTEST(vector, self_ipi_delivery)
{
	KASSERT_TRUE(apic_read(APIC_SPIV) & APIC_SPIV_APIC_ENABLED);

	/* irq_work through the system vector 0xf6. */
	struct irq_work w;
	unsigned int iwi = this_cpu_read(irq_stat.apic_irq_work_irqs);

	init_irq_work(&w, self_ipi_work);
	work_ran = 0;
	KEXPECT_TRUE(irq_work_queue(&w));
	local_irq_enable();
	for (int i = 0; i < 1000000 && !READ_ONCE(work_ran); i++)
		cpu_relax();
	local_irq_disable();
	KEXPECT_EQ(work_ran, 1);
	KEXPECT_TRUE(work_in_hardirq);
	KEXPECT_EQ(this_cpu_read(irq_stat.apic_irq_work_irqs), iwi + 1);

	/* A device vector from the vector domain, through the common entry. */
	int irq = alloc_vector_irq(cpumask_of(0), nullptr);
	KASSERT_GE(irq, NR_IRQS_LEGACY);
	struct irq_desc *desc = irq_to_desc((unsigned int)irq);
	desc->handle_irq = test_flow_handler;
	unsigned int vector = irqd_cfg(&desc->irq_data)->vector;

	device_irqs = 0;
	__apic_send_IPI_self((int)vector);
	local_irq_enable();
	for (int i = 0; i < 1000000 && !READ_ONCE(device_irqs); i++)
		cpu_relax();
	local_irq_disable();
	KEXPECT_EQ(device_irqs, 1);
	KEXPECT_EQ(desc->tot_count, 1ul);
	irq_domain_free_irqs((unsigned int)irq, 1);
	per_cpu(vector_irq, 0)[vector] = VECTOR_UNUSED;
}

/* ---- Legacy PIC ------------------------------------------------------------------------ */

KTEST(vector, pic_masked_after_init)
{
	KASSERT_TRUE(legacy_pic == &default_legacy_pic);
	KEXPECT_EQ(inb(PIC_MASTER_IMR), 0xff);
	KEXPECT_EQ(inb(PIC_SLAVE_IMR), 0xff);

	/* Unmasking interrupt 10 writes only the slave's mask. */
	unmask_8259A_irq(10);
	KEXPECT_EQ(inb(PIC_SLAVE_IMR), 0xfb);
	KEXPECT_EQ(inb(PIC_MASTER_IMR), 0xff);
	mask_8259A_irq(10);
	KEXPECT_EQ(inb(PIC_SLAVE_IMR), 0xff);
	KEXPECT_EQ(cached_irq_mask, 0xffffu);

	/* With the firmware's word for it, probing leaves the ports alone. */
	bool saved = pcat_compat;
	pcat_compat = true;
	KEXPECT_EQ(probe_8259A(), 16);
	KEXPECT_EQ(inb(PIC_MASTER_IMR), 0xff);
	pcat_compat = false;
	KEXPECT_EQ(probe_8259A(), 16);
	KEXPECT_EQ(inb(PIC_MASTER_IMR), 0xfb);
	KEXPECT_TRUE(legacy_pic == &default_legacy_pic);
	pcat_compat = saved;
	unmask_8259A();		/* back to the cached (all masked) state */
	KEXPECT_EQ(inb(PIC_MASTER_IMR), 0xff);
	KEXPECT_EQ(inb(PIC_SLAVE_IMR), 0xff);
}

/* ---- IO-APIC --------------------------------------------------------------------------- */

KTEST(vector, ioapic_save_mask_restore)
{
	if (!nr_ioapics) {
		KEXPECT_EQ(mp_register_ioapic(0, 0xfec00000, 0, nullptr), 0);
		KEXPECT_EQ(arch_early_ioapic_init(), 0);
	}
	KASSERT_GE(nr_ioapics, 1);
	KEXPECT_EQ(mpc_ioapic_addr(0), 0xfec00000u);
	KEXPECT_EQ(mp_register_ioapic(0, 0xfec00000, 0, nullptr), -EEXIST);
	int pins = ioapics[0].nr_registers;
	KASSERT_EQ(pins, 24);
	KASSERT_TRUE(ioapics[0].saved_registers != nullptr);

	int pin = pins - 1;
	struct IO_APIC_route_entry orig = ioapic_read_entry(0, pin);
	struct IO_APIC_route_entry e = orig;
	e.vector = 0x40;
	e.masked = 0;
	e.is_level = 0;
	e.destid_0_7 = 0;
	ioapic_write_entry(0, pin, e);

	KEXPECT_EQ(save_ioapic_entries(), 0);
	mask_ioapic_entries();
	struct IO_APIC_route_entry m = ioapic_read_entry(0, pin);
	KEXPECT_EQ((int)m.masked, 1);
	KEXPECT_EQ((int)m.vector, 0x40);
	for (int p = 0; p < pins; p++)
		KEXPECT_EQ((int)ioapic_read_entry(0, p).masked, 1);
	KEXPECT_EQ(restore_ioapic_entries(), 0);
	struct IO_APIC_route_entry r = ioapic_read_entry(0, pin);
	KEXPECT_EQ((int)r.masked, 0);
	KEXPECT_EQ((int)r.vector, 0x40);

	/* An IO-APIC without a save area: -ENOMEM, the others still saved. */
	struct IO_APIC_route_entry *area = ioapics[0].saved_registers;
	ioapics[0].saved_registers = nullptr;
	KEXPECT_EQ(save_ioapic_entries(), -ENOMEM);
	ioapics[0].saved_registers = area;

	ioapic_write_entry(0, pin, orig);
	KEXPECT_EQ(ioapic_read_entry(0, pin).w1, orig.w1);
}

/* ---- /proc/interrupts ------------------------------------------------------------------ */

KTEST(vector, show_interrupts_format)
{
	static char buf[4096];
	struct seq_file m;
	char expect[128];

	memset(&m, 0, sizeof(m));
	m.buf = buf;
	m.size = sizeof(buf);
	KEXPECT_EQ(arch_show_interrupts(&m, 3), 0);
	KASSERT_LT(m.count, m.size);
	buf[m.count] = '\0';

	snprintf(expect, sizeof(expect), "NMI: %10u   Non-maskable interrupts\n",
		 per_cpu(irq_stat, 0).__nmi_count);
	KEXPECT_TRUE(strncmp(buf, expect, strlen(expect)) == 0);
	snprintf(expect, sizeof(expect), "IWI: %10u   IRQ work interrupts\n",
		 per_cpu(irq_stat, 0).apic_irq_work_irqs);
	KEXPECT_TRUE(strstr(buf, expect) != nullptr);
	KEXPECT_TRUE(strstr(buf, "LOC: ") != nullptr);
	KEXPECT_TRUE(strstr(buf, "  Local timer interrupts\n") != nullptr);
	snprintf(expect, sizeof(expect), "ERR: %10u\n", irq_err_count);
	KEXPECT_TRUE(strstr(buf, expect) != nullptr);
	KEXPECT_TRUE(strstr(buf, "PLT:") == nullptr);	/* no platform callback installed */

	/* A wider label column right-aligns the labels. */
	memset(&m, 0, sizeof(m));
	m.buf = buf;
	m.size = sizeof(buf);
	arch_show_interrupts(&m, 5);
	buf[m.count] = '\0';
	KEXPECT_TRUE(strncmp(buf, "  NMI: ", 7) == 0);
}

/* ---- Fixes found in review ------------------------------------------------------------ */

/* A CPU going offline flushes its queued cleanup without the IRR check and disarms the timer. */
KTEST(vector, offline_flushes_cleanup)
{
	int irq = alloc_vector_irq(cpumask_of(0), nullptr);
	unsigned int cpu;

	KASSERT_GE(irq, NR_IRQS_LEGACY);
	struct irq_data *d = irq_get_irq_data((unsigned int)irq);
	struct apic_chip_data *apicd = irqd_apic_chip_data(d);
	unsigned int oldvec = apicd->vector;
	int newvec = irq_matrix_alloc(vector_matrix, cpumask_of(0), false, &cpu);
	KASSERT_GE(newvec, FIRST_EXTERNAL_VECTOR);
	lock_vector_lock();
	apicd->prev_vector = oldvec;
	apicd->prev_cpu = 0;
	apicd->vector = (unsigned int)newvec;
	apicd->move_in_progress = 1;
	apicd->hw_irq_cfg.vector = (unsigned int)newvec;
	per_cpu(vector_irq, 0)[newvec] = irq_to_desc((unsigned int)irq);
	unlock_vector_lock();
	irq_complete_move(irqd_cfg(d));
	KASSERT_TRUE(vector_cleanup_state(0).armed);

	/* Pending in the IRR does not matter when going offline. */
	bool (*saved_hook)(unsigned int) = vector_irr_hook;
	vector_irr_hook = test_irr_hook;
	irr_pending = true;
	ktest_capture_start();
	lapic_offline();
	ktest_capture_stop();
	vector_irr_hook = saved_hook;
	irr_pending = false;
	struct vector_cleanup_view v = vector_cleanup_state(0);
	KEXPECT_FALSE(v.queued);
	KEXPECT_FALSE(v.armed);
	KEXPECT_FALSE(ktest_captured_has("WARNING"));
	KEXPECT_EQ(apicd->prev_vector, 0u);
	KEXPECT_FALSE(irq_matrix_bit_used(vector_matrix, 0, oldvec));
	KEXPECT_TRUE(per_cpu(vector_irq, 0)[oldvec] == VECTOR_UNUSED);

	/* Back online; the vector slots were left alone. */
	lock_vector_lock();
	irq_matrix_online(vector_matrix);
	unlock_vector_lock();

	irq_domain_free_irqs((unsigned int)irq, 1);
	per_cpu(vector_irq, 0)[newvec] = VECTOR_UNUSED;
}

/* A device vector whose descriptor has no flow handler is still acknowledged. */
KTEST(vector, bad_irq_acknowledged)
{
	KASSERT_TRUE(apic_read(APIC_SPIV) & APIC_SPIV_APIC_ENABLED);
	int irq = alloc_vector_irq(cpumask_of(0), nullptr);

	KASSERT_GE(irq, NR_IRQS_LEGACY);
	struct irq_desc *desc = irq_to_desc((unsigned int)irq);
	KEXPECT_TRUE(desc->handle_irq == handle_bad_irq);
	unsigned int vector = irqd_cfg(&desc->irq_data)->vector;

	__apic_send_IPI_self((int)vector);
	local_irq_enable();
	for (int i = 0; i < 1000000 && !READ_ONCE(desc->tot_count); i++)
		cpu_relax();
	local_irq_disable();
	KEXPECT_EQ(desc->tot_count, 1ul);
	KEXPECT_EQ(apic_read(APIC_ISR + (vector / 32) * 0x10) & (1u << (vector % 32)), 0u);
	irq_domain_free_irqs((unsigned int)irq, 1);
	per_cpu(vector_irq, 0)[vector] = VECTOR_UNUSED;
}

/* A three-level hierarchy whose outermost activation fails is deactivated down to the root. */
static int act_calls[3], deact_calls[3];
static int fake_alloc(struct irq_domain *dom, unsigned int virq, unsigned int nr, void *arg)
{
	(void)dom; (void)virq; (void)nr; (void)arg;
	return 0;
}
template <int level, int result>
static int fake_activate(struct irq_domain *dom, struct irq_data *irqd, bool reserve)
{
	(void)dom; (void)irqd; (void)reserve;
	act_calls[level]++;
	return result;
}
template <int level>
static void fake_deactivate(struct irq_domain *dom, struct irq_data *irqd)
{
	(void)dom; (void)irqd;
	deact_calls[level]++;
}

KTEST(vector, activate_failure_unwinds_hierarchy)
{
	static const struct irq_domain_ops root_ops = {
		.alloc = fake_alloc, .activate = fake_activate<0, 0>,
		.deactivate = fake_deactivate<0>,
	};
	static const struct irq_domain_ops mid_ops = {
		.alloc = fake_alloc, .activate = fake_activate<1, 0>,
		.deactivate = fake_deactivate<1>,
	};
	static const struct irq_domain_ops outer_ops = {
		.alloc = fake_alloc, .activate = fake_activate<2, -ENOSPC>,
		.deactivate = fake_deactivate<2>,
	};
	struct irq_domain *root = irq_domain_create_hierarchy(nullptr, 0, 0, nullptr, &root_ops,
							      nullptr);
	struct irq_domain *mid = irq_domain_create_hierarchy(root, 0, 0, nullptr, &mid_ops, nullptr);
	struct irq_domain *outer = irq_domain_create_hierarchy(mid, 0, 0, nullptr, &outer_ops,
							       nullptr);
	KASSERT_TRUE(root && mid && outer);
	int irq = __irq_domain_alloc_irqs(outer, -1, 1, 0, nullptr, false, nullptr);
	KASSERT_GE(irq, NR_IRQS_LEGACY);

	memset(act_calls, 0, sizeof(act_calls));
	memset(deact_calls, 0, sizeof(deact_calls));
	struct irq_data *d = irq_get_irq_data((unsigned int)irq);
	KEXPECT_EQ(irq_domain_activate_irq(d, false), -ENOSPC);
	KEXPECT_FALSE(irqd_is_activated(d));
	KEXPECT_EQ(act_calls[0], 1);
	KEXPECT_EQ(act_calls[1], 1);
	KEXPECT_EQ(act_calls[2], 1);
	KEXPECT_EQ(deact_calls[0], 1);
	KEXPECT_EQ(deact_calls[1], 1);
	KEXPECT_EQ(deact_calls[2], 0);

	irq_domain_free_irqs((unsigned int)irq, 1);
	irq_domain_remove(outer);
	irq_domain_remove(mid);
	irq_domain_remove(root);
}

/* Descriptor ranges that would wrap around are refused. */
KTEST(vector, irq_desc_range_bounds)
{
	int irq = irq_alloc_descs(-1, NR_IRQS_LEGACY, 1, 0);

	KASSERT_GE(irq, NR_IRQS_LEGACY);
	irq_free_descs((unsigned int)irq, ~0u);
	KEXPECT_TRUE(irq_to_desc((unsigned int)irq) != nullptr);
	KEXPECT_EQ(irq_alloc_descs(-1, 0, NR_IRQS + 1, 0), -ENOSPC);
	KEXPECT_EQ(irq_alloc_descs(-1, 0, ~0u, 0), -ENOSPC);
	irq_free_descs((unsigned int)irq, 1);
	KEXPECT_TRUE(irq_to_desc((unsigned int)irq) == nullptr);
}

/* Only the vector domain itself may be an "any"-token MSI parent. */
KTEST(vector, msi_parent_must_be_vector_domain)
{
	struct irq_chip chip = {};
	struct msi_domain_info mi = {};
	struct irq_domain child = {}, other = {};

	other.bus_token = DOMAIN_BUS_ANY;
	other.msi_parent_ops = &x86_vector_msi_parent_ops;
	child.parent = x86_vector_domain;
	mi.chip = &chip;
	mi.bus_token = DOMAIN_BUS_PCI_DEVICE_MSI;
	ktest_capture_start();
	KEXPECT_FALSE(x86_init_dev_msi_info(nullptr, &child, &other, &mi));
	ktest_capture_stop();
	KEXPECT_TRUE(chip.irq_set_affinity == nullptr);
}

/* An IO-APIC unregistered and registered again at the same GSI base is accepted. */
KTEST(vector, ioapic_reregister_same_gsi_base)
{
	KASSERT_GE(nr_ioapics, 1);
	KASSERT_EQ(ioapics[0].gsi_config.gsi_base, 0u);
	struct ioapic saved = ioapics[0];
	size_t area = sizeof(struct IO_APIC_route_entry) * (size_t)saved.nr_registers;

	KEXPECT_EQ(mp_unregister_ioapic(0), 0);
	KEXPECT_EQ(ioapics[0].nr_registers, 0);
	KEXPECT_EQ(mp_register_ioapic(saved.mp_config.apicid, saved.mp_config.apicaddr, 0,
				      &saved.irqdomain_cfg), 0);
	KEXPECT_EQ(ioapics[0].nr_registers, saved.nr_registers);
	KEXPECT_EQ(ioapics[0].gsi_config.gsi_end, saved.gsi_config.gsi_end);
	KEXPECT_EQ(mpc_ioapic_addr(0), saved.mp_config.apicaddr);
	/* The save area went with the unregistration: a new one. */
	if (!ioapics[0].saved_registers)
		ioapics[0].saved_registers = (struct IO_APIC_route_entry *)kzalloc(area, GFP_KERNEL);
	KEXPECT_TRUE(ioapics[0].saved_registers != nullptr);
	KEXPECT_EQ(save_ioapic_entries(), 0);
}
