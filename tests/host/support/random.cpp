/*
 * Random numbers on the host: a fixed-seed generator, so that test runs repeat, and a count of
 * the numbers drawn, so that tests can see whether code drew one.  The rest of the interface
 * (bytes, bounded values, the readiness callback) is the kernel's own, built on this.
 */
#include <atomic>
#include <mutex>
#include <random>

#include "host_support.h"

#include <norvu/random.h>

namespace {

std::mutex random_lock;
std::mt19937 &generator()
{
	static std::mt19937 gen(0x6e6f7276);
	return gen;
}
std::atomic<unsigned long> draws;

} /* namespace */

u32 get_random_u32(void)
{
	std::lock_guard<std::mutex> hold(random_lock);
	draws++;
	return (u32)generator()();
}

namespace host {

unsigned long random_draws()
{
	return draws.load();
}

} /* namespace host */
