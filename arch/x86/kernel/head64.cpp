/*
 * The first C++ code on the 64-bit path: clear .bss, run the constructors, take a copy of the
 * boot parameters and the command line, drop the identity map, install the early exception
 * handlers and hand over to start_kernel.
 */
#include <norvu/kernel.h>
#include <norvu/init.h>
#include <norvu/string.h>
#include <arch/bootparam.h>
#include <arch/bootparam_utils.h>
#include <arch/extable.h>
#include <arch/page_types.h>
#include <arch/processor.h>
#include <arch/sections.h>
#include <arch/setup.h>
#include <arch/special_insns.h>
#include <arch/traps.h>

extern "C" unsigned long early_top_pgt[PTRS_PER_PGD];
extern "C" int early_recursion_flag;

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
	sanitize_boot_params(&boot_params);

	unsigned long cmd_line_ptr = get_cmd_line_ptr();
	if (cmd_line_ptr && cmd_line_ptr < EARLY_DIRECT_MAP_SIZE - COMMAND_LINE_SIZE) {
		const char *command_line = (const char *)__va(cmd_line_ptr);

		memcpy(boot_command_line, command_line, COMMAND_LINE_SIZE);
		boot_command_line[COMMAND_LINE_SIZE - 1] = '\0';
	}
}

/* The low identity map only served the switch to long mode: from now on low addresses fault. */
static void __init reset_early_page_tables(void)
{
	early_top_pgt[0] = 0;
	write_cr3(__read_cr3());
}

/*
 * An exception before the runtime IDT: a BUG or WARN site, or an instruction with a fix-up
 * (the MSR accessors probe this early); anything else stops the machine with what is known.
 */
void __init do_early_exception(struct pt_regs *regs, int trapnr)
{
	if (trapnr == X86_TRAP_UD && handle_bug(regs))
		return;
	if (fixup_exception(regs, trapnr, regs->orig_ax, trapnr == X86_TRAP_PF ? read_cr2() : 0))
		return;

	/* A second exception while reporting the first: no point in going on. */
	if (early_recursion_flag > 2)
		stop_this_cpu_forever();

	printk(KERN_EMERG "PANIC: early exception 0x%02x IP %lx:%lx error %lx cr2 0x%lx\n",
	       trapnr, regs->cs, regs->ip, regs->orig_ax, read_cr2());
	__show_regs(regs, true, KERN_EMERG);
	panic("early exception");
}

asmlinkage void __init x86_64_start_kernel(char *real_mode_data)
{
	clear_bss();
	idt_setup_early_handler();
	do_ctors();
	early_serial_console_init();
	copy_bootdata((const char *)__va(real_mode_data));
	reset_early_page_tables();
	x86_64_start_reservations(real_mode_data);
}

void __init x86_64_start_reservations(char *real_mode_data)
{
	/* A boot loader that entered elsewhere may not have had its data copied yet. */
	if (!boot_params.hdr.version)
		copy_bootdata((const char *)__va(real_mode_data));

	start_kernel();
}
