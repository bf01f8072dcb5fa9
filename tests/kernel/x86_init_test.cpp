/* The platform set-up tables' defaults on a plain PC. */
#include <norvu/errno.h>
#include <norvu/ktest.h>
#include <arch/setup.h>
#include <arch/x86_init.h>

KTEST(x86_init, acpi_root_pointer_lives_in_the_boot_parameters)
{
	u64 saved = boot_params.acpi_rsdp_addr;

	KEXPECT_EQ(x86_init.acpi.get_root_pointer(), saved);
	x86_init.acpi.set_root_pointer(0xe0000);
	KEXPECT_EQ(boot_params.acpi_rsdp_addr, 0xe0000ull);
	KEXPECT_EQ(x86_init.acpi.get_root_pointer(), 0xe0000ull);
	x86_init.acpi.set_root_pointer(saved);
	KEXPECT_EQ(boot_params.acpi_rsdp_addr, saved);
}

KTEST(x86_init, defaults_do_nothing_and_the_clock_cannot_be_set)
{
	KEXPECT_EQ(x86_platform.set_wallclock(nullptr), -EINVAL);
	KEXPECT_EQ(x86_init.hyper.init_platform, x86_init_noop);
	KEXPECT_EQ(x86_init.oem.arch_setup, x86_init_noop);
	KEXPECT_EQ(x86_init.mpparse.setup_ioapic_ids, x86_init_noop);
	KEXPECT_EQ(x86_cpuinit.early_percpu_clock_init, x86_init_noop);
	KEXPECT_EQ(x86_platform.hyper.pin_vcpu, x86_op_int_noop);
	x86_init.hyper.guest_late_init();
	x86_platform.hyper.pin_vcpu(0);
}
