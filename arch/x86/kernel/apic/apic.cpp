/*
 * The local APIC of each CPU: the interrupt-mode choice at boot, the per-CPU set-up (task
 * priority, stale in-service bits, spurious vector, LINT0/LINT1 wiring, error reporting), the
 * x2APIC switch, the AMD extended LVT entries, the APIC timer with its calibration and its
 * clock event operations, and the timer, error and spurious interrupt bodies.
 */
#include <norvu/kernel.h>
#include <norvu/acpi.h>
#include <norvu/atomic.h>
#include <norvu/bitmap.h>
#include <norvu/bug.h>
#include <norvu/clockchips.h>
#include <norvu/cpumask.h>
#include <norvu/errno.h>
#include <norvu/init.h>
#include <norvu/irqflags.h>
#include <norvu/jiffies.h>
#include <norvu/percpu.h>
#include <norvu/printk.h>
#include <norvu/smp.h>
#include <norvu/string.h>
#include <arch/irq_regs.h>
#include <arch/cpufeature.h>
#include <arch/delay.h>
#include <norvu/io.h>
#include <arch/fixmap.h>
#include <arch/hw_irq.h>
#include <arch/i8259.h>
#include <arch/io_apic.h>
#include <arch/irq_remapping.h>
#include <arch/irq_vectors.h>
#include <arch/msr.h>
#include <arch/processor.h>
#include <arch/time.h>
#include <arch/topology.h>
#include <arch/tsc.h>
#include <arch/x86_init.h>
#include "local.h"

/* ---- Global state ----------------------------------------------------------------------- */

int apic_verbosity;
int apic_extnmi = APIC_EXTNMI_BSP;
int disable_apic_timer;
int local_apic_timer_c2_ok;
bool apic_is_disabled;
int pic_mode;
enum apic_intr_mode_id apic_intr_mode;
unsigned int lapic_timer_period;
unsigned long mp_lapic_addr;
int smp_found_config;
u32 boot_cpu_physical_apicid = BAD_APICID;
u32 boot_cpu_apic_version;
unsigned int num_processors;
unsigned int irq_err_count;

int x2apic_mode;
int x2apic_state;
int virt_ext_dest_id;

/* The LVT values reserved for the extended entries, system-wide; 0 = unassigned. */
static atomic_t eilvt_offsets[APIC_EILVT_NR_MAX];

static DEFINE_PER_CPU(struct clock_event_device, lapic_events);
static DEFINE_PER_CPU(unsigned int, apic_timer_irqs);
static DEFINE_PER_CPU(unsigned int, irq_spurious_count);

unsigned int lapic_timer_irqs(unsigned int cpu)
{
	return per_cpu(apic_timer_irqs, cpu);
}

unsigned int lapic_spurious_count(unsigned int cpu)
{
	return per_cpu(irq_spurious_count, cpu);
}

struct clock_event_device *lapic_this_cpu_event(void)
{
	return this_cpu_ptr(&lapic_events);
}

/* ---- Boot options ----------------------------------------------------------------------- */

static int __init apic_set_verbosity(char *arg)
{
	if (!arg) {
		ioapic_is_disabled = false;
		return 0;
	}

	if (strcmp("debug", arg) == 0)
		apic_verbosity = APIC_DEBUG;
	else if (strcmp("verbose", arg) == 0)
		apic_verbosity = APIC_VERBOSE;
	else {
		pr_warn("APIC Verbosity level %s not recognised use apic=verbose or apic=debug\n",
			arg);
		return -EINVAL;
	}
	return 0;
}
early_param("apic", apic_set_verbosity);

static int __init apic_set_extnmi(char *arg)
{
	if (!arg)
		return -EINVAL;

	if (!strncmp("all", arg, 3))
		apic_extnmi = APIC_EXTNMI_ALL;
	else if (!strncmp("none", arg, 4))
		apic_extnmi = APIC_EXTNMI_NONE;
	else if (!strncmp("bsp", arg, 3))
		apic_extnmi = APIC_EXTNMI_BSP;
	else {
		pr_warn("Unknown external NMI delivery mode `%s' ignored\n", arg);
		return -EINVAL;
	}
	return 0;
}
early_param("apic_extnmi", apic_set_extnmi);

static int __init parse_disable_apic_timer(char *arg)
{
	disable_apic_timer = 1;
	return 0;
}
early_param("noapictimer", parse_disable_apic_timer);

static int __init parse_nolapic_timer(char *arg)
{
	disable_apic_timer = 1;
	return 0;
}
early_param("nolapic_timer", parse_nolapic_timer);

static int __init parse_lapic_timer_c2_ok(char *arg)
{
	local_apic_timer_c2_ok = 1;
	return 0;
}
early_param("lapic_timer_c2_ok", parse_lapic_timer_c2_ok);

static int __init parse_nolapic(char *arg)
{
	apic_is_disabled = true;
	setup_clear_cpu_cap(X86_FEATURE_APIC);
	return 0;
}
early_param("nolapic", parse_nolapic);

static int __init parse_lapic(char *arg)
{
	if (arg && !strncmp(arg, "notscdeadline", 13))
		setup_clear_cpu_cap(X86_FEATURE_TSC_DEADLINE_TIMER);
	return 0;
}
early_param("lapic", parse_lapic);

/* "apicpmtimer" (calibrate against the PM timer) is "notsc": the TSC code reads it. */

/* ---- Small helpers ---------------------------------------------------------------------- */

static inline bool lapic_is_integrated(void)
{
	return true;	/* every 64-bit processor has an integrated local APIC */
}

int lapic_get_maxlvt(void)
{
	return lapic_is_integrated() ? (int)GET_APIC_MAXLVT(apic_read(APIC_LVR)) : 2;
}

u32 read_apic_id(void)
{
	u32 reg = apic_read(APIC_ID);

	return apic->get_apic_id(reg);
}

u32 x86_msi_msg_get_destid(struct msi_msg *msg, bool extid)
{
	u32 lo = ((const u32 *)msg)[0];
	u32 hi = ((const u32 *)msg)[1];
	u32 dest = (lo >> 12) & 0xFF;

	if (extid)
		dest |= hi & 0xFFFFFF00;
	return dest;
}

/* The multi-chassis DMI table has one row, "IBM System Summit2"; without DMI nothing matches. */
static int multi_checked;
static int multi;

int apic_is_clustered_box(void)
{
	if (!multi_checked)
		multi_checked = 1;
	return multi;
}

/* ---- x2APIC ----------------------------------------------------------------------------- */

int x2apic_enabled(void)
{
	u64 msr;

	if (!boot_cpu_has(X86_FEATURE_X2APIC))
		return 0;
	if (rdmsrq_safe(MSR_IA32_APICBASE, &msr))
		return 0;
	return (msr & X2APIC_ENABLE) != 0;
}

