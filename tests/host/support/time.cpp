/*
 * The tick count on the host: milliseconds of the host's monotonic clock since the first
 * reading, counted from INITIAL_JIFFIES.  A test may stop the clock at a value of its choice
 * and move it by hand (host::set_jiffies(), host::advance_jiffies()) and let it run again
 * (host::release_jiffies()); a released clock continues from where it was held.
 *
 * sched_clock() is the tick count in nanoseconds and ktime_get() follows it, unless a test
 * holds either at a value (host_time.h).
 */
#include <atomic>
#include <chrono>
#include <mutex>

#include "host_support.h"
#include "host_time.h"

#include <norvu/jiffies.h>
#include <norvu/sched/clock.h>
#include <norvu/timekeeping.h>

namespace {

using clock_type = std::chrono::steady_clock;

std::mutex clock_lock;
bool held;
u64 held_value;
/* A running clock reads running_base + milliseconds since running_start. */
u64 running_base = INITIAL_JIFFIES;
clock_type::time_point running_start = clock_type::now();

u64 running_value()
{
	auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(clock_type::now() -
									running_start);
	return running_base + (u64)ms.count();
}

} /* namespace */

u64 get_jiffies_64(void)
{
	std::lock_guard<std::mutex> guard(clock_lock);

	return held ? held_value : running_value();
}

namespace host {

void set_jiffies(u64 value)
{
	std::lock_guard<std::mutex> guard(clock_lock);

	held = true;
	held_value = value;
}

void advance_jiffies(u64 ticks)
{
	std::lock_guard<std::mutex> guard(clock_lock);

	if (!held) {
		held = true;
		held_value = running_value();
	}
	held_value += ticks;
}

void release_jiffies()
{
	std::lock_guard<std::mutex> guard(clock_lock);

	if (!held)
		return;
	held = false;
	running_base = held_value;
	running_start = clock_type::now();
}

} /* namespace host */

namespace {

std::atomic<bool> sched_clock_held;
std::atomic<unsigned long long> sched_clock_value;
std::atomic<bool> ktime_held;
std::atomic<long long> ktime_value;

} /* namespace */

int timekeeping_suspended;

u64 sched_clock_noinstr(void)
{
	if (sched_clock_held.load())
		return sched_clock_value.load();
	return (get_jiffies_64() - INITIAL_JIFFIES) * (NSEC_PER_SEC / HZ);
}

u64 sched_clock(void)
{
	return sched_clock_noinstr();
}

ktime_t ktime_get(void)
{
	if (ktime_held.load())
		return ktime_value.load();
	return (ktime_t)sched_clock();
}

namespace host {

void set_sched_clock(unsigned long long ns)
{
	sched_clock_value.store(ns);
	sched_clock_held.store(true);
}

void set_ktime(long long ns)
{
	ktime_value.store(ns);
	ktime_held.store(true);
}

void release_clocks()
{
	sched_clock_held.store(false);
	ktime_held.store(false);
}

} /* namespace host */
