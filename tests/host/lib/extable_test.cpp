/*
 * Sorting and searching exception tables: descending tables, random tables against a model
 * of what each entry designates (seed printed, NORVU_SEED repeats it), the unsigned order of
 * kernel addresses, and the search's exact matches.
 */
#include <cstring>
#include <random>
#include <set>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "host_support.h"

#include <norvu/extable.h>
#include <arch/extable.h>

namespace {

/* An entry's meaning: where it is for, where it resumes, its data. */
using meaning = std::tuple<unsigned long, unsigned long, int>;

meaning meaning_of(const exception_table_entry &e)
{
	return { ex_insn_addr(&e), ex_fixup_addr(&e), e.data };
}

void set_entry(exception_table_entry &e, unsigned long insn, unsigned long fixup, int data)
{
	e.insn = (int)(insn - (unsigned long)&e.insn);
	e.fixup = (int)(fixup - (unsigned long)&e.fixup);
	e.data = data;
}

TEST(ExtableSort, DescendingBecomesAscendingWithMeaningsKept)
{
	std::vector<exception_table_entry> table(64);
	unsigned long base = (unsigned long)table.data();
	std::multiset<meaning> before;

	for (size_t i = 0; i < table.size(); i++) {
		set_entry(table[i], base + 0x100000 - i * 16, base + 0x200000 + i, (int)i);
		before.insert(meaning_of(table[i]));
	}
	sort_extable(table.data(), table.data() + table.size());

	std::multiset<meaning> after;
	for (size_t i = 0; i < table.size(); i++) {
		after.insert(meaning_of(table[i]));
		if (i) {
			EXPECT_LT(ex_insn_addr(&table[i - 1]), ex_insn_addr(&table[i]));
		}
	}
	EXPECT_EQ(before, after);
	/* The last entry was for the lowest address and now comes first, with its fixup. */
	EXPECT_EQ(meaning_of(table[0]), meaning(base + 0x100000 - 63 * 16, base + 0x200000 + 63, 63));
}

TEST(ExtableSort, RandomTablesAgainstAModel)
{
	unsigned long seed = host::test_seed();
	std::mt19937_64 rng(seed);

	for (int round = 0; round < 200; round++) {
		size_t n = rng() % 300;
		std::vector<exception_table_entry> table(n);
		unsigned long base = (unsigned long)table.data();
		std::multiset<meaning> model;
		std::set<unsigned long> insns;

		for (auto &e : table) {
			/* Targets within a gigabyte either side of the table; duplicates allowed. */
			unsigned long insn = base + (rng() % (1UL << 30)) - (1UL << 29);

			if (rng() % 8 == 0 && !insns.empty())
				insn = *insns.begin();
			set_entry(e, insn, base + (rng() % (1UL << 30)) - (1UL << 29), (int)rng());
			model.insert(meaning_of(e));
			insns.insert(insn);
		}
		sort_extable(table.data(), table.data() + n);

		std::multiset<meaning> sorted;
		for (size_t i = 0; i < n; i++) {
			sorted.insert(meaning_of(table[i]));
			if (i) {
				ASSERT_LE(ex_insn_addr(&table[i - 1]), ex_insn_addr(&table[i]))
					<< "seed " << seed;
			}
		}
		ASSERT_EQ(model, sorted) << "seed " << seed;

		/* Every instruction is found exactly; its neighbours are not. */
		for (unsigned long insn : insns) {
			const exception_table_entry *e = search_extable(table.data(), n, insn);

			ASSERT_NE(e, nullptr) << "seed " << seed;
			EXPECT_EQ(ex_insn_addr(e), insn);
			if (!insns.count(insn + 1)) {
				EXPECT_EQ(search_extable(table.data(), n, insn + 1), nullptr);
			}
			if (!insns.count(insn - 1)) {
				EXPECT_EQ(search_extable(table.data(), n, insn - 1), nullptr);
			}
		}
	}
}

TEST(ExtableSearch, EmptyAndSingleTables)
{
	exception_table_entry one = {};

	unsigned long at = (unsigned long)&one + 0x1234;

	EXPECT_EQ(search_extable(&one, 0, at), nullptr);
	set_entry(one, at, at + 0x100, EX_TYPE_DEFAULT);
	EXPECT_EQ(search_extable(&one, 0, at), nullptr);
	EXPECT_EQ(search_extable(&one, 1, at), &one);
	EXPECT_EQ(search_extable(&one, 1, at - 1), nullptr);
	EXPECT_EQ(search_extable(&one, 1, at + 1), nullptr);
}

TEST(ExtableSort, ComparisonsAreUnsigned)
{
	exception_table_entry t[2];

	/* Kernel addresses are "negative" as signed numbers: they must still sort high. */
	set_entry(t[0], (unsigned long)&t[0] + 0x1000, 0, 0);
	set_entry(t[1], (unsigned long)&t[1] - 0x1000, 0, 1);
	EXPECT_EQ(cmp_ex_sort(&t[0], &t[1]), 1);
	EXPECT_EQ(cmp_ex_sort(&t[1], &t[0]), -1);
	EXPECT_EQ(cmp_ex_sort(&t[0], &t[0]), 0);
	unsigned long key = ex_insn_addr(&t[1]);
	EXPECT_EQ(cmp_ex_search(&key, &t[1]), 0);
	EXPECT_EQ(cmp_ex_search(&key, &t[0]), -1);
	key = ex_insn_addr(&t[0]) + 1;
	EXPECT_EQ(cmp_ex_search(&key, &t[0]), 1);

	/* A swap keeps both meanings. */
	meaning m0 = meaning_of(t[0]), m1 = meaning_of(t[1]);
	swap_ex(&t[0], &t[1], sizeof(t[0]));
	EXPECT_EQ(meaning_of(t[0]), m1);
	EXPECT_EQ(meaning_of(t[1]), m0);
}

} /* namespace */
