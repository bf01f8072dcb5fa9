/*
 * The local APIC: the installed driver object through which every register access, EOI and
 * inter-processor interrupt goes, the global APIC state, the set-up entry points of the boot
 * and secondary CPUs, the timer clock event operations and the x2APIC switch.
 */
#pragma once

#include <norvu/types.h>
#include <norvu/compiler.h>
#include <norvu/init.h>
#include <arch/apicdef.h>

struct cpumask;
struct pt_regs;
struct clock_event_device;
struct msi_msg;

/* ---- Global state ---------------------------------------------------------------------- */

#define APIC_QUIET	0
#define APIC_VERBOSE	1
#define APIC_DEBUG	2

extern int apic_verbosity;
extern int apic_extnmi;
#define APIC_EXTNMI_BSP		0
#define APIC_EXTNMI_ALL		1
#define APIC_EXTNMI_NONE	2

extern int disable_apic_timer;
extern int local_apic_timer_c2_ok;
extern bool apic_is_disabled;
extern int pic_mode;
extern unsigned int lapic_timer_period;
extern unsigned long mp_lapic_addr;
extern int smp_found_config;
extern u32 boot_cpu_physical_apicid;
extern u32 boot_cpu_apic_version;
extern unsigned int num_processors;
extern unsigned int irq_err_count;

enum apic_intr_mode_id {
	APIC_PIC,
	APIC_VIRTUAL_WIRE,
	APIC_VIRTUAL_WIRE_NO_CONFIG,
	APIC_SYMMETRIC_IO,
	APIC_SYMMETRIC_IO_NO_ROUTING,
};
extern enum apic_intr_mode_id apic_intr_mode;

enum x2apic_state_id {
	X2APIC_OFF,
	X2APIC_DISABLED,
	X2APIC_ON,
	X2APIC_ON_LOCKED,
};
extern int x2apic_mode;
extern int x2apic_state;
extern int x2apic_phys;
extern u32 x2apic_max_apicid;

