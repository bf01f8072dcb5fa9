/*
 * Networking helpers shared by the protocol code.  net_ratelimit() says whether a networking
 * message may be printed now: all of networking shares one limit, 10 messages in 5 seconds.
 */
#pragma once

#include <norvu/ratelimit.h>

extern struct ratelimit_state net_ratelimit_state;
int net_ratelimit(void);