bool x2apic_hw_locked(void)
{
	u64 x86_arch_cap_msr;
	u64 msr;

	x86_arch_cap_msr = 0;
	if (boot_cpu_has(X86_FEATURE_ARCH_CAPABILITIES) &&
	    rdmsrq_safe(MSR_IA32_ARCH_CAPABILITIES, &x86_arch_cap_msr))
		x86_arch_cap_msr = 0;
	if (x86_arch_cap_msr & ARCH_CAP_XAPIC_DISABLE) {
		rdmsrq(MSR_IA32_XAPIC_DISABLE_STATUS, msr);
		return (msr & LEGACY_XAPIC_DISABLED);
	}
	return false;
}

static bool x2apic_enabled_printed, x2apic_disabled_printed;

static void __x2apic_disable(void)
{
	u64 msr;

	if (!boot_cpu_has(X86_FEATURE_APIC))
		return;

	rdmsrq(MSR_IA32_APICBASE, msr);
	if (!(msr & X2APIC_ENABLE))
		return;
	/* Disable xapic and x2apic first and then reenable xapic mode */
	wrmsrq(MSR_IA32_APICBASE, msr & ~(X2APIC_ENABLE | MSR_IA32_APICBASE_ENABLE));
	wrmsrq(MSR_IA32_APICBASE, msr & ~X2APIC_ENABLE);
	if (!x2apic_disabled_printed) {
		x2apic_disabled_printed = true;
		pr_info("x2apic disabled\n");
	}
}

static void __x2apic_enable(void)
{
	u64 msr;

	rdmsrq(MSR_IA32_APICBASE, msr);
	if (msr & X2APIC_ENABLE)
		return;
	wrmsrq(MSR_IA32_APICBASE, msr | X2APIC_ENABLE);
	if (!x2apic_enabled_printed) {
		x2apic_enabled_printed = true;
		pr_info("x2apic enabled\n");
	}
}

static int __init setup_nox2apic(char *str)
{
	if (x2apic_enabled()) {
		u64 apicid;

		rdmsrq(APIC_X2APIC_ID_MSR, apicid);
		if (apicid >= 255) {
			pr_warn("Apicid: %08x, cannot enforce nox2apic\n", (u32)apicid);
			return 0;
		}
		if (x2apic_hw_locked()) {
			pr_warn("APIC locked in x2apic mode, can't disable\n");
			return 0;
		}
		pr_warn("x2apic already enabled.\n");
		__x2apic_disable();
	}
	setup_clear_cpu_cap(X86_FEATURE_X2APIC);
	x2apic_state = X2APIC_DISABLED;
	x2apic_mode = 0;
	return 0;
}
early_param("nox2apic", setup_nox2apic);

/* Called from cpu_init() to enable x2apic on (secondary) cpus */
void x2apic_setup(void)
{
	/* Try to make the AP's APIC state match that of the BSP. */
	if (x2apic_state == X2APIC_ON_LOCKED) {
		__x2apic_enable();
		return;
	}
	/*
	 * A locked AP while the BSP is unlocked: turning its x2APIC off would fault (#GP on the
	 * base MSR write), so it stays in x2APIC mode.
	 */
	if (x2apic_hw_locked()) {
		pr_warn("x2apic lock mismatch between BSP and AP.\n");
		__x2apic_enable();
		return;
	}
	if (x2apic_state != X2APIC_ON) {
		__x2apic_disable();
		return;
	}
	__x2apic_enable();
}

static void __init x2apic_disable(void)
{
	u32 x2apic_id;

	if (x2apic_state < X2APIC_ON)
		return;

	x2apic_id = read_apic_id();
	if (x2apic_id >= 255)
		panic("Cannot disable x2apic, id: %08x\n", x2apic_id);

	if (x2apic_state == X2APIC_ON_LOCKED) {
		pr_warn("Cannot disable locked x2apic, id: %08x\n", x2apic_id);
		return;
	}

	__x2apic_disable();

	x2apic_mode = 0;
	x2apic_state = X2APIC_DISABLED;

	/* Don't reconfigure the xAPIC mapping if the APIC is disabled. */
	if (!apic_is_disabled)
		register_lapic_address(mp_lapic_addr);
}

static __init void x2apic_enable(void)
{
	if (x2apic_state != X2APIC_OFF)
		return;

	x2apic_mode = 1;
	x2apic_state = X2APIC_ON;
	__x2apic_enable();
}

static __init void try_to_enable_x2apic(int remap_mode)
{
	if (x2apic_state == X2APIC_DISABLED)
		return;

	if (remap_mode != IRQ_REMAP_X2APIC_MODE) {
		u32 apic_limit = 255;

		/*
		 * Using X2APIC without IR is not architecturally supported on bare metal: only a
		 * hypervisor can say that it works without remapping.
		 */
		if (!x86_init.hyper.x2apic_available || !x86_init.hyper.x2apic_available()) {
			pr_info("x2apic: IRQ remapping doesn't support X2APIC mode\n");
			x2apic_disable();
			return;
		}

		/* With extended destination IDs the hypervisor reaches 32768 CPUs without IR. */
		if (x86_init.hyper.msi_ext_dest_id && x86_init.hyper.msi_ext_dest_id()) {
			virt_ext_dest_id = 1;
			apic_limit = 32767;
		}

		/* Without remapping, only physical mode reaches every CPU. */
		x2apic_set_max_apicid(apic_limit);
		x2apic_phys = 1;
	}
	x2apic_enable();
}

void __init check_x2apic(void)
{
	if (x2apic_enabled()) {
		pr_info("x2apic: enabled by BIOS, switching to x2apic ops\n");
		x2apic_mode = 1;
		if (x2apic_hw_locked())
			x2apic_state = X2APIC_ON_LOCKED;
		else
			x2apic_state = X2APIC_ON;
		apic_read_boot_cpu_id(true);
	} else if (!boot_cpu_has(X86_FEATURE_X2APIC)) {
		x2apic_state = X2APIC_DISABLED;
	}
}

void __init enable_IR_x2apic(void)
{
	unsigned long flags;
	int ret, ir_stat;

	if (ioapic_is_disabled) {
		pr_info("Not enabling interrupt remapping due to skipped IO-APIC setup\n");
		return;
	}

	ir_stat = irq_remapping_prepare();
	if (ir_stat < 0 && !boot_cpu_has(X86_FEATURE_X2APIC))
		return;

	ret = save_ioapic_entries();
	if (ret) {
		pr_info("Saving IO-APIC state failed: %d\n", ret);
		return;
	}

	local_irq_save(flags);
	legacy_pic->mask_all();
	mask_ioapic_entries();

	/* If irq_remapping_prepare() succeeded, try to enable it */
	if (ir_stat >= 0)
		ir_stat = irq_remapping_enable();
	/* ir_stat contains the remap mode or an error code */
	try_to_enable_x2apic(ir_stat);

	if (ir_stat < 0)
		restore_ioapic_entries();
	legacy_pic->restore_mask();
	local_irq_restore(flags);
}

/* ---- Mappings and the boot CPU's APIC ID ------------------------------------------------ */

