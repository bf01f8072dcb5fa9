/*
 * The first C++ code on the 64-bit path: clear .bss, run the constructors, take a copy of the
 * boot parameters and the command line, and hand over to start_kernel.
 */
#include <norvu/kernel.h>
#include <norvu/init.h>
#include <norvu/string.h>
#include <arch/bootparam.h>
#include <arch/page_types.h>
#include <arch/sections.h>
#include <arch/setup.h>

static void __init clear_bss(void)
{
	memset(__bss_start, 0, (unsigned long)__bss_stop - (unsigned long)__bss_start);
}

static void __init do_ctors(void)
{
	for (initcall_ctor_t *fn = __init_array_start; fn < __init_array_end; fn++)
		(*fn)();
}

static unsigned long get_cmd_line_ptr(void)
{
	unsigned long cmd_line_ptr = boot_params.hdr.cmd_line_ptr;

	cmd_line_ptr |= (u64)boot_params.ext_cmd_line_ptr << 32;
	return cmd_line_ptr;
}

static void __init copy_bootdata(const char *real_mode_data)
{
	memcpy(&boot_params, real_mode_data, sizeof(boot_params));

	unsigned long cmd_line_ptr = get_cmd_line_ptr();
	if (cmd_line_ptr && cmd_line_ptr < EARLY_DIRECT_MAP_SIZE - COMMAND_LINE_SIZE) {
		const char *command_line = (const char *)__va(cmd_line_ptr);

		memcpy(boot_command_line, command_line, COMMAND_LINE_SIZE);
		boot_command_line[COMMAND_LINE_SIZE - 1] = '\0';
	}
}

asmlinkage void __init x86_64_start_kernel(char *real_mode_data)
{
	clear_bss();
	do_ctors();
	early_serial_console_init();
	copy_bootdata((const char *)__va(real_mode_data));
	x86_64_start_reservations(real_mode_data);
}

void __init x86_64_start_reservations(char *real_mode_data)
{
	/* A boot loader that entered elsewhere may not have had its data copied yet. */
	if (!boot_params.hdr.version)
		copy_bootdata((const char *)__va(real_mode_data));

	start_kernel();
}
