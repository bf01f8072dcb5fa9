/* Seeds of randomised tests: repeatable with NORVU_SEED, fresh otherwise, always printed. */
#include <cstdio>
#include <cstdlib>
#include <random>

#include "host_support.h"

namespace host {

unsigned long test_seed()
{
	const char *env = getenv("NORVU_SEED");
	unsigned long seed = env ? strtoul(env, nullptr, 0) : std::random_device{}();

	printf("NORVU_SEED=%lu\n", seed);
	fflush(stdout);
	return seed;
}

} /* namespace host */
