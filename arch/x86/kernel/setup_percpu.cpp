/*
 * The per-CPU areas.  Until other CPUs are brought up there is one: the boot CPU's, a static
 * block that receives a copy of the template and that the GS base then points at.  Later the
 * first-chunk allocator provides one area per possible CPU.
 */
#include <norvu/kernel.h>
#include <norvu/init.h>
#include <norvu/string.h>
#include <norvu/smp.h>
#include <arch/desc.h>
#include <arch/msr.h>
#include <arch/page_types.h>
#include <arch/percpu.h>

DEFINE_PER_CPU(unsigned long, this_cpu_off);
DEFINE_PER_CPU(int, cpu_number);

/*
 * The boot CPU's unit: the copy of the template, then the dynamic area that alloc_percpu()
 * serves.
 */
#define BOOT_PERCPU_AREA_SIZE	0x20000
#define PERCPU_DYNAMIC_RESERVE	0x10000
static char boot_percpu_area[BOOT_PERCPU_AREA_SIZE + PERCPU_DYNAMIC_RESERVE] __aligned(PAGE_SIZE);

void load_direct_gdt(int cpu)
{
	struct desc_ptr gdt_descr;

	gdt_descr.address = (unsigned long)get_cpu_gdt_rw(cpu);
	gdt_descr.size = GDT_SIZE - 1;
	load_gdt(&gdt_descr);
}

void load_fixmap_gdt(int cpu)
{
	struct desc_ptr gdt_descr;

	gdt_descr.address = (unsigned long)get_cpu_gdt_ro(cpu);
	gdt_descr.size = GDT_SIZE - 1;
	load_gdt(&gdt_descr);
}

void switch_gdt_and_percpu_base(int cpu)
{
	load_direct_gdt(cpu);
	/*
	 * %gs keeps selector 0: in long mode only the base matters, and loading a selector
	 * would clear it.
	 */
	wrmsrq(MSR_GS_BASE, per_cpu_offset(cpu));
}

void __init setup_per_cpu_areas(void)
{
	unsigned long size = (unsigned long)(__per_cpu_end - __per_cpu_start);

	if (size > BOOT_PERCPU_AREA_SIZE)
		panic("per-CPU template of %lu bytes does not fit the boot area", size);

	pr_info("setup_percpu: NR_CPUS:%d nr_cpumask_bits:%d nr_cpu_ids:%u nr_node_ids:%u\n",
		NR_CPUS, (int)nr_cpu_ids, nr_cpu_ids, 1u);

	/* The template as start-up has left it becomes the boot CPU's area. */
	memcpy(boot_percpu_area, __per_cpu_load, size);
	__per_cpu_offset[0] = (unsigned long)boot_percpu_area - (unsigned long)__per_cpu_start;
	per_cpu(this_cpu_off, 0) = __per_cpu_offset[0];
	per_cpu(cpu_number, 0) = 0;
	pcpu_setup_first_chunk_dynamic(boot_percpu_area, size,
				       ALIGN(size, PAGE_SIZE) + PERCPU_DYNAMIC_RESERVE);

	switch_gdt_and_percpu_base(0);
}
