/*
 * Tracing services other code calls.  The tracer is not built yet: there is no trace buffer
 * and no "stop tracing on warning" option to honour, so these do nothing.
 */
#pragma once

/* Stops tracing when a warning is reported, if the user asked for that. */
static inline void disable_trace_on_warning(void)
{
}
