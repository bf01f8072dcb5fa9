/*
 * The platform set-up tables with their defaults for a plain PC: no-op set-up steps, a
 * wall-clock setter that refuses, and the ACPI root pointer kept in the boot parameters.
 */
#include <norvu/errno.h>
#include <arch/setup.h>
#include <arch/x86_init.h>
#include <arch/apic.h>
#include <arch/time.h>
#include <arch/tsc.h>

void x86_init_noop(void)
{
}

void x86_op_int_noop(int cpu)
{
	(void)cpu;
}

/* For platforms whose clock cannot be set. */
int set_rtc_noop(const struct timespec64 *now)
{
	(void)now;
	return -EINVAL;
}

u64 x86_default_get_root_pointer(void)
{
	return boot_params.acpi_rsdp_addr;
}

void x86_default_set_root_pointer(u64 addr)
{
	boot_params.acpi_rsdp_addr = addr;
}

struct x86_init_ops x86_init = {
	.timers = {
		.setup_percpu_clockev = setup_boot_APIC_clock,
		.timer_init = hpet_time_init,
		.wallclock_init = x86_init_noop,
	},
	.mpparse = {
		.setup_ioapic_ids = x86_init_noop,
	},
	.oem = {
		.arch_setup = x86_init_noop,
	},
	.hyper = {
		.init_platform = x86_init_noop,
		.guest_late_init = x86_init_noop,
		.init_mem_mapping = x86_init_noop,
		.init_after_bootmem = x86_init_noop,
		.x2apic_available = nullptr,
		.msi_ext_dest_id = nullptr,
	},
	.acpi = {
		.get_root_pointer = x86_default_get_root_pointer,
		.set_root_pointer = x86_default_set_root_pointer,
	},
};

struct x86_cpuinit_ops x86_cpuinit = {
	.early_percpu_clock_init = x86_init_noop,
};

struct x86_platform_ops x86_platform = {
	.calibrate_cpu = native_calibrate_cpu_early,
	.calibrate_tsc = native_calibrate_tsc,
	.get_wallclock = mach_get_cmos_time,
	.set_wallclock = set_rtc_noop,
	.legacy = {
		.rtc = 1,
		.i8042 = 1,
		.reserve_bios_regions = 0,
	},
	.hyper = {
		.pin_vcpu = x86_op_int_noop,
	},
	.apic_post_init = nullptr,
};
