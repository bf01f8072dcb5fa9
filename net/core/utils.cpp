/* Small helpers of the networking core. */
#include <norvu/net.h>

DEFINE_RATELIMIT_STATE(net_ratelimit_state, DEFAULT_RATELIMIT_INTERVAL, DEFAULT_RATELIMIT_BURST);

int net_ratelimit(void)
{
	return __ratelimit(&net_ratelimit_state);
}
