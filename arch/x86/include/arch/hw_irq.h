/*
 * The architecture's view of interrupt vectors: the per-CPU vector table, the configuration
 * that child domains program into hardware, the per-CPU interrupt statistics and the vector
 * domain's services.
 */
#pragma once

#include <norvu/types.h>
#include <norvu/percpu.h>
#include <norvu/irq.h>
#include <norvu/list.h>
#include <arch/irq_vectors.h>

struct irq_desc;
struct irq_domain;
struct msi_msg;

/* Destination and vector of an interrupt: what IO-APIC entries and MSI messages carry. */
struct irq_cfg {
	unsigned int dest_apicid;
	unsigned int vector;
};

/* Markers of vector_irq slots that hold no descriptor. */
#define VECTOR_UNUSED		nullptr
#define VECTOR_SHUTDOWN		((struct irq_desc *)-1L)
#define VECTOR_RETRIGGERED	((struct irq_desc *)-2L)

typedef struct irq_desc *vector_irq_t[NR_VECTORS];
DECLARE_PER_CPU(vector_irq_t, vector_irq);

static inline bool irq_desc_valid(const struct irq_desc *desc)
{
	return desc && desc != VECTOR_SHUTDOWN && desc != VECTOR_RETRIGGERED;
}

/* Per-CPU interrupt statistics; the architecture lines of /proc/interrupts. */
typedef struct {
	u8 zph_cpu_l1tf_flush_l1d;
	unsigned int __nmi_count;
	unsigned int apic_timer_irqs;
	unsigned int irq_spurious_count;
	unsigned int icr_read_retry_count;
	unsigned int zph_posted_intr_ipis;
	unsigned int zph_posted_intr_wakeup_ipis;
	unsigned int zph_posted_intr_nested_ipis;
	unsigned int x86_platform_ipis;
	unsigned int apic_perf_irqs;
	unsigned int apic_irq_work_irqs;
	unsigned int irq_resched_count;
	unsigned int irq_call_count;
	unsigned int irq_tlb_count;
	unsigned int irq_thermal_count;
	unsigned int irq_threshold_count;
	unsigned int irq_deferred_error_count;
	unsigned int irq_hv_callback_count;
	unsigned int irq_hv_reenlightenment_count;
	unsigned int hyperv_stimer0_count;
	unsigned int posted_msi_notification_count;
} irq_cpustat_t;
DECLARE_PER_CPU(irq_cpustat_t, irq_stat);

#define inc_irq_stat(member)	this_cpu_inc(irq_stat.member)

/* The vector domain's data of one interrupt (its chip data). */
struct apic_chip_data {
	struct irq_cfg hw_irq_cfg;
	unsigned int vector;
	unsigned int prev_vector;
	unsigned int cpu;
	unsigned int prev_cpu;
	unsigned int irq;
	struct hlist_node clist;
	unsigned int move_in_progress : 1,
		     is_managed : 1,
		     can_reserve : 1,
		     has_reserved : 1;
};

/* The vector domain (vector.cpp). */
struct irq_alloc_info;
void init_irq_alloc_info(struct irq_alloc_info *info, const struct cpumask *mask);
struct apic_chip_data *irqd_apic_chip_data(struct irq_data *irqd);
/* Bitmap of the system vectors installed in the IDT (idt.cpp). */
extern unsigned long system_vectors[];
/* ISA interrupts routed through an IO-APIC (not the PIC). */
extern unsigned long io_apic_irqs;
int arch_early_ioapic_init(void);
/* Tests: the cleanup state of a CPU, running its cleanup now, and the IRR probe. */
struct timer_list;
struct vector_cleanup_view {
	bool queued;
	bool armed;
	unsigned long expires;
	struct timer_list *timer;	/* the CPU's cleanup timer */
};
void vector_cleanup_callback(struct timer_list *tmr);
struct vector_cleanup_view vector_cleanup_state(unsigned int cpu);
void vector_cleanup_run(unsigned int cpu);
extern bool (*vector_irr_hook)(unsigned int vector);
extern struct irq_domain *x86_vector_domain;
extern struct irq_matrix *vector_matrix;
struct irq_cfg *irq_cfg(unsigned int irq);
struct irq_cfg *irqd_cfg(struct irq_data *irq_data);
void lock_vector_lock(void);
void unlock_vector_lock(void);
void lapic_assign_system_vectors(void);
void lapic_assign_legacy_vector(unsigned int irq, bool replace);
void lapic_update_legacy_vectors(void);
void lapic_online(void);
void lapic_offline(void);
bool lapic_can_unplug_cpu(void);
void irq_complete_move(struct irq_cfg *cfg);
void vector_schedule_cleanup(struct irq_cfg *cfg);
void apic_ack_irq(struct irq_data *data);
void apic_ack_edge(struct irq_data *data);
void send_cleanup_vector(struct irq_cfg *cfg);
struct irq_fwspec;
bool x86_fwspec_is_ioapic(struct irq_fwspec *fwspec);
bool x86_fwspec_is_hpet(struct irq_fwspec *fwspec);
void __irq_msi_compose_msg(struct irq_cfg *cfg, struct msi_msg *msg, bool dmar);

/* Platform-IPI callback (vector 0xf7). */
extern void (*x86_platform_ipi_callback)(void);
/* The hypervisor's posted-interrupt wake-up handler (vector 0xf1). */
extern void (*zph_posted_intr_wakeup_handler)(void);

struct irq_desc *reevaluate_vector(int vector);

/* MSI parent (msi.cpp). */
struct device;
struct msi_domain_info;
struct msi_parent_ops;
typedef struct irq_alloc_info msi_alloc_info_t;
extern const struct msi_parent_ops x86_vector_msi_parent_ops;
extern struct irq_domain *x86_pci_msi_default_domain;
int x86_msi_prepare(struct irq_domain *domain, struct device *dev, int nvec,
		    msi_alloc_info_t *arg);
bool x86_init_dev_msi_info(struct device *dev, struct irq_domain *domain,
			   struct irq_domain *real_parent, struct msi_domain_info *info);
struct irq_domain *native_create_pci_msi_domain(void);
void x86_create_pci_msi_domain(void);
