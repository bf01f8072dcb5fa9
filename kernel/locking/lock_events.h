/*
 * Lock-contention events: where a lock starts waiting and stops.  The tracing core is not
 * built, so the hooks only mark the places; the flags are those the events report.
 */
#pragma once

#define LCB_F_SPIN	(1U << 0)
#define LCB_F_READ	(1U << 1)
#define LCB_F_WRITE	(1U << 2)
#define LCB_F_RT	(1U << 3)
#define LCB_F_PERCPU	(1U << 4)
#define LCB_F_MUTEX	(1U << 5)

static inline void trace_contention_begin(const void *lock, unsigned int flags)
{
}

static inline void trace_contention_end(const void *lock, int ret)
{
}
