/* Mutexes: one holder at a time, trylock, and a counter that threads update under the lock. */
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <norvu/mutex.h>

namespace {

TEST(Mutex, TrylockFailsWhileHeld)
{
	struct mutex m;
	mutex_init(&m);
	EXPECT_FALSE(mutex_is_locked(&m));
	EXPECT_EQ(mutex_trylock(&m), 1);
	EXPECT_TRUE(mutex_is_locked(&m));
	EXPECT_EQ(mutex_trylock(&m), 0);
	mutex_unlock(&m);
	EXPECT_FALSE(mutex_is_locked(&m));
	{
		guard(mutex)(&m);
		EXPECT_TRUE(mutex_is_locked(&m));
	}
	EXPECT_FALSE(mutex_is_locked(&m));
}

TEST(Mutex, HoldersExcludeEachOther)
{
	static DEFINE_MUTEX(m);
	constexpr int THREADS = 8, ROUNDS = 20000;
	long counter = 0;
	std::vector<std::thread> threads;

	for (int t = 0; t < THREADS; t++) {
		threads.emplace_back([&] {
			for (int i = 0; i < ROUNDS; i++) {
				mutex_lock(&m);
				long v = counter;	/* a lost update shows without exclusion */
				counter = v + 1;
				mutex_unlock(&m);
			}
		});
	}
	for (auto &th : threads)
		th.join();
	EXPECT_EQ(counter, (long)THREADS * ROUNDS);
}

} /* namespace */
