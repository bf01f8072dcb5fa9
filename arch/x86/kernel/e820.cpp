/*
 * The firmware's memory map.
 *
 * The boot loader hands over a list of typed physical ranges that may be unsorted, overlap or
 * hold empty entries.  e820__update_table() turns any such list into a sorted one without
 * overlaps or empty entries: where ranges overlap, the higher type number wins (reserved beats
 * usable RAM), and adjacent ranges of one type merge.
 */
#include <norvu/kernel.h>
#include <norvu/init.h>
#include <norvu/string.h>
#include <norvu/errno.h>
#include <norvu/memblock.h>
#include <norvu/printk.h>
#include <arch/e820.h>
#include <arch/setup.h>

static struct e820_table e820_table_init;
struct e820_table *e820_table = &e820_table_init;

void __init e820__range_add(u64 start, u64 size, enum e820_type type)
{
	struct e820_table *table = e820_table;
	u32 x = table->nr_entries;

	if (x >= ARRAY_SIZE(table->entries)) {
		pr_err("too many entries; ignoring [mem %#010llx-%#010llx]\n", start,
		       start + size - 1);
		return;
	}
	table->entries[x].addr = start;
	table->entries[x].size = size;
	table->entries[x].type = type;
	table->nr_entries++;
}

/*
 * Change points of the map: every start and end of a range.  Sorting them by address and
 * sweeping once gives, for each stretch between two consecutive points, the ranges that cover
 * it; the highest type among them is the stretch's type.
 */
struct change_member {
	u64 addr;
	struct e820_entry *entry;
	bool is_start;
};

static struct change_member change_point_list[2 * E820_MAX_ENTRIES] __initdata;
static struct e820_entry *overlap_list[E820_MAX_ENTRIES] __initdata;
static struct e820_entry new_entries[E820_MAX_ENTRIES] __initdata;

static bool change_point_before(const struct change_member &a, const struct change_member &b)
{
	if (a.addr != b.addr)
		return a.addr < b.addr;
	/* At one address, starts come before ends, so that touching ranges of one type merge. */
	return a.is_start && !b.is_start;
}

static void sort_change_points(struct change_member *list, u32 n)
{
	/* Insertion sort: the maps are short and nearly sorted already. */
	for (u32 i = 1; i < n; i++) {
		struct change_member key = list[i];
		u32 j = i;
		while (j > 0 && change_point_before(key, list[j - 1])) {
			list[j] = list[j - 1];
			j--;
		}
		list[j] = key;
	}
}

/*
 * Sorts @table and resolves its overlaps in place.  Returns 0, or -EINVAL (the table unchanged)
 * when it holds more entries than it can.
 */
int __init e820__update_table(struct e820_table *table)
{
	struct e820_entry *entries = table->entries;
	u32 max_nr_entries = ARRAY_SIZE(table->entries);
	u32 chg_nr = 0, overlap_entries = 0, new_nr_entries = 0;
	enum e820_type current_type = (enum e820_type)0, last_type = (enum e820_type)0;
	u64 last_addr = 0;

	if (table->nr_entries > max_nr_entries)
		return -EINVAL;

	for (u32 i = 0; i < table->nr_entries; i++) {
		/* Skip empty ranges and ranges that wrap around the address space. */
		if (entries[i].size == 0 || entries[i].addr + entries[i].size < entries[i].addr)
			continue;
		change_point_list[chg_nr++] = { entries[i].addr, &entries[i], true };
		change_point_list[chg_nr++] = { entries[i].addr + entries[i].size, &entries[i], false };
	}
	sort_change_points(change_point_list, chg_nr);

	for (u32 chg_idx = 0; chg_idx < chg_nr; chg_idx++) {
		struct change_member *cp = &change_point_list[chg_idx];

		if (cp->is_start) {
			overlap_list[overlap_entries++] = cp->entry;
		} else {
			for (u32 i = 0; i < overlap_entries; i++) {
				if (overlap_list[i] == cp->entry)
					overlap_list[i] = overlap_list[--overlap_entries];
			}
		}

		/* The type of the stretch that starts here: the largest covering type. */
		current_type = (enum e820_type)0;
		for (u32 i = 0; i < overlap_entries; i++) {
			if (overlap_list[i]->type > current_type)
				current_type = overlap_list[i]->type;
		}

		if (current_type != last_type) {
			if (last_type != 0) {
				new_entries[new_nr_entries].size = cp->addr - last_addr;
				if (new_entries[new_nr_entries].size != 0)
					if (++new_nr_entries >= max_nr_entries)
						break;
			}
			if (current_type != 0) {
				new_entries[new_nr_entries].addr = cp->addr;
				new_entries[new_nr_entries].type = current_type;
				last_addr = cp->addr;
			}
			last_type = current_type;
		}
	}

	memcpy(entries, new_entries, new_nr_entries * sizeof(*entries));
	table->nr_entries = new_nr_entries;
	return 0;
}

static const char *e820_type_name(enum e820_type type)
{
	switch (type) {
	case E820_TYPE_RAM: return "usable";
	case E820_TYPE_RESERVED: return "reserved";
	case E820_TYPE_SOFT_RESERVED: return "soft reserved";
	case E820_TYPE_ACPI: return "ACPI data";
	case E820_TYPE_NVS: return "ACPI NVS";
	case E820_TYPE_UNUSABLE: return "unusable";
	case E820_TYPE_PMEM:
	case E820_TYPE_PRAM: return "persistent";
	}
	return "type";
}

