/*
 * /proc/meminfo: the memory totals, one "Name:   value kB" line each.
 */
#include <norvu/proc_fs.h>
#include <norvu/init.h>
#include <norvu/memblock.h>
#include <norvu/mm.h>
#include <norvu/vmstat.h>
#include <arch/page_types.h>
#include <arch/set_memory.h>

static void show_val_kb(struct seq_file *m, const char *s, unsigned long num)
{
	seq_put_decimal_ull_width(m, s, (unsigned long long)num << (PAGE_SHIFT - 10), 8);
	seq_write(m, " kB\n", 4);
}

int meminfo_proc_show(struct seq_file *m, void *v)
{
	(void)v;
	show_val_kb(m, "MemTotal:       ", totalram_pages());
	show_val_kb(m, "MemFree:        ", global_zone_page_state(NR_FREE_PAGES));
	memtest_report_meminfo(m);
	arch_report_meminfo(m);
	return 0;
}

static int __init proc_meminfo_init(void)
{
	if (!proc_lookup_path("meminfo"))
		proc_create_single("meminfo", 0, nullptr, meminfo_proc_show);
	return 0;
}
early_initcall(proc_meminfo_init);
