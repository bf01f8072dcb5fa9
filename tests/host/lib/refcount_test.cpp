/*
 * Reference counts: a table of operations on edge values (0, 1, the maximum, the saturation
 * value) checking the result, the final count and the exact warning in the log, which each
 * kind of misuse prints only the first time; kref release exactly once; dec-and-lock; and
 * counts shared by several threads.
 */
#include <atomic>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "host_support.h"

#include <norvu/kernel.h>
#include <norvu/kref.h>
#include <norvu/mutex.h>
#include <norvu/refcount.h>
#include <norvu/sched.h>
#include <norvu/spinlock.h>

namespace {

constexpr int SAT = REFCOUNT_SATURATED;
constexpr int NONE = -1;		/* no report expected */
constexpr int DEC_NOT_ONE_UAF = 100;	/* refcount_dec_not_one()'s own once-flag */

/*
 * The once-flags are per process; a binary may run every test in one process or each in its
 * own, so the test keeps its own record of the kinds already reported here.
 */
std::set<int> &reported()
{
	static std::set<int> kinds;
	return kinds;
}

const char *message(int kind)
{
	switch (kind) {
	case REFCOUNT_ADD_NOT_ZERO_OVF:
	case REFCOUNT_ADD_OVF:
		return "refcount_t: saturated; leaking memory.\n";
	case REFCOUNT_ADD_UAF:
		return "refcount_t: addition on 0; use-after-free.\n";
	case REFCOUNT_SUB_UAF:
	case DEC_NOT_ONE_UAF:
		return "refcount_t: underflow; use-after-free.\n";
	case REFCOUNT_DEC_LEAK:
		return "refcount_t: decrement hit 0; leaking memory.\n";
	default:
		return "refcount_t: unknown saturation event!?.\n";
	}
}

/* The log holds the kind's full warning report if this is its first, else nothing. */
void expect_report(int kind)
{
	std::string log = host::log();
	host::clear_log();
	if (kind == NONE || reported().count(kind)) {
		EXPECT_EQ(log, "");
		return;
	}
	reported().insert(kind);
	std::string head = std::string("------------[ cut here ]------------\n") + message(kind);
	EXPECT_EQ(log.substr(0, head.size()), head);
	std::string site = log.substr(std::min(head.size(), log.size()));
	EXPECT_EQ(site.rfind("WARNING: CPU: 0 PID: " + std::to_string(current->pid) + " at ", 0), 0u) << site;
	EXPECT_NE(site.find("lib/refcount.cpp:"), std::string::npos) << site;
	EXPECT_NE(site.find("---[ end trace "), std::string::npos) << site;
}

struct Object {
	struct kref ref;
	int released;
};

void release_object(struct kref *kref)
{
	container_of(kref, struct Object, ref)->released++;
}

struct Case {
	const char *name;
	int initial;
	std::function<int(refcount_t *)> op;	/* returns the operation's result (or 0) */
	int result;
	int final_value;
	int kind;
};

TEST(Refcount, OperationsOnEdgeValuesSaturateAndWarnOncePerKind)
{
	const Case cases[] = {
		{ "inc 1", 1, [](refcount_t *r) { refcount_inc(r); return 0; }, 0, 2, NONE },
		{ "inc 0", 0, [](refcount_t *r) { refcount_inc(r); return 0; }, 0, SAT,
		  REFCOUNT_ADD_UAF },
		{ "inc 0 again", 0, [](refcount_t *r) { refcount_inc(r); return 0; }, 0, SAT,
		  REFCOUNT_ADD_UAF },
		{ "inc max", REFCOUNT_MAX, [](refcount_t *r) { refcount_inc(r); return 0; }, 0, SAT,
		  REFCOUNT_ADD_OVF },
		{ "add 5 near max", REFCOUNT_MAX - 3,
		  [](refcount_t *r) { refcount_add(5, r); return 0; }, 0, SAT, REFCOUNT_ADD_OVF },
		{ "inc saturated", SAT, [](refcount_t *r) { refcount_inc(r); return 0; }, 0, SAT,
		  REFCOUNT_ADD_OVF },
		{ "inc_not_zero 0", 0, [](refcount_t *r) { return (int)refcount_inc_not_zero(r); },
		  0, 0, NONE },
		{ "inc_not_zero 5", 5, [](refcount_t *r) { return (int)refcount_inc_not_zero(r); },
		  1, 6, NONE },
		{ "inc_not_zero max", REFCOUNT_MAX,
		  [](refcount_t *r) { return (int)refcount_inc_not_zero(r); }, 1, SAT,
		  REFCOUNT_ADD_NOT_ZERO_OVF },
		{ "add_not_zero 2 near max", REFCOUNT_MAX - 1,
		  [](refcount_t *r) { return (int)refcount_add_not_zero(2, r); }, 1, SAT,
		  REFCOUNT_ADD_NOT_ZERO_OVF },
		{ "sub_and_test 2 of 2", 2,
		  [](refcount_t *r) { return (int)refcount_sub_and_test(2, r); }, 1, 0, NONE },
		{ "sub_and_test 2 of 1", 1,
		  [](refcount_t *r) { return (int)refcount_sub_and_test(2, r); }, 0, SAT,
		  REFCOUNT_SUB_UAF },
		{ "dec_and_test 1", 1, [](refcount_t *r) { return (int)refcount_dec_and_test(r); },
		  1, 0, NONE },
		{ "dec_and_test 2", 2, [](refcount_t *r) { return (int)refcount_dec_and_test(r); },
		  0, 1, NONE },
		{ "dec_and_test 0", 0, [](refcount_t *r) { return (int)refcount_dec_and_test(r); },
		  0, SAT, REFCOUNT_SUB_UAF },
		{ "dec_and_test saturated", SAT,
		  [](refcount_t *r) { return (int)refcount_dec_and_test(r); }, 0, SAT,
		  REFCOUNT_SUB_UAF },
		{ "dec 2", 2, [](refcount_t *r) { refcount_dec(r); return 0; }, 0, 1, NONE },
		{ "dec 1", 1, [](refcount_t *r) { refcount_dec(r); return 0; }, 0, SAT,
		  REFCOUNT_DEC_LEAK },
		{ "dec saturated", SAT, [](refcount_t *r) { refcount_dec(r); return 0; }, 0, SAT,
		  REFCOUNT_DEC_LEAK },
		{ "dec_if_one 1", 1,
		  [](refcount_t *r) { return (int)refcount_dec_if_one(r); }, 1, 0, NONE },
		{ "dec_if_one 2", 2,
		  [](refcount_t *r) { return (int)refcount_dec_if_one(r); }, 0, 2, NONE },
		{ "dec_if_one 0", 0,
		  [](refcount_t *r) { return (int)refcount_dec_if_one(r); }, 0, 0, NONE },
		{ "dec_not_one 5", 5, [](refcount_t *r) { return (int)refcount_dec_not_one(r); }, 1,
		  4, NONE },
		{ "dec_not_one 1", 1, [](refcount_t *r) { return (int)refcount_dec_not_one(r); }, 0,
		  1, NONE },
		{ "dec_not_one saturated", SAT,
		  [](refcount_t *r) { return (int)refcount_dec_not_one(r); }, 1, SAT, NONE },
		{ "dec_not_one 0", 0, [](refcount_t *r) { return (int)refcount_dec_not_one(r); }, 1,
		  0, DEC_NOT_ONE_UAF },
		{ "unknown kind", 3,
		  [](refcount_t *r) {
			  refcount_warn_saturate(r, (enum refcount_saturation_type)7);
			  return 0;
		  },
		  0, SAT, 7 },
	};

	host::clear_log();
	for (int pass = 0; pass < 2; pass++) {	/* the second pass reports nothing new */
		for (const Case &c : cases) {
			SCOPED_TRACE(std::string(c.name) + (pass ? " (again)" : ""));
			refcount_t r = REFCOUNT_INIT(c.initial);
			EXPECT_EQ(c.op(&r), c.result);
			EXPECT_EQ((int)refcount_read(&r), c.final_value);
			expect_report(c.kind);
		}
	}
}

TEST(Refcount, SaturatedCountStaysSaturatedAndIsNeverFreed)
{
	refcount_t r = REFCOUNT_INIT(REFCOUNT_MAX);
	refcount_inc(&r);
	for (int i = 0; i < 10000; i++) {
		refcount_inc(&r);
		refcount_add(1000, &r);
		EXPECT_FALSE(refcount_dec_and_test(&r));
		EXPECT_FALSE(refcount_sub_and_test(7, &r));
		refcount_dec(&r);
		ASSERT_EQ(refcount_read(&r), 0xc0000000u) << "iteration " << i;
	}
	EXPECT_EQ(refcount_read(&r), 0xc0000000u);
	host::clear_log();
	reported().insert({ REFCOUNT_ADD_OVF, REFCOUNT_SUB_UAF, REFCOUNT_DEC_LEAK });
}

TEST(Refcount, OldValueIsReported)
{
	refcount_t r = REFCOUNT_INIT(3);
	int old = -5;
	__refcount_inc(&r, &old);
	EXPECT_EQ(old, 3);
	EXPECT_TRUE(__refcount_inc_not_zero(&r, &old));
	EXPECT_EQ(old, 4);
	EXPECT_FALSE(__refcount_dec_and_test(&r, &old));
	EXPECT_EQ(old, 5);
	__refcount_dec(&r, &old);
	EXPECT_EQ(old, 4);
	EXPECT_EQ(refcount_read(&r), 3u);
	EXPECT_EQ(host::log(), "");
}

TEST(Refcount, DecAndLockTakesTheLockOnlyForTheLastReference)
{
	DEFINE_SPINLOCK(lock);
	refcount_t r = REFCOUNT_INIT(3);
	unsigned long flags = 0;

	EXPECT_FALSE(refcount_dec_and_lock(&r, &lock));
	EXPECT_FALSE(spin_is_locked(&lock));
	EXPECT_EQ(refcount_read(&r), 2u);
	EXPECT_FALSE(refcount_dec_and_lock_irqsave(&r, &lock, &flags));
	EXPECT_FALSE(spin_is_locked(&lock));
	EXPECT_EQ(refcount_read(&r), 1u);

	EXPECT_TRUE(refcount_dec_and_lock(&r, &lock));
	EXPECT_TRUE(spin_is_locked(&lock));
	EXPECT_EQ(refcount_read(&r), 0u);
	spin_unlock(&lock);

	refcount_set(&r, 1);
	EXPECT_TRUE(refcount_dec_and_lock_irqsave(&r, &lock, &flags));
	EXPECT_TRUE(spin_is_locked(&lock));
	EXPECT_EQ(refcount_read(&r), 0u);
	spin_unlock_irqrestore(&lock, flags);
	EXPECT_FALSE(spin_is_locked(&lock));
	EXPECT_EQ(host::log(), "");
}

TEST(Refcount, DecAndMutexLockTakesTheMutexOnlyForTheLastReference)
{
	DEFINE_MUTEX(lock);
	refcount_t r = REFCOUNT_INIT(2);

	EXPECT_FALSE(refcount_dec_and_mutex_lock(&r, &lock));
	EXPECT_FALSE(mutex_is_locked(&lock));
	EXPECT_EQ(refcount_read(&r), 1u);
	EXPECT_TRUE(refcount_dec_and_mutex_lock(&r, &lock));
	EXPECT_TRUE(mutex_is_locked(&lock));
	EXPECT_EQ(refcount_read(&r), 0u);
	mutex_unlock(&lock);

	Object obj = { KREF_INIT(2), 0 };
	EXPECT_EQ(kref_put_mutex(&obj.ref, release_object, &lock), 0);
	EXPECT_FALSE(mutex_is_locked(&lock));
	EXPECT_EQ(kref_put_mutex(&obj.ref, release_object, &lock), 1);
	EXPECT_TRUE(mutex_is_locked(&lock));
	mutex_unlock(&lock);
	EXPECT_EQ(obj.released, 1);
}

TEST(Refcount, AtomicDecAndLockFamily)
{
	DEFINE_SPINLOCK(lock);
	DEFINE_RAW_SPINLOCK(raw);
	unsigned long flags = 0;
	atomic_t a = ATOMIC_INIT(2);

	EXPECT_EQ(atomic_dec_and_lock(&a, &lock), 0);
	EXPECT_FALSE(spin_is_locked(&lock));
	EXPECT_EQ(atomic_dec_and_lock(&a, &lock), 1);
	EXPECT_TRUE(spin_is_locked(&lock));
	EXPECT_EQ(atomic_read(&a), 0);
	spin_unlock(&lock);

	atomic_set(&a, 2);
	EXPECT_EQ(atomic_dec_and_lock_irqsave(&a, &lock, flags), 0);
	EXPECT_EQ(atomic_dec_and_lock_irqsave(&a, &lock, flags), 1);
	EXPECT_TRUE(spin_is_locked(&lock));
	spin_unlock_irqrestore(&lock, flags);

	atomic_set(&a, 2);
	EXPECT_EQ(atomic_dec_and_raw_lock(&a, &raw), 0);
	EXPECT_FALSE(raw_spin_is_locked(&raw));
	EXPECT_EQ(atomic_dec_and_raw_lock(&a, &raw), 1);
	EXPECT_TRUE(raw_spin_is_locked(&raw));
	raw_spin_unlock(&raw);

	atomic_set(&a, 2);
	EXPECT_EQ(atomic_dec_and_raw_lock_irqsave(&a, &raw, flags), 0);
	EXPECT_EQ(atomic_dec_and_raw_lock_irqsave(&a, &raw, flags), 1);
	EXPECT_TRUE(raw_spin_is_locked(&raw));
	raw_spin_unlock_irqrestore(&raw, flags);

	/* No misuse checks: a plain counter may go below 0. */
	atomic_set(&a, 0);
	EXPECT_EQ(atomic_dec_and_lock(&a, &lock), 0);
	EXPECT_EQ(atomic_read(&a), -1);
}

TEST(Kref, ReleaseRunsExactlyOnceAtTheLastPut)
{
	Object obj = { KREF_INIT(5), 0 };
	EXPECT_EQ(kref_read(&obj.ref), 5u);
	kref_init(&obj.ref);
	kref_get(&obj.ref);
	kref_get(&obj.ref);
	EXPECT_EQ(kref_read(&obj.ref), 3u);
	EXPECT_EQ(kref_put(&obj.ref, release_object), 0);
	EXPECT_EQ(kref_put(&obj.ref, release_object), 0);
	EXPECT_EQ(obj.released, 0);
	EXPECT_EQ(kref_put(&obj.ref, release_object), 1);
	EXPECT_EQ(obj.released, 1);
	EXPECT_FALSE(kref_get_unless_zero(&obj.ref));

	/* A put too many reports an underflow and releases nothing. */
	host::clear_log();
	EXPECT_EQ(kref_put(&obj.ref, release_object), 0);
	EXPECT_EQ(obj.released, 1);
	expect_report(REFCOUNT_SUB_UAF);
}

Object *lock_put_object;
void release_locked(struct kref *kref)
{
	lock_put_object = container_of(kref, struct Object, ref);
	lock_put_object->released++;
}

TEST(Kref, PutLockReleasesWithTheLockHeld)
{
	DEFINE_SPINLOCK(lock);
	Object obj = { KREF_INIT(2), 0 };
	EXPECT_EQ(kref_put_lock(&obj.ref, release_locked, &lock), 0);
	EXPECT_FALSE(spin_is_locked(&lock));
	EXPECT_TRUE(kref_get_unless_zero(&obj.ref));
	EXPECT_EQ(kref_put_lock(&obj.ref, release_locked, &lock), 0);
	EXPECT_EQ(kref_put_lock(&obj.ref, release_locked, &lock), 1);
	EXPECT_TRUE(spin_is_locked(&lock));	/* release must unlock; here the test does */
	spin_unlock(&lock);
	EXPECT_EQ(obj.released, 1);
	EXPECT_EQ(lock_put_object, &obj);
}

/* Threads taking and dropping references: the count comes back, nothing is freed early. */
TEST(Refcount, ConcurrentGetsAndPutsBalance)
{
	constexpr int THREADS = 8, ROUNDS = 50000;
	Object obj = { KREF_INIT(1), 0 };
	std::atomic<int> early_zero{ 0 };
	std::vector<std::thread> threads;

	for (int t = 0; t < THREADS; t++) {
		threads.emplace_back([&] {
			for (int i = 0; i < ROUNDS; i++) {
				if (i % 2)
					kref_get(&obj.ref);
				else if (!kref_get_unless_zero(&obj.ref))
					early_zero++;
				refcount_inc(&obj.ref.refcount);
				if (refcount_dec_and_test(&obj.ref.refcount))
					early_zero++;
				if (kref_put(&obj.ref, release_object))
					early_zero++;
			}
		});
	}
	for (auto &th : threads)
		th.join();
	EXPECT_EQ(early_zero.load(), 0);
	EXPECT_EQ(obj.released, 0);
	EXPECT_EQ(kref_read(&obj.ref), 1u);
	EXPECT_EQ(kref_put(&obj.ref, release_object), 1);
	EXPECT_EQ(obj.released, 1);
	EXPECT_EQ(host::log(), "");
}

/* Many holders dropping at once through dec-and-lock: exactly one sees 0, with the lock. */
TEST(Refcount, ConcurrentDecAndLockHasOneLastHolder)
{
	constexpr int THREADS = 8;
	for (int round = 0; round < 200; round++) {
		DEFINE_SPINLOCK(lock);
		refcount_t r = REFCOUNT_INIT(THREADS * 100);
		std::atomic<int> last{ 0 };
		std::vector<std::thread> threads;
		for (int t = 0; t < THREADS; t++) {
			threads.emplace_back([&] {
				for (int i = 0; i < 100; i++) {
					if (refcount_dec_and_lock(&r, &lock)) {
						last++;
						EXPECT_TRUE(spin_is_locked(&lock));
						spin_unlock(&lock);
					}
				}
			});
		}
		for (auto &th : threads)
			th.join();
		ASSERT_EQ(last.load(), 1) << "round " << round;
		ASSERT_EQ(refcount_read(&r), 0u);
	}
	EXPECT_EQ(host::log(), "");
}

} /* namespace */