/*
 * Intel processors whose TSC-deadline timer needs a minimum microcode revision: family 6
 * model, stepping range and revision (0 = never disabled).
 */
struct deadline_erratum {
	u8 model;
	u8 stepping_lo, stepping_hi;	/* 0..15 for any stepping */
	u32 min_rev;
};

static const struct deadline_erratum deadline_match[] = {
	{ 0x3F, 2, 2, 0x3a },
	{ 0x3F, 4, 4, 0x0f },
	{ 0x4F, 0, 15, 0x0b000020 },
	{ 0x56, 2, 2, 0x00000011 },
	{ 0x56, 3, 3, 0x0700000e },
	{ 0x56, 4, 4, 0x0f00000c },
	{ 0x56, 5, 5, 0x0e000003 },
	{ 0x55, 3, 3, 0x01000136 },
	{ 0x55, 4, 4, 0x02000014 },
	{ 0x55, 5, 15, 0 },
	{ 0x3C, 0, 15, 0x22 },
	{ 0x45, 0, 15, 0x20 },
	{ 0x46, 0, 15, 0x17 },
	{ 0x3D, 0, 15, 0x25 },
	{ 0x47, 0, 15, 0x17 },
	{ 0x4E, 0, 15, 0xb2 },
	{ 0x5E, 0, 15, 0xb2 },
	{ 0x8E, 0, 15, 0x52 },
	{ 0x9E, 0, 15, 0x52 },
};

/* The minimum microcode for this model and stepping, or 0 when it has no erratum. */
u32 apic_deadline_min_microcode(u8 vendor, u8 family, u8 model, u8 stepping)
{
	if (vendor != X86_VENDOR_INTEL || family != 6)
		return 0;
	for (const struct deadline_erratum &m : deadline_match)
		if (m.model == model && stepping >= m.stepping_lo && stepping <= m.stepping_hi)
			return m.min_rev;
	return 0;
}

static __init bool apic_validate_deadline_timer(void)
{
	u32 rev;

	if (!boot_cpu_has(X86_FEATURE_TSC_DEADLINE_TIMER))
		return false;

	/* XEN_PV does not support it, but be paranoia about it */
	if (boot_cpu_has(X86_FEATURE_HYPERVISOR))
		return true;

	rev = apic_deadline_min_microcode(boot_cpu_data.x86_vendor, boot_cpu_data.x86,
					  boot_cpu_data.x86_model, boot_cpu_data.x86_stepping);
	if (!rev || boot_cpu_data.microcode >= rev)
		return true;

	setup_clear_cpu_cap(X86_FEATURE_TSC_DEADLINE_TIMER);
	pr_err("[Firmware Bug]: TSC_DEADLINE disabled due to Errata; "
	       "please update microcode to version: 0x%x (or later)\n", rev);
	return false;
}

/*
 * The xAPIC ID register holds the ID in its top byte.  It is decoded here rather than by the
 * installed driver: the MP table and the no-configuration paths map the APIC while the no-op
 * driver (whose IDs all read 0) is still installed.
 */
u32 xapic_read_boot_apic_id(void)
{
	return (native_apic_mem_read(APIC_ID) >> 24) & 0xFF;
}

/* The boot CPU's APIC ID and version, registered with the topology code. */
void apic_read_boot_cpu_id(bool x2apic)
{
	u32 apic_id, apic_version;

	if (x2apic) {
		u64 id, ver;

		rdmsrq(APIC_X2APIC_ID_MSR, id);
		rdmsrq(apic_reg_to_msr(APIC_LVR), ver);
		apic_id = (u32)id;
		apic_version = GET_APIC_VERSION((u32)ver);
	} else {
		apic_id = xapic_read_boot_apic_id();
		apic_version = GET_APIC_VERSION(native_apic_mem_read(APIC_LVR));
	}

	boot_cpu_physical_apicid = apic_id;
	boot_cpu_apic_version = apic_version;
	topology_register_boot_apic(apic_id);
}

void register_lapic_address(unsigned long address)
{
	/* This may be called again with the same address: map once more, harmlessly. */
	mp_lapic_addr = address;

	if (!x2apic_mode) {
		__set_fixmap(FIX_APIC_BASE, address, PAGE_KERNEL_NOCACHE);
		apic_pr_verbose("mapped APIC to %16lx (%16lx)\n", APIC_BASE, address);
	}
	if (boot_cpu_physical_apicid == BAD_APICID)
		apic_read_boot_cpu_id(x2apic_mode);
}

/* Is the local APIC there at all, after "nolapic" and the firmware's word? */
static bool __init detect_init_APIC(void)
{
	if (!boot_cpu_has(X86_FEATURE_APIC)) {
		pr_info("No local APIC present\n");
		return false;
	}
	return true;
}

void __init init_apic_mappings(void)
{
	if (apic_validate_deadline_timer())
		pr_info("TSC deadline timer available\n");

	if (x2apic_mode)
		return;

	if (!smp_found_config) {
		if (!detect_init_APIC()) {
			pr_info("APIC: disable apic facility\n");
			apic_install_driver(&apic_noop);
			return;
		}
		register_lapic_address(APIC_DEFAULT_PHYS_BASE);
	}
}

/* ---- Interrupt mode --------------------------------------------------------------------- */

static int __init __apic_intr_mode_select(void)
{
	/* Check kernel option */
	if (apic_is_disabled) {
		pr_info("APIC disabled via kernel command line\n");
		return APIC_PIC;
	}

	/* Check BIOS */
	if (!boot_cpu_has(X86_FEATURE_APIC)) {
		apic_is_disabled = true;
		pr_info("APIC disabled by BIOS\n");
		return APIC_PIC;
	}

	/* Check MP table or ACPI MADT configuration */
	if (!smp_found_config) {
		disable_ioapic_support();
		if (!acpi_lapic) {
			pr_info("APIC: ACPI MADT or MP tables are not detected\n");
			return APIC_VIRTUAL_WIRE_NO_CONFIG;
		}
		return APIC_VIRTUAL_WIRE;
	}

	/* If SMP should be disabled, then really disable it! */
	if (!setup_max_cpus) {
		pr_info("APIC: SMP mode deactivated\n");
		return APIC_SYMMETRIC_IO_NO_ROUTING;
	}

	return APIC_SYMMETRIC_IO;
}

/* Select the interrupt delivery mode for the BSP */
void __init apic_intr_mode_select(void)
{
	apic_intr_mode = (enum apic_intr_mode_id)__apic_intr_mode_select();
}

/*
 * An initial setup of the virtual wire mode: the APIC is software-enabled with LINT0 as
 * ExtINT and LINT1 as NMI, so that the 8259's interrupts still arrive until the interrupt
 * mode is set up.
 */
