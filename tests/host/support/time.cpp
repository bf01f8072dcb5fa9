/*
 * The tick count on the host: milliseconds of the host's monotonic clock since the first
 * reading, counted from INITIAL_JIFFIES.  A test may stop the clock at a value of its choice
 * and move it by hand (host::set_jiffies(), host::advance_jiffies()) and let it run again
 * (host::release_jiffies()); a released clock continues from where it was held.
 */
#include <atomic>
#include <chrono>
#include <mutex>

#include "host_support.h"

#include <norvu/jiffies.h>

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
