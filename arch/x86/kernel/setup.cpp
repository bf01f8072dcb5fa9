/*
 * Architecture set-up on the boot CPU: identification, the firmware's memory map and its
 * hand-over to the boot memory blocks, the early reservations (kernel image, initial RAM disk),
 * the direct map of all memory, the node description, the sections, zones and memory map.
 */
#include <norvu/kernel.h>
#include <norvu/acpi.h>
#include <norvu/init.h>
#include <norvu/initrd.h>
#include <norvu/memblock.h>
#include <norvu/mm.h>
#include <norvu/string.h>
#include <arch/apic.h>
#include <arch/bootparam.h>
#include <arch/e820.h>
#include <arch/mpspec.h>
#include <arch/init.h>
#include <arch/io.h>
#include <arch/memtype.h>
#include <arch/percpu.h>
#include <arch/processor.h>
#include <arch/sections.h>
#include <arch/setup.h>
#include <arch/topology.h>
#include <arch/tsc.h>
#include <arch/traps.h>

struct boot_params boot_params __page_aligned_bss;
char boot_command_line[COMMAND_LINE_SIZE];

/* The highest frame of RAM + 1, and of directly mapped low memory (all of it on x86-64). */
unsigned long max_pfn, max_low_pfn, min_low_pfn;

/* The break area: start-up allocations at the end of the image, [_brk_start, _brk_end) used. */
unsigned long _brk_start = (unsigned long)__brk_base;
unsigned long _brk_end = (unsigned long)__brk_base;

void *extend_brk(size_t size, size_t align)
{
	unsigned long mask = align - 1;
	unsigned long ret = (_brk_end + mask) & ~mask;

	if (!align || (align & mask) || ret + size > (unsigned long)__brk_limit ||
	    ret + size < ret)
		return NULL;
	_brk_end = ret + size;
	memset((void *)ret, 0, size);
	return (void *)ret;
}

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

	memblock_reserve(ramdisk_image, PAGE_ALIGN(ramdisk_size));
	phys_initrd_start = ramdisk_image;
	phys_initrd_size = ramdisk_size;
	printk(KERN_INFO "RAMDISK: [mem %#010llx-%#010llx]\n", ramdisk_image,
	       ramdisk_image + ramdisk_size - 1);
}

/*
 * What must never be handed out: the kernel image (text to the end of .bss, which holds the
 * boot parameters and the command line) and the first page, which the firmware owns.
 */
static void __init early_reserve_memory(void)
{
	memblock_reserve(__pa(_text), (phys_addr_t)(_end - _text));
	memblock_reserve(0, PAGE_SIZE);
}

void __init setup_arch(char **cmdline_p)
{
	/* Identification first: clearcpuid= and no-execute shape everything after. */
	early_cpu_init();
	/* The boot-time mapping slots, for firmware tables read before the allocators run. */
	early_ioremap_init();

	setup_initial_init_mm(_text, _etext, _edata, _end);
	early_reserve_memory();
	e820__memory_setup();

	strscpy(command_line, boot_command_line, COMMAND_LINE_SIZE);
	*cmdline_p = command_line;

	/* Memory options ("memblock=", "kernelcore=", "memtest" ...) act before the layout. */
	parse_early_param();

	/* The TSC rate from CPUID or a quick PIT measurement, and the scheduler clock on it. */
	tsc_early_init();

	/* The boot loader's RAM disk is held before anything can be allocated. */
	reserve_initrd();

	/* The caching modes, before any mapping asks for one ("nopat" is parsed by now). */
	pat_bp_init();
	if (memory_caching_control & CACHE_PAT)
		pat_cpu_init();

	/* The page-table pool of the direct map, and no image mapping beyond the image. */
	early_alloc_pgt_buf();
	cleanup_highmap();

	/* Until everything is mapped, allocations stay in the boot page tables' direct map. */
	memblock_set_current_limit(EARLY_DIRECT_MAP_SIZE);
	e820__memblock_setup();

	max_pfn = e820__end_of_ram_pfn();
	if (max_pfn > MAX_DMA32_PFN)
		max_low_pfn = e820__end_of_low_ram_pfn();
	else
		max_low_pfn = max_pfn;

	/* The direct map of all memory; it raises the allocation limit to what it mapped. */
	init_mem_mapping();

	initmem_init();
	paging_init();

	/* The processors: the command-line limits, the firmware's enumeration, the CPU numbers. */
	topology_apply_cmdline_limits_early();
	/* The x2APIC state firmware left, the MADT's APICs, then the local APIC mapping. */
	check_x2apic();
	acpi_boot_table_init();
	acpi_boot_init();
	/* Without a MADT the MP table, if the firmware has one. */
	if (!acpi_lapic)
		get_smp_config();
	init_apic_mappings();
	topology_init_possible_cpus();
}