void __init init_bsp_APIC(void)
{
	u32 value;

	/*
	 * Don't do the setup now if we have a SMP BIOS as the through-I/O-APIC virtual wire
	 * mode might be active.
	 */
	if (smp_found_config || !boot_cpu_has(X86_FEATURE_APIC))
		return;

	/* Do not trust the local APIC being empty at bootup. */
	clear_local_APIC();

	/* Enable APIC. */
	value = apic_read(APIC_SPIV);
	value &= ~APIC_VECTOR_MASK;
	value |= APIC_SPIV_APIC_ENABLED;
	value |= SPURIOUS_APIC_VECTOR;
	apic_write(APIC_SPIV, value);

	/* Set up the virtual wire mode. */
	apic_write(APIC_LVT0, APIC_DM_EXTINT);
	apic_write(APIC_LVT1, APIC_DM_NMI);
}

static void apic_bsp_setup(bool upmode);

void __init apic_intr_mode_init(void)
{
	bool upmode = false;

	switch (apic_intr_mode) {
	case APIC_PIC:
		pr_info("APIC: Keep in PIC mode(8259)\n");
		return;
	case APIC_VIRTUAL_WIRE:
		pr_info("APIC: Switch to virtual wire mode setup\n");
		break;
	case APIC_VIRTUAL_WIRE_NO_CONFIG:
		pr_info("APIC: Switch to virtual wire mode setup with no configuration\n");
		upmode = true;
		break;
	case APIC_SYMMETRIC_IO:
		pr_info("APIC: Switch to symmetric I/O mode setup\n");
		break;
	case APIC_SYMMETRIC_IO_NO_ROUTING:
		pr_info("APIC: Switch to symmetric I/O mode setup in no SMP routine\n");
		break;
	}

	x86_64_probe_apic();

	if (x86_platform.apic_post_init)
		x86_platform.apic_post_init();

	apic_bsp_setup(upmode);
}

static void __init apic_bsp_setup(bool upmode)
{
	/*
	 * Without a configuration only the boot CPU's APIC is present: it is the only one the
	 * topology code registered (from the APIC itself), so there is nothing to clear.
	 */
	(void)upmode;
	setup_local_APIC();

	/* The IO-APIC routing is set up by the IO-APIC code once it programs entries. */
	lapic_setup_esr();
	irq_remap_enable_fault_handling();
	lapic_update_legacy_vectors();
}

/*
 * Neighbours that do not exist yet: machine-check CMCI banks (nothing to re-check), the AMD
 * E400 C1E idle quirk (no idle driver) and the APIC power-management state (no suspend).
 */
static inline void cmci_recheck(void) { }
static inline void amd_e400_c1e_apic_setup(void) { }

/* ---- Per-CPU set-up --------------------------------------------------------------------- */

/* Clear the local APIC's LVT entries and counters (masked), as firmware may leave anything. */
void clear_local_APIC(void)
{
	int maxlvt;
	u32 v;

	if (!apic_accessible())
		return;

	maxlvt = lapic_get_maxlvt();
	/* Masking an LVT entry can trigger a local APIC error if the vector is zero: mask LVTERR first. */
	if (maxlvt >= 3) {
		v = ERROR_APIC_VECTOR;
		apic_write(APIC_LVTERR, v | APIC_LVT_MASKED);
	}
	v = apic_read(APIC_LVTT);
	apic_write(APIC_LVTT, v | APIC_LVT_MASKED);
	v = apic_read(APIC_LVT0);
	apic_write(APIC_LVT0, v | APIC_LVT_MASKED);
	v = apic_read(APIC_LVT1);
	apic_write(APIC_LVT1, v | APIC_LVT_MASKED);
	if (maxlvt >= 4) {
		v = apic_read(APIC_LVTPC);
		apic_write(APIC_LVTPC, v | APIC_LVT_MASKED);
	}

	apic_write(APIC_LVTT, APIC_LVT_MASKED);
	apic_write(APIC_LVT0, APIC_LVT_MASKED);
	apic_write(APIC_LVT1, APIC_LVT_MASKED);
	if (maxlvt >= 3)
		apic_write(APIC_LVTERR, APIC_LVT_MASKED);
	if (maxlvt >= 4)
		apic_write(APIC_LVTPC, APIC_LVT_MASKED);

	/* Clean APIC state for the other OS: */
	if (maxlvt > 3)		/* Due to the Pentium erratum 3AP. */
		apic_write(APIC_ESR, 0);
	apic_read(APIC_ESR);
}

void apic_soft_disable(void)
{
	u32 value;

	clear_local_APIC();

	/* Soft disable APIC (implies clearing of registers for 82489DX!). */
	value = apic_read(APIC_SPIV);
	value &= ~APIC_SPIV_APIC_ENABLED;
	apic_write(APIC_SPIV, value);
}

/* The APIC registers can be touched: an APIC exists and a driver is installed. */
bool apic_accessible(void)
{
	return !apic_is_disabled && apic != &apic_noop;
}

/* Read the eight 32-bit registers from @base into a 256-bit mask; true when any bit is set. */
static bool apic_read_bitmap(u32 base, unsigned long *bits)
{
	bool any = false;

	bitmap_zero(bits, 256);
	for (int i = 0; i < APIC_ISR_NR; i++) {
		u32 v = apic_read(base + (u32)i * 0x10);

		bits[(i * 32) / BITS_PER_LONG] |= (unsigned long)v << ((i * 32) % BITS_PER_LONG);
		if (v)
			any = true;
	}
	return any;
}

static void apic_pending_intr_clear(void)
{
	DECLARE_BITMAP(isr, 256);
	DECLARE_BITMAP(irr, 256);
	unsigned int bit;

	/* An ISR bit left from before: acknowledge once per bit, then see what is left. */
	if (apic_read_bitmap(APIC_ISR, isr)) {
		for_each_set_bit(bit, isr, 256)
			apic_eoi();
		if (apic_read_bitmap(APIC_ISR, isr))
			pr_warn("APIC: Stale ISR: %256pb\n", isr);
	}

	if (apic_read_bitmap(APIC_IRR, irr))
		pr_warn("APIC: Stale IRR: %256pb\n", irr);
}

