/*
 * Tracing services other code calls.  The tracer is not built yet: there is no trace buffer
 * and no "stop tracing on warning" option to honour, so these do nothing.
 */
#pragma once

/* Stops tracing when a warning is reported, if the user asked for that. */
static inline void disable_trace_on_warning(void)
{
}

struct task_struct;

/* Prepares the function-graph tracer's return stack of CPU @cpu's idle task. */
static inline void ftrace_graph_init_idle_task(struct task_struct *t, int cpu)
{
	(void)t;
	(void)cpu;
}
