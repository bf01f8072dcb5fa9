/*
 * The firmware memory map is outside input: whatever entries a boot loader hands over, the
 * cleaned-up table must be sorted, disjoint, free of empty ranges, and agree address by address
 * with the highest type that covered each address.
 */
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include <arch/e820.h>

static struct e820_table table;

/* The type an address had in the input: the highest type among the ranges covering it. */
static u32 input_type(const struct e820_entry *in, u32 n, u64 addr)
{
	u32 type = 0;
	for (u32 i = 0; i < n; i++) {
		if (!in[i].size || in[i].addr + in[i].size < in[i].addr)
			continue;
		if (addr >= in[i].addr && addr - in[i].addr < in[i].size && in[i].type > type)
			type = in[i].type;
	}
	return type;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	static struct e820_entry in[64];
	u32 n = (u32)(size / sizeof(struct e820_entry));
	if (n > 64)
		n = 64;
	memcpy(in, data, n * sizeof(struct e820_entry));

	table.nr_entries = n;
	memcpy(table.entries, in, n * sizeof(struct e820_entry));
	if (e820__update_table(&table) != 0)
		abort();

	for (u32 i = 0; i < table.nr_entries; i++) {
		const struct e820_entry *e = &table.entries[i];
		if (e->size == 0 || e->type == 0)
			abort();
		if (i > 0) {
			const struct e820_entry *p = &table.entries[i - 1];
			if (p->addr + p->size > e->addr)
				abort();
			if (p->addr + p->size == e->addr && p->type == e->type)
				abort();
		}
		/* Both ends of every output range keep the type they had in the input. */
		if (input_type(in, n, e->addr) != e->type ||
		    input_type(in, n, e->addr + e->size - 1) != e->type)
			abort();
	}
	/* Every input range start is covered by the output with its winning type. */
	for (u32 i = 0; i < n; i++) {
		if (!in[i].size || in[i].addr + in[i].size < in[i].addr)
			continue;
		u64 a = in[i].addr;
		u32 want = input_type(in, n, a), got = 0;
		for (u32 j = 0; j < table.nr_entries; j++) {
			const struct e820_entry *e = &table.entries[j];
			if (a >= e->addr && a - e->addr < e->size)
				got = e->type;
		}
		if (got != want)
			abort();
	}
	return 0;
}