void setup_local_APIC(void)
{
	int cpu = smp_processor_id();
	u32 value;

	if (apic_is_disabled) {
		disable_ioapic_support();
		return;
	}

	if (apic->setup)
		apic->setup();

	/*
	 * If this comes from kexec/kcrash the APIC might be enabled in SPIV: soft disable it
	 * before doing further initialization.
	 */
	value = apic_read(APIC_SPIV);
	value &= ~APIC_SPIV_APIC_ENABLED;
	apic_write(APIC_SPIV, value);

	/* Intel recommends to set DFR, LDR and TPR before enabling an APIC. */
	if (apic->init_apic_ldr)
		apic->init_apic_ldr();

	/*
	 * Set Task Priority to 'accept all except vectors 0-31', so that no device interrupt
	 * is blocked by priority.
	 */
	value = apic_read(APIC_TASKPRI);
	value &= ~APIC_TPRI_MASK;
	value |= 0x10;
	apic_write(APIC_TASKPRI, value);

	/* Clear any stale ISR/IRR bits. */
	apic_pending_intr_clear();

	/* Now that we are all set up, enable the APIC. */
	value = apic_read(APIC_SPIV);
	value &= ~APIC_VECTOR_MASK;
	value |= APIC_SPIV_APIC_ENABLED;
	value |= SPURIOUS_APIC_VECTOR;
	apic_write(APIC_SPIV, value);

	/* The performance-counter entry stays masked until perf events exist. */
	apic_write(APIC_LVTPC, APIC_DM_NMI | APIC_LVT_MASKED);

	/*
	 * Set up LVT0: only the boot CPU keeps ExtINT, and only when firmware left it unmasked,
	 * or PIC mode is used, or there is no IO-APIC.
	 */
	value = apic_read(APIC_LVT0) & APIC_LVT_MASKED;
	if (!cpu && (pic_mode || !value || ioapic_is_disabled)) {
		value = APIC_DM_EXTINT;
		apic_pr_verbose("Enabled ExtINT on CPU#%d\n", cpu);
	} else {
		value = APIC_DM_EXTINT | APIC_LVT_MASKED;
		apic_pr_verbose("Masked ExtINT on CPU#%d\n", cpu);
	}
	apic_write(APIC_LVT0, value);

	/* Only the BSP sees the LINT1 NMI signal by default, as "apic_extnmi" says. */
	if ((!cpu && apic_extnmi != APIC_EXTNMI_NONE) || apic_extnmi == APIC_EXTNMI_ALL)
		value = APIC_DM_NMI;
	else
		value = APIC_DM_NMI | APIC_LVT_MASKED;
	apic_write(APIC_LVT1, value);

	/* Recheck CMCI information after local APIC is up on CPU #0 */
	if (!cpu)
		cmci_recheck();
}

void lapic_setup_esr(void)
{
	u32 oldvalue, value, maxlvt;

	if (!lapic_is_integrated()) {
		pr_info("No ESR for 82489DX.\n");
		return;
	}

	if (apic->disable_esr) {
		/* Something untraceable is creating bad interrupts on secondary quads. */
		pr_info("Leaving ESR disabled.\n");
		return;
	}

	maxlvt = (u32)lapic_get_maxlvt();
	if (maxlvt > 3)		/* Due to the Pentium erratum 3AP. */
		apic_write(APIC_ESR, 0);
	oldvalue = apic_read(APIC_ESR);

	/* Enables sending errors */
	value = ERROR_APIC_VECTOR;
	apic_write(APIC_LVTERR, value);

	/* Spec says clear errors after enabling vector. */
	if (maxlvt > 3)
		apic_write(APIC_ESR, 0);
	value = apic_read(APIC_ESR);
	if (value != oldvalue)
		apic_pr_verbose("ESR value before enabling vector: 0x%08x  after: 0x%08x\n",
				oldvalue, value);
}

void apic_ap_setup(void)
{
	setup_local_APIC();
	lapic_setup_esr();
}

/* ---- Extended LVT entries --------------------------------------------------------------- */

/*
 * An LVT entry may be changed when it is masked, when the new value is the mask bit alone
 * (just masking it), or when only its mask bit would change.
 */
static inline bool eilvt_entry_is_changeable(unsigned int old, unsigned int new_)
{
	return (old & APIC_EILVT_MASKED) || (new_ == APIC_EILVT_MASKED) ||
	       ((new_ & ~APIC_EILVT_MASKED) == old);
}

static unsigned int reserve_eilvt_offset(int offset, unsigned int new_)
{
	unsigned int rsvd, vector;

	if (offset >= APIC_EILVT_NR_MAX)
		return ~0U;

	rsvd = (unsigned int)atomic_read(&eilvt_offsets[offset]);
	do {
		vector = rsvd & ~APIC_EILVT_MASKED;	/* 0: unassigned */
		if (vector && !eilvt_entry_is_changeable(vector, new_))
			/* may not change if vectors are different */
			return rsvd;
	} while (!atomic_try_cmpxchg(&eilvt_offsets[offset], (int *)&rsvd, (int)new_));

	rsvd = new_ & ~APIC_EILVT_MASKED;
	if (rsvd && rsvd != vector)
		pr_info("LVT offset %d assigned for vector 0x%02x\n", offset, rsvd);

	return new_;
}

int setup_APIC_eilvt(u8 offset, u8 vector, u8 msg_type, u8 mask)
{
	unsigned long reg = APIC_EILVTn(offset);
	unsigned int new_, old, reserved;

	new_ = ((unsigned int)mask << 16) | ((unsigned int)msg_type << 8) | vector;
	old = offset < APIC_EILVT_NR_MAX ? apic_read((u32)reg) : 0;
	reserved = reserve_eilvt_offset(offset, new_);

	if (reserved != new_) {
		pr_err("[Firmware Bug]: cpu %d, try to use APIC%lX (LVT offset %d) for vector 0x%x, but the register is already in use for vector 0x%x on another cpu\n",
		       smp_processor_id(), reg, offset, new_, reserved);
		return -EINVAL;
	}

	if (!eilvt_entry_is_changeable(old, new_)) {
		pr_err("[Firmware Bug]: cpu %d, try to use APIC%lX (LVT offset %d) for vector 0x%x, but the register is already in use for vector 0x%x on this cpu\n",
		       smp_processor_id(), reg, offset, new_, old);
		return -EBUSY;
	}

	apic_write((u32)reg, new_);

	return 0;
}

void lapic_eilvt_reset_for_test(void)
{
	for (atomic_t &o : eilvt_offsets)
		atomic_set(&o, 0);
}

/* ---- The timer -------------------------------------------------------------------------- */

#define APIC_DIVISOR		16
#define TSC_DIVISOR		8
#define LAPIC_CAL_LOOPS		(HZ / 10)

/* Timer programming by the clock event operations. */
static void __setup_APIC_LVTT(unsigned int clocks, int oneshot, int irqen)
{
	unsigned int lvtt_value, tmp_value;

	lvtt_value = LOCAL_TIMER_VECTOR;
	if (!oneshot)
		lvtt_value |= APIC_LVT_TIMER_PERIODIC;
	else if (boot_cpu_has(X86_FEATURE_TSC_DEADLINE_TIMER))
		lvtt_value |= APIC_LVT_TIMER_TSCDEADLINE;

	if (!irqen)
		lvtt_value |= APIC_LVT_MASKED;

	apic_write(APIC_LVTT, lvtt_value);

	if (lvtt_value & APIC_LVT_TIMER_TSCDEADLINE) {
		/* Order the LVTT write before any later deadline MSR write. */
		__asm__ __volatile__("mfence" : : : "memory");
		return;
	}

	/* Divide PICLK by 16 */
	tmp_value = apic_read(APIC_TDCR);
	apic_write(APIC_TDCR, (tmp_value & ~(APIC_TDR_DIV_1 | APIC_TDR_DIV_TMBASE)) |
			      APIC_TDR_DIV_16);

	if (!oneshot)
		apic_write(APIC_TMICT, clocks / APIC_DIVISOR);
}

