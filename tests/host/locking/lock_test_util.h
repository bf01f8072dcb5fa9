/*
 * Helpers of the lock tests: host threads standing in for CPUs and tasks, waiting for another
 * thread to reach a state, and a counter that only exclusion keeps whole.
 */
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <norvu/sched.h>

namespace locktest {

/*
 * While it lives, the current task counts as not running on a CPU, as if preempted: lock
 * spinners then stop spinning on it as an owner and go to sleep.
 */
struct off_cpu_scope {
	off_cpu_scope() { __atomic_store_n(&current->on_cpu, 0, __ATOMIC_RELEASE); }
	~off_cpu_scope() { __atomic_store_n(&current->on_cpu, 1, __ATOMIC_RELEASE); }
	off_cpu_scope(const off_cpu_scope &) = delete;
	off_cpu_scope &operator=(const off_cpu_scope &) = delete;
};

/*
 * Polls @cond until it holds or @seconds pass; returns whether it held.  The waiting task is
 * off-CPU meanwhile: it stands for a task that sleeps until the condition holds.
 */
inline bool wait_until(const std::function<bool()> &cond, double seconds = 20.0)
{
	off_cpu_scope off;
	auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);

	while (!cond()) {
		if (std::chrono::steady_clock::now() > end)
			return false;
		std::this_thread::yield();
	}
	return true;
}

/* Whether @t sleeps (set a sleep state and gave up its CPU in schedule()). */
inline bool task_sleeps(struct task_struct *t)
{
	return task_state(t) != TASK_RUNNING && !task_curr(t);
}

/* Waits until @t sleeps. */
inline bool wait_sleeping(struct task_struct *t)
{
	return wait_until([t] { return task_sleeps(t); });
}

/* A thread that publishes its task before it runs @fn. */
class task_thread {
public:
	explicit task_thread(std::function<void()> fn)
		: thread_([this, fn] {
			task_.store(current);
			fn();
			done_.store(true);
		})
	{
		wait_until([this] { return task_.load() != nullptr; });
	}
	~task_thread()
	{
		if (thread_.joinable())
			join();
	}
	struct task_struct *task() const { return task_.load(); }
	bool done() const { return done_.load(); }
	void join()
	{
		off_cpu_scope off;

		thread_.join();
	}

private:
	std::atomic<struct task_struct *> task_{ nullptr };
	std::atomic<bool> done_{ false };
	std::thread thread_;
};

/* Runs @fn(thread index) on @n threads and joins them. */
inline void run_threads(int n, const std::function<void(int)> &fn)
{
	std::vector<std::thread> threads;

	for (int i = 0; i < n; i++)
		threads.emplace_back(fn, i);
	off_cpu_scope off;
	for (auto &t : threads)
		t.join();
}

/*
 * A counter updated in two plain steps: lost updates show when exclusion fails, and the thread
 * sanitizer reports a race when a lock fails to order its holders.
 */
struct split_counter {
	long value = 0;

	void bump()
	{
		long v = value;
		__asm__ __volatile__("" : : : "memory");
		value = v + 1;
	}
};

/* Threads for contention tests: enough to queue, few enough for the sanitizers. */
inline int contenders()
{
	unsigned int n = std::thread::hardware_concurrency();

	return n < 4 ? 4 : (n > 8 ? 8 : (int)n);
}

} /* namespace locktest */
