/*
 * Bit search: every search against a std::vector<bool> model over random maps whose tail bits
 * are random too, on heap blocks of exactly the map's words (ASan catches a read past the word
 * of bit size - 1); and the edge cases: size 0, tail-only maps, n-th bits, clumps, random bits.
 */
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "host_support.h"

#include <norvu/bitmap.h>
#include <norvu/find.h>

namespace {

using Model = std::vector<bool>;

/* A map in a heap block of exactly BITS_TO_LONGS(size) words. */
struct Map {
	unsigned long size;
	std::unique_ptr<unsigned long[]> words;

	Map(unsigned long n, std::mt19937_64 &rng, unsigned density)
		: size(n), words(new unsigned long[BITS_TO_LONGS(n)])
	{
		for (size_t i = 0; i < BITS_TO_LONGS(n); i++) {
			unsigned long w = rng();
			for (unsigned d = 1; d < density; d++)
				w &= rng();
			/* Sometimes whole empty or full words, to exercise the skips. */
			if (rng() % 8 == 0)
				w = 0;
			else if (rng() % 8 == 0)
				w = ~0UL;
			words[i] = w;
		}
	}
	Map(unsigned long n, std::initializer_list<unsigned long> bits, unsigned long tail = 0)
		: size(n), words(new unsigned long[BITS_TO_LONGS(n)]())
	{
		for (unsigned long b : bits)
			__set_bit(b, words.get());
		if (n % BITS_PER_LONG)
			words[n / BITS_PER_LONG] |= tail & ~BITMAP_LAST_WORD_MASK(n);
	}
	const unsigned long *p() const { return words.get(); }
	Model model() const
	{
		Model m(size);
		for (unsigned long i = 0; i < size; i++)
			m[i] = test_bit(i, words.get());
		return m;
	}
};

/* Reference searches over a model of the combined map. */
unsigned long ref_next(const Model &m, unsigned long start)
{
	for (unsigned long i = start; i < m.size(); i++)
		if (m[i])
			return i;
	return m.size();
}

unsigned long ref_last(const Model &m)
{
	for (unsigned long i = m.size(); i-- > 0;)
		if (m[i])
			return i;
	return m.size();
}

unsigned long ref_nth(const Model &m, unsigned long n)
{
	for (unsigned long i = 0; i < m.size(); i++)
		if (m[i] && n-- == 0)
			return i;
	return m.size();
}

template <typename Op> Model combine(const Model &a, const Model &b, const Model &c, Op op)
{
	Model r(a.size());
	for (size_t i = 0; i < a.size(); i++)
		r[i] = op(a[i], b[i], c[i]);
	return r;
}

/* An n-th search finds the model's bit, or reports a value of at least size. */
#define EXPECT_NTH(got, want, size)							\
	do {										\
		if ((want) < (size)) {							\
			EXPECT_EQ(got, want);						\
		} else {								\
			EXPECT_GE(got, size);						\
		}									\
	} while (0)

TEST(FindBit, SearchesMatchTheModelOnRandomMaps)
{
	std::mt19937_64 rng((unsigned)host::test_seed());

	for (int round = 0; round < 1500; round++) {
		unsigned long size = rng() % 400;
		unsigned density = 1 + (unsigned)(rng() % 5);
		Map a(size, rng, density), b(size, rng, 1 + (unsigned)(rng() % 3)),
			c(size, rng, 1 + (unsigned)(rng() % 3));
		Model ma = a.model(), mb = b.model(), mc = c.model();
		SCOPED_TRACE("size " + std::to_string(size) + " round " + std::to_string(round));

		Model zero = combine(ma, mb, mc, [](bool x, bool, bool) { return !x; });
		Model and_m = combine(ma, mb, mc, [](bool x, bool y, bool) { return x && y; });
		Model andnot_m = combine(ma, mb, mc, [](bool x, bool y, bool) { return x && !y; });
		Model or_m = combine(ma, mb, mc, [](bool x, bool y, bool) { return x || y; });
		Model andand_m =
			combine(ma, mb, mc, [](bool x, bool y, bool z) { return x && y && z; });
		Model and_andnot_m =
			combine(ma, mb, mc, [](bool x, bool y, bool z) { return x && y && !z; });

		EXPECT_EQ(find_first_bit(a.p(), size), ref_next(ma, 0));
		EXPECT_EQ(find_first_zero_bit(a.p(), size), ref_next(zero, 0));
		EXPECT_EQ(find_first_and_bit(a.p(), b.p(), size), ref_next(and_m, 0));
		EXPECT_EQ(find_first_andnot_bit(a.p(), b.p(), size), ref_next(andnot_m, 0));
		EXPECT_EQ(find_first_and_and_bit(a.p(), b.p(), c.p(), size), ref_next(andand_m, 0));
		EXPECT_EQ(find_last_bit(a.p(), size), ref_last(ma));

		for (int k = 0; k < 8; k++) {
			unsigned long start = rng() % (size + 3);
			SCOPED_TRACE("start " + std::to_string(start));
			EXPECT_EQ(find_next_bit(a.p(), size, start), ref_next(ma, start));
			EXPECT_EQ(find_next_zero_bit(a.p(), size, start), ref_next(zero, start));
			EXPECT_EQ(find_next_and_bit(a.p(), b.p(), size, start),
				  ref_next(and_m, start));
			EXPECT_EQ(find_next_andnot_bit(a.p(), b.p(), size, start),
				  ref_next(andnot_m, start));
			EXPECT_EQ(find_next_or_bit(a.p(), b.p(), size, start),
				  ref_next(or_m, start));

			unsigned long n = rng() % (size + 3);
			SCOPED_TRACE("n " + std::to_string(n));
			EXPECT_NTH(find_nth_bit(a.p(), size, n), ref_nth(ma, n), size);
			EXPECT_NTH(__find_nth_bit(a.p(), size, n), ref_nth(ma, n), size);
			EXPECT_NTH(find_nth_and_bit(a.p(), b.p(), size, n), ref_nth(and_m, n),
				   size);
			EXPECT_NTH(find_nth_andnot_bit(a.p(), b.p(), size, n), ref_nth(andnot_m, n),
				   size);
			EXPECT_NTH(find_nth_and_andnot_bit(a.p(), b.p(), c.p(), size, n),
				   ref_nth(and_andnot_m, n), size);
		}

		/* The iteration forms visit exactly the model's bits, in order. */
		std::vector<unsigned long> set, clear, both, got_set, got_clear, got_both;
		for (unsigned long i = 0; i < size; i++) {
			(ma[i] ? set : clear).push_back(i);
			if (and_m[i])
				both.push_back(i);
		}
		unsigned long bit;
		for_each_set_bit(bit, a.p(), size)
			got_set.push_back(bit);
		for_each_clear_bit(bit, a.p(), size)
			got_clear.push_back(bit);
		for_each_and_bit(bit, a.p(), b.p(), size)
			got_both.push_back(bit);
		EXPECT_EQ(got_set, set);
		EXPECT_EQ(got_clear, clear);
		EXPECT_EQ(got_both, both);

		/* Runs of set bits cover the set bits exactly. */
		std::vector<unsigned long> from_ranges;
		unsigned long rs, re;
		for_each_set_bitrange(rs, re, a.p(), size) {
			EXPECT_LT(rs, re);
			for (unsigned long i = rs; i < re; i++)
				from_ranges.push_back(i);
		}
		EXPECT_EQ(from_ranges, set);

		/* Clumps: every 8-bit group with a set bit, its value without bits >= size. */
		unsigned long start, clump;
		std::vector<std::pair<unsigned long, unsigned long>> clumps, want_clumps;
		for_each_set_clump8(start, clump, a.p(), size)
			clumps.push_back({ start, clump });
		for (unsigned long g = 0; g < size; g += 8) {
			unsigned long v = 0;
			for (unsigned long i = g; i < g + 8 && i < size; i++)
				v |= (unsigned long)ma[i] << (i - g);
			if (v)
				want_clumps.push_back({ g, v });
		}
		EXPECT_EQ(clumps, want_clumps);

		unsigned long r = find_random_bit(a.p(), size);
		if (set.empty()) {
			EXPECT_EQ(r, size);
		} else {
			EXPECT_TRUE(r < size && ma[r]) << "random bit " << r;
		}
	}
}

TEST(FindBit, SizeZeroReadsNothing)
{
	const unsigned long *none = nullptr;	/* any read would fault */
	unsigned long clump = 0x55;
	volatile unsigned long zero = 0;	/* keep the out-of-line forms in play */
	unsigned long size = zero;

	EXPECT_EQ(find_first_bit(none, size), 0UL);
	EXPECT_EQ(find_first_zero_bit(none, size), 0UL);
	EXPECT_EQ(find_first_and_bit(none, none, size), 0UL);
	EXPECT_EQ(find_first_andnot_bit(none, none, size), 0UL);
	EXPECT_EQ(find_first_and_and_bit(none, none, none, size), 0UL);
	EXPECT_EQ(find_next_bit(none, size, 0), 0UL);
	EXPECT_EQ(find_next_zero_bit(none, size, 0), 0UL);
	EXPECT_EQ(find_next_and_bit(none, none, size, 0), 0UL);
	EXPECT_EQ(find_next_andnot_bit(none, none, size, 0), 0UL);
	EXPECT_EQ(find_next_or_bit(none, none, size, 0), 0UL);
	EXPECT_EQ(find_last_bit(none, size), 0UL);
	EXPECT_EQ(find_nth_bit(none, size, 0), 0UL);
	EXPECT_EQ(find_next_clump8(&clump, none, size, 0), 0UL);
	EXPECT_EQ(clump, 0x55UL);
	EXPECT_EQ(find_random_bit(none, size), 0UL);
}

TEST(FindBit, TailOnlyBitsAreNeverReported)
{
	struct {
		unsigned long size;
	} cases[] = { { 1 }, { 10 }, { 63 }, { 65 }, { 100 }, { 190 } };
	for (const auto &c : cases) {
		SCOPED_TRACE("size " + std::to_string(c.size));
		Map m(c.size, {}, ~0UL);
		unsigned long draws = host::random_draws();
		EXPECT_EQ(find_first_bit(m.p(), c.size), c.size);
		EXPECT_EQ(find_next_bit(m.p(), c.size, c.size - 1), c.size);
		EXPECT_EQ(find_last_bit(m.p(), c.size), c.size);
		EXPECT_GE(find_nth_bit(m.p(), c.size, 0), c.size);
		EXPECT_EQ(find_random_bit(m.p(), c.size), c.size);
		EXPECT_EQ(host::random_draws(), draws);
		/* And the clear-bit searches see the meaningful bits as clear. */
		EXPECT_EQ(find_first_zero_bit(m.p(), c.size), 0UL);
	}
}

TEST(FindBit, NextBitAtTheEnd)
{
	Map m(130, { 129 });
	EXPECT_EQ(find_next_bit(m.p(), 130, 130), 130UL);
	EXPECT_EQ(find_next_bit(m.p(), 130, 129), 129UL);
	Map n(130, { 128 });
	EXPECT_EQ(find_next_bit(n.p(), 130, 129), 130UL);
}

TEST(FindBit, NthBit)
{
	Map m(200, { 3, 70, 130 });
	EXPECT_EQ(find_nth_bit(m.p(), 200, 0), 3UL);
	EXPECT_EQ(find_nth_bit(m.p(), 200, 0), find_first_bit(m.p(), 200));
	EXPECT_EQ(find_nth_bit(m.p(), 200, 1), 70UL);
	EXPECT_EQ(find_nth_bit(m.p(), 200, 2), 130UL);
	EXPECT_GE(find_nth_bit(m.p(), 200, 3), 200UL);	/* n equal to the weight */
	EXPECT_EQ(find_nth_bit(m.p(), 200, 500), 200UL);
	EXPECT_GE(__find_nth_bit(m.p(), 128, 2), 128UL);	/* 130 is beyond this size */

	/* A whole-word map that runs out: at least the size. */
	Map w(128, { 0, 127 });
	EXPECT_EQ(__find_nth_bit(w.p(), 128, 1), 127UL);
	EXPECT_GE(__find_nth_bit(w.p(), 128, 2), 128UL);
}

TEST(FindBit, Clump8)
{
	Map m(64, { 11 });
	unsigned long clump = 0;
	EXPECT_EQ(find_next_clump8(&clump, m.p(), 64, 0), 8UL);
	EXPECT_EQ(clump, 8UL);
	EXPECT_EQ(find_next_clump8(&clump, m.p(), 64, 16), 64UL);

	/* A group cut by the size keeps only its bits below the size. */
	Map t(12, { 9 }, ~0UL);
	EXPECT_EQ(find_next_clump8(&clump, t.p(), 12, 0), 8UL);
	EXPECT_EQ(clump, 0x2UL);
}

TEST(FindBit, RandomBitIsUniformAndDrawsOnlyWhenItMustChoose)
{
	Map one(300, { 177 });
	unsigned long draws = host::random_draws();
	EXPECT_EQ(find_random_bit(one.p(), 300), 177UL);
	EXPECT_EQ(host::random_draws(), draws);

	Map four(300, { 2, 64, 150, 299 });
	std::map<unsigned long, int> seen;
	for (int i = 0; i < 4000; i++)
		seen[find_random_bit(four.p(), 300)]++;
	EXPECT_GT(host::random_draws(), draws);
	ASSERT_EQ(seen.size(), 4u);
	for (auto [bit, count] : seen) {
		EXPECT_TRUE(bit == 2 || bit == 64 || bit == 150 || bit == 299) << bit;
		/* 1000 expected per bit; the generator is seeded, so this does not flake. */
		EXPECT_GT(count, 800) << bit;
		EXPECT_LT(count, 1200) << bit;
	}
}

TEST(FindBit, ConstantSizeWrappersWorkInPlace)
{
	unsigned long w = 0x8000000000000101UL;
	EXPECT_EQ(find_first_bit(&w, 64), 0UL);
	EXPECT_EQ(find_next_bit(&w, 64, 1), 8UL);
	EXPECT_EQ(find_next_bit(&w, 9, 9), 9UL);
	EXPECT_EQ(find_next_bit(&w, 8, 1), 8UL);
	EXPECT_EQ(find_last_bit(&w, 64), 63UL);
	EXPECT_EQ(find_last_bit(&w, 63), 8UL);
	EXPECT_EQ(find_first_zero_bit(&w, 64), 1UL);
	unsigned long full = ~0UL;
	EXPECT_EQ(find_first_zero_bit(&full, 64), 64UL);
	EXPECT_EQ(find_next_zero_bit(&full, 10, 3), 10UL);
	EXPECT_EQ(find_nth_bit(&w, 64, 2), 63UL);
	EXPECT_GE(find_nth_bit(&w, 63, 2), 63UL);	/* at least the size */
}

} /* namespace */