int lapic_next_event(unsigned long delta, struct clock_event_device *evt)
{
	apic_write(APIC_TMICT, (u32)delta);
	return 0;
}

int lapic_next_deadline(unsigned long delta, struct clock_event_device *evt)
{
	u64 tsc;

	/* This MSR is special and need a special fence: */
	__asm__ __volatile__("mfence; lfence" : : : "memory");
	tsc = rdtsc();
	wrmsrq(MSR_IA32_TSC_DEADLINE, tsc + ((u64)delta * TSC_DIVISOR));
	return 0;
}

int lapic_timer_shutdown(struct clock_event_device *evt)
{
	unsigned int v;

	/* Lapic used as dummy for broadcast ? */
	if (evt->features & CLOCK_EVT_FEAT_DUMMY)
		return 0;

	v = apic_read(APIC_LVTT);
	v |= (APIC_LVT_MASKED | LOCAL_TIMER_VECTOR);
	apic_write(APIC_LVTT, v);

	/* The deadline mode is cleared through its MSR, the counting modes by their count. */
	if (v & APIC_LVT_TIMER_TSCDEADLINE)
		wrmsrq(MSR_IA32_TSC_DEADLINE, 0);
	else
		apic_write(APIC_TMICT, 0);
	return 0;
}

static inline int lapic_timer_set_periodic_oneshot(struct clock_event_device *evt, bool oneshot)
{
	/* Lapic used as dummy for broadcast ? */
	if (evt->features & CLOCK_EVT_FEAT_DUMMY)
		return 0;

	__setup_APIC_LVTT(lapic_timer_period, oneshot, 1);
	return 0;
}

int lapic_timer_set_periodic(struct clock_event_device *evt)
{
	return lapic_timer_set_periodic_oneshot(evt, false);
}

int lapic_timer_set_oneshot(struct clock_event_device *evt)
{
	return lapic_timer_set_periodic_oneshot(evt, true);
}

/* Local APIC timer broadcast function */
void lapic_timer_broadcast(const struct cpumask *mask)
{
	__apic_send_IPI_mask(mask, LOCAL_TIMER_VECTOR);
}

/* The local APIC timer template used by each CPU. */
static struct clock_event_device lapic_clockevent = {
	.event_handler			= nullptr,
	.set_next_event			= lapic_next_event,
	.set_next_ktime			= nullptr,
	.next_event			= 0,
	.max_delta_ns			= 0,
	.min_delta_ns			= 0,
	.mult				= 1,
	.shift				= 32,
	.state_use_accessors		= CLOCK_EVT_STATE_DETACHED,
	.features			= CLOCK_EVT_FEAT_PERIODIC | CLOCK_EVT_FEAT_ONESHOT |
					  CLOCK_EVT_FEAT_C3STOP | CLOCK_EVT_FEAT_DUMMY,
	.retries			= 0,
	.set_state_periodic		= lapic_timer_set_periodic,
	.set_state_oneshot		= lapic_timer_set_oneshot,
	.set_state_oneshot_stopped	= lapic_timer_shutdown,
	.set_state_shutdown		= lapic_timer_shutdown,
	.tick_resume			= nullptr,
	.broadcast			= lapic_timer_broadcast,
	.suspend			= nullptr,
	.resume				= nullptr,
	.min_delta_ticks		= 0,
	.max_delta_ticks		= 0,
	.name				= "lapic",
	.rating				= 100,
	.irq				= -1,
	.bound_on			= 0,
	.cpumask			= nullptr,
	.list				= {},
	.owner				= nullptr,
};

/* Set up the local APIC timer of this CPU. */
void setup_APIC_timer(void)
{
	struct clock_event_device *levt = this_cpu_ptr(&lapic_events);

	if (boot_cpu_has(X86_FEATURE_ARAT)) {
		lapic_clockevent.features &= ~CLOCK_EVT_FEAT_C3STOP;
		/* Make LAPIC timer preferable over percpu HPET */
		lapic_clockevent.rating = 150;
	}

	memcpy(levt, &lapic_clockevent, sizeof(*levt));
	levt->cpumask = cpumask_of(smp_processor_id());

	if (boot_cpu_has(X86_FEATURE_TSC_DEADLINE_TIMER)) {
		levt->name = "lapic-deadline";
		levt->features &= ~(CLOCK_EVT_FEAT_PERIODIC | CLOCK_EVT_FEAT_DUMMY);
		levt->set_next_event = lapic_next_deadline;
		clockevents_config_and_register(levt, tsc_khz * (1000 / TSC_DIVISOR), 0xF, ~0UL);
	} else {
		clockevents_register_device(levt);
	}

	if (apic->update_vector)
		apic->update_vector((unsigned int)smp_processor_id(), LOCAL_TIMER_VECTOR, true);
}

/* The TSC-deadline devices follow a new tsc_khz. */
void lapic_update_tsc_freq(void)
{
	int cpu;

	if (!boot_cpu_has(X86_FEATURE_TSC_DEADLINE_TIMER))
		return;
	for_each_online_cpu(cpu) {
		struct clock_event_device *levt = &per_cpu(lapic_events, cpu);

		if (levt->set_next_event == lapic_next_deadline)
			clockevents_update_freq(levt, tsc_khz * (1000 / TSC_DIVISOR));
	}
}

/* Calibration scratch: touched by the boot CPU alone. */
static int lapic_cal_loops = -1;
static long lapic_cal_t1, lapic_cal_t2;
static unsigned long long lapic_cal_tsc1, lapic_cal_tsc2;
static unsigned long lapic_cal_pm1, lapic_cal_pm2;
static unsigned long lapic_cal_j1, lapic_cal_j2;

/* The PM timer, or 0 when the machine has none. */
static unsigned long lapic_cal_pm_read(void)
{
	return pmtmr_ioport ? acpi_pm_read_early() : 0;
}

/* Temporary interrupt handler and polled calibration function. */
static void lapic_cal_handler(struct clock_event_device *dev)
{
	unsigned long long tsc = 0;
	long tapic = (long)apic_read(APIC_TMCCT);
	unsigned long pm = lapic_cal_pm_read();

	if (boot_cpu_has(X86_FEATURE_TSC))
		tsc = rdtsc();

	switch (lapic_cal_loops++) {
	case 0:
		lapic_cal_t1 = tapic;
		lapic_cal_tsc1 = tsc;
		lapic_cal_pm1 = pm;
		lapic_cal_j1 = jiffies;
		break;

	case LAPIC_CAL_LOOPS:
		lapic_cal_t2 = tapic;
		lapic_cal_tsc2 = tsc;
		if (pm < lapic_cal_pm1)
			pm += ACPI_PM_MASK + 1;	/* the 24-bit counter wrapped */
		lapic_cal_pm2 = pm;
		lapic_cal_j2 = jiffies;
		break;
	}
}

