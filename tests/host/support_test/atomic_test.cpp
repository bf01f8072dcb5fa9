/* The atomic operations: results and final values, one table for each family. */
#include <climits>
#include <cstdint>
#include <functional>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <norvu/atomic.h>

namespace {

/* One operation: from a start value, what it returns and what it leaves. */
template <typename A, typename V>
struct op_case {
	const char *name;
	V start;
	std::function<V(A *)> op;
	V result;
	V final;
};

template <typename A, typename V>
void run_cases(const std::vector<op_case<A, V>> &cases)
{
	for (const auto &c : cases) {
		A v;
		v.counter = c.start;
		EXPECT_EQ(c.op(&v), c.result) << c.name << " from " << c.start;
		EXPECT_EQ(v.counter, c.final) << c.name << " from " << c.start;
	}
}

/* The same table over each family, written once through these macros. */
#define ATOMIC_TABLE(p, A, V, MAXV, MINV) {					\
	{ "read", 5, [](A *v) { return p##_read(v); }, 5, 5 },			\
	{ "set", 5, [](A *v) { p##_set(v, 9); return (V)0; }, 0, 9 },		\
	{ "add", 5, [](A *v) { p##_add(3, v); return (V)0; }, 0, 8 },		\
	{ "sub", 5, [](A *v) { p##_sub(7, v); return (V)0; }, 0, -2 },		\
	{ "inc", -1, [](A *v) { p##_inc(v); return (V)0; }, 0, 0 },		\
	{ "dec", 0, [](A *v) { p##_dec(v); return (V)0; }, 0, -1 },		\
	{ "and", 0xc, [](A *v) { p##_and(0xa, v); return (V)0; }, 0, 0x8 },	\
	{ "andnot", 0xc, [](A *v) { p##_andnot(0xa, v); return (V)0; }, 0, 0x4 }, \
	{ "or", 0xc, [](A *v) { p##_or(0xa, v); return (V)0; }, 0, 0xe },	\
	{ "xor", 0xc, [](A *v) { p##_xor(0xa, v); return (V)0; }, 0, 0x6 },	\
	{ "add_return", 5, [](A *v) { return p##_add_return(3, v); }, 8, 8 },	\
	{ "sub_return_relaxed", 5, [](A *v) { return p##_sub_return_relaxed(3, v); }, 2, 2 }, \
	{ "inc_return_acquire", 5, [](A *v) { return p##_inc_return_acquire(v); }, 6, 6 }, \
	{ "dec_return_release", 5, [](A *v) { return p##_dec_return_release(v); }, 4, 4 }, \
	{ "fetch_add", 5, [](A *v) { return p##_fetch_add(3, v); }, 5, 8 },	\
	{ "fetch_sub", 5, [](A *v) { return p##_fetch_sub(3, v); }, 5, 2 },	\
	{ "fetch_inc", 5, [](A *v) { return p##_fetch_inc(v); }, 5, 6 },	\
	{ "fetch_dec_relaxed", 5, [](A *v) { return p##_fetch_dec_relaxed(v); }, 5, 4 }, \
	{ "fetch_and", 0xc, [](A *v) { return p##_fetch_and(0xa, v); }, 0xc, 0x8 }, \
	{ "fetch_andnot", 0xc, [](A *v) { return p##_fetch_andnot(0xa, v); }, 0xc, 0x4 }, \
	{ "fetch_or", 0xc, [](A *v) { return p##_fetch_or(0xa, v); }, 0xc, 0xe }, \
	{ "fetch_xor", 0xc, [](A *v) { return p##_fetch_xor(0xa, v); }, 0xc, 0x6 }, \
	{ "xchg", 5, [](A *v) { return p##_xchg(v, 7); }, 5, 7 },		\
	{ "cmpxchg hit", 5, [](A *v) { return p##_cmpxchg(v, 5, 7); }, 5, 7 },	\
	{ "cmpxchg miss", 5, [](A *v) { return p##_cmpxchg(v, 4, 7); }, 5, 5 },	\
	{ "try_cmpxchg hit", 5, [](A *v) { V o = 5; return (V)(p##_try_cmpxchg(v, &o, 7) * 10 + o); }, 15, 7 }, \
	{ "try_cmpxchg miss", 5, [](A *v) { V o = 4; return (V)(p##_try_cmpxchg(v, &o, 7) * 10 + o); }, 5, 5 }, \
	{ "sub_and_test 0", 3, [](A *v) { return (V)p##_sub_and_test(3, v); }, 1, 0 }, \
	{ "sub_and_test 1", 4, [](A *v) { return (V)p##_sub_and_test(3, v); }, 0, 1 }, \
	{ "dec_and_test", 1, [](A *v) { return (V)p##_dec_and_test(v); }, 1, 0 }, \
	{ "dec_and_test not", 2, [](A *v) { return (V)p##_dec_and_test(v); }, 0, 1 }, \
	{ "inc_and_test", -1, [](A *v) { return (V)p##_inc_and_test(v); }, 1, 0 }, \
	{ "add_negative", 1, [](A *v) { return (V)p##_add_negative(-2, v); }, 1, -1 }, \
	{ "add_negative not", 1, [](A *v) { return (V)p##_add_negative(-1, v); }, 0, 0 }, \
	{ "fetch_add_unless", 3, [](A *v) { return p##_fetch_add_unless(v, 2, 0); }, 3, 5 }, \
	{ "fetch_add_unless at u", 0, [](A *v) { return p##_fetch_add_unless(v, 2, 0); }, 0, 0 }, \
	{ "add_unless", 3, [](A *v) { return (V)p##_add_unless(v, 2, 3); }, 0, 3 }, \
	{ "inc_not_zero", 0, [](A *v) { return (V)p##_inc_not_zero(v); }, 0, 0 }, \
	{ "inc_not_zero 1", 1, [](A *v) { return (V)p##_inc_not_zero(v); }, 1, 2 }, \
	{ "inc_unless_negative", -1, [](A *v) { return (V)p##_inc_unless_negative(v); }, 0, -1 }, \
	{ "inc_unless_negative 0", 0, [](A *v) { return (V)p##_inc_unless_negative(v); }, 1, 1 }, \
	{ "dec_unless_positive", 1, [](A *v) { return (V)p##_dec_unless_positive(v); }, 0, 1 }, \
	{ "dec_unless_positive 0", 0, [](A *v) { return (V)p##_dec_unless_positive(v); }, 1, -1 }, \
	{ "dec_if_positive", 1, [](A *v) { return p##_dec_if_positive(v); }, 0, 0 }, \
	{ "dec_if_positive 0", 0, [](A *v) { return p##_dec_if_positive(v); }, -1, 0 }, \
	{ "add wraps", MAXV, [](A *v) { return p##_add_return(1, v); }, MINV, MINV }, \
	{ "sub wraps", MINV, [](A *v) { return p##_fetch_sub(1, v); }, MINV, MAXV }, \
	{ "add_unless wraps", MAXV, [](A *v) { return p##_fetch_add_unless(v, 1, 0); }, MAXV, MINV }, \
}

TEST(Atomic, IntOperations)
{
	run_cases<atomic_t, int>(ATOMIC_TABLE(atomic, atomic_t, int, INT_MAX, INT_MIN));
}

TEST(Atomic, LongOperations)
{
	run_cases<atomic_long_t, long>(
		ATOMIC_TABLE(atomic_long, atomic_long_t, long, LONG_MAX, LONG_MIN));
}

TEST(Atomic, Int64Operations)
{
	run_cases<atomic64_t, s64>(ATOMIC_TABLE(atomic64, atomic64_t, s64, INT64_MAX, INT64_MIN));
}

TEST(Atomic, InitialisersAndReleaseAcquire)
{
	atomic_t a = ATOMIC_INIT(-3);
	atomic_long_t l = ATOMIC_LONG_INIT(1L << 40);
	atomic64_t q = ATOMIC64_INIT(-(1LL << 50));

	EXPECT_EQ(atomic_read(&a), -3);
	EXPECT_EQ(atomic_long_read(&l), 1L << 40);
	EXPECT_EQ(atomic64_read_acquire(&q), -(1LL << 50));
	atomic_set_release(&a, 4);
	EXPECT_EQ(atomic_read_acquire(&a), 4);
}

TEST(Atomic, GenericExchangeOnPlainVariables)
{
	unsigned long w = 5;
	int *ptr = nullptr;
	int x;
	u8 b = 0xff;

	EXPECT_EQ(cmpxchg(&w, 5, 6), 5ul);
	EXPECT_EQ(w, 6ul);
	EXPECT_EQ(cmpxchg(&w, 5, 7), 6ul);
	EXPECT_EQ(w, 6ul);
	EXPECT_EQ(xchg(&w, 9), 6ul);
	EXPECT_EQ(w, 9ul);

	unsigned long old = 8;
	EXPECT_FALSE(try_cmpxchg(&w, &old, 1));
	EXPECT_EQ(old, 9ul);
	EXPECT_TRUE(try_cmpxchg(&w, &old, 1));
	EXPECT_EQ(w, 1ul);

	EXPECT_EQ(cmpxchg(&ptr, nullptr, &x), nullptr);
	EXPECT_EQ(ptr, &x);
	EXPECT_EQ(xchg_release(&ptr, nullptr), &x);
	EXPECT_EQ(cmpxchg_acquire(&b, 0xff, 0x01), 0xff);
	EXPECT_EQ(xchg_relaxed(&b, 2), 1);

	smp_store_release(&w, 42);
	EXPECT_EQ(smp_load_acquire(&w), 42ul);
}

TEST(Atomic, CountsFromManyThreads)
{
	atomic_t count = ATOMIC_INIT(0);
	atomic64_t total = ATOMIC64_INIT(0);
	std::vector<std::thread> threads;

	for (int t = 0; t < 8; t++)
		threads.emplace_back([&] {
			for (int i = 0; i < 20000; i++) {
				atomic_inc(&count);
				atomic64_add_return(i, &total);
				int c = atomic_read(&count);
				while (!atomic_try_cmpxchg(&count, &c, c + 1))
					;
				atomic_dec(&count);
			}
		});
	for (auto &t : threads)
		t.join();
	EXPECT_EQ(atomic_read(&count), 8 * 20000);
	EXPECT_EQ(atomic64_read(&total), 8LL * (19999LL * 20000 / 2));
}

} /* namespace */
