/*
 * Single-word bit operations: population counts, bit scans, rotations, the non-atomic and the
 * lock-prefixed atomic single-bit operations (checked for lost updates under contention).
 */
#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <norvu/bitops.h>

namespace {

TEST(Bitops, PopulationCounts)
{
	struct {
		u64 w;
		unsigned long weight;
	} cases[] = {
		{ 0, 0 }, { 1, 1 }, { 0x80, 1 }, { 0xff, 8 }, { 0xffff, 16 },
		{ 0x8000000000000000ULL, 1 },
		{ 0xffffffffULL, 32 }, { ~0ULL, 64 }, { 0x5555555555555555ULL, 32 },
		{ 0x0123456789abcdefULL, 32 }, { 0xf0f0f0f00f0f0f0fULL, 32 },
	};
	for (const auto &c : cases) {
		volatile u64 v = c.w;	/* the software forms, not the constant-folded ones */
		EXPECT_EQ(hweight64(v), c.weight) << std::hex << c.w;
		EXPECT_EQ(__sw_hweight64(v), c.weight) << std::hex << c.w;
		EXPECT_EQ(hweight32((u32)v), (unsigned)__builtin_popcount((u32)c.w)) << c.w;
		EXPECT_EQ(hweight16((u32)v), (unsigned)__builtin_popcount((u16)c.w)) << c.w;
		EXPECT_EQ(hweight8((u32)v), (unsigned)__builtin_popcount((u8)c.w)) << c.w;
	}
	EXPECT_EQ(hweight32(0xf0f0f0f0u), 16u);
}

TEST(Bitops, BitScans)
{
	struct {
		unsigned long w;
		unsigned long ffs0, fls0;	/* __ffs, __fls */
	} cases[] = {
		{ 1, 0, 0 }, { 0x80, 7, 7 }, { 0x8000000000000000UL, 63, 63 }, { 0x10010, 4, 16 },
		{ ~0UL, 0, 63 },
	};
	for (const auto &c : cases) {
		volatile unsigned long v = c.w;
		EXPECT_EQ(__ffs(v), c.ffs0) << std::hex << c.w;
		EXPECT_EQ(__fls(v), c.fls0) << std::hex << c.w;
		EXPECT_EQ(ffz(~v), c.ffs0) << std::hex << c.w;
		EXPECT_EQ(fls64(v), (int)c.fls0 + 1) << std::hex << c.w;
		EXPECT_EQ(fls_long(v), c.fls0 + 1) << std::hex << c.w;
	}
	EXPECT_EQ(norvu_ffs(0), 0);
	EXPECT_EQ(norvu_ffs(1), 1);
	EXPECT_EQ(norvu_ffs(0x80000000), 32);
	EXPECT_EQ(norvu_ffs(-1), 1);
	EXPECT_EQ(fls(0), 0);
	EXPECT_EQ(fls(1), 1);
	EXPECT_EQ(fls(0x80000000u), 32);
	EXPECT_EQ(fls64(0), 0);
}

TEST(Bitops, Rotations)
{
	EXPECT_EQ(rol32(0x80000001u, 4), 0x18u);
	EXPECT_EQ(ror32(0x18u, 4), 0x80000001u);
	EXPECT_EQ(rol64(0x8000000000000001ULL, 0), 0x8000000000000001ULL);
	EXPECT_EQ(rol64(0x8000000000000001ULL, 64), 0x8000000000000001ULL);
	EXPECT_EQ(ror64(1, 8), 0x0100000000000000ULL);
}

TEST(Bitops, SingleBitOperationsAtomicAndNot)
{
	unsigned long map[3] = { 0, 0, 0 };
	struct Ops {
		void (*set)(unsigned long, volatile unsigned long *);
		void (*clear)(unsigned long, volatile unsigned long *);
		void (*change)(unsigned long, volatile unsigned long *);
		bool (*test_and_set)(unsigned long, volatile unsigned long *);
		bool (*test_and_clear)(unsigned long, volatile unsigned long *);
		bool (*test_and_change)(unsigned long, volatile unsigned long *);
	};
	const Ops atomic = { set_bit, clear_bit, change_bit,
			     test_and_set_bit, test_and_clear_bit, test_and_change_bit };
	const Ops plain = { __set_bit, __clear_bit, __change_bit,
			    __test_and_set_bit, __test_and_clear_bit, __test_and_change_bit };
	for (const Ops *ops : { &atomic, &plain }) {
		SCOPED_TRACE(ops == &atomic ? "atomic" : "non-atomic");
		for (unsigned long nr : { 0UL, 1UL, 31UL, 32UL, 63UL, 64UL, 100UL, 191UL }) {
			SCOPED_TRACE(nr);
			map[0] = map[1] = map[2] = 0;
			ops->set(nr, map);
			EXPECT_TRUE(test_bit(nr, map));
			EXPECT_EQ(map[nr / 64], 1UL << (nr % 64));
			/* nothing else */
			EXPECT_EQ(map[0] + map[1] + map[2], 1UL << (nr % 64));
			EXPECT_TRUE(ops->test_and_set(nr, map));
			EXPECT_TRUE(ops->test_and_clear(nr, map));
			EXPECT_FALSE(test_bit(nr, map));
			EXPECT_FALSE(ops->test_and_clear(nr, map));
			EXPECT_FALSE(ops->test_and_set(nr, map));
			ops->change(nr, map);
			EXPECT_FALSE(test_bit(nr, map));
			EXPECT_FALSE(ops->test_and_change(nr, map));
			EXPECT_TRUE(ops->test_and_change(nr, map));
			ops->set(nr, map);
			ops->clear(nr, map);
			EXPECT_EQ(map[0] | map[1] | map[2], 0UL);
		}
	}

	unsigned long lock = 0;
	EXPECT_FALSE(test_and_set_bit_lock(5, &lock));
	EXPECT_TRUE(test_and_set_bit_lock(5, &lock));
	clear_bit_unlock(5, &lock);
	EXPECT_EQ(lock, 0UL);
	assign_bit(70, map, true);
	EXPECT_TRUE(test_bit(70, map));
	__assign_bit(70, map, false);
	EXPECT_FALSE(test_bit(70, map));
}

/* Threads setting and clearing different bits of the same words lose no update. */
TEST(Bitops, AtomicOperationsLoseNoUpdateUnderContention)
{
	constexpr int THREADS = 8, ROUNDS = 20000;
	unsigned long map[2] = { 0, 0 };
	std::atomic<int> owned_twice{ 0 };
	std::vector<std::thread> threads;

	for (int t = 0; t < THREADS; t++) {
		threads.emplace_back([&, t] {
			for (int r = 0; r < ROUNDS; r++) {
				/* Each thread owns bits t, t + 8, ... of both words. */
				unsigned long nr = (unsigned long)(t + 8 * (r % 16));
				set_bit(nr, map);
				change_bit(nr, map);
				change_bit(nr, map);
				if (!test_and_clear_bit(nr, map))
					owned_twice++;
				if (test_and_set_bit(nr, map))
					owned_twice++;
			}
		});
	}
	for (auto &th : threads)
		th.join();
	EXPECT_EQ(owned_twice.load(), 0);
	/* Every thread ends with the 16 bits it touched last set. */
	EXPECT_EQ(map[0], ~0UL);
	EXPECT_EQ(map[1], ~0UL);
}

} /* namespace */