/* The PM-timer window: 100 ms of 3579545 Hz, plus or minus 3579 ticks, both ends excluded. */
#define PMTMR_EXPECTED_RATE	((LAPIC_CAL_LOOPS * PMTMR_TICKS_PER_SEC) / HZ)

bool lapic_pm_delta_ok(unsigned long deltapm)
{
	unsigned long mult_lo = PMTMR_EXPECTED_RATE - PMTMR_EXPECTED_RATE / 100;
	unsigned long mult_hi = PMTMR_EXPECTED_RATE + PMTMR_EXPECTED_RATE / 100;

	return deltapm > mult_lo && deltapm < mult_hi;
}

static int __init calibrate_by_pmtimer(u32 deltapm, long *delta, long *deltatsc)
{
	const long pm_100ms = PMTMR_TICKS_PER_SEC / 10;
	unsigned long mult;
	u64 res;

	/* Check, if the PM timer is available */
	if (!deltapm)
		return -1;

	/* ns per PM tick, scaled by 2^22 */
	mult = (unsigned long)((1000000000ULL << 22) / PMTMR_TICKS_PER_SEC);

	apic_pr_verbose("... PM-Timer delta = %u\n", deltapm);

	if (lapic_pm_delta_ok(deltapm)) {
		apic_pr_verbose("... PM-Timer result ok\n");
		return 0;
	}

	res = (((u64)deltapm) * mult) >> 22;
	res /= 1000000;	/* ns -> ms */
	pr_warn("APIC calibration not consistent with PM-Timer: %ldms instead of 100ms\n",
		(long)res);

	/* Correct the lapic counter value */
	res = (((u64)(*delta)) * pm_100ms);
	res /= deltapm;
	pr_info("APIC delta adjusted to PM-Timer: %lu (%ld)\n", (unsigned long)res, *delta);
	*delta = (long)res;

	/* Correct the tsc counter value */
	if (boot_cpu_has(X86_FEATURE_TSC)) {
		res = (((u64)(*deltatsc)) * pm_100ms);
		res /= deltapm;
		apic_pr_verbose("TSC delta adjusted to PM-Timer: %lu (%ld)\n",
				(unsigned long)res, *deltatsc);
		*deltatsc = (long)res;
	}

	return 0;
}

static int __init lapic_init_clockevent(void)
{
	if (!lapic_timer_period)
		return -1;

	/* Calculate the scaled math multiplication factor */
	lapic_clockevent.mult = (u32)(((u64)(lapic_timer_period / APIC_DIVISOR) <<
				      lapic_clockevent.shift) / (NSEC_PER_SEC / HZ));
	lapic_clockevent.max_delta_ns = clockevent_delta2ns(0x7FFFFFFF, &lapic_clockevent);
	lapic_clockevent.max_delta_ticks = 0x7FFFFFFF;
	lapic_clockevent.min_delta_ns = clockevent_delta2ns(0xF, &lapic_clockevent);
	lapic_clockevent.min_delta_ticks = 0xF;

	return 0;
}

/* Wait for the next 1 ms step of the calibration: the TSC when its rate is known, else jiffies. */
static __init void lapic_cal_wait(u64 *tsc_mark, unsigned long *j_mark)
{
	if (tsc_khz) {
		u64 deadline = *tsc_mark + tsc_khz;

		while (rdtsc() < deadline)
			cpu_relax();
		*tsc_mark = deadline;
	} else {
		unsigned long j = *j_mark;

		while (jiffies == j)
			cpu_relax();
		*j_mark = jiffies;
	}
}

/* Bound of the verification run: a second of TSC cycles, or a busy-loop count. */
static bool __init lapic_verify_timer(struct clock_event_device *levt)
{
	unsigned long flags;
	u64 start = rdtsc(), limit = tsc_khz ? (u64)tsc_khz * 1000 : 0;
	unsigned long spins = 0;
	unsigned long jif_start;

	apic_pr_verbose("... verify APIC timer\n");

	/* The interrupts are needed for the run and for nothing else. */
	local_irq_save(flags);
	levt->event_handler = lapic_cal_handler;
	lapic_cal_loops = -1;
	lapic_timer_set_periodic(levt);
	local_irq_enable();
	while (lapic_cal_loops <= LAPIC_CAL_LOOPS) {
		cpu_relax();
		/* A timer that never fires must not hang the boot. */
		if (limit ? rdtsc() - start > limit : ++spins > 500000000UL)
			break;
	}
	local_irq_disable();
	lapic_timer_shutdown(levt);
	levt->event_handler = nullptr;
	local_irq_restore(flags);

	jif_start = lapic_cal_j2 - lapic_cal_j1;
	apic_pr_verbose("... jiffies delta = %lu\n", jif_start);

	/* Check, if the jiffies result is consistent */
	if (lapic_cal_loops > LAPIC_CAL_LOOPS && jif_start >= LAPIC_CAL_LOOPS - 2 &&
	    jif_start <= LAPIC_CAL_LOOPS + 2) {
		apic_pr_verbose("... jiffies result ok\n");
		return true;
	}
	levt->features |= CLOCK_EVT_FEAT_DUMMY;
	return false;
}