void __init e820__print_table(const char *who)
{
	for (u32 i = 0; i < e820_table->nr_entries; i++) {
		const struct e820_entry *e = &e820_table->entries[i];
		const char *name = e820_type_name(e->type);

		if (e->type == E820_TYPE_PMEM || e->type == E820_TYPE_PRAM ||
		    !strcmp(name, "type"))
			printk(KERN_INFO "%s: [mem %#018llx-%#018llx] %s (type %u)\n", who, e->addr,
			       e->addr + e->size - 1, name, (unsigned int)e->type);
		else
			printk(KERN_INFO "%s: [mem %#018llx-%#018llx] %s\n", who, e->addr,
			       e->addr + e->size - 1, name);
	}
}

/* Whether any part of [start, end) has the given type (0: any type). */
bool e820__mapped_any(u64 start, u64 end, enum e820_type type)
{
	for (u32 i = 0; i < e820_table->nr_entries; i++) {
		const struct e820_entry *e = &e820_table->entries[i];

		if (type && e->type != type)
			continue;
		if (e->addr >= end || e->addr + e->size <= start)
			continue;
		return true;
	}
	return false;
}

/* Whether all of [start, end) has the given type (0: any type), the table being sorted. */
bool e820__mapped_all(u64 start, u64 end, enum e820_type type)
{
	for (u32 i = 0; i < e820_table->nr_entries; i++) {
		const struct e820_entry *e = &e820_table->entries[i];

		if (type && e->type != type)
			continue;
		if (e->addr >= end || e->addr + e->size <= start)
			continue;
		if (e->addr <= start)
			start = e->addr + e->size;
		if (start >= end)
			return true;
	}
	return false;
}

/* The map as the boot loader gave it in boot_params. */
char *__init e820__memory_setup_default(void)
{
	const char *who = "BIOS-e820";
	u32 nr = min<u32>(boot_params.e820_entries, E820_MAX_ENTRIES_ZEROPAGE);

	e820_table->nr_entries = 0;
	for (u32 i = 0; i < nr; i++) {
		const struct boot_e820_entry *entry = &boot_params.e820_table[i];

		e820__range_add(entry->addr, entry->size, (enum e820_type)entry->type);
	}
	e820__update_table(e820_table);
	return (char *)who;
}

void __init e820__memory_setup(void)
{
	char *who = e820__memory_setup_default();

	pr_info("BIOS-provided physical RAM map:\n");
	e820__print_table(who);
}

/* The highest frame the kernel can map with 4-level page tables (64 TiB of memory), + 1. */
#define MAX_ARCH_PFN	(1UL << (46 - 12))

/* One past the last frame of RAM or ACPI data below @limit_pfn. */
static unsigned long e820__end_ram_pfn(unsigned long limit_pfn)
{
	unsigned long last_pfn = 0, max_arch_pfn = MAX_ARCH_PFN;

	for (u32 i = 0; i < e820_table->nr_entries; i++) {
		const struct e820_entry *entry = &e820_table->entries[i];
		unsigned long start_pfn, end_pfn;

		if (entry->type != E820_TYPE_RAM && entry->type != E820_TYPE_ACPI)
			continue;

		start_pfn = (unsigned long)(entry->addr >> 12);
		end_pfn = (unsigned long)((entry->addr + entry->size) >> 12);

		if (start_pfn >= limit_pfn)
			continue;
		if (end_pfn > limit_pfn) {
			last_pfn = limit_pfn;
			break;
		}
		if (end_pfn > last_pfn)
			last_pfn = end_pfn;
	}

	if (last_pfn > max_arch_pfn)
		last_pfn = max_arch_pfn;

	pr_info("last_pfn = %#lx max_arch_pfn = %#lx\n", last_pfn, max_arch_pfn);
	return last_pfn;
}

unsigned long e820__end_of_ram_pfn(void)
{
	return e820__end_ram_pfn(MAX_ARCH_PFN);
}

unsigned long e820__end_of_low_ram_pfn(void)
{
	return e820__end_ram_pfn(1UL << (32 - 12));
}

/*
 * Hands the firmware's map to the boot memory blocks: usable RAM becomes memory, soft-reserved
 * ranges are reserved (drivers claim them later), partial pages are dropped.  From here on the
 * block arrays may grow.
 */
void __init e820__memblock_setup(void)
{
	memblock_allow_resize();

	for (u32 i = 0; i < e820_table->nr_entries; i++) {
		const struct e820_entry *entry = &e820_table->entries[i];
		u64 end = entry->addr + entry->size;

		/* A range that wraps past the top of the address space is nonsense. */
		if (end < entry->addr)
			continue;

		if (entry->type == E820_TYPE_SOFT_RESERVED)
			memblock_reserve(entry->addr, entry->size);

		if (entry->type != E820_TYPE_RAM)
			continue;

		memblock_add(entry->addr, entry->size);
	}

	/* Throw away partial pages. */
	memblock_trim_memory(4096);

	memblock_dump_all();
}