/* Printing at the APIC verbosity levels. */
#define apic_printk(v, s, a...)					\
	do {							\
		if ((v) <= apic_verbosity)			\
			printk(s, ##a);				\
	} while (0)
#define apic_pr_verbose(fmt, ...)	apic_printk(APIC_VERBOSE, KERN_INFO fmt, ##__VA_ARGS__)
#define apic_pr_debug(fmt, ...)		apic_printk(APIC_DEBUG, KERN_DEBUG fmt, ##__VA_ARGS__)
#define apic_pr_debug_cont(fmt, ...)	apic_printk(APIC_DEBUG, KERN_CONT fmt, ##__VA_ARGS__)

/* ---- The APIC driver ------------------------------------------------------------------- */

struct apic {
	/* Hot path operations first. */
	void	(*eoi)(void);
	void	(*native_eoi)(void);
	void	(*write)(u32 reg, u32 v);
	u32	(*read)(u32 reg);

	void	(*wait_icr_idle)(void);
	u32	(*safe_wait_icr_idle)(void);

	void	(*send_IPI)(int cpu, int vector);
	void	(*send_IPI_mask)(const struct cpumask *mask, int vector);
	void	(*send_IPI_mask_allbutself)(const struct cpumask *msk, int vec);
	void	(*send_IPI_allbutself)(int vector);
	void	(*send_IPI_all)(int vector);
	void	(*send_IPI_self)(int vector);

	u32	disable_esr		: 1,
		dest_mode_logical	: 1,
		x2apic_set_max_apicid	: 1,
		nmi_to_offline_cpu	: 1;

	u32	(*calc_dest_apicid)(unsigned int cpu);

	u64	(*icr_read)(void);
	void	(*icr_write)(u32 low, u32 high);

	u32	max_apic_id;

	int	(*probe)(void);
	void	(*setup)(void);
	void	(*teardown)(void);
	int	(*acpi_madt_oem_check)(char *oem_id, char *oem_table_id);

	void	(*init_apic_ldr)(void);
	u32	(*cpu_present_to_apicid)(int mps_cpu);

	u32	(*get_apic_id)(u32 id);

	int	(*wakeup_secondary_cpu)(u32 apicid, unsigned long start_eip, unsigned int cpu);
	int	(*wakeup_secondary_cpu_64)(u32 apicid, unsigned long start_eip, unsigned int cpu);

	void	(*update_vector)(unsigned int cpu, unsigned int vector, bool set);

	const char *name;
};

/* The installed driver. */
extern struct apic *apic;
extern struct apic apic_noop;

/* The built-in drivers, in probe order (a null-terminated table). */
extern struct apic *const __apicdrivers[];

/* Platform overrides applied whenever a driver is installed. */
struct apic_override {
	void	(*eoi)(void);
	void	(*native_eoi)(void);
	void	(*write)(u32 reg, u32 v);
	u32	(*read)(u32 reg);
	void	(*send_IPI)(int cpu, int vector);
	void	(*send_IPI_mask)(const struct cpumask *mask, int vector);
	void	(*send_IPI_mask_allbutself)(const struct cpumask *msk, int vec);
	void	(*send_IPI_allbutself)(int vector);
	void	(*send_IPI_all)(int vector);
	void	(*send_IPI_self)(int vector);
	u64	(*icr_read)(void);
	void	(*icr_write)(u32 low, u32 high);
	int	(*wakeup_secondary_cpu)(u32 apicid, unsigned long start_eip, unsigned int cpu);
	int	(*wakeup_secondary_cpu_64)(u32 apicid, unsigned long start_eip, unsigned int cpu);
};
extern struct apic_override __x86_apic_override;

void apic_install_driver(struct apic *driver);
void x86_64_probe_apic(void);
int default_acpi_madt_oem_check(char *oem_id, char *oem_table_id);
void x2apic_set_max_apicid(u32 val);

/* Register access and IPIs through the installed driver. */
static inline u32 apic_read(u32 reg)		{ return apic->read(reg); }
static inline void apic_write(u32 reg, u32 val)	{ apic->write(reg, val); }
static inline void apic_eoi(void)		{ apic->eoi(); }
static inline void apic_native_eoi(void)	{ apic->native_eoi(); }
static inline u64 apic_icr_read(void)		{ return apic->icr_read(); }
static inline void apic_icr_write(u32 low, u32 high) { apic->icr_write(low, high); }
static inline void apic_wait_icr_idle(void)	{ if (apic->wait_icr_idle) apic->wait_icr_idle(); }
static inline u32 safe_apic_wait_icr_idle(void)
{
	return apic->safe_wait_icr_idle ? apic->safe_wait_icr_idle() : 0;
}
static inline void __apic_send_IPI(int cpu, int vector)	{ apic->send_IPI(cpu, vector); }
static inline void __apic_send_IPI_mask(const struct cpumask *mask, int vector)
{
	apic->send_IPI_mask(mask, vector);
}
static inline void __apic_send_IPI_mask_allbutself(const struct cpumask *mask, int vector)
{
	apic->send_IPI_mask_allbutself(mask, vector);
}
static inline void __apic_send_IPI_allbutself(int vector) { apic->send_IPI_allbutself(vector); }
static inline void __apic_send_IPI_all(int vector)	{ apic->send_IPI_all(vector); }
static inline void __apic_send_IPI_self(int vector)	{ apic->send_IPI_self(vector); }

/* Memory-mapped (xAPIC) access. */
void native_apic_mem_write(u32 reg, u32 v);
u32 native_apic_mem_read(u32 reg);
void native_apic_mem_eoi(void);
void native_apic_icr_write(u32 low, u32 id);
u64 native_apic_icr_read(void);
void apic_mem_wait_icr_idle(void);
u32 apic_mem_wait_icr_idle_timeout(void);

/* x2APIC (MSR) access. */
void native_apic_msr_write(u32 reg, u32 v);
u32 native_apic_msr_read(u32 reg);
void native_apic_msr_eoi(void);
u64 native_x2apic_icr_read(void);
void native_x2apic_icr_write(u32 low, u32 id);
void native_x2apic_wait_icr_idle(void);
u32 native_safe_x2apic_wait_icr_idle(void);
/* x2APIC register offset -> MSR; offsets that x2APIC ignores on write. */
bool x2apic_reg_write_ignored(u32 reg);

/* Common driver helpers. */
u32 apic_default_calc_apicid(unsigned int cpu);
u32 apic_flat_calc_apicid(unsigned int cpu);
u32 default_cpu_present_to_apicid(int mps_cpu);
void apic_send_nmi_to_offline_cpu(unsigned int cpu);

/* xAPIC IPI senders of the physical flat driver. */
void __default_send_IPI_shortcut(unsigned int shortcut, int vector);
void __default_send_IPI_dest_field(unsigned int mask, int vector, unsigned int dest);
void default_send_IPI_single_phys(int cpu, int vector);
void default_send_IPI_mask_sequence_phys(const struct cpumask *mask, int vector);
void default_send_IPI_mask_allbutself_phys(const struct cpumask *mask, int vector);
void default_send_IPI_allbutself(int vector);
void default_send_IPI_all(int vector);
void default_send_IPI_self(int vector);
/* The ICR command word of an IPI: NMI delivery for vector 2, else the fixed vector. */
static inline constexpr u32 __prepare_ICR(unsigned int shortcut, int vector, unsigned int dest)
{
	u32 icr = shortcut | dest;

	if (vector == 2 /* NMI_VECTOR */)
		icr |= APIC_DM_NMI;
	else
		icr |= APIC_DM_FIXED | (u32)vector;
	return icr;
}

/* x2APIC senders. */
void __x2apic_send_IPI_dest(unsigned int apicid, int vector, unsigned int dest);
void __x2apic_send_IPI_shorthand(int vector, u32 which);
void x2apic_send_IPI_all(int vector);
void x2apic_send_IPI_allbutself(int vector);
void x2apic_send_IPI_self(int vector);
u32 x2apic_get_apic_id(u32 id);
/* The logical x2APIC ID of an APIC ID: cluster (ID >> 4) in the high half, 1 << (ID & 0xF). */
static inline constexpr u32 x2apic_logical_id(u32 apicid)
{
	return ((apicid >> 4) << 16) | (1u << (apicid & 0xF));
}
static_assert(x2apic_logical_id(0x23) == 0x00020008);
/* Driver-level test hooks of the cluster driver. */
int x2apic_prepare_cpu(unsigned int cpu);
int x2apic_dead_cpu(unsigned int dead_cpu);
u32 x2apic_calc_apicid(unsigned int cpu);
extern u32 *x86_cpu_to_logical_apicid;
unsigned int x2apic_cluster_send_walk(struct cpumask *tmpmsk, const u32 *logical_ids,
				      const struct cpumask *(*cluster_of)(unsigned int cpu),
				      int vector);
extern struct apic apic_physflat, apic_x2apic_phys, apic_x2apic_cluster;
/* Physical mode required by the firmware (FADT flag). */
int x2apic_phys_pkg_required(void);

/* The ICR write hook for senders: tests may catch the writes of a driver. */
extern void (*x2apic_icr_write_hook)(u32 low, u32 id);

/* ---- Set-up ---------------------------------------------------------------------------- */

void check_x2apic(void);
void enable_IR_x2apic(void);
void x2apic_setup(void);
int x2apic_enabled(void);
bool x2apic_hw_locked(void);
void __init init_apic_mappings(void);
void register_lapic_address(unsigned long address);
void __init apic_intr_mode_select(void);
void __init apic_intr_mode_init(void);
void __init init_bsp_APIC(void);
void setup_local_APIC(void);
void lapic_setup_esr(void);
void apic_ap_setup(void);
void apic_soft_disable(void);
bool apic_accessible(void);
void apic_read_boot_cpu_id(bool x2apic);
u32 xapic_read_boot_apic_id(void);
u32 apic_deadline_min_microcode(u8 vendor, u8 family, u8 model, u8 stepping);
bool lapic_pm_delta_ok(unsigned long deltapm);
extern int virt_ext_dest_id;
void clear_local_APIC(void);
int lapic_get_maxlvt(void);
u32 read_apic_id(void);
int setup_APIC_eilvt(u8 offset, u8 vector, u8 msg_type, u8 mask);
void lapic_eilvt_reset_for_test(void);
u32 x86_msi_msg_get_destid(struct msi_msg *msg, bool extid);
int apic_is_clustered_box(void);

/* ---- Timer ----------------------------------------------------------------------------- */

void setup_boot_APIC_clock(void);
void setup_secondary_APIC_clock(void);
void setup_APIC_timer(void);
int lapic_next_event(unsigned long delta, struct clock_event_device *evt);
int lapic_next_deadline(unsigned long delta, struct clock_event_device *evt);
int lapic_timer_shutdown(struct clock_event_device *evt);
int lapic_timer_set_periodic(struct clock_event_device *evt);
int lapic_timer_set_oneshot(struct clock_event_device *evt);
void lapic_timer_broadcast(const struct cpumask *mask);
void lapic_update_tsc_freq(void);
/* This CPU's local timer device. */
struct clock_event_device *lapic_this_cpu_event(void);

/* ---- Interrupt bodies (entered through the system-vector entry) ------------------------- */

void __sysvec_apic_timer_interrupt(struct pt_regs *regs);
void __sysvec_error_interrupt(struct pt_regs *regs);
void handle_spurious_interrupt(u8 vector);

/* Per-CPU counters kept by the handlers above (also read by /proc/interrupts). */
unsigned int lapic_timer_irqs(unsigned int cpu);
unsigned int lapic_spurious_count(unsigned int cpu);
