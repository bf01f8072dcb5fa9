/*
 * The firmware's memory map, as the kernel keeps it: a table of typed physical ranges, sorted
 * and free of overlaps once e820__update_table() has run.
 */
#pragma once

#include <norvu/types.h>

enum e820_type : u32 {
	E820_TYPE_RAM = 1,
	E820_TYPE_RESERVED = 2,
	E820_TYPE_ACPI = 3,
	E820_TYPE_NVS = 4,
	E820_TYPE_UNUSABLE = 5,
	E820_TYPE_PMEM = 7,
	E820_TYPE_PRAM = 12,
	E820_TYPE_SOFT_RESERVED = 0xefffffff,
};

#define E820_MAX_ENTRIES	3200

struct e820_entry {
	u64 addr;
	u64 size;
	enum e820_type type;
} __packed;
static_assert(sizeof(struct e820_entry) == 20);

struct e820_table {
	u32 nr_entries;
	struct e820_entry entries[E820_MAX_ENTRIES];
};

extern struct e820_table *e820_table;

void e820__range_add(u64 start, u64 size, enum e820_type type);
int e820__update_table(struct e820_table *table);
void e820__print_table(const char *who);
void e820__memory_setup(void);
char *e820__memory_setup_default(void);
bool e820__mapped_any(u64 start, u64 end, enum e820_type type);
bool e820__mapped_all(u64 start, u64 end, enum e820_type type);
void e820__memblock_setup(void);
unsigned long e820__end_of_ram_pfn(void);
unsigned long e820__end_of_low_ram_pfn(void);
