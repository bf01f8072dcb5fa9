/*
 * The memory map's clean-up: sorting, overlap resolution (the higher type wins), merging of
 * touching ranges of one type, and dropping empty ones.  A table of the shapes firmware
 * produces, then a randomised check against a per-address model.
 */
#include <cstdio>
#include <cstdlib>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "host_support.h"

#include <norvu/errno.h>
#include <arch/e820.h>
#include <arch/setup.h>

/* Found by argument-dependent lookup: the entry type lives in the global namespace. */
static bool operator==(const struct e820_entry &a, const struct e820_entry &b)
{
	return a.addr == b.addr && a.size == b.size && a.type == b.type;
}

static std::ostream &operator<<(std::ostream &os, const struct e820_entry &e)
{
	return os << "{" << std::hex << e.addr << "+" << e.size << std::dec << " t"
		  << (unsigned)e.type << "}";
}

namespace {

using Entry = struct e820_entry;

std::vector<Entry> update(std::vector<Entry> in)
{
	static struct e820_table table;
	table.nr_entries = (u32)in.size();
	for (size_t i = 0; i < in.size(); i++)
		table.entries[i] = in[i];
	EXPECT_EQ(e820__update_table(&table), 0);
	return std::vector<Entry>(table.entries, table.entries + table.nr_entries);
}

constexpr auto RAM = E820_TYPE_RAM;
constexpr auto RES = E820_TYPE_RESERVED;
constexpr auto ACPI = E820_TYPE_ACPI;

TEST(E820Update, TableOfShapes)
{
	struct {
		const char *what;
		std::vector<Entry> in, out;
	} cases[] = {
		{ "empty", {}, {} },
		{ "unsorted", { { 0x100, 0x100, RAM }, { 0, 0x80, RES } },
		  { { 0, 0x80, RES }, { 0x100, 0x100, RAM } } },
		{ "zero-length entries dropped", { { 0, 0, RAM }, { 0x10, 0x10, RAM }, { 0x40, 0, (enum e820_type)0 } },
		  { { 0x10, 0x10, RAM } } },
		{ "touching ranges of one type merge", { { 0, 0x10, RAM }, { 0x10, 0x10, RAM } },
		  { { 0, 0x20, RAM } } },
		{ "touching ranges of two types stay apart", { { 0, 0x10, RAM }, { 0x10, 0x10, RES } },
		  { { 0, 0x10, RAM }, { 0x10, 0x10, RES } } },
		{ "reserved inside RAM splits it", { { 0, 0x100, RAM }, { 0x40, 0x10, RES } },
		  { { 0, 0x40, RAM }, { 0x40, 0x10, RES }, { 0x50, 0xb0, RAM } } },
		{ "RAM inside reserved is swallowed", { { 0, 0x100, RES }, { 0x40, 0x10, RAM } },
		  { { 0, 0x100, RES } } },
		{ "partial overlap: higher type wins", { { 0, 0x30, ACPI }, { 0x20, 0x30, RES } },
		  { { 0, 0x30, ACPI }, { 0x30, 0x20, RES } } },
		{ "duplicates collapse", { { 0, 0x30, RAM }, { 0, 0x30, RAM } }, { { 0, 0x30, RAM } } },
		{ "range reaching the top of memory", { { 0xfffffffffffff000ull, 0xfff, RES } },
		  { { 0xfffffffffffff000ull, 0xfff, RES } } },
		{ "wrapping range dropped", { { 0xfffffffffffff000ull, 0x2000, RAM } }, {} },
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.what);
		EXPECT_EQ(update(c.in), c.out);
	}
}

TEST(E820Update, TooManyEntriesIsRefused)
{
	static struct e820_table table;
	table.nr_entries = E820_MAX_ENTRIES + 1;
	EXPECT_EQ(e820__update_table(&table), -EINVAL);
	EXPECT_EQ(table.nr_entries, (u32)E820_MAX_ENTRIES + 1);
}

/* Random maps over a small address space, checked address by address. */
TEST(E820Update, RandomMapsMatchAPerAddressModel)
{
	unsigned seed = (unsigned)host::test_seed();
	SCOPED_TRACE("NORVU_SEED=" + std::to_string(seed));
	std::mt19937 rng(seed);
	constexpr unsigned SPACE = 256;

	for (int round = 0; round < 2000; round++) {
		std::vector<Entry> in;
		unsigned model[SPACE] = {};
		int n = (int)(rng() % 8);
		for (int i = 0; i < n; i++) {
			unsigned start = rng() % SPACE, size = rng() % (SPACE - start + 1);
			enum e820_type type = (enum e820_type)(1 + rng() % 5);
			in.push_back({ start, size, type });
			for (unsigned a = start; a < start + size; a++)
				model[a] = std::max<unsigned>(model[a], type);
		}
		std::vector<Entry> out = update(in);

		unsigned got[SPACE] = {};
		for (size_t i = 0; i < out.size(); i++) {
			ASSERT_GT(out[i].size, 0u);
			if (i > 0) {
				const Entry &p = out[i - 1];
				ASSERT_LE(p.addr + p.size, out[i].addr) << "sorted and disjoint";
				ASSERT_FALSE(p.addr + p.size == out[i].addr && p.type == out[i].type)
					<< "touching ranges of one type are merged";
			}
			for (u64 a = out[i].addr; a < out[i].addr + out[i].size; a++)
				got[a] = out[i].type;
		}
		for (unsigned a = 0; a < SPACE; a++)
			ASSERT_EQ(got[a], model[a]) << "address " << a << ", round " << round;
	}
}

TEST(E820Setup, BootParamsMapBecomesTheKernelTable)
{
	memset(&boot_params, 0, sizeof(boot_params));
	struct boot_e820_entry map[] = {
		{ 0x100000, 0xfee0000, RAM }, { 0, 0x9fc00, RAM }, { 0x9fc00, 0x400, RES },
		{ 0xa0000, 0x60000, RES },
	};
	memcpy(boot_params.e820_table, map, sizeof(map));
	boot_params.e820_entries = 4;
	e820__memory_setup();
	ASSERT_EQ(e820_table->nr_entries, 3u);
	EXPECT_TRUE(e820__mapped_all(0, 0x9fc00, RAM));
	EXPECT_TRUE(e820__mapped_all(0x100000, 0x10000000 - 0x20000, RAM));
	EXPECT_FALSE(e820__mapped_all(0, 0x100000, RAM));
	EXPECT_TRUE(e820__mapped_any(0x9f000, 0xa1000, RES));
	EXPECT_FALSE(e820__mapped_any(0x9f000, 0x9fc00, RES));
}

} /* namespace */
