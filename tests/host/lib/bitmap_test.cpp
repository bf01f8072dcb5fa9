/*
 * Bitmaps: whole-map logic against a std::vector<bool> model over random maps (with random tail
 * bits), and tables of the cases that matter: empty maps, tails, ranges across words, shifts by
 * 0 and by the full length, cuts, aligned free runs, re-mapping, 32-bit arrays, memweight.
 */
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "host_support.h"

#include <norvu/bitmap.h>
#include <norvu/device.h>
#include <norvu/slab.h>

namespace {

using Model = std::vector<bool>;

/* A map of nbits bits with guard words after it that no operation may touch. */
struct Map {
	static constexpr unsigned long GUARD = 0x5a5a5a5a5a5a5a5aUL;
	static constexpr unsigned GUARD_WORDS = 2;
	unsigned nbits;
	std::vector<unsigned long> words;

	explicit Map(unsigned n, unsigned long fill = 0)
		: nbits(n), words(BITS_TO_LONGS(n) + GUARD_WORDS, GUARD)
	{
		for (size_t i = 0; i < BITS_TO_LONGS(n); i++)
			words[i] = fill;
	}
	unsigned long *p() { return words.data(); }
	const unsigned long *p() const { return words.data(); }
	bool bit(unsigned i) const { return test_bit(i, words.data()); }
	Model model() const
	{
		Model m(nbits);
		for (unsigned i = 0; i < nbits; i++)
			m[i] = bit(i);
		return m;
	}
	bool guards_intact() const
	{
		for (size_t i = BITS_TO_LONGS(nbits); i < words.size(); i++)
			if (words[i] != GUARD)
				return false;
		return true;
	}
	/* Random meaningful bits and random tail bits. */
	static Map random(unsigned n, std::mt19937_64 &rng, unsigned density)
	{
		Map m(n);
		for (size_t i = 0; i < BITS_TO_LONGS(n); i++) {
			unsigned long w = rng();
			for (unsigned d = 1; d < density; d++)
				w &= rng();
			m.words[i] = w;
		}
		return m;
	}
	static Map from(unsigned n, std::initializer_list<unsigned> bits)
	{
		Map m(n);
		for (unsigned b : bits)
			__set_bit(b, m.p());
		return m;
	}
};

std::string describe(const Model &m)
{
	std::string s;
	for (size_t i = 0; i < m.size(); i++)
		if (m[i])
			s += std::to_string(i) + " ";
	return "{" + s + "}";
}

#define EXPECT_MODEL(map, expected)							\
	do {										\
		EXPECT_EQ(describe((map).model()), describe(expected));			\
		EXPECT_TRUE((map).guards_intact());					\
	} while (0)

TEST(Bitmap, WholeMapLogicMatchesTheModelOnRandomMaps)
{
	std::mt19937_64 rng((unsigned)host::test_seed());

	for (int round = 0; round < 3000; round++) {
		unsigned nbits = (unsigned)(rng() % 300);
		unsigned density = 1 + (unsigned)(rng() % 3);
		Map a = Map::random(nbits, rng, density), b = Map::random(nbits, rng, density);
		Map c = Map::random(nbits, rng, density), mask = Map::random(nbits, rng, 1);
		if (rng() % 4 == 0)	/* equal meaningful bits, different tails */
			for (unsigned i = 0; i < nbits; i++)
				__assign_bit(i, b.p(), a.bit(i));
		Model ma = a.model(), mb = b.model(), mc = c.model(), mm = mask.model();
		SCOPED_TRACE("nbits " + std::to_string(nbits) + " round " + std::to_string(round));

		Model and_m(nbits), andnot_m(nbits), or_m(nbits), xor_m(nbits), not_m(nbits);
		Model repl_m(nbits);
		bool intersects = false, subset = true, equal = true, or_equal = true;
		unsigned weight = 0, weight_and = 0, weight_andnot = 0;
		for (unsigned i = 0; i < nbits; i++) {
			and_m[i] = ma[i] && mb[i];
			andnot_m[i] = ma[i] && !mb[i];
			or_m[i] = ma[i] || mb[i];
			xor_m[i] = ma[i] != mb[i];
			not_m[i] = !ma[i];
			repl_m[i] = mm[i] ? mb[i] : ma[i];
			intersects |= and_m[i];
			subset &= !ma[i] || mb[i];
			equal &= ma[i] == mb[i];
			or_equal &= or_m[i] == mc[i];
			weight += ma[i];
			weight_and += and_m[i];
			weight_andnot += andnot_m[i];
		}

		EXPECT_EQ(__bitmap_equal(a.p(), b.p(), nbits), equal);
		EXPECT_EQ(__bitmap_intersects(a.p(), b.p(), nbits), intersects);
		EXPECT_EQ(__bitmap_subset(a.p(), b.p(), nbits), subset);
		EXPECT_EQ(__bitmap_or_equal(a.p(), b.p(), c.p(), nbits), or_equal);
		Map zero(nbits);
		EXPECT_EQ(__bitmap_or_equal(a.p(), b.p(), zero.p(), nbits), describe(or_m) == "{}");
		EXPECT_EQ(__bitmap_weight(a.p(), nbits), weight);
		EXPECT_EQ(__bitmap_weight_and(a.p(), b.p(), nbits), weight_and);
		EXPECT_EQ(__bitmap_weight_andnot(a.p(), b.p(), nbits), weight_andnot);
		EXPECT_EQ(bitmap_empty(a.p(), nbits), weight == 0);
		EXPECT_EQ(bitmap_full(a.p(), nbits), weight == nbits);

		Map d(nbits);
		EXPECT_EQ(__bitmap_and(d.p(), a.p(), b.p(), nbits), weight_and != 0);
		EXPECT_MODEL(d, and_m);
		if (nbits % BITS_PER_LONG) {	/* the AND forms clear the tail */
			unsigned long tail = ~BITMAP_LAST_WORD_MASK(nbits);
			EXPECT_EQ(d.words[nbits / BITS_PER_LONG] & tail, 0UL);
		}
		EXPECT_EQ(__bitmap_andnot(d.p(), a.p(), b.p(), nbits), weight_andnot != 0);
		EXPECT_MODEL(d, andnot_m);
		__bitmap_or(d.p(), a.p(), b.p(), nbits);
		EXPECT_MODEL(d, or_m);
		__bitmap_xor(d.p(), a.p(), b.p(), nbits);
		EXPECT_MODEL(d, xor_m);
		__bitmap_complement(d.p(), a.p(), nbits);
		EXPECT_MODEL(d, not_m);
		__bitmap_replace(d.p(), a.p(), b.p(), mask.p(), nbits);
		EXPECT_MODEL(d, repl_m);

		/* In place: dst is the first source. */
		Map e = a;
		__bitmap_xor(e.p(), e.p(), b.p(), nbits);
		EXPECT_MODEL(e, xor_m);
	}
}

/* The inline wrappers of one-word maps of constant length agree with the out-of-line forms. */
template <unsigned N> void check_small_const(std::mt19937_64 &rng)
{
	SCOPED_TRACE("nbits " + std::to_string(N));
	for (int round = 0; round < 200; round++) {
		unsigned long a = rng(), b = rng() & rng(), c = rng(), m = rng(), d = 0, e = 0;
		if (round % 3 == 0)
			b = a ^ (~0UL << (N % 64 ? N : 63));	/* differ in the tail only */
		EXPECT_EQ(bitmap_equal(&a, &b, N), __bitmap_equal(&a, &b, N));
		EXPECT_EQ(bitmap_intersects(&a, &b, N), __bitmap_intersects(&a, &b, N));
		EXPECT_EQ(bitmap_subset(&a, &b, N), __bitmap_subset(&a, &b, N));
		EXPECT_EQ(bitmap_or_equal(&a, &b, &c, N), __bitmap_or_equal(&a, &b, &c, N));
		EXPECT_EQ(bitmap_weight(&a, N), __bitmap_weight(&a, N));
		EXPECT_EQ(bitmap_weight_and(&a, &b, N), __bitmap_weight_and(&a, &b, N));
		EXPECT_EQ(bitmap_weight_andnot(&a, &b, N), __bitmap_weight_andnot(&a, &b, N));
		EXPECT_EQ(bitmap_and(&d, &a, &b, N), __bitmap_and(&e, &a, &b, N));
		EXPECT_EQ(d, e);
		EXPECT_EQ(bitmap_andnot(&d, &a, &b, N), __bitmap_andnot(&e, &a, &b, N));
		EXPECT_EQ(d, e);
		bitmap_replace(&d, &a, &b, &m, N);
		__bitmap_replace(&e, &a, &b, &m, N);
		EXPECT_EQ(d, e);
		for (unsigned shift : { 0u, 1u, N / 2, N - 1, N }) {
			bitmap_shift_left(&d, &a, shift, N);
			__bitmap_shift_left(&e, &a, shift, N);
			EXPECT_EQ(d & BITMAP_LAST_WORD_MASK(N), e & BITMAP_LAST_WORD_MASK(N));
			bitmap_shift_right(&d, &a, shift, N);
			__bitmap_shift_right(&e, &a, shift, N);
			EXPECT_EQ(d & BITMAP_LAST_WORD_MASK(N), e & BITMAP_LAST_WORD_MASK(N));
		}
	}
}

TEST(Bitmap, ConstantLengthWrappersAgreeWithTheOutOfLineForms)
{
	std::mt19937_64 rng((unsigned)host::test_seed());
	check_small_const<1>(rng);
	check_small_const<17>(rng);
	check_small_const<63>(rng);
	check_small_const<64>(rng);
}

TEST(Bitmap, EmptyMapAnswersAndWritesNothing)
{
	unsigned long a = 0xff, b = 0xf0, c = 0x1, dst = 0x1234;
	EXPECT_TRUE(__bitmap_equal(&a, &b, 0));
	EXPECT_TRUE(__bitmap_subset(&a, &b, 0));
	EXPECT_TRUE(__bitmap_or_equal(&a, &b, &c, 0));
	EXPECT_FALSE(__bitmap_intersects(&a, &b, 0));
	EXPECT_FALSE(__bitmap_and(&dst, &a, &b, 0));
	EXPECT_FALSE(__bitmap_andnot(&dst, &a, &b, 0));
	__bitmap_or(&dst, &a, &b, 0);
	__bitmap_xor(&dst, &a, &b, 0);
	__bitmap_complement(&dst, &a, 0);
	__bitmap_shift_left(&dst, &a, 0, 0);
	__bitmap_shift_right(&dst, &a, 0, 0);
	EXPECT_EQ(__bitmap_weight(&a, 0), 0u);
	EXPECT_EQ(__bitmap_weight_and(&a, &b, 0), 0u);
	EXPECT_EQ(__bitmap_weight_andnot(&a, &b, 0), 0u);
	EXPECT_EQ(dst, 0x1234UL);
}

TEST(Bitmap, TailBitsOf65BitMaps)
{
	Map a(65), b(65);
	a.words[0] = b.words[0] = 0x8000000000000001UL;
	a.words[1] = 0x1;
	b.words[1] = 0xfffffffffffffff1UL;	/* bit 64 equal, tail differs */
	EXPECT_TRUE(__bitmap_equal(a.p(), b.p(), 65));
	EXPECT_EQ(__bitmap_weight(b.p(), 65), 3u);

	Map d(65, ~0UL);
	EXPECT_TRUE(__bitmap_and(d.p(), a.p(), b.p(), 65));
	EXPECT_EQ(d.words[1], 0x1UL);

	Map e(65);
	__bitmap_complement(e.p(), Map(65).p(), 65);
	EXPECT_EQ(e.words[1], ~0UL);	/* the complement sets the tail too */
	EXPECT_TRUE(e.guards_intact());
}

TEST(Bitmap, RangeSetAndClearMatchTheModel)
{
	struct {
		unsigned nbits, start;
		int len;
	} cases[] = {
		{ 128, 60, 8 }, { 128, 0, 0 }, { 128, 5, 0 }, { 128, 0, 64 }, { 128, 0, 128 },
		{ 128, 64, 64 }, { 200, 1, 198 }, { 200, 63, 1 }, { 200, 64, 1 }, { 70, 3, 67 },
		{ 256, 10, 200 }, { 1, 0, 1 },
	};
	for (const auto &c : cases) {
		SCOPED_TRACE("start " + std::to_string(c.start) + " len " + std::to_string(c.len));
		Model set_m(c.nbits, false), clear_m(c.nbits, true);
		for (unsigned i = c.start; i < c.start + (unsigned)c.len; i++) {
			set_m[i] = true;
			clear_m[i] = false;
		}
		Map s(c.nbits), z(c.nbits, ~0UL);
		__bitmap_set(s.p(), c.start, c.len);
		__bitmap_clear(z.p(), c.start, c.len);
		EXPECT_MODEL(s, set_m);
		EXPECT_MODEL(z, clear_m);

		Map s2(c.nbits), z2(c.nbits, ~0UL);
		bitmap_set(s2.p(), c.start, (unsigned)c.len);
		bitmap_clear(z2.p(), c.start, (unsigned)c.len);
		EXPECT_MODEL(s2, set_m);
		EXPECT_MODEL(z2, clear_m);
	}

	Map m(128);
	__bitmap_set(m.p(), 60, 8);
	EXPECT_EQ(m.words[0], 0xf000000000000000UL);
	EXPECT_EQ(m.words[1], 0xfUL);
	__bitmap_set(m.p(), 10, -5);	/* a negative length is no range */
	EXPECT_EQ(m.words[0], 0xf000000000000000UL);
}

TEST(Bitmap, ShiftsMatchTheModelInPlaceAndNot)
{
	std::mt19937_64 rng((unsigned)host::test_seed());
	for (unsigned nbits : { 1u, 5u, 63u, 64u, 65u, 127u, 128u, 129u, 300u }) {
		for (unsigned shift : { 0u, 1u, 7u, 63u, 64u, 65u, 128u, nbits - 1, nbits }) {
			if (shift > nbits)
				continue;
			SCOPED_TRACE("nbits " + std::to_string(nbits) + " shift " +
				     std::to_string(shift));
			Map src = Map::random(nbits, rng, 1);
			Model m = src.model(), left(nbits), right(nbits);
			for (unsigned i = 0; i < nbits; i++) {
				left[i] = i >= shift && m[i - shift];
				right[i] = i + shift < nbits && m[i + shift];
			}
			Map dl(nbits, ~0UL), dr(nbits, ~0UL);
			__bitmap_shift_left(dl.p(), src.p(), shift, nbits);
			__bitmap_shift_right(dr.p(), src.p(), shift, nbits);
			EXPECT_MODEL(dl, left);
			EXPECT_MODEL(dr, right);

			Map il = src, ir = src;
			__bitmap_shift_left(il.p(), il.p(), shift, nbits);
			__bitmap_shift_right(ir.p(), ir.p(), shift, nbits);
			EXPECT_MODEL(il, left);
			EXPECT_MODEL(ir, right);
		}
	}
}

TEST(Bitmap, ShiftsByMoreWordsThanTheMapHoldsEmptyIt)
{
	Map src(64, ~0UL), dst(64, ~0UL);
	__bitmap_shift_left(dst.p(), src.p(), 200, 64);
	EXPECT_EQ(dst.words[0], 0UL);
	EXPECT_TRUE(dst.guards_intact());
	dst.words[0] = ~0UL;
	__bitmap_shift_right(dst.p(), src.p(), 200, 64);
	EXPECT_EQ(dst.words[0], 0UL);
	EXPECT_TRUE(dst.guards_intact());
}

TEST(Bitmap, CutRemovesBitsAndMovesTheRestDown)
{
	Map m = Map::from(128, { 64 }), d(128);
	bitmap_cut(d.p(), m.p(), 0, 1, 128);
	EXPECT_MODEL(d, Map::from(128, { 63 }).model());

	std::mt19937_64 rng((unsigned)host::test_seed());
	for (int round = 0; round < 300; round++) {
		unsigned nbits = 1 + (unsigned)(rng() % 250);
		unsigned first = (unsigned)(rng() % nbits);
		unsigned cut = (unsigned)(rng() % (nbits - first + 1));
		SCOPED_TRACE("nbits " + std::to_string(nbits) + " first " + std::to_string(first) +
			     " cut " + std::to_string(cut));
		Map src = Map::random(nbits, rng, 1);
		Model ms = src.model(), expect(nbits, false);
		for (unsigned i = 0; i < nbits; i++)
			expect[i] = i < first ? ms[i] : (i + cut < nbits && ms[i + cut]);
		Map dst(nbits);
		bitmap_cut(dst.p(), src.p(), first, cut, nbits);
		EXPECT_MODEL(dst, expect);
		bitmap_cut(src.p(), src.p(), first, cut, nbits);
		EXPECT_MODEL(src, expect);
	}
}

TEST(Bitmap, FindNextZeroAreaReturnsAlignedFreeRuns)
{
	struct {
		std::initializer_list<unsigned> used;
		unsigned long size, start;
		unsigned nr;
		unsigned long align_mask, align_offset, expect;
	} cases[] = {
		{ {}, 64, 0, 4, 0, 0, 0 },
		{ { 0 }, 64, 0, 4, 3, 0, 4 },		/* only multiples of 4 */
		{ { 0, 5 }, 64, 0, 4, 3, 0, 8 },
		{ { 1 }, 64, 0, 2, 0, 0, 2 },
		{ { 1 }, 64, 0, 1, 0, 0, 0 },
		{ { 3 }, 64, 0, 4, 3, 1, 7 },		/* index + 1 is a multiple of 4 */
		{ { 10 }, 12, 0, 12, 0, 0, 23 },	/* no room: end of the last candidate */
		{ { 0, 4, 8 }, 12, 0, 4, 3, 0, 16 },
		{ {}, 128, 100, 28, 0, 0, 100 },
		{ {}, 128, 100, 29, 0, 0, 129 },
	};
	for (const auto &c : cases) {
		Map m(128);
		for (unsigned b : c.used)
			__set_bit(b, m.p());
		SCOPED_TRACE("size " + std::to_string(c.size) + " nr " + std::to_string(c.nr));
		EXPECT_EQ(bitmap_find_next_zero_area_off(m.p(), c.size, c.start, c.nr, c.align_mask,
							 c.align_offset),
			  c.expect);
	}

	/* Random maps: the answer is a free aligned run and no earlier aligned start is. */
	std::mt19937_64 rng((unsigned)host::test_seed());
	for (int round = 0; round < 500; round++) {
		unsigned long size = 1 + rng() % 200;
		Map m = Map::random((unsigned)size, rng, 1 + (unsigned)(rng() % 4));
		unsigned nr = 1 + (unsigned)(rng() % 8);
		unsigned long align_mask = (1UL << (rng() % 4)) - 1;
		unsigned long start = rng() % size;
		unsigned long got = bitmap_find_next_zero_area_off(m.p(), size, start, nr,
								   align_mask, 0);
		unsigned long want = size + 1000;
		for (unsigned long i = (start + align_mask) & ~align_mask; i + nr <= size;
		     i += align_mask + 1) {
			bool free_run = true;
			for (unsigned long j = i; j < i + nr; j++)
				free_run &= !m.bit((unsigned)j);
			if (free_run) {
				want = i;
				break;
			}
		}
		SCOPED_TRACE("round " + std::to_string(round));
		if (want <= size) {
			EXPECT_EQ(got, want);
		} else {
			EXPECT_GT(got, size);
		}
	}
}

TEST(Bitmap, RemapOntoAndFold)
{
	Map old = Map::from(64, { 0, 1 }), new_map = Map::from(64, { 5 });
	Map src = Map::from(64, { 0, 1, 2 }), dst(64);
	bitmap_remap(dst.p(), src.p(), old.p(), new_map.p(), 64);
	EXPECT_MODEL(dst, Map::from(64, { 2, 5 }).model());
	EXPECT_EQ(bitmap_bitremap(0, old.p(), new_map.p(), 64), 5);
	EXPECT_EQ(bitmap_bitremap(1, old.p(), new_map.p(), 64), 5);
	EXPECT_EQ(bitmap_bitremap(2, old.p(), new_map.p(), 64), 2);

	/* An empty new frame copies the map. */
	Map none(64);
	bitmap_remap(dst.p(), src.p(), old.p(), none.p(), 64);
	EXPECT_MODEL(dst, src.model());
	EXPECT_EQ(bitmap_bitremap(1, old.p(), none.p(), 64), 1);

	/* Wrapping: the n-th bit of old goes to the (n mod w)-th bit of new. */
	Map old3 = Map::from(100, { 10, 20, 30 }), new2 = Map::from(100, { 70, 90 });
	Map src3 = Map::from(100, { 10, 20, 30, 40 }), dst3(100);
	bitmap_remap(dst3.p(), src3.p(), old3.p(), new2.p(), 100);
	EXPECT_MODEL(dst3, Map::from(100, { 40, 70, 90 }).model());

	Map orig = Map::from(64, { 0, 2 }), relmap = Map::from(64, { 3, 4, 5 }), onto(64);
	bitmap_onto(onto.p(), orig.p(), relmap.p(), 64);
	EXPECT_MODEL(onto, Map::from(64, { 3, 5 }).model());

	Map fold_src = Map::from(64, { 1, 9 }), fold(64);
	bitmap_fold(fold.p(), fold_src.p(), 8, 64);
	EXPECT_MODEL(fold, Map::from(64, { 1 }).model());

	/* In place, the three refuse and leave the map alone. */
	Map same = Map::from(64, { 0, 1, 2 });
	bitmap_remap(same.p(), same.p(), old.p(), new_map.p(), 64);
	bitmap_onto(same.p(), same.p(), relmap.p(), 64);
	bitmap_fold(same.p(), same.p(), 2, 64);
	EXPECT_MODEL(same, Map::from(64, { 0, 1, 2 }).model());
}

TEST(Bitmap, PosToOrd)
{
	Map m = Map::from(100, { 3, 64, 99 });
	EXPECT_EQ(bitmap_pos_to_ord(m.p(), 3, 100), 0);
	EXPECT_EQ(bitmap_pos_to_ord(m.p(), 64, 100), 1);
	EXPECT_EQ(bitmap_pos_to_ord(m.p(), 99, 100), 2);
	EXPECT_EQ(bitmap_pos_to_ord(m.p(), 4, 100), -1);
	EXPECT_EQ(bitmap_pos_to_ord(m.p(), 100, 100), -1);
	EXPECT_EQ(bitmap_pos_to_ord(m.p(), 99, 99), -1);
}

TEST(Bitmap, Arr32Conversions)
{
	const u32 in[4] = { 0x89abcdef, 0x01234567, 0xffffffff, 0xffffffff };
	struct {
		unsigned nbits;
		unsigned long w0, w1;
		u32 last;	/* the last element written by to_arr32 */
	} cases[] = {
		{ 40, 0x0000006789abcdefUL, 0, 0x67 },
		{ 64, 0x0123456789abcdefUL, 0, 0x01234567 },
		{ 65, 0x0123456789abcdefUL, 0x1, 0x1 },
		{ 96, 0x0123456789abcdefUL, 0xffffffffUL, 0xffffffff },
		{ 128, 0x0123456789abcdefUL, ~0UL, 0xffffffff },
		{ 20, 0xbcdefUL, 0, 0xbcdef },
	};
	for (const auto &c : cases) {
		SCOPED_TRACE("nbits " + std::to_string(c.nbits));
		Map m(c.nbits, ~0UL);
		bitmap_from_arr32(m.p(), in, c.nbits);
		EXPECT_EQ(m.words[0], c.w0);
		if (c.nbits > 64) {
			EXPECT_EQ(m.words[1], c.w1);
		}
		EXPECT_TRUE(m.guards_intact());

		u32 out[6] = { 0xdead, 0xdead, 0xdead, 0xdead, 0xdead, 0xdead };
		Map full(c.nbits);
		for (size_t i = 0; i < BITS_TO_LONGS(c.nbits); i++)
			full.words[i] = i == 0 ? 0x0123456789abcdefUL : ~0UL;
		bitmap_to_arr32(out, full.p(), c.nbits);
		unsigned n = BITS_TO_U32(c.nbits);
		EXPECT_EQ(out[n - 1], c.last);
		EXPECT_EQ(out[n], 0xdeadu);	/* nothing written beyond ceil(nbits / 32) */
	}
}

TEST(Bitmap, MemweightCountsUnalignedRegions)
{
	alignas(8) unsigned char buf[64];
	for (size_t i = 0; i < sizeof(buf); i++)
		buf[i] = (unsigned char)(i * 37 + 11);
	for (size_t start = 0; start < 16; start++) {
		for (size_t len = 0; start + len <= sizeof(buf); len++) {
			size_t expect = 0;
			for (size_t i = start; i < start + len; i++)
				expect += (size_t)__builtin_popcount(buf[i]);
			ASSERT_EQ(memweight(buf + start, len), expect)
				<< "start " << start << " len " << len;
		}
	}
	/* 3 bytes starting one byte before an 8-byte boundary. */
	alignas(8) unsigned char b[16] = {};
	b[7] = 0xff;
	b[8] = 0x0f;
	b[9] = 0x01;
	EXPECT_EQ(memweight(b + 7, 3), 13u);
}

TEST(Bitmap, AllocatedMapsHoldWholeWords)
{
	unsigned long *z = bitmap_zalloc(130, GFP_KERNEL);
	ASSERT_NE(z, nullptr);
	EXPECT_TRUE(bitmap_empty(z, 130));
	bitmap_fill(z, 130);	/* writes all three words: ASan checks the size */
	EXPECT_EQ(bitmap_weight(z, 130), 130u);
	bitmap_free(z);

	unsigned long *n = bitmap_zalloc_node(64, GFP_KERNEL, NUMA_NO_NODE);
	ASSERT_NE(n, nullptr);
	EXPECT_EQ(n[0], 0UL);
	bitmap_free(n);
}

TEST(Bitmap, ManagedMapsAreFreedWhenTheDriverUnbinds)
{
	struct device dev = {};
	device_initialize(&dev);
	unsigned long *a = devm_bitmap_zalloc(&dev, 300, GFP_KERNEL);
	unsigned long *b = devm_bitmap_alloc(&dev, 64, GFP_KERNEL);
	ASSERT_NE(a, nullptr);
	ASSERT_NE(b, nullptr);
	EXPECT_TRUE(bitmap_empty(a, 300));
	bitmap_fill(a, 300);
	b[0] = 1;
	/* Both are released (LeakSanitizer would report a bitmap left behind). */
	EXPECT_EQ(devres_release_all(&dev), 2);
	EXPECT_EQ(devres_release_all(&dev), 0);
}

} /* namespace */