static int __init calibrate_APIC_clock(void)
{
	struct clock_event_device *levt = this_cpu_ptr(&lapic_events);
	u64 tsc_mark = 0;
	unsigned long j_mark, flags;
	long delta, deltatsc;
	int pm_referenced = -1;

	/* The TSC-deadline timer needs no calibration. */
	if (boot_cpu_has(X86_FEATURE_TSC_DEADLINE_TIMER))
		return 0;

	/* A period preset by a hypervisor or firmware. */
	if (!lapic_init_clockevent()) {
		apic_pr_verbose("lapic timer already calibrated %d\n", lapic_timer_period);
		return 0;
	}

	apic_pr_verbose("Using local APIC timer interrupts. Calibrating APIC timer ...\n");

	/*
	 * The timer counts down from a large start value, masked, while the 100 ticks of
	 * reference time pass; its count is polled at each tick.
	 */
	local_irq_save(flags);

	__setup_APIC_LVTT(0xffffffff, 0, 0);
	apic_write(APIC_TMICT, 0x0FFFFFFF);	/* well below 2^31 - 1 */
	if (tsc_khz)
		tsc_mark = rdtsc();
	j_mark = jiffies;

	lapic_cal_loops = 0;
	while (lapic_cal_loops <= LAPIC_CAL_LOOPS) {
		lapic_cal_wait(&tsc_mark, &j_mark);
		lapic_cal_handler(nullptr);
	}

	local_irq_restore(flags);

	/* Build delta t1-t2 as apic timer counts down */
	delta = lapic_cal_t1 - lapic_cal_t2;
	apic_pr_verbose("... lapic delta = %ld\n", delta);

	deltatsc = (long)(lapic_cal_tsc2 - lapic_cal_tsc1);

	/* we trust the PM based calibration if possible */
	pm_referenced = !calibrate_by_pmtimer((u32)(lapic_cal_pm2 - lapic_cal_pm1), &delta,
					      &deltatsc);

	lapic_timer_period = (unsigned int)((delta * APIC_DIVISOR) / LAPIC_CAL_LOOPS);
	lapic_init_clockevent();

	apic_pr_verbose("..... delta %ld\n", delta);
	apic_pr_verbose("..... mult: %u\n", lapic_clockevent.mult);
	apic_pr_verbose("..... calibration result: %u\n", lapic_timer_period);

	if (boot_cpu_has(X86_FEATURE_TSC)) {
		apic_pr_verbose("..... CPU clock speed is %ld.%04ld MHz.\n",
				(deltatsc / LAPIC_CAL_LOOPS) / (1000000 / HZ),
				(deltatsc / LAPIC_CAL_LOOPS) % (1000000 / HZ));
	}

	apic_pr_verbose("..... host bus clock speed is %u.%04u MHz.\n",
			lapic_timer_period / (1000000 / HZ),
			lapic_timer_period % (1000000 / HZ));

	/* Do a sanity check on the APIC calibration result */
	if (lapic_timer_period < (1000000 / HZ)) {
		pr_warn("APIC frequency too slow, disabling apic timer\n");
		return -1;
	}

	levt->features &= ~CLOCK_EVT_FEAT_DUMMY;

	/*
	 * PM timer calibration failed or not turned on, so lets try APIC timer based
	 * calibration, if a global clockevent device is available.
	 */
	if (!pm_referenced && global_clock_event) {
		memcpy(levt, &lapic_clockevent, sizeof(*levt));
		levt->features &= ~CLOCK_EVT_FEAT_DUMMY;
		lapic_verify_timer(levt);
	}

	if (levt->features & CLOCK_EVT_FEAT_DUMMY) {
		pr_warn("APIC timer disabled due to verification failure\n");
		return -1;
	}

	return 0;
}

void __init setup_boot_APIC_clock(void)
{
	/* In PIC mode and without a configuration the system stays uniprocessor, timer-less. */
	if (apic_intr_mode == APIC_PIC || apic_intr_mode == APIC_VIRTUAL_WIRE_NO_CONFIG)
		return;

	/*
	 * The local apic timer can be disabled via the kernel commandline or from the CPU
	 * detection code.  Register the lapic timer as a dummy clock event source on SMP
	 * systems, so the broadcast mechanism is used.
	 */
	if (disable_apic_timer) {
		pr_info("Disabling APIC timer\n");
		/* No broadcast on UP ! */
		if (num_possible_cpus() > 1) {
			lapic_clockevent.mult = 1;
			setup_APIC_timer();
		}
		return;
	}

	if (calibrate_APIC_clock()) {
		/* No broadcast on UP ! */
		if (num_possible_cpus() > 1)
			setup_APIC_timer();
		return;
	}

	/*
	 * If nmi_watchdog is set to IO_APIC, we need the PIT/HPET going.  Otherwise register
	 * lapic as a dummy device.
	 */
	lapic_clockevent.features &= ~CLOCK_EVT_FEAT_DUMMY;

	/* Setup the lapic or request the broadcast */
	setup_APIC_timer();
	amd_e400_c1e_apic_setup();
}

void setup_secondary_APIC_clock(void)
{
	setup_APIC_timer();
	amd_e400_c1e_apic_setup();
}

/* ---- Interrupt bodies ------------------------------------------------------------------- */

/* The timer interrupt: this CPU's device runs its event handler. */
static void local_apic_timer_interrupt(void)
{
	struct clock_event_device *evt = this_cpu_ptr(&lapic_events);

	/*
	 * Normally we should not be here till LAPIC has been initialized but in some cases
	 * like kdump, its possible that there is a pending LAPIC timer interrupt from
	 * previous kernel's context and is delivered in new kernel the moment interrupts
	 * are enabled.
	 */
	if (!evt->event_handler) {
		pr_warn("Spurious LAPIC timer interrupt on cpu %d\n", smp_processor_id());
		/* Switch it off */
		lapic_timer_shutdown(evt);
		return;
	}

	this_cpu_inc(apic_timer_irqs);

	evt->event_handler(evt);
}

DEFINE_PER_CPU(struct pt_regs *, irq_regs);

void __sysvec_apic_timer_interrupt(struct pt_regs *regs)
{
	/* The tick reads the interrupted frame (user or kernel mode) through get_irq_regs(). */
	struct pt_regs *old_regs = set_irq_regs(regs);

	apic_eoi();
	local_apic_timer_interrupt();
	set_irq_regs(old_regs);
}

/* Spurious or unexpected vectors. */
void handle_spurious_interrupt(u8 vector)
{
	u32 v;

	this_cpu_inc(irq_spurious_count);

	/* If this is a spurious interrupt then do not acknowledge */
	if (vector == SPURIOUS_APIC_VECTOR) {
		/* See SDM vol 3 */
		pr_info("Spurious APIC interrupt (vector 0xFF) on CPU#%d, should never happen.\n",
			smp_processor_id());
		return;
	}

	/*
	 * If it is a vectored one, verify it's set in the ISR. If set, acknowledge it.
	 */
	v = apic_read(APIC_ISR + ((vector & ~0x1fu) >> 1));
	if (v & (1u << (vector & 0x1f))) {
		pr_info("Spurious interrupt (vector 0x%02x) on CPU#%d. Acked\n", vector,
			smp_processor_id());
		apic_eoi();
	} else {
		pr_info("Spurious interrupt (vector 0x%02x) on CPU#%d. Not pending!\n", vector,
			smp_processor_id());
	}
}

static const char *const error_interrupt_reason[] = {
	"Send CS error",		/* APIC Error Bit 0 */
	"Receive CS error",		/* APIC Error Bit 1 */
	"Send accept error",		/* APIC Error Bit 2 */
	"Receive accept error",		/* APIC Error Bit 3 */
	"Redirectable IPI",		/* APIC Error Bit 4 */
	"Send illegal vector",		/* APIC Error Bit 5 */
	"Received illegal vector",	/* APIC Error Bit 6 */
	"Illegal register address",	/* APIC Error Bit 7 */
};

/* This interrupt should never happen with our APIC/SMP architecture */
void __sysvec_error_interrupt(struct pt_regs *regs)
{
	u32 v, i = 0;

	/* First tickle the hardware, only then report what went on. -- REW */
	if (lapic_get_maxlvt() > 3)	/* Due to the Pentium erratum 3AP. */
		apic_write(APIC_ESR, 0);
	v = apic_read(APIC_ESR);
	apic_eoi();
	irq_err_count++;

	apic_pr_debug("APIC error on CPU%d: %02x", smp_processor_id(), v);

	v &= 0xff;
	while (v) {
		if (v & 0x1)
			apic_pr_debug_cont(" : %s", error_interrupt_reason[i]);
		i++;
		v >>= 1;
	}

	apic_pr_debug_cont("\n");
}
