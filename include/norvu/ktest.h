/*
 * In-kernel tests.  A test case is a function registered in the .ktest_cases section; the
 * test image (vmnorvu-test) runs every case after start-up, prints one line per suite,
 * "<suite>: N passed, N failed", then a total, and ends QEMU with the result.
 *
 *	KTEST(string, strscpy_truncates)
 *	{
 *		char buf[4];
 *		KEXPECT_EQ(strscpy(buf, "hello", sizeof(buf)), -E2BIG);
 *		KEXPECT_STREQ(buf, "hel");
 *	}
 *
 * KEXPECT_* records a failure and goes on; KASSERT_* records it and leaves the case.
 * The boot option "ktest.filter=<suite>" runs one suite only.
 */
#pragma once

#include <norvu/kernel.h>
#include <norvu/type_traits.h>
#include <norvu/sprintf.h>

struct ktest {
	const char *suite;
	const char *name;
	int failures;
};

struct ktest_case {
	const char *suite;
	const char *name;
	void (*run)(struct ktest *test);
};

void ktest_fail(struct ktest *test, const char *file, int line, const char *fmt, ...)
	__printf(4, 5);

#define KTEST(suite, name)							\
	static void ktest_##suite##_##name(struct ktest *test);		\
	static const struct ktest_case ktest_case_##suite##_##name		\
		__used __section(".ktest_cases") __aligned(8) = {		\
		#suite, #name, ktest_##suite##_##name };			\
	static void ktest_##suite##_##name(struct ktest *test)

/* Values print as signed or unsigned integers, or as pointers. */
template <typename T> static inline void ktest_format(char *buf, size_t size, T v)
{
	if constexpr (norvu::is_pointer_v<T>)
		snprintf(buf, size, "%p", (const void *)v);
	else if constexpr (norvu::is_signed_v<T>)
		snprintf(buf, size, "%lld", (long long)v);
	else
		snprintf(buf, size, "%llu", (unsigned long long)v);
}

template <typename A, typename B, typename Cmp>
static inline bool ktest_compare(struct ktest *test, const char *file, int line, const A &a,
				 const B &b, const char *sa, const char *op, const char *sb,
				 Cmp cmp)
{
	if (cmp(a, b))
		return true;
	char va[32], vb[32];
	ktest_format(va, sizeof(va), a);
	ktest_format(vb, sizeof(vb), b);
	ktest_fail(test, file, line, "expected %s %s %s, got %s and %s", sa, op, sb, va, vb);
	return false;
}

bool ktest_streq(struct ktest *test, const char *file, int line, const char *a, const char *b,
		 const char *sa, const char *sb);

#define __KTEST_CMP(a, op, b)							\
	ktest_compare(test, __FILE__, __LINE__, (a), (b), #a, #op, #b,		\
		      [](const auto &x, const auto &y) { return x op y; })

#define KEXPECT_TRUE(cond)							\
	((cond) ? true : (ktest_fail(test, __FILE__, __LINE__, "expected %s", #cond), false))
#define KEXPECT_FALSE(cond)							\
	(!(cond) ? true : (ktest_fail(test, __FILE__, __LINE__, "expected !(%s)", #cond), false))
#define KEXPECT_EQ(a, b)	__KTEST_CMP(a, ==, b)
#define KEXPECT_NE(a, b)	__KTEST_CMP(a, !=, b)
#define KEXPECT_LT(a, b)	__KTEST_CMP(a, <, b)
#define KEXPECT_LE(a, b)	__KTEST_CMP(a, <=, b)
#define KEXPECT_GT(a, b)	__KTEST_CMP(a, >, b)
#define KEXPECT_GE(a, b)	__KTEST_CMP(a, >=, b)
#define KEXPECT_STREQ(a, b)	ktest_streq(test, __FILE__, __LINE__, (a), (b), #a, #b)

#define KASSERT_TRUE(cond)	do { if (!KEXPECT_TRUE(cond)) return; } while (0)
#define KASSERT_FALSE(cond)	do { if (!KEXPECT_FALSE(cond)) return; } while (0)
#define KASSERT_EQ(a, b)	do { if (!KEXPECT_EQ(a, b)) return; } while (0)
#define KASSERT_NE(a, b)	do { if (!KEXPECT_NE(a, b)) return; } while (0)
#define KASSERT_LT(a, b)	do { if (!KEXPECT_LT(a, b)) return; } while (0)
#define KASSERT_LE(a, b)	do { if (!KEXPECT_LE(a, b)) return; } while (0)
#define KASSERT_GT(a, b)	do { if (!KEXPECT_GT(a, b)) return; } while (0)
#define KASSERT_GE(a, b)	do { if (!KEXPECT_GE(a, b)) return; } while (0)
#define KASSERT_STREQ(a, b)	do { if (!KEXPECT_STREQ(a, b)) return; } while (0)

/*
 * Console capture: between ktest_capture_start() and ktest_capture_stop() everything printed
 * is also kept (the first 8 KiB); ktest_captured_has() looks for a text in it.
 */
void ktest_capture_start(void);
void ktest_capture_stop(void);
bool ktest_captured_has(const char *text);

/*
 * The seed of a randomised case: "<suite>.seed=<n>" on the command line, else a random one.
 * It is printed as "<suite>: seed <n> (<suite>.seed=<n> repeats it)".
 */
u32 ktest_seed(const char *suite);
