/*
 * Architecture set-up on the boot CPU: identification, the memory map, the command line, the
 * initial RAM disk, the per-CPU area and the CPU's own descriptor tables and exception entries.
 */
#include <norvu/kernel.h>
#include <norvu/init.h>
#include <norvu/initrd.h>
#include <norvu/string.h>
#include <arch/bootparam.h>
#include <arch/e820.h>
#include <arch/percpu.h>
#include <arch/processor.h>
#include <arch/setup.h>
#include <arch/traps.h>

struct boot_params boot_params __page_aligned_bss;
char boot_command_line[COMMAND_LINE_SIZE];

/* setup_arch's copy of the command line: parsing may cut it up, boot_command_line stays. */
static char command_line[COMMAND_LINE_SIZE] __initdata;

static u64 __init get_ramdisk_image(void)
{
	return boot_params.hdr.ramdisk_image | ((u64)boot_params.ext_ramdisk_image << 32);
}

static u64 __init get_ramdisk_size(void)
{
	return boot_params.hdr.ramdisk_size | ((u64)boot_params.ext_ramdisk_size << 32);
}

static void __init reserve_initrd(void)
{
	u64 ramdisk_image = get_ramdisk_image();
	u64 ramdisk_size = get_ramdisk_size();

	if (!boot_params.hdr.type_of_loader || !ramdisk_image || !ramdisk_size)
		return;

	if (!e820__mapped_all(ramdisk_image, ramdisk_image + ramdisk_size, E820_TYPE_RAM)) {
		pr_err("initrd: [mem %#010llx-%#010llx] is not in usable RAM: ignored\n",
		       ramdisk_image, ramdisk_image + ramdisk_size - 1);
		return;
	}

	phys_initrd_start = ramdisk_image;
	phys_initrd_size = ramdisk_size;
	printk(KERN_INFO "RAMDISK: [mem %#010llx-%#010llx]\n", ramdisk_image,
	       ramdisk_image + ramdisk_size - 1);
}

void __init setup_arch(char **cmdline_p)
{
	/* Identification first: clearcpuid= and no-execute shape everything after. */
	early_cpu_init();

	e820__memory_setup();

	strscpy(command_line, boot_command_line, COMMAND_LINE_SIZE);
	*cmdline_p = command_line;

	reserve_initrd();
}
